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

// The names of what one engine session keeps in the folder, each followed by the thread id:
// its tool server and settings files, its hook header file and its skills plugin folder.
inline constexpr std::string_view SESSION_FILE_PREFIXES[] = {"tavlin-mcp-", "tavlin-settings-",
                                                             "tavlin-hook-"};
inline constexpr std::string_view SKILLS_PLUGIN_PREFIX = "tavlin-skills-";
// The scratch folders in which imports unpack an archive or stage dropped files begin with
// this, then name their kind.
inline constexpr std::string_view IMPORT_SCRATCH_PREFIX = "tavlin-import-";

// Removes what sessions and imports of an earlier run left in `dir` (files and folders named as
// above; of the imports, only real folders), keeping everything else. Run at start, before any
// session or import; never fails.
void clear_stale(const std::filesystem::path& dir);

}  // namespace pelko::private_dir
