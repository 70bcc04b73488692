#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/db.hpp"
#include "net/http_client.hpp"
#include "util/record.hpp"

namespace pelko::agent {
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// Cloud channels: the client of the cloud service's channels interface and the end of the
// channel turns that run on this machine.
namespace pelko::cloud_channels {

// The body text of a 2xx answer: the active organisation's bearer token, one resend with a
// refreshed token after 401, and "cloud {path} returned {status}: {body}" for every other
// status. No wait on 429 and no report to the cloud health.
std::string cloud_call_text(std::string_view method, std::string_view path, const cloud::JsonBody* body,
                            const http_client::CancelToken& cancel = {});

// cloud_call_text with the answer decoded as T; an answer that does not decode (an empty one
// included) fails with "error decoding response body".
template <class T = cloud::Json>
T cloud_call(std::string_view method, std::string_view path, const cloud::JsonBody* body,
             const http_client::CancelToken& cancel = {}) {
    return cloud::decode_body<T>(cloud_call_text(method, path, body, cancel));
}

// ---- Records of the channels interface, read strictly from the service's answers ----
// A listed key that is missing fails ("missing field `x`"), as does a value of another type
// (a null included, except where a field is optional); unlisted keys are skipped.

// One other participant of a direct conversation.
struct CloudPeer {
    std::string workos_user_id;
    std::optional<std::string> name;
    std::optional<std::string> email;

    static constexpr std::string_view NAME = "CloudPeer";
    static constexpr auto FIELDS = std::tuple{
        record::field("workosUserId", &CloudPeer::workos_user_id),
        record::field("name", &CloudPeer::name),
        record::field("email", &CloudPeer::email),
    };
    static CloudPeer from_json(const cloud::Json& value) { return record::read<CloudPeer>(value); }
};

// One channel with the signed-in user's read position in it.
struct CloudChannel {
    std::string id;
    std::optional<std::string> dm_key;
    std::optional<std::string> project_uid;
    // The cloud Space whose project stores the channel's files; none until it is anchored.
    std::optional<std::string> space_project_id;
    std::optional<std::string> title;
    std::int64_t seq = 0;
    std::vector<CloudPeer> peers;  // absent: empty
    std::int64_t unread = 0;
    std::int64_t mentions = 0;  // absent: 0
    std::optional<std::string> visibility;

    static constexpr std::string_view NAME = "CloudChannel";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &CloudChannel::id).uuid(),
        record::field("dmKey", &CloudChannel::dm_key),
        record::field("projectUid", &CloudChannel::project_uid),
        record::field("spaceProjectId", &CloudChannel::space_project_id),
        record::field("title", &CloudChannel::title),
        record::field("seq", &CloudChannel::seq),
        record::field("peers", &CloudChannel::peers).or_default(),
        record::field("unread", &CloudChannel::unread),
        record::field("mentions", &CloudChannel::mentions).or_default(),
        record::field("visibility", &CloudChannel::visibility),
    };
    static CloudChannel from_json(const cloud::Json& value) { return record::read<CloudChannel>(value); }
};

// One message of a channel; timestamps are the service's texts, never parsed.
struct CloudMessage {
    std::string id;
    std::string channel_id;
    std::optional<std::int64_t> channel_seq;  // none while an agent reply is working
    std::string author_id;
    std::string content;
    std::string client_msg_id;
    std::string created_at;
    std::optional<std::string> author_type;
    std::optional<std::string> state;
    std::optional<std::string> reply_to;
    std::optional<std::string> edited_at;
    std::optional<cloud::Json> metadata;

    static constexpr std::string_view NAME = "CloudMessage";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &CloudMessage::id).uuid(),
        record::field("channelId", &CloudMessage::channel_id).uuid(),
        record::field("channelSeq", &CloudMessage::channel_seq),
        record::field("authorId", &CloudMessage::author_id),
        record::field("content", &CloudMessage::content),
        record::field("clientMsgId", &CloudMessage::client_msg_id).uuid(),
        record::field("createdAt", &CloudMessage::created_at),
        record::field("authorType", &CloudMessage::author_type),
        record::field("state", &CloudMessage::state),
        record::field("replyTo", &CloudMessage::reply_to).uuid(),
        record::field("editedAt", &CloudMessage::edited_at),
        record::field("metadata", &CloudMessage::metadata),
    };
    static CloudMessage from_json(const cloud::Json& value) { return record::read<CloudMessage>(value); }
};

