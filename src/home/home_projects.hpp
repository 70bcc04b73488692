#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"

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

    // Snake_case keys in the order of the fields.
    nlohmann::ordered_json to_json() const;
};

// Every home project of the workspace, oldest first; throws the database error.
std::vector<HomeProject> list_home_projects(const db::Pool& pool, const std::string& workspace_id);

// Seeds the home project "general" when the workspace has no home project at all. Failures
// are written to standard error; it never throws.
void ensure_general_home_project(const db::Pool& pool, const std::string& workspace_id);

// Binds the home project to the cloud channel. With a channel project uid that is not blank
// (trimmed), another home project holding the channel under a different uid gives it up first
// (a warning names it), and afterwards the home project takes that uid unless another home
// project already has it; a failed take-over is ignored. The release and the bind throw their
// database errors, a bind the channel's unique index refuses among them.
void bind_channel(const db::Pool& pool, const std::string& home_project_id, const std::string& channel_id,
                  const std::optional<std::string>& channel_project_uid);

}  // namespace pelko::home
