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

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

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

// A teammate rewrites large files, and the program is killed while its pull writes them: as soon
// as the first file changes, halfway, and once every file holds the new bytes. Right after each
// kill every file holds its old bytes or its new ones, whole; after the restart the pull is
// finished, with no commit of this machine's and no conflict, and the remote gets nothing from it.
TEST_F(SyncProgram, APullCutByAKillIsFinishedAtTheNextStartWithNothingCutCommittedOrPushed) {
    Machine b;
    start(b, "b");
    bare = host->create_repo(b.project);
    auto events = std::make_unique<test::ProgramEvents>(*b.program);
    ASSERT_TRUE(sync_now(b));
    ASSERT_TRUE(reaches(*events, b, "synced")) << b.program->err();

    const fs::path mate = test::temp_dir("mate") / "clone";
    ASSERT_EQ(test::run_git({"clone", "-q", bare.string(), mate.string()}).first, 0);
    const auto mate_git = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-C", mate.string(), "-c", "user.name=Bob", "-c", "user.email=bob@example.com"});
        return test::run_git(args);
    };
    constexpr int FILES = 24;
    constexpr std::size_t SIZE = 2 << 20;
    const auto path_of = [](int file) { return "big/f" + std::to_string(1000 + file).substr(1) + ".md"; };
    // Every round and file its own size, so that a glance at the size tells old from new; the
    // waits below compare sizes alone, where making each file's 2 MB to read its size kept a core
    // busy while the pull they watch ran beside them.
    const auto size_in = [](int round, int file) {
        return SIZE + static_cast<std::size_t>(round) * 1024 + static_cast<std::size_t>(file);
    };
    const auto bytes = [&](int round, int file) {
        const std::string line =
            "round " + std::to_string(round) + " of " + path_of(file) + " as the teammate wrote it\n";
        std::string text;
        text.reserve(SIZE + line.size());
        while (text.size() < SIZE) text += line;
        text.resize(size_in(round, file));
        return text;
    };
    // The teammate writes every file for `round` and pushes; gives the commit.
    const auto mate_round = [&](int round) {
        for (int file = 0; file < FILES; ++file) test::write_file(mate / path_of(file), bytes(round, file));
        EXPECT_EQ(mate_git({"add", "-A"}).first, 0);
        EXPECT_EQ(mate_git({"commit", "-q", "-m", "round " + std::to_string(round)}).first, 0);
        EXPECT_EQ(mate_git({"push", "-q", "origin", "HEAD:refs/heads/master"}).first, 0);
        return first_line(mate_git({"rev-parse", "HEAD"}).second);
    };
    const auto head = [&] { return first_line(b.git({"rev-parse", "HEAD"})); };
    const auto size_of = [&](int file) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(b.root / path_of(file), error);
        return error ? std::uintmax_t{0} : size;
    };
    const auto new_files = [&](int round) {
        int count = 0;
        for (int file = 0; file < FILES; ++file) count += size_of(file) == size_in(round, file) ? 1 : 0;
        return count;
    };
    const auto anything_changed = [&](int round) {
        for (int file = 0; file < FILES; ++file) {
            if (size_of(file) != size_in(round - 1, file)) return true;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(b.root / "big", error)) {
            if (entry.path().filename().string().starts_with(".")) return true;
        }
        return false;
    };

    std::string target = mate_round(0);
    feed->announce(b.project);
    ASSERT_TRUE(test::eventually([&] { return head() == target && new_files(0) == FILES; }, 120s))
        << b.program->err();

    struct Point {
        const char* name;
        std::function<bool(int round)> reached;
    };
    const Point points[] = {
        {"the first file changes", anything_changed},
        {"half the files are new", [&](int round) { return new_files(round) >= FILES / 2; }},
        {"every file is new", [&](int round) { return new_files(round) == FILES; }},
    };
    int round = 0;
    // The rounds whose kill landed before the branch moved, which the next start must finish.
    int cut_off = 0;
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        ++round;
        target = mate_round(round);
        feed->announce(b.project);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool reached = false;
        // Looked at every millisecond, about the time one of these files takes to write: a loop
        // that only yielded kept a core busy for as long as the pull ran, which on two cores is
        // half of what the pull and the tests beside it have.
        while (!(reached = point.reached(round)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        b.program->kill_hard();
        ASSERT_TRUE(reached) << b.program->err();
        events.reset();
        if (head() != target) ++cut_off;

        int cut = 0;
        for (int file = 0; file < FILES; ++file) {
            const std::string held = test::read_file(b.root / path_of(file));
            if (held != bytes(round - 1, file) && held != bytes(round, file)) {
                ++cut;
                ADD_FAILURE() << path_of(file) << " holds " << held.size()
                              << " bytes, neither the old nor the new";
            }
        }
        EXPECT_EQ(cut, 0);

        restart(b);
        events = std::make_unique<test::ProgramEvents>(*b.program);
        EXPECT_TRUE(test::eventually([&] { return head() == target && new_files(round) == FILES; }, 120s))
            << b.program->err();
        // With nothing asked, the pulled files are confirmed at the remote, whose head HEAD is.
        Json status;
        EXPECT_TRUE(test::eventually(
            [&] {
                status = tavlin_ipc(*b.program, "sync_status", {{"projectId", b.project}}).value;
                return status.is_object() && status["pending"] == 0;
            },
            60s))
            << status.dump() << b.program->err();
        // A request that reaches the scheduler before the start has installed its channel is
        // dropped, so it is sent again until a cycle is seen to end.
        const auto synced = [&](const std::vector<Json>& payloads) {
            for (const Json& payload : payloads)
                if (payload["project_id"] == b.project && payload["state"] == "synced") return true;
            return false;
        };
        ASSERT_TRUE(test::eventually(
            [&] { return sync_now(b) && events->wait_until("sync-state", synced, 10s); }, 120s))
            << b.program->err();

        EXPECT_EQ(head(), target) << "no commit of this machine's: "
                                  << b.git({"log", "-3", "--format=%an %s"});
        for (int file = 0; file < FILES; ++file) {
            EXPECT_EQ(test::read_file(b.root / path_of(file)) == bytes(round, file), true) << path_of(file);
        }
        status = tavlin_ipc(*b.program, "sync_status", {{"projectId", b.project}}).value;
        EXPECT_EQ(status["conflicts"], 0) << status.dump();
        EXPECT_EQ(tavlin_ipc(*b.program, "list_conflicts", {{"projectId", b.project}}).value, Json::array());
        EXPECT_EQ(first_line(test::run_git({"--git-dir", bare.string(), "rev-parse", "master"}).second),
                  target)
            << "the remote got nothing of this machine's";
        EXPECT_EQ(b.git({"status", "--porcelain", "--untracked-files=no"}), "");
    }
    EXPECT_GE(cut_off, 1) << "every kill came after the pull had ended";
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
