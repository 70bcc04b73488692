#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/record.hpp"

namespace pelko::ipc {
class Registry;
}

// Template packages: the folder (or zip) from which a new home project is made, its manifest
// `template.json`, the checks a package must pass, the export of a home project as a package,
// and its publication to the cloud's template catalog.
namespace pelko::templates {

// ---- The manifest ----

struct StarterTask {
    std::string title;

    static constexpr std::string_view NAME = "StarterTask";
    static constexpr auto FIELDS = std::tuple{record::field("title", &StarterTask::title)};
    static StarterTask from_json(const nlohmann::json& value) { return record::read<StarterTask>(value); }
};

// `template.json`. Texts stay as read, but for a NUL, which reads as U+FFFD; the rules only test them.
struct TemplateManifest {
    std::string slug;
    std::string name;
    std::string version;
    std::string description;
    std::string category;
    std::string author;
    std::vector<std::string> apps;
    std::vector<StarterTask> tasks;
    std::string icon;
    std::string color;
    bool featured = false;
    std::vector<std::string> images;
    std::vector<std::string> skills;

    // Only the identity is required; every other key may be left out, but a null is refused.
    static constexpr std::string_view NAME = "TemplateManifest";
    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &TemplateManifest::slug),
        record::field("name", &TemplateManifest::name),
        record::field("version", &TemplateManifest::version),
        record::field("description", &TemplateManifest::description).or_default(),
        record::field("category", &TemplateManifest::category).or_default(),
        record::field("author", &TemplateManifest::author).or_default(),
        record::field("apps", &TemplateManifest::apps).or_default(),
        record::field("tasks", &TemplateManifest::tasks).or_default(),
        record::field("icon", &TemplateManifest::icon).or_default(),
        record::field("color", &TemplateManifest::color).or_default(),
        record::field("featured", &TemplateManifest::featured).or_default(),
        record::field("images", &TemplateManifest::images).or_default(),
        record::field("skills", &TemplateManifest::skills).or_default(),
    };
};

// A manifest's description of more bytes than this is refused, and so is any other text of more
// than MAX_MANIFEST_WORD_BYTES; a manifest nested deeper than MAX_MANIFEST_DEPTH is refused.
inline constexpr std::size_t MAX_MANIFEST_TEXT_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_MANIFEST_WORD_BYTES = 1000;
inline constexpr std::size_t MAX_MANIFEST_DEPTH = 32;
// The most starter tasks a package may list: each is one request to the cloud at install.
inline constexpr std::size_t MAX_STARTER_TASKS = 100;

// Reads and checks the manifest text; the first rule that fails ends it with its message,
// each prefixed "template.json: ". Before the rules, every text is made storable (a NUL or a
// lone surrogate escape as U+FFFD) and its size bounded, so a package's texts reach the rows it
// installs or are refused by name.
TemplateManifest parse_manifest(std::string_view text);

// Whether a slug is lower-case kebab-case: a to z, 0 to 9 and single inner hyphens.
bool is_kebab_slug(std::string_view slug);

// ---- Loading a package ----

struct TemplatePackage {
    // Exactly the folder the caller gave.
    std::filesystem::path root;
    TemplateManifest manifest;
};

// The role of a path relative to a content folder, from its file name and parent folder.
enum class ContentRole { Schema, View, Record, Document, Other };
ContentRole role_of(const std::filesystem::path& relative);

// At most 2000 files and 52,428,800 bytes under content/.
inline constexpr std::size_t MAX_CONTENT_FILES = 2000;
inline constexpr std::uintmax_t MAX_CONTENT_BYTES = 52'428'800;

// Loads and validates the package folder as a whole; the first fault found is the error.
TemplatePackage load_package(const std::filesystem::path& root);

// The folder itself when it holds template.json, else its first sub-folder that does; none.
std::optional<std::filesystem::path> find_package_root(const std::filesystem::path& folder);

// The file's YAML as JSON; "{path}: {reason}" for YAML that does not parse.
nlohmann::json read_yaml_as_json(const std::filesystem::path& path);

// (front matter, body) of a document that begins with a "---" line; none otherwise.
std::optional<std::pair<std::string, std::string>> split_frontmatter(std::string_view text);

// {"docs", "collections", "artifacts"} of a content folder; never fails.
nlohmann::ordered_json content_counts(const std::filesystem::path& folder);

// ---- Content into a project ----

// Ordered (text to find, text to put in its place) pairs.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Every occurrence of each pair's text replaced, pair after pair over the whole text: a placeholder
// that an earlier pair brings in is replaced by a later pair, never by an earlier one.
std::string fill_in(std::string text, const Replacements& pairs);

// Writes a package's content/ into a project folder: records under new ids (file name and `id`),
// documents and durable apps with the pairs filled in, a top-level AGENTS.md as .agents/AGENTS.md,
// every other file copied; links left out. A missing source writes nothing. The first failure ends
// it; what was written stays.
void write_content(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const Replacements& pairs);

// The slug of `name`, else with "-2" to "-99", the first that no taken name slugifies to and that
// nothing at `folder` bears; past 99, "-" and a lower-case ULID.
std::string vacant_project_name(const std::string& name, const std::vector<std::string>& taken,
                                const std::filesystem::path& folder);

// The document with a fresh identity in its front matter: `id` set to the given id (or a new
// ULID) where one is given or the key exists, `created`/`updated` set to now where present.
// The id written, or none. A text without a front matter mapping comes back unchanged.
std::pair<std::string, std::optional<std::string>> refresh_identity(std::string_view text,
                                                                    const std::optional<std::string>& id);

// ---- Export ----

