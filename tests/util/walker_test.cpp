/*
 * Builds small folder trees in temporary folders, walks them and compares the relative paths that
 * come back, order included. The expected lists hold the entries of a folder sorted by name, with
 * a subfolder directly before its own contents. A shared fixture supplies the tree for the
 * ignore-file tests, which switch one kind of rule off at a time; the other tests build their own
 * trees for anchoring, repositories, links, filters and odd names.
 */
#include "util/walker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/pg.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Replaces a file that already exists. The temporary stream closes at the end of its statement, so
// the text is written out before a walk starts.
void write(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The relative paths of the walk, in walk order.
std::vector<std::string> paths_of(const fs::path& root, const walker::Options& options) {
    std::vector<std::string> paths;
    for (const auto& entry : walker::walk(root, options)) paths.push_back(entry.rel_path);
    return paths;
}

// Hidden entries are walked by default, so tests with a repository need this to keep the contents
// of .git out of their lists.
bool skip_git(const walker::Entry& entry) { return entry.name != ".git"; }

// A folder that is no git repository, with ignore files at three levels.
class NestedIgnores : public ::testing::Test {
protected:
    void SetUp() override {
        // The walk starts one level below the temporary folder, which leaves room for a test to
        // put ignore files above the root.
        outer_ = test::temp_dir("walker");
        root_ = outer_ / "root";
        // The last matching rule wins: keep.log matches "*.log" and is then brought back by
        // "!keep.log". The leading slash ties "/only-top.txt" to this folder, so src/only-top.txt
        // stays.
        write(root_ / ".gitignore", "*.log\nbuild/\n/only-top.txt\n!keep.log\n");
        write(root_ / "a.log");
        write(root_ / "keep.log");
        write(root_ / "only-top.txt");
        write(root_ / "notes.md");
        write(root_ / "build" / "out.bin");
        write(root_ / "src" / "build");  // a file named build: folder-only rules pass it
        write(root_ / "src" / "only-top.txt");
        // Rules nearer the file beat those above: debug.log comes back, keep.log goes again
        // although the root kept it, and other.log matches nothing here, so the root's "*.log"
        // still drops it.
        write(root_ / "src" / ".gitignore", "!debug.log\ngen/\nkeep.log\n");
        write(root_ / "src" / "debug.log");
        write(root_ / "src" / "other.log");
        write(root_ / "src" / "keep.log");
        write(root_ / "src" / "gen" / "x.c");
        // Reaches only below src/deep: y.c goes while src/z.c stays.
        write(root_ / "src" / "deep" / ".gitignore", "*.c\n");
        write(root_ / "src" / "deep" / "y.c");
        write(root_ / "src" / "deep" / "y.h");
        write(root_ / "src" / "z.c");
    }

    fs::path outer_;
    fs::path root_;
};

TEST_F(NestedIgnores, NestedGitignoresApplyBelowTheirFolderOutsideARepository) {
    const std::vector<std::string> expected = {
        ".gitignore",          "keep.log",     "notes.md",         "src",
        "src/.gitignore",      "src/build",    "src/debug.log",    "src/deep",
        "src/deep/.gitignore", "src/deep/y.h", "src/only-top.txt", "src/z.c",
    };
    EXPECT_EQ(paths_of(root_, {}), expected);
}

TEST_F(NestedIgnores, WithoutGitRulesEverythingIsWalked) {
    auto paths = paths_of(root_, {.git_ignore = false});
    EXPECT_NE(std::find(paths.begin(), paths.end(), "build/out.bin"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "src/gen/x.c"), paths.end());
    // The 17 files and 4 folders of the fixture, ignore files included. A file added to SetUp
    // changes this number.
    EXPECT_EQ(paths.size(), 21u);
}

TEST_F(NestedIgnores, DotIgnoreOverridesGitignoreAndCanBeTurnedOff) {
    // One rule lifts a .gitignore match and the other hides a file that .gitignore leaves alone,
    // so both directions of the override are seen.
    write(root_ / ".ignore", "!a.log\nnotes.md\n");
    auto with = paths_of(root_, {});
    EXPECT_NE(std::find(with.begin(), with.end(), "a.log"), with.end());
    EXPECT_EQ(std::find(with.begin(), with.end(), "notes.md"), with.end());
    // The .gitignore rules stay in force here, which is why a.log disappears again.
    auto without = paths_of(root_, {.dot_ignore = false});
    EXPECT_EQ(std::find(without.begin(), without.end(), "a.log"), without.end());
    EXPECT_NE(std::find(without.begin(), without.end(), "notes.md"), without.end());
}

TEST_F(NestedIgnores, ParentIgnoreFilesCountUnlessTurnedOff) {
    // The parent's rules are written relative to the parent: "root/src/z.c" names one file.
    write(outer_ / ".gitignore", "root/src/z.c\n*.h\n");
    // Adds the second kind of ignore file above the root, so that turning parents off has to
    // silence both.
    write(outer_ / ".ignore", "notes.md\n");
    auto with = paths_of(root_, {});
    for (const char* gone : {"src/z.c", "src/deep/y.h", "notes.md"}) {
        EXPECT_EQ(std::find(with.begin(), with.end(), gone), with.end()) << gone;
    }
    auto without = paths_of(root_, {.parents = false});
    for (const char* kept : {"src/z.c", "src/deep/y.h", "notes.md"}) {
        EXPECT_NE(std::find(without.begin(), without.end(), kept), without.end()) << kept;
    }
}

TEST(Walker, NestedAnchoredPatternsAreRelativeToTheirOwnFolder) {
    const fs::path root = test::temp_dir("walkanchor");
    // A slash at the start or in the middle ties a pattern to app, and "*" does not cross a slash.
    // So app/dist and app/lib/m.o go, while dist, app/x/dist and app/lib/sub/n.o stay.
    write(root / "app" / ".gitignore", "/dist\nlib/*.o\n");
    write(root / "app" / "dist" / "a.js");
    write(root / "app" / "lib" / "m.o");
    write(root / "app" / "lib" / "sub" / "n.o");
    write(root / "dist" / "b.js");
    write(root / "app" / "x" / "dist" / "c.js");
    EXPECT_EQ(paths_of(root, {}),
              (std::vector<std::string>{"app", "app/.gitignore", "app/lib", "app/lib/sub", "app/lib/sub/n.o",
                                        "app/x", "app/x/dist", "app/x/dist/c.js", "dist", "dist/b.js"}));
}

TEST(Walker, RepositoryExcludeFileAndTopFolderBoundTheParentRules) {
    const fs::path outer = test::temp_dir("walkrepo");
    write(outer / ".gitignore", "*.md\n");  // above the repository: not its rules
    const fs::path repository = outer / "repo";
    // Also creates the .git folder that makes this the top of a repository.
    write(repository / ".git" / "info" / "exclude", "secret.txt\n");
    write(repository / ".gitignore", "*.tmp\n");
    write(repository / "sub" / "secret.txt");
    write(repository / "sub" / "a.tmp");
    write(repository / "sub" / "a.md");
    // Starting below the top still applies the repository's rules: its .gitignore drops a.tmp and
    // its exclude file drops secret.txt. The "*.md" above the repository does not reach a.md.
    EXPECT_EQ(paths_of(repository / "sub", {.filter = skip_git}), std::vector<std::string>{"a.md"});
    EXPECT_EQ(paths_of(repository, {.filter = skip_git}),
              (std::vector<std::string>{".gitignore", "sub", "sub/a.md"}));
    // All three files of sub return, since the exclude file is switched off together with
    // .gitignore.
    EXPECT_EQ(paths_of(repository / "sub", {.git_ignore = false}).size(), 3u);
}

TEST(Walker, LinksAreReportedAndNeverEntered) {
    const fs::path root = test::temp_dir("walklinks");
    const fs::path elsewhere = test::temp_dir("walkfar");
    write(elsewhere / "private" / "key.pem");
    write(root / "real.md");
    fs::create_symlink(elsewhere / "private", root / "linked-dir");
    fs::create_symlink(root / "real.md", root / "linked-file.md");
    fs::create_symlink(root / "missing", root / "dangling");
    // A linked ignore file is not read either.
    write(elsewhere / "rules", "real.md\n");
    // If this link were followed, real.md would be missing from the expected list.
    fs::create_symlink(elsewhere / "rules", root / ".ignore");

    // Types are compared too, so a link reported as the file or folder it points to would fail.
    std::vector<std::pair<std::string, walker::EntryType>> seen;
    for (const auto& entry : walker::walk(root, {})) seen.emplace_back(entry.rel_path, entry.type);
    const std::vector<std::pair<std::string, walker::EntryType>> expected = {
        {".ignore", walker::EntryType::Symlink},    {"dangling", walker::EntryType::Symlink},
        {"linked-dir", walker::EntryType::Symlink}, {"linked-file.md", walker::EntryType::Symlink},
        {"real.md", walker::EntryType::File},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Walker, FilterPrunesWholeFoldersAndHiddenEntriesAreWalked) {
    const fs::path root = test::temp_dir("walkfilter");
    write(root / ".git" / "HEAD");
    write(root / ".hidden" / "a.md");
    write(root / "node_modules" / "x" / "index.js");
    write(root / "b" / "c.md");
    std::vector<std::string> asked;
    // The filter holds a reference to asked and records each entry it is consulted on, before
    // deciding. This tells a folder that was never entered from one whose contents were merely
    // rejected.
    walker::Options options{.filter = [&](const walker::Entry& entry) {
        asked.push_back(entry.rel_path);
        return entry.name != ".git" && entry.name != "node_modules";
    }};
    EXPECT_EQ(paths_of(root, options), (std::vector<std::string>{".hidden", ".hidden/a.md", "b", "b/c.md"}));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "node_modules/x"), 0)
        << "a pruned folder is not entered";

    auto entries = walker::walk(root, options);
    // Depth counts from 1 for entries directly in the root, so .hidden/a.md is at 2.
    EXPECT_EQ(entries[1].depth, 2);
    EXPECT_EQ(entries[1].path, root / ".hidden" / "a.md");
    EXPECT_EQ(entries[1].name, "a.md");
}

TEST(Walker, UnreadableRootGivesNothing) {
    // A root that cannot be opened yields an empty list, not an exception.
    EXPECT_TRUE(walker::walk("/nonexistent/folder/for/walker", {}).empty());
}

TEST(Walker, InvalidUtf8NamesAreReportedLossily) {
    const fs::path root = test::temp_dir("walkutf");
    // The byte E9 opens a three-byte UTF-8 sequence, but "." cannot continue it, so that single
    // byte becomes one U+FFFD in the reported name.
    write(root / "caf\xE9.md");
    auto entries = walker::walk(root, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rel_path, "caf\xEF\xBF\xBD.md");
    // The path keeps the bytes on disk and still finds the file; the lossy rel_path is for
    // reporting and cannot be turned back into it.
    EXPECT_TRUE(fs::exists(entries[0].path));
}

}  // namespace
}  // namespace pelko
