/*
 * Registers the channel commands with the IPC registry: those for presence and active circles are
 * defined here, then the same registry goes to each group's own function. The handlers defined
 * here look up their data when a call arrives, not at registration.
 */
#include "cloud_channels/commands.hpp"

#include "cloud_channels/cloud_channels.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"

// The IPC commands of the channel subsystem.
namespace pelko::cloud_channels {

using ipc::Call;
using ipc::Mode;

// Keeps the rooms that have participants and finds the home projects of their channels in one
// query. The ids come back in no promised order, as the query has no order by.
std::vector<std::string> circle_active_home_projects(const db::Pool& pool) {
    std::vector<std::string> channels;
    for (const CircleActive& room : circles_active())
        if (!room.participants.empty()) channels.push_back(room.channel_id);
    // With no occupied room the answer must be empty, so no connection is taken from the pool.
    if (channels.empty()) return {};
    return db::first_column_texts(pool.acquire()->exec(
        "select id from home_projects where channel_id = any($1::uuid[])", {db::text_array_param(channels)}));
}

void register_commands(ipc::Registry& registry) {
    registry.add("presence_list", Mode::Main, [](Call&) {
        // A missing list is answered as null and an empty one as [], so the caller can tell the
        // two apart.
        const std::optional<std::vector<std::string>> online = presence_online();
        return online ? nlohmann::ordered_json(*online) : nlohmann::ordered_json(nullptr);
    });
    registry.add("circle_active", Mode::Main, [](Call&) {
        nlohmann::ordered_json rooms = nlohmann::ordered_json::array();
        for (const CircleActive& room : circles_active()) rooms.push_back(room.to_json());
        return rooms;
    });
    registry.add("circle_active_home_projects", Mode::Async, [](Call& call) {
        return nlohmann::ordered_json(circle_active_home_projects(call.state<AppState>("state")->pool));
    });
    register_project_channel_commands(registry);
    register_dm_commands(registry);
    register_public_channel_commands(registry);
    register_inbox_commands(registry);
    register_turn_commands(registry);
}

}  // namespace pelko::cloud_channels
