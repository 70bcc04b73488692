/*
 * Keeps the agent settings of a home project: the name, the avatar flag and the defaults for new
 * sessions. For a project registered in the cloud the cloud's record leads, and the table
 * project_agent_cache mirrors it; for a local-only project the row in that table is the record
 * itself. cloud_key decides between the two. Fetching and updating first write the row and then
 * read it back through ensure_cached, so callers get what is stored, with the mode check applied.
 * Avatars go through the team functions, and only a flag is kept here.
 */
#include "project_agents/cloud_project_agents.hpp"

#include "agent/manager.hpp"
#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "core/record_row.hpp"
#include "team/avatars.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_project_agents {

namespace {

// Built in memory without touching the database; fields other than the id keep the defaults of the
// type.
ProjectAgentConfig default_config(const std::string& home_project_id) {
    ProjectAgentConfig config;
    config.home_project_id = home_project_id;
    return config;
}

constexpr std::string_view TARGET = "pelko_lib::cloud_project_agents";

// The modes a new session may take from the record. "bypass" is never one of them: a default
// that skips every approval would reach each teammate's machine from one cloud edit.
bool is_default_mode(const std::optional<std::string>& mode) {
    // An empty optional equals none of these strings, so a mode that is not set gives false as
    // well.
    return mode == "ask" || mode == "plan" || mode == "autoAccept";
}

constexpr const char* LOCAL_ONLY_AVATAR =
    "the agent avatar needs a cloud space \u2014 this project is local-only";

// (Space project id, project uid) of a home project whose avatar may change.
std::pair<std::string, std::string> avatar_identity(const db::Pool& pool,
                                                    const std::string& home_project_id) {
    auto identity = cloud_identity(pool, home_project_id);
    if (!identity) throw Error(LOCAL_ONLY_AVATAR);
    return *identity;
}

// The flag follows a change the cloud has already made; a row that cannot be written now is
// rewritten by the next refresh.
void note_avatar(const db::Pool& pool, const std::string& home_project_id, bool has_avatar) {
    try {
        // A failure is swallowed because the avatar itself has already changed; reporting an error
        // would suggest that the upload or removal did not happen.
        set_cached_avatar(pool, home_project_id, has_avatar);
    } catch (const std::exception&) {
    }
}

// Text of white space alone counts as empty.
bool has_text(std::string_view text) { return !unicode::trim_white_space(text).empty(); }

// "/project-agents/{space}?projectUid={uid}".
std::string record_route(const CloudKey& key) {
    // The two ids are encoded separately, one as a path segment and one as a query value, so that
    // characters in them do not alter the shape of the route.
    return "/project-agents/" + cloud::encode_path_segment(key.space_project_id) +
           "?projectUid=" + enc(key.project_uid);
}

}  // namespace

CloudKey cloud_key(const db::Pool& pool, const std::string& home_project_id) {
    // This lookup is given the pool, so it runs before a connection is leased here; no lease is
    // held while it works.
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    db::Lease connection = pool.acquire();
    db::Result kind =
        connection->exec("select space_kind from projects where id = $1", {db::param(storage.id)});
    db::Result home = connection->exec("select project_uid, name from home_projects where id = $1",
                                       {db::param(home_project_id)});
    // Only a missing home project is an error. A missing row for the storage project just leaves
    // the key unregistered.
    if (home.rows() == 0)
        throw Error(workspace::home_project_not_found(home_project_id), Error::Origin::Database);
    CloudKey key;
    key.project_uid = home.text(0, 0);
    key.project_name = home.text(0, 1);
    key.space_project_id = storage.id;
    // Registered means that the projects row exists and its space_kind is not null. The other
    // fields are filled in either way.
    key.registered = kind.rows() > 0 && kind.get(0, 0).has_value();
    return key;
}

// The pair holds the space project id first and the project uid second. Both are strings, so
// swapping them would still compile.
std::optional<std::pair<std::string, std::string>> cloud_identity(const db::Pool& pool,
                                                                  const std::string& home_project_id) {
    CloudKey key = cloud_key(pool, home_project_id);
    if (!key.registered) return std::nullopt;
    return std::pair{key.space_project_id, key.project_uid};
}

