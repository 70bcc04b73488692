/*
 * Registers the handlers that connect ipc callers to the public-channel functions of this
 * namespace. A handler reads its arguments from the call, runs the function and wraps the outcome
 * as a Value: a json array for lists, null where the function returns nothing. The participant
 * functions know only channel ids, so their handlers first resolve the home project id through the
 * pool. Handlers keep no state and catch nothing, so a failure leaves them as an exception.
 */
#include "cloud_channels/commands.hpp"
#include "cloud_channels/project_messages.hpp"
#include "cloud_channels/public_channels.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace pelko::cloud_channels {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

std::string uuid_arg(const Call& call, std::string_view key) { return call.arg<json::Uuid>(key).text; }

}  // namespace

void register_public_channel_commands(ipc::Registry& registry) {
    registry.add("list_public_channels", Mode::Async,
                 [](Call&) { return Value(json::array_of(list_public_channels())); });
    registry.add("join_public_channel", Mode::Async, [](Call& call) {
        join_public_channel(pool_of(call), uuid_arg(call, "workspaceId"), uuid_arg(call, "channelId"));
        return Value(nullptr);
    });
    registry.add("convert_home_project_visibility", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        // The text of "to" is passed on unchecked; convert_home_visibility_inner refuses all but
        // "public" and "private" before it reads the database.
        convert_home_visibility_inner(pool_of(call), home_project_id, call.arg<std::string>("to"));
        return Value(nullptr);
    });
    registry.add("project_participants", Mode::Async, [](Call& call) {
        const std::string channel = channel_id_for_home(pool_of(call), uuid_arg(call, "homeProjectId"));
        return Value(json::array_of(list_participants(channel)));
    });
    registry.add("project_invite", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        // Read before the channel lookup, so a missing email argument fails the call before an
        // invitation is sent.
        const std::string email = call.arg<std::string>("email");
        return Value(json::array_of(invite(channel_id_for_home(pool_of(call), home_project_id), email)));
    });
    registry.add("project_invite_team", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        const std::string team_id = call.arg<std::string>("teamId");
        return Value(
            json::array_of(invite_team(channel_id_for_home(pool_of(call), home_project_id), team_id)));
    });
    registry.add("project_remove_participant", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        const std::string participant_id = call.arg<std::string>("participantId");
        remove_participant(channel_id_for_home(pool_of(call), home_project_id), participant_id);
        return Value(nullptr);
    });
    registry.add("channel_members", Mode::Async, [](Call& call) {
        // Takes the home project id itself: channel_members resolves the channel and reshapes its
        // people as team members.
        return Value(json::array_of(channel_members(pool_of(call), uuid_arg(call, "homeProjectId"))));
    });
    registry.add("channels_agents_directory", Mode::Async,
                 [](Call&) { return Value(json::array_of(agents_directory())); });
}

}  // namespace pelko::cloud_channels
