/*
 * Runs one engine child for a whole session and turns its output lines into agent events.
 * claude_session_loop writes the session's files, builds the command line and registers the tool
 * scopes before it spawns the child; then a single loop takes output lines, ticks and commands one
 * at a time. ClaudeState carries the open turn and the unanswered calls from line to line. Cleanup
 * rests on destructors, so the declaration order of the loop's locals matters.
 */
#include "engines/claude.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "engines/launch.hpp"
#include "tools/registrations.hpp"
#include "tools/security.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::claude {

const std::string_view ASK_USER_NOTE =
    "When you need the user to make a choice or to disambiguate before acting, call the `ask_user` tool "
    "(single- or multi-select, with an optional free-text answer) and wait for their reply \u2014 do not "
    "guess, and do not pose the choice as free-form prose. The built-in AskUserQuestion tool is not "
    "available in this environment; `ask_user` is its replacement.";

namespace {

constexpr std::string_view TARGET = "pelko_lib::claude";
constexpr std::chrono::milliseconds DRAIN_WAIT{500};
// Always refused: the engine's own publishing tool would put content out of the workspace's reach.
constexpr const char* PUBLISHING_TOOL = "Artifact";

// Ask leaves the switch and shares "default" with any value outside the enum, so an unexpected
// mode gets the asking behavior and not a wider one.
std::string_view permission_word(agent::PermissionMode mode) {
    switch (mode) {
        case agent::PermissionMode::Plan:
            return "plan";
        case agent::PermissionMode::AutoAccept:
            return "acceptEdits";
        case agent::PermissionMode::Bypass:
            return "bypassPermissions";
        case agent::PermissionMode::Ask:
            break;
    }
    return "default";
}

bool known_effort(const std::string& effort) {
    const std::vector<std::string> efforts = agent::capabilities_for("claudeCode").reasoning_efforts;
    return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

// Kills the child when the loop is left on any path, before its readers are dropped.
struct KillOnExit {
    process::Child& child;
    ~KillOnExit() { child.kill(); }
};

json::Json native_server_entry(const mcp_native::Loopback& loopback) {
    return {{"type", "http"},
            {"url", fmt::format("http://127.0.0.1:{}/mcp", loopback.port)},
            {"headers", {{"Authorization", fmt::format("Bearer {}", loopback.token)}}}};
}

}  // namespace

ClaudeCodeDriver::ClaudeCodeDriver(std::filesystem::path binary, std::vector<std::string> leading_args)
    : binary_(std::move(binary)), leading_args_(std::move(leading_args)) {}

void ClaudeCodeDriver::run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                                   agent::EventSender events) {
    // Minted before the call below because options is moved away there. Without a loopback the
    // session still runs, but has neither the "tavlin" server nor the approval hook.
    std::optional<mcp_native::Loopback> loopback =
        mcp_native::mint_loopback(options.workspace_id, options.thread_id);
    claude_session_loop(binary_, leading_args_, std::move(options), std::move(commands), std::move(events),
                        std::move(loopback));
}

