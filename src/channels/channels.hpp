#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "util/record.hpp"

namespace pelko::agent {
class AgentManager;
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// Local agent channels: the messages of a channel or direct conversation, numbered in the
// order their writers commit, and the agent's replies in them.
namespace pelko::channels {

// The author and member id of the project agent in every local channel.
inline constexpr const char* AGENT_AUTHOR = "project-agent";

// A row of `channels`, decoded by column name from "select *".
struct Channel {
    std::string id;
    std::string home_project_id;
    std::string type;
    std::optional<std::string> dm_key;
    std::optional<std::string> title;
    std::string system_prompt;
    std::int64_t seq = 0;
    std::optional<std::string> agent_thread_id;
    std::optional<std::string> archived_at;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view NAME = "Channel";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Channel::id, "id"),
        record::field("homeProjectId", &Channel::home_project_id, "home_project_id"),
        record::field("type", &Channel::type, "type"),
        record::field("dmKey", &Channel::dm_key, "dm_key"),
        record::field("title", &Channel::title, "title"),
        record::field("systemPrompt", &Channel::system_prompt, "system_prompt"),
        record::field("seq", &Channel::seq, "seq"),
        record::field("agentThreadId", &Channel::agent_thread_id, "agent_thread_id"),
        record::field("archivedAt", &Channel::archived_at, "archived_at").time(),
        record::field("createdAt", &Channel::created_at, "created_at").time(),
        record::field("updatedAt", &Channel::updated_at, "updated_at").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static Channel from_row(const db::Result& result, int row);
};

// A row of `messages`, decoded by column name from "select *".
struct Message {
    std::string id;
    std::string channel_id;
    std::int64_t channel_seq = 0;
    std::string author_type;
    std::string author_id;
    std::optional<std::string> reply_to;
    std::string content;
    std::string state;
    std::string client_msg_id;
    std::int32_t reply_count = 0;
    std::optional<std::int64_t> thread_last_seq;
    std::optional<std::string> edited_at;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view NAME = "Message";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Message::id, "id"),
        record::field("channelId", &Message::channel_id, "channel_id"),
        record::field("channelSeq", &Message::channel_seq, "channel_seq"),
        record::field("authorType", &Message::author_type, "author_type"),
        record::field("authorId", &Message::author_id, "author_id"),
        record::field("replyTo", &Message::reply_to, "reply_to"),
        record::field("content", &Message::content, "content"),
        record::field("state", &Message::state, "state"),
        record::field("clientMsgId", &Message::client_msg_id, "client_msg_id"),
        record::field("replyCount", &Message::reply_count, "reply_count"),
        record::field("threadLastSeq", &Message::thread_last_seq, "thread_last_seq"),
        record::field("editedAt", &Message::edited_at, "edited_at").time(),
        record::field("createdAt", &Message::created_at, "created_at").time(),
        record::field("updatedAt", &Message::updated_at, "updated_at").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static Message from_row(const db::Result& result, int row);
    // Every row of the result.
    static std::vector<Message> from_rows(const db::Result& result);
};

// A document pinned to a channel (a row of `channel_pins`).
struct Pin {
    std::string channel_id;
    std::string doc_id;
    bool always_load = false;
    std::string created_at;

