#include "tools/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "agent/manager.hpp"
#include "cloud/cloud.hpp"
#include "platform/process.hpp"
#include "tools/pending.hpp"
#include "tools/registrations.hpp"
#include "tools/security.hpp"
#include "tools/tool_world.hpp"
#include "util/clock.hpp"

namespace pelko::test {
namespace {

using mcp_native::SessionCtx;

struct HookReply {
    bool allow = false;
    std::string reason;
};

// One hook call as the engine makes it: curl posting the hook's body to "/agent-approve" with a
// token of the session, answered when the gate replies.
HookReply post_hook(const SessionCtx& ctx, const std::string& body) {
    const mcp_native::NativeServer& server = running_tool_server();
    const mcp_native::TokenGuard token(server.registry->mint(ctx));
    static const std::filesystem::path bodies = temp_dir("hooks");
    static std::atomic<int> next_body{0};
    const std::filesystem::path body_file = bodies / ("body-" + std::to_string(++next_body));
    write_file(body_file, body);
    process::Spec curl;
    curl.argv = {"/usr/bin/curl",
                 "-sS",
                 "--max-time",
                 "120",
                 "-X",
                 "POST",
                 "-H",
                 "Content-Type: application/json",
                 "-H",
                 "Authorization: Bearer " + token.token(),
                 "--data-binary",
                 "@" + body_file.string(),
                 "http://127.0.0.1:" + std::to_string(server.port) + "/agent-approve"};
    const process::Result posted = process::run(curl, std::chrono::minutes(2));
    if (!posted.succeeded()) {
        ADD_FAILURE() << "curl failed for " << body << ": " << posted.err;
        return {};
    }
    const json::OrderedJson answer = json::OrderedJson::parse(posted.out);
    // The reply's whole shape, in its key order; only the decision and its reason vary.
    const std::string decision = answer["hookSpecificOutput"]["permissionDecision"].get<std::string>();
    const std::string reason = answer["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>();
    json::OrderedJson expected = {{"continue", true},
                                  {"hookSpecificOutput",
                                   {{"hookEventName", "PreToolUse"},
                                    {"permissionDecision", decision},
                                    {"permissionDecisionReason", reason}}}};
    EXPECT_EQ(answer.dump(), expected.dump());
    EXPECT_TRUE(decision == "allow" || decision == "deny") << decision;
    return HookReply{decision == "allow", reason};
}

std::string hook_body(const std::string& tool_name, const json::Json& tool_input,
                      const std::optional<std::string>& permission_mode = std::nullopt,
                      const std::optional<std::string>& tool_use_id = std::string("toolu_1")) {
    json::Json body = {
        {"hook_event_name", "PreToolUse"}, {"tool_name", tool_name}, {"tool_input", tool_input}};
    if (permission_mode) body["permission_mode"] = *permission_mode;
    if (tool_use_id) body["tool_use_id"] = *tool_use_id;
    return body.dump();
}

security::OrgPolicy policy_with(security::Escalation escalation) {
    security::OrgPolicy policy;
    policy.escalation = escalation;
    return policy;
}

// Locks escalation for the scope's life through the policy the account answer hands in.
class LockedEscalation {
public:
    LockedEscalation() {
        cloud::remember_policy("org_test:user_gate", policy_with(security::Escalation::Locked));
    }
    ~LockedEscalation() {
        cloud::remember_policy("org_test:user_gate", policy_with(security::Escalation::MembersCanApprove));
    }
};

constexpr const char* SECRET = "Blocked \u2014 secret, out of bounds for the agent";
constexpr const char* USER = "Tavlin user decision";
constexpr const char* IN_SCOPE = "Tavlin: in scope";
constexpr const char* ORG_READ =
    "Blocked by the organization's security policy (out-of-scope read). Continue another way inside the "
    "project scope.";
constexpr const char* ORG_SANDBOX =
    "Blocked by the organization's security policy (sandbox). Work inside the project and the allowed "
    "domains instead.";

class Gate : public ToolWorld {
protected:
    std::filesystem::path project = home / "proj";
    std::filesystem::path documents = home / "Documents";
    // The answer the front end gives the next card of each thread, at once.
    std::shared_ptr<std::map<std::string, std::string>> answers =
        std::make_shared<std::map<std::string, std::string>>();
    agent::AgentManager manager{pool, agent::DriverRegistry(std::nullopt, std::nullopt), shell()};

    void SetUp() override {
        ToolWorld::SetUp();
        std::filesystem::create_directories(project / "src");
        std::filesystem::create_directories(documents);
        std::filesystem::create_directories(home / ".ssh");
        write_file(project / "src" / "main.cpp", "int main() {}\n");
        write_file(documents / "a.txt", "a\n");
        write_file(home / ".ssh" / "id_rsa", "key\n");
        events.react([this, answers = answers](const json::Json& envelope) {
            if (envelope["event"]["kind"] != "approvalRequested") return;
            const json::Json& card = envelope["event"]["request"];
            if (card["requestType"] == "policyBlocked") return;
            auto answer = answers->find(envelope["threadId"].get<std::string>());
            if (answer == answers->end()) return;
            // The agent command through which the front end answers a card.
            manager.respond_approval(envelope["threadId"].get<std::string>(), card["id"].get<std::string>(),
                                     answer->second);
        });
    }
    void TearDown() override { events.react(nullptr); }

    agent::ShellCallbacks shell() {
        agent::ShellCallbacks callbacks;
        callbacks.emit = [app = server.app](const agent::AgentEventEnvelope& envelope) {
            app->emit(agent::AGENT_EVENT, envelope.to_json());
        };
        return callbacks;
    }

    mcp_native::ReadScopeGuard restricted(const std::string& thread_id, bool sandboxed,
                                          std::set<std::string> disabled = {}) {
        return mcp_native::register_read_scope(thread_id, read_scope::ReadScope::restricted_to(project, {}),
                                               sandboxed, std::move(disabled));
    }

    std::string path_of(const std::filesystem::path& path) { return read_scope::normalize(path).string(); }
};

TEST_F(Gate, EveryOutcomeRepliesAuditsAndShowsWhatItShould) {
    const std::string secret = path_of(home / ".ssh" / "id_rsa");
    const std::string doc = path_of(documents / "a.txt");
    const std::string hosts = path_of("/etc/hosts");
    // The session's side of a call: its registration, the organisation and the environment.
    struct Setup {
        bool sandboxed = false;
        std::optional<std::string> override_mode;
        std::optional<std::string> permission_mode;
        bool locked = false;
        bool strict = false;
    };
    struct Case {
        std::string name;
        Setup setup;
        std::string tool;
        json::Json input;
        // The user's answer to the card the call raises.
        std::optional<std::string> answer;
        bool allow = false;
        std::string reason;
        // "requestType|command" of the card stored (with its resolution), when one was shown.
        std::optional<std::string> card;
        std::vector<std::string> audit;
    };
    const Setup ask{};
    const Setup bypass{.permission_mode = "bypassPermissions"};
    const Setup sandboxed_bypass{.sandboxed = true, .permission_mode = "bypassPermissions"};
    const Setup locked_bypass{.permission_mode = "bypassPermissions", .locked = true};
    // clang-format off
    const std::vector<Case> cases = {
        {"switched-off MCP tool", ask, "mcp__mail__send", {{"to", "x"}}, {},
         false, "Tavlin: this tool is switched off for its MCP server (Capabilities).", {}, {}},
        {"publishing tool", bypass, "Artifact", json::Json::object(), {},
         false, "Publishing to claude.ai is disabled in Tavlin. To share this content on the web, tell the user "
                "to open it and use Share > Publish to web.", {}, {}},
        {"read inside the project", ask, "Read", {{"file_path", "src/main.cpp"}}, {},
         true, IN_SCOPE, {}, {}},
        {"secret read, even in bypass", bypass, "Read", {{"file_path", "~/.ssh/id_rsa"}}, {},
         false, SECRET, {}, {"secret|" + secret + "|deny|policy"}},
        {"out-of-scope read, permissive", bypass, "Grep", {{"path", "/etc/hosts"}}, {},
         true, "Tavlin: out of scope (permissive)", {}, {"readOutsideScope|" + hosts + "|allow|policy"}},
        {"out-of-scope read, acceptEdits is autoAccept, strict",
         {.permission_mode = "acceptEdits", .strict = true}, "Glob", {{"path", "/etc"}}, {},
         false, "Blocked \u2014 outside the project scope (strict)", {},
         {"readOutsideScope|" + path_of("/etc") + "|deny|policy"}},
        {"out-of-scope read, locked escalation", locked_bypass, "Read", {{"file_path", "/etc/hosts"}}, {},
         false, ORG_READ, "policyBlocked|Read outside the project scope: " + hosts,
         {"readOutsideScope|" + hosts + "|deny|org"}},
        {"out-of-scope read in ask mode is put to the user", {.permission_mode = "default"}, "Read",
         {{"file_path", "/etc/hosts"}}, "accept",
         true, USER, "readOutsideScope|" + hosts, {"readOutsideScope|" + hosts + "|allow|user"}},
        {"an override of plan beats the hook's bypass",
         {.override_mode = "plan", .permission_mode = "bypassPermissions"}, "Read", {{"file_path", "/etc/hosts"}},
         "decline", false, USER, "readOutsideScope|" + hosts, {"readOutsideScope|" + hosts + "|deny|user"}},
        {"unsandboxed shell reading outside goes on to the later steps", bypass, "Bash",
         {{"command", "cat /etc/hosts"}}, {},
         true, IN_SCOPE, {}, {}},
        {"sandboxed shell: the user-folder path decides before the secret", sandboxed_bypass, "Bash",
         {{"command", "cat ~/Documents/a.txt ~/.ssh/id_rsa"}}, "cancel",
         false, USER, "readOutsideScope|" + doc, {"readOutsideScope|" + doc + "|deny|user"}},
        {"sandboxed shell: a quoted secret is still a secret", sandboxed_bypass, "Bash",
         {{"command", "cat '~/.ssh/id_rsa'"}}, {},
         false, SECRET, {}, {"secret|" + secret + "|deny|policy"}},
        {"sandboxed shell: a system path is not a user folder", sandboxed_bypass, "Bash",
         {{"command", "ls /usr/lib"}}, {},
         true, IN_SCOPE, {}, {}},
        {"sandbox escape put to the user, audited by program name", bypass, "Bash",
         {{"command", "TOKEN=s3cret make deploy"}, {"dangerouslyDisableSandbox", true}, {"description", "net"}},
         "accept", true, USER, "sandboxEscalation|TOKEN=s3cret make deploy", {"sandboxEscalation|make|allow|user"}},
        {"sandbox escape with escalation locked", locked_bypass, "Bash",
         {{"command", "curl x"}, {"dangerouslyDisableSandbox", true}}, {},
         false, ORG_SANDBOX, "policyBlocked|Sandboxed command: curl x", {"sandboxEscalation|curl|deny|org"}},
        {"a string true asks nothing of the sandbox", ask, "Bash",
         {{"command", "ls"}, {"dangerouslyDisableSandbox", "true"}}, "decline",
         false, USER, "command|ls", {"command|ls|deny|user"}},
        {"ordinary file change in ask mode", ask, "Write", {{"file_path", "/p/x.txt"}, {"content", "x"}},
         "acceptForSession", true, USER, "fileChange|Write /p/x.txt", {"fileChange|Write /p/x.txt|allow|user"}},
        {"ordinary web fetch in ask mode", ask, "WebFetch", {{"url", "https://x"}}, "accept",
         true, USER, "command|WebFetch", {"command|WebFetch|allow|user"}},
        {"an edit in plan mode needs no card", {.permission_mode = "plan"}, "Edit", {{"file_path", "/p/x"}}, {},
         true, IN_SCOPE, {}, {}},
        {"tools that are not hooked are never put to the user", ask, "mcp__tavlin__ask_user",
         json::Json::object(), {},
         true, IN_SCOPE, {}, {}},
    };
    // clang-format on
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string thread_id = new_thread();
        mcp_native::ReadScopeGuard guard = restricted(thread_id, each.setup.sandboxed, {"mcp__mail__send"});
        if (each.setup.override_mode) mcp_native::set_mode_override(thread_id, *each.setup.override_mode);
        if (each.answer) (*answers)[thread_id] = *each.answer;
        std::optional<LockedEscalation> locked;
        if (each.setup.locked) locked.emplace();
        ScopedEnv strict("PELKO_OUT_OF_SCOPE_POLICY", each.setup.strict ? "strict" : nullptr);

        const HookReply reply =
            post_hook(session_of(thread_id), hook_body(each.tool, each.input, each.setup.permission_mode));
        EXPECT_EQ(reply.allow, each.allow);
        EXPECT_EQ(reply.reason, each.reason);
        EXPECT_EQ(audit_rows(thread_id), each.audit);
        // A card marks the thread waiting and back; a refusal by policy leaves it as it was.
        EXPECT_EQ(status_of(thread_id), "running");
        if (!each.card) {
            EXPECT_TRUE(stored_kinds(thread_id).empty());
            EXPECT_TRUE(events.trace(thread_id).empty());
            continue;
        }
        EXPECT_EQ(stored_kinds(thread_id),
                  (std::vector<std::string>{"approvalRequested", "approvalResolved"}));
        const json::Json card = stored(thread_id).at(0).second["request"];
        EXPECT_EQ(card["requestType"].get<std::string>() + "|" + card["command"].get<std::string>(),
                  *each.card);
        EXPECT_EQ(card["id"], "toolu_1");
        EXPECT_EQ(card["itemId"], "toolu_1");
        EXPECT_EQ(stored(thread_id).at(1).second["requestId"], "toolu_1");
        EXPECT_EQ(stored(thread_id).at(1).second["decision"], each.answer.value_or("decline"));
        // Answered from inside the card's own event, before the status of waiting was shown.
        const std::vector<std::string> shown =
            each.answer ? std::vector<std::string>{"approvalRequested#", "approvalResolved#",
                                                   "threadStatus:waiting_approval", "threadStatus:running"}
                        : std::vector<std::string>{"approvalRequested#", "approvalResolved#"};
        EXPECT_EQ(events.trace(thread_id), shown);
    }
}

TEST_F(Gate, WithoutAThreadOrWithGarbageTheGateStillAnswers) {
    // No thread id: refused before the switched-off or publishing rules are looked at.
    const SessionCtx no_thread{std::nullopt, workspace_id};
    for (const char* tool : {"Artifact", "mcp__mail__send", "Read"}) {
        const HookReply reply = post_hook(no_thread, hook_body(tool, json::Json::object()));
        EXPECT_FALSE(reply.allow);
        EXPECT_EQ(reply.reason, "Tavlin: no session");
    }
    // A body that is not JSON has no tool: nothing to check, nothing to ask.
    const std::string thread_id = new_thread();
    mcp_native::ReadScopeGuard guard = restricted(thread_id, true);
    for (const char* body : {"not json", "", "[1,2", "{\"tool_name\": 5, \"tool_input\": \"Read\"}"}) {
        const HookReply reply = post_hook(session_of(thread_id), body);
        EXPECT_TRUE(reply.allow) << body;
        EXPECT_EQ(reply.reason, IN_SCOPE);
    }
    EXPECT_TRUE(stored_kinds(thread_id).empty());
    EXPECT_TRUE(audit_rows(thread_id).empty());
}

TEST_F(Gate, SessionGrantsLastUntilTheGuardIsDropped) {
    const std::string thread_id = new_thread();
    const std::string escape = hook_body(
        "Bash", {{"command", "docker ps"}, {"dangerouslyDisableSandbox", true}}, "bypassPermissions");
    const std::filesystem::path outside = home / "elsewhere" / "b";
    std::filesystem::create_directories(outside);
    const auto read_of = [&](const std::filesystem::path& path) {
        return hook_body("Read", {{"file_path", path.string()}}, "default");
    };
    {
        mcp_native::ReadScopeGuard guard = restricted(thread_id, true);
        (*answers)[thread_id] = "acceptForSession";
        EXPECT_TRUE(post_hook(session_of(thread_id), escape).allow);
        EXPECT_TRUE(post_hook(session_of(thread_id), read_of(outside / "c.txt")).allow);
        answers->erase(thread_id);

        const HookReply granted = post_hook(session_of(thread_id), escape);
        EXPECT_TRUE(granted.allow);
        EXPECT_EQ(granted.reason, "Tavlin: sandbox escape granted for session");
        // The granted root is the folder of the file read, not more.
        EXPECT_EQ(post_hook(session_of(thread_id), read_of(outside / "d.txt")).reason, IN_SCOPE);
        (*answers)[thread_id] = "decline";
        EXPECT_FALSE(post_hook(session_of(thread_id), read_of(home / "elsewhere" / "x.txt")).allow);
        EXPECT_EQ(audit_rows(thread_id),
                  (std::vector<std::string>{
                      "sandboxEscalation|docker|allow|user",
                      "readOutsideScope|" + path_of(outside / "c.txt") + "|allow|user",
                      "sandboxEscalation|docker|allow|session_grant",
                      "readOutsideScope|" + path_of(home / "elsewhere" / "x.txt") + "|deny|user"}));
    }
    EXPECT_FALSE(mcp_native::sandbox_escape_granted(thread_id));
    // A new session of the thread is asked again, for both.
    mcp_native::ReadScopeGuard guard = restricted(thread_id, true);
    (*answers)[thread_id] = "decline";
    const HookReply asked = post_hook(session_of(thread_id), escape);
    EXPECT_FALSE(asked.allow);
    EXPECT_EQ(asked.reason, USER);
    EXPECT_FALSE(post_hook(session_of(thread_id), read_of(outside / "d.txt")).allow);
}

TEST_F(Gate, ACardNobodyAnswersIsRefusedBeforeTheHookGivesUp) {
    auto manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(manual);
    const std::string thread_id = new_thread();
    const HookReply reply =
        post_hook(session_of(thread_id), hook_body("Bash", {{"command", "rm -rf build"}}));
    EXPECT_FALSE(reply.allow);
    EXPECT_EQ(reply.reason, "approval timed out");
    // Resolved as declined, as if the user had, so the card closes on screen.
    const auto rows = stored(thread_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].first, "approvalResolved");
    EXPECT_EQ(rows[1].second["requestId"], "toolu_1");
    EXPECT_EQ(rows[1].second["decision"], "decline");
    EXPECT_EQ(audit_rows(thread_id), (std::vector<std::string>{"command|rm|deny|policy"}));
    EXPECT_EQ(status_of(thread_id), "running");
    // The limit is the hook's own, less the margin.
    const std::vector<std::chrono::milliseconds> waits = manual->waits();
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(std::chrono::seconds(1770))),
              waits.end());
    // A late answer finds no card waiting.
    EXPECT_FALSE(mcp_native::resolve_approval(thread_id, "toolu_1", "accept"));
}

