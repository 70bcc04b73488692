/*
 * Gives agents three tools: listing channels, reading a cloud channel's history and posting. Each
 * handler takes the workspace from the calling session and checks a given channel id against it
 * before reading or writing. A post first looks for the channel among the cached cloud channels
 * and otherwise among the local ones; only the cloud path goes on to wake an agent mentioned in
 * the text. Problems with the arguments are thrown as tool failures, while side effects such as
 * notes, wake-ups and transcript rewrites never undo a post that was made.
 */
#include "channels/channel_tools.hpp"

#include <algorithm>

#include "agent/manager.hpp"
#include "channels/channels.hpp"
#include "channels/mirror.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "cloud_channels/project_messages.hpp"
#include "cloud_channels/turns.hpp"
#include "tools/tool_frame.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::mcp_native";

// Longer messages are cut to this many characters and an ellipsis.
constexpr std::size_t HISTORY_CONTENT_CHARS = 2000;
// Used when the call gives no limit. This number and the cap below are also written out in the
// schema text for `limit`, so they have to change together.
constexpr std::int64_t DEFAULT_HISTORY = 100;
constexpr std::int64_t MAX_HISTORY = 300;

void announce_channels(const PelkoTools& tools) {
    // Without an app there is no front end to tell, and the tools still work.
    if (tools.app != nullptr) channels::emit_channels_changed(*tools.app);
}

// ---- channels_list ----

json::OrderedJson list_channels(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    // The channel list must answer with the cloud away, or signed in to another organisation:
    // the session's cache, or no cloud channels at all.
    std::vector<cloud_channels::ProjectChannel> cloud;
    try {
        const cloud_channels::CacheScope scope =
            cloud_channels::workspace_scope(tools.pool, session.workspace_id);
        // The inner try falls back from the live list to the cache of the same scope. The outer
        // one covers a scope that cannot be worked out or a cache that cannot be read, and leaves
        // the cloud part empty.
        try {
            cloud = cloud_channels::list_project_channels(tools.pool, scope);
        } catch (const std::exception&) {
            cloud = cloud_channels::cached_project_channels(tools.pool, scope);
        }
    } catch (const std::exception&) {
    }
    json::OrderedJson out = json::OrderedJson::array();
    for (const cloud_channels::ProjectChannel& channel : cloud) {
        // A cloud channel has no separate project name here, so its title fills both fields: "Ops"
        // gives title "Ops" and projectName "Ops", while an untitled one has no title and the
        // projectName "project".
        out.push_back(
            channels::ChannelSummary{channel.id, "channel", channel.title, channel.title.value_or("project")}
                .to_json());
    }
    static constexpr std::string_view LOCAL =
        "select c.id, c.type, c.title, hp.name as project_name from channels c join home_projects hp on "
        "hp.id = "
        "c.home_project_id where hp.workspace_id = $1 and c.archived_at is null order by hp.name, "
        "c.created_at";
    // Local channels follow the cloud ones. This query stands outside the try, so a database error
    // here fails the tool instead of shortening the list.
    db::Result rows = tools.pool.acquire()->exec(LOCAL, {db::param(session.workspace_id)});
    for (int row = 0; row < rows.rows(); ++row)
        out.push_back(channels::ChannelSummary::from_row(rows, row).to_json());
    return out;
}

// ---- channels_history ----

struct ChannelsHistory {
    std::string channel_id;
    std::optional<std::int64_t> since_seq;
    std::optional<std::int64_t> limit;

    // The cursor is accepted as `since_seq` or `sinceSeq`, because the tool's description uses the
    // second spelling and the schema the first.
    static ChannelsHistory read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "ChannelsHistory");
        return ChannelsHistory{reader.field<std::string>("channel_id"),
                               optional_or_alias<std::int64_t>(reader, "since_seq", "sinceSeq"),
                               reader.optional<std::int64_t>("limit")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // Built on the first call and shared afterwards; initialization of a function-local static
        // is thread-safe.
        static const auto schema = shared_schema(SchemaRecord{
            "ChannelsHistory",
            std::nullopt,
            {
                required_text("channel_id", "Channel or DM id to read (from `channels_list`)."),
                nullable_int64(
                    "since_seq",
                    "Optional forward cursor: only messages with channel_seq GREATER than this (e.g. "
                    "the last\nseq already processed by a maintenance pass). Omit for the most recent "
                    "window."),
                nullable_int64("limit", "Optional: max messages returned (default 100, hard cap 300)."),
            },
            {}});
        return schema;
    }
};

