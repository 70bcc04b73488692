#include "collections/query.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "collections/operations.hpp"
#include "core/record_row.hpp"

namespace pelko::query {

namespace {

bool equal_integers(const Json& a, const Json& b) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& signed_value = a.is_number_unsigned() ? b : a;
    const Json& unsigned_value = a.is_number_unsigned() ? a : b;
    std::int64_t s = signed_value.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_value.get<std::uint64_t>();
}

bool is_operator_object(const Json& condition) {
    if (!condition.is_object() || condition.empty()) return false;
    for (auto it = condition.begin(); it != condition.end(); ++it) {
        if (!it.key().starts_with('$')) return false;
    }
    return true;
}

bool contains_equal(const Json& list, const Json& value) {
    if (!list.is_array()) return false;
    for (const Json& item : list) {
        if (equal(item, value)) return true;
    }
    return false;
}

bool operator_holds(std::string_view op, const Json& value, const Json& argument) {
    if (op == "$eq") return equal(value, argument);
    if (op == "$ne") return !equal(value, argument);
    if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        Ordering order = cmp(value, argument);
        if (order == Ordering::Incomparable) return false;
        if (op == "$gt") return order == Ordering::Greater;
        if (op == "$gte") return order != Ordering::Less;
        if (op == "$lt") return order == Ordering::Less;
        return order != Ordering::Greater;
    }
    if (op == "$in") return contains_equal(argument, value);
    if (op == "$nin") return !contains_equal(argument, value);
    if (op == "$contains") {
        if (value.is_string()) {
            return argument.is_string() && value.get_ref<const std::string&>().find(
                                               argument.get_ref<const std::string&>()) != std::string::npos;
        }
        return contains_equal(value, argument);
    }
    // Operators this language does not know say nothing about the record.
    return true;
}

bool condition_holds(const Json& condition, const Json& value) {
    if (!is_operator_object(condition)) return equal(condition, value);
    for (auto it = condition.begin(); it != condition.end(); ++it) {
        if (!operator_holds(it.key(), value, it.value())) return false;
    }
    return true;
}

bool matches_at(const Json& filter, const Json& data, int depth) {
    if (!filter.is_object() || filter.empty()) return true;
    static const Json NONE;
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        const std::string& key = it.key();
        const Json& condition = it.value();
        const bool nests = key == "$or" || (key == "$and" && condition.is_array());
        if (nests && depth >= MAX_FILTER_DEPTH) return false;
        if (key == "$or") {
            if (!condition.is_array()) return false;
            bool any = false;
            for (const Json& branch : condition) {
                if (matches_at(branch, data, depth + 1)) {
                    any = true;
                    break;
                }
            }
            if (!any) return false;
        } else if (key == "$and") {
            if (!condition.is_array()) continue;
            for (const Json& branch : condition) {
                if (!matches_at(branch, data, depth + 1)) return false;
            }
        } else {
            const Json* value = &NONE;
            if (data.is_object()) {
                auto found = data.find(key);
                if (found != data.end()) value = &*found;
            }
            if (!condition_holds(condition, *value)) return false;
        }
    }
    return true;
}

int kind_rank(const Json& value) {
    if (value.is_boolean()) return 0;
    if (value.is_number()) return 1;
    if (value.is_string()) return 2;
    if (value.is_array()) return 3;
    if (value.is_object()) return 4;
    return 5;
}

bool is_empty_value(const Json* value) {
    return value == nullptr || value->is_null() ||
           (value->is_string() && value->get_ref<const std::string&>().empty());
}

template <class T>
Ordering order_of(const T& a, const T& b) {
    if (a < b) return Ordering::Less;
    if (b < a) return Ordering::Greater;
    return Ordering::Equal;
}

