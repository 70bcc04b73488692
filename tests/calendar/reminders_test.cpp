#include "calendar/reminders.hpp"

#include <algorithm>

#include "calendar/world.hpp"
#include "core/notify.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;
using Shown = std::vector<std::pair<std::string, std::string>>;

class RemindersTest : public CalendarWorld {
protected:
    void SetUp() override {
        CalendarWorld::SetUp();
        zoned::set_local_zone("UTC");
    }
    void TearDown() override { zoned::set_local_zone(std::nullopt); }

    // A 10:00–11:00 event on 3 March with these reminders.
    std::string event(const Json& reminders, const std::string& title = "Standup",
                      const std::optional<std::string>& calendar = std::nullopt) {
        std::string id = add({title, "2025-03-03T10:00:00Z", "2025-03-03T11:00:00Z", std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, "confirmed", calendar});
        sql("update events set reminders = $2 where id = $1", {db::param(id), db::param(reminders.dump())});
        return id;
    }

    static Json popups(const std::vector<Json>& minutes, const std::string& method = "popup") {
        Json overrides = Json::array();
        for (const Json& m : minutes) overrides.push_back({{"method", method}, {"minutes", m}});
        return {{"useDefault", false}, {"overrides", overrides}};
    }

    Shown due(const std::string& now) { return reminders::due_reminders(pool, at(now)); }
    void forget() { sql("delete from reminders_fired"); }
};

