/*
 * Registers the front end's project channel commands. A handler reads its arguments from the call,
 * hands them with the shared pool to the channel functions and wraps the result as JSON. Nothing
 * is caught here, so a failure leaves the handler as it was thrown.
 */
#include "cloud_channels/commands.hpp"
#include "cloud_channels/project_messages.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "identity/auth.hpp"
#include "util/json.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

// Reading the argument as json::Uuid instead of a plain string makes a value that this type
// refuses fail before the handler's work starts.
std::string uuid_arg(const Call& call, std::string_view key) { return call.arg<json::Uuid>(key).text; }

// The home project's cached channel, read within the home project's own organisation, under
// which its ensure cached it.
std::optional<ProjectChannel> cached_channel_of_home(const db::Pool& pool,
                                                     const std::string& home_project_id) {
    // Without a binding the answer is none before the organisation is looked up, so an unknown
    // home project also gives none here and not the "not found" error.
    const std::optional<std::string> channel = bound_channel_id(pool, home_project_id);
    if (!channel) return std::nullopt;
    // The second field stays empty: the scope names an organisation but no workspace, unlike the
    // one workspace_scope builds.
    const CacheScope scope{
        workspace::existing_organization_of(pool, home_project_id, workspace::home_project_not_found)
            .workos_org_id,
        {}};
    return cached_project_channel(pool, scope, *channel);
}

Value optional_record(const std::optional<ProjectChannel>& channel) {
    return channel ? Value(channel->to_json()) : Value(nullptr);
}

}  // namespace

void register_project_channel_commands(ipc::Registry& registry) {
    registry.add("project_channel_ensure", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        return Value(ensure_project_channel_for_home(pool_of(call), home_project_id).to_json());
    });
    // Creates and binds nothing, in contrast to project_channel_ensure: an unbound home project,
    // or a bound channel the cache does not hold, is answered with null.
    registry.add("project_channel_cached", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        return optional_record(cached_channel_of_home(pool_of(call), home_project_id));
    });
    registry.add("project_channel_list", Mode::Async, [](Call& call) {
        // The front end acts for the signed-in organisation: its channels are the ones listed.
        const CacheScope scope{auth::session_workos_org_id(), {}};
        return Value(json::array_of(list_project_channels(pool_of(call), scope)));
    });
    registry.add("project_channel_messages", Mode::Async, [](Call& call) {
        const std::string channel_id = uuid_arg(call, "channelId");
        return Value(json::array_of(cached_channel_messages(pool_of(call), channel_id)));
    });
    registry.add("project_channel_send", Mode::Async, [](Call& call) {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::string content = call.arg<std::string>("content");
        const std::string client_msg_id = uuid_arg(call, "clientMsgId");
        const std::optional<json::Uuid> reply_to = call.opt_arg<json::Uuid>("replyTo");
        // An absent reply id stays absent here, and send_to_channel turns it into a JSON null.
        const std::optional<std::string> root = reply_to ? std::optional(reply_to->text) : std::nullopt;
        return Value(send_to_channel(pool_of(call), channel_id, content, client_msg_id, root).to_json());
    });
    registry.add("project_channel_mark_read", Mode::Async, [](Call& call) {
        const std::string channel_id = uuid_arg(call, "channelId");
        const std::int64_t last_read_seq = call.arg<std::int64_t>("lastReadSeq");
        // Null is answered only after the cloud took the mark and the cached row was updated; a
        // failure of either is thrown instead.
        mark_read_channel(pool_of(call), channel_id, last_read_seq);
        return Value(nullptr);
    });
}

}  // namespace pelko::cloud_channels
