/*
 * Creates repositories with ensure_git_repo, commits to them through the watcher functions, and
 * reads the result back with the git command line. The CommitTest fixture gives each of its tests
 * a new repository and an open handle to it. A CommitRun makes several commits while its index
 * entries stay in memory, and write_index must come last to bring the index file up to date. Until
 * then a pending file under .git marks the index as behind HEAD. The run's tests compare it with
 * commit_path and cover a run that is cut short, a file it refuses, and another process that
 * writes the index in between.
 */
#include "workspace/repo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/watcher.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    std::string out;
};

// Runs the git command line in `dir`, so the repositories are judged by git itself
// rather than by the library that wrote them.
Run git_cli(const fs::path& dir, std::vector<std::string> args) {
    // -C is an option of git itself, so it has to stand before the subcommand.
    args.insert(args.begin(), {"-C", dir.string()});
    auto [status, out] = test::run_git(args);
    return Run{status, out};
}

// EXPECT marks the test as failed but does not stop it, so callers go on with whatever output the
// failed command gave. Calls that ignore the result, such as those of fsck, are there for the
// status check alone.
std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    Run run = git_cli(dir, std::move(args));
    EXPECT_EQ(run.status, 0);
    return run.out;
}

// Empty lines are dropped, so "a\n\nb\n" gives {"a", "b"} and a command without output gives an
// empty vector. On that, the callers' .at(0) throws instead of reading past the end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

using test::read_file;
using test::write_file;

// Points libgit2's global configuration at a folder whose .gitconfig names another
// default branch, as a user's machine might.
class ForeignDefaultBranch {
public:
    ForeignDefaultBranch() {
        // libgit2 must be initialised before git_libgit2_opts may be called.
        git::init();
        home_ = test::temp_dir("gitconfig");
        write_file(home_ / ".gitconfig", "[init]\n\tdefaultBranch = trunk\n");
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home_.c_str());
    }
    // The search path is global to the process, not to one repository. A null path puts the
    // default back, so later tests do not inherit "trunk".
    ~ForeignDefaultBranch() { git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr); }

private:
    fs::path home_;
};

TEST(EnsureGitRepo, NewRepositoryIsValidAndOnMasterWhateverTheDefaultBranch) {
    // This must stay alive across ensure_git_repo, because its destructor takes the foreign
    // setting away again. The "project" folder below is not created here, so the call has to make
    // it as well.
    ForeignDefaultBranch config;
    fs::path folder = test::temp_dir("repo") / "project";

    workspace::ensure_git_repo(folder);

    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_EQ(git_ok(folder, {"symbolic-ref", "HEAD"}), "refs/heads/master\n");
    EXPECT_EQ(git_ok(folder, {"rev-parse", "--is-bare-repository"}), "false\n");
    git_ok(folder, {"fsck", "--strict"});
    // With --verify -q git exits with 1 when HEAD names no commit; a folder that is no repository
    // would give a different status, so 1 is checked exactly.
    EXPECT_EQ(git_cli(folder, {"rev-parse", "--verify", "-q", "HEAD"}).status, 1) << "no commit yet";
    EXPECT_FALSE(fs::exists(folder / ".gitignore"));
}

