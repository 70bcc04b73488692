#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/record.hpp"
#include "util/sse.hpp"

namespace pelko::ipc {
class Registry;
}  // namespace pelko::ipc

namespace pelko::agent {
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// Cloud channels: the client of the cloud service's channels interface and the end of the
// channel turns that run on this machine.
namespace pelko::cloud_channels {

// The failure of a call that the service answered, with a status outside 2xx, so that a caller
// can tell a refusal from an outage by the status rather than by the words of its body.
// Its verdict is the answer's, as every outside request's is.
class AnswerError : public http_client::RequestFailed {
public:
    AnswerError(std::string message, const http_client::Response& answer)
        : http_client::RequestFailed(cloud::answer_failed(std::move(message), answer)),
          status_(answer.status) {}
    std::uint16_t status() const { return status_; }

private:
    std::uint16_t status_;
};

// The body text of a 2xx answer: the active organisation's bearer token, one resend with a
// refreshed token after 401, and "cloud {path} returned {status}: {body}" for every other
// status (an AnswerError). No wait on 429 and no report to the cloud health.
std::string cloud_call_text(std::string_view method, std::string_view path, const cloud::JsonBody* body,
                            const http_client::CancelToken& cancel = {});

// Whether T is read from an answer by a record's own reader: a record, or a list of records.
template <class T>
concept RecordAnswer = cloud::SelfDecoding<T> || requires(const cloud::Json& value) {
    { T::value_type::from_json(value) } -> std::same_as<typename T::value_type>;
};

// An answer body read as T. A record, or a list of records, is read from a text in which a key
// may repeat, so that a record fails on a repeat of a key it lists ("duplicate field `seq`"),
// nested records included, and lets a repeat of any other key pass; any other T refuses every
// repeated key. A failure is "error decoding response body" with the reader's reason.
template <class T>
T decode_answer(const std::string& body) {
    if constexpr (RecordAnswer<T>) {
        try {
            const json::ParsedText parsed(body);
            const json::RepeatedKeysScope scope(parsed);
            if constexpr (cloud::SelfDecoding<T>) {
                return T::from_json(parsed.value());
            } else {
                return json::records_of<typename T::value_type>(parsed.value());
            }
        } catch (const std::exception& e) {
            throw cloud::decode_error(e);
        }
    } else {
        return cloud::decode_body<T>(body);
    }
}

// cloud_call_text with the answer decoded as T (decode_answer); an answer that does not decode
// (an empty one included) fails with "error decoding response body".
template <class T = cloud::Json>
T cloud_call(std::string_view method, std::string_view path, const cloud::JsonBody* body,
             const http_client::CancelToken& cancel = {}) {
    return decode_answer<T>(cloud_call_text(method, path, body, cancel));
}

// Whether a failure's message (its outermost text) holds "chain_limit", case kept: the cloud's
// refusal of an agent turn beyond the chain's limit.
bool is_chain_limit(const std::exception& error);
// Whether a failure's message holds "private_project", case kept: the target project is private.
bool is_private_project(const std::exception& error);

// The organisation id claim of the active organisation's stored access token; "" when nothing is
// stored, the token carries no claim or the store cannot be read. The direct-message caches and
// the event cursor are kept under it.
std::string active_org();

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

// The answer to a request for an agent turn in a project channel.
struct StartTurnResp {
    std::string turn_id;
    // The agent's reply as the service created it: "working", without a channel position yet.
    CloudMessage message;
    // The service already had the turn, started by another machine, which runs it.
    bool existed = false;          // absent: false
    std::int64_t chain_depth = 0;  // absent: 0

    static constexpr std::string_view NAME = "StartTurnResp";
    static constexpr auto FIELDS = std::tuple{
        record::field("turnId", &StartTurnResp::turn_id),
        record::field("message", &StartTurnResp::message),
        record::field("existed", &StartTurnResp::existed).or_default(),
        record::field("chainDepth", &StartTurnResp::chain_depth).or_default(),
    };
    static StartTurnResp from_json(const cloud::Json& value) { return record::read<StartTurnResp>(value); }
};

// ---- Records of the channel event stream and its two snapshots ----

// The data of one frame of the event stream. The payload is held as parsed: its kind says how it
// is read (a "message" as a CloudMessage, and the records below), and a key repeated inside it
// keeps its last value.
struct SseData {
    std::int64_t event_seq = 0;
    std::optional<std::string> channel_id;
    std::string kind;
    cloud::Json payload;  // required; null is a value

