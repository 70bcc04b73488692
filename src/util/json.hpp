#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

// Strict reading of JSON values into typed values, with the reasons callers and
// the front end rely on word for word:
//   "invalid type: null, expected a string"
//   "invalid type: integer `5`, expected a boolean"
//   "invalid value: integer `-1`, expected u32"
//   "invalid length 3, expected 2"
//   "missing field `x`", "duplicate field `x`"
//   "unknown variant `x`, expected one of `a`, `b`, `c`"
// Integers and floats are kept apart: 1.0 is no integer, and 1 is accepted where a
// float is expected (as a JSON number is).
namespace pelko::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A reading failure; message() is the reason alone.
class ReadError : public Error {
public:
    explicit ReadError(std::string message) : Error(std::move(message), Origin::Json) {}
    ReadError(std::string message, std::vector<std::string> causes)
        : Error(std::move(message), std::move(causes), Origin::Json) {}
};

// How deep arrays and objects may nest in a parsed text; every text from outside (answers,
// files, IPC requests) is parsed with this bound.
inline constexpr std::size_t MAX_DEPTH = 256;

// Parses text, refusing duplicate object keys ("duplicate field `x`"), trailing text, a raw NUL
// byte anywhere and nesting deeper than MAX_DEPTH ("nested more than 256 levels deep"). Every
// reader of requests from outside (the IPC socket, the tool server) reads through this one.
Json parse_strict(std::string_view text);

// The keys that objects of one parsed text held more than once, by the object's address within
// that text's value, each key once in the order its repeats came.
using RepeatedKeys = std::map<const Json*, std::vector<std::string>>;

// A text parsed as parse_strict does (nesting bound, no trailing text), except that a key may
// repeat: the object keeps the key's last value and the repeat is noted, so that a record reader
// can refuse the keys it lists and let all others pass. Neither copied nor moved, since the
// notes name places inside its value.
class ParsedText {
public:
    explicit ParsedText(std::string_view text);
    ParsedText(const ParsedText&) = delete;
    ParsedText& operator=(const ParsedText&) = delete;

    const Json& value() const { return value_; }
    const RepeatedKeys& repeated() const { return repeated_; }
    // The member `key` of an object value, moved out with null left in its place, so that a
    // reader can keep a large part without copying it; the notes of the object stay true.
    // Nothing when the value is no object or has no such member.
    std::optional<Json> take_member(const std::string& key);

private:
    Json value_;
    RepeatedKeys repeated_;
};

// While alive, refuse_repeated on this thread reads the repeats of `parsed`; scopes nest.
class RepeatedKeysScope {
public:
    explicit RepeatedKeysScope(const ParsedText& parsed);
    ~RepeatedKeysScope();
    RepeatedKeysScope(const RepeatedKeysScope&) = delete;
    RepeatedKeysScope& operator=(const RepeatedKeysScope&) = delete;

private:
    const RepeatedKeys* previous_;
};

// Throws ReadError("duplicate field `x`") when `object` is an object of the text in scope that
// held one of `keys` more than once (the first such repeat of the text). Without a scope, or for
// a value built otherwise, it does nothing.
void refuse_repeated(const Json& object, const std::vector<std::string_view>& keys);

// How a received value is named in "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `1.5`, string "a\"b", sequence, map.
// A text longer than 64 bytes is named by its start and its length: string "abc"… (70 bytes).
std::string unexpected(const Json& value);

// Throws ReadError("invalid type: <unexpected(value)>, expected <expected>").
[[noreturn]] void invalid_type(const Json& value, std::string_view expected);

// Throws ReadError("invalid value: <unexpected(value)>, expected <expected>").
[[noreturn]] void invalid_value(const Json& value, std::string_view expected);

// Throws ReadError("invalid length <length>, expected <expected>").
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);

// Throws ReadError("unknown field `x`, expected one of `a`, `b`, `c`"), naming a long key by its
// start and its length as the other reasons name a received text.
[[noreturn]] void unknown_field(std::string_view name, std::span<const std::string_view> fields);

// A UUID argument in its hyphenated form (either case), kept in lower case. Anything else is
// refused while the arguments are read, so no argument reaches the database or names a folder
// as something other than a UUID.
struct Uuid {
    std::string text;
};

// Whether the text is a UUID in its hyphenated form (either case).
bool is_hyphenated_uuid(std::string_view text);

namespace detail {

// One reader per supported type; read<T> dispatches to it. Class templates allow the
// partial specialisations (vector, optional, map) that function templates cannot have.
template <class T, class = void>
struct Reader;

template <>
struct Reader<bool> {
    static bool read(const Json& value);
};
template <>
struct Reader<std::string> {
    static std::string read(const Json& value);
};
template <>
struct Reader<double> {
    static double read(const Json& value);
};
template <>
struct Reader<float> {
    static float read(const Json& value);
};
template <>
struct Reader<Json> {
    static Json read(const Json& value);
};

// The integer readers share two range-checked functions; `name` is the expected
// type's word ("i32", "u8").
std::int64_t read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view name);

template <class T>
constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                              !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                              !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

