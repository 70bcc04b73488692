#include <exception>

#include "formats/wiki.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

// Skill files (SKILL.md) that live among a project's documents are given document identity
// so the wiki can list, link and retype them like any page; a skill that must be handed to
// an engine as it was written is restored to its own keys first.
namespace pelko::wiki {
namespace {

constexpr std::string_view SKILL_FILE = "SKILL.md";

std::vector<std::string_view> segments_of(std::string_view rel_path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rel_path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(rel_path.substr(start));
            return segments;
        }
        segments.push_back(rel_path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string without_trailing_line_feeds(std::string_view text) {
    std::size_t end = text.find_last_not_of('\n');
    return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

}  // namespace

std::optional<std::string> adopt_skill_content(std::string_view rel_path, std::string_view content) {
    std::vector<std::string_view> segments = segments_of(rel_path);
    if (segments.back() != SKILL_FILE) return std::nullopt;
    for (std::string_view segment : segments)
        if (segment == ".agents" || segment == ".pelko") return std::nullopt;
    if (auto fm = parse_frontmatter(content); fm && fm->id) return std::nullopt;

    SplitDoc split = split_doc(content);
    std::optional<Json> front = frontmatter_value(content);
    // A front matter that is there but does not read as a mapping would contribute no
    // properties, so adopting it would silently drop its lines: such a file is left alone.
    if (split.frontmatter && !(front && (front->is_object() || front->is_null()))) return std::nullopt;

    std::string title = "SKILL";
    // A name holding NUL is no title any listing can show; the folder names the page instead.
    if (front && front->is_object() && front->contains("name") && (*front)["name"].is_string() &&
        (*front)["name"].get_ref<const std::string&>().find('\0') == std::string::npos)
        title = (*front)["name"].get<std::string>();
    else if (auto folder = parent_dir_name(rel_path))
        // A folder's name is bytes, and a front matter holds only UTF-8 text.
        title = unicode::decode_lossy(*folder);

    Props props = extract_props(content);
    try {
        std::string now = now_rfc3339();
        return assemble(new_ulid(), "skill", title, {}, false, std::nullopt, std::nullopt, now, now,
                        props.props, props.prop_data, split.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> restore_pristine_skill(std::string_view content) {
    auto fm = parse_frontmatter(content);
    if (!fm || !fm->id) return std::nullopt;

    Json data = extract_props(content).prop_data;
    // A skill's own front matter conventionally opens with its name and description.
    yaml::OrderedJson ordered = yaml::OrderedJson::object();
    for (const char* key : {"name", "description"})
        if (auto it = data.find(key); it != data.end()) ordered[key] = yaml::OrderedJson(*it);
    for (auto it = data.begin(); it != data.end(); ++it)
        if (it.key() != "name" && it.key() != "description")
            ordered[it.key()] = yaml::OrderedJson(it.value());

    std::string body = without_trailing_line_feeds(split_doc(content).body);
    if (ordered.empty()) {
        // With nothing before it, a body that opens with a "---" line would be read as front
        // matter up to its next such line: an empty front matter keeps it the body.
        std::string text = body + "\n";
        if (split_doc(text).frontmatter) return "---\n---\n\n" + text;
        return text;
    }
    try {
        return "---\n" + yaml::emit(ordered) + "---\n\n" + body + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace pelko::wiki
