/*
 * Runs SQL against a live PostgreSQL database and checks how result rows become C++ structs and
 * how those structs become JSON. Each struct lists its members in a FIELDS tuple, which
 * `read_rows` and `read_row` use to match columns and `write` uses to produce keys. The queries
 * build their rows from literals, so the tests need no tables and can share the fixture's one
 * pool. Failures are checked by comparing the whole message of the thrown `Error`.
 */
#include "core/record_row.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko::record {
namespace {

struct Row {
    std::string id;
    std::optional<std::string> title;
    std::int64_t seq = 0;
    std::int32_t count = 0;
    std::optional<std::int64_t> last_seq;
    bool pinned = false;
    std::string created_at;
    std::optional<std::string> edited_at;
    std::string computed = "kept";  // no column: the record's own code fills it
    double ratio = 0.5;             // no column, and a type no column reader takes

    static constexpr std::string_view NAME = "Row";
    // The order of the entries matters twice: `write` emits the keys in it, and a row with several
    // faults reports the first one in it. The third argument names the column; an entry without
    // one is skipped when reading, so the member keeps its default, yet it is still written.
    static constexpr auto FIELDS = std::tuple{
        field("id", &Row::id, "id"),
        field("title", &Row::title, "title"),
        field("seq", &Row::seq, "seq"),
        field("count", &Row::count, "count"),
        field("lastSeq", &Row::last_seq, "last_seq"),
        field("pinned", &Row::pinned, "pinned"),
        field("createdAt", &Row::created_at, "created_at").time(),
        field("editedAt", &Row::edited_at, "edited_at").time(),
        field("computed", &Row::computed),
        field("ratio", &Row::ratio),
    };
};

// A record only rows fill, with the members read from JSON and text array columns.
struct Document {
    json::Json data;
    std::optional<json::Json> extra;
    std::vector<std::string> labels;
    // The optional keeps a NULL array apart from an empty one: NULL leaves it without a value,
    // while `'{}'` gives an empty vector.
    std::optional<std::vector<std::string>> aliases;

    // These entries carry a column name but no JSON key.
    static constexpr auto FIELDS = std::tuple{
        column("data", &Document::data),
        column("extra", &Document::extra),
        column("labels", &Document::labels),
        column("aliases", &Document::aliases),
    };
};

class RecordRowTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so `pool_` is null until then and must not be
    // used in a static initializer.
    static void SetUpTestSuite() {
        pool_ = new db::Pool(db::Pool::open(test::empty_database_url("record_row"), db::main_options()));
    }
    static void TearDownTestSuite() {
        delete pool_;
        pool_ = nullptr;
    }
    // The acquired connection is a temporary that is gone when this returns, so callers read the
    // result without holding a connection.
    static db::Result query(const std::string& sql) { return pool_->acquire()->exec(sql); }
    static db::Pool* pool_;
};
db::Pool* RecordRowTest::pool_ = nullptr;

// Columns come in any order and beside others; each member is read from its own by name.
TEST_F(RecordRowTest, ReadsEachMemberFromItsColumnByName) {
    const db::Result result = query(R"(
        SELECT * FROM (VALUES
          (true, 'b', NULL::text, 'extra', 2::bigint, 7, 41::bigint,
           '2026-12-17 02:10:05.123456+00'::timestamptz, '2026-12-18 00:00:00+00'::timestamptz),
          (false, 'c', 'Plan', 'extra', -3::bigint, 0, NULL::bigint,
           '2026-12-17 02:10:05+00'::timestamptz, NULL::timestamptz))
        AS t(pinned, id, title, unused, seq, count, last_seq, created_at, edited_at)
        ORDER BY id)");
    const std::vector<Row> rows = read_rows<Row>(result);
    // An ASSERT rather than an EXPECT, because the lines below index the rows and must not run on
    // a shorter vector.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "b");
    EXPECT_FALSE(rows[0].title);
    EXPECT_EQ(rows[0].seq, 2);
    EXPECT_EQ(rows[0].count, 7);
    EXPECT_EQ(rows[0].last_seq, 41);
    EXPECT_TRUE(rows[0].pinned);
    // A fraction of a second is kept to the microsecond; the second row has none, and its text
    // ends in `:05Z` with no zeros added.
    EXPECT_EQ(rows[0].created_at, "2026-12-17T02:10:05.123456Z");
    EXPECT_EQ(rows[0].edited_at, "2026-12-18T00:00:00Z");
    EXPECT_EQ(rows[0].computed, "kept");
    EXPECT_EQ(rows[1].title, "Plan");
    EXPECT_EQ(rows[1].seq, -3);
    EXPECT_FALSE(rows[1].last_seq);
    EXPECT_FALSE(rows[1].pinned);
    EXPECT_EQ(rows[1].created_at, "2026-12-17T02:10:05Z");
    EXPECT_FALSE(rows[1].edited_at);
    // An empty optional is written as `null`, not left out, and the key is the JSON name:
    // `last_seq` comes out as `lastSeq`.
    EXPECT_EQ(write(rows[1]).dump(),
              R"({"id":"c","title":"Plan","seq":-3,"count":0,"lastSeq":null,"pinned":false,)"
              R"("createdAt":"2026-12-17T02:10:05Z","editedAt":null,"computed":"kept","ratio":0.5})");
}