    static constexpr std::string_view NAME = "Pin";
    static constexpr auto FIELDS = std::tuple{
        record::field("channelId", &Pin::channel_id, "channel_id"),
        record::field("docId", &Pin::doc_id, "doc_id"),
        record::field("alwaysLoad", &Pin::always_load, "always_load"),
        record::field("createdAt", &Pin::created_at, "created_at").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// A channel as the workspace's channel list shows it; the query names the home project's name
// `project_name`.
struct ChannelSummary {
    std::string id;
    std::string type;
    std::optional<std::string> title;
    std::string project_name;

    static constexpr std::string_view NAME = "ChannelSummary";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ChannelSummary::id, "id"),
        record::field("type", &ChannelSummary::type, "type"),
        record::field("title", &ChannelSummary::title, "title"),
        record::field("projectName", &ChannelSummary::project_name, "project_name"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static ChannelSummary from_row(const db::Result& result, int row);
};

// One page of a channel's top-level messages, ascending, with whether it reaches either end.
struct FetchPage {
    std::vector<Message> messages;
    bool found_oldest = false;
    bool found_newest = false;

    static constexpr std::string_view NAME = "FetchPage";
    static constexpr auto FIELDS = std::tuple{
        record::field("messages", &FetchPage::messages),
        record::field("foundOldest", &FetchPage::found_oldest),
        record::field("foundNewest", &FetchPage::found_newest),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Tells the front end to query the channels again; a transport that cannot take it loses
// nothing the next query would not give.
void emit_channels_changed(App& app);

// ---- posting ------------------------------------------------------------------------------

// Draws the channel's next sequence number on `transaction`, which must be inside an open
// transaction: the channel row stays locked until it ends, so every writer of the channel
// takes its number in commit order. Fails with "channel not found: {id}" for a missing channel.
std::int64_t next_seq(db::Connection& transaction, const std::string& channel_id);

// The longest post either kind of author may make: every post rewrites the channel's whole
// transcript and goes into an agent's prompt, and a longer text is a paste that belongs in a file.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65'536;

// The idempotent insert of a human message ('sent') under the next number, counting a reply
// on the message it replies to; one transaction. A `client_msg_id` already stored in the
// channel answers that row as it is, also when a concurrent send stored it first. A
// `reply_to` naming a message of another channel is refused before a number is drawn, and so
// is content of more than MAX_MESSAGE_BYTES ("message too long ({} bytes; max {})").
Message post_message(const db::Pool& pool, const std::string& channel_id, const std::string& author_id,
                     const std::optional<std::string>& reply_to, const std::string& content,
                     const std::string& client_msg_id);

// The same for a message the project agent posts on its own initiative (author "project-agent",
// author type 'agent'); it starts no agent reply.
Message agent_post(const db::Pool& pool, const std::string& channel_id, const std::string& content,
                   const std::optional<std::string>& reply_to, const std::string& client_msg_id);

// The final state of an agent reply.
enum class ReplyState { Done, Failed };

// Opens the agent's reply in the channel (author "project-agent", state 'working', empty
// content) under the next sequence number, counting it on the thread root when there is one;
// one transaction. Gives the reply's id.
std::string agent_begin(const db::Pool& pool, const std::string& channel_id,
                        const std::optional<std::string>& root_message_id);

// Replaces the reply's content with the latest completed agent message.
void set_reply_content(const db::Pool& pool, const std::string& message_id, const std::string& content);

// Sets the reply's final state and rewrites the channel's transcript. A failed reply without
// content shows "⚠️ " and the error text instead; content the turn produced stays. Fails for a
// missing message; a failed rewrite is not reported.
void agent_finish(const db::Pool& pool, const std::string& message_id, ReplyState state,
                  const std::optional<std::string>& error);

// Finishes as failed, with the error "interrupted by a restart", every reply a previous run of
// the program left working, and announces "channels://changed" through `callbacks` when there
// was one. Called once at start-up, before any session starts; a second call finds nothing.
// Throws the database error of the look-up.
void settle_interrupted_replies(const db::Pool& pool, const agent::ShellCallbacks& callbacks);

// The pump's hooks of a thread bound to a local channel: its turnStarted opens a reply (unless
// one is open), each completed agent message becomes the reply's content, and the turn's end,
// its error or the session's end finishes the reply; every open and finish announces
// "channels://changed". The reply's own failures are swallowed or printed.
agent::PumpSinks reply_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                            const agent::SinkOptions& options);

// ---- the agent's turn ---------------------------------------------------------------------

// Whether a post wakes the project agent: any post in a direct conversation, a reply in a
// thread, or a text holding an agent mention link (of any agent: the mention is never sent
// anywhere, so only this channel's own agent can answer it). For a repeated send the stored
// row's thread and the new call's text count.
bool wakes_agent(const Channel& channel, const Message& message, std::string_view content);

// The prompt of a direct conversation's turn: its latest `count` top-level messages, oldest
// first; blank ones are left out.
std::string recent_window(const db::Pool& pool, const std::string& channel_id, std::int64_t count);

// The prompt of a thread's turn: the root and its replies in order; blank ones are left out.
std::string thread_window(const db::Pool& pool, const std::string& root_message_id);

// Hands the woken agent its turn: the direct conversation's one thread, or the thread of the
// post's thread root, made on first use. Returns once the session took the turn; the reply is
// written later by the session's event pump. Never fails: a failure is one line on standard
// error and nothing is written to the channel.
void dispatch_channel_agent(const db::Pool& pool, agent::AgentManager& manager, const Channel& channel,
                            const Message& message, std::string_view content);

// ---- creation and persona -----------------------------------------------------------------

// The home project's channel: its oldest one not archived, else a new one with the agent as
// member and its greeting. Two first calls at once make one channel: each takes the home
// project's row lock before it looks. A non-blank persona of the channel is then moved into
// the home project's AGENTS.md (a failure there is one line on standard error); the answer
// still carries the persona it was read with.
Channel ensure_channel(const db::Pool& pool, const std::string& home_project_id);

// The person's direct conversation with the project agent, shared by the home projects of
// one organisation: found by its key, else made with both members and its greeting. Opened
// first from another home project it keeps the home project it was made for. A concurrent
// first call that stored the key first gives its row.
Channel ensure_dm(const db::Pool& pool, const std::string& home_project_id, const std::string& durable_id);

// Appends the channel's persona to the "## Project context" of the home project's AGENTS.md
// (unless the file holds it already) and clears it from the channel. A file that cannot be
// read as UTF-8 text fails the move and stays as it is, and so does the persona.
void migrate_persona_to_context(const db::Pool& pool, const Channel& channel);

// Stores the channel's persona text as given; an unknown id changes nothing.
void set_system_prompt(const db::Pool& pool, const std::string& channel_id, const std::string& prompt);

// ---- reading ------------------------------------------------------------------------------

// The largest count a page half takes; larger counts, and negative ones, are brought inside
// 0 to this.
inline constexpr std::int64_t MAX_FETCH_COUNT = 10'000;

// The channel row; "channel not found: {id}" when there is none.
Channel get_channel(const db::Pool& pool, const std::string& channel_id);

// The channel when its home project belongs to the workspace, else none.
std::optional<Channel> get_channel_in_workspace(const db::Pool& pool, const std::string& channel_id,
                                                const std::string& workspace_id);

// A page of the channel's top-level messages around `anchor`: "newest", "oldest", a message
// id, or a channel number in decimal; anything else reads as "newest". `num_before` counts the
// messages at or before the anchor, `num_after` those after it.
FetchPage fetch(const db::Pool& pool, const std::string& channel_id, std::string_view anchor,
                std::int64_t num_before, std::int64_t num_after);

// The message and every message that replies to it, by number.
std::vector<Message> fetch_thread(const db::Pool& pool, const std::string& root_message_id);

// The agent thread bound to a thread root, else the one serving the channel's main
// conversation. Without a root, a channel that cannot be read has none.
std::optional<std::string> agent_thread_of(const db::Pool& pool, const std::string& channel_id,
                                           const std::optional<std::string>& root_message_id);

// ---- pins ---------------------------------------------------------------------------------

// The channel's pins, oldest first.
std::vector<Pin> list_pins(const db::Pool& pool, const std::string& channel_id);
// Pins the document, or sets the flag of its existing pin (which keeps its place).
void pin_doc(const db::Pool& pool, const std::string& channel_id, const std::string& doc_id,
             bool always_load);
// Removes the pin when there is one.
void unpin_doc(const db::Pool& pool, const std::string& channel_id, const std::string& doc_id);

// ---- agent instructions and small helpers -------------------------------------------------

// Whether a channel is talked in by one human or by several.
enum class Humans { One, Several };

// The "## This channel" section of an agent's instructions: how a channel turn works and
// where the channel's full transcript lies below `storage_root`. An agent name that is blank
// counts as none; a project name counts whenever it is given.
std::string channel_block_as(const std::string& channel_id, const std::filesystem::path& storage_root,
                             Humans humans, const std::optional<std::string>& agent_name,
                             const std::optional<std::string>& project_name);

// The project uid of the first agent mention "[@Label](agent:<uid>)" in the text, trimmed.
std::optional<std::string> mentioned_agent_uid(std::string_view text);
// The label of the same mention, trimmed.
std::optional<std::string> mentioned_agent_label(std::string_view text);

// The context text with the persona appended under "## Project context"; none when the
// persona is blank or already in the text.
std::optional<std::string> merge_persona_into_context(std::string_view context, std::string_view persona);

// The key of a direct conversation's participant set: the SHA-256 of the ids sorted byte-wise
// and joined with ",", in lower-case hexadecimal.
std::string dm_key(std::vector<std::string> participant_ids);

}  // namespace pelko::channels
