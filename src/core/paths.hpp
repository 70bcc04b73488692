#pragma once

#include <filesystem>
#include <optional>

// The program's fixed places on disk, the XDG counterparts of the desktop folders:
// app data in $XDG_DATA_HOME/ai.pelko.desktop (~/.local/share/…), logs in
// $XDG_STATE_HOME/ai.pelko.desktop/logs (~/.local/state/…).
namespace pelko::paths {

// The user's home folder: an absolute HOME, else the account's entry; none when neither
// names one.
std::optional<std::filesystem::path> home_dir();

// The user's downloads folder as the XDG user folders name it (XDG_DOWNLOAD_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs); none when they name none. Nothing is created here.
std::optional<std::filesystem::path> downloads_dir();

// Nothing is created here.
std::optional<std::filesystem::path> try_app_data_dir();
// Throws when there is no per-user data directory ("could not resolve the app data directory").
std::filesystem::path app_data_dir();

// PELKO_DATA_HOME through the gate, unchanged; else ~/Tavlin; without a home folder,
// the temporary folder's Tavlin.
std::filesystem::path workspace_base();
// ~/Pelko, the workspace root of earlier versions (ignores PELKO_DATA_HOME).
std::filesystem::path legacy_workspace_base();

// The platform log directory of the application.
std::optional<std::filesystem::path> log_dir();

// The instance lock and socket inside the app data directory.
std::filesystem::path instance_lock_path(const std::filesystem::path& app_data);
std::filesystem::path instance_socket_path(const std::filesystem::path& app_data);

}  // namespace pelko::paths
