/*
 * Splits a Markdown document into YAML front matter and body, reads the front matter into a typed
 * record and free properties, and writes documents back in the same form. A reader starts with
 * split_doc; read_doc and frontmatter_value then try the flat YAML reader and fall back to a full
 * YAML load, while the typed readers pass through load_record, which turns YAML errors into
 * FrontmatterError. assemble goes the other way, and the reserved key list keeps fixed fields
 * apart from user properties in both directions. The rest makes timestamps, ids, slugs and file
 * names. No state is kept between calls, so the functions need no particular order.
 */
#include "formats/wiki.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace pelko::wiki {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Keys that can never be a user property: props_of takes them out on reading and assemble skips
// them on writing. "props" is reserved but missing from FIELDS below, because it is not part of
// the typed record. A new typed field belongs in both lists and in frontmatter_of and
// flat_frontmatter.
constexpr std::array<std::string_view, 10> RESERVED = {"id",   "type",       "title",   "aliases", "archived",
                                                       "icon", "icon_color", "created", "updated", "props"};
constexpr std::array<std::string_view, 9> FIELDS = {"id",   "type",       "title",   "aliases", "archived",
                                                    "icon", "icon_color", "created", "updated"};

std::string kind_of(const yaml::Node& node) {
    if (node.is_mapping()) return "map";
    if (node.is_sequence()) return "sequence";
    return json::unexpected(yaml::scalar_value(node));
}

// An empty key leaves the prefix off, as for the root of the front matter; otherwise a list under
// "type" reads "type: invalid type: sequence, expected a string". The node's position goes along
// so that the caller can point at the place.
[[noreturn]] void type_error(std::string_view key, const yaml::Node& node, std::string_view expected) {
    std::string where = key.empty() ? std::string() : std::string(key) + ": ";
    throw FrontmatterError(where + "invalid type: " + kind_of(node) + ", expected " + std::string(expected),
                           node.position());
}

// "aliases:" with nothing after it is an empty list, but a written ~ or null is a lone
// scalar and so the wrong type.
bool written_null(const yaml::Node& value) { return !value.text().empty() || !value.tag().empty(); }

// Accepts a sequence of non-null scalars or a key with nothing after it. Items are taken as their
// text, so a number in the list becomes a string instead of an error.
std::vector<std::string> read_aliases(const yaml::Node& node) {
    if (yaml::is_null(node)) {
        if (written_null(node))
            throw FrontmatterError("aliases: invalid type: null, expected a sequence", node.position());
        return {};
    }
    if (!node.is_sequence()) type_error("aliases", node, "a sequence");
    std::vector<std::string> out;
    for (const yaml::Node& item : node.items()) {
        if (yaml::is_null(item) || !item.is_scalar()) type_error("aliases", item, "a string");
        out.push_back(item.text());
    }
    return out;
}

// Builds the 26 characters of an id: 10 for the time, 16 for the random bytes. The alphabet is in
// ascending byte order and the time comes first at fixed width, so ids from different milliseconds
// sort by time as plain text.
std::string ulid_from(std::uint64_t millis, const std::array<unsigned char, 10>& random) {
    static constexpr char ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out(26, '0');
    // Filled from the right, five bits a character. For millis = 33, 33 & 31 = 1 gives '1' at
    // index 9, then 33 >> 5 = 1 gives '1' at index 8, and the rest are '0': "0000000011".
    for (int i = 9; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = ALPHABET[millis & 31];
        millis >>= 5;
    }
    // 80 random bits as 16 characters of five bits each, most significant first.
    unsigned __int128 bits = 0;
    // Eighty bits do not fit in a 64-bit integer, hence the 128-bit one; the first byte ends up
    // most significant.
    for (unsigned char b : random) bits = (bits << 8) | b;
    for (int i = 25; i >= 10; --i) {
        out[static_cast<std::size_t>(i)] = ALPHABET[static_cast<unsigned>(bits & 31)];
        bits >>= 5;
    }
    return out;
}

// Lets assemble end a document with exactly one line feed however many the body had. A body of
// line feeds alone becomes empty.
std::string strip_trailing_lf(std::string_view body) {
    std::size_t end = body.size();
    while (end > 0 && body[end - 1] == '\n') --end;
    return std::string(body.substr(0, end));
}

}  // namespace

