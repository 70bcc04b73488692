/*
 * Reads and writes the project channels on behalf of agents. History comes straight from the
 * message cache with one query, while the agent directory comes from the cloud and is not stored
 * here. A post goes to the cloud first, and the message the cloud answers, not the text that was
 * sent, is what gets cached and returned.
 */
#include <algorithm>

#include "cloud_channels/cloud_channels.hpp"
#include "cloud_channels/project_messages.hpp"
#include "core/record_row.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko::cloud_channels {

ChannelMessage to_channel_message(const CloudMessage& message) {
    // The values are matched to the fields of ChannelMessage by position alone. Many are strings,
    // so two of them swapped would still compile.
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

std::vector<HistoryMessage> channel_history(const db::Pool& pool, const std::string& channel_id,
                                            const std::optional<std::int64_t>& since_seq,
                                            std::int64_t limit) {
    static constexpr std::string_view COLUMNS =
        "select id, channel_seq, author_type, author_id, reply_to, content, created_at from "
        "channel_messages_cache ";
    // With since_seq 40 and limit 3 this takes 41, 42 and 43. A reader pages on by passing the
    // last position it got.
    static const std::string AFTER =
        std::string(COLUMNS) +
        "where channel_id = $1 and channel_seq > $2 and state in ('sent', 'done') "
        "order by channel_seq asc limit $3";
    // The descending order makes the limit keep the newest rows: with a head of 42 and limit 3 it
    // yields 42, 41, 40, which is reversed below into 40, 41, 42.
    static const std::string NEWEST = std::string(COLUMNS) +
                                      "where channel_id = $1 and state in ('sent', 'done') "
                                      "order by channel_seq desc limit $2";
    db::Result result =
        since_seq
            ? pool.acquire()->exec(AFTER, {db::param(channel_id), db::param(*since_seq), db::param(limit)})
            : pool.acquire()->exec(NEWEST, {db::param(channel_id), db::param(limit)});
    std::vector<HistoryMessage> messages = record::read_rows<HistoryMessage>(result);
    if (!since_seq) std::reverse(messages.begin(), messages.end());
    return messages;
}

std::vector<AgentDirectoryEntry> agents_directory() {
    // Called outside the try, so a failed request keeps its own error and only an unreadable
    // answer becomes a decode error.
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
    // An absent option is sent as an explicit null, so the body has the same five keys for each
    // post.
    body["replyTo"] = reply_to ? cloud::Json(*reply_to) : cloud::Json();
    body["agentId"] = author_id ? cloud::Json(*author_id) : cloud::Json();
    body["chainDepth"] = chain_depth;
    body["clientMsgId"] = client_msg_id ? cloud::Json(*client_msg_id) : cloud::Json();
    const cloud::JsonBody request(body);
    const CloudMessage posted = cloud_call<CloudMessage>(
        "POST", "/channels/" + cloud::encode_path_segment(channel_id) + "/agent-message", &request);
    return cache_posted_message(pool, posted, "message");
}

}  // namespace pelko::cloud_channels
