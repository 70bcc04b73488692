#include "formats/blocks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "util/error.hpp"
#include "util/yaml.hpp"

namespace pelko::blocks {
namespace {

using json::Json;

// The same text lives in blocks-registry.json beside this file, which the front end
// embeds too; a test keeps the two identical until the build embeds the file itself.
constexpr std::string_view REGISTRY_JSON = R"json({
  "version": 1,
  "comment": "The closed vocabulary of wiki prose blocks (fenced sections opened by ```pelko) and the single source of that contract: the back end and the front end both check blocks against these schemas, so adding a block type or a field means changing this file and both validators.",
  "blocks": {
    "callout": {
      "schema": {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "type": "object",
        "required": ["type", "variant", "body"],
        "properties": {
          "type": { "const": "callout" },
          "variant": { "enum": ["info", "warn", "success", "neutral"] },
          "title": { "type": "string" },
          "body": { "type": "string" }
        },
        "additionalProperties": false
      }
    },
    "toggle": {
      "schema": {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "type": "object",
        "required": ["type", "summary"],
        "properties": {
          "type": { "const": "toggle" },
          "summary": { "type": "string" },
          "open": { "type": "boolean" },
          "body": { "type": "string" }
        },
        "additionalProperties": false
      }
    },
    "embed": {
      "schema": {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "type": "object",
        "required": ["type", "collection"],
        "properties": {
          "type": { "const": "embed" },
          "collection": { "type": "string" },
          "view": { "type": "string" },
          "view_type": { "enum": ["table", "kanban", "gallery"] }
        },
        "additionalProperties": false
      }
    }
  }
}
)json";

constexpr std::string_view OPENING_FENCE = "```pelko";
constexpr std::string_view CLOSING_FENCE = "```";

// The registry is compiled in, so a text that does not parse is a fault of the build, not
// of any input. Throwing out of the noexcept builder ends the process through the panic
// hook, which records the message with its cause.
[[noreturn]] void registry_fault(const char* cause) { throw Error("valid blocks-registry.json", {cause}); }

std::map<std::string, Json> build_schemas() noexcept {
    Json registry;
    try {
        registry = json::parse_strict(REGISTRY_JSON);
    } catch (const std::exception& e) {
        registry_fault(e.what());
    }
    std::map<std::string, Json> out;
    auto blocks = registry.find("blocks");
    if (blocks == registry.end() || !blocks->is_object()) return out;
    for (auto it = blocks->begin(); it != blocks->end(); ++it) {
        if (!it.value().is_object()) continue;
        auto schema = it.value().find("schema");
        if (schema != it.value().end()) out.emplace(it.key(), *schema);
    }
    return out;
}

// Trailing white space is meant in the Unicode sense (the White_Space property), so a
// no-break space after a fence is blank too. A broken UTF-8 sequence ends the stripping.
std::string_view strip_trailing_white_space(std::string_view line) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    auto end = static_cast<std::int32_t>(line.size());
    while (end > 0) {
        std::int32_t before = end;
        UChar32 cp = 0;
        U8_PREV(bytes, 0, before, cp);
        if (cp < 0 || !u_isUWhiteSpace(cp)) break;
        end = before;
    }
    return line.substr(0, static_cast<std::size_t>(end));
}

// The texts of the document's closed blocks, in document order.
std::vector<std::string> find_blocks(std::string_view text) {
    std::vector<std::string> blocks;
    // An opening line holds the fence itself: a text without it has no block to find.
    if (text.find(OPENING_FENCE) == std::string_view::npos) return blocks;
    std::string current;
    bool inside = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = strip_trailing_white_space(text.substr(start, end - start));
        start = end + 1;
        if (!inside) {
            if (line == OPENING_FENCE) {
                inside = true;
                current.clear();
            }
            continue;
        }
        if (line == CLOSING_FENCE) {
            blocks.push_back(std::move(current));
            current.clear();
            inside = false;
            continue;
        }
        current.append(line);
        current += '\n';
    }
    return blocks;
}

