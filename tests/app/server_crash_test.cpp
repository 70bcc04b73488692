#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "google/google.hpp"
#include "identity/identity.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "util/base64.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace server_crash_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{120};
constexpr const char* ADA = "ada@example.com";
// Writes of each kind per way of crashing the server.
constexpr int ROUNDS = 10;

// Gone, or a zombie nobody has reaped yet: it holds no socket and no shared memory any more.
bool ended(pid_t pid) {
    const char state = test::process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// The server's main process (the first line of its lock file) and its children.
std::vector<pid_t> server_processes(const fs::path& app_data) {
    const pid_t postmaster = test::server_pid(app_data);
    std::vector<pid_t> pids;
    if (postmaster <= 1) return pids;
    pids.push_back(postmaster);
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = std::stoi(name);
        if (test::parent_of(pid) == postmaster) pids.push_back(pid);
    }
    return pids;
}

bool all_ended(const std::vector<pid_t>& pids) { return std::all_of(pids.begin(), pids.end(), ended); }

// The real program on its own embedded server, with one managed project holding the collection
// "tasks", a local channel and a Google account whose mail is faked on 127.0.0.1. The test reaches
// the server as the program does, through a pool of its own that waits through the restarts.
class ServerCrash : public ::testing::Test {
protected:
    void SetUp() override {
        home = test::temp_dir("crash");
        data = home / "data";
        google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
            .save(ADA, fake.issue_refresh_token());
        test::Program::Options options;
        options.env = {{"PELKO_UNSAFE_ENV", "1"},
                       {"PELKO_DATA_HOME", data.string()},
                       {"PELKO_SESSION_STORE", "file"},
                       {"GOOGLE_API_URL", fake.base_url()},
                       {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
                       {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}};
        options.home = home;
        program = std::make_unique<test::Program>(std::move(options));
        ASSERT_TRUE(program->wait_ready()) << program->err();

        db::PoolOptions pool_options = db::main_options();
        pool_options.max_connections = 1;
        pool_options.min_connections = 0;
        pool_options.acquire_timeout = DEADLINE;
        pool = db::Pool::open(test::embedded_database_url(*program), pool_options);
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        organization = workspace::ensure_organization(pool, "org_crash", "Crash").id;
        const Json ws =
            ok("create_workspace",
               {{"organizationId", organization}, {"name", "Workspace"}, {"rootPath", data / "ws"}});
        workspace_id = ws["id"];
        project =
            ok("create_project", {{"workspaceId", workspace_id}, {"name", "Plans"}, {"slug", "plans"}})["id"];
        root = data / "ws" / "plans";
        ASSERT_EQ(ok("create_collection", tasks({{"name", "Tasks"}}, false))["rel_path"], "tasks");
        record = ok("create_record", tasks())["rec_id"];

        scalar(
            "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true) "
            "returning email",
            {db::param(ADA), db::param(organization)});
        const std::string storage = scalar(
            "insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
            {db::param(workspace_id)});
        const std::string cloud_channel = scalar("select gen_random_uuid()");
        scalar("insert into channel_cache (id, space_project_id) values ($1, $2) returning id",
               {db::param(cloud_channel), db::param(storage)});
        const std::string home_project = scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
            "'uid-1', $2) returning id",
            {db::param(workspace_id), db::param(cloud_channel)});
        channel = scalar("insert into channels (home_project_id) values ($1) returning id",
                         {db::param(home_project)});
    }

