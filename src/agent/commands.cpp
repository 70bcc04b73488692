/*
 * Registers the agent commands on the IPC registry and connects them to the stored threads and the
 * AgentManager. A handler reads its arguments from the call, fetches the shared AppState or
 * AgentManager by name, calls into them and returns JSON, with null where there is nothing to
 * report. Listing, renaming and archiving work on the database pool in AppState, while starting,
 * steering and stopping sessions goes through the manager. Some argument types are checked as they
 * are read, by Reader specializations that have to be declared ahead of the first call.arg that
 * uses them.
 */
#include "agent/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/usage.hpp"
#include "core/state.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {
namespace {

// A permission mode given by its word. Any other word fails with the strict reader's "unknown
// variant" text listing the four, so a mode the sessions do not know is never stored and shown
// while the session runs in "ask".
PermissionMode read_permission_mode(const json::Json& value) {
    // The result is cast straight to the enum, so the words have to stand in the order of the
    // enumerators' values. A new mode has to be added at its matching place, or a word would be
    // read as a different mode.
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
        // Called for its exception alone: the result is dropped and the mode stays in the defaults
        // as the word it came in. A bad word therefore fails while the argument is read, before
        // the manager's set_agent_defaults is reached. Defaults without a mode pass unchecked.
        if (defaults.mode) agent::read_permission_mode(*defaults.mode);
        return defaults;
    }
};

// Makes PermissionMode readable as an argument type, which start_choices relies on for
// "permissionMode".
template <>
struct Reader<agent::PermissionMode> {
    static agent::PermissionMode read(const Json& value) { return agent::read_permission_mode(value); }
};

// Serves the list of answers that agent_respond_question reads; the parsing itself is left to the
// type's own from_json.
template <>
struct Reader<agent::QuestionAnswer> {
    static agent::QuestionAnswer read(const Json& value) { return agent::QuestionAnswer::from_json(value); }
};

}  // namespace pelko::json::detail

