#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"

// Records declared once. A record type lists its fields a single time, in the order they are
// written, each naming its JSON key, its member, the database column it is read from (if any) and
// the few policies the records need; the JSON writer and the strict JSON reader below, and the
// row reader of core/record_row.hpp, all come from that list, so a key can never drift from its
// member in one of the three.
//
//     struct Channel {
//         std::string id;
//         std::optional<std::string> title;
//         std::string created_at;
//         static constexpr std::string_view NAME = "Channel";
//         static constexpr auto FIELDS = std::tuple{
//             record::field("id", &Channel::id, "id"),
//             record::field("title", &Channel::title, "title"),
//             record::field("createdAt", &Channel::created_at, "created_at").time(),
//         };
//     };
//
// `NAME` is the struct name the strict reader's messages use ("expected struct Channel"). A record
// read also from the sequence form (its fields as an array in their listed order) says so with
// `static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;`.
namespace pelko::record {

// What a record is read from: an object only (unlisted keys are ignored), or also an array holding
// the fields in their listed order.
enum class Shape { Object, ObjectOrSequence };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using value_type = T;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
    using value_type = T;
};

// A nested record: a type with its own writer.
template <class T>
concept Writable = requires(const T& value) {
    { value.to_json() } -> std::convertible_to<nlohmann::ordered_json>;
};

// A nested record read by its own reader.
template <class T>
concept Readable = requires(const json::Json& value) {
    { T::from_json(value) } -> std::convertible_to<T>;
};

template <class T>
nlohmann::ordered_json value_json(const T& value) {
    if constexpr (Writable<T>) {
        return value.to_json();
    } else if constexpr (is_vector<T>::value && Writable<typename is_vector<T>::value_type>) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& item : value) array.push_back(item.to_json());
        return array;
    } else {
        return value;
    }
}

template <class T>
T read_value(const json::Json& value) {
    if constexpr (is_optional<T>::value) {
        if (value.is_null()) return std::nullopt;
        return read_value<typename is_optional<T>::value_type>(value);
    } else if constexpr (Readable<T>) {
        return T::from_json(value);
    } else if constexpr (is_vector<T>::value && Readable<typename is_vector<T>::value_type>) {
        return json::records_of<typename is_vector<T>::value_type>(value);
    } else {
        return json::read<T>(value);
    }
}

}  // namespace detail

// One field of a record: its key, its member, its column, and its policies.
template <class Record, class Member>
struct Field {
    using RecordType = Record;
    using MemberType = Member;

    std::string_view key;
    Member Record::*member;
    // The column the row reader takes the member from; empty for a member no row holds.
    std::string_view column;
    // An optional member without a value: written as null (every key present, the records'
    // usual form), or its key left out.
    bool omit_when_empty = false;
    // A timestamp column, read into the shared RFC 3339 form ("2026-12-17T02:10:05.123456Z").
    bool is_time = false;
    // Absent from the JSON read: the member keeps its default. A present value is read as the
    // member's type, so a null where no null may stand still fails.
    bool defaulted = false;
    // With `defaulted`: a null read keeps the default too.
    bool null_defaulted = false;
    // Not written or read as JSON: a member only a row fills (an internal column).
    bool row_only = false;
    // A text read as a hyphenated UUID (either case) and kept in lower case; anything else fails
    // as the strict reader's UUID does. On a list of texts, each element is one.
    bool is_uuid = false;
    // With `is_time`: the fraction of a second shortened to the fewest of 0, 3 or 6 digits that
    // show it exactly ("…05Z", "…05.250Z", "…05.123456Z").
    bool is_short_time = false;

    constexpr Field omit_empty() const {
        static_assert(detail::is_optional<Member>::value, "only an optional member can be left out");
        Field copy = *this;
        copy.omit_when_empty = true;
        return copy;
    }
    constexpr Field time() const {
        Field copy = *this;
        copy.is_time = true;
        return copy;
    }
    constexpr Field short_time() const {
        Field copy = time();
        copy.is_short_time = true;
        return copy;
    }
    constexpr Field or_default() const {
        Field copy = *this;
        copy.defaulted = true;
        return copy;
    }
    // Absent or null in the JSON read: the member keeps its default (a flag a caller may send as
    // null for "not set").
    constexpr Field or_default_when_null() const {
        Field copy = or_default();
        copy.null_defaulted = true;
        return copy;
    }
    constexpr Field only_in_rows() const {
        Field copy = *this;
        copy.row_only = true;
        return copy;
    }
    constexpr Field uuid() const {
        static_assert(std::is_same_v<Member, std::string> ||
                          std::is_same_v<Member, std::optional<std::string>> ||
                          std::is_same_v<Member, std::vector<std::string>>,
                      "only a text member, or a list of texts, holds a UUID");
        Field copy = *this;
        copy.is_uuid = true;
        return copy;
    }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      std::string_view column = {}) {
    return Field<Record, Member>{key, member, column};
}