    static constexpr std::string_view NAME = "SseData";
    static constexpr auto FIELDS = std::tuple{
        record::field("eventSeq", &SseData::event_seq),
        record::field("channelId", &SseData::channel_id).uuid(),
        record::field("kind", &SseData::kind),
        record::field("payload", &SseData::payload),
    };
    static SseData from_json(const cloud::Json& value) { return record::read<SseData>(value); }
    // The frame's data text, parsed once: only a repeat of the frame's own keys fails, and
    // nothing but white space may follow the value.
    static SseData from_frame(std::string_view text);
};

// The payload of "presence".
struct PresenceEvent {
    std::string user_id;
    bool online = false;

    static constexpr std::string_view NAME = "PresenceEvent";
    static constexpr auto FIELDS = std::tuple{
        record::field("userId", &PresenceEvent::user_id),
        record::field("online", &PresenceEvent::online),
    };
    static PresenceEvent from_json(const cloud::Json& value) { return record::read<PresenceEvent>(value); }
};

// One member of a live room.
struct CircleParticipant {
    std::uint32_t peer_index = 0;
    std::string user_id;

    static constexpr std::string_view NAME = "CircleParticipant";
    static constexpr auto FIELDS = std::tuple{
        record::field("peerIndex", &CircleParticipant::peer_index),
        record::field("userId", &CircleParticipant::user_id),
    };
    static CircleParticipant from_json(const cloud::Json& value) {
        return record::read<CircleParticipant>(value);
    }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The payload of "circle": the state of one channel's live room; `active` false ends it.
struct CircleFrame {
    std::string channel_id;
    bool active = false;
    std::optional<std::string> started_at;
    std::vector<CircleParticipant> participants;  // absent: empty

    static constexpr std::string_view NAME = "CircleFrame";
    static constexpr auto FIELDS = std::tuple{
        record::field("channelId", &CircleFrame::channel_id).uuid(),
        record::field("active", &CircleFrame::active),
        record::field("startedAt", &CircleFrame::started_at),
        record::field("participants", &CircleFrame::participants).or_default(),
    };
    static CircleFrame from_json(const cloud::Json& value) { return record::read<CircleFrame>(value); }
};

// The payload of "reaction": `op` "add" adds the reaction, any other text removes it.
struct ReactionEvent {
    std::string message_id;
    std::string participant_id;
    std::string emoji;
    std::string op;

    static constexpr std::string_view NAME = "ReactionEvent";
    static constexpr auto FIELDS = std::tuple{
        record::field("messageId", &ReactionEvent::message_id).uuid(),
        record::field("participantId", &ReactionEvent::participant_id),
        record::field("emoji", &ReactionEvent::emoji),
        record::field("op", &ReactionEvent::op),
    };
    static ReactionEvent from_json(const cloud::Json& value) { return record::read<ReactionEvent>(value); }
};

// The payload of "message_delete".
struct DeleteEvent {
    std::vector<std::string> ids;

    static constexpr std::string_view NAME = "DeleteEvent";
    static constexpr auto FIELDS = std::tuple{
        record::field("ids", &DeleteEvent::ids).uuid(),
    };
    static DeleteEvent from_json(const cloud::Json& value) { return record::read<DeleteEvent>(value); }
};

// One live room (GET "/circles/active" lists them), as the front end receives it too.
struct CircleActive {
    std::string channel_id;
    std::string started_at;
    std::vector<CircleParticipant> participants;

