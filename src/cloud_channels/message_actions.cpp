#include "cloud_channels/dm.hpp"
#include "core/record_row.hpp"
#include "util/percent.hpp"

namespace pelko::cloud_channels {

namespace {

std::string message_path(const std::string& channel_id, const std::string& message_id) {
    return "/channels/" + cloud::encode_path_segment(channel_id) + "/messages/" +
           cloud::encode_path_segment(message_id);
}

}  // namespace

std::vector<MessageReaction> reactions_for_channel(const db::Pool& pool, const std::string& channel_id) {
    // A reaction may arrive before its message; it stays out of the answer until the message is
    // cached.
    static constexpr std::string_view SQL = R"(
        select message_id, participant_id, emoji from message_reactions_cache
        where message_id in (select id from dm_messages where channel_id = $1
                             union select id from channel_messages_cache where channel_id = $1))";
    return record::read_rows<MessageReaction>(pool.acquire()->exec(SQL, {db::param(channel_id)}));
}

void react(const std::string& channel_id, const std::string& message_id, const std::string& emoji) {
    const cloud::JsonBody body(nlohmann::json{{"emoji", emoji}});
    cloud_call("POST", message_path(channel_id, message_id) + "/reactions", &body);
}

void unreact(const std::string& channel_id, const std::string& message_id, const std::string& emoji) {
    cloud_call("DELETE", message_path(channel_id, message_id) + "/reactions/" + emoji_path_segment(emoji),
               nullptr);
}

std::string emoji_path_segment(std::string_view emoji) { return percent::encode(emoji); }

void edit_message(const db::Pool& pool, const std::string& channel_id, const std::string& message_id,
                  const std::string& content) {
    const cloud::JsonBody body(nlohmann::json{{"content", content}});
    const CloudMessage edited =
        cloud_call<CloudMessage>("PATCH", message_path(channel_id, message_id), &body);
    // Both caches merge on the client message id, so the message's own row takes the edit.
    if (project_channel_cached(pool, channel_id)) {
        upsert_channel_message(pool, edited);
    } else {
        dm::upsert_message(pool, active_org(), edited);
    }
}

void delete_message(const db::Pool& pool, const std::string& channel_id, const std::string& message_id) {
    // Only the direct replies go with the message, and from either cache: deeper replies are the
    // event stream's to name.
    static constexpr std::string_view REPLIES = R"(
        select id from dm_messages where reply_to = $1
        union select id from channel_messages_cache where reply_to = $1)";
    cloud_call("DELETE", message_path(channel_id, message_id), nullptr);
    std::vector<std::string> ids{message_id};
    for (std::string& reply : db::first_column_texts(pool.acquire()->exec(REPLIES, {db::param(message_id)})))
        ids.push_back(std::move(reply));
    prune_cached_messages(pool, ids);
}

}  // namespace pelko::cloud_channels