bool is_reserved_key(std::string_view key) {
    for (auto r : RESERVED)
        if (r == key) return true;
    return false;
}

namespace {

// split_doc for a text without carriage returns, where each line is the text between two line
// feeds: the front matter and the body are cut out whole rather than joined again line by line,
// which a large body would otherwise pay for once per line.
SplitDoc split_plain_doc(std::string_view text) {
    // For "---\nid: a\n---\n\nHi\n" first_end is 3 and the front matter starts at 4. The line at
    // 10 closes it, so the front matter is "id: a\n" with its line feed, and the rest, "\nHi\n",
    // is trimmed to the body "Hi".
    const std::size_t first_end = text.find('\n');
    if (text.substr(0, first_end) != "---") return {std::nullopt, std::string(text)};
    constexpr int FRONTMATTER_LINE = 2;
    const std::size_t front_start = first_end + 1;
    std::size_t line_start = front_start;
    // Without any line feed first_end is npos and front_start has wrapped round to 0, so a text
    // that is just "---" would be taken as its own closing line; the first condition prevents
    // that.
    while (first_end != std::string_view::npos && line_start < text.size()) {
        const std::size_t line_end = text.find('\n', line_start);
        // On a last line without a line feed line_end is npos, and substr cuts the oversized count
        // down to what is left of the text.
        if (text.substr(line_start, line_end - line_start) == "---") {
            std::string_view body;
            if (line_end != std::string_view::npos) body = text.substr(line_end + 1);
            // The lines are joined again without the line feed that ends the last one.
            if (body.ends_with('\n')) body.remove_suffix(1);
            // Blank lines between the closing "---" and the first text are dropped, which also
            // removes the one that assemble writes there. A body of blank lines alone becomes
            // empty.
            const std::size_t lead = body.find_first_not_of('\n');
            body.remove_prefix(lead == std::string_view::npos ? body.size() : lead);
            return {std::string(text.substr(front_start, line_start - front_start)), std::string(body),
                    FRONTMATTER_LINE};
        }
        // The opening "---" was never closed, so there is no front matter and the whole text is
        // the body.
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 1;
    }
    return {std::nullopt, std::string(text)};
}

}  // namespace

// Both paths must give the same result for the same lines. Front matter needs "---" alone on the
// first line and again on a later one; otherwise the whole text, less a byte order mark, comes
// back as the body.
SplitDoc split_doc(std::string_view text) {
    // The mark must go first, or the first line would not equal "---".
    if (text.size() >= 3 && text.substr(0, 3) == BOM) text.remove_prefix(3);
    if (text.find('\r') == std::string_view::npos) return split_plain_doc(text);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        // Only the "\r" directly before a line feed is dropped; one elsewhere in a line stays part
        // of its text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    // Here the body keeps its carriage returns, since the original text is returned and not the
    // cut lines. With front matter present, the lines are joined with "\n" alone.
    if (lines.empty() || lines[0] != "---") return {std::nullopt, std::string(text)};
    // The front matter starts on the line after the opening "---".
    constexpr int FRONTMATTER_LINE = 2;
    std::string front;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] != "---") {
            front.append(lines[i]);
            front += '\n';
            continue;
        }
        std::string body;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            // The line feed goes between lines and not after the last, so "a\r\nb\r\n" becomes
            // "a\nb", as in split_plain_doc.
            if (j > i + 1) body += '\n';
            body.append(lines[j]);
        }
        std::size_t lead = body.find_first_not_of('\n');
        body.erase(0, lead == std::string::npos ? body.size() : lead);
        return {std::move(front), std::move(body), FRONTMATTER_LINE};
    }
    return {std::nullopt, std::string(text)};
}

std::string split_body(std::string_view text) { return split_doc(text).body; }

