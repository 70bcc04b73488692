#include "project_agents/cloud_project_agents.hpp"

#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "core/record_row.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_project_agents {

namespace {

ProjectAgentConfig default_config(const std::string& home_project_id) {
    ProjectAgentConfig config;
    config.home_project_id = home_project_id;
    return config;
}

// "/project-agents/{space}?projectUid={uid}".
std::string record_route(const CloudKey& key) {
    return "/project-agents/" + cloud::encode_path_segment(key.space_project_id) +
           "?projectUid=" + enc(key.project_uid);
}

}  // namespace

CloudKey cloud_key(const db::Pool& pool, const std::string& home_project_id) {
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    db::Lease connection = pool.acquire();
    db::Result kind =
        connection->exec("select space_kind from projects where id = $1", {db::param(storage.id)});
    db::Result home = connection->exec("select project_uid, name from home_projects where id = $1",
                                       {db::param(home_project_id)});
    if (home.rows() == 0)
        throw Error(workspace::home_project_not_found(home_project_id), Error::Origin::Database);
    CloudKey key;
    key.project_uid = home.text(0, 0);
    key.project_name = home.text(0, 1);
    key.space_project_id = storage.id;
    key.registered = kind.rows() > 0 && kind.get(0, 0).has_value();
    return key;
}

std::optional<std::pair<std::string, std::string>> cloud_identity(const db::Pool& pool,
                                                                  const std::string& home_project_id) {
    CloudKey key = cloud_key(pool, home_project_id);
    if (!key.registered) return std::nullopt;
    return std::pair{key.space_project_id, key.project_uid};
}

std::optional<ProjectAgentConfig> cached_config(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view SQL =
        R"(select home_project_id, name, has_avatar, default_driver, default_model, default_mode from project_agent_cache where home_project_id = $1)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(home_project_id)});
    if (result.rows() == 0) return std::nullopt;
    return record::read_row<ProjectAgentConfig>(result, 0);
}

ProjectAgentConfig ensure_cached(const db::Pool& pool, const std::string& home_project_id,
                                 const std::string& project_name) {
    if (auto config = cached_config(pool, home_project_id)) return *config;
    // Two first reads at once both insert; the second does nothing.
    pool.acquire()->exec(
        R"(insert into project_agent_cache (home_project_id, project_name) values ($1, $2) on conflict (home_project_id) do nothing)",
        {db::param(home_project_id), db::param(project_name)});
    if (auto config = cached_config(pool, home_project_id)) return *config;
    throw Error("project agent cache row vanished");
}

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
    pool.acquire()->exec(
        SQL, {db::param(home_project_id), space_project_id, db::param(project_name), db::param(agent.name),
              db::param(agent.has_avatar), agent.default_driver, agent.default_model, agent.default_mode});
}

void set_cached_avatar(const db::Pool& pool, const std::string& home_project_id, bool has_avatar) {
    pool.acquire()->exec(
        "update project_agent_cache set has_avatar = $2, updated_at = now() where home_project_id = $1",
        {db::param(home_project_id), db::param(has_avatar)});
}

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
    if (key.registered) {
        const auto agent = cloud::call_json<CloudProjectAgent>("GET", record_route(key));
        upsert_cache(pool, home_project_id, key.space_project_id, key.project_name, agent);
    }
    return ensure_cached(pool, home_project_id, key.project_name);
}

ProjectAgentConfig update_config(const db::Pool& pool, const std::string& home_project_id,
                                 const ConfigPatch& patch) {
    if (patch.default_mode == "bypass") throw Error("bypass cannot be a default mode");
    const CloudKey key = cloud_key(pool, home_project_id);
    if (key.registered) {
        // The cloud's answer is the record; the row is never written from the patch itself.
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["defaultDriver"] = json::or_null(patch.default_driver);
        body["defaultMode"] = json::or_null(patch.default_mode);
        body["defaultModel"] = json::or_null(patch.default_model);
        body["name"] = json::or_null(patch.name);
        const auto agent =
            cloud::call_json_body<CloudProjectAgent>("PATCH", record_route(key), cloud::JsonBody(body));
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
        pool.acquire()->exec(SQL, {db::param(home_project_id), db::param(key.project_name), patch.name,
                                   patch.default_driver, patch.default_model, patch.default_mode});
    }
    return ensure_cached(pool, home_project_id, key.project_name);
}

std::string enc(std::string_view text) { return percent::encode(text, percent::UNRESERVED_MARKS); }

}  // namespace pelko::cloud_project_agents
