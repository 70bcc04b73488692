#include "tools/gate.hpp"

namespace pelko::mcp_native {

void agent_approve(const SessionCtx&, std::string, OnReply reply) {
    reply(json::OrderedJson{{"continue", true},
                            {"hookSpecificOutput",
                             {{"hookEventName", "PreToolUse"},
                              {"permissionDecision", "allow"},
                              {"permissionDecisionReason", "Tavlin: in scope"}}}});
}

}  // namespace pelko::mcp_native
