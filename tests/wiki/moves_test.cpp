/*
 * Drives move_doc and move_file against a real project and checks what they answer, what lies on
 * disk, what the log says and what the index rows hold. The rows of a table share one tree, so a
 * move made by one row is still in force for the next and for the checks after the loop. Log
 * entries come newest first, which is why the checks read them from the front.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/errors.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace moves_test {

namespace fs = std::filesystem;

constexpr const char* NO_PROJECT = "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

using Moves = test::WikiProject;

TEST_F(Moves, WhereAMoveLands) {
    put_doc("a.md", "01AAA", "A");
    put_doc("b.md", "01BBB", "B");
    put("README", "plain\n");
    put_doc("c.md", "01CCC", "C");
    put_doc("d.md", "01DDD", "D");
    fs::create_directories(root / "folder");
    // A null project stands for the fixture's own. The order matters: a.md goes to a suffixed name
    // because b.md is taken, and d.md has to be the last row that really moves.
    const struct {
        const char* project;
        const char* from;
        const char* to;
        const char* lands;  // a regular expression
    } cases[] = {
        // Equal after trimming: the project is not even resolved.
        {NO_PROJECT, "notes/a.md", "/notes/a.md/", "notes/a\\.md"},
        // Nothing to move: the source is answered and nothing happens.
        {nullptr, "missing.md", "elsewhere.md", "missing\\.md"},
        {nullptr, "folder", "moved-folder", "folder"},
        // A taken target gets one suffix before its extension, or at the end without one.
        {nullptr, "a.md", "b.md", "b-[0-9a-z]{4}\\.md"},
        {nullptr, "c.md", "README", "README-[0-9a-z]{4}"},
        // Missing parents are made.
        {nullptr, "d.md", "x/y/z/d.md", "x/y/z/d\\.md"},
    };
    // regex_match must cover the whole answer, so a plain "b.md" fails the row that expects a
    // suffix.
    for (const auto& c : cases) {
        const std::string lands = move_doc(pool, c.project ? c.project : project.id, c.from, c.to);
        EXPECT_TRUE(std::regex_match(lands, std::regex(c.lands))) << c.from << " -> " << lands;
    }
    EXPECT_TRUE(exists("folder"));
    EXPECT_FALSE(exists("moved-folder"));
    EXPECT_FALSE(exists("a.md"));
    // The document that already held the target name keeps its content; the newcomer is the one
    // renamed.
    EXPECT_EQ(read("b.md").find("01BBB") != std::string::npos, true);
    EXPECT_TRUE(exists("x/y/z/d.md"));
    EXPECT_EQ(log().front(), "pelko: move d.md -> x/y/z/d.md");
    EXPECT_EQ(*page_path("01DDD"), "x/y/z/d.md");

    // By now a.md is gone, yet a target of "//" still raises an error instead of answering the
    // source, so paths are checked before the source is looked for. Messages quote the path as
    // given, untrimmed.
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } refused[] = {
        {"a.md", "//", "path must not be empty: \"//\""},
        {"", "b.md", "path must not be empty: \"\""},
        {"../a.md", "b.md", "invalid path: \"../a.md\""},
        {"b.md", "x/../b.md", "invalid path: \"x/../b.md\""},
    };
    for (const auto& c : refused)
        EXPECT_EQ(test::error_message([&] { move_doc(pool, project.id, c.from, c.to); }), c.message)
            << c.from;
    // The two paths differ here, so the shortcut for equal paths does not apply and the unknown
    // project is reported.
    EXPECT_EQ(test::error_message([&] { move_file(pool, NO_PROJECT, "b.md", "c.md"); }),
              std::string("project not found: ") + NO_PROJECT);
}

TEST_F(Moves, ADocumentKeepsItsIdentityAndThePathLinksToItFollow) {
    put_doc("old/plan.md", "01PLAN", "Plan", "The plan.");
    put_doc("child.md", "01CHILD", "Child");
    put_doc("linker.md", "01LINK", "Linker", "See [[old/plan]] and [[old/plan|the plan]].");
    // The parent row and the bookmark refer to the document by its id, so both must survive the
    // change of path.
    query("insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, '01CHILD', '01PLAN')",
          {db::param(project.id)});
    set_bookmark(pool, project.id, "doc:01PLAN", true);

    EXPECT_EQ(move_doc(pool, project.id, "old/plan.md", "new/plan.md"), "new/plan.md");
    EXPECT_NE(read("new/plan.md").find("id: 01PLAN"), std::string::npos);
    EXPECT_EQ(*page_path("01PLAN"), "new/plan.md");
    EXPECT_EQ(scalar("select count(*) from files where project_id = $1 and rel_path = 'old/plan.md'",
                     {db::param(project.id)}),
              "0");
    EXPECT_EQ(scalar("select parent_doc_id from doc_parent where child_doc_id = '01CHILD'"), "01PLAN");
    EXPECT_EQ(list_tree_order(pool, project.id).at(0).item_key, "doc:01PLAN");
    EXPECT_NE(read("linker.md").find("[[new/plan]] and [[new/plan|the plan]]"), std::string::npos);
    // Rewriting the linker is an entry of its own, made after the move.
    EXPECT_EQ(log().at(0), "pelko: update linker.md");
    EXPECT_EQ(log().at(1), "pelko: move old/plan.md -> new/plan.md");
    EXPECT_EQ(tracked().find("old/plan.md"), std::string::npos);

    // A loose file moves the same way.
    put("assets/logo.svg", "<svg/>");
    EXPECT_EQ(move_file(pool, project.id, "assets/logo.svg", "img/logo.svg"), "img/logo.svg");
    EXPECT_EQ(log().at(0), "pelko: move assets/logo.svg -> img/logo.svg");
}

}  // namespace moves_test
}  // namespace pelko::wiki
