/*
 * Mirrors the cloud's channels, messages, reactions and stream position in PostgreSQL and reads
 * them back as records. The list functions fetch from the cloud, check that the organisation still
 * holds, upsert what came and answer from the cache. The same upserts serve the event stream, so a
 * record may arrive twice or late, and their conflict clauses decide what a stored row keeps.
 * Project channels and direct conversations have separate tables for channels and messages but
 * share the one for reactions.
 */
#include <limits>
#include <string>
#include <thread>

#include "cloud_channels/cloud_channels.hpp"
#include "core/record_row.hpp"
#include "identity/auth.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"

namespace pelko::cloud_channels {

namespace {

// The read mark a channel record implies, max(0, seq - unread), without overflowing for the
// extreme values a record may carry.
std::int64_t read_mark(std::int64_t seq, std::int64_t unread) {
    // This return leaves only positive differences for the subtraction below: seq 10 with unread 3
    // gives 7, while seq 3 with unread 10 gives 0.
    if (unread >= seq) return 0;
    // A negative unread count can push the difference past 64 bits: the largest seq with unread -1
    // is already one too many. So the subtraction runs in 128 bits and the result is capped.
    const __int128 mark = static_cast<__int128>(seq) - unread;
    return mark > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                           : static_cast<std::int64_t>(mark);
}

// An absent position has to reach the database as null: the conflict clause of
// upsert_channel_message tests for it, and greatest passes over it when the head is raised.
db::Param optional_int(const std::optional<std::int64_t>& value) {
    return value ? db::param(*value) : db::Param();
}

// Cached text as the database can hold it: PostgreSQL keeps no NUL in text or jsonb.
db::Param text(std::string_view value) { return db::param(unicode::replace_nul(value)); }
db::Param optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : db::Param();
}

// NULs are taken out of the value before it is dumped, because the dump would write them as an
// escape sequence that jsonb refuses too.
db::Param json_param(const std::optional<cloud::Json>& value) {
    return value ? db::param(json::without_nul(*value).dump()) : db::Param();
}

// Gives one text for each text taken, in the same order, so the result still lines up with the
// other arrays that replace_page_reactions unnests beside it.
std::vector<std::string> without_nul(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string& item : texts) out.push_back(unicode::replace_nul(item));
    return out;
}

// The columns of a ProjectChannel, the unread count computed as every reader computes it, of
// the rows within a scope ($1 its organisation, $2 its workspace or null) and `rest`.
std::string select_project_channels(std::string_view rest) {
    // "is not distinct from" lets a null organisation match the rows stored without one, where "="
    // would match nothing. The workspace only excludes: a channel drops out when a home_projects
    // row ties it to another workspace, and one that no such row mentions stays visible.
    return std::string(
               "select id, project_uid, space_project_id, title, last_seq, last_read_seq, "
               "greatest(0, last_seq - last_read_seq) as unread, mentions, visibility from channel_cache c "
               "where c.org_id is not distinct from $1 and ($2::uuid is null or not exists (select 1 from "
               "home_projects hp where hp.channel_id = c.id and hp.workspace_id <> $2::uuid)) ") +
           std::string(rest);
}

// The order is fixed by the placeholders of select_project_channels: organisation first, workspace
// second. Further parameters of a query are appended after these and start at $3.
std::vector<db::Param> scope_params(const CacheScope& scope) { return {scope.org_id, scope.workspace_id}; }

}  // namespace

// Merges a channel record into its row. Descriptive columns keep their stored value when the
// record has none, and both positions only rise: a row at head 12 and read mark 9 that meets a
// record with seq 10 and unread 3, thus read mark 7, stays at 12 and 9. The mention count is
// replaced as it comes. A row stored under another organisation is left untouched by the final
// condition, without an error.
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
    pool.acquire()->exec(SQL, {db::param(channel.id), optional_text(channel.project_uid),
                               optional_text(channel.space_project_id), optional_text(channel.title),
                               db::param(channel.seq), db::param(read_mark(channel.seq, channel.unread)),
                               db::param(channel.mentions), optional_text(channel.visibility), org_id});
}

