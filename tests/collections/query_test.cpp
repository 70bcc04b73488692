/*
 * Exercises the record query language in memory, with no database or files. The first tests call
 * matches and cmp directly to settle what a filter accepts and how two values compare. The later
 * ones build rows from JSON text, run them through sort_rows or the whole filter_and_sort
 * pipeline, and compare the resulting ids, so a wrong order and a wrong selection both show up.
 */
#include "collections/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace pelko::query {
namespace {

using collections::RecordRow;
using Ids = std::vector<std::string>;

TEST(QueryMatches, FilterLanguage) {
    const Json data = Json::parse(R"({"status": "open", "effort": 3, "size": 3.5, "tags": ["x", "y"],
                                      "note": "a text with x", "meta": {"a": 1}, "done": false})");
    struct Case {
        // Kept as text so that the JSON parser decides the kind of each number: 3 becomes an
        // integer and 3.0 a fractional number, a difference the equality cases depend on.
        const char* filter;
        bool matches;
    };
    // All entries of a filter must hold, so the last case fails on its $or although status
    // matches. A filter that is no object, like null or a bare string, sets no condition.
    // Malformed operands follow the operator: $in without a list fails and $nin without one holds,
    // $or without a list fails and $and without one holds. An empty object as a field's value is
    // compared as a plain value, so "open" does not match it.
    const Case cases[] = {
        {"null", true},
        {"{}", true},
        {R"("status")", true},
        {R"({"status": "open"})", true},
        {R"({"status": "closed"})", false},
        // A missing field reads as null.
        {R"({"due": null})", true},
        {R"({"due": {"$ne": null}})", false},
        {R"({"effort": {"$ne": null}})", true},
        // Integers and fractional numbers never equal each other, but compare by value.
        {R"({"effort": {"$eq": 3}})", true},
        {R"({"effort": {"$eq": 3.0}})", false},
        {R"({"effort": 3.0})", false},
        {R"({"effort": {"$gte": 3.0}})", true},
        {R"({"size": {"$gte": 3}})", true},
        {R"({"effort": {"$gt": 2, "$lt": 4}})", true},
        {R"({"effort": {"$gt": 3}})", false},
        {R"({"effort": {"$lte": 3}})", true},
        // Incomparable kinds fail every order operator.
        {R"({"effort": {"$gt": "3"}})", false},
        {R"({"effort": {"$lt": "3"}})", false},
        {R"({"status": {"$in": ["open", "doing"]}})", true},
        {R"({"status": {"$in": "open"}})", false},
        {R"({"status": {"$nin": "open"}})", true},
        {R"({"status": {"$nin": ["open"]}})", false},
        {R"({"tags": {"$contains": "x"}})", true},
        {R"({"note": {"$contains": "x"}})", true},
        {R"({"note": {"$contains": "X"}})", false},
        {R"({"note": {"$contains": 1}})", false},
        {R"({"effort": {"$contains": 3}})", false},
        // Unknown operators hold; a key without "$" makes the whole object a plain value.
        {R"({"status": {"$regex": "zzz"}})", true},
        {R"({"meta": {"a": 1}})", true},
        {R"({"meta": {"a": 1.0}})", false},
        {R"({"meta": {"$eq": {"a": 1}, "b": 2}})", false},
        {R"({"status": {}})", false},
        {R"({"$or": []})", false},
        {R"({"$or": "x"})", false},
        {R"({"$or": [{"status": "closed"}, {"done": false}]})", true},
        {R"({"$and": []})", true},
        {R"({"$and": "ignored"})", true},
        {R"({"$and": [{"status": "open"}, {"effort": 4}]})", false},
        {R"({"status": "open", "$or": [{"effort": 9}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(matches(Json::parse(c.filter), data), c.matches);
    }
    // A record that is no object has no fields.
    EXPECT_TRUE(matches(Json::parse(R"({"x": null})"), Json::array()));
}

TEST(QueryMatches, NestingPastTheLimitMatchesNothingInsteadOfOverflowing) {
    // Builds from the inside out: depth 0 is {}, depth 1 is {"$and": [{}]}. Every layer is true by
    // itself, so a false result can come only from the depth limit. Moving the filter into its new
    // parent avoids copying the whole tree on each round.
    auto nested = [](int depth) {
        Json filter = Json::object();
        for (int i = 0; i < depth; ++i) {
            Json outer = Json::object();
            outer["$and"] = Json::array();
            outer["$and"].push_back(std::move(filter));
            filter = std::move(outer);
        }
        return filter;
    };
    // The limit is inclusive: exactly MAX_FILTER_DEPTH layers still match and one more does not.
    // The depth of 100000 shows that evaluation gives up early instead of recursing to the bottom.
    EXPECT_TRUE(matches(nested(MAX_FILTER_DEPTH), Json::object()));
    EXPECT_FALSE(matches(nested(MAX_FILTER_DEPTH + 1), Json::object()));
    EXPECT_FALSE(matches(nested(100000), Json::object()));
}

TEST(QueryCmp, KindsAndOrder) {
    // Ordering goes by value across number kinds, unlike equality in a filter, where 3 and 3.0
    // differ.
    EXPECT_EQ(cmp(3, 3.0), Ordering::Equal);
    // A plain C++ comparison would convert -1 to a huge unsigned number and call it greater, so
    // mixed signs need their own handling.
    EXPECT_EQ(cmp(-1, 2u), Ordering::Less);
    EXPECT_EQ(cmp("ab", "a"), Ordering::Greater);
    // Bytes, not letters: upper case comes first, and UTF-8 sorts after ASCII.
    EXPECT_EQ(cmp("Z", "a"), Ordering::Less);
    // The first byte, 0xC3, is negative where char is signed. Comparing bytes as signed would put
    // this string before "z".
    EXPECT_EQ(cmp("\xC3\xA9", "z"), Ordering::Greater);
    EXPECT_EQ(cmp(false, true), Ordering::Less);
    // Even two nulls or two empty arrays are incomparable, not equal: an order exists only between
    // two numbers, two strings or two booleans.
    for (auto [a, b] : std::vector<std::pair<Json, Json>>{
             {1, "1"}, {nullptr, nullptr}, {Json::array(), Json::array()}, {Json::object(), 1}}) {
        EXPECT_EQ(cmp(a, b), Ordering::Incomparable) << a << " " << b;
    }
}

// Rows come out valid, untitled and not archived, with an empty path. Callers list ids in
// ascending order, so ties that keep the input order also read as id order.
std::vector<RecordRow> rows_of(const std::vector<std::pair<std::string, const char*>>& entries) {
    std::vector<RecordRow> rows;
    for (const auto& [id, data] : entries)
        rows.push_back({id, Json::parse(data), true, std::nullopt, false, ""});
    return rows;
}

Ids ids_of(const std::vector<RecordRow>& rows) {
    Ids ids;
    for (const RecordRow& row : rows) ids.push_back(row.rec_id);
    return ids;
}

TEST(QuerySort, FieldSortsKeepEmptyValuesLastInBothDirections) {
    // Row 02 has no due and row 04 has an empty one; both count as empty. Descending order is
    // therefore not the ascending one reversed: the dated rows turn from 03, 05, 01 to 01, 05, 03,
    // while 02, 04 stay at the end.
    const std::vector<RecordRow> rows = rows_of({{"01", R"({"due": "2026-03-01", "title": "b"})"},
                                                 {"02", R"({"title": "a"})"},
                                                 {"03", R"({"due": "2026-01-01"})"},
                                                 {"04", R"({"due": ""})"},
                                                 {"05", R"({"due": "2026-02-01"})"}});
    struct Case {
        const char* sort;
        Ids order;
    };
    const Case cases[] = {
        {R"({"due": 1})", {"03", "05", "01", "02", "04"}},
        {R"({"due": "desc"})", {"01", "05", "03", "02", "04"}},
        {R"({"due": -1})", {"01", "05", "03", "02", "04"}},
        // Only "desc" and the integer -1 sort descending.
        {R"({"due": "DESC"})", {"03", "05", "01", "02", "04"}},
        {R"({"due": -1.0})", {"03", "05", "01", "02", "04"}},
        // The first key in byte order decides: due before title.
        {R"({"title": 1, "due": -1})", {"01", "05", "03", "02", "04"}},
        {"{}", {"01", "02", "03", "04", "05"}},
        {R"(["due"])", {"01", "02", "03", "04", "05"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort);
        // A fresh copy for each case, because the cases without a usable sort expect the original
        // order and would otherwise inherit the previous one.
        std::vector<RecordRow> sorted = rows;
        // The explicit return type matters: without it the lambda would return a copy of the row's
        // data instead of a reference to it.
        sort_rows(sorted, Json::parse(c.sort), [](const RecordRow& row) -> const Json& { return row.data; });
        EXPECT_EQ(ids_of(sorted), c.order);
    }
}

TEST(QuerySort, MixedKindsGroupByKind) {
    // Ascending, the kinds run boolean, number, string, array, object, with values ordered inside
    // a kind: 1.5 in row 06 comes before 2 in row 03. Descending reverses kinds and values alike.
    std::vector<RecordRow> rows = rows_of({{"01", R"({"v": "s"})"},
                                           {"02", R"({"v": {"o": 1}})"},
                                           {"03", R"({"v": 2})"},
                                           {"04", R"({"v": [1]})"},
                                           {"05", R"({"v": true})"},
                                           {"06", R"({"v": 1.5})"}});
    auto data_of = [](const RecordRow& row) -> const Json& { return row.data; };
    sort_rows(rows, Json::parse(R"({"v": 1})"), data_of);
    EXPECT_EQ(ids_of(rows), (Ids{"05", "06", "03", "01", "04", "02"}));
    sort_rows(rows, Json::parse(R"({"v": "desc"})"), data_of);
    EXPECT_EQ(ids_of(rows), (Ids{"02", "04", "01", "03", "06", "05"}));
}

TEST(QueryPipeline, ArchivedDroppedAndManualOrderWithoutASort) {
    std::vector<RecordRow> rows = rows_of({{"01", R"({"s": "a"})"},
                                           {"02", R"({"s": "a"})"},
                                           {"03", R"({"s": "b"})"},
                                           {"04", R"({"s": "a"})"},
                                           {"05", R"({"s": "a"})"}});
    rows[4].archived = true;
    // Archived row 05 shares position 0 with 02, so if it slipped through it would appear near the
    // front. Row 03 has no position at all.
    const std::unordered_map<std::string, int> positions = {{"04", 2}, {"02", 0}, {"05", 0}, {"01", 2}};
    // Positions 0 then 2 (ties by id), then the unpositioned row; the archived one never shows.
    EXPECT_EQ(ids_of(filter_and_sort(rows, Json(), Json(), positions)), (Ids{"02", "01", "04", "03"}));
    // An empty sort object counts as no sort, just like null, so the manual order still applies to
    // what the filter leaves.
    EXPECT_EQ(ids_of(filter_and_sort(rows, Json::parse(R"({"s": "a"})"), Json::object(), positions)),
              (Ids{"02", "01", "04"}));
    // A field sort ignores the manual order; equal values stay in id order.
    EXPECT_EQ(ids_of(filter_and_sort(rows, Json(), Json::parse(R"({"s": "desc"})"), positions)),
              (Ids{"03", "01", "02", "04"}));
    // An $or with no alternatives matches no record, so the pipeline returns an empty list.
    EXPECT_EQ(ids_of(filter_and_sort(rows, Json::parse(R"({"$or": []})"), Json(), positions)), Ids{});
}

}  // namespace
}  // namespace pelko::query