// Loads YAML text whose root must be a mapping or null, and reports each YAML error caught here as
// FrontmatterError. `record` is the expected type named in the message when the root is something
// else.
yaml::Node load_record(std::string_view yaml_text, std::string_view record,
                       std::span<const std::string_view> fields) {
    yaml::Node root;
    try {
        root = yaml::load(yaml_text);
    } catch (const yaml::DuplicateKeyError& e) {
        // Only a repeated top-level key listed in `fields` gets the field message, such as
        // "duplicate field `title`". A repeated nested key, or one outside the list, keeps the
        // YAML reader's reason and position.
        if (e.depth() == 0 && std::find(fields.begin(), fields.end(), e.key()) != fields.end())
            throw FrontmatterError("duplicate field `" + e.key() + "`");
        throw FrontmatterError(e.reason(), e.where());
    } catch (const yaml::ParseError& e) {
        throw FrontmatterError(e.reason(), e.where());
    }
    // A null root passes, so an empty front matter gives a record with every field unset instead
    // of an error.
    if (!yaml::is_null(root) && !root.is_mapping()) type_error("", root, std::string(record));
    return root;
}

// Null means unset. Any other scalar is taken as its text whatever it looks like, so "title: 2024"
// gives the string "2024"; a list or a mapping throws.
std::optional<std::string> read_text_field(std::string_view key, const yaml::Node& value) {
    if (yaml::is_null(value)) return std::nullopt;
    if (!value.is_scalar()) type_error(key, value, "a string");
    return value.text();
}

std::optional<bool> read_bool_field(std::string_view key, const yaml::Node& value) {
    if (yaml::is_null(value)) return std::nullopt;
    if (!value.is_scalar()) type_error(key, value, "a boolean");
    // The scalar is resolved to a value before the test, so one that resolves to a number or a
    // string is a type error and is not converted.
    Json parsed = yaml::scalar_value(value);
    if (!parsed.is_boolean()) type_error(key, value, "a boolean");
    return parsed.get<bool>();
}

namespace {

// The typed record of front-matter text already loaded as `root`.
Frontmatter frontmatter_of(const yaml::Node& root) {
    // The root must be null or a mapping, which load_record has checked.
    Frontmatter fm;
    if (yaml::is_null(root)) return fm;
    for (const auto& [key_node, value] : root.entries()) {
        // A key that is itself a list or a mapping becomes the empty string, which matches no
        // field. Unknown keys are skipped here; they reach the caller through props_of.
        const std::string key = key_node.is_scalar() ? key_node.text() : std::string();
        if (key == "id")
            fm.id = read_text_field(key, value);
        else if (key == "type")
            fm.type = read_text_field(key, value);
        else if (key == "title")
            fm.title = read_text_field(key, value);
        else if (key == "aliases")
            fm.aliases = read_aliases(value);
        else if (key == "archived")
            fm.archived = read_bool_field(key, value);
        else if (key == "icon")
            fm.icon = read_text_field(key, value);
        else if (key == "icon_color")
            fm.icon_color = read_text_field(key, value);
        else if (key == "created")
            fm.created = read_text_field(key, value);
        else if (key == "updated")
            fm.updated = read_text_field(key, value);
    }
    return fm;
}

// The typed record of a front matter that read_flat took, as frontmatter_of gives it for the
// same text loaded whole; none where that reading fails (a value of the wrong type), so the
// caller loads the text and fails as before.
std::optional<Frontmatter> flat_frontmatter(const std::vector<yaml::FlatEntry>& entries) {
    using Kind = yaml::FlatValue::Kind;
    // Only an unquoted word can be null; a quoted "null" is ordinary text and sets the field.
    auto is_null = [](const yaml::FlatScalar& scalar) {
        return scalar.plain && yaml::is_null_word(scalar.text);
    };
    Frontmatter fm;
    for (const yaml::FlatEntry& entry : entries) {
        const yaml::FlatValue& value = entry.value;
        const bool null = value.kind == Kind::Empty || (value.kind == Kind::Scalar && is_null(value.scalar));
        // Points at the field of fm that takes plain text, or is null when the key is "archived",
        // "aliases" or not a field. A key added to frontmatter_of must be added here too, or flat
        // documents would lose it.
        std::optional<std::string>* text = entry.key == "id"           ? &fm.id
                                           : entry.key == "type"       ? &fm.type
                                           : entry.key == "title"      ? &fm.title
                                           : entry.key == "icon"       ? &fm.icon
                                           : entry.key == "icon_color" ? &fm.icon_color
                                           : entry.key == "created"    ? &fm.created
                                           : entry.key == "updated"    ? &fm.updated
                                                                       : nullptr;
        if (text != nullptr) {
            if (null) continue;
            if (value.kind != Kind::Scalar) return std::nullopt;
            *text = value.scalar.text;
        } else if (entry.key == "archived") {
            if (null) continue;
            if (value.kind != Kind::Scalar) return std::nullopt;
            const Json parsed = yaml::flat_json(value.scalar);
            if (!parsed.is_boolean()) return std::nullopt;
            fm.archived = parsed.get<bool>();
        } else if (entry.key == "aliases") {
            // Only an empty value is an empty list: a written null is the wrong type.
            if (value.kind == Kind::Empty) continue;
            // A lone scalar, a written null included, is refused here, so read_doc goes on to the
            // full load, where read_aliases rejects it as well.
            if (value.kind != Kind::Sequence) return std::nullopt;
            for (const yaml::FlatScalar& item : value.items) {
                if (is_null(item)) return std::nullopt;
                fm.aliases.push_back(item.text);
            }
        }
    }
    return fm;
}

// The front matter's own object becomes the properties once the reserved keys are taken out,
// rather than each other key being copied into a new one.
Props props_of(Json value) {
    // Splits a front matter value in two: "props" on its own, and all keys that are not reserved
    // as prop_data. {"id": "x", "props": [1], "status": "open"} gives props [1] and prop_data
    // {"status": "open"}. A value that is not an object gives an empty array and an empty object.
    Props out{Json::array(), Json::object()};
    if (!value.is_object()) return out;
    // Must come before the loop, which erases "props" along with the other reserved keys.
    if (auto it = value.find("props"); it != value.end()) out.props = std::move(*it);
    for (std::string_view key : RESERVED) value.erase(std::string(key));
    out.prop_data = std::move(value);
    return out;
}

}  // namespace

