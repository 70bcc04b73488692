#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"

namespace pelko::agent {
class AgentManager;
}  // namespace pelko::agent

// The agent turns asked for in cloud project channels that run on this machine: the claim, what
// the agent is told, and the hand-over to a fresh agent thread bound to the cloud turn.
namespace pelko::cloud_channels {

// What the dispatch reaches of the areas above this one, registered at start-up: the channel
// section of a shared channel's instructions (agent and project names as given, a blank one
// counting as none) and the project agent's name of a home project (none when it has none or
// its configuration cannot be read). Without a registration the instructions have no channel
// section and the agent no name.
struct TurnHooks {
    std::function<std::string(const std::string& channel_id, const std::filesystem::path& storage_root,
                              const std::optional<std::string>& agent_name,
                              const std::optional<std::string>& project_name)>
        channel_block;
    std::function<std::optional<std::string>(const db::Pool& pool, const std::string& home_project_id)>
        agent_name;
};
void set_turn_hooks(TurnHooks hooks);

// The attachment ids of the Markdown image links "![alt](attachment:{id})" of a text, in order
// of appearance, repeats kept, each id as written.
std::vector<std::string> image_attachment_ids(std::string_view text);

// The most images a turn is handed.
inline constexpr std::size_t MAX_TURN_IMAGES = 8;

// What the agent of a turn in the thread of `root_message_id` is told: the channel's people with
// the token that notifies each, the thread's messages named by their authors, and the images the
// thread attaches (at most MAX_TURN_IMAGES, as data URLs). A source that cannot be read leaves
// its part out; an image that cannot be had is logged and skipped. Never fails.
struct TurnContext {
    std::string text;
    std::vector<std::string> images;
};
TurnContext build_cloud_turn_context(const db::Pool& pool, const std::string& channel_id,
                                     const std::string& root_message_id);

// Claims the agent turn of the thread (POST "/channels/{id}/agent-turn" with {"agentId",
// "rootMessageId"}) and caches the agent's working reply that the answer carries. Fails with the
// client's error (a refusal keeps the answer's body whole) or the cache's.
StartTurnResp start_agent_turn(const db::Pool& pool, const std::string& channel_id,
                               const std::string& root_message_id,
                               const std::optional<std::string>& agent_id);

// Runs an agent turn of the home project's agent in the thread of a cloud project channel on this
// machine: finds the storage project, claims the turn, and unless the turn already runs elsewhere
// rewrites the channel's transcript, builds the context and the instructions and hands the turn
// to a new agent thread bound to it. Answers that thread's id, or none when the turn already
// existed. A turn claimed here whose local start fails is finished "failed" with the failure's
// message before the failure is thrown.
std::optional<std::string> dispatch_cloud_channel_turn(const db::Pool& pool, agent::AgentManager& manager,
                                                       const std::string& home_project_id,
                                                       const std::string& channel_id,
                                                       const std::string& root_message_id,
                                                       const std::optional<std::string>& agent_id);

}  // namespace pelko::cloud_channels