TEST_F(RemindersTest, AReminderFiresOnceInsideItsFiveMinutes) {
    event(popups({10}));
    struct Check {
        std::string now;
        std::size_t shown;
        bool forget_first;
    };
    for (const Check& c : std::vector<Check>{{"2025-03-03T09:49:59Z", 0, false},
                                             {"2025-03-03T09:50:00Z", 1, false},
                                             {"2025-03-03T09:50:30Z", 0, false},
                                             {"2025-03-03T09:55:00Z", 1, true},
                                             {"2025-03-03T09:55:01Z", 0, true}}) {
        if (c.forget_first) forget();
        EXPECT_EQ(due(c.now).size(), c.shown) << c.now;
    }
    forget();
    EXPECT_EQ(due("2025-03-03T09:52:00Z"), (Shown{{"Standup", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 Work"}}));
}

TEST_F(RemindersTest, OnlyPopupsWithWholeMinutesRemindAndEachOnce) {
    event(popups({10}, "email"), "Mail");
    event(popups({10.5}), "Half");
    event(popups({10, 10, 5}), "Twice");
    event({{"useDefault", true}}, "Local default");
    std::string google = google_calendar("owner");
    sql("update calendars set google_default_reminders = $2 where id = $1",
        {db::param(google),
         db::param(R"([{"method":"popup","minutes":30},{"method":"email","minutes":10}])")});
    event(Json::object(), "", google);
    event({{"useDefault", "yes"}}, "Odd flag", google);
    Shown at_half_past = due("2025-03-03T09:30:00Z");
    EXPECT_EQ(at_half_past, (Shown{{"(No title)", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 G owner"},
                                   {"Odd flag", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 G owner"}}));
    EXPECT_EQ(due("2025-03-03T09:50:10Z"), (Shown{{"Twice", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 Work"}}));
    EXPECT_EQ(due("2025-03-03T09:55:10Z"), (Shown{{"Twice", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 Work"}}));

    calendar::OccurrenceDto all_day;
    all_day.is_all_day = true;
    EXPECT_EQ(reminders::body_for(all_day, "Home"), "All day \xC2\xB7 Home");
    EXPECT_EQ(reminders::popup_minutes(
                  Json::parse(R"([{"method":"popup","minutes":-5},{"method":"Popup","minutes":1},
        {"method":"popup","minutes":"3"},{"method":"popup"},{"method":"popup","minutes":9223372036854775807}])")),
              (std::vector<std::int64_t>{-5, INT64_MAX}));
}

TEST_F(RemindersTest, SeriesOccurrencesRemindApartExceptCancelledAndExcludedOnes) {
    std::string series = add({"Daily", "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", "FREQ=DAILY"});
    sql("update events set reminders = $2, recurrence_extra = array['EXDATE:20250304T100000Z'] where id = $1",
        {db::param(series), db::param(popups({10}).dump())});
    add({"Daily", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z", std::nullopt, std::nullopt, series,
         "2025-03-05T10:00:00Z", "cancelled"});
    EXPECT_EQ(due("2025-03-03T09:51:00Z").size(), 1u);
    EXPECT_EQ(due("2025-03-04T09:51:00Z").size(), 0u);
    EXPECT_EQ(due("2025-03-05T09:51:00Z").size(), 0u);
    EXPECT_EQ(due("2025-03-06T09:51:00Z").size(), 1u);
}

// Counts what reaches the screen.
class CountingNotifier : public notify::Notifier {
public:
    explicit CountingNotifier(int& shown) : shown_(shown) {}
    void show(const std::string&, const std::string&) override { ++shown_; }

private:
    int& shown_;
};

TEST_F(RemindersTest, DoNotDisturbRecordsWithoutShowingAndOldRecordsArePruned) {
    int shown = 0;
    app.set_notifier(std::make_unique<CountingNotifier>(shown));
    std::string id = event(popups({10}));
    notify::DND = true;
    for (const auto& [title, body] : due("2025-03-03T09:51:00Z")) notify::notify(app, title, body);
    notify::DND = false;
    for (const auto& [title, body] : due("2025-03-03T09:52:00Z")) notify::notify(app, title, body);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(sql("select count(*) from reminders_fired"), "1");

    sql("insert into reminders_fired (event_id, occurrence_start, minutes, fired_at) values ($1, now(), 1, "
        "$2), "
        "($1, now(), 2, $3)",
        {db::param(id), db::param("2025-02-24T09:00:00Z"), db::param("2025-02-25T09:00:00Z")});
    due("2025-03-03T10:00:00Z");
    EXPECT_EQ(sql("select string_agg(minutes::text, ',' order by minutes) from reminders_fired"), "2,10");
}

TEST_F(RemindersTest, AStoredRuleThatCannotBeExpandedCostsNoReminderButItsOwn) {
    event(popups({10}));
    std::string other =
        sql("insert into organizations (workos_org_id, name) values ('org_2', 'B') returning id");
    std::string broken_calendar = sql(
        "insert into calendars (organization_id, name) values ($1, 'B') returning id", {db::param(other)});
    event(popups({10}), "Beside", broken_calendar);
    // Stored as given by an older build or another peer: one that does not parse, one that
    // names a leap second and would be walked second by second to the year 9999, and one whose
    // steps never meet its second.
    for (const char* rule : {"FREQ=FOO", "FREQ=WEEKLY;BYDAY=MO;BYDAY=TU", "FREQ=SECONDLY;BYSECOND=60",
                             "FREQ=SECONDLY;INTERVAL=2;BYSECOND=1"}) {
        std::string id = add({rule, "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", rule, std::nullopt,
                              std::nullopt, std::nullopt, "confirmed", broken_calendar});
        sql("update events set reminders = $2 where id = $1",
            {db::param(id), db::param(popups({10}).dump())});
    }
    std::string id = sql("select id from events where title = 'Standup'");
    sql("insert into reminders_fired (event_id, occurrence_start, minutes, fired_at) values ($1, now(), 1, "
        "$2)",
        {db::param(id), db::param("2025-02-01T09:00:00Z")});
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    Shown got = due("2025-03-03T09:51:00Z");
    std::sort(got.begin(), got.end());
    auto took = std::chrono::steady_clock::now() - started;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (Shown{{"Beside", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 B"},
                          {"Standup", "10:00 \xE2\x80\x93 11:00 \xC2\xB7 Work"}}));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(err.find("tick failed"), std::string::npos) << err;
    EXPECT_NE(err.find("left out of listings: invalid RRULE 'FREQ=FOO': "), std::string::npos) << err;
    EXPECT_NE(err.find("left out of listings: invalid RRULE 'FREQ=SECONDLY;BYSECOND=60': "),
              std::string::npos)
        << err;
    // The ledger was still pruned.
    EXPECT_EQ(sql("select count(*) from reminders_fired where minutes = 1"), "0");
}

}  // namespace
}  // namespace pelko::test
