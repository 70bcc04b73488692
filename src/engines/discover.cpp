/*
 * Resolves an engine name to the executable that runs it, then turns the hits into drivers.
 * discover_agent_binary tries its sources in order and returns at the first hit, so an earlier
 * source hides the later ones. discover_engines calls it for both engines and hands the results to
 * the DriverRegistry; an engine that is not found leaves its optional empty and does not hold up
 * the other.
 */
#include "engines/discover.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

#include "agent/manager.hpp"
#include "core/config.hpp"
#include "engines/claude.hpp"
#include "engines/codex.hpp"
#include "engines/installs.hpp"
#include "platform/process.hpp"

namespace pelko::agent {

namespace {

bool is_file(const std::filesystem::path& path) {
    // The error_code overload keeps a missing or unreadable path from throwing: it simply counts
    // as no file.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<std::filesystem::path> discover_agent_binary(std::string_view override_variable,
                                                           std::string_view program) {
    // Another binary in place of the engine's redirects the program: honoured only through the gate.
    if (const std::optional<std::string> named = config::config_env(override_variable)) {
        const std::filesystem::path path(*named);
        if (!path.empty() && is_file(path)) return path;
    }
    if (auto engine = engines::engine_named(program)) {
        if (auto managed = engines::managed_binary(*engine)) return managed;
    }
    if (auto found = process::on_process_path(program)) return found;

    // std::string cannot be built from a null pointer, so an unset HOME becomes empty text.
    const char* home_variable = std::getenv("HOME");
    const std::string home = home_variable != nullptr ? home_variable : "";
    const std::array<std::string, 5> folders = {home + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                                home + "/.npm-global/bin", home + "/Library/pnpm"};
    for (const std::string& folder : folders) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

DriverRegistry discover_engines() {
    std::optional<Driver> codex;
    std::optional<Driver> claude;
    // Stays empty when no codex executable is found; the registry takes this path beside the
    // driver.
    std::filesystem::path codex_binary;
    if (auto binary = discover_agent_binary("PELKO_CODEX_BIN", "codex")) {
        codex = Driver{Driver::Codex{std::make_shared<CodexDriver>(*binary)}};
        codex_binary = *binary;
    }
    if (auto binary = discover_agent_binary("PELKO_CLAUDE_BIN", "claude")) {
        claude = Driver{Driver::ClaudeCode{std::make_shared<claude::ClaudeCodeDriver>(*binary)}};
    }
    return DriverRegistry(std::move(codex), std::move(claude), std::move(codex_binary));
}

}  // namespace pelko::agent
