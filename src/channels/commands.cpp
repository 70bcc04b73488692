/*
 * Registers the channel commands that the front end calls over ipc. Each handler reads its
 * arguments by their JSON keys, takes the database pool from the shared AppState, lets a channel
 * function do the work and answers with JSON or null. Posting, ensuring, setting the prompt and
 * pinning also emit the channels-changed event. Posting goes furthest: the message is stored, the
 * transcript rewritten and the event sent before the agent may be woken.
 */
#include "channels/commands.hpp"

#include "agent/manager.hpp"
#include "channels/channels.hpp"
#include "channels/mirror.hpp"
#include "core/state.hpp"
#include "identity/identity.hpp"
#include "util/json.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::channels {
namespace {

// Gives a reference into the shared AppState, not a copy, so it is good for as long as that state
// lives.
const db::Pool& main_pool(ipc::Call& call) { return call.state<AppState>("state")->pool; }

// Reading the argument as json::Uuid leaves it to that type to decide what counts as an id; the
// channel functions then work with its text.
std::string uuid_arg(ipc::Call& call, std::string_view key) { return call.arg<json::Uuid>(key).text; }

// The mirror follows every ensure; a failed rewrite leaves the file lagging until the next.
void materialize_quietly(const db::Pool& pool, const std::string& channel_id) {
    try {
        mirror::materialize(pool, channel_id);
    } catch (const std::exception&) {
        // The transcript lags until the channel's next rewrite succeeds.
    }
}

// An absent id stays nullopt and does not become an empty string, because callers branch on it: a
// post without replyTo is a top-level message.
std::optional<std::string> opt_uuid_arg(ipc::Call& call, std::string_view key) {
    if (std::optional<json::Uuid> id = call.opt_arg<json::Uuid>(key)) return id->text;
    return std::nullopt;
}

ipc::Value post_message_command(ipc::Call& call) {
    // The arguments and both shared states are read before anything is stored, so a failure here
    // leaves no message behind.
    const std::string channel_id = uuid_arg(call, "channelId");
    const std::string content = call.arg<std::string>("content");
    const std::string client_msg_id = uuid_arg(call, "clientMsgId");
    const std::optional<std::string> reply_to = opt_uuid_arg(call, "replyTo");
    const db::Pool& pool = main_pool(call);
    const std::shared_ptr<agent::AgentManager> manager = call.state<agent::AgentManager>("manager");

    // The author is the current identity and not something the caller passes in; without one the
    // post fails before it is stored.
    const std::optional<identity::User> user = identity::current_user(pool);
    if (!user) throw Error("no identity");
    const Message message =
        post_message(pool, channel_id, user->durable_id(), reply_to, content, client_msg_id);
    // The transcript is rewritten before the dispatch because the agent's instructions point to
    // that file for earlier context. The event also goes out first, so the front end can show the
    // post before the agent is asked.
    materialize_quietly(pool, channel_id);
    emit_channels_changed(call.app());
    // The agent's wake reads the channel row; a channel that cannot be read fails the post
    // although its message is stored.
    const Channel channel = get_channel(pool, channel_id);
    // A std::exception from the agent's turn is logged inside the dispatch, so the stored message
    // is still answered.
    dispatch_channel_agent(pool, *manager, channel, message, content);
    return message.to_json();
}

// Both ensures answer the row and tell the front end, also when it already existed.
ipc::Value ensured(ipc::Call& call, const Channel& channel) {
    materialize_quietly(main_pool(call), channel.id);
    emit_channels_changed(call.app());
    return channel.to_json();
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("channels_post_message", ipc::Mode::Async, post_message_command);
    registry.add("channels_ensure_channel", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        return ensured(call, ensure_channel(main_pool(call), home_project_id));
    });
    registry.add("channels_ensure_dm", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        // A direct conversation belongs to one person, and the durable id goes into its key, so
        // this command needs an identity where the channel's ensure does not.
        const db::Pool& pool = main_pool(call);
        const std::optional<identity::User> user = identity::current_user(pool);
        if (!user) throw Error("no identity");
        return ensured(call, ensure_dm(pool, home_project_id, user->durable_id()));
    });
    registry.add("channels_set_system_prompt", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::string prompt = call.arg<std::string>("prompt");
        // This changes just the row. The next ensure_channel for the project moves a prompt that
        // is not blank into the project's AGENTS.md and clears it here.
        set_system_prompt(main_pool(call), channel_id, prompt);
        emit_channels_changed(call.app());
        return nullptr;
    });
    registry.add("channels_fetch", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::string anchor = call.arg<std::string>("anchor");
        const std::int64_t num_before = call.arg<std::int64_t>("numBefore");
        const std::int64_t num_after = call.arg<std::int64_t>("numAfter");
        // The anchor is passed on as plain text, unlike the channel id, so its meaning is left to
        // fetch.
        return fetch(main_pool(call), channel_id, anchor, num_before, num_after).to_json();
    });
    registry.add("channels_fetch_thread", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string root = uuid_arg(call, "rootMessageId");
        const db::Pool& pool = main_pool(call);
        // The caller names a message and not a channel, so the channel is looked up first and the
        // sign-in check runs before the thread is read. The lease is a temporary that ends with
        // this statement, so the calls below don't run while this one still holds a connection.
        db::Result channel =
            pool.acquire()->exec(R"(select channel_id from messages where id = $1)", {db::param(root)});
        if (channel.rows() > 0) workspace::require_signed_in(pool, channel.text(0, 0));
        return json::array_of(fetch_thread(pool, root));
    });
    registry.add("channel_agent_thread", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        // The root is optional because a direct conversation keeps its agent thread on the channel
        // row, while other channels have threads found by root message.
        const std::optional<std::string> root = opt_uuid_arg(call, "rootMessageId");
        return json::or_null(agent_thread_of(main_pool(call), channel_id, root));
    });
    registry.add("channels_list_pins", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        return json::array_of(list_pins(main_pool(call), channel_id));
    });
    registry.add("channels_pin_doc", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::string doc_id = call.arg<std::string>("docId");
        const bool always_load = call.arg<bool>("alwaysLoad");
        pin_doc(main_pool(call), channel_id, doc_id, always_load);
        // Pins are not part of the rewrite done for posts and ensures: the event is sent, the
        // transcript is left as it is.
        emit_channels_changed(call.app());
        return nullptr;
    });
    registry.add("channels_unpin_doc", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::string doc_id = call.arg<std::string>("docId");
        unpin_doc(main_pool(call), channel_id, doc_id);
        emit_channels_changed(call.app());
        return nullptr;
    });
}

}  // namespace pelko::channels
