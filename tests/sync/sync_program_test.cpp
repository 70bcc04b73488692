#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "support/fake_blob_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/git_host.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/program_events.hpp"
#include "support/sign_in.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Program;

// One `tavlin ipc COMMAND JSON` run: the printed answer, or the message.
test::IpcAnswer tavlin_ipc(Program& program, const std::string& command, const Json& args) {
    test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) {
        std::string message = finished.err;
        if (message.ends_with('\n')) message.pop_back();
        return {false, message};
    }
    return {true, Json::parse(finished.out)};
}

// One machine: the real program with its own home and database, signed in against the fakes,
// and its managed wiki project.
struct Machine {
    std::string database;
    std::unique_ptr<Program> program;
    std::string project;
    fs::path root;

    std::string git(const std::vector<std::string>& args) const {
        std::vector<std::string> full{"-C", root.string()};
        full.insert(full.end(), args.begin(), args.end());
        return test::run_git(full).second;
    }
    bool committed(const std::string& rel_path) const {
        return test::run_git({"-C", root.string(), "cat-file", "-e", "HEAD:" + rel_path}).first == 0;
    }
    std::set<std::string> indexed() const {
        db::Pool pool = db::connect(database);
        db::Result rows = db::Lease(pool.acquire())
                              ->exec(R"(select rel_path from files where project_id = $1 and not local_only)",
                                     {db::param(project)});
        std::set<std::string> paths;
        for (int r = 0; r < rows.rows(); ++r) paths.insert(rows.text(r, 0));
        return paths;
    }
};

class SyncProgram : public ::testing::Test {
protected:
    void SetUp() override {
        identity.set_exchange_org("org_sync");
        cloud.set_orgs({"org_sync"});
        cloud.set_org_name("Sync");
        host.emplace(cloud.http());
        feed.emplace(cloud.http());
        store.emplace(cloud);
    }

    // A debounce of an hour: every cycle here is asked for (sync_now, a repository event, the
    // exit flush), so the test decides the order of the two machines' cycles.
    Program::Options options(const std::string& database, std::optional<fs::path> home = std::nullopt) {
        Program::Options result = test::shell_options(identity, cloud,
                                                      {{"PELKO_SESSION_STORE", "file"},
                                                       {"DATABASE_URL", database},
                                                       {"PELKO_SYNC_DEBOUNCE_MS", "3600000"}});
        result.home = std::move(home);
        return result;
    }

    void start(Machine& machine, const std::string& name) {
        machine.database = test::fresh_database_url("sync_program_" + name);
        machine.program = std::make_unique<Program>(options(machine.database));
        ASSERT_TRUE(machine.program->wait_ready()) << machine.program->err();
        test::IpcAnswer login = test::sign_in(*machine.program, identity);
        ASSERT_TRUE(login.ok) << login.value.dump() << machine.program->err();
        test::IpcAnswer organizations = tavlin_ipc(*machine.program, "list_organizations", Json::object());
        ASSERT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();
        test::IpcAnswer context = tavlin_ipc(*machine.program, "ensure_wiki_context",
                                             {{"organizationId", organizations.value[0]["id"]}});
        ASSERT_TRUE(context.ok) << context.value.dump();
        machine.project = context.value["project_id"];
        test::IpcAnswer root = tavlin_ipc(*machine.program, "project_root", {{"projectId", machine.project}});
        ASSERT_TRUE(root.ok) << root.value.dump();
        machine.root = root.value.get<std::string>();
    }

    void restart(Machine& machine) {
        fs::path home = machine.program->home();
        machine.program.reset();
        machine.program = std::make_unique<Program>(options(machine.database, home));
        ASSERT_TRUE(machine.program->wait_ready()) << machine.program->err();
    }

    static bool sync_now(Machine& machine) {
        return tavlin_ipc(*machine.program, "sync_now", {{"projectId", machine.project}}).ok;
    }

    // Waits for the "sync-state" of the project to reach `state` `times` times in all.
    static bool reaches(test::ProgramEvents& events, const Machine& machine, const std::string& state,
                        std::size_t times = 1) {
        return events.wait_until(
            "sync-state",
            [&](const std::vector<Json>& payloads) {
                std::size_t seen = 0;
                for (const Json& payload : payloads) {
                    if (payload["project_id"] == machine.project && payload["state"] == state) ++seen;
                }
                return seen >= times;
            },
            120s);
    }

