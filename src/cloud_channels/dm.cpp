#include "cloud_channels/dm.hpp"

#include "identity/auth.hpp"

namespace pelko::cloud_channels::dm {

namespace {

std::string channel_path(const std::string& channel_id) {
    return "/channels/" + cloud::encode_path_segment(channel_id);
}

// The read mark is only ever raised, so a late or repeated write never moves it back.
void raise_read_mark(const db::Pool& pool, const std::string& channel_id, std::int64_t seq) {
    static constexpr std::string_view SQL =
        R"(update dm_channels set last_read_seq = greatest(last_read_seq, $2) where id = $1)";
    pool.acquire()->exec(SQL, {db::param(channel_id), db::param(seq)});
}

}  // namespace

DmChannel ensure_dm(const db::Pool& pool, App& app, const std::vector<std::string>& peers) {
    // As for the list: the organisation is read before the request and held to after it, so a
    // conversation received across a switch is never filed under the other organisation.
    const CloudOrg org{active_org(), auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed)};
    const cloud::JsonBody body(nlohmann::json{{"peers", peers}});
    const CloudChannel channel = cloud_call<CloudChannel>("POST", "/channels/dm", &body);
    check_cloud_org(org);
    upsert_channel(pool, *org.org_id, channel);
    seed_in_background(pool, app, channel.id);
    std::optional<DmChannel> cached = cached_channel(pool, channel.id);
    if (!cached) throw Error("dm channel vanished from cache");
    return *cached;
}

DmMessage send(const db::Pool& pool, const std::string& channel_id, const std::string& content,
               const std::string& client_msg_id, const std::optional<std::string>& reply_to) {
    const cloud::JsonBody body(nlohmann::ordered_json{
        {"clientMsgId", client_msg_id},
        {"content", content},
        {"replyTo", reply_to ? nlohmann::ordered_json(*reply_to) : nlohmann::ordered_json(nullptr)}});
    const CloudOrg org{active_org(), auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed)};
    const CloudMessage message =
        cloud_call<CloudMessage>("POST", channel_path(channel_id) + "/messages", &body);
    check_cloud_org(org);
    // The row is keyed by the client message id, so the stream's echo of this message, before or
    // after, lands on the same row; a copy without a position fails here on the column's rule.
    upsert_message(pool, *org.org_id, message);
    raise_read_mark(pool, channel_id, message.channel_seq.value_or(0));
    return DmMessage{message.id,
                     message.channel_id,
                     message.channel_seq.value_or(0),
                     message.author_id,
                     message.content,
                     message.client_msg_id,
                     message.created_at,
                     message.author_type.value_or("human"),
                     message.reply_to,
                     message.state.value_or("sent"),
                     message.edited_at};
}

void mark_read_channel(const db::Pool& pool, const std::string& channel_id, std::int64_t last_read_seq) {
    const cloud::JsonBody body(nlohmann::json{{"lastReadSeq", last_read_seq}});
    cloud_call("POST", channel_path(channel_id) + "/read", &body);
    raise_read_mark(pool, channel_id, last_read_seq);
}

void archive(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(update dm_channels set archived_seq = last_seq where id = $1)";
    pool.acquire()->exec(SQL, {db::param(channel_id)});
}

}  // namespace pelko::cloud_channels::dm