// Reads the database only, without a cloud call; no row gives an empty optional.
std::optional<ProjectAgentConfig> cached_config(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view SQL =
        R"(select home_project_id, name, has_avatar, default_driver, default_model, default_mode from project_agent_cache where home_project_id = $1)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(home_project_id)});
    if (result.rows() == 0) return std::nullopt;
    ProjectAgentConfig config = record::read_row<ProjectAgentConfig>(result, 0);
    // A row written before stored modes were checked may still hold one no session may start in.
    if (!is_default_mode(config.default_mode)) config.default_mode.reset();
    return config;
}

// Returns the row, creating it when there is none. An existing row keeps its stored project name,
// even when project_name differs.
ProjectAgentConfig ensure_cached(const db::Pool& pool, const std::string& home_project_id,
                                 const std::string& project_name) {
    if (auto config = cached_config(pool, home_project_id)) return *config;
    // Two first reads at once both insert; the second does nothing.
    pool.acquire()->exec(
        R"(insert into project_agent_cache (home_project_id, project_name) values ($1, $2) on conflict (home_project_id) do nothing)",
        {db::param(home_project_id), db::param(project_name)});
    // The row is read again rather than built from the arguments, because a concurrent call may
    // have inserted it first. It can be absent only if something removed it in between.
    if (auto config = cached_config(pool, home_project_id)) return *config;
    throw Error("project agent cache row vanished");
}

// Replaces every listed field with the cloud's value, nulls included: a default cleared in the
// cloud is cleared here too. The local branch of update_config differs, as it keeps the old value
// where the patch has none.
void upsert_cache(const db::Pool& pool, const std::string& home_project_id,
                  const std::optional<std::string>& space_project_id, const std::string& project_name,
                  const CloudProjectAgent& agent) {
    static constexpr std::string_view SQL = R"(
insert into project_agent_cache
    (home_project_id, space_project_id, project_name, name, has_avatar, default_driver, default_model, default_mode)
values ($1, $2, $3, $4, $5, $6, $7, $8)
on conflict (home_project_id) do update set
    space_project_id = excluded.space_project_id,
    project_name = excluded.project_name,
    name = excluded.name,
    has_avatar = excluded.has_avatar,
    default_driver = excluded.default_driver,
    default_model = excluded.default_model,
    default_mode = excluded.default_mode,
    updated_at = now())";
    std::optional<std::string> mode = agent.default_mode;
    // An unsuitable mode does not reject the record: with "bypass" from the cloud, the name,
    // driver and model are stored and the mode becomes null.
    if (mode && !is_default_mode(mode)) {
        log::warn(TARGET, "project agent {}: the cloud's default mode \"{}\" is not kept", home_project_id,
                  *mode);
        mode.reset();
    }
    pool.acquire()->exec(
        SQL, {db::param(home_project_id), space_project_id, db::param(project_name), db::param(agent.name),
              db::param(agent.has_avatar), agent.default_driver, agent.default_model, mode});
}

void set_cached_avatar(const db::Pool& pool, const std::string& home_project_id, bool has_avatar) {
    // This is a plain update, so a project without a cached row stays without one and no error is
    // raised.
    pool.acquire()->exec(
        "update project_agent_cache set has_avatar = $2, updated_at = now() where home_project_id = $1",
        {db::param(home_project_id), db::param(has_avatar)});
}

// For callers that can do without the settings: a missing row and a failed read both give the
// default, whose only filled-in field is the project id.
ProjectAgentConfig config_or_default(const db::Pool& pool, const std::string& home_project_id) {
    try {
        if (auto config = cached_config(pool, home_project_id)) return *config;
    } catch (const std::exception&) {
        // The callers show a name when there is one; a failed read shows none.
    }
    return default_config(home_project_id);
}

ProjectAgentConfig fetch_config(const db::Pool& pool, const std::string& home_project_id) {
    const CloudKey key = cloud_key(pool, home_project_id);
    // An unregistered project skips the cloud and gets its local row, which is created if needed.
    if (key.registered) {
        const auto agent = cloud::call_json<CloudProjectAgent>("GET", record_route(key));
        upsert_cache(pool, home_project_id, key.space_project_id, key.project_name, agent);
    }
    return ensure_cached(pool, home_project_id, key.project_name);
}

