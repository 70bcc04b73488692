/*
 * Edits and deletes calendar events in the scopes this, following and all, then checks both the
 * stored rows and what a listing of them returns. A test writes its rows with add, puts Google's
 * extra dates in by SQL, and edits either through the JSON tools, with ok and fails, or by calling
 * calendar::update_event and calendar::delete_event directly. Because listings and counts cover
 * the whole events table, tests that go through several cases empty it between them. The ids
 * series, moved and single mean something only after fixture has run, and each further call
 * replaces them.
 */
#include <atomic>
#include <thread>

#include "calendar/world.hpp"
#include "util/error.hpp"

namespace pelko::test {
namespace {

using calendar::EditScope;
using Json = nlohmann::json;

// Keeps the ids of the three rows that fixture writes; a test that builds its own rows leaves them
// empty.
class EditsTest : public CalendarWorld {
protected:
    // Mondays at 09:00 UTC from 3 March, the 10 March one moved to 11:00, and a single event on 5 March.
    void fixture(const std::string& calendar) {
        // One test calls this 36 times, so rows of the round before must go first or they would
        // appear in march and dirty.
        sql("delete from events");
        series = add({"Weekly", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY", std::nullopt,
                      std::nullopt, std::nullopt, "confirmed", calendar});
        // The series id and the 09:00 slot tie this row to the 10 March occurrence. The slot
        // identifies it, not the 11:00 start, so it replaces the regular Monday instead of adding
        // to it. The series has to be added first to have an id.
        moved = add({"Moved", "2025-03-10T11:00:00Z", "2025-03-10T12:00:00Z", std::nullopt, std::nullopt,
                     series, "2025-03-10T09:00:00Z", "confirmed", calendar});
        single = add({"Single", "2025-03-05T12:00:00Z", "2025-03-05T13:00:00Z", std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, "confirmed", calendar});
    }

    // Reduces each occurrence to its title and its month, day and hour, so
    // "2025-03-10T11:00:00+00:00" titled Moved becomes "Moved@03-10T11". The window closes on 1
    // April, which cuts the endless weekly rule to five Mondays, 3 to 31 March.
    std::vector<std::string> march() {
        std::vector<std::string> out;
        for (const calendar::OccurrenceDto& o : list("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"))
            out.push_back(o.title + "@" + o.starts_at.substr(5, 8));
        return out;
    }

    // Counts across the whole table with no filter on deleted_at, so a row that was soft-deleted
    // and marked dirty is included.
    int dirty() { return std::stoi(sql("select count(*) from events where dirty")); }