TEST(EnsureGitRepo, ExistingRepositoryIsLeftUntouched) {
    fs::path folder = test::temp_dir("repo");
    workspace::ensure_git_repo(folder);
    write_file(folder / "a.md", "a");
    {
        // A real commit gives HEAD something to lose if the second call created the repository
        // anew. The handle closes with this block, before that call.
        git::Repository repo = git::open(folder);
        watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"});
    }
    std::string head = git_ok(folder, {"rev-parse", "HEAD"});
    std::string config = read_file(folder / ".git" / "config");

    workspace::ensure_git_repo(folder);

    EXPECT_EQ(git_ok(folder, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(folder / ".git" / "config"), config);
}

TEST(EnsureGitRepo, StaleConfigLockFromAnInterruptedCreationIsRemoved) {
    fs::path folder = test::temp_dir("repo");
    fs::create_directories(folder / ".git");
    write_file(folder / ".git" / "config.lock", "");
    // With the lock in place the library can neither open nor create the repository.
    EXPECT_THROW(git::open(folder), Error);

    // Removing the lock is not enough: .git holds nothing else, not even a HEAD, so the call must
    // then go on to create the whole repository.
    workspace::ensure_git_repo(folder);

    EXPECT_FALSE(fs::exists(folder / ".git" / "config.lock"));
    EXPECT_EQ(git_ok(folder, {"symbolic-ref", "HEAD"}), "refs/heads/master\n");
    git_ok(folder, {"fsck", "--strict"});
}

TEST(EnsureGitRepo, FolderThatCannotHoldARepositoryFailsWithTheLibraryMessage) {
    fs::path file = test::temp_dir("repo") / "plain-file";
    write_file(file, "not a folder");
    try {
        workspace::ensure_git_repo(file);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // The wording belongs to the library, so the test only asks that some text reaches the
        // caller.
        EXPECT_FALSE(e.message().empty());
    }
}

TEST(EnsureGitRepo, ConcurrentCallsForOneFolderAllSucceed) {
    fs::path folder = test::temp_dir("repo") / "shared";
    std::vector<std::thread> threads;
    // An Error that left a thread function would end the whole process through std::terminate, so
    // each thread counts its failures and the count is judged after the join.
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                workspace::ensure_git_repo(folder);
            } catch (const Error&) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(git_ok(folder, {"symbolic-ref", "HEAD"}), "refs/heads/master\n");
    git_ok(folder, {"fsck", "--strict"});
}

// The lock is found by the path as written, not by the directory it leads to: "repo" and "repo/."
// are one folder but get two locks. Callers exclude each other only when they spell the folder the
// same way.
TEST(EnsureGitRepo, InitLockIsPerSpellingOfTheFolder) {
    fs::path folder = test::temp_dir("repo");
    EXPECT_EQ(workspace::init_lock(folder), workspace::init_lock(folder));
    EXPECT_NE(workspace::init_lock(folder), workspace::init_lock(folder / "."));
}

// The paths a commit of the repository in `dir` changed, as "<status>\t<path>" lines.
std::vector<std::string> changes_in(const fs::path& dir, const std::string& commit) {
    // Without --root the first commit of a repository would show no changes, as it has no parent
    // to compare with. -r lists files instead of their folders, and since rename detection is not
    // asked for, a move shows as one D and one A line.
    return lines(git_ok(dir, {"diff-tree", "--root", "--no-commit-id", "--name-status", "-r", commit}));
}

// The repository must exist before git::open, so SetUp creates it first. The handle in repo stays
// open for the whole test while the git command line reads the same folder, so the checks see only
// what was really written to disk.
class CommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::temp_dir("commit");
        workspace::ensure_git_repo(root);
        repo = git::open(root);
    }

    // Both this and commit_count need at least one commit; on a new repository git fails and
    // git_ok marks the test as failed.
    std::string head() { return lines(git_ok(root, {"rev-parse", "HEAD"})).at(0); }
    int commit_count() { return std::stoi(git_ok(root, {"rev-list", "--count", "HEAD"})); }
    std::vector<std::string> changes(const std::string& commit) { return changes_in(root, commit); }

    fs::path root;
    git::Repository repo;
};

