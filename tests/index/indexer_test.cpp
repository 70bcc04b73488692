/*
 * Drives the indexer against a fresh PostgreSQL database and a temporary folder, then compares
 * whole result rows with hand-written ones. A test writes files into the folder, hands them to the
 * index functions one at a time or as a list of committed changes, and reads the tables back as
 * JSON in a fixed order. Row ids and link times are left out of those rows, so tests that care
 * whether a row was updated in place or replaced read its id separately. Order matters throughout:
 * a schema has to be indexed before its views, and a link finds its target only once a page
 * answers to that name. The later tests cover texts PostgreSQL refuses, very large bodies, commits
 * of many files, a concurrent transaction and failures halfway through a file.
 */
#include "index/indexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "index/reindex.hpp"
#include "index/watcher.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

using json::Json;

// Index calls pass this one value as their commit, so rows written by different calls still
// compare equal in that column.
const std::string COMMIT(40, 'c');

// A managed project with its own folder on disk, in a fresh database; files are written to the
// folder and indexed from there, and the index tables are read back as JSON rows.
class Indexer : public ::testing::Test {
protected:
    // Builds the state each test starts from. The workspace's stored root_path is not the folder
    // the tests write to: index calls receive the real folder through `root`, and tests that go
    // through the workspace functions put it into the root_path of a project copy.
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("indexer"));
        root = test::temp_dir("indexer");
        db::Lease connection = pool.acquire();
        std::string workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('W', '/nowhere/w') returning id)")
                .text(0, 0);
        std::string project_id =
            connection
                ->exec(
                    R"(insert into projects (workspace_id, name, slug) values ($1, 'P', 'p') returning id)",
                    {db::param(workspace_id)})
                .text(0, 0);
        // Has to agree with the row inserted above, because the index functions work from this
        // struct while the helper queries filter by its id.
        project = workspace::Project{project_id,   workspace_id, "P", "p", workspace::ProjectMode::Managed,
                                     std::nullopt, std::nullopt};
    }

    // Replaces the whole file. Binary mode keeps line ends, NUL and Latin-1 bytes as given, which
    // the content hashes depend on, and the stream closes on return, so a read right afterwards
    // sees everything.
    void write(const std::string& rel_path, std::string_view bytes) {
        std::filesystem::path path = root / rel_path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // A path that cannot be opened gives an empty string and no error, so a mistyped path would be
    // indexed as an empty file.
    std::string read(const std::string& rel_path) {
        std::ifstream in(root / rel_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Indexes the file as it stands on disk, as the change path does right after its commit.
    watcher::IndexedFile index(const std::string& rel_path) {
        // The text is passed in, while `root` lets the indexer look for schema files on disk. That
        // is why several tests write a schema without indexing it: its presence on disk and its
        // row in the database count separately.
        return watcher::index_file_at(pool, project, root, rel_path, read(rel_path), COMMIT);
    }

    void write_and_index(const std::string& rel_path, std::string_view bytes) {
        write(rel_path, bytes);
        index(rel_path);
    }

    // Every query given here takes the project id as its only parameter and returns one row with
    // one text cell holding a JSON array. The connection goes back to the pool on return, so a
    // test can call this between index calls.
    Json select_json(std::string_view sql) {
        db::Lease connection = pool.acquire();
        return Json::parse(connection->exec(sql, {db::param(project.id)}).text(0, 0));
    }

    // Every column of the project's pages rows but the row id and update time; the file and the
    // collection are named by their paths.
    Json pages() {
        // The coalesce turns the null that json_agg gives for no rows into an empty array. The
        // left join keeps pages that belong to no collection, with null in that column. Collation
        // "C" sorts by byte whatever the database's locale: "notes/plan.md" comes before
        // "notes/plan/_inline/..." because '.' is 0x2E and '/' is 0x2F, and the expected arrays
        // are written in that order.
        return select_json(
            R"(select coalesce(json_agg(r order by r.rel_path collate "C"), '[]'::json)::text from (select p.rel_path, p.doc_id, f.rel_path as file, p.title, p.aliases, p.type, p.archived, p.valid, p.validation_errors, p.icon, p.icon_color, p.doc_updated, c.rel_path as collection, p.prop_data, p.body_tsv::text as body_tsv from pages p join files f on f.id = p.file_id left join collections c on c.id = p.collection_id where p.project_id = $1) r)");
    }

    Json collections() {
        return select_json(
            R"(select coalesce(json_agg(r order by r.rel_path collate "C"), '[]'::json)::text from (select rel_path, name, schema, valid, validation_errors, owner_doc, archived from collections where project_id = $1) r)");
    }

    Json views() {
        // Views carry no project id of their own in this query; the join to their collection both
        // limits them to the project and names the collection by its path.
        return select_json(
            R"(select coalesce(json_agg(r order by r.rel_path collate "C"), '[]'::json)::text from (select c.rel_path as collection, v.rel_path, v.name, v.type, v.config from views v join collections c on c.id = v.collection_id where c.project_id = $1) r)");
    }

    // Links in the order they were written: by source document, then insertion.
    Json links() {
        // The order within one document rests on created_at rising from link to link; equal times
        // would leave it open. The column has to be in the inner select for the sort to use it, so
        // callers drop it through without_times before comparing.
        return select_json(
            R"(select coalesce(json_agg(r order by r.src_doc_id collate "C", r.created_at), '[]'::json)::text from (select src_doc_id, raw_target, dst_doc_id, context, prop_key, created_at from links where project_id = $1) r)");
    }

    // Works on its own copy. The times differ from run to run, so no expected row could name them.
    static Json without_times(Json rows) {
        for (Json& row : rows) row.erase("created_at");
        return rows;
    }

    // The search vector that the 'simple' configuration makes of a body.
    std::string tsv(const std::string& body) {
        // Expected vectors come from the same database that made the stored ones, so a comparison
        // shows which text was indexed without spelling out lexemes and positions. An empty body
        // gives an empty string.
        db::Lease connection = pool.acquire();
        return connection->exec(R"(select to_tsvector('simple', $1)::text)", {db::param(body)}).text(0, 0);
    }

    Json page_at(const std::string& rel_path) {
        for (const Json& row : pages())
            if (row["rel_path"] == rel_path) return row;
        // This recorded failure is what tells a page that has no row from a page whose column is
        // null. The empty object returned after it only lets the caller's expression finish.
        ADD_FAILURE() << "no pages row at " << rel_path;
        return Json::object();
    }

    // Tests compare this id before and after an index call: the same id means the row was updated
    // in place, a new one means it was deleted and inserted again. The document must have a row
    // when this is called.
    std::string page_row_id(const std::string& doc_id) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select id from pages where project_id = $1 and doc_id = $2)",
                   {db::param(project.id), db::param(doc_id)})
            .text(0, 0);
    }

    // Same use as page_row_id, for a collection found by its folder.
    std::string collection_row_id(const std::string& folder) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select id from collections where project_id = $1 and rel_path = $2)",
                   {db::param(project.id), db::param(folder)})
            .text(0, 0);
    }

    db::Pool pool;
    // Stands for the project's folder on disk; every relative path in the tests is resolved
    // against it.
    std::filesystem::path root;
    workspace::Project project;
};

// A page row as the tests expect it, with the defaults of a document that sets nothing.
Json page(std::string rel_path, std::string doc_id, Json fields) {
    // There is no default for body_tsv, so a test comparing whole rows has to state it; leaving it
    // out shows up as a difference, not as a match.
    Json row = {{"rel_path", rel_path},
                {"doc_id", doc_id},
                {"file", rel_path},
                {"title", nullptr},
                {"aliases", Json::array()},
                {"type", nullptr},
                {"archived", false},
                {"valid", true},
                {"validation_errors", Json::array()},
                {"icon", nullptr},
                {"icon_color", nullptr},
                {"doc_updated", nullptr},
                {"collection", nullptr},
                {"prop_data", Json::object()}};
    // Replaces whole values by key and does not merge nested objects, so a prop_data given by a
    // test is the complete expected object.
    row.update(fields);
    return row;
}

// The target id is JSON so that nullptr can stand for a link no page answers. A null prop_key
// means the link was found in the body; otherwise it names the front matter key that held it.
// There is no created_at, so these rows compare only with the output of without_times.
Json link(std::string src, std::string target, Json dst, std::string context, Json prop_key = nullptr) {
    return {{"src_doc_id", src},
            {"raw_target", target},
            {"dst_doc_id", dst},
            {"context", context},
            {"prop_key", prop_key}};
}

// ---- The fixture project ----

constexpr std::string_view TASKS_SCHEMA = R"(name: Tasks
fields:
  - name: status
    type: select
    options:
      - value: open
      - value: closed
  - name: estimate
    type: number
)";