    static std::vector<std::string> states(test::ProgramEvents& events, const Machine& machine) {
        std::vector<std::string> out;
        for (const Json& payload : events.payloads("sync-state")) {
            if (payload["project_id"] == machine.project) out.push_back(payload["state"]);
        }
        return out;
    }

    std::string remote_has(const std::string& rel_path) {
        return test::run_git({"--git-dir", bare.string(), "show", "master:" + rel_path}).second;
    }

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    std::optional<test::GitHost> host;
    std::optional<test::RepoEventFeed> feed;
    std::optional<test::FakeBlobStore> store;
    fs::path bare;
};

bool no_markers(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().string().find("/.git") != std::string::npos || !entry.is_regular_file()) continue;
        if (test::read_file(entry.path()).find("<<<<<<<") != std::string::npos) return false;
    }
    return true;
}

TEST_F(SyncProgram, TwoMachinesShareChangesSettleAConflictAndLoseNothingToAKillOrAnExit) {
    Machine a, b;
    start(a, "a");
    start(b, "b");
    bare = host->create_repo(a.project);
    host->alias_repo(b.project, a.project);
    test::ProgramEvents a_events(*a.program);
    auto b_events = std::make_unique<test::ProgramEvents>(*b.program);

    // A page and a 6 MiB file travel from A to B.
    const std::string big(6 * 1024 * 1024, 'q');
    test::write_file(a.root / "hello.md", "# Hello\n");
    test::write_file(a.root / "big.bin", big);
    ASSERT_TRUE(test::eventually([&] { return a.committed("hello.md") && a.committed("big.bin"); }, 60s));
    ASSERT_TRUE(sync_now(a));
    ASSERT_TRUE(reaches(a_events, a, "synced")) << a.program->err();
    EXPECT_EQ(remote_has("hello.md"), "# Hello\n");
    EXPECT_EQ(remote_has("big.bin").rfind("tavlin-blob v1", 0), 0u) << "the bytes travel outside git";

    feed->announce(b.project);
    ASSERT_TRUE(reaches(*b_events, b, "synced")) << b.program->err();
    std::vector<std::string> b_states = states(*b_events, b);
    EXPECT_EQ(b_states.front(), "syncing");
    std::set<std::string> changed;
    for (const Json& payload : b_events->payloads("file-changed")) changed.insert(payload["rel_path"]);
    EXPECT_TRUE(changed.contains("hello.md") && changed.contains("big.bin"));
    EXPECT_EQ(test::read_file(b.root / "hello.md"), "# Hello\n");
    EXPECT_TRUE(test::eventually([&] { return test::read_file(b.root / "big.bin") == big; }, 30s));

    // One file edited on both machines, and a clean change on each.
    test::write_file(a.root / "shared.md", "from A\n");
    test::write_file(a.root / "a-only.md", "a\n");
    test::write_file(b.root / "shared.md", "from B\n");
    test::write_file(b.root / "b-only.md", "b\n");
    ASSERT_TRUE(test::eventually([&] { return a.committed("shared.md") && a.committed("a-only.md"); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return b.committed("shared.md") && b.committed("b-only.md"); }, 60s));
    ASSERT_TRUE(sync_now(a));
    ASSERT_TRUE(test::eventually([&] { return remote_has("a-only.md") == "a\n"; }, 60s)) << a.program->err();
    feed->announce(b.project);
    ASSERT_TRUE(reaches(*b_events, b, "conflicts")) << b.program->err();

    test::IpcAnswer listed = tavlin_ipc(*b.program, "list_conflicts", {{"projectId", b.project}});
    EXPECT_EQ(listed.value, Json::array({"shared.md"}));
    test::IpcAnswer versions =
        tavlin_ipc(*b.program, "conflict_versions", {{"projectId", b.project}, {"relPath", "shared.md"}});
    EXPECT_EQ(versions.value, Json({{"base", nullptr}, {"mine", "from B\n"}, {"theirs", "from A\n"}}));
    EXPECT_EQ(test::read_file(b.root / "a-only.md"), "a\n") << "the clean change arrived with the conflict";
    EXPECT_TRUE(no_markers(b.root));
    test::IpcAnswer status = tavlin_ipc(*b.program, "sync_status", {{"projectId", b.project}});
    EXPECT_EQ(status.value["conflicts"], 1);

    test::IpcAnswer resolved = tavlin_ipc(*b.program, "resolve_conflict",
                                          {{"projectId", b.project},
                                           {"relPath", "shared.md"},
                                           {"resolution", "merged"},
                                           {"merged", "from A and B\n"}});
    ASSERT_TRUE(resolved.ok) << resolved.value.dump();
    ASSERT_TRUE(sync_now(b));
    ASSERT_TRUE(test::eventually([&] { return remote_has("shared.md") == "from A and B\n"; }, 60s))
        << b.program->err();
    feed->announce(a.project);
    ASSERT_TRUE(test::eventually([&] { return a.committed("b-only.md"); }, 60s)) << a.program->err();
    for (const Machine* machine : {&a, &b}) {
        SCOPED_TRACE(machine == &a ? "A" : "B");
        EXPECT_EQ(test::read_file(machine->root / "shared.md"), "from A and B\n");
        EXPECT_EQ(test::read_file(machine->root / "a-only.md"), "a\n");
        EXPECT_EQ(test::read_file(machine->root / "b-only.md"), "b\n");
        EXPECT_TRUE(no_markers(machine->root));
    }
    ASSERT_TRUE(test::eventually(
        [&] {
            test::IpcAnswer answer = tavlin_ipc(*a.program, "sync_status", {{"projectId", a.project}});
            return answer.ok && answer.value["conflicts"] == 0 && answer.value["enabled"] == true;
        },
        30s));

    // B is killed while it pulls forty files; after a restart and one more cycle, every file of
    // both sides is in its history, on disk and in its index.
    // The watcher commits a burst in batches whose order is its own, so every one of the forty
    // must be in A's history before A is asked to push, and on the remote before B pulls.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("many/f" + std::to_string(i) + ".md");
    for (const std::string& path : many) test::write_file(a.root / path, "n\n");
    const auto all_of = [&](const std::function<bool(const std::string&)>& holds) {
        return std::all_of(many.begin(), many.end(), holds);
    };
    ASSERT_TRUE(
        test::eventually([&] { return all_of([&](const std::string& p) { return a.committed(p); }); }, 120s));
    ASSERT_TRUE(sync_now(a));
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string listed =
                test::run_git({"--git-dir", bare.string(), "ls-tree", "-r", "--name-only", "master", "many/"})
                    .second;
            return all_of([&](const std::string& p) { return listed.find(p + "\n") != std::string::npos; });
        },
        120s))
        << a.program->err();
    std::size_t started = states(*b_events, b).size();
    feed->announce(b.project);
    ASSERT_TRUE(test::eventually([&] { return states(*b_events, b).size() > started; }, 60s));
    b.program->kill_hard();
    b_events.reset();
    restart(b);
    b_events = std::make_unique<test::ProgramEvents>(*b.program);
    ASSERT_TRUE(test::eventually([&] { return sync_now(b) && reaches(*b_events, b, "synced"); }, 120s))
        << b.program->err();
    std::set<std::string> a_files = a.indexed();
    std::set<std::string> b_files = b.indexed();
    for (const std::string& path : a_files) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(b_files.contains(path));
        EXPECT_TRUE(b.committed(path));
        EXPECT_TRUE(fs::exists(b.root / path));
    }

    // A change still waiting for its cycle when A is asked to exit is pushed on the way out.
    test::write_file(a.root / "last.md", "last\n");
    // The watcher queues the sync right after it writes the row.
    ASSERT_TRUE(
        test::eventually([&] { return a.committed("last.md") && a.indexed().contains("last.md"); }, 60s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.program->terminate(), 0);
    EXPECT_EQ(remote_has("last.md"), "last\n") << a.program->err();
}

TEST_F(SyncProgram, AChangeAKillLeftUnpushedIsPushedAtTheNextStartWithoutAnyCall) {
    Machine a;
    start(a, "a");
    bare = host->create_repo(a.project);
    test::write_file(a.root / "left.md", "left\n");
    ASSERT_TRUE(
        test::eventually([&] { return a.committed("left.md") && a.indexed().contains("left.md"); }, 60s));
    a.program->kill_hard();
    ASSERT_NE(remote_has("left.md"), "left\n");

    restart(a);

    EXPECT_TRUE(test::eventually([&] { return remote_has("left.md") == "left\n"; }, 60s)) << a.program->err();
}

}  // namespace
}  // namespace pelko
