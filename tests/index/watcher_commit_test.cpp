#include "index/watcher_commit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/repo.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

const std::string NAME = "Ann";
const std::string EMAIL = "ann@example.com";

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// The output of the git command line in `root`, which must succeed: the repositories are judged
// by git itself rather than by the library that wrote them.
std::string git_ok(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string()});
    auto [status, out] = test::run_git(args);
    EXPECT_EQ(status, 0) << args.at(2);
    return out;
}

std::string tree_of_head(const fs::path& root) { return git_ok(root, {"rev-parse", "HEAD^{tree}"}); }

std::vector<std::string> changes(const fs::path& root, const std::string& commit) {
    return lines(git_ok(root, {"diff-tree", "--root", "--no-commit-id", "--name-status", "-r", commit}));
}

std::string git_status(const fs::path& root) { return git_ok(root, {"status", "--porcelain"}); }

class CommitRunTest : public ::testing::Test {
protected:
    // A new repository in a folder of its own.
    static fs::path repository(const std::string& name) {
        fs::path root = test::temp_dir(name);
        workspace::ensure_git_repo(root);
        return root;
    }
};

// Every step is done twice, on two repositories with the same files: commit by commit, the run
// gives the trees, messages and parents of commit_path, for new files, edits, an unchanged file
// and a folder that takes the place of a file (and the other way round, which the library
// stages beside the folder's files and leaves out of the tree), and in the end the same index.
TEST_F(CommitRunTest, CommitsAreThoseOfCommitPath) {
    struct Step {
        std::string path;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Step> steps = {
        {"a.md", [](const fs::path& root) { write_file(root / "a.md", "a"); }},
        {"notes/b.md", [](const fs::path& root) { write_file(root / "notes/b.md", "b"); }},
        {"notes/c.md", [](const fs::path& root) { write_file(root / "notes/c.md", "c"); }},
        {"a.md", [](const fs::path& root) { write_file(root / "a.md", "a, edited"); }},
        {"a.md", [](const fs::path&) {}},
        {"notes/deep/d.md", [](const fs::path& root) { write_file(root / "notes/deep/d.md", "d"); }},
        {"a.md/e.md",
         [](const fs::path& root) {
             fs::remove(root / "a.md");
             write_file(root / "a.md/e.md", "e");
         }},
        {"notes/deep",
         [](const fs::path& root) {
             fs::remove_all(root / "notes/deep");
             write_file(root / "notes/deep", "now a file");
         }},
        {"notes/f.md", [](const fs::path& root) { write_file(root / "notes/f.md", "f"); }},
    };
    const fs::path ordinary_root = repository("commit_ordinary");
    const fs::path run_root = repository("commit_run");
    git::Repository ordinary = git::open(ordinary_root);
    git::Repository repo = git::open(run_root);
    watcher::CommitRun run(*repo);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        step.prepare(ordinary_root);
        step.prepare(run_root);
        const std::string expected = watcher::commit_path(*ordinary, step.path, NAME, EMAIL);
        const std::string id = run.commit_path(step.path, NAME, EMAIL);
        EXPECT_EQ(id + "\n", git_ok(run_root, {"rev-parse", "HEAD"}));
        EXPECT_EQ(tree_of_head(run_root), tree_of_head(ordinary_root));
        EXPECT_EQ(changes(run_root, id), changes(ordinary_root, expected));
        EXPECT_EQ(git_ok(run_root, {"rev-list", "--count", "HEAD"}),
                  git_ok(ordinary_root, {"rev-list", "--count", "HEAD"}));
    }
    EXPECT_EQ(git_ok(run_root, {"log", "--format=%s"}), git_ok(ordinary_root, {"log", "--format=%s"}));
    EXPECT_EQ(git_ok(run_root, {"rev-list", "--count", "--merges", "HEAD"}), "0\n");

    run.write_index();
    EXPECT_EQ(git_ok(run_root, {"ls-files", "--stage"}), git_ok(ordinary_root, {"ls-files", "--stage"}));
    EXPECT_EQ(git_status(run_root), git_status(ordinary_root));
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(run_root / ".git")));
    git_ok(run_root, {"fsck", "--strict"});
}