// Answers none both for a channel that is not cached and for one that is cached outside the scope,
// so a caller cannot tell the two apart.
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
    // The whole list is decoded before the first write, so a failed request or an unreadable
    // answer leaves through an exception with the cache unchanged.
    const std::vector<CloudChannel> channels =
        cloud_call<std::vector<CloudChannel>>("GET", "/channels?type=channel", nullptr);
    // Has to stay between the request and the first upsert: if it throws, nothing of the answer
    // has been stored yet.
    check_cloud_org(org);
    std::vector<std::string> ids;
    ids.reserve(channels.size());
    for (const CloudChannel& channel : channels) {
        upsert_project_channel(pool, org.org_id, channel);
        ids.push_back(channel.id);
    }
    // Deletes the organisation's channels that the answer did not name. An empty answer therefore
    // clears them all, since "<> all" of an empty array is true for each row. The workspace plays
    // no part, because the request was not narrowed to one.
    static constexpr std::string_view PRUNE =
        R"(delete from channel_cache where org_id is not distinct from $1 and id::text != all($2::text[]))";
    pool.acquire()->exec(PRUNE, {org.org_id, db::text_array_param(ids)});
    // The upserts covered the whole organisation, and the workspace of the scope is applied only
    // in this read.
    return cached_project_channels(pool, scope);
}

// Stores a message under its channel and client message id, so the copies of one send that arrive
// by different ways meet in one row. On such a meeting only content, state, position, edit time
// and metadata change; the id, author, reply target and creation time of the first arrival stay.
void upsert_channel_message(const db::Pool& pool, const CloudMessage& message) {
    // A stale arrival changes nothing of a stored row, whatever order the arrivals of one send
    // take: without a position where the row has one, or without an edit time where it has one.
    static constexpr std::string_view INSERT = R"(
        insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id, created_at, edited_at, metadata)
        values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb)
        on conflict (channel_id, client_msg_id) do update set
            content = excluded.content,
            state = excluded.state,
            channel_seq = excluded.channel_seq,
            edited_at = excluded.edited_at,
            metadata = excluded.metadata
        where not ((excluded.channel_seq is null and channel_messages_cache.channel_seq is not null)
                   or (excluded.edited_at is null and channel_messages_cache.edited_at is not null)))";
    static constexpr std::string_view RAISE_HEAD =
        R"(update channel_cache set last_seq = greatest(last_seq, $2), updated_at = now() where id = $1)";
    // One lease serves both statements, so the call holds a single connection of the pool instead
    // of acquiring a second one.
    db::Lease connection = pool.acquire();
    connection->exec(
        INSERT,
        {db::param(message.id), db::param(message.channel_id), optional_int(message.channel_seq),
         text(message.author_type.value_or("human")), text(message.author_id), message.reply_to,
         text(message.content), text(message.state.value_or("sent")), db::param(message.client_msg_id),
         text(message.created_at), optional_text(message.edited_at), json_param(message.metadata)});
    // Runs even when the insert changed nothing. PostgreSQL's greatest ignores nulls, so a message
    // without a position leaves last_seq alone: 12 and null give 12. The new updated_at still
    // moves the channel to the front of cached_project_channels.
    connection->exec(RAISE_HEAD, {db::param(message.channel_id), optional_int(message.channel_seq)});
}

// Messages that have no position yet come after all those that have one.
std::vector<ChannelMessage> cached_channel_messages(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(
        select id, channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id, created_at, edited_at, metadata
        from channel_messages_cache where channel_id = $1 order by channel_seq asc nulls last)";
    return record::read_rows<ChannelMessage>(pool.acquire()->exec(SQL, {db::param(channel_id)}));
}

// Looks the id up in the whole cache, whatever organisation the row belongs to. A caller that must
// stay within one, as the event stream does, has to check that separately.
bool project_channel_cached(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(select 1 from channel_cache where id = $1)";
    return pool.acquire()->exec(SQL, {db::param(channel_id)}).rows() > 0;
}

// Removes messages together with their reactions. The ids do not say which kind of channel they
// come from, so each one is tried in both message tables, and an id found in neither is simply no
// match. The casts need well-formed UUIDs: a single malformed id fails the statement for the whole
// list.
void prune_cached_messages(const db::Pool& pool, const std::vector<std::string>& message_ids) {
    // With nothing to delete, no connection is taken from the pool.
    if (message_ids.empty()) return;
    static constexpr std::string_view REACTIONS =
        R"(delete from message_reactions_cache where message_id = any($1::uuid[]))";
    static constexpr std::string_view DMS = R"(delete from dm_messages where id = any($1::uuid[]))";
    static constexpr std::string_view CHANNELS =
        R"(delete from channel_messages_cache where id = any($1::uuid[]))";
    db::Lease connection = pool.acquire();
    const db::Param ids = db::text_array_param(message_ids);
    connection->exec(REACTIONS, {ids});
    connection->exec(DMS, {ids});
    connection->exec(CHANNELS, {ids});
}