TEST_F(Gate, ACardClosedBecauseItsSessionEndedIsAuditedForThePolicyNotTheUser) {
    // The user's own "cancel" is theirs; a card the ending session's repair closes was answered
    // by nobody.
    for (const bool session_ended : {false, true}) {
        SCOPED_TRACE(session_ended);
        const std::string thread_id = new_thread();
        if (session_ended) {
            events.react([this, thread_id](const json::Json& envelope) {
                if (envelope["threadId"] != thread_id || envelope["event"]["kind"] != "approvalRequested")
                    return;
                agent::cancel_dangling_cards(pool, thread_id, shell().emit);
            });
        } else {
            (*answers)[thread_id] = "cancel";
        }
        EXPECT_FALSE(
            post_hook(session_of(thread_id), hook_body("Bash", {{"command", "rm -rf build"}})).allow);
        EXPECT_EQ(audit_rows(thread_id), (std::vector<std::string>{session_ended ? "command|rm|deny|policy"
                                                                                 : "command|rm|deny|user"}));
        // The card closes once, as cancelled.
        const auto rows = stored(thread_id);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].first, "approvalResolved");
        EXPECT_EQ(rows[1].second["decision"], "cancel");
        events.react(nullptr);
    }
}

TEST_F(Gate, AThreadMovedAwayFromWaitingKeepsItsStatusAfterTheAnswer) {
    const std::string thread_id = new_thread();
    events.react([this, thread_id](const json::Json& envelope) {
        if (envelope["threadId"] != thread_id || envelope["event"]["kind"] != "threadStatus") return;
        if (envelope["event"]["status"] != "waiting_approval") return;
        agent::set_thread_status(pool, thread_id, "error", std::string("engine died"));
        EXPECT_TRUE(mcp_native::resolve_approval(thread_id, "toolu_1", "accept"));
    });
    EXPECT_TRUE(post_hook(session_of(thread_id), hook_body("Edit", {{"file_path", "/p/x"}})).allow);
    EXPECT_EQ(status_of(thread_id), "error");
    EXPECT_EQ(events.trace(thread_id),
              (std::vector<std::string>{"approvalRequested#", "threadStatus:waiting_approval"}));
}