    static constexpr std::string_view NAME = "CircleActive";
    static constexpr auto FIELDS = std::tuple{
        record::field("channelId", &CircleActive::channel_id).uuid(),
        record::field("startedAt", &CircleActive::started_at),
        record::field("participants", &CircleActive::participants),
    };
    static CircleActive from_json(const cloud::Json& value) { return record::read<CircleActive>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// GET "/channels/presence": the users online now.
struct PresenceSnapshot {
    std::vector<std::string> online;

    static constexpr std::string_view NAME = "PresenceSnapshot";
    static constexpr auto FIELDS = std::tuple{
        record::field("online", &PresenceSnapshot::online),
    };
    static PresenceSnapshot from_json(const cloud::Json& value) {
        return record::read<PresenceSnapshot>(value);
    }
};

// ---- Records of who and what a channel reaches ----

// A public channel of the organisation that the user may join.
struct PublicChannel {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> project_uid;
    std::int64_t members = 0;
    bool joined = false;

    static constexpr std::string_view NAME = "PublicChannel";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &PublicChannel::id).uuid(),
        record::field("title", &PublicChannel::title),
        record::field("projectUid", &PublicChannel::project_uid),
        record::field("members", &PublicChannel::members),
        record::field("joined", &PublicChannel::joined),
    };
    static PublicChannel from_json(const cloud::Json& value) { return record::read<PublicChannel>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One participant of a project channel, a person or a whole team; `type`, `role`, `teamSize`
// and `pending` are the service's and pass through unread.
struct Participant {
    std::string id;
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string role;
    std::optional<std::int64_t> team_size;
    std::optional<bool> pending;

    static constexpr std::string_view NAME = "Participant";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Participant::id),           record::field("type", &Participant::type),
        record::field("name", &Participant::name),       record::field("email", &Participant::email),
        record::field("role", &Participant::role),       record::field("teamSize", &Participant::team_size),
        record::field("pending", &Participant::pending),
    };
    static Participant from_json(const cloud::Json& value) { return record::read<Participant>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One member of a channel: the keys of CloudPeer under its own name.
struct ChannelMember {
    std::string workos_user_id;
    std::optional<std::string> name;
    std::optional<std::string> email;

    static constexpr std::string_view NAME = "ChannelMember";
    static constexpr auto FIELDS = std::tuple{
        record::field("workosUserId", &ChannelMember::workos_user_id),
        record::field("name", &ChannelMember::name),
        record::field("email", &ChannelMember::email),
    };
    static ChannelMember from_json(const cloud::Json& value) { return record::read<ChannelMember>(value); }
    // The member as people see it: the name, else the e-mail address, else the user id.
    const std::string& label() const { return name ? *name : email ? *email : workos_user_id; }
};

// ---- Records of the user's views across the organisation's channels ----

// One message the search found.
struct MessageSearchHit {
    std::string message_id;
    std::string channel_id;
    std::string channel_type;
    std::string conversation_label;
    std::optional<std::string> space_project_id;
    std::int64_t channel_seq = 0;
    std::optional<std::string> reply_to;
    std::string author_type;
    std::string author_name;
    std::string snippet;
    std::string created_at;

    static constexpr std::string_view NAME = "MessageSearchHit";
    static constexpr auto FIELDS = std::tuple{
        record::field("messageId", &MessageSearchHit::message_id).uuid(),
        record::field("channelId", &MessageSearchHit::channel_id).uuid(),
        record::field("channelType", &MessageSearchHit::channel_type),
        record::field("conversationLabel", &MessageSearchHit::conversation_label),
        record::field("spaceProjectId", &MessageSearchHit::space_project_id),
        record::field("channelSeq", &MessageSearchHit::channel_seq),
        record::field("replyTo", &MessageSearchHit::reply_to).uuid(),
        record::field("authorType", &MessageSearchHit::author_type),
        record::field("authorName", &MessageSearchHit::author_name),
        record::field("snippet", &MessageSearchHit::snippet),
        record::field("createdAt", &MessageSearchHit::created_at),
    };
    static MessageSearchHit from_json(const cloud::Json& value) {
        return record::read<MessageSearchHit>(value);
    }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One entry of the user's mention log; `id` pages the log backwards.
struct MentionLogItem {
    std::int64_t id = 0;
    std::string channel_id;
    std::string channel_type;
    std::optional<std::string> channel_title;
    std::optional<std::string> space_project_id;
    std::string message_id;
    std::string author_id;
    std::string snippet;
    std::optional<std::string> thread_root_id;
    std::string created_at;

    static constexpr std::string_view NAME = "MentionLogItem";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &MentionLogItem::id),
        record::field("channelId", &MentionLogItem::channel_id).uuid(),
        record::field("channelType", &MentionLogItem::channel_type),
        record::field("channelTitle", &MentionLogItem::channel_title),
        record::field("spaceProjectId", &MentionLogItem::space_project_id),
        record::field("messageId", &MentionLogItem::message_id).uuid(),
        record::field("authorId", &MentionLogItem::author_id),
        record::field("snippet", &MentionLogItem::snippet),
        record::field("threadRootId", &MentionLogItem::thread_root_id).uuid(),
        record::field("createdAt", &MentionLogItem::created_at),
    };
    static MentionLogItem from_json(const cloud::Json& value) { return record::read<MentionLogItem>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One thread the user follows or has muted, with its unread state.
struct ThreadSummary {
    std::string root_message_id;
    std::string channel_id;
    std::string channel_type;
    std::optional<std::string> channel_title;
    std::optional<std::string> space_project_id;
    std::string root_author_type;
    std::string root_author_id;
    std::string root_snippet;
    std::int64_t reply_count = 0;
    std::int64_t last_activity_seq = 0;
    std::int64_t last_read_seq = 0;
    std::int64_t unread = 0;
    std::string policy;
    std::optional<std::string> last_reply_author_type;
    std::optional<std::string> last_reply_author_id;
    std::optional<std::string> last_reply_snippet;
    std::string last_activity_at;

    static constexpr std::string_view NAME = "ThreadSummary";
    static constexpr auto FIELDS = std::tuple{
        record::field("rootMessageId", &ThreadSummary::root_message_id).uuid(),
        record::field("channelId", &ThreadSummary::channel_id).uuid(),
        record::field("channelType", &ThreadSummary::channel_type),
        record::field("channelTitle", &ThreadSummary::channel_title),
        record::field("spaceProjectId", &ThreadSummary::space_project_id),
        record::field("rootAuthorType", &ThreadSummary::root_author_type),
        record::field("rootAuthorId", &ThreadSummary::root_author_id),
        record::field("rootSnippet", &ThreadSummary::root_snippet),
        record::field("replyCount", &ThreadSummary::reply_count),
        record::field("lastActivitySeq", &ThreadSummary::last_activity_seq),
        record::field("lastReadSeq", &ThreadSummary::last_read_seq),
        record::field("unread", &ThreadSummary::unread),
        record::field("policy", &ThreadSummary::policy),
        record::field("lastReplyAuthorType", &ThreadSummary::last_reply_author_type),
        record::field("lastReplyAuthorId", &ThreadSummary::last_reply_author_id),
        record::field("lastReplySnippet", &ThreadSummary::last_reply_snippet),
        record::field("lastActivityAt", &ThreadSummary::last_activity_at),
    };
    static ThreadSummary from_json(const cloud::Json& value) { return record::read<ThreadSummary>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The user's triage mark on one inbox item, which (`itemType`, `itemRef`) names.
struct InboxItemState {
    std::string item_type;
    std::string item_ref;
    std::string state;
    std::optional<std::string> snooze_until;
    std::optional<std::string> snippet;
    std::string noted_at;
    std::optional<std::string> done_at;

    static constexpr std::string_view NAME = "InboxItemState";
    static constexpr auto FIELDS = std::tuple{
        record::field("itemType", &InboxItemState::item_type),
        record::field("itemRef", &InboxItemState::item_ref),
        record::field("state", &InboxItemState::state),
        record::field("snoozeUntil", &InboxItemState::snooze_until),
        record::field("snippet", &InboxItemState::snippet),
        record::field("notedAt", &InboxItemState::noted_at),
        record::field("doneAt", &InboxItemState::done_at),
    };
    static InboxItemState from_json(const cloud::Json& value) { return record::read<InboxItemState>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr bool TYPED_COLUMNS = true;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ProjectChannel::id, "id"),
        record::field("projectUid", &ProjectChannel::project_uid, "project_uid"),
        record::field("spaceProjectId", &ProjectChannel::space_project_id, "space_project_id"),
        record::field("title", &ProjectChannel::title, "title"),
        record::field("lastSeq", &ProjectChannel::last_seq, "last_seq"),
        record::field("lastReadSeq", &ProjectChannel::last_read_seq, "last_read_seq"),
        record::field("unread", &ProjectChannel::unread, "unread"),
        record::field("mentions", &ProjectChannel::mentions, "mentions"),
        record::field("visibility", &ProjectChannel::visibility, "visibility"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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
// of a channel without a cache row fails on the reference. A stale arrival leaves a stored row
// as it is: one without a position for a row that has one (a late "working" echo after the
// finished reply), or one without an edit time for a row that has one (the original after its
// edit); the channel's head and time still move.
void upsert_channel_message(const db::Pool& pool, const CloudMessage& message);

// Makes the cached reactions of the page's messages those of the page; a page without
// messages changes nothing.
void replace_page_reactions(const db::Pool& pool, const FetchPage& page);

// Caches the newest 50 messages of the channel with their reactions.
void seed_recent_channel(const db::Pool& pool, const std::string& channel_id);

// Whether channel_cache holds the channel, of whichever organisation: a channel id it holds is a
// project channel, any other one a direct conversation.
bool project_channel_cached(const db::Pool& pool, const std::string& channel_id);

// Deletes the messages from both message caches with their reactions; an empty list does
// nothing. The channels' heads and read marks stay as they are.
void prune_cached_messages(const db::Pool& pool, const std::vector<std::string>& message_ids);

// The organisation's event cursor: 0 when it has none or it cannot be read.
std::int64_t last_event_seq(const db::Pool& pool, const std::string& org_id);
// Stores the organisation's event cursor as given, a lower one included.
void set_last_event_seq(const db::Pool& pool, const std::string& org_id, std::int64_t seq);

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

    // A none written as null; the columns are those of channel_messages_cache.
    static constexpr bool TYPED_COLUMNS = true;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ChannelMessage::id, "id"),
        record::field("channelId", &ChannelMessage::channel_id, "channel_id"),
        record::field("channelSeq", &ChannelMessage::channel_seq, "channel_seq"),
        record::field("authorType", &ChannelMessage::author_type, "author_type"),
        record::field("authorId", &ChannelMessage::author_id, "author_id"),
        record::field("replyTo", &ChannelMessage::reply_to, "reply_to"),
        record::field("content", &ChannelMessage::content, "content"),
        record::field("state", &ChannelMessage::state, "state"),
        record::field("clientMsgId", &ChannelMessage::client_msg_id, "client_msg_id"),
        record::field("createdAt", &ChannelMessage::created_at, "created_at"),
        record::field("editedAt", &ChannelMessage::edited_at, "edited_at"),
        record::field("metadata", &ChannelMessage::metadata, "metadata"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The cached form of a message the cloud answered: what upsert_channel_message stores for it
// (an absent author type is "human", an absent state "sent").
ChannelMessage to_channel_message(const CloudMessage& message);

// Every cached message of the project channel, by channel_seq ascending; a working reply without
// a position comes last.
std::vector<ChannelMessage> cached_channel_messages(const db::Pool& pool, const std::string& channel_id);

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
    static constexpr bool TYPED_COLUMNS = true;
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

// ---- The direct-message cache, kept per organisation ----

// One other person of a direct conversation, as dm_channels.peers holds it and the front end
// receives it.
struct DmPeer {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;

    static constexpr std::string_view NAME = "DmPeer";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &DmPeer::id),
        record::field("name", &DmPeer::name),
        record::field("email", &DmPeer::email),
    };
    static DmPeer from_json(const cloud::Json& value) { return record::read<DmPeer>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One dm_channels row; `unread` is computed when read, never stored.
struct DmChannel {
    std::string id;
    std::optional<std::string> dm_key;
    std::vector<DmPeer> peers;
    std::int64_t last_seq = 0;
    std::int64_t last_read_seq = 0;
    std::int64_t unread = 0;
    std::string updated_at;

    static constexpr bool TYPED_COLUMNS = true;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &DmChannel::id, "id"),
        record::field("dmKey", &DmChannel::dm_key, "dm_key"),
        record::field("peers", &DmChannel::peers, "peers"),
        record::field("lastSeq", &DmChannel::last_seq, "last_seq"),
        record::field("lastReadSeq", &DmChannel::last_read_seq, "last_read_seq"),
        record::field("unread", &DmChannel::unread, "unread"),
        record::field("updatedAt", &DmChannel::updated_at, "updated_at").short_time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One dm_messages row: a ChannelMessage without metadata, always numbered, in its own order.
struct DmMessage {
    std::string id;
    std::string channel_id;
    std::int64_t channel_seq = 0;
    std::string author_id;
    std::string content;
    std::string client_msg_id;
    std::string created_at;
    std::string author_type;
    std::optional<std::string> reply_to;
    std::string state;
    std::optional<std::string> edited_at;

    static constexpr bool TYPED_COLUMNS = true;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &DmMessage::id, "id"),
        record::field("channelId", &DmMessage::channel_id, "channel_id"),
        record::field("channelSeq", &DmMessage::channel_seq, "channel_seq"),
        record::field("authorId", &DmMessage::author_id, "author_id"),
        record::field("content", &DmMessage::content, "content"),
        record::field("clientMsgId", &DmMessage::client_msg_id, "client_msg_id"),
        record::field("createdAt", &DmMessage::created_at, "created_at"),
        record::field("authorType", &DmMessage::author_type, "author_type"),
        record::field("replyTo", &DmMessage::reply_to, "reply_to"),
        record::field("state", &DmMessage::state, "state"),
        record::field("editedAt", &DmMessage::edited_at, "edited_at"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One message_reactions_cache row, for the messages of either cache.
struct MessageReaction {
    std::string message_id;
    std::string participant_id;
    std::string emoji;

    static constexpr bool TYPED_COLUMNS = true;
    static constexpr auto FIELDS = std::tuple{
        record::field("messageId", &MessageReaction::message_id, "message_id"),
        record::field("participantId", &MessageReaction::participant_id, "participant_id"),
        record::field("emoji", &MessageReaction::emoji, "emoji"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The cached reactions of the messages, by message, participant and emoji.
std::vector<MessageReaction> cached_reactions(const db::Pool& pool,
                                              const std::vector<std::string>& message_ids);

// The operations of the direct-message side, whose plain names the project side also uses.
namespace dm {

// Stores one conversation. A new row takes the organisation, which it keeps for good. A stored
// row takes the new key (a null included) and keeps the greater head and read mark; it takes the
// new peers only when they name someone (a name or an e-mail address) or it holds none, so a
// record that knows only ids leaves a richer list alone.
void upsert_channel(const db::Pool& pool, const std::string& org_id, const CloudChannel& channel);

// The cached conversation by id alone, archived or of another organisation included; none when
// there is no row.
std::optional<DmChannel> cached_channel(const db::Pool& pool, const std::string& channel_id);
bool channel_cached(const db::Pool& pool, const std::string& channel_id);

// The organisation's conversations that are not archived (a row is archived while its head is
// at or below its archive mark), most recently updated first.
std::vector<DmChannel> cached_channels_for(const db::Pool& pool, const std::string& org_id);
// cached_channels_for the active organisation.
std::vector<DmChannel> cached_channels(const db::Pool& pool);

// Refreshes the active organisation's conversations from the cloud (GET "/channels?type=dm"),
// each stored in the order received, and answers cached_channels; nothing is deleted. A list
// that cannot be read leaves the cache as it was, and so does a switch of the active
// organisation during the request (OTHER_ORG); the first failed store ends the refresh with the
// conversations before it kept.
std::vector<DmChannel> list_dms(const db::Pool& pool);

// Stores one message of a cached conversation by its (channel, client message id) key and raises
// the conversation's head to it. A stored row keeps its position, and takes the new state, text
// and edit time unless the arrival is stale (no edit time for a row that has one). A message
// without a position fails, as does one of a conversation without a row.
void upsert_message(const db::Pool& pool, const std::string& org_id, const CloudMessage& message);

// Every cached message of the conversation by channel_seq ascending.
std::vector<DmMessage> cached_messages(const db::Pool& pool, const std::string& channel_id);

// Caches the conversation's newest page of messages (up to 50) with their reactions.
void seed_recent(const db::Pool& pool, const std::string& org_id, const std::string& channel_id);

// The background seeding of a conversation: seed_recent under the active organisation, then
// "dm://changed" without a payload; a failure is dropped without a word or an event.
void seed_and_announce(const db::Pool& pool, App& app, const std::string& channel_id);
// seed_and_announce on a thread of its own, which nobody waits for.
void seed_in_background(const db::Pool& pool, App& app, const std::string& channel_id);

// The conversation's cached messages, fetching only when the cache is behind its head: with
// none cached, seed_recent first (its failure fails the read); with some, the background
// seeding.
std::vector<DmMessage> messages(const db::Pool& pool, App& app, const std::string& channel_id);

}  // namespace dm

// ---- The channel event stream ----

// The most text one frame of the event stream may hold. A longer one is broken or hostile: it is
// skipped, as holding it would only fill the memory, and the frames after it are read on.
inline constexpr std::size_t MAX_EVENT_FRAME_TEXT = 8 * 1024 * 1024;

// The frames of one connection to the event stream: the data texts the chunks complete, in
// order (sse::FrameReader with Unicode trimming and frames ended by "\n\n" only). A frame of more
// than MAX_EVENT_FRAME_TEXT is skipped with one warning that names it by what its first text
// shows of its id ("sse frame exceeds 8 MiB, skipped ({})"); it never moves the event cursor,
// which the frames after it move on.
class EventFrames {
public:
    std::vector<std::string> feed(std::string_view chunk);

private:
    sse::FrameReader frames_{sse::FrameRules{.max_frame_bytes = MAX_EVENT_FRAME_TEXT}};
};

// Emits a front-end event; a failure to emit is dropped, as the stream's events are only hints
// to read again.
void emit_dropping_failure(App& app, const std::string& event,
                           const nlohmann::ordered_json& payload = nullptr);
void emit_channels_changed(App& app);
void emit_dm_changed(App& app);
void emit_projects_changed(App& app);

// What the stream reaches of the areas above this one, registered at start-up: the reconcile of
// one workspace's home projects with the cloud's project channels, the start of a task run
// announced by the stream (the run's record as the payload) and the sweep of pending runs asked
// for on every chunk. One that is not registered does nothing.
struct StreamHooks {
    std::function<void(const db::Pool& pool, const std::string& workspace_id)> reconcile_project_channels;
    std::function<void(App& app, const db::Pool& pool, const nlohmann::json& payload)> on_task_run_event;
    std::function<void(App& app, const db::Pool& pool)> maybe_sweep_pending_runs;
};
void set_stream_hooks(StreamHooks hooks);
StreamHooks stream_hooks();

// Applies the data text of one frame of the stream: reads it as SseData, changes the caches,
// presence and rooms, emits and notifies, and then, for every kind but "presence" and "circle",
// stores an `eventSeq` above 0 as the organisation's cursor. `org_id` is the organisation key of
// the connection, which serves the direct-message writes and the cursor. Throws when the record
// or a payload its kind reads cannot be read, or a cache read or write it needs fails.
void apply_event(App& app, const db::Pool& pool, const std::string& org_id, std::string_view data);

// Announces a new message of the stream while the main window is unfocused: every direct
// message ("New direct message" with the peers' labels), a project channel's message only when
// it holds the user's "(mention:{id})" ("You were mentioned" with "#{title}"); never one's own,
// an agent's only when "done" or "sent", and each message id once. Never fails.
void notify_chat_message(App& app, const db::Pool& pool, const CloudMessage& message, bool is_dm);

// The time constants of the stream; tests shorten them.
struct StreamTiming {
    std::chrono::milliseconds signed_out_wait{15'000};
    std::chrono::milliseconds backoff_start{2'000};
    std::chrono::milliseconds backoff_max{60'000};
    // The longest silence between two chunks of an open stream.
    std::chrono::milliseconds idle{90'000};
};

// One connection to "{cloud}/channels/events?after={cursor}&presence=1" for the organisation
// `org_id` with `token`, opened under the organisation generation `generation`: a 2xx answer
// starts load_snapshots beside it, and every frame is applied before the next chunk is read (a
// failed event is a warning). Returns when the body ends after at least one chunk, or at the
// first chunk after the organisation changed (presence and rooms cleared). Throws
// "unauthorized" for a 401, "sse connect returned {status}" for any other status outside 2xx,
// "sse connect answered no event stream (content-type {})" for a 2xx of another type (none of
// its body read), "sse idle timeout, connection is stale" after `idle` without a chunk, "sse
// stream ended before sending anything" for a body that ended without one, the frames' own
// failure or the transport's (naming the path, never the address). A refusal carries the
// verdict and the Retry-After of its answer.
void connect_once(App& app, const db::Pool& pool, const std::string& org_id, const std::string& token,
                  std::uint64_t generation, std::chrono::milliseconds idle);

// Connections one after another while `keep_going` holds (an empty one: for good): without a
// stored token presence and rooms are cleared and the loop waits; a connection that returns is
// followed by the next at once; a failed one by a back-off that doubles from its start to its
// most (longer when the answer's Retry-After asks for it, up to the most), after one token
// refresh for "unauthorized", with presence and rooms cleared from the second failure in a row
// on. Waits go through clock::current().
void sse_loop(App& app, const db::Pool& pool, const StreamTiming& timing = {},
              const std::function<bool()>& keep_going = {});
// sse_loop for the life of the process on the worker pool.
void start_sse_loop(App& app, db::Pool pool);

// ---- Presence and live rooms, in memory only ----

// Apply a frame of their kind (true), or answer false for another kind; throw the reader's
// error for a payload that does not decode.
bool apply_presence_frame(const SseData& event);
bool apply_circle_frame(const SseData& event);
// Empty the state; true when something was known.
bool clear_presence();
bool clear_circles();
// clear_presence and clear_circles, each followed by its event when it changed something.
void clear_presence_and_rooms(App& app);
// The online user ids; none while no presence has been received since start or the last clear.
std::optional<std::vector<std::string>> presence_online();
std::vector<CircleActive> circles_active();
void emit_presence_changed(App& app);
void emit_circle_changed(App& app);
// The snapshots of a connection just answered: presence, then the rooms, each dropped when the
// organisation generation has moved from `generation`, and the rooms also when a live frame was
// applied while they were fetched. Failures are warnings.
void load_snapshots(App& app, std::uint64_t generation);

// The home projects whose channel has an active live room with someone in it; no query while
// no room has anyone.
std::vector<std::string> circle_active_home_projects(const db::Pool& pool);

// Registers presence_list, circle_active and circle_active_home_projects.
void register_commands(ipc::Registry& registry);

// The final state of a channel turn.
enum class TurnState { Done, Failed };

// Reports the end of a turn with its reply's final content: up to three attempts, 500 ms
// times the attempt number apart (on clock::current()), and none after a refusal (an answer
// of status 4xx, whatever its body says).
// Throws the last attempt's error.
void finish_turn(const std::string& turn_id, TurnState state, const std::string& content);

// Where the transcript of a cloud project channel lies in its storage project's folder:
// "channels/<channel id>/transcript.md", the id in its lower-case hyphenated form. An id that
// is not a UUID fails with "not a channel id: {id}".
std::filesystem::path cloud_mirror_path(const std::filesystem::path& project_root,
                                        const std::string& channel_id);

// Rewrites the channel's transcript from every cached message, working replies last, for the
// agent that answers there. Rewrites of one file take turns from the read to the rename, and
// readers see the old file or the new one whole; the file is derived, so the watcher keeps it
// out of the project's history. Fails with the cache's error (the file untouched), or with
// "create cloud channel mirror dir", "write cloud channel mirror" or "commit cloud channel
// mirror" and the system's reason beneath.
void materialize_cloud_mirror(const db::Pool& pool, const std::filesystem::path& project_root,
                              const std::string& channel_id);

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
