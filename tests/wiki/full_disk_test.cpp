#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collections/operations.hpp"
#include "core/app.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/git.hpp"
#include "util/unique_fd.hpp"
#include "wiki/docs.hpp"
#include "workspace/workspace.hpp"

// Saves on a file system that is really full. The test runs this binary again in a user and mount
// namespace of its own (as the same user, so the database and git behave as ever), which mounts a
// small file system over a folder before any thread starts; the saves run there in-process, with
// the database of this process's cluster.
namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::StartsWith;

// Set for the run inside the namespace: the folder to mount the small file system over, and the
// database to use.
constexpr const char* DISK_FOLDER = "PELKO_TEST_SMALL_DISK";
constexpr const char* DISK_DATABASE = "PELKO_TEST_SMALL_DISK_DATABASE";
// The exit code of a run that could not enter the namespace.
constexpr int NO_NAMESPACE = 77;
constexpr const char* DISK_SIZE = "size=4m";

bool write_proc_file(const char* path, const std::string& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Enters the namespaces as the same user and mounts the small file system; why not, or empty.
std::string mount_small_disk(const char* folder) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return std::string("map the user: ") + std::strerror(errno);
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, DISK_SIZE) != 0)
        return std::string("mount: ") + std::strerror(errno);
    return {};
}

// A managed project on the small disk with a document and a record, and the saves of each kind.
class SavesOnAFullDisk : public ::testing::Test {
public:
    void TestBody() override;

protected:
    void SetUp() override {
        fs::create_directory(disk / "ws");
        workspace = workspace::get_workspace(
            pool, pool.acquire()
                      ->exec("insert into workspaces (name, root_path) values ('W', $1) returning id",
                             {db::param((disk / "ws").string())})
                      .text(0, 0));
        project = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
        root = workspace::project_root(workspace, project);
        author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        plan = wiki::create_doc_with(app, pool, project.id, "", "Plan", "doc", Json::object(), "").rel_path;
        memo = wiki::create_doc_with(app, pool, project.id, "", "Memo", "doc", Json::object(), "").rel_path;
        tasks =
            collections::create_collection(pool, project.id, "Tasks", std::nullopt, std::nullopt).rel_path;
        record = collections::create_record(pool, project.id, tasks).rec_id;
    }

    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", root.string(), "--no-optional-locks"});
        auto [status, out] = test::run_git(args);
        EXPECT_EQ(status, 0) << "git " << args[3];
        return out;
    }
    std::string head() { return git({"rev-parse", "HEAD"}); }
    int commits_since(const std::string& commit) {
        return std::stoi(git({"rev-list", "--count", commit.substr(0, 40) + "..HEAD"}));
    }

    // Fills the disk, in a file outside the workspace, until `room` bytes are left.
    void fill(off_t room) {
        UniqueFd fd(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd) << std::strerror(errno);
        const std::string chunk(4096, 'x');
        off_t size = 0;
        while (true) {
            const ssize_t written = ::write(fd.get(), chunk.data(), chunk.size());
            if (written <= 0) break;
            size += written;
        }
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd.get(), size > room ? size - room : 0), 0);
    }
    void free_room() { fs::remove(disk / "filler"); }

    // What the next commit does first: an index file that could not be written after a commit
    // gets the commit's paths staged from HEAD.
    void settle_index() {
        watcher::RepoLock lock = watcher::repo_lock(project.id);
        std::lock_guard guard(*lock);
        git::Repository repo = git::open(root);
        watcher::restore_pending_index(*repo);
    }

    // What the watcher does with the events of a save, and the next start's sweeps: neither may
    // commit anything of a save that was refused.
    void watcher_pass() {
        for (const auto& [rel, content] : test::files_below(root)) {
            if (content != "<folder>") watcher::process_change(pool, workspace, author, "notes/" + rel);
        }
        watcher::reconcile_moves(pool, workspace, project);
        watcher::reconcile_deletes(pool, workspace, project);
        watcher::reconcile_adds(pool, workspace, project);
    }

    const fs::path disk = std::getenv(DISK_FOLDER);
    db::Pool pool = db::connect(std::getenv(DISK_DATABASE));
    App app;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
    identity::User author;
    std::string plan;
    std::string memo;
    std::string tasks;
    std::string record;
};