    void TearDown() override {
        pool.close();
        if (program) {
            EXPECT_EQ(program->terminate(), 0) << program->err();
        }
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    Json ok(const std::string& command, const Json& args) {
        test::IpcAnswer answer = program->ipc(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << "\n" << program->err();
        return answer.ok ? answer.value : Json();
    }

    Json tasks(Json args = Json::object(), bool collection = true) const {
        args["projectId"] = project;
        if (collection) args["collRel"] = "tasks";
        return args;
    }

    // The files of the collection's records that name the record.
    std::vector<std::string> record_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "tasks" / "records")) {
            if (test::read_file(entry.path()).find("id: " + record + "\n") != std::string::npos)
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Kills every process of the server, or one client backend of the program (the server then
    // ends the others itself), and waits until the killed processes and, for a backend, the other
    // sessions are gone, so the next call meets the server down or recovering.
    void crash(bool whole_server) {
        if (whole_server) {
            const std::vector<pid_t> pids = server_processes(program->app_data());
            ASSERT_FALSE(pids.empty());
            for (pid_t pid : pids) ::kill(pid, SIGKILL);
            ASSERT_TRUE(test::eventually([&] { return all_ended(pids); }, DEADLINE));
            return;
        }
        db::Lease lease = pool.acquire();
        const db::Result backends = lease->exec(
            "select pid from pg_stat_activity where backend_type = 'client backend' and pid <> "
            "pg_backend_pid() "
            "order by state_change desc nulls last");
        ASSERT_GT(backends.rows(), 0);
        std::vector<pid_t> sessions;
        for (int row = 0; row < backends.rows(); ++row)
            sessions.push_back(static_cast<pid_t>(backends.int64(row, 0)));
        sessions.push_back(static_cast<pid_t>(lease->exec("select pg_backend_pid()").int64(0, 0)));
        ASSERT_EQ(::kill(sessions.front(), SIGKILL), 0);
        ASSERT_TRUE(test::eventually([&] { return all_ended(sessions); }, DEADLINE));
    }

    // Ten writes of each kind, each followed within 50 ms by a crash, and what each acknowledged
    // is read back after it; then the index is awaited to agree with the record's file.
    void crash_after_each_write(bool whole_server, int& round) {
        for (int end = round + ROUNDS; round < end; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto pause = std::chrono::milliseconds(round % 10 * 5);
            const std::string n = std::to_string(round);

            ASSERT_TRUE(
                program->ipc("set_agent_defaults", {{"defaults", {{"driver", "codex"}, {"model", "m-" + n}}}})
                    .ok);
            std::this_thread::sleep_for(pause);
            crash(whole_server);
            EXPECT_EQ(ok("agent_defaults", Json::object())["model"], "m-" + n);

            const test::IpcAnswer queued = program->ipc(
                "email_queue_send",
                {{"accountEmail", ADA}, {"input", {{"to", {"bo@example.com"}}, {"subject", "crash " + n}}}});
            ASSERT_TRUE(queued.ok) << queued.value.dump() << program->err();
            std::this_thread::sleep_for(pause);
            crash(whole_server);
            outbox.emplace(queued.value.get<std::string>(), "crash " + n);
            EXPECT_EQ(scalar("select count(*) from email_outbox where id = $1::uuid",
                             {db::param(queued.value.get<std::string>())}),
                      "1");

            const test::IpcAnswer posted =
                program->ipc("channels_post_message", {{"channelId", channel},
                                                       {"content", "post " + n},
                                                       {"clientMsgId", scalar("select gen_random_uuid()")}});
            ASSERT_TRUE(posted.ok) << posted.value.dump() << program->err();
            std::this_thread::sleep_for(pause);
            crash(whole_server);
            posts.insert(posted.value["id"].get<std::string>());
            EXPECT_EQ(scalar("select content from messages where id = $1::uuid",
                             {db::param(posted.value["id"].get<std::string>())}),
                      "post " + n);

            // A new title moves the record's file to the title's name.
            const test::IpcAnswer saved =
                program->ipc("write_record",
                             tasks({{"recId", record}, {"data", {{"n", round}}}, {"title", "Title " + n}}));
            ASSERT_TRUE(saved.ok) << saved.value.dump() << program->err();
            std::this_thread::sleep_for(pause);
            crash(whole_server);
            EXPECT_EQ(record_files(), std::vector<std::string>{"title-" + n + ".md"});
            const Json read = ok("read_record", tasks({{"recId", record}}));
            EXPECT_EQ(read["title"], "Title " + n);
            EXPECT_EQ(read["data"], (Json{{"n", round}}));
        }
        // The rows of a save that a crash took back: the record's files and pages rows set back to
        // what they held before its last save, the recorded stat with them, as a lost transaction
        // leaves them.
        const std::string rel = "tasks/records/title-" + std::to_string(round - 1) + ".md";
        // Once the file is older than a file system's coarsest tick, the catch-up after a crash
        // records its stat, which lets a sweep pass over it unread while the row holds its content.
        std::this_thread::sleep_for(3s);
        crash(whole_server);
        ASSERT_TRUE(test::eventually(
            [&] {
                return scalar(
                           "select disk_stat is not null from files where project_id = $1 and rel_path = $2",
                           {db::param(project), db::param(rel)}) == "t";
            },
            DEADLINE));
        const std::string file_row =
            scalar("select to_jsonb(f)::text from files f where project_id = $1 and rel_path = $2",
                   {db::param(project), db::param(rel)});
        const std::string page_row =
            scalar("select to_jsonb(p)::text from pages p where doc_id = $1", {db::param(record)});
        ASSERT_TRUE(program
                        ->ipc("write_record", tasks({{"recId", record},
                                                     {"data", {{"n", round}}},
                                                     {"title", "Title " + std::to_string(round - 1)}}))
                        .ok);
        const auto set_back = [&] {
            pool.acquire()->exec(
                "update files f set content_hash = r.content_hash, disk_stat = r.disk_stat from "
                "jsonb_populate_record(null::files, $1::jsonb) r where f.project_id = r.project_id and "
                "f.rel_path = r.rel_path",
                {db::param(file_row)});
            pool.acquire()->exec(
                "update pages p set prop_data = r.prop_data, title = r.title from "
                "jsonb_populate_record(null::pages, $1::jsonb) r where p.doc_id = r.doc_id",
                {db::param(page_row)});
        };
        // On a busy machine the watcher may meet the save's own event of its file only after the
        // rows were set back, and then rightly read the file again: the rows are set back until
        // they stay so, which they do once that event is spent.
        ASSERT_TRUE(test::eventually(
            [&] {
                set_back();
                return program->ipc("list_records", tasks()).value[0]["data"] == Json{{"n", round - 1}};
            },
            DEADLINE))
            << program->ipc("list_records", tasks()).value.dump();
        crash(whole_server);
        ++round;
        const std::string last = std::to_string(round - 2);
        // The index catches up with the files without a restart of the program.
        EXPECT_TRUE(test::eventually(
            [&] {
                const test::IpcAnswer listed = program->ipc("list_records", tasks());
                return listed.ok && listed.value.size() == 1 && listed.value[0]["title"] == "Title " + last &&
                       listed.value[0]["rel_path"] == "tasks/records/title-" + last + ".md" &&
                       listed.value[0]["data"] == Json{{"n", round - 1}};
            },
            DEADLINE))
            << program->ipc("list_records", tasks()).value.dump() << program->err();
        EXPECT_EQ(record_files(), std::vector<std::string>{"title-" + last + ".md"});
        // Every queued mail is still queued or was sent; every post is there.
        std::string sent;
        for (const auto& request : gmail.requests()) {
            if (request.method == "POST" && request.path == test::FakeGmail::path("messages/send"))
                sent += base64::decode_symbols(Json::parse(request.body)["raw"].get<std::string>(),
                                               base64::Alphabet::UrlSafe);
        }
        for (const auto& [id, subject] : outbox) {
            const bool queued =
                scalar("select count(*) from email_outbox where id = $1::uuid", {db::param(id)}) == "1";
            EXPECT_TRUE(queued || sent.find("Subject: " + subject + "\r\n") != std::string::npos) << id;
        }
        for (const std::string& id : posts)
            EXPECT_EQ(scalar("select count(*) from messages where id = $1::uuid", {db::param(id)}), "1")
                << id;
    }

    test::FakeGoogle fake;
    test::FakeGmail gmail{fake};
    fs::path home;
    fs::path data;
    fs::path root;
    std::unique_ptr<test::Program> program;
    db::Pool pool;
    std::string organization;
    std::string workspace_id;
    std::string project;
    std::string record;
    std::string channel;
    // The queued mails by id, with their subjects.
    std::map<std::string, std::string> outbox;
    std::set<std::string> posts;
};

// A crash of the whole server (every one of its processes killed, as a crash or the OOM killer
// leaves it) and a crash of one client backend (the server ends every session and recovers) right
// after each acknowledged write: the write is there after the restart, the next write is served,
// the record keeps one file, and the index follows the files without a restart of the program.
TEST_F(ServerCrash, NothingAcknowledgedIsLostAndTheIndexCatchesUpAfterEachCrash) {
    int round = 0;
    {
        SCOPED_TRACE("every process of the server killed");
        crash_after_each_write(true, round);
    }
    {
        SCOPED_TRACE("one client backend killed");
        crash_after_each_write(false, round);
    }
}

}  // namespace server_crash_test
}  // namespace pelko