TEST(GatePaths, ShellWordsThatNamePaths) {
    struct Case {
        std::string command;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"cat /etc/hosts ~/x", {"/etc/hosts", "~/x"}},
        {"ls .. ../a a/../b a/.. ./x --out=/tmp/x >/tmp/x", {"..", "../a", "a/../b", "a/.."}},
        {"cat \"/a b\" '`~/q`'", {"/a", "~/q"}},
        // Words part at any Unicode white space, runs of it included.
        {"cat\u3000/a\t\t/b\n", {"/a", "/b"}},
        {"echo \"\" '' .../x ..x", {}},
        {"", {}},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(mcp_native::bash_escaping_paths(each.command), each.paths) << each.command;
    }
}

TEST(GatePaths, CandidatePathsByTool) {
    using mcp_native::candidate_read_paths;
    EXPECT_EQ(candidate_read_paths("Read", {{"file_path", "/a"}, {"path", "/b"}}),
              std::vector<std::string>{"/a"});
    EXPECT_EQ(candidate_read_paths("Grep", {{"file_path", "/a"}, {"path", "/b"}}),
              std::vector<std::string>{"/b"});
    EXPECT_EQ(candidate_read_paths("Glob", {{"path", "/c"}}), std::vector<std::string>{"/c"});
    EXPECT_EQ(candidate_read_paths("Bash", {{"command", "cat /d x"}}), std::vector<std::string>{"/d"});
    EXPECT_TRUE(candidate_read_paths("Read", {{"file_path", 5}}).empty());
    EXPECT_TRUE(candidate_read_paths("Edit", {{"file_path", "/a"}}).empty());
    EXPECT_TRUE(candidate_read_paths("Bash", nullptr).empty());
}

