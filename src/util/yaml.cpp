#include "util/yaml.hpp"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace pelko::yaml {
namespace {

const std::string STR_TAG = "tag:yaml.org,2002:str";
const std::string FLOAT_TAG = "tag:yaml.org,2002:float";

std::string key_text(const YAML::Node& key) {
    if (key.IsNull()) return "null";
    if (!key.IsScalar()) throw ParseError("mapping keys must be scalars", key.Mark());
    return key.Scalar();
}

// Counts the nodes and scalar bytes of one walk against NODE_BUDGET, BYTE_BUDGET and
// MAX_DEPTH. yaml-cpp shares the node of an anchor with every alias to it, so a walk that
// follows aliases meets that node again each time; the count is what keeps such a walk
// bounded, and the bytes are counted too because a few large anchored scalars reached
// through a handful of aliases stay under any sane node count while their copies fill
// gigabytes.
class NodeBudget {
public:
    void visit(const YAML::Node& node, int depth) {
        if (++visited_ > NODE_BUDGET)
            throw ParseError("the document expands to more than " + std::to_string(NODE_BUDGET) +
                                 " nodes with its aliases",
                             node.Mark());
        if (depth > MAX_DEPTH)
            throw ParseError(
                "the document nests deeper than " + std::to_string(MAX_DEPTH) + " levels with its aliases",
                node.Mark());
        const YAML::Mark mark = node.Mark();
        if (!mark.is_null() && mark.pos > last_pos_) {
            last_pos_ = mark.pos;
            last_plain_ = node.IsScalar() && node.Tag() == "?" ? &node.Scalar() : nullptr;
        }
        if (node.IsScalar()) {
            bytes_ += node.Scalar().size();
            if (bytes_ > BYTE_BUDGET)
                throw ParseError("the document expands to more than " + std::to_string(BYTE_BUDGET) +
                                     " bytes of text with its aliases",
                                 node.Mark());
        }
    }

    // Whether nothing but blanks, comments and line breaks follows the last node visited, a plain
    // scalar standing on its line as its own text. Then the text holds no second document, nor a
    // token left over after the first. Any other last node (a scalar over lines, a quoted or
    // tagged one, a flow collection's closing bracket after it) is not vouched for.
    bool ends_text(std::string_view text) const {
        if (last_plain_ == nullptr) return false;
        const std::size_t start = static_cast<std::size_t>(last_pos_);
        if (text.compare(start, last_plain_->size(), *last_plain_) != 0) return false;
        std::size_t i = start + last_plain_->size();
        bool comment_may_start = false;
        while (i < text.size()) {
            const char c = text[i];
            if (c == ' ' || c == '\t') {
                comment_may_start = true;
                ++i;
            } else if (c == '\n' || c == '\r') {
                comment_may_start = true;
                ++i;
            } else if (c == '#' && comment_may_start) {
                while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
            } else {
                return false;
            }
        }
        return true;
    }

private:
    std::size_t visited_ = 0;
    std::size_t bytes_ = 0;
    int last_pos_ = -1;
    // The text of the last node when it is a plain scalar; it lives as long as the tree walked.
    const std::string* last_plain_ = nullptr;
};

// Only the start of each document matters: the count of documents, and whether the parser
// moved at all since the one before.
class DocumentCounter : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    const YAML::Mark& start() const { return start_; }

private:
    YAML::Mark start_;
};

// The number of documents in a text. yaml-cpp 0.7 answers a token that can start no node
// (a lone "," or "]" after a complete document) with an empty document that leaves the
// token in place, so reading documents until the end never ends and, kept in a list, eats
// memory without bound. Every real document moves the parser on by at least one token, so
// a document that starts where the one before started is that fault, and the text is
// refused at that token.
// `second` is where the second document starts, when there is one.
std::size_t count_documents(const std::string& text, YAML::Mark& second) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    std::size_t count = 0;
    int previous = -1;
    while (parser.HandleNextDocument(counter)) {
        if (counter.start().pos == previous) throw ParseError("expected a YAML node", counter.start());
        previous = counter.start().pos;
        if (++count == 2) second = counter.start();
    }
    return count;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// ---- Quoted scalars ----
// yaml-cpp 0.7 reads some quoted scalars wrong: the escapes \N and \_ become the single
// bytes 85 and A0 (not UTF-8, so a later save writes a file no reader takes), a scalar of
// only line breaks folds to "" instead of its newlines, and a quote left open at the end of
// the text is taken as closed there, swallowing every key after it. load therefore reads
// each quoted scalar again from the text, at the place yaml-cpp marks, by YAML 1.2's own
// folding: the value it gives is the one every node carries.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_white(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Whether the character at `i` parts a "?", ":" or "-" before it from what follows, so that the
// indicator stands alone (the end of the text does too).
bool separates(std::string_view text, std::size_t i) {
    return i >= text.size() || is_white(text[i]) || is_flow_indicator(text[i]);
}

// The offset of the first character of the node whose mark is `pos`: the mark is where the node's
// tag and anchor start, so those and the blanks and line breaks around them are passed.
std::size_t node_start(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_blank(c) || c == '\n' || c == '\r') {
            ++pos;
        } else if (c == '!' || c == '&') {
            while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\n' && text[pos] != '\r') ++pos;
        } else {
            return pos;
        }
    }
    return pos;
}

// The offset of the first of `openers` that opens the node whose mark is `pos`; npos when the node
// opens with something else.
std::size_t node_opening(std::string_view text, std::size_t pos, std::string_view openers) {
    const std::size_t start = node_start(text, pos);
    return start < text.size() && openers.find(text[start]) != std::string_view::npos
               ? start
               : std::string_view::npos;
}

std::size_t hex_digits_value(std::string_view text, std::size_t at, int count, char32_t& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
        if (at + k >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + k])))
            throw ParseError("expected " + std::to_string(count) + " hex digits in an escape");
        out = out * 16 + static_cast<char32_t>(hex::value(text[at + k]));
    }
    return at + count;
}

// The line break at `i` (LF, CR LF or CR), as its length; 0 when there is none.
std::size_t break_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    if (text[i] == '\n') return 1;
    if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    return 0;
}

