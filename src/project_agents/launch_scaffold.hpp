#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"

namespace pelko::ipc {
class Registry;
}

// The fallback scaffold of a first project: when the launch agent has not built the project from
// the user's challenge, one of six built-in templates gives it a name, an Overview, a tracking
// collection with sample records and a view, a dashboard app and starter tasks in the cloud.
// Every piece is guarded by its own existence test, so a piece that exists (an agent's, or an
// earlier run's) is never overwritten and a second run writes nothing.
namespace pelko::launch_scaffold {

// ---- Templates ----

// The six categories, each naming one template.
inline constexpr std::string_view CATEGORIES[] = {"launch", "hiring", "sales", "content", "ops", "generic"};

// The category of a challenge: the first group whose keywords occur anywhere in the lower-cased
// text (plain substrings, so "ship" counts inside "partnership"), launch, hiring, sales, content,
// ops in that order; "generic" when none does.
std::string categorize(std::string_view challenge);

// The template text of a category; any other name gives the generic one.
std::string_view template_text(std::string_view category);

// A template's sections as the writer uses them.
struct Template {
    std::string naming_hint;
    std::string project_name;
    std::string overview;
    std::string collection_slug;
    std::string collection_yaml;
    std::string view_slug;
    std::string view_yaml;
    // Each sample record as YAML gave it, keys in their order.
    std::vector<nlohmann::ordered_json> records;
    std::vector<std::string> tasks;
    std::string artifact;
};

// The template's sections, found by their markers in any order; throws Error with "template
// missing section {}", "template section {} is not terminated" (the name as a quoted string),
// "records yaml: {}", "tasks yaml: {}" or the message of first_line or fenced_yaml.
Template parse_template(std::string_view text);

// The first non-blank line of a section, trimmed; throws Error "empty single-line section".
std::string first_line(std::string_view body);

// The text of the section's first ```yaml block without the line feeds at its start; throws
// Error "section has no ```yaml block" or "unterminated ```yaml block".
std::string fenced_yaml(std::string_view body);

// ---- Text helpers of the writer ----

// The overview with «Project name» replaced and the first non-blank line after the first
// "## Goal" replaced by the trimmed challenge, the rest of that paragraph by empty lines; no
// final line feed.
std::string dress_overview(std::string_view overview, std::string_view project_name,
                           std::string_view challenge);

// "---\n{front matter}---\n\n{body}\n": the pairs, then the entries of `extra` (an entry whose
// key is already there replaces its value in place), as block YAML; the body without trailing
// white space. The front matter is empty when it cannot be written.
std::string frontmatter_doc(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::optional<nlohmann::ordered_json>& extra, std::string_view body);

// The text with its white space collapsed to single blanks; when longer than `max_chars`
// characters, the whole words that fit (the first `max_chars` characters when not even the first
// word fits) followed by "…".
std::string truncate_words(std::string_view text, std::size_t max_chars);

// "publish_date" gives "Publish Date": the pieces between "-" and "_", each with its first
// character upper-cased, joined by blanks.
std::string title_case(std::string_view slug);

// The collection's field names as the app's list literal, ["phase", "due"]; ["title"] when the
// schema names none.
std::string field_names_literal(std::string_view collection_yaml);

// ---- The writer ----

// The command's answer.
struct ScaffoldReport {
    bool renamed = false;
    bool overview = false;
    bool collection = false;
    std::size_t records = 0;
    bool view = false;
    std::size_t tasks = 0;
    bool artifact = false;

    nlohmann::ordered_json to_json() const;
};

struct CollectionWritten {
    std::size_t records = 0;
    bool collection = false;
    bool view = false;
};

// The project folder `folder` is where the scaffold goes; below it nothing is followed through a
// link: a link at a scaffold path, or at a folder on its way, counts as existing and is left
// alone. Each file is written whole (a temporary beside it, then a rename that never replaces an
// existing entry). File-system failures throw Error with the system's text alone.

// Writes Overview.md unless it or overview.md exists; gives whether it wrote.
bool write_overview(const std::filesystem::path& folder, const Template& scaffold,
                    std::string_view challenge);

// Writes the collection schema, its view and the records unless the schema exists.
CollectionWritten write_collection(const std::filesystem::path& folder, const Template& scaffold);

// Writes apps/{slug}/app.openui unless some folder under apps/ holds an app.openui.
bool write_artifact(const std::filesystem::path& folder, const Template& scaffold,
                    std::string_view storage_slug, std::string_view collection_path,
                    std::string_view challenge);

// The app text of a scaffold.
std::string app_text(const Template& scaffold, std::string_view storage_slug,
                     std::string_view collection_path, std::string_view challenge);

struct QueryNames {
    // The slug of the storage project (the Space holding the home project's folder).
    std::string storage_slug;
    // The slug of the home project's current name.
    std::string project_slug;
};
QueryNames resolve_query_names(const db::Pool& pool, const std::string& home_project_id);

// Creates the template's tasks in the cloud when the project has none there yet; gives how many
// were created. Never fails: every failure counts as no task.
std::size_t maybe_create_tasks(const db::Pool& pool, const std::string& home_project_id,
                               const Template& scaffold);

// The whole run; throws Error with the message of the step that failed.
ScaffoldReport launch_fallback_scaffold(App& app, const db::Pool& pool, const std::string& home_project_id,
                                        std::string_view challenge);

// ---- Seam ----

// The home projects and the cloud's tasks belong to areas that use this one; the composition
// root registers what the scaffold needs of them at start-up. Until then a run fails with "the
// launch scaffold is not connected".
struct Neighbours {
    // Renames the home project (and moves its folder); throws on failure.
    std::function<void(const db::Pool& pool, const std::string& home_project_id, const std::string& name)>
        rename_home_project;
    // The home project's folder in its storage project.
    std::function<std::filesystem::path(const db::Pool& pool, const std::string& home_project_id)>
        resolve_home_project_folder;
    // The folder name of an app made of a title.
    std::function<std::string(std::string_view title)> app_slug;
    // GET "/tasks?projectUid=" of the project, and POST "/tasks" of one body; both throw the
    // cloud client's error.
    std::function<nlohmann::json(const std::string& project_uid)> list_tasks;
    std::function<nlohmann::json(const nlohmann::ordered_json& task)> create_task;
    // Emits "tasks://changed".
    std::function<void(App& app)> emit_tasks_changed;
};
void set_neighbours(Neighbours neighbours);

// `launch_fallback_scaffold`.
void register_launch_scaffold_commands(ipc::Registry& registry);

}  // namespace pelko::launch_scaffold