TEST_F(CommitTest, EachOperationCommitsOnlyItsPathsWithItsMessage) {
    const std::string pointer = "version https://pelko.test/blob\nsha256 abc\nsize 20000000\n";
    // Each commit function changes the files first and then commits them. The steps depend on
    // their order: a.md is added, moved to b.md and then deleted, and big.bin must be committed
    // before it can be moved.
    struct Step {
        std::function<std::string()> commit;
        std::string message;
        std::vector<std::string> changes;
    };
    const std::string name = "Ann";
    const std::string email = "ann@example.com";
    std::vector<Step> steps = {
        {[&] {
             write_file(root / "notes/a.md", "a");
             // This file lies in the folder during all the steps and is never named to a commit,
             // so it would show up in the changes if a commit staged more than its own path.
             write_file(root / "notes/untouched.md", "left out");
             return watcher::commit_path(*repo, "notes/a.md", {name, email});
         },
         "pelko: update notes/a.md",
         {"A\tnotes/a.md"}},
        {[&] {
             // The rename on disk is the caller's part; commit_move only records it, so the file
             // must already be at its new place.
             fs::rename(root / "notes/a.md", root / "notes/b.md");
             return watcher::commit_move(*repo, "notes/a.md", "notes/b.md", {name, email});
         },
         "pelko: move notes/a.md -> notes/b.md",
         {"D\tnotes/a.md", "A\tnotes/b.md"}},
        {[&] {
             fs::remove(root / "notes/b.md");
             return watcher::commit_delete(*repo, "notes/b.md", {name, email});
         },
         "pelko: delete notes/b.md",
         {"D\tnotes/b.md"}},
        {[&] {
             write_file(root / "dir/x.md", "x");
             return watcher::commit_path(*repo, "dir/x.md", {name, email});
         },
         "pelko: update dir/x.md",
         {"A\tdir/x.md"}},
        {[&] {
             write_file(root / "dir/sub/y.md", "y");
             return watcher::commit_path(*repo, "dir/sub/y.md", {name, email});
         },
         "pelko: update dir/sub/y.md",
         {"A\tdir/sub/y.md"}},
        {[&] {
             fs::remove_all(root / "dir");
             return watcher::commit_delete_dir(*repo, "dir", {name, email});
         },
         "pelko: delete dir dir",
         {"D\tdir/sub/y.md", "D\tdir/x.md"}},
        {[&] {
             // The file on disk keeps its 1000 bytes while the commit gets the pointer text passed
             // beside it, so the commit cannot simply stage what is in the folder.
             write_file(root / "big.bin", std::string(1000, 'z'));
             return watcher::commit_pointer(*repo, "big.bin", pointer, {name, email});
         },
         "pelko: update big.bin",
         {"A\tbig.bin"}},
        {[&] {
             fs::create_directories(root / "media");
             fs::rename(root / "big.bin", root / "media/big.bin");
             return watcher::commit_pointer_move(*repo, "big.bin", "media/big.bin", pointer, {name, email});
         },
         "pelko: move big.bin -> media/big.bin",
         {"D\tbig.bin", "A\tmedia/big.bin"}},
    };

    std::vector<std::string> messages;
    for (const auto& step : steps) {
        std::string id = step.commit();
        SCOPED_TRACE(step.message);
        ASSERT_EQ(id.size(), 40u);
        EXPECT_EQ(id, head());
        EXPECT_EQ(lines(git_ok(root, {"log", "-1", "--format=%s"})).at(0), step.message);
        EXPECT_EQ(changes(id), step.changes);
        // git log prints the newest commit first, so each message goes to the front.
        messages.insert(messages.begin(), step.message);
    }
    // The full list also proves that every step made exactly one commit.
    EXPECT_EQ(lines(git_ok(root, {"log", "--format=%s"})), messages);
    EXPECT_EQ(git_ok(root, {"symbolic-ref", "HEAD"}), "refs/heads/master\n");
    git_ok(root, {"fsck", "--strict"});
    // The pointer stands in the history as a regular file; the large bytes never do.
    EXPECT_EQ(git_ok(root, {"show", "HEAD:media/big.bin"}), pointer);
    EXPECT_EQ(git_ok(root, {"ls-tree", "HEAD", "media/big.bin"}).substr(0, 6), "100644");
    // Only the moved pointer is left: the notes and dir files were deleted again, and untouched.md
    // was never committed.
    EXPECT_EQ(git_ok(root, {"ls-tree", "-r", "--name-only", "HEAD"}), "media/big.bin\n");
}