// From a line break at `i`: passes it and every following line of blanks only, and the
// blanks that open the next line of content. Gives the number of line breaks passed.
std::size_t pass_breaks(std::string_view text, std::size_t& i) {
    std::size_t breaks = 0;
    while (true) {
        const std::size_t length = break_length(text, i);
        if (length == 0) return breaks;
        i += length;
        ++breaks;
        while (i < text.size() && is_blank(text[i])) ++i;
    }
}

// Throws when the line that starts at `i` holds content but fewer than `indent` spaces before it
// (tabs are no indentation): the lines of a quoted scalar or a flow collection in a block
// collection stand to the right of their key or "-". `what` names the node the line belongs to.
void check_continuation(std::string_view text, std::size_t line_start, int indent,
                        const char* what = "a quoted scalar") {
    std::size_t spaces = 0;
    while (line_start + spaces < text.size() && text[line_start + spaces] == ' ') ++spaces;
    std::size_t i = line_start + spaces;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || break_length(text, i) > 0) return;  // a line of blanks only
    if (static_cast<int>(spaces) < indent)
        throw ParseError(std::string("a line of ") + what + " is not indented past its parent");
}

// The value of the quoted scalar whose opening quote is at `open`; throws when it is never
// closed, when a comment touches its closing quote, or when a line of it has fewer than
// `indent` spaces before it (none is checked when `indent` is 0).
std::string quoted_value(std::string_view text, std::size_t open, int indent) {
    const char quote = text[open];
    std::string out;
    std::string blanks;  // blanks not yet known to be content: they are dropped before a break
    std::size_t i = open + 1;
    while (true) {
        if (i >= text.size()) throw ParseError("a quoted scalar is never closed");
        const char c = text[i];
        if (c == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                out += blanks + '\'';
                blanks.clear();
                i += 2;
                continue;
            }
            if (i + 1 < text.size() && text[i + 1] == '#')
                throw ParseError("a comment must be parted from a quoted scalar by a blank");
            return out + blanks;
        }
        if (is_blank(c)) {
            blanks += c;
            ++i;
            continue;
        }
        if (break_length(text, i) > 0) {
            blanks.clear();
            if (indent > 0) check_continuation(text, i + break_length(text, i), indent);
            const std::size_t breaks = pass_breaks(text, i);
            if (breaks == 1)
                out += ' ';
            else
                out.append(breaks - 1, '\n');
            continue;
        }
        out += blanks;
        blanks.clear();
        if (quote == '\'' || c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) throw ParseError("a quoted scalar is never closed");
        const char e = text[i + 1];
        i += 2;
        char32_t cp = 0;
        switch (e) {
            case '0':
                out += '\0';
                continue;
            case 'a':
                out += '\a';
                continue;
            case 'b':
                out += '\b';
                continue;
            case 't':
            case '\t':
                out += '\t';
                continue;
            case 'n':
                out += '\n';
                continue;
            case 'v':
                out += '\v';
                continue;
            case 'f':
                out += '\f';
                continue;
            case 'r':
                out += '\r';
                continue;
            case 'e':
                out += '\x1B';
                continue;
            case ' ':
                out += ' ';
                continue;
            case '"':
                out += '"';
                continue;
            case '/':
                out += '/';
                continue;
            case '\\':
                out += '\\';
                continue;
            case 'N':
                out += "\xC2\x85";
                continue;
            case '_':
                out += "\xC2\xA0";
                continue;
            case 'L':
                out += "\xE2\x80\xA8";
                continue;
            case 'P':
                out += "\xE2\x80\xA9";
                continue;
            case 'x':
                i = hex_digits_value(text, i, 2, cp);
                break;
            case 'u':
                i = hex_digits_value(text, i, 4, cp);
                break;
            case 'U':
                i = hex_digits_value(text, i, 8, cp);
                break;
            case '\n':
            case '\r': {
                // An escaped line break joins the lines; the empty lines after it stay.
                i -= 1;
                const std::size_t breaks = pass_breaks(text, i);
                out.append(breaks - 1, '\n');
                continue;
            }
            default:
                throw ParseError(std::string("unknown escape \\") + e + " in a double-quoted scalar");
        }
        // A pair of UTF-16 surrogate escapes, as JSON writers give a character past the
        // basic plane, is that one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i, 2) == "\\u") {
            char32_t low = 0;
            const std::size_t next = hex_digits_value(text, i + 2, 4, low);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i = next;
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            throw ParseError("an escape names no character in a double-quoted scalar");
        out += unicode::encode(cp);
    }
}

// ---- Folded block scalars ----
// yaml-cpp 0.7 folds some folded block scalars (">") wrong: with keep chomping it drops one of the
// line breaks after the content whenever empty lines follow it (">+" over "x", "" reads "x\n", not
// "x\n\n"), and a last line of indentation alone at the end of the text, with no line break, is
// folded into a space ("a " for "a", "  "). Either way a save writes the wrong value back. load
// therefore reads each folded scalar again from the text, as it does quoted scalars.

