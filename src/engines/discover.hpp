#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Finding an engine's executable on this machine.
namespace pelko::agent {

class DriverRegistry;

// The engine's executable, first hit wins: the file named by the override variable (read
// straight from the environment), for "claude" and "codex" the managed install of the pinned
// version, the program on the process PATH, then ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin, ~/.npm-global/bin and ~/Library/pnpm. Only regular
// files count; an override that names no file is passed over. Never fails: none means the
// engine is not installed.
std::optional<std::filesystem::path> discover_agent_binary(std::string_view override_variable,
                                                           std::string_view program);

// The engines installed here, each driver bound to the binary found for it (PELKO_CODEX_BIN /
// "codex", PELKO_CLAUDE_BIN / "claude"): the runtime's DriverRegistry::discover.
DriverRegistry discover_engines();

}  // namespace pelko::agent
