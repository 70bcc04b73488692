#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"

// What the agents of this machine read from and write to the organisation's project channels:
// the cached messages in the forms they are answered, the agents that can be addressed, and a
// post as an agent.
namespace pelko::cloud_channels {

// A cached message of a project channel (a channel_messages_cache row).
struct ChannelMessage {
    std::string id;
    std::string channel_id;
    std::optional<std::int64_t> channel_seq;
    std::string author_type;
    std::string author_id;
    std::optional<std::string> reply_to;
    std::string content;
    std::string state;
    std::string client_msg_id;
    std::string created_at;
    std::optional<std::string> edited_at;
    std::optional<nlohmann::json> metadata;

    // camelCase keys in field order, a none written as null.
    nlohmann::ordered_json to_json() const;
};

// The cached form of a message the cloud answered: what upsert_channel_message stores for it
// (an absent author type is "human", an absent state "sent").
ChannelMessage to_channel_message(const CloudMessage& message);

// A delivered message in the short form agents read.
struct HistoryMessage {
    std::string id;
    std::int64_t channel_seq = 0;
    std::string author_type;
    std::string author_id;
    std::optional<std::string> reply_to;
    std::string content;
    std::string created_at;

    // "id", "channelSeq", "authorType", "authorId", "replyTo", "content", "createdAt".
    nlohmann::ordered_json to_json() const;
};

// Up to `limit` of the channel's cached messages in state 'sent' or 'done', ascending by
// channel_seq: those right after `since_seq` when given, else the newest.
std::vector<HistoryMessage> channel_history(const db::Pool& pool, const std::string& channel_id,
                                            const std::optional<std::int64_t>& since_seq, std::int64_t limit);

// One project agent that people and agents can address in the organisation's channels.
struct AgentDirectoryEntry {
    std::string mention_id;
    std::string project_uid;
    std::optional<std::string> name;
    std::optional<std::string> project_name;
    std::optional<std::string> space_project_id;
    bool has_avatar = false;

    // Strict: every listed key of the wrong type, a null required one included, fails.
    static AgentDirectoryEntry from_json(const nlohmann::json& value);
    // "mentionId", "projectUid", "name", "projectName", "spaceProjectId", "hasAvatar".
    nlohmann::ordered_json to_json() const;
};

// GET "/channels/agents": the organisation's addressable agents in the cloud's order.
std::vector<AgentDirectoryEntry> agents_directory();

// Posts into a project channel as an agent (POST "/channels/{id}/agent-message") and caches the
// cloud's copy. A copy that cannot be cached is only a warning: the post is made.
ChannelMessage agent_post_to_channel(const db::Pool& pool, const std::string& channel_id,
                                     const std::string& content, const std::optional<std::string>& reply_to,
                                     const std::optional<std::string>& author_id, std::int32_t chain_depth,
                                     const std::optional<std::string>& client_msg_id);

}  // namespace pelko::cloud_channels