// The field called "title" is a reserved name, so this schema is stored with valid false and one
// error. An invalid schema still works as a collection: the idea record below is attached to it.
constexpr std::string_view IDEAS_SCHEMA = R"(name: Ideas
owner_doc: 01PLAN
archived: true
fields:
  - name: title
    type: string
)";

// Archived as a document, and still the target that the links to Budget resolve to.
constexpr std::string_view BUDGET = R"(---
id: 01BUDGET
title: Budget
archived: true
---

Money for the year.
)";

// Covers the rules for an ordinary document. The title keeps its outer spaces, `updated` fills
// doc_updated, and of the remaining keys only status, related and owners reach prop_data; created
// and props appear nowhere in the row. In the body, the target is the part before the bar, outer
// spaces are trimmed from it, and the link inside the code fence is not indexed.
constexpr std::string_view PLAN = R"(---
id: 01PLAN
title: "  Plan  "
type: note
aliases:
  - Roadmap
icon: rocket
icon_color: blue
created: 2024-01-01T00:00:00Z
updated: 2024-02-01T00:00:00Z
status: open
related: "[[Budget]] and [[Nowhere]]"
owners:
  - "[[Budget]]"
props:
  - name: status
---

  See [[Budget|money]] and [[ plan ]]  
```text
[[Hidden]]
```
After the fence [[Roadmap]].
)";

// Written so that the record rules and the document rules give different rows. As a record of
// tasks the title is trimmed, the blank icon becomes null, and type, aliases and updated are not
// stored; as a plain document all of them are kept as written. The relink test uses the same text
// to tell the two apart.
constexpr std::string_view TASK_ONE = R"(---
id: 01T1
title: "  Write report  "
icon: " "
icon_color: red
type: task
aliases: [Report]
updated: 2024-03-01
created: 2024-03-01
archived: true
status: open
estimate: 3
---

Report on [[Plan]].
)";

// The quoted "true" is a string, not a boolean, so the row's archived stays false. The status is
// not one of the schema's options: the value is still stored in prop_data, the row is marked
// invalid, and its validation_errors list stays empty.
constexpr std::string_view TASK_TWO = R"(---
id: 01T2
title: Second
archived: "true"
status: bogus
---
)";

constexpr std::string_view IDEA = R"(---
id: 01IDEA
title: Idea
---
An idea.
)";

// The non-UTF-8 document: its title and body hold Latin-1 bytes.
constexpr std::string_view LATIN1 = "---\nid: 01LATIN\ntitle: Caf\xE9\n---\n\nCr\xE8me [[Budget]]\n";
// The digest of the raw bytes, not of the text after its Latin-1 bytes were replaced. Being a
// literal, it also notices a change in hash_content itself, which comparing the function with its
// own result cannot.
constexpr std::string_view LATIN1_SHA256 = "4e7887e926691a6a32afe51f9d330f90efd1f1ec9446d6b035fb0174b3570d0a";