    std::string series;
    std::string moved;
    std::string single;
};

// The new half must get the count that the old half has not used up. Used means dates the rule
// itself produced: an excluded date has used one, an added date has not.
TEST_F(EditsTest, SplittingASeriesWithGooglesDatesKeepsEveryOccurrence) {
    struct Case {
        const char* name;
        const char* starts_at;
        const char* extra;
        const char* split;
        // The rule of the new half and "title@MM-DDTHH" of each occurrence afterwards.
        const char* rule;
        std::vector<std::string> listed;
    };
    // Both cases start from COUNT=5 and split two days in, leaving COUNT=3. In the first, 1 and 2
    // April are used although the 2nd is excluded. In the second, 7 and 8 April are used, and the
    // extra 15:00 on the 7th takes nothing from the count.
    const std::vector<Case> cases = {
        {"an excluded date before the split still counts",
         "2025-04-01T09:00:00Z",
         "EXDATE:20250402T090000Z",
         "2025-04-03T09:00:00Z",
         "FREQ=DAILY;COUNT=3",
         {"Daily@04-01T09", "New@04-03T09", "New@04-04T09", "New@04-05T09"}},
        {"an added date before the split does not",
         "2025-04-07T09:00:00Z",
         "RDATE:20250407T150000Z",
         "2025-04-09T09:00:00Z",
         "FREQ=DAILY;COUNT=3",
         {"Daily@04-07T09", "Daily@04-07T15", "Daily@04-08T09", "New@04-09T09", "New@04-10T09",
          "New@04-11T09"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("delete from events");
        // Characters 11 and 12 of the timestamp are the hour, so replacing them with 10 ends the
        // event an hour after its 09:00 start.
        std::string id =
            add({"Daily", c.starts_at, std::string(c.starts_at).replace(11, 2, "10"), "FREQ=DAILY;COUNT=5"});
        // Each case has a single extra line, stored as an array of one element.
        sql("update events set recurrence_extra = array[$2] where id = $1",
            {db::param(id), db::param(c.extra)});
        ok("calendar_update_event",
           {{"id", id}, {"patch", {{"title", "New"}}}, {"scope", "following"}, {"occurrenceStart", c.split}});
        // The patch renames only the new half, so the title is enough to find its row; the old
        // half is still called Daily.
        EXPECT_EQ(sql("select rrule from events where title = 'New'"), c.rule);
        std::vector<std::string> listed;
        for (const calendar::OccurrenceDto& o : list("2025-04-01T00:00:00Z", "2025-05-01T00:00:00Z"))
            listed.push_back(o.title + "@" + o.starts_at.substr(5, 8));
        EXPECT_EQ(listed, c.listed);
    }
}

// A split at a date an RDATE adds keeps the rule's own times, its excluded days and its count.
TEST_F(EditsTest, ASplitAtAnAddedDateKeepsTheRestOfTheSeries) {
    // The rule gives 6 to 10 October at 09:00. The extra lines add 15:00 on the 6th and take out
    // the 8th.
    std::string id = add({"Daily", "2025-10-06T09:00:00Z", "2025-10-06T10:00:00Z", "FREQ=DAILY;COUNT=5"});
    sql("update events set recurrence_extra = array['RDATE:20251006T150000Z', 'EXDATE:20251008T090000Z'] "
        "where id = $1",
        {db::param(id)});
    // The split point is the added 15:00, a time the rule does not produce. The new half therefore
    // can't take its daily time from the split point.
    calendar::update_event(pool, id, calendar::EventPatch::from_json({{"title", "New"}}),
                           EditScope::Following, "2025-10-06T15:00:00Z");
    std::vector<std::string> listed;
    for (const calendar::OccurrenceDto& o : list("2025-10-01T00:00:00Z", "2025-11-01T00:00:00Z"))
        listed.push_back(o.title + "@" + o.starts_at.substr(5, 8));
    // One of the five counted dates lies before the split, leaving the 7th, 8th, 9th and 10th. The
    // 8th is used up by its exclusion, so three dates at 09:00 follow the added one.
    EXPECT_EQ(listed, (std::vector<std::string>{"Daily@10-06T09", "New@10-06T15", "New@10-07T09",
                                                "New@10-09T09", "New@10-10T09"}));
}

// Runs every pairing of row kind, scope and action on a local and a Google calendar: 18 cases,
// twice. The listing must be the same for both calendars; only the number of dirty rows differs.
TEST_F(EditsTest, EveryRowKindAndScopeChangesTheRowsItShould) {
    // The failure label prints this as a number: 0 for Single, 1 for Series, 2 for Override.
    enum Kind { Single, Series, Override };
    // The listing is what march returns afterwards, in order of start. The dirty count applies to
    // the Google calendar alone, as the local one must end with none.
    struct Case {
        Kind kind;
        std::string scope;
        bool remove;
        std::vector<std::string> listing;
        int google_dirty;
    };
    const std::vector<std::string> all_new = {"Single@03-05T12", "New@03-03T09", "Moved@03-10T11",
                                              "New@03-17T09",    "New@03-24T09", "New@03-31T09"};
    // Updating "following" leaves two dirty rows, the shortened series and its new half, while
    // deleting "following" only shortens, so one. Deleting "all" marks two, the series and its
    // moved exception. Updating "all" renames the series but leaves the exception's own title,
    // Moved.
    const std::vector<Case> cases = {
        {Single,
         "this",
         false,
         {"Weekly@03-03T09", "New@03-05T12", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09",
          "Weekly@03-31T09"},
         1},
        {Single,
         "following",
         false,
         {"Weekly@03-03T09", "New@03-05T12", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09",
          "Weekly@03-31T09"},
         1},
        {Single,
         "all",
         false,
         {"Weekly@03-03T09", "New@03-05T12", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09",
          "Weekly@03-31T09"},
         1},
        {Override,
         "this",
         false,
         {"Weekly@03-03T09", "Single@03-05T12", "New@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09",
          "Weekly@03-31T09"},
         1},
        {Override,
         "following",
         false,
         {"Weekly@03-03T09", "Single@03-05T12", "New@03-10T09", "New@03-17T09", "New@03-24T09",
          "New@03-31T09"},
         2},
        {Override,
         "all",
         false,
         {"New@03-03T09", "Single@03-05T12", "Moved@03-10T11", "New@03-17T09", "New@03-24T09",
          "New@03-31T09"},
         1},
        {Series,
         "this",
         false,
         {"Weekly@03-03T09", "Single@03-05T12", "Moved@03-10T11", "New@03-17T09", "Weekly@03-24T09",
          "Weekly@03-31T09"},
         1},
        {Series,
         "following",
         false,
         {"Weekly@03-03T09", "Single@03-05T12", "Moved@03-10T11", "New@03-17T09", "New@03-24T09",
          "New@03-31T09"},
         2},
        {Series,
         "all",
         false,
         {"New@03-03T09", "Single@03-05T12", "Moved@03-10T11", "New@03-17T09", "New@03-24T09",
          "New@03-31T09"},
         1},
        {Single,
         "this",
         true,
         {"Weekly@03-03T09", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09", "Weekly@03-31T09"},
         1},
        {Single,
         "following",
         true,
         {"Weekly@03-03T09", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09", "Weekly@03-31T09"},
         1},
        {Single,
         "all",
         true,
         {"Weekly@03-03T09", "Moved@03-10T11", "Weekly@03-17T09", "Weekly@03-24T09", "Weekly@03-31T09"},
         1},
        {Override,
         "this",
         true,
         {"Weekly@03-03T09", "Single@03-05T12", "Weekly@03-17T09", "Weekly@03-24T09", "Weekly@03-31T09"},
         1},
        {Override, "following", true, {"Weekly@03-03T09", "Single@03-05T12"}, 1},
        {Override, "all", true, {"Single@03-05T12"}, 2},
        {Series,
         "this",
         true,
         {"Weekly@03-03T09", "Single@03-05T12", "Moved@03-10T11", "Weekly@03-24T09", "Weekly@03-31T09"},
         1},
        {Series, "following", true, {"Weekly@03-03T09", "Single@03-05T12", "Moved@03-10T11"}, 1},
        {Series, "all", true, {"Single@03-05T12"}, 2},
    };
    // Made once before the loops, since fixture empties only the events table and the calendar
    // outlasts each round.
    std::string google = google_calendar("writer");
    for (const std::string& calendar : {calendar_id, google}) {
        bool is_google = calendar == google;
        for (const Case& c : cases) {
            fixture(calendar);
            std::string id = c.kind == Single ? single : c.kind == Series ? series : moved;
            // The same 17 March start is sent in every case, though only the Series rows use it. A
            // single event ignores it, and an exception goes by its own slot: "following" on the
            // moved row splits at 10 March, giving New@03-10T09.
            Json args = {{"id", id}, {"scope", c.scope}, {"occurrenceStart", "2025-03-17T09:00:00Z"}};
            // Read after fixture, so that only the edit itself can move the counter.
            int before = changes;
            if (c.remove) {
                // Both calls go through the tools, so the scope and the occurrence start are
                // parsed from JSON as well.
                ok("calendar_delete_event", args);
            } else {
                args["patch"] = {{"title", "New"}};
                ok("calendar_update_event", args);
            }
            std::string label = std::string(is_google ? "google " : "local ") + std::to_string(c.kind) + " " +
                                c.scope + (c.remove ? " delete" : " update");
            // One edit must raise the counter by exactly one, even where it touches two rows.
            EXPECT_EQ(changes, before + 1) << label;
            EXPECT_EQ(march(), c.listing) << label;
            EXPECT_EQ(dirty(), is_google ? c.google_dirty : 0) << label;
        }
    }
}

// Checks the exact text of both rules after a split, then that the two halves together still give
// ten starts.
TEST_F(EditsTest, AFollowingSplitOfTenWeeksKeepsTenStarts) {
    std::string id = add({"Ten", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY;COUNT=10"});
    calendar::update_event(pool, id, calendar::EventPatch::from_json({{"title", "Later"}}),
                           EditScope::Following, "2025-03-24T09:00:00Z");
    // The old half loses its COUNT and ends one second before the split: 09:00:00 on 24 March
    // becomes 08:59:59. UNTIL is inclusive, so naming the split time itself would list that
    // occurrence twice.
    EXPECT_EQ(sql("select rrule from events where id = $1", {db::param(id)}),
              "FREQ=WEEKLY;UNTIL=20250324T085959Z");
    // The table holds just the two halves, so excluding the known id finds the new one. The 3rd,
    // 10th and 17th of March are used, hence 10 - 3 = 7.
    EXPECT_EQ(sql("select rrule || ' ' || starts_at::text from events where id <> $1", {db::param(id)}),
              "FREQ=WEEKLY;COUNT=7 2025-03-24 09:00:00+00");
    std::vector<calendar::OccurrenceDto> got = list("2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
    // Asserted rather than expected, because the indexes below would run past the end of a shorter
    // list.
    ASSERT_EQ(got.size(), 10u);
    // Index 2 is 17 March, the last of the old half, and index 3 is 24 March, the first of the
    // new. The tenth start is nine weeks after 3 March, on 5 May.
    EXPECT_EQ(got[2].title, "Ten");
    EXPECT_EQ(got[3].title, "Later");
    EXPECT_EQ(got[9].starts_at, "2025-05-05T09:00:00+00:00");
}

// Ten "this and following" edits of one series at once: one splits it, the others find the
// occurrence gone from it, and the series keeps its ten starts.
TEST_F(EditsTest, SplitsOfOneSeriesAtOnceTakeTurns) {
    std::string id = add({"Ten", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY;COUNT=10"});
    // The threads add to these counters at the same time, so they have to be atomic.
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> edits;
    // The index is captured by value because the loop goes on changing it while threads run;
    // everything else is shared by reference and outlives the joins below.
    for (int i = 0; i < 10; ++i)
        edits.emplace_back([&, i] {
            // Only Error is caught here. Another exception leaving the thread's function would end
            // the whole test program through std::terminate.
            try {
                calendar::update_event(
                    pool, id, calendar::EventPatch::from_json({{"title", "Later " + std::to_string(i)}}),
                    EditScope::Following, "2025-03-24T09:00:00Z");
                ++done;
            } catch (const Error& e) {
                // Once one split has gone through, the series ends at 08:59:59 on 24 March and no
                // longer contains the 09:00 occurrence the others ask for.
                EXPECT_EQ(std::string(e.what()), "this occurrence is no longer part of the series");
                ++refused;
            }
        });
    // Joining before the counters and the table are read makes sure all ten edits have finished.
    for (std::thread& edit : edits) edit.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(refused.load(), 9);
    // Ten in total means the losing edits left no second half behind.
    EXPECT_EQ(list("2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z").size(), 10u);
}

// RFC 5545 gives a rule whose start is a date an UNTIL of a date.
TEST_F(EditsTest, ASplitSeriesOfWholeDaysEndsOnADate) {
    // The optional fields between the rule and the flag keep their defaults; all_day is set by
    // name to avoid spelling them out.
    Row days{"Days", "2025-03-03T00:00:00Z", "2025-03-03T23:59:59Z", "FREQ=DAILY;COUNT=6"};
    days.all_day = true;
    std::string id = add(days);
    calendar::update_event(pool, id, calendar::EventPatch::from_json({{"title", "Later"}}),
                           EditScope::Following, "2025-03-06T00:00:00Z");
    // The split on 6 March ends the old half on the day before, written without a time. The rule's
    // six days, 3 to 8 March, then divide into three and three.
    EXPECT_EQ(sql("select rrule from events where id = $1", {db::param(id)}), "FREQ=DAILY;UNTIL=20250305");
    std::vector<std::string> titles;
    for (const calendar::OccurrenceDto& o : list("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"))
        titles.push_back(o.title + "@" + o.starts_at.substr(5, 5));
    EXPECT_EQ(titles, (std::vector<std::string>{"Days@03-03", "Days@03-04", "Days@03-05", "Later@03-06",
                                                "Later@03-07", "Later@03-08"}));
}

// With nothing before the split there is no old half to keep, so "following" has to act like "all"
// on the existing row.
TEST_F(EditsTest, FollowingAtTheFirstOccurrenceChangesTheWholeSeries) {
    std::string google = google_calendar("writer");
    fixture(google);
    calendar::update_event(pool, series, calendar::EventPatch::from_json({{"title", "All"}}),
                           EditScope::Following, "2025-03-03T09:00:00Z");
    // Leaves out exceptions and single events, so the count is of series; a split would have made
    // it two.
    EXPECT_EQ(sql("select count(*) from events where recurring_event_id is null and rrule is not null"), "1");
    EXPECT_EQ(sql("select title from events where id = $1", {db::param(series)}), "All");
    calendar::delete_event(pool, series, EditScope::Following, "2025-03-03T09:00:00Z");
    // The two are the series and its moved exception. They stay in the table, marked deleted and
    // dirty, while the single event is untouched.
    EXPECT_EQ(sql("select count(*) from events where deleted_at is not null and dirty"), "2");
}

TEST_F(EditsTest, ChangingTheRuleOfAllDropsItsExceptionsAndKeepingItDoesNot) {
    fixture(calendar_id);
    // The patch names a rule equal to the stored one, which must not count as a change, so the
    // moved exception survives next to the new title.
    calendar::update_event(pool, series,
                           calendar::EventPatch::from_json({{"rrule", "FREQ=WEEKLY"}, {"title", "T"}}),
                           EditScope::All, std::nullopt);
    EXPECT_EQ(sql("select count(*) from events where recurring_event_id = $1", {db::param(series)}), "1");
    calendar::update_event(pool, series,
                           calendar::EventPatch::from_json({{"rrule", "FREQ=WEEKLY;INTERVAL=2"}}),
                           EditScope::All, std::nullopt);
    // The query does not filter on deleted_at, so zero means that no row refers to the series any
    // more, not even a soft-deleted one.
    EXPECT_EQ(sql("select count(*) from events where recurring_event_id = $1", {db::param(series)}), "0");
    // Cleared with null, the series becomes a single event.
    calendar::update_event(pool, series, calendar::EventPatch::from_json({{"rrule", nullptr}}),
                           EditScope::All, std::nullopt);
    EXPECT_EQ(sql("select coalesce(rrule, 'none') from events where id = $1", {db::param(series)}), "none");
}

TEST_F(EditsTest, AnOccurrenceKeepsOneLiveOverride) {
    fixture(calendar_id);
    // A patch of the title alone, built afresh for each call.
    auto patch = [](const std::string& title) { return calendar::EventPatch::from_json({{"title", title}}); };
    calendar::update_event(pool, series, patch("First"), EditScope::This, "2025-03-17T09:00:00Z");
    calendar::update_event(pool, series, patch("Second"), EditScope::This, "2025-03-17T09:00:00Z");
    // The second edit of the same slot must rewrite the first one's row. Two rows would give a
    // count of 2, while max(title) would still say Second.
    EXPECT_EQ(sql("select count(*) || ' ' || max(title) from events where original_starts_at = "
                  "'2025-03-17T09:00:00Z'"),
              "1 Second");
    // Deleting the occurrence turns that same row into a cancelled one. The row has to stay, since
    // without it the series would produce 17 March again.
    calendar::delete_event(pool, series, EditScope::This, "2025-03-17T09:00:00Z");
    EXPECT_EQ(sql("select count(*) || ' ' || max(status) from events where original_starts_at = "
                  "'2025-03-17T09:00:00Z'"),
              "1 cancelled");
    // Through the series the override keeps the series' zone and its duration from a new start.
    calendar::update_event(
        pool, series,
        calendar::EventPatch::from_json({{"startsAt", "2025-03-24T15:00:00Z"}, {"timezone", "Asia/Tokyo"}}),
        EditScope::This, "2025-03-24T09:00:00Z");
    // The patch moves the start to 15:00 and gives no end; the series lasts an hour, so the end
    // becomes 16:00.
    EXPECT_EQ(sql("select ends_at::text || ' ' || coalesce(timezone, 'null') from events where "
                  "original_starts_at = "
                  "'2025-03-24T09:00:00Z'"),
              "2025-03-24 16:00:00+00 null");
}

TEST_F(EditsTest, RefusedEditsLeaveEveryRowAsItWas) {
    std::string reader = google_calendar("reader");
    fixture(calendar_id);
    std::string locked = add({"Locked", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", "FREQ=DAILY",
                              std::nullopt, std::nullopt, std::nullopt, "confirmed", reader});
    // The exception sits in a writable calendar but belongs to a series in a read-only one, so an
    // "all" edit through it must be refused as well.
    std::string locked_override =
        add({"Lo", "2025-03-05T09:00:00Z", "2025-03-05T10:00:00Z", std::nullopt, std::nullopt, locked,
             "2025-03-05T09:00:00Z", "confirmed", calendar_id});
    std::string gone = add({"Gone", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z"});
    sql("update events set deleted_at = now() where id = $1", {db::param(gone)});
    // The message is only the start of the expected text, which lets a case leave out details that
    // follow it.
    struct Case {
        std::string id;
        std::string scope;
        Json patch;
        std::optional<std::string> occurrence;
        std::string message;
    };
    // Moving the series' start to 10:00 is refused because its stored end is also 10:00 and an
    // event may not have zero length. The "following" cases fail on the patch itself, so they also
    // show that a refused edit has not already shortened the old half.
    const std::vector<Case> cases = {
        {locked, "all", {{"title", "x"}}, std::nullopt, "this event belongs to a read-only calendar"},
        {locked_override,
         "all",
         {{"title", "x"}},
         std::nullopt,
         "this event belongs to a read-only calendar"},
        {gone, "all", {{"title", "x"}}, std::nullopt, "event not found"},
        {series, "this", {{"title", "x"}}, std::nullopt, "occurrenceStart is required for scope 'this'"},
        {series,
         "following",
         {{"title", "x"}},
         std::nullopt,
         "occurrenceStart is required for scope 'following'"},
        {series, "this", {{"title", "x"}}, "monday", "invalid occurrenceStart timestamp 'monday': "},
        {series,
         "all",
         {{"startsAt", "2025-03-03T10:00:00Z"}},
         std::nullopt,
         "event end must be after its start"},
        {single,
         "all",
         {{"calendarId", "00000000-0000-0000-0000-000000000009"}},
         std::nullopt,
         "calendar not found"},
        {single, "all", {{"calendarId", reader}}, std::nullopt, "this calendar is read-only"},
        {series, "following", {{"calendarId", reader}}, "2025-03-17T09:00:00Z", "this calendar is read-only"},
        {series, "all", {{"rrule", "FREQ=DAILY;BYSETPOS=400"}}, std::nullopt, "invalid RRULE"},
        {series,
         "following",
         {{"reminders", Json::array()}},
         "2025-03-17T09:00:00Z",
         "reminders must be an object"},
        {single, "this", {{"transparency", "busy"}}, std::nullopt, "transparency must be"},
    };
    // Taken after all the setup, so a difference at the end can only come from the refused calls.
    std::string before = snapshot();
    for (const Case& c : cases) {
        Json args = {{"id", c.id}, {"scope", c.scope}, {"patch", c.patch}};
        // Without a value the key is left out entirely, which is how the "occurrenceStart is
        // required" cases arise.
        if (c.occurrence) args["occurrenceStart"] = *c.occurrence;
        std::string message = fails("calendar_update_event", args);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.patch.dump();
    }
    EXPECT_EQ(fails("calendar_delete_event", {{"id", locked}, {"scope", "all"}}),
              "this event belongs to a read-only calendar");
    EXPECT_EQ(fails("calendar_delete_event", {{"id", gone}, {"scope", "this"}}), "event not found");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(EditsTest, ASplitKeepsGooglesDatesOnTheirOwnSide) {
    // Mondays 09:00 Madrid; Google excluded the third (17 March) and added Wednesday 2 April.
    std::string id = add(
        {"Standup", "2025-03-03T08:00:00Z", "2025-03-03T08:30:00Z", "FREQ=WEEKLY;BYDAY=MO", "Europe/Madrid"});
    // Both dates are written in Madrid time, so a split given in UTC has to be compared with them
    // as instants: 09:00 on 17 March is 08:00 UTC, before the split, and 2 April lies after it.
    sql("update events set recurrence_extra = array['EXDATE;TZID=Europe/Madrid:20250317T090000', "
        "'RDATE;TZID=Europe/Madrid:20250402T090000'] where id = $1",
        {db::param(id)});
    calendar::update_event(pool, id, calendar::EventPatch::from_json({{"title", "Later"}}),
                           EditScope::Following, "2025-03-24T08:00:00Z");
    // The whole array is compared as one text, so a date copied to both sides would fail here or
    // in the next check.
    EXPECT_EQ(sql("select array_to_string(recurrence_extra, '|') from events where id = $1", {db::param(id)}),
              "EXDATE;TZID=Europe/Madrid:20250317T090000");
    EXPECT_EQ(
        sql("select array_to_string(recurrence_extra, '|') from events where id <> $1", {db::param(id)}),
        "RDATE;TZID=Europe/Madrid:20250402T090000");
    std::vector<std::string> titles;
    for (const calendar::OccurrenceDto& o : list("2025-03-01T00:00:00Z", "2025-04-08T00:00:00Z"))
        titles.push_back(o.title + "@" + o.starts_at.substr(5, 8));
    // Madrid moves to summer time on 30 March, so 09:00 there is 08:00 UTC up to the 24th and
    // 07:00 from the 31st. The added Wednesday carries the new half's title.
    EXPECT_EQ(titles, (std::vector<std::string>{"Standup@03-03T08", "Standup@03-10T08", "Later@03-24T08",
                                                "Later@03-31T07", "Later@04-02T07", "Later@04-07T07"}));
}

}  // namespace
}  // namespace pelko::test
