#include "workspace/vault_migration.hpp"

#include <fmt/core.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::vault_migration {
namespace {

namespace fs = std::filesystem;

// The path's bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy(const fs::path& path) { return unicode::decode_lossy(path.native()); }

// A path whose metadata cannot be read (symbolic links followed) counts as missing.
bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

void rename_path(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) throw Error(fmt::format("rename {} to {}", lossy(from), lossy(to)), {error.message()});
}

// The home folder as the rest of the program finds it: an absolute HOME, else the account's entry.
std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0' && fs::path(home).is_absolute()) return fs::path(home);
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

// The names of a folder's entries in the order the file system lists them. They are read
// before anything is renamed, so a renamed entry is never met a second time.
std::vector<std::string> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) throw Error("list " + lossy(folder), {error.message()});
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        names.push_back(it->path().filename().native());
    }
    if (error) throw Error("read an entry of " + lossy(folder), {error.message()});
    return names;
}

// Whether a folder below `dir` is the working directory whose session folder name is `name`.
// The encoding turns "/" and "-" alike, so the name is matched one path component at a time;
// only children whose own encoding begins the name are entered, and each level consumes at
// least two characters of it, so the walk ends.
bool folder_encoded_as(const fs::path& dir, const std::string& name) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return false;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        fs::path child = it->path();
        std::string encoded = encode_claude_dir(child);
        if (encoded == name && is_folder(child)) return true;
        if (name.size() > encoded.size() && name.starts_with(encoded) && name[encoded.size()] == '-' &&
            is_folder(child) && folder_encoded_as(child, name)) {
            return true;
        }
    }
    return false;
}

// Moves the children of a session folder into the one already written under the new path;
// a name present on both sides stays where it is.
uint32_t merge_into(const fs::path& entry, const fs::path& target) {
    uint32_t moved = 0;
    for (const std::string& child : list_names(entry)) {
        fs::path destination = target / child;
        if (path_exists(destination)) {
            log::to_stderr(fmt::format(
                "tavlin: vault migration: session file {} already exists; keeping both copies apart",
                lossy(destination)));
            continue;
        }
        rename_path(entry / child, destination);
        ++moved;
    }
    // Files left behind keep the folder; that is the intended outcome, not a failure.
    std::error_code ignored;
    fs::remove(entry, ignored);
    return moved;
}

void migrate_personal_row(const db::Pool& pool, const WikiRow& row) {
    try {
        {
            db::Lease connection = pool.acquire();
            db::Result existing =
                connection->exec(R"(select id from projects where workspace_id = $1 and slug = 'personal')",
                                 {db::param(row.workspace_id)});
            if (existing.rows() > 0) {
                log::to_stderr(fmt::format(
                    "tavlin: vault migration SKIPPED: workspace {} already has a 'personal' project; "
                    "keeping 'wiki' (will retry next boot)",
                    row.workspace_id));
                return;
            }
        }
        fs::path old_folder = fs::path(row.root_path) / "wiki";
        fs::path new_folder = fs::path(row.root_path) / "personal";
        // Without the old folder an earlier start renamed it and failed before the update.
        if (path_exists(old_folder)) {
            if (path_exists(new_folder)) {
                log::to_stderr(fmt::format(
                    "tavlin: vault migration SKIPPED: {} already exists; keeping {} (will retry next boot)",
                    lossy(new_folder), lossy(old_folder)));
                return;
            }
            rename_path(old_folder, new_folder);
        }
        db::Lease connection = pool.acquire();
        connection->exec(R"(update projects set slug = 'personal', name = 'Personal' where id = $1)",
                         {db::param(row.id)});
        log::to_stderr(fmt::format("tavlin: vault migration: wiki → personal in workspace {} (slug+dir+name)",
                                   row.workspace_id));
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("tavlin: vault migration (personal, workspace {}) failed: {}",
                                   row.workspace_id, full_message(e)));
    }
}

}  // namespace

std::string encode_claude_dir(const fs::path& path) {
    std::string encoded;
    unicode::for_each_code_point(path.native(), [&](char32_t cp, std::size_t, std::size_t) {
        bool ascii_alphanumeric =
            (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
        encoded += ascii_alphanumeric ? static_cast<char>(cp) : '-';
    });
    return encoded;
}

int64_t rewrite_root_prefix(const db::Pool& pool, const fs::path& old_base, const fs::path& new_base) {
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(
        R"(update workspaces set root_path = $2 || substr(root_path, length($1) + 1) where starts_with(root_path, $1))",
        {db::param(lossy(old_base) + "/"), db::param(lossy(new_base) + "/")});
    return result.affected();
}

void migrate_base(const db::Pool& pool) {
    if (config::config_env("PELKO_DATA_HOME")) return;
    fs::path old_base = paths::legacy_workspace_base();
    fs::path new_base = paths::workspace_base();
    try {
        if (path_exists(old_base)) {
            if (path_exists(new_base)) {
                log::to_stderr(fmt::format(
                    "tavlin: vault migration SKIPPED: {} already exists; staying on {} (will retry "
                    "next boot)",
                    lossy(new_base), lossy(old_base)));
                return;
            }
            rename_path(old_base, new_base);
        }
        // Also after a start that renamed the folder and failed before the rows were rewritten.
        if (path_exists(new_base) && !path_exists(old_base)) {
            int64_t updated = rewrite_root_prefix(pool, old_base, new_base);
            if (updated > 0) {
                log::to_stderr(fmt::format("tavlin: vault migration: {} → {} ({} workspaces updated)",
                                           lossy(old_base), lossy(new_base), updated));
            }
        }
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("tavlin: vault migration (base) failed: {}", full_message(e)));
    }
}

