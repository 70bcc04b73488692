/*
 * Tests the folder and document operations of a wiki project against a real folder, its git
 * history and its database rows. Each test sets up files through the fixture, calls one operation,
 * and then checks the three together, since a change on disk that is not committed or not
 * reflected in the rows would leave them disagreeing. The last test covers the refusals: it runs a
 * table of writes against a read-only project and through a link, and checks that the folder
 * outside is untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "support/errors.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using Folders = test::WikiProject;

TEST_F(Folders, ANewFolderKeepsOneGitkeepInItsDeepestLevel) {
    // The outer slashes are dropped: "/p/q/r/" and the later "p/q/r" name the same folder.
    create_folder(pool, project.id, "/p/q/r/");
    EXPECT_TRUE(exists("p/q/r/.gitkeep"));
    EXPECT_FALSE(exists("p/.gitkeep"));
    EXPECT_FALSE(exists("p/q/.gitkeep"));
    EXPECT_EQ(tracked(), "p/q/r/.gitkeep\n");
    EXPECT_EQ(log().front(), "pelko: update p/q/r/.gitkeep");

    // An existing folder keeps what it holds; its .gitkeep is emptied.
    put("p/q/r/doc.md", "text\n");
    test::write_file(root / "p/q/r/.gitkeep", "junk");
    create_folder(pool, project.id, "p/q/r");
    EXPECT_EQ(read("p/q/r/doc.md"), "text\n");
    EXPECT_EQ(read("p/q/r/.gitkeep"), "");

    // Paths of slashes alone come down to the empty path, which joined to the project root is the
    // root itself, so a delete must refuse them. The message quotes the path as it was given, "//"
    // and not "".
    for (const char* empty : {"", "/", "//"}) {
        const std::string message = std::string("path must not be empty: \"") + empty + "\"";
        EXPECT_EQ(test::error_message([&] { create_folder(pool, project.id, empty); }), message);
        EXPECT_EQ(test::error_message([&] { delete_folder(pool, project.id, empty); }), message);
        EXPECT_EQ(test::error_message([&] { delete_doc(pool, project.id, empty); }), message);
        EXPECT_EQ(test::error_message([&] { set_archived(pool, project.id, empty, true); }), message);
    }
}

TEST_F(Folders, DeletingAFolderCommitsItsRemovalAndDropsItsRows) {
    put("trip/day1.md", "one\n");
    put("trip/photos/a.txt", "a\n");
    // Shares its first letters with the folder, so a delete that matched rows or files by the bare
    // prefix "trip" would take it too.
    put("trip-notes.md", "kept\n");
    // A link inside goes with the folder; what it points at stays.
    const fs::path outside = test::temp_dir("wiki_trip_outside");
    test::write_file(outside / "keep.md", "outside\n");
    fs::create_directory_symlink(outside, root / "trip/photos/out");
    delete_folder(pool, project.id, "trip");
    EXPECT_FALSE(exists("trip"));
    EXPECT_EQ(test::read_file(outside / "keep.md"), "outside\n");
    EXPECT_EQ(log().front(), "pelko: delete dir trip");
    EXPECT_EQ(tracked(), "trip-notes.md\n");
    // Only one row may be left, so the aggregate needs no order. A leftover row of trip/ would
    // show up as a second name after a comma.
    EXPECT_EQ(
        scalar("select string_agg(rel_path, ',') from files where project_id = $1", {db::param(project.id)}),
        "trip-notes.md");
    // Already gone is no error.
    delete_folder(pool, project.id, "trip");
    // A file is no folder: its removal would never be committed.
    EXPECT_EQ(test::error_message([&] { delete_folder(pool, project.id, "trip-notes.md"); }),
              "not a folder: trip-notes.md");
    EXPECT_TRUE(exists("trip-notes.md"));
}

TEST_F(Folders, DeletingAParentPromotesItsSubPages) {
    // The first three sub-pages set up below have 01PARENT as parent: two lie in _inline and must
    // move up, while 01TOP already lies at the top and must stay. 01DEEP hangs under 01IDEA, so it
    // must stay in _inline although its own parent moves.
    put_doc("plan.md", "01PARENT", "Plan");
    put_doc("_inline/plan.md", "01SAME", "Plan details");
    put_doc("_inline/idea.md", "01IDEA", "Idea");
    put_doc("top.md", "01TOP", "Top");
    put_doc("_inline/deeper.md", "01DEEP", "Deeper");
    // Rows are written directly, by document id, so they can also name ids that no page has, such
    // as 01ELSE and 01GONE.
    const auto parent_of = [&](const char* child, const char* parent) {
        query("insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, $2, $3)",
              {db::param(project.id), db::param(child), db::param(parent)});
    };
    parent_of("01SAME", "01PARENT");
    parent_of("01IDEA", "01PARENT");
    parent_of("01TOP", "01PARENT");
    parent_of("01DEEP", "01IDEA");
    parent_of("01PARENT", "01ELSE");  // the parent is a sub-page itself
    parent_of("01GONE", "01PARENT");  // a child without a page keeps its row

    delete_doc(pool, project.id, "plan.md");

    EXPECT_FALSE(exists("plan.md"));
    EXPECT_EQ(log().front(), "pelko: delete plan.md");
    EXPECT_FALSE(page_path("01PARENT"));
    EXPECT_EQ(*page_path("01IDEA"), "idea.md");
    // The parent's own name was still taken when its sub-page of the same name moved.
    EXPECT_TRUE(std::regex_match(*page_path("01SAME"), std::regex("plan-[0-9a-z]{4}\\.md")));
    EXPECT_EQ(*page_path("01TOP"), "top.md");
    EXPECT_EQ(*page_path("01DEEP"), "_inline/deeper.md");
    // Six rows went in and two stay. Those of the three promoted pages go, and so does the deleted
    // page's own row under 01ELSE. The row of 01DEEP stays because it refers to 01IDEA by id,
    // which the move does not change.
    db::Result rows =
        query("select child_doc_id || '>' || parent_doc_id from doc_parent where project_id = $1 order by 1",
              {db::param(project.id)});
    // Stops the test here on a wrong count, before the lines below read rows that may not exist.
    ASSERT_EQ(rows.rows(), 2);
    EXPECT_EQ(rows.text(0, 0), "01DEEP>01IDEA");
    EXPECT_EQ(rows.text(1, 0), "01GONE>01PARENT");

    // A document outside the index is simply deleted; a folder is no document.
    test::write_file(root / "loose.md", "x");
    delete_doc(pool, project.id, "loose.md");
    EXPECT_FALSE(exists("loose.md"));
    fs::create_directories(root / "empty-dir");
    EXPECT_EQ(test::error_message([&] { delete_doc(pool, project.id, "empty-dir"); }), "Is a directory");
    EXPECT_TRUE(exists("empty-dir"));
}

// Writes to a project that is not a managed folder of its workspace, and writes through a
// link, are refused before anything on disk changes, the outside included.
TEST_F(Folders, NoWriteReachesAReferencedFolderOrPassesThroughALink) {
    const fs::path outside = test::temp_dir("wiki_outside");
    test::write_file(outside / "x.md", "---\nid: 01OUT\ntitle: Out\n---\n\nbody\n");
    test::write_file(outside / "sub/y.md", "y\n");
    // Inserted directly, with its root set to the outside folder, so that the mode is what stands
    // between a write and those files.
    const std::string referenced = scalar(
        "insert into projects (workspace_id, name, slug, mode, root_path) "
        "values ($1, 'Ref', 'ref', 'referenced', $2) returning id",
        {db::param(workspace.id), db::param(outside.string())});
    // Leads from the managed project to the same outside folder, so one set of checks at the end
    // covers both ways in.
    fs::create_directory_symlink(outside, root / "linked");
    const std::string before = test::read_file(outside / "x.md");

    using Op = std::function<void(const std::string& project_id, const std::string& rel)>;
    // Each write runs twice: with the referenced project and the path as listed, then with the
    // managed project and "linked/" put before the path. The listed paths exist outside, apart
    // from the new folder and the empty one, so a refusal cannot be mistaken for a missing file.
    const struct {
        const char* name;
        const char* rel;
        Op op;
    } writes[] = {
        {"move_doc", "x.md", [&](auto& p, auto& r) { move_doc(pool, p, r, "moved.md"); }},
        {"move_doc into", "x.md",
         [&](auto& p, auto&) {
             // Always lands in the fixture's managed project, whichever project the move is asked
             // for. On the second run the source is therefore a plain document, and only the
             // target passes through the link.
             put("here.md", "h\n");
             move_doc(pool, p, "here.md", "linked/here.md");
         }},
        {"create_folder", "sub/new", [&](auto& p, auto& r) { create_folder(pool, p, r); }},
        {"delete_folder", "sub", [&](auto& p, auto& r) { delete_folder(pool, p, r); }},
        {"delete_doc", "x.md", [&](auto& p, auto& r) { delete_doc(pool, p, r); }},
        {"set_archived", "x.md", [&](auto& p, auto& r) { set_archived(pool, p, r, true); }},
        {"set_folder_archived", "sub", [&](auto& p, auto& r) { set_folder_archived(pool, p, r, true); }},
        {"set_doc_appearance", "x.md", [&](auto& p, auto& r) { set_doc_appearance(pool, p, r, "star", {}); }},
        {"set_folder_appearance", "sub",
         [&](auto& p, auto& r) { set_folder_appearance(pool, p, r, "star", {}); }},
        {"change_doc_type", "x.md", [&](auto& p, auto& r) { change_doc_type(pool, p, r, "note"); }},
        {"write_type", "", [&](auto& p, auto&) { write_type(pool, p, "note", "Note", {}, {}, nullptr, ""); }},
    };
    for (const auto& w : writes) {
        EXPECT_EQ(test::error_message([&] { w.op(referenced, w.rel); }),
                  "this project is a referenced folder and is read-only")
            << w.name;
        const std::string linked = std::string("linked/") + w.rel;
        const std::string message = test::error_message([&] { w.op(project.id, linked); });
        // It ignores the path, so its second call has no link to pass through and its message says
        // nothing about one.
        if (std::string(w.name) == "write_type") continue;
        // Only the start is compared, because the path named differs by write: "move_doc into" is
        // listed with x.md but is refused for its target under linked/.
        EXPECT_TRUE(message.starts_with("invalid path: \"linked/")) << w.name << ": " << message;
    }
    // Checked after all the writes, so a write that was refused only after changing something
    // would still be caught here.
    EXPECT_EQ(test::read_file(outside / "x.md"), before);
    EXPECT_TRUE(fs::exists(outside / "sub/y.md"));
    EXPECT_FALSE(fs::exists(outside / "sub/new"));
    EXPECT_FALSE(fs::exists(outside / ".folder.yaml"));
    EXPECT_FALSE(fs::exists(outside / "sub/.folder.yaml"));
    EXPECT_FALSE(fs::exists(outside / ".pelko"));
    EXPECT_FALSE(fs::exists(outside / "here.md"));
    // The refused move must leave its source where it was.
    EXPECT_TRUE(exists("here.md"));
}

}  // namespace
}  // namespace pelko::wiki
