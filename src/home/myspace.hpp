#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/record.hpp"

// My Space: the user's Desk over the whole workspace (its pins), the durable apps, and their
// confirmed calls of external tools.
namespace pelko::myspace {

// ---- Naming a project or a home project by its id or its folder name ----
// A reference is an id when it parses as a UUID, else a folder name; it is used as given, never
// trimmed or case-folded. Messages quote it in its escaped, double-quoted form. Database
// failures pass unchanged.

// The workspace's project of that id or slug, or none.
std::optional<std::string> try_resolve_project_id(const db::Pool& pool, std::string_view reference,
                                                  const std::string& workspace_id);

// The same, or "no project with id or folder name {} in this workspace".
std::string resolve_project_id(const db::Pool& pool, std::string_view reference,
                               const std::string& workspace_id);

// The workspace's home project of that id ("no project with id {} in this workspace") or of
// that folder name ("no project with folder name {} in this workspace"); of two home projects
// with one folder name, the older one.
std::string resolve_home_project_id(const db::Pool& pool, std::string_view reference,
                                    const std::string& workspace_id);

// The home project's folder name: the slug of its name (stable even for a name that holds
// no letter or digit).
std::string home_folder_slug(const db::Pool& pool, const std::string& home_project_id);

// The absolute path of the home project's working folder in its storage project; the storage
// project is resolved first, and nothing on disk is looked at.
std::filesystem::path resolve_home_project_folder(const db::Pool& pool, const std::string& home_project_id);

// The project of a pin: none for an absent or blank reference, a home project for the kind
// "app", a project of the workspace registry for any other kind.
std::optional<std::string> resolve_pin_project(const db::Pool& pool, const std::string& workspace_id,
                                               std::string_view kind,
                                               const std::optional<std::string>& project);

// ---- Durable apps: slugs and files ----

// The folder name made of a title: lower case ASCII letters and digits joined by single "-",
// common accented Latin letters folded to their base letter; "app" when nothing is left.
std::string slugify(std::string_view title);

// Refuses with "invalid app slug: {}" a slug that is empty, holds "/", "\\" or "..", or is not
// its own slugify.
void validate_slug(std::string_view slug);

// "weekly-report-q3" gives "Weekly Report Q3".
std::string title_from_slug(std::string_view slug);

// R/apps/<slug>/app.openui; nothing is checked.
std::filesystem::path app_path_at(const std::filesystem::path& root, std::string_view slug);

// ---- Desk pins ----

// One pin as the front end lists it.
struct Pin {
    std::string item_key;
    std::string kind;
    std::optional<std::string> project_id;
    std::string ref;
    std::string title;

    // "project_id" is null for a workspace-level pin.
    static constexpr auto FIELDS = std::tuple{
        record::field("item_key", &Pin::item_key, "item_key"),
        record::field("kind", &Pin::kind, "kind"),
        record::field("project_id", &Pin::project_id, "project_id"),
        record::field("ref", &Pin::ref, "item_ref"),
        record::field("title", &Pin::title, "title"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The workspace's pins, newest first.
std::vector<Pin> pin_list(const db::Pool& pool, const std::string& workspace_id);

// Pins an item of a project (for an app, of a home project, whose app file must exist). Pinning
// it again only replaces the title, so the tab keeps its place. Refusals are errors of the
// program; nothing is written then.
void pin_add(const db::Pool& pool, const std::string& workspace_id, std::string_view kind,
             const std::optional<std::string>& project, const std::string& ref,
             const std::optional<std::string>& title);

// "doc:<project id>:<ref>", "coll:…" for a collection, "app:…" for any other kind; "ws" in
// place of the id for a workspace-level pin. The ref as given.
std::string pin_key(std::string_view kind, const std::optional<std::string>& project_id,
                    std::string_view ref);

// An app's title from its slug; else the ref's last "/" piece without a final ".md".
std::string default_pin_title(std::string_view kind, std::string_view ref);

// Removes the pin made with the same kind, project and ref; no project names a workspace-level
// pin. Removing what is not pinned succeeds.
void pin_remove_ref(const db::Pool& pool, const std::string& workspace_id, std::string_view kind,
                    const std::optional<std::string>& project, const std::string& ref);

// Removes the pin of that key, if any.
void pin_remove(const db::Pool& pool, const std::string& workspace_id, const std::string& item_key);

// The request body of an external tool execution.
struct ExecuteBody {
    // The tool's arguments, as the app gave them.
    nlohmann::json args;
    // Sent (as true) only for a call the user confirmed.
    bool confirmed = false;
    // The toolkits granted to the home project; none means no restriction.
    std::optional<std::vector<std::string>> allowed_toolkits;
    // Sent only when not empty.
    std::vector<std::string> fields;
    // Toolkit slug to connection id; sent only when not empty.
    std::map<std::string, std::string> connections;

    // Members in the order "args", "confirmed", "allowedToolkits", "fields",
    // "connections", each optional one only when it applies. Written by hand: a false, an empty
    // list and an empty map are left out, which no field policy says.
    nlohmann::ordered_json to_json() const;
};

// The answer of an external tool execution: its "data" member (null when absent).
struct ExecuteResp {
    nlohmann::json data;

    // Anything but an object fails with "invalid type: …, expected struct ExecuteResp".
    static constexpr std::string_view NAME = "ExecuteResp";
    static constexpr auto FIELDS = std::tuple{record::field("data", &ExecuteResp::data).or_default()};
    static ExecuteResp from_json(const nlohmann::json& value) { return record::read<ExecuteResp>(value); }
};

}  // namespace pelko::myspace
