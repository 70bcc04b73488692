#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "index/watcher_commit.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/repo.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using Objects = watcher::CommitRun::Objects;

const watcher::Author AUTHOR{"Ann", "ann@example.com"};

std::pair<int, std::string> git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
    return test::run_git(args);
}

std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    auto [status, out] = git(dir, std::move(args));
    EXPECT_EQ(status, 0);
    return out;
}

std::string rev(const fs::path& dir, const std::string& name) {
    std::string out = git_ok(dir, {"rev-parse", name});
    return out.substr(0, out.find('\n'));
}

// What the object store holds, as git counts it: "loose packs".
std::string store(const fs::path& dir) {
    std::istringstream counts(git_ok(dir, {"count-objects", "-v"}));
    std::string loose;
    std::string packs;
    for (std::string line; std::getline(counts, line);) {
        if (line.starts_with("count: ")) loose = line.substr(7);
        if (line.starts_with("packs: ")) packs = line.substr(7);
    }
    return loose + " " + packs;
}

// A repository with one commit by git.
fs::path repository(const std::string& name) {
    const fs::path dir = test::temp_dir(name);
    workspace::ensure_git_repo(dir);
    write_file(dir / "base.md", "base");
    git_ok(dir, {"add", "-A"});
    git_ok(dir, {"commit", "-q", "-m", "base"});
    return dir;
}

// Commits held in memory (all but the run's first, which goes the ordinary way) are no part of
// the repository until the run publishes them: HEAD, the object store and the pending list stay
// as they were. Then they arrive as one pack, no loose object, with HEAD on the last of them, the
// index staging them all, and each commit on the one before, as the commits of a run on loose
// objects are; every tree in git's order, which git's own check and status confirm.
TEST(CommitRunInMemory, CommitsReachTheRepositoryAsOnePackWhenPublished) {
    const fs::path loose_dir = repository("run_loose");
    const fs::path dir = repository("run_memory");
    git::Repository loose_repo = git::open(loose_dir);
    git::Repository repo = git::open(dir);
    watcher::CommitRun loose(*loose_repo);
    watcher::CommitRun run(*repo, Objects::InMemory);
    std::string first;
    std::string stored;
    std::vector<std::string> ids;
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"a.md", "a"},
             {"notes/b.md", "b"},
             // Names that git sorts on either side of the folder "notes", which it reads as "notes/".
             {"notes.md", "n"},
             {"notes0.md", "z"},
             {"notes-a.md", "y"},
             {"notes/deep/c.md", "c"},
             {"a.md", "a, edited"},
             {"notes/b.md", "b, edited"}}) {
        SCOPED_TRACE(path);
        write_file(loose_dir / path, text);
        write_file(dir / path, text);
        loose.commit_path(path, AUTHOR);
        ids.push_back(run.commit_path(path, AUTHOR));
        // The first commit of a run goes the ordinary way; everything after it waits in memory.
        if (ids.size() == 1) {
            first = ids.front();
            stored = store(dir);
            EXPECT_EQ(rev(dir, "HEAD"), first);
            continue;
        }
        EXPECT_EQ(rev(dir, "HEAD"), first);
        EXPECT_NE(git(dir, {"cat-file", "-e", ids.back()}).first, 0) << "the commit is not on disk yet";
        EXPECT_EQ(store(dir), stored);
    }
    EXPECT_TRUE(run.unpublished());
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(dir / ".git")));

    run.write_index();
    loose.write_index();
    EXPECT_FALSE(run.unpublished());
    EXPECT_EQ(rev(dir, "HEAD"), ids.back());
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(rev(dir, ids[i] + "^"), ids[i - 1]);
    EXPECT_EQ(git_ok(dir, {"log", "--format=%s"}), git_ok(loose_dir, {"log", "--format=%s"}));
    EXPECT_EQ(rev(dir, "HEAD^{tree}"), rev(loose_dir, "HEAD^{tree}"));
    EXPECT_EQ(git_ok(dir, {"ls-files", "--stage"}), git_ok(loose_dir, {"ls-files", "--stage"}));
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(dir / ".git")));
    std::istringstream counts(stored);
    int loose_count = 0;
    int packs = 0;
    counts >> loose_count >> packs;
    EXPECT_EQ(store(dir), std::to_string(loose_count) + " " + std::to_string(packs + 1));
    git_ok(dir, {"fsck", "--strict"});
}

// A run that ends before it published (killed, or dropped after a failure) leaves the repository
// as the ordinary commits left it: no reference to an object that is not on disk, no pending
// path, and its files untracked for the catch-up to commit.
TEST(CommitRunInMemory, RunEndedBeforeItPublishedLeavesNoTraceButItsFiles) {
    const fs::path dir = repository("run_ended");
    std::string first;
    std::string stored;
    {
        git::Repository repo = git::open(dir);
        watcher::CommitRun run(*repo, Objects::InMemory);
        write_file(dir / "a.md", "a");
        first = run.commit_path("a.md", AUTHOR);
        run.write_index();
        stored = store(dir);
        for (const char* path : {"b.md", "sub/c.md"}) {
            write_file(dir / path, path);
            run.commit_path(path, AUTHOR);
        }
    }
    EXPECT_EQ(rev(dir, "HEAD"), first);
    EXPECT_EQ(store(dir), stored);
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(dir / ".git")));
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "?? b.md\n?? sub/\n");
    git_ok(dir, {"fsck", "--strict"});

    git::Repository reopened = git::open(dir);
    watcher::commit_path(*reopened, "b.md", AUTHOR);
    EXPECT_EQ(rev(dir, "HEAD^"), first);
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "?? sub/\n");
}