TEST_F(RecordRowTest, ReadsJsonAndTextArrayColumns) {
    const db::Result result = query(R"(
        SELECT * FROM (VALUES
          (1, '{"b":[1,2.5],"a":null}'::jsonb, NULL::json, '{x,"y z",""}'::text[], NULL::text[]),
          (2, '"text"'::jsonb, '{"k":1}'::json, '{}'::text[], '{a}'::text[]))
        AS t(n, data, extra, labels, aliases)
        ORDER BY n)");
    const std::vector<Document> rows = read_rows<Document>(result);
    ASSERT_EQ(rows.size(), 2u);
    // The keys went in as b, a and come out as a, b: `jsonb` does not keep the order in which they
    // were written.
    EXPECT_EQ(rows[0].data.dump(), R"({"a":null,"b":[1,2.5]})");
    EXPECT_FALSE(rows[0].extra);
    EXPECT_EQ(rows[0].labels, (std::vector<std::string>{"x", "y z", ""}));
    EXPECT_FALSE(rows[0].aliases);
    EXPECT_EQ(rows[1].data.dump(), R"("text")");
    EXPECT_EQ(rows[1].extra->dump(), R"({"k":1})");
    EXPECT_TRUE(rows[1].labels.empty());
    EXPECT_EQ(rows[1].aliases, (std::vector<std::string>{"a"}));
    // A record only rows fill writes nothing as JSON.
    EXPECT_EQ(write(rows[1]).dump(), "{}");
}

TEST_F(RecordRowTest, FailsWithTheDatabaseLayersTexts) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // The fourth query also lacks `last_seq` and later columns, but `count` comes first:
    // 3000000000 is above the 32-bit maximum of 2147483647, so the range error is the one
    // reported.
    const Case cases[] = {
        {"SELECT NULL::text AS id, NULL AS title, 1 AS seq, 1 AS count, NULL::bigint AS last_seq, "
         "true AS pinned, now() AS created_at, NULL::timestamptz AS edited_at",
         "column \"id\" of row 0 is NULL"},
        {"SELECT 'a' AS id, NULL AS title, 1 AS seq, 1 AS count, NULL::bigint AS last_seq, true AS pinned, "
         "now() AS created_at",
         "the result has no column `edited_at`"},
        {"SELECT 'a' AS id, NULL AS title, 'x' AS seq, 1 AS count, NULL::bigint AS last_seq, true AS pinned, "
         "now() AS created_at, NULL::timestamptz AS edited_at",
         "column \"seq\" of row 0 is not a 64-bit integer: \"x\""},
        {"SELECT 'a' AS id, NULL AS title, 1 AS seq, 3000000000::bigint AS count",
         "column \"count\" of row 0 is not a 32-bit integer: 3000000000"},
        // The first fault in the listed order is reported, a missing column among them.
        {"SELECT NULL::text AS id, 1 AS seq", "column \"id\" of row 0 is NULL"},
        {"SELECT 'a' AS id, 1 AS seq", "the result has no column `title`"},
    };
    for (const Case& c : cases) {
        // Starts empty for each case, so a read that wrongly succeeds fails the comparison below
        // instead of passing unnoticed.
        std::string error;
        try {
            read_row<Row>(query(c.sql), 0);
        } catch (const Error& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.sql;
    }
}

// An ordered JSON member and a text array read by a record that also has JSON keys.
struct Payload {
    std::vector<std::string> aliases;
    std::optional<json::OrderedJson> payload;

    static constexpr std::string_view NAME = "Payload";
    static constexpr auto FIELDS = std::tuple{
        field("aliases", &Payload::aliases, "aliases"),
        field("payload", &Payload::payload, "payload"),
    };
};

TEST_F(RecordRowTest, KeepsTheDatabasesKeyOrderAndRefusesATextForAnArray) {
    // The column has to be `json`: a `jsonb` value would already have lost the z, a order before
    // the member is filled.
    const Payload payload =
        read_row<Payload>(query(R"(SELECT '{a}'::text[] AS aliases, '{"z":1,"a":2}'::json AS payload)"), 0);
    // An ordered member keeps the order the database gives.
    EXPECT_EQ(payload.payload->dump(), R"({"z":1,"a":2})");

    std::string error;
    try {
        // The NULL payload is allowed, as its member is optional, which leaves the plain text in
        // `aliases` as the only fault.
        read_row<Payload>(query("SELECT 'x' AS aliases, NULL::json AS payload"), 0);
    } catch (const Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, R"(column "aliases" of row 0 is not a text array: "x")");
}

}  // namespace
}  // namespace pelko::record
