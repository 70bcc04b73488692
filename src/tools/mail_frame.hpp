#pragma once

#include <optional>
#include <string>

#include "tools/tool_frame.hpp"

// What every tool that works on a mailbox shares: the account it works on.
namespace pelko::mcp_native {

// The mail-enabled Google account of the session's organisation that a call works on: the
// given one when it is connected (exact comparison), else the first connected. ToolFailure
// -32602 "Google account not connected: {account}" or "No Google account connected to this
// workspace — ask the user to connect one in Settings → Email."; -32603 with the database
// error's text.
std::string resolve_account(const PelkoTools& tools, const SessionCtx& session,
                            const std::optional<std::string>& account);

}  // namespace pelko::mcp_native
