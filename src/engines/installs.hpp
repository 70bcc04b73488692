#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Managed, checksum-verified installs of the pinned engine versions under the app data folder.
namespace pelko::engines {

enum class Engine { ClaudeCode, Codex };

// The engine of a folder and binary name ("claude", "codex"); none for any other.
std::optional<Engine> engine_named(std::string_view name);

// The managed executable of the engine's pinned version when it is a regular file; none
// otherwise, and always none while PELKO_MANAGED_ENGINES is "0".
std::optional<std::filesystem::path> managed_binary(Engine engine);

// The managed executable of the engine's pinned version, downloaded, verified and put in
// place first when missing; one install at a time in the whole process. Throws Error.
std::filesystem::path ensure_one(Engine engine);

}  // namespace pelko::engines
