#include "support/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "calendar/calendar.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/zoned.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_all(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lines of "calendar://events-changed" the events client printed so far.
int changes_seen(const fs::path& out) {
    int count = 0;
    std::ifstream file(out);
    std::string line;
    while (std::getline(file, line)) {
        Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == calendar::EVENTS_CHANGED &&
            message["payload"].is_null())
            ++count;
    }
    return count;
}

// The headless notifier's records in the program's log files.
std::string notifications(const fs::path& home) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(home / "s", error)) {
        if (entry.path().filename() == "tavlin.log") all += read_all(entry.path());
    }
    return all;
}

TEST(CalendarProgram, ANewUserPlansAWeekMovesAndEditsItAndIsReminded) {
    const std::string url = fresh_database_url("calendar_program");
    db::Pool pool = db::connect(url);
    const std::string org =
        pool.acquire()
            ->exec("insert into organizations (workos_org_id, name) values ('org_cal', 'Cal') returning id")
            .text(0, 0);
    Program::Options options;
    options.env = {{"DATABASE_URL", url}, {"PELKO_REMINDERS_PERIOD_MS", "1000"}};
    auto program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const fs::path home = program->home();

    const auto ok = [&](const std::string& command, const Json& args) {
        IpcAnswer answer = tavlin_ipc(*program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program->err();
        return answer.value;
    };
    const fs::path events_out = temp_dir("calev") / "events.jsonl";
    EventsClient events(program->environment(), events_out);
    // The client is listening once a harmless change reaches it.
    std::string calendar =
        ok("calendar_create_calendar", {{"organizationId", org}, {"name", " Work "}, {"color", "teal"}});
    ASSERT_TRUE(eventually(
        [&] {
            ok("calendar_update_calendar", {{"id", calendar}});
            return changes_seen(events_out) > 0;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return changes_seen(events_out) > 0; }, std::chrono::seconds(5)));
    // Let every announcement of the probing calls arrive before counting from here.
    int baseline = 0;
    ASSERT_TRUE(eventually(
        [&] {
            int now = changes_seen(events_out);
            bool settled = now == baseline;
            baseline = now;
            return settled && now > 0;
        },
        std::chrono::seconds(30)));
    const auto expect_one_more = [&](const std::string& what) {
        ++baseline;
        EXPECT_TRUE(
            eventually([&] { return changes_seen(events_out) >= baseline; }, std::chrono::seconds(30)))
            << what;
    };

    Json calendars = ok("calendar_ensure_calendars", {{"organizationId", org}});
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0]["name"], "Work");
    EXPECT_EQ(calendars[0]["isDefault"], true);

    // Mondays at 09:00 in Madrid, across the change to summer time.
    std::string series = ok("calendar_create_event", {{"input",
                                                       {{"calendarId", calendar},
                                                        {"title", "Standup"},
                                                        {"startsAt", "2025-03-17T09:00:00+01:00"},
                                                        {"endsAt", "2025-03-17T09:30:00+01:00"},
                                                        {"timezone", "Europe/Madrid"},
                                                        {"rrule", "FREQ=WEEKLY;BYDAY=MO"}}}});
    expect_one_more("create");
    const auto listing = [&] {
        std::vector<std::string> out;
        for (const Json& o :
             ok("calendar_list_events",
                {{"organizationId", org}, {"from", "2025-03-15T00:00:00Z"}, {"to", "2025-04-15T00:00:00Z"}}))
            out.push_back(o["title"].get<std::string>() + "@" + o["startsAt"].get<std::string>());
        return out;
    };
    EXPECT_EQ(listing(), (std::vector<std::string>{
                             "Standup@2025-03-17T08:00:00+00:00", "Standup@2025-03-24T08:00:00+00:00",
                             "Standup@2025-03-31T07:00:00+00:00", "Standup@2025-04-07T07:00:00+00:00",
                             "Standup@2025-04-14T07:00:00+00:00"}));

    // One occurrence moves to Tuesday.
    EXPECT_EQ(ok("calendar_update_event",
                 {{"id", series},
                  {"patch", {{"startsAt", "2025-03-25T10:00:00+01:00"}, {"title", "Moved"}}},
                  {"scope", "this"},
                  {"occurrenceStart", "2025-03-24T08:00:00+00:00"}}),
              nullptr);
    expect_one_more("move one");
    // From April on the standup is renamed.
    ok("calendar_update_event", {{"id", series},
                                 {"patch", {{"title", "Team standup"}}},
                                 {"scope", "following"},
                                 {"occurrenceStart", "2025-04-07T07:00:00+00:00"}});
    expect_one_more("following");
    EXPECT_EQ(listing(), (std::vector<std::string>{
                             "Standup@2025-03-17T08:00:00+00:00", "Moved@2025-03-25T09:00:00+00:00",
                             "Standup@2025-03-31T07:00:00+00:00", "Team standup@2025-04-07T07:00:00+00:00",
                             "Team standup@2025-04-14T07:00:00+00:00"}));
    Json hits = ok("calendar_search_events", {{"organizationId", org}, {"query", "standup"}});
    EXPECT_EQ(hits.size(), 2u);

    // The first half goes, the renamed half stays.
    ok("calendar_delete_event", {{"id", series}, {"scope", "all"}});
    expect_one_more("delete all");
    EXPECT_EQ(listing(), (std::vector<std::string>{"Team standup@2025-04-07T07:00:00+00:00",
                                                   "Team standup@2025-04-14T07:00:00+00:00"}));
    // A refused change announces nothing.
    IpcAnswer refused = tavlin_ipc(*program, "calendar_delete_event", {{"id", series}, {"scope", "all"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "event not found\n");
    // Nor does an update of a calendar that does not exist, which says so.
    IpcAnswer unknown = tavlin_ipc(*program, "calendar_update_calendar",
                                   {{"id", "7d1f6a52-0000-4000-8000-000000000000"}, {"name", "X"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "calendar not found\n");

    // A meeting ten minutes from now with a ten-minute popup is due at once.
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    ok("calendar_create_event",
       {{"input",
         {{"calendarId", calendar},
          {"title", "Review soon"},
          {"startsAt", zoned::format_utc(now + std::chrono::minutes(10) - std::chrono::seconds(20))},
          {"endsAt", zoned::format_utc(now + std::chrono::minutes(40))},
          {"reminders",
           {{"useDefault", false}, {"overrides", Json::array({{{"method", "popup"}, {"minutes", 10}}})}}}}}});
    expect_one_more("create reminded");
    const std::string shown = "notification: Review soon: ";
    ASSERT_TRUE(eventually([&] { return notifications(home).find(shown) != std::string::npos; },
                           std::chrono::seconds(60)))
        << program->err();
    EXPECT_EQ(changes_seen(events_out), baseline);

    // After a restart on the same data the reminder is not shown again.
    program->terminate();
    options.home = home;
    program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // A second meeting due at once shows that a check ran after the restart, while the first
    // reminder is still inside its five minutes.
    now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    ok("calendar_create_event",
       {{"input",
         {{"calendarId", calendar},
          {"title", "Marker"},
          {"startsAt", zoned::format_utc(now + std::chrono::minutes(10) - std::chrono::seconds(20))},
          {"endsAt", zoned::format_utc(now + std::chrono::minutes(40))},
          {"reminders",
           {{"useDefault", false}, {"overrides", Json::array({{{"method", "popup"}, {"minutes", 10}}})}}}}}});
    ASSERT_TRUE(
        eventually([&] { return notifications(home).find("notification: Marker: ") != std::string::npos; },
                   std::chrono::seconds(60)))
        << program->err();
    std::string after = notifications(home);
    std::size_t count = 0;
    for (std::size_t at = after.find(shown); at != std::string::npos; at = after.find(shown, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << after;
}

}  // namespace
}  // namespace pelko::test
