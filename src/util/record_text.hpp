#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "util/json_text.hpp"
#include "util/record.hpp"

// Records written straight to JSON text from the list of their fields, byte for byte what dump()
// of their tree (record::write) gives: the answer of a listing of thousands skips the tree.
namespace pelko::record {

namespace detail {

template <class T>
void write_value_text(json::TextWriter& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        out.text(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(value);
    } else if constexpr (json::detail::is_integer_v<T> && std::is_signed_v<T>) {
        out.integer(value);
    } else if constexpr (json::detail::is_integer_v<T>) {
        out.unsigned_integer(value);
    } else if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, json::OrderedJson>) {
        out.value(value);
    } else {
        // A nested record may write itself its own way, and floats follow dump()'s own rule: the
        // tree's text of the value is written as it is.
        out.value(value_json(value));
    }
}

}  // namespace detail

// The record's JSON text, byte for byte what write(record).dump() gives, written straight from
// its members without the tree.
template <class R>
void write_text(json::TextWriter& out, const R& record) {
    out.begin_object();
    for_each_written(
        record,
        [&](std::string_view key, const auto& value) {
            out.key(key);
            detail::write_value_text(out, value);
        },
        [&](std::string_view key) {
            out.key(key);
            out.null();
        });
    out.end_object();
}

// The records' JSON array as text, byte for byte what json::array_of(records).dump() gives, in
// the given form.
template <class R>
std::string dump(const std::vector<R>& records, json::TextWriter::Form form = json::TextWriter::Form::Plain) {
    std::string text;
    json::TextWriter out(text, form);
    out.begin_array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        write_text(out, records[i]);
        // The first record tells about how long the rest are: the text of a long listing then
        // takes one allocation, not a doubling every few hundred records that copies all so far.
        if (i == 0) text.reserve(text.size() * records.size() + text.size() * records.size() / 4);
    }
    out.end_array();
    return text;
}

}  // namespace pelko::record
