#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The row side of a record declared once (util/record.hpp): each field with a column is read from
// that column of a result row, by the member's type: a text, an integer, a boolean, a text array
// into a list of texts, a json or jsonb value into a JSON member, each possibly NULL when the member
// is optional, and a timestamp into the shared RFC 3339 form when the field is marked as a time. A
// NULL where the member is not optional fails with the database layer's own error; a field without
// a column is left for the record's own code to fill. A member that is a record, or a list of them,
// is read from a json or jsonb column by its own reader.
//
// A record that declares `static constexpr bool TYPED_COLUMNS = true;` also has the database type
// of each column checked against its member before any row is read: a 64-bit member takes only a
// bigint, a text one a text, varchar or uuid, a time a timestamp, a JSON one a json or jsonb
// column, and any other type fails naming the column ("column \"last_seq\" is int4, expected
// int8").
namespace pelko::record {

namespace detail {

// The database types a member may be read from.
enum class ColumnKind { Bigint, Integer, SmallInt, Boolean, Text, Time, Json, TextArray };

// Throws Error when the result's column is not of the kind.
void check_column_type(const db::Result& result, int column, std::string_view name, ColumnKind kind);

template <class T>
constexpr ColumnKind column_kind(bool is_time) {
    if constexpr (is_optional<T>::value) {
        return column_kind<typename is_optional<T>::value_type>(is_time);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return is_time ? ColumnKind::Time : ColumnKind::Text;
    } else if constexpr (std::is_same_v<T, bool>) {
        return ColumnKind::Boolean;
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T) == 8   ? ColumnKind::Bigint
               : sizeof(T) == 4 ? ColumnKind::Integer
                                : ColumnKind::SmallInt;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return ColumnKind::TextArray;
    } else {
        return ColumnKind::Json;
    }
}

// A time in the shared RFC 3339 form with its fraction of a second shortened to the fewest of
// 0, 3 or 6 digits that show it exactly.
inline std::string short_time(std::string text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return text;
    std::size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string digits = text.substr(dot + 1, end - dot - 1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return text.erase(dot, end - dot);
    digits.resize(digits.size() <= 3 ? 3 : 6, '0');
    return text.replace(dot + 1, end - dot - 1, digits);
}

template <class T>
T column_value(const db::Result& result, int row, int column, std::string_view name, bool is_time) {
    if constexpr (is_optional<T>::value) {
        using Value = typename is_optional<T>::value_type;
        if constexpr (std::is_same_v<Value, std::string>) {
            std::optional<std::string> text = result.get(row, column);
            if (text && is_time) return db::rfc3339_of_timestamp(*text);
            return text;
        } else {
            if (!result.get(row, column)) return std::nullopt;
            return column_value<Value>(result, row, column, name, is_time);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The value is moved out of the row's copy rather than copied again; a NULL fails with the
        // database layer's own error.
        std::optional<std::string> text = result.get(row, column);
        if (!text) return result.text(row, column);
        return is_time ? db::rfc3339_of_timestamp(*text) : std::move(*text);
    } else if constexpr (std::is_same_v<T, bool>) {
        return result.boolean(row, column);
    } else if constexpr (std::is_integral_v<T>) {
        const std::int64_t value = result.int64(row, column);
        if constexpr (sizeof(T) < sizeof(std::int64_t)) {
            // A value the member cannot hold fails rather than being cut to another number.
            if (!std::in_range<T>(value))
                throw Error(fmt::format("column \"{}\" of row {} is not a {}-bit integer: {}", name, row,
                                        sizeof(T) * 8, value));
        }
        return static_cast<T>(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return result.text_array(row, column);
    } else if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, json::OrderedJson>) {
        return T::parse(result.text_view(row, column));
    } else if constexpr (Readable<T> ||
                         (is_vector<T>::value && Readable<typename is_vector<T>::value_type>)) {
        return read_value<T>(json::Json::parse(result.text(row, column)));
    } else {
        static_assert(sizeof(T) == 0,
                      "no column reader for this member type: fill it in the record's own code");
    }
}

}  // namespace detail

// Reads the rows of one result as records of type R. The places of the columns are looked up once
// for the whole result, as a lookup by name costs more than reading the value.
template <class R>
class RowReader {
public:
    static constexpr std::size_t FIELD_COUNT = std::tuple_size_v<std::decay_t<decltype(R::FIELDS)>>;

    explicit RowReader(const db::Result& result) : result_(result) {
        locate(std::make_index_sequence<FIELD_COUNT>());
        if constexpr (requires { R::TYPED_COLUMNS; }) {
            if (R::TYPED_COLUMNS) check_types(std::make_index_sequence<FIELD_COUNT>());
        }
    }

    R read(int row) const {
        R record{};
        fill(record, row, std::make_index_sequence<FIELD_COUNT>());
        return record;
    }

    std::vector<R> read_all() const {
        std::vector<R> records;
        records.reserve(static_cast<std::size_t>(result_.rows()));
        for (int row = 0; row < result_.rows(); ++row) records.push_back(read(row));
        return records;
    }

private:
    // A field without a column, and one whose column the result lacks.
    static constexpr int NO_COLUMN = -1;
    static constexpr int MISSING_COLUMN = -2;

    template <std::size_t... I>
    void locate(std::index_sequence<I...>) {
        ((columns_[I] = std::get<I>(R::FIELDS).column.empty()
                            ? NO_COLUMN
                            : result_.find_column(std::get<I>(R::FIELDS).column).value_or(MISSING_COLUMN)),
         ...);
    }

    // In the listed order, so that the first faulty column is the one named.
    template <std::size_t... I>
    void check_types(std::index_sequence<I...>) const {
        (
            [&] {
                const auto& field = std::get<I>(R::FIELDS);
                if constexpr (!std::get<I>(R::FIELDS).column.empty()) {
                    using M = std::decay_t<decltype(std::declval<R&>().*(field.member))>;
                    const int column =
                        columns_[I] == MISSING_COLUMN ? result_.column(field.column) : columns_[I];
                    detail::check_column_type(result_, column, field.column,
                                              detail::column_kind<M>(field.is_time));
                }
            }(),
            ...);
    }

    template <std::size_t... I>
    void fill(R& record, int row, std::index_sequence<I...>) const {
        (
            [&] {
                const auto& field = std::get<I>(R::FIELDS);
                // Decided while compiling, so that a member of a type no column reader takes (a
                // JSON value, a number the record parses itself) may stand in the list without
                // a column.
                if constexpr (!std::get<I>(R::FIELDS).column.empty()) {
                    // A missing column fails when its field is reached, so the first fault in the
                    // listed order is the one reported, as when each column is looked up while it
                    // is read.
                    const int column =
                        columns_[I] == MISSING_COLUMN ? result_.column(field.column) : columns_[I];
                    auto& member = record.*(field.member);
                    member = detail::column_value<std::decay_t<decltype(member)>>(
                        result_, row, column, field.column, field.is_time);
                    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
                        if (field.is_short_time) member = detail::short_time(std::move(member));
                    }
                }
            }(),
            ...);
    }

    const db::Result& result_;
    std::array<int, FIELD_COUNT> columns_{};
};

// One row of the result as a record.
template <class R>
R read_row(const db::Result& result, int row) {
    return RowReader<R>(result).read(row);
}

// Every row of the result as records, in their order.
template <class R>
std::vector<R> read_rows(const db::Result& result) {
    return RowReader<R>(result).read_all();
}

}  // namespace pelko::record
