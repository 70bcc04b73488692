/*
 * Checks how records are ordered, filtered and sorted, from the pure merge of two id lists up to
 * the commands that store an order and answer queries. The fixture gives each of its tests a
 * collection in the folder tasks and maps generated record ids to titles, so that expectations can
 * be written as titles. The two larger tests insert rows by SQL and compare the database-backed
 * query with the in-memory filter_and_sort run over the same members, which serves as the
 * reference. The last test turns to a project that only refers to an outside folder, where changes
 * are refused and reads go on working.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "collections/operations.hpp"
#include "collections/query.hpp"
#include "core/record_row.hpp"
#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string, which still fails a comparison with the expected text.
std::string read_outside(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The placed ids that are already members share out the slots they held before, in their new
// order, and the other members stay put. With a b c d and placed d b, the slots 1 and 3 are free
// to refill: d goes to 1, b to 3, giving a d c b. Ids that are not yet members go to the end, as x
// does in the second case.
TEST(RecordOrderMerge, NamedMembersTakeTheNamedSlots) {
    struct Case {
        Strings current;
        Strings placed;
        Strings merged;
    };
    const Case cases[] = {
        {{"a", "b", "c", "d"}, {"d", "b"}, {"a", "d", "c", "b"}},
        {{"a", "b", "c"}, {"x", "c", "a"}, {"c", "b", "a", "x"}},
        {{"a", "b", "c"}, {}, {"a", "b", "c"}},
        {{}, {"y", "x"}, {"y", "x"}},
        // A repeated id counts once, so every member keeps one slot.
        {{"a", "b", "c"}, {"c", "c", "a"}, {"c", "b", "a"}},
        {{"a", "b"}, {"b", "b", "b"}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collections::merge_record_order(c.current, c.placed), c.merged);
    }
}

class RecordQueries : public test::CollectionWorld {
protected:
    // The base fixture is set up first, since the create command runs against the world it
    // prepares.
    void SetUp() override {
        CollectionWorld::SetUp();
        ok("create_collection", args({{"name", "Tasks"}}));
    }

    // Takes the arguments by value and adds the folder, so a collRel given by the caller would be
    // overwritten.
    Json coll(Json extra = Json::object()) const {
        extra["collRel"] = "tasks";
        return args(std::move(extra));
    }

    // Takes two commands: create_record supplies the id, and write_record then stores the data and
    // the title under it. The title is noted in names, so titles should be unique within a test
    // for its expectations to be unambiguous.
    std::string add(const std::string& title, Json data) {
        std::string id = ok("create_record", coll())["rec_id"];
        ok("write_record", coll({{"recId", id}, {"data", std::move(data)}, {"title", title}}));
        names[id] = title;
        return id;
    }

    // The id of the collection "tasks".
    std::string tasks_id(db::Connection& connection) const {
        // The project is part of the condition because another project may hold a collection in
        // the same folder, as one test below arranges. The first row is read without a check, so
        // the collection has to exist.
        return connection
            .exec("select id from collections where project_id = $1 and rel_path = 'tasks'",
                  {db::param(project.id)})
            .text(0, 0);
    }

    // Runs the command and turns the ids of the answer into titles, keeping their order. An id
    // that add did not record gives an empty title, so an unexpected row shows up as a mismatch
    // instead of being skipped.
    Strings query(Json filter, Json sort) {
        Strings titles;
        for (const Json& row :
             ok("query_records", coll({{"filter", std::move(filter)}, {"sort", std::move(sort)}})))
            titles.push_back(names[row["rec_id"]]);
        return titles;
    }

    // Reads the stored positions back from the table, keyed by title. The result is a map, so the
    // statement needs no order of its own.
    std::map<std::string, int> positions() {
        std::map<std::string, int> stored;
        auto rows =
            db::Lease(pool.acquire())
                ->exec(R"(select rec_id, position from record_order where project_id = $1 and coll_rel = $2)",
                       {db::param(project.id), db::param("tasks")});
        for (int i = 0; i < rows.rows(); ++i)
            stored[names[rows.text(i, 0)]] = static_cast<int>(rows.int64(i, 1));
        return stored;
    }

    // Record id to title, filled by add and read by query and positions.
    std::map<std::string, std::string> names;
};

TEST_F(RecordQueries, OrderMergesIntoTheWholeCollectionAndQueriesFollowIt) {
    std::string a = add("a", {{"status", "open"}, {"effort", 3}});
    // The same amount as in a, but written as a fraction; the filters below depend on this
    // difference.
    std::string b = add("b", {{"status", "doing"}, {"effort", 3.0}});
    std::string c = add("c", {{"status", "done"}});
    std::string d = add("d", {{"status", "open"}, {"effort", 1}, {"tags", {"x"}}});
    EXPECT_EQ(query(nullptr, nullptr), (Strings{"a", "b", "c", "d"}));

    // Only two of the four records are named, yet a position is stored for each of the four. b and
    // d held slots 1 and 3, so d moves to 1 and b to 3, while a and c keep 0 and 2.
    ok("set_record_order", coll({{"recIds", {d, b}}}));
    EXPECT_EQ(positions(), (std::map<std::string, int>{{"a", 0}, {"d", 1}, {"c", 2}, {"b", 3}}));
    // Empty objects act like null here: no condition, and the stored order instead of a field
    // sort.
    EXPECT_EQ(query(Json::object(), Json::object()), (Strings{"a", "d", "c", "b"}));

    EXPECT_EQ(query({{"status", {{"$in", {"open", "doing"}}}}}, nullptr), (Strings{"a", "d", "b"}));
    // Equality tells the integer 3 from the fraction 3.0 and finds a alone, whereas $gte in the
    // next check compares the amounts and finds both.
    EXPECT_EQ(query({{"effort", 3}}, nullptr), (Strings{"a"}));
    EXPECT_EQ(query({{"effort", {{"$gte", 3}}}}, nullptr), (Strings{"a", "b"}));
    EXPECT_EQ(query({{"tags", {{"$contains", "x"}}}}, nullptr), (Strings{"d"}));
    // a and b tie at 3 and keep their stored order, d follows with 1, and c, which has no effort,
    // comes last even in a descending sort.
    EXPECT_EQ(query(nullptr, {{"effort", "desc"}}), (Strings{"a", "b", "d", "c"}));
    // An $or without alternatives matches nothing, unlike an empty filter, which matches
    // everything.
    EXPECT_EQ(query({{"$or", Json::array()}}, nullptr), Strings{});

    // Archived records never come back; a new record follows the placed ones.
    ok("set_record_archived", coll({{"recId", a}, {"archived", true}}));
    std::string e = add("e", {{"status", "open"}});
    EXPECT_EQ(query(nullptr, nullptr), (Strings{"d", "c", "b", "e"}));
    (void)e;
}

// A collection large enough that the query reads its rows in several parts: the answer is the
// one the members read in one piece give, and a text sort agrees with the same order in SQL.
TEST_F(RecordQueries, LargeCollectionsAnswerAsTheirMembersReadInOnePiece) {
    db::Lease connection = pool.acquire();
    // The insert below creates a file row for each page first and then recovers n from the file's
    // path, as the returned rows do not carry it. Padding ids to 26 digits makes their text order
    // the numeric order. The first matching branch of a case wins: n = 14 gives the status done
    // (14 % 3 = 2, the third entry), effort 1 (14 % 13) and an empty due, because 14 is divisible
    // by 7. Every 50th row is archived, 100 in all.
    const std::string collection_id = tasks_id(*connection);
    // Statuses (now and then a number, an array or a text with quotes and a letter beyond ASCII),
    // efforts as integers and fractions, due dates some empty and some absent, a few archived, and
    // a due date of another kind (a number, null, an object, a boolean) now and then.
    connection->exec(R"(
        with made as (
            insert into files (project_id, rel_path, content_hash)
            select $1, 'tasks/records/' || n || '.md', md5(n::text) from generate_series(1, 5000) n
            returning id, rel_path)
        insert into pages (file_id, project_id, doc_id, rel_path, title, collection_id, archived, prop_data)
        select made.id, $1, lpad(n::text, 26, '0'), made.rel_path, 'Task ' || n, $2, n % 50 = 0,
               jsonb_build_object('status', case when n % 89 = 0 then to_jsonb(1)
                                                 when n % 83 = 0 then '["open"]'::jsonb
                                                 when n % 79 = 0 then to_jsonb('öpen "x"'::text)
                                                 else to_jsonb((array['open', 'doing', 'done'])[1 + n % 3]) end,
                                  'effort', case when n % 4 = 0 then to_jsonb(n % 13 + 0.5) else to_jsonb(n % 13) end)
               || case when n % 11 = 0 then '{}'::jsonb
                       when n % 97 = 0 then jsonb_build_object('due', n)
                       when n % 101 = 0 then '{"due": null}'::jsonb
                       when n % 103 = 0 then '{"due": {"y": 2026}}'::jsonb
                       when n % 107 = 0 then '{"due": true}'::jsonb
                       else jsonb_build_object('due', case when n % 7 = 0 then ''
                                                           else '2026-' || lpad((1 + n % 12)::text, 2, '0') || '-'
                                                                || lpad((1 + n % 28)::text, 2, '0') end) end
        from made, lateral (select substring(made.rel_path from 'records/(\d+)')::int as n) k)",
                     {db::param(project.id), db::param(collection_id)});
    // Half the rows rewritten, so that the table holds them out of record id order; a few of them
    // without a title and not valid, so that each column of an answer is seen to be its own row's.
    connection->exec(
        R"(update pages set valid = doc_id::int % 9 <> 0, title = case when doc_id::int % 9 = 0 then null else title end
           where collection_id = $1 and doc_id <= lpad('2500', 26, '0'))",
        {db::param(collection_id)});
    // Read without an order on purpose. PostgreSQL writes an updated row as a new version, usually
    // in another place, so the rewritten half no longer sits where it was inserted.
    db::Result stored =
        connection->exec("select doc_id from pages where collection_id = $1", {db::param(collection_id)});
    Strings stored_ids;
    for (int row = 0; row < stored.rows(); ++row) stored_ids.push_back(stored.text(row, 0));
    // Guards the test's own premise: if the rows happened to come back sorted by id, a query that
    // forgot to order them could pass unnoticed.
    ASSERT_FALSE(std::is_sorted(stored_ids.begin(), stored_ids.end()))
        << "the rows are stored in record id order";
    // Another project's collection in the same folder, whose one member every case would answer
    // (and put first) were the query to read past its own project.
    const std::string other_project = workspace::ensure_project(pool, workspace_id, "Q", "q").id;
    connection->exec(R"(
        with coll as (
            insert into collections (project_id, rel_path, name, schema)
            values ($1, 'tasks', 'Tasks', '{"fields": []}') returning id),
        made as (
            insert into files (project_id, rel_path, content_hash)
            values ($1, 'tasks/records/elsewhere.md', md5('elsewhere')) returning id, rel_path)
        insert into pages (file_id, project_id, doc_id, rel_path, title, collection_id, archived, prop_data)
        select made.id, $1, 'elsewhere', made.rel_path, 'Elsewhere', coll.id, false,
               '{"status": "open", "effort": 99, "due": "2999-01-01"}'
        from made, coll)",
                     {db::param(other_project)});
    // The reference input: all members in id order, read in one piece. The archived ones are among
    // them, so filter_and_sort has to leave them out itself for the two answers to agree.
    const std::vector<collections::RecordRow> members = record::read_rows<collections::RecordRow>(
        connection->exec(R"(select doc_id as rec_id, prop_data as data, valid, title, archived, rel_path
                            from pages where collection_id = $1 order by doc_id)",
                         {db::param(collection_id)}));
    ASSERT_EQ(members.size(), 5000U);
    auto ids_of = [](const std::vector<collections::RecordRow>& rows) {
        Strings ids;
        for (const collections::RecordRow& row : rows) ids.push_back(row.rec_id);
        return ids;
    };
    // Compares rows as printed text, which also tells 3 from 3.0; as Json values those two would
    // compare equal.
    auto rows_text = [](const std::vector<collections::RecordRow>& rows) {
        Strings texts;
        for (const collections::RecordRow& row : rows) texts.push_back(row.to_json().dump());
        return texts;
    };
    struct Case {
        const char* filter;
        const char* sort;
    };
    const Case cases[] = {
        {R"({"status": {"$in": ["open", "doing"]}})", R"({"due": "desc"})"},
        {"null", R"({"effort": 1})"},
        {R"({"effort": {"$gte": 6}})", R"({"due": 1})"},
        {R"({"status": "done"})", "null"},
        {R"({"$or": [{"status": "done"}, {"effort": 0.5}]})", R"({"effort": "desc"})"},
        {R"({"due": {"$gte": ""}})", R"({"due": "desc"})"},
        // Filters of one field's texts (one with a NUL, which no record holds), with a field sort and
        // without one.
        {R"({"status": {"$eq": "open"}})", R"({"due": 1})"},
        {R"({"status": "öpen \"x\""})", R"({"due": "desc"})"},
        {R"({"status": {"$in": ["doing", "öpen \"x\""]}})", R"({"effort": -1})"},
        {R"({"status": {"$in": []}})", R"({"due": 1})"},
        {R"({"status": "1"})", R"({"due": 1})"},
        {R"({"status": "open\u0000"})", R"({"due": 1})"},
        {R"({"status": {"$in": ["open\u0000", "doing"]}})", R"({"due": 1})"},
        {R"({"st\u0000atus": "open"})", R"({"due": 1})"},
        {R"({"status": {"$in": ["done"]}})", "null"},
        // A field the prefilter takes beside a condition only the filter decides.
        {R"({"status": {"$in": ["open"], "$ne": "x"}})", R"({"due": "desc"})"},
        {R"({"status": "open", "effort": {"$lt": 3}})", R"({"due": "desc"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.sort);
        const Json filter = Json::parse(c.filter);
        const Json sort = Json::parse(c.sort);
        const auto answered = collections::query_records(pool, project.id, "tasks", filter, sort);
        const auto expected = query::filter_and_sort(members, filter, sort, {});
        // Ids are compared on their own first, so a wrong order or a missing row can be read off
        // without the full row texts.
        EXPECT_EQ(ids_of(answered), ids_of(expected));
        // Each row answered whole, with its own values, as the command prints it.
        EXPECT_EQ(rows_text(answered), rows_text(expected));
    }

    // The rows whose due date is a text, sorted by it in SQL: empty values last, ties by id.
    db::Result by_sql = connection->exec(R"(
        select doc_id from pages
        where collection_id = $1 and not archived and jsonb_typeof(prop_data->'due') = 'string'
        order by prop_data->>'due' = '', prop_data->>'due' collate "C" desc, doc_id collate "C")",
                                         {db::param(collection_id)});
    // In the statement above, the test for an empty due sorts false before true, which puts empty
    // values last although the dates themselves descend. The "C" collation compares bytes, so the
    // result does not depend on the locale of the database.
    Strings expected;
    for (int row = 0; row < by_sql.rows(); ++row) expected.push_back(by_sql.text(row, 0));
    // The condition $gte "" keeps the texts, empty ones included, and drops a due that is a
    // number, null, an object or a boolean. That is the same set the jsonb_typeof condition
    // selects.
    EXPECT_EQ(
        ids_of(collections::query_records(pool, project.id, "tasks", Json::parse(R"({"due": {"$gte": ""}})"),
                                          Json::parse(R"({"due": "desc"})"))),
        expected);
}

// Properties of every kind the database holds, read by the query as the members' own reader reads
// them: the same values, the same kinds of number, the same texts, in the command's answer too.
TEST_F(RecordQueries, AnswersHoldEachRecordsPropertiesAsStored) {
    db::Lease connection = pool.acquire();
    const std::string collection_id = tasks_id(*connection);
    // Each entry aims at a spot where two readers could part. jsonb keeps 1.0 apart from 1 and
    // prints numbers without an exponent, so 1e300 comes back as a 1 with 300 zeros. The max and
    // min values are the limits of unsigned and signed 64-bit integers, and beyond fits neither.
    // The last four entries are not objects at all, so they have no fields to filter or sort by.
    const char* stored[] = {
        R"({"status": "open", "due": "b", "n": {"deep": {"deeper": [1, [2, {"x": null}], {}]}, "e": []}})",
        R"({"status": "open", "due": "a", "one": 1, "fraction": 1.0, "minus_zero": -0, "negative": -12.5})",
        R"({"status": "open", "due": 1e300, "tiny": 1e-300, "max": 18446744073709551615,
            "min": -9223372036854775808, "beyond": 123456789012345678901234567890})",
        R"({"status": "open", "due": "ä\u00e9 \ud83d\ude00 日本", "escapes": "q\"b\\s/\n\t\r\b\f\u0001"})",
        R"({"status": "open", "due": true, "flags": [true, false, null], "": "empty key", "ключ": "x"})",
        R"({"status": "done", "due": "c", "dropped": [1.5, 2]})",
        R"({"status": "open"})",
        R"([1, "open"])",
        R"("open")",
        R"(3)",
        R"(null)",
    };
    // The index becomes part of the id, from k0 to k10. As text, k10 sorts between k1 and k2, so
    // the members read below do not follow the order of the array.
    for (std::size_t n = 0; n < std::size(stored); ++n) {
        connection->exec(R"(
            with made as (
                insert into files (project_id, rel_path, content_hash)
                values ($1, 'tasks/records/k' || $3 || '.md', md5($3)) returning id, rel_path)
            insert into pages (file_id, project_id, doc_id, rel_path, title, collection_id, archived, prop_data)
            select made.id, $1, 'k' || $3, made.rel_path, 'K' || $3, $2, false, $4::jsonb from made)",
                         {db::param(project.id), db::param(collection_id), db::param(std::to_string(n)),
                          db::param(stored[n])});
    }
    const std::vector<collections::RecordRow> members = record::read_rows<collections::RecordRow>(
        connection->exec(R"(select doc_id as rec_id, prop_data as data, valid, title, archived, rel_path
                            from pages where collection_id = $1 order by doc_id)",
                         {db::param(collection_id)}));
    // Stops here if a row is missing, since the comparisons below would otherwise agree on an
    // incomplete set.
    ASSERT_EQ(members.size(), std::size(stored));
    // The null filter lets through the entries that are not objects too. The other two ask for a
    // status that six of the eleven entries have, once as a list and once as a plain value.
    const char* filters[] = {"null", R"({"status": {"$in": ["open", "doing"]}})", R"({"status": "open"})"};
    const char* sorts[] = {"null", R"({"due": "desc"})", R"({"due": 1})"};
    for (const char* filter_text : filters) {
        for (const char* sort_text : sorts) {
            SCOPED_TRACE(std::string(filter_text) + " " + sort_text);
            const Json filter = Json::parse(filter_text);
            const Json sort = Json::parse(sort_text);
            // OrderedJson keeps keys in the order they were added, so comparing the dumps also
            // checks the key order within each row.
            json::OrderedJson expected = json::OrderedJson::array();
            for (const collections::RecordRow& row : query::filter_and_sort(members, filter, sort, {}))
                expected.push_back(row.to_json());
            json::OrderedJson answered = json::OrderedJson::array();
            for (const collections::RecordRow& row :
                 collections::query_records(pool, project.id, "tasks", filter, sort))
                answered.push_back(row.to_json());
            EXPECT_EQ(answered.dump(), expected.dump());
            // The command's answer, read back here with its keys in byte order.
            EXPECT_EQ(ok("query_records", coll({{"filter", filter}, {"sort", sort}})).dump(),
                      Json::parse(expected.dump()).dump());
        }
    }
}

TEST_F(RecordQueries, FolderWithoutCollectionStoresTheGivenOrderAndQueriesNothing) {
    // The folder holds no collection, so there are no members to merge with: the ids are stored as
    // given, and the repeated y counts once, at its first place.
    ok("set_record_order", args({{"collRel", "loose"}, {"recIds", {"y", "x", "y"}}}));
    auto rows =
        db::Lease(pool.acquire())
            ->exec(R"(select rec_id, position from record_order where coll_rel = 'loose' order by position)");
    ASSERT_EQ(rows.rows(), 2);
    EXPECT_EQ(rows.text(0, 0), "y");
    EXPECT_EQ(rows.text(1, 0), "x");
    // A query on such a folder answers an empty list rather than an error; only a malformed path
    // is refused.
    EXPECT_EQ(ok("query_records", args({{"collRel", "loose"}})), Json::array());
    EXPECT_EQ(fails("query_records", args({{"collRel", "/"}})), "path must not be empty: \"/\"");
    EXPECT_EQ(fails("set_record_order", args({{"collRel", "a/../b"}, {"recIds", Json::array()}})),
              "invalid path: \"a/../b\"");
}

TEST_F(RecordQueries, ReferencedProjectIsReadOnlyAndReadsStillWork) {
    // A referenced outside folder that already holds a collection with one record.
    fs::path outside = base / "outside";
    fs::create_directories(outside / "tasks/records");
    std::ofstream(outside / "tasks/_collection.yaml") << "name: Tasks\nfields: []\n";
    std::ofstream(outside / "tasks/records/r.md") << "---\nid: 01REF\ntitle: Ref\n---\n\nBody\n";
    // The project row is inserted directly, with the mode referenced and a root path that points
    // at the outside folder.
    std::string referenced = db::Lease(pool.acquire())
                                 ->exec(R"(insert into projects (workspace_id, name, slug, mode, root_path)
                      values ($1, 'Ref', 'ref', 'referenced', $2) returning id)",
                                        {db::param(workspace_id), db::param(outside.string())})
                                 .text(0, 0);
    // Takes the arguments by value, so adding the project id leaves the table of cases unchanged.
    auto in_ref = [&](Json extra) {
        extra["projectId"] = referenced;
        return extra;
    };
    const std::string refused = "this project is a referenced folder: its collections are read-only";
    struct Case {
        const char* command;
        Json extra;
    };
    // Several cases name things that do not exist, such as the view file v.table.yaml. They still
    // expect the read-only message, so the refusal has to come before any lookup that could report
    // something missing.
    const Case cases[] = {
        {"create_collection", {{"name", "New"}}},
        {"set_collection_archived", {{"collRel", "tasks"}, {"archived", true}}},
        {"create_record", {{"collRel", "tasks"}}},
        {"write_record", {{"collRel", "tasks"}, {"recId", "01REF"}, {"data", Json::object()}}},
        {"rename_record", {{"collRel", "tasks"}, {"recId", "01REF"}, {"newTitle", "X"}}},
        {"set_record_archived", {{"collRel", "tasks"}, {"recId", "01REF"}, {"archived", true}}},
        {"set_record_appearance", {{"collRel", "tasks"}, {"recId", "01REF"}, {"icon", "x"}}},
        {"delete_record", {{"collRel", "tasks"}, {"recId", "01REF"}}},
        {"create_view", {{"collRel", "tasks"}, {"viewType", "table"}, {"name", "V"}}},
        {"update_view", {{"collRel", "tasks"}, {"viewRel", "tasks/_views/v.table.yaml"}, {"config", {}}}},
        {"change_view_type",
         {{"collRel", "tasks"}, {"viewRel", "tasks/_views/v.table.yaml"}, {"newType", "kanban"}}},
        {"delete_view", {{"collRel", "tasks"}, {"viewRel", "tasks/_views/v.table.yaml"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(fails(c.command, in_ref(c.extra)), refused);
    }
    // The refusal message alone does not prove that nothing was written, so the outside files are
    // compared in full, and the folders that create_collection and create_view would have made
    // must be absent.
    EXPECT_EQ(read_outside(outside / "tasks/records/r.md"), "---\nid: 01REF\ntitle: Ref\n---\n\nBody\n");
    EXPECT_EQ(read_outside(outside / "tasks/_collection.yaml"), "name: Tasks\nfields: []\n");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "tasks/_views"));
    // Reads still work: a record without an index row is addressed by its file's name.
    EXPECT_EQ(ok("read_record", in_ref({{"collRel", "tasks"}, {"recId", "r"}}))["title"], "Ref");
}

}  // namespace
}  // namespace pelko