namespace pelko::agent {

namespace {

// The rows keep the order they were listed in, and no rows give an empty array rather than null.
ipc::Value rows_json(const std::vector<AgentThreadRow>& threads) {
    ipc::Value list = ipc::Value::array();
    for (const AgentThreadRow& thread : threads) list.push_back(thread.to_json());
    return list;
}

// A choice the caller leaves out stays empty; no default is filled in here. The mode is read as
// PermissionMode and then turned back into its word, so a word outside the four fails the call
// before any thread is started.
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

// Both callbacks hold their own copy of the manager handle and nothing of the call, so they can
// run after this function has returned. They ask the manager each time instead of keeping an
// answer, so a default engine chosen in the meantime counts. An empty catalog means that no engine
// is available.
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

// The handlers capture nothing and look up their state when called, so registering uses neither
// the manager nor the pool. Project and workspace ids are read as json::Uuid and passed on as its
// text, while thread ids are read as plain strings.
void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("usage_stats", Mode::Async, [](Call& call) {
        const auto window = call.arg<std::string>("window");
        // The day comes from the caller as text; no clock is read in this handler.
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
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto state = call.state<AppState>("state");
        // This stands outside the try, so a project whose path cannot be worked out fails the
        // call. Only a failed read falls back to empty text.
        const std::filesystem::path path = project_agents_md_path(state->pool, home_project_id);
        // A file that is missing or cannot be read is simply not written yet.
        try {
            std::string text = atomic_file::read_contents(path);
            // JSON strings are Unicode text, so content that is not valid UTF-8 is answered with
            // an empty string, just like a missing file. Each return gives an ipc::Value because
            // the lambda's return type is deduced and has to be the same everywhere.
            return ipc::Value(unicode::is_valid_utf8(text) ? std::move(text) : std::string());
        } catch (const std::exception&) {
            return ipc::Value("");
        }
    });
    registry.add("agent_project_context_write", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto content = call.arg<std::string>("content");
        const auto state = call.state<AppState>("state");
        const std::filesystem::path path = project_agents_md_path(state->pool, home_project_id);
        std::error_code error;
        // The folder may not exist before the first write. One that is already there sets no
        // error, so only a real failure reaches the throw, with the system's own message.
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) throw Error(error.message());
        // Replaced through a file beside it, so the watcher never commits a half-written file.
        atomic_file::replace_contents(path, content);
        return ipc::Value(nullptr);
    });

    registry.add("agent_list_threads", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto state = call.state<AppState>("state");
        try {
            // Sweeping before the query keeps threads archived by this sweep out of the list
            // returned below.
            archive_stale_threads(state->pool);
        } catch (const std::exception&) {
            // The listing goes on; the next one sweeps again.
        }
        return rows_json(list_threads(state->pool, home_project_id));
    });
    registry.add("agent_list_archived_threads", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        return rows_json(list_archived_threads(call.state<AppState>("state")->pool, home_project_id));
    });
    registry.add("agent_list_copelko_threads", Mode::Async, [](Call& call) {
        const auto workspace_id = call.arg<json::Uuid>("workspaceId").text;
        return rows_json(list_copelko_threads(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("agent_list_archived_copelko_threads", Mode::Async, [](Call& call) {
        const auto workspace_id = call.arg<json::Uuid>("workspaceId").text;
        return rows_json(list_archived_copelko_threads(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("agent_thread_events", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto state = call.state<AppState>("state");
        // Healing comes before the read, so that whatever it changes in the thread's events shows
        // in this answer and not only in the next one.
        call.state<AgentManager>("manager")->heal_stale_thread(thread_id);
        ipc::Value list = ipc::Value::array();
        for (const AgentEventRow& event : list_events(state->pool, thread_id))
            list.push_back(event.to_json());
        return list;
    });
    registry.add("agent_rename_thread", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto title = call.arg<std::string>("title");
        rename_thread(call.state<AppState>("state")->pool, thread_id, title);
        return ipc::Value(nullptr);
    });
    registry.add("agent_archive_thread", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        // The row is archived first: if that throws, the shutdown is not reached and the engine is
        // left as it was.
        archive_thread(call.state<AppState>("state")->pool, thread_id);
        // An archived thread runs nothing: its engine goes now, and a later message brings it back.
        call.state<AgentManager>("manager")->shutdown_thread(thread_id);
        return ipc::Value(nullptr);
    });
    registry.add("agent_unarchive_thread", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        unarchive_thread(call.state<AppState>("state")->pool, thread_id);
        return ipc::Value(nullptr);
    });

    registry.add("agent_start_thread", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const StartChoices choices = start_choices(call);
        const auto manager = call.state<AgentManager>("manager");
        // The user's own message opens this thread, so the SetupBrief stays at its default. The
        // screen context is taken at the moment of the start, whereas the brief commands below
        // pass none.
        return manager
            ->start_thread(SetupBrief{}, message, std::move(images), manager->screen_context(),
                           home_project_id, choices)
            .to_json();
    });
    registry.add("agent_start_onboarding", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        // Onboarding brings no text of its own, so the second field is empty; the other two kinds
        // carry the template name or the challenge there.
        return start_with_brief(call, home_project_id, SetupBrief{SetupBrief::Kind::Onboarding, ""});
    });
    registry.add("agent_start_template_setup", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto template_name = call.arg<std::string>("templateName");
        return start_with_brief(call, home_project_id,
                                SetupBrief{SetupBrief::Kind::TemplateSetup, template_name});
    });
    registry.add("agent_start_launch", Mode::Async, [](Call& call) {
        const auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const auto challenge = call.arg<std::string>("challenge");
        return start_with_brief(call, home_project_id, SetupBrief{SetupBrief::Kind::Launch, challenge});
    });
    registry.add("agent_start_copelko_thread", Mode::Async, [](Call& call) {
        const auto workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const StartChoices choices = start_choices(call);
        const auto manager = call.state<AgentManager>("manager");
        // This start is tied to a workspace instead of a home project and takes no SetupBrief.
        return manager
            ->start_copelko_thread(workspace_id, message, std::move(images), manager->screen_context(),
                                   choices)
            .to_json();
    });
    registry.add("agent_send_turn", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto message = call.arg<std::string>("message");
        auto images = call.arg<std::vector<std::string>>("images");
        const auto manager = call.state<AgentManager>("manager");
        // The turn is marked as not hidden because the message is the user's own, unlike a setup
        // brief. The command answers with null, so the agent's reply is not part of its result;
        // stored events are read through agent_thread_events.
        manager->send_turn(thread_id, message, std::move(images), manager->screen_context(), Hidden::No);
        return ipc::Value(nullptr);
    });
    registry.add("agent_interrupt", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        call.state<AgentManager>("manager")->interrupt(thread_id);
        return ipc::Value(nullptr);
    });
    registry.add("agent_respond_approval", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto request_id = call.arg<std::string>("requestId");
        const auto decision = call.arg<std::string>("decision");
        // The decision goes on as the plain word received, so what it means is settled in the
        // manager and not here.
        call.state<AgentManager>("manager")->respond_approval(thread_id, request_id, decision);
        return ipc::Value(nullptr);
    });
    registry.add("agent_respond_question", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto request_id = call.arg<std::string>("requestId");
        const auto answers = call.arg<std::vector<QuestionAnswer>>("answers");
        call.state<AgentManager>("manager")->respond_question(thread_id, request_id, answers);
        return ipc::Value(nullptr);
    });
    registry.add("agent_set_session_mode", Mode::Async, [](Call& call) {
        const auto thread_id = call.arg<std::string>("threadId");
        const auto mode = call.arg<std::string>("mode");
        call.state<AgentManager>("manager")->set_session_mode(thread_id, mode);
        return ipc::Value(nullptr);
    });
}

}  // namespace pelko::agent