void SavesOnAFullDisk::TestBody() {
    struct Save {
        const char* name;
        // Saves something new for the round.
        std::function<void(int round)> run;
        // How many paths the save puts a file at that held none.
        std::size_t new_paths = 0;
    };
    const std::vector<Save> saves{
        {"write_record",
         [&](int round) {
             collections::write_record(pool, project.id, tasks, record, Json{{"round", round}}, std::nullopt,
                                       std::nullopt);
         },
         0},
        {"write_doc",
         [&](int round) {
             wiki::write_doc(app, pool, project.id, memo, "Memo", "round " + std::to_string(round),
                             std::nullopt, std::nullopt);
         }},
        {"write_doc under a new title",
         [&](int round) {
             plan = wiki::write_doc(app, pool, project.id, plan, "Plan " + std::to_string(round), "",
                                    std::nullopt, std::nullopt)
                        .rel_path;
         },
         1},
        {"create_doc",
         [&](int round) {
             wiki::create_doc_with(app, pool, project.id, "ideas", "Idea " + std::to_string(round), "doc",
                                   Json::object(), "");
         },
         1},
    };
    // From none to more than a save takes, a page more each round, so that each step of a save
    // (its file, the objects, the index, the branch) meets the full disk in some round.
    std::vector<off_t> rooms;
    for (off_t room = 0; room <= 48 * 1024; room += 4096) rooms.push_back(room);
    std::map<std::string, int> refused;
    int round = 0;
    for (const off_t room : rooms) {
        for (const Save& save : saves) {
            ++round;
            SCOPED_TRACE(std::string(save.name) + " with " + std::to_string(room) + " bytes left");
            const std::string before = head();
            const std::map<std::string, std::string> files = test::files_below(root);
            fill(room);
            std::optional<std::string> refusal;
            try {
                save.run(round);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
            if (!refusal) {
                free_room();
                EXPECT_EQ(commits_since(before), 1);
                settle_index();
                EXPECT_EQ(git({"status", "--porcelain"}), "");
                continue;
            }
            ++refused[save.name];
            EXPECT_THAT(*refusal, StartsWith("the disk holding " + root.string() + " is full ("));
            EXPECT_EQ(test::files_below(root), files);
            EXPECT_EQ(head(), before);
            EXPECT_EQ(git({"status", "--porcelain"}), "");

            free_room();
            watcher_pass();
            EXPECT_EQ(head(), before);
            EXPECT_EQ(test::files_below(root).size(), files.size());

            // The same save again, with room: it is made once.
            save.run(round);
            EXPECT_EQ(commits_since(before), 1);
            std::vector<std::string> made;
            for (const auto& [rel, content] : test::files_below(root)) {
                if (content != "<folder>" && !files.contains(rel)) made.push_back(rel);
            }
            EXPECT_EQ(made.size(), save.new_paths) << ::testing::PrintToString(made);
            EXPECT_EQ(git({"status", "--porcelain"}), "");
        }
    }
    for (const Save& save : saves) EXPECT_GT(refused[save.name], 0) << save.name;
}

const bool IN_SMALL_DISK_RUN = [] {
    const char* folder = std::getenv(DISK_FOLDER);
    if (folder == nullptr) return false;
    // Before main, while this process has no other thread: a process that has one cannot enter a
    // user namespace.
    if (const std::string failed = mount_small_disk(folder); !failed.empty()) {
        std::fprintf(stderr, "no small disk: %s\n", failed.c_str());
        std::_Exit(NO_NAMESPACE);
    }
    ::testing::RegisterTest("SavesOnAFullDisk", "RefusedSavesLeaveNothingBehindAndAreMadeOnceThereIsRoom",
                            nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new SavesOnAFullDisk; });
    return true;
}();

TEST(FullDisk, RefusedSavesLeaveNothingBehindAndAreMadeOnceThereIsRoom) {
    const fs::path folder = test::temp_dir("full_disk") / "disk";
    fs::create_directory(folder);
    process::Spec spec;
    spec.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SavesOnAFullDisk.*"};
    spec.set_env = {{DISK_FOLDER, folder.string()}, {DISK_DATABASE, test::fresh_database_url("full_disk")}};
    const process::Result run = process::run(spec, std::chrono::minutes(10));
    if (run.exit_code == NO_NAMESPACE) GTEST_SKIP() << run.err;
    EXPECT_TRUE(run.succeeded()) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << run.out;
}

}  // namespace
}  // namespace pelko
