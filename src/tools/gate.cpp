#include "tools/gate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "agent/audit.hpp"
#include "agent/read_scope.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "tools/cards.hpp"
#include "tools/registrations.hpp"
#include "tools/security.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::tools::gate";

constexpr std::string_view NO_SESSION = "Tavlin: no session";
constexpr std::string_view SWITCHED_OFF =
    "Tavlin: this tool is switched off for its MCP server (Capabilities).";
// The engine's own publishing tool would put the content on its vendor's site, out of the
// workspace's reach.
constexpr std::string_view PUBLISHING =
    "Publishing to claude.ai is disabled in Tavlin. To share this content on the web, tell the user to open "
    "it "
    "and use Share > Publish to web.";
constexpr std::string_view SECRET = "Blocked \u2014 secret, out of bounds for the agent";
constexpr std::string_view ORG_READ =
    "Blocked by the organization's security policy (out-of-scope read). Continue another way inside the "
    "project "
    "scope.";
constexpr std::string_view STRICT_READ = "Blocked \u2014 outside the project scope (strict)";
constexpr std::string_view PERMISSIVE_READ = "Tavlin: out of scope (permissive)";
constexpr std::string_view USER_DECISION = "Tavlin user decision";
constexpr std::string_view ORG_SANDBOX =
    "Blocked by the organization's security policy (sandbox). Work inside the project and the allowed "
    "domains "
    "instead.";
constexpr std::string_view SESSION_GRANT = "Tavlin: sandbox escape granted for session";
constexpr std::string_view IN_SCOPE = "Tavlin: in scope";
constexpr std::string_view TIMED_OUT = "approval timed out";

constexpr std::string_view HOOKED_TOOLS[] = {"Bash",     "Edit",      "Task",      "Write",
                                             "WebFetch", "MultiEdit", "WebSearch", "NotebookEdit"};

json::OrderedJson hook_reply(bool allow, std::string_view reason) {
    json::OrderedJson output = json::OrderedJson::object();
    output["hookEventName"] = "PreToolUse";
    output["permissionDecision"] = allow ? "allow" : "deny";
    output["permissionDecisionReason"] = reason;
    json::OrderedJson reply = json::OrderedJson::object();
    reply["continue"] = true;
    reply["hookSpecificOutput"] = std::move(output);
    return reply;
}