// Another process writes the index while the run holds commits in memory only: what it staged
// is kept, and neither the run's commits nor its later ones are lost from the index.
TEST_F(CommitRunTest, IndexWrittenByAnotherProcessMeanwhileKeepsBothSides) {
    const fs::path root = repository("commit_foreign");
    git::Repository repo = git::open(root);
    watcher::CommitRun run(*repo);
    for (const char* path : {"a.md", "b.md"}) {
        write_file(root / path, path);
        run.commit_path(path, NAME, EMAIL);
    }
    write_file(root / "theirs.txt", "staged by git");
    git_ok(root, {"add", "theirs.txt"});

    run.write_index();
    EXPECT_EQ(git_status(root), "A  theirs.txt\n");

    // The next commit of the run is an ordinary one again, so it takes along what git staged,
    // as commit_path does.
    write_file(root / "c.md", "c");
    const std::string id = run.commit_path("c.md", NAME, EMAIL);
    EXPECT_EQ(changes(root, id), (std::vector<std::string>{"A\tc.md", "A\ttheirs.txt"}));
    write_file(root / "d.md", "d");
    run.commit_path("d.md", NAME, EMAIL);
    run.write_index();
    EXPECT_EQ(git_status(root), "");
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
        {"restore", [](git_repository& repo, const fs::path&) { watcher::restore_pending_index(repo); }, {}},
        {"commit",
         [](git_repository& repo, const fs::path& root) {
             write_file(root / "d.md", "d");
             watcher::commit_path(repo, "d.md", NAME, EMAIL);
         },
         {"A\td.md"}},
        {"delete",
         [](git_repository& repo, const fs::path& root) {
             fs::remove(root / "a.md");
             watcher::commit_delete(repo, "a.md", NAME, EMAIL);
         },
         {"D\ta.md"}},
        {"another run",
         [](git_repository& repo, const fs::path& root) {
             watcher::CommitRun again(repo);
             write_file(root / "d.md", "d");
             again.commit_path("d.md", NAME, EMAIL);
             again.write_index();
         },
         {"A\td.md"}},
    };
    for (const Next& next : cases) {
        SCOPED_TRACE(next.name);
        const fs::path root = repository("commit_left");
        git::Repository repo = git::open(root);
        std::string last;
        {
            watcher::CommitRun run(*repo);
            for (const char* path : {"a.md", "b.md", "sub/c.md"}) {
                write_file(root / path, path);
                last = run.commit_path(path, NAME, EMAIL);
            }
        }
        ASSERT_TRUE(fs::exists(watcher::pending_index_path(root / ".git")));
        ASSERT_NE(git_status(root), "");

        // A handle opened afresh, as after a restart.
        git::Repository reopened = git::open(root);
        next.act(*reopened, root);
        EXPECT_EQ(git_status(root), "");
        EXPECT_FALSE(fs::exists(watcher::pending_index_path(root / ".git")));
        const std::string head = lines(git_ok(root, {"rev-parse", "HEAD"})).at(0);
        EXPECT_EQ(head == last ? std::vector<std::string>{} : changes(root, head), next.changes);
    }
}

// A file refused by the commit gates, or one whose commit fails, costs the run none of the
// commits it made before.
TEST_F(CommitRunTest, RefusedOrFailedFileLosesNoCommitOfTheRun) {
    const fs::path root = repository("commit_refused");
    git::Repository repo = git::open(root);
    watcher::CommitRun run(*repo);
    write_file(root / "a.md", "a");
    run.commit_path("a.md", NAME, EMAIL);
    write_file(root / "b.md", "b");
    run.commit_path("b.md", NAME, EMAIL);
    fs::create_symlink(root / "a.md", root / "link.md");
    write_file(root / ".env", "SECRET=1");
    for (const char* path : {"link.md", ".env", "missing.md"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(run.commit_path(path, NAME, EMAIL), Error);
    }
    write_file(root / "c.md", "c");
    const std::string id = run.commit_path("c.md", NAME, EMAIL);
    EXPECT_EQ(changes(root, id), std::vector<std::string>{"A\tc.md"});
    run.write_index();
    EXPECT_EQ(lines(git_status(root)), (std::vector<std::string>{"?? .env", "?? link.md"}));
    EXPECT_EQ(lines(git_ok(root, {"ls-tree", "-r", "--name-only", "HEAD"})),
              (std::vector<std::string>{"a.md", "b.md", "c.md"}));
}

}  // namespace
}  // namespace pelko