// What to export, as the agent chose it; texts untrimmed.
struct ExportSpec {
    std::string home_project_id;
    std::string workspace_id;
    std::string slug;
    std::string name;
    std::string version;
    std::string description;
    std::string category;
    std::vector<std::string> apps;
    std::vector<std::string> tasks;
    std::vector<std::string> include;
    std::vector<std::string> skills;
    std::optional<std::string> setup_from_skill;
    std::string icon;
    std::string color;
    bool featured = false;
    std::vector<std::string> images;
};

struct ExportedFile {
    std::string path;
    std::vector<std::string> warnings;

    static constexpr auto FIELDS = std::tuple{
        record::field("path", &ExportedFile::path),
        record::field("warnings", &ExportedFile::warnings),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

struct ExportReport {
    std::string package_path;
    std::vector<ExportedFile> files;
    std::vector<std::string> skipped;

    static constexpr auto FIELDS = std::tuple{
        record::field("package_path", &ExportReport::package_path),
        record::field("files", &ExportReport::files),
        record::field("skipped", &ExportReport::skipped),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The name every export's staging folder begins with.
inline constexpr std::string_view EXPORT_FOLDER_PREFIX = "tavlin-template-export";

// Packages the home project into tavlin-template-export-<ULID>/<slug>/ in the program's private
// folder and zips it to <slug>.zip beside it, every folder 0700 and every file 0600. Only what the export
// request lists travels; requested items that cannot go in are reported in `skipped`. Nothing written is
// removed afterwards. The zip is remembered as one this process made (see publish).
ExportReport export_package(const db::Pool& pool, const ExportSpec& spec);

// The export's placeholders: each pair's text (a folder or project slug) replaced only where it
// stands as a path component or a quoted value, after the text's start or a character other than a
// letter, digit, "-", "_" or ".", and before "/" or a double quote; pair after pair.
std::string swap_placeholders(std::string text, const Replacements& pairs);

// Whether a relative path is one of the project's internals that never leave the machine:
// its first component (after leading ".") is ".git", "memory", ".agents" or "MEMORY.md".
bool export_denied(const std::filesystem::path& relative);

// Warnings for text that looks like personal or secret data: e-mail addresses, API keys,
// money amounts.
std::vector<std::string> scan_red_flags(std::string_view text);

// ---- Zip ----

// The folder's files (not the folder itself) as a Deflate zip at `destination`: entries named
// with "/", permissions 0644, all dated 1980-01-01 00:00:00; links and empty folders left out.
void zip_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// ---- Catalog and publishing ----

// One template of the cloud's catalog.
struct TemplateCard {
    std::string slug;
    std::string name;
    std::string version;
    std::string description;
    std::string category;
    std::string author;
    nlohmann::json manifest;
    std::string updated_at;

    // All eight keys, in this order.
    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &TemplateCard::slug),
        record::field("name", &TemplateCard::name),
        record::field("version", &TemplateCard::version),
        record::field("description", &TemplateCard::description),
        record::field("category", &TemplateCard::category),
        record::field("author", &TemplateCard::author),
        record::field("manifest", &TemplateCard::manifest),
        record::field("updated_at", &TemplateCard::updated_at),
    };
    static TemplateCard from_json(const nlohmann::json& value);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// What an install answers: the new home project, the name it received, how many starter tasks
// the cloud created and whether the project carries a setup pass for its first conversation.
struct InstallResult {
    std::string home_project_id;
    std::string name;
    std::uint64_t tasks_created = 0;
    bool has_setup = false;
    // The titles of the starter tasks the cloud has not created yet; a later pass creates them.
    std::vector<std::string> tasks_missing;

    static constexpr auto FIELDS = std::tuple{
        record::field("home_project_id", &InstallResult::home_project_id),
        record::field("name", &InstallResult::name),
        record::field("tasks_created", &InstallResult::tasks_created),
        record::field("has_setup", &InstallResult::has_setup),
        record::field("tasks_missing", &InstallResult::tasks_missing),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// "invalid template slug" for a slug that is not lower-case kebab-case; catalog paths take it as is.
void check_template_slug(std::string_view slug);

// The asset path as the `path` query value: ASCII letters, digits and "-._/" kept, every other
// byte %XX (upper-case hex), "~" and an existing escape included.
std::string asset_query_value(std::string_view path);

// The media type by the lower-cased text after the path's last "." (the whole path without one):
// "image/jpeg" for jpg and jpeg, "image/webp" for webp, else "image/png".
std::string asset_media_type(std::string_view path);

// The cloud's catalog, in its order; one unreadable card fails it whole.
std::vector<TemplateCard> catalog();

// One template's card; the slug rule first.
TemplateCard detail(const std::string& slug);

// One asset of a template as "data:{type};base64,{bytes}"; the slug rule first.
std::string asset(const std::string& slug, const std::string& path);

// The largest package zip the catalog takes: export and publishing check it before anything
// else, and a catalog download stops past it, all with the one text PACKAGE_TOO_LARGE. A local
// install has no such cap: a zip and a folder both meet the content limits of load_package.
inline constexpr std::uintmax_t MAX_PACKAGE_BYTES = 20'971'520;
inline constexpr const char* PACKAGE_TOO_LARGE = "package exceeds 20 MB";

// Uploads a package zip to the catalog. Only a zip that this process exported, still a regular
// file and no link, is accepted ("packagePath must come from a template_export result"), and
// that before the file is read; then "package exceeds 20 MB" past the limit, before any request.
TemplateCard publish(const std::string& package_path);

// `templates_catalog`, `template_detail`, `template_asset`, `template_install` and
// `template_install_local`.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::templates