// Answers 0 when the organisation has no row yet and also when the read fails, so a caller cannot
// tell the two apart.
std::int64_t last_event_seq(const db::Pool& pool, const std::string& org_id) {
    static constexpr std::string_view SQL = R"(select last_event_seq from dm_sync where org_id = $1)";
    try {
        db::Result result = pool.acquire()->exec(SQL, {text(org_id)});
        return result.rows() == 0 ? 0 : result.int64(0, 0);
    } catch (const std::exception&) {
        // The stream then resumes from its start, which the idempotent upserts make harmless.
        return 0;
    }
}

// Stores the number as given, without comparing it to the old one. apply_event calls this last, so
// an event whose handling throws does not move the position past itself. The key goes through the
// same NUL replacement as in last_event_seq, or the row would not be found again.
void set_last_event_seq(const db::Pool& pool, const std::string& org_id, std::int64_t seq) {
    static constexpr std::string_view SQL = R"(
        insert into dm_sync (org_id, last_event_seq) values ($1, $2)
        on conflict (org_id) do update set last_event_seq = excluded.last_event_seq)";
    pool.acquire()->exec(SQL, {text(org_id), db::param(seq)});
}

// Makes the cached reactions of the page's messages equal to those the page carries. Reactions of
// messages outside the page are not cleared.
void replace_page_reactions(const db::Pool& pool, const FetchPage& page) {
    static constexpr std::string_view CLEAR =
        R"(delete from message_reactions_cache where message_id = any($1::uuid[]))";
    static constexpr std::string_view INSERT =
        R"(insert into message_reactions_cache (message_id, participant_id, emoji) select * from unnest($1::uuid[], $2::text[], $3::text[]) on conflict do nothing)";
    if (page.messages.empty()) return;
    std::vector<std::string> message_ids;
    for (const CloudMessage& message : page.messages) message_ids.push_back(message.id);
    db::Lease connection = pool.acquire();
    // Clears before the check for an empty reaction list, so a message whose last reaction was
    // withdrawn in the cloud loses it here too.
    connection->exec(CLEAR, {db::text_array_param(message_ids)});
    if (page.reactions.empty()) return;
    // Three parallel arrays, filled together in one loop: unnest joins them by index into rows and
    // would pad a shorter one with nulls. A reaction listed twice is absorbed by "on conflict do
    // nothing".
    std::vector<std::string> reacted, participants, emojis;
    for (const CloudReaction& reaction : page.reactions) {
        reacted.push_back(reaction.message_id);
        participants.push_back(reaction.participant_id);
        emojis.push_back(reaction.emoji);
    }
    connection->exec(INSERT, {db::text_array_param(reacted), db::text_array_param(without_nul(participants)),
                              db::text_array_param(without_nul(emojis))});
}

// The order by all three columns gives the same sequence for the same reactions on each read. An
// empty id list matches nothing and answers an empty vector.
std::vector<MessageReaction> cached_reactions(const db::Pool& pool,
                                              const std::vector<std::string>& message_ids) {
    static constexpr std::string_view SQL = R"(
        select message_id, participant_id, emoji from message_reactions_cache where message_id = any($1::uuid[])
        order by message_id, participant_id, emoji)";
    return record::read_rows<MessageReaction>(pool.acquire()->exec(SQL, {db::text_array_param(message_ids)}));
}

namespace dm {
namespace {

// The columns of a DmChannel, the unread count computed as every reader computes it.
std::string select_dm_channels(std::string_view rest) {
    return "select id, dm_key, peers, last_seq, last_read_seq, greatest(0, last_seq - last_read_seq) as "
           "unread, "
           "updated_at from dm_channels " +
           std::string(rest);
}

// Builds the text that upsert_channel casts to jsonb. Each string is freed of NULs before it is
// serialised, an absent name or email stays absent, and no peers at all give an empty array rather
// than null, which the length tests of that statement rely on.
std::string peers_json(const std::vector<CloudPeer>& peers) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const CloudPeer& peer : peers) {
        const auto clean = [](const std::optional<std::string>& value) -> std::optional<std::string> {
            if (!value) return std::nullopt;
            return unicode::replace_nul(*value);
        };
        array.push_back(
            DmPeer{unicode::replace_nul(peer.workos_user_id), clean(peer.name), clean(peer.email)}.to_json());
    }
    return array.dump();
}

}  // namespace

