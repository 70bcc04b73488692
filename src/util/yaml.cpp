#include "util/yaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace pelko::yaml {

// The nodes of one loaded document, in the order the parser met them. A collection holds the
// indexes of its children (a mapping's keys and values in turn); an alias is the index of its
// anchor's node, so the nodes form a graph that a walk bounds by NODE_BUDGET and MAX_DEPTH.
struct NodeData {
    Node::Kind kind = Node::Kind::Scalar;
    Node::Style style = Node::Style::Plain;
    std::string text;
    std::string tag;
    std::optional<TextPosition> where;
    std::vector<std::uint32_t> children;
};

struct Tree {
    std::vector<NodeData> nodes;
    std::uint32_t root = 0;
};

namespace {

const std::string STR_TAG = "tag:yaml.org,2002:str";
const std::string FLOAT_TAG = "tag:yaml.org,2002:float";
const std::string NULL_TAG = "tag:yaml.org,2002:null";

const NodeData EMPTY_NODE;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the run of decimal digits that starts at `i`.
std::size_t digits_at(std::string_view s, std::size_t i) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
}

std::size_t sign_length(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// The core schema's integer, [-+]?[0-9]+. The matchers are written out by hand because
// std::regex recurses once per character and a long enough scalar overflows the stack.
bool is_core_int(std::string_view s) {
    std::size_t sign = sign_length(s);
    std::size_t digits = digits_at(s, sign);
    return digits > 0 && sign + digits == s.size();
}

// The core schema's float, [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
bool is_core_float(std::string_view s) {
    std::size_t i = sign_length(s);
    std::size_t whole = digits_at(s, i);
    i += whole;
    if (i < s.size() && s[i] == '.') {
        std::size_t fraction = digits_at(s, i + 1);
        if (whole == 0 && fraction == 0) return false;
        i += 1 + fraction;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        i += sign_length(s.substr(i));
        std::size_t exponent = digits_at(s, i);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == s.size();
}

// Integers keep their exact value when they fit 64 bits. A larger one, which the core schema
// allows and a JSON number of this system cannot hold exactly, stays the text it was written as:
// a double would round it, and a save would write the rounded value back into the file.
Json integer_value(const std::string& digits, int base, bool negative, const std::string& written) {
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    if (errno == 0 && end && *end == '\0') {
        if (!negative) {
            if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
                return Json(static_cast<std::int64_t>(magnitude));
            return Json(static_cast<std::uint64_t>(magnitude));
        }
        if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
            return Json(-static_cast<std::int64_t>(magnitude));
        if (magnitude == static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL)
            return Json(std::numeric_limits<std::int64_t>::min());
    }
    return Json(written);
}

// The core schema's resolution of a plain scalar.
Json resolve_plain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    if (is_core_int(s)) {
        bool negative = s[0] == '-';
        std::string digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
        return integer_value(digits, 10, negative, s);
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && s.find_first_not_of("01234567", 2) == std::string::npos)
        return integer_value(s.substr(2), 8, false, s);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
        s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos)
        return integer_value(s.substr(2), 16, false, s);
    if (is_core_float(s)) return Json(std::strtod(s.c_str(), nullptr));
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return Json(negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity());
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
    return Json(s);
}

bool is_null_data(const NodeData& node) {
    if (node.kind != Node::Kind::Scalar || node.style != Node::Style::Plain) return false;
    if (!node.tag.empty() && node.tag != NULL_TAG) return false;
    return node.text.empty() || is_null_word(node.text);
}

Json scalar_json(const NodeData& node) {
    if (is_null_data(node)) return nullptr;
    if (node.kind != Node::Kind::Scalar) throw ParseError("expected a scalar", node.where);
    // Quoted and block scalars, and explicit !!str or the non-specific "!", are text whatever
    // they hold; other tags (!!int, an application's own) leave the value to the plain rules.
    if (node.style != Node::Style::Plain || node.tag == "!" || node.tag == STR_TAG) return Json(node.text);
    Json value = resolve_plain(node.text);
    // !!float asks for a float even of a whole number ("!!float 1" is 1.0).
    if (node.tag == FLOAT_TAG && value.is_number()) return Json(value.get<double>());
    return value;
}

// A key as the text JSON keeps of it; a null key is "null".
std::string key_text(const NodeData& key) {
    if (is_null_data(key)) return "null";
    if (key.kind != Node::Kind::Scalar) throw ParseError("mapping keys must be scalars", key.where);
    return key.text;
}

// Counts the nodes and scalar bytes of one walk against NODE_BUDGET, BYTE_BUDGET and
// MAX_DEPTH. An alias is its anchor's node, so a walk that follows aliases meets that node
// again each time; the count is what keeps such a walk bounded, and the bytes are counted
// too because a few large anchored scalars reached through a handful of aliases stay under
// any sane node count while their copies fill gigabytes.
class NodeBudget {
public:
    void visit(const NodeData& node, int depth) {
        if (++visited_ > NODE_BUDGET)
            throw ParseError("the document expands to more than " + std::to_string(NODE_BUDGET) +
                                 " nodes with its aliases",
                             node.where);
        if (depth > MAX_DEPTH)
            throw ParseError(
                "the document nests deeper than " + std::to_string(MAX_DEPTH) + " levels with its aliases",
                node.where);
        bytes_ += node.text.size();
        if (bytes_ > BYTE_BUDGET)
            throw ParseError("the document expands to more than " + std::to_string(BYTE_BUDGET) +
                                 " bytes of text with its aliases",
                             node.where);
    }

private:
    std::size_t visited_ = 0;
    std::size_t bytes_ = 0;
};

