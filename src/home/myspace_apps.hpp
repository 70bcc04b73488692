#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

// The durable apps of My Space and of home projects as the back end reads them, the external
// tools such an app may call, and the one error form of those calls.
namespace pelko::myspace {

// One app's source as read from disk.
struct AppFile {
    std::string slug;
    std::string title;
    std::string content;

    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &AppFile::slug),
        record::field("title", &AppFile::title),
        record::field("content", &AppFile::content),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The app `slug` under `root` (root/apps/<slug>/app.openui). A slug that is not valid is
// refused as validate_slug refuses it; a file that cannot be read as UTF-8 text, or that lies
// behind a symbolic link, fails with "app not found: {slug}".
AppFile read_app_in(const std::filesystem::path& root, std::string_view slug);

// One app as the listing gives it; "updatedAt" is the file's modification time in UTC.
struct AppSummary {
    std::string slug;
    std::string title;
    std::string updated_at;

    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &AppSummary::slug),
        record::field("title", &AppSummary::title),
        record::field("updatedAt", &AppSummary::updated_at),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Whether the apps folder, the app's folder or its file is a symbolic link: apps are never
// read, written or removed through one, so a link cannot carry a command outside the root.
bool through_link(const std::filesystem::path& root, std::string_view slug);

// The apps under `root`: every folder of root/apps (not a link) that holds an app.openui, its
// name made valid UTF-8, newest first. No apps folder gives none; one that cannot be listed
// fails with "read apps dir".
std::vector<AppSummary> list_apps_in(const std::filesystem::path& root);

// Replaces an existing app's source through a new file beside it; "app not found: {}" when
// there is none. A write never creates an app.
void write_app_in(const std::filesystem::path& root, std::string_view slug, const std::string& content);

// A new app named after the title: the first of its slug, slug-2, slug-3, … that nothing in
// the apps folder holds, its folder reserved exclusively (a search that finds every name taken
// ends as `relpath::claim_free_name` ends it). Gives the slug.
std::string create_app_in(const std::filesystem::path& root, std::string_view title,
                          const std::string& content);

// Removes the app's folder with everything in it; an app that does not exist is no error.
void delete_app_in(const std::filesystem::path& root, std::string_view slug);

// The workspace-level app `slug` of the workspace's root.
AppFile get_app(const db::Pool& pool, const std::string& workspace_id, std::string_view slug);

// The compact JSON text {"code","message"[,"toolkit"]}, members in that order, characters
// beyond ASCII written as they are.
std::string tool_error_envelope(std::string_view code, const std::optional<std::string>& toolkit,
                                std::string_view message);
// An error whose message is exactly the envelope text, so an app can branch on its code.
Error tool_error(std::string_view code, const std::optional<std::string>& toolkit, std::string_view message);

// The toolkits an app of this scope may use: none (no limit) for "workspace", the home
// project's active app grants for "project" (possibly an empty list); any other scope fails
// with "invalid app_state scope: {}", the scope quoted.
std::optional<std::vector<std::string>> external_allowed_toolkits(const db::Pool& pool,
                                                                  std::string_view scope,
                                                                  const std::string& owner_id);

// {"tools": [...]}: the cloud's tool objects, unchanged and in its order, that the scope may
// use. The home project id, when given, stands in for the owner when the grants are read. A
// failure to read the grants passes through; any failure of the cloud call becomes the
// envelope "cloud_unavailable".
nlohmann::json external_tools(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                              const std::optional<std::string>& home_project_id = std::nullopt);

}  // namespace pelko::myspace