// The value of the folded scalar whose header (">" and its indicators) is at `header`, by YAML
// 1.2's folding and chomping. `parent` is the indentation of the collection holding it (0 at the
// top, where yaml-cpp, as libyaml, takes content from column 1 only): the content stands past it,
// at the indicator's spaces past it or, without one, at those of its first line that holds more
// than spaces. Lines of blanks alone indented less than the content are empty lines, as
// mended_for_yaml_cpp hands lines of tabs alone to yaml-cpp.
std::string folded_value(std::string_view text, std::size_t header, int parent) {
    std::size_t i = header + 1;
    int indent = -1;
    char chomp = 0;
    for (; i < text.size() && (text[i] == '-' || text[i] == '+' || is_digit(text[i])); ++i) {
        if (is_digit(text[i]))
            indent = parent + (text[i] - '0');
        else
            chomp = text[i];
    }
    while (i < text.size() && break_length(text, i) == 0) ++i;  // blanks and a comment
    i += break_length(text, i);
    std::string out;
    bool any = false;          // a line of content was read
    bool last_spaced = false;  // the last one began with a blank, so its line breaks stay
    bool last_broken = false;  // and a line break ended it
    std::size_t empty = 0;     // the empty lines since, each ended by a line break
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && break_length(text, end) == 0) ++end;
        std::size_t spaces = 0;
        while (i + spaces < end && text[i + spaces] == ' ') ++spaces;
        bool blanks = true;
        for (std::size_t k = i + spaces; k < end; ++k) blanks = blanks && is_blank(text[k]);
        if (indent < 0 && !(blanks && (spaces == end - i || static_cast<int>(spaces) <= parent)))
            indent = static_cast<int>(spaces);
        const bool broken = end < text.size();
        if (indent > parent && static_cast<int>(spaces) >= indent &&
            end - i > static_cast<std::size_t>(indent)) {
            const std::size_t start = i + static_cast<std::size_t>(indent);
            const bool spaced = is_blank(text[start]);
            if (!any)
                out.append(empty, '\n');
            else if (last_spaced || spaced)
                out.append(empty + 1, '\n');
            else if (empty == 0)
                out += ' ';
            else
                out.append(empty, '\n');
            out.append(text.substr(start, end - start));
            any = true;
            last_spaced = spaced;
            last_broken = broken;
            empty = 0;
        } else if (blanks && (indent < 0 || static_cast<int>(spaces) <= indent)) {
            if (broken) ++empty;  // a last line of indentation alone, with no break, holds nothing
        } else {
            break;  // a line indented less: the next node's, or a comment's
        }
        i = end + break_length(text, end);
    }
    if (!any) return chomp == '+' ? std::string(empty, '\n') : std::string();
    if (chomp == '-') return out;
    if (last_broken) out += '\n';
    if (chomp == '+') out.append(empty, '\n');
    return out;
}

// A block scalar's header ("|", ">", and their chomping and indentation indicators) is parted from
// a comment after it by a blank; yaml-cpp takes ">#" too. Where the scalar is a value of a block
// mapping, `indent` is the spaces its lines need (none is checked when it is 0): of its empty lines
// before the first line of content, none holds a tab within those spaces, and none holds more
// spaces than that line when its indentation is left to be found from it.
void check_block_header(std::string_view text, std::size_t pos, int indent) {
    while (pos < text.size() && (text[pos] == '!' || text[pos] == '&')) {
        while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\n' && text[pos] != '\r') ++pos;
        while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    }
    if (pos >= text.size() || (text[pos] != '|' && text[pos] != '>')) return;
    ++pos;
    bool indicated = false;
    while (pos < text.size() && (text[pos] == '-' || text[pos] == '+' || is_digit(text[pos]))) {
        indicated = indicated || is_digit(text[pos]);
        ++pos;
    }
    if (pos < text.size() && text[pos] == '#')
        throw ParseError("a comment must be parted from a block scalar's header by a blank");
    if (indent == 0) return;
    while (pos < text.size() && break_length(text, pos) == 0) ++pos;
    std::size_t most = 0;
    while (pos < text.size()) {
        pos += break_length(text, pos);
        std::size_t spaces = 0;
        while (pos + spaces < text.size() && text[pos + spaces] == ' ') ++spaces;
        std::size_t end = pos + spaces;
        while (end < text.size() && is_blank(text[end])) ++end;
        const bool empty = end >= text.size() || break_length(text, end) > 0;
        const bool tab = end > pos + spaces;
        if (static_cast<int>(spaces) < indent) {
            if (tab && empty) throw ParseError("a tab stands in the indentation of a block scalar's line");
            if (!empty) return;  // the scalar is empty and this line is its parent's
        } else if (!empty || tab) {
            if (!indicated && most > spaces)
                throw ParseError("an empty line of a block scalar is indented more than its first line");
            return;
        }
        most = std::max(most, spaces);
        pos = end;
    }
}

// Gives a quoted or folded scalar node the value YAML 1.2 gives it (see above). `text` is the text
// load parsed; a node of no mark (a key of null) is left as it is. `parent` is the indentation of
// the block collection holding the node (see folded_value); none when it is not known, and then a
// folded scalar keeps yaml-cpp's value.
void reread_scalar(const YAML::Node& node, std::string_view text, int indent, std::optional<int> parent) {
    if (!node.IsScalar() || node.Tag() == "?" || node.Mark().is_null()) return;
    const std::size_t pos = static_cast<std::size_t>(node.Mark().pos);
    const std::size_t open = node_opening(text, pos, "\"'>");
    std::string value;
    try {
        if (open == std::string_view::npos || text[open] == '>') check_block_header(text, pos, indent);
        if (open == std::string_view::npos || (text[open] == '>' && !parent)) return;
        value = text[open] == '>' ? folded_value(text, open, *parent) : quoted_value(text, open, indent);
    } catch (const ParseError& e) {
        throw ParseError(e.reason(), node.Mark());
    }
    if (value != node.Scalar()) {
        YAML::Node handle = node;  // shares the node, so every alias to it sees the value
        handle = value;
    }
}

// The offset of the "?" that the key at `pos` follows: an explicit key, whose ":" may stand on a
// later line. npos for an implicit key.
std::size_t question_mark_of(std::string_view text, std::size_t pos) {
    while (pos > 0 && (is_blank(text[pos - 1]) || text[pos - 1] == '\n' || text[pos - 1] == '\r')) --pos;
    return pos > 0 && text[pos - 1] == '?' ? pos - 1 : std::string_view::npos;
}

bool after_question_mark(std::string_view text, std::size_t pos) {
    return question_mark_of(text, pos) != std::string_view::npos;
}

// The column of the byte at `pos`.
int column_of(std::string_view text, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    return static_cast<int>(pos - start);
}