// Walks the document once, aliases followed, so that every reader of this layer, typed or
// free, sees the same refusal of repeated keys and of texts past a budget. Keys are compared
// by their text, as that is what they become in JSON.
void check_node(const Tree& tree, std::uint32_t index, int depth, NodeBudget& budget) {
    const NodeData& node = tree.nodes[index];
    budget.visit(node, depth);
    if (node.kind == Node::Kind::Mapping) {
        std::set<std::string, std::less<>> seen;
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            const NodeData& key = tree.nodes[node.children[i]];
            budget.visit(key, depth + 1);
            std::string name = key_text(key);
            // An empty key stands nowhere of its own; its mapping's place is named instead.
            if (seen.contains(name))
                throw DuplicateKeyError(
                    ParseError("duplicate key `" + name + "`", key.where ? key.where : node.where), name,
                    depth);
            seen.insert(std::move(name));
            check_node(tree, node.children[i + 1], depth + 1, budget);
        }
    } else if (node.kind == Node::Kind::Sequence) {
        for (std::uint32_t child : node.children) check_node(tree, child, depth + 1, budget);
    }
}

// A node handed in from outside load has had no walk yet, so the conversion keeps its
// own count rather than trusting one.
template <class J>
J convert(const Tree& tree, std::uint32_t index, int depth, NodeBudget& budget) {
    const NodeData& node = tree.nodes[index];
    budget.visit(node, depth);
    if (node.kind == Node::Kind::Scalar) return J(scalar_json(node));
    if (node.kind == Node::Kind::Sequence) {
        J out = J::array();
        for (std::uint32_t child : node.children) out.push_back(convert<J>(tree, child, depth + 1, budget));
        return out;
    }
    J out = J::object();
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const NodeData& key = tree.nodes[node.children[i]];
        budget.visit(key, depth + 1);
        std::string name = key_text(key);
        if (out.contains(name))
            throw DuplicateKeyError(ParseError("duplicate key `" + name + "`", key.where), name, 0);
        out[name] = convert<J>(tree, node.children[i + 1], depth + 1, budget);
    }
    return out;
}

// ---- Writing ----

bool is_printable_plain_char(unsigned char c) { return c >= 0x20 && c != 0x7F; }

// The character at the start of `s` that is written as an escape: one a YAML reader treats as a
// line break or strips (NEL, LS, PS, BOM), or one outside YAML's printable set (the C1 controls,
// U+FFFE and U+FFFF), which a reader refuses raw in the whole text. Gives the length of its UTF-8
// bytes, 0 for any other character, and sets `code_point`.
std::size_t escaped_character(std::string_view s, char32_t& code_point) {
    if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2) {
        const auto second = static_cast<unsigned char>(s[1]);
        if (second >= 0x80 && second <= 0x9F) {
            code_point = second;
            return 2;
        }
    }
    if (s.size() >= 3) {
        static constexpr std::pair<std::string_view, char32_t> THREE[] = {{"\xE2\x80\xA8", 0x2028},
                                                                          {"\xE2\x80\xA9", 0x2029},
                                                                          {"\xEF\xBB\xBF", 0xFEFF},
                                                                          {"\xEF\xBF\xBE", 0xFFFE},
                                                                          {"\xEF\xBF\xBF", 0xFFFF}};
        for (const auto& [bytes, point] : THREE) {
            if (s.starts_with(bytes)) {
                code_point = point;
                return 3;
            }
        }
    }
    return 0;
}

// Whether a text holds a character that escaped_character names: such a text is double-quoted
// so it comes back character for character and every reader takes it.
bool has_special_unicode(std::string_view s) {
    char32_t code_point = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c == 0xC2 || c == 0xE2 || c == 0xEF) && escaped_character(s.substr(i), code_point) != 0)
            return true;
    }
    return false;
}

// A reader takes the bytes FE FF or FF FE at the very start of a document for a UTF-16
// byte-order mark and reads the rest as UTF-16. Neither pair is UTF-8, so only a text that is
// not UTF-8 begins so; written plain as the document's first scalar or key, it would read back
// as other characters.
bool starts_like_utf16_mark(std::string_view s) {
    return s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE");
}

// The length of the run at `i` of characters that `allowed` holds.
std::size_t run_of(std::string_view s, std::size_t i, std::string_view allowed) {
    const std::size_t end = s.find_first_not_of(allowed, i);
    return (end == std::string_view::npos ? s.size() : end) - i;
}

// YAML 1.1's sexagesimal number after its sign: [0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?.
bool is_sexagesimal(std::string_view b) {
    if (b.empty() || !is_digit(b[0])) return false;
    std::size_t i = 1 + run_of(b, 1, "0123456789_");
    std::size_t parts = 0;
    while (i < b.size() && b[i] == ':') {
        const std::size_t digits = digits_at(b, i + 1);
        if (digits == 0 || digits > 2 || (digits == 2 && b[i + 1] > '5')) return false;
        i += 1 + digits;
        ++parts;
    }
    if (parts == 0) return false;
    if (i < b.size() && b[i] == '.') i += 1 + run_of(b, i + 1, "0123456789_");
    return i == b.size();
}

