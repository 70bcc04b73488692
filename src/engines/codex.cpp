#include "engines/codex.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "engines/codex_internal.hpp"
#include "engines/launch.hpp"
#include "engines/session_dirs.hpp"
#include "tools/mcp_native.hpp"
#include "tools/security.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {
namespace {

using codex_detail::int64_of;
using codex_detail::member_or_null;

constexpr std::chrono::seconds READY_LIMIT{90};
constexpr std::chrono::seconds TICK{5};
constexpr std::chrono::milliseconds STDERR_GRACE{500};
constexpr std::size_t MAX_LINE_BYTES = 4'000'000;
constexpr std::int64_t METHOD_NOT_FOUND = -32601;

// What a request the driver sent is waiting for.
enum class Pending { Initialize, Thread, TurnStart, Interrupt };

struct CodexState {
    // The engine reports cumulative totals for the thread; a turn's usage is what they grew by
    // since the last turn ended. Unknown until the session's first report, since a resumed
    // thread's totals start with what its earlier sessions used.
    std::optional<TokenUsage> last_total;
    std::optional<TokenUsage> turn_usage;
    // A turn of this session has begun at the engine.
    bool turn_begun = false;
    std::vector<command::Turn> queued_turns;
    std::optional<std::string> thread_id;
    std::optional<std::string> turn_id;
    std::map<std::int64_t, Pending> pending;
    // Approval id (the engine's request id as JSON text) -> the engine's id as it came.
    std::map<std::string, json::Json> approvals;
    // File-change item id -> the files it changes, as the engine announced them before asking.
    std::map<std::string, std::vector<std::string>> changed_files;
    // File-change item id -> one line per change announced, its kind and its file(s), for the
    // card that asks for it: the engine's request names neither.
    std::map<std::string, std::vector<std::string>> change_lines;
    std::uint64_t next_id = 0;
    bool ready = false;
};

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

constexpr std::string_view UNNAMED_CHANGE = "a change of files the engine did not name";
constexpr std::string_view UNNAMED_FILE = "(a file the engine did not name)";

// The kind of one announced change: the engine's word ("add", "delete", "update"), given as a
// text or as the "type" of an object; "change" when it gives none.
std::string change_kind(const json::Json& change) {
    const json::Json& kind = member_or_null(change, "kind");
    if (kind.is_string() && !kind.get<std::string>().empty()) return kind.get<std::string>();
    return str_field(kind, "type").value_or("change");
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::int64_t count_of(const json::Json& total, std::string_view key) {
    return int64_of(member_or_null(total, key)).value_or(0);
}

// One of the engine's usage breakdowns. Its input count already holds the cached input, which is
// counted apart here, as the cache read.
TokenUsage breakdown_of(const json::Json& breakdown) {
    TokenUsage usage;
    usage.input_tokens = count_of(breakdown, "inputTokens");
    usage.output_tokens = count_of(breakdown, "outputTokens");
    usage.cache_read_tokens = count_of(breakdown, "cachedInputTokens");
    usage.cache_write_tokens = 0;
    usage.total_tokens = usage.input_tokens + usage.output_tokens + usage.cache_read_tokens;
    return usage;
}

TokenUsage added(const TokenUsage& sum, const TokenUsage& more) {
    TokenUsage total = more;
    total.input_tokens += sum.input_tokens;
    total.output_tokens += sum.output_tokens;
    total.cache_write_tokens += sum.cache_write_tokens;
    total.cache_read_tokens += sum.cache_read_tokens;
    total.total_tokens += sum.total_tokens;
    return total;
}

std::string_view approval_policy(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Ask:
            return "untrusted";
        case PermissionMode::Plan:
        case PermissionMode::AutoAccept:
            return "on-request";
        case PermissionMode::Bypass:
            return "never";
    }
    return "untrusted";
}

// Whether the normalised path lies in what the confined session may change.
bool in_write_scope(const SessionOptions& options, const std::filesystem::path& path) {
    return std::any_of(options.write_scope.begin(), options.write_scope.end(),
                       [&](const std::filesystem::path& root) { return read_scope::is_within(path, root); });
}

// The engine's sandbox always lets a session write its working folder; a confined session that
// may change less (a single note) gets none of it, and each of its changes is asked for.
bool confined_below_cwd(const SessionOptions& options) {
    return options.confined && !in_write_scope(options, read_scope::normalize(options.cwd));
}

std::string_view sandbox_mode(const SessionOptions& options) {
    switch (options.permission_mode) {
        case PermissionMode::Plan:
            return "read-only";
        case PermissionMode::Bypass:
            return options.read_scope.restricted || options.sandboxed ? "workspace-write"
                                                                      : "danger-full-access";
        case PermissionMode::Ask:
        case PermissionMode::AutoAccept:
            return "workspace-write";
    }
    return "workspace-write";
}

// The engine's permission profile of a confined session. The engine's older sandbox settings
// let its shell read the whole machine (the user's keys, other projects); the profile lets it read
// the session's scope alone. The two do not combine: a session under the profile is given no
// sandbox mode, and none of the older settings.
constexpr std::string_view CONFINED_PROFILE = "tavlin_confined";

// The folder the engine program is installed in. Its sandbox runs the program's own binary again
// inside, so that folder must stay readable there; a program installed as a package (its
// launcher a script in one package, its binary in another) gives the package tree.
std::filesystem::path install_folder(const std::filesystem::path& binary) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(binary, error);
    if (error) real = std::filesystem::absolute(binary, error);
    for (std::filesystem::path folder = real.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        if (folder.filename() == "node_modules") return folder;
    }
    return real.parent_path();
}

