#include "cloud_channels/public_channels.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "agent/manager.hpp"
#include "cloud_channels/project_messages.hpp"
#include "engines/session_dirs.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "identity/auth.hpp"
#include "spaces/spaces.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "wiki/relocate.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";

std::string channel_path(const std::string& channel_id, std::string_view rest = {}) {
    return "/channels/" + cloud::encode_path_segment(channel_id) + std::string(rest);
}

// A participant id as one path segment: encoded as every id of a path is, and a segment of dots
// alone, which a server or proxy would read as "this level" or "one level up", with each dot
// written "%2E".
std::string participant_segment(std::string_view participant_id) {
    if (percent::dots_only(participant_id)) return percent::encoded_dots(participant_id);
    return cloud::encode_path_segment(participant_id);
}

// Whether anything stands at the path, a dangling link included.
bool found(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A folder of the home project's name stands in the destination while the source folder holds
// files: moving would have to merge two folders, which is the user's call.
bool folder_clash(const fs::path& source_folder, const fs::path& destination_folder) {
    return found(source_folder) && found(destination_folder) && !relpath::dir_has_no_files(source_folder);
}

Error clash_error(const std::string& slug) {
    return Error("a folder named \"" + slug +
                 "\" already exists in the destination space — rename it and retry");
}

// Removes the folder of empty folders, deepest first, folders only: whatever appeared in it since
// it was found empty (a file or a link) stops the removal and stays, with the folders above it.
void remove_empty_folders(const fs::path& top) {
    std::vector<fs::path> folders{top};
    std::error_code error;
    for (fs::recursive_directory_iterator entry(top, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind;
        if (entry->is_directory(kind) && !entry->is_symlink(kind)) folders.push_back(entry->path());
    }
    // Listed parents first, so the reverse order takes every folder before its parent.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (::rmdir(folder->c_str()) != 0) return;
    }
}

// The folder of the home project in the workspace's General space, when that Space is mirrored
// here and is not the project the folder lies in now.
std::optional<fs::path> general_space_folder(const db::Pool& pool, const std::string& workspace_id,
                                             const std::string& source_project_id, const std::string& slug) {
    db::Result general = pool.acquire()->exec(
        R"(select id from projects where workspace_id = $1 and space_kind = 'general' order by id limit 1)",
        {db::param(workspace_id)});
    if (general.rows() == 0 || general.text(0, 0) == source_project_id) return std::nullopt;
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    return workspace::project_root(workspace, workspace::get_project(pool, general.text(0, 0))) / slug;
}

}  // namespace

std::vector<PublicChannel> list_public_channels() {
    return cloud_call<std::vector<PublicChannel>>("GET", "/channels/public", nullptr);
}

ProjectChannel join_channel(const db::Pool& pool, const CloudOrg& org, const std::string& channel_id) {
    const cloud::JsonBody body(nlohmann::json::object());
    const CloudChannel joined = cloud_call<CloudChannel>("POST", channel_path(channel_id, "/join"), &body);
    check_cloud_org(org);
    upsert_project_channel(pool, org.org_id, joined);
    seed_recent_channel(pool, joined.id);
    std::optional<ProjectChannel> cached =
        cached_project_channel(pool, CacheScope{org.org_id, {}}, joined.id);
    if (!cached) throw Error("joined channel vanished from cache");
    return *cached;
}

void join_public_channel(const db::Pool& pool, const std::string& workspace_id,
                         const std::string& channel_id) {
    // Another organisation's channel would become a home project of this workspace.
    const std::optional<std::string> org_id = workspace_org_id(pool, workspace_id);
    if (org_id != auth::session_workos_org_id()) throw Error("workspace is not in the active organisation");
    join_channel(pool, require_cloud_org(org_id), channel_id);
    if (const auto& reconcile = stream_hooks().reconcile_project_channels) reconcile(pool, workspace_id);
}

ProjectChannel convert_project_channel(const db::Pool& pool, const CloudOrg& org,
                                       const std::string& channel_id, const std::string& to) {
    const cloud::JsonBody body(nlohmann::json{{"to", to}});
    const CloudChannel converted =
        cloud_call<CloudChannel>("POST", channel_path(channel_id, "/convert"), &body);
    check_cloud_org(org);
    upsert_project_channel(pool, org.org_id, converted);
    std::optional<ProjectChannel> cached =
        cached_project_channel(pool, CacheScope{org.org_id, {}}, converted.id);
    if (!cached) throw Error("project channel vanished from cache");
    return *cached;
}