// YAML 1.1's integers and floats, as its readers (python3-yaml among them) resolve them:
// binary, octal, decimal and hexadecimal integers with "_" separators, sexagesimal numbers,
// and floats whose fraction may hold "_" and further dots.
bool is_yaml11_number(std::string_view s) {
    const std::string_view b = s.substr(sign_length(s));
    if (b.empty()) return false;
    if ((b.starts_with("0b") && b.size() > 2 && run_of(b, 2, "01_") == b.size() - 2) ||
        (b.starts_with("0x") && b.size() > 2 && run_of(b, 2, "0123456789abcdefABCDEF_") == b.size() - 2) ||
        (is_digit(b[0]) && run_of(b, 0, "0123456789_") == b.size()))
        return true;
    if (is_sexagesimal(b)) return true;
    std::size_t i = is_digit(b[0]) ? run_of(b, 0, "0123456789_") : 0;
    if (i >= b.size() || b[i] != '.') return false;
    i += 1 + run_of(b, i + 1, "0123456789._");
    if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
        ++i;
        i += sign_length(b.substr(i));
        const std::size_t exponent = digits_at(b, i);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == b.size();
}

// YAML 1.1's timestamp begins with a date, [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed
// by "t" or blanks and a time; such a text is taken for one. A date and time joined by "T"
// (RFC 3339, the form the system writes its own created and updated times in) stays plain:
// a 1.1 reader takes it for the time it is, and quoting it would change the written line of
// every stored document, so that a save with nothing changed would rewrite each of them.
bool starts_like_timestamp(std::string_view s) {
    if (digits_at(s, 0) != 4 || s.size() < 8 || s[4] != '-') return false;
    const std::size_t month = digits_at(s, 5);
    if (month == 0 || month > 2 || 5 + month >= s.size() || s[5 + month] != '-') return false;
    const std::size_t day_at = 6 + month;
    const std::size_t day = digits_at(s, day_at);
    if (day == 0 || day > 2) return false;
    const std::size_t after = day_at + day;
    return after == s.size() || s[after] == 't' || is_blank(s[after]);
}

// Whether some common reader other than this one could take the plain text for something
// other than text. Documents are opened by editors, site generators and scripts, many of
// them YAML 1.1 readers: those read yes/no/on/off/y/n as booleans, 1_000, 0b1010, 1:20 and
// 12:30:45 as numbers, 2001-12-14 as a date, "=" as a value key and "<<" as a merge key.
// The words are quoted in any case, which costs a pair of quotes on a few texts no reader
// would take for a word.
bool other_readers_type(std::string_view s) {
    if (s == "=" || s == "<<" || is_yaml11_number(s) || starts_like_timestamp(s)) return true;
    static constexpr std::string_view WORDS[] = {"y",   "n",    "yes",   "no",   "on",
                                                 "off", "true", "false", "null", "~"};
    const std::string lower = unicode::to_lower(s);
    for (std::string_view word : WORDS)
        if (lower == word) return true;
    return false;
}

// An integer of the core schema too large for 64 bits, which this reader keeps as its text: written
// plain it reads back as that text here and as the number it is in any other reader, so a save
// leaves the line as it was.
bool is_oversized_integer(std::string_view s) {
    const std::string_view body = s.substr(sign_length(s));
    const bool integer = is_core_int(s) ||
                         (s.size() > 2 && s.starts_with("0o") &&
                          s.find_first_not_of("01234567", 2) == std::string_view::npos) ||
                         (s.size() > 2 && s.starts_with("0x") &&
                          s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos);
    return !body.empty() && integer && resolve_plain(std::string(s)).is_string();
}

bool can_be_plain(std::string_view s) {
    if (s.empty() || starts_like_utf16_mark(s)) return false;
    if (is_oversized_integer(s)) return true;
    if (!resolve_plain(std::string(s)).is_string() || other_readers_type(s)) return false;
    for (unsigned char c : s)
        if (!is_printable_plain_char(c)) return false;
    if (has_special_unicode(s)) return false;
    static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    // Flow indicators are harmless in block context but not inside a flow collection;
    // quoting them keeps the written form readable by any YAML reader.
    if (s.find_first_of(",[]{}") != std::string_view::npos) return false;
    if (s.rfind("...", 0) == 0) return false;
    return true;
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t code_point = 0;
        if (const std::size_t length = escaped_character(s.substr(i), code_point); length != 0) {
            out += "\\u";
            hex::append(out, static_cast<unsigned char>(code_point >> 8), hex::Case::Upper);
            hex::append(out, static_cast<unsigned char>(code_point & 0xFF), hex::Case::Upper);
            i += length - 1;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    hex::append(out, c, hex::Case::Upper);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool needs_double_quotes(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return has_special_unicode(s);
}

// A multi-line text as a literal block scalar, when its lines allow it: no control
// characters other than line feeds and tabs, and a first line that does not begin with
// a blank (which would need an indentation indicator).
bool literal_fits(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.front() == '\n' || s.front() == '\t') return false;
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
    return !has_special_unicode(s);
}

std::string literal_block(std::string_view s, int indent) {
    std::size_t core_end = s.find_last_not_of('\n') + 1;
    std::size_t trailing = s.size() - core_end;
    std::string out = trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
    std::string_view core = s.substr(0, core_end);
    std::size_t start = 0;
    while (start <= core.size()) {
        std::size_t nl = core.find('\n', start);
        std::string_view line =
            core.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) out += std::string(indent, ' ');
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    for (std::size_t i = 1; i < trailing; ++i) out += '\n';
    return out;
}

// A text as it stands after "key: " or "- "; the result ends with a line feed.
std::string text_scalar(std::string_view s, int indent) {
    if (s.find('\n') != std::string_view::npos && literal_fits(s)) return literal_block(s, indent);
    return quote_scalar(s) + "\n";
}

std::string number_text(double v) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
    std::string text = Json(v).dump();
    // A float must read back as a float, so a whole value keeps its ".0"; a YAML 1.1 reader takes
    // an exponent without a dot before it ("1e+16") for text, so the dot goes before the exponent.
    const std::size_t exponent = text.find_first_of("eE");
    if (text.find('.') == std::string::npos)
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    return text;
}