// The first 2000 characters and "…" for a longer text; a character is never split.
std::string cut_content(const std::string& content) {
    std::size_t chars = 0;
    std::size_t cut = std::string::npos;
    unicode::for_each_code_point(content, [&](char32_t, std::size_t start, std::size_t) {
        // Remembers the byte offset where character 2001 starts. A text of exactly 2000 characters
        // never gets here with that count and comes back unchanged; 2001 two-byte characters give
        // a cut at byte 4000, so the result is those 4000 bytes and the ellipsis.
        if (chars == HISTORY_CONTENT_CHARS && cut == std::string::npos) cut = start;
        ++chars;
    });
    if (cut == std::string::npos) return content;
    return content.substr(0, cut) + "\u2026";
}

json::OrderedJson channel_history(const PelkoTools& tools, const ToolCall& call,
                                  const ChannelsHistory& args) {
    const SessionCtx& session = require_session(call);
    const std::string channel_id = parse_uuid(args.channel_id, "channelId");
    std::optional<cloud_channels::ProjectChannel> cached;
    // A lookup that throws is reported as an internal error, while a channel that is not found is
    // the caller's mistake and is reported as invalid parameters below. The check must come before
    // the read, since the history call is given only the channel id and no workspace.
    try {
        cached = cloud_channels::cached_project_channel(
            tools.pool, cloud_channels::workspace_scope(tools.pool, session.workspace_id), channel_id);
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
    }
    if (!cached) {
        throw ToolFailure(ToolError{
            INVALID_PARAMS, "channel not mirrored on this machine (check the id against channels_list)"});
    }
    // A limit of 0 or less becomes 1, 500 becomes 300, and a missing one means 100.
    const std::int64_t limit =
        args.limit ? std::clamp<std::int64_t>(*args.limit, 1, MAX_HISTORY) : DEFAULT_HISTORY;
    json::OrderedJson out = json::OrderedJson::array();
    for (cloud_channels::HistoryMessage& message :
         cloud_channels::channel_history(tools.pool, channel_id, args.since_seq, limit)) {
        // Shortens the copy being returned; the stored message keeps its full text.
        message.content = cut_content(message.content);
        out.push_back(message.to_json());
    }
    return out;
}

// ---- the mention trigger of channels_post ----

// Posts the note about a mention that woke no agent and tells the front end to read again; the
// note is a courtesy, and its failure is dropped.
void post_mention_note(App* app, const db::Pool& pool, const std::string& channel_id,
                       const std::string& text) {
    try {
        cloud_channels::post_system_note(pool, channel_id, text);
    } catch (const std::exception&) {
    }
    // Runs whether or not the note could be posted.
    if (app != nullptr) channels::emit_channels_changed(*app);
}

}  // namespace

// The checks run from cheap to costly: a mention in the text, the agent's own name, the channel's
// privacy, a home project on this machine, and last the dispatch. The first two end silently, and
// so does "agent" in a channel without a project; the later refusals leave a note.
void trigger_mentioned_agent(App* app, const db::Pool& pool, const cloud_channels::ProjectChannel& channel,
                             const std::string& content, const std::optional<std::string>& author_id,
                             const std::string& channel_id, const std::string& posted_message_id) {
    const std::optional<std::string> mentioned = channels::mentioned_agent_uid(content);
    if (!mentioned) return;
    const std::string label = channels::mentioned_agent_label(content).value_or("agent");
    // "agent" names the channel's own project.
    std::string target = *mentioned;
    // Resolved before the self-check, so that both spellings are caught: in the channel of project
    // p7, a post by "agent:p7" mentioning "agent" becomes "agent:p7" and stops there.
    if (target == "agent") {
        if (!channel.project_uid) return;
        target = *channel.project_uid;
    }
    const std::string target_agent = "agent:" + target;
    // A missing author id equals no agent, so such a post can still wake one.
    if (author_id == target_agent) return;

    // Shared by the check just below and by a private-project refusal from the dispatch, so both
    // read the same in the channel.
    const std::string private_note =
        "@" + label + " not triggered \u2014 private project: only its own agent runs here";
    // A private channel that has no project uid differs from every target, so it refuses all of
    // them.
    if (channel.visibility == "private" && channel.project_uid != target) {
        post_mention_note(app, pool, channel_id, private_note);
        return;
    }
    std::optional<std::string> home_project_id;
    // A failed query leaves the id empty, so it ends in the same "no runner" note as a project
    // that is not here.
    try {
        db::Result result = pool.acquire()->exec(R"(select id from home_projects where project_uid = $1)",
                                                 {db::param(target)});
        if (result.rows() > 0) home_project_id = result.get(0, 0);
    } catch (const std::exception&) {
    }
    if (!home_project_id) {
        post_mention_note(app, pool, channel_id,
                          "@" + label + " not triggered \u2014 no runner has this project");
        return;
    }
    try {
        const std::shared_ptr<agent::AgentManager> manager =
            app != nullptr ? app->try_state<agent::AgentManager>() : nullptr;
        // Thrown inside the try so that a missing runtime takes the same path as other dispatch
        // failures: a warning in the log and no note in the channel.
        if (!manager) throw Error("no agent runtime");
        cloud_channels::dispatch_cloud_channel_turn(pool, *manager, *home_project_id, channel_id,
                                                    posted_message_id, target_agent);
    } catch (const std::exception& e) {
        // Two refusals are told apart by the exception and explained in the channel; anything else
        // goes to the log only. Nothing leaves this block, because the post that led here has
        // already been made.
        if (cloud_channels::is_chain_limit(e)) {
            post_mention_note(app, pool, channel_id,
                              "@" + label + " not triggered \u2014 chain limit reached");
        } else if (cloud_channels::is_private_project(e)) {
            post_mention_note(app, pool, channel_id, private_note);
        } else {
            log::warn(TARGET, "agent-to-agent trigger for @{} failed: {}", label, full_message(e));
        }
    }
}