TEST(GatePaths, UserFoldersAreTheVisibleFoldersBelowHome) {
    const std::filesystem::path home = temp_dir("userhome");
    ScopedEnv env("HOME", home.c_str());
    EXPECT_TRUE(mcp_native::is_user_folder_path(home / "Documents" / "x"));
    EXPECT_TRUE(mcp_native::is_user_folder_path(home / "x"));
    EXPECT_FALSE(mcp_native::is_user_folder_path(home / ".cache" / "x"));
    EXPECT_FALSE(mcp_native::is_user_folder_path(home));
    EXPECT_FALSE(mcp_native::is_user_folder_path(home.parent_path() / "other"));
    // Whole components: a sibling whose name starts with the home folder's is outside it.
    EXPECT_FALSE(mcp_native::is_user_folder_path(home.string() + "x/Documents"));
}

TEST(GatePaths, TheOutOfScopePolicyIsStrictOnlyWhenSaidSo) {
    // The remembered policy is also written to the app data folder.
    const std::filesystem::path home = temp_dir("policyhome");
    ScopedEnv env_home("HOME", home.c_str());
    ScopedEnv env_data("XDG_DATA_HOME", (home / "data").c_str());
    struct Case {
        const char* value;
        bool strict;
    };
    for (const Case& each : {Case{nullptr, false}, Case{"strict", true}, Case{"Strict", false},
                             Case{"strict ", false}, Case{"permissive", false}}) {
        ScopedEnv env("PELKO_OUT_OF_SCOPE_POLICY", each.value);
        EXPECT_EQ(mcp_native::out_of_scope_policy(), each.strict) << (each.value ? each.value : "unset");
    }
    cloud::remember_policy("org_test:user_gate", policy_with(security::Escalation::Locked));
    EXPECT_TRUE(mcp_native::out_of_scope_policy());
    cloud::remember_policy("org_test:user_gate", policy_with(security::Escalation::MembersCanApprove));
    EXPECT_FALSE(mcp_native::out_of_scope_policy());
}

}  // namespace
}  // namespace pelko::test