// The indentation of a block collection: the column its entries start at. A block mapping's keys
// stand there, or the "?" of an explicit one; a block sequence's mark is where its properties, its
// comments or its first "-" start. None when the text shows no such start.
std::optional<int> block_indent(const YAML::Node& node, std::string_view text) {
    if (node.IsMap()) {
        if (node.begin() == node.end()) return std::nullopt;
        const YAML::Mark mark = node.begin()->first.Mark();
        if (mark.is_null()) return std::nullopt;
        const std::size_t pos = static_cast<std::size_t>(mark.pos);
        const std::size_t question = question_mark_of(text, pos);
        return column_of(text, question == std::string_view::npos ? pos : question);
    }
    if (node.Mark().is_null()) return std::nullopt;
    std::size_t pos = node_start(text, static_cast<std::size_t>(node.Mark().pos));
    while (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && break_length(text, pos) == 0) ++pos;
        pos = node_start(text, pos);
    }
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    return column_of(text, pos);
}

// A plain key of a block mapping has its ":" on its own line. yaml-cpp takes a plain line with no
// ":" after a block collection ("invalid" below "key: value") for a key of null, which YAML
// refuses. A key over lines or behind a tag or an anchor is not checked here.
void check_implicit_key(const YAML::Node& key, std::string_view text) {
    if (!key.IsScalar() || key.Tag() != "?" || key.Mark().is_null()) return;
    const std::size_t pos = static_cast<std::size_t>(key.Mark().pos);
    const std::string& written = key.Scalar();
    if (text.compare(pos, written.size(), written) != 0 || after_question_mark(text, pos)) return;
    std::size_t i = pos + written.size();
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':')
        throw ParseError("a line of a block mapping holds no \":\" after its key", key.Mark());
}

// The end of the quoted scalar whose opening quote is at `open` (just past its closing quote).
std::size_t quoted_end(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return text.size();
}

bool ends_flow_plain(std::string_view text, std::size_t i) {
    return separates(text, i) || (text[i] == ':' && separates(text, i + 1));
}

// Checks the flow collection whose opening bracket is at `open`, nested ones included, for what
// yaml-cpp takes though YAML refuses it: an entry left empty between commas (or before the first),
// a lone "-", a "#" touching the indicator before it, which starts no comment, a line (a comment's
// too) with fewer than `indent` spaces before it, and an implicit key of a flow sequence whose ":"
// stands on a later line than the key (a key of a flow mapping may end a line; "?" starts an
// explicit key, which may).
void check_flow(std::string_view text, std::size_t open, int indent) {
    std::vector<char> brackets;
    bool expect_entry = true;
    bool explicit_key = false;
    // A line break was passed since the entry's last token.
    bool broke = false;
    // The last token was a quoted scalar or a closed collection, after which ":" needs no blank.
    bool json_like = false;
    std::size_t i = open;
    const auto touching_comment = [&](std::size_t at) {
        if (at < text.size() && text[at] == '#')
            throw ParseError("a comment must be parted from a flow indicator by a blank");
    };
    const auto token = [&](bool json) {
        expect_entry = false;
        broke = false;
        json_like = json;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            brackets.push_back(c);
            expect_entry = true;
            explicit_key = false;
            broke = false;
            touching_comment(++i);
        } else if (c == ']' || c == '}') {
            brackets.pop_back();
            token(true);
            touching_comment(++i);
            if (brackets.empty()) return;
        } else if (c == ',') {
            if (expect_entry) throw ParseError("an entry of a flow collection is empty");
            expect_entry = true;
            explicit_key = false;
            touching_comment(++i);
        } else if (c == '\n' || c == '\r') {
            i += break_length(text, i);
            broke = true;
            if (indent > 0) check_continuation(text, i, indent, "a flow collection");
        } else if (is_blank(c)) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '"' || c == '\'') {
            i = quoted_end(text, i);
            token(true);
        } else if (c == ':' && (json_like || i + 1 >= text.size() || ends_flow_plain(text, i + 1))) {
            if (!brackets.empty() && brackets.back() == '[' && !expect_entry && broke && !explicit_key)
                throw ParseError("an implicit key of a flow sequence ends on a line before its \":\"");
            ++i;
            token(false);
        } else {
            if (c == '-' && (i + 1 >= text.size() || ends_flow_plain(text, i + 1)))
                throw ParseError("a lone \"-\" in a flow collection");
            if (c == '?' && (i + 1 >= text.size() || ends_flow_plain(text, i + 1))) {
                explicit_key = true;
                ++i;
                continue;
            }
            // A plain scalar, or an anchor, tag, alias or indicator: up to what ends a plain scalar.
            ++i;
            while (i < text.size() && !ends_flow_plain(text, i)) ++i;
            token(false);
        }
    }
}

// A flow collection not inside another is checked whole once (check_flow walks its nested ones).
// `indent` is the spaces its lines need: past its key or "-" in a block collection, else none.
void check_outer_flow(const YAML::Node& node, std::string_view text, bool& in_flow, int indent) {
    if (in_flow || !(node.IsMap() || node.IsSequence()) || node.Style() != YAML::EmitterStyle::Flow ||
        node.Mark().is_null())
        return;
    in_flow = true;
    const std::size_t open = node_opening(text, static_cast<std::size_t>(node.Mark().pos), "[{");
    if (open == std::string_view::npos) return;
    try {
        check_flow(text, open, indent);
    } catch (const ParseError& e) {
        throw ParseError(e.reason(), node.Mark());
    }
}

// The tag and anchor of a block mapping's value that stand on lines of their own are indented past
// the key, as the value is; yaml-cpp takes them at any column. `pos` is the value's mark, where its
// tag and anchor start.
void check_properties(std::string_view text, std::size_t pos, int indent) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_blank(c) || c == '\n' || c == '\r') {
            ++pos;
        } else if (c == '!' || c == '&') {
            std::size_t line_start = pos;
            while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r')
                --line_start;
            std::size_t first = line_start;
            while (first < pos && is_blank(text[first])) ++first;
            if (first == pos &&
                text.substr(line_start, pos - line_start).find('\t') == std::string_view::npos &&
                static_cast<int>(pos - line_start) < indent)
                throw ParseError("a tag or an anchor of a value is not indented past its key");
            while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\n' && text[pos] != '\r') ++pos;
        } else {
            return;
        }
    }
}