Frontmatter read_frontmatter(std::string_view yaml_text) {
    return frontmatter_of(load_record(yaml_text, "struct Frontmatter", FIELDS));
}

// Gives the front matter as plain JSON without checking field types, so a document whose "title"
// is a list still yields a value here while parse_frontmatter gives none. The result need not be
// an object.
std::optional<Json> frontmatter_value(std::string_view text) {
    auto split = split_doc(text);
    if (!split.frontmatter) return std::nullopt;
    if (std::optional<std::vector<yaml::FlatEntry>> flat = yaml::read_flat(*split.frontmatter))
        return yaml::flat_json(*flat);
    try {
        return yaml::parse_json(*split.frontmatter);
    } catch (const yaml::ParseError&) {
        return std::nullopt;
    }
}

// None stands both for a document without front matter and for one that does not read. A caller
// that must tell the two apart, as before a rewrite, uses parse_frontmatter_strict.
std::optional<Frontmatter> parse_frontmatter(std::string_view text) {
    auto split = split_doc(text);
    if (!split.frontmatter) return std::nullopt;
    try {
        return read_frontmatter(*split.frontmatter);
    } catch (const FrontmatterError&) {
        return std::nullopt;
    }
}

std::optional<Frontmatter> parse_frontmatter_strict(std::string_view text) {
    auto split = split_doc(text);
    if (!split.frontmatter) return std::nullopt;
    try {
        return read_frontmatter(*split.frontmatter);
    } catch (const FrontmatterError& e) {
        // The reader counts the lines of the front matter it was handed; the user mends the file.
        std::optional<yaml::TextPosition> where = e.where();
        if (where) where->line += split.frontmatter_line - 1;
        throw FrontmatterError(
            "doc frontmatter did not parse — refusing to rewrite and lose the id/title: " + e.reason(),
            where);
    }
}

// Missing or unreadable front matter gives empty properties, so this result alone does not show
// that reading failed.
Props extract_props(std::string_view text) {
    return props_of(frontmatter_value(text).value_or(Json::object()));
}

