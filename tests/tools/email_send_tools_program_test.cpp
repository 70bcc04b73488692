// The real headless program as a new user meets it: an engine's turn creates an event, sends a mail
// and takes the mail back through the native tools it was handed; the front end hears of each
// change once, lists the event itself, and Gmail never receives the mail.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_program.hpp"
#include "google/google.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* ADA = "ada@example.com";

TEST(EmailSendToolsProgram, AnEngineTurnSendsAndTakesBackAMailThatNeverLeaves) {
    test::EngineProgram world("email_send_tools_program", "org_mail", "Mail");
    const std::string calendar = world.scalar(
        "insert into calendars (organization_id, name, color, is_default) values ($1, 'Work', 'teal', true) "
        "returning id",
        {db::param(world.organization)});
    world.pool.acquire()->exec(
        "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true)",
        {db::param(ADA), db::param(world.organization)});
    test::FakeGoogle google;
    test::FakeGmail gmail{google};
    const std::filesystem::path home = world.base / "home";
    google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
        .save(ADA, google.issue_refresh_token());

    const Json operations = Json::array({{{"op", "connect"}},
                                         {{"op", "call"},
                                          {"name", "calendar_create_event"},
                                          {"arguments",
                                           {{"calendar_id", calendar},
                                            {"title", "Quarterly review"},
                                            {"starts_at", "2026-06-05T09:00:00Z"},
                                            {"ends_at", "2026-06-05T10:00:00Z"}}}},
                                         {{"op", "call"},
                                          {"name", "email_send"},
                                          {"arguments",
                                           {{"to", {"bo@example.com"}},
                                            {"subject", "Quarterly review"},
                                            {"body_html", "<p>See you there</p>"}}}},
                                         {{"op", "call"},
                                          {"name", "email_undo_send"},
                                          {"arguments", Json::object()},
                                          {"fromPrevious", {{"outbox_id", "outboxId"}}}},
                                         {{"op", "close"}}});
    const std::string failed = world.start(operations,
                                           {{"GOOGLE_API_URL", google.base_url()},
                                            {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
                                            {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}},
                                           home);
    ASSERT_EQ(failed, "");
    test::Program& program = *world.program;

    const test::IpcAnswer started = world.start_turn("Book the review and tell Bo");
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    ASSERT_TRUE(test::eventually([&] { return test::mcp_client_lines(world.engine).size() == 5; }, 120s))
        << program.err();
    const std::vector<Json> lines = test::mcp_client_lines(world.engine);
    for (std::size_t i = 1; i <= 3; ++i) ASSERT_EQ(lines[i].value("ok", false), true) << lines[i];
    const Json created = Json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>());
    const Json queued = Json::parse(lines[2]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(queued["status"], "queued");
    EXPECT_EQ(queued["from"], ADA);
    EXPECT_EQ(lines[3]["result"]["content"][0]["text"], R"({"undone":true})");
    EXPECT_EQ(world.scalar("select count(*) from email_outbox"), "0");

    // The send's dispatch still wakes after its window, finds nothing and tells the front end; by
    // then the send and the undo have told it too.
    ASSERT_TRUE(
        test::eventually([&] { return world.events->payloads_of("email://changed").size() >= 3; }, 90s))
        << program.err();
    ASSERT_TRUE(world.events_flushed("01JPROBEEMAILSEND000000001")) << program.err();
    EXPECT_EQ(world.events->payloads_of("calendar://events-changed").size(), 1u);
    EXPECT_EQ(world.events->payloads_of("email://changed").size(), 3u);

    const test::IpcAnswer listed = test::tavlin_ipc(program, "calendar_list_events",
                                                    {{"organizationId", world.organization},
                                                     {"from", "2026-06-01T00:00:00Z"},
                                                     {"to", "2026-07-01T00:00:00Z"}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value;
    EXPECT_EQ(listed.value[0]["eventId"], created["eventId"]);
    EXPECT_EQ(listed.value[0]["title"], "Quarterly review");

    for (const test::RecordedRequest& request : gmail.requests())
        EXPECT_NE(request.path, test::FakeGmail::path("messages/send"))
            << request.method << " " << request.path;
}

}  // namespace
}  // namespace pelko