// The spaces the lines of a block sequence's item need: past its "-", found before the item on its
// line; none when the item starts a later line.
int item_indent(const YAML::Node& item, std::string_view text) {
    const YAML::Mark mark = item.Mark();
    if (mark.is_null()) return 0;
    std::size_t pos = static_cast<std::size_t>(mark.pos);
    int column = mark.column;
    while (pos > 0 && is_blank(text[pos - 1])) --pos, --column;
    return pos > 0 && text[pos - 1] == '-' ? column : 0;
}

// Walks the tree once so that every reader of this layer, typed or free, sees the same
// refusal of repeated keys. Keys are compared by their text, as that is what they
// become in JSON. `indent` is the spaces each line of a quoted scalar node needs after the
// first: past its key's column when the node is a value of a block mapping, else none.
// `flow_indent` is the same for the lines of a flow collection, which stand past a "-" too.
// `parent` is the indentation of the block collection holding the node (see reread_scalar).
void check_duplicates(const YAML::Node& node, int depth, NodeBudget& budget, std::string_view text,
                      int indent = 0, bool in_flow = false, int flow_indent = 0,
                      std::optional<int> parent = 0) {
    budget.visit(node, depth);
    reread_scalar(node, text, indent, parent);
    check_outer_flow(node, text, in_flow, flow_indent);
    const std::optional<int> own =
        (node.IsMap() || node.IsSequence()) && node.Style() != YAML::EmitterStyle::Flow
            ? block_indent(node, text)
            : std::nullopt;
    if (node.IsMap()) {
        const bool block = node.Style() != YAML::EmitterStyle::Flow;
        std::set<std::string> seen;
        for (auto it = node.begin(); it != node.end(); ++it) {
            const YAML::Node key = it->first;
            budget.visit(key, depth + 1);
            reread_scalar(key, text, 0, own);
            std::string name = key_text(key);
            if (!seen.insert(name).second)
                throw DuplicateKeyError(ParseError("duplicate key `" + name + "`", key.Mark()), name, depth);
            int value_indent = 0;
            if (block) {
                check_implicit_key(key, text);
                const YAML::Mark mark = key.Mark();
                if (!mark.is_null() && !after_question_mark(text, static_cast<std::size_t>(mark.pos))) {
                    value_indent = mark.column + 1;
                    // An alias's node is its anchor's, whose mark stands before this key.
                    const YAML::Mark value = it->second.Mark();
                    if (!value.is_null() && value.pos > mark.pos) {
                        try {
                            check_properties(text, static_cast<std::size_t>(value.pos), value_indent);
                        } catch (const ParseError& e) {
                            throw ParseError(e.reason(), value);
                        }
                    }
                }
            }
            check_duplicates(it->second, depth + 1, budget, text, value_indent, in_flow, value_indent, own);
        }
    } else if (node.IsSequence()) {
        const bool block = node.Style() != YAML::EmitterStyle::Flow;
        for (const auto& item : node)
            check_duplicates(item, depth + 1, budget, text, 0, in_flow, block ? item_indent(item, text) : 0,
                             own);
    }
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

// A node handed in from outside load has had no walk yet, so the conversion keeps its
// own count rather than trusting one.
template <class J>
J convert(const YAML::Node& node, int depth, NodeBudget& budget) {
    budget.visit(node, depth);
    if (!node.IsDefined() || node.IsNull()) return J(nullptr);
    if (node.IsScalar()) return J(scalar_value(node));
    if (node.IsSequence()) {
        J out = J::array();
        for (const auto& item : node) out.push_back(convert<J>(item, depth + 1, budget));
        return out;
    }
    J out = J::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
        budget.visit(it->first, depth + 1);
        std::string key = key_text(it->first);
        if (out.contains(key))
            throw DuplicateKeyError(ParseError("duplicate key `" + key + "`", it->first.Mark()), key, 0);
        out[key] = convert<J>(it->second, depth + 1, budget);
    }
    return out;
}

template <class J>
J convert(const YAML::Node& node) {
    NodeBudget budget;
    return convert<J>(node, 0, budget);
}

// ---- Writing ----

bool is_printable_plain_char(unsigned char c) { return c >= 0x20 && c != 0x7F; }

