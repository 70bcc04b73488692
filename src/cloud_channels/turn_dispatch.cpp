#include <mutex>
#include <string>
#include <utility>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "cloud_channels/commands.hpp"
#include "cloud_channels/turns.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {
namespace {

std::mutex hooks_mutex;

TurnHooks& registered_hooks() {
    static TurnHooks hooks;
    return hooks;
}

TurnHooks turn_hooks() {
    std::lock_guard guard(hooks_mutex);
    return registered_hooks();
}

std::optional<std::string> agent_name_of(const TurnHooks& hooks, const db::Pool& pool,
                                         const std::string& home_project_id) {
    if (!hooks.agent_name) return std::nullopt;
    try {
        const std::optional<std::string> name = hooks.agent_name(pool, home_project_id);
        if (!name) return std::nullopt;
        const std::string_view trimmed = unicode::trim_white_space(*name);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    } catch (const std::exception&) {
        // An unreadable configuration is an agent without a name.
        return std::nullopt;
    }
}

std::optional<std::string> home_project_name(const db::Pool& pool, const std::string& home_project_id) {
    try {
        db::Result result = pool.acquire()->exec(R"(select name from home_projects where id = $1)",
                                                 {db::param(home_project_id)});
        if (result.rows() == 0) return std::nullopt;
        return result.get(0, 0);
    } catch (const std::exception&) {
        // The name only words the instructions; the turn goes on without it.
        return std::nullopt;
    }
}

// Reports a turn claimed here that will not run as failed, so that its working reply settles.
// The finish logs its own retries; its failure changes nothing for the caller.
void finish_unstarted(const std::string& turn_id, const std::exception& error) {
    try {
        finish_turn(turn_id, TurnState::Failed, error.what());
    } catch (const std::exception&) {
    }
}

}  // namespace

void set_turn_hooks(TurnHooks hooks) {
    std::lock_guard guard(hooks_mutex);
    registered_hooks() = std::move(hooks);
}

StartTurnResp start_agent_turn(const db::Pool& pool, const std::string& channel_id,
                               const std::string& root_message_id,
                               const std::optional<std::string>& agent_id) {
    nlohmann::ordered_json body_json = nlohmann::ordered_json::object();
    body_json["agentId"] = agent_id ? nlohmann::ordered_json(*agent_id) : nlohmann::ordered_json(nullptr);
    body_json["rootMessageId"] = uuid::parse(root_message_id).value_or(root_message_id);
    const cloud::JsonBody body(body_json);
    const std::string channel = uuid::parse(channel_id).value_or(channel_id);
    StartTurnResp claim = cloud_call<StartTurnResp>(
        "POST", "/channels/" + cloud::encode_path_segment(channel) + "/agent-turn", &body);
    try {
        upsert_channel_message(pool, claim.message);
    } catch (const std::exception& e) {
        // A turn this machine was given would otherwise stay working in the channel for good.
        if (!claim.existed) finish_unstarted(claim.turn_id, e);
        throw;
    }
    return claim;
}

std::optional<std::string> dispatch_cloud_channel_turn(const db::Pool& pool, agent::AgentManager& manager,
                                                       const std::string& home_project_id,
                                                       const std::string& channel_id,
                                                       const std::string& root_message_id,
                                                       const std::optional<std::string>& agent_id) {
    // The turn is the home project's organisation's work: the channel it reads and mirrors into
    // the home project's folder is that organisation's too, whatever started the turn (a live
    // room's speech, an agent's tool).
    const workspace::RowWork home(pool, home_project_id);
    if (home.apart()) throw Error(workspace::home_project_not_found(home_project_id));
    if (workspace::RowWork(pool, channel_id).apart()) throw Error(workspace::channel_not_found(channel_id));
    const wiki::WikiProject storage = wiki::storage_project(pool, home_project_id);
    const StartTurnResp claim = start_agent_turn(pool, channel_id, root_message_id, agent_id);
    if (claim.existed) {
        log::info("pelko_lib",
                  "channel {}: agent turn {} already running on another machine; not re-running locally",
                  channel_id, claim.turn_id);
        return std::nullopt;
    }

    try {
        materialize_cloud_mirror(pool, storage.root, channel_id);
    } catch (const std::exception&) {
        // The transcript is a convenience for the agent; the turn runs without a fresh one.
    }
    TurnContext context = build_cloud_turn_context(pool, channel_id, root_message_id);
    const TurnHooks hooks = turn_hooks();
    std::string instructions = agent::base_developer_instructions(storage.name, storage.root);
    if (hooks.channel_block) {
        instructions +=
            hooks.channel_block(channel_id, storage.root, agent_name_of(hooks, pool, home_project_id),
                                home_project_name(pool, home_project_id));
    }

    try {
        return manager.agent_turn_cloud(agent::CloudTurn{claim.turn_id, claim.chain_depth, home_project_id,
                                                         storage.id, std::move(instructions),
                                                         std::move(context.text), std::move(context.images)});
    } catch (const std::exception& e) {
        finish_unstarted(claim.turn_id, e);
        throw;
    }
}

void register_turn_commands(ipc::Registry& registry) {
    registry.add("project_channel_agent_turn", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const std::string channel_id = call.arg<json::Uuid>("channelId").text;
        const std::string root_message_id = call.arg<json::Uuid>("rootMessageId").text;
        const std::optional<std::string> thread_id = dispatch_cloud_channel_turn(
            call.state<AppState>("state")->pool, *call.state<agent::AgentManager>("manager"), home_project_id,
            channel_id, root_message_id, std::nullopt);
        return thread_id ? ipc::Value(*thread_id) : ipc::Value(nullptr);
    });
}

}  // namespace pelko::cloud_channels
