#include "util/git_index_file.hpp"

#include <fcntl.h>
#include <git2/sys/index.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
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

// Files changed well before any index file written of them: no entry of theirs is racily clean.
void in_the_past(const fs::path& dir, const std::vector<std::string>& files) {
    const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const std::string& file : files) ASSERT_EQ(::utimensat(AT_FDCWD, (dir / file).c_str(), past, 0), 0);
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
    in_the_past(made.dir, {"notes/a.md", "run.sh"});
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

// The file this writer gives (none: it left the index to the library) and the one libgit2's
// writer gives for the same index: two copies in memory, read from the same file and changed
// alike by `prepare`, so that neither writer sees what the other did to its copy.
struct Written {
    std::optional<std::string> ours;
    std::string library;
};

using Prepare = std::function<void(git_repository&, git_index&)>;

// Two copies of a repository's index in memory, read from the same file: one for our writer and
// one for the library's.
struct TwoCopies {
    git::Repository ours_repo;
    git::Repository library_repo;
    git::Index ours;
    git::Index library;
};

TwoCopies two_copies(const fs::path& dir) {
    const auto index_of = [](git_repository& repo) {
        git_index* raw = nullptr;
        git::check(git_repository_index(&raw, &repo));
        return git::Index(raw);
    };
    TwoCopies copies{git::open(dir), git::open(dir), {}, {}};
    copies.ours = index_of(*copies.ours_repo);
    copies.library = index_of(*copies.library_repo);
    return copies;
}

Written written_both_ways(const fs::path& dir, const Prepare& prepare) {
    auto [ours_repo, library_repo, ours, library] = two_copies(dir);
    prepare(*ours_repo, *ours);
    prepare(*library_repo, *library);
    const fs::path file = dir / ".git" / "index";
    Written out;
    if (git::write_index_file(*ours)) out.ours = test::read_file(file);
    git::check(git_index_write(library.get()));
    out.library = test::read_file(file);
    return out;
}

