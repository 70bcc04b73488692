#include "util/json.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <span>
#include <system_error>
#include <utility>

#include "util/hex.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"

namespace pelko::json {

namespace {

// Builds the document like nlohmann's own DOM builder, but refuses a key that its
// object already holds: the default builder would silently keep the later value. Given a list
// of repeats, it keeps the later value instead and notes where the key came twice.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    // A key that came again in the object at `object`.
    struct Repeat {
        Json::json_pointer object;
        std::string key;
    };

    explicit StrictBuilder(Json& root, std::vector<Repeat>* repeats = nullptr)
        : root_(root), repeats_(repeats) {}

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
    bool string(string_t& value) override { return place(Json(std::move(value))); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override {
        if (!deeper()) return false;
        enter(Json::object());
        return true;
    }
    bool key(string_t& key) override {
        Json& object = *stack_.back();
        if (object.contains(key)) {
            if (repeats_ == nullptr) {
                error_ = "duplicate field `" + key + "`";
                return false;
            }
            repeats_->push_back(Repeat{path_, key});
        }
        if (repeats_ != nullptr) keys_.back() = key;
        member_ = &object[key];
        return true;
    }
    bool end_object() override {
        leave();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!deeper()) return false;
        enter(Json::array());
        return true;
    }
    bool end_array() override {
        leave();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
        error_ = without_tag(failure.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ", which
    // says nothing to the reader of an answer.
    static std::string without_tag(std::string message) {
        if (message.rfind("[json.exception.", 0) == 0) {
            const auto end = message.find("] ");
            if (end != std::string::npos) message.erase(0, end + 2);
        }
        return message;
    }

    // Copying, comparing and dumping a value recurse once per level, so a value nested
    // deeper than the stack allows would crash whoever touches it after the parse.
    bool deeper() {
        if (stack_.size() < MAX_DEPTH) return true;
        error_ = "nested more than " + std::to_string(MAX_DEPTH) + " levels deep";
        return false;
    }

    bool place(Json value) {
        insert(std::move(value));
        return true;
    }

    // Opens a container. Where repeats are noted, the path of each open container is kept as
    // its JSON pointer: addresses inside the document move while arrays grow, a path does not.
    void enter(Json container) {
        const bool nested = !stack_.empty();
        const bool in_array = nested && stack_.back()->is_array();
        Json* placed = insert(std::move(container));
        if (repeats_ != nullptr) {
            if (nested) path_.push_back(in_array ? std::to_string(stack_.back()->size() - 1) : keys_.back());
            keys_.emplace_back();
        }
        stack_.push_back(placed);
    }

    void leave() {
        stack_.pop_back();
        if (repeats_ == nullptr) return;
        keys_.pop_back();
        if (!stack_.empty()) path_.pop_back();
    }

    Json* insert(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    Json& root_;
    std::vector<Repeat>* repeats_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::string error_;
    // Kept only while repeats are noted: the pointer of the innermost open container and the
    // last key read in each open object.
    Json::json_pointer path_;
    std::vector<std::string> keys_;
};

thread_local const RepeatedKeys* REPEATS_IN_SCOPE = nullptr;

// A float the way Rust's Display writes it (which serde's messages use): the shortest
// digits that read back as the same value, never in exponent form, and with ".0"
// added when no decimal point would show.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string text;
    if (scientific.front() == '-') {
        text += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // The decimal point sits after `point` digits of `digits`.
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
        text += ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

std::string one_of(std::span<const std::string_view> names) {
    const auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    auto it = names.begin();
    if (names.size() == 1) return quoted(*it);
    if (names.size() == 2) return quoted(it[0]) + " or " + quoted(it[1]);
    std::string text = "one of ";
    for (; it != names.end(); ++it) {
        if (it != names.begin()) text += ", ";
        text += quoted(*it);
    }
    return text;
}

// A received text may be megabytes long: messages name only its start, and its length.
constexpr std::size_t ECHOED_BYTES = 64;

std::string_view echoed(std::string_view text) { return unicode::utf8_prefix(text, ECHOED_BYTES); }

std::string cut_note(std::string_view text) {
    return text.size() > ECHOED_BYTES ? "\u2026 (" + std::to_string(text.size()) + " bytes)" : "";
}

std::size_t variant_index(std::string_view name, std::initializer_list<std::string_view> variants) {
    std::size_t index = 0;
    for (std::string_view variant : variants) {
        if (variant == name) return index;
        ++index;
    }
    if (variants.size() == 0)
        throw ReadError("unknown variant `" + std::string(echoed(name)) + "`" + cut_note(name) +
                        ", there are no variants");
    throw ReadError("unknown variant `" + std::string(echoed(name)) + "`" + cut_note(name) + ", expected " +
                    one_of({variants.begin(), variants.size()}));
}

// The parser takes a NUL byte outside a string for the end of its input, so `{...}\0garbage`
// reads as the object alone. JSON text never holds one there (whitespace is only space, tab, line
// feed and carriage return), so a text that parsed although it holds one is refused whole; the
// parser refuses a raw NUL inside a string itself.
void refuse_nul(std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return;
    throw ReadError("syntax error while parsing value - a NUL byte at offset " + std::to_string(at) +
                    ", which JSON text never holds");
}

}  // namespace

void unknown_field(std::string_view name, std::span<const std::string_view> fields) {
    throw ReadError("unknown field `" + std::string(echoed(name)) + "`" + cut_note(name) + ", expected " +
                    one_of(fields));
}

Json parse_strict(std::string_view text) {
    Json root;
    StrictBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
        throw ReadError(builder.error());
    }
    refuse_nul(text);
    return root;
}

ParsedText::ParsedText(std::string_view text) {
    std::vector<StrictBuilder::Repeat> repeats;
    StrictBuilder builder(value_, &repeats);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
        throw ReadError(builder.error());
    }
    refuse_nul(text);
    // The document is complete, so the addresses of its objects hold from here on.
    for (const StrictBuilder::Repeat& repeat : repeats) {
        std::vector<std::string>& keys = repeated_[&value_.at(repeat.object)];
        if (std::find(keys.begin(), keys.end(), repeat.key) == keys.end()) keys.push_back(repeat.key);
    }
}

std::optional<Json> ParsedText::take_member(const std::string& key) {
    if (!value_.is_object()) return std::nullopt;
    const auto found = value_.find(key);
    if (found == value_.end()) return std::nullopt;
    return std::exchange(*found, nullptr);
}

RepeatedKeysScope::RepeatedKeysScope(const ParsedText& parsed)
    : previous_(std::exchange(REPEATS_IN_SCOPE, &parsed.repeated())) {}

RepeatedKeysScope::~RepeatedKeysScope() { REPEATS_IN_SCOPE = previous_; }

void refuse_repeated(const Json& object, const std::vector<std::string_view>& keys) {
    if (REPEATS_IN_SCOPE == nullptr) return;
    const auto found = REPEATS_IN_SCOPE->find(&object);
    if (found == REPEATS_IN_SCOPE->end()) return;
    for (const std::string& key : found->second) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            throw ReadError("duplicate field `" + key + "`");
    }
}

std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return "string " + debug_quote(echoed(text)) + cut_note(text);
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "discarded value";
}