// A member of a record that only rows fill, read from the column of that name.
template <class Record, class Member>
constexpr Field<Record, Member> column(std::string_view name, Member Record::*member) {
    return field(name, member, name).only_in_rows();
}

template <class R>
constexpr Shape shape_of() {
    if constexpr (requires { R::SHAPE; }) {
        return R::SHAPE;
    } else {
        return Shape::Object;
    }
}

// Visits the fields a record writes, in their listed order: `on_value(key, value)` for each value
// written (an optional's contents), `on_null(key)` for an empty optional written as null. An
// empty optional that is left out and a field of rows only are passed over. The tree and the text
// writers both follow it, so the two cannot disagree on what a record holds.
template <class R, class OnValue, class OnNull>
void for_each_written(const R& record, OnValue&& on_value, OnNull&& on_null) {
    std::apply(
        [&](const auto&... fields) {
            (
                [&](const auto& field) {
                    if (field.row_only) return;
                    const auto& value = record.*(field.member);
                    using M = std::decay_t<decltype(value)>;
                    if constexpr (detail::is_optional<M>::value) {
                        if (value)
                            on_value(field.key, *value);
                        else if (!field.omit_when_empty)
                            on_null(field.key);
                    } else {
                        on_value(field.key, value);
                    }
                }(fields),
                ...);
        },
        R::FIELDS);
}

// Appends the record's fields, in their listed order, to an object that may already hold keys
// of its own: a tagged union writes its tag first and then the fields of its alternative.
template <class R>
void write_into(nlohmann::ordered_json& out, const R& record) {
    for_each_written(
        record,
        [&](std::string_view key, const auto& value) { out[std::string(key)] = detail::value_json(value); },
        [&](std::string_view key) { out[std::string(key)] = nullptr; });
}

// The record's JSON, its fields in their listed order.
template <class R>
nlohmann::ordered_json write(const R& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    write_into(out, record);
    return out;
}

namespace detail {

template <class R>
std::vector<std::string_view> json_keys() {
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... fields) { ((fields.row_only ? void() : keys.push_back(fields.key)), ...); },
               R::FIELDS);
    return keys;
}

// The member's value read by its type, or as a UUID where the field says so.
template <class M, class F>
M read_member(const F& field, const json::Json& value) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (field.is_uuid) return json::read<json::Uuid>(value).text;
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        if (field.is_uuid && !value.is_null()) return json::read<json::Uuid>(value).text;
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (field.is_uuid) {
            std::vector<std::string> texts;
            for (json::Uuid& uuid : json::read<std::vector<json::Uuid>>(value))
                texts.push_back(std::move(uuid.text));
            return texts;
        }
    }
    return read_value<M>(value);
}

template <class R, class Reader>
R read_fields(const Reader& reader) {
    R record{};
    std::apply(
        [&](const auto&... fields) {
            (
                [&](const auto& field) {
                    if (field.row_only) return;
                    auto& member = record.*(field.member);
                    using M = std::decay_t<decltype(member)>;
                    if (field.defaulted) {
                        const json::Json* value = reader.find(field.key);
                        if (value != nullptr && !(field.null_defaulted && value->is_null()))
                            member = read_member<M>(field, *value);
                    } else if constexpr (is_optional<M>::value) {
                        const json::Json* value = reader.find(field.key);
                        if (value != nullptr && !value->is_null())
                            member = read_member<typename is_optional<M>::value_type>(field, *value);
                    } else {
                        member = read_member<M>(field, reader.require(field.key));
                    }
                }(fields),
                ...);
        },
        R::FIELDS);
    return record;
}

}  // namespace detail

// The record read strictly from JSON, with the strict reader's texts ("missing field `x`",
// "invalid type: null, expected a string", "expected struct <NAME>"). A required member fails when
// its key is absent; an optional one is empty when its key is absent or null. Read from a
// json::ParsedText in a json::RepeatedKeysScope, an object that held one of the record's keys
// twice fails ("duplicate field `x`"); any other key may repeat.
template <class R>
R read(const json::Json& value) {
    static const std::vector<std::string_view> keys = detail::json_keys<R>();
    if constexpr (shape_of<R>() == Shape::ObjectOrSequence) {
        const json::RecordReader reader(value, R::NAME, keys);
        if (value.is_object()) json::refuse_repeated(value, keys);
        return detail::read_fields<R>(reader);
    } else {
        const json::ObjectReader reader(value, R::NAME);
        json::refuse_repeated(value, keys);
        return detail::read_fields<R>(reader);
    }
}

}  // namespace pelko::record
