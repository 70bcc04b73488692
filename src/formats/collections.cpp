/*
 * Checks collection schemas and records against a built-in vocabulary of field types, and converts
 * records between front-matter text and their parts. field_types() loads the vocabulary once, with
 * its patterns compiled for ICU, and both validators look types up there. Reading splits the
 * reserved keys from the user's data, and assemble_record() applies the same reserved list when
 * writing. When a schema loses fields, removed_field_names() finds them and
 * prune_fields_from_config() takes them out of a view's configuration. Validators return messages
 * instead of throwing, and an empty list means no problem was found.
 */
#include "formats/collections.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/record_row.hpp"
#include "formats/wiki.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace pelko::collections {

// Holds the compiled form only. ICU patterns are immutable, so one can serve many callers while
// matches_pattern() makes a fresh matcher, which does carry state, for each call.
struct Pattern {
    std::unique_ptr<icu::RegexPattern> compiled;
};

namespace {

// The front end embeds this same file, so both sides validate by one set of rules; the
// patterns stay within what both regular-expression engines read alike. Both engines
// backtrack, and the e-mail pattern's three open runs take quadratic time over a long text
// without an "@" and "." where they fit, so its look-ahead first caps the address at the
// 254 characters an address may have; a longer value is an invalid format at once.
constexpr std::string_view FIELD_TYPES_JSON = R"json({
  "version": 1,
  "comment": "The closed vocabulary of collection field types, shared by the back end and the front end. Both sides interpret these rules identically; the patterns are written to be valid in both sides' regular-expression engines.",
  "fieldTypes": {
    "string": { "json": "string" },
    "longtext": { "json": "string" },
    "number": { "json": "number" },
    "boolean": { "json": "boolean" },
    "checkbox": { "json": "boolean" },
    "date": { "json": "string", "pattern": "^\\d{4}-\\d{2}-\\d{2}$" },
    "datetime": { "json": "string", "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}(:\\d{2})?(Z|[+-]\\d{2}:\\d{2})?$" },
    "email": { "json": "string", "pattern": "^(?=.{1,254}$)[^@\\s]+@[^@\\s]+\\.[^@\\s]+$" },
    "url": { "json": "string", "pattern": "^https?://[^\\s]+$" },
    "select": { "json": "string", "fromOptions": true },
    "multiselect": { "json": "array", "itemsFromOptions": true }
  }
}
)json";

// Keys that belong to the record itself. validate_schema() reports them as field names,
// split_record_frontmatter() leaves them out of the data, and assemble_record() does not copy them
// from the data, so a field cannot overwrite a record's id.
constexpr std::array<std::string_view, 10> RESERVED_NAMES = {
    "id", "type", "title", "aliases", "archived", "created", "updated", "icon", "icon_color", "props"};

// The vocabulary's patterns mean "\s" as any Unicode white space and "$" as the very end of
// the text. ICU's "$" also matches before a final line break, so it becomes "\z"; "\s" is
// spelled as the White_Space property so its meaning does not rest on the engine's own list.
std::string to_icu_pattern(std::string_view pattern) {
    // One pass that rewrites two constructs and copies the rest. The e-mail pattern's ending
    // "[^@\s]+$" comes out as "[^@\p{White_Space}]+\z".
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // An escape is consumed as a pair, so an escaped bracket or dollar sign is copied through
        // and never mistaken for the start of a class or the end of the text.
        if (c == '\\' && i + 1 < pattern.size()) {
            char next = pattern[++i];
            if (next == 's') {
                out += "\\p{White_Space}";
            } else {
                out += c;
                out += next;
            }
        } else if (c == '[') {
            in_class = true;
            out += c;
        } else if (c == ']') {
            in_class = false;
            // Inside a character class "$" is a plain character, which is why the class state is
            // tracked before the next branch.
            out += c;
        } else if (c == '$' && !in_class) {
            out += "\\z";
        } else {
            out += c;
        }
    }
    return out;
}

