#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

// The one YAML layer of the system. Every YAML file is read and written through it so
// that all of them share the same rules:
//   - a mapping that names a key twice is refused, keys compared by their text;
//   - plain scalars resolve by the YAML 1.2 core schema: only true/True/TRUE and
//     false/False/FALSE are booleans, null/Null/NULL/~ and the empty value are null,
//     integers and floats follow the core patterns, everything else is text;
//   - a quoted or block scalar, and one tagged !!str, is always text.
namespace pelko::yaml {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The most nodes one load or one conversion visits. Aliases are expanded as the tree is
// walked, so a node reached through an alias counts each time it is reached; without
// this cap a few hundred bytes of nested anchors expand to billions of nodes. Every
// key, value, item and collection counts once: the budget covers a plain document of
// about 3 MiB of "key: value" lines, or 60,000 list items that are mappings of two keys,
// far beyond any real front matter or schema, while walking it stays a fraction of a
// second, so a text that would expand past it costs little more than a large real one.
// A front matter holding more than that is refused as invalid YAML.
inline constexpr std::size_t NODE_BUDGET = 300'000;

// The most bytes of scalar text (keys and values) one load or one conversion visits,
// counted like NODE_BUDGET each time an alias reaches a scalar again: one large anchored
// scalar behind a few levels of ten aliases stays far below the node budget yet would be
// copied into gigabytes. 4 MiB is more text than any real front matter, schema or view
// holds, and copying that much stays a matter of milliseconds.
inline constexpr std::size_t BYTE_BUDGET = 4 * 1024 * 1024;

// The deepest nesting a load accepts, aliases followed: beyond the deepest real document, and
// what stops a chain of anchors each holding the one before, or an anchor that holds an alias
// to itself, which would otherwise never end.
inline constexpr int MAX_DEPTH = 2'000;

// Where a reader stopped in the text it read: its line and column, from 1, as the parser counts
// them (a line feed ends a line).
struct TextPosition {
    int line = 0;
    int column = 0;
};

// How every message of this layer names its position: " at line L, column C"; empty for none.
std::string position_text(const std::optional<TextPosition>& where);

// A text that is not well-formed YAML, or that breaks one of the rules above. The message is
// the reason followed by the position where the reader stopped, kept apart as well so that a
// reader of a text cut from a larger one can name the larger one's line.
class ParseError : public Error {
public:
    explicit ParseError(std::string reason, std::optional<TextPosition> where = std::nullopt)
        : Error(reason + position_text(where)), reason_(std::move(reason)), where_(where) {}
    const std::string& reason() const { return reason_; }
    const std::optional<TextPosition>& where() const { return where_; }

private:
    std::string reason_;
    std::optional<TextPosition> where_;
};

// A mapping that names the same key twice. `key` is the repeated key's text and
// `depth` is 0 for the top-level mapping, 1 for a mapping nested one level, and so on.
class DuplicateKeyError : public ParseError {
public:
    DuplicateKeyError(const ParseError& at, std::string key, int depth)
        : ParseError(at), key_(std::move(key)), depth_(depth) {}
    const std::string& key() const { return key_; }
    int depth() const { return depth_; }

private:
    std::string key_;
    int depth_;
};

struct Tree;

// One node of a loaded document. A node is a handle: copies share the document, which lives as
// long as any of its nodes. An alias is the node of its anchor, so a walk that follows aliases
// meets that node again each time. The default node is the null of an empty document.
class Node {
public:
    enum class Kind { Scalar, Sequence, Mapping };
    enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

    Node() = default;