// Integers and floats of the same magnitude are different values here, unlike in the JSON
// library's own comparison; signed and unsigned integers are both just integers.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& signed_value = a.is_number_unsigned() ? b : a;
            const Json& unsigned_value = a.is_number_unsigned() ? a : b;
            std::int64_t s = signed_value.get<std::int64_t>();
            return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_value.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Whether a value is of the kind that a property's "type" names; none for the type names that
// are not tested (such as "integer" or "null").
std::optional<bool> matches_kind(const Json& value, std::string_view kind) {
    if (kind == "array") return value.is_array();
    if (kind == "boolean") return value.is_boolean();
    if (kind == "string") return value.is_string();
    if (kind == "number") return value.is_number();
    if (kind == "object") return value.is_object();
    return std::nullopt;
}

void check_field(const std::string& key, const Json& value, const Json& rule, std::vector<std::string>& out) {
    if (!rule.is_object()) return;
    if (auto constant = rule.find("const"); constant != rule.end() && !same_value(value, *constant))
        out.push_back(key + ": value must be " + constant->dump());
    if (auto choices = rule.find("enum"); choices != rule.end() && choices->is_array()) {
        bool found = false;
        for (const auto& choice : *choices)
            if (same_value(value, choice)) {
                found = true;
                break;
            }
        if (!found) out.push_back(key + ": value not in enum");
    }
    if (auto kind = rule.find("type"); kind != rule.end() && kind->is_string()) {
        const auto& name = kind->get_ref<const std::string&>();
        if (auto fits = matches_kind(value, name); fits && !*fits)
            out.push_back(key + ": expected type " + name);
    }
}

}  // namespace

const std::map<std::string, Json>& schemas() {
    static const std::map<std::string, Json> registry = build_schemas();
    return registry;
}

std::string_view registry_json() { return REGISTRY_JSON; }

std::vector<std::string> validate_block(const Json& block) {
    if (!block.is_object()) return {"block is not an object"};
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return {"block without `type`"};
    const auto& name = type->get_ref<const std::string&>();
    const auto& registry = schemas();
    auto entry = registry.find(name);
    if (entry == registry.end()) return {"unknown block type: " + name};
    const Json& schema = entry->second;

    std::vector<std::string> out;
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        for (const auto& field : *required)
            if (field.is_string() && !block.contains(field.get_ref<const std::string&>()))
                out.push_back("missing required field: " + field.get<std::string>());
    }
    auto properties = schema.find("properties");
    bool have_properties = properties != schema.end() && properties->is_object();
    auto additional = schema.find("additionalProperties");
    bool closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
    // The block's keys come in ascending byte order, as the JSON object keeps them.
    if (closed && have_properties) {
        for (auto it = block.begin(); it != block.end(); ++it)
            if (!properties->contains(it.key())) out.push_back("field not allowed: " + it.key());
    }
    if (have_properties) {
        for (auto it = block.begin(); it != block.end(); ++it)
            if (auto rule = properties->find(it.key()); rule != properties->end())
                check_field(it.key(), it.value(), *rule, out);
    }
    return out;
}

std::pair<bool, Json> validate_doc(std::string_view text) {
    Json problems = Json::array();
    std::vector<std::string> blocks = find_blocks(text);
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        Json block;
        try {
            block = yaml::parse_json(blocks[index]);
        } catch (const Error& e) {
            problems.push_back(Json{{"block", index}, {"message", "invalid YAML: " + e.message()}});
            continue;
        } catch (const std::exception& e) {
            problems.push_back(Json{{"block", index}, {"message", std::string("invalid YAML: ") + e.what()}});
            continue;
        }
        for (auto& message : validate_block(block))
            problems.push_back(Json{{"block", index}, {"message", std::move(message)}});
    }
    return {problems.empty(), std::move(problems)};
}

}  // namespace pelko::blocks
