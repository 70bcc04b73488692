#include "agent/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/usage.hpp"
#include "core/state.hpp"
#include "identity/auth.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {
namespace {

// A permission mode given by its word. Any other word fails with the strict reader's "unknown
// variant" text listing the four, so a mode the sessions do not know is never stored and shown
// while the session runs in "ask".
PermissionMode read_permission_mode(const json::Json& value) {
    return static_cast<PermissionMode>(json::read_variant(
        value, {to_string(PermissionMode::Ask), to_string(PermissionMode::Plan),
                to_string(PermissionMode::AutoAccept), to_string(PermissionMode::Bypass)}));
}

}  // namespace
}  // namespace pelko::agent

namespace pelko::json::detail {

// The defaults' mode is copied into every new thread that names none, so it is held to the same
// words.
template <>
struct Reader<agent::AgentDefaults> {
    static agent::AgentDefaults read(const Json& value) {
        agent::AgentDefaults defaults = agent::AgentDefaults::from_json(value);
        if (defaults.mode) agent::read_permission_mode(*defaults.mode);
        return defaults;
    }
};

template <>
struct Reader<agent::PermissionMode> {
    static agent::PermissionMode read(const Json& value) { return agent::read_permission_mode(value); }
};

template <>
struct Reader<agent::QuestionAnswer> {
    static agent::QuestionAnswer read(const Json& value) { return agent::QuestionAnswer::from_json(value); }
};

}  // namespace pelko::json::detail

namespace pelko::agent {

namespace {

ipc::Value rows_json(const std::vector<AgentThreadRow>& threads) {
    ipc::Value list = ipc::Value::array();
    for (const AgentThreadRow& thread : threads) list.push_back(thread.to_json());
    return list;
}

const db::Pool& pool_of(const ipc::Call& call) { return call.state<AppState>("state")->pool; }

// The front end reaches only the signed-in organisation's workspaces, home projects and threads.
// The statement answers the organisation of the argument's workspace (null for a workspace of no
// organisation), which must be the signed-in session's, and a refusal reads as the not-found of
// an unknown id; no row passes, for the command's own lookup to answer an unknown id as it
// always has.
std::string signed_in_arg(const ipc::Call& call, std::string id, std::string_view organisation_of) {
    db::Result row = pool_of(call).acquire()->exec(organisation_of, {db::param(id)});
    if (row.rows() == 0) return id;
    std::optional<auth::Session> session;
    try {
        session = auth::session_store()->load();
    } catch (const std::exception&) {
        throw Error(db::ROW_NOT_FOUND);
    }
    // Signed out, no organisation is active and every local row is the user's own.
    if (session && row.get(0, 0) != auth::token_org_id(session->access_token)) throw Error(db::ROW_NOT_FOUND);
    return id;
}

std::string workspace_arg(const ipc::Call& call) {
    return signed_in_arg(
        call, call.arg<json::Uuid>("workspaceId").text,
        R"(select o.workos_org_id from workspaces w left join organizations o on o.id = w.organization_id where w.id = $1)");
}

std::string home_project_arg(const ipc::Call& call) {
    return signed_in_arg(
        call, call.arg<json::Uuid>("homeProjectId").text,
        R"(select o.workos_org_id from home_projects hp join workspaces w on w.id = hp.workspace_id left join organizations o on o.id = w.organization_id where hp.id = $1)");
}

std::string thread_arg(const ipc::Call& call) {
    return signed_in_arg(
        call, call.arg<std::string>("threadId"),
        R"(select o.workos_org_id from agent_threads t left join home_projects hp on hp.id = t.home_project_id join workspaces w on w.id = coalesce(t.workspace_id, hp.workspace_id) left join organizations o on o.id = w.organization_id where t.id = $1)");
}

StartChoices start_choices(const ipc::Call& call) {
    StartChoices choices;
    choices.model = call.opt_arg<std::string>("model");
    choices.driver = call.opt_arg<std::string>("driver");
    if (const auto mode = call.opt_arg<PermissionMode>("permissionMode")) {
        choices.permission_mode = std::string(to_string(*mode));
    }
    choices.reasoning_effort = call.opt_arg<std::string>("reasoningEffort");
    return choices;
}

// The start of a project thread with one of the setup briefs: no message, images, choices or
// on-screen context.
ipc::Value start_with_brief(const ipc::Call& call, const std::string& home_project_id, SetupBrief brief) {
    const auto manager = call.state<AgentManager>("manager");
    return manager->start_thread(brief, "", {}, std::nullopt, home_project_id, StartChoices{}).to_json();
}

}  // namespace

team::EngineSetup onboarding_engine_setup(const ipc::Call& call) {
    const auto manager = call.state<AgentManager>("manager");
    team::EngineSetup engines;
    engines.any_engine_available = [manager] {
        const std::vector<DriverInfo> catalog = manager->driver_catalog();
        return std::any_of(catalog.begin(), catalog.end(),
                           [](const DriverInfo& info) { return info.available; });
    };
    engines.default_engine_chosen = [manager] { return manager->agent_defaults().driver.has_value(); };
    return engines;
}

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("usage_stats", Mode::Async, [](Call& call) {
        const auto window = call.arg<std::string>("window");
        const auto today = call.arg<std::string>("today");
        const auto state = call.state<AppState>("state");
        return usage::stats(state->pool, window, today).to_json();
    });