std::optional<std::string> string_at(const json::Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

bool allowed(const std::string& decision) { return decision == "accept" || decision == "acceptForSession"; }

std::string mode_of(const std::string& thread_id, const json::Json& hook) {
    if (auto mode = mode_override(thread_id)) return *mode;
    const std::string permission_mode = string_at(hook, "permission_mode").value_or("default");
    if (permission_mode == "plan") return "plan";
    if (permission_mode == "acceptEdits") return "autoAccept";
    if (permission_mode == "bypassPermissions") return "bypass";
    return "ask";
}

std::string_view strip_quotes(std::string_view word) {
    constexpr std::string_view QUOTES = "\"'`";
    const std::size_t first = word.find_first_not_of(QUOTES);
    if (first == std::string_view::npos) return {};
    return word.substr(first, word.find_last_not_of(QUOTES) - first + 1);
}

bool names_a_path(std::string_view word) {
    if (word.empty()) return false;
    if (word.front() == '/' || word.front() == '~') return true;
    if (word == "..") return true;
    return word.size() >= 3 &&
           (word.starts_with("../") || word.find("/../") != std::string_view::npos || word.ends_with("/.."));
}

// One hook call on its way to an answer. It lives on the worker pool, and across a card's
// wait in the card's callback.
struct HookCall {
    NativeServer server;
    std::string thread_id;
    std::string tool_name;
    json::Json tool_input;
    // Also the id of any card the call raises.
    std::string tool_use_id;
    std::string mode;
    OnReply reply;

    void answer(bool allow, std::string_view reason) const {
        // Noted before the engine hears the answer, so its record of the call finds it.
        if (!allow) note_refused_call(thread_id, tool_use_id);
        reply(hook_reply(allow, reason));
    }

    // Runs a step of the decision. A step that fails refuses the call (the reply goes out only
    // once), so the hook never runs into its time-out, after which the engine would run the
    // tool unasked.
    template <class F>
    void guarded(F&& step) const {
        try {
            step();
        } catch (const std::exception& e) {
            log::warn(TARGET, "agent approval: {}", full_message(e));
            answer(false, "Tavlin: " + unicode::excerpt(e.what()));
        }
    }

    void audit(const std::string& request_type, const std::string& target, bool allow,
               const std::string& decided_by) const {
        audit::record(server.pool, thread_id, request_type, target, allow ? "allow" : "deny", decided_by);
    }

    // Puts the card to the user and, once answered, audits the answer under `request_type` and
    // replies. `granted` runs first for an "acceptForSession". A card nobody answers in time is
    // refused by the gate's own rule, so the engine never runs the tool unasked.
    void put_to_user(agent::ApprovalRequest card, const std::string& request_type, const std::string& target,
                     std::function<void()> granted = {}) const {
        raise_card(
            server, thread_id, std::move(card),
            [call = *this, request_type, target, granted = std::move(granted)](CardDecision answer) {
                call.guarded([&] {
                    if (answer.timed_out) {
                        call.audit(request_type, target, false, "policy");
                        call.answer(false, TIMED_OUT);
                        return;
                    }
                    if (answer.decision == "acceptForSession" && granted) granted();
                    const bool allow = allowed(answer.decision);
                    // A card whose session ended under it was refused by the gate's rule, not by
                    // the user, who may never have seen it.
                    call.audit(request_type, target, allow, answer.answered ? "user" : "policy");
                    call.answer(allow, USER_DECISION);
                });
            },
            std::chrono::milliseconds(CARD_LIMIT), "decline");
    }
};

// The first candidate path that decides the call, and whether it is a secret.
struct ScopeFinding {
    std::filesystem::path path;
    bool secret = false;
};

std::optional<ScopeFinding> scope_finding(const HookCall& call, const read_scope::ReadScope& scope) {
    for (const std::string& candidate : candidate_read_paths(call.tool_name, call.tool_input)) {
        const read_scope::Access access = scope.classify(candidate);
        if (access == read_scope::Access::InScope) continue;
        const std::filesystem::path resolved = scope.resolve_path(candidate);
        if (access == read_scope::Access::Secret) return ScopeFinding{resolved, true};
        // A shell command names many paths that are not reads (a build's output folder, a
        // system tool); only a sandboxed shell's reach into the user's own folders is asked.
        if (call.tool_name != "Bash") return ScopeFinding{resolved, false};
        if (thread_sandboxed(call.thread_id) && is_user_folder_path(resolved))
            return ScopeFinding{resolved, false};
    }
    return std::nullopt;
}

// True when the read scope reached an outcome.
bool check_read_scope(const HookCall& call) {
    const std::shared_ptr<SharedScope> shared = read_scope_of(call.thread_id);
    if (!shared) return false;
    std::optional<ScopeFinding> finding;
    {
        std::shared_lock guard(shared->lock);
        if (!shared->scope.restricted) return false;
        finding = scope_finding(call, shared->scope);
    }
    if (!finding) return false;
    const std::string path = finding->path.string();
    if (finding->secret) {
        call.audit("secret", path, false, "policy");
        call.answer(false, SECRET);
        return true;
    }
    if (security::escalation_locked()) {
        emit_policy_blocked(call.server, call.thread_id,
                            policy_blocked_card(call.tool_use_id, "Read outside the project scope: " + path));
        call.audit("readOutsideScope", path, false, "org");
        call.answer(false, ORG_READ);
        return true;
    }
    if (call.mode != "ask" && call.mode != "plan" && !thread_sandboxed(call.thread_id)) {
        const bool strict = out_of_scope_policy();
        call.audit("readOutsideScope", path, !strict, "policy");
        call.answer(!strict, strict ? STRICT_READ : PERMISSIVE_READ);
        return true;
    }
    agent::ApprovalRequest card = read_outside_card(call.tool_use_id, finding->path);
    std::optional<std::string> grant_root = card.grant_root;
    call.put_to_user(std::move(card), "readOutsideScope", path, [shared, grant_root] {
        if (!grant_root) return;
        std::unique_lock guard(shared->lock);
        shared->scope.grant_root(*grant_root);
    });
    return true;
}

// True when the sandbox escape reached an outcome.
bool check_sandbox_escape(const HookCall& call) {
    if (call.tool_name != "Bash") return false;
    const json::Json* flag = nullptr;
    if (call.tool_input.is_object()) {
        const auto member = call.tool_input.find("dangerouslyDisableSandbox");
        if (member != call.tool_input.end()) flag = &*member;
    }
    if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return false;
    const std::string command = string_at(call.tool_input, "command").value_or("");
    const std::string target = audit::command_target(command);
    if (security::escalation_locked()) {
        emit_policy_blocked(call.server, call.thread_id,
                            policy_blocked_card(call.tool_use_id, "Sandboxed command: " + command));
        call.audit("sandboxEscalation", target, false, "org");
        call.answer(false, ORG_SANDBOX);
        return true;
    }
    if (sandbox_escape_granted(call.thread_id)) {
        call.audit("sandboxEscalation", target, true, "session_grant");
        call.answer(true, SESSION_GRANT);
        return true;
    }
    call.put_to_user(sandbox_escalation_card(call.tool_use_id, call.tool_input), "sandboxEscalation", target,
                     [thread_id = call.thread_id] { grant_sandbox_escape(thread_id); });
    return true;
}

// The file a built-in editing tool changes, as the tool names it; none for other tools.
std::optional<std::string> changed_file(std::string_view tool_name, const json::Json& tool_input) {
    if (tool_name == "Write" || tool_name == "Edit" || tool_name == "MultiEdit")
        return string_at(tool_input, "file_path").value_or("");
    if (tool_name == "NotebookEdit") return string_at(tool_input, "notebook_path").value_or("");
    return std::nullopt;
}

// True when the call changes a file beyond what its confined session may change: such a change
// waits on the user whatever the mode, since the session's input was written by others.
bool changes_outside_scope(const HookCall& call) {
    const std::optional<std::string> file = changed_file(call.tool_name, call.tool_input);
    if (!file) return false;
    const std::optional<std::vector<std::filesystem::path>> allowed = write_scope_of(call.thread_id);
    if (!allowed) return false;
    const std::shared_ptr<SharedScope> shared = read_scope_of(call.thread_id);
    // Without a file or a folder to resolve it against, nothing shows the change to be inside.
    if (file->empty() || !shared) return true;
    std::filesystem::path resolved;
    {
        std::shared_lock guard(shared->lock);
        resolved = shared->scope.resolve_path(*file);
    }
    return std::none_of(allowed->begin(), allowed->end(), [&](const std::filesystem::path& root) {
        return read_scope::is_within(resolved, root);
    });
}

bool is_hooked_tool(std::string_view tool_name) {
    for (std::string_view hooked : HOOKED_TOOLS) {
        if (hooked == tool_name) return true;
    }
    return false;
}

void decide(HookCall& call, const json::Json& hook) {
    if (tool_disabled(call.thread_id, call.tool_name)) return call.answer(false, SWITCHED_OFF);
    if (call.tool_name == "Artifact") return call.answer(false, PUBLISHING);
    call.mode = mode_of(call.thread_id, hook);
    if (check_read_scope(call)) return;
    if (check_sandbox_escape(call)) return;
    if ((call.mode == "ask" && is_hooked_tool(call.tool_name)) || changes_outside_scope(call)) {
        agent::ApprovalRequest card = approval_request(call.tool_use_id, call.tool_name, call.tool_input);
        const std::string target =
            call.tool_name == "Bash"
                ? audit::command_target(string_at(call.tool_input, "command").value_or(""))
                : card.command.value_or("");
        const std::string request_type = card.request_type;
        return call.put_to_user(std::move(card), request_type, target);
    }
    call.answer(true, IN_SCOPE);
}

json::Json parse_body(const std::string& body) {
    try {
        return json::parse_strict(body);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

void agent_approve(const SessionCtx& ctx, std::string body, OnReply reply) {
    const NativeServer* running = server();
    if (running == nullptr || !ctx.thread_id) {
        reply(hook_reply(false, NO_SESSION));
        return;
    }
    auto replied = std::make_shared<std::atomic<bool>>(false);
    OnReply once = [replied, reply = std::move(reply)](json::OrderedJson answer) {
        if (!replied->exchange(true)) reply(std::move(answer));
    };
    runtime::spawn([server = *running, thread_id = *ctx.thread_id, body = std::move(body), once] {
        const json::Json hook = parse_body(body);
        HookCall call{server,
                      thread_id,
                      string_at(hook, "tool_name").value_or(""),
                      hook.is_object() && hook.contains("tool_input") ? hook["tool_input"] : json::Json(),
                      string_at(hook, "tool_use_id").value_or(""),
                      "ask",
                      once};
        call.guarded([&] {
            // Two calls without an id must not share one card's key.
            if (call.tool_use_id.empty()) call.tool_use_id = uuid::random_v4();
            decide(call, hook);
        });
    });
}

std::vector<std::string> candidate_read_paths(std::string_view tool_name, const json::Json& tool_input) {
    std::optional<std::string> path;
    if (tool_name == "Read") path = string_at(tool_input, "file_path");
    if (tool_name == "Grep" || tool_name == "Glob") path = string_at(tool_input, "path");
    if (tool_name == "Bash") {
        if (auto command = string_at(tool_input, "command")) return bash_escaping_paths(*command);
    }
    if (path) return {*path};
    return {};
}

std::vector<std::string> bash_escaping_paths(std::string_view command) {
    std::vector<std::string> paths;
    for (std::string_view word : unicode::split_white_space(command)) {
        const std::string_view stripped = strip_quotes(word);
        if (names_a_path(stripped)) paths.emplace_back(stripped);
    }
    return paths;
}

bool is_user_folder_path(const std::filesystem::path& path) {
    const std::optional<std::filesystem::path> home_dir = paths::home_dir();
    if (!home_dir) return false;
    // The paths it is asked about are resolved through links; so is the home folder.
    const std::filesystem::path home = read_scope::normalize(*home_dir);
    auto part = path.begin();
    for (const std::filesystem::path& home_part : home) {
        // A trailing separator of HOME reads as an empty last part.
        if (home_part.empty()) continue;
        if (part == path.end() || *part != home_part) return false;
        ++part;
    }
    if (part == path.end() || part->empty()) return false;
    const std::string first = part->string();
    return unicode::is_valid_utf8(first) && !first.starts_with(".");
}

bool out_of_scope_policy() {
    if (security::escalation_locked()) return true;
    return config::ungated_env("PELKO_OUT_OF_SCOPE_POLICY") == "strict";
}

}  // namespace pelko::mcp_native