TEST_F(Indexer, FixtureProjectIndexesIntoExactlyTheRowsOfEachKind) {
    struct File {
        std::string rel_path;
        // A view carries its own length, so the image's two trailing NUL bytes are written and
        // hashed with the rest; a plain C string would end at the first of them.
        std::string_view bytes;
    };
    // Schemas first, then documents in the order their links need, then views and the rest.
    const std::vector<File> files = {
        {"tasks/_collection.yaml", TASKS_SCHEMA},
        {"notes/plan/_inline/ideas/_collection.yaml", IDEAS_SCHEMA},
        {"notes/budget.md", BUDGET},
        {"notes/plan.md", PLAN},
        {"tasks/records/t1.md", TASK_ONE},
        {"tasks/records/t2.md", TASK_TWO},
        {"tasks/records/sub/deep.md", "---\nid: 01DEEP\n---\nDeep.\n"},
        {"notes/plan/_inline/ideas/records/i1.md", IDEA},
        {"tasks/_views/board.yaml", "name: Board\ntype: kanban\ngroup_by: status\n"},
        {"tasks/_views/all.yml", "filter: []\n"},
        {"notes/broken.md", "---\nid: 01BROKEN\ntitle: [unclosed\n---\nBody [[Budget]]\n"},
        {"notes/wrong-type.md", "---\nid: 01WRONG\narchived: yes\n---\nBody [[Budget]]\n"},
        {"notes/bare.md", "No front matter [[Budget]]\n"},
        {"notes/latin1.md", LATIN1},
        {"image.png", std::string_view("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"AGENTS.md", "---\nid: 01AGENTS\n---\n"},
        {".pelko/settings.md", "---\nid: 01SETTINGS\n---\n"},
        {"notes/a.MD", "---\nid: 01UPPER\n---\n"},
    };
    // Each file is checked right after its own call: the returned value has to equal what a fresh
    // read of the files row gives, and the hash has to be that of the bytes as written.
    for (const File& file : files) {
        write(file.rel_path, file.bytes);
        watcher::IndexedFile indexed = index(file.rel_path);
        EXPECT_EQ(indexed, watcher::get_indexed_file(pool, project.id, file.rel_path)) << file.rel_path;
        EXPECT_EQ(indexed, (watcher::IndexedFile{project.id, file.rel_path, watcher::hash_content(file.bytes),
                                                 COMMIT, false, std::nullopt, false}))
            << file.rel_path;
    }
    // Every file gets a files row, also those that yield nothing else: the image, AGENTS.md, the
    // settings file, the upper-case .MD name, and the notes with broken, wrongly typed or absent
    // front matter. None of them may show up in the pages or links expected below.
    EXPECT_EQ(watcher::list_files(pool, project.id).size(), files.size());
    EXPECT_EQ(watcher::get_indexed_file(pool, project.id, "notes/latin1.md")->content_hash, LATIN1_SHA256);

    // Records are the files directly inside a collection's records folder. deep.md lies one folder
    // further down, so it is indexed as an ordinary document with a null collection. For the
    // Latin-1 file, each byte that is not valid UTF-8 becomes one U+FFFD in both title and body.
    Json expected_pages = Json::array({
        page("notes/budget.md", "01BUDGET",
             {{"title", "Budget"}, {"archived", true}, {"body_tsv", tsv("Money for the year.\n")}}),
        page("notes/latin1.md", "01LATIN",
             {{"title", "Caf\xEF\xBF\xBD"}, {"body_tsv", tsv("Cr\xEF\xBF\xBDme [[Budget]]\n")}}),
        page("notes/plan.md", "01PLAN",
             {{"title", "  Plan  "},
              {"aliases", {"Roadmap"}},
              {"type", "note"},
              {"icon", "rocket"},
              {"icon_color", "blue"},
              {"doc_updated", "2024-02-01T00:00:00Z"},
              {"prop_data",
               {{"owners", {"[[Budget]]"}}, {"related", "[[Budget]] and [[Nowhere]]"}, {"status", "open"}}},
              {"body_tsv", tsv("  See [[Budget|money]] and [[ plan ]]  \n```text\n[[Hidden]]\n```\n"
                               "After the fence [[Roadmap]].\n")}}),
        page(
            "notes/plan/_inline/ideas/records/i1.md", "01IDEA",
            {{"title", "Idea"}, {"collection", "notes/plan/_inline/ideas"}, {"body_tsv", tsv("An idea.\n")}}),
        page("tasks/records/sub/deep.md", "01DEEP", {{"body_tsv", tsv("Deep.\n")}}),
        page("tasks/records/t1.md", "01T1",
             {{"title", "Write report"},
              {"icon_color", "red"},
              {"archived", true},
              {"collection", "tasks"},
              {"prop_data", {{"estimate", 3}, {"status", "open"}}},
              {"body_tsv", tsv("Report on [[Plan]].\n")}}),
        page("tasks/records/t2.md", "01T2",
             {{"title", "Second"},
              {"valid", false},
              {"collection", "tasks"},
              {"prop_data", {{"status", "bogus"}}},
              {"body_tsv", tsv("")}}),
    });
    EXPECT_EQ(pages(), expected_pages);

    // The schema column holds the parsed file whole, including the keys that also fill columns of
    // their own, such as name, owner_doc and archived.
    Json expected_collections = Json::array({
        {{"rel_path", "notes/plan/_inline/ideas"},
         {"name", "Ideas"},
         {"schema",
          {{"name", "Ideas"},
           {"owner_doc", "01PLAN"},
           {"archived", true},
           {"fields", {{{"name", "title"}, {"type", "string"}}}}}},
         {"valid", false},
         {"validation_errors", {"title: reserved name (cannot be a field)"}},
         {"owner_doc", "01PLAN"},
         {"archived", true}},
        {{"rel_path", "tasks"},
         {"name", "Tasks"},
         {"schema",
          {{"name", "Tasks"},
           {"fields",
            {{{"name", "status"},
              {"type", "select"},
              {"options", {{{"value", "open"}}, {{"value", "closed"}}}}},
             {{"name", "estimate"}, {"type", "number"}}}}}},
         {"valid", true},
         {"validation_errors", Json::array()},
         {"owner_doc", nullptr},
         {"archived", false}},
    });
    EXPECT_EQ(collections(), expected_collections);

    // all.yml sets neither name nor type, so its name falls back to its path and its type to
    // "table"; the config column still holds only what the file says.
    Json expected_views = Json::array({
        {{"collection", "tasks"},
         {"rel_path", "tasks/_views/all.yml"},
         {"name", "tasks/_views/all.yml"},
         {"type", "table"},
         {"config", {{"filter", Json::array()}}}},
        {{"collection", "tasks"},
         {"rel_path", "tasks/_views/board.yaml"},
         {"name", "Board"},
         {"type", "kanban"},
         {"config", {{"name", "Board"}, {"type", "kanban"}, {"group_by", "status"}}}},
    });
    EXPECT_EQ(views(), expected_views);

    // A body link's context is its whole line with the outer spaces trimmed and the markup kept,
    // so both links on this line share one context.
    const std::string plan_line = "See [[Budget|money]] and [[ plan ]]";
    // Within a document the body links come first and the property links follow by key name:
    // owners before related, although the file lists related first. One property string with two
    // links gives two rows with the same context, and the one no page answers keeps a null target.
    Json expected_links = Json::array({
        link("01LATIN", "Budget", "01BUDGET", "Cr\xEF\xBF\xBDme [[Budget]]"),
        link("01PLAN", "Budget", "01BUDGET", plan_line),
        link("01PLAN", "plan", "01PLAN", plan_line),
        link("01PLAN", "Roadmap", "01PLAN", "After the fence [[Roadmap]]."),
        link("01PLAN", "Budget", "01BUDGET", "owners: [[Budget]]", "owners"),
        link("01PLAN", "Budget", "01BUDGET", "related: [[Budget]] and [[Nowhere]]", "related"),
        link("01PLAN", "Nowhere", nullptr, "related: [[Budget]] and [[Nowhere]]", "related"),
        link("01T1", "Plan", "01PLAN", "Report on [[Plan]]."),
    });
    EXPECT_EQ(without_times(links()), expected_links);
}

TEST_F(Indexer, IndexingAnUnchangedFileAgainWritesTheSameRows) {
    write("tasks/_collection.yaml", TASKS_SCHEMA);
    write("notes/budget.md", BUDGET);
    write("notes/plan.md", PLAN);
    write("tasks/records/t1.md", TASK_ONE);
    write("tasks/_views/board.yaml", "name: Board\n");
    const std::vector<std::string> order = {"tasks/_collection.yaml", "notes/budget.md", "notes/plan.md",
                                            "tasks/records/t1.md", "tasks/_views/board.yaml"};
    std::vector<watcher::IndexedFile> first;
    for (const auto& rel_path : order) first.push_back(index(rel_path));
    // Taken as one value so that a single comparison covers all four tables. Link times are
    // dropped, as indexing again may write the link rows anew.
    Json before = Json::array({pages(), collections(), views(), without_times(links())});
    // The snapshot holds no row ids, so these are kept apart; without them a delete followed by an
    // insert would look the same as an update.
    std::string plan_row = page_row_id("01PLAN");
    std::string tasks_row = collection_row_id("tasks");

    std::vector<watcher::IndexedFile> second;
    for (const auto& rel_path : order) second.push_back(index(rel_path));
    EXPECT_EQ(second, first);
    EXPECT_EQ(Json::array({pages(), collections(), views(), without_times(links())}), before);
    EXPECT_EQ(page_row_id("01PLAN"), plan_row);
    EXPECT_EQ(collection_row_id("tasks"), tasks_row);
}

// ---- Pages: the upsert by document id ----

TEST_F(Indexer, ChangingTheIdOfADocumentReplacesItsRow) {
    // The upsert finds rows by document id, so for id B it does not meet the row of A. That row
    // has to go because it belongs to the same file; otherwise the path would be left with two
    // pages.
    write_and_index("notes/a.md", "---\nid: A\ntitle: First\n---\nSee [[First]].\n");
    write_and_index("notes/a.md", "---\nid: B\ntitle: First\n---\nSee [[First]].\n");
    EXPECT_EQ(
        pages(),
        Json::array({page("notes/a.md", "B", {{"title", "First"}, {"body_tsv", tsv("See [[First]].\n")}})}));
}

// The row belongs to the id and not to the file. Indexing b.md moves it over with its row id
// unchanged, and indexing a.md again, unchanged on disk, moves it back.
TEST_F(Indexer, TwoFilesWithOneIdLeaveOneRowThatFollowsTheFileIndexedLast) {
    write_and_index("a.md", "---\nid: SAME\ntitle: From a\n---\n");
    std::string row = page_row_id("SAME");
    write_and_index("b.md", "---\nid: SAME\ntitle: From b\n---\n");
    EXPECT_EQ(pages(), Json::array({page("b.md", "SAME", {{"title", "From b"}, {"body_tsv", tsv("")}})}));
    EXPECT_EQ(page_row_id("SAME"), row);

    index("a.md");
    EXPECT_EQ(pages(), Json::array({page("a.md", "SAME", {{"title", "From a"}, {"body_tsv", tsv("")}})}));
}

// A diff gives a path twice when its type changes (a removal, then the new entry); a list of
// changes handed over in one go must leave the rows that one change at a time would.
TEST_F(Indexer, CommittedChangesOfOnePathLeaveTheRowsOfTheLastOne) {
    using Kind = watcher::CommittedChange::Kind;
    // page_a is the state each case starts from, page_b moves the path to another id, and the
    // plain text has no front matter and so gives a files row without a page.
    const std::string page_a = "---\nid: A\ntitle: From a\n---\n";
    const std::string page_b = "---\nid: B\ntitle: From b\n---\n";
    const std::string plain = "plain words\n";
    struct Case {
        const char* name;
        std::vector<watcher::CommittedChange> changes;
        // Empty when the path should have no files row left.
        std::optional<std::string> hash;
        Json pages;
    };
    // The row of id A is there at the start of every case and must be gone at the end, even when
    // the last text holds no page. With "two texts", the plain text and then page_b, only the hash
    // and page of page_b may remain.
    const Case cases[] = {
        {"removed, then a text without a page",
         {{Kind::Removed, "a.md", {}, false, {}}, {Kind::Content, "a.md", plain, true, {}}},
         watcher::hash_content(plain),
         Json::array()},
        {"written, then removed",
         {{Kind::Content, "a.md", page_b, false, {}}, {Kind::Removed, "a.md", {}, false, {}}},
         std::nullopt,
         Json::array()},
        {"two texts",
         {{Kind::Content, "a.md", plain, false, {}}, {Kind::Content, "a.md", page_b, false, {}}},
         watcher::hash_content(page_b),
         Json::array({page("a.md", "B", {{"title", "From b"}, {"body_tsv", tsv("")}})})},
    };
    for (const Case& c : cases) {
        write_and_index("a.md", page_a);
        // The disk still holds page_a at this point, while the expected hashes are those of the
        // texts in the list, so the rows have to come from the changes and not from reading the
        // file.
        watcher::index_committed(pool, project, root, c.changes, COMMIT);
        std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project.id, "a.md");
        EXPECT_EQ(row ? std::optional(row->content_hash) : std::nullopt, c.hash) << c.name;
        EXPECT_EQ(pages(), c.pages) << c.name;
        // Clears the path for the next case. After "written, then removed" there is no row left,
        // so the call is also made for a path that has none.
        watcher::remove_indexed_file(pool, project.id, "a.md");
    }
}

// The pages rows of many documents are written together; documents whose ids move between files
// within one batch must leave the rows, row ids included, that one document at a time leaves:
// each file's other rows go before its document is written, and a document already written in
// the batch has moved off its old file.
TEST_F(Indexer, IdsMovingBetweenFilesInOneBatchLeaveTheRowsOfOneDocumentAtATime) {
    using Kind = watcher::CommittedChange::Kind;
    // The documents have no body and no title, so a row differs from the defaults only in its
    // path, its id and an empty search vector.
    auto text = [](const std::string& id) { return "---\nid: " + id + "\n---\n"; };
    struct Case {
        const char* name;
        // The documents indexed one by one first, then the batch, as (path, id).
        std::vector<std::pair<std::string, std::string>> before;
        std::vector<std::pair<std::string, std::string>> batch;
        // The rows after the batch, as (path, id), and the ids whose rows were kept.
        std::vector<std::pair<std::string, std::string>> after;
        std::vector<std::string> kept;
    };
    // The kept ids follow from the order of the batch. In the first swap a.md takes Y: the row X
    // of a.md is deleted and the row Y moves over from b.md. Then b.md takes X, which no longer
    // exists and is inserted anew, so only Y keeps its row. Listed the other way round, b.md goes
    // first and X is the one kept. In the round of three, X is deleted first, Y and Z move, and X
    // is inserted last.
    const Case cases[] = {
        {"the ids of two files swapped",
         {{"a.md", "X"}, {"b.md", "Y"}},
         {{"a.md", "Y"}, {"b.md", "X"}},
         {{"a.md", "Y"}, {"b.md", "X"}},
         {"Y"}},
        {"the same swap listed the other way round",
         {{"a.md", "X"}, {"b.md", "Y"}},
         {{"b.md", "X"}, {"a.md", "Y"}},
         {{"a.md", "Y"}, {"b.md", "X"}},
         {"X"}},
        {"an id moved to a file listed before the file it left",
         {{"b.md", "X"}},
         {{"a.md", "X"}, {"b.md", "Y"}},
         {{"a.md", "X"}, {"b.md", "Y"}},
         {"X"}},
        {"an id moved to a file listed after the file it left",
         {{"a.md", "X"}},
         {{"a.md", "Y"}, {"b.md", "X"}},
         {{"a.md", "Y"}, {"b.md", "X"}},
         {}},
        {"three files passing their ids round",
         {{"a.md", "X"}, {"b.md", "Y"}, {"c.md", "Z"}},
         {{"a.md", "Y"}, {"b.md", "Z"}, {"c.md", "X"}},
         {{"a.md", "Y"}, {"b.md", "Z"}, {"c.md", "X"}},
         {"Y", "Z"}},
    };
    for (const Case& c : cases) {
        for (const auto& [path, id] : c.before) write_and_index(path, text(id));
        std::map<std::string, std::string> ids;
        for (const auto& [path, id] : c.before) ids[id] = page_row_id(id);
        // All texts are built before the first change, so no later push_back moves a string that a
        // change was made from.
        std::vector<std::string> bytes;
        for (const auto& [path, id] : c.batch) bytes.push_back(text(id));
        std::vector<watcher::CommittedChange> changes;
        for (std::size_t at = 0; at < c.batch.size(); ++at) {
            write(c.batch[at].first, bytes[at]);
            changes.push_back({Kind::Content, c.batch[at].first, bytes[at], false, {}});
        }
        watcher::index_committed(pool, project, root, changes, COMMIT);

        Json expected = Json::array();
        for (const auto& [path, id] : c.after) expected.push_back(page(path, id, {{"body_tsv", tsv("")}}));
        EXPECT_EQ(pages(), expected) << c.name;
        for (const auto& [id, row] : ids) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), id) != c.kept.end();
            // Checked in both directions: an id that is not listed as kept must have a new row id.
            // Every id indexed beforehand is also in the batch, so each lookup finds a row.
            EXPECT_EQ(page_row_id(id) == row, kept) << c.name << ": the row of " << id;
        }
        for (const auto& [path, id] : c.after) watcher::remove_indexed_file(pool, project.id, path);
    }
}