void invalid_type(const Json& value, std::string_view expected) {
    throw ReadError("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_value(const Json& value, std::string_view expected) {
    throw ReadError("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
    throw ReadError("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

namespace detail {

bool Reader<bool>::read(const Json& value) {
    if (!value.is_boolean()) invalid_type(value, "a boolean");
    return value.get<bool>();
}

std::string Reader<std::string>::read(const Json& value) {
    if (!value.is_string()) invalid_type(value, "a string");
    return value.get<std::string>();
}

double Reader<double>::read(const Json& value) {
    if (!value.is_number()) invalid_type(value, "f64");
    return value.get<double>();
}

float Reader<float>::read(const Json& value) {
    if (!value.is_number()) invalid_type(value, "f32");
    return static_cast<float>(value.get<double>());
}

Json Reader<Json>::read(const Json& value) { return value; }

// nlohmann keeps parsed non-negative integers as unsigned and negative ones as
// signed, but a value built in code may hold a non-negative signed integer: both
// kinds are checked against the target's range by value.
std::int64_t read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(max)) invalid_value(value, name);
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < min || number > max) invalid_value(value, name);
        return number;
    }
    invalid_type(value, name);
}

std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) invalid_value(value, name);
        return number;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max) invalid_value(value, name);
        return static_cast<std::uint64_t>(number);
    }
    invalid_type(value, name);
}

}  // namespace detail

