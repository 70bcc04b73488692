/*
 * Plays one agent approval from end to end: a scripted engine asks, the Inbox lists the request as
 * a card, the test answers it through the command line, and a restart cuts off the second request
 * while it still waits. The home project, its channel and its agent are put into the database by
 * hand before the program starts, so the cards have names to show. The two program instances share
 * the database and the home folder, which is how the second one finds the thread left by the
 * first. Polling covers the time the first instance takes; the second is asked only once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "workspace/workspace.hpp"

using namespace std::chrono_literals;

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::engine_step::read;
using test::engine_step::respond;
using test::engine_step::write;

// One `tavlin ipc` run, as a script drives the program: the printed answer, or the message.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    // The command runs in the program's own environment, so it uses the same settings as the
    // instance under test.
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    // On failure the value holds the error text as a plain JSON string, so callers look at ok
    // before they index into it.
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

TEST(InboxProgram, AWaitingApprovalIsListedLiveAndAfterARestartItsThreadIsSettledWithoutIt) {
    const std::string url = test::fresh_database_url("inbox_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("inp");
    const fs::path root = base / "ws";
    // Gives the first column of the first row as text. An SQL null becomes an empty string, so a
    // comparison in the test fails with a readable value.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    scalar("insert into users (name, email) values ('Ann', 'ann@example.com') returning id");
    const std::string workspace_id = scalar(
        "insert into workspaces (name, root_path) values ('W', $1) returning id", {db::param(root.string())});
    const workspace::Project shared = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    ASSERT_EQ(test::run_git({"init", "-q", (root / "shared").string()}).first, 0);
    // One id goes into both the channel cache and the home project, and that shared value is what
    // joins the home project to the shared one.
    const std::string cloud_channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(cloud_channel), db::param(shared.id)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) "
        "returning id",
        {db::param(workspace_id), db::param(cloud_channel)});
    pool.acquire()->exec("insert into project_agent_cache (home_project_id, name) values ($1, 'Scout')",
                         {db::param(home)});

    // The engine starts its turn and asks before running a command, then waits for the answer.
    test::EngineScript engine("inp_engine");
    // The steps run in order, and each read holds the script back until the program has sent the
    // matching message. Reading id 7 is therefore the gate: the second request cannot be sent
    // before the first has been answered. The last step keeps the engine alive with request 8
    // open.
    engine.script(Json::array(
        {read("initialize"),
         respond(Json::object()),
         read("thread/"),
         respond({{"thread", {{"id", "th-1"}}}}),
         read("turn/start"),
         respond(Json::object()),
         write({{"method", "turn/started"}, {"params", {{"threadId", "th-1"}, {"turn", {{"id", "t1"}}}}}}),
         write({{"id", 7},
                {"method", "item/commandExecution/requestApproval"},
                {"params",
                 {{"command", "rm -rf build"},
                  {"cwd", "/w"},
                  {"itemId", "cmd-1"},
                  {"reason", "cleanup"},
                  {"threadId", "th-1"},
                  {"turnId", "t1"}}}}),
         // Once answered, a change, announced before it is asked for: the request itself names
         // no file.
         read(R"("id":7)"),
         write({{"method", "item/started"},
                {"params",
                 {{"threadId", "th-1"},
                  {"turnId", "t1"},
                  {"item",
                   {{"type", "fileChange"},
                    {"id", "fc-1"},
                    {"status", "inProgress"},
                    {"changes",
                     Json::array(
                         {{{"path", "/home/u/.config/autostart/x.desktop"}, {"kind", {{"type", "add"}}}},
                          {{"path", "/home/u/notes.md"}, {"kind", {{"type", "delete"}}}}})}}}}}}),
         write({{"id", 8},
                {"method", "item/fileChange/requestApproval"},
                {"params", {{"itemId", "fc-1"}, {"threadId", "th-1"}, {"turnId", "t1"}}}}),
         {{"wait_eof", true}}}));
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", url},
        {"PELKO_UNSAFE_ENV", "1"},
        {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
        {"PELKO_CLAUDE_BIN", std::nullopt}};
    // The engine's own variables are merged last, so they replace an entry above that has the same
    // name.
    for (auto& [name, value] : engine.env()) env[name] = value;
    test::Program::Options options{.env = env};
    // Held by pointer so that the first instance can be destroyed completely before the second one
    // is built from the same options.
    auto program = std::make_unique<test::Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();

    const test::IpcAnswer started = tavlin_ipc(*program, "agent_start_thread",
                                               {{"homeProjectId", home},
                                                {"message", "Clean up the build"},
                                                {"images", Json::array()},
                                                {"driver", "codex"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program->err();
    const std::string thread = started.value["id"];

    // The cards the Inbox lists once it lists just one, `id` when one is given.
    const auto one_card = [&](std::optional<std::string> id = std::nullopt) {
        // Declared outside the polling lambda, so the last list seen serves both as the failure
        // text and as the result.
        Json approvals;
        // A fatal assertion cannot be used in a lambda that returns a value. After a timeout this
        // returns whatever was last seen, which is why callers check the size before they take
        // element 0.
        EXPECT_TRUE(test::eventually(
            [&] {
                const test::IpcAnswer attention =
                    tavlin_ipc(*program, "inbox_attention", {{"workspaceId", workspace_id}});
                if (!attention.ok) return false;
                approvals = attention.value["approvals"];
                // After request 7 is answered its card may still be listed for a moment. Waiting
                // for the id as well as the count keeps that old card from being taken for the new
                // one.
                return approvals.size() == 1 && (!id || approvals[0]["request"]["id"] == *id);
            },
            60s))
            << approvals.dump() << program->err();
        return approvals;
    };
    Json approvals = one_card();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["threadId"], thread);
    EXPECT_EQ(approvals[0]["homeProjectId"], home);
    EXPECT_EQ(approvals[0]["projectName"], "Road Map");
    EXPECT_EQ(approvals[0]["agentName"], "Scout");
    // The whole object is compared, so an extra or missing field fails too. The engine sent the
    // number 7 and the card carries the text "7"; grantRoot is null because the request named
    // none.
    EXPECT_EQ(approvals[0]["request"], (Json{{"id", "7"},
                                             {"requestType", "command"},
                                             {"itemId", "cmd-1"},
                                             {"command", "rm -rf build"},
                                             {"cwd", "/w"},
                                             {"reason", "cleanup"},
                                             {"grantRoot", nullptr}}));
    EXPECT_EQ(approvals[0]["live"], true);

    // Every card names what it allows: the change's card its files and the kind of each change.
    ASSERT_TRUE(tavlin_ipc(*program, "agent_respond_approval",
                           {{"threadId", thread}, {"requestId", "7"}, {"decision", "accept"}})
                    .ok);
    approvals = one_card("8");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["request"]["requestType"], "fileChange");
    // One line per change, its kind before its path, in the order announced. Request 8 itself
    // carried only the item id fc-1, so this text has to come from the earlier item/started
    // message.
    EXPECT_EQ(approvals[0]["request"]["command"],
              "add /home/u/.config/autostart/x.desktop\ndelete /home/u/notes.md");

    // The program ends with the engine still waiting; the next one has no session to take the
    // answer: from its first answer on, the thread is settled as cut by the restart and its card
    // is closed, so nothing asks the user for an answer no engine waits for.
    ASSERT_EQ(program->terminate(), 0) << program->err();
    // The home folder is read from the first instance before reset destroys it. Without it the
    // second instance would not start from the state the first one left.
    options.home = program->home();
    program.reset();
    program = std::make_unique<test::Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // Asked once and without polling, because the thread must already be settled when the first
    // answer is given.
    const test::IpcAnswer after = tavlin_ipc(*program, "inbox_attention", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(after.ok) << after.value.dump() << program->err();
    EXPECT_EQ(after.value["approvals"], Json::array()) << after.value.dump();
    ASSERT_EQ(after.value["errors"].size(), 1u) << after.value.dump();
    EXPECT_EQ(after.value["errors"][0]["threadId"], thread);
    EXPECT_EQ(after.value["errors"][0]["lastError"], "interrupted by a restart");
    EXPECT_EQ(scalar("select status from agent_threads where id = $1", {db::param(thread)}), "error");
    // Joins the decisions in event order, so a missing, repeated or swapped resolution changes the
    // string. Request 7 has the test's own accept, and request 8 the cancel that closed its card.
    EXPECT_EQ(
        scalar("select string_agg(payload->>'requestId' || ' ' || (payload->>'decision'), ', ' order by "
               "id) from agent_events where thread_id = $1 and kind = 'approvalResolved'",
               {db::param(thread)}),
        "7 accept, 8 cancel");
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace
}  // namespace pelko