// Returns null when ICU rejects the pattern, and matches_pattern() reads a null pattern as "any
// text fits".
std::shared_ptr<const Pattern> compile(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(to_icu_pattern(pattern));
    auto compiled = std::make_shared<Pattern>();
    compiled->compiled.reset(icu::RegexPattern::compile(source, 0, parse_error, status));
    // The built-in patterns are known to compile; a failure would leave the type without a format.
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

std::map<std::string, FieldType> load_field_types() {
    std::map<std::string, FieldType> types;
    Json file = Json::parse(FIELD_TYPES_JSON);
    auto entries = file.find("fieldTypes");
    if (entries == file.end() || !entries->is_object()) return types;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        FieldType type;
        const Json& entry = it.value();
        if (entry.is_object()) {
            auto kind = entry.find("json");
            if (kind != entry.end() && kind->is_string()) type.json_kind = kind->get<std::string>();
            auto pattern = entry.find("pattern");
            if (pattern != entry.end() && pattern->is_string())
                type.pattern = compile(pattern->get<std::string>());
            auto from = entry.find("fromOptions");
            // A flag counts only when it is present and a true boolean; a missing key or another
            // kind of value leaves it false.
            type.from_options = from != entry.end() && from->is_boolean() && from->get<bool>();
            auto items = entry.find("itemsFromOptions");
            type.items_from_options = items != entry.end() && items->is_boolean() && items->get<bool>();
        }
        types.emplace(it.key(), std::move(type));
    }
    return types;
}

// Null for a missing key and also for a value that is not an object, so callers can pass unchecked
// YAML results. The pointer leads into `object` and is valid only as long as that stays alive and
// unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Null, the empty text and the empty list count as a value that was never set.
bool is_unset(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty());
}

// A kind outside these four accepts any value, so a vocabulary entry with a new kind is not
// checked until it gets a line here.
bool has_json_kind(const Json& value, std::string_view kind) {
    if (kind == "string") return value.is_string();
    if (kind == "number") return value.is_number();
    if (kind == "boolean") return value.is_boolean();
    if (kind == "array") return value.is_array();
    return true;
}

bool contains(const std::vector<std::string>& options, const std::string& value) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

