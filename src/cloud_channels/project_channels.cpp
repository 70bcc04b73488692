/*
 * Brings a project channel from the cloud into the local cache and ties it to a home project.
 * ensure_project_channel posts the project, stores the answer with its newest messages and reads
 * the channel back; ensure_project_channel_for_home feeds it from the home project's row, binds
 * the result and then tries to mirror the Space. The binding is written before the mirror, so a
 * failing mirror cannot cost it.
 */
#include "cloud_channels/cloud_channels.hpp"
#include "spaces/spaces.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {

void seed_recent_channel(const db::Pool& pool, const std::string& channel_id) {
    const FetchPage page = cloud_call<FetchPage>(
        "GET", "/channels/" + cloud::encode_path_segment(channel_id) + "/messages?anchor=newest&numBefore=50",
        nullptr);
    for (const CloudMessage& message : page.messages) upsert_channel_message(pool, message);
    replace_page_reactions(pool, page);
}

ProjectChannel ensure_project_channel(const db::Pool& pool, const CloudOrg& org,
                                      const std::string& project_uid, const std::string& name,
                                      const std::string& visibility) {
    const cloud::JsonBody body(
        nlohmann::json{{"projectUid", project_uid}, {"name", name}, {"visibility", visibility}});
    const CloudChannel channel = cloud_call<CloudChannel>("POST", "/channels/project", &body);
    // The organisation may have been switched while the request waited. Checking before the first
    // write keeps the answer from being cached after such a switch.
    check_cloud_org(org);
    upsert_project_channel(pool, org.org_id, channel);
    // A failure here fails the whole ensure, although the channel row is already written; no
    // binding is made then.
    seed_recent_channel(pool, channel.id);
    // Read with the same organisation it was stored under, so the caller gets the channel as later
    // cached reads see it.
    std::optional<ProjectChannel> cached =
        cached_project_channel(pool, CacheScope{org.org_id, {}}, channel.id);
    if (!cached) throw Error("project channel vanished from cache");
    return *cached;
}

ProjectChannel ensure_project_channel_for_home(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view HOME =
        R"(select project_uid, name, visibility, workspace_id from home_projects where id = $1)";
    db::Result home = pool.acquire()->exec(HOME, {db::param(home_project_id)});
    if (home.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    const std::string name = home.text(0, 1);
    const std::string workspace_id = home.text(0, 3);
    // Throws before anything is posted when the home project belongs to an organisation other than
    // the session's.
    const CloudOrg org = require_cloud_org_of_home_project(pool, home_project_id);
    const ProjectChannel channel = ensure_project_channel(pool, org, home.text(0, 0), name, home.text(0, 2));
    bind_channel(pool, home_project_id, channel.id, channel.project_uid);

    // The Space is mirrored as early as possible, but a mirror that cannot be made now is the
    // storage resolution's to retry: the binding stands either way.
    if (!channel.space_project_id || !spaces::canonical_uuid(*channel.space_project_id)) return channel;
    mirror_channel_space(pool, workspace_id, channel, json::debug_quote(name));
    return channel;
}

// Best effort: a missing or malformed Space id ends it quietly, a Space already present locally
// needs no work, and a failed materialization is only written to stderr under the label.
void mirror_channel_space(const db::Pool& pool, const std::string& workspace_id,
                          const ProjectChannel& channel, std::string_view label) {
    if (!channel.space_project_id) return;
    const std::optional<std::string> space = spaces::canonical_uuid(*channel.space_project_id);
    if (!space) return;
    try {
        // Only whether the lookup throws matters; the project it finds is dropped.
        workspace::get_project(pool, *space);
        return;
    } catch (const std::exception&) {
        // Any failure of the lookup means the Space still has to be mirrored here.
    }
    try {
        spaces::materialize_space_by_id(pool, workspace_id, *channel.space_project_id);
    } catch (const std::exception& e) {
        log::to_stderr("warning: materialize space for " + std::string(label) +
                       " failed: " + full_message(e));
    }
}

}  // namespace pelko::cloud_channels