struct CloudReaction {
    std::string message_id;
    std::string participant_id;
    std::string emoji;

    static constexpr std::string_view NAME = "CloudReaction";
    static constexpr auto FIELDS = std::tuple{
        record::field("messageId", &CloudReaction::message_id).uuid(),
        record::field("participantId", &CloudReaction::participant_id),
        record::field("emoji", &CloudReaction::emoji),
    };
    static CloudReaction from_json(const cloud::Json& value) { return record::read<CloudReaction>(value); }
};

// A page of a channel's messages with every reaction on them.
struct FetchPage {
    std::vector<CloudMessage> messages;
    std::vector<CloudReaction> reactions;  // absent: empty

    static constexpr std::string_view NAME = "FetchPage";
    static constexpr auto FIELDS = std::tuple{
        record::field("messages", &FetchPage::messages),
        record::field("reactions", &FetchPage::reactions).or_default(),
    };
    static FetchPage from_json(const cloud::Json& value) { return record::read<FetchPage>(value); }
};

// One curated context ref of a project channel: a path inside the channel's storage project
// (the cloud form carries no project) and its kind, "doc", "folder" or "file".
struct ContextRef {
    std::string rel_path;
    std::string kind;

    // Both keys are required; other keys are skipped.
    static constexpr std::string_view NAME = "ContextRef";
    static constexpr auto FIELDS = std::tuple{
        record::field("relPath", &ContextRef::rel_path, "rel_path"),
        record::field("kind", &ContextRef::kind, "kind"),
    };
    static ContextRef from_json(const cloud::Json& value) { return record::read<ContextRef>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// A JSON array of context refs; anything else fails as a record does.
std::vector<ContextRef> context_refs_from_json(const cloud::Json& value);

// ---- Context refs of a project channel ----

// The channel's list (GET "/channels/{id}/context-refs"), in the cloud's order.
std::vector<ContextRef> get_context_refs(const std::string& channel_id);

// Replaces the channel's list with `refs` in their order (PUT "/channels/{id}/context-refs" with
// {"refs": [...]}); an empty list empties it. The answer is read as JSON and dropped.
void put_context_refs(const std::string& channel_id, const std::vector<ContextRef>& refs);

// Deletes the project channel at the cloud (DELETE "/channels/project/{id}"), taking an answer
// of 404 (already gone) or 403 (not ours to delete) as done, then drops its cache row. Any
// other failure is "could not delete the project's cloud channel: {}".
void delete_project_channel(const db::Pool& pool, const std::string& channel_id);

// ---- Whose channels: the organisation the cloud answers for ----

// The organisation of the cloud's answers: the "org_id" claim of the active organisation's
// session (none for a session scoped to no organisation), with the active-organisation
// generation it was read under.
struct CloudOrg {
    std::optional<std::string> org_id;
    std::uint64_t generation = 0;
};

// The text of a refusal to ask the cloud for another organisation than the signed-in one.
using cloud::OTHER_ORG;

// The cloud's organisation when it is `org_id`; otherwise Error OTHER_ORG, so nothing of one
// organisation is asked for with another's session or stored under another. A session that
// cannot be read fails with its own error.
CloudOrg require_cloud_org(const std::optional<std::string>& org_id);
// Throws Error OTHER_ORG when the active organisation changed since `org` was read: answers
// received meanwhile may be another organisation's.
void check_cloud_org(const CloudOrg& org);

// The identity provider's id of the workspace's organisation; none for a workspace without
// one. An unknown workspace fails with "workspace not found: {id}".
std::optional<std::string> workspace_org_id(const db::Pool& pool, const std::string& workspace_id);

// require_cloud_org for the organisation of the home project's workspace, before anything of
// the home project goes to the cloud; an unknown home project fails with "home project not
// found: {id}".
CloudOrg require_cloud_org_of_home_project(const db::Pool& pool, const std::string& home_project_id);

// The cached channels a caller may reach: those cached for its organisation (none: for a
// session scoped to no organisation) and, when a workspace is named, none bound to a home
// project of another workspace.
struct CacheScope {
    std::optional<std::string> org_id;
    std::optional<std::string> workspace_id;
};

// The scope of a session acting in the workspace: its organisation and the workspace itself.
CacheScope workspace_scope(const db::Pool& pool, const std::string& workspace_id);

// ---- The local cache of the project channels ----

// One channel_cache row; `unread` is computed when read, never stored.
struct ProjectChannel {
    std::string id;
    std::optional<std::string> project_uid;
    std::optional<std::string> space_project_id;
    std::optional<std::string> title;
    std::int64_t last_seq = 0;
    std::int64_t last_read_seq = 0;
    std::int64_t unread = 0;
    std::int64_t mentions = 0;
    std::optional<std::string> visibility;

    static constexpr auto FIELDS = std::tuple{
        record::column("id", &ProjectChannel::id),
        record::column("project_uid", &ProjectChannel::project_uid),
        record::column("space_project_id", &ProjectChannel::space_project_id),
        record::column("title", &ProjectChannel::title),
        record::column("last_seq", &ProjectChannel::last_seq),
        record::column("last_read_seq", &ProjectChannel::last_read_seq),
        record::column("unread", &ProjectChannel::unread),
        record::column("mentions", &ProjectChannel::mentions),
        record::column("visibility", &ProjectChannel::visibility),
    };
};

// Stores a cloud project channel under the organisation. A stored channel keeps what a sparser
// record leaves null, keeps the greater head and read mark, and takes the new mention count
// whatever it is; a row cached for another organisation is left as it is.
void upsert_project_channel(const db::Pool& pool, const std::optional<std::string>& org_id,
                            const CloudChannel& channel);

// The cached row of the channel within the scope, or none.
std::optional<ProjectChannel> cached_project_channel(const db::Pool& pool, const CacheScope& scope,
                                                     const std::string& channel_id);

// Every cached project channel of the scope, most recently updated first.
std::vector<ProjectChannel> cached_project_channels(const db::Pool& pool, const CacheScope& scope);

// Refreshes the scope organisation's cache from the cloud's channel list (GET
// "/channels?type=channel"): each listed channel is stored in the order received, every channel
// cached for the organisation that the list no longer holds is dropped with its messages, and
// the scope's cache is answered. Another organisation's rows are never touched: with another
// organisation signed in, or one switched to during the request, it fails with OTHER_ORG before
// storing anything. A list that cannot be read leaves the cache as it was; the first failed
// store ends the refresh with the channels before it kept.
std::vector<ProjectChannel> list_project_channels(const db::Pool& pool, const CacheScope& scope);

// Stores a message of a cached project channel by its (channel, client message id) key, so
// every arrival of one send lands on one row, then raises the channel's head to it. A message
// of a channel without a cache row fails on the reference.
void upsert_channel_message(const db::Pool& pool, const CloudMessage& message);

// Makes the cached reactions of the page's messages those of the page; a page without
// messages changes nothing.
void replace_page_reactions(const db::Pool& pool, const FetchPage& page);

// Caches the newest 50 messages of the channel with their reactions.
void seed_recent_channel(const db::Pool& pool, const std::string& channel_id);

// Asks the cloud for the project channel of the identity (POST "/channels/project"), caches
// it under the organisation and seeds it and answers the cached row; "project channel vanished
// from cache" when the row is gone. Nothing is undone when a later step fails; a switch of the
// active organisation during the requests fails with OTHER_ORG before the channel is stored.
ProjectChannel ensure_project_channel(const db::Pool& pool, const CloudOrg& org,
                                      const std::string& project_uid, const std::string& name,
                                      const std::string& visibility);

// The same for a home project, then binds the home project to the channel and mirrors the
// channel's Space when it has no local project yet. The cloud is asked only for the home
// project's own organisation (else OTHER_ORG). A failed mirror is only a warning on standard
// error; the first failure of any other step is thrown.
ProjectChannel ensure_project_channel_for_home(const db::Pool& pool, const std::string& home_project_id);

// Binds the home project to the cloud channel. With a channel project uid that is not blank
// (trimmed), another home project holding the channel under a different uid gives it up first
// (a warning names it), and afterwards the home project takes that uid unless another home
// project already has it; a failed take-over is ignored. The release and the bind throw their
// database errors, a bind the channel's unique index refuses among them.
void bind_channel(const db::Pool& pool, const std::string& home_project_id, const std::string& channel_id,
                  const std::optional<std::string>& channel_project_uid);

// Mirrors the channel's Space in the workspace when its id is a UUID and no local project has
// it. A failure is only "warning: materialize space for {label} failed: {chain}" on standard
// error.
void mirror_channel_space(const db::Pool& pool, const std::string& workspace_id,
                          const ProjectChannel& channel, std::string_view label);

// ---- What the agents of this machine read from and post to the project channels ----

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

    // A none written as null.
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ChannelMessage::id),
        record::field("channelId", &ChannelMessage::channel_id),
        record::field("channelSeq", &ChannelMessage::channel_seq),
        record::field("authorType", &ChannelMessage::author_type),
        record::field("authorId", &ChannelMessage::author_id),
        record::field("replyTo", &ChannelMessage::reply_to),
        record::field("content", &ChannelMessage::content),
        record::field("state", &ChannelMessage::state),
        record::field("clientMsgId", &ChannelMessage::client_msg_id),
        record::field("createdAt", &ChannelMessage::created_at),
        record::field("editedAt", &ChannelMessage::edited_at),
        record::field("metadata", &ChannelMessage::metadata),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    // The columns are those of channel_messages_cache; the time is its stored text.
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &HistoryMessage::id, "id"),
        record::field("channelSeq", &HistoryMessage::channel_seq, "channel_seq"),
        record::field("authorType", &HistoryMessage::author_type, "author_type"),
        record::field("authorId", &HistoryMessage::author_id, "author_id"),
        record::field("replyTo", &HistoryMessage::reply_to, "reply_to"),
        record::field("content", &HistoryMessage::content, "content"),
        record::field("createdAt", &HistoryMessage::created_at, "created_at"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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
    static constexpr std::string_view NAME = "AgentDirectoryEntry";
    static constexpr auto FIELDS = std::tuple{
        record::field("mentionId", &AgentDirectoryEntry::mention_id),
        record::field("projectUid", &AgentDirectoryEntry::project_uid),
        record::field("name", &AgentDirectoryEntry::name),
        record::field("projectName", &AgentDirectoryEntry::project_name),
        record::field("spaceProjectId", &AgentDirectoryEntry::space_project_id),
        record::field("hasAvatar", &AgentDirectoryEntry::has_avatar),
    };
    static AgentDirectoryEntry from_json(const nlohmann::json& value) {
        return record::read<AgentDirectoryEntry>(value);
    }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/channels/agents": the organisation's addressable agents in the cloud's order.
std::vector<AgentDirectoryEntry> agents_directory();

// Posts into a project channel as an agent (POST "/channels/{id}/agent-message") and caches the
// cloud's copy. A copy that cannot be cached is only a warning: the post is made.
ChannelMessage agent_post_to_channel(const db::Pool& pool, const std::string& channel_id,
                                     const std::string& content, const std::optional<std::string>& reply_to,
                                     const std::optional<std::string>& author_id, std::int32_t chain_depth,
                                     const std::optional<std::string>& client_msg_id);

// The final state of a channel turn.
enum class TurnState { Done, Failed };

// Reports the end of a turn with its reply's final content: up to three attempts, 500 ms
// times the attempt number apart (on clock::current()), and none after a refusal (a 4xx).
// Throws the last attempt's error.
void finish_turn(const std::string& turn_id, TurnState state, const std::string& content);

// The interval of a cloud turn's heartbeat.
inline constexpr std::chrono::seconds TURN_HEARTBEAT_INTERVAL{30};

// The pump's hooks of a thread that runs a cloud channel turn: while the session lives, an
// empty post to the turn's heartbeat route every interval (on the options' clock); each
// completed agent message goes out as the turn's delta, and the turn's end, its error or the
// session's end finishes the turn with the last message, announcing "channels://changed". A
// turn that ends well asks for a sync of the thread's project. Failures are logged.
agent::PumpSinks turn_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                           const agent::SinkOptions& options);

}  // namespace pelko::cloud_channels
