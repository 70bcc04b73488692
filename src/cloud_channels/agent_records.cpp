#include <algorithm>

#include "cloud_channels/cloud_channels.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::cloud_channels {

namespace {

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";

HistoryMessage history_at(const db::Result& result, int row) {
    HistoryMessage message;
    message.id = result.text(row, 0);
    message.channel_seq = result.int64(row, 1);
    message.author_type = result.text(row, 2);
    message.author_id = result.text(row, 3);
    message.reply_to = result.get(row, 4);
    message.content = result.text(row, 5);
    message.created_at = result.text(row, 6);
    return message;
}

}  // namespace

nlohmann::ordered_json ChannelMessage::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["channelId"] = channel_id;
    out["channelSeq"] = json::or_null(channel_seq);
    out["authorType"] = author_type;
    out["authorId"] = author_id;
    out["replyTo"] = json::or_null(reply_to);
    out["content"] = content;
    out["state"] = state;
    out["clientMsgId"] = client_msg_id;
    out["createdAt"] = created_at;
    out["editedAt"] = json::or_null(edited_at);
    out["metadata"] = metadata ? nlohmann::ordered_json::parse(metadata->dump()) : nlohmann::ordered_json();
    return out;
}

ChannelMessage to_channel_message(const CloudMessage& message) {
    return ChannelMessage{message.id,
                          message.channel_id,
                          message.channel_seq,
                          message.author_type.value_or("human"),
                          message.author_id,
                          message.reply_to,
                          message.content,
                          message.state.value_or("sent"),
                          message.client_msg_id,
                          message.created_at,
                          message.edited_at,
                          message.metadata};
}

nlohmann::ordered_json HistoryMessage::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["channelSeq"] = channel_seq;
    out["authorType"] = author_type;
    out["authorId"] = author_id;
    out["replyTo"] = json::or_null(reply_to);
    out["content"] = content;
    out["createdAt"] = created_at;
    return out;
}

std::vector<HistoryMessage> channel_history(const db::Pool& pool, const std::string& channel_id,
                                            const std::optional<std::int64_t>& since_seq,
                                            std::int64_t limit) {
    static constexpr std::string_view COLUMNS =
        "select id, channel_seq, author_type, author_id, reply_to, content, created_at from "
        "channel_messages_cache ";
    static const std::string AFTER =
        std::string(COLUMNS) +
        "where channel_id = $1 and channel_seq > $2 and state in ('sent', 'done') "
        "order by channel_seq asc limit $3";
    static const std::string NEWEST = std::string(COLUMNS) +
                                      "where channel_id = $1 and state in ('sent', 'done') "
                                      "order by channel_seq desc limit $2";
    db::Result result =
        since_seq
            ? pool.acquire()->exec(AFTER, {db::param(channel_id), db::param(*since_seq), db::param(limit)})
            : pool.acquire()->exec(NEWEST, {db::param(channel_id), db::param(limit)});
    std::vector<HistoryMessage> messages;
    messages.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) messages.push_back(history_at(result, row));
    if (!since_seq) std::reverse(messages.begin(), messages.end());
    return messages;
}

AgentDirectoryEntry AgentDirectoryEntry::from_json(const nlohmann::json& value) {
    const json::ObjectReader reader(value, "AgentDirectoryEntry");
    AgentDirectoryEntry entry;
    entry.mention_id = reader.field<std::string>("mentionId");
    entry.project_uid = reader.field<std::string>("projectUid");
    entry.name = reader.optional<std::string>("name");
    entry.project_name = reader.optional<std::string>("projectName");
    entry.space_project_id = reader.optional<std::string>("spaceProjectId");
    entry.has_avatar = reader.field<bool>("hasAvatar");
    return entry;
}

nlohmann::ordered_json AgentDirectoryEntry::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mentionId"] = mention_id;
    out["projectUid"] = project_uid;
    out["name"] = json::or_null(name);
    out["projectName"] = json::or_null(project_name);
    out["spaceProjectId"] = json::or_null(space_project_id);
    out["hasAvatar"] = has_avatar;
    return out;
}

std::vector<AgentDirectoryEntry> agents_directory() {
    const std::string text = cloud_call_text("GET", "/channels/agents", nullptr);
    try {
        return json::records_of<AgentDirectoryEntry>(json::parse_strict(text));
    } catch (const std::exception& e) {
        throw cloud::decode_error(e);
    }
}

ChannelMessage agent_post_to_channel(const db::Pool& pool, const std::string& channel_id,
                                     const std::string& content, const std::optional<std::string>& reply_to,
                                     const std::optional<std::string>& author_id, std::int32_t chain_depth,
                                     const std::optional<std::string>& client_msg_id) {
    cloud::Json body = cloud::Json::object();
    body["content"] = content;
    body["replyTo"] = reply_to ? cloud::Json(*reply_to) : cloud::Json();
    body["agentId"] = author_id ? cloud::Json(*author_id) : cloud::Json();
    body["chainDepth"] = chain_depth;
    body["clientMsgId"] = client_msg_id ? cloud::Json(*client_msg_id) : cloud::Json();
    const cloud::JsonBody request(body);
    const CloudMessage posted =
        cloud_call<CloudMessage>("POST", "/channels/" + channel_id + "/agent-message", &request);
    try {
        upsert_channel_message(pool, posted);
    } catch (const std::exception& e) {
        log::warn(TARGET, "channels: message {} posted but not cached locally: {}", posted.id,
                  full_message(e));
    }
    return to_channel_message(posted);
}

}  // namespace pelko::cloud_channels