// HEAD moved by another process while commits wait in memory: publishing fails and says the
// commits were lost, and HEAD stays where the other process put it.
TEST(CommitRunInMemory, HeadMovedMeanwhileFailsThePublishAndLosesOnlyTheRunsCommits) {
    const fs::path dir = repository("run_moved");
    git::Repository repo = git::open(dir);
    watcher::CommitRun run(*repo, Objects::InMemory);
    for (const char* path : {"a.md", "b.md"}) {
        write_file(dir / path, path);
        run.commit_path(path, AUTHOR);
    }
    write_file(dir / "theirs.md", "theirs");
    git_ok(dir, {"add", "theirs.md"});
    git_ok(dir, {"commit", "-q", "-m", "theirs"});
    const std::string theirs = rev(dir, "HEAD");

    EXPECT_THROW(run.write_index(), Error);
    EXPECT_TRUE(run.unpublished());
    EXPECT_EQ(rev(dir, "HEAD"), theirs);
    EXPECT_EQ(git_ok(dir, {"log", "--format=%s"}), "theirs\npelko: update a.md\nbase\n");
    git_ok(dir, {"fsck", "--strict"});
}


// The files a run stages in memory are the blobs `git add` makes of them, with the same modes, in
// a repository whose attributes or configuration convert the content as much as in one where
// nothing does: attributes committed or only on disk, in the folder of the file or above it, one
// that the run itself stages first, autocrlf, an ident expansion. The index the run writes holds
// the stat git takes of each file, so git finds nothing to refresh.
TEST(CommitRunInMemory, StagedFilesAreTheBlobsGitAddMakesWhateverTheAttributes) {
    struct Case {
        const char* name;
        // Run in both repositories before the run's first commit.
        std::function<void(const fs::path&)> setup;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const std::string crlf = "one\r\ntwo\r\n";
    const std::vector<Case> cases = {
        {"plain", [](const fs::path&) {},
         {{"a.md", "one\r\ntwo\n"}, {"docs/deep/b.md", "$Id: x $\n"}, {"tools/run.sh", "#!/bin/sh\n"}}},
        {"committed attributes",
         [](const fs::path& dir) {
             write_file(dir / ".gitattributes", "* text=auto\n");
             git_ok(dir, {"add", ".gitattributes"});
             git_ok(dir, {"commit", "-q", "-m", "attributes"});
         },
         {{"a.md", crlf}, {"docs/b.md", crlf}}},
        {"attributes of a folder, on disk only",
         [](const fs::path& dir) { write_file(dir / "docs/.gitattributes", "*.md text\n"); },
         {{"docs/deep/a.md", crlf}, {"other/b.md", crlf}, {"docs.md", crlf}}},
        {"attributes staged by the run", [](const fs::path&) {},
         {{".gitattributes", "*.txt text\n"}, {"c.txt", crlf}, {"sub/d.txt", crlf}}},
        {"autocrlf", [](const fs::path& dir) { git_ok(dir, {"config", "core.autocrlf", "true"}); },
         {{"a.md", crlf}}},
        {"ident",
         [](const fs::path& dir) { write_file(dir / ".gitattributes", "*.md ident\n"); },
         {{"a.md", "$Id: stale $\n"}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path by_run = repository("run_staged");
        const fs::path by_git = repository("git_staged");
        each.setup(by_run);
        each.setup(by_git);
        git::Repository repo = git::open(by_run);
        watcher::CommitRun run(*repo, Objects::InMemory);
        // The run's first commit goes the ordinary way; the files after it are staged in memory.
        for (const fs::path& dir : {by_run, by_git}) write_file(dir / "first.md", "first");
        run.commit_path("first.md", AUTHOR);
        git_ok(by_git, {"add", "first.md"});
        for (const auto& [path, text] : each.files) {
            for (const fs::path& dir : {by_run, by_git}) {
                write_file(dir / path, text);
                if (path.ends_with(".sh")) fs::permissions(dir / path, fs::perms::owner_exec, fs::perm_options::add);
            }
            run.commit_path(path, AUTHOR);
            git_ok(by_git, {"add", path});
        }
        run.write_index();
        EXPECT_EQ(git_ok(by_run, {"ls-files", "--stage"}), git_ok(by_git, {"ls-files", "--stage"}));
        EXPECT_EQ(git_ok(by_run, {"diff-files", "--name-only"}), "") << "every staged stat is git's";
        git_ok(by_run, {"fsck", "--strict"});
    }
}

}  // namespace
}  // namespace pelko