// Gives the record, properties and body from a single split, where separate calls to
// parse_frontmatter and extract_props would each split and read the text again. None when there is
// no front matter or a field has the wrong type.
std::optional<ReadDoc> read_doc(std::string_view text) {
    SplitDoc split = split_doc(text);
    if (!split.frontmatter) return std::nullopt;
    ReadDoc doc;
    // The front matter of nearly every document is a flat mapping, read without a YAML tree.
    if (std::optional<std::vector<yaml::FlatEntry>> flat = yaml::read_flat(*split.frontmatter)) {
        // A refusal here is not final: the full load below decides whether the document reads.
        // split.body is moved only on success, so it is still whole for that second path.
        if (std::optional<Frontmatter> front = flat_frontmatter(*flat)) {
            doc.front = std::move(*front);
            doc.props = props_of(yaml::flat_json(*flat));
            doc.body = std::move(split.body);
            return doc;
        }
    }
    yaml::Node root;
    try {
        root = load_record(*split.frontmatter, "struct Frontmatter", FIELDS);
        doc.front = frontmatter_of(root);
    } catch (const FrontmatterError&) {
        return std::nullopt;
    }
    // The loaded node is what frontmatter_value would give from loading the text again.
    Json value = Json::object();
    try {
        value = yaml::to_json(root);
    } catch (const yaml::ParseError&) {
        // As extract_props reads a front matter it cannot turn into JSON: without properties.
    }
    doc.props = props_of(std::move(value));
    doc.body = std::move(split.body);
    return doc;
}

// The ordered object keeps the keys in the order they are set here, so the same record gives the
// same layout each time.
std::string write_frontmatter(const FrontmatterOut& fm) {
    yaml::OrderedJson out = yaml::OrderedJson::object();
    out["id"] = fm.id;
    out["type"] = fm.type;
    out["title"] = fm.title;
    // Empty aliases, an archived flag that is false and unset icons are left out; when read back,
    // a missing flag is unset, not false.
    if (!fm.aliases.empty()) out["aliases"] = fm.aliases;
    if (fm.archived.value_or(false)) out["archived"] = true;
    if (fm.icon) out["icon"] = *fm.icon;
    if (fm.icon_color) out["icon_color"] = *fm.icon_color;
    out["created"] = fm.created;
    out["updated"] = fm.updated;
    return yaml::emit(out);
}