template <class J>
std::string scalar_line(const J& v, int indent) {
    if (v.is_null()) return "null\n";
    if (v.is_boolean()) return v.template get<bool>() ? "true\n" : "false\n";
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump() + "\n";
    if (v.is_number_float()) return number_text(v.template get<double>()) + "\n";
    if (v.is_string()) return text_scalar(v.template get_ref<const std::string&>(), indent);
    if (v.is_object()) return "{}\n";
    return "[]\n";
}

template <class J>
bool is_block(const J& v) {
    return (v.is_object() || v.is_array()) && !v.empty();
}

template <class J>
void emit_block(const J& v, int indent, std::string& out) {
    const std::string pad(indent, ' ');
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // YAML limits an implicit key to 1,024 characters and a reader refuses a longer
            // one, so a long key is written in the explicit form, which has no limit.
            std::string key = quote_scalar(it.key());
            if (key.size() > MAX_IMPLICIT_KEY)
                out += pad + "? " + key + "\n" + pad + ":";
            else
                out += pad + key + ":";
            if (is_block(it.value())) {
                out += "\n";
                emit_block(it.value(), indent + 2, out);
            } else {
                out += " " + scalar_line(it.value(), indent + 2);
            }
        }
        return;
    }
    for (const auto& item : v) {
        if (is_block(item)) {
            // The item's first line goes on the "- " line; the rest keeps its indent.
            std::string nested;
            emit_block(item, indent + 2, nested);
            out += pad + "- " + nested.substr(static_cast<std::size_t>(indent) + 2);
        } else {
            out += pad + "- " + scalar_line(item, indent + 2);
        }
    }
}

template <class J>
std::string emit_any(const J& value) {
    std::string out;
    if (is_block(value))
        emit_block(value, 0, out);
    else
        out = scalar_line(value, 2);
    return out;
}

// ---- Flat mappings ----

bool is_key_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

bool is_key_char(char c) { return is_key_start(c) || c == '-' || c == '.'; }

std::string_view trim_spaces(std::string_view s) {
    const std::size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(' ') - start + 1);
}

// Whether `s` is a plain scalar that any reader takes as exactly these characters, in block
// context or, with `in_flow`, as an item of a flow sequence: nothing that could start another
// token or end this one early, no blank at either end, and no character the text check of
// read_flat lets through but a reader treats specially. A leading "-" is kept for a number.
bool safe_plain(std::string_view s, bool in_flow) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    static constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>'\"%@`";
    if (INDICATORS.find(s.front()) != std::string_view::npos &&
        (s.front() != '-' || s.size() < 2 || !(is_digit(s[1]) || s[1] == '.')))
        return false;
    if (s.starts_with("...")) return false;
    if (s.find_first_of(",[]{}#") != std::string_view::npos) return false;
    if (s.back() == ':' || s.find(": ") != std::string_view::npos) return false;
    // Inside a flow sequence a colon may open a mapping and a question mark may end a scalar.
    return !in_flow || s.find_first_of(":?") == std::string_view::npos;
}

