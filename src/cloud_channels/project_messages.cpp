/*
 * Posts messages and read marks to the cloud first and touches the cache only once the cloud has
 * accepted. The paths differ in what a failed cache write means: send_to_channel and
 * mark_read_channel throw it, post_system_note goes through cache_posted_message, which reduces it
 * to a warning, and post_transcript_line leaves the cache alone.
 */
#include "cloud_channels/project_messages.hpp"

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace pelko::cloud_channels {

namespace {

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";

std::string messages_path(const std::string& channel_id) {
    return "/channels/" + cloud::encode_path_segment(channel_id) + "/messages";
}

}  // namespace

std::optional<std::string> bound_channel_id(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(R"(select channel_id from home_projects where id = $1)",
                                             {db::param(home_project_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.get(0, 0);
}

std::string channel_id_for_home(const db::Pool& pool, const std::string& home_project_id) {
    // A stored binding spares the request. For an unbound home project the ensure stores one, so
    // the next call ends here.
    if (std::optional<std::string> bound = bound_channel_id(pool, home_project_id)) return *bound;
    return ensure_project_channel_for_home(pool, home_project_id).id;
}

ChannelMessage send_to_channel(const db::Pool& pool, const std::string& channel_id,
                               const std::string& content, const std::string& client_msg_id,
                               const std::optional<std::string>& reply_to) {
    // The ordered type keeps the keys as inserted, where nlohmann::json would sort them by name.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["clientMsgId"] = client_msg_id;
    body["content"] = content;
    // A default-constructed JSON value is null, so the key is present even without a thread root.
    body["replyTo"] = reply_to ? nlohmann::ordered_json(*reply_to) : nlohmann::ordered_json();
    const cloud::JsonBody request(body);
    const CloudMessage sent = cloud_call<CloudMessage>("POST", messages_path(channel_id), &request);
    // Cached before the mark is raised: if this throws, the read mark does not move past a message
    // the cache lacks.
    upsert_channel_message(pool, sent);
    // The user has read what they wrote; the cloud keeps its own read mark of the sender.
    static constexpr std::string_view READ_OWN =
        R"(update channel_cache set last_read_seq = greatest(last_read_seq, $2) where id = $1)";
    // PostgreSQL's greatest ignores nulls, so a message without a sequence number leaves the mark
    // alone. A mark of 12 stays 12 for a message numbered 10 and becomes 15 for one numbered 15.
    pool.acquire()->exec(
        READ_OWN, {db::param(channel_id), sent.channel_seq ? db::param(*sent.channel_seq) : db::Param()});
    return to_channel_message(sent);
}

void mark_read_channel(const db::Pool& pool, const std::string& channel_id, std::int64_t last_read_seq) {
    const cloud::JsonBody request(nlohmann::json{{"lastReadSeq", last_read_seq}});
    cloud_call("POST", "/channels/" + cloud::encode_path_segment(channel_id) + "/read", &request);
    static constexpr std::string_view READ =
        R"(update channel_cache set last_read_seq = greatest(last_read_seq, $2), mentions = 0 where id = $1)";
    // The mark never moves back, but the mentions are cleared regardless: with 20 cached, a call
    // with 15 keeps 20 and still sets the mentions to 0.
    pool.acquire()->exec(READ, {db::param(channel_id), db::param(last_read_seq)});
}

ChannelMessage cache_posted_message(const db::Pool& pool, const CloudMessage& posted, std::string_view kind) {
    try {
        upsert_channel_message(pool, posted);
    } catch (const std::exception& e) {
        // The cloud holds the message; its message event fills the cache later.
        log::warn(TARGET, "channels: {} {} posted but not cached locally: {}", kind, posted.id,
                  full_message(e));
    }
    // Built from the cloud's copy and not read back from the cache, so the answer is the same
    // whether or not caching worked.
    return to_channel_message(posted);
}

ChannelMessage post_system_note(const db::Pool& pool, const std::string& channel_id,
                                const std::string& text) {
    const cloud::JsonBody request(nlohmann::json{{"content", text}});
    const CloudMessage posted = cloud_call<CloudMessage>(
        "POST", "/channels/" + cloud::encode_path_segment(channel_id) + "/system-note", &request);
    // The kind serves only to name the message in the warning.
    return cache_posted_message(pool, posted, "system note");
}

void post_transcript_line(const std::string& text, const std::string& spoke_at, const std::string& channel_id,
                          const std::string& root_message_id) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // A new id for every line: the worker never posts a line twice, and a second post of the
    // same words is a second line.
    body["clientMsgId"] = uuid::random_v4();
    body["content"] = text;
    body["replyTo"] = root_message_id;
    // A list of pairs that each begin with a string becomes a JSON object, so the metadata is sent
    // with two named keys and not as nested arrays.
    body["metadata"] = nlohmann::ordered_json{{"transcript", true}, {"spokeAt", spoke_at}};
    const cloud::JsonBody request(body);
    // The answer must be a message; the line itself reaches the cache through the event stream.
    cloud_call<CloudMessage>("POST", messages_path(channel_id), &request);
}

}  // namespace pelko::cloud_channels
