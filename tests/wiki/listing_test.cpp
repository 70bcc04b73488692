/*
 * Tests the wiki's read queries on rows inserted straight into Postgres, with no files on disk and
 * no indexer involved. A page is seeded as a files row plus a pages row, and collections, parents,
 * conflicts and links are added where a case needs them. The listing, search, backlink and
 * move-check functions then read those rows, and their results are compared down to order, key
 * order and duplicates.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "util/json.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

using nlohmann::ordered_json;

// Index rows seeded as the indexer leaves them, so each column of a listing can be set at will.
class Listing : public test::WikiProject {
protected:
    // Tests fill this by position, so the order of the members matters: inserting or moving one
    // shifts the values in the initialisers below. A db::Param left at its default is stored as
    // null.
    struct Page {
        std::string doc_id;
        std::string rel_path;
        db::Param title;
        // A Postgres array literal, cast to text[] on insert: {x,"y z"} holds the two aliases "x"
        // and "y z".
        std::string aliases = "{}";
        db::Param type;
        bool valid = true;
        bool archived = false;
        db::Param icon;
        db::Param icon_color;
        db::Param updated;
        db::Param last_commit;
        db::Param synced_commit;
        db::Param collection_id;
        std::string body;
    };

    // The files row comes first because the pages row needs its id. The commits go into files and
    // the rest into pages. The body is indexed with the 'simple' configuration, which lowercases
    // words but neither stems them nor drops stop words.
    void seed(const Page& page) {
        const std::string file_id = scalar(
            "insert into files (project_id, rel_path, content_hash, last_commit, synced_commit) "
            "values ($1, $2, 'h', $3, $4) returning id",
            {db::param(project.id), db::param(page.rel_path), page.last_commit, page.synced_commit});
        query(
            "insert into pages (file_id, project_id, doc_id, rel_path, title, aliases, type, valid, "
            "archived, "
            "icon, icon_color, doc_updated, collection_id, body_tsv) values ($1, $2, $3, $4, $5, $6::text[], "
            "$7, "
            "$8, $9, $10, $11, $12, $13, to_tsvector('simple', $14))",
            {db::param(file_id), db::param(project.id), db::param(page.doc_id), db::param(page.rel_path),
             page.title, db::param(page.aliases), page.type, db::param(page.valid), db::param(page.archived),
             page.icon, page.icon_color, page.updated, page.collection_id, db::param(page.body)});
    }
    std::string collection(const std::string& rel_path, const std::string& name) {
        return scalar(
            "insert into collections (project_id, rel_path, name, schema) values ($1, $2, $3, '{}') "
            "returning id",
            {db::param(project.id), db::param(rel_path), db::param(name)});
    }
    // A null dst is a broken link, and a null prop_key marks a link from the body rather than from
    // a property. The source is not checked, so a link may name a document without a page.
    void link(const std::string& src, const db::Param& dst, const std::string& context,
              const db::Param& prop_key) {
        query(
            "insert into links (project_id, src_doc_id, raw_target, dst_doc_id, context, prop_key) "
            "values ($1, $2, 't', $3, $4, $5)",
            {db::param(project.id), db::param(src), dst, db::param(context), prop_key});
    }
};

// The expected listing of a page seeded with nothing but its id and path; tests change only the
// keys that differ. Without any commits such a page counts as synced.
ordered_json entry(const std::string& doc_id, const std::string& rel_path) {
    return ordered_json{{"doc_id", doc_id},         {"rel_path", rel_path},
                        {"title", nullptr},         {"aliases", ordered_json::array()},
                        {"type", nullptr},          {"valid", true},
                        {"archived", false},        {"icon", nullptr},
                        {"icon_color", nullptr},    {"updated", nullptr},
                        {"synced", true},           {"conflicted", false},
                        {"collection_id", nullptr}, {"collection_name", nullptr},
                        {"owner_doc", nullptr}};
}

TEST_F(Listing, EveryKindOfPageIsListedWithAllFifteenKeys) {
    const std::string people = collection("people", "People");
    Page plain{"A",  "a.md", "Alpha", R"({x,"y z"})",         "note", false,
               true, "star", "red",   "2024-05-01T10:00:00Z", "c1",   "c1"};
    seed(plain);
    Page member{"M", "people/bob.md", "Bob"};
    // The collection id alone makes Bob a member; his path under people/ is not what the listing
    // goes by.
    member.collection_id = people;
    seed(member);
    seed(Page{"S", "_inline/child.md"});
    query("insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, 'S', 'A')",
          {db::param(project.id)});
    seed(Page{"C", "c.md"});
    // A conflict is tied to the path, not to the document id.
    query("insert into sync_conflicts (project_id, rel_path) values ($1, 'c.md')", {db::param(project.id)});
    seed(Page{"N", "n.md"});  // never committed nor pushed: both commits null
    Page pushed_earlier{"P", "p.md"};
    // The last commit is c2 but only c1 was synced, so this page is the one listed with synced
    // false. Page A has c1 in both and stays true.
    pushed_earlier.last_commit = "c2";
    pushed_earlier.synced_commit = "c1";
    seed(pushed_earlier);

    ordered_json a = entry("A", "a.md");
    a["title"] = "Alpha";
    a["aliases"] = {"x", "y z"};
    a["type"] = "note";
    a["valid"] = false;
    a["archived"] = true;
    a["icon"] = "star";
    a["icon_color"] = "red";
    a["updated"] = "2024-05-01T10:00:00Z";
    ordered_json sub = entry("S", "_inline/child.md");
    sub["owner_doc"] = "A";
    ordered_json conflicted = entry("C", "c.md");
    conflicted["conflicted"] = true;
    ordered_json unpushed = entry("P", "p.md");
    unpushed["synced"] = false;
    ordered_json bob = entry("M", "people/bob.md");
    bob["title"] = "Bob";
    bob["collection_id"] = people;
    bob["collection_name"] = "People";

    // The database's text order puts "_inline" after the letters.
    const ordered_json docs = json::array_of(list_docs(pool, project.id));
    std::vector<std::string> order;
    for (const auto& page : docs) order.push_back(page["rel_path"]);
    ASSERT_EQ(docs.size(), 5u);
    // Returns a copy, or a null value when the document is not in the list, so a missing page
    // fails the comparison instead of crashing the test.
    const auto find = [](const ordered_json& list, const std::string& doc_id) {
        for (const auto& page : list)
            if (page["doc_id"] == doc_id) return page;
        return ordered_json();
    };
    // Comparing dumps checks the order of the keys as well as their values.
    EXPECT_EQ(find(docs, "A").dump(), a.dump());
    EXPECT_EQ(find(docs, "S").dump(), sub.dump());
    EXPECT_EQ(find(docs, "C").dump(), conflicted.dump());
    EXPECT_EQ(find(docs, "N").dump(), entry("N", "n.md").dump());
    EXPECT_EQ(find(docs, "P").dump(), unpushed.dump());
    // A member is never a document of the sidebar, only something a link can name.
    EXPECT_TRUE(find(docs, "M").is_null());

    const ordered_json linkables = json::array_of(list_linkables(pool, project.id));
    // The five documents plus Bob, the member.
    ASSERT_EQ(linkables.size(), 6u);
    EXPECT_EQ(find(linkables, "M").dump(), bob.dump());
    EXPECT_EQ(find(linkables, "A").dump(), a.dump());

    // Both are in the database's order of paths.
    const std::string sorted_sql =
        "select rel_path from pages where project_id = $1 and collection_id is null order by rel_path";
    // The expected order is asked of the same database, so the test holds whatever collation that
    // database uses.
    db::Result expected = query(sorted_sql, {db::param(project.id)});
    for (int row = 0; row < expected.rows(); ++row) EXPECT_EQ(order.at(row), expected.text(row, 0));

    // A project id without rows gives an empty list, not an error.
    EXPECT_TRUE(list_docs(pool, "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01").empty());
    EXPECT_TRUE(list_linkables(pool, "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01").empty());
}

TEST_F(Listing, SearchReadsWebSearchSyntaxAndAnswersTheTwoHundredBest) {
    // The first two pages hold "red" and "apple" in opposite order, so the quoted phrase can tell
    // them apart.
    seed(Page{"1", "pie.md", {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "red apple pie"});
    seed(Page{"2", "apple.md", {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "apple red"});
    seed(Page{"3", "banana.md", {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "Banana split"});
    const struct {
        const char* query;
        // In the order the search must return them. "apple -pie" drops pie.md although it contains
        // apple, and "pie or banana" finds one word in each page, with banana.md first by path.
        std::vector<std::string> paths;
    } cases[] = {
        {"\"red apple\"", {"pie.md"}},
        {"apple -pie", {"apple.md"}},
        {"pie or banana", {"banana.md", "pie.md"}},
        {"  BANANA\t", {"banana.md"}},
        {"cherry", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search_doc_bodies(pool, project.id, c.query), c.paths) << c.query;

    // A blank query is answered before any statement: a pool that can give no connection
    // answers it all the same.
    db::Pool closed = db::connect(test::fresh_database_url("wiki_search_closed"));
    closed.close();
    // The ideographic space U+3000 counts as blank too, not only ASCII white space.
    EXPECT_TRUE(search_doc_bodies(closed, project.id, " \t\u3000 ").empty());
    // Shows that the closed pool does fail a real query; without this, the empty answer above
    // would not prove that no statement was run.
    EXPECT_NE(test::error_message([&] { search_doc_bodies(closed, project.id, "apple"); }), "<no error>");
}

TEST_F(Listing, SearchAnswersTheBestTwoHundredTiesByPathAndNeverAMember) {
    const std::string people = collection("people", "People");
    for (int i = 0; i < 205; ++i) {
        char name[16];
        // Three digits with leading zeros make text order equal number order; unpadded, d10.md
        // would sort before d2.md. The name takes 7 characters, so it fits the buffer.
        std::snprintf(name, sizeof name, "d%03d.md", i);
        seed(
            Page{"D" + std::to_string(i), name, {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "common"});
    }
    // Its path sorts after all the others, so only its higher rank can bring it to the front.
    seed(Page{
        "BEST", "zz-best.md", {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "common common common"});
    // Has the most hits of all and would come first if members were searched.
    Page member{
        "M", "people/a.md", {}, "{}", {}, true, false, {}, {}, {}, {}, {}, {}, "common common common common"};
    member.collection_id = people;
    seed(member);

    const std::vector<std::string> found = search_doc_bodies(pool, project.id, "common");
    ASSERT_EQ(found.size(), 200u);
    EXPECT_EQ(found.front(), "zz-best.md");
    EXPECT_EQ(found[1], "d000.md");
    // 206 pages match and 200 are returned: zz-best.md, then 199 ties by path, d000.md to d198.md.
    // The last six are cut off.
    EXPECT_EQ(found.back(), "d198.md");
}

TEST_F(Listing, BacklinksComeFromTheBodyFirstThenByPropertyKey) {
    seed(Page{"A", "a.md", "Alpha"});
    seed(Page{"B", "b.md", "Beta"});
    seed(Page{"C", "c.md"});
    seed(Page{"D", "d.md", "Delta"});
    // The links go in roughly opposite to the expected order, so insertion order cannot pass for
    // sorting.
    link("C", "A", "related: [[a]]", "related");
    link("D", "A", "owner: [[a]]", "owner");
    link("B", "A", "see [[a]] and [[a]]", {});
    link("B", "A", "see [[a]] and [[a]]", {});
    link("A", "A", "myself [[a]]", {});
    link("GONE", "A", "a source without a page", {});
    link("B", {}, "a broken [[nowhere]]", {});
    link("B", "D", "[[d]]", {});

    ordered_json backlinks = json::array_of(list_backlinks(pool, project.id, "A"));
    // Body links come first, by path, and the repeated link from B stays as two rows. Then "owner"
    // precedes "related", which puts d.md before c.md. The link from GONE is missing because it
    // has no page to show.
    const ordered_json expected = ordered_json::array({
        {{"src_doc_id", "A"},
         {"src_title", "Alpha"},
         {"rel_path", "a.md"},
         {"context", "myself [[a]]"},
         {"prop_key", nullptr}},
        {{"src_doc_id", "B"},
         {"src_title", "Beta"},
         {"rel_path", "b.md"},
         {"context", "see [[a]] and [[a]]"},
         {"prop_key", nullptr}},
        {{"src_doc_id", "B"},
         {"src_title", "Beta"},
         {"rel_path", "b.md"},
         {"context", "see [[a]] and [[a]]"},
         {"prop_key", nullptr}},
        {{"src_doc_id", "D"},
         {"src_title", "Delta"},
         {"rel_path", "d.md"},
         {"context", "owner: [[a]]"},
         {"prop_key", "owner"}},
        {{"src_doc_id", "C"},
         {"src_title", nullptr},
         {"rel_path", "c.md"},
         {"context", "related: [[a]]"},
         {"prop_key", "related"}},
    });
    EXPECT_EQ(backlinks.dump(), expected.dump());
    EXPECT_TRUE(list_backlinks(pool, project.id, "nobody").empty());

    // The counts before a move: broken links leave nothing to warn about; links are counted
    // as rows, a double link twice, a link to itself on both sides, and a link whose source has
    // no page as well.
    const struct {
        const char* rel_path;
        // b.md has 3: two links to A and one to D, without the broken one. a.md has only the link
        // to itself.
        std::int64_t outgoing;
        // a.md has 6: one each from C, D, A and GONE, and two from B. That is one more than
        // list_backlinks returns, which leaves GONE out.
        std::int64_t backlinks;
    } counts[] = {{"b.md", 3, 0}, {"a.md", 1, 6}, {"d.md", 1, 1}, {"/a.md", 0, 0}, {"missing.md", 0, 0}};
    for (const auto& c : counts) {
        // The path must match the stored one exactly: "/a.md" finds nothing, and an unknown path
        // gives zeros rather than an error.
        const MoveLinkWarn warn = doc_move_precheck(pool, project.id, c.rel_path);
        EXPECT_EQ(warn.outgoing, c.outgoing) << c.rel_path;
        EXPECT_EQ(warn.backlinks, c.backlinks) << c.rel_path;
    }
}

}  // namespace
}  // namespace pelko::wiki