TEST_F(CommitTest, UnchangedContentAndUntrackedDeletesMakeNoCommit) {
    write_file(root / "a.md", "same");
    std::string first = watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"});

    // When the tree would stay the same, the functions return the id of the current HEAD instead
    // of making an empty commit, so callers get a valid id either way.
    EXPECT_EQ(watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"}), first);
    EXPECT_EQ(watcher::commit_delete(*repo, "never-committed.md", {"Ann", "ann@example.com"}), first);
    EXPECT_EQ(watcher::commit_delete_dir(*repo, "no-such-dir", {"Ann", "ann@example.com"}), first);
    EXPECT_EQ(commit_count(), 1);
}

TEST_F(CommitTest, FirstCommitHasNoParentEvenForAnEmptyTree) {
    std::string id = watcher::commit_index(*repo, "pelko: update nothing", {"Ann", "ann@example.com"});

    EXPECT_EQ(id, head());
    // --parents prints the commit followed by its parents, so a line with the id alone means there
    // are none. An unchanged tree stops a commit only when there is an earlier commit to compare
    // with.
    EXPECT_EQ(git_ok(root, {"rev-list", "--parents", "-n", "1", "HEAD"}), id + "\n");
    EXPECT_EQ(git_ok(root, {"ls-tree", "HEAD"}), "");
}

TEST_F(CommitTest, FailedMoveLeavesIndexFileHistoryAndNextCommitAlone) {
    write_file(root / "a.md", "a");
    std::string before = watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"});
    std::string index_before = read_file(root / ".git" / "index");

    // missing.md is not on disk, so the new path cannot be staged after the old one was taken out.
    // Comparing the bytes of the index file shows that the half-done change never reached the
    // disk.
    EXPECT_THROW(watcher::commit_move(*repo, "a.md", "missing.md", {"Ann", "ann@example.com"}), Error);
    EXPECT_EQ(head(), before);
    EXPECT_EQ(read_file(root / ".git" / "index"), index_before);

    // The removal staged before the failure must not ride along with the next commit.
    write_file(root / "b.md", "b");
    std::string next = watcher::commit_path(*repo, "b.md", {"Ann", "ann@example.com"});
    // Had the staged removal survived in the open handle, this list would also hold "D\ta.md".
    EXPECT_EQ(changes(next), std::vector<std::string>{"A\tb.md"});
}

TEST_F(CommitTest, SymbolicLinksAreNeverCommitted) {
    fs::path outside = test::temp_dir("outside");
    write_file(outside / "secret.txt", "outside the project");
    write_file(root / "a.md", "a");
    std::string before = watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"});
    fs::create_symlink(outside / "secret.txt", root / "link.md");
    fs::create_directory_symlink(outside, root / "linked-dir");
    write_file(root / "real.md", "real");

    // The first path is itself a link; the second is a regular file reached through a linked
    // folder. Checking only the last part of a path would let the second one in.
    for (const std::string path : {"link.md", "linked-dir/secret.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(watcher::commit_path(*repo, path, {"Ann", "ann@example.com"}), Error);
        EXPECT_THROW(watcher::commit_move(*repo, "a.md", path, {"Ann", "ann@example.com"}), Error);
    }
    EXPECT_EQ(head(), before);
    // real.md is an ordinary file but was not named in any call, and a.md is still listed although
    // two refused moves would have removed it.
    EXPECT_EQ(git_ok(root, {"ls-files"}), "a.md\n");
}

TEST_F(CommitTest, LocalOnlyFilesAreRefused) {
    write_file(root / ".env", "TOKEN=1");
    write_file(root / "channels/log.md", "derived");
    for (const std::string path : {".env", "channels/log.md"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(watcher::commit_path(*repo, path, {"Ann", "ann@example.com"}), Error);
    }
    // A refusal must leave neither a commit nor a staged entry; an entry left in the index would
    // go into the next commit of some other path.
    EXPECT_EQ(git_cli(root, {"rev-parse", "--verify", "-q", "HEAD"}).status, 1);
    EXPECT_EQ(git_ok(root, {"ls-files"}), "");
}

TEST_F(CommitTest, SignatureFallsBackToTheEmailThenToPelko) {
    struct Case {
        std::string name, email, author;
    };
    // A name made only of spaces counts as missing, just like an empty one, and the e-mail then
    // stands in both places.
    const std::vector<Case> cases = {
        {"Ann Lee", "ann@example.com", "Ann Lee <ann@example.com>"},
        {"", "ann@example.com", "ann@example.com <ann@example.com>"},
        {"   ", "bob@example.com", "bob@example.com <bob@example.com>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.author);
        // Each case needs its own file, f0.md, f1.md and f2.md. Unchanged content makes no commit,
        // so with one shared file and the same text the log would still show the first author.
        std::string path = "f" + std::to_string(n++) + ".md";
        write_file(root / path, path);
        watcher::commit_path(*repo, path, {c.name, c.email});
        EXPECT_EQ(git_ok(root, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
                  c.author + "|" + c.author + "\n");
    }
}

TEST_F(CommitTest, UnsignableIdentityFailsTheCommit) {
    struct Case {
        std::string name, email;
    };
    // libgit2 refuses angle brackets anywhere and an empty e-mail; the fallback name
    // "pelko" does not make up for a missing e-mail.
    const std::vector<Case> cases = {{"Ann <evil>", "ann@example.com"}, {"Ann", "a>b@example.com"}, {"", ""}};
    write_file(root / "a.md", "a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.email);
        EXPECT_THROW(watcher::commit_path(*repo, "a.md", {c.name, c.email}), Error);
    }
    EXPECT_EQ(git_cli(root, {"rev-parse", "--verify", "-q", "HEAD"}).status, 1);
}

TEST_F(CommitTest, ManyThreadsWritingOneProjectAreSerialisedByTheRepoLock) {
    const std::string project_id = "0b0f3c5e-7a51-4a4e-9a39-5d3f1e0c2b77";
    // The threads below rely on one id always giving the same lock, so the test stops here if it
    // does not. The rescan lock is a different one, so holding it does not block commits.
    ASSERT_EQ(watcher::repo_lock(project_id), watcher::repo_lock(project_id));
    ASSERT_NE(watcher::repo_lock(project_id), watcher::head_rescan_lock(project_id));

    constexpr int THREADS = 8;
    constexpr int FILES = 12;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int f = 0; f < FILES; ++f) {
                std::string path = "t" + std::to_string(t) + "/f" + std::to_string(f) + ".md";
                try {
                    // Each writer opens its own handle, as the change tasks do.
                    auto lock = watcher::repo_lock(project_id);
                    // The guard covers opening the handle as well as the commit, so each writer
                    // starts from the HEAD and index the last one left. Otherwise two writers
                    // could build on the same parent and one would lose its file or fail. lock is
                    // declared first so that it outlives the guard.
                    std::lock_guard guard(*lock);
                    git::Repository own = git::open(root);
                    write_file(root / path, path);
                    watcher::commit_path(*own, path, {"Writer " + std::to_string(t), "w@example.com"});
                } catch (const Error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(commit_count(), THREADS * FILES);
    EXPECT_EQ(git_ok(root, {"rev-list", "--min-parents=2", "HEAD"}), "") << "history is linear";
    // 8 threads with 12 files each give 96 commits and 96 files. A file missing here would mean
    // that a writer committed from an outdated index, even if the number of commits were right.
    EXPECT_EQ(lines(git_ok(root, {"ls-tree", "-r", "--name-only", "HEAD"})).size(), size_t{THREADS * FILES});
    auto messages = lines(git_ok(root, {"log", "--format=%s"}));
    for (int t = 0; t < THREADS; ++t) {
        for (int f = 0; f < FILES; ++f) {
            std::string message = "pelko: update t" + std::to_string(t) + "/f" + std::to_string(f) + ".md";
            EXPECT_EQ(std::count(messages.begin(), messages.end(), message), 1) << message;
        }
    }
    git_ok(root, {"fsck", "--strict"});
}

using CommitRunTest = CommitTest;

const watcher::Author AUTHOR{"Ann", "ann@example.com"};

fs::path new_repository(const std::string& name) {
    fs::path dir = test::temp_dir(name);
    workspace::ensure_git_repo(dir);
    return dir;
}

// Every step is done twice, on two repositories with the same files: commit by commit, the run
// gives the trees, messages and parents of commit_path, for new files, edits, an unchanged file
// and a folder that takes the place of a file (and the other way round), and in the end the same
// index.
TEST_F(CommitRunTest, CommitsAreThoseOfCommitPath) {
    struct Step {
        std::string path;
        std::function<void(const fs::path&)> prepare;
    };
    // Nine steps give eight commits: the fifth changes nothing, so both sides return their current
    // HEAD. The later steps swap a file for a folder and a folder for a file, where old entries
    // must go before new ones fit.
    const std::vector<Step> steps = {
        {"a.md", [](const fs::path& dir) { write_file(dir / "a.md", "a"); }},
        {"notes/b.md", [](const fs::path& dir) { write_file(dir / "notes/b.md", "b"); }},
        {"notes/c.md", [](const fs::path& dir) { write_file(dir / "notes/c.md", "c"); }},
        {"a.md", [](const fs::path& dir) { write_file(dir / "a.md", "a, edited"); }},
        {"a.md", [](const fs::path&) {}},
        {"notes/deep/d.md", [](const fs::path& dir) { write_file(dir / "notes/deep/d.md", "d"); }},
        {"a.md/e.md",
         [](const fs::path& dir) {
             fs::remove(dir / "a.md");
             write_file(dir / "a.md/e.md", "e");
         }},
        {"notes/deep",
         [](const fs::path& dir) {
             fs::remove_all(dir / "notes/deep");
             write_file(dir / "notes/deep", "now a file");
         }},
        {"notes/f.md", [](const fs::path& dir) { write_file(dir / "notes/f.md", "f"); }},
    };
    const fs::path ordinary_root = new_repository("commit_ordinary");
    git::Repository ordinary = git::open(ordinary_root);
    watcher::CommitRun run(*repo);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        step.prepare(ordinary_root);
        step.prepare(root);
        const std::string expected = watcher::commit_path(*ordinary, step.path, AUTHOR);
        const std::string id = run.commit_path(step.path, AUTHOR);
        EXPECT_EQ(id, head());
        // Tree ids depend only on the content, so the two repositories can be compared by them.
        // Commit ids also contain the time and could differ between equal commits.
        EXPECT_EQ(git_ok(root, {"rev-parse", "HEAD^{tree}"}),
                  git_ok(ordinary_root, {"rev-parse", "HEAD^{tree}"}));
        EXPECT_EQ(changes(id), changes_in(ordinary_root, expected));
        EXPECT_EQ(git_ok(root, {"rev-list", "--count", "HEAD"}),
                  git_ok(ordinary_root, {"rev-list", "--count", "HEAD"}));
    }
    EXPECT_EQ(git_ok(root, {"log", "--format=%s"}), git_ok(ordinary_root, {"log", "--format=%s"}));

    // The index files can be compared only from here on, because the run's own file may lag behind
    // its commits until this call.
    run.write_index();
    EXPECT_EQ(git_ok(root, {"ls-files", "--stage"}), git_ok(ordinary_root, {"ls-files", "--stage"}));
    EXPECT_EQ(git_ok(root, {"status", "--porcelain"}), git_ok(ordinary_root, {"status", "--porcelain"}));
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(root / ".git")));
    git_ok(root, {"fsck", "--strict"});
}

// A file written where a folder of committed files was replaces the folder's entries, as
// `git add -A` does on the same tree, whichever operation commits it; the library on its own
// keeps the folder and drops the file, and the commit then changed nothing.
TEST_F(CommitTest, FileInPlaceOfAFolderReplacesItsEntriesAsGitAddDoes) {
    const std::string pointer = "version https://pelko.test/blob\nsha256 abc\nsize 20000000\n";
    struct Case {
        std::string name;
        std::function<std::string(git_repository&)> commit;
        std::vector<std::string> changes;
    };
    const std::vector<Case> cases = {
        {"commit_path",
         [](git_repository& own) { return watcher::commit_path(own, "x", AUTHOR); },
         {"A\tx", "D\tx/a.md", "D\tx/sub/b.md"}},
        {"run",
         [](git_repository& own) {
             watcher::CommitRun run(own);
             // Committing y.md first makes x a later commit of the run, so the folder's entries
             // have to be replaced in what the run already holds. Only the id of the second commit
             // is returned and checked.
             run.commit_path("y.md", AUTHOR);
             std::string id = run.commit_path("x", AUTHOR);
             run.write_index();
             return id;
         },
         {"A\tx", "D\tx/a.md", "D\tx/sub/b.md"}},
        {"move",
         [](git_repository& own) {
             // x was already written before this is called, so deleting y.md is all that is left
             // to make the folder look as it does after a move.
             fs::remove(fs::path(git_repository_workdir(&own)) / "y.md");
             return watcher::commit_move(own, "y.md", "x", AUTHOR);
         },
         {"A\tx", "D\tx/a.md", "D\tx/sub/b.md", "D\ty.md"}},
        {"pointer",
         [&](git_repository& own) { return watcher::commit_pointer(own, "x", pointer, AUTHOR); },
         {"A\tx", "D\tx/a.md", "D\tx/sub/b.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = new_repository("commit_folder");
        write_file(dir / "x/a.md", "a");
        write_file(dir / "x/sub/b.md", "b");
        write_file(dir / "y.md", "y");
        git_ok(dir, {"add", "-A"});
        // The identity is given on the command line because git refuses to commit without one, and
        // the machine running the test may have none set.
        git_ok(dir, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "base"});
        const std::string before = lines(git_ok(dir, {"rev-parse", "HEAD"})).at(0);
        fs::remove_all(dir / "x");
        write_file(dir / "x", "now a file");
        // The "run" case commits y.md before x; without an edit that would be an unchanged file
        // and make no commit.
        if (c.name == "run") write_file(dir / "y.md", "y, edited");

        git::Repository own = git::open(dir);
        const std::string id = c.commit(*own);
        EXPECT_NE(id, before);
        EXPECT_EQ(id, lines(git_ok(dir, {"rev-parse", "HEAD"})).at(0));
        EXPECT_EQ(changes_in(dir, id), c.changes);
        // In the pointer case the file on disk holds "now a file" while the commit holds the
        // pointer text, so git rightly reports it as modified, and staging it would give another
        // tree.
        if (c.name != "pointer") {
            EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "");
            // git's own staging of the same tree gives the same tree.
            git_ok(dir, {"add", "-A"});
            EXPECT_EQ(git_ok(dir, {"write-tree"}), git_ok(dir, {"rev-parse", "HEAD^{tree}"}));
        }
        git_ok(dir, {"fsck", "--strict"});
    }
}

// Another process writes the index while the run holds commits in memory only: what it staged
// is kept, and none of the run's commits is lost from the index.
TEST_F(CommitRunTest, IndexWrittenByAnotherProcessMeanwhileKeepsBothSides) {
    watcher::CommitRun run(*repo);
    for (const char* path : {"a.md", "b.md"}) {
        write_file(root / path, path);
        run.commit_path(path, AUTHOR);
    }
    write_file(root / "theirs.txt", "staged by git");
    // git reads and writes the index file, which need not contain all the commits the run has made
    // so far.
    git_ok(root, {"add", "theirs.txt"});

    run.write_index();
    // Only the file git staged differs from HEAD. If the run's a.md or b.md were missing from the
    // index, they would appear here as staged deletions and as untracked files.
    EXPECT_EQ(git_ok(root, {"status", "--porcelain"}), "A  theirs.txt\n");

    // The next commit of the run is an ordinary one again, so it takes along what git staged,
    // as commit_path does.
    write_file(root / "c.md", "c");
    EXPECT_EQ(changes(run.commit_path("c.md", AUTHOR)),
              (std::vector<std::string>{"A\tc.md", "A\ttheirs.txt"}));
    write_file(root / "d.md", "d");
    run.commit_path("d.md", AUTHOR);
    run.write_index();
    EXPECT_EQ(git_ok(root, {"status", "--porcelain"}), "");
    EXPECT_EQ(lines(git_ok(root, {"ls-tree", "-r", "--name-only", "HEAD"})),
              (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "theirs.txt"}));
}

// A run that ends without writing the index (a kill, a failed write) leaves commits that the
// index file does not stage. Whatever touches the repository next restores them from HEAD first,
// so no commit leaves them out.
TEST_F(CommitRunTest, RunEndedBeforeItWroteTheIndexIsRestoredBeforeAnythingElse) {
    struct Next {
        std::string name;
        std::function<void(git_repository&, const fs::path&)> act;
        std::vector<std::string> changes;
    };
    const std::vector<Next> cases = {
        {"restore", [](git_repository& own, const fs::path&) { watcher::restore_pending_index(own); }, {}},
        {"commit",
         [](git_repository& own, const fs::path& dir) {
             write_file(dir / "d.md", "d");
             watcher::commit_path(own, "d.md", AUTHOR);
         },
         {"A\td.md"}},
        {"delete",
         [](git_repository& own, const fs::path& dir) {
             fs::remove(dir / "a.md");
             watcher::commit_delete(own, "a.md", AUTHOR);
         },
         {"D\ta.md"}},
        {"another run",
         [](git_repository& own, const fs::path& dir) {
             watcher::CommitRun again(own);
             write_file(dir / "d.md", "d");
             again.commit_path("d.md", AUTHOR);
             again.write_index();
         },
         {"A\td.md"}},
    };
    for (const Next& next : cases) {
        SCOPED_TRACE(next.name);
        const fs::path dir = new_repository("commit_left");
        std::string last;
        {
            // The run and its handle go out of scope without write_index, so this also checks that
            // the destructor of the run does not write the index on its own.
            git::Repository killed = git::open(dir);
            watcher::CommitRun run(*killed);
            for (const char* path : {"a.md", "b.md", "sub/c.md"}) {
                write_file(dir / path, path);
                last = run.commit_path(path, AUTHOR);
            }
        }
        // These two assertions make sure the index really is behind HEAD; otherwise the cases
        // below would pass without anything having been restored.
        ASSERT_TRUE(fs::exists(watcher::pending_index_path(dir / ".git")));
        ASSERT_NE(git_ok(dir, {"status", "--porcelain"}), "");

        // A handle opened afresh, as after a restart.
        git::Repository reopened = git::open(dir);
        next.act(*reopened, dir);
        EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "");
        EXPECT_FALSE(fs::exists(watcher::pending_index_path(dir / ".git")));
        const std::string now = lines(git_ok(dir, {"rev-parse", "HEAD"})).at(0);
        // A bare restore makes no commit, so HEAD is still the last commit of the run and the list
        // is empty. In the other cases, a commit built on the outdated index would also show a D
        // line for each file that index lacks.
        EXPECT_EQ(now == last ? std::vector<std::string>{} : changes_in(dir, now), next.changes);
    }
}

// A file refused by the commit gates, or one whose commit fails, costs the run none of the
// commits it made before.
TEST_F(CommitRunTest, RefusedOrFailedFileLosesNoCommitOfTheRun) {
    watcher::CommitRun run(*repo);
    for (const char* path : {"a.md", "b.md"}) {
        write_file(root / path, path);
        run.commit_path(path, AUTHOR);
    }
    // The three paths fail for different reasons: link.md is a symbolic link, .env must stay on
    // this machine, and missing.md was never written.
    fs::create_symlink(root / "a.md", root / "link.md");
    write_file(root / ".env", "SECRET=1");
    for (const char* path : {"link.md", ".env", "missing.md"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(run.commit_path(path, AUTHOR), Error);
    }
    write_file(root / "c.md", "c");
    // A single line shows that the three failed paths left nothing behind in the entries the run
    // holds.
    EXPECT_EQ(changes(run.commit_path("c.md", AUTHOR)), std::vector<std::string>{"A\tc.md"});
    run.write_index();
    // The secret is named in the repository's own exclude file, so git does not even list it.
    EXPECT_EQ(lines(git_ok(root, {"status", "--porcelain"})), (std::vector<std::string>{"?? link.md"}));
    EXPECT_EQ(lines(git_ok(root, {"ls-tree", "-r", "--name-only", "HEAD"})),
              (std::vector<std::string>{"a.md", "b.md", "c.md"}));
}

TEST(HashContent, IsLowerCaseSha256) {
    EXPECT_EQ(watcher::hash_content(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Every byte gives two digits, so a small one keeps its leading zero: the sixth byte here is
    // written as 01, not 1.
    EXPECT_EQ(watcher::hash_content("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PointerEntry, IsARegularFileWithEveryOtherFieldZero) {
    // git_index_entry stores its path as a bare pointer and owns no text, so the string is kept in
    // a named variable that lives as long as the entry.
    std::string path = "media\\clip.mp4";
    git_index_entry entry = watcher::pointer_entry(path);
    // git separates folders with forward slashes, so the backslash has to be turned round;
    // otherwise the whole text would count as one file name.
    EXPECT_STREQ(entry.path, "media/clip.mp4");
    EXPECT_EQ(entry.mode, 0100644u);
    EXPECT_EQ(entry.file_size, 0u);
    EXPECT_EQ(entry.flags, 0u);
    EXPECT_TRUE(git_oid_is_zero(&entry.id));
}

}  // namespace
}  // namespace pelko
