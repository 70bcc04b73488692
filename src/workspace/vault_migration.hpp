#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/db.hpp"

// The one-time move of an older installation into the current layout, run at start before
// anything else looks at the workspace folders: the old base folder becomes the workspace
// base, each workspace's 'wiki' project becomes 'personal', and the agent CLI's session
// folders follow the moved paths. It keeps no record of having run: every step decides from
// the disk and the database, is idempotent, and reports on standard error instead of failing.
namespace pelko::vault_migration {

// One candidate of the personal rename: the project, its workspace and the workspace root.
struct WikiRow {
    std::string id;
    std::string workspace_id;
    std::string root_path;
};

// The managed 'wiki' projects the personal rename takes, as a condition on `projects p`.
inline constexpr std::string_view WIKI_PROJECT =
    "p.slug = 'wiki' and p.mode = 'managed' and (p.space_kind = 'personal' or p.space_kind is null)";

// Runs migrate_base, migrate_personal and migrate_claude_sessions in that order; never throws.
// `no_wiki_project`: the database is known to hold no such project (a start on the cluster as a
// clean exit left it), so the rename asks it nothing.
void run(const db::Pool& pool, bool no_wiki_project = false);

// Moves the legacy base to the workspace base (unless PELKO_DATA_HOME is configured) and
// points the workspaces below the old base at the new one.
void migrate_base(const db::Pool& pool);

// Renames each workspace's managed 'wiki' project, row and folder, to 'personal'.
void migrate_personal(const db::Pool& pool);

// Relinks the session folders under ~/.claude/projects; skipped without a home folder.
void migrate_claude_sessions(const db::Pool& pool);
// The same with the session folder and both bases given.
void migrate_claude_sessions_at(const db::Pool& pool, const std::filesystem::path& session_folder,
                                const std::filesystem::path& old_base, const std::filesystem::path& new_base);

// Renames the session folders of `old_path` and of the folders below or beside it to the
// names of `new_path`, merging into a target that already exists; a folder whose name carries
// a suffix beyond the old path's own moves only when its counterpart exists under the new
// path. Returns how many folders and files moved; throws Error when listing or a rename fails.
uint32_t swap_claude_prefix(const std::filesystem::path& session_folder,
                            const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// The session folder name of a working directory: the path as text (invalid UTF-8 replaced),
// every character other than an ASCII letter or digit turned into "-".
std::string encode_claude_dir(const std::filesystem::path& path);

// Rewrites every workspace root below `old_base` to lie below `new_base`; returns the rows changed.
int64_t rewrite_root_prefix(const db::Pool& pool, const std::filesystem::path& old_base,
                            const std::filesystem::path& new_base);

}  // namespace pelko::vault_migration