// Sorts the places stably by the key of each one's value.
template <class Key, class KeyOf>
void sort_by_key(std::vector<std::size_t>& order, const std::vector<const Json*>& values, bool descending,
                 KeyOf key_of) {
    std::vector<std::pair<Key, std::size_t>> keyed;
    keyed.reserve(order.size());
    for (std::size_t index : order) keyed.emplace_back(key_of(*values[index]), index);
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
        return descending ? b.first < a.first : a.first < b.first;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
}

}  // namespace

bool equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        return equal_integers(a, b);
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key() || !equal(it.value(), jt.value())) return false;
        }
        return true;
    }
    return a == b;
}

Ordering cmp(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        double x = a.get<double>();
        double y = b.get<double>();
        if (x < y) return Ordering::Less;
        if (y < x) return Ordering::Greater;
        return x == y ? Ordering::Equal : Ordering::Incomparable;
    }
    if (a.is_string() && b.is_string()) {
        int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
    }
    if (a.is_boolean() && b.is_boolean()) return order_of(a.get<bool>(), b.get<bool>());
    return Ordering::Incomparable;
}

bool matches(const Json& filter, const Json& data) { return matches_at(filter, data, 0); }

std::optional<SortKey> sort_key(const Json& sort) {
    if (!sort.is_object() || sort.empty()) return std::nullopt;
    auto first = sort.begin();
    const Json& direction = first.value();
    bool descending = (direction.is_string() && direction.get_ref<const std::string&>() == "desc") ||
                      (direction.is_number_integer() && !direction.is_number_unsigned() &&
                       direction.get<std::int64_t>() == -1);
    return SortKey{first.key(), descending};
}

bool sorts_before(const Json* a, const Json* b, bool descending) {
    if (is_empty_value(b)) return !is_empty_value(a);
    if (is_empty_value(a)) return false;
    Ordering order = cmp(*a, *b);
    if (order == Ordering::Incomparable) order = order_of(kind_rank(*a), kind_rank(*b));
    if (descending) {
        if (order == Ordering::Less)
            order = Ordering::Greater;
        else if (order == Ordering::Greater)
            order = Ordering::Less;
    }
    return order == Ordering::Less;
}

std::vector<std::size_t> sorted_order(const std::vector<const Json*>& values, bool descending) {
    // Empty values go last in input order whatever the direction, so only the others are sorted.
    std::vector<std::size_t> order;
    std::vector<std::size_t> empty;
    order.reserve(values.size());
    bool all_strings = true;
    bool all_numbers = true;
    for (std::size_t index = 0; index < values.size(); ++index) {
        const Json* value = values[index];
        if (is_empty_value(value)) {
            empty.push_back(index);
            continue;
        }
        order.push_back(index);
        all_strings = all_strings && value->is_string();
        all_numbers = all_numbers && value->is_number();
    }
    // A field of one kind throughout, as most are, is sorted by its plain values, in the order cmp
    // gives them, rather than through the JSON values at every comparison.
    if (all_strings) {
        sort_by_key<std::string_view>(order, values, descending, [](const Json& value) {
            return std::string_view(value.get_ref<const std::string&>());
        });
    } else if (all_numbers) {
        sort_by_key<double>(order, values, descending, [](const Json& value) { return value.get<double>(); });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return sorts_before(values[a], values[b], descending);
        });
    }
    order.insert(order.end(), empty.begin(), empty.end());
    return order;
}

std::vector<collections::RecordRow> filter_and_sort(std::vector<collections::RecordRow> rows,
                                                    const Json& filter, const Json& sort,
                                                    const std::unordered_map<std::string, int>& positions) {
    std::vector<collections::RecordRow> kept;
    kept.reserve(rows.size());
    for (collections::RecordRow& row : rows) {
        if (!row.archived && matches(filter, row.data)) kept.push_back(std::move(row));
    }
    order_rows(kept, sort, positions);
    return kept;
}

