#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "formats/collections.hpp"
#include "util/json.hpp"

// The record query: a collection's members filtered and ordered in memory, by one field or by
// the order the user arranged. Filters and sorts come from the front end and from apps as JSON
// values; malformed ones degrade (match everything, sort nothing) rather than fail.
namespace pelko::query {

using Json = json::Json;

// How deep `$and` and `$or` may nest; a deeper filter matches nothing, so that no filter can
// run the evaluation off the end of the stack.
inline constexpr int MAX_FILTER_DEPTH = 256;

enum class Ordering { Less, Equal, Greater, Incomparable };

// JSON equality with integers and fractional numbers kept apart: 3 is not 3.0.
bool equal(const Json& a, const Json& b);

// Numbers by value, texts by bytes, false before true; every other pair is incomparable.
Ordering cmp(const Json& a, const Json& b);

// Whether a record's field values pass the filter; anything but a non-empty object passes.
bool matches(const Json& filter, const Json& data);

// The sort's field and direction: its first key in byte order, descending for "desc" or -1.
// Only a non-empty object sorts.
struct SortKey {
    std::string field;
    bool descending = false;
};
std::optional<SortKey> sort_key(const Json& sort);

// Whether row a goes before row b by the values of the sort field: empty values (null, absent,
// "") last in either direction, then by cmp, then by the rank of the values' kinds.
bool sorts_before(const Json* a, const Json* b, bool descending);

// The places of `values` in sorted order: stably by sorts_before, empty values (null for a row
// without the field) last in input order.
std::vector<std::size_t> sorted_order(const std::vector<const Json*>& values, bool descending);

// The value of `field` in a record's data, or null when the data is no object or lacks it.
inline const Json* field_value(const Json& data, const std::string& field) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(field);
    return it != data.end() ? &*it : nullptr;
}

// Puts rows[order[i]] at place i, for `order` a permutation of the rows' places. Each row moves
// once (one more per cycle of the permutation) and within the rows' own storage, so no second
// array of rows is made and let go.
template <class Row>
void apply_order(std::vector<Row>& rows, const std::vector<std::size_t>& order) {
    std::vector<bool> placed(rows.size(), false);
    for (std::size_t start = 0; start < rows.size(); ++start) {
        if (placed[start] || order[start] == start) continue;
        Row held = std::move(rows[start]);
        std::size_t at = start;
        while (true) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                rows[at] = std::move(held);
                break;
            }
            rows[at] = std::move(rows[from]);
            at = from;
        }
    }
}

// Sorts the rows stably by the sort's field of `data_of(row)`; does nothing for a sort that
// names no field or for fewer than two rows.
template <class Row, class DataOf>
void sort_rows(std::vector<Row>& rows, const Json& sort, DataOf data_of) {
    std::optional<SortKey> key = sort_key(sort);
    if (!key || rows.size() < 2) return;
    // Each row's value is looked up once and the rows are moved once, not at every comparison.
    std::vector<const Json*> values;
    values.reserve(rows.size());
    for (const Row& row : rows) values.push_back(field_value(data_of(row), key->field));
    apply_order(rows, sorted_order(values, key->descending));
}

// The members as the record query answers them: archived rows dropped, the filter applied, then
// the field sort, or without one the manual order (positioned rows by position, then the rest,
// ties by record id). `rows` arrive in record id order.
std::vector<collections::RecordRow> filter_and_sort(std::vector<collections::RecordRow> rows,
                                                    const Json& filter, const Json& sort,
                                                    const std::unordered_map<std::string, int>& positions);

// The ordering half of filter_and_sort, over rows already filtered.
void order_rows(std::vector<collections::RecordRow>& kept, const Json& sort,
                const std::unordered_map<std::string, int>& positions);

}  // namespace pelko::query

namespace pelko::collections {

// The positions of a collection's manual order, by record id.
std::unordered_map<std::string, int> record_order_map(const db::Pool& pool, const std::string& project_id,
                                                      const std::string& coll_rel);

// The record query over one collection of a project: its indexed members through
// query::filter_and_sort. A folder without a collection gives no rows. `coll_rel` is sanitised.
std::vector<RecordRow> query_records(const db::Pool& pool, const std::string& project_id,
                                     const std::string& coll_rel, const Json& filter, const Json& sort);

}  // namespace pelko::collections
