#pragma once

#include "tools/tool_frame.hpp"

// The ask_user tool: one to four structured questions put to the user, the call held open
// (without a thread) until they are answered, cancelled, or a task run's limit passes.
namespace pelko::mcp_native {

// A task run's question gives up after this long.
inline constexpr std::chrono::seconds TASK_RUN_QUESTION_LIMIT{1500};

Route ask_user_route();

}  // namespace pelko::mcp_native
