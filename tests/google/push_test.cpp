/*
 * Checks how a locally changed event goes out to Google. The first four tests call plain functions
 * for the JSON body, the time objects, text excerpts and calendar colours, and need no server. The
 * last one shapes a DirtyEvent for each case, hands it to google::push_one against the fake
 * calendar, and compares the outcome, the exact requests and, after a push that sent something,
 * the stored event. timed_event supplies the starting point, so a case spells out just its
 * difference.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "google/calendar_sync.hpp"
#include "util/error.hpp"
#include "world.hpp"

namespace pelko {
namespace {

using google::DirtyEvent;
using google::PushOutcome;
using Kind = PushOutcome::Kind;
using test::FakeResponse;
using test::RecordedRequest;

zoned::Instant at(const char* text) { return *zoned::parse_rfc3339(text); }

// A confirmed one-hour event that has not been to Google: google_id, etag, time zone, rule and
// parent stay unset, which makes it a create until a test fills them in.
DirtyEvent timed_event() {
    DirtyEvent event;
    event.id = "7d1c0000-0000-0000-0000-000000000001";
    // The # and @ make the path encoding matter: unescaped, the # would start a URL fragment and
    // cut the path short.
    event.google_calendar_id = "team#1@group.calendar.google.com";
    event.title = "Review";
    event.starts_at = at("2024-05-03T07:00:00Z");
    event.ends_at = at("2024-05-03T08:00:00Z");
    event.status = "confirmed";
    event.attendees = json::Json::array({{{"email", "bob@example.com"}}});
    event.transparency = "opaque";
    event.reminders = {{"useDefault", true}};
    event.event_type = "default";
    return event;
}

TEST(EventBody, FollowsTheRowsKindAndShapes) {
    DirtyEvent plain = timed_event();
    // The zone name goes beside the time and does not shift it: 07:00Z is sent as 07:00:00+00:00,
    // although Berlin's clocks show 09:00 on that day.
    plain.timezone = "Europe/Berlin";
    EXPECT_EQ(google::event_body(plain).dump(),
              R"({"attendees":[{"email":"bob@example.com"}],"description":"",)"
              R"("end":{"dateTime":"2024-05-03T08:00:00+00:00","timeZone":"Europe/Berlin"},"location":"",)"
              R"("reminders":{"useDefault":true},)"
              R"("start":{"dateTime":"2024-05-03T07:00:00+00:00","timeZone":"Europe/Berlin"},)"
              R"("summary":"Review","transparency":"opaque"})");

    DirtyEvent series = timed_event();
    series.rrule = "FREQ=WEEKLY;BYDAY=MO";
    // The extras already carry their property names and follow in their own order, while rrule is
    // held bare and gets RRULE: put before it.
    series.recurrence_extra = {"EXDATE:20240520T070000Z", "RDATE:20240522T070000Z"};
    series.status = "cancelled";
    // Null is no attendee list and an array is no reminders object, so both keys are left out
    // instead of being sent in the wrong shape.
    series.attendees = nullptr;
    series.reminders = json::Json::array();
    json::Json body = google::event_body(series);
    EXPECT_EQ(body["recurrence"].dump(),
              R"(["RRULE:FREQ=WEEKLY;BYDAY=MO","EXDATE:20240520T070000Z","RDATE:20240522T070000Z"])");
    EXPECT_EQ(body["status"], "cancelled");
    EXPECT_FALSE(body.contains("attendees"));
    EXPECT_FALSE(body.contains("reminders"));
    EXPECT_FALSE(google::event_body(timed_event()).contains("recurrence"));
    EXPECT_FALSE(google::event_body(timed_event()).contains("status"));

    // known decides between create and edit. A new typed event carries eventType and no attendees;
    // once outOfOffice has a google_id, eventType and its properties are dropped and the attendees
    // are sent again.
    struct Typed {
        const char* type;
        bool known;
        const char* keys;
    };
    const Typed typed[] = {
        {"outOfOffice", false,
         "description,end,eventType,location,outOfOfficeProperties,reminders,start,summary,transparency"},
        {"focusTime", false,
         "description,end,eventType,focusTimeProperties,location,reminders,start,summary,transparency"},
        {"workingLocation", false, "description,end,eventType,location,reminders,start,summary,transparency"},
        {"outOfOffice", true, "attendees,description,end,location,reminders,start,summary,transparency"},
    };
    for (const Typed& t : typed) {
        DirtyEvent event = timed_event();
        event.event_type = t.type;
        if (t.known) event.google_id = "g1";
        std::string keys;
        const json::Json body = google::event_body(event);
        for (auto it = body.begin(); it != body.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
        EXPECT_EQ(keys, t.keys) << t.type << " " << t.known;
    }
    DirtyEvent away = timed_event();
    away.event_type = "outOfOffice";
    EXPECT_EQ(google::event_body(away)["outOfOfficeProperties"].dump(),
              R"({"autoDeclineMode":"declineOnlyNewConflictingInvitations"})");
    away.event_type = "focusTime";
    EXPECT_EQ(google::event_body(away)["focusTimeProperties"].dump(),
              R"({"autoDeclineMode":"declineNone","chatStatus":"doNotDisturb"})");
}

// The last argument marks an end. An all-day end gives the date one second later: 23:59:59Z on May
// 3 becomes May 4, the exclusive end date Google uses, while 00:00:00Z on May 4 moves to 00:00:01
// and stays May 4. Both ways of storing the end of a day thus agree. A timed end is not moved and
// keeps its milliseconds.
TEST(GtimeJson, AllDayIsTheUtcDateAndAnEndItsNextSecond) {
    const std::optional<std::string> tokyo = "Asia/Tokyo";
    EXPECT_EQ(google::gtime_json(at("2024-05-03T00:00:00Z"), true, tokyo, false).dump(),
              R"({"date":"2024-05-03"})");
    EXPECT_EQ(google::gtime_json(at("2024-05-03T23:59:59Z"), true, tokyo, true).dump(),
              R"({"date":"2024-05-04"})");
    EXPECT_EQ(google::gtime_json(at("2024-05-04T00:00:00Z"), true, std::nullopt, true).dump(),
              R"({"date":"2024-05-04"})");
    EXPECT_EQ(google::gtime_json(at("2024-05-03T07:00:00.250Z"), false, std::nullopt, true).dump(),
              R"({"dateTime":"2024-05-03T07:00:00.250+00:00"})");
}

// The limit counts characters, not bytes: 300 times ü is 600 bytes and stays whole, while tail is
// cut. A newline becomes a space; \r and \t pass unchanged.
TEST(Excerpt, KeepsThreeHundredCharactersOnOneLine) {
    EXPECT_EQ(google::excerpt(std::string(1000, 'a')), std::string(300, 'a'));
    EXPECT_EQ(google::excerpt("one\ntwo\r\tthree"), "one two\r\tthree");
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xC3\xBC";
    EXPECT_EQ(google::excerpt(wide + "tail"), wide);
}

// The expected names pin the hash and the order of the colours. Zürich brings bytes above 0x7F,
// where signed and unsigned char could hash differently.
TEST(CalendarColor, PrimaryIsBlueAndOthersHashTheirIdBytes) {
    EXPECT_EQ(google::calendar_color("anything", true), "blue");
    EXPECT_EQ(google::calendar_color("abc", false), "gray");
    EXPECT_EQ(google::calendar_color("abcdefghijkl", false), "purple");
    EXPECT_EQ(google::calendar_color("Z\xC3\xBCrich", false), "orange");
    EXPECT_EQ(google::calendar_color("", false), "blue");
}

class Push : public test::GoogleWorld {};

// The cases run in order on one fake store that is not reset between them: delete removes single,
// and delete again then meets an event already gone, with the same outcome.
TEST_F(Push, EachKindOfChangeSendsItsRequestAndReadsItsAnswer) {
    const std::string calendar = "team#1@group.calendar.google.com";
    const std::string events_path = "/calendar/v3/calendars/team%231%40group.calendar.google.com/events";
    gcal.put_event(calendar, {{"id", "known"}, {"summary", "Old"}});
    gcal.put_event(calendar, {{"id", "series"}, {"recurrence", {"RRULE:FREQ=DAILY"}}});
    gcal.put_event(calendar, {{"id", "single"}});
    // The fake assigns the etag, so it is read back here; the edit that sends it comes ahead of
    // the other cases that patch known.
    const std::string known_etag = gcal.event(calendar, "known")->at("etag");

    struct Case {
        const char* name;
        std::function<void(DirtyEvent&)> shape;
        // A fault for the request, as (method, status).
        std::optional<std::pair<const char*, int>> fault;
        std::optional<Kind> outcome;
        std::string message;
        // "METHOD path?query if-match" of each request, in order.
        std::vector<std::string> requests;
    };
    const std::string item = events_path + "/known?sendUpdates=all";
    // An etag goes out as If-Match, and a mismatch comes back as Conflict. Gone stands for a
    // missing event on an edit and also for a finished delete. Deleting an event without a
    // google_id sends nothing and counts as Pushed. An override whose series has no Google id yet
    // goes out as a new event.
    const Case cases[] = {
        {"new",
         [](DirtyEvent&) {},
         std::nullopt,
         Kind::Pushed,
         "",
         {"POST " + events_path + "?sendUpdates=all -"}},
        {"new refused",
         [](DirtyEvent&) {},
         std::pair{"POST", 400},
         Kind::Refused,
         "events.insert failed (400 Bad Request): {}",
         {"POST " + events_path + "?sendUpdates=all -"}},
        {"edit with etag",
         [&](DirtyEvent& e) { e.google_id = "known", e.google_etag = known_etag; },
         std::nullopt,
         Kind::Pushed,
         "",
         {"PATCH " + item + " " + known_etag}},
        {"edit without etag",
         [](DirtyEvent& e) { e.google_id = "known"; },
         std::nullopt,
         Kind::Pushed,
         "",
         {"PATCH " + item + " -"}},
        {"edit stale",
         [](DirtyEvent& e) { e.google_id = "known", e.google_etag = "\"old\""; },
         std::nullopt,
         Kind::Conflict,
         "",
         {"PATCH " + item + " \"old\""}},
        {"edit gone",
         [](DirtyEvent& e) { e.google_id = "nowhere"; },
         std::nullopt,
         Kind::Gone,
         "",
         {"PATCH " + events_path + "/nowhere?sendUpdates=all -"}},
        {"edit refused",
         [](DirtyEvent& e) { e.google_id = "known"; },
         std::pair{"PATCH", 403},
         Kind::Refused,
         "events.patch failed (403 Forbidden): {}",
         {"PATCH " + item + " -"}},
        {"delete never pushed", [](DirtyEvent& e) { e.deleted = true; }, std::nullopt, Kind::Pushed, "", {}},
        {"delete",
         [](DirtyEvent& e) { e.deleted = true, e.google_id = "single"; },
         std::nullopt,
         Kind::Gone,
         "",
         {"DELETE " + events_path + "/single?sendUpdates=all -"}},
        {"delete again",
         [](DirtyEvent& e) { e.deleted = true, e.google_id = "single"; },
         std::nullopt,
         Kind::Gone,
         "",
         {"DELETE " + events_path + "/single?sendUpdates=all -"}},
        {"delete stale",
         [](DirtyEvent& e) { e.deleted = true, e.google_id = "known"; },
         std::pair{"DELETE", 412},
         Kind::Conflict,
         "",
         {"DELETE " + item + " -"}},
        {"delete refused",
         [](DirtyEvent& e) { e.deleted = true, e.google_id = "known"; },
         std::pair{"DELETE", 403},
         Kind::Refused,
         "events.delete failed (403 Forbidden): {}",
         {"DELETE " + item + " -"}},
        {"override",
         [](DirtyEvent& e) {
             // An override takes two requests: find the instance by its original start, then patch
             // the id found, here series_20240506T090000Z. The + of the offset is sent as %2B
             // because a bare + in a query can be read as a space.
             e.parent_google_id = "series", e.original_starts_at = at("2024-05-06T09:00:00Z");
         },
         std::nullopt,
         Kind::Pushed,
         "",
         {"GET " + events_path + "/series/instances?originalStart=2024-05-06T09%3A00%3A00%2B00%3A00 -",
          "PATCH " + events_path + "/series_20240506T090000Z?sendUpdates=all -"}},
        {"override of no instance",
         [](DirtyEvent& e) {
             // The lookup brings no instance, so there is nothing to patch and the PATCH is not
             // sent.
             e.parent_google_id = "single", e.original_starts_at = at("2024-05-06T09:00:00Z");
         },
         std::nullopt,
         Kind::Gone,
         "",
         {"GET " + events_path + "/single/instances?originalStart=2024-05-06T09%3A00%3A00%2B00%3A00 -"}},
        {"override of a lost series",
         [](DirtyEvent& e) {
             // Here the lookup itself fails. A 404 for the series is a refusal with its message,
             // unlike the 404 on a PATCH, which means Gone.
             e.parent_google_id = "nowhere", e.original_starts_at = at("2024-05-06T09:00:00Z");
         },
         std::nullopt,
         Kind::Refused,
         "events.instances failed (404 Not Found): {\"error\":{\"code\":404,\"message\":\"Not Found\"}}",
         {"GET " + events_path + "/nowhere/instances?originalStart=2024-05-06T09%3A00%3A00%2B00%3A00 -"}},
        {"override without its series' id",
         [](DirtyEvent& e) { e.original_starts_at = at("2024-05-06T09:00:00Z"); },
         std::nullopt,
         Kind::Pushed,
         "",
         {"POST " + events_path + "?sendUpdates=all -"}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        google.http().clear_requests();
        // Matching any calendar path is enough, because the cases with a fault send a single
        // request each.
        if (c.fault) gcal.fault(c.fault->first, "/calendars/", FakeResponse::json(c.fault->second, "{}"));
        DirtyEvent event = timed_event();
        // Each new event is one of its own.
        event.id = fmt::format("7d1c0000-0000-0000-0000-{:012}", ++serial);
        c.shape(event);
        std::optional<PushOutcome> outcome;
        std::string message;
        // If push_one throws, outcome stays empty and the exception's text is compared with the
        // expected message, so a failure shows its words.
        try {
            outcome = google::push_one(event, "token-1");
        } catch (const Error& e) {
            message = e.what();
        }
        // A refusal is the event's, not the sync's: it comes back as the outcome's error.
        if (outcome && outcome->kind == Kind::Refused) message = outcome->error;
        EXPECT_EQ(message, c.message);
        // ASSERT ends the whole test, later cases included; the comparison below dereferences
        // c.outcome and relies on both being set together.
        ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
        if (outcome) {
            EXPECT_EQ(outcome->kind, *c.outcome);
        }
        std::vector<std::string> sent;
        for (const RecordedRequest& r : google.http().requests()) {
            sent.push_back(r.method + " " + r.target + " " + r.header("If-Match").value_or("-"));
            EXPECT_EQ(r.bearer(), "token-1");
        }
        EXPECT_EQ(sent, c.requests);
        if (outcome && outcome->kind == Kind::Pushed && !c.requests.empty()) {
            // Looking the event up by the returned id shows that a create handed back the id
            // Google gave it, and the summary that the body arrived.
            auto stored = gcal.event(calendar, *outcome->google_id);
            ASSERT_TRUE(stored);
            EXPECT_EQ(outcome->etag, stored->at("etag").get<std::string>());
            EXPECT_EQ(stored->at("summary"), "Review");
        }
        if (outcome && outcome->kind == Kind::Pushed && c.requests.empty()) {
            EXPECT_EQ(outcome->google_id, std::nullopt);
            EXPECT_EQ(outcome->etag, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace pelko