    Kind kind() const;
    Style style() const;
    bool is_scalar() const { return kind() == Kind::Scalar; }
    bool is_sequence() const { return kind() == Kind::Sequence; }
    bool is_mapping() const { return kind() == Kind::Mapping; }
    // A scalar's text, escapes and folding applied; empty for a collection.
    const std::string& text() const;
    // The node's tag as the parser resolved it ("tag:yaml.org,2002:str", "!" for the
    // non-specific one); empty when it has none.
    const std::string& tag() const;
    // Where the node starts; none for an empty scalar (a key's missing value), which
    // stands nowhere.
    std::optional<TextPosition> position() const;
    // A sequence's items, or a mapping's entries.
    std::size_t size() const;
    Node item(std::size_t index) const;
    Node key(std::size_t index) const;
    Node value(std::size_t index) const;
    std::vector<Node> items() const;
    std::vector<std::pair<Node, Node>> entries() const;

private:
    friend struct Loader;
    friend bool is_null(const Node& node);
    friend Json scalar_value(const Node& node);
    friend Json to_json(const Node& node);
    friend OrderedJson to_ordered_json(const Node& node);
    Node(std::shared_ptr<const Tree> tree, std::uint32_t index) : tree_(std::move(tree)), index_(index) {}
    std::shared_ptr<const Tree> tree_;
    std::uint32_t index_ = 0;
};

// Parses one YAML document. An empty text (or one of comments only) gives a null node.
// Throws ParseError, or DuplicateKeyError for a repeated key in any mapping; ParseError
// too for a text of several documents, for a character YAML does not allow in a document
// (control characters other than tab, line feed and carriage return, U+FFFE, U+FFFF, bytes
// that are not UTF-8), and when the document, with its aliases expanded, passes
// NODE_BUDGET, BYTE_BUDGET or MAX_DEPTH.
Node load(std::string_view text);

// Whether a scalar node was written plain (neither quoted, nor a block scalar, nor tagged).
bool is_plain(const Node& node);

// Whether a node is the YAML null (empty, ~, null, Null, NULL written plain).
bool is_null(const Node& node);

// The value of one scalar (or null) node by the rules above: null, boolean, integer,
// float or text.
Json scalar_value(const Node& node);

// A parsed node as JSON: mappings become objects, sequences arrays, scalars by
// scalar_value. Keys are the keys' texts. Json orders keys by their bytes; OrderedJson
// keeps the order of the file. Throws ParseError past a budget or MAX_DEPTH, as load.
Json to_json(const Node& node);
OrderedJson to_ordered_json(const Node& node);

// load and to_json / to_ordered_json in one step.
Json parse_json(std::string_view text);
OrderedJson parse_ordered_json(std::string_view text);

// ---- Flat mappings ----
// Front matter is read often and is nearly always one mapping of simple values, as emit writes
// them. read_flat reads that shape without building a YAML tree: one "key: value" line per key,
// at the start of its line, whose key is made of letters, digits, "_", "-" and "." and whose
// value is empty, a plain scalar of one line, a single-quoted scalar of one line, [] or {}, a
// flow sequence of plain scalars ("[a, b]"), or, after an empty value, a block sequence of
// "  - " items that are plain or single-quoted scalars. Plain scalars are held to a safe subset
// (no flow indicators, no "#", no ": ", no control characters). Any other text gives none,
// as does one that load would refuse (a repeated key, more than NODE_BUDGET nodes), one of no
// key at all, and one of more than FLAT_LIMIT bytes: the caller then loads it whole, which gives
// the same answer for every text read_flat accepts. Loading costs some ten times the flat read a
// key, so the limit is the one load itself holds to: a text of BYTE_BUDGET bytes holds fewer
// bytes of scalars than that.
inline constexpr std::size_t FLAT_LIMIT = BYTE_BUDGET;

struct FlatScalar {
    // The scalar's text as load gives it, quotes removed.
    std::string text;
    // A plain scalar resolves by the core schema; a quoted one is always text.
    bool plain = true;
};

struct FlatValue {
    // Empty: nothing after the colon (null); Mapping: only {}.
    enum class Kind { Empty, Scalar, Sequence, Mapping };
    Kind kind = Kind::Empty;
    FlatScalar scalar;
    std::vector<FlatScalar> items;
};

struct FlatEntry {
    std::string key;
    FlatValue value;
};

// The entries in the order of the text; none outside the shape above.
std::optional<std::vector<FlatEntry>> read_flat(std::string_view text);

// What to_json gives for the scalar, the value, or the whole mapping.
Json flat_json(const FlatScalar& scalar);
Json flat_json(const FlatValue& value);
Json flat_json(const std::vector<FlatEntry>& entries);

// Whether a plain scalar of this text is the YAML null (~, null, Null, NULL).
bool is_null_word(std::string_view text);

// Writes a JSON value as YAML in one stable block form: mappings one "key: value" per
// line in the value's own key order, sequences as "- " entries, nested values indented
// by two spaces, empty containers as {} and [], and no document markers. Texts are
// quoted whenever the reader above would otherwise take them for something else, so
// parse_json(emit(v)) gives v back; NaN and infinities are written as .nan and .inf.
// A key whose written form passes MAX_IMPLICIT_KEY bytes is written as an explicit key
// ("? key" on its own line, then ": value").
// The text always ends with a line feed.
inline constexpr std::size_t MAX_IMPLICIT_KEY = 1'000;
std::string emit(const Json& value);
std::string emit(const OrderedJson& value);

// How a text is written as a YAML scalar on its own (quoted when needed); a text with
// line breaks is double-quoted here, as this form has no room for a block scalar.
std::string quote_scalar(std::string_view text);

}  // namespace pelko::yaml