// The text of the single-quoted scalar that is the whole of `s`; none when `s` is no such
// scalar or the scalar goes on past its line.
std::optional<std::string> single_quoted_text(std::string_view s) {
    if (s.size() < 2 || s.front() != '\'') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] != '\'') {
            out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
        }
        if (i + 1 != s.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// A scalar standing after "key: " or "- ": single-quoted or safely plain.
std::optional<FlatScalar> flat_scalar(std::string_view s) {
    if (!s.empty() && s.front() == '\'') {
        std::optional<std::string> text = single_quoted_text(s);
        if (!text) return std::nullopt;
        return FlatScalar{std::move(*text), false};
    }
    if (!safe_plain(s, false)) return std::nullopt;
    return FlatScalar{std::string(s), true};
}

// The items of the flow sequence "[a, b]" that is the whole of `s`, each safely plain.
std::optional<std::vector<FlatScalar>> flow_items(std::string_view s) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
    const std::string_view inner = s.substr(1, s.size() - 2);
    std::vector<FlatScalar> items;
    if (trim_spaces(inner).empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::string_view item = trim_spaces(
            inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!safe_plain(item, true)) return std::nullopt;
        items.push_back(FlatScalar{std::string(item), true});
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

// Text no flat value holds: control characters other than the line feed, the characters a
// reader takes for line breaks or a byte-order mark, and bytes that are not UTF-8.
bool has_unflat_characters(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return has_special_unicode(text) || !unicode::is_valid_utf8(text);
}

}  // namespace

std::string position_text(const std::optional<TextPosition>& where) {
    if (!where) return {};
    return " at line " + std::to_string(where->line) + ", column " + std::to_string(where->column);
}

std::optional<std::vector<FlatEntry>> read_flat(std::string_view text) {
    if (text.size() > FLAT_LIMIT || has_unflat_characters(text)) return std::nullopt;
    std::vector<FlatEntry> entries;
    std::set<std::string, std::less<>> keys;
    // Whether "  - " items may follow: the last key's value was empty, or such items.
    bool block_items = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.starts_with("  - ")) {
            if (!block_items) return std::nullopt;
            std::optional<FlatScalar> item = flat_scalar(line.substr(4));
            if (!item) return std::nullopt;
            FlatValue& value = entries.back().value;
            value.kind = FlatValue::Kind::Sequence;
            value.items.push_back(std::move(*item));
            continue;
        }
        if (line.empty() || !is_key_start(line.front())) return std::nullopt;
        std::size_t colon = 1;
        while (colon < line.size() && is_key_char(line[colon])) ++colon;
        if (colon >= line.size() || line[colon] != ':' || colon > MAX_IMPLICIT_KEY) return std::nullopt;
        if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
        const std::string_view key = line.substr(0, colon);
        if (is_null_word(key) || !keys.insert(std::string(key)).second) return std::nullopt;
        const std::string_view rest = trim_spaces(line.substr(colon + 1));
        FlatEntry entry{std::string(key), {}};
        block_items = rest.empty();
        if (rest.empty()) {
            entry.value.kind = FlatValue::Kind::Empty;
        } else if (rest == "{}") {
            entry.value.kind = FlatValue::Kind::Mapping;
        } else if (rest.front() == '[') {
            std::optional<std::vector<FlatScalar>> items = flow_items(rest);
            if (!items) return std::nullopt;
            entry.value.kind = FlatValue::Kind::Sequence;
            entry.value.items = std::move(*items);
        } else {
            std::optional<FlatScalar> scalar = flat_scalar(rest);
            if (!scalar) return std::nullopt;
            entry.value.kind = FlatValue::Kind::Scalar;
            entry.value.scalar = std::move(*scalar);
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return std::nullopt;
    // load counts the mapping, each key and value, and each item of a sequence.
    std::size_t nodes = 1 + 2 * entries.size();
    for (const FlatEntry& entry : entries) nodes += entry.value.items.size();
    if (nodes > NODE_BUDGET) return std::nullopt;
    return entries;
}

Json flat_json(const FlatScalar& scalar) {
    return scalar.plain ? resolve_plain(scalar.text) : Json(scalar.text);
}

Json flat_json(const FlatValue& value) {
    switch (value.kind) {
        case FlatValue::Kind::Empty:
            return nullptr;
        case FlatValue::Kind::Scalar:
            return flat_json(value.scalar);
        case FlatValue::Kind::Sequence: {
            Json out = Json::array();
            for (const FlatScalar& item : value.items) out.push_back(flat_json(item));
            return out;
        }
        case FlatValue::Kind::Mapping:
            break;
    }
    return Json::object();
}

Json flat_json(const std::vector<FlatEntry>& entries) {
    Json out = Json::object();
    for (const FlatEntry& entry : entries) out[entry.key] = flat_json(entry.value);
    return out;
}

bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// ---- Loading ----

namespace {

struct DiagDeleter {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// One event of the parser, freed by it.
class Event {
public:
    Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { fy_parser_event_free(parser_, event_); }
    fy_event* operator->() const { return event_; }
    fy_event* get() const { return event_; }

private:
    fy_parser* parser_;
    fy_event* event_;
};

void discard_diagnostic(fy_diag*, void*, const char*, std::size_t) {}

std::optional<TextPosition> position_of(const fy_mark* mark) {
    if (mark == nullptr || mark->line < 0 || mark->column < 0) return std::nullopt;
    return TextPosition{mark->line + 1, mark->column + 1};
}

std::string token_text(fy_token* token) {
    if (token == nullptr) return {};
    std::size_t length = 0;
    const char* text = fy_token_get_text(token, &length);
    return text == nullptr ? std::string() : std::string(text, length);
}

// The chomping and explicit indentation of the block scalar header that ends the line before
// `content`, the offset where the scalar's first line begins.
struct BlockHeader {
    char chomping = 0;  // '-', '+' or 0 for clip
    int indent = 0;     // 0 when detected from the first line
};

BlockHeader block_header(std::string_view text, std::size_t content) {
    BlockHeader header;
    std::size_t end = content;
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    const std::size_t feed = text.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string_view line =
        text.substr(feed == std::string_view::npos || end == 0 ? 0 : feed + 1,
                    end - (feed == std::string_view::npos || end == 0 ? 0 : feed + 1));
    // The header is the first ">" after a blank (or at the line's start) that is followed by at
    // most two indicators and then blanks up to the line's end or a comment.
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '>' || (at > 0 && !is_blank(line[at - 1]))) continue;
        std::size_t i = at + 1;
        BlockHeader found;
        while (i < line.size() && i < at + 3 && (line[i] == '-' || line[i] == '+' || is_digit(line[i]))) {
            if (is_digit(line[i]))
                found.indent = line[i] - '0';
            else
                found.chomping = line[i];
            ++i;
        }
        const std::size_t rest = line.find_first_not_of(" \t", i);
        if (rest == std::string_view::npos || (rest > i && line[rest] == '#')) return found;
    }
    return header;
}

std::size_t leading_spaces(std::string_view line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? line.size() : first;
}

struct Line {
    std::string_view text;
    bool broken;  // followed by a line break
};

// The lines of a scalar as written, split at each line break YAML knows (LF, CR LF, CR).
std::vector<Line> lines_of(std::string_view raw) {
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t feed = raw.find_first_of("\r\n", pos);
        if (feed == std::string_view::npos) {
            lines.push_back({raw.substr(pos), false});
            break;
        }
        lines.push_back({raw.substr(pos, feed - pos), true});
        pos = feed + (raw[feed] == '\r' && feed + 1 < raw.size() && raw[feed + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

// A single-quoted scalar's text from what stands between its quotes, as YAML 1.2 reads it: a
// doubled quote is one quote, blanks around a line break go, one break folds into a space and
// each further (empty) line into a line feed. The library's own text of a scalar holding a few
// doubled quotes in a row leaks the buffer it builds that text in, and a file can hold
// any number of them, so these scalars are read here.
std::string single_quoted_content(std::string_view raw) {
    const auto unquoted = [](std::string& out, std::string_view part) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            out += part[i];
            if (part[i] == '\'' && i + 1 < part.size() && part[i + 1] == '\'') ++i;
        }
    };
    const std::vector<Line> lines = lines_of(raw);
    std::string out;
    std::size_t empty = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view part = lines[i].text;
        const bool first = i == 0;
        const bool last = !lines[i].broken;
        if (!first) part.remove_prefix(std::min(part.size(), part.find_first_not_of(" \t")));
        if (!last) part = part.substr(0, part.find_last_not_of(" \t") + 1);
        if (!first && !last && part.empty()) {
            ++empty;
            continue;
        }
        if (!first) out += empty == 0 ? std::string(" ") : std::string(empty, '\n');
        empty = 0;
        unquoted(out, part);
    }
    // A text ending in a line break folds it too: the closing quote opens the next line.
    if (!lines.empty() && lines.back().broken) out += empty == 0 ? std::string(" ") : std::string(empty, '\n');
    return out;
}

// A folded block scalar's text as YAML 1.2 folds and chomps it, from its lines as written (`raw`,
// from its first line to its end). The library builds this text wrongly where an empty line comes
// before a more indented line, and where a more indented last line has no line break after it;
// `parsed` is its text, whose first line of content tells an explicit indentation's width.
std::string fold_block(std::string_view raw, const BlockHeader& header, std::string_view parsed) {
    const std::vector<Line> lines = lines_of(raw);
    const auto first_content = std::find_if(lines.begin(), lines.end(), [](const Line& line) {
        return line.text.find_first_not_of(' ') != std::string_view::npos;
    });
    std::size_t indent = 0;
    if (first_content != lines.end()) {
        indent = leading_spaces(first_content->text);
        if (header.indent != 0) {
            std::size_t at = 0;
            while (at < parsed.size()) {
                const std::size_t feed = parsed.find('\n', at);
                const std::string_view line =
                    parsed.substr(at, feed == std::string_view::npos ? feed : feed - at);
                if (line.find_first_not_of(' ') != std::string_view::npos) {
                    indent -= std::min(indent, leading_spaces(line));
                    break;
                }
                if (feed == std::string_view::npos) break;
                at = feed + 1;
            }
        }
    }
    // Each line past the indentation: empty, more indented ("spaced"), or text.
    enum class Kind { Empty, Spaced, Text };
    std::string out;
    std::optional<Kind> previous;
    bool previous_broken = false;
    std::size_t empties = 0;
    for (const Line& line : lines) {
        const std::size_t spaces = leading_spaces(line.text);
        Kind kind = Kind::Text;
        std::string_view content;
        // A line short of the indentation holds blanks alone, which are no content.
        content = line.text.substr(std::min(indent, spaces));
        if (content.empty() ||
            (spaces < indent && content.find_first_not_of(" \t") == std::string_view::npos))
            kind = Kind::Empty;
        else
            kind = content.front() == ' ' || content.front() == '\t' ? Kind::Spaced : Kind::Text;
        if (kind == Kind::Empty) {
            if (line.broken) ++empties;
            continue;
        }
        if (!previous)
            out.append(empties, '\n');
        else if (*previous == Kind::Text && kind == Kind::Text)
            out.append(empties == 0 ? std::string(" ") : std::string(empties, '\n'));
        else
            out.append(empties + 1, '\n');
        out += content;
        previous = kind;
        previous_broken = line.broken;
        empties = 0;
    }
    if (!previous) return header.chomping == '+' ? std::string(empties, '\n') : std::string();
    if (header.chomping == '-' || !previous_broken) return out;
    out += '\n';
    if (header.chomping == '+') out.append(empties, '\n');
    return out;
}

// The offset of the first byte of `text` that does not begin a well-formed UTF-8 sequence; npos when
// all are well-formed.
std::size_t first_ill_formed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

// The library reads a NUL as the end of its input, and would then name a cause that is not
// there (a quote left open); YAML allows no NUL in a document at all. Nor does it allow bytes
// that are not UTF-8, which the library reads in a plain scalar as no text at all.
void check_characters(std::string_view text) {
    const std::size_t nul = text.find('\0');
    const std::size_t ill = first_ill_formed(text.substr(0, nul));
    const std::size_t at = ill != std::string_view::npos ? ill : nul;
    if (at == std::string_view::npos) return;
    const std::string_view before = text.substr(0, at);
    const std::size_t feed = before.rfind('\n');
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const auto lines = std::count(before.begin(), before.end(), '\n');
    const TextPosition where{static_cast<int>(lines) + 1, static_cast<int>(at - line_start) + 1};
    if (at == nul)
        throw ParseError("the text holds a NUL character (U+0000), which YAML does not allow", where);
    throw ParseError("the text is not UTF-8", where);
}

}  // namespace

