/*
 * Turns IPC arguments into calls of the conversation and message functions, and their results into
 * JSON. Handlers read their arguments before calling the operation, so one that cannot be read
 * stops the command before the cloud or a cache is changed. Commands with nothing to report return
 * a default IPC value.
 */
#include "cloud_channels/commands.hpp"
#include "cloud_channels/dm.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace pelko::cloud_channels {

namespace {

using ipc::Call;
using ipc::Mode;

// A handle of the main pool (copies share the one pool).
db::Pool main_pool(Call& call) { return call.state<AppState>("state")->pool; }
// Reads the argument as a UUID and hands on its text, so other text is refused here and does not
// reach a request path or a query.
std::string uuid_arg(Call& call, std::string_view key) { return call.arg<json::Uuid>(key).text; }

}  // namespace

void register_dm_commands(ipc::Registry& registry) {
    registry.add("dm_list", Mode::Async,
                 [](Call& call) { return json::array_of(dm::list_dms(main_pool(call))); });
    registry.add("dm_ensure", Mode::Async, [](Call& call) {
        // The peers are plain texts, not read as UUIDs like the channel ids, and go to the cloud
        // as given.
        const auto peers = call.arg<std::vector<std::string>>("peers");
        return dm::ensure_dm(main_pool(call), call.app(), peers).to_json();
    });
    registry.add("dm_messages", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        return json::array_of(dm::messages(main_pool(call), call.app(), channel));
    });
    registry.add("dm_cached", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        return json::array_of(dm::cached_messages(main_pool(call), channel));
    });
    registry.add("dm_send", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        const auto content = call.arg<std::string>("content");
        // The caller supplies this id because the cached row is keyed by it: a used id lands on
        // the row it already has instead of adding one.
        const std::string client_msg_id = uuid_arg(call, "clientMsgId");
        // When absent, it stays nullopt and dm::send posts null; when present, it must be a UUID
        // like the other ids.
        const std::optional<json::Uuid> reply_to = call.opt_arg<json::Uuid>("replyTo");
        return dm::send(main_pool(call), channel, content, client_msg_id,
                        reply_to ? std::optional<std::string>(reply_to->text) : std::nullopt)
            .to_json();
    });
    registry.add("dm_mark_read", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        // The cloud is told whatever position is given, but the cached mark keeps the higher
        // value: 5 after 9 leaves it at 9.
        const auto last_read_seq = call.arg<std::int64_t>("lastReadSeq");
        dm::mark_read_channel(main_pool(call), channel, last_read_seq);
        return ipc::Value();
    });
    registry.add("dm_archive", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        // Sets the cached archived_seq to the present last_seq. With a head of 12 the conversation
        // stays hidden until message 13 arrives.
        dm::archive(main_pool(call), channel);
        return ipc::Value();
    });

    registry.add("message_reactions", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        return json::array_of(reactions_for_channel(main_pool(call), channel));
    });
    registry.add("message_react", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        const std::string message = uuid_arg(call, "messageId");
        // No pool is passed, because the reaction goes to the cloud alone; message_reactions may
        // not show it until the event stream has delivered it.
        react(channel, message, call.arg<std::string>("emoji"));
        return ipc::Value();
    });
    registry.add("message_unreact", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        const std::string message = uuid_arg(call, "messageId");
        unreact(channel, message, call.arg<std::string>("emoji"));
        return ipc::Value();
    });
    registry.add("message_edit", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        const std::string message = uuid_arg(call, "messageId");
        const auto content = call.arg<std::string>("content");
        // The channel id also decides which cache takes the edited copy, so it must name the
        // channel that holds the message.
        edit_message(main_pool(call), channel, message, content);
        return ipc::Value();
    });
    registry.add("message_delete", Mode::Async, [](Call& call) {
        const std::string channel = uuid_arg(call, "channelId");
        const std::string message = uuid_arg(call, "messageId");
        // Direct replies leave the caches together with the message, so a later read can lack more
        // than this one row.
        delete_message(main_pool(call), channel, message);
        return ipc::Value();
    });
}

}  // namespace pelko::cloud_channels
