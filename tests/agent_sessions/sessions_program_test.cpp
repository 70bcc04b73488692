/*
 * Drives the real program from outside, through its command line, against a Postgres database, git
 * repositories and a keyring, with fakes for the cloud, sign-in and engines. The test first reruns
 * this binary under a session bus of its own, and that inner run does the work. It seeds the
 * database and disk, starts the program, then starts a Codex thread for a project and two
 * personal-agent threads under Claude Code, and finally restarts and resumes the first. What each
 * engine was given is read from the fake engine's records, so these are cleared before each start.
 * The steps build on each other and cannot be reordered freely.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_sessions/headings.hpp"
#include "mcp/oauth.hpp"
#include "mcp/oauth_store.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/secret_service.hpp"
#include "support/sign_in.hpp"
#include "workspace/workspace.hpp"

using namespace std::chrono_literals;

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::engine_step::read;
using test::engine_step::respond;
using testing::ElementsAre;
using testing::HasSubstr;

// One `tavlin ipc` run, as a script would make it.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    // The arguments travel as one JSON string, and the child gets the program's own environment.
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    // On failure the value is the text of standard error, so the asserts that print value.dump()
    // show the reason.
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

// The params of the first JSON-RPC request of `method` the Codex child read.
Json request_params(const test::FakeEngineRun& run, const std::string& method) {
    for (const std::string& line : run.input) {
        // Parsing without exceptions turns a broken or half-written line into a value that is not
        // an object, which is then skipped. Polls read these records while the child may still be
        // writing.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("method", "") == method) return message["params"];
    }
    // Null means that no such request has been read yet; the polls below wait on exactly that.
    return nullptr;
}

// The "-c" values the child was started with, in order.
std::vector<std::string> overrides(const test::FakeEngineRun& run) {
    std::vector<std::string> found;
    // Comparing i + 1 with the size keeps the read of the value in bounds and also holds for an
    // empty argv, where size() - 1 would wrap round.
    for (std::size_t i = 0; i + 1 < run.argv.size(); ++i)
        if (run.argv[i] == "-c") found.push_back(run.argv[i + 1]);
    return found;
}

// The argument that follows the first occurrence of the flag, or an empty string if the flag is
// absent or comes last.
std::string after(const std::vector<std::string>& argv, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == flag) return argv[i + 1];
    return {};
}

// Marks the run of this binary under a session bus of its own, where the program keeps its
// secrets in a real Secret Service.
constexpr const char* KEYRING_MARK = "PELKO_SESSIONS_KEYRING_CHILD";

// The secret of one tool server's entry in the Secret Service, read from outside the program.
std::string keyring_secret(const std::string& server_id, const std::string& key) {
    // The account is built from the server and the key: server X with key hdr:Authorization is
    // looked up as mcp-env:X:hdr:Authorization.
    const process::Result found =
        process::run({.argv = {*test::find_program("secret-tool"), "lookup", "service", "ai.pelko.desktop",
                               "account", "mcp-env:" + server_id + ":" + key}},
                     std::chrono::seconds(60));
    // The exit code is not looked at: a lookup that finds nothing prints nothing, and the caller's
    // comparison then fails.
    return found.out;
}

// The regular files below `dirs` that hold any of `needles`.
std::vector<std::string> files_holding(const std::vector<fs::path>& dirs,
                                       const std::vector<std::string>& needles) {
    std::vector<std::string> found;
    for (const fs::path& dir : dirs) {
        std::error_code error;
        // With an error code the iterator does not throw. A folder that cannot be opened gives the
        // end iterator, so it adds nothing to the result.
        for (auto it =
                 fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            // A failed step ends the walk of this folder only; the next one is still walked.
            if (error) break;
            // A runtime folder can hold sockets and pipes, and opening those can fail or block.
            // is_regular_file follows links, so links need a test of their own.
            if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
            const std::string text = test::read_file(it->path());
            // A file is listed once for each needle it holds. Callers only ask whether the list is
            // empty, and the paths serve the failure message.
            for (const std::string& needle : needles)
                if (text.find(needle) != std::string::npos) found.push_back(it->path().string());
        }
    }
    return found;
}

// Returns nothing because the ASSERT macros leave the function by a plain return. It expects to
// run under a session bus already, since it reads that bus's address from the environment.
void run_sessions() {
    // The keyring daemon keeps its files in a home of the test's own.
    const fs::path keyring = test::temp_dir("ssp-keyring");
    // These three have to be set before the daemon starts, because a process takes its environment
    // at its start.
    test::ScopedEnv data("XDG_DATA_HOME", (keyring / "data").c_str());
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", keyring.c_str());
    test::ScopedEnv keyring_home("HOME", keyring.c_str());
    ASSERT_TRUE(test::serve_secret_service(keyring)) << "the keyring daemon did not claim the Secret Service";

    const std::string url = test::fresh_database_url("sessions_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("ssp");
    const fs::path root = base / "ws";
    // The first column of the first row, as text. No row and a null value both give an empty
    // string, and a count of zero gives "0".
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        const db::Result result = pool.acquire()->exec(sql, params);
        return result.rows() == 0 ? std::string() : result.get(0, 0).value_or("");
    };
    const auto exec = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        pool.acquire()->exec(sql, params);
    };

    // The local author of what the program commits (onboarding would have made it).
    exec("insert into users (name, email) values ('Ann', 'ann@example.com')");
    // The workspace, its storage project with a home project bound to it, and another Space.
    const std::string organization = workspace::ensure_organization(pool, "org_sessions", "Sessions").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    // The slug is also the folder name below the workspace root, so the repositories made next lie
    // at ws/shared and ws/research.
    const workspace::Project shared = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    const workspace::Project research = workspace::ensure_project(pool, workspace_id, "Research", "research");
    for (const char* slug : {"shared", "research"}) {
        fs::create_directories(root / slug);
        ASSERT_EQ(test::run_git({"init", "-q", (root / slug).string()}).first, 0);
    }
    test::write_file(root / "research" / "notes" / "brief.md", "brief");
    test::write_file(root / "research" / "plan.md", "plan");
    const std::string channel = scalar("select gen_random_uuid()");
    // The channel ties the home project to a Space: the project row below names the channel, and
    // the channel names Shared.
    exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
         {db::param(channel), db::param(shared.id)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Launch Plan', "
        "'uid-1', "
        "$2) returning id",
        {db::param(workspace_id), db::param(channel)});
    // Where the project's folder is expected: inside the Space's repository, under a name made
    // from "Launch Plan". The test does not create it.
    const fs::path cwd = root / "shared" / "launch-plan";
    // Pins one folder of the other Space. It should come back as a curated path in the
    // instructions and as a writable root for Codex.
    exec(
        "insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, 'notes', "
        "'folder')",
        {db::param(home), db::param(research.id)});
    // One message with both kinds of link: a document that exists in Research, and an attachment
    // that the fake cloud serves. It has to be stored before the thread starts, because the start
    // gathers its references from the conversation.
    exec(
        "insert into channel_messages_cache (id, channel_id, channel_seq, author_id, content, client_msg_id, "
        "created_at) values (gen_random_uuid(), $1, 1, 'u', $2, gen_random_uuid(), 'now')",
        {db::param(channel),
         db::param("See [Plan](doc:" + research.id + "/plan.md) and [cv.pdf](attachment:att_1)")});
    // A granted app and a plugin with a skill, attached to the home project.
    exec(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "scope_id, "
        "state) values ($1, 'app', 'gmail', 'project', $2, 'active')",
        {db::param(workspace_id), db::param(home)});
    const std::string plugin =
        scalar("insert into plugin (workspace_id, slug, name) values ($1, 'weather', 'Weather') returning id",
               {db::param(workspace_id)});
    // The row only names the skill; its text lies on disk in the folder of the same name, written
    // below.
    exec("insert into plugin_member (plugin_id, member_kind, member_ref) values ($1, 'skill', 'forecast')",
         {db::param(plugin)});
    exec(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "scope_id, "
        "state) values ($1, 'plugin', $2, 'project', $3, 'active')",
        {db::param(workspace_id), db::param(plugin), db::param(home)});
    test::write_file(root / ".agents" / "plugins" / "weather" / "skills" / "forecast" / "SKILL.md",
                     "---\nname: forecast\ndescription: Reads the forecast.\n---\nRead it.\n");

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    // The organization id has to be the same in the database, the sign-in exchange and the cloud,
    // so that the signed-in user belongs to the seeded workspace.
    identity.set_exchange_org("org_sessions");
    cloud.set_orgs({"org_sessions"});
    cloud.set_org_name("Sessions");
    // The connection's id c1 is what the session request is later expected to name.
    cloud.http().on(
        "GET", "/composio/connections",
        test::FakeResponse::json(
            200,
            R"({"connections": [{"id": "c1", "toolkit": "gmail", "name": "Gmail", "status": "ACTIVE", "enabled": true}]})"));
    // The header in this answer is followed to the end: its value k-1 has to show up in the
    // engine's environment.
    cloud.http().on("POST", "/composio/session",
                    test::FakeResponse::json(
                        200, R"({"url": "https://router.example/mcp", "headers": {"x-api-key": "k-1"}})"));
    cloud.http().on("POST", "/tasks", test::FakeResponse::json(200, R"({"id": "task_1"})"));
    test::FakeResponse attachment = test::FakeResponse::json(200, "%PDF-1.4 cv");
    // The helper labels its body as JSON, so the type is replaced to make the answer pass as a
    // PDF.
    attachment.content_type = "application/pdf";
    cloud.http().on("GET", "/attachments/att_1", attachment);

    test::EngineScript engine("ssp_engine");
    // The "thread/" step serves both thread/start and thread/resume, so the same script still fits
    // after the restart. The last step keeps the child alive until its input closes.
    const Json codex = Json::array({read("initialize"),
                                    respond(Json::object()),
                                    read("thread/"),
                                    respond({{"thread", {{"id", "th-1"}}}}),
                                    read("turn/start"),
                                    respond(Json::object()),
                                    {{"wait_eof", true}}});
    // One fake binary plays both engines. A run with --print among its arguments is Claude Code
    // and just waits; any other run follows the Codex steps.
    engine.script(
        {{"by_args", Json::array({{{"args", {"--print"}}, {"steps", Json::array({{{"wait_eof", true}}})}}})},
         {"steps", codex}});
    // No store setting: the program keeps its secrets in the Secret Service of this bus.
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", url},
        {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
        {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
        {"PELKO_CLAUDE_BIN", test::EngineScript::binary().string()}};
    for (auto& [name, value] : engine.env()) env[name] = value;
    test::Program::Options options = test::shell_options(identity, cloud, env);
    // Held by pointer so that the restart at the end can destroy the program and build another
    // from the same options.
    auto program = std::make_unique<test::Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer login = test::sign_in(*program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program->err();

    // A remote tool server scoped to the home project, its header a secret.
    const test::IpcAnswer server = tavlin_ipc(
        *program, "mcp_create",
        {{"workspaceId", workspace_id},
         {"input",
          {{"name", "Docs"},
           {"transport", "http"},
           {"url", "https://docs.example/mcp"},
           {"headers",
            Json::array({{{"key", "Authorization"}, {"value", "Bearer s-3cr3t"}, {"secret", true}}})}}}});
    ASSERT_TRUE(server.ok) << server.value.dump() << program->err();
    // Creating a server does not attach it to a project; this call names the home project it is
    // for.
    const test::IpcAnswer scoped =
        tavlin_ipc(*program, "mcp_set_scopes",
                   {{"mcpServerId", server.value["id"]}, {"homeProjectIds", Json::array({home})}});
    ASSERT_TRUE(scoped.ok) << scoped.value.dump();
    // The database must not hold the header's value, and the next check finds it in the keyring
    // instead.
    EXPECT_EQ(scalar("select count(*) from mcp_servers where headers::text like '%s-3cr3t%'"), "0");
    EXPECT_EQ(keyring_secret(server.value["id"].get<std::string>(), "hdr:Authorization"), "Bearer s-3cr3t");

    // A remote server signed in with OAuth and scoped to the home project, its token within
    // seconds of expiring: the start renews it before the engine is given it.
    test::FakeAuthServer auth;
    const test::IpcAnswer tracker =
        tavlin_ipc(*program, "mcp_create",
                   {{"workspaceId", workspace_id},
                    {"input", {{"name", "Tracker"}, {"transport", "http"}, {"url", auth.resource_url()}}}});
    ASSERT_TRUE(tracker.ok) << tracker.value.dump() << program->err();
    const std::string tracker_id = tracker.value["id"];
    {
        test::TestOpener browser([](const std::string& address) { test::browse_authorization(address); });
        mcp_oauth::connect(pool, tracker_id);
    }
    const mcp_oauth::KeychainCredentialStore credentials(tracker_id);
    mcp_oauth::StoredCredentials record = credentials.load().value();
    // Moves the time of receipt 3,590 seconds back instead of waiting for the token to age. The
    // token itself stays as it was.
    record.token_received_at = std::time(nullptr) - 3590;
    credentials.save(record);
    // Kept so that the token handed to the engine can be shown to be a different one.
    const std::string expiring = auth.last_access_token();
    ASSERT_TRUE(tavlin_ipc(*program, "mcp_set_scopes",
                           {{"mcpServerId", tracker_id}, {"homeProjectIds", Json::array({home})}})
                    .ok);

    const fs::path events_file = base / "events.jsonl";
    test::EventsClient events(program->environment(), events_file);
    // The client has to be subscribed before the thread starts, or the upload's event could go out
    // with nobody listening.
    ASSERT_TRUE(events.wait_subscribed(*program, pool, shared.id));
    // With the earlier records gone, a single run below can only be the one this start caused.
    engine.forget_runs();

    const test::IpcAnswer started = tavlin_ipc(*program, "agent_start_thread",
                                               {{"homeProjectId", home},
                                                {"message", "Plan the launch"},
                                                {"images", Json::array()},
                                                {"driver", "codex"},
                                                {"model", "gpt-5"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program->err();
    const std::string thread = started.value["id"];
    // Waits for turn/start because it is the last request of the script; once it has been read,
    // thread/start is in the record too.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto runs = engine.runs();
            return runs.size() == 1 && !request_params(runs[0], "turn/start").is_null();
        },
        60s))
        << program->err();
    const test::FakeEngineRun run = engine.runs()[0];
    // canonical resolves links in the temporary path and throws if the folder is missing, so this
    // also shows that the start created it.
    EXPECT_EQ(fs::path(run.cwd), fs::canonical(cwd));

    const Json thread_start = request_params(run, "thread/start");
    EXPECT_EQ(thread_start["model"], "gpt-5");
    const std::string instructions = thread_start["developerInstructions"];
    // ElementsAre checks both order and completeness: a section that is added, dropped or moved
    // fails here.
    EXPECT_THAT(test::headings(instructions),
                ElementsAre("## Ground rules", "## Your instructions and memory", "## Pages (docs)",
                            "## Collections (structured data)", "## Checklist before finishing",
                            "## This session", "## Where to put what you create", "## Scratch space",
                            "## Curated context outside this project", "## Knowledge layer",
                            "## Referenced docs", "## Attached files", "## Durable apps",
                            "## Connected external apps", "## Project context", "## Memory"));
    // The name is that of the Space, while the root is the home project's folder inside it.
    EXPECT_THAT(instructions,
                HasSubstr("The project \"Shared\" is open; its root is `" + cwd.string() + "`"));
    EXPECT_THAT(instructions, HasSubstr("- `" + (root / "research" / "notes").string() + "`\n"));
    EXPECT_THAT(instructions,
                HasSubstr("- \"Plan\" \u2192 `" + (root / "research" / "plan.md").string() + "`\n"));
    EXPECT_THAT(instructions, HasSubstr("connected apps: Gmail. "));

    // The attachment is a committed upload of the home project, recorded and announced.
    const std::string stored =
        scalar("select rel_path from attachment_uploads where attachment_id = 'att_1'");
    // Only the beginning is compared, because the rest of the stored name is not known in advance.
    EXPECT_THAT(stored, testing::StartsWith("uploads/cv-")) << program->err();
    EXPECT_EQ(test::read_file(cwd / stored), "%PDF-1.4 cv");
    EXPECT_THAT(instructions, HasSubstr("- \"cv.pdf\" \u2192 `" + (cwd / stored).string() + "`\n"));
    // The repository was only initialised above, so any commit in it is the program's.
    EXPECT_THAT(test::commit_subjects(root / "shared"), testing::Not(testing::IsEmpty()));
    // ls-files prints the path and a line break for a tracked file and nothing for an untracked
    // one.
    const auto [status, tracked] =
        test::run_git({"-C", (root / "shared").string(), "ls-files", "launch-plan/" + stored});
    EXPECT_EQ(tracked, "launch-plan/" + stored + "\n");
    // Events arrive on their own time, and the file may not exist yet, so both are polled for.
    EXPECT_TRUE(test::eventually(
        [&] {
            return fs::exists(events_file) &&
                   test::read_file(events_file).find("launch-plan/" + stored) != std::string::npos;
        },
        60s));

    // Tool servers: the user's by slug, then the connected-apps server, each header by variable.
    std::vector<std::string> servers;
    for (const std::string& value : overrides(run)) {
        // Takes the slug out of the url setting alone: mcp_servers.docs.url= gives docs, and a
        // server's other settings do not match, so each server counts once. The match points into
        // value, which lives as long as the loop body.
        const std::smatch match = [&] {
            std::smatch m;
            std::regex_search(value, m, std::regex("^mcp_servers\\.([a-z0-9_-]+)\\.url="));
            return m;
        }();
        if (!match.empty()) servers.push_back(match[1]);
    }
    EXPECT_THAT(servers, ElementsAre("tavlin", "docs", "tracker", "composio"));
    // The variable is named after the upper-cased slug and the header's position, counted from 0.
    EXPECT_EQ(run.env.at("MCP_HDR_DOCS_0"), "Bearer s-3cr3t");
    // A changed token shows that the renewal took place; the next check shows that the engine got
    // the new one.
    EXPECT_NE(auth.last_access_token(), expiring);
    EXPECT_EQ(run.env.at("MCP_HDR_TRACKER_0"), "Bearer " + auth.last_access_token());
    // The secrets reach the child only through its environment: never its arguments, and no file
    // the program wrote holds them. The fake engine's own record of that environment is left out.
    const std::vector<std::string> secrets = {"s-3cr3t", auth.last_access_token(), auth.last_refresh_token()};
    for (const std::string& arg : run.argv)
        for (const std::string& secret : secrets) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
    // Scans afresh on each call and holds program by reference, so the call after the restart
    // looks in the home of the program then running.
    const auto on_disk = [&] {
        return files_holding({base, program->home(), *program->environment().at("XDG_RUNTIME_DIR")}, secrets);
    };
    EXPECT_THAT(on_disk(), testing::IsEmpty());
    EXPECT_EQ(run.env.at("COMPOSIO_HDR_0"), "k-1");
    // A project's session is limited to the connections of its granted apps, here Gmail's c1.
    EXPECT_EQ(nlohmann::json::parse(cloud.http().requests("POST", "/composio/session").back().body),
              (Json{{"only", {"c1"}}}));
    // Readable roots beyond the working folder become Codex's writable roots.
    std::string writable;
    for (const std::string& value : overrides(run))
        if (value.starts_with("sandbox_workspace_write.writable_roots=")) writable = value;
    // The folder is there because it was pinned, and plan.md because the message links to it.
    EXPECT_THAT(writable, HasSubstr((root / "research" / "notes").string()));
    EXPECT_THAT(writable, HasSubstr((root / "research" / "plan.md").string()));
    // Skills: the home project's own (the knowledge skill), then the plugin's, linked for Codex.
    EXPECT_TRUE(fs::is_symlink(root / "shared" / ".agents" / "skills" / "knowledge-maintenance"));
    EXPECT_TRUE(fs::is_symlink(root / "shared" / ".agents" / "skills" / "forecast"));
    EXPECT_EQ(cloud.http().count("POST", "/tasks"), 1u);

    // The personal agent under Claude Code, full access and then sandboxed.
    for (const char* posture : {"full_access", "sandboxed"}) {
        // The posture is changed while the program runs and has to apply to the next thread
        // started.
        ASSERT_TRUE(tavlin_ipc(*program, "security_posture_set", {{"posture", posture}}).ok);
        const bool sandboxed = std::string(posture) == "sandboxed";
        // Sandboxed, the personal agent reads inside the vault freely and is asked about the rest.
        Json claude_steps = Json::array({read("")});
        if (sandboxed) {
            // The file lies below the workspace root, so this read should be allowed without
            // asking.
            claude_steps.push_back(
                {{"hook",
                  {{"tool_name", "Read"},
                   {"tool_input", {{"file_path", (root / "research" / "plan.md").string()}}},
                   {"tool_use_id", "toolu_in"}}}});
            // This path is beside the workspace, not in it. No such file is made, since the
            // decision rests on the path alone.
            claude_steps.push_back({{"hook",
                                     {{"tool_name", "Read"},
                                      {"tool_input", {{"file_path", (base / "outside.txt").string()}}},
                                      {"tool_use_id", "toolu_out"}}}});
        }
        claude_steps.push_back({{"wait_eof", true}});
        // Replaces the whole script, so the Codex steps are passed again; the restart below still
        // needs them.
        engine.script(
            {{"by_args", Json::array({{{"args", {"--print"}}, {"steps", claude_steps}}})}, {"steps", codex}});
        engine.forget_runs();
        const test::IpcAnswer brell = tavlin_ipc(*program, "agent_start_copelko_thread",
                                                 {{"workspaceId", workspace_id},
                                                  {"message", "Tidy up"},
                                                  {"images", Json::array()},
                                                  {"driver", "claudeCode"},
                                                  {"model", "sonnet"}});
        ASSERT_TRUE(brell.ok) << brell.value.dump() << program->err();
        // The run's first line (how it was started) may lag behind its file.
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto runs = engine.runs();
                return runs.size() == 1 && !runs[0].argv.empty();
            },
            60s))
            << program->err();
        const test::FakeEngineRun claude = engine.runs()[0];
        EXPECT_EQ(fs::path(claude.cwd), fs::canonical(root)) << posture;
        EXPECT_EQ(after(claude.argv, "--model"), "sonnet");
        const std::string prompt = after(claude.argv, "--append-system-prompt");
        // Looser than the check for Codex: these sections have to be present, but others may be
        // too, in any order.
        EXPECT_THAT(test::headings(prompt),
                    testing::IsSupersetOf(
                        {"## This session", "## Scratch space", "## Connected external apps", "## Memory"}));
        // The flag's value is a path, and the servers are read from the file it names.
        const Json mcp = Json::parse(test::read_file(after(claude.argv, "--mcp-config")));
        EXPECT_TRUE(mcp["mcpServers"].contains("composio")) << mcp.dump();
        // Claude Code looks for a plugin's manifest at this place below the plugin folder.
        EXPECT_TRUE(
            fs::exists(fs::path(after(claude.argv, "--plugin-dir")) / ".claude-plugin" / "plugin.json"));
        // Present only in the sandboxed run, so the variable tells whether the posture reached the
        // child's environment.
        EXPECT_EQ(claude.env.count("PIP_USE_DEPRECATED"), sandboxed ? 1u : 0u) << posture;
        // The first round's script has no tool hooks, so there is no approval to wait for.
        if (!sandboxed) continue;
        const std::string brell_thread = brell.value["id"];
        std::string card;
        ASSERT_TRUE(test::eventually(
            [&] {
                // Each poll fetches all events again. Only the read outside the workspace should
                // raise a card of this type, so its id is the one to answer.
                for (const Json& row :
                     tavlin_ipc(*program, "agent_thread_events", {{"threadId", brell_thread}}).value)
                    if (row["kind"] == "approvalRequested" &&
                        row["payload"]["request"]["requestType"] == "readOutsideScope")
                        card = row["payload"]["request"]["id"];
                return !card.empty();
            },
            60s))
            << program->err();
        // The outside read gets its answer only through this reply; without it the second decision
        // would not be the expected refusal.
        ASSERT_TRUE(tavlin_ipc(*program, "agent_respond_approval",
                               {{"threadId", brell_thread}, {"requestId", card}, {"decision", "decline"}})
                        .ok);
        std::vector<std::string> decisions;
        ASSERT_TRUE(test::eventually(
            [&] {
                // The file is read from its start on each poll, so results of the last poll have
                // to go first or they would be counted twice.
                decisions.clear();
                std::ifstream lines(engine.folder() / "runs" / "run-1.jsonl");
                for (std::string line; std::getline(lines, line);) {
                    // The last line may still be half written; it is skipped and read again on the
                    // next poll.
                    const Json entry = Json::parse(line, nullptr, false);
                    if (entry.is_object() && entry.contains("hook") && !entry["hook"].empty())
                        decisions.push_back(
                            entry["hook"][0]["answer"]["hookSpecificOutput"].value("permissionDecision", ""));
                }
                return decisions.size() == 2;
            },
            60s));
        // In the order of the script: the inside read is allowed, and the declined one reaches the
        // engine as deny.
        EXPECT_THAT(decisions, ElementsAre("allow", "deny"));
    }
    // The personal agent asks the Tool Router for every app.
    EXPECT_EQ(nlohmann::json::parse(cloud.http().requests("POST", "/composio/session").back().body),
              Json::object());

    // After a restart the thread's next turn resumes the engine thread it started, without a model.
    ASSERT_EQ(program->terminate(), 0) << program->err();
    // The id the fake engine gave in its answer has to be in the database by now, since the next
    // program can learn it only from there.
    EXPECT_EQ(scalar("select external_thread_id from agent_threads where id = $1", {db::param(thread)}),
              "th-1");
    // Read before the old program is destroyed; the new one then starts on the same home and
    // database.
    options.home = program->home();
    // Destroys the old program first. Assigning alone would build the new one while the old still
    // existed.
    program.reset();
    program = std::make_unique<test::Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    engine.forget_runs();
    const test::IpcAnswer turn = tavlin_ipc(
        *program, "agent_send_turn", {{"threadId", thread}, {"message", "Next"}, {"images", Json::array()}});
    ASSERT_TRUE(turn.ok) << turn.value.dump() << program->err();
    // A thread/start here would leave the result null until the time runs out, so the wait itself
    // tells a resume from a new thread.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto runs = engine.runs();
            return runs.size() == 1 && !request_params(runs[0], "thread/resume").is_null();
        },
        60s))
        << program->err();
    const Json resume = request_params(engine.runs()[0], "thread/resume");
    EXPECT_EQ(resume["threadId"], "th-1");
    // The thread was started with gpt-5, but a resume leaves the choice to the engine's own record
    // of the thread.
    EXPECT_FALSE(resume.contains("model")) << resume.dump();
    // Nor did anything written since, the restart included, put them on disk.
    EXPECT_THAT(on_disk(), testing::IsEmpty());
}

TEST(SessionsProgram, StartsGiveTheEngineEverythingAndARestartResumesTheThread) {
    // The mark is set only in the inner run. Without this branch the rerun would start yet another
    // rerun.
    if (std::getenv(KEYRING_MARK) != nullptr) {
        run_sessions();
        return;
    }
    // The outer run does nothing but start the inner one, with the mark set.
    test::rerun_under_secret_service(KEYRING_MARK);
}

}  // namespace
}  // namespace pelko