template <class T>
struct Reader<T, std::enable_if_t<is_integer_v<T>>> {
    static T read(const Json& value) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(read_signed(value, std::numeric_limits<T>::min(),
                                              std::numeric_limits<T>::max(), integer_name<T>()));
        } else {
            return static_cast<T>(read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>()));
        }
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(const Json& value) {
        if (value.is_null()) return std::nullopt;
        return Reader<T>::read(value);
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& value) {
        if (!value.is_array()) invalid_type(value, "a sequence");
        std::vector<T> items;
        items.reserve(value.size());
        for (const Json& item : value) items.push_back(Reader<T>::read(item));
        return items;
    }
};

// A fixed-size list: "invalid length 3, expected 2" when the element count differs.
template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
    static std::array<T, N> read(const Json& value) {
        if (!value.is_array()) invalid_type(value, "a sequence");
        if (value.size() != N) invalid_length(value.size(), std::to_string(N));
        std::array<T, N> items{};
        for (std::size_t i = 0; i < N; ++i) items[i] = Reader<T>::read(value[i]);
        return items;
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static std::map<std::string, T> read(const Json& value) {
        if (!value.is_object()) invalid_type(value, "a map");
        std::map<std::string, T> entries;
        for (auto it = value.begin(); it != value.end(); ++it)
            entries.emplace(it.key(), Reader<T>::read(it.value()));
        return entries;
    }
};

template <>
struct Reader<Uuid> {
    static Uuid read(const Json& value);
};

}  // namespace detail

// Reads `value` as T. Supported: bool, std::string, every integer type (range checked,
// "invalid value: integer `300`, expected u8"), double, float, Json, std::vector<T>,
// std::array<T, N>, std::optional<T> (null reads as nullopt), std::map<std::string, T>.
template <class T>
T read(const Json& value) {
    return detail::Reader<T>::read(value);
}

// Reads an enumeration given as a string among `variants`; gives its index.
// Unknown: "unknown variant `x`, expected one of `a`, `b`" (serde's wording for
// one and two variants: "expected `a`", "expected `a` or `b`"). Like a serde reader
// of unit variants it also takes the externally tagged form {"a": null}; any other
// shape fails with "invalid type: ..., expected string or map".
std::size_t read_variant(const Json& value, std::initializer_list<std::string_view> variants);

// Reads the fields of one JSON object (a record). Anything but an object fails with
// "invalid type: ..., expected struct <name>".
class ObjectReader {
public:
    ObjectReader(const Json& value, std::string_view struct_name);

    // A required field: "missing field `x`" when absent. A null is read as T.
    template <class T>
    T field(std::string_view key) const {
        return read<T>(require(key));
    }
    // An optional field: absent or null gives nullopt.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* member = find(key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        return read<T>(*member);
    }
    const Json* find(std::string_view key) const;
    // The field's value: "missing field `x`" when absent.
    const Json& require(std::string_view key) const;

private:
    const Json& object_;
};

// Reads the fields of a record given either as an object or as an array holding the fields
// in their listed order (the sequence form that a serde struct reader also takes). Any other
// shape fails with "invalid type: ..., expected struct <name>"; an array of another length
// with "invalid length 2, expected struct <name> with 3 elements" or "invalid length 4,
// expected fewer elements in array". Keys that are not listed are ignored.
class RecordReader {
public:
    RecordReader(const Json& value, std::string_view struct_name,
                 std::initializer_list<std::string_view> fields);
    RecordReader(const Json& value, std::string_view struct_name, std::vector<std::string_view> fields);

    template <class T>
    T field(std::string_view key) const {
        return read<T>(require(key));
    }
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* member = find(key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        return read<T>(*member);
    }

    const Json* find(std::string_view key) const;
    // The field's value: "missing field `x`" when absent.
    const Json& require(std::string_view key) const;

private:
    const Json& record_;
    std::vector<std::string_view> fields_;
};

// The value as JSON, or null when there is none: records write every optional key.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// An array of the records' own JSON (their to_json()), or of the texts as they are.
template <class T>
nlohmann::ordered_json array_of(const std::vector<T>& values) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const T& value : values) {
        if constexpr (std::is_same_v<T, std::string>) {
            array.push_back(value);
        } else {
            array.push_back(value.to_json());
        }
    }
    return array;
}

// An array of records, each read by T::from_json; any other value fails as "a sequence".
template <class T>
std::vector<T> records_of(const Json& value) {
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<T> records;
    records.reserve(value.size());
    for (const Json& entry : value) records.push_back(T::from_json(entry));
    return records;
}

// Appends the text as a JSON string, quotes included, byte for byte as dump() writes it: UTF-8 as
// it stands, \" \\ \b \f \n \r \t, every other control character as \u00xx; in a text that is not
// UTF-8 each invalid sequence becomes U+FFFD, as dump() with its replacing error handler writes it. It copies
// runs of plain characters at once where dump() goes a character at a time, for the texts of half a megabyte
// that a tool's answer can be.
void append_quoted(std::string& out, std::string_view text);

// The quoted "debug form" of a text: "a\"b" with the quotes, escapes as \" \\ \n \r \t
// and \u{..} for other control characters.
std::string debug_quote(std::string_view text);

}  // namespace pelko::json