void claude_session_loop(const std::filesystem::path& binary, const std::vector<std::string>& leading_args,
                         agent::SessionOptions options, agent::CommandReceiver commands,
                         agent::EventSender events, std::optional<mcp_native::Loopback> loopback) {
    const std::string& thread_id = options.thread_id;

    json::Json servers = json::Json::object();
    if (loopback) servers["tavlin"] = native_server_entry(*loopback);
    for (const agent::McpServerSpec& spec : options.tool_servers) {
        auto [name, entry] = agent::claude_mcp_entry(spec);
        servers[name] = std::move(entry);
    }
    // The map keeps its keys sorted.
    std::vector<std::string> allowed_tools;
    // A bare server prefix such as "mcp__tavlin" covers all tools of that server; single tools are
    // switched off again by the disallow list below.
    for (const auto& server : servers.items()) allowed_tools.push_back("mcp__" + server.key());

    std::optional<TempConfig> mcp_config;
    if (!servers.empty()) {
        try {
            // A failed write costs only the tool servers: mcp_config stays empty, its flags are
            // left out and the session goes on. The settings file further down has no such catch
            // around it, because the approval hook and the sandbox depend on it.
            mcp_config =
                write_temp_config(session_files_dir(), "tavlin-mcp", thread_id, {{"mcpServers", servers}});
        } catch (const std::exception& e) {
            log::warn(TARGET, "tavlin: failed to write claude mcp-config: {}", full_message(e));
        }
    }

    std::optional<TempPluginDir> plugin;
    try {
        if (!options.skill_dirs.empty())
            plugin = materialize_skill_plugin(session_files_dir(), thread_id, options.skill_set_name,
                                              options.skill_dirs);
    } catch (const std::exception&) {
        // Without the private folder the session runs without its skills plugin.
    }

    process::Spec command = agent::agent_command(binary);
    std::vector<std::string>& argv = command.argv;
    argv.insert(argv.end(), leading_args.begin(), leading_args.end());
    argv.insert(argv.end(), {"--print", "--input-format", "stream-json", "--output-format", "stream-json",
                             "--verbose", "--include-partial-messages"});
    // An empty list of sources: the engine reads none of its own settings files, only ours.
    argv.insert(argv.end(), {"--setting-sources", ""});
    argv.insert(argv.end(), {"--permission-mode", std::string(permission_word(options.permission_mode))});
    argv.insert(argv.end(), {"--append-system-prompt",
                             fmt::format("{}\n\n{}", options.developer_instructions, ASK_USER_NOTE)});
    // A model that reads as an option would be taken for one.
    if (options.model && !options.model->starts_with("-"))
        argv.insert(argv.end(), {"--model", *options.model});
    if (options.reasoning_effort && known_effort(*options.reasoning_effort))
        argv.insert(argv.end(), {"--effort", *options.reasoning_effort});
    if (options.external_thread_id) argv.insert(argv.end(), {"--resume", *options.external_thread_id});
    if (mcp_config)
        argv.insert(argv.end(), {"--mcp-config", mcp_config->path().string(), "--strict-mcp-config"});
    if (plugin) argv.insert(argv.end(), {"--plugin-dir", plugin->path().string()});
    if (options.permission_mode != agent::PermissionMode::Plan && !allowed_tools.empty()) {
        argv.push_back("--allowedTools");
        argv.insert(argv.end(), allowed_tools.begin(), allowed_tools.end());
    }
    // Two sets from here on: disabled goes to the tool server's scope, while disallowed, its copy
    // plus the publishing tool, goes to the engine. The copy is needed because disabled is moved
    // away below and the loop still checks refusals against the names.
    std::set<std::string> disabled = disabled_tool_names(options.tool_servers);
    if (options.confined)
        disabled.insert(std::begin(agent::CONFINED_OFF_TOOLS), std::end(agent::CONFINED_OFF_TOOLS));
    std::set<std::string> disallowed = disabled;
    disallowed.insert(PUBLISHING_TOOL);
    argv.push_back("--disallowedTools");
    argv.insert(argv.end(), disallowed.begin(), disallowed.end());

    // Registered before the spawn, so the scope is in place when the engine's first tool call
    // arrives. The guard is a local declared above the child and so outlives it.
    const mcp_native::ReadScopeGuard scope_guard = mcp_native::register_read_scope(
        thread_id, std::move(options.read_scope), options.sandboxed, std::move(disabled));
    // The engine's own edit mode would take any path the hook lets through.
    if (options.confined) mcp_native::register_write_scope(thread_id, options.write_scope);

    // Declared outside the lambda so that both files last for the session: curl reads the header
    // file at each hooked call, and dropping the optional deletes it.
    std::optional<TempConfig> hook_header;
    std::optional<TempConfig> settings_file;
    with_context("writing claude settings (approval hook + sandbox)", [&] {
        json::Json settings = json::Json::object();
        if (loopback) {
            hook_header = write_hook_header(session_files_dir(), thread_id, loopback->token);
            json::Json matcher = {
                {"matcher", HOOK_MATCHER},
                {"hooks", json::Json::array({approval_hook_entry(loopback->port, hook_header->path())})}};
            settings["hooks"] = {{"PreToolUse", json::Json::array({std::move(matcher)})}};
        }
        if (options.sandboxed) {
            settings["sandbox"] = security::claude_sandbox_settings();
            // pip reads this as its --use-deprecated=legacy-certs option, which makes it check TLS
            // against its bundled certificates instead of the system's store.
            command.set_env.emplace_back("PIP_USE_DEPRECATED", "legacy-certs");
        }
        if (settings.empty()) return;
        settings_file = write_temp_config(session_files_dir(), "tavlin-settings", thread_id, settings);
        argv.insert(argv.end(), {"--settings", settings_file->path().string()});
    });

    command.cwd = options.cwd;
    std::optional<agent::StderrTail::Task> drain_task;
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(command);
    } catch (const std::exception& e) {
        throw caused_by(fmt::format("failed to spawn {}", binary.string()), e);
    }
    if (!child->stdin_pipe()) throw Error("claude child has no stdin");
    if (!child->stdout_pipe()) throw Error("claude child has no stdout");
    if (!child->stderr_pipe()) throw Error("claude child has no stderr");

    // Stderr is drained from the start: a child that filled an unread pipe would block and stop
    // writing to stdout as well. The tail is kept for the error that output_closed builds.
    std::pair<agent::StderrTail, agent::StderrTail::Task> drained =
        agent::StderrTail::drain(std::move(child->stderr_pipe()), true);
    const agent::StderrTail tail = drained.first;
    drain_task = std::move(drained.second);
    // Over-long lines are read whole and dropped here, so the reader itself sets no limit.
    agent::SessionInput input(std::move(child->stdout_pipe()), std::move(commands), TICK,
                              std::numeric_limits<std::size_t>::max());
    // Has to stay below input: locals are destroyed in reverse order, so the kill comes before the
    // readers are dropped, and the session's files, declared further up, are deleted after both.
    const KillOnExit kill_on_exit{*child};
    ClaudeState state = ClaudeState::from_resume(options.external_thread_id);
    // A switched-off tool is recognized by its name, a call the approval gate turned down by its
    // id. The captured references stay valid because state is destroyed before the locals they
    // name.
    state.refused = [&thread_id, &disallowed](const std::string& tool_use_id, const std::string& tool_name) {
        return mcp_native::call_refused(thread_id, tool_use_id) || disallowed.contains(tool_name);
    };
    const std::shared_ptr<clock::Clock> clock = clock::current();
    clock::Clock::TimePoint last_output = clock->now();

    const auto output_closed = [&] {
        // Stdout can close before the last stderr text has been read; waiting at most 500 ms lets
        // that text reach the error.
        drain_task->wait_for(DRAIN_WAIT);
        return tail.closed_stdout_err();
    };

    for (;;) {
        agent::LoopInput next = input.next();
        if (std::holds_alternative<agent::loop_input::Tick>(next)) {
            // Only an open turn can time out; between turns the child may stay silent for as long
            // as it likes. With a 30 s tick and a 900 s limit, a tick after 870 s of silence
            // passes and the next one ends the session.
            if (!state.turn_id || clock->now() - last_output < SILENCE_LIMIT) continue;
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(SILENCE_LIMIT).count();
            // The kill comes first: a hung child would keep stderr open, and the drain would use
            // up its whole wait.
            child->kill();
            Error closed = output_closed();
            log::warn(TARGET, "claude: no output for {} minutes mid-turn \u2014 killing the session",
                      minutes);
            throw closed.context(
                fmt::format("the agent stopped responding ({} minutes without output)", minutes));
        }
        if (auto* line = std::get_if<agent::loop_input::Line>(&next)) {
            last_output = clock->now();
            // The silence clock was reset just above, so even a dropped line counts as a sign of
            // life.
            if (line->text.size() > MAX_LINE_BYTES) continue;
            // Bytes that are not UTF-8 end the session, while a valid line that is not JSON is
            // skipped and the loop goes on.
            if (!unicode::is_valid_utf8(line->text))
                throw Error("reading claude stdout", {"stream did not contain valid UTF-8"},
                            Error::Origin::Io);
            json::Json message;
            try {
                message = json::parse_strict(line->text);
            } catch (const std::exception&) {
                continue;
            }
            for (agent::SessionEvent& event : handle_message(state, message, options.cwd))
                agent::send_event(events, std::move(event));
            continue;
        }
        // The child closing its output counts as a failure even between turns; the good endings
        // are the three below: commands closed, interrupt and shutdown.
        if (auto* end = std::get_if<agent::loop_input::OutputEnd>(&next)) {
            if (end->read_error) throw Error("reading claude stdout", {*end->read_error}, Error::Origin::Io);
            throw output_closed();
        }
        if (std::holds_alternative<agent::loop_input::Oversized>(next)) {
            throw Error("reading claude stdout", {"line too long"}, Error::Origin::Io);
        }
        if (std::holds_alternative<agent::loop_input::CommandsClosed>(next)) return;
        const agent::SessionCommand& received = std::get<agent::loop_input::Command>(next).command;
        if (const auto* turn = std::get_if<agent::command::Turn>(&received)) {
            last_output = clock->now();
            agent::write_to_child(child->stdin_pipe().get(), user_turn_line(*turn),
                                  "writing to claude stdin");
        } else if (std::holds_alternative<agent::command::Interrupt>(received)) {
            // The turn is reported over before the child goes.
            if (std::optional<std::string> turn_id = std::exchange(state.turn_id, std::nullopt)) {
                // Open calls are completed as failed before TurnCompleted closes the turn they
                // belong to. The exchange has already cleared state.turn_id, so the id is passed
                // on separately.
                std::vector<agent::SessionEvent> unanswered;
                end_unanswered_calls(state, *turn_id, unanswered);
                for (agent::SessionEvent& event : unanswered) agent::send_event(events, std::move(event));
                agent::send_event(events, agent::session_event::Event{{agent::event::TurnCompleted{
                                              *turn_id, "interrupted", std::nullopt}}});
            }
            // An interrupt ends the whole session, not just the turn: returning here kills the
            // child.
            return;
        } else if (std::holds_alternative<agent::command::Shutdown>(received)) {
            return;
        }
        // An approval decision has nothing to answer here: the engine's approvals go through
        // its hook to the tool server's gate.
    }
}

}  // namespace pelko::claude
