/*
 * Promotes collection records to standalone documents through the command interface and checks the
 * outcome in the file tree, the git log and the database. Set-up creates the collection addressed
 * as "tasks" and gives it a schema; a test then adds records, promotes them and reads back front
 * matter, pages, links or parents. Records go in through commands, while plain documents are
 * written to disk and handed to the watcher. The fixture's state is shared by these helpers, so a
 * promotion in one step is visible to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// A braced list of name and value pairs becomes an object, and the outer list of two objects stays
// an array. The same array goes in as the schema's fields and is later expected back unchanged
// under props.
const Json FIELDS = {{{"name", "Client"}, {"type", "string"}}, {{"name", "Due"}, {"type", "date"}}};

class Promotion : public test::CollectionWorld {
protected:
    // The base set-up runs first, and the collection must exist before its schema is replaced,
    // because the second command addresses it by collRel. Created as "Tasks", it is addressed as
    // "tasks".
    void SetUp() override {
        CollectionWorld::SetUp();
        ok("create_collection", args({{"name", "Tasks"}}));
        ok("update_collection_schema", coll({{"schema", {{"name", "Tasks"}, {"fields", FIELDS}}}}));
    }

    // Overwrites whatever collRel the caller passes, so a case aimed at another collection has to
    // call args directly.
    Json coll(Json extra = Json::object()) const {
        extra["collRel"] = "tasks";
        return args(std::move(extra));
    }

    // Takes two commands, because create_record hands out the id that write_record then needs.
    // Without a title the key is left out of the request instead of being sent as null.
    std::string record(const Json& data, const std::optional<std::string>& title = std::nullopt,
                       const std::string& body = "") {
        std::string id = ok("create_record", coll())["rec_id"];
        Json write = coll({{"recId", id}, {"data", data}, {"body", body}});
        if (title) write["title"] = *title;
        ok("write_record", write);
        return id;
    }

    // A plain document committed and indexed as the watcher would.
    void put_doc(const std::string& rel_path, const std::string& text) {
        fs::create_directories((root / rel_path).parent_path());
        // The unnamed stream closes at the end of this statement, so the bytes are on disk before
        // the watcher is told of the change. The watcher's path starts at the workspace, hence the
        // "p/" in front.
        std::ofstream(root / rel_path, std::ios::binary) << text;
        watcher::process_change(pool, workspace, identity::current_user(pool).value(), "p/" + rel_path);
    }

    Json frontmatter(const std::string& rel_path) const {
        return wiki::frontmatter_value(read(rel_path)).value();
    }

    // The optional lets a null collection_id, a page outside any collection, be told from an id.
    std::optional<std::string> page_collection(const std::string& doc_id) {
        return db::Lease(pool.acquire())
            ->exec(R"(select collection_id from pages where project_id = $1 and doc_id = $2)",
                   {db::param(project.id), db::param(doc_id)})
            .get(0, 0);
    }
};

TEST_F(Promotion, RecordBecomesADocumentNamedAfterItsTitleInTheChosenFolder) {
    std::string id = record({{"Client", "Acme"}, {"Due", "2025-01-31"}}, "Q3 plan", "The plan.");
    // "Q3 plan" and "Q3 plan!" both reduce to the file name q3-plan, which sets up the clash in
    // the notes folder further down.
    std::string twin = record({{"Client", "Beta"}}, "Q3 plan!");
    // Indexed while the target is still a record, so the later query shows that the link survives
    // the promotion.
    put_doc("ref.md", "---\nid: 01REFDOC\ntype: doc\ntitle: Ref\n---\n\nSee [[Q3 plan]].\n");

    ipc::Answer answer = call("promote_member_to_doc", coll({{"recId", id}, {"destDir", "notes"}}));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "notes/q3-plan.md");
    Json front = frontmatter("notes/q3-plan.md");
    EXPECT_EQ(front["id"], id);
    EXPECT_EQ(front["type"], "doc");
    EXPECT_EQ(front["title"], "Q3 plan");
    // The document carries the field definitions itself under props, since it no longer has a
    // collection to supply them; the values stay top-level keys.
    EXPECT_EQ(front["props"], FIELDS);
    EXPECT_EQ(front["Client"], "Acme");
    EXPECT_EQ(front["created"], front["updated"]);
    EXPECT_EQ(wiki::split_body(read("notes/q3-plan.md")), "The plan.");
    EXPECT_FALSE(fs::exists(root / "tasks/records/q3-plan.md"));
    EXPECT_EQ(log()[0], "pelko: move tasks/records/q3-plan.md -> notes/q3-plan.md");
    // The page keeps its id and merely loses its collection, so the list below holds just the
    // twin.
    EXPECT_EQ(page_collection(id), std::nullopt);
    EXPECT_EQ(ok("list_records", coll()).size(), 1u);
    // The link to the record now leads to the document.
    EXPECT_EQ(db::Lease(pool.acquire())
                  ->exec(R"(select dst_doc_id from links where project_id = $1 and src_doc_id = '01REFDOC')",
                         {db::param(project.id)})
                  .text(0, 0),
              id);

    // The name is taken now: the twin gets a suffix.
    std::string second = ok("promote_member_to_doc", coll({{"recId", twin}, {"destDir", "notes"}}));
    // The suffix varies between runs, so a pattern is matched: notes/q3-plan-7k2m.md would pass.
    EXPECT_TRUE(std::regex_match(second, std::regex("notes/q3-plan-[0-9a-z]{4}\\.md"))) << second;

    EXPECT_EQ(fails("promote_member_to_doc", coll({{"recId", id}, {"destDir", "notes"}})),
              "record " + id + " is no longer in this collection (moved or promoted)");
}

TEST_F(Promotion, DocumentIsTitledByTheFirstTextValueOrLeftUntitled) {
    // Both values are strings, so their order matters: Client comes before Due, which yields
    // "Acme" and acme.md, not the date.
    std::string acme = record({{"Client", "Acme"}, {"Due", "2025-01-31"}});
    // The number 3 is no text, so this record offers nothing to name it by. The file and the
    // answer then say "untitled", while the title in the front matter stays empty.
    std::string nothing = record({{"Due", 3}});
    // Archived beforehand so that the last check can show the flag being dropped on promotion.
    ok("set_record_archived", coll({{"recId", nothing}, {"archived", true}}));

    EXPECT_EQ(ok("promote_member_to_doc", coll({{"recId", acme}, {"destDir", ""}})), "acme.md");
    EXPECT_EQ(frontmatter("acme.md")["title"], "Acme");

    Json subdoc = ok("promote_member_to_subdoc", coll({{"recId", nothing}, {"ownerDoc", "01OWNER"}}));
    EXPECT_EQ(subdoc,
              (Json{{"rel_path", "_inline/untitled.md"}, {"title", "untitled"}, {"doc_id", nothing}}));
    Json front = frontmatter("_inline/untitled.md");
    EXPECT_EQ(front["title"], "");
    EXPECT_FALSE(front.contains("archived"));
}

TEST_F(Promotion, SubdocumentsRecordTheirOwnerAsParent) {
    std::string a = record({}, "First");
    std::string b = record({}, "Second");
    for (const std::string& id : {a, b}) {
        ok("promote_member_to_subdoc", coll({{"recId", id}, {"ownerDoc", "01OWNER"}}));
    }
    EXPECT_TRUE(fs::exists(root / "_inline/first.md"));
    EXPECT_TRUE(fs::exists(root / "_inline/second.md"));
    db::Result parents =
        db::Lease(pool.acquire())
            ->exec(
                R"(select child_doc_id, parent_doc_id from doc_parent where project_id = $1 order by child_doc_id)",
                {db::param(project.id)});
    ASSERT_EQ(parents.rows(), 2);
    // The ids are not known in advance, so min and max work out which child the query's ordering
    // puts first.
    EXPECT_EQ(parents.text(0, 0), std::min(a, b));
    EXPECT_EQ(parents.text(1, 0), std::max(a, b));
    EXPECT_EQ(parents.text(0, 1), "01OWNER");
    EXPECT_EQ(parents.text(1, 1), "01OWNER");
}

TEST_F(Promotion, RefusedPromotionsChangeNothing) {
    std::string id = record({{"Client", "Acme"}}, "Plan");
    // Taken after the record exists and compared once at the end, so a write by any refused call
    // in between would show.
    const Strings before = tree();
    const std::size_t commits = log().size();
    struct Case {
        std::string command;
        Json arguments;
        std::string message;
    };
    // Each case spoils one argument of an otherwise valid request. "a/../x" is refused even though
    // it would resolve to a folder inside the project.
    const std::vector<Case> cases = {
        {"promote_member_to_doc",
         {{"collRel", "tasks"}, {"recId", id}, {"destDir", "a/../x"}},
         "invalid path: \"a/../x\""},
        {"promote_member_to_doc",
         {{"collRel", "/"}, {"recId", id}, {"destDir", ""}},
         "path must not be empty: \"/\""},
        {"promote_member_to_doc",
         {{"collRel", "tasks"}, {"recId", "a/b"}, {"destDir", ""}},
         "invalid name: \"a/b\""},
        {"promote_member_to_subdoc",
         {{"collRel", "tasks"}, {"recId", id}, {"ownerDoc", "/"}},
         "path must not be empty: \"/\""},
        {"promote_member_to_doc",
         {{"collRel", "other"}, {"recId", id}, {"destDir", ""}},
         "collection not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(fails(c.command, args(c.arguments)), c.message);
    }
    // A folder that is a link leads out of the project: nothing is written through it.
    const fs::path outside = test::temp_dir("promote-outside");
    fs::create_directory_symlink(outside, root / "linked");
    EXPECT_NE(
        fails("promote_member_to_doc", coll({{"recId", id}, {"destDir", "linked/notes"}})).find("linked"),
        std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself, not the folder it points to; left in place, it would make the final
    // tree differ from the snapshot.
    fs::remove(root / "linked");

    // Comes last because the mode stays set for the rest of the test. The request that follows is
    // otherwise valid, so the mode alone explains its refusal.
    db::Lease(pool.acquire())
        ->exec(R"(update projects set mode = 'referenced' where id = $1)", {db::param(project.id)});
    EXPECT_EQ(fails("promote_member_to_doc", coll({{"recId", id}, {"destDir", ""}})),
              "this project is a referenced folder: its collections are read-only");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(log().size(), commits);
}

}  // namespace
}  // namespace pelko