// The folder the engine keeps its sign-in, configuration and shell snapshots in, found as the
// engine finds it: CODEX_HOME, which its child inherits, else ~/.codex.
std::optional<std::filesystem::path> codex_home() {
    if (const char* configured = std::getenv("CODEX_HOME"); configured != nullptr && *configured != '\0')
        return std::filesystem::path(configured);
    const std::optional<std::filesystem::path> home = paths::home_dir();
    if (!home) return std::nullopt;
    return *home / ".codex";
}

// The filesystem table of the confined profile: the system's own files and the engine's install
// to run commands at all, the folders of the read scope, and writes to what the session may
// change. Nothing inside them is hidden: the pinned engine's Linux sandbox fails to start when it
// is to hide more than one file, or a folder that does not exist.
std::string confined_filesystem(const std::filesystem::path& binary, const SessionOptions& options) {
    std::map<std::string, std::string> access;
    const auto grant = [&](const std::filesystem::path& path, std::string_view level) {
        std::string& entry = access[path.string()];
        // Where two grants meet, the wider one holds.
        if (entry != "write") entry = level;
    };
    grant(install_folder(binary), "read");
    // The engine's shell sources the snapshot the engine took of the user's login shell before
    // each command; the POSIX shell ends with code 2 when it cannot read it, so every command
    // fails. Only the snapshots are readable: the rest of the engine's folder holds its sign-in.
    if (const std::optional<std::filesystem::path> home = codex_home())
        grant(*home / "shell_snapshots", "read");
    const std::filesystem::path cwd = read_scope::normalize(options.cwd);
    for (const std::filesystem::path& root : options.read_scope.roots) {
        if (!read_scope::is_within(root, cwd)) grant(root, "read");
    }
    const bool writes_cwd = options.permission_mode != PermissionMode::Plan && !confined_below_cwd(options);
    if (writes_cwd) {
        for (const std::filesystem::path& path : options.write_scope) {
            if (!read_scope::is_within(path, cwd)) grant(path, "write");
        }
    }
    std::string table = "{\":minimal\"=\"read\"";
    for (const auto& [path, level] : access) table += ", " + toml_string(path) + "=" + toml_string(level);
    return table + ", \":workspace_roots\"={\".\"=" + toml_string(writes_cwd ? "write" : "read") + "}}";
}

