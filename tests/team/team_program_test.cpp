/*
 * Starts the whole program against a fake identity provider, a fake cloud and a database of its
 * own, and drives it over its socket as a client would. One long test signs in and then works
 * through members, teams, a new personal organisation, a rename and an attachment. The steps share
 * the running program and build on each other: the team id, the new organisation's id and the
 * attachment id come from earlier answers. Most steps therefore stop the test when they fail, and
 * the program's own error output is added where it helps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The payloads of one event that `tavlin ipc --events` printed into `out`.
std::vector<Json> printed_events(const fs::path& out, const std::string& event) {
    // If the file does not exist yet, the loop reads nothing and the result is empty, which the
    // polling below takes as "not yet".
    std::vector<Json> payloads;
    std::ifstream file(out);
    std::string line;
    while (std::getline(file, line)) {
        // The false turns off exceptions: a line that does not parse, such as one still being
        // written, gives a discarded value. That is not an object, so the next check skips it, and
        // value() is reached only on objects, where it cannot throw for the wrong type.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == event)
            payloads.push_back(message["payload"]);
    }
    return payloads;
}

TEST(TeamProgram, TheOrganisationsCommandsWorkOverTheSocketOfTheSignedInProgram) {
    const std::string url = test::fresh_database_url("team_program");
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    // The sign-in lands in org_main, which the cloud must know as well, so both fakes are given
    // the same id.
    identity.set_exchange_org("org_main");
    cloud.set_orgs({"org_main"});
    cloud.set_org_name("Main");
    cloud.set_my_organizations(Json::array({{{"id", "org_main"}, {"name", "Main"}}}));
    cloud.set_members(
        Json::array({{{"workos_user_id", "user_1"}, {"name", "Ada"}, {"role", "owner"}},
                     {{"email", "bo@example.test"}, {"role", "member"}, {"status", "invited"}}}));
    // The fakes are declared before the program, so they are destroyed after it and can answer for
    // as long as it runs.
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    const test::IpcAnswer members = test::tavlin_ipc(program, "list_members");
    ASSERT_TRUE(members.ok) << members.value.dump();
    ASSERT_EQ(members.value.size(), 2u);
    EXPECT_EQ(members.value[1]["status"], "invited");
    // Ada was given no status, so "active" is the default, seen here through the socket.
    EXPECT_EQ(members.value[0]["status"], "active");

    const test::IpcAnswer team = test::tavlin_ipc(program, "create_team", {{"name", " Design "}});
    ASSERT_TRUE(team.ok) << team.value.dump();
    // The name was sent with blanks around it and comes back trimmed.
    EXPECT_EQ(team.value["name"], "Design");
    const std::string team_id = team.value["id"];
    EXPECT_TRUE(
        test::tavlin_ipc(program, "add_team_member", {{"teamId", team_id}, {"email", "bo@example.test"}}).ok);
    const test::IpcAnswer team_members =
        test::tavlin_ipc(program, "list_team_members", {{"teamId", team_id}});
    ASSERT_TRUE(team_members.ok) << team_members.value.dump();
    ASSERT_EQ(team_members.value.size(), 1u);
    EXPECT_EQ(team_members.value[0]["email"], "bo@example.test");

    // A personal organisation takes the sign-in over.
    const test::IpcAnswer created =
        test::tavlin_ipc(program, "create_personal_organization", {{"name", "Solo"}});
    ASSERT_TRUE(created.ok) << created.value.dump() << program.err();
    const test::IpcAnswer organizations = test::tavlin_ipc(program, "list_my_organizations");
    ASSERT_TRUE(organizations.ok) << organizations.value.dump();
    // The command answers with the new organisation's id, which is spliced into the expected list.
    // Active has moved from org_main to Solo without another sign-in.
    EXPECT_EQ(organizations.value,
              Json::parse(R"([{"id":"org_main","name":"Main","active":false},{"id":")" +
                          created.value.get<std::string>() + R"(","name":"Solo","active":true}])"));

    // The rename reaches every subscriber; renaming until the subscription shows it.
    const fs::path out = program.home() / "events.jsonl";
    {
        test::EventsClient events(program.environment(), out);
        // A rename made before the subscription is in place would go unseen, so each try renames
        // again and then looks for the event, for up to 90 seconds.
        const bool seen = test::eventually(
            [&] {
                EXPECT_TRUE(test::tavlin_ipc(program, "rename_self", {{"name", "Grace Hopper"}}).ok);
                return !printed_events(out, "identity://changed").empty();
            },
            std::chrono::seconds(90));
        ASSERT_TRUE(seen) << program.err();
    }
    // Several renames may have been printed, but all carry the same name, so the first will do.
    const Json changed = printed_events(out, "identity://changed").front();
    // The single name sent is split into two: "Grace Hopper" gives Grace and Hopper.
    EXPECT_EQ(changed["first_name"], "Grace");
    EXPECT_EQ(changed["last_name"], "Hopper");
    EXPECT_EQ(test::tavlin_ipc(program, "current_session").value["first_name"], "Grace");

    // An attachment handed over as raw bytes, shown twice from one fetch, and saved.
    const Json upload = {{"id", 9},
                         {"cmd", "message_attachment_upload"},
                         {"bytes", test::base64("quarterly numbers")},
                         {"headers", {{"x-attachment-content-type", "text/plain"}}}};
    // This goes out as a raw request line, with the content in base64 and its type in a header
    // field, instead of through the tavlin_ipc helper.
    const Json uploaded = Json::parse(program.request_line(upload.dump()));
    ASSERT_EQ(uploaded.value("ok", false), true) << uploaded.dump();
    const std::string id = uploaded["value"];
    // The cloud holds the decoded content, not the base64 text that crossed the socket.
    EXPECT_EQ(cloud.attachment(id)->bytes, "quarterly numbers");
    // Clears the upload from the record; of the two rounds below, just the first may reach the
    // cloud, and the count after the loop proves it.
    cloud.http().clear_requests();
    for (int round = 0; round < 2; ++round) {
        const test::IpcAnswer data_url =
            test::tavlin_ipc(program, "message_attachment_data_url", {{"id", id}});
        ASSERT_TRUE(data_url.ok) << data_url.value.dump();
        EXPECT_EQ(data_url.value, "data:text/plain;base64," + test::base64("quarterly numbers"));
    }
    EXPECT_EQ(cloud.http().count("GET", "/attachments/" + id), 1u);

    const fs::path downloads = program.home() / "Downloads";
    fs::create_directories(downloads);
    // The download folder is looked up in this file, so the saved path below also shows that $HOME
    // was expanded.
    test::write_file(program.home() / "c" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    const test::IpcAnswer saved = test::tavlin_ipc(program, "message_attachment_download",
                                                   {{"id", id}, {"filename", "Q3/numbers.txt"}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    // The slash in the wanted name becomes an underscore, so the file lands in Downloads itself
    // and not in a folder Q3.
    EXPECT_EQ(saved.value, (downloads / "Q3_numbers.txt").string());
    EXPECT_EQ(test::read_file(downloads / "Q3_numbers.txt"), "quarterly numbers");
    // An exit code of 0 shows that the program shut down in order when told to stop.
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