// Merges a conversation record into its row, with positions that only rise. For the peers, a
// stored list with names survives a record that carries bare ids, but the same bare ids are taken
// when the stored list is empty, and an empty incoming list never replaces a filled one.
void upsert_channel(const db::Pool& pool, const std::string& org_id, const CloudChannel& channel) {
    // The new peers win when they name someone or nothing is stored, so a record that knows only
    // ids leaves a richer list alone.
    static constexpr std::string_view SQL = R"(
        insert into dm_channels (id, org_id, dm_key, peers, last_seq, last_read_seq, updated_at)
        values ($1, $2, $3, $4::jsonb, $5, $6, now())
        on conflict (id) do update set
            dm_key = excluded.dm_key,
            peers = case
                when jsonb_array_length(excluded.peers) > 0
                     and (jsonb_path_exists(excluded.peers, '$[*] ? (@.name != null || @.email != null)')
                          or jsonb_array_length(dm_channels.peers) = 0)
                then excluded.peers else dm_channels.peers end,
            last_seq = greatest(dm_channels.last_seq, excluded.last_seq),
            last_read_seq = greatest(dm_channels.last_read_seq, excluded.last_read_seq),
            updated_at = now())";
    pool.acquire()->exec(SQL, {db::param(channel.id), text(org_id), optional_text(channel.dm_key),
                               db::param(peers_json(channel.peers)), db::param(channel.seq),
                               db::param(read_mark(channel.seq, channel.unread))});
}

std::optional<DmChannel> cached_channel(const db::Pool& pool, const std::string& channel_id) {
    static const std::string SQL = select_dm_channels("where id = $1");
    db::Result result = pool.acquire()->exec(SQL, {db::param(channel_id)});
    if (result.rows() == 0) return std::nullopt;
    return record::read_row<DmChannel>(result, 0);
}

bool channel_cached(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(select 1 from dm_channels where id = $1)";
    return pool.acquire()->exec(SQL, {db::param(channel_id)}).rows() > 0;
}

// An archived conversation stays out of the list until something newer arrives: archived at
// position 20 it is hidden while last_seq is 20 and shows again at 21. One that was never archived
// has a null archived_seq and is always listed.
std::vector<DmChannel> cached_channels_for(const db::Pool& pool, const std::string& org_id) {
    static const std::string SQL = select_dm_channels(
        "where org_id = $1 and (archived_seq is null or last_seq > archived_seq) order by updated_at desc");
    return record::read_rows<DmChannel>(pool.acquire()->exec(SQL, {text(org_id)}));
}

std::vector<DmChannel> cached_channels(const db::Pool& pool) {
    return cached_channels_for(pool, active_org());
}

std::vector<DmChannel> list_dms(const db::Pool& pool) {
    // The organisation is read before the request and held to after it: a list received while
    // another organisation was switched to is no list of the one it would be stored under.
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
    const std::string org_id = active_org();
    const std::vector<CloudChannel> channels =
        cloud_call<std::vector<CloudChannel>>("GET", "/channels?type=dm", nullptr);
    // Comes before the first upsert, so that when it throws, none of the received conversations
    // has been written.
    check_cloud_org(CloudOrg{org_id, generation});
    // Conversations missing from the answer are not deleted here, unlike in list_project_channels.
    for (const CloudChannel& channel : channels) upsert_channel(pool, org_id, channel);
    return cached_channels(pool);
}