TEST_F(Indexer, MovedDocumentKeepsItsRowUnderItsNewPath) {
    write_and_index("old/plan.md", "---\nid: P\n---\n");
    std::string row = page_row_id("P");
    std::filesystem::create_directories(root / "new");
    // The index is not told that the old path is gone. The row is found by its id P when the new
    // path is indexed, and it takes on the new path and file.
    std::filesystem::rename(root / "old/plan.md", root / "new/plan.md");
    index("new/plan.md");
    EXPECT_EQ(pages(), Json::array({page("new/plan.md", "P", {{"body_tsv", tsv("")}})}));
    EXPECT_EQ(page_row_id("P"), row);
}

TEST_F(Indexer, DocumentThatLostItsIdOrFrontMatterKeepsItsEarlierRowAndLinks) {
    write_and_index("plan.md", "---\nid: P\ntitle: Plan\n---\n[[Plan]]\n");
    Json before = Json::array({pages(), without_times(links())});
    // Three ways to lose the page: front matter without an id, no front matter, and front matter
    // that is not valid YAML. Each text links to Other, so a link row for it would show that the
    // links were rewritten although the page was not.
    for (std::string_view text : {"---\ntitle: Plan\n---\n[[Other]]\n", "[[Other]]\n",
                                  "---\nid: P\ntitle: [broken\n---\n[[Other]]\n"}) {
        write("plan.md", text);
        // Called directly to check that the result says no page was written. The files row it
        // needs is there from the first indexing above.
        EXPECT_FALSE(watcher::index_page(pool, "plan.md", text,
                                         *watcher::get_file_id(pool, project.id, "plan.md"), project.id));
        index("plan.md");
        EXPECT_EQ(Json::array({pages(), without_times(links())}), before) << text;
    }
}

// ---- Records, orphans and the re-link pass ----

TEST_F(Indexer, RecordIndexedBeforeItsSchemaIsRelinkedWhenTheSchemaIsIndexed) {
    // Without a schema file on disk the record is a page, filled by the document rules.
    write_and_index("tasks/records/t1.md", TASK_ONE);
    // The columns the document rules fill and the record rules do not: the untrimmed title, the
    // blank icon, type, aliases and doc_updated. They are what the relink has to change further
    // down.
    Json orphan = page("tasks/records/t1.md", "01T1",
                       {{"title", "  Write report  "},
                        {"icon", " "},
                        {"icon_color", "red"},
                        {"type", "task"},
                        {"aliases", {"Report"}},
                        {"doc_updated", "2024-03-01"},
                        {"archived", true},
                        {"prop_data", {{"estimate", 3}, {"status", "open"}}},
                        {"body_tsv", tsv("Report on [[Plan]].\n")}});
    EXPECT_EQ(pages(), Json::array({orphan}));

    // A schema file on disk without a collections row yet: the record indexer falls back to
    // the page rules too.
    write("tasks/_collection.yaml", TASKS_SCHEMA);
    write("tasks/records/t2.md", "---\nid: 01T2\ntitle: Second\nstatus: bogus\n---\n");
    index("tasks/records/t2.md");
    EXPECT_EQ(page_at("tasks/records/t2.md")["collection"], nullptr);
    EXPECT_EQ(page_at("tasks/records/t2.md")["archived"], false);

    // Indexing the schema creates the collection and also rewrites the two orphaned records,
    // though neither record file is indexed again by the test.
    index("tasks/_collection.yaml");
    // The type, aliases and doc_updated of the orphan are back at their defaults, so a relink has
    // to fill the row again by the record rules; setting the collection alone would leave the old
    // values standing.
    Json relinked = page("tasks/records/t1.md", "01T1",
                         {{"title", "Write report"},
                          {"icon_color", "red"},
                          {"archived", true},
                          {"collection", "tasks"},
                          {"prop_data", {{"estimate", 3}, {"status", "open"}}},
                          {"body_tsv", tsv("Report on [[Plan]].\n")}});
    Json second = page("tasks/records/t2.md", "01T2",
                       {{"title", "Second"},
                        {"valid", false},
                        {"collection", "tasks"},
                        {"prop_data", {{"status", "bogus"}}},
                        {"body_tsv", tsv("")}});
    EXPECT_EQ(pages(), Json::array({relinked, second}));
}

TEST_F(Indexer, RelinkLeavesAloneWhatIsNotARecordOfTheFolderAndSkipsUnreadableFiles) {
    // All of these are pages rows without a collection whose path lies below tasks/records/.
    write_and_index("tasks/records/sub/deep.md", "---\nid: DEEP\n---\n");
    // Indexed now and deleted from disk below, so the relink finds a row whose file it cannot
    // read.
    write_and_index("tasks/records/gone.md", "---\nid: GONE\n---\n");
    // Indexing accepts this text by replacing the bad byte, but the relink passes over a file that
    // is not valid UTF-8 and leaves its row as it was.
    write_and_index("tasks/records/latin1.md", "---\nid: LATIN\n---\nCr\xE8me\n");
    write_and_index("tasks/records/nested/records/n.md", "---\nid: NESTED\n---\n");
    write_and_index("tasks/records/fine.md", "---\nid: FINE\n---\n");
    // A collection nested below the records folder claims its own records.
    write("tasks/records/nested/_collection.yaml", "name: Nested\n");
    std::filesystem::remove(root / "tasks/records/gone.md");
    std::filesystem::remove(root / "tasks/records/fine.md");
    // A folder now stands where the file was: the path exists but cannot be read as a file. Like
    // the deleted file it has to be skipped without failing the indexing of the schema.
    std::filesystem::create_directory(root / "tasks/records/fine.md");

    write_and_index("tasks/_collection.yaml", TASKS_SCHEMA);
    for (const char* rel_path :
         {"tasks/records/sub/deep.md", "tasks/records/gone.md", "tasks/records/latin1.md",
          "tasks/records/nested/records/n.md", "tasks/records/fine.md"})
        EXPECT_EQ(page_at(rel_path)["collection"], nullptr) << rel_path;

    // Rows that are records of the folder are still relinked beside the skipped ones.
    write("tasks/records/later.md", "---\nid: LATER\n---\n");
    // Goes round index(), which would attach the record at once because the tasks collection has
    // its row by now. Writing the files row and calling index_page directly leaves an orphan for
    // the explicit relink.
    std::string file_id =
        watcher::upsert_file(pool, project.id, "tasks/records/later.md", std::string(64, '0'), COMMIT);
    watcher::index_page(pool, "tasks/records/later.md", read("tasks/records/later.md"), file_id, project.id);
    // Runs with the skipped files still in place, so it also shows that they do not keep a proper
    // record beside them from being attached.
    watcher::relink_orphan_records(pool, project, root, "tasks");
    EXPECT_EQ(page_at("tasks/records/later.md")["collection"], "tasks");
    EXPECT_EQ(page_at("tasks/records/latin1.md")["collection"], nullptr);
}

