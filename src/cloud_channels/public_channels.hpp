#pragma once

#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"
#include "team/members.hpp"

// Who finds and takes part in a project channel: the organisation's public channels, a home
// project's visibility (which moves its folder with the channel's Space), the channel's roster,
// its members and the organisation's agents.
namespace pelko::cloud_channels {

// GET "/channels/public": the organisation's public channels in the cloud's order; nothing is
// cached.
std::vector<PublicChannel> list_public_channels();

// Joins the channel (POST "/channels/{id}/join"), caches it under the organisation with its
// newest messages and answers the cached row; "joined channel vanished from cache" when the row
// is gone. A switch of the active organisation during the request fails with OTHER_ORG before
// the channel is stored. Nothing is undone when a later step fails.
ProjectChannel join_channel(const db::Pool& pool, const CloudOrg& org, const std::string& channel_id);

// join_channel for a workspace of the active organisation (else "workspace is not in the active
// organisation", before anything is sent), then the reconcile of the workspace's home projects.
void join_public_channel(const db::Pool& pool, const std::string& workspace_id,
                         const std::string& channel_id);

// Converts the channel to the visibility (POST "/channels/{id}/convert") and caches the answer
// under the organisation; answers the cached row, or "project channel vanished from cache".
ProjectChannel convert_project_channel(const db::Pool& pool, const CloudOrg& org,
                                       const std::string& channel_id, const std::string& to);

// Makes the home project "public" or "private" ("to must be 'public' or 'private'" for any
// other text, before anything is read). The channel is converted, the Space it is then anchored
// to is mirrored when missing, and the home project's folder follows it there: moved with its
// history into an empty place, or, when a folder of its name already stands there and this one
// holds no file, this one's empty folders are removed. A folder of that name beside a source that
// holds files fails with "a folder named "{slug}" already exists in the destination space —
// rename it and retry": checked against the workspace's General space before a conversion to
// "public" (nothing sent), and after any conversion, which then converts the channel back. The
// visibility is stored last, so a run cut short completes when it runs again.
void convert_home_visibility_inner(const db::Pool& pool, const std::string& home_project_id,
                                   const std::string& to);

// The channel's roster (GET "/channels/{id}/participants"), read from the cloud every time.
std::vector<Participant> list_participants(const std::string& channel_id);
// Invites one address as received (POST "/channels/{id}/participants" with {"emails": [email]})
// and answers the roster the cloud answers.
std::vector<Participant> invite(const std::string& channel_id, const std::string& email);
// Invites a whole team (POST "/channels/{id}/participants/team" with {"teamId": team_id}).
std::vector<Participant> invite_team(const std::string& channel_id, const std::string& team_id);
// Removes one participant (DELETE "/channels/{id}/participants/{participant}"), the id sent as
// one path segment; an answer that is not JSON fails.
void remove_participant(const std::string& channel_id, const std::string& participant_id);

// GET "/channels/{id}/members": the channel's people in the cloud's order; a failure is thrown,
// never turned into an empty list.
std::vector<ChannelMember> list_members(const std::string& channel_id);

// The people of the home project's channel as organisation members: role "member", status
// "active", no invitation.
std::vector<team::Member> channel_members(const db::Pool& pool, const std::string& home_project_id);

}  // namespace pelko::cloud_channels
