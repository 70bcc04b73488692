#include "util/json_text.hpp"

#include <array>
#include <charconv>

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

// Copies runs of bytes that need no escape at once: most of a text is such a run.
void append_escaped(std::string& out, std::string_view text, const Escapes& table) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view escape = table[static_cast<unsigned char>(text[i])];
        if (escape.empty()) continue;
        out.append(text.data() + run, i - run);
        out.append(escape);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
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
    // dump() refuses such a text with its type error; let it say so in its own words.
    if (!unicode::is_valid_utf8(value)) (void)Json(std::string(value)).dump();
    if (form_ == Form::Plain) {
        out_ += '"';
        append_escaped(out_, value, ONCE);
        out_ += '"';
    } else {
        out_ += "\\\"";
        append_escaped(out_, value, TWICE);
        out_ += "\\\"";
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