void order_rows(std::vector<collections::RecordRow>& kept, const Json& sort,
                const std::unordered_map<std::string, int>& positions) {
    if (sort_key(sort)) {
        sort_rows(kept, sort, [](const collections::RecordRow& row) -> const Json& { return row.data; });
        return;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const collections::RecordRow& a, const collections::RecordRow& b) {
                         auto pa = positions.find(a.rec_id);
                         auto pb = positions.find(b.rec_id);
                         bool has_a = pa != positions.end();
                         bool has_b = pb != positions.end();
                         if (has_a && has_b && pa->second != pb->second) return pa->second < pb->second;
                         if (has_a != has_b) return has_a;
                         return a.rec_id < b.rec_id;
                     });
}

}  // namespace pelko::query

namespace pelko::collections {

std::unordered_map<std::string, int> record_order_map(const db::Pool& pool, const std::string& project_id,
                                                      const std::string& coll_rel) {
    static constexpr std::string_view SQL =
        R"(select rec_id, position from record_order where project_id = $1 and coll_rel = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(coll_rel)});
    std::unordered_map<std::string, int> positions;
    positions.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
        positions.emplace(result.text(row, 0), static_cast<int>(result.int64(row, 1)));
    }
    return positions;
}

namespace {

// A field and texts such that every record the filter passes holds one of the texts, as a
// string, under the field: the first plain field whose condition is a string, or an operator
// object with "$eq" of a string or "$in" of strings only. None when the filter has no such
// field. The database drops the other records before they are sent and decoded; what it keeps
// still goes through the filter, which alone decides.
//
// A text with a NUL in it is left out: the database holds no such string (nor takes one as a
// parameter), so no record holds it.
std::optional<std::pair<std::string, std::vector<std::string>>> string_prefilter(const Json& filter) {
    if (!filter.is_object()) return std::nullopt;
    const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    const auto texts_of = [&](const std::string& text) {
        return holds_nul(text) ? std::vector<std::string>{} : std::vector{text};
    };
    // Nor a key: a field named with a NUL is in no record, so none holds one of the texts there.
    const auto found = [&](const std::string& field, std::vector<std::string> texts) {
        if (holds_nul(field)) return std::pair{std::string(), std::vector<std::string>{}};
        return std::pair{field, std::move(texts)};
    };
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        if (it.key() == "$or" || it.key() == "$and") continue;
        const Json& condition = it.value();
        if (condition.is_string()) return found(it.key(), texts_of(condition.get_ref<const std::string&>()));
        if (!query::is_operator_object(condition)) continue;
        if (auto eq = condition.find("$eq"); eq != condition.end() && eq->is_string())
            return found(it.key(), texts_of(eq->get_ref<const std::string&>()));
        auto in = condition.find("$in");
        if (in == condition.end() || !in->is_array()) continue;
        std::vector<std::string> texts;
        bool all_strings = true;
        for (const Json& item : *in) {
            if (!item.is_string()) {
                all_strings = false;
                break;
            }
            const std::string& text = item.get_ref<const std::string&>();
            if (!holds_nul(text)) texts.push_back(text);
        }
        if (all_strings) return found(it.key(), std::move(texts));
    }
    return std::nullopt;
}

// A row of the result that the filter passes: its place in the result and its parsed properties.
struct KeptRow {
    int row;
    Json data;
};

// The texts of one column of a result's rows as the one JSON array "[" row "," row ... "]", read
// in place, without joining them into one text first.
class JoinedRowTexts {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    JoinedRowTexts() = default;
    // The start of the array's text; with `at_end`, its end.
    JoinedRowTexts(const db::Result& result, int column, bool at_end)
        : result_(&result), column_(column), rows_(result.rows()), pieces_(2 * std::max(rows_, 1) + 1) {
        piece_ = at_end ? pieces_ : 0;
        enter();
    }

