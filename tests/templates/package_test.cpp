/*
 * Builds real package folders under the temporary directory and checks what the template loader
 * accepts, what it refuses and with which message. The fixture starts each test from a package
 * that loads; the test then adds, breaks or removes files and calls load() after each step. The
 * steps share one folder, so a broken file has to be repaired or deleted before the next case, or
 * its error would hide the one being tested. The plain tests at the end cover the helpers for
 * finding a package root, sorting files into roles, splitting front matter and counting content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "templates/templates.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What load() returns for an accepted package; it has to match the text error_message gives when
// nothing is thrown.
const std::string LOADS = "<no error>";

// A fresh package folder with a valid manifest; each case adds what it tests.
class Package : public ::testing::Test {
protected:
    // The process id and the test name together keep tests that run side by side out of each
    // other's folders.
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("tavlin-package-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left behind under the same process id.
        fs::remove_all(base_);
        // The package sits one level below base_, which leaves room beside it for files that must
        // lie outside the package, such as link targets.
        root_ = base_ / "pkg";
        fs::create_directories(root_);
        manifest("");
    }
    // remove_all deletes symlinks themselves and does not descend through them, so the links made
    // by a test do no harm here.
    void TearDown() override { fs::remove_all(base_); }

    // Writes the whole manifest anew, so keys from an earlier call are gone. As extra is pasted in
    // before the closing brace, it has to begin with a comma.
    void manifest(const std::string& extra) {
        write_file(root_ / "template.json",
                   "{\"slug\": \"notes\", \"name\": \"Notes\", \"version\": \"1\"" + extra + "}");
    }
    // Takes nested paths whose folders do not exist yet and leaves it to write_file to create
    // them. An existing file is replaced.
    void put(const std::string& relative, const std::string& text = "x") {
        write_file(root_ / relative, text);
    }
    // The target need not exist, but the link's own name must be free, as create_symlink fails on
    // an existing one.
    void link(const std::string& relative, const fs::path& target) {
        fs::create_directories((root_ / relative).parent_path());
        fs::create_symlink(target, root_ / relative);
    }
    // A file of the given size that holds no data blocks.
    void sparse(const std::string& relative, std::uintmax_t size) {
        // resize_file works only on a file that is already there, hence the empty one first.
        put(relative, "");
        fs::resize_file(root_ / relative, size);
    }
    // Drops the loaded package and keeps only the outcome, so that accepted and refused packages
    // can be compared in the same way.
    std::string load() const {
        return error_message([&] { templates::load_package(root_); });
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(Package, AManifestAloneLoadsAndTheRootStaysAsGiven) {
    // The trailing slash makes this path unequal to root_, so the comparison below would notice if
    // the loader tidied the path it returns.
    const fs::path given = root_.string() + "/";
    const templates::TemplatePackage package = templates::load_package(given);
    EXPECT_EQ(package.root, given);
    EXPECT_EQ(package.manifest.slug, "notes");
}

TEST_F(Package, TheManifestMustBeThereAndValid) {
    fs::remove(root_ / "template.json");
    // Only the file name is fixed here; the rest of the message is left open.
    EXPECT_THAT(load(), HasSubstr("template.json: "));
    manifest(", \"color\": \"red\"");
    EXPECT_EQ(load(), "template.json: color must be #rgb or #rrggbb, got \"red\"");
}

TEST_F(Package, TwoThousandFilesLoadAndOneMoreFails) {
    // Spreads the files over 20 folders of 100, f0 to f19, so the limit is shown to hold for the
    // whole content tree and not for a single folder.
    for (int i = 0; i < 2000; ++i)
        put("content/f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin");
    EXPECT_EQ(load(), LOADS);
    put("content/one-more.bin");
    EXPECT_EQ(load(), "content/ has more than 2000 files");
}

TEST_F(Package, FiftyMebibytesLoadAndOneByteMoreFails) {
    // The limit is 50 * 1024 * 1024 = 52428800 bytes. This file is 10 bytes short of it and the
    // ten-byte file in another folder fills the gap exactly, which still loads; the eleventh byte
    // goes over. Sizes are therefore summed across folders.
    sparse("content/big.bin", 52'428'800 - 10);
    put("content/deep/ten.bin", "0123456789");
    EXPECT_EQ(load(), LOADS);
    put("content/deep/ten.bin", "0123456789A");
    EXPECT_EQ(load(), "content/ is larger than 52428800 bytes");
}

TEST_F(Package, NothingOutsideContentCountsTowardTheLimits) {
    // More than the byte limit in one file, and below it more than 2000 files, both outside
    // content/.
    sparse("assets/huge.png", 60'000'000);
    for (int i = 0; i < 2001; ++i) put("capabilities/skills/s/" + std::to_string(i) + ".md");
    EXPECT_EQ(load(), LOADS);
}

TEST_F(Package, RefusedNamesFailAtAnyDepthInsideContentOnly) {
    // The same three names that are refused further down, placed at the root, in assets/ and in
    // capabilities/, where they are let through.
    put(".DS_Store");
    put("assets/__MACOSX/a.png");
    put("capabilities/.git/config");
    EXPECT_EQ(load(), LOADS);
    for (const std::string name : {".DS_Store", "__MACOSX", ".git"}) {
        const fs::path place = root_ / "content" / "a" / "b";
        fs::create_directories(place);
        // One name is made as a file and the other two as empty folders, so the name alone has to
        // trigger the refusal, with nothing inside to find.
        if (name == ".DS_Store") {
            put("content/a/b/.DS_Store");
        } else {
            fs::create_directories(place / name);
        }
        EXPECT_EQ(load(), "content/ must not contain " + name);
        // Removes the refused entry, so the next round can fail only because of its own name.
        fs::remove_all(root_ / "content");
    }
}

TEST_F(Package, NoLinkIsFollowedAnywhereInThePackage) {
    put("content/notes/a.md", "# A\n");
    put("setup/SETUP.md", "Ask the user.\n");
    put("capabilities/skills/review/SKILL.md", "skill\n");
    put("assets/shot.png", "png");
    fs::create_directories(base_ / "outside");
    write_file(base_ / "outside" / "SETUP.md", "from elsewhere");
    // Without a package that loads to begin with, the refusals below could have some other cause
    // than the link.
    ASSERT_EQ(load(), LOADS);

    struct Case {
        std::string link;
        fs::path target;
        std::string expected;
    };
    // Inside content/ the message gives just the last part of the path, elsewhere the path from
    // the package root. The targets include files and a folder, within the package and beyond it.
    const std::vector<Case> cases = {
        // Even a link to a place inside the package is refused.
        {"content/notes/b.md", root_ / "content" / "notes" / "a.md",
         "content/ must not contain symlinks: b.md"},
        {"content/notes/dir", base_ / "outside", "content/ must not contain symlinks: dir"},
        {"capabilities/skills/x", base_ / "outside",
         "capabilities/skills/x: symlinks are not allowed in a template package"},
        {"capabilities/mcp.json", base_ / "outside" / "SETUP.md",
         "capabilities/mcp.json: symlinks are not allowed in a template package"},
        {"assets/other.png", root_ / "assets" / "shot.png",
         "assets/other.png: symlinks are not allowed in a template package"},
    };
    for (const Case& c : cases) {
        link(c.link, c.target);
        EXPECT_EQ(load(), c.expected) << c.link;
        // Deletes the link and leaves its target alone, as several rows share the same target.
        fs::remove(root_ / c.link);
    }
    ASSERT_EQ(load(), LOADS);

    // Whole folders and the package's own files reached through a link.
    const std::vector<std::pair<std::string, std::string>> moved = {
        {"content", "content: symlinks are not allowed in a template package"},
        {"assets", "assets: symlinks are not allowed in a template package"},
        {"setup", "setup: symlinks are not allowed in a template package"},
        {"capabilities", "capabilities: symlinks are not allowed in a template package"},
        {"setup/SETUP.md", "setup/SETUP.md: symlinks are not allowed in a template package"},
        {"template.json", "template.json: symlinks are not allowed in a template package"},
    };
    for (const auto& [name, expected] : moved) {
        const fs::path away = base_ / "moved";
        // The real folder or file moves out of the package and a link takes its place. The
        // contents reached through it are unchanged, so only the link itself can cause the
        // refusal.
        fs::rename(root_ / name, away);
        fs::create_symlink(away, root_ / name);
        EXPECT_EQ(load(), expected) << name;
        // The link has to go first, since a folder cannot be renamed onto a symlink. Putting the
        // original back gives the next round a complete package.
        fs::remove(root_ / name);
        fs::rename(away, root_ / name);
    }
    EXPECT_EQ(load(), LOADS);
}

TEST_F(Package, RecordsNeedFrontMatterAndMeetTheirCollectionsSchema) {
    // The schema makes pages a number, which 412 meets. The loose folder has no schema, so any
    // front matter will do there, but its records still need to have some.
    put("content/books/_collection.yaml", "fields:\n  - name: pages\n    type: number\n");
    put("content/books/records/dune.md", "---\npages: 412\n---\nBody\n");
    put("content/loose/records/free.md", "---\nanything: [1, 2]\n---\n");
    put("content/notes/plain.md", "No front matter is fine for a document.\n");
    EXPECT_EQ(load(), LOADS);

    put("content/loose/records/free.md", "no front matter\n");
    EXPECT_EQ(load(), "loose/records/free.md: record has no frontmatter");
    // Gone before the next case, so that its error cannot be the one reported.
    fs::remove(root_ / "content/loose/records/free.md");

    put("content/books/records/dune.md", "---\npages: many\n---\n");
    EXPECT_THAT(load(), ::testing::StartsWith("books/records/dune.md: "));
    // Together with the line above, this demands that some reason follows the file name without
    // fixing its wording.
    EXPECT_NE(load(), "books/records/dune.md: ");

    // Front matter that is not readable YAML fails in another way than a value of the wrong type:
    // its message does not name the record.
    put("content/books/records/dune.md", "---\npages: [unclosed\n---\n");
    const std::string yaml_error = load();
    EXPECT_NE(yaml_error, LOADS);
    EXPECT_THAT(yaml_error, ::testing::Not(HasSubstr("dune.md")));

    // With the record gone, the schema file is the only thing left that can fail.
    fs::remove(root_ / "content/books/records/dune.md");

    put("content/books/_collection.yaml", "fields:\n  - type: nonsense\n");
    EXPECT_THAT(load(), ::testing::StartsWith("books/_collection.yaml: "));
    // A schema that parses but makes no sense is reported by its path within content/, one that is
    // not valid YAML by its full path on disk.
    put("content/books/_collection.yaml", "fields: [unclosed\n");
    EXPECT_THAT(load(),
                ::testing::StartsWith((root_ / "content" / "books/_collection.yaml").string() + ": "));
}

TEST_F(Package, AViewNeedsOnlyValidYaml) {
    // The keys mean nothing as a view, which shows that a view's structure is not checked on
    // loading, only its syntax.
    put("content/books/_views/all.yaml", "whatever: [1, {a: b}]\n");
    put("content/books/_views/notes.md", "a document in _views\n");
    EXPECT_EQ(load(), LOADS);
    put("content/books/_views/all.yaml", "whatever: [unclosed\n");
    EXPECT_THAT(load(), ::testing::StartsWith((root_ / "content" / "books/_views/all.yaml").string() + ": "));
}

TEST_F(Package, DocumentsAndAppsAreCheckedByTheirRole) {
    // None of these three would pass a strict check: an app with no root binding outside apps/, an
    // upper-case extension, and bytes that are not UTF-8 in a file that is not a document. They
    // load because of where they are or how they are named.
    put("content/board.openui", "<App bind=\"rootless\"/>");
    put("content/LOUD.OPENUI", "nothing");
    put("content/data.bin", std::string("\xff\xfe", 2));
    EXPECT_EQ(load(), LOADS);
    // The same kind of file is checked once it lies in an apps folder.
    put("content/apps/board.openui", "<App/>");
    EXPECT_EQ(load(), "apps/board.openui: openui app has no root binding");
    fs::remove(root_ / "content/apps/board.openui");

    // The unclosed bracket makes the block invalid YAML. Blocks are numbered from 0, so the first
    // one is reported as block 0.
    put("content/notes/bad.md", "```pelko\ntype: [callout\n```\n");
    EXPECT_THAT(load(),
                ::testing::StartsWith("notes/bad.md: invalid pelko block(s): [{\"block\":0,\"message\":"));
    // The byte FF never occurs in UTF-8, so the document cannot be read as text at all.
    put("content/notes/bad.md", std::string("\xff", 1));
    EXPECT_THAT(load(), HasSubstr("UTF-8"));
}

TEST_F(Package, ImagesMustBeFilesInThePackage) {
    // The manifest parser looks only at the form of these paths; whether they exist is settled on
    // loading. The first image is a real file, so the error has to name the second, which is a
    // folder.
    manifest(", \"images\": [\"assets/shot.png\", \"assets/shots\"]");
    put("assets/shot.png", "png");
    fs::create_directories(root_ / "assets" / "shots");
    EXPECT_EQ(load(), "template.json: image \"assets/shots\" is not in the package");
    manifest(", \"images\": [\"assets/missing.png\"]");
    EXPECT_EQ(load(), "template.json: image \"assets/missing.png\" is not in the package");
}

TEST_F(Package, ASetupFolderMustHoldItsInstructions) {
    put("setup", "a plain file named setup");
    EXPECT_EQ(load(), LOADS);
    // The plain file must go before a folder of the same name can be made.
    fs::remove(root_ / "setup");
    // A lower-case name does not count as the instructions. The step after this creates SETUP.md
    // beside it, so the test needs a file system that tells the two names apart.
    put("setup/setup.md", "lower case");
    EXPECT_EQ(load(), "setup/ exists but has no SETUP.md");
    // A folder with the right name is not enough; the instructions have to be a file.
    fs::create_directories(root_ / "setup" / "SETUP.md");
    EXPECT_EQ(load(), "setup/ exists but has no SETUP.md");
    fs::remove(root_ / "setup" / "SETUP.md");
    put("setup/SETUP.md", "Ask the user.\n");
    EXPECT_EQ(load(), LOADS);
}

TEST(PackageRoot, TheFolderItselfOrItsFirstSubFolderWithAManifest) {
    const fs::path base = fs::temp_directory_path() / ("tavlin-root-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    // An empty object would fail as a manifest, so finding the root is shown to depend on the file
    // being there and not on what it says.
    write_file(base / "unpacked" / "inner" / "template.json", "{}");
    write_file(base / "unpacked" / "loose.txt", "x");
    write_file(base / "own" / "template.json", "{}");
    // Both the folder and its sub-folder have a manifest here, and the outer one has to win.
    write_file(base / "own" / "sub" / "template.json", "{}");
    write_file(base / "deep" / "a" / "b" / "template.json", "{}");
    fs::create_directories(base / "folder-named" / "template.json");
    fs::create_directories(base / "empty");
    struct Case {
        fs::path folder;
        std::optional<fs::path> expected;
    };
    // The search goes one level down and no further, so "deep" finds nothing, and a folder called
    // template.json is not taken for a manifest. A missing path or a plain file gives an empty
    // result, not an exception.
    const std::vector<Case> cases = {
        {base / "unpacked", base / "unpacked" / "inner"},
        {base / "own", base / "own"},
        {base / "deep", std::nullopt},
        {base / "folder-named", std::nullopt},
        {base / "empty", std::nullopt},
        {base / "missing", std::nullopt},
        {base / "unpacked" / "loose.txt", std::nullopt},
    };
    // EXPECT and not ASSERT, so a mismatch still reaches the cleanup below.
    for (const Case& c : cases) EXPECT_EQ(templates::find_package_root(c.folder), c.expected) << c.folder;
    fs::remove_all(base);
}

TEST(ContentRole, DecidedByFileNameAndParentFolder) {
    using templates::ContentRole;
    // The role follows from the path alone, and case matters. A schema's name counts in any
    // folder, even records/. Otherwise the direct parent decides: records/sub/dune.md is a
    // document, not a record. The endings are matched as suffixes, so ".yaml" and ".md" qualify
    // although std::filesystem sees no extension in them. A file name that is not UTF-8 falls to
    // Other, while such bytes in a folder name only stop it from matching "records".
    const std::vector<std::pair<std::string, ContentRole>> cases = {
        {"_collection.yaml", ContentRole::Schema},
        {"books/records/_collection.yaml", ContentRole::Schema},
        {"books/_views/all.yaml", ContentRole::View},
        {"_views/a.yaml", ContentRole::View},
        {"books/_views/.yaml", ContentRole::View},
        {"_views/yaml", ContentRole::Other},
        {"books/_views/note.md", ContentRole::Document},
        {"books/records/dune.md", ContentRole::Record},
        {"records/dune.md", ContentRole::Record},
        {"books/records/dune.MD", ContentRole::Other},
        {"books/Records/dune.md", ContentRole::Document},
        {"books/records/sub/dune.md", ContentRole::Document},
        {"notes/plan.md", ContentRole::Document},
        {".md", ContentRole::Document},
        {"notes/plan.MD", ContentRole::Other},
        {"books/all.yaml", ContentRole::Other},
        {"board.openui", ContentRole::Other},
        {"records/dune.md/x", ContentRole::Other},
        {std::string("books/\xff") + "records/dune.md", ContentRole::Document},
        {std::string("_views/\xff.yaml"), ContentRole::Other},
        {std::string("x/records/\xff.md"), ContentRole::Other},
    };
    for (const auto& [path, role] : cases) EXPECT_EQ(templates::role_of(path), role) << path;
}

TEST(FrontMatter, SplitsAtTheFirstClosingLine) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    // The text must open with "---" and a bare newline; the split is then at the first newline
    // followed by "---", whatever comes after that. So "a: 1\n----\nBody" gives "a: 1" and
    // "-\nBody". One newline right after the closing marker is dropped, further ones stay in the
    // body. In "---\n---\nBody" the opening has already used up the only newline before the second
    // marker, so there is no split, whereas a blank line between the two gives empty front matter.
    const std::vector<std::pair<std::string, Split>> cases = {
        {"---\ntitle: A\n---\nBody\n", Split{{"title: A", "Body\n"}}},
        {"---\ntitle: A\n---", Split{{"title: A", ""}}},
        {"---\ntitle: A\n---\n\nBody", Split{{"title: A", "\nBody"}}},
        {"---\na: 1\nb: 2\n---\nx\n---\ny", Split{{"a: 1\nb: 2", "x\n---\ny"}}},
        {"---\na: 1\n----\nBody", Split{{"a: 1", "-\nBody"}}},
        {"---\na: 1\n--- tail\nBody", Split{{"a: 1", " tail\nBody"}}},
        {"---\n\n---\nBody", Split{{"", "Body"}}},
        {"---\n---\nBody", std::nullopt},
        {"\n---\na: 1\n---\n", std::nullopt},
        {"---\r\na: 1\r\n---\r\n", std::nullopt},
        {"---\na: 1\n", std::nullopt},
        {"--\na: 1\n---\n", std::nullopt},
        {"", std::nullopt},
        {"No front matter", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(templates::split_frontmatter(text), expected) << text;
}

TEST(ContentCounts, CountsDocumentsCollectionsAndAppsOnly) {
    const fs::path base = fs::temp_directory_path() / ("tavlin-counts-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    write_file(base / "AGENTS.md", "context");
    write_file(base / "notes" / "plan.md", "plan");
    write_file(base / "books" / "_collection.yaml", "fields: []");
    write_file(base / "books" / "records" / "dune.md", "---\n---\n");
    write_file(base / "books" / "_views" / "all.yaml", "a: 1");
    write_file(base / "board.openui", "root");
    write_file(base / "LOUD.OPENUI", "root");
    write_file(base / "notes" / "AGENTS.md", "a second context file does not count either");
    write_file(base / ".git" / "HEAD.md", "every folder is walked");
    // The two documents are notes/plan.md and .git/HEAD.md; records, views, AGENTS.md at either
    // level and the upper-case extension add nothing. The comparison is on the dumped text, so the
    // order of the keys counts too, and it is not alphabetical.
    EXPECT_EQ(templates::content_counts(base).dump(), R"({"docs":2,"collections":1,"artifacts":1})");
    // A folder that does not exist counts as empty and raises no error.
    EXPECT_EQ(templates::content_counts(base / "missing").dump(),
              R"({"docs":0,"collections":0,"artifacts":0})");
    fs::remove_all(base);
}

}  // namespace
}  // namespace pelko::test
