#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace records_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

std::string git(const fs::path& root, Strings args) {
    args.insert(args.begin(), {"-C", root.string()});
    return test::run_git(args).second;
}

// The real program with one managed project "plans" holding the collection "tasks", driven by
// `tavlin ipc` as a script would: on a database of its own, or with `Database::Embedded` on the
// server it starts itself.
class RecordsProgram : public ::testing::Test {
protected:
    enum class Database { Own, Embedded };

    void open(Database database = Database::Own) {
        if (database == Database::Own) url = test::fresh_database_url("records_program");
        data = test::temp_dir("recp");
        start();
        db::Pool pool = db::connect(url.empty() ? test::embedded_database_url(*program) : url);
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        const std::string org = workspace::ensure_organization(pool, "org_records", "Records").id;
        const Json ws = ok("create_workspace",
                           {{"organizationId", org}, {"name", "Workspace"}, {"rootPath", data / org}});
        project =
            ok("create_project", {{"workspaceId", ws["id"]}, {"name", "Plans"}, {"slug", "plans"}})["id"];
        root = data / org / "plans";
        ASSERT_EQ(ok("create_collection", in_project({{"name", "Tasks"}}))["rel_path"], "tasks");
    }

    // Starts the program, on the home of the last run when there was one.
    void start() {
        test::Program::Options options{
            .env = {{"PELKO_UNSAFE_ENV", "1"}, {"PELKO_DATA_HOME", data.string()}}};
        if (!url.empty()) options.env["DATABASE_URL"] = url;
        if (program) {
            options.home = program->home();
            program.reset();
        }
        program = std::make_unique<test::Program>(std::move(options));
        ASSERT_TRUE(program->wait_ready()) << program->err();
    }

    test::IpcAnswer call(const std::string& command, const Json& args) {
        test::Finished run = test::run_tavlin({"ipc", command, args.dump()}, program->environment());
        if (run.exit_code != 0) return {false, run.err};
        return {true, Json::parse(run.out)};
    }

    Json ok(const std::string& command, const Json& args) {
        test::IpcAnswer answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
        return answer.ok ? answer.value : Json();
    }

    Json in_project(Json args) const {
        args["projectId"] = project;
        return args;
    }

    Json tasks(Json args = Json::object()) const {
        args["collRel"] = "tasks";
        return in_project(std::move(args));
    }

    std::string record(const Json& data, const std::string& title) {
        const std::string id = ok("create_record", tasks())["rec_id"];
        ok("write_record", tasks({{"recId", id}, {"data", data}, {"title", title}}));
        return id;
    }

    std::string url;
    fs::path data;
    std::unique_ptr<test::Program> program;
    std::string project;
    fs::path root;
};

// What a refused write must leave as it was: every file, the history, the index's listings and
// a clean working tree.
struct Picture {
    std::string head;
    std::string files;
    Json records;
    Json collections;

    bool operator==(const Picture&) const = default;
};

TEST_F(RecordsProgram, ArgumentsNoFileOrIndexCanHoldAndAnInvalidSchemaChangeNothing) {
    open();
    ok("update_collection_schema",
       tasks({{"schema", {{"name", "Tasks"}, {"fields", {{{"name", "Status"}, {"type", "string"}}}}}}}));
    const std::string id = record({{"Status", "open"}}, "Plan");
    const auto picture = [&] {
        return Picture{git(root, {"rev-parse", "HEAD"}), git(root, {"ls-files", "-s"}),
                       ok("list_records", tasks()), ok("list_collections", in_project({}))};
    };
    const Picture before = picture();
    const std::string nul("\0", 1);
    const std::vector<std::pair<std::string, Json>> refused = {
        {"write_record", tasks({{"recId", id}, {"data", {{"Status", "open"}}}, {"title", "t" + nul}})},
        {"rename_record", tasks({{"recId", id}, {"newTitle", "r" + nul}})},
        {"write_record", tasks({{"recId", id}, {"data", {{"k" + nul, "v"}}}})},
        {"create_collection", in_project({{"name", "c" + nul + "d"}})},
        {"update_collection_schema",
         tasks({{"schema", {{"name", "Tasks"}, {"fields", {{{"type", "string"}}}}}}})},
        {"update_collection_schema", tasks({{"schema", {{"name", "Tasks"}, {"fields", {Json::object()}}}}})},
    };
    for (const auto& [command, args] : refused) {
        SCOPED_TRACE(command + " " + args.dump());
        EXPECT_FALSE(call(command, args).ok);
        EXPECT_EQ(picture(), before);
        EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    }
    EXPECT_EQ(ok("read_record", tasks({{"recId", id}}))["data"], (Json{{"Status", "open"}}));
    EXPECT_TRUE(fs::exists(root / "tasks/records/plan.md"));
}