    const char& operator*() const { return *at_; }
    JoinedRowTexts& operator++() {
        if (++at_ == end_) {
            ++piece_;
            enter();
        }
        return *this;
    }
    JoinedRowTexts operator++(int) {
        JoinedRowTexts before = *this;
        ++*this;
        return before;
    }
    bool operator==(const JoinedRowTexts& other) const { return at_ == other.at_ && piece_ == other.piece_; }

private:
    // The pieces are "[", then each row's text followed by "," or, after the last, "]"; without
    // rows, "[" and "]" (the one empty piece between them passed over).
    void enter() {
        static constexpr std::string_view OPEN = "[", COMMA = ",", CLOSE = "]";
        for (; piece_ < pieces_; ++piece_) {
            std::string_view text = piece_ == 0                ? OPEN
                                    : piece_ == pieces_ - 1    ? CLOSE
                                    : piece_ % 2 == 0          ? COMMA
                                    : (piece_ - 1) / 2 < rows_ ? result_->text_view((piece_ - 1) / 2, column_)
                                                               : std::string_view();
            if (text.empty()) continue;
            at_ = text.data();
            end_ = at_ + text.size();
            return;
        }
        at_ = end_ = nullptr;
    }

    const db::Result* result_ = nullptr;
    int column_ = 0;
    int rows_ = 0;
    int pieces_ = 0;
    int piece_ = 0;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};