TEST_F(Indexer, OrphanPatternEscapesTheFolderForLike) {
    struct Case {
        std::string folder;
        std::string pattern;
        std::vector<std::string> matching;
        std::vector<std::string> not_matching;
    };
    // In LIKE, "_" matches any one character and "%" any run of them, so both, and the backslash
    // used as the escape, have to be escaped in the folder's name. Unescaped, the folder a_b would
    // also claim axb/records/t.md. The final "%" stays a wildcard and matches deeper paths such as
    // records/sub/t.md too, so the pattern only preselects; it does not decide by itself what is a
    // record of the folder.
    const std::vector<Case> cases = {
        {"",
         "records/%",
         {"records/t.md", "records/sub/t.md"},
         {"records", "x/records/t.md", "recordsx/t.md"}},
        {"tasks",
         "tasks/records/%",
         {"tasks/records/t.md"},
         {"tasks/records", "tasks2/records/t.md", "records/t.md"}},
        {"a_b", "a\\_b/records/%", {"a_b/records/t.md"}, {"axb/records/t.md"}},
        {"50%", "50\\%/records/%", {"50%/records/t.md"}, {"500/records/t.md", "50/x/records/t.md"}},
        {"c\\d", "c\\\\d/records/%", {"c\\d/records/t.md"}, {"cd/records/t.md"}},
        {"x/y_z", "x/y\\_z/records/%", {"x/y_z/records/t.md"}, {"x/yaz/records/t.md"}},
    };
    db::Lease connection = pool.acquire();
    for (const Case& c : cases) {
        std::string pattern = watcher::orphan_records_pattern(c.folder);
        EXPECT_EQ(pattern, c.pattern) << c.folder;
        // The database evaluates the pattern, so the escaping is checked against PostgreSQL's own
        // reading of it.
        for (const auto& path : c.matching)
            EXPECT_TRUE(
                connection->exec(R"(select $1 like $2 escape '\')", {db::param(path), db::param(pattern)})
                    .boolean(0, 0))
                << path << " against " << pattern;
        for (const auto& path : c.not_matching)
            EXPECT_FALSE(
                connection->exec(R"(select $1 like $2 escape '\')", {db::param(path), db::param(pattern)})
                    .boolean(0, 0))
                << path << " against " << pattern;
    }
}

TEST_F(Indexer, RecordsOfFoldersWithLikeMetacharactersAreRelinked) {
    int count = 0;
    for (std::string folder : {"a_b", "50%", ""}) {
        std::string prefix = folder.empty() ? "" : folder + "/";
        // Each folder gets its own id because all three share one project; a repeated id would
        // move the earlier page's row to the new path.
        std::string id = "R" + std::to_string(++count);
        write_and_index(prefix + "records/r.md", "---\nid: " + id + "\n---\n");
        EXPECT_EQ(page_at(prefix + "records/r.md")["collection"], nullptr) << folder;
        write_and_index(prefix + "_collection.yaml", "fields: []\n");
        // For the project root this compares with an empty string, which is different from the
        // null an orphan has a few lines above.
        EXPECT_EQ(page_at(prefix + "records/r.md")["collection"], folder) << folder;
    }
    // The schema at the project root has an empty folder, which is also its name.
    EXPECT_EQ(collections()[0], (Json{{"rel_path", ""},
                                      {"name", ""},
                                      {"schema", {{"fields", Json::array()}}},
                                      {"valid", true},
                                      {"validation_errors", Json::array()},
                                      {"owner_doc", nullptr},
                                      {"archived", false}}));
}

TEST_F(Indexer, RecordWithoutUsableFrontMatterWritesNothingAndKeepsItsEarlierRow) {
    write_and_index("tasks/_collection.yaml", TASKS_SCHEMA);
    write_and_index("tasks/records/t.md", "---\nid: T\ntitle: Kept\n---\n");
    Json before = pages();
    // Without this, the loop below could pass by comparing one empty list with another.
    ASSERT_EQ(before.size(), 1u);
    // No id, an id that is a number, broken YAML, no front matter at all, and front matter that is
    // a list and not a mapping. For each the earlier row stays as it is, title included.
    for (std::string_view text : {"---\ntitle: No id\n---\n", "---\nid: 12\n---\n", "---\nid: [x\n---\n",
                                  "No front matter\n", "---\n- a list\n---\n"}) {
        write_and_index("tasks/records/t.md", text);
        EXPECT_EQ(pages(), before) << text;
    }
    // The same holds for a record that never had a row: nothing is written for it.
    write_and_index("tasks/records/u.md", "---\ntitle: No id\n---\n");
    EXPECT_EQ(pages(), before);
}

// ---- Collections and views ----

TEST_F(Indexer, SchemaFileKeysAreReadOnlyWithTheirOwnTypes) {
    struct Case {
        std::string_view text;
        Json expected;  // name, schema, valid, validation_errors, owner_doc, archived
    };
    // A column takes a key only when the value has the right type; otherwise it gets its default
    // while the schema column still keeps the value. So name: 12 gives the name "c", but an empty
    // string is a string and is kept. archived: yes reads as the text "yes" and leaves the column
    // false. Broken YAML is stored as an empty object and an empty file as null, and both count as
    // valid. A field without a name is reported as "?".
    const std::vector<Case> cases = {
        {"name: [unclosed\n", {"c", Json::object(), true, Json::array(), nullptr, false}},
        {"", {"c", nullptr, true, Json::array(), nullptr, false}},
        {"fields: []\n", {"c", {{"fields", Json::array()}}, true, Json::array(), nullptr, false}},
        {"name: ''\n", {"", {{"name", ""}}, true, Json::array(), nullptr, false}},
        {"name: 12\n", {"c", {{"name", 12}}, true, Json::array(), nullptr, false}},
        {"archived: 'true'\n", {"c", {{"archived", "true"}}, true, Json::array(), nullptr, false}},
        {"archived: yes\n", {"c", {{"archived", "yes"}}, true, Json::array(), nullptr, false}},
        {"archived: true\n", {"c", {{"archived", true}}, true, Json::array(), nullptr, true}},
        {"owner_doc: 01AAA\n", {"c", {{"owner_doc", "01AAA"}}, true, Json::array(), "01AAA", false}},
        {"owner_doc: 12\n", {"c", {{"owner_doc", 12}}, true, Json::array(), nullptr, false}},
        {"fields:\n  - name: title\n    type: select\n  - type: nope\n",
         {"c",
          {{"fields", {{{"name", "title"}, {"type", "select"}}, {{"type", "nope"}}}}},
          false,
          {"title: reserved name (cannot be a field)", "title: select requires options",
           "?: unknown type: nope"},
          nullptr,
          false}},
    };
    // All cases write the same path, so each one has to overwrite every column of the one before:
    // archived is true after its own case and must be false again in the next. The count after the
    // loop confirms that it stayed one row.
    for (const Case& c : cases) {
        write_and_index("c/_collection.yaml", c.text);
        Json row = collections()[0];
        EXPECT_EQ((Json{row["name"], row["schema"], row["valid"], row["validation_errors"], row["owner_doc"],
                        row["archived"]}),
                  c.expected)
            << c.text;
    }
    EXPECT_EQ(collections().size(), 1u);
}