// Builds the document's nodes from the parser's events, which carry the library's own
// position of every node (its document tree keeps none for a collection).
struct Loader {
    static Node load(std::string_view text) {
        check_characters(text);
        // The parser takes no text of length nil; an empty text is a stream with no document.
        if (text.empty()) return Node();
        fy_diag_cfg diag_config;
        fy_diag_cfg_default(&diag_config);
        diag_config.fp = nullptr;
        diag_config.output_fn = discard_diagnostic;
        std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_config));
        if (!diag) throw Error("could not create a YAML diagnostic object");
        fy_diag_set_collect_errors(diag.get(), true);
        fy_parse_cfg config{};
        config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                       FYPCF_DISABLE_MMAP_OPT | FYPCF_DISABLE_ACCELERATORS);
        config.diag = diag.get();
        std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&config));
        if (!parser) throw Error("could not create a YAML parser");
        if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
            throw Error("could not hand the text to the YAML parser");

        auto tree = std::make_shared<Tree>();
        std::vector<std::uint32_t> open;
        std::unordered_map<std::string, std::uint32_t> anchors;
        std::size_t documents = 0;
        std::optional<TextPosition> second;
        bool has_root = false;
        const auto attach = [&](std::uint32_t index) {
            if (open.empty()) {
                tree->root = index;
                has_root = true;
            } else {
                tree->nodes[open.back()].children.push_back(index);
            }
        };
        const auto add = [&](const fy_event* event, Node::Kind kind, Node::Style style, fy_token* anchor,
                             fy_token* tag, std::string text_of) {
            if (tree->nodes.size() >= NODE_BUDGET)
                throw ParseError("the document holds more than " + std::to_string(NODE_BUDGET) + " nodes",
                                 position_of(fy_event_start_mark(const_cast<fy_event*>(event))));
            const auto index = static_cast<std::uint32_t>(tree->nodes.size());
            NodeData& node = tree->nodes.emplace_back();
            node.kind = kind;
            node.style = style;
            node.text = std::move(text_of);
            node.tag = token_text(tag);
            node.where = position_of(fy_event_start_mark(const_cast<fy_event*>(event)));
            attach(index);
            if (anchor != nullptr) anchors[token_text(anchor)] = index;
            if (kind != Node::Kind::Scalar) {
                open.push_back(index);
                if (open.size() > static_cast<std::size_t>(MAX_DEPTH))
                    throw ParseError(
                        "the document nests deeper than " + std::to_string(MAX_DEPTH) + " levels",
                        node.where);
            }
        };
        // Where the parser last stood: the place named for an error the library reports without
        // one, and for a second document that starts with no marker of its own.
        std::optional<TextPosition> last_where;
        while (fy_event* raw = fy_parser_parse(parser.get())) {
            const Event event(parser.get(), raw);
            if (std::optional<TextPosition> where = position_of(fy_event_start_mark(event.get())))
                last_where = where;
            if (event->type == FYET_DOCUMENT_START) {
                if (++documents == 2) second = last_where;
                anchors.clear();
                continue;
            }
            // Only the first document is built; the others are counted, so that the refusal says
            // how many there are.
            if (documents != 1) continue;
            switch (event->type) {
                case FYET_SCALAR: {
                    fy_token* value = event->scalar.value;
                    Node::Style style = Node::Style::Plain;
                    switch (fy_token_scalar_style(value)) {
                        case FYSS_SINGLE_QUOTED:
                            style = Node::Style::SingleQuoted;
                            break;
                        case FYSS_DOUBLE_QUOTED:
                            style = Node::Style::DoubleQuoted;
                            break;
                        case FYSS_LITERAL:
                            style = Node::Style::Literal;
                            break;
                        case FYSS_FOLDED:
                            style = Node::Style::Folded;
                            break;
                        default:
                            break;
                    }
                    const fy_mark* from = fy_token_start_mark(value);
                    const fy_mark* to = fy_token_end_mark(value);
                    const bool spanned = from != nullptr && to != nullptr && from->input_pos <= to->input_pos &&
                                         to->input_pos <= text.size();
                    const std::string_view raw =
                        spanned ? text.substr(from->input_pos, to->input_pos - from->input_pos) : std::string_view();
                    std::string scalar = style == Node::Style::SingleQuoted && spanned
                                             ? single_quoted_content(raw)
                                             : token_text(value);
                    if (style == Node::Style::Folded && spanned)
                        scalar = fold_block(raw, block_header(text, from->input_pos), scalar);
                    add(event.get(), Node::Kind::Scalar, style, event->scalar.anchor, event->scalar.tag,
                        std::move(scalar));
                    break;
                }
                case FYET_ALIAS: {
                    const std::string name = token_text(event->alias.anchor);
                    const auto found = anchors.find(name);
                    if (found == anchors.end())
                        throw ParseError("unknown anchor `" + name + "`",
                                         position_of(fy_event_start_mark(event.get())));
                    attach(found->second);
                    break;
                }
                case FYET_SEQUENCE_START: {
                    fy_token* start = event->sequence_start.sequence_start;
                    const bool flow =
                        start != nullptr && fy_token_get_type(start) == FYTT_FLOW_SEQUENCE_START;
                    add(event.get(), Node::Kind::Sequence, flow ? Node::Style::Flow : Node::Style::Block,
                        event->sequence_start.anchor, event->sequence_start.tag, {});
                    break;
                }
                case FYET_MAPPING_START: {
                    fy_token* start = event->mapping_start.mapping_start;
                    const bool flow = start != nullptr && fy_token_get_type(start) == FYTT_FLOW_MAPPING_START;
                    add(event.get(), Node::Kind::Mapping, flow ? Node::Style::Flow : Node::Style::Block,
                        event->mapping_start.anchor, event->mapping_start.tag, {});
                    break;
                }
                case FYET_SEQUENCE_END:
                case FYET_MAPPING_END:
                    if (!open.empty()) open.pop_back();
                    break;
                default:
                    break;
            }
        }
        if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get())) {
            void* iterator = nullptr;
            while (fy_diag_error* error = fy_diag_errors_iterate(diag.get(), &iterator)) {
                if (error->type != FYET_ERROR) continue;
                std::optional<TextPosition> where;
                if (error->line > 0 && error->column > 0)
                    where = TextPosition{error->line, error->column};
                else
                    where = last_where ? last_where : TextPosition{1, 1};
                throw ParseError(error->msg != nullptr ? error->msg : "invalid YAML", where);
            }
            throw ParseError("invalid YAML", last_where ? last_where : TextPosition{1, 1});
        }
        if (documents > 1)
            throw ParseError("expected one YAML document, found " + std::to_string(documents), second);
        if (!has_root) return Node();
        NodeBudget budget;
        const std::uint32_t root = tree->root;
        check_node(*tree, root, 0, budget);
        return Node(std::move(tree), root);
    }
};