// Counterpart of upsert_channel_message for direct conversations. A repeated arrival may change
// state, content and edit time, but channel_seq is not among the updated columns. An arrival
// without an edit time is ignored once the row has one, while an edit does overwrite an unedited
// row.
void upsert_message(const db::Pool& pool, const std::string& org_id, const CloudMessage& message) {
    // The position a row has is kept; a replayed original after its edit changes nothing.
    static constexpr std::string_view INSERT = R"(
        insert into dm_messages (id, org_id, channel_id, channel_seq, author_id, content, client_msg_id, created_at, author_type, reply_to, state, edited_at)
        values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
        on conflict (channel_id, client_msg_id) do update set
            state = excluded.state,
            content = excluded.content,
            edited_at = excluded.edited_at
        where not (excluded.edited_at is null and dm_messages.edited_at is not null))";
    static constexpr std::string_view RAISE_HEAD =
        R"(update dm_channels set last_seq = greatest(last_seq, $2), updated_at = now() where id = $1)";
    db::Lease connection = pool.acquire();
    connection->exec(INSERT,
                     {db::param(message.id), text(org_id), db::param(message.channel_id),
                      optional_int(message.channel_seq), text(message.author_id), text(message.content),
                      db::param(message.client_msg_id), text(message.created_at),
                      text(message.author_type.value_or("human")), message.reply_to,
                      text(message.state.value_or("sent")), optional_text(message.edited_at)});
    // Keeps last_seq at or above the position of each message stored, which messages() compares
    // with the highest cached one. A null position leaves it as it is.
    connection->exec(RAISE_HEAD, {db::param(message.channel_id), optional_int(message.channel_seq)});
}

std::vector<DmMessage> cached_messages(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(
        select id, channel_id, channel_seq, author_id, content, client_msg_id, created_at, author_type, reply_to, state, edited_at
        from dm_messages where channel_id = $1 order by channel_seq asc)";
    return record::read_rows<DmMessage>(pool.acquire()->exec(SQL, {db::param(channel_id)}));
}

// Fetches up to 50 messages before the newest anchor and stores them with their reactions.
// Failures of the request or the database reach the caller, and messages stored before a failure
// stay, which a repeated call copes with because the upserts can be run again.
void seed_recent(const db::Pool& pool, const std::string& org_id, const std::string& channel_id) {
    const FetchPage page = cloud_call<FetchPage>(
        "GET", "/channels/" + cloud::encode_path_segment(channel_id) + "/messages?anchor=newest&numBefore=50",
        nullptr);
    for (const CloudMessage& message : page.messages) upsert_message(pool, org_id, message);
    replace_page_reactions(pool, page);
}

// Body of the background thread. The organisation is looked up inside the try as well, because an
// exception that left a detached thread would end the process. The event is sent only after a
// successful seeding.
void seed_and_announce(const db::Pool& pool, App& app, const std::string& channel_id) {
    try {
        seed_recent(pool, active_org(), channel_id);
    } catch (const std::exception&) {
        // Nobody waits for the seeding: the next read of the conversation tries again.
        return;
    }
    // A front end that cannot be told reads the conversation anew when it is shown.
    emit_dm_changed(app);
}

// Returns without waiting for the fetch. The pool handle and the id are copied into the thread,
// but the app is held by reference and nobody joins the thread, so the app must outlive it.
void seed_in_background(const db::Pool& pool, App& app, const std::string& channel_id) {
    std::thread([pool, &app, channel_id] { seed_and_announce(pool, app, channel_id); }).detach();
}

// Answers the conversation from the cache, after comparing the channel's last_seq with the highest
// cached position. A channel that is not cached has no head to compare, so it is read without any
// request.
std::vector<DmMessage> messages(const db::Pool& pool, App& app, const std::string& channel_id) {
    static constexpr std::string_view HIGHEST =
        R"(select max(channel_seq) from dm_messages where channel_id = $1)";
    if (const std::optional<DmChannel> channel = cached_channel(pool, channel_id)) {
        db::Result highest = pool.acquire()->exec(HIGHEST, {db::param(channel_id)});
        // max over no rows still yields one row holding null, so reading row 0 is valid and an
        // absent value means that no position is cached.
        const std::optional<std::string> cached = highest.get(0, 0);
        const std::int64_t head = cached ? highest.int64(0, 0) : 0;
        // With last_seq 42 and messages cached up to 40, this answer ends at 40 and the rest is
        // fetched in the background. With last_seq 0 and nothing cached, 0 > 0 is false and no
        // request is made.
        if (channel->last_seq > head) {
            if (!cached) {
                // With nothing cached an empty answer would show a conversation that has
                // messages as one without, so a fetch that fails fails the read.
                seed_recent(pool, active_org(), channel_id);
            } else {
                // The cached part is shown at once, and the change event sent after the seeding is
                // what tells the front end to read again.
                seed_in_background(pool, app, channel_id);
            }
        }
    }
    // Read after the branch above, so messages seeded in the foreground are already part of the
    // answer.
    return cached_messages(pool, channel_id);
}

}  // namespace dm

}  // namespace pelko::cloud_channels