namespace {

// ---- channels_post ----

struct ChannelsPost {
    std::string channel_id;
    std::string content;
    std::optional<std::string> reply_to;
    std::optional<std::string> idempotency_key;

    // Only the idempotency key has a second spelling, `idempotencyKey`; `reply_to` is read under
    // that one name.
    static ChannelsPost read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "ChannelsPost");
        return ChannelsPost{reader.field<std::string>("channel_id"), reader.field<std::string>("content"),
                            reader.optional<std::string>("reply_to"),
                            optional_or_alias<std::string>(reader, "idempotency_key", "idempotencyKey")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "ChannelsPost",
            std::nullopt,
            {
                required_text("channel_id", "Channel or DM id to post to (from `channels_list`)."),
                required_text("content", "The message text."),
                nullable_text("reply_to", "Optional: id of a message to reply to (posts inside its thread)."),
                nullable_text(
                    "idempotency_key",
                    "Optional idempotency key (uuid). If a post fails and you retry it, send the SAME "
                    "key both\ntimes: the retry then returns the message already posted instead of "
                    "posting a second one.\nA fresh key per attempt defeats the protection, so generate "
                    "it once, before the first try."),
            },
            {}});
        return schema;
    }
};

json::OrderedJson post_to_channel(const PelkoTools& tools, const ToolCall& call, const ChannelsPost& args) {
    const SessionCtx& session = require_session(call);
    const std::string channel_id = parse_uuid(args.channel_id, "channelId");
    // The ids are parsed before any lookup or write, so a malformed one fails the call with
    // nothing posted.
    const std::optional<std::string> reply_to =
        args.reply_to ? std::optional<std::string>(parse_uuid(*args.reply_to, "replyTo")) : std::nullopt;
    // A key that is blank after trimming counts as not given, while any other text must be a UUID.
    // A mistyped key is thus refused instead of silently dropping the protection against double
    // posts.
    std::optional<std::string> key;
    if (args.idempotency_key) {
        const std::string_view trimmed = unicode::trim_white_space(*args.idempotency_key);
        if (!trimmed.empty()) key = parse_uuid(trimmed, "idempotencyKey");
    }

    const cloud_channels::CacheScope scope =
        cloud_channels::workspace_scope(tools.pool, session.workspace_id);
    // Being in the cloud cache decides the route: a channel found here is posted through the cloud
    // and never reaches the local branch below.
    if (const std::optional<cloud_channels::ProjectChannel> cached =
            cloud_channels::cached_project_channel(tools.pool, scope, channel_id)) {
        // The post goes out with the signed-in session, which must be of the channel's organisation.
        try {
            cloud_channels::require_cloud_org(scope.org_id);
        } catch (const std::exception& e) {
            throw ToolFailure(ToolError{INVALID_PARAMS, e.what()});
        }
        // Author and chain depth come from the session's thread, not from the arguments, so the
        // calling agent cannot choose whom it posts as.
        const PostingIdentity identity = posting_identity(tools.pool, session.thread_id);
        const cloud_channels::ChannelMessage posted = cloud_channels::agent_post_to_channel(
            tools.pool, channel_id, args.content, reply_to, identity.author_id, identity.chain_depth, key);
        // The post is announced before the trigger runs, so the front end learns of it without
        // waiting for the dispatch. The trigger needs the posted message's id, and it swallows its
        // own dispatch failures, so the tool still answers with the message.
        announce_channels(tools);
        trigger_mentioned_agent(tools.app, tools.pool, *cached, args.content, identity.author_id, channel_id,
                                posted.id);
        return posted.to_json();
    }

    // The lookup is bound to the session's workspace, so a channel that exists in another
    // workspace is answered exactly like one that does not exist.
    if (!channels::get_channel_in_workspace(tools.pool, channel_id, session.workspace_id)) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS, "channel not found in this workspace: " + args.channel_id});
    }
    // The key makes a retry answer the stored message instead of posting it twice.
    const channels::Message stored =
        channels::agent_post(tools.pool, channel_id, args.content, reply_to, key.value_or(uuid::random_v4()));
    // The message is stored by now. Failing the call over the transcript would invite a retry, and
    // without a key that retry would post a second message.
    log::best_effort(TARGET, "rewrite the channel transcript",
                     [&] { channels::mirror::materialize(tools.pool, channel_id); });
    announce_channels(tools);
    return stored.to_json();
}