// Builds each member of the parsed array, as Json::parse builds a value, and hands it to `done`
// with its place in the array once it is whole; the array itself is not built.
template <class Done>
class ArrayMembers {
public:
    explicit ArrayMembers(Done done) : done_(std::move(done)) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
    bool string(std::string& value) { return put(Json(value)); }
    bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(std::string& name) {
        slot_ = &(*open_.back()->get_ptr<Json::object_t*>())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Fails with the error Json::parse throws for the same row, its place counted in the joined text.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    bool open(Json::value_t type) {
        if (!in_array_) {
            in_array_ = true;
            return true;
        }
        open_.push_back(place(Json(type)));
        return true;
    }
    bool close() {
        // The end of the array itself.
        if (open_.empty()) return true;
        open_.pop_back();
        if (open_.empty()) finish();
        return true;
    }
    bool put(Json value) {
        place(std::move(value));
        if (open_.empty()) finish();
        return true;
    }
    Json* place(Json value) {
        if (open_.empty()) {
            member_ = std::move(value);
            return &member_;
        }
        if (Json::array_t* items = open_.back()->get_ptr<Json::array_t*>()) {
            items->push_back(std::move(value));
            return &items->back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    void finish() {
        done_(members_++, std::move(member_));
        member_ = Json();
    }

    Done done_;
    bool in_array_ = false;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
    Json member_;
    int members_ = 0;
};

// The rows of the result that the filter passes, in the result's order, read on this thread:
// splitting a large result over threads finishes it sooner only where cores sit idle, and costs
// more processor time in all than it saves (each thread its own heap arena, whose records another
// thread then frees). With a sort, each kept row's value of its field is looked up while the row's
// tree is fresh in the cache, into `values`; the values stay where they are when the rows move.
// Only the properties are decoded here: the rest of each answer is read from the result once its
// place in the answer is known, so that no whole record is moved while the rows are ordered.
//
// The rows' properties are parsed as the one array of them, read in place: a parser of its own for
// each row sets up its reader and its buffers again for every row, which measured a sixth of the
// parsing at ten thousand rows.
std::vector<KeptRow> read_kept_rows(const db::Result& result, const Json& filter,
                                    const std::optional<query::SortKey>& key,
                                    std::vector<const Json*>& values) {
    const int data_column = result.column("data");
    std::vector<KeptRow> kept;
    kept.reserve(static_cast<std::size_t>(result.rows()));
    if (key) values.reserve(static_cast<std::size_t>(result.rows()));
    ArrayMembers keep([&](int row, Json data) {
        if (!query::matches(filter, data)) return;
        kept.push_back(KeptRow{row, std::move(data)});
        if (key) values.push_back(query::field_value(kept.back().data, key->field));
    });
    Json::sax_parse(JoinedRowTexts(result, data_column, false), JoinedRowTexts(result, data_column, true),
                    &keep);
    return kept;
}

// The places of the kept rows in record id order, which the orderings after it keep for ties.
// The database hands them over in the order it stores them: ordering them there would sort the
// whole rows where this sorts their places, and rows stored in that order already are only
// checked.
std::vector<std::size_t> order_by_id(const db::Result& result, const std::vector<KeptRow>& kept) {
    const int rec_id_column = result.column("rec_id");
    std::vector<std::string_view> ids;
    ids.reserve(kept.size());
    for (const KeptRow& row : kept) ids.push_back(result.text_view(row.row, rec_id_column));
    std::vector<std::size_t> order(kept.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    if (!std::is_sorted(ids.begin(), ids.end()))
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    return order;
}

// The kept rows as the answer's records, in `order`, each read from the result once.
std::vector<RecordRow> records_in_order(const db::Result& result, std::vector<KeptRow>& kept,
                                        const std::vector<std::size_t>& order) {
    const int rec_id_column = result.column("rec_id");
    const int valid_column = result.column("valid");
    const int title_column = result.column("title");
    const int rel_path_column = result.column("rel_path");
    std::vector<RecordRow> records;
    records.reserve(order.size());
    for (std::size_t index : order) {
        const int row = kept[index].row;
        records.push_back(RecordRow{
            .rec_id = result.text(row, rec_id_column),
            .data = std::move(kept[index].data),
            .valid = result.boolean(row, valid_column),
            .title = result.get(row, title_column),
            // The statement answers only members that are not archived.
            .archived = false,
            .rel_path = result.text(row, rel_path_column),
        });
    }
    return records;
}

}  // namespace

std::vector<RecordRow> query_records(const db::Pool& pool, const std::string& project_id,
                                     const std::string& coll_rel, const Json& filter, const Json& sort) {
    // The members as list_records reads them, without the archived ones, which the query never
    // answers (so their archived flag, false in each, is not sent), in the order the database
    // stores them (order_by_id puts them in record id order).
    // The collection is looked up once, before the scan, rather than joined to every member row;
    // its key (project, folder) names at most one.
    static constexpr std::string_view SQL =
        R"(select p.doc_id as rec_id, p.prop_data as data, p.valid, p.title, p.rel_path
           from pages p
           where p.collection_id = (select id from collections where project_id = $1 and rel_path = $2)
             and not p.archived
             and ($3::text is null or p.prop_data->>$3 = any($4::text[])))";
    const auto prefilter = string_prefilter(filter);
    const std::optional<query::SortKey> key = query::sort_key(sort);
    std::vector<RecordRow> kept;
    {
        // The result's text is let go before the manual order is read.
        const db::Result result =
            pool.acquire()->exec(SQL, {db::param(project_id), db::param(coll_rel),
                                       prefilter ? db::param(prefilter->first) : db::Param{},
                                       prefilter ? db::text_array_param(prefilter->second) : db::Param{}});
        std::vector<const Json*> values;
        std::vector<KeptRow> rows = read_kept_rows(result, filter, key, values);
        std::vector<std::size_t> order = order_by_id(result, rows);
        if (key) {
            std::vector<const Json*> values_by_id;
            values_by_id.reserve(order.size());
            for (std::size_t index : order) values_by_id.push_back(values[index]);
            const std::vector<std::size_t> sorted = query::sorted_order(values_by_id, key->descending);
            std::vector<std::size_t> by_id = std::move(order);
            order.clear();
            order.reserve(sorted.size());
            for (std::size_t place : sorted) order.push_back(by_id[place]);
        }
        kept = records_in_order(result, rows, order);
    }
    if (key) return kept;
    // The manual order is read only when it decides the order.
    query::order_rows(kept, sort, record_order_map(pool, project_id, coll_rel));
    return kept;
}

}  // namespace pelko::collections
