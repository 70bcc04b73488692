#include "util/git_index_file.hpp"

#include <git2/sys/index.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/retry.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/repo.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto [status, out] = test::run_git(full);
    EXPECT_EQ(status, 0) << out;
    return out;
}

struct Repo {
    fs::path dir;
    git::Repository repo;
    git::Index index;
};

// A repository whose index holds a plain and an executable file, a path too long for the name
// length the flags hold, an entry marked valid and the three stages of a conflict, as libgit2
// would write them.
Repo staged(const std::string& name) {
    Repo made{test::temp_dir(name), {}, {}};
    workspace::ensure_git_repo(made.dir);
    test::write_file(made.dir / "notes" / "a.md", "alpha\n");
    test::write_file(made.dir / "run.sh", "#!/bin/sh\n");
    fs::permissions(made.dir / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    made.repo = git::open(made.dir);
    git_index* raw = nullptr;
    git::check(git_repository_index(&raw, made.repo.get()));
    made.index.reset(raw);
    git::check(git_index_add_bypath(made.index.get(), "notes/a.md"));
    git::check(git_index_add_bypath(made.index.get(), "run.sh"));
    git_oid blob;
    git::check(git_blob_create_from_buffer(&blob, made.repo.get(), "x", 1));
    const std::string long_path = "deep/" + std::string(4100, 'n') + ".md";
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.id = blob;
    entry.path = long_path.c_str();
    git::check(git_index_add(made.index.get(), &entry));
    entry.path = "valid.md";
    entry.flags = GIT_INDEX_ENTRY_VALID;
    git::check(git_index_add(made.index.get(), &entry));
    git_index_entry ancestor{};
    ancestor.mode = GIT_FILEMODE_BLOB;
    ancestor.id = blob;
    ancestor.path = "both.md";
    git_index_entry ours = ancestor;
    git_index_entry theirs = ancestor;
    git::check(git_index_conflict_add(made.index.get(), &ancestor, &ours, &theirs));
    return made;
}

TEST(IndexFile, WritesTheBytesLibgit2WritesAndGitReadsThem) {
    Repo repo = staged("index_file_same");
    const fs::path file = repo.dir / ".git" / "index";
    for (const unsigned int version : {3u, 2u}) {
        SCOPED_TRACE(version);
        git::check(git_index_set_version(repo.index.get(), version));
        git::check(git_index_write(repo.index.get()));
        const std::string by_library = test::read_file(file);
        fs::remove(file);
        ASSERT_TRUE(git::write_index_file(*repo.index));
        EXPECT_EQ(test::read_file(file), by_library);
        EXPECT_FALSE(fs::exists(repo.dir / ".git" / "index.lock"));
    }

    // git takes the file as its own: the staged files are unchanged, and the conflict is one.
    const std::string status = git_ok(repo.dir, {"status", "--porcelain"});
    EXPECT_NE(status.find("A  notes/a.md"), std::string::npos) << status;
    EXPECT_NE(status.find("A  run.sh"), std::string::npos) << status;
    EXPECT_NE(status.find("UU both.md"), std::string::npos) << status;
    EXPECT_NE(git_ok(repo.dir, {"ls-files", "-s", "run.sh"}).find("100755"), std::string::npos);

    // The library reads it back as it wrote it.
    git::check(git_index_read(repo.index.get(), 1));
    EXPECT_EQ(git_index_entrycount(repo.index.get()), 7u);
    EXPECT_TRUE(git_index_has_conflicts(repo.index.get()));
}

TEST(IndexFile, LeavesALockOfGitInPlaceAndFailsAsTheLibraryDoes) {
    Repo repo = staged("index_file_locked");
    const fs::path lock = repo.dir / ".git" / "index.lock";
    test::write_file(lock, "git's");
    try {
        git::write_index_file(*repo.index);
        FAIL() << "wrote the index under another's lock";
    } catch (const Error& error) {
        EXPECT_TRUE(watcher::lock_held(error)) << error.what();
    }
    EXPECT_EQ(test::read_file(lock), "git's");
    EXPECT_FALSE(fs::exists(repo.dir / ".git" / "index"));
}

TEST(IndexFile, LeavesToTheLibraryWhatItDoesNotWrite) {
    struct Case {
        const char* name;
        void (*prepare)(git_index&);
    };
    const Case cases[] = {
        {"version 4", [](git_index& index) { git::check(git_index_set_version(&index, 4)); }},
        {"resolved conflicts",
         [](git_index& index) {
             git_oid id{};
             git::check(git_index_reuc_add(&index, "gone.md", GIT_FILEMODE_BLOB, &id, GIT_FILEMODE_BLOB, &id,
                                           GIT_FILEMODE_BLOB, &id));
         }},
        {"extended flags",
         [](git_index& index) {
             git_index_entry entry = *git_index_get_bypath(&index, "run.sh", 0);
             entry.flags_extended = GIT_INDEX_ENTRY_SKIP_WORKTREE;
             git::check(git_index_add(&index, &entry));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = staged(std::string("index_file_left_") + std::to_string(&c - cases));
        c.prepare(*repo.index);
        EXPECT_FALSE(git::write_index_file(*repo.index));
        EXPECT_FALSE(fs::exists(repo.dir / ".git" / "index"));
    }
}

}  // namespace
}  // namespace pelko