void migrate_personal(const db::Pool& pool) {
    std::vector<WikiRow> candidates;
    try {
        db::Lease connection = pool.acquire();
        // Almost every start has no such project left. Asking the projects alone first keeps the
        // workspaces table unread until one is found: each table a start first reads costs the
        // new server connection its catalog lookups, before the first command can be answered.
        const db::Result found =
            connection->exec(fmt::format("select 1 from projects p where {} limit 1", WIKI_PROJECT));
        if (found.rows() == 0) return;
        db::Result result =
            connection->exec(fmt::format("select p.id, p.workspace_id, w.root_path from projects p "
                                         "join workspaces w on w.id = p.workspace_id where {}",
                                         WIKI_PROJECT));
        candidates = db::map_rows(result, [](const db::Result& rows, int row) {
            return WikiRow{
                .id = rows.text(row, 0), .workspace_id = rows.text(row, 1), .root_path = rows.text(row, 2)};
        });
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("tavlin: vault migration (personal) failed: {}", full_message(e)));
        return;
    }
    for (const WikiRow& row : candidates) migrate_personal_row(pool, row);
}

uint32_t swap_claude_prefix(const fs::path& session_folder, const fs::path& old_path,
                            const fs::path& new_path) {
    if (!is_folder(session_folder)) return 0;
    std::string old_name = encode_claude_dir(old_path);
    std::string new_name = encode_claude_dir(new_path);
    fs::path new_parent = new_path.parent_path();
    uint32_t moved = 0;
    for (const std::string& raw : list_names(session_folder)) {
        std::string name = lossy(fs::path(raw));
        if (!name.starts_with(old_name)) continue;
        std::string suffix = name.substr(old_name.size());
        if (!suffix.empty() && suffix.front() != '-') continue;
        std::string target_name = new_name + suffix;
        // A suffix may stand for a folder below the old path or for a sibling that merely shares
        // its name's beginning (<root>/wiki-old for <root>/wiki), which did not move. Sessions
        // follow only to a working directory that is really there under the new name, so a
        // folder that stayed behind keeps its history.
        if (!suffix.empty() && !folder_encoded_as(new_parent, target_name)) continue;
        fs::path entry = session_folder / raw;
        fs::path target = session_folder / target_name;
        if (!path_exists(target)) {
            rename_path(entry, target);
            ++moved;
        } else {
            moved += merge_into(entry, target);
        }
    }
    return moved;
}

void migrate_claude_sessions_at(const db::Pool& pool, const fs::path& session_folder,
                                const fs::path& old_base, const fs::path& new_base) {
    // Without a session folder no step below moves anything, so the start spends no query on
    // the workspace roots.
    if (!is_folder(session_folder)) return;
    uint32_t total = 0;
    try {
        bool base_moved = path_exists(new_base) && !path_exists(old_base);
        if (base_moved) total += swap_claude_prefix(session_folder, old_base, new_base);
        std::vector<std::string> roots;
        {
            db::Lease connection = pool.acquire();
            db::Result result = connection->exec(R"(select root_path from workspaces)");
            roots = db::first_column_texts(result);
        }
        std::string new_prefix = lossy(new_base) + "/";
        for (const std::string& root : roots) {
            fs::path wiki = fs::path(root) / "wiki";
            fs::path personal = fs::path(root) / "personal";
            if (!path_exists(personal) || path_exists(wiki)) continue;
            // The base relink leaves the sessions of <old base>/…/wiki where they are, since
            // that folder is now "personal" and no folder of their new name exists; they go
            // straight to the personal folder's name.
            if (base_moved && root.size() > new_prefix.size() && root.starts_with(new_prefix)) {
                fs::path old_root = old_base / root.substr(new_prefix.size());
                total += swap_claude_prefix(session_folder, old_root / "wiki", personal);
            }
            total += swap_claude_prefix(session_folder, wiki, personal);
        }
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("tavlin: vault migration (agent sessions) failed: {}", full_message(e)));
        return;
    }
    if (total > 0)
        log::to_stderr(fmt::format("tavlin: vault migration: {} agent session folders relinked", total));
}

void migrate_claude_sessions(const db::Pool& pool) {
    std::optional<fs::path> home = home_dir();
    if (!home) return;
    migrate_claude_sessions_at(pool, *home / ".claude" / "projects", paths::legacy_workspace_base(),
                               paths::workspace_base());
}

void run(const db::Pool& pool, bool no_wiki_project) {
    migrate_base(pool);
    if (!no_wiki_project) migrate_personal(pool);
    migrate_claude_sessions(pool);
}

}  // namespace pelko::vault_migration
