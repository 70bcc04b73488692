// The real headless program: an engine's turn creates an event through the calendar tools of the
// native tool server it was handed, the front end is told once, and the front end's own listing
// shows the event.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_program.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(CalendarToolsProgram, AnEngineTurnCreatesAnEventThatTheFrontEndThenLists) {
    test::EngineProgram world("calendar_tools_program", "org_cal", "Cal");
    const std::string calendar = world.scalar(
        "insert into calendars (organization_id, name, color, is_default) values ($1, 'Work', 'teal', true) "
        "returning id",
        {db::param(world.organization)});
    const Json operations = Json::array({{{"op", "connect"}},
                                         {{"op", "call"},
                                          {"name", "calendar_create_event"},
                                          {"arguments",
                                           {{"calendar_id", calendar},
                                            {"title", "Quarterly review"},
                                            {"starts_at", "2026-06-05T09:00:00Z"},
                                            {"ends_at", "2026-06-05T10:00:00Z"},
                                            {"attendees", {"bo@example.com"}}}}},
                                         {{"op", "close"}}});
    const std::string failed = world.start(operations);
    ASSERT_EQ(failed, "");
    test::Program& program = *world.program;

    const test::IpcAnswer started = world.start_turn("Put the review in my calendar");
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    ASSERT_TRUE(test::eventually([&] { return test::mcp_client_lines(world.engine).size() == 3; }, 120s))
        << program.err();
    const std::vector<Json> lines = test::mcp_client_lines(world.engine);
    ASSERT_EQ(lines[1].value("ok", false), true) << lines[1];
    const Json created = Json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>());
    const std::string event_id = created.value("eventId", "");
    ASSERT_EQ(event_id.size(), 36u) << created;

    ASSERT_TRUE(test::eventually(
        [&] { return !world.events->payloads_of("calendar://events-changed").empty(); }, 60s))
        << program.err();
    // The one change is told once: the tool answered after telling it, and a thread repaired now
    // is told through the same stream after any second telling.
    ASSERT_TRUE(world.events_flushed("01JPROBECALENDAR0000000001")) << program.err();
    EXPECT_EQ(world.events->payloads_of("calendar://events-changed").size(), 1u);

    const test::IpcAnswer listed = test::tavlin_ipc(program, "calendar_list_events",
                                                    {{"organizationId", world.organization},
                                                     {"from", "2026-06-01T00:00:00Z"},
                                                     {"to", "2026-07-01T00:00:00Z"}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value;
    EXPECT_EQ(listed.value[0]["eventId"], event_id);
    EXPECT_EQ(listed.value[0]["title"], "Quarterly review");
    EXPECT_EQ(listed.value[0]["attendees"], Json::parse(R"([{"email":"bo@example.com"}])"));
}

}  // namespace
}  // namespace pelko