// Only text counts: a title written as the bare number 2024 gives none, and so does one made of
// white space. " Plan " gives "Plan".
std::optional<std::string> display_key(const Json& frontmatter, std::string_view key) {
    const std::string* value = text_member(frontmatter, key);
    if (value == nullptr) return std::nullopt;
    std::string trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The `name` of the first field of the given type, in schema order.
std::optional<std::string> first_field_of_type(const Json& schema, std::string_view type) {
    const Json* fields = member(schema, "fields");
    if (fields == nullptr || !fields->is_array()) return std::nullopt;
    for (const Json& field : *fields) {
        const std::string* name = text_member(field, "name");
        const std::string* field_type = text_member(field, "type");
        if (name != nullptr && field_type != nullptr && *field_type == type) return *name;
    }
    return std::nullopt;
}

// Fields without a text name are passed over, and repeated names stay repeated.
std::vector<std::string> field_names(const Json& schema) {
    std::vector<std::string> names;
    const Json* fields = member(schema, "fields");
    if (fields == nullptr || !fields->is_array()) return names;
    for (const Json& field : *fields) {
        if (const std::string* name = text_member(field, "name")) names.push_back(*name);
    }
    return names;
}

bool flag_true(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = text::trimmed(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string_view field_types_json() { return FIELD_TYPES_JSON; }

// The patterns are compiled on the first call, and the initialisation of a local static is
// thread-safe. Later calls return the same map, so references to its entries stay valid for the
// rest of the run.
const std::map<std::string, FieldType>& field_types() {
    static const std::map<std::string, FieldType> types = load_field_types();
    return types;
}

bool matches_pattern(const FieldType& type, std::string_view value) {
    if (type.pattern == nullptr) return true;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to this string instead of a copy, so it must be a named
    // variable that outlives the matcher.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), value.size()));
    std::unique_ptr<icu::RegexMatcher> matcher(type.pattern->compiled->matcher(input, status));
    if (U_FAILURE(status)) return false;
    // A search is enough because the built-in patterns are anchored at both ends. "2024-05-01"
    // fits the date pattern, while "2024-5-1" and "2024-05-01" plus a line break do not. Only the
    // shape is tested, so "2024-99-99" fits too.
    bool found = matcher->find(status);
    // An engine error during the search, such as exhausting the backtracking stack, counts as no
    // match, so the value is reported as an invalid format.
    return U_SUCCESS(status) && found;
}

bool is_reserved_field_name(std::string_view name) {
    return std::find(RESERVED_NAMES.begin(), RESERVED_NAMES.end(), name) != RESERVED_NAMES.end();
}

std::vector<std::string> reserved_field_names(const Json& fields) {
    std::vector<std::string> names;
    if (!fields.is_array()) return names;
    for (const Json& field : fields) {
        const std::string* name = text_member(field, "name");
        if (name != nullptr && is_reserved_field_name(*name)) names.push_back(*name);
    }
    return names;
}

// Options are objects with a text `value`; other items are skipped. The list [{value: "a"}, "b"]
// gives just "a".
std::vector<std::string> field_options(const Json& field) {
    std::vector<std::string> values;
    const Json* options = member(field, "options");
    if (options == nullptr || !options->is_array()) return values;
    for (const Json& option : *options) {
        const std::string* value = text_member(option, "value");
        if (value != nullptr) values.push_back(*value);
    }
    return values;
}

std::vector<std::string> validate_schema(const Json& schema) {
    std::vector<std::string> messages;
    const Json* fields = member(schema, "fields");
    // A schema without a field list yields no messages, so callers cannot take an empty result as
    // proof that fields exist.
    if (fields == nullptr || !fields->is_array()) return messages;
    const auto& types = field_types();
    for (const Json& field : *fields) {
        const std::string* name_text = text_member(field, "name");
        const std::string* type_text = text_member(field, "type");
        // The placeholder gives messages about a nameless field something to start with. Having no
        // name is not itself reported.
        std::string name = name_text != nullptr ? *name_text : "?";
        // A missing type becomes the empty text, which is in no vocabulary entry and is reported
        // as unknown. validate_record() instead reads a missing type as "string".
        std::string type = type_text != nullptr ? *type_text : "";
        if (name_text != nullptr && is_reserved_field_name(*name_text))
            messages.push_back(name + ": reserved name (cannot be a field)");
        auto known = types.find(type);
        if (known == types.end()) {
            messages.push_back(name + ": unknown type: " + type);
        } else if ((known->second.from_options || known->second.items_from_options) &&
                   field_options(field).empty()) {
            messages.push_back(name + ": " + type + " requires options");
        }
    }
    return messages;
}

// The schema's fields drive the check, so keys in `data` that no field names are not reported. One
// field can add two messages, for format and for options, but a wrong JSON kind ends its checks at
// once.
std::vector<std::string> validate_record(const Json& schema, const Json& data) {
    if (!data.is_object()) return {"record is not an object"};
    std::vector<std::string> messages;
    const Json* fields = member(schema, "fields");
    if (fields == nullptr || !fields->is_array()) return messages;
    const auto& types = field_types();
    for (const Json& field : *fields) {
        const std::string* name = text_member(field, "name");
        if (name == nullptr) continue;
        const std::string* type_text = text_member(field, "type");
        std::string type = type_text != nullptr ? *type_text : "string";
        const Json* value = member(data, *name);
        // No field is mandatory: a missing value, null, "" and [] all pass. This comes before the
        // type lookup, so even a field of unknown type is quiet until it holds a value.
        if (value == nullptr || is_unset(*value)) continue;
        auto known = types.find(type);
        if (known == types.end()) {
            messages.push_back(*name + ": unknown field type: " + type);
            continue;
        }
        const FieldType& field_type = known->second;
        if (!has_json_kind(*value, field_type.json_kind)) {
            messages.push_back(*name + ": expected type " + field_type.json_kind);
            continue;
        }
        if (value->is_string()) {
            const std::string& text = value->get_ref<const std::string&>();
            if (!matches_pattern(field_type, text)) messages.push_back(*name + ": invalid format");
            if (field_type.from_options && !contains(field_options(field), text))
                messages.push_back(*name + ": value not in options");
        }
        if (value->is_array() && field_type.items_from_options) {
            // Read once per field, outside the loop, as each call builds a new list from the
            // schema.
            std::vector<std::string> options = field_options(field);
            for (const Json& item : *value) {
                if (!item.is_string() || !contains(options, item.get<std::string>())) {
                    messages.push_back(*name + ": item not in options");
                    // One message per field, however many items are wrong.
                    break;
                }
            }
        }
    }
    return messages;
}

// Text that is not valid YAML reads as an empty object; other exceptions pass through. Valid YAML
// may still be a list or a plain value, which member() and its callers cope with.
Json parse_collection_yaml(std::string_view text) {
    try {
        return yaml::parse_json(text);
    } catch (const yaml::ParseError&) {
        return Json::object();
    }
}

// {id: "r1", title: " Plan ", status: "open"} gives the title "Plan" and the data {status:
// "open"}. The id is dropped, so a caller that needs it has to take it from elsewhere.
RecordFrontmatter split_record_frontmatter(const Json& frontmatter) {
    RecordFrontmatter split;
    split.title = display_key(frontmatter, "title");
    split.icon = display_key(frontmatter, "icon");
    split.icon_color = display_key(frontmatter, "icon_color");
    // The three lookups above already give none for a value that is not an object; iterating over
    // it as key and value would not work.
    if (!frontmatter.is_object()) return split;
    for (auto it = frontmatter.begin(); it != frontmatter.end(); ++it) {
        if (!is_reserved_field_name(it.key())) split.data[it.key()] = it.value();
    }
    return split;
}

Json default_view_config(std::string_view type, std::string_view name, const Json& schema) {
    Json config = Json::object();
    config["type"] = type;
    config["name"] = name;
    if (type == "gallery") {
        // The cover key is present even without a url field, then as "". A kanban view differs:
        // with no select field its `groupBy` key is absent.
        config["coverField"] = first_field_of_type(schema, "url").value_or("");
        config["subtitleField"] = "";
    } else if (type == "kanban") {
        if (std::optional<std::string> group = first_field_of_type(schema, "select"))
            config["groupBy"] = *group;
        config["cardFields"] = Json::array();
    } else {
        // Any type other than gallery and kanban lands here, including an unknown one.
        config["visibleFields"] = Json::array();
    }
    return config;
}

// The old schema is read from disk, so this must run before the new one is saved to `schema_path`.
// Fields are compared by name alone: renaming "due" to "deadline" reports "due" as removed.
std::vector<std::string> removed_field_names(const std::filesystem::path& schema_path,
                                             const Json& new_schema) {
    Json old_schema = Json::object();
    try {
        old_schema = yaml::parse_json(atomic_file::read_contents(schema_path));
    } catch (const Error&) {
        // An unusable old file removes nothing.
    }
    std::vector<std::string> current = field_names(new_schema);
    std::vector<std::string> removed;
    for (std::string& name : field_names(old_schema)) {
        if (!contains(current, name)) removed.push_back(std::move(name));
    }
    return removed;
}

// Edits `config` in place and tells whether anything changed. Lists lose the removed names,
// single-field settings are blanked, and mappings keyed by field name lose those keys.
bool prune_fields_from_config(Json& config, const std::vector<std::string>& removed) {
    if (!config.is_object() || removed.empty()) return false;
    bool changed = false;
    for (const char* key : {"cardFields", "visibleFields"}) {
        auto list = config.find(key);
        if (list == config.end() || !list->is_array()) continue;
        Json kept = Json::array();
        for (const Json& item : *list) {
            // Items that are not text cannot name a field and are kept as they are.
            if (!item.is_string() || !contains(removed, item.get<std::string>())) kept.push_back(item);
        }
        // Items are only ever dropped, never altered, so comparing sizes is enough to detect a
        // change.
        if (kept.size() != list->size()) {
            *list = std::move(kept);
            changed = true;
        }
    }
    for (const char* key : {"groupBy", "titleField", "coverField", "subtitleField"}) {
        auto value = config.find(key);
        if (value != config.end() && value->is_string() && contains(removed, value->get<std::string>())) {
            *value = "";
            changed = true;
        }
    }
    for (const char* key : {"filters", "sort", "columnWidths"}) {
        auto mapping = config.find(key);
        if (mapping == config.end() || !mapping->is_object()) continue;
        for (const std::string& name : removed) {
            if (mapping->erase(name) > 0) changed = true;
        }
    }
    return changed;
}

std::string assemble_record(const std::string& rec_id, const Json& data, std::string_view body,
                            const std::optional<std::string>& title, const std::optional<std::string>& icon,
                            const std::optional<std::string>& icon_color, bool archived) {
    Json mapping = Json::object();
    mapping["id"] = rec_id;
    // Blank texts are left out instead of written as empty keys; split_record_frontmatter() reads
    // both forms as none.
    if (auto text = non_blank(title)) mapping["title"] = *text;
    if (auto text = non_blank(icon)) mapping["icon"] = *text;
    if (auto text = non_blank(icon_color)) mapping["icon_color"] = *text;
    // Written only when true, since flag_true() reads a missing key as false.
    if (archived) mapping["archived"] = true;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (!is_reserved_field_name(it.key())) mapping[it.key()] = it.value();
        }
    }
    while (body.ends_with('\n')) body.remove_suffix(1);
    // The closing fence follows the YAML directly, so this relies on emit() ending its text with a
    // line break. The body's trailing line breaks were stripped above and exactly one is put back,
    // which keeps them from piling up over repeated saves.
    return "---\n" + yaml::emit(mapping) + "---\n\n" + std::string(body) + "\n";
}

RecordText read_record_text(std::string_view text) {
    // Text without front matter still gives a record: no title, icon or data, not archived, and
    // whatever split_body() returns as the body.
    Json value = wiki::frontmatter_value(text).value_or(Json::object());
    RecordText record;
    record.frontmatter = split_record_frontmatter(value);
    record.archived = flag_true(value, "archived");
    record.body = wiki::split_body(text);
    return record;
}

// An unreadable file and one without front matter both give the default result, so the caller
// cannot tell them apart from a record that sets none of these keys.
RecordMeta record_meta(const std::filesystem::path& path) {
    std::string text;
    try {
        text = atomic_file::read_contents(path);
    } catch (const Error&) {
        return {};
    }
    std::optional<Json> value = wiki::frontmatter_value(text);
    if (!value) return {};
    RecordFrontmatter split = split_record_frontmatter(*value);
    return {std::move(split.title), std::move(split.icon), std::move(split.icon_color),
            flag_true(*value, "archived")};
}

// A non-blank title wins; otherwise the first usable text in the data's own key order, not the
// schema's. Without a title, {"age": 5, "city": ["", "Oslo"], "name": "Ann"} gives "Ann": the
// number is skipped, and the list offers just its first text item, which is blank.
std::optional<std::string> member_display_name(const std::optional<std::string>& title, const Json& data) {
    if (auto text = non_blank(title)) return text;
    if (!data.is_object()) return std::nullopt;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const Json* text = &it.value();
        if (text->is_array()) {
            auto first =
                std::find_if(text->begin(), text->end(), [](const Json& item) { return item.is_string(); });
            if (first == text->end()) continue;
            text = &*first;
        }
        if (!text->is_string()) continue;
        if (auto name = non_blank(text->get<std::string>())) return name;
    }
    return std::nullopt;
}

Collection Collection::from_row(const db::Result& result, int row) {
    return record::read_row<Collection>(result, row);
}

View View::from_row(const db::Result& result, int row) { return record::read_row<View>(result, row); }

}  // namespace pelko::collections
