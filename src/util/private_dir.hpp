#pragma once

#include <filesystem>
#include <string_view>

// A folder only this user can enter, for files that carry secrets (engine session files,
// hook headers): never the shared temporary folder.
namespace pelko::private_dir {

// $XDG_RUNTIME_DIR/ai.pelko.desktop/ when XDG_RUNTIME_DIR is this user's own 0700 folder,
// else `fallback` (the app data folder's "run/"). Created 0700 and checked each time (owned by
// this user, mode 0700, not a symbolic link); throws Error when the check fails.
std::filesystem::path runtime_dir(const std::filesystem::path& fallback);

// Creates `path` exclusively (no following a link, failing when it exists), mode 0600, and
// writes `contents`; throws Error on failure and leaves no partial file.
void write_exclusive(const std::filesystem::path& path, std::string_view contents);

}  // namespace pelko::private_dir