// The "-c" overrides that the configuration gate adds to every child (a JSON array of texts).
std::vector<std::string> gated_overrides() {
    auto configured = config::config_env(CODEX_CONFIG_OVERRIDES);
    if (!configured) return {};
    try {
        return json::read<std::vector<std::string>>(json::parse_strict(*configured));
    } catch (const std::exception& e) {
        throw caused_by(std::string(CODEX_CONFIG_OVERRIDES) + " is not a JSON array of texts", e);
    }
}

// The readable roots that the engine's sandbox does not already grant through the working folder.
std::vector<std::string> extra_writable_roots(const read_scope::ReadScope& scope) {
    std::vector<std::string> roots;
    if (!scope.restricted) return roots;
    for (const std::filesystem::path& root : scope.roots) {
        if (read_scope::is_within(root, scope.cwd)) continue;
        roots.push_back(root.string());
    }
    return roots;
}

bool is_codex_effort(const std::string& effort) {
    const std::vector<std::string> efforts = capabilities_for("codex").reasoning_efforts;
    return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

void add_override(process::Spec& command, std::string value) {
    command.argv.emplace_back("-c");
    command.argv.push_back(std::move(value));
}

// What the session holds while its child runs. The session keeps it from before the child starts
// until after the child is gone, so the token is revoked and the skill links removed last.
struct Launch {
    std::optional<NativeCodexSkills> skills;
    std::optional<mcp_native::TokenGuard> token;
    process::Spec command;
};

Launch build_command(const std::filesystem::path& binary, const std::vector<std::string>& args,
                     const SessionOptions& options) {
    Launch launch{std::nullopt, std::nullopt, agent_command(binary)};
    process::Spec& command = launch.command;
    for (const std::string& arg : args) command.argv.push_back(arg);
    // Start from empty tables, so nothing of the user's own configuration joins the session.
    add_override(command, "mcp_servers={}");
    add_override(command, "plugins={}");
    if (options.native_skills_root) {
        launch.skills = materialize_codex_native_skills(*options.native_skills_root, options.skill_dirs);
    }
    launch.token = mcp_native::inject(command, options.workspace_id, options.thread_id);
    for (const McpServerSpec& server : options.tool_servers) {
        for (std::string& arg : codex_overrides(server)) command.argv.push_back(std::move(arg));
        for (auto& [name, value] : child_env(server)) {
            std::erase_if(command.set_env, [&](const auto& entry) { return entry.first == name; });
            command.set_env.emplace_back(std::move(name), std::move(value));
        }
    }
    if (auto roots = extra_writable_roots(options.read_scope); !roots.empty() && !options.confined) {
        add_override(command, "sandbox_workspace_write.writable_roots=" + toml_str_array(roots));
    }
    if (options.reasoning_effort && is_codex_effort(*options.reasoning_effort)) {
        add_override(command, "model_reasoning_effort=" + toml_string(*options.reasoning_effort));
    }
    for (std::string& value : gated_overrides()) add_override(command, std::move(value));
    // Last, so that no configured override widens what a confined session reads or writes, or
    // opens its network: the profile names neither the temporary folders nor the network.
    if (options.confined) {
        const std::string profile(CONFINED_PROFILE);
        add_override(command, "default_permissions=" + toml_string(profile));
        add_override(command,
                     "permissions." + profile + ".filesystem=" + confined_filesystem(binary, options));
        add_override(command, "permissions." + profile + ".network={enabled=false}");
    }
    command.cwd = options.cwd;
    return launch;
}

class CodexSession {
public:
    CodexSession(const SessionOptions& options, const EventSender& events, int child_stdin)
        : options_(options), events_(events), stdin_(child_stdin) {
        state_.thread_id = options.external_thread_id;
    }

    void start() {
        json::Json client_info = {{"name", "Tavlin"}, {"title", "Tavlin"}, {"version", build::APP_VERSION}};
        request("initialize", {{"clientInfo", std::move(client_info)}}, Pending::Initialize);
        flush();
    }

    bool ready() const { return state_.ready; }

    // One line of the child's output; text that is not JSON is skipped.
    void handle_line(const std::string& line) {
        json::Json message;
        try {
            message = json::parse_strict(line);
        } catch (const std::exception&) {
            return;
        }
        handle_message(message);
        flush();
    }

    // Gives false for Shutdown, which ends the session.
    bool handle_command(SessionCommand command) {
        if (std::holds_alternative<command::Shutdown>(command)) return false;
        if (auto* turn = std::get_if<command::Turn>(&command)) {
            if (state_.ready) {
                start_turn(*turn);
            } else {
                state_.queued_turns.push_back(std::move(*turn));
            }
        } else if (std::holds_alternative<command::Interrupt>(command)) {
            // Without both ids there is no turn the engine could stop.
            if (is_set(state_.thread_id) && is_set(state_.turn_id)) {
                request("turn/interrupt", {{"threadId", *state_.thread_id}, {"turnId", *state_.turn_id}},
                        Pending::Interrupt);
            }
        } else if (auto* decision = std::get_if<command::ApprovalDecision>(&command)) {
            auto found = state_.approvals.find(decision->request_id);
            if (found != state_.approvals.end()) {
                queue({{"id", found->second}, {"result", {{"decision", decision->decision}}}});
                state_.approvals.erase(found);
                send(event::ApprovalResolved{decision->request_id, decision->decision});
            }
        }
        flush();
        return true;
    }

private:
    void send(AgentEvent event) { send_event(events_, session_event::Event{std::move(event)}); }
    template <class E>
    void send(E event) {
        send(AgentEvent{std::move(event)});
    }

    void queue(json::Json message) { outgoing_.push_back(std::move(message)); }

    void request(std::string_view method, json::Json params, Pending kind) {
        const std::uint64_t id = ++state_.next_id;
        state_.pending[static_cast<std::int64_t>(id)] = kind;
        queue({{"id", id}, {"method", method}, {"params", std::move(params)}});
    }

    void flush() {
        std::string lines;
        for (const json::Json& message : outgoing_) {
            // Texts that are not valid UTF-8 go out with the replacement character.
            lines += message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
            lines += '\n';
        }
        outgoing_.clear();
        if (!lines.empty()) write_to_child(stdin_, lines, "writing to agent stdin");
    }

    void start_turn(const command::Turn& turn) {
        request("turn/start", turn_start_params(state_.thread_id, turn), Pending::TurnStart);
    }

    void open_thread() {
        json::Json params = thread_params(options_);
        if (is_set(state_.thread_id)) {
            params["threadId"] = *state_.thread_id;
            request("thread/resume", std::move(params), Pending::Thread);
        } else {
            request("thread/start", std::move(params), Pending::Thread);
        }
    }

    void handle_message(const json::Json& message) {
        if (!message.is_object()) return;
        const std::optional<std::string> method = str_field(message, "method");
        const auto id = message.find("id");
        const bool has_id = id != message.end();
        if (method && has_id) {
            handle_request(*method, *id, member_or_null(message, "params"));
        } else if (auto response_id = has_id ? int64_of(*id) : std::nullopt; response_id && !method) {
            handle_response(*response_id, message);
        } else if (method) {
            handle_notification(*method, member_or_null(message, "params"));
        }
    }

    void handle_request(const std::string& method, const json::Json& id, const json::Json& params) {
        std::string kind;
        if (method == "item/commandExecution/requestApproval") {
            kind = "command";
        } else if (method == "item/fileChange/requestApproval") {
            kind = "fileChange";
        } else {
            queue({{"id", id},
                   {"error", {{"code", METHOD_NOT_FOUND}, {"message", "Tavlin does not handle " + method}}}});
            return;
        }
        // The id as the engine wrote it: a number by its digits, a string with its quotes.
        const std::string approval_id = id.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        ApprovalRequest card{approval_id,
                             kind,
                             str_field(params, "itemId").value_or(""),
                             str_field(params, "command"),
                             str_field(params, "cwd"),
                             str_field(params, "reason"),
                             str_field(params, "grantRoot")};
        std::string turn_id = str_field(params, "turnId").value_or("");
        if (kind == "fileChange" && changes_only_write_scope(card.item_id)) {
            // What the confined turn may change goes without a card, as in the engine's own
            // sandbox for a session that may change its whole working folder.
            queue({{"id", id}, {"result", {{"decision", "accept"}}}});
            return;
        }
        if (kind == "fileChange") {
            const auto lines = state_.change_lines.find(card.item_id);
            if (lines == state_.change_lines.end() || lines->second.empty()) {
                // Nobody can knowingly allow a change whose files are not named: it is refused, and
                // the thread shows what was refused.
                queue({{"id", id}, {"result", {{"decision", "decline"}}}});
                card.command = std::string(UNNAMED_CHANGE);
                send(event::ApprovalRequested{std::move(turn_id), std::move(card)});
                send(event::ApprovalResolved{approval_id, "decline"});
                return;
            }
            card.command = join_lines(lines->second);
        }
        if (options_.permission_mode != PermissionMode::Ask && security::escalation_locked()) {
            // The organisation allows no step beyond the sandbox, so there is nothing to ask.
            queue({{"id", id}, {"result", {{"decision", "decline"}}}});
            card.request_type = "policyBlocked";
            card.grant_root.reset();
            send(event::ApprovalRequested{std::move(turn_id), std::move(card)});
            send(event::ApprovalResolved{approval_id, "decline"});
            return;
        }
        state_.approvals[approval_id] = id;
        send(event::ApprovalRequested{std::move(turn_id), std::move(card)});
    }

    // True when the file-change item changes files and all of them lie in the confined
    // session's write scope.
    bool changes_only_write_scope(const std::string& item_id) const {
        if (!options_.confined) return false;
        auto found = state_.changed_files.find(item_id);
        if (found == state_.changed_files.end() || found->second.empty()) return false;
        return std::all_of(found->second.begin(), found->second.end(), [&](const std::string& file) {
            // A change whose file is not named cannot be shown to be in scope.
            if (file.empty()) return false;
            return in_write_scope(options_, read_scope::normalize(read_scope::resolve(file, options_.cwd)));
        });
    }

    // Every file an item was ever announced to change counts, so a later announcement cannot
    // narrow what an answer covers.
    void remember_changed_files(const std::optional<std::string>& item_id, const json::Json& changes) {
        if (!item_id) return;
        std::vector<std::string>& files = state_.changed_files[*item_id];
        std::vector<std::string>& lines = state_.change_lines[*item_id];
        if (!changes.is_array()) return;
        for (const json::Json& change : changes) {
            const std::string path = str_field(change, "path").value_or("");
            files.push_back(path);
            // A move changes the file it lands on too.
            const json::Json& move_path = member_or_null(member_or_null(change, "kind"), "move_path");
            std::optional<std::string> destination;
            if (!move_path.is_null()) {
                destination = move_path.is_string() ? move_path.get<std::string>() : "";
                files.push_back(*destination);
            }
            std::string line = change_kind(change) + " " + (path.empty() ? std::string(UNNAMED_FILE) : path);
            if (destination && *destination != path)
                line += " \u2192 " + (destination->empty() ? std::string(UNNAMED_FILE) : *destination);
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
        }
    }

    void handle_response(std::int64_t id, const json::Json& message) {
        auto found = state_.pending.find(id);
        if (found == state_.pending.end()) return;
        const Pending kind = found->second;
        state_.pending.erase(found);
        if (auto error = message.find("error"); error != message.end() && !error->is_null()) {
            std::string text = str_field(*error, "message").value_or("agent request failed");
            if (kind == Pending::Initialize || kind == Pending::Thread) throw Error(std::move(text));
            send(event::Error{std::move(text), state_.turn_id});
            return;
        }
        const json::Json& result = member_or_null(message, "result");
        switch (kind) {
            case Pending::Initialize:
                open_thread();
                break;
            case Pending::Thread:
                if (auto thread_id = str_field(member_or_null(result, "thread"), "id")) {
                    state_.thread_id = *thread_id;
                    send_event(events_, session_event::ExternalThreadId{std::move(*thread_id)});
                }
                state_.ready = true;
                for (const command::Turn& turn : state_.queued_turns) start_turn(turn);
                state_.queued_turns.clear();
                break;
            case Pending::TurnStart:
                if (auto turn_id = str_field(member_or_null(result, "turn"), "id")) {
                    state_.turn_id = *turn_id;
                    state_.turn_begun = true;
                }
                break;
            case Pending::Interrupt:
                break;
        }
    }

    void handle_notification(const std::string& method, const json::Json& params) {
        if (method == "turn/started") {
            auto turn_id = str_field(member_or_null(params, "turn"), "id");
            if (!turn_id) return;
            state_.turn_id = *turn_id;
            state_.turn_begun = true;
            send(event::TurnStarted{std::move(*turn_id)});
        } else if (method == "turn/completed") {
            const json::Json& turn = member_or_null(params, "turn");
            state_.turn_id.reset();
            std::optional<TokenUsage> usage = std::exchange(state_.turn_usage, std::nullopt);
            send(event::TurnCompleted{str_field(turn, "id").value_or(""),
                                      str_field(turn, "status").value_or("completed"), std::move(usage)});
        } else if (method == "item/started" || method == "item/updated" ||
                   method == "item/fileChange/patchUpdated") {
            const json::Json& item = member_or_null(params, "item");
            if (method == "item/fileChange/patchUpdated") {
                remember_changed_files(str_field(params, "itemId"), member_or_null(params, "changes"));
            } else if (str_field(item, "type") == "fileChange") {
                remember_changed_files(str_field(item, "id"), member_or_null(item, "changes"));
            }
            if (auto event = translate_notification(method, params)) send(std::move(*event));
        } else if (method == "thread/tokenUsage/updated") {
            const json::Json& usage = member_or_null(params, "tokenUsage");
            if (!usage.is_object() || !usage.contains("total")) return;
            record_usage(usage, str_field(params, "turnId").value_or(""));
        } else if (method == "mcpServer/startupStatus/updated") {
            auto server = str_field(params, "name");
            if (!server || server->empty()) return;
            send_event(events_, session_event::McpStatus{options_.workspace_id, std::move(*server),
                                                         str_field(params, "status").value_or(""),
                                                         str_field(params, "error")});
        } else if (method == "error") {
            // The engine tries again by itself; only its final word reaches the user.
            if (member_or_null(params, "willRetry") == json::Json(true)) return;
            send(event::Error{str_field(member_or_null(params, "error"), "message").value_or("agent error"),
                              str_field(params, "turnId")});
        } else if (auto event = translate_notification(method, params)) {
            send(std::move(*event));
        }
    }

    void record_usage(const json::Json& usage, std::string turn_id) {
        TokenUsage cumulative = breakdown_of(usage.at("total"));
        cumulative.model = options_.model;
        if (!state_.turn_begun) {
            // A resumed thread's engine first tells the totals it restored, before any turn of
            // this session: the earlier sessions' usage, which their own turns already counted.
            state_.last_total = std::move(cumulative);
            return;
        }
        if (!state_.last_total) {
            // The first total of a resumed thread also holds every earlier session's usage, which
            // their own turns already counted. Before this session's first request the thread
            // held the total less that request, which the engine reports as the last one.
            const json::Json& last = member_or_null(usage, "last");
            state_.last_total = last.is_object() ? cumulative.delta_since(breakdown_of(last)) : TokenUsage{};
        }
        TokenUsage delta = cumulative.delta_since(*state_.last_total);
        state_.last_total = std::move(cumulative);
        // A turn that calls tools asks the model several times and is reported after each; the
        // turn's usage is all of them, not the last one alone.
        state_.turn_usage = state_.turn_usage ? added(*state_.turn_usage, delta) : delta;
        send(event::Usage{std::move(turn_id), std::move(delta)});
    }

    const SessionOptions& options_;
    const EventSender& events_;
    int stdin_;
    CodexState state_;
    std::vector<json::Json> outgoing_;
};

}  // namespace