// A write undone on disk after its move or removal was committed leaves a file that HEAD lacks
// while its row holds its content; the next start commits it again, with what changed while the
// program was stopped, though no client opens the workspace.
TEST_F(RecordsProgram, ARecordTheHistoryLostIsCommittedAgainAtTheNextStart) {
    open();
    const std::string id = record({{"k", "v"}}, "Plan");
    const std::string rel = "tasks/records/plan.md";
    ASSERT_EQ(program->terminate(), 0) << program->err();
    test::write_file(root / "written-while-closed.md", "Hello\n");
    ASSERT_EQ(test::run_git({"-C", root.string(), "rm", "-q", "--cached", rel}).first, 0);
    ASSERT_EQ(test::run_git({"-C", root.string(), "-c", "user.name=A", "-c", "user.email=a@example.com",
                             "commit", "-q", "-m", "pelko: delete " + rel})
                  .first,
              0);

    start();
    EXPECT_TRUE(test::eventually(
        [&] {
            return git(root, {"ls-tree", "--name-only", "-r", "HEAD"}).find(rel) != std::string::npos;
        },
        DEADLINE))
        << program->err();
    EXPECT_TRUE(test::eventually(
        [&] {
            return git(root, {"status", "--porcelain", "--untracked-files=all"}).empty();
        },
        DEADLINE))
        << git(root, {"status", "--porcelain"}) << program->err();
    const std::string subjects = git(root, {"log", "-2", "--format=%s"});
    EXPECT_NE(subjects.find("pelko: update " + rel + "\n"), std::string::npos) << subjects;
    EXPECT_NE(subjects.find("pelko: update written-while-closed.md\n"), std::string::npos) << subjects;
    const Json records = ok("list_records", tasks());
    ASSERT_EQ(records.size(), 1u) << records;
    EXPECT_EQ(records[0]["rec_id"], id);
    EXPECT_EQ(records[0]["rel_path"], rel);
}