std::vector<std::string> nul_split(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Entries of every shape a path, a mode or a stat can take, staged in one index: the file is the
// one libgit2 writes, and git reads from it the entries, in the order, that its own staging of
// the same entries gives.
TEST(IndexFile, EntriesOfEveryShapeAreWrittenAsLibgit2AndGitHaveThem) {
    const fs::path dir = test::temp_dir("index_file_shapes");
    workspace::ensure_git_repo(dir);
    git_oid commit;
    git::check(git_oid_fromstr(&commit, "1111111111111111111111111111111111111111"));
    struct Shape {
        std::string path;
        std::uint32_t mode;
        std::uint16_t flags = 0;
    };
    std::vector<Shape> shapes = {
        {"a-b", GIT_FILEMODE_BLOB},
        {"a.b", GIT_FILEMODE_BLOB},
        {"a/b", GIT_FILEMODE_BLOB},
        {"a0", GIT_FILEMODE_BLOB},
        {"run", GIT_FILEMODE_BLOB_EXECUTABLE},
        {"B.md", GIT_FILEMODE_BLOB},
        {"caf\xc3\xa9/na\xc3\xafve.md", GIT_FILEMODE_BLOB},
        {"with space .md", GIT_FILEMODE_BLOB},
        {"line\nbreak.md", GIT_FILEMODE_BLOB},
        {"tab\there\r.md", GIT_FILEMODE_BLOB},
        {"raw-\xff\xfe\x80.md", GIT_FILEMODE_BLOB},
        {"-rf.md", GIT_FILEMODE_BLOB},
        {"link", GIT_FILEMODE_LINK},
        {"module", GIT_FILEMODE_COMMIT},
        {"assumed.md", GIT_FILEMODE_BLOB, GIT_INDEX_ENTRY_VALID},
    };
    std::string deep = "d/";
    for (char c = 'a'; c <= 'z'; ++c) deep += std::string(1, c) + "/";
    shapes.push_back({deep + "deep.md", GIT_FILEMODE_BLOB});
    // Around the longest name the flags hold (0xFFF): below it, at it and past it.
    for (const std::size_t length : {0xFFEu, 0xFFFu, 0x1000u, 0x1234u}) {
        shapes.push_back(
            {"long/" + std::string(length - 5, static_cast<char>('a' + length % 7)), GIT_FILEMODE_BLOB});
    }
    git_oid blob{};
    const Written written = written_both_ways(dir, [&](git_repository& repo, git_index& index) {
        git::check(git_blob_create_from_buffer(&blob, &repo, "x", 1));
        for (const Shape& shape : shapes) {
            git_index_entry entry{};
            entry.mode = shape.mode;
            entry.id = shape.mode == GIT_FILEMODE_COMMIT ? commit : blob;
            entry.path = shape.path.c_str();
            entry.flags = shape.flags;
            // Stat values at the edges of their fields: nanoseconds, times before 1970 and in 2038.
            entry.mtime.seconds = static_cast<std::int32_t>(0x7fffffff);
            entry.mtime.nanoseconds = 999999999;
            entry.ctime.seconds = -1;
            entry.ctime.nanoseconds = 1;
            entry.file_size = 0xffffffffU;
            entry.ino = 0xfffffffeU;
            entry.uid = 65534;
            entry.gid = 65534;
            ASSERT_EQ(git_index_add(&index, &entry), 0) << git::last_error_message();
        }
        // A file of 4 GiB and 5 bytes keeps the low 32 bits of its size, as libgit2's entry of a stat.
        struct ::stat huge {};
        huge.st_size = (std::int64_t{1} << 32) + 5;
        huge.st_mode = S_IFREG | 0644;
        huge.st_mtim.tv_sec = 1'700'000'000;
        huge.st_mtim.tv_nsec = 123456789;
        const git_index_entry from_stat = git::entry_from_stat(huge, blob, GIT_FILEMODE_BLOB, "huge.bin");
        EXPECT_EQ(from_stat.file_size, 5u);
        git::check(git_index_add(&index, &from_stat));
    });
    shapes.push_back({"huge.bin", GIT_FILEMODE_BLOB});
    ASSERT_TRUE(written.ours.has_value());
    EXPECT_TRUE(*written.ours == written.library) << "the files differ";

    // git stages the same entries in the same order.
    const fs::path judge = test::temp_dir("index_file_shapes_git");
    git_ok(judge, {"init", "-q"});
    for (const Shape& shape : shapes) {
        const std::string id = git::to_hex(shape.mode == GIT_FILEMODE_COMMIT ? commit : blob);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", shape.mode);
        git_ok(judge,
               {"update-index", "--add", "--cacheinfo", std::string(mode) + "," + id + "," + shape.path});
    }
    test::write_file(dir / ".git" / "index", *written.ours);
    const std::vector<std::string> listed = nul_split(git_ok(dir, {"ls-files", "--stage", "-z"}));
    // Compared without printing: some paths are thousands of bytes long.
    EXPECT_TRUE(listed == nul_split(git_ok(judge, {"ls-files", "--stage", "-z"})));
    EXPECT_EQ(listed.size(), shapes.size());
    const std::string debug = git_ok(dir, {"ls-files", "--debug", "--", "huge.bin", "assumed.md"});
    EXPECT_NE(debug.find("size: 5\t"), std::string::npos) << debug;
    EXPECT_NE(debug.find("mtime: 1700000000:123456789"), std::string::npos) << debug;
    EXPECT_NE(debug.find("ctime: 4294967295:1"), std::string::npos) << debug;
    EXPECT_NE(git_ok(dir, {"ls-files", "-v", "assumed.md"}).find("h assumed.md"), std::string::npos);
    git_ok(dir, {"fsck", "--no-dangling"});
}

// An index git wrote, with what git adds to it, read by libgit2 and written again: this writer
// gives libgit2's file or leaves it to libgit2, and git finds in it what it staged.
TEST(IndexFile, IndexesGitWroteAreWrittenAsLibgit2WritesThemOrLeftToIt) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> git;  // what git does to the repository first
        bool ours;                                  // whether this writer writes it
    };
    const std::vector<Case> cases = {
        {"cached trees", {}, true},
        {"untracked cache",
         {{"config", "core.untrackedCache", "true"},
          {"update-index", "--untracked-cache"},
          {"status", "--porcelain"}},
         true},
        {"version 3 without extended flags", {{"update-index", "--index-version", "3"}}, true},
        {"version 4", {{"update-index", "--index-version", "4"}}, false},
        {"intent to add", {{"add", "-N", "later.md"}}, false},
        {"skip-worktree", {{"update-index", "--skip-worktree", "notes/a.md"}}, false},
        {"sparse checkout",
         {{"config", "core.sparseCheckout", "true"}, {"sparse-checkout", "set", "--no-cone", "/run.sh"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir =
            test::temp_dir(std::string("index_file_git_") + std::to_string(&c - cases.data()));
        workspace::ensure_git_repo(dir);
        test::write_file(dir / "notes" / "a.md", "alpha\n");
        test::write_file(dir / "run.sh", "#!/bin/sh\n");
        test::write_file(dir / "new.md", "new\n");
        test::write_file(dir / "later.md", "later\n");
        in_the_past(dir, {"notes/a.md", "run.sh", "new.md", "later.md"});
        git_ok(dir, {"add", "notes", "run.sh"});
        git_ok(dir, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "first"});
        for (const std::vector<std::string>& step : c.git) git_ok(dir, step);
        const std::string before = git_ok(dir, {"ls-files", "--stage", "--", "notes", "run.sh", "later.md"});

        // Another file staged, so that the file written is no copy of the one read.
        const Written written = written_both_ways(dir, [](git_repository&, git_index& index) {
            git::check(git_index_add_bypath(&index, "new.md"));
        });
        EXPECT_EQ(written.ours.has_value(), c.ours);
        if (written.ours) {
            // The same entries; only the cached trees, which git rebuilds, are not written.
            const std::size_t trees = written.library.find("TREE");
            const std::size_t entries_end = trees == std::string::npos ? written.library.size() - 20 : trees;
            EXPECT_TRUE(written.ours->substr(0, written.ours->size() - 20) ==
                        written.library.substr(0, entries_end))
                << "the entries differ";
            test::write_file(dir / ".git" / "index", *written.ours);
        }
        // git has what it staged, with the new file, whichever wrote the file.
        const std::string now = git_ok(dir, {"ls-files", "--stage", "--", "notes", "run.sh", "later.md"});
        EXPECT_EQ(now, before);
        EXPECT_NE(git_ok(dir, {"status", "--porcelain"}).find("A  new.md"), std::string::npos);
        EXPECT_EQ(git_ok(dir, {"diff", "--cached", "--name-only"}), "new.md\n");
        git_ok(dir, {"fsck", "--no-dangling"});
    }
}

// An index git split, or made sparse, has a part libgit2 cannot read: staging fails before any
// writer is asked, and git's own index is left as it was.
TEST(IndexFile, IndexesLibgit2CannotReadAreRefusedBeforeAnyWrite) {
    const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> cases = {
        {"split", {{"update-index", "--split-index"}}},
        {"sparse", {{"sparse-checkout", "set", "--cone", "--sparse-index", "kept"}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        const fs::path dir = test::temp_dir(std::string("index_file_unread_") + name);
        workspace::ensure_git_repo(dir);
        test::write_file(dir / "a.md", "a\n");
        test::write_file(dir / "kept" / "b.md", "b\n");
        test::write_file(dir / "out" / "c.md", "c\n");
        git_ok(dir, {"add", "."});
        git_ok(dir, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "first"});
        for (const std::vector<std::string>& step : steps) git_ok(dir, step);
        const std::string before = test::read_file(dir / ".git" / "index");
        git::Repository repo = git::open(dir);
        git_index* raw = nullptr;
        EXPECT_LT(git_repository_index(&raw, repo.get()), 0);
        git_index_free(raw);
        EXPECT_TRUE(test::read_file(dir / ".git" / "index") == before);
        EXPECT_EQ(git_ok(dir, {"ls-files", "--", "a.md", "kept"}), "a.md\nkept/b.md\n");
    }
}

// An entry read from an index file written no later than the file changed: its stat matches, yet
// the content changed. Its size is cleared in the file written, as libgit2's writer clears it, so
// git looks at the content again; a file written without that lets git take the change for clean.
TEST(IndexFile, RacilyCleanEntriesOfChangedFilesAreWrittenWithoutTheirSize) {
    struct Case {
        const char* name;
        long index_after;  // seconds from the file's change to the index file's
        const char* content;
        const char* status;
    };
    const Case cases[] = {
        {"written in the same moment", 0, "bbb\n", "AM f.md\n"},
        {"written before the change", -10, "bbb\n", "AM f.md\n"},
        {"the same moment, the file unchanged", 0, "aaa\n", "A  f.md\n"},
        // git trusts the stat, which here hides the change, whichever writes.
        {"written after the change", 10, "bbb\n", "A  f.md\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = test::temp_dir(std::string("index_file_racy_") + std::to_string(&c - cases));
        workspace::ensure_git_repo(dir);
        const fs::path path = dir / "f.md";
        test::write_file(dir / "other.md", "other\n");
        in_the_past(dir, {"other.md"});
        {
            git::Repository repo = git::open(dir);
            git_index* raw = nullptr;
            git::check(git_repository_index(&raw, repo.get()));
            git::Index index(raw);
            git::check(git_index_add_bypath(index.get(), "other.md"));
            git_oid staged_id;
            git::check(git_blob_create_from_buffer(&staged_id, repo.get(), "aaa\n", 4));
            // The file holds bytes of the same size as its entry's, and the entry its stat.
            test::write_file(path, c.content);
            in_the_past(dir, {"f.md"});
            struct ::stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            const git_index_entry entry = git::entry_from_stat(info, staged_id, GIT_FILEMODE_BLOB, "f.md");
            git::check(git_index_add(index.get(), &entry));
            git::check(git_index_write(index.get()));
            const timespec index_time[2] = {{1'600'000'000, 0}, {1'600'000'000 + c.index_after, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".git" / "index").c_str(), index_time, 0), 0);
        }
        const Written written = written_both_ways(dir, [](git_repository&, git_index&) {});
        ASSERT_TRUE(written.ours.has_value());
        EXPECT_TRUE(*written.ours == written.library) << "the files differ";
        test::write_file(dir / ".git" / "index", *written.ours);
        EXPECT_EQ(git_ok(dir, {"status", "--porcelain", "--", "f.md"}), c.status);
    }
}

// Once this writer wrote the file, an entry staged before it is racily clean when it is no older
// than the file, as after libgit2's write: the next write looks at it again.
TEST(IndexFile, EntriesStagedBeforeTheWriteAreCheckedByTheNextOne) {
    const fs::path dir = test::temp_dir("index_file_racy_after");
    workspace::ensure_git_repo(dir);
    test::write_file(dir / "f.md", "aaa\n");
    git::Repository repo = git::open(dir);
    git_index* raw = nullptr;
    git::check(git_repository_index(&raw, repo.get()));
    git::Index index(raw);
    git::check(git_index_add_bypath(index.get(), "f.md"));
    ASSERT_TRUE(git::write_index_file(*index));
    // The file written in the same moment as the entry's change, which comes again after it.
    struct ::stat info {};
    ASSERT_EQ(::stat((dir / "f.md").c_str(), &info), 0);
    test::write_file(dir / "f.md", "bbb\n");
    const timespec same[2] = {info.st_mtim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".git" / "index").c_str(), same, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.md").c_str(), same, 0), 0);
    ASSERT_TRUE(git::write_index_file(*index));
    EXPECT_NE(git_ok(dir, {"ls-files", "--debug", "f.md"}).find("size: 0\t"), std::string::npos);
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "AM f.md\n");
}

// Entries written beside the index, given out of order, one over a staged file and one staged
// file taken out, make the file libgit2 writes once it staged the same, and the copy in memory
// stays as it was read.
TEST(IndexFile, EntriesAddedAndRemovedBesideTheIndexAreWrittenAsIfStaged) {
    const fs::path dir = test::temp_dir("index_file_beside");
    workspace::ensure_git_repo(dir);
    for (const char* file : {"a.md", "notes/b.md", "z.md"}) test::write_file(dir / file, file);
    in_the_past(dir, {"a.md", "notes/b.md", "z.md"});
    {
        git::Repository repo = git::open(dir);
        git_index* raw = nullptr;
        git::check(git_repository_index(&raw, repo.get()));
        git::Index index(raw);
        for (const char* file : {"a.md", "notes/b.md", "z.md"})
            git::check(git_index_add_bypath(index.get(), file));
        git::check(git_index_write(index.get()));
    }
    git_oid blob{};
    {
        git::Repository repo = git::open(dir);
        git::check(git_blob_create_from_buffer(&blob, repo.get(), "new\n", 4));
    }
    std::vector<git_index_entry> added;
    for (const char* path : {"notes/c.md", "a.md", "m/new.md", "notes/a/deep.md"}) {
        git_index_entry entry{};
        entry.mode = GIT_FILEMODE_BLOB;
        entry.id = blob;
        entry.path = path;
        entry.mtime.seconds = 1'600'000'000;
        entry.ctime.seconds = 1'600'000'000;
        entry.ino = static_cast<std::uint32_t>(added.size() + 7);
        entry.file_size = 4;
        added.push_back(entry);
    }
    const std::vector<std::string_view> removed{"z.md"};

    // Two copies in memory read from the same file: ours written beside, the library's staged.
    auto [ours_repo, library_repo, ours, library] = two_copies(dir);
    const fs::path file = dir / ".git" / "index";
    ASSERT_TRUE(git::write_index_file(*ours, added, removed));
    EXPECT_EQ(git_index_entrycount(ours.get()), 3u);
    const std::string beside = test::read_file(file);
    for (const git_index_entry& entry : added) git::check(git_index_add(library.get(), &entry));
    git::check(git_index_remove(library.get(), "z.md", 0));
    git::check(git_index_write(library.get()));
    EXPECT_TRUE(beside == test::read_file(file)) << "the files differ";
    test::write_file(file, beside);
    EXPECT_EQ(git_ok(dir, {"ls-files"}), "a.md\nm/new.md\nnotes/a/deep.md\nnotes/b.md\nnotes/c.md\n");
}

// What staging beside the index cannot stand for is left, with nothing written: two entries at
// one path, and an index holding a conflict, whose sides an entry added there would not replace.
TEST(IndexFile, EntriesBesideTheIndexThatStagingWouldResolveAreRefused) {
    Repo repo = staged("index_file_beside_refused");
    git_index_entry entry = *git_index_get_bypath(repo.index.get(), "run.sh", 0);
    entry.path = "other.md";
    const std::vector<git_index_entry> twice{entry, entry};
    EXPECT_FALSE(git::write_index_file(*repo.index, twice, {}));
    EXPECT_FALSE(git::write_index_file(*repo.index, std::vector<git_index_entry>{entry}, {}));
    EXPECT_FALSE(fs::exists(repo.dir / ".git" / "index"));
    git::check(git_index_conflict_cleanup(repo.index.get()));
    EXPECT_FALSE(git::write_index_file(*repo.index, twice, {}));
    EXPECT_TRUE(git::write_index_file(*repo.index, std::vector<git_index_entry>{entry}, {}));
    EXPECT_EQ(git_ok(repo.dir, {"ls-files", "other.md"}), "other.md\n");
}

// The names of a conflict's sides (a rename on one of them) are kept only by libgit2's writer.
TEST(IndexFile, NamesOfAConflictsSidesAreLeftToTheLibrary) {
    Repo repo = staged("index_file_names");
    git::check(git_index_name_add(repo.index.get(), "both.md", "ours.md", "theirs.md"));
    EXPECT_FALSE(git::write_index_file(*repo.index));
    EXPECT_FALSE(fs::exists(repo.dir / ".git" / "index"));
    git::check(git_index_write(repo.index.get()));
    EXPECT_NE(test::read_file(repo.dir / ".git" / "index").find("NAME"), std::string::npos);
}

}  // namespace
}  // namespace pelko