Route channels_list_route() {
    return Route{
        ToolDescriptor{"channels_list",
                       "List the channels and DMs in this workspace the agent can post to (with their ids "
                       "and home project ids).",
                       empty_input_schema(), true},
        blocking_tool(list_channels)};
}

// The text says `sinceSeq` where the schema says `since_seq`; `ChannelsHistory::read` takes both,
// and dropping either spelling there would break callers that follow the other.
ToolDescriptor channels_history_tool_attr() {
    return ToolDescriptor{"channels_history",
                          "Read messages from a PROJECT channel, oldest first (the local mirror the "
                          "heartbeat also reads). Pass "
                          "sinceSeq to page forward from a cursor (only messages with channel_seq greater "
                          "than it) — e.g. resume "
                          "from the last seq a maintenance pass processed; omit it for the most recent "
                          "window. Map authorId to a "
                          "person with `workspace_directory` (authorType tells humans from agents). Long "
                          "messages are truncated; "
                          "delivered messages only.",
                          ChannelsHistory::schema(), true};
}

Route channels_history_route() {
    // The descriptor's schema and the handler's arguments both come from `ChannelsHistory`, so a
    // new field has to be added to its `read` and its `schema` alike.
    return Route{channels_history_tool_attr(), typed_blocking<ChannelsHistory>(channel_history)};
}

// The link forms described here are what the code looks for: the `agent:` link is the one
// `trigger_mentioned_agent` acts on, so a change to that syntax has to be made in this text too.
ToolDescriptor channels_post_tool_attr() {
    return ToolDescriptor{
        "channels_post",
        "Post a message to a channel or DM as the agent (proactive or cross-channel). Optionally reply "
        "inside a "
        "thread. The message is authored as YOU (your own agent identity — never the destination channel's "
        "agent). To @-mention a teammate so they're notified, put a markdown link `[@Their "
        "Name](mention:<userId>)` "
        "in the content; to hand work to ANOTHER PROJECT'S agent, mention it as `[@Agent "
        "Name](agent:<projectUid>)` — that wakes it in that channel. A plain \"@name\" pings no one. Get "
        "userIds "
        "and agent ids from the `workspace_directory` tool. If this call fails, DO NOT blindly repost: pass "
        "an "
        "`idempotencyKey` (a uuid you generate once, BEFORE the first attempt) and send the same one on "
        "every "
        "retry, so a retry returns the message already posted instead of posting it twice. A new key per "
        "attempt "
        "defeats this.",
        ChannelsPost::schema(), false};
}

Route channels_post_route() {
    return Route{channels_post_tool_attr(), typed_blocking<ChannelsPost>(post_to_channel)};
}

}  // namespace
}  // namespace pelko::mcp_native

namespace pelko::channels {

void register_tools() {
    // The qualified name is needed: unqualified, the call would find this function, which takes no
    // arguments. The lambda captures nothing, so it can be kept and run later.
    mcp_native::register_tools([](mcp_native::ToolRouter& router) {
        router.add(mcp_native::channels_list_route());
        router.add(mcp_native::channels_history_route());
        router.add(mcp_native::channels_post_route());
    });
}

}  // namespace pelko::channels