// A kill in the middle of a field's rename over many records leaves the rename for the next start,
// which finishes it: every record holds its value under the new name, and the history has the
// whole rename in one commit and never a schema without its records.
TEST_F(RecordsProgram, ARenameOfAFieldCutByAKillIsFinishedAtTheNextStartInOneCommit) {
    constexpr int RECORDS = 400;
    open();
    ok("update_collection_schema",
       tasks({{"schema", {{"name", "Tasks"}, {"fields", {{{"name", "Status"}, {"type", "string"}}}}}}}));
    // The records are written straight to the folder, as a sync would bring them, and indexed by
    // a restart's catch-up.
    ASSERT_EQ(program->terminate(), 0) << program->err();
    for (int n = 0; n < RECORDS; ++n) {
        const std::string id = "R" + std::to_string(1000 + n);
        test::write_file(root / "tasks/records" / (id + ".md"),
                         "---\nStatus: s" + std::to_string(n) + "\nid: " + id + "\n---\n\nBody\n");
    }
    start();
    ASSERT_TRUE(test::eventually([&] { return ok("list_records", tasks()).size() == RECORDS; }, DEADLINE))
        << program->err();
    ASSERT_TRUE(test::eventually(
        [&] {
            return git(root, {"status", "--porcelain", "--untracked-files=all"}).empty();
        },
        DEADLINE));
    const std::string before = git(root, {"rev-parse", "HEAD"}).substr(0, 40);

    const fs::path journal = root / ".git/pelko-writes.journal";
    std::thread rename([&] { call("rename_field", tasks({{"oldName", "Status"}, {"newName", "State"}})); });
    // Looked for often: the rename stands in its journal for a fraction of a second.
    const auto give_up = std::chrono::steady_clock::now() + DEADLINE;
    bool begun = false;
    while (!(begun = fs::exists(journal)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    program->kill_hard();
    rename.join();
    ASSERT_TRUE(begun);
    ASSERT_TRUE(fs::exists(journal)) << "the rename ended before the kill";

    start();
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(journal); }, DEADLINE)) << program->err();
    const Json records = ok("list_records", tasks());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(RECORDS));
    for (const Json& row : records) {
        SCOPED_TRACE(row.dump());
        const std::string n = std::to_string(std::stoi(row["rec_id"].get<std::string>().substr(1)) - 1000);
        EXPECT_EQ(row["data"], (Json{{"State", "s" + n}}));
        EXPECT_EQ(row["valid"], true);
    }
    const Json collection = ok("list_collections", in_project({}));
    ASSERT_EQ(collection.size(), 1u);
    EXPECT_EQ(collection[0]["schema"]["fields"], (Json{{{"name", "State"}, {"type", "string"}}}));
    EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    // One commit after the records' own, holding the descriptor and every record.
    EXPECT_EQ(git(root, {"rev-list", "--count", before + "..HEAD"}), "1\n");
    const std::string changed = git(root, {"show", "--name-only", "--format=%s", "HEAD"});
    EXPECT_TRUE(changed.starts_with("pelko: rename field Status -> State in tasks\n")) << changed;
    EXPECT_NE(changed.find("tasks/_collection.yaml"), std::string::npos);
    std::istringstream lines(changed);
    int paths = 0;
    for (std::string line; std::getline(lines, line);) paths += line.starts_with("tasks/") ? 1 : 0;
    EXPECT_EQ(paths, RECORDS + 1);
}

// A save in the moment the embedded server is down waits for the server the program restarts,
// then goes on.
TEST_F(RecordsProgram, ASaveWhileTheDatabaseServerIsDownWaitsForItsRestart) {
    open(Database::Embedded);
    const std::string id = record({{"k", "v"}}, "Plan");
    // The server commits without waiting for the disk: what it has not flushed a kill takes along.
    db::connect(test::embedded_database_url(*program)).acquire()->exec("checkpoint");
    std::ifstream pid_file(program->app_data() / "pgdata" / "postmaster.pid");
    pid_t server = 0;
    ASSERT_TRUE(pid_file >> server);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    // Once the program has seen the server go, its connections are gone too and a new one is
    // refused until the restart is done.
    ASSERT_TRUE(test::eventually(
        [&] { return program->err().find("embedded Postgres exited unexpectedly") != std::string::npos; },
        DEADLINE));
    const test::IpcAnswer saved = call("write_record", tasks({{"recId", id}, {"data", {{"k", "w"}}}}));
    ASSERT_TRUE(saved.ok) << saved.value << program->err();
    EXPECT_EQ(ok("read_record", tasks({{"recId", id}}))["data"], (Json{{"k", "w"}}));
    EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_NE(git(root, {"show", "HEAD:tasks/records/plan.md"}).find("k: w"), std::string::npos);
    EXPECT_NE(program->err().find("embedded Postgres restarted"), std::string::npos) << program->err();
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace records_program_test
}  // namespace pelko
