/*
 * Checks whether a folder is an acceptable template package, and splits, reads and rewrites the
 * text formats found in one. load_package is the strict path: it parses the manifest, validates
 * content/ file by file, refuses links, and throws Error at the first problem. find_package_root
 * and content_counts are lenient and answer with nothing, or with the counts so far, when a folder
 * cannot be opened. Validation and counting both classify files through role_of, so a change there
 * moves both.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "formats/blocks.hpp"
#include "formats/collections.hpp"
#include "formats/wiki.hpp"
#include "templates/templates.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

// The prefix matters beyond the wording: parse_manifest looks for it to tell its own refusals from
// errors that still need it.
[[noreturn]] void refuse(const std::string& message) { throw Error("template.json: " + message); }

// Only the characters are checked, so "2" and "1.2.0" pass and "1.0-beta" does not. The empty text
// needs its own test because all_of is true for an empty range.
bool is_version(std::string_view version) {
    if (unicode::trim_white_space(version).empty()) return false;
    return std::all_of(version.begin(), version.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The size test comes first, so front() is never called on an empty text. The sizes count the '#':
// 4 for "#fff", 7 for "#a1b2c3".
bool is_color(std::string_view color) {
    if ((color.size() != 4 && color.size() != 7) || color.front() != '#') return false;
    return std::all_of(color.begin() + 1, color.end(), is_hex);
}

bool is_icon(std::string_view icon) {
    return icon.size() <= 32 && std::all_of(icon.begin(), icon.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

// Judges the text alone, without touching the disk. Whole path components are compared with "..",
// so "assets/../x.png" is refused while "assets/a..b.png" passes. The prefix must be literal, so
// "./assets/x.png" is refused too.
bool is_relative_asset(const std::string& image) {
    const fs::path path(image);
    if (path.is_absolute()) return false;
    for (const fs::path& part : path) {
        if (part == "..") return false;
    }
    return image.starts_with("assets/");
}

std::string shown_value(std::string_view text) { return json::debug_quote(text); }

// For comparisons and messages only. The paths that get opened are built from the raw file name,
// since a lossily decoded name may no longer match the file.
std::string file_name_text(const fs::path& path) { return unicode::decode_lossy(path.filename().string()); }

std::string read_text(const fs::path& path) {
    std::string text = atomic_file::read_contents(path);
    if (!unicode::is_valid_utf8(text)) throw Error(path.string() + ": stream did not contain valid UTF-8");
    return text;
}

// Loading stays outside the try, so a syntax error keeps its own message and only a failed
// conversion gets the prefix.
nlohmann::json yaml_text_as_json(std::string_view text) {
    const yaml::Node node = yaml::load(text);
    try {
        return yaml::to_json(node);
    } catch (const std::exception& e) {
        throw Error(std::string("yaml\u2192json: ") + e.what());
    }
}

std::string problems_text(const std::vector<std::string>& problems) {
    std::string joined;
    for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
    return joined;
}

// Takes the relative path apart from its base because the role and the error messages depend on
// it, while reading needs the two joined. Returns silently when the file is acceptable.
void validate_content_file(const fs::path& content, const fs::path& relative) {
    const fs::path path = content / relative;
    const std::string shown = relative.generic_string();
    switch (role_of(relative)) {
        case ContentRole::Schema: {
            const auto problems = collections::validate_schema(read_yaml_as_json(path));
            if (!problems.empty()) throw Error(shown + ": " + problems_text(problems));
            return;
        }
        case ContentRole::View:
            // The result is dropped on purpose: a view only has to be readable as YAML, and the
            // call throws when it is not.
            read_yaml_as_json(path);
            return;
        case ContentRole::Record: {
            const auto parts = split_frontmatter(read_text(path));
            if (!parts) throw Error(shown + ": record has no frontmatter");
            const nlohmann::json data = yaml_text_as_json(parts->first);
            const fs::path schema = path.parent_path().parent_path() / "_collection.yaml";
            std::error_code error;
            // A record with no schema beside its folder is accepted once its frontmatter has
            // parsed. The error_code form keeps a failed probe from throwing, so it counts as no
            // schema.
            if (fs::is_regular_file(schema, error)) {
                const auto problems = collections::validate_record(read_yaml_as_json(schema), data);
                if (!problems.empty()) throw Error(shown + ": " + problems_text(problems));
            }
            return;
        }
        case ContentRole::Document: {
            const auto [valid, problems] = blocks::validate_doc(read_text(path));
            if (!valid) throw Error(shown + ": invalid pelko block(s): " + problems.dump());
            return;
        }
        case ContentRole::Other:
            // The extension is tested first, so other files are not read here and may hold binary
            // data such as pictures.
            if (relative.extension() == ".openui" && read_text(path).find("root") == std::string::npos) {
                throw Error(shown + ": openui app has no root binding");
            }
            return;
    }
}

// Walks with an explicit stack of paths relative to content/, starting from the empty path, which
// is content/ itself. The limits cover the whole tree, not each folder, and folders do not count
// as files.
void walk_content(const fs::path& content) {
    std::vector<fs::path> folders{fs::path()};
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        for (const fs::directory_entry& entry : fs::directory_iterator(content / folder)) {
            const std::string name = file_name_text(entry.path());
            // Tested before the entry's type, so these names are refused for files and folders
            // alike, at any depth.
            if (name == ".git" || name == "__MACOSX" || name == ".DS_Store") {
                throw Error("content/ must not contain " + name);
            }
            // symlink_status does not follow links, so a link to a folder is refused below instead
            // of being descended into, which could leave the package or loop.
            const fs::file_status status = entry.symlink_status();
            const fs::path relative = folder / entry.path().filename();
            if (fs::is_directory(status)) {
                folders.push_back(relative);
                continue;
            }
            if (fs::is_symlink(status)) throw Error("content/ must not contain symlinks: " + name);
            // Exactly MAX_CONTENT_FILES files are accepted and the next one throws. Both limits
            // are tested before the file is validated, so the one that exceeds them is not read.
            if (++files > MAX_CONTENT_FILES) {
                throw Error("content/ has more than " + std::to_string(MAX_CONTENT_FILES) + " files");
            }
            bytes += entry.file_size();
            if (bytes > MAX_CONTENT_BYTES) {
                throw Error("content/ is larger than " + std::to_string(MAX_CONTENT_BYTES) + " bytes");
            }
            validate_content_file(content, relative);
        }
    }
}

[[noreturn]] void refuse_link(const fs::path& relative) {
    throw Error(relative.generic_string() + ": symlinks are not allowed in a template package");
}

// Refuses a link at the package-relative path or anywhere below it, so that nothing the install
// reads from the package (manifest, setup, skills, tool servers, pictures) lies outside it.
void refuse_links_under(const fs::path& root, const fs::path& relative) {
    // A missing path yields a "not found" status rather than an exception, so the optional folders
    // may be absent. The top path needs its own link test because the walk below only examines
    // entries inside it.
    const fs::file_status top = fs::symlink_status(root / relative);
    if (fs::is_symlink(top)) refuse_link(relative);
    if (!fs::is_directory(top)) return;
    std::vector<fs::path> folders{relative};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        for (const fs::directory_entry& entry : fs::directory_iterator(root / folder)) {
            const fs::file_status status = entry.symlink_status();
            const fs::path inner = folder / entry.path().filename();
            if (fs::is_symlink(status)) refuse_link(inner);
            if (fs::is_directory(status)) folders.push_back(inner);
        }
    }
}

}  // namespace

namespace {

// Changes the text in place. The limit is in bytes and applies to the text as given, before NULs
// are replaced.
void storable(std::string_view name, std::string& text, std::size_t limit) {
    if (text.size() > limit)
        refuse(fmt::format("{} is {} bytes long, more than the {} taken", name, text.size(), limit));
    text = unicode::replace_nul(text);
}

// Every text of the manifest, bounded and with no NUL.
void make_storable(TemplateManifest& manifest) {
    // Each pair is copied by the loop but holds a pointer, so storable still changes the manifest
    // itself. The first half is the label shown in a refusal.
    for (auto [name, text] : {std::pair<const char*, std::string*>{"slug", &manifest.slug},
                              {"name", &manifest.name},
                              {"version", &manifest.version},
                              {"category", &manifest.category},
                              {"author", &manifest.author},
                              {"icon", &manifest.icon},
                              {"color", &manifest.color}})
        storable(name, *text, MAX_MANIFEST_WORD_BYTES);
    storable("description", manifest.description, MAX_MANIFEST_TEXT_BYTES);
    for (std::string& app : manifest.apps) storable("an app slug", app, MAX_MANIFEST_WORD_BYTES);
    for (StarterTask& task : manifest.tasks) storable("a task title", task.title, MAX_MANIFEST_WORD_BYTES);
    for (std::string& image : manifest.images) storable("an image path", image, MAX_MANIFEST_WORD_BYTES);
    for (std::string& skill : manifest.skills) storable("a skill name", skill, MAX_MANIFEST_WORD_BYTES);
}

}  // namespace

// Accepts "trend-report-2" but not "-a", "a-", "a--b" or "Trend". The empty test must come first,
// since front() and back() need at least one character.
bool is_kebab_slug(std::string_view slug) {
    if (slug.empty() || slug.front() == '-' || slug.back() == '-') return false;
    if (slug.find("--") != std::string_view::npos) return false;
    return std::all_of(slug.begin(), slug.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Works in three steps: parse and map the JSON, bound and normalise the texts, then check each
// field. Every failure leaves as an Error starting with "template.json: ". Files named by the
// manifest are not looked up here, as only the text is known.
TemplateManifest parse_manifest(std::string_view text) {
    TemplateManifest manifest;
    try {
        const json::Json value = json::parse_strict(json::readable_text(text));
        // The depth is bounded before the value is mapped onto the manifest. This refusal is
        // thrown inside the try, so the handler below catches it.
        if (json::depth_of(value) > MAX_MANIFEST_DEPTH)
            refuse("it nests more than " + std::to_string(MAX_MANIFEST_DEPTH) + " levels deep");
        manifest = record::read<TemplateManifest>(value);
    } catch (const Error& e) {
        // An error that already has the prefix is rethrown as it is; going through refuse again
        // would give "template.json: template.json: ".
        if (e.message().starts_with("template.json: ")) throw;
        refuse(e.what());
    } catch (const std::exception& e) {
        refuse(e.what());
    }
    // Runs before the field checks, so they judge the texts in the form that is returned.
    make_storable(manifest);
    if (!is_kebab_slug(manifest.slug))
        refuse("slug must be lowercase kebab-case, got " + shown_value(manifest.slug));
    if (unicode::trim_white_space(manifest.name).empty()) refuse("name is required");
    if (!is_version(manifest.version)) {
        refuse("version must be digits and dots, got " + shown_value(manifest.version));
    }
    for (const std::string& app : manifest.apps) {
        // Comparing with the lowercased text refuses "CRM" but allows characters without case,
        // such as digits and hyphens; this is looser than the slug rule.
        if (unicode::trim_white_space(app).empty() || unicode::to_lower(app) != app) {
            refuse("app slugs must be lowercase, got " + shown_value(app));
        }
    }
    if (manifest.tasks.size() > MAX_STARTER_TASKS)
        refuse(fmt::format("tasks lists {} starter tasks, more than the {} taken", manifest.tasks.size(),
                           MAX_STARTER_TASKS));
    for (const StarterTask& task : manifest.tasks) {
        if (unicode::trim_white_space(task.title).empty()) refuse("a task title is empty");
    }
    // An empty color or icon counts as not given and passes; the format is checked only for a
    // value that is there.
    if (!manifest.color.empty() && !is_color(manifest.color)) {
        refuse("color must be #rgb or #rrggbb, got " + shown_value(manifest.color));
    }
    if (!manifest.icon.empty() && !is_icon(manifest.icon)) {
        refuse("icon must be a kebab-case icon name (e.g. \"trending-up\")");
    }
    for (const std::string& image : manifest.images) {
        if (!is_relative_asset(image))
            refuse("images must be relative assets/ paths, got " + shown_value(image));
    }
    return manifest;
}

// The order of the tests decides overlapping cases: _collection.yaml is a schema in any folder,
// and notes.md is a record directly under records/ but a document elsewhere. Only the file name
// and its immediate parent count, and the disk is not consulted.
ContentRole role_of(const fs::path& relative) {
    const auto text = [](const fs::path& part) {
        const std::string bytes = part.string();
        // A name that is not valid UTF-8 becomes empty and so matches none of the names and
        // endings below.
        return unicode::is_valid_utf8(bytes) ? bytes : std::string();
    };
    const std::string file = text(relative.filename());
    const std::string parent = text(relative.parent_path().filename());
    if (file == "_collection.yaml") return ContentRole::Schema;
    if (parent == "_views" && file.size() > 4 && file.ends_with(".yaml")) return ContentRole::View;
    if (parent == "records" && file.ends_with(".md")) return ContentRole::Record;
    if (file.ends_with(".md")) return ContentRole::Document;
    return ContentRole::Other;
}

// Checks everything before returning, so a caller that gets a TemplatePackage has a manifest and
// content that passed. Only template.json is mandatory; content/, setup/, capabilities/ and
// assets/ may be missing.
TemplatePackage load_package(const fs::path& root) {
    if (fs::is_symlink(fs::symlink_status(root / "template.json"))) refuse_link("template.json");
    std::string text;
    try {
        text = read_text(root / "template.json");
    } catch (const std::exception& e) {
        // Adds the file name to read errors only. parse_manifest is called outside the try because
        // it adds the same prefix itself.
        throw Error(std::string("template.json: ") + e.what());
    }
    TemplateManifest manifest = parse_manifest(text);
    const fs::file_status content = fs::symlink_status(root / "content");
    if (fs::is_symlink(content)) refuse_link("content");
    // A package without content/ is fine. If content exists but is not a folder, the directory
    // iterator throws and the package is refused.
    if (fs::exists(content)) walk_content(root / "content");
    // Must precede the image and setup checks below: is_regular_file follows links, so on its own
    // it would accept one that points outside the package.
    for (const char* folder : {"setup", "capabilities", "assets"}) refuse_links_under(root, folder);
    std::error_code error;
    for (const std::string& image : manifest.images) {
        if (!fs::is_regular_file(root / image, error)) {
            throw Error("template.json: image " + shown_value(image) + " is not in the package");
        }
    }
    if (fs::is_directory(root / "setup", error) && !fs::is_regular_file(root / "setup" / "SETUP.md", error)) {
        throw Error("setup/ exists but has no SETUP.md");
    }
    // Holds the root path and the manifest, not the file contents, so the folder has to outlive
    // the package for later reads.
    return TemplatePackage{root, std::move(manifest)};
}

// Looks in the folder itself, then one level down, as when an archive wraps everything in a single
// folder. If several subfolders have a template.json, the first one listed wins, and the listing
// order is unspecified. The manifest is not validated here.
std::optional<fs::path> find_package_root(const fs::path& folder) {
    std::error_code error;
    if (fs::is_regular_file(folder / "template.json", error)) return folder;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (const fs::directory_entry& entry : entries) {
        // Each entry has its own error code, so one that cannot be examined is passed over and the
        // search goes on.
        std::error_code entry_error;
        if (entry.is_directory(entry_error) &&
            fs::is_regular_file(entry.path() / "template.json", entry_error)) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Read and syntax errors name the path; a conversion failure does not.
nlohmann::json read_yaml_as_json(const fs::path& path) {
    const std::string text = read_text(path);
    yaml::Node node;
    try {
        node = yaml::load(text);
    } catch (const std::exception& e) {
        throw Error(path.string() + ": " + e.what());
    }
    try {
        return yaml::to_json(node);
    } catch (const std::exception& e) {
        throw Error(std::string("yaml\u2192json: ") + e.what());
    }
}

// Returns the frontmatter without its fences, and the body after them. "---\nid: 1\n---\nHi" gives
// "id: 1" and "Hi". The text must start with the fence and a bare newline, so Windows line endings
// yield nothing.
std::optional<std::pair<std::string, std::string>> split_frontmatter(std::string_view text) {
    if (!text.starts_with("---\n")) return std::nullopt;
    const std::string_view rest = text.substr(4);
    // The closing fence needs a newline before it within the rest, so "---\n---\n", with nothing
    // between the fences, counts as having no frontmatter.
    const std::size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = rest.substr(close + 4);
    if (body.starts_with('\n')) body.remove_prefix(1);
    return std::pair{std::string(rest.substr(0, close)), std::string(body)};
}

nlohmann::ordered_json content_counts(const fs::path& folder) {
    std::int64_t docs = 0;
    std::int64_t collections = 0;
    std::int64_t artifacts = 0;
    std::vector<fs::path> folders{fs::path()};
    while (!folders.empty()) {
        const fs::path relative_folder = folders.back();
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator entries(folder / relative_folder, error);
        // Ends the whole walk, not just this folder; the counts gathered so far are returned, all
        // zero if the top folder cannot be opened.
        if (error) break;
        for (const fs::directory_entry& entry : entries) {
            std::error_code entry_error;
            const fs::path relative = relative_folder / entry.path().filename();
            if (entry.is_directory(entry_error)) {
                folders.push_back(relative);
                continue;
            }
            if (entry_error) continue;
            switch (role_of(relative)) {
                case ContentRole::Schema:
                    ++collections;
                    break;
                case ContentRole::Document:
                    // AGENTS.md has the document role and is validated as one, but is left out of
                    // the count.
                    if (relative.filename() != "AGENTS.md") ++docs;
                    break;
                case ContentRole::Other:
                    if (relative.extension() == ".openui") ++artifacts;
                    break;
                default:
                    break;
            }
        }
    }
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    counts["docs"] = docs;
    counts["collections"] = collections;
    counts["artifacts"] = artifacts;
    return counts;
}

// Returns the text with its identity fields renewed, and the id written, if any. Text without
// frontmatter, or whose frontmatter does not parse to a mapping, comes back unchanged with no id.
std::pair<std::string, std::optional<std::string>> refresh_identity(std::string_view text,
                                                                    const std::optional<std::string>& id) {
    const auto parts = split_frontmatter(text);
    if (!parts) return {std::string(text), std::nullopt};
    nlohmann::ordered_json mapping;
    try {
        mapping = yaml::to_ordered_json(yaml::load(parts->first));
    } catch (const std::exception&) {
        return {std::string(text), std::nullopt};
    }
    if (!mapping.is_object()) return {std::string(text), std::nullopt};
    std::optional<std::string> written;
    // A given id is written even where the text had none. Without one, an existing id is replaced
    // by a new ULID, and a text with no id stays without.
    if (id || mapping.contains("id")) {
        written = id ? *id : wiki::new_ulid();
        mapping["id"] = *written;
    }
    std::string now = wiki::now_rfc3339();
    // Writes UTC as an offset: a time ending in "10:00:00Z" becomes "10:00:00+00:00".
    if (now.ends_with('Z')) now.replace(now.size() - 1, 1, "+00:00");
    // Timestamps are renewed only where the key exists, and both get the same instant.
    if (mapping.contains("created")) mapping["created"] = now;
    if (mapping.contains("updated")) mapping["updated"] = now;
    std::string yaml_text;
    try {
        yaml_text = yaml::emit(mapping);
    } catch (const std::exception&) {
        yaml_text.clear();
    }
    // Leading newlines are dropped because exactly one blank line is put back below; otherwise the
    // gap would grow with each refresh.
    std::string_view body = parts->second;
    while (body.starts_with('\n')) body.remove_prefix(1);
    return {"---\n" + yaml_text + "---\n\n" + std::string(body), written};
}

}  // namespace pelko::templates