Node load(std::string_view text) { return Loader::load(text); }

// ---- Nodes ----

namespace {

const NodeData& data_of(const std::shared_ptr<const Tree>& tree, std::uint32_t index) {
    return tree ? tree->nodes[index] : EMPTY_NODE;
}

}  // namespace

Node::Kind Node::kind() const { return data_of(tree_, index_).kind; }
Node::Style Node::style() const { return data_of(tree_, index_).style; }
const std::string& Node::text() const { return data_of(tree_, index_).text; }
const std::string& Node::tag() const { return data_of(tree_, index_).tag; }
std::optional<TextPosition> Node::position() const { return data_of(tree_, index_).where; }

std::size_t Node::size() const {
    const NodeData& node = data_of(tree_, index_);
    return node.kind == Kind::Mapping ? node.children.size() / 2 : node.children.size();
}

Node Node::item(std::size_t index) const { return Node(tree_, data_of(tree_, index_).children.at(index)); }
Node Node::key(std::size_t index) const { return Node(tree_, data_of(tree_, index_).children.at(2 * index)); }
Node Node::value(std::size_t index) const {
    return Node(tree_, data_of(tree_, index_).children.at(2 * index + 1));
}

std::vector<Node> Node::items() const {
    std::vector<Node> out;
    if (kind() != Kind::Sequence) return out;
    for (std::uint32_t child : data_of(tree_, index_).children) out.push_back(Node(tree_, child));
    return out;
}

