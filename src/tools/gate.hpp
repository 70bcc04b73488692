#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mcp_native.hpp"
#include "util/json.hpp"

// The approval gate behind the engine's tool hook: every hooked tool call is allowed or
// denied, with a reason, after the session's switched-off tools, its read scope, its sandbox
// and its mode have had their say. Decisions that involve a policy or a person are audited
// before the reply goes out.
namespace pelko::mcp_native {

// The hook reply: {"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse",
// "permissionDecision":...,"permissionDecisionReason":...}}.
using OnReply = std::function<void(json::OrderedJson reply)>;

// Decides the hook call in `body` (a body that is not JSON counts as null) and calls `reply`
// once, possibly much later (a card waits for the user). Never fails.
void agent_approve(const SessionCtx& ctx, std::string body, OnReply reply);

// How long a card may wait before the gate answers it "decline" ("approval timed out"): 30 s
// before the hook's own limit, because an engine runs the tool when its hook times out.
inline constexpr std::chrono::seconds CARD_LIMIT{1800 - 30};

std::vector<std::string> candidate_read_paths(std::string_view tool_name, const json::Json& tool_input);
std::vector<std::string> bash_escaping_paths(std::string_view command);
bool is_user_folder_path(const std::filesystem::path& path);
// True meaning strict: escalation locked, or PELKO_OUT_OF_SCOPE_POLICY exactly "strict".
bool out_of_scope_policy();

}  // namespace pelko::mcp_native