TEST_F(Indexer, ReindexedSchemaKeepsItsRowSoViewsAndRecordsStayAttached) {
    write_and_index("tasks/_collection.yaml", TASKS_SCHEMA);
    write_and_index("tasks/_views/board.yaml", "name: Board\n");
    write_and_index("tasks/records/t.md", "---\nid: T\nstatus: open\n---\n");
    // Views and pages point to their collection by row id, so the new schema has to update the row
    // in place. Neither the view nor the record is indexed again before the checks.
    std::string id = collection_row_id("tasks");
    write_and_index("tasks/_collection.yaml", "name: Renamed\nfields: []\n");
    EXPECT_EQ(collection_row_id("tasks"), id);
    EXPECT_EQ(collections()[0]["name"], "Renamed");
    EXPECT_EQ(views().size(), 1u);
    EXPECT_EQ(page_at("tasks/records/t.md")["collection"], "tasks");
}

TEST_F(Indexer, ViewFilesAreIndexedOnlyWhileTheirCollectionHasARow) {
    // Without a schema file on disk a view is an "other" file.
    write_and_index("tasks/_views/board.yaml", "name: Board\n");
    EXPECT_EQ(views(), Json::array());
    // Even without a views row the file is known to the index, as every file is.
    EXPECT_TRUE(watcher::get_indexed_file(pool, project.id, "tasks/_views/board.yaml"));

    // With the schema on disk but no collections row the view is skipped without an error, and
    // indexing the schema does not bring it back.
    write("tasks/_collection.yaml", "name: Tasks\n");
    index("tasks/_views/board.yaml");
    index("tasks/_collection.yaml");
    // Records written before their schema are picked up when it is indexed; views are not, and
    // appear only once their own file is indexed again.
    EXPECT_EQ(views(), Json::array());

    struct Case {
        std::string_view text;
        std::string name;
        std::string type;
    };
    // The defaults follow the type of the value: an empty type is a string and is kept, while the
    // number and the boolean fall back to the file's path and to "table". Broken YAML sets
    // nothing, so both defaults apply.
    const std::vector<Case> cases = {
        {"name: Board\ntype: kanban\n", "Board", "kanban"},
        {"type: ''\n", "tasks/_views/board.yaml", ""},
        {"name: 5\ntype: true\n", "tasks/_views/board.yaml", "table"},
        {"[unclosed\n", "tasks/_views/board.yaml", "table"},
    };
    for (const Case& c : cases) {
        write_and_index("tasks/_views/board.yaml", c.text);
        Json rows = views();
        ASSERT_EQ(rows.size(), 1u) << c.text;
        EXPECT_EQ(rows[0]["name"], c.name) << c.text;
        EXPECT_EQ(rows[0]["type"], c.type) << c.text;
    }
    // The last case was the broken YAML, whose config is stored as an empty object.
    EXPECT_EQ(views()[0]["config"], Json::object());
}

// ---- Links through upsert_links ----

TEST_F(Indexer, LinksWrittenBeforeTheirTargetsResolveOnceAPageAnswersThem) {
    write_and_index("src.md", "---\nid: SRC\n---\n[[Target]] and [[Later]]\n");
    // Kept to show below that resolving a waiting link changes the database only and never the
    // source file.
    const std::string source = test::read_file(root / "src.md");
    EXPECT_EQ(without_times(links()),
              Json::array({link("SRC", "Target", nullptr, "[[Target]] and [[Later]]"),
                           link("SRC", "Later", nullptr, "[[Target]] and [[Later]]")}));
    // A page created under the name, and one retitled to it, answer the links that waited.
    write_and_index("target.md", "---\nid: TARGET\n---\n");
    // target.md has no title and answers by its file name. l.md has neither a file name nor a
    // title that fits Later, so that link goes on waiting until the retitling below.
    write_and_index("l.md", "---\nid: LATER\ntitle: Soon\n---\n");
    EXPECT_EQ(without_times(links()),
              Json::array({link("SRC", "Target", "TARGET", "[[Target]] and [[Later]]"),
                           link("SRC", "Later", nullptr, "[[Target]] and [[Later]]")}));
    write_and_index("l.md", "---\nid: LATER\ntitle: Later\n---\n");
    EXPECT_EQ(without_times(links()),
              Json::array({link("SRC", "Target", "TARGET", "[[Target]] and [[Later]]"),
                           link("SRC", "Later", "LATER", "[[Target]] and [[Later]]")}));
    // Only the rows changed, and indexing the source again finds the same.
    EXPECT_EQ(test::read_file(root / "src.md"), source);
    index("src.md");
    EXPECT_EQ(without_times(links()),
              Json::array({link("SRC", "Target", "TARGET", "[[Target]] and [[Later]]"),
                           link("SRC", "Later", "LATER", "[[Target]] and [[Later]]")}));

    // Links in the title and the aliases are not indexed, and the body no longer has any, so all
    // the rows of SRC have to go.
    write_and_index("src.md",
                    "---\nid: SRC\ntitle: \"[[Target]]\"\naliases: [\"[[Later]]\"]\n---\nNo links.\n");
    EXPECT_EQ(links(), Json::array());

    // A page that links out itself answers the links that waited too, and its own links resolve.
    write_and_index("wait.md", "---\nid: WAIT\n---\n[[Answer]]\n");
    write_and_index("answer.md", "---\nid: ANSWER\ntitle: Answer\n---\n[[Target]]\n");
    // Keyed by source, which is enough because each page still linking has exactly one link.
    std::map<std::string, Json> resolved;
    for (const Json& row : links()) resolved[row["src_doc_id"].get<std::string>()] = row["dst_doc_id"];
    EXPECT_EQ(resolved, (std::map<std::string, Json>{{"ANSWER", "TARGET"}, {"WAIT", "ANSWER"}}));
}

TEST_F(Indexer, LinkResolutionPassesDecideInOrderAcrossTheIndex) {
    // The names overlap on purpose of the checks below: Shared is a title here and an alias in the
    // next file, and Nickname is an alias there and a file name in the one after. The paths sort
    // the other way round, so path order cannot give the expected result by chance.
    write_and_index("z/title.md", "---\nid: BY_TITLE\ntitle: Shared\n---\n");
    write_and_index("a/alias.md", "---\nid: BY_ALIAS\naliases: [Shared, Nickname]\n---\n");
    write_and_index("b/nickname.md", "---\nid: BY_NAME\n---\n");
    write_and_index("notes/plan.md", "---\nid: BY_PATH\ntitle: Something else\n---\n");
    write_and_index("w.md", "---\nid: LOOSE\ntitle: Weekly planning\n---\n");
    // Aliases that PostgreSQL's array text form must quote and escape come back whole.
    write_and_index("odd.md", "---\nid: ODD\naliases: ['a, \"b\" \\ {c}', 'NULL', '']\n---\n");
    write_and_index("src.md",
                    "---\nid: SRC\n---\n[[shared]] [[nickname]] [[notes/plan]] [[lan]] [[Weekly-Planning]] "
                    "[[a, \"b\" \\ {c}]] [[null]] [[gone]]\n");
    std::vector<Json> targets;
    // Case never matters here. A title beats an alias for "shared", and an alias beats a file name
    // for "nickname". "lan" still reaches notes/plan.md by part of its name, and "Weekly-Planning"
    // finds the title written with a space. "null" resolves through the alias 'NULL', which only
    // works if that alias is read back as text and not as an SQL null.
    for (const Json& row : links()) targets.push_back({row["raw_target"], row["dst_doc_id"]});
    EXPECT_EQ(targets, (std::vector<Json>{{"shared", "BY_TITLE"},
                                          {"nickname", "BY_ALIAS"},
                                          {"notes/plan", "BY_PATH"},
                                          {"lan", "BY_PATH"},
                                          {"Weekly-Planning", "LOOSE"},
                                          {"a, \"b\" \\ {c}", "ODD"},
                                          {"null", "ODD"},
                                          {"gone", nullptr}}));
    EXPECT_EQ(page_at("odd.md")["aliases"], (Json{"a, \"b\" \\ {c}", "NULL", ""}));
}

