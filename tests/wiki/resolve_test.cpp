/*
 * Checks the lookups the wiki operations start from: a project's folder, the current author, a
 * home project's folder name, the files below a folder, and whether a path may be written. The
 * project tests insert rows by SQL and resolve them into a context, which the write checks then
 * take. The file listing works on plain temporary folders and the name checks on strings alone, so
 * neither needs a database. Refusals are compared by their exact messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/wiki.hpp"
#include "identity/identity.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "wiki/docs.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

// A workspace whose folder is a real private folder, signed out (the test's own home keeps the
// session stores away), with no users row until a test makes one.
class ResolveTest : public ::testing::Test {
protected:
    db::Pool pool = db::connect(test::fresh_database_url("wiki_resolve"));
    fs::path base = test::temp_dir("wiki_resolve");
    // Uses the pool and the folder above, so it has to be declared after both.
    std::string workspace = scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                                   {db::param(base.string())});

    // Returns the first column of the first row, so the statement must yield at least one row. An
    // SQL null comes back as the text <null>.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    // The slug fills the name column as well, since $2 is used twice. Without a root_path the
    // column is null, and the folder then comes from the workspace and the slug.
    std::string project(const std::string& slug, const db::Param& root_path = std::nullopt,
                        const std::string& mode = "managed") {
        return scalar(
            "insert into projects (workspace_id, name, slug, mode, root_path) values ($1, $2, $2, $3, $4) "
            "returning id",
            {db::param(workspace), db::param(slug), db::param(mode), root_path});
    }
};

TEST_F(ResolveTest, AProjectResolvesToItsOwnFolderOrTheWorkspaceFolderJoinedWithItsSlug) {
    const std::string managed = project("notes");
    const std::string elsewhere = project("other", "/srv/elsewhere/folder");

    const Ctx ctx = resolve(pool, managed);
    EXPECT_EQ(ctx.project.id, managed);
    EXPECT_EQ(ctx.workspace.id, workspace);
    EXPECT_EQ(ctx.root, base / "notes");
    // Nothing on disk is looked at: the folder need not exist.
    EXPECT_FALSE(fs::exists(ctx.root));
    EXPECT_EQ(project_root(pool, managed), (base / "notes").string());

    EXPECT_EQ(resolve(pool, elsewhere).root, fs::path("/srv/elsewhere/folder"));
    EXPECT_EQ(project_root(pool, elsewhere), "/srv/elsewhere/folder");

    // A well-formed id that matches no row, so the error comes from the lookup and not from the
    // database refusing the text as a uuid.
    const std::string unknown = "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
    EXPECT_EQ(test::error_message([&] { resolve(pool, unknown); }), "project not found: " + unknown);
    EXPECT_EQ(test::error_message([&] { project_root(pool, unknown); }), "project not found: " + unknown);
}

TEST_F(ResolveTest, TheAuthorIsTheLocalUserAndNobodyIsAnError) {
    // Asked before any user exists; the same call succeeds below once the identity has been made.
    EXPECT_EQ(test::error_message([&] { current_author(pool); }),
              "no local identity — log in / complete onboarding first");
    const identity::User ann = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    const identity::User author = current_author(pool);
    EXPECT_EQ(author.id, ann.id);
    EXPECT_EQ(author.email, "ann@example.com");
}

TEST_F(ResolveTest, AHomeProjectFolderIsTheSlugOfItsNameAndStaysPutWithoutOne) {
    const auto home = [&](const std::string& name, const std::string& uid) {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, $2, $3) returning id",
            {db::param(workspace), db::param(name), db::param(uid)});
    };
    const std::string launch = home("Launch Plan", "01JLAUNCHUID");
    const std::string emoji = home("🚀🎉", "01JEMOJIUID");
    EXPECT_EQ(home_project_slug(pool, launch), "launch-plan");
    // A name that gives no slug would draw a fresh one at every call and scatter the project's
    // files over many folders.
    EXPECT_EQ(home_project_slug(pool, emoji), "01jemojiuid");
    EXPECT_EQ(home_project_slug(pool, emoji), home_project_slug(pool, emoji));
    EXPECT_EQ(test::error_message([&] { home_project_slug(pool, "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"); }),
              "home project not found: 5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01");
}

TEST(CollectFiles, ListsEveryFileButGitFoldersAndLinks) {
    const fs::path root = test::temp_dir("collect_files");
    const fs::path outside = test::temp_dir("collect_outside");
    test::write_file(outside / "secret.md", "outside");
    // Has .git at the top and at two depths below, beside dot files that merely look special and
    // must be listed.
    for (const char* rel : {".git/HEAD", ".git/objects/ab/cd", "a/.git/config", "a/b/.git/x/y", ".gitignore",
                            ".ignore", ".env", "top.md", "a/doc.md", "a/b/deep.md", "a/ignored.log"}) {
        test::write_file(root / rel, "x");
    }
    // The ignore files are not honoured: a folder's files are all its own.
    test::write_file(root / ".gitignore", "*.log\na/b/\n");
    test::write_file(root / ".ignore", "*.md\n");
    // A file named .git (a linked worktree's pointer) is left out as well; one named like it is not.
    test::write_file(root / "c/.git", "gitdir: elsewhere\n");
    test::write_file(root / "a/b/.git-notes", "x");
    fs::create_directory_symlink(outside, root / "linked");
    // Points back at the root, so a walk that followed links would go round in circles.
    fs::create_directory_symlink(root, root / "a/loop");
    fs::create_symlink(outside / "secret.md", root / "file-link.md");

    std::vector<std::string> files;
    collect_files(root, root, files);
    // A directory is read in no fixed order, so the list is sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".env", ".gitignore", ".ignore", "a/b/.git-notes",
                                               "a/b/deep.md", "a/doc.md", "a/ignored.log", "top.md"}));

    // Below a folder, names stay relative to the root; the list is appended to.
    collect_files(root / "a/b", root, files);
    // The second call adds .git-notes and deep.md from a/b to the eight names already there. That
    // makes ten, with deep.md in the list twice.
    EXPECT_EQ(std::count(files.begin(), files.end(), "a/b/deep.md"), 2);
    EXPECT_EQ(files.size(), 10u);

    // Nothing to list is no error: a missing folder, and one outside the root.
    std::vector<std::string> none;
    collect_files(root / "missing", root, none);
    collect_files(outside, root, none);
    EXPECT_TRUE(none.empty());
}

TEST(CollectFiles, AnUnreadableFolderIsPassedOver) {
    const fs::path root = test::temp_dir("collect_unreadable");
    test::write_file(root / "shut/inside.md", "x");
    test::write_file(root / "open.md", "x");
    // With no permissions left, the folder is still seen in its parent but cannot be opened. The
    // walk must go on to open.md, and the permissions return before the check so that the folder
    // can be removed.
    ASSERT_EQ(::chmod((root / "shut").c_str(), 0), 0);
    std::vector<std::string> files;
    collect_files(root, root, files);
    ::chmod((root / "shut").c_str(), 0700);
    EXPECT_EQ(files, std::vector<std::string>{"open.md"});
}

TEST(WikiNames, TypeSlugsAndDigests) {
    // A slug has 1 to 64 characters out of lower-case ASCII letters, digits and hyphens, and a
    // hyphen may also end it. The lengths 64 and 65 stand on either side of the limit.
    const std::pair<std::string, bool> slugs[] = {
        {"doc", true},  {"meeting-notes", true},
        {"a1-", true},  {std::string(64, 'x'), true},
        {"", false},    {std::string(65, 'x'), false},
        {"Doc", false}, {" doc", false},
        {"a_b", false}, {"é", false},
        {"a/b", false}, {"a.b", false},
    };
    for (const auto& [slug, valid] : slugs) EXPECT_EQ(is_valid_type_slug(slug), valid) << slug;

    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is given because a literal would otherwise end at its zero byte. The digest is 32
    // bytes whatever the input, so 64 hex digits.
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

TEST_F(ResolveTest, OnlyAManagedFolderOfTheWorkspaceIsWritable) {
    const fs::path outside = test::temp_dir("wiki_referenced");
    struct Case {
        std::string project_id;
        bool writable;
    };
    // Writing needs both a managed mode and a folder that is the workspace folder joined with the
    // slug. A trailing slash, as in own-root/, does not make it a different folder, but a managed
    // project that points to somewhere-else is refused.
    const Case cases[] = {
        {project("managed"), true},
        {project("own-root", (base / "own-root/").string()), true},
        {project("moved", (base / "somewhere-else").string()), false},
        {project("linked", outside.string(), "referenced"), false},
        // A referenced project is read-only even where its folder happens to be the managed one.
        {project("same", (base / "same").string(), "referenced"), false},
    };
    for (const Case& c : cases) {
        const Ctx ctx = resolve(pool, c.project_id);
        EXPECT_EQ(test::error_message([&] { require_writable(ctx); }),
                  c.writable ? "<no error>" : "this project is a referenced folder and is read-only")
            << ctx.project.slug;
    }
}

TEST_F(ResolveTest, AWriteNeverPassesThroughALinkedFolder) {
    const Ctx ctx = resolve(pool, project("p"));
    const fs::path outside = test::temp_dir("wiki_link_target");
    test::write_file(ctx.root / "real/doc.md", "x");
    fs::create_directory_symlink(outside, ctx.root / "linked");
    fs::create_directory_symlink(outside, ctx.root / "real/inner");
    // The target is never created, so this link dangles; the path is still accepted below.
    fs::create_symlink(outside / "target.md", ctx.root / "real/file-link.md");

    EXPECT_EQ(writable_path(ctx, "real/doc.md"), ctx.root / "real/doc.md");
    // Outer slashes are trimmed, so a leading one does not make the path absolute.
    EXPECT_EQ(writable_path(ctx, "/top.md/"), ctx.root / "top.md");
    EXPECT_EQ(writable_path(ctx, ""), ctx.root);
    // Missing folders are made later below real ones.
    EXPECT_EQ(writable_path(ctx, "real/new/deeper/x.md"), ctx.root / "real/new/deeper/x.md");
    // The file itself may be a link: a rename over it replaces the link, never its target.
    EXPECT_EQ(writable_path(ctx, "real/file-link.md"), ctx.root / "real/file-link.md");

    // Covers a link as the first folder, a missing folder below a link, a link inside a real
    // folder, a step above the root, and a .git folder in the middle of a path.
    const std::pair<std::string, std::string> refused[] = {
        {"linked/x.md", R"(invalid path: "linked/x.md")"},
        {"linked/new/x.md", R"(invalid path: "linked/new/x.md")"},
        {"real/inner/x.md", R"(invalid path: "real/inner/x.md")"},
        {"../x.md", R"(invalid path: "../x.md")"},
        {"a/.git/x", R"(invalid path: "a/.git/x")"},
    };
    for (const auto& [rel, message] : refused)
        EXPECT_EQ(test::error_message([&] { writable_path(ctx, rel); }), message);
    // The checks themselves must not have created anything through the links, such as the folder
    // new.
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace pelko::wiki
