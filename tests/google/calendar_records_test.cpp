/*
 * Feeds small JSON texts to the Google Calendar record readers and compares the results with fixed
 * expectations. The first tests cover the steps that work on values already read: resolving a
 * time, choosing a recurrence rule and picking the conference data. The last one covers the
 * reading itself, where an accepted text and a refused one often differ by a single key. The tests
 * share no state, so their order does not matter.
 */
#include "google/calendar_records.hpp"

#include <gtest/gtest.h>

namespace pelko {
namespace {

using google::GTime;

std::optional<std::pair<std::string, bool>> resolved(const char* json) {
    // An empty result can come only from resolve(), so a row expecting std::nullopt is about a
    // time that cannot be resolved, not about text that failed to parse.
    auto result = GTime::from_json(json::parse_strict(json)).resolve();
    if (!result) return std::nullopt;
    return std::pair{zoned::format_utc(result->first), result->second};
}

TEST(GTime, ResolvesInstantsAndWholeDays) {
    using R = std::optional<std::pair<std::string, bool>>;
    struct Case {
        const char* json;
        R expected;
    };
    // In the first row the offset decides: 09:00 at -03:00 is 12:00 UTC, while the same clock time
    // in Tokyo would be 00:00 UTC. The row holding both keys shows that an unreadable dateTime is
    // not rescued by the valid date beside it. 30 February is refused, not carried over into
    // March.
    const Case cases[] = {
        {R"({"dateTime":"2024-05-03T09:00:00-03:00","timeZone":"Asia/Tokyo"})",
         R{{"2024-05-03T12:00:00+00:00", false}}},
        {R"({"date":"2024-05-03"})", R{{"2024-05-03T00:00:00+00:00", true}}},
        // Whole days are UTC days whatever the zone says, so a day never moves on a round trip.
        {R"({"date":"2024-05-03","timeZone":"America/Sao_Paulo"})", R{{"2024-05-03T00:00:00+00:00", true}}},
        {R"({"date":"2024-05-03","timeZone":"Not/AZone"})", R{{"2024-05-03T00:00:00+00:00", true}}},
        {R"({"date":"2024-05-03","dateTime":"tomorrow"})", std::nullopt},
        {R"({"date":"2024-02-30"})", std::nullopt},
        {R"({"timeZone":"UTC"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved(c.json), c.expected) << c.json;
}

TEST(PickRrule, TakesTheFirstRuleLine) {
    using V = std::vector<std::string>;
    struct Case {
        V lines;
        std::optional<std::string> expected;
    };
    // The prefix counts only in upper case and with its colon, and it is stripped again when
    // repeated, so "RRULE:RRULE:FREQ=DAILY" gives "FREQ=DAILY". A bare "RRULE:" yields a rule that
    // is present but empty, which is a different answer from std::nullopt.
    const Case cases[] = {
        {V{"EXDATE;TZID=Europe/Madrid:20240506T090000", "RRULE:FREQ=WEEKLY;BYDAY=MO"},
         "FREQ=WEEKLY;BYDAY=MO"},
        {V{"RRULE:FREQ=DAILY", "RRULE:FREQ=WEEKLY"}, "FREQ=DAILY"},
        {V{"rrule:FREQ=DAILY"}, std::nullopt},
        {V{"RRULE:"}, ""},
        {V{"RRULE:RRULE:FREQ=DAILY"}, "FREQ=DAILY"},
        {V{"RRULE"}, std::nullopt},
        {V{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(google::pick_rrule(c.lines), c.expected) << testing::PrintToString(c.lines);
}

TEST(ConferenceData, PrefersTheDetailsThenTheMeetLink) {
    auto both = google::GEvent::parse(
        R"({"id":"e","hangoutLink":"https://meet.example/x","conferenceData":{"conferenceId":"abc","n":[1]}})");
    // The comparison is on dumped text, so it also proves that the details pass through with their
    // key order and the unrelated "n" array intact.
    EXPECT_EQ(google::resolve_conference_data(both)->dump(), R"({"conferenceId":"abc","n":[1]})");
    auto link = google::GEvent::parse(R"({"id":"e","hangoutLink":"https://meet.example/x"})");
    EXPECT_EQ(google::resolve_conference_data(link)->dump(),
              R"({"conferenceSolution":{"name":"Google Meet"},)"
              R"("entryPoints":[{"entryPointType":"video","uri":"https://meet.example/x"}]})");
    EXPECT_FALSE(google::resolve_conference_data(google::GEvent::parse(R"({"id":"e"})")));
}

TEST(CalendarRecords, ReadByTheStrictRules) {
    // The unknown "extra" key is skipped, nested content included. Absence then shows in two ways:
    // recurrence becomes an empty list, attendees an empty optional.
    auto minimal = google::GEvent::parse(R"({"id":"e1","status":"cancelled","extra":{"x":[1,2]}})");
    EXPECT_EQ(minimal.id, "e1");
    EXPECT_EQ(minimal.status, "cancelled");
    EXPECT_FALSE(minimal.start);
    EXPECT_TRUE(minimal.recurrence.empty());
    EXPECT_FALSE(minimal.attendees);

    // The text ends in two spaces: whitespace after the value is accepted, while the "x" in the
    // failing list below is not.
    auto page = google::GEventsPage::parse(
        R"({"items":[{"id":"a","start":{"date":"2024-01-01"},"attendees":[{"email":"x@y"}],)"
        R"("recurrence":["RRULE:FREQ=DAILY"]},{"id":"b"}],"nextSyncToken":"s1"}  )");
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].start->date, "2024-01-01");
    EXPECT_EQ(page.items[0].attendees->dump(), R"([{"email":"x@y"}])");
    EXPECT_EQ(page.next_sync_token, "s1");
    EXPECT_FALSE(page.next_page_token);
    EXPECT_TRUE(google::GEventsPage::parse("{}").items.empty());

    auto list = google::GCalendarList::parse(
        R"({"items":[{"id":"c1","deleted":true},{"id":"c2","summary":"Work","accessRole":"owner",)"
        R"("primary":true,"defaultReminders":[{"method":"popup","minutes":10}]}],"nextPageToken":"p2"})");
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_TRUE(list.items[0].deleted);
    EXPECT_FALSE(list.items[0].summary);
    // A flag left out reads as false, so absent and false look the same to a caller.
    EXPECT_FALSE(list.items[0].primary);
    EXPECT_TRUE(list.items[1].primary);
    EXPECT_EQ(list.items[1].access_role, "owner");
    EXPECT_EQ(list.next_page_token, "p2");

    const char* failing[] = {
        R"({"items":[{"id":"a"},{"status":"confirmed"}]})",  // an item without id fails the page
        R"({"items":[{"id":"a","id":"b"}]})",                // a repeated key
        R"({"items":null})",                                 // null where absence gives an empty list
        R"({"items":[{"id":"a","summary":5}]})",             // the wrong kind
        R"({"items":[{"id":"a","recurrence":null}]})",
        R"({"items":[]} x)",  // something after the value
        R"([])",
    };
    // One bad item costs the whole page; the caller gets an exception and no partial list.
    for (const char* text : failing) EXPECT_THROW(google::GEventsPage::parse(text), Error) << text;
    // The default of a flag stands in for a key left out, not for an explicit null.
    EXPECT_THROW(google::GCalendarList::parse(R"({"items":[{"id":"c","primary":null}]})"), Error);
    // Null in an optional key without a default counts as absent.
    EXPECT_FALSE(google::GEvent::parse(R"({"id":"a","etag":null,"start":null})").etag);
}

}  // namespace
}  // namespace pelko
