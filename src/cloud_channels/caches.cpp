#include <limits>
#include <stdexcept>
#include <string>

#include "cloud_channels/cloud_channels.hpp"
#include "core/record_row.hpp"

namespace pelko::cloud_channels {

namespace {

// The read mark a channel record implies, max(0, seq - unread), without overflowing for the
// extreme values a record may carry.
std::int64_t read_mark(std::int64_t seq, std::int64_t unread) {
    if (unread >= seq) return 0;
    const __int128 mark = static_cast<__int128>(seq) - unread;
    return mark > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                           : static_cast<std::int64_t>(mark);
}

db::Param optional_int(const std::optional<std::int64_t>& value) {
    return value ? db::param(*value) : db::Param();
}

// The columns of a ProjectChannel, the unread count computed as every reader computes it, of
// the rows within a scope ($1 its organisation, $2 its workspace or null) and `rest`.
std::string select_project_channels(std::string_view rest) {
    return std::string(
               "select id, project_uid, space_project_id, title, last_seq, last_read_seq, "
               "greatest(0, last_seq - last_read_seq) as unread, mentions, visibility from channel_cache c "
               "where c.org_id is not distinct from $1 and ($2::uuid is null or not exists (select 1 from "
               "home_projects hp where hp.channel_id = c.id and hp.workspace_id <> $2::uuid)) ") +
           std::string(rest);
}

std::vector<db::Param> scope_params(const CacheScope& scope) { return {scope.org_id, scope.workspace_id}; }

}  // namespace

void upsert_project_channel(const db::Pool& pool, const std::optional<std::string>& org_id,
                            const CloudChannel& channel) {
    static constexpr std::string_view SQL = R"(
        insert into channel_cache (id, project_uid, space_project_id, title, last_seq, last_read_seq, mentions, visibility, org_id, updated_at)
        values ($1, $2, $3, $4, $5, $6, $7, $8, $9, now())
        on conflict (id) do update set
            project_uid = coalesce(excluded.project_uid, channel_cache.project_uid),
            space_project_id = coalesce(excluded.space_project_id, channel_cache.space_project_id),
            title = coalesce(excluded.title, channel_cache.title),
            visibility = coalesce(excluded.visibility, channel_cache.visibility),
            last_seq = greatest(channel_cache.last_seq, excluded.last_seq),
            last_read_seq = greatest(channel_cache.last_read_seq, excluded.last_read_seq),
            mentions = excluded.mentions,
            updated_at = now()
        where channel_cache.org_id is not distinct from excluded.org_id)";
    pool.acquire()->exec(SQL,
                         {db::param(channel.id), channel.project_uid, channel.space_project_id, channel.title,
                          db::param(channel.seq), db::param(read_mark(channel.seq, channel.unread)),
                          db::param(channel.mentions), channel.visibility, org_id});
}

std::optional<ProjectChannel> cached_project_channel(const db::Pool& pool, const CacheScope& scope,
                                                     const std::string& channel_id) {
    static const std::string SQL = select_project_channels("and c.id = $3");
    std::vector<db::Param> params = scope_params(scope);
    params.push_back(db::param(channel_id));
    db::Result result = pool.acquire()->exec(SQL, params);
    if (result.rows() == 0) return std::nullopt;
    return record::read_row<ProjectChannel>(result, 0);
}

std::vector<ProjectChannel> cached_project_channels(const db::Pool& pool, const CacheScope& scope) {
    static const std::string SQL = select_project_channels("order by updated_at desc");
    db::Result result = pool.acquire()->exec(SQL, scope_params(scope));
    return record::read_rows<ProjectChannel>(result);
}

std::vector<ProjectChannel> list_project_channels(const db::Pool& pool, const CacheScope& scope) {
    // The cache is left as it was when the list cannot be read; channels stored before a later
    // failure stay, since every row is a disposable mirror of the cloud's.
    const CloudOrg org = require_cloud_org(scope.org_id);
    const cloud::Json listed = cloud_call("GET", "/channels?type=channel", nullptr);
    check_cloud_org(org);
    std::vector<CloudChannel> channels;
    try {
        if (!listed.is_array()) throw std::runtime_error("invalid type: expected a sequence");
        for (const cloud::Json& value : listed) channels.push_back(CloudChannel::from_json(value));
    } catch (const std::exception& e) {
        throw cloud::decode_error(e);
    }
    std::vector<std::string> ids;
    ids.reserve(channels.size());
    for (const CloudChannel& channel : channels) {
        upsert_project_channel(pool, org.org_id, channel);
        ids.push_back(channel.id);
    }
    static constexpr std::string_view PRUNE =
        R"(delete from channel_cache where org_id is not distinct from $1 and id::text != all($2::text[]))";
    pool.acquire()->exec(PRUNE, {org.org_id, db::text_array_param(ids)});
    return cached_project_channels(pool, scope);
}

void upsert_channel_message(const db::Pool& pool, const CloudMessage& message) {
    static constexpr std::string_view INSERT = R"(
        insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id, created_at, edited_at, metadata)
        values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb)
        on conflict (channel_id, client_msg_id) do update set
            content = excluded.content,
            state = excluded.state,
            channel_seq = excluded.channel_seq,
            edited_at = excluded.edited_at,
            metadata = excluded.metadata)";
    static constexpr std::string_view RAISE_HEAD =
        R"(update channel_cache set last_seq = greatest(last_seq, $2), updated_at = now() where id = $1)";
    db::Lease connection = pool.acquire();
    connection->exec(INSERT,
                     {db::param(message.id), db::param(message.channel_id), optional_int(message.channel_seq),
                      db::param(message.author_type.value_or("human")), db::param(message.author_id),
                      message.reply_to, db::param(message.content), db::param(message.state.value_or("sent")),
                      db::param(message.client_msg_id), db::param(message.created_at), message.edited_at,
                      message.metadata ? db::param(message.metadata->dump()) : db::Param()});
    connection->exec(RAISE_HEAD, {db::param(message.channel_id), optional_int(message.channel_seq)});
}

void replace_page_reactions(const db::Pool& pool, const FetchPage& page) {
    static constexpr std::string_view CLEAR =
        R"(delete from message_reactions_cache where message_id = any($1::uuid[]))";
    static constexpr std::string_view INSERT =
        R"(insert into message_reactions_cache (message_id, participant_id, emoji) select * from unnest($1::uuid[], $2::text[], $3::text[]) on conflict do nothing)";
    if (page.messages.empty()) return;
    std::vector<std::string> message_ids;
    for (const CloudMessage& message : page.messages) message_ids.push_back(message.id);
    db::Lease connection = pool.acquire();
    connection->exec(CLEAR, {db::text_array_param(message_ids)});
    if (page.reactions.empty()) return;
    std::vector<std::string> reacted, participants, emojis;
    for (const CloudReaction& reaction : page.reactions) {
        reacted.push_back(reaction.message_id);
        participants.push_back(reaction.participant_id);
        emojis.push_back(reaction.emoji);
    }
    connection->exec(INSERT, {db::text_array_param(reacted), db::text_array_param(participants),
                              db::text_array_param(emojis)});
}

}  // namespace pelko::cloud_channels