std::size_t read_variant(const Json& value, std::initializer_list<std::string_view> variants) {
    if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), variants);
    if (!value.is_object()) invalid_type(value, "string or map");
    // The externally tagged form of a unit variant: exactly one key, whose value is null.
    if (value.size() != 1) invalid_value(value, "map with a single key");
    const auto member = value.begin();
    const std::size_t index = variant_index(member.key(), variants);
    if (!member.value().is_null()) invalid_type(member.value(), "unit");
    return index;
}

ObjectReader::ObjectReader(const Json& value, std::string_view struct_name) : object_(value) {
    if (!value.is_object()) invalid_type(value, "struct " + std::string(struct_name));
}

const Json* ObjectReader::find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

const Json& ObjectReader::require(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr) throw ReadError("missing field `" + std::string(key) + "`");
    return *member;
}

RecordReader::RecordReader(const Json& value, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields)
    : RecordReader(value, struct_name, std::vector<std::string_view>(fields)) {}

RecordReader::RecordReader(const Json& value, std::string_view struct_name,
                           std::vector<std::string_view> fields)
    : record_(value), fields_(std::move(fields)) {
    if (value.is_object()) return;
    if (!value.is_array()) invalid_type(value, "struct " + std::string(struct_name));
    if (value.size() < fields_.size())
        throw ReadError("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(struct_name) + " with " + std::to_string(fields_.size()) + " elements");
    if (value.size() > fields_.size())
        throw ReadError("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
}

const Json* RecordReader::find(std::string_view key) const {
    if (record_.is_object()) {
        const auto it = record_.find(key);
        return it == record_.end() ? nullptr : &*it;
    }
    for (std::size_t index = 0; index < fields_.size(); ++index) {
        if (fields_[index] == key) return &record_[index];
    }
    return nullptr;
}

const Json& RecordReader::require(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr) throw ReadError("missing field `" + std::string(key) + "`");
    return *member;
}

namespace {

template <class J>
J without_nul_in(const J& value) {
    if (value.is_string()) return unicode::replace_nul(value.template get_ref<const std::string&>());
    if (value.is_array()) {
        J array = J::array();
        for (const J& item : value) array.push_back(without_nul_in(item));
        return array;
    }
    if (value.is_object()) {
        J object = J::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            object[unicode::replace_nul(it.key())] = without_nul_in(it.value());
        return object;
    }
    return value;
}

}  // namespace

Json without_nul(const Json& value) { return without_nul_in(value); }
OrderedJson without_nul(const OrderedJson& value) { return without_nul_in(value); }

void append_quoted(std::string& out, std::string_view text) {
    // A text that is not UTF-8 goes out with each invalid sequence as U+FFFD, as the answers'
    // writers dump a tree, rather than failing the whole answer that carries it.
    if (!unicode::is_valid_utf8(text)) {
        append_quoted(out, unicode::decode_lossy(text));
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0x0F];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::string debug_quote(std::string_view text) {
    std::string quoted = "\"";
    // Bytes that are not UTF-8 come as the replacement character, as a lossy conversion gives
    // them, so the message itself stays valid UTF-8 and can be sent as JSON.
    unicode::for_each_code_point(text, [&](char32_t code_point, std::size_t offset, std::size_t length) {
        switch (code_point) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\0':
                quoted += "\\0";
                break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
                    quoted += "\\u{";
                    if (code_point >= 0x10) quoted += hex::digit(code_point >> 4);
                    quoted += hex::digit(code_point & 0xF);
                    quoted += '}';
                } else {
                    quoted.append(code_point == U'\uFFFD' ? std::string_view("\xEF\xBF\xBD")
                                                          : text.substr(offset, length));
                }
        }
    });
    quoted += '"';
    return quoted;
}

bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

Uuid detail::Reader<Uuid>::read(const Json& value) {
    if (!value.is_string()) invalid_type(value, "UUID");
    std::string text = value.get<std::string>();
    if (!is_hyphenated_uuid(text)) invalid_value(value, "UUID");
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Uuid{std::move(text)};
}

}  // namespace pelko::json