// Byte sequences that a YAML reader treats as line breaks or strips (NEL, LS, PS, BOM):
// a text holding any of them is double-quoted so it comes back byte for byte.
bool has_special_unicode(std::string_view s) {
    return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos ||
           s.find("\xEF\xBB\xBF") != std::string_view::npos;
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

bool can_be_plain(std::string_view s) {
    if (s.empty() || starts_like_utf16_mark(s)) return false;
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
        std::string_view rest = s.substr(i);
        if (rest.rfind("\xC2\x85", 0) == 0) {
            out += "\\u0085";
            i += 1;
            continue;
        }
        if (rest.rfind("\xE2\x80\xA8", 0) == 0) {
            out += "\\u2028";
            i += 2;
            continue;
        }
        if (rest.rfind("\xE2\x80\xA9", 0) == 0) {
            out += "\\u2029";
            i += 2;
            continue;
        }
        if (rest.rfind("\xEF\xBB\xBF", 0) == 0) {
            out += "\\uFEFF";
            i += 2;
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
    // A float must read back as a float, so a whole value keeps its ".0".
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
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

bool is_surrogate_escape(std::string_view s, std::size_t at, bool high) {
    if (s.size() < at + 6 || s[at] != '\\' || s[at + 1] != 'u' || (s[at + 2] | 0x20) != 'd') return false;
    for (std::size_t k = at + 3; k < at + 6; ++k)
        if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
    const int third = hex::value(s[at + 3]);
    return high ? third >= 8 && third <= 0xB : third >= 0xC;
}

// Replaces each escaped UTF-16 surrogate pair (how JSON writers give a character past the basic
// plane, and a JSON front matter is YAML), which yaml-cpp refuses, by two escapes of U+FFFD, in the
// double-quoted scalar that opens at `open` and ends before `end`: only there is a backslash an
// escape. Only a backslash that is not itself escaped starts one.
void hide_surrogate_pairs(std::string& source, std::size_t open, std::size_t end) {
    for (std::size_t i = open + 1; i + 12 <= end; ++i) {
        if (source[i] != '\\') continue;
        if (is_surrogate_escape(source, i, true) && is_surrogate_escape(source, i + 6, false)) {
            source.replace(i, 12, "\\uFFFD\\uFFFD");
            i += 11;
        } else {
            ++i;  // the escaped character
        }
    }
}

// A line of tabs alone is an empty line, which yaml-cpp refuses between two keys: such a
// line becomes one of spaces.
void blank_tab_lines(std::string& source) {
    std::size_t start = 0;
    while (start < source.size()) {
        std::size_t end = source.find('\n', start);
        if (end == std::string::npos) end = source.size();
        std::size_t line_end = end > start && source[end - 1] == '\r' ? end - 1 : end;
        if (line_end > start && source[start] == '\t' && source.find_first_not_of(" \t", start) >= line_end)
            std::fill(source.begin() + static_cast<std::ptrdiff_t>(start),
                      source.begin() + static_cast<std::ptrdiff_t>(line_end), ' ');
        start = end + 1;
    }
}

// yaml-cpp takes every "?" inside a flow collection for the key indicator, also where YAML reads it
// as a character of a plain scalar ("{ ?foo: bar }" has the key "?foo", "[a?b]" the item "a?b"),
// and refuses the text. In the text handed to yaml-cpp such a "?" becomes this character, which
// starts and continues a plain scalar alike; restore_question_marks puts each back.
constexpr char HIDDEN_QUESTION_MARK = '$';

// The offset just past the quoted scalar that opens at `open`, whose surrogate pairs are hidden
// when it is double-quoted; the end of the text when it is never closed.
std::size_t pass_quoted(std::string& source, std::size_t open) {
    const std::size_t end = quoted_end(source, open);
    if (source[open] == '"') hide_surrogate_pairs(source, open, end);
    return end;
}

// The offset of the line break that ends the line holding `i`, or the end of the text.
std::size_t line_end(std::string_view text, std::size_t i) {
    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    return i;
}

std::size_t next_line(std::string_view text, std::size_t i) {
    const std::size_t end = line_end(text, i);
    return end + break_length(text, end);
}

// The spaces that open the line at `i` (tabs are no indentation), and in `content` the offset of
// its first character that is not a blank (its line break when it holds blanks alone).
int line_indent(std::string_view text, std::size_t i, std::size_t& content) {
    std::size_t spaces = 0;
    while (i + spaces < text.size() && text[i + spaces] == ' ') ++spaces;
    content = i + spaces;
    while (content < text.size() && is_blank(text[content])) ++content;
    return static_cast<int>(spaces);
}

// Whether the line at `i` opens with "---" or "...", which end a document at column 0 whatever
// scalar stands before them.
bool document_marker(std::string_view text, std::size_t i) {
    const std::string_view marker = text.substr(i, 3);
    return (marker == "---" || marker == "...") && (i + 3 >= text.size() || is_white(text[i + 3]));
}

// Passes the content of a block scalar from `i`, the line after its header, and gives the start
// of the line after it. `parent` is the indentation of the node holding the scalar (the column of
// its key, "-" or "?"); the content is indented `indicator` spaces past it when the header says
// so, else as far as its first line that holds more than blanks, which must stand past the parent
// (the scalar is empty otherwise). The content runs to the first such line indented less.
std::size_t pass_block_content(std::string_view text, std::size_t i, int parent, int indicator) {
    int indent = indicator > 0 ? parent + indicator : -1;
    while (i < text.size()) {
        std::size_t content = 0;
        const int spaces = line_indent(text, i, content);
        const std::size_t end = line_end(text, content);
        if (content < end) {
            if (indent < 0) indent = spaces;
            if (spaces < indent || spaces <= parent || (spaces == 0 && document_marker(text, i))) return i;
        }
        i = end + break_length(text, end);
    }
    return i;
}

// Passes the lines that continue a plain scalar of block context from `i`, and gives the start of
// the first line that is not the scalar's: one indented no further than `parent` (see
// pass_block_content), or a comment line; a comment after the text of a line ends the scalar too.
std::size_t pass_plain_lines(std::string_view text, std::size_t i, int parent) {
    while (i < text.size()) {
        std::size_t content = 0;
        const int spaces = line_indent(text, i, content);
        const std::size_t end = line_end(text, content);
        if (content < end) {
            if (spaces <= parent || text[content] == '#' || (spaces == 0 && document_marker(text, i)))
                return i;
            for (std::size_t k = content + 1; k < end; ++k)
                if (text[k] == '#' && is_blank(text[k - 1])) return end + break_length(text, end);
        }
        i = end + break_length(text, end);
    }
    return i;
}

// Mends the flow collection whose opening bracket is at `open`, keeping its length, and gives the
// offset past its closing bracket (the end of the text when it is never closed):
// - a key's ":" may stand on a later line ("{ \"foo\"\n  : bar }"), which yaml-cpp refuses: the line
//   break before such a ":" becomes a blank, and the comments of flow collections become blanks so
//   that none swallows the ":" then joined to its line;
// - a "?" of a plain scalar becomes HIDDEN_QUESTION_MARK. A "?" that opens an entry with a blank, a
//   line break or a flow indicator after it is the key indicator and stays.
// Quoted scalars are passed whole: their line breaks are content.
std::size_t mend_flow_collection(std::string& source, std::size_t open) {
    int depth = 1;
    // The characters since the last token boundary are a plain scalar's.
    bool in_plain = false;
    for (std::size_t i = open + 1; i < source.size(); ++i) {
        const char c = source[i];
        const bool token_start =
            std::string_view(" \t\n\r[{,:").find(source[i - 1]) != std::string_view::npos;
        if ((c == '"' || c == '\'') && token_start && !in_plain) {
            i = pass_quoted(source, i) - 1;
        } else if (c == '#' && (is_blank(source[i - 1]) || source[i - 1] == '\n')) {
            for (; i < source.size() && source[i] != '\n' && source[i] != '\r'; ++i) source[i] = ' ';
            --i;
            in_plain = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            in_plain = false;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
            in_plain = false;
        } else if (c == '\n' || c == '\r') {
            const std::size_t next = source.find_first_not_of(" \t\r\n", i);
            if (next != std::string::npos && source[next] == ':') source[i] = ' ';
        } else if (c == ',' || (c == ':' && (!in_plain || separates(source, i + 1)))) {
            in_plain = false;
        } else if (c == '?' && (in_plain || !separates(source, i + 1))) {
            source[i] = HIDDEN_QUESTION_MARK;
            in_plain = true;
        } else if (!in_plain && (c == '&' || c == '!' || c == '*')) {
            // An anchor, a tag or an alias, which opens no plain scalar.
            while (i + 1 < source.size() && !separates(source, i + 1)) ++i;
        } else if (!is_blank(c) && !(c == '?' || (c == '-' && separates(source, i + 1)))) {
            in_plain = true;
        }
    }
    return source.size();
}

// Reads the nodes of block context from `at` on the line that starts at `line`, mending each flow
// collection and quoted scalar among them, and gives the start of the next line to read so. A
// block scalar's content, and the lines of a plain scalar, are passed whole: a "[" or "{" there is
// text, not a flow collection, and a "#" after a blank is text too. `entries` holds the columns of
// the block entries (keys, "-", "?", ":") that hold the line, innermost last; the entries this line
// opens are added.
std::size_t mend_block_line(std::string& source, std::size_t line, std::size_t at,
                            std::vector<int>& entries) {
    while (true) {
        while (at < source.size() && is_blank(source[at])) ++at;
        if (at >= source.size() || break_length(source, at) > 0) return at + break_length(source, at);
        const char c = source[at];
        const int column = static_cast<int>(at - line);
        const int parent = entries.empty() ? -1 : entries.back();
        if (c == '#') return next_line(source, at);
        if ((c == '-' || c == '?' || c == ':') && (at + 1 >= source.size() || is_white(source[at + 1]))) {
            entries.push_back(column);
            ++at;
            continue;
        }
        if (c == '!' || c == '&' || c == '*') {  // a tag, an anchor or an alias
            while (at < source.size() && !is_white(source[at])) ++at;
            continue;
        }
        if (c == '|' || c == '>') {
            int indicator = 0;
            for (++at; at < source.size() && (source[at] == '-' || source[at] == '+' || is_digit(source[at]));
                 ++at)
                if (is_digit(source[at])) indicator = source[at] - '0';
            return pass_block_content(source, next_line(source, at), parent, indicator);
        }
        std::size_t end = at;
        if (c == '"' || c == '\'' || c == '[' || c == '{') {
            end = c == '[' || c == '{' ? mend_flow_collection(source, at) : pass_quoted(source, at);
            for (std::size_t k = at; k < end; ++k)
                if (source[k] == '\n' || source[k] == '\r') line = k + 1;
            while (end < source.size() && is_blank(source[end])) ++end;
        } else {
            // A plain scalar, to the ":" that makes it a key, a comment or the end of its line.
            for (; end < source.size() && break_length(source, end) == 0; ++end) {
                if (source[end] == ':' && (end + 1 >= source.size() || is_white(source[end + 1]))) break;
                if (source[end] == '#' && is_blank(source[end - 1])) return next_line(source, end);
            }
            if (end >= source.size() || source[end] != ':')
                return pass_plain_lines(source, next_line(source, end), parent);
        }
        if (end < source.size() && source[end] == ':' &&
            (end + 1 >= source.size() || is_white(source[end + 1]))) {
            entries.push_back(column);  // the node was a key
            ++end;
        }
        at = end;
    }
}

// Mends the flow collections of the text for yaml-cpp (see mend_flow_collection) and hides the
// surrogate pairs of its double-quoted scalars, keeping its length. Block context is read line by
// line, so that what only looks like a flow collection, a quote or a comment inside a block or
// plain scalar is left as the scalar's text.
void mend_flow(std::string& source) {
    std::vector<int> entries;
    std::size_t i = 0;
    while (i < source.size()) {
        const std::size_t line = i;
        std::size_t at = 0;
        const int spaces = line_indent(source, line, at);
        if (at >= source.size() || break_length(source, at) > 0 || source[at] == '#' ||
            (spaces == 0 && source[at] == '%')) {  // an empty line, a comment or a directive
            i = next_line(source, at);
            continue;
        }
        if (spaces == 0 && document_marker(source, line)) {
            entries.clear();
            at = line + 3;
        }
        while (!entries.empty() && entries.back() >= spaces) entries.pop_back();
        i = mend_block_line(source, line, at, entries);
    }
}

// The text with the valid YAML that yaml-cpp 0.7 refuses put in forms it reads, each of the
// same length so that every mark still points into the original text (from which quoted
// scalars are read again): escaped UTF-16 surrogate pairs, lines of tabs alone, and the flow
// collections mend_flow mends.
std::string mended_for_yaml_cpp(const std::string& source) {
    std::string mended = source;
    blank_tab_lines(mended);
    mend_flow(mended);
    return mended;
}

// Puts back each "?" that mend_flow hid in a plain scalar of a flow collection. Such a scalar's
// value holds every character of its text but blanks and line breaks, in their order, so the value
// is walked beside the original text from the scalar's first character. Quoted scalars are read
// again from the text in any case, and block scalars are left as they are written. Budgeted as the
// other walks are, as aliases reach nodes again.
void restore_question_marks(const YAML::Node& node, std::string_view text, NodeBudget& budget, int depth) {
    budget.visit(node, depth);
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            restore_question_marks(it->first, text, budget, depth + 1);
            restore_question_marks(it->second, text, budget, depth + 1);
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) restore_question_marks(item, text, budget, depth + 1);
    }
    if (!node.IsScalar() || node.Mark().is_null() ||
        node.Scalar().find(HIDDEN_QUESTION_MARK) == std::string::npos)
        return;
    std::size_t at = node_start(text, static_cast<std::size_t>(node.Mark().pos));
    if (at >= text.size() || text[at] == '"' || text[at] == '\'' || text[at] == '|' || text[at] == '>')
        return;
    std::string value = node.Scalar();
    bool restored = false;
    for (char& c : value) {
        if (is_white(c)) continue;
        while (at < text.size() && is_white(text[at])) ++at;
        if (at >= text.size()) break;
        if (c == HIDDEN_QUESTION_MARK && text[at] == '?') {
            c = '?';
            restored = true;
        }
        ++at;
    }
    if (restored) {
        YAML::Node handle = node;  // shares the node, so every alias to it sees the value
        handle = value;
    }
}

// A directive ("%YAML 1.2") opens a document that starts with "---"; yaml-cpp takes a text of
// directives alone, or ended by "...", for an empty document. Directives stand at the start of the
// text, among comments and blank lines.
void check_directives(std::string_view text) {
    std::size_t i = 0;
    int line = 0;
    bool directive = false;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        const std::string_view content = text.substr(i, end - i);
        const std::size_t first = content.find_first_not_of(" \t");
        if (!content.empty() && content[0] == '%') {
            directive = true;
        } else if (first != std::string_view::npos && content[first] != '#') {
            if (directive && !(content.starts_with("---") && (content.size() == 3 || is_blank(content[3]))))
                break;
            return;
        }
        i = end + break_length(text, end);
        if (i == end) break;
        ++line;
    }
    if (!directive) return;
    YAML::Mark mark = YAML::Mark::null_mark();
    mark.pos = static_cast<int>(std::min(i, text.size()));
    mark.line = line;
    mark.column = 0;
    throw ParseError("a directive is not followed by \"---\"", mark);
}