// A link resolves against the pages' names as they stand, also after another writer (a pull, a
// rebuild) changed a row without indexing anything that links: nothing kept from an earlier
// resolution may stand in for them.
TEST_F(Indexer, LinksResolveAgainstThePagesNamesWhoeverChangedThem) {
    write_and_index("a.md", "---\nid: A\ntitle: Alpha\n---\n");
    write_and_index("b.md", "---\nid: B\ntitle: Beta\n---\n");
    struct Step {
        const char* name;
        const char* sql;
        Json alpha;
        Json gamma;
    };
    // The steps build on each other. Alpha goes to A by its title, to B once A has lost its title
    // and B has gained the alias, to nothing when the alias is dropped, to A again through the
    // path alpha.md, and to nothing once A is deleted. Gamma stays with B from the second step on.
    // The first statement changes nothing; it only takes the project id parameter that every step
    // is given.
    const std::vector<Step> steps = {
        {"as indexed", "select $1::uuid", "A", nullptr},
        {"a title changed", "update pages set title = 'Gamma' where project_id = $1 and doc_id = 'B'", "A",
         "B"},
        {"a title dropped and an alias given",
         "update pages set title = case doc_id when 'A' then null else title end, aliases = case doc_id when "
         "'B' then array['Alpha'] else aliases end where project_id = $1",
         "B", "B"},
        {"the alias dropped", "update pages set aliases = '{}' where project_id = $1 and doc_id = 'B'",
         nullptr, "B"},
        {"a path changed", "update pages set rel_path = 'alpha.md' where project_id = $1 and doc_id = 'A'",
         "A", "B"},
        {"a page gone", "delete from pages where project_id = $1 and doc_id = 'A'", nullptr, "B"},
    };
    for (const Step& step : steps) {
        {
            // The inner block hands the connection back before indexing starts.
            db::Lease connection = pool.acquire();
            connection->exec(step.sql, {db::param(project.id)});
        }
        // The text is the same in every step, so links have to be resolved again even when the
        // source file has not changed.
        write_and_index("src.md", "---\nid: SRC\n---\n[[Alpha]] [[Gamma]]\n");
        std::vector<Json> targets;
        for (const Json& row : links()) {
            if (row["src_doc_id"] == "SRC") targets.push_back({row["raw_target"], row["dst_doc_id"]});
        }
        EXPECT_EQ(targets, (std::vector<Json>{{"Alpha", step.alpha}, {"Gamma", step.gamma}})) << step.name;
    }
}

// The record is indexed before Doc exists and once more afterwards. In between, doc.md's link
// reaches the record by its title, whatever the case. The schema declares no fields, yet the link
// in the record's undeclared "related" key is still indexed.
TEST_F(Indexer, RecordLinksAreIndexedAndRecordsAreLinkTargets) {
    write_and_index("tasks/_collection.yaml", "fields: []\n");
    write_and_index("tasks/records/t.md",
                    "---\nid: T\ntitle: Task\nrelated: \"[[Doc]]\"\n---\nSee [[Task]].\n");
    write_and_index("doc.md", "---\nid: DOC\ntitle: Doc\n---\n[[task]]\n");
    index("tasks/records/t.md");
    EXPECT_EQ(without_times(links()),
              Json::array({link("DOC", "task", "T", "[[task]]"), link("T", "Task", "T", "See [[Task]]."),
                           link("T", "Doc", "DOC", "related: [[Doc]]", "related")}));
}

// ---- Texts the database cannot hold as they are ----

// A NUL may come as a raw byte or as a YAML escape ("\0"); PostgreSQL refuses it in jsonb and
// libpq would cut a text parameter short at it, so every one is written as U+FFFD.
TEST_F(Indexer, NulCharactersAreWrittenAsReplacementCharacters) {
    // A "\\0" here puts a backslash and a zero into the file, which YAML reads as an escaped NUL
    // inside double quotes. The one raw NUL in the body is added as a string of length one, since
    // a literal holding it would end there. The body's link is written with U+FFFD already, so it
    // matches the page's own title only after that title's NUL was replaced.
    const std::string document =
        std::string("---\nid: \"N\\0\"\ntitle: \"Plan\\0B\"\naliases: [\"al\\0ias\"]\n") +
        "icon: \"i\\0\"\n\"ke\\0y\": \"[[Tar\\0get]] \\0\"\n---\nRaw" + std::string(1, '\0') +
        "byte [[Plan\uFFFDB]]\n";
    write_and_index("nul.md", document);
    write_and_index("target.md", "---\nid: T\ntitle: \"Tar\\0get\"\n---\n");
    // A raw NUL in the front matter is refused there, as the reader of a document refuses it: no page.
    write_and_index("raw.md", "---\nid: R\nk: a" + std::string(1, '\0') + "b\n---\n");
    write_and_index("tasks/_collection.yaml",
                    "name: \"Ta\\0sks\"\nfields:\n  - name: \"st\\0\"\n    type: string\n");
    // Indexed again now that target.md exists. Link target and title both had a NUL in the same
    // place, and both were replaced alike, so they match.
    index("nul.md");
    const std::string N = "N\uFFFD";
    EXPECT_EQ(pages(),
              Json::array({page("nul.md", N,
                                {{"title", "Plan\uFFFDB"},
                                 {"aliases", {"al\uFFFDias"}},
                                 {"icon", "i\uFFFD"},
                                 {"prop_data", {{"ke\uFFFDy", "[[Tar\uFFFDget]] \uFFFD"}}},
                                 {"body_tsv", tsv("Raw\uFFFDbyte [[Plan\uFFFDB]]\n")}}),
                           page("target.md", "T", {{"title", "Tar\uFFFDget"}, {"body_tsv", tsv("")}})}));
    EXPECT_EQ(without_times(links()),
              Json::array({link(N, "Plan\uFFFDB", N, "Raw\uFFFDbyte [[Plan\uFFFDB]]"),
                           link(N, "Tar\uFFFDget", "T", "ke\uFFFDy: [[Tar\uFFFDget]] \uFFFD", "ke\uFFFDy")}));
    // Names inside the stored schema are cleaned as well, not only the name column.
    const Json collection = collections().at(0);
    EXPECT_EQ(collection["name"], "Ta\uFFFDsks");
    EXPECT_EQ(collection["schema"]["fields"][0]["name"], "st\uFFFD");

    // A rebuild reads the same file from disk, raw NUL and all, and writes the same rows.
    const Json indexed_pages = pages();
    const Json indexed_links = without_times(links());
    workspace::Project rooted = project;
    // The rebuild is not handed a folder as index() is; it finds the files through the project's
    // own root_path, so the copy has to carry it.
    rooted.root_path = root.string();
    watcher::reindex_project(pool, workspace::get_workspace(pool, project.workspace_id), rooted);
    EXPECT_EQ(pages(), indexed_pages);
    EXPECT_EQ(without_times(links()), indexed_links);
}

// PostgreSQL refuses a search vector above 1 MiB; the vector of a very large body covers its
// start, cut before the character that would cross the limit, in the indexer and the backfill.
TEST_F(Indexer, SearchVectorOfAVeryLargeBodyCoversItsFirstHalfMebibyte) {
    std::string body = "start";
    int word = 0;
    while (body.size() < watcher::BODY_SEARCH_LIMIT - 20) body += " w" + std::to_string(word++);
    // Always lengthens the body, as the loop above stops within a few bytes of 20 below the limit.
    // The space that follows is then the last byte but one within the limit, and "é" starts at the
    // last.
    body.resize(watcher::BODY_SEARCH_LIMIT - 2, 'x');
    // The two bytes of "é" lie across the limit, so the cut falls before it.
    body += " \u00e9tage";
    while (body.size() < 1'500'000) body += " w" + std::to_string(word++);
    body += "\n";
    write_and_index("big.md", "---\nid: BIG\n---\n" + body);

    // The "é" would take the last byte within the limit and the first one beyond it, so the cut
    // comes one byte short and the expected text ends with the space.
    const std::string expected = body.substr(0, watcher::BODY_SEARCH_LIMIT - 1);
    // The comparison runs in the database, so the large vectors need not be fetched. A body_tsv
    // that is null gives null here and not "true", so a backfill that wrote nothing would fail the
    // check.
    auto vector_is_of_expected_text = [&] {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select (body_tsv = to_tsvector('simple', $2))::text from pages where project_id = $1)",
                   {db::param(project.id), db::param(expected)})
            .text(0, 0);
    };
    EXPECT_EQ(vector_is_of_expected_text(), "true");

    {
        // Empties the vector so that the second check can only pass through what the backfill
        // writes.
        db::Lease connection = pool.acquire();
        connection->exec(R"(update pages set body_tsv = null where project_id = $1)",
                         {db::param(project.id)});
    }
    workspace::Project rooted = project;
    rooted.root_path = root.string();
    watcher::backfill_page_bodies(pool, workspace::get_workspace(pool, project.workspace_id), rooted);
    EXPECT_EQ(vector_is_of_expected_text(), "true");
}

// ---- Failures ----