// Writes a whole document: the typed fields, then "props", then the other properties, as
// separately emitted pieces that together form one YAML mapping between the "---" lines.
std::string assemble(const std::string& id, const std::string& type, const std::string& title,
                     const std::vector<std::string>& aliases, bool archived,
                     const std::optional<std::string>& icon, const std::optional<std::string>& icon_color,
                     const std::string& created, const std::string& updated, const Json& props,
                     const Json& prop_data, std::string_view body) {
    FrontmatterOut fm{id,   type,       title,   aliases, archived ? std::optional<bool>(true) : std::nullopt,
                      icon, icon_color, created, updated};
    std::string yaml_text = write_frontmatter(fm);
    // An empty list, or a value that is not an array, writes no "props" key at all.
    if (props.is_array() && !props.empty()) yaml_text += yaml::emit(Json{{"props", props}});
    if (prop_data.is_object()) {
        Json kept = Json::object();
        // A reserved key let through from prop_data would stand in the mapping twice, and
        // load_record would then refuse the document.
        for (auto it = prop_data.begin(); it != prop_data.end(); ++it)
            if (!is_reserved_key(it.key())) kept[it.key()] = it.value();
        if (!kept.empty()) yaml_text += yaml::emit(kept);
    }
    // The blank line and the last line feed are what split_doc removes again: the body "Hi\n\n" is
    // written as "Hi\n" and read back as "Hi".
    return "---\n" + yaml_text + "---\n\n" + strip_trailing_lf(body) + "\n";
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

// Formats a time in UTC with up to nine fractional digits. Gives the empty string when the time
// cannot be converted or its year lies outside 0 to 9999, which four digits cannot hold.
std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto since = time.time_since_epoch();
    auto total_ns = duration_cast<nanoseconds>(since).count();
    std::int64_t secs = total_ns / 1'000'000'000;
    std::int64_t frac = total_ns % 1'000'000'000;
    // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder. One
    // nanosecond before the epoch gives secs 0 and frac -1, corrected to -1 and 999,999,999:
    // 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return {};
    int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // The fraction is padded to nine digits before its trailing zeros go, since leading zeros
    // carry the scale: 5,000,000 ns becomes "005000000", then ".005". A whole second gets no
    // fraction.
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        std::string f = digits;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

// Ids made in the same millisecond share their first ten characters and differ only by the random
// part, so their order among themselves is arbitrary.
std::string new_ulid() {
    using namespace std::chrono;
    auto millis = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    std::array<unsigned char, 10> random{};
    // On failure the array could not be relied on to be random, and ids could repeat, so this
    // throws. The failure also reaches callers of short_suffix, with_suffix and slugify.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw Error("could not gather random bytes for an id");
    return ulid_from(millis, random);
}

// The last 4 of 26 characters, all from the random part, so 20 random bits or about a million
// values. That makes a clash unlikely but not impossible.
std::string short_suffix() { return unicode::to_lower(new_ulid()).substr(22); }

std::string slugify(std::string_view title) {
    std::string out;
    bool separator = false;
    unicode::for_each_code_point(title, [&](char32_t cp, std::size_t, std::size_t) {
        if (!unicode::is_alphanumeric(cp)) {
            separator = true;
            return;
        }
        // A hyphen is written only when another letter or digit follows, so runs collapse and none
        // stands at either end: "  Hello, World! " becomes "hello-world".
        if (separator && !out.empty()) out += '-';
        separator = false;
        out += unicode::to_lower(unicode::encode(cp));
    });
    // A title without a letter or digit still needs a usable name, so it gets a fresh id,
    // different on each call.
    if (out.empty()) return unicode::to_lower(new_ulid());
    static constexpr std::array<std::string_view, 22> DEVICES = {
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    // Windows reserves these names for devices. The slug is already lower case, so an exact match
    // is enough: "Con!" becomes "con" and then "con-1", while "console" stays.
    for (auto d : DEVICES)
        if (out == d) return out + "-1";
    return out;
}

// Puts the suffix before the last extension: with "x7k2", "notes/a.b.md" becomes
// "notes/a.b-x7k2.md". Only the last component is searched, so a dot in a folder name does not
// count.
std::string with_suffix(std::string_view rel_path) {
    std::string suffix = short_suffix();
    std::size_t slash = rel_path.rfind('/');
    std::string_view prefix =
        slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1);
    std::string_view name = rel_path.substr(prefix.size());
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden file's name, not an extension, so ".env" becomes ".env-x7k2".
    if (dot != std::string_view::npos && dot != 0)
        return std::string(prefix) + std::string(name.substr(0, dot)) + "-" + suffix +
               std::string(name.substr(dot));
    return std::string(rel_path) + "-" + suffix;
}

// Slashes are trimmed from `dir` only and `name` is used as given. "/a/b/" and "c" give "a/b/c";
// an empty `dir` or "/" gives "c", without a leading slash.
std::string join_rel(std::string_view dir, std::string_view name) {
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

// Empty for a name without a folder and for one directly under a leading slash, such as "/a".
std::string dir_of(std::string_view rel_path) {
    std::size_t slash = rel_path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(rel_path.substr(0, slash));
}

// Gives the name of the folder that holds the last component, not its whole path. Empty pieces are
// skipped, so "a//b/c.md" gives "b", and a path with fewer than two pieces gives none.
std::optional<std::string> parent_dir_name(std::string_view rel_path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        std::size_t slash = rel_path.find('/', start);
        std::string_view piece =
            rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return std::string(pieces[pieces.size() - 2]);
}

// Reduces an uploaded name to its last component and replaces other characters with "_": "a/b
// c.png" becomes "b_c.png". The result is never empty, "." or "..".
std::string sanitize_upload_name(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return "attachment";
    std::string out;
    unicode::for_each_code_point(base, [&](char32_t cp, std::size_t offset, std::size_t length) {
        // Kept characters are copied as their original bytes. U+FFFD is ruled out by name, so it
        // becomes "_" whatever the alphanumeric test says of it.
        if (cp == U'-' || cp == U'.' || cp == U'_' || (cp != U'\uFFFD' && unicode::is_alphanumeric(cp)))
            out.append(base.substr(offset, length));
        else
            out += '_';
    });
    if (out.find_first_not_of("_.") == std::string::npos) return "attachment";
    return out;
}

}  // namespace pelko::wiki