// Refuses a text of more than one document, at the second one's start. `parsed` is the text
// yaml-cpp read, the source or its mended form.
void check_one_document(const std::string& source, const std::string& parsed) {
    const auto count = [](const std::string& text) {
        YAML::Mark second = YAML::Mark::null_mark();
        const std::size_t documents = count_documents(text, second);
        if (documents > 1)
            throw ParseError("expected one YAML document, found " + std::to_string(documents), second);
    };
    try {
        count(parsed);
    } catch (const YAML::Exception& e) {
        const std::string hidden = mended_for_yaml_cpp(source);
        if (hidden == parsed) throw ParseError(e.msg, e.mark);
        try {
            count(hidden);
        } catch (const YAML::Exception& again) {
            throw ParseError(again.msg, again.mark);
        }
    }
}

}  // namespace

std::optional<TextPosition> position_of(const YAML::Mark& mark) {
    if (mark.is_null()) return std::nullopt;
    return TextPosition{mark.line + 1, mark.column + 1};
}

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

namespace {

// The position of byte `offset` of the text, counted as yaml-cpp counts its marks: each line feed
// ends a line, and columns count bytes.
TextPosition position_in(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const std::size_t feed = before.rfind('\n');
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const auto lines = std::count(before.begin(), before.end(), '\n');
    return TextPosition{static_cast<int>(lines) + 1, static_cast<int>(before.size() - line_start) + 1};
}

YAML::Node load_text(const std::string& source) {
    std::string parsed = source;
    YAML::Node node;
    try {
        node = YAML::Load(parsed);
    } catch (const YAML::Exception& e) {
        // Valid YAML that yaml-cpp refuses is read again as mended_for_yaml_cpp gives it.
        parsed = mended_for_yaml_cpp(source);
        if (parsed == source) throw ParseError(e.msg, e.mark);
        try {
            node = YAML::Load(parsed);
        } catch (const YAML::Exception& again) {
            throw ParseError(again.msg, again.mark);
        }
    }
    // yaml-cpp reads the first document only. Counting the documents parses the text a second
    // time, nearly doubling the cost of a large front matter, so it is left out where the walk
    // shows that nothing follows the first document's last node. A second document is the reason
    // given before any fault of the first.
    NodeBudget budget;
    try {
        if (parsed != source) {
            NodeBudget restoring;
            restore_question_marks(node, source, restoring, 0);
        }
        check_directives(source);
        check_duplicates(node, 0, budget, source);
    } catch (const ParseError&) {
        check_one_document(source, parsed);
        throw;
    }
    if (!budget.ends_text(source)) check_one_document(source, parsed);
    return node;
}

}  // namespace