    registry.add("agent_binary_status", Mode::Async, [](Call& call) -> ipc::Value {
        return call.state<AgentManager>("manager")->binary_status();
    });
    registry.add("agent_driver_catalog", Mode::Async, [](Call& call) {
        ipc::Value list = ipc::Value::array();
        for (const DriverInfo& info : call.state<AgentManager>("manager")->driver_catalog()) {
            list.push_back(info.to_json());
        }
        return list;
    });
    registry.add("agent_defaults", Mode::Async, [](Call& call) -> ipc::Value {
        return call.state<AgentManager>("manager")->agent_defaults().to_json();
    });
    registry.add("set_agent_defaults", Mode::Async, [](Call& call) {
        const auto defaults = call.arg<AgentDefaults>("defaults");
        call.state<AgentManager>("manager")->set_agent_defaults(defaults);
        return ipc::Value(nullptr);
    });
    registry.add("agent_project_context_read", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto state = call.state<AppState>("state");
        const std::filesystem::path path = project_agents_md_path(state->pool, home_project_id);
        // A file that is missing or cannot be read is simply not written yet.
        try {
            std::string text = atomic_file::read_contents(path);
            return ipc::Value(unicode::is_valid_utf8(text) ? std::move(text) : std::string());
        } catch (const std::exception&) {
            return ipc::Value("");
        }
    });
    registry.add("agent_project_context_write", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto content = call.arg<std::string>("content");
        const auto state = call.state<AppState>("state");
        const std::filesystem::path path = project_agents_md_path(state->pool, home_project_id);
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) throw Error(error.message());
        // Replaced through a file beside it, so the watcher never commits a half-written file.
        atomic_file::replace_contents(path, content);
        return ipc::Value(nullptr);
    });

    registry.add("agent_list_threads", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto state = call.state<AppState>("state");
        try {
            archive_stale_threads(state->pool);
        } catch (const std::exception&) {
            // The listing goes on; the next one sweeps again.
        }
        return rows_json(list_threads(state->pool, home_project_id));
    });
    registry.add("agent_list_archived_threads", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        return rows_json(list_archived_threads(call.state<AppState>("state")->pool, home_project_id));
    });
    registry.add("agent_list_copelko_threads", Mode::Async, [](Call& call) {
        const auto workspace_id = workspace_arg(call);
        return rows_json(list_copelko_threads(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("agent_list_archived_copelko_threads", Mode::Async, [](Call& call) {
        const auto workspace_id = workspace_arg(call);
        return rows_json(list_archived_copelko_threads(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("agent_thread_events", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto state = call.state<AppState>("state");
        call.state<AgentManager>("manager")->heal_stale_thread(thread_id);
        ipc::Value list = ipc::Value::array();
        for (const AgentEventRow& event : list_events(state->pool, thread_id))
            list.push_back(event.to_json());
        return list;
    });
    registry.add("agent_rename_thread", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto title = call.arg<std::string>("title");
        rename_thread(call.state<AppState>("state")->pool, thread_id, title);
        return ipc::Value(nullptr);
    });
    registry.add("agent_archive_thread", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        archive_thread(call.state<AppState>("state")->pool, thread_id);
        return ipc::Value(nullptr);
    });
    registry.add("agent_unarchive_thread", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        unarchive_thread(call.state<AppState>("state")->pool, thread_id);
        return ipc::Value(nullptr);
    });

    registry.add("agent_start_thread", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const StartChoices choices = start_choices(call);
        const auto manager = call.state<AgentManager>("manager");
        return manager
            ->start_thread(SetupBrief{}, message, std::move(images), manager->screen_context(),
                           home_project_id, choices)
            .to_json();
    });
    registry.add("agent_start_onboarding", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        return start_with_brief(call, home_project_id, SetupBrief{SetupBrief::Kind::Onboarding, ""});
    });
    registry.add("agent_start_template_setup", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto template_name = call.arg<std::string>("templateName");
        return start_with_brief(call, home_project_id,
                                SetupBrief{SetupBrief::Kind::TemplateSetup, template_name});
    });
    registry.add("agent_start_launch", Mode::Async, [](Call& call) {
        const auto home_project_id = home_project_arg(call);
        const auto challenge = call.arg<std::string>("challenge");
        return start_with_brief(call, home_project_id, SetupBrief{SetupBrief::Kind::Launch, challenge});
    });
    registry.add("agent_start_copelko_thread", Mode::Async, [](Call& call) {
        const auto workspace_id = workspace_arg(call);
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const StartChoices choices = start_choices(call);
        const auto manager = call.state<AgentManager>("manager");
        return manager
            ->start_copelko_thread(workspace_id, message, std::move(images), manager->screen_context(),
                                   choices)
            .to_json();
    });
    registry.add("agent_send_turn", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const auto manager = call.state<AgentManager>("manager");
        manager->send_turn(thread_id, message, std::move(images), manager->screen_context(), Hidden::No);
        return ipc::Value(nullptr);
    });
    registry.add("agent_interrupt", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        call.state<AgentManager>("manager")->interrupt(thread_id);
        return ipc::Value(nullptr);
    });
    registry.add("agent_respond_approval", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto request_id = call.arg<std::string>("requestId");
        const auto decision = call.arg<std::string>("decision");
        call.state<AgentManager>("manager")->respond_approval(thread_id, request_id, decision);
        return ipc::Value(nullptr);
    });
    registry.add("agent_respond_question", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto request_id = call.arg<std::string>("requestId");
        const auto answers = call.arg<std::vector<QuestionAnswer>>("answers");
        call.state<AgentManager>("manager")->respond_question(thread_id, request_id, answers);
        return ipc::Value(nullptr);
    });
    registry.add("agent_set_session_mode", Mode::Async, [](Call& call) {
        const auto thread_id = thread_arg(call);
        const auto mode = call.arg<std::string>("mode");
        call.state<AgentManager>("manager")->set_session_mode(thread_id, mode);
        return ipc::Value(nullptr);
    });
}

}  // namespace pelko::agent
