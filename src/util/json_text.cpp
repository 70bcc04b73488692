#include "util/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/unicode.hpp"

namespace pelko::json {

namespace {

using Escapes = std::array<std::string_view, 256>;

// What dump() writes for each byte of a text: \" \\ \b \f \n \r \t, \u00xx for any other control
// character, nothing (the byte itself) for the rest, UTF-8 included.
constexpr std::string_view CONTROLS_ONCE[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

// The same escapes escaped once more, as they stand inside a string that carries the text: the
// backslash of each doubled and a quote's own backslash added.
constexpr std::string_view CONTROLS_TWICE[32] = {
    "\\\\u0000", "\\\\u0001", "\\\\u0002", "\\\\u0003", "\\\\u0004", "\\\\u0005", "\\\\u0006", "\\\\u0007",
    "\\\\b",     "\\\\t",     "\\\\n",     "\\\\u000b", "\\\\f",     "\\\\r",     "\\\\u000e", "\\\\u000f",
    "\\\\u0010", "\\\\u0011", "\\\\u0012", "\\\\u0013", "\\\\u0014", "\\\\u0015", "\\\\u0016", "\\\\u0017",
    "\\\\u0018", "\\\\u0019", "\\\\u001a", "\\\\u001b", "\\\\u001c", "\\\\u001d", "\\\\u001e", "\\\\u001f"};

constexpr Escapes escapes(const std::string_view (&controls)[32], std::string_view quote,
                          std::string_view backslash) {
    Escapes table{};
    for (int byte = 0; byte < 32; ++byte) table[byte] = controls[byte];
    table['"'] = quote;
    table['\\'] = backslash;
    return table;
}

constexpr Escapes ONCE = escapes(CONTROLS_ONCE, "\\\"", "\\\\");
constexpr Escapes TWICE = escapes(CONTROLS_TWICE, "\\\\\\\"", "\\\\\\\\");

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Whether eight bytes hold none that an escape replaces (below 0x20, a quote, a backslash) and
// none at or above 0x80, which only the UTF-8 check has to see. Each test is exact for whether
// some byte matches, which is all that is asked.
bool plain_word(std::uint64_t word) {
    if ((word & HIGHS) != 0) return false;
    const auto has_zero = [](std::uint64_t x) { return ((x - ONES) & ~x & HIGHS) != 0; };
    if (((word - 0x20 * ONES) & ~word & HIGHS) != 0) return false;
    return !has_zero(word ^ ('"' * ONES)) && !has_zero(word ^ ('\\' * ONES));
}

// Copies runs of bytes that need no escape at once, passing them eight at a time: most of a text
// is such a run. Gives whether the text holds a byte at or above 0x80.
bool append_escaped(std::string& out, std::string_view text, const Escapes& table) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    bool high = false;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if (plain_word(word)) {
                i += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        high = high || byte >= 0x80;
        const std::string_view escape = table[byte];
        if (!escape.empty()) {
            out.append(data + run, i - run);
            out.append(escape);
            run = i + 1;
        }
        ++i;
    }
    out.append(data + run, size - run);
    return high;
}

}  // namespace

void TextWriter::separate() {
    if (after_element_) out_ += ',';
    after_element_ = true;
}

void TextWriter::begin_object() {
    separate();
    out_ += '{';
    after_element_ = false;
}

void TextWriter::end_object() {
    out_ += '}';
    after_element_ = true;
}

void TextWriter::begin_array() {
    separate();
    out_ += '[';
    after_element_ = false;
}

void TextWriter::end_array() {
    out_ += ']';
    after_element_ = true;
}

void TextWriter::key(std::string_view name) {
    text(name);
    out_ += ':';
    after_element_ = false;
}

void TextWriter::text(std::string_view value) {
    separate();
    const std::size_t start = out_.size();
    const auto write = [&](std::string_view text) {
        const std::string_view quote = form_ == Form::Plain ? "\"" : "\\\"";
        out_ += quote;
        const bool high = append_escaped(out_, text, form_ == Form::Plain ? ONCE : TWICE);
        out_ += quote;
        return high;
    };
    // Only a text with bytes above ASCII can be ill-formed. Such a text goes out with U+FFFD in
    // place of each bad sequence, as the answers' writers dump a tree, rather than failing the
    // whole listing that carries it.
    if (write(value) && !unicode::is_valid_utf8(value)) {
        out_.resize(start);
        write(unicode::decode_lossy(value));
    }
}

void TextWriter::boolean(bool value) {
    separate();
    literal(value ? "true" : "false");
}

void TextWriter::null() {
    separate();
    literal("null");
}

void TextWriter::integer(std::int64_t value) {
    separate();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    literal(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::unsigned_integer(std::uint64_t value) {
    separate();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    literal(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::value(const Json& value) { json_text(value.dump()); }

void TextWriter::value(const OrderedJson& value) { json_text(value.dump()); }

void TextWriter::json_text(std::string_view text) {
    separate();
    if (form_ == Form::Plain)
        out_.append(text);
    else
        append_escaped(out_, text, ONCE);
}

}  // namespace pelko::json