YAML::Node load(std::string_view text) {
    const std::string source(text);
    // A mark counts the lines of the text yaml-cpp read, which a mended one has fewer of (a ":"
    // joined to the line before), while each of its bytes stands where the source's does: the
    // position is counted again in the source, so that it names the line the user sees.
    const auto in_source = [&](const ParseError& e) {
        return ParseError(e.reason(), position_in(source, *e.offset()), e.offset());
    };
    try {
        return load_text(source);
    } catch (const DuplicateKeyError& e) {
        if (!e.offset()) throw;
        throw DuplicateKeyError(in_source(e), e.key(), e.depth());
    } catch (const ParseError& e) {
        if (!e.offset()) throw;
        throw in_source(e);
    }
}

bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

bool is_null(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

Json scalar_value(const YAML::Node& node) {
    if (is_null(node)) return nullptr;
    if (!node.IsScalar()) throw ParseError("expected a scalar", node.Mark());
    const std::string& tag = node.Tag();
    // Quoted and block scalars ("!"), and explicit !!str, are text whatever they hold;
    // other tags (!!int, an application's own) leave the value to the plain rules.
    if (tag == "!" || tag == STR_TAG) return Json(node.Scalar());
    Json value = resolve_plain(node.Scalar());
    // !!float asks for a float even of a whole number ("!!float 1" is 1.0).
    if (tag == FLOAT_TAG && value.is_number()) return Json(value.get<double>());
    return value;
}

Json to_json(const YAML::Node& node) { return convert<Json>(node); }
OrderedJson to_ordered_json(const YAML::Node& node) { return convert<OrderedJson>(node); }

Json parse_json(std::string_view text) { return to_json(load(text)); }
OrderedJson parse_ordered_json(std::string_view text) { return to_ordered_json(load(text)); }

std::string emit(const Json& value) { return emit_any(value); }
std::string emit(const OrderedJson& value) { return emit_any(value); }

std::string quote_scalar(std::string_view text) {
    if (can_be_plain(text)) return std::string(text);
    if (needs_double_quotes(text)) return double_quoted(text);
    return single_quoted(text);
}

}  // namespace pelko::yaml
