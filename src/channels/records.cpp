#include "agent/agent.hpp"
#include "channels/channels.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::channels {
namespace {

constexpr std::string_view TARGET = "pelko_lib::channels";

std::string time_at(const db::Result& result, int row, std::string_view column) {
    return agent::rfc3339_of_timestamp(result.text(row, column));
}

std::optional<std::string> optional_time_at(const db::Result& result, int row, std::string_view column) {
    std::optional<std::string> value = result.get(row, column);
    if (!value) return std::nullopt;
    return agent::rfc3339_of_timestamp(*value);
}

}  // namespace

nlohmann::ordered_json Channel::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["homeProjectId"] = home_project_id;
    json["type"] = type;
    json["dmKey"] = json::or_null(dm_key);
    json["title"] = json::or_null(title);
    json["systemPrompt"] = system_prompt;
    json["seq"] = seq;
    json["agentThreadId"] = json::or_null(agent_thread_id);
    json["archivedAt"] = json::or_null(archived_at);
    json["createdAt"] = created_at;
    json["updatedAt"] = updated_at;
    return json;
}

Channel Channel::from_row(const db::Result& result, int row) {
    Channel channel;
    channel.id = result.text(row, "id");
    channel.home_project_id = result.text(row, "home_project_id");
    channel.type = result.text(row, "type");
    channel.dm_key = result.get(row, "dm_key");
    channel.title = result.get(row, "title");
    channel.system_prompt = result.text(row, "system_prompt");
    channel.seq = result.int64(row, "seq");
    channel.agent_thread_id = result.get(row, "agent_thread_id");
    channel.archived_at = optional_time_at(result, row, "archived_at");
    channel.created_at = time_at(result, row, "created_at");
    channel.updated_at = time_at(result, row, "updated_at");
    return channel;
}

nlohmann::ordered_json Message::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["channelId"] = channel_id;
    json["channelSeq"] = channel_seq;
    json["authorType"] = author_type;
    json["authorId"] = author_id;
    json["replyTo"] = json::or_null(reply_to);
    json["content"] = content;
    json["state"] = state;
    json["clientMsgId"] = client_msg_id;
    json["replyCount"] = reply_count;
    json["threadLastSeq"] = json::or_null(thread_last_seq);
    json["editedAt"] = json::or_null(edited_at);
    json["createdAt"] = created_at;
    json["updatedAt"] = updated_at;
    return json;
}

namespace {

// A value that may not be NULL, moved out of the row's copy rather than copied again; a NULL
// fails with the database layer's own error.
std::string required(const db::Result& result, int row, int column) {
    std::optional<std::string> value = result.get(row, column);
    if (!value) return result.text(row, column);
    return std::move(*value);
}

// The places of the message columns in one result, looked up once for all of its rows: a
// lookup by name costs more than reading the value, and a transcript reads every row.
struct MessageColumns {
    explicit MessageColumns(const db::Result& result)
        : id(result.column("id")),
          channel_id(result.column("channel_id")),
          channel_seq(result.column("channel_seq")),
          author_type(result.column("author_type")),
          author_id(result.column("author_id")),
          reply_to(result.column("reply_to")),
          content(result.column("content")),
          state(result.column("state")),
          client_msg_id(result.column("client_msg_id")),
          reply_count(result.column("reply_count")),
          thread_last_seq(result.column("thread_last_seq")),
          edited_at(result.column("edited_at")),
          created_at(result.column("created_at")),
          updated_at(result.column("updated_at")) {}

    Message read(const db::Result& result, int row) const {
        Message message;
        message.id = required(result, row, id);
        message.channel_id = required(result, row, channel_id);
        message.channel_seq = result.int64(row, channel_seq);
        message.author_type = required(result, row, author_type);
        message.author_id = required(result, row, author_id);
        message.reply_to = result.get(row, reply_to);
        message.content = required(result, row, content);
        message.state = required(result, row, state);
        message.client_msg_id = required(result, row, client_msg_id);
        message.reply_count = static_cast<std::int32_t>(result.int64(row, reply_count));
        if (result.get(row, thread_last_seq)) message.thread_last_seq = result.int64(row, thread_last_seq);
        if (std::optional<std::string> edited = result.get(row, edited_at))
            message.edited_at = agent::rfc3339_of_timestamp(*edited);
        message.created_at = agent::rfc3339_of_timestamp(required(result, row, created_at));
        message.updated_at = agent::rfc3339_of_timestamp(required(result, row, updated_at));
        return message;
    }

    int id, channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id,
        reply_count, thread_last_seq, edited_at, created_at, updated_at;
};

}  // namespace

Message Message::from_row(const db::Result& result, int row) {
    return MessageColumns(result).read(result, row);
}

std::vector<Message> Message::from_rows(const db::Result& result) {
    const MessageColumns columns(result);
    std::vector<Message> messages;
    messages.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) messages.push_back(columns.read(result, row));
    return messages;
}

nlohmann::ordered_json Pin::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["channelId"] = channel_id;
    json["docId"] = doc_id;
    json["alwaysLoad"] = always_load;
    json["createdAt"] = created_at;
    return json;
}

Pin Pin::from_row(const db::Result& result, int row) {
    Pin pin;
    pin.channel_id = result.text(row, "channel_id");
    pin.doc_id = result.text(row, "doc_id");
    pin.always_load = result.boolean(row, "always_load");
    pin.created_at = time_at(result, row, "created_at");
    return pin;
}

nlohmann::ordered_json ChannelSummary::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["type"] = type;
    json["title"] = json::or_null(title);
    json["projectName"] = project_name;
    return json;
}

ChannelSummary ChannelSummary::from_row(const db::Result& result, int row) {
    ChannelSummary summary;
    summary.id = result.text(row, "id");
    summary.type = result.text(row, "type");
    summary.title = result.get(row, "title");
    summary.project_name = result.text(row, "project_name");
    return summary;
}

nlohmann::ordered_json FetchPage::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["messages"] = json::array_of(messages);
    json["foundOldest"] = found_oldest;
    json["foundNewest"] = found_newest;
    return json;
}

void emit_channels_changed(App& app) {
    log::best_effort(TARGET, "emit channels://changed", [&] { app.emit("channels://changed"); });
}

}  // namespace pelko::channels