std::vector<std::pair<Node, Node>> Node::entries() const {
    std::vector<std::pair<Node, Node>> out;
    if (kind() != Kind::Mapping) return out;
    const std::vector<std::uint32_t>& children = data_of(tree_, index_).children;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2)
        out.emplace_back(Node(tree_, children[i]), Node(tree_, children[i + 1]));
    return out;
}

bool is_plain(const Node& node) { return node.style() == Node::Style::Plain && node.tag().empty(); }

bool is_null(const Node& node) { return is_null_data(data_of(node.tree_, node.index_)); }

Json scalar_value(const Node& node) { return scalar_json(data_of(node.tree_, node.index_)); }

Json to_json(const Node& node) {
    if (!node.tree_) return nullptr;
    NodeBudget budget;
    return convert<Json>(*node.tree_, node.index_, 0, budget);
}

OrderedJson to_ordered_json(const Node& node) {
    if (!node.tree_) return nullptr;
    NodeBudget budget;
    return convert<OrderedJson>(*node.tree_, node.index_, 0, budget);
}

Json parse_json(std::string_view text) { return to_json(load(text)); }
OrderedJson parse_ordered_json(std::string_view text) { return to_ordered_json(load(text)); }

std::string emit(const Json& value) { return emit_any(value); }
std::string emit(const OrderedJson& value) { return emit_any(value); }

std::string quote_scalar(std::string_view text) {
    if (can_be_plain(text)) return std::string(text);
    // The parser misreads a single-quoted scalar that opens with a doubled quote (it reads
    // the text of two quotes and "a" as three quotes), so a text holding a quote is written
    // double-quoted, which every reader takes alike.
    if (needs_double_quotes(text) || text.find('\'') != std::string_view::npos) return double_quoted(text);
    return single_quoted(text);
}

}  // namespace pelko::yaml
