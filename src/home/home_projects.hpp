#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"
#include "util/record.hpp"

// The registry of home projects: what the Home sidebar shows as projects, each with a durable
// identity, an optional cloud channel and a visibility. A home project has no repository of
// its own; its files live in a storage project of the workspace.
namespace pelko::home {

// One home_projects row, with the computed `is_org_general`.
struct HomeProject {
    std::string id;
    std::string workspace_id;
    std::string name;
    std::string project_uid;
    std::optional<std::string> channel_id;
    // RFC 3339 in UTC with "Z"; fractional seconds only when not zero.
    std::optional<std::string> last_opened_at;
    std::string visibility;
    bool is_org_general = false;

    // The opening time has its own RFC 3339 form (see from_row), so it names no column here.
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &HomeProject::id, "id"),
        record::field("workspace_id", &HomeProject::workspace_id, "workspace_id"),
        record::field("name", &HomeProject::name, "name"),
        record::field("project_uid", &HomeProject::project_uid, "project_uid"),
        record::field("channel_id", &HomeProject::channel_id, "channel_id"),
        record::field("last_opened_at", &HomeProject::last_opened_at),
        record::field("visibility", &HomeProject::visibility, "visibility"),
        record::field("is_org_general", &HomeProject::is_org_general, "is_org_general"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    // Read by column name: every statement yielding the record names exactly its eight columns.
    static HomeProject from_row(const db::Result& result, int row);
};

// Every home project of the workspace, oldest first; throws the database error.
std::vector<HomeProject> list_home_projects(const db::Pool& pool, const std::string& workspace_id);

// The folder names (wiki::home_project_slug) of the workspace's home projects, but `except`'s.
std::vector<std::string> taken_folder_names(const db::Pool& pool, const std::string& workspace_id,
                                            const std::optional<std::string>& except);

// A name for a new home project of the workspace whose folder is its own: `name` when no home
// project of the workspace has its folder name, else the first of `name` with " 2", " 3", …
// ("-2", "-3", … for a name that is its own folder name) whose folder name is free.
std::string vacant_home_project_name(const db::Pool& pool, const std::string& workspace_id,
                                     const std::string& name);

// Inserts an unbound home project with a new ULID as its uid, under `id` when given (a step that
// journals the project before making it), else a new one, under the vacant name for `name`
// (vacant_home_project_name), picked while no other create of the workspace picks one, so
// creates of one name at once get names and folders of their own. Nothing else is checked
// here: the table refuses a visibility other than 'public' or 'private', an unknown workspace, a
// taken id and a second "general".
HomeProject create_home_project(const db::Pool& pool, const std::string& workspace_id,
                                const std::string& name, const std::string& visibility,
                                const std::optional<std::string>& id = std::nullopt);

// Deletes the home project: its cloud channel first (already gone or not ours to delete counts
// as done; any other failure ends it with "could not delete the project's cloud channel: {}"
// before anything local changes), then its live agent sessions, its sidebar placement and its
// row, whose dependants go with it. No file is touched. An unknown id changes nothing.
void delete_home_project(const db::Pool& pool, const std::string& home_project_id);

// Renames the home project and moves its folder in the storage project along with the name:
// the refs into the folder follow it, the engines' stored sessions move, the live sessions
// stop, every home project whose refs changed is pushed and the channel gets the new title.
// A taken target folder fails before anything changes. Pushes and the title are warnings when
// they fail, and so is the index rebuild once the folder has moved on disk. A rename that moves
// the folder is journalled before the folder moves: the refs and the name are stored together
// once it has, and a failure after that leaves the journal for the next rename of the project or
// the next start (finish_interrupted_renames) to finish.
HomeProject rename_home_project(const db::Pool& pool, const std::string& home_project_id,
                                const std::string& new_name);

// Finishes every rename whose journal a kill or a failure left: one whose folder never moved is
// dropped, and for one whose folder moved the refs, the name and the engines' sessions follow it
// before this returns; the cloud hears the refs and the title on a task of its own, after which
// the journal goes. Called once at start-up, before any catch-up reads the storage projects'
// files; one that cannot be finished now is a warning and waits for the next start. Throws the
// database error of the look-up.
void finish_interrupted_renames(const db::Pool& pool);

// Lets the stored name follow the channel's title (`new_name`, already trimmed): the refs into
// the folder of the old name follow to the new one, the engines' sessions move and the live
// sessions stop; no folder moves and nothing is sent. Nothing changes while a rename of the
// project is journalled: the channel's title is the old one until that rename sends its own.
void converge_project_name(const db::Pool& pool, const std::string& home_project_id,
                           const std::string& new_name);

// The home project of a listed channel in the workspace, binding an unbound row of its identity
// or inserting one; none when the channel is skipped (no title, no identity, or an insert that
// meets another project's name or uid). A row already bound to the channel, in any workspace,
// follows its title and visibility. Database errors are thrown.
std::optional<std::string> ensure_home_project_for_channel(const db::Pool& pool,
                                                           const std::string& workspace_id,
                                                           const cloud_channels::ProjectChannel& channel);

// Converges the workspace's home projects with the cloud's project channels: refreshes the
// channel cache (its failure is the one failure of the run, and changes nothing), binds or
// creates a home project for every titled channel and mirrors its Space, then syncs the
// context refs and project agent of every bound one, at most four at a time.
void reconcile_project_channels(const db::Pool& pool, const std::string& workspace_id);

// Makes sure the personal project exists and the Spaces are mirrored, then binds every home
// project of the workspace to its cloud channel and pushes its refs. Answers how many were
// bound; one that cannot be bound is skipped with a line on standard error.
std::int64_t promote_projects(const db::Pool& pool, const std::string& workspace_id);

// Seeds the home project "general" when the workspace has no home project at all. Failures
// are written to standard error; it never throws.
void ensure_general_home_project(const db::Pool& pool, const std::string& workspace_id);

}  // namespace pelko::home
