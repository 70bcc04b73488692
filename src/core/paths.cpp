/*
 * Works out where the program keeps its files from environment variables, the account database and
 * the user-dirs.dirs file. Most lookups take an absolute XDG variable first and fall back on a
 * folder below home_dir(), which itself prefers HOME to the account's entry. Nothing is cached, so
 * each call reads the environment again, and a folder that cannot be worked out comes back as
 * nullopt, an Error or a place below the temporary folder, depending on the function.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "core/config.hpp"
#include "util/error.hpp"

namespace pelko::paths {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so callers go on to their fallback.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // XDG: a relative value is invalid and must be ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path home_or_temp() {
    if (auto home = home_dir()) return *home;
    return std::filesystem::temp_directory_path();
}

// The XDG user folder `key` (e.g. "XDG_DOWNLOAD_DIR") as user-dirs.dirs names it: a quoted
// "$HOME/…" or absolute path; anything else names no folder.
std::optional<std::filesystem::path> user_dir(std::string_view key) {
    std::optional<std::filesystem::path> config = absolute_env("XDG_CONFIG_HOME");
    if (!config) {
        std::optional<std::filesystem::path> home = home_dir();
        if (!home) return std::nullopt;
        config = *home / ".config";
    }
    // A file that cannot be opened yields no lines, so the result is nullopt, as when the key is
    // missing.
    std::ifstream file(*config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The key must be followed at once by =" with no space between, which also passes over
        // commented lines. From XDG_DOWNLOAD_DIR="$HOME/Files" the 16 characters of the key and
        // these two are cut, leaving $HOME/Files" with its closing quote.
        if (!rest.starts_with(key) || rest.substr(key.size(), 2) != "=\"") continue;
        rest.remove_prefix(key.size() + 2);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                // A backslash is dropped and the character after it taken as it is, so an escaped
                // quote does not end the value.
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        // A line without its closing quote is skipped and leaves an earlier result standing, while
        // a closed value of another form clears it below.
        if (!closed) continue;
        // A later line overrides an earlier one, as when the file is sourced by a shell.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            std::optional<std::filesystem::path> home = home_dir();
            if (!home) continue;
            // "$HOME/" is 6 characters, so "$HOME/Files" appends "Files". The slash has to go too,
            // since joining an absolute path would replace the home folder.
            found = value.size() <= 6 ? *home : *home / value.substr(6);
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(value);
        } else {
            found.reset();
        }
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR"); }

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> try_app_data_dir() {
    if (auto data = absolute_env("XDG_DATA_HOME")) return *data / build::APP_IDENTIFIER;
    if (auto home = home_dir()) return *home / ".local" / "share" / build::APP_IDENTIFIER;
    return std::nullopt;
}

std::filesystem::path app_data_dir() {
    auto dir = try_app_data_dir();
    if (!dir) throw Error("could not resolve the app data directory");
    return *dir;
}

std::filesystem::path workspace_base() {
    if (auto configured = config::config_env("PELKO_DATA_HOME")) return std::filesystem::path(*configured);
    return home_or_temp() / "Tavlin";
}

std::filesystem::path legacy_workspace_base() { return home_or_temp() / "Pelko"; }

std::optional<std::filesystem::path> log_dir() {
    if (auto state = absolute_env("XDG_STATE_HOME")) return *state / build::APP_IDENTIFIER / "logs";
    if (auto home = home_dir()) return *home / ".local" / "state" / build::APP_IDENTIFIER / "logs";
    return std::nullopt;
}

std::filesystem::path instance_lock_path(const std::filesystem::path& app_data) {
    return app_data / "instance.lock";
}

std::filesystem::path instance_socket_path(const std::filesystem::path& app_data) {
    return app_data / "tavlin.sock";
}

}  // namespace pelko::paths