// The files rows of a large commit, most of them new: each path gets its row, under a time-ordered
// id, and a row that stands already, or that another transaction commits while the commit's rows
// are written, is replaced keeping its id, whichever batch it falls in.
TEST_F(Indexer, LargeCommitsReplaceTheRowsStandingAtTheirPathsKeepingTheirIds) {
    using Kind = watcher::CommittedChange::Kind;
    // Enough paths for more than one batch. The third case below relies on positions 1050 and 1099
    // falling into the second, so a change of batch size may call for other numbers here.
    constexpr std::size_t PATHS = 1100;
    const std::string text = "plain words\n";
    // Some names hold what a copy's text would read as its syntax.
    auto path_at = [](std::size_t at) {
        // Eleven of the paths (7, 107, up to 1007) contain a backslash with N, a real tab, a
        // backslash with t, and a line end. In PostgreSQL's text format for COPY these mean null,
        // the next column and the next row, so a path written without escaping would come back
        // changed or break the copy.
        return "many/" + std::string(at % 100 == 7 ? "odd \\N\t\\t\r\n" : "") + std::to_string(at) + ".txt";
    };
    std::vector<watcher::CommittedChange> changes;
    for (std::size_t at = 0; at < PATHS; ++at)
        changes.push_back({Kind::Content, path_at(at), text, false, {}});
    const auto expect_rows = [&](const std::string& name, const std::map<std::string, std::string>& kept) {
        std::map<std::string, watcher::IndexedFile> rows;
        for (watcher::IndexedFile& row : watcher::list_files(pool, project.id)) rows[row.rel_path] = row;
        EXPECT_EQ(rows.size(), PATHS) << name;
        for (std::size_t at = 0; at < PATHS; ++at) {
            // A path without a row gives a default value here, which cannot equal the expected
            // one. The fields left out of the expected value take their defaults, so whatever a
            // standing local-only row had set must have been replaced.
            EXPECT_EQ(rows[path_at(at)],
                      (watcher::IndexedFile{project.id, path_at(at), watcher::hash_content(text), COMMIT}))
                << name;
        }
        for (const auto& [path, id] : kept)
            EXPECT_EQ(watcher::get_file_id(pool, project.id, path), id) << name;
        db::Result ids =
            db::Lease(pool.acquire())
                ->exec("select rel_path, id from files where project_id = $1", {db::param(project.id)});
        for (int row = 0; row < ids.rows(); ++row) {
            if (!kept.contains(ids.text(row, 0))) {
                // In the text form of a UUID, position 14 is the version digit, after eight
                // digits, a dash, four digits and a dash. Version 7 is the time-ordered kind. Rows
                // in `kept` are left out because they hold on to the id they were first given.
                EXPECT_EQ(ids.text(row, 1).at(14), '7') << name << ids.text(row, 0);
            }
        }
    };
    const auto clear = [&] {
        db::Lease(pool.acquire())->exec("delete from files where project_id = $1", {db::param(project.id)});
    };

    struct Case {
        const char* name;
        std::vector<std::size_t> standing;
    };
    const Case cases[] = {
        {"none standing", {}},
        {"the first path's row standing", {0}},
        {"rows standing in the second batch only", {1050, 1099}},
    };
    for (const Case& c : cases) {
        clear();
        std::map<std::string, std::string> kept;
        for (const std::size_t at : c.standing) {
            // A row of another kind, with a different hash and no commit, so the check can tell a
            // replaced row from one that was merely left standing.
            watcher::upsert_local_only(pool, project.id, path_at(at), "local:1:2", "secret");
            kept[path_at(at)] = *watcher::get_file_id(pool, project.id, path_at(at));
        }
        watcher::index_committed(pool, project, root, changes, COMMIT);
        expect_rows(c.name, kept);
    }

    // Another transaction inserts a row at one of the paths and commits it only once the commit's
    // insert waits for it.
    clear();
    // Three connections are in use at once from here on: this one, the committing thread's and the
    // one that polls for the lock.
    db::Lease other = pool.acquire();
    other->exec("begin");
    // Not committed yet, so an insert of the same path elsewhere has to wait until this
    // transaction ends to learn whether there is a conflict.
    const std::string id = other
                               ->exec(
                                   "insert into files (project_id, rel_path, content_hash) values ($1, $2, "
                                   "'other') returning id",
                                   {db::param(project.id), db::param(path_at(700))})
                               .text(0, 0);
    // An exception leaving the thread's function would end the whole process, so it is carried
    // over and checked after the join.
    std::exception_ptr failure;
    std::thread committing([&] {
        try {
            watcher::index_committed(pool, project, root, changes, COMMIT);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // An expectation and not an assertion: returning early would skip the commit that lets the
    // thread go on, and would destroy a thread that was never joined, which ends the process.
    EXPECT_TRUE(test::eventually(
        [&] {
            // The query looks only at this test's own database, where the committing thread is the
            // one session expected to wait for a lock.
            return db::Lease(pool.acquire())
                       ->exec(
                           "select count(*) from pg_stat_activity where datname = current_database() and "
                           "wait_event_type = 'Lock'")
                       .text(0, 0) == "1";
        },
        std::chrono::seconds(60)));
    other->exec("commit");
    // Has to come before `failure` is read, as the thread may still be writing it until then.
    committing.join();
    EXPECT_FALSE(failure);
    expect_rows("a row committed meanwhile", {{path_at(700), id}});
}

TEST_F(Indexer, DatabaseFailureLeavesNoneOfTheFilesRowsAndKeepsTheEarlierVersion) {
    write_and_index("kept.md", "---\nid: K\ntitle: Kept\n---\n[[first]]\n");
    const Json kept_pages = pages();
    const Json kept_links = without_times(links());
    const watcher::IndexedFile kept_file = *watcher::get_indexed_file(pool, project.id, "kept.md");
    {
        db::Lease connection = pool.acquire();
        // The triggers refuse only rows with the title or the link target 'refuse', so a test
        // chooses through the text of a file which table fails, and all other rows pass.
        connection->exec_script(R"(
            create function refuse() returns trigger language plpgsql as $$
            begin raise exception 'refused by test'; end $$;
            create trigger refuse_pages before insert or update on pages
                for each row when (new.title = 'refuse') execute function refuse();
            create trigger refuse_links before insert on links
                for each row when (new.raw_target = 'refuse') execute function refuse();)");
    }
    struct Case {
        const char* rel_path;
        const char* text;
    };
    const Case cases[] = {
        // The pages row is refused after the files row was written.
        {"a.md", "---\nid: A\ntitle: refuse\n---\n"},
        // The links are refused after the files and pages rows were written.
        {"b.md", "---\nid: B\n---\n[[first]] [[refuse]] [[after]]\n"},
    };
    for (const Case& c : cases) {
        write(c.rel_path, c.text);
        // Caught by hand because the message is checked too: it has to be the trigger's, so that a
        // failure with some other cause does not pass as the expected one.
        try {
            index(c.rel_path);
            ADD_FAILURE() << c.rel_path << " was indexed";
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("refused by test"), std::string::npos) << e.message();
        }
        // The files row was written before the refusal, so its absence shows that the whole file
        // is indexed in one transaction. In the second case the pages row and the link to "first"
        // have to vanish with it, which the comparisons after the loop cover.
        EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, c.rel_path)) << c.rel_path;
    }
    EXPECT_EQ(pages(), kept_pages);
    EXPECT_EQ(without_times(links()), kept_links);

    // A new version of an indexed file that fails leaves the earlier one whole, its hash
    // included, so the file still reads as changed and is indexed again.
    write("kept.md", "---\nid: K\ntitle: Kept\n---\n[[refuse]]\n");
    EXPECT_THROW(index("kept.md"), Error);
    EXPECT_EQ(watcher::get_indexed_file(pool, project.id, "kept.md"), kept_file);
    EXPECT_EQ(pages(), kept_pages);
    EXPECT_EQ(without_times(links()), kept_links);

    // A project that does not exist fails on the files row.
    workspace::Project missing = project;
    missing.id = "00000000-0000-0000-0000-000000000000";
    EXPECT_THROW(watcher::index_file_at(pool, missing, root, "a.md", read("a.md"), COMMIT), Error);
}

// ---- Block validation ----

// This case depends on the block validator of the wiki; it checks that its verdict reaches
// the valid and validation_errors columns of a document.
TEST_F(Indexer, InvalidPelkoBlockMarksTheDocumentInvalid) {
    // An invalid block does not cost the document its row, unlike broken front matter: the page is
    // written, marked invalid, and carries the reason.
    write_and_index("doc.md", "---\nid: D\n---\nText.\n\n```pelko\n: [not yaml\n```\n");
    Json row = page_at("doc.md");
    EXPECT_EQ(row["valid"], false);
    // An assertion, since the lines below read the first element.
    ASSERT_EQ(row["validation_errors"].size(), 1u);
    EXPECT_EQ(row["validation_errors"][0]["block"], 0);
    // rfind from position 0 gives 0 only when the message starts with this prefix; what follows is
    // the YAML parser's own wording and is not compared.
    EXPECT_EQ(row["validation_errors"][0]["message"].get<std::string>().rfind("invalid YAML: ", 0), 0u)
        << row["validation_errors"];
}

}  // namespace
}  // namespace pelko