ProjectAgentConfig update_config(const db::Pool& pool, const std::string& home_project_id,
                                 const ConfigPatch& patch) {
    // Checked before anything is sent or written, so a refused patch changes nothing. A patch
    // without a mode passes.
    if (patch.default_mode == "bypass") throw Error("bypass cannot be a default mode");
    const CloudKey key = cloud_key(pool, home_project_id);
    if (key.registered) {
        // The cloud's answer is the record; the row is never written from the patch itself.
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        // Fields the patch leaves out are sent as explicit nulls, so the body has the same four
        // keys every time.
        body["defaultDriver"] = json::or_null(patch.default_driver);
        body["defaultMode"] = json::or_null(patch.default_mode);
        body["defaultModel"] = json::or_null(patch.default_model);
        body["name"] = json::or_null(patch.name);
        const auto agent =
            cloud::call_json_body<CloudProjectAgent>("PATCH", record_route(key), cloud::JsonBody(body));
        // The whole answer is stored, so fields that someone else changed in the cloud arrive
        // along with the patched ones.
        upsert_cache(pool, home_project_id, key.space_project_id, key.project_name, agent);
    } else {
        // One statement, so a concurrent first write cannot lose either patch's fields.
        static constexpr std::string_view SQL = R"(
insert into project_agent_cache (home_project_id, project_name, name, default_driver, default_model, default_mode)
values ($1, $2, coalesce($3, ''), $4, $5, $6)
on conflict (home_project_id) do update set
    name = coalesce($3, project_agent_cache.name),
    default_driver = coalesce($4, project_agent_cache.default_driver),
    default_model = coalesce($5, project_agent_cache.default_model),
    default_mode = coalesce($6, project_agent_cache.default_mode),
    updated_at = now())";
        // An absent field arrives as null and coalesce keeps the stored value: a patch with just a
        // name leaves driver, model and mode as they were. An empty name is not null and does
        // replace the old one. On a first insert a missing name becomes ''.
        pool.acquire()->exec(SQL, {db::param(home_project_id), db::param(key.project_name), patch.name,
                                   patch.default_driver, patch.default_model, patch.default_mode});
    }
    return ensure_cached(pool, home_project_id, key.project_name);
}

void upload_avatar(const db::Pool& pool, const std::string& home_project_id, const std::string& bytes,
                   const std::string& content_type) {
    // Throws for a local-only project before any upload starts.
    const auto [space_project_id, project_uid] = avatar_identity(pool, home_project_id);
    team::upload_agent_avatar(space_project_id, project_uid, bytes, content_type);
    // The flag is set after the upload, so an upload that throws leaves it as it was.
    note_avatar(pool, home_project_id, true);
}

void remove_avatar(const db::Pool& pool, const std::string& home_project_id) {
    const auto [space_project_id, project_uid] = avatar_identity(pool, home_project_id);
    // As with the upload, the cloud comes first and the flag second.
    team::remove_agent_avatar(space_project_id, project_uid);
    note_avatar(pool, home_project_id, false);
}

std::optional<std::string> avatar_data_url(const db::Pool& pool, const std::string& home_project_id) {
    // Declared outside the try so that only the lookup's errors are swallowed; an exception from
    // loading the image still reaches the caller.
    std::optional<std::pair<std::string, std::string>> identity;
    try {
        identity = cloud_identity(pool, home_project_id);
    } catch (const std::exception&) {
        // A project whose storage is not resolved yet shows the placeholder, as one without an image.
        return std::nullopt;
    }
    if (!identity) return std::nullopt;
    return team::agent_avatar_data_url(identity->first, identity->second);
}

// For callers that already have both ids; it needs no database.
std::optional<std::string> avatar_data_url_by_space(const std::string& space_project_id,
                                                    const std::string& project_uid) {
    return team::agent_avatar_data_url(space_project_id, project_uid);
}

// True when the agent has instructions or a name. A file of blank lines with the name "Ada" gives
// true; the same file with an empty name gives false.
bool agent_status(const db::Pool& pool, const std::string& home_project_id) {
    bool instructions = false;
    try {
        const std::string text =
            atomic_file::read_contents(agent::project_agents_md_path(pool, home_project_id));
        // The encoding is checked first, so text that is not valid UTF-8 is not trimmed and counts
        // as no instructions.
        instructions = unicode::is_valid_utf8(text) && has_text(text);
    } catch (const std::exception&) {
        // No folder, no file or an unreadable one: the agent has no instructions.
    }
    // The settings are read only when there are no instructions, and a failed read counts as
    // having no name.
    return instructions || has_text(config_or_default(pool, home_project_id).name);
}

// Percent-encodes the text except for the characters the encoder leaves alone and those in
// UNRESERVED_MARKS.
std::string enc(std::string_view text) { return percent::encode(text, percent::UNRESERVED_MARKS); }

}  // namespace pelko::cloud_project_agents