void convert_home_visibility_inner(const db::Pool& pool, const std::string& home_project_id,
                                   const std::string& to) {
    if (to != "public" && to != "private") throw Error("to must be 'public' or 'private'");
    db::Result home = pool.acquire()->exec(
        R"(select workspace_id, name, project_uid, visibility from home_projects where id = $1)",
        {db::param(home_project_id)});
    if (home.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    const std::string workspace_id = home.text(0, 0);
    const std::string former = home.get(0, 3).value_or("public");
    // The folder name every other operation on the home project's folder uses.
    const std::string slug =
        wiki::home_project_slug(home.text(0, 1), home.get(0, 2).value_or(""), home_project_id);
    const wiki::WikiProject source = wiki::storage_project(pool, home_project_id);
    const std::string channel_id = channel_id_for_home(pool, home_project_id);
    const fs::path source_folder = source.root / slug;

    // A public channel lands in the General space; a clash there is refused before the channel
    // moves away from the folder it could not take along.
    if (to == "public") {
        const std::optional<fs::path> general = general_space_folder(pool, workspace_id, source.id, slug);
        if (general && folder_clash(source_folder, *general)) throw clash_error(slug);
    }

    const CloudOrg org = require_cloud_org_of_home_project(pool, home_project_id);
    const ProjectChannel converted = convert_project_channel(pool, org, channel_id, to);
    const std::optional<std::string> destination =
        converted.space_project_id ? spaces::canonical_uuid(*converted.space_project_id) : std::nullopt;
    if (!destination) throw Error("converted channel has no anchored space");
    try {
        workspace::get_project(pool, *destination);
    } catch (const std::exception&) {
        // No local project mirrors the Space yet; the folder needs one to move into.
        spaces::materialize_space_by_id(pool, workspace_id, *converted.space_project_id);
    }

    if (*destination != source.id && found(source_folder)) {
        const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
        const fs::path destination_folder =
            workspace::project_root(workspace, workspace::get_project(pool, *destination)) / slug;
        if (!found(destination_folder)) {
            wiki::move_to_space(pool, source.id, slug, *destination);
            agent::migrate_engine_session_dirs(source_folder, destination_folder);
            agent::shutdown_project_sessions(pool, home_project_id);
        } else if (relpath::dir_has_no_files(source_folder)) {
            remove_empty_folders(source_folder);
        } else {
            // The channel goes back to the Space that holds the folder.
            try {
                convert_project_channel(pool, org, channel_id, former);
            } catch (const std::exception& e) {
                log::warn(TARGET, "channels: converting channel {} back to {} failed: {}", channel_id, former,
                          full_message(e));
            }
            throw clash_error(slug);
        }
    }
    pool.acquire()->exec(R"(update home_projects set visibility = $2 where id = $1)",
                         {db::param(home_project_id), db::param(to)});
}

std::vector<Participant> list_participants(const std::string& channel_id) {
    return cloud_call<std::vector<Participant>>("GET", channel_path(channel_id, "/participants"), nullptr);
}

std::vector<Participant> invite(const std::string& channel_id, const std::string& email) {
    const cloud::JsonBody body(nlohmann::json{{"emails", nlohmann::json::array({email})}});
    return cloud_call<std::vector<Participant>>("POST", channel_path(channel_id, "/participants"), &body);
}

std::vector<Participant> invite_team(const std::string& channel_id, const std::string& team_id) {
    const cloud::JsonBody body(nlohmann::json{{"teamId", team_id}});
    return cloud_call<std::vector<Participant>>("POST", channel_path(channel_id, "/participants/team"),
                                                &body);
}

void remove_participant(const std::string& channel_id, const std::string& participant_id) {
    cloud_call("DELETE", channel_path(channel_id, "/participants/" + participant_segment(participant_id)),
               nullptr);
}

std::vector<ChannelMember> list_members(const std::string& channel_id) {
    return cloud_call<std::vector<ChannelMember>>("GET", channel_path(channel_id, "/members"), nullptr);
}

std::vector<team::Member> channel_members(const db::Pool& pool, const std::string& home_project_id) {
    std::vector<team::Member> members;
    for (const ChannelMember& member : list_members(channel_id_for_home(pool, home_project_id))) {
        members.push_back(team::Member{.workos_user_id = member.workos_user_id,
                                       .name = member.name,
                                       .email = member.email,
                                       .role = "member",
                                       .status = "active",
                                       .invitation_id = std::nullopt,
                                       .expires_at = std::nullopt});
    }
    return members;
}

}  // namespace pelko::cloud_channels
