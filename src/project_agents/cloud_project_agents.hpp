#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "util/record.hpp"

// The project agent of each home project: its name, avatar flag and the engine, model and
// mode its new sessions start with, kept in `project_agent_cache` so that session start-up
// reads it without the network. For a home project stored in a registered cloud Space the
// cloud owns the record and the row is a disposable copy of its last answer; for a local-only
// home project the row is the only store.
namespace pelko::cloud_project_agents {

// One row of the cache; a default that is none means "no pick".
struct ProjectAgentConfig {
    std::string home_project_id;
    std::string name;
    bool has_avatar = false;
    std::optional<std::string> default_driver;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;

    // Null for an absent default.
    static constexpr auto FIELDS = std::tuple{
        record::field("homeProjectId", &ProjectAgentConfig::home_project_id, "home_project_id"),
        record::field("name", &ProjectAgentConfig::name, "name"),
        record::field("hasAvatar", &ProjectAgentConfig::has_avatar, "has_avatar"),
        record::field("defaultDriver", &ProjectAgentConfig::default_driver, "default_driver"),
        record::field("defaultModel", &ProjectAgentConfig::default_model, "default_model"),
        record::field("defaultMode", &ProjectAgentConfig::default_mode, "default_mode"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The cloud's record of a project agent.
struct CloudProjectAgent {
    std::string name;
    bool has_avatar = false;
    std::optional<std::string> default_driver;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;

    // "name" and "hasAvatar" are required; the defaults may be absent or null; other keys
    // are ignored.
    static constexpr std::string_view NAME = "CloudProjectAgent";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &CloudProjectAgent::name),
        record::field("hasAvatar", &CloudProjectAgent::has_avatar),
        record::field("defaultDriver", &CloudProjectAgent::default_driver),
        record::field("defaultModel", &CloudProjectAgent::default_model),
        record::field("defaultMode", &CloudProjectAgent::default_mode),
    };
    static CloudProjectAgent from_json(const nlohmann::json& value) {
        return record::read<CloudProjectAgent>(value);
    }
};

// A requested change: a field that is none is not part of it. Texts are taken exactly as
// sent; the empty text is a value.
struct ConfigPatch {
    std::optional<std::string> name;
    std::optional<std::string> default_driver;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;

    // Each key a string or null (null and absent alike mean "unchanged"); other keys are ignored.
    static constexpr std::string_view NAME = "ConfigPatch";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &ConfigPatch::name),
        record::field("defaultDriver", &ConfigPatch::default_driver),
        record::field("defaultModel", &ConfigPatch::default_model),
        record::field("defaultMode", &ConfigPatch::default_mode),
    };
    static ConfigPatch from_json(const nlohmann::json& value) { return record::read<ConfigPatch>(value); }
};

// Where the cloud keeps the record of a home project.
struct CloudKey {
    std::string project_uid;
    std::string project_name;
    // The home project's storage project.
    std::string space_project_id;
    // Whether that project is a cloud Space; a home project that is not is local-only.
    bool registered = false;
};

// The key of the home project: its storage project (resolved as every file of the home
// project is), whether that project is a Space, and the home project's uid and name. Throws
// the storage resolution's error, or the database's no-row error for an unknown home project.
CloudKey cloud_key(const db::Pool& pool, const std::string& home_project_id);

// (Space project id, project uid) of a registered home project; none for a local-only one.
std::optional<std::pair<std::string, std::string>> cloud_identity(const db::Pool& pool,
                                                                  const std::string& home_project_id);

// The home project's row, or none when it has none; database errors are thrown. A stored default
// mode other than "ask", "plan" or "autoAccept" reads as none, so no session starts from it.
std::optional<ProjectAgentConfig> cached_config(const db::Pool& pool, const std::string& home_project_id);

// The row, after creating a blank one (only the project name set) when there was none.
ProjectAgentConfig ensure_cached(const db::Pool& pool, const std::string& home_project_id,
                                 const std::string& project_name);

// Writes every column of the row from the cloud's record. A default mode other than "ask",
// "plan" or "autoAccept" ("bypass" among them) is stored as none, with a warning.
void upsert_cache(const db::Pool& pool, const std::string& home_project_id,
                  const std::optional<std::string>& space_project_id, const std::string& project_name,
                  const CloudProjectAgent& agent);

// Sets the avatar flag of an existing row; nothing happens without one.
void set_cached_avatar(const db::Pool& pool, const std::string& home_project_id, bool has_avatar);

// The row, or the default config (no name, no avatar, no picks) when there is none or it
// cannot be read; never throws.
ProjectAgentConfig config_or_default(const db::Pool& pool, const std::string& home_project_id);

// The row after refreshing it from the cloud (registered) or making sure it exists
// (local-only). A failed cloud call or an answer that does not decode leaves the row as it was.
ProjectAgentConfig fetch_config(const db::Pool& pool, const std::string& home_project_id);

// Applies the patch and answers the row afterwards. A "bypass" default mode is refused before
// anything is read. Local-only: the patch's fields are written, the others kept. Registered:
// the patch goes to the cloud and the row becomes the cloud's answer.
ProjectAgentConfig update_config(const db::Pool& pool, const std::string& home_project_id,
                                 const ConfigPatch& patch);

// The agent's avatar in the cloud, for a registered home project only: a local-only one fails
// these two with "the agent avatar needs a cloud space — this project is local-only" and sends
// nothing. A successful change sets the cached avatar flag (a failed write of it is ignored).
// The upload sends the bytes as they are; a status outside 2xx after at most one token refresh
// fails with "cloud agent avatar upload returned {status}: {body}".
void upload_avatar(const db::Pool& pool, const std::string& home_project_id, const std::string& bytes,
                   const std::string& content_type);
void remove_avatar(const db::Pool& pool, const std::string& home_project_id);

// The agent's avatar as a data URL; none for a local-only home project, one whose key cannot be
// resolved, or an agent without an image.
std::optional<std::string> avatar_data_url(const db::Pool& pool, const std::string& home_project_id);

// The avatar of an agent known only by its cloud key.
std::optional<std::string> avatar_data_url_by_space(const std::string& space_project_id,
                                                    const std::string& project_uid);

// Whether the project agent has been set up: it has a name, or an AGENTS.md with text. Never
// throws: whatever cannot be read counts as not set up.
bool agent_status(const db::Pool& pool, const std::string& home_project_id);

// Percent-encoding of a query value over its UTF-8 bytes: ASCII letters, digits and "-", ".",
// "_", "~" stay, every other byte becomes %XX in upper-case hexadecimal.
std::string enc(std::string_view text);

}  // namespace pelko::cloud_project_agents