CodexDriver::CodexDriver(std::filesystem::path binary) : binary_(std::move(binary)), args_{"app-server"} {}

json::Json thread_params(const SessionOptions& options) {
    json::Json params = {
        {"cwd", options.cwd.string()},
        {"approvalPolicy", approval_policy(options.permission_mode)},
        {"developerInstructions", options.developer_instructions},
    };
    // A sandbox mode would take the place of a confined session's permission profile.
    if (!options.confined) params["sandbox"] = sandbox_mode(options);
    if (options.model) params["model"] = *options.model;
    return params;
}

json::Json turn_start_params(const std::optional<std::string>& thread_id, const command::Turn& turn) {
    json::Json input = json::Json::array();
    const auto text_block = [](const std::string& text) {
        return json::Json{{"type", "text"}, {"text", text}, {"textElements", json::Json::array()}};
    };
    if (turn.context) input.push_back(text_block(*turn.context));
    input.push_back(text_block(turn.text));
    for (const std::string& image : turn.images) input.push_back({{"type", "image"}, {"url", image}});
    return {{"threadId", thread_id.value_or("")}, {"input", std::move(input)}};
}

void CodexDriver::run_session(SessionOptions options, CommandReceiver commands, EventSender events) {
    // The engine takes its working folder as text; a path that is no text cannot be named to it.
    if (!unicode::is_valid_utf8(options.cwd.native())) {
        throw Error("agent working folder is not valid UTF-8: " + json::debug_quote(options.cwd.native()));
    }
    Launch launch = build_command(binary_, args_, options);
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(launch.command);
    } catch (const std::exception& e) {
        throw caused_by("failed to spawn " + binary_.string(), e);
    }
    if (!child->stdin_pipe()) throw Error("agent child has no stdin");
    if (!child->stdout_pipe()) throw Error("agent child has no stdout");
    if (!child->stderr_pipe()) throw Error("agent child has no stderr");

    auto [tail, tail_task] = StderrTail::drain(std::move(child->stderr_pipe()), true);
    CodexSession session(options, events, child->stdin_pipe().get());
    session.start();
    const auto deadline = clock::current()->now() + READY_LIMIT;
    SessionInput input(std::move(child->stdout_pipe()), std::move(commands), TICK, MAX_LINE_BYTES);
    // However the session ends, letting go of the child kills it, with its whole process group.

    while (true) {
        LoopInput next = input.next();
        if (auto* line = std::get_if<loop_input::Line>(&next)) {
            session.handle_line(line->text);
        } else if (auto* end = std::get_if<loop_input::OutputEnd>(&next)) {
            if (end->read_error) throw Error("reading agent stdout", {*end->read_error}, Error::Origin::Io);
            tail_task.wait_for(STDERR_GRACE);
            throw tail.closed_stdout_err();
        } else if (std::holds_alternative<loop_input::Oversized>(next)) {
            throw Error("agent emitted an oversized protocol line");
        } else if (auto* command = std::get_if<loop_input::Command>(&next)) {
            if (!session.handle_command(std::move(command->command))) return;
        } else if (std::holds_alternative<loop_input::CommandsClosed>(next)) {
            return;
        } else if (std::holds_alternative<loop_input::Tick>(next)) {
            if (!session.ready() && clock::current()->now() >= deadline) {
                throw Error("agent session did not become ready within " +
                            std::to_string(READY_LIMIT.count()) + "s");
            }
        }
    }
}

}  // namespace pelko::agent
