#include "wiki/relocate.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "index/moves.hpp"
#include "index/reindex.hpp"
#include "index/retry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

Error os_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message(), Error::Origin::Io);
}

std::optional<struct ::stat> entry_at(const fs::path& path) {
    struct ::stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// A folder of its own at the path (a link to one is no folder here: it is never followed).
bool is_folder(const fs::path& path) {
    auto info = entry_at(path);
    return info && S_ISDIR(info->st_mode);
}

bool same_entry(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Equal lengths, and equal once ASCII letters are compared without case.
bool differs_in_case_only(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x >= 0x80 || y >= 0x80 || std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
}

void rename_on_disk(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno);
}

// A folder renamed on disk; a rename that changes only the case goes through a temporary name,
// which a volume that ignores case needs.
void rename_folder_on_disk(const fs::path& from, const fs::path& to, bool case_only) {
    if (!case_only) return rename_on_disk(from, to);
    const fs::path temporary = from.string() + ".rename-" + unicode::to_lower(new_ulid());
    rename_on_disk(from, temporary);
    rename_on_disk(temporary, to);
}

constexpr const char* TARGET = "pelko_lib::wiki";

// The two checked paths of a folder operation; none when they are the same path.
struct FolderPaths {
    std::string from;
    std::string to;
};
std::optional<FolderPaths> folder_paths(std::string_view from_dir, std::string_view to_dir) {
    std::string from = require_rel(from_dir);
    std::string to = require_rel(to_dir);
    if (from == to) return std::nullopt;
    return FolderPaths{std::move(from), std::move(to)};
}

Ctx writable_ctx(const db::Pool& pool, const std::string& project_id) {
    Ctx ctx = resolve(pool, project_id);
    require_writable(ctx);
    return ctx;
}

// The path of `file` (below `from`) once `from` is called `to`.
std::string moved_path(const std::string& file, const std::string& from, const std::string& to) {
    std::string rest = file.substr(from.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return to + "/" + rest;
}

// The item's name in the destination folder: its own, or with a fresh suffix while taken.
std::string free_name(const fs::path& folder, const std::string& name) {
    return relpath::claim_free_name(
        name, [&](const std::string&) { return with_suffix(name); },
        [&](const std::string& candidate) { return !entry_at(folder / candidate); });
}

}  // namespace

void rename_folder(const db::Pool& pool, const std::string& project_id, std::string_view from_dir,
                   std::string_view to_dir) {
    const std::optional<FolderPaths> paths = folder_paths(from_dir, to_dir);
    if (!paths) return;
    const Ctx ctx = writable_ctx(pool, project_id);
    const fs::path from = writable_path(ctx, paths->from);
    const std::optional<struct ::stat> source = entry_at(from);
    if (!source || !S_ISDIR(source->st_mode)) throw Error("source folder does not exist: " + paths->from);
    const fs::path to = writable_path(ctx, paths->to);
    // On Linux a folder that differs only in case is a folder of its own; only the folder
    // itself (seen at the other name on a volume that ignores case) may stand at the new path.
    const std::optional<struct ::stat> target = entry_at(to);
    const bool case_only =
        differs_in_case_only(paths->from, paths->to) && (!target || same_entry(*target, *source));
    if (target && !case_only) throw Error("something already exists at " + paths->to);
    const identity::User author = current_author(pool);
    make_folders(to.parent_path());
    rename_folder_on_disk(from, to, case_only);
    try {
        watcher::retry_while_passing([&] {
            watcher::process_rename_dir(pool, ctx.workspace, ctx.project, author, paths->from, paths->to);
        });
    } catch (const std::exception&) {
        // The rename could not be committed (the repository stayed locked past the wait): the
        // folder goes back under its old name, so that the disk, the history and the index never
        // hold it half renamed. Undoing a commit that was made before the failure is one more.
        if (log::best_effort(TARGET, "rename folder " + paths->to + " back",
                             [&] { rename_folder_on_disk(to, from, case_only); })) {
            log::best_effort(TARGET, "commit folder " + paths->to + " renamed back", [&] {
                watcher::retry_transient([&] {
                    watcher::process_rename_dir(pool, ctx.workspace, ctx.project, author, paths->to,
                                                paths->from);
                });
            });
        }
        throw;
    }
}

void move_folder(const db::Pool& pool, const std::string& project_id, std::string_view from_dir,
                 std::string_view to_dir) {
    const std::optional<FolderPaths> paths = folder_paths(from_dir, to_dir);
    if (!paths) return;
    const Ctx ctx = writable_ctx(pool, project_id);
    const fs::path from = writable_path(ctx, paths->from);
    if (!is_folder(from)) return;
    const fs::path to = writable_path(ctx, paths->to);
    if (entry_at(to)) throw Error("a folder named \"" + paths->to + "\" already exists in this space");
    const identity::User author = current_author(pool);
    std::vector<std::string> files;
    collect_files(from, ctx.root, files);
    make_folders(to.parent_path());
    rename_on_disk(from, to);
    std::size_t committed = 0;
    try {
        for (; committed < files.size(); ++committed) {
            const std::string& file = files[committed];
            const std::string target = moved_path(file, paths->from, paths->to);
            watcher::retry_while_passing(
                [&] { watcher::process_move(pool, ctx.workspace, ctx.project, author, file, target); });
        }
    } catch (const std::exception&) {
        // Once the failed file's move is committed only its indexing failed: the move stands, and
        // the caller hears why the index is behind.
        bool move_committed = false;
        if (committed < files.size()) {
            log::best_effort(TARGET, "read HEAD after moving " + paths->to, [&] {
                move_committed = watcher::committed_at_head(
                    ctx.project, ctx.root, moved_path(files[committed], paths->from, paths->to));
            });
        }
        if (move_committed) throw;
        // A file whose move could not be committed would leave the folder split between both
        // places in the history: the folder goes back whole, and the moves committed before are
        // committed back, the last first, until one meets the lock again (the watcher then
        // commits what the disk holds once it can).
        if (log::best_effort(TARGET, "move folder " + paths->to + " back",
                             [&] { rename_on_disk(to, from); })) {
            while (committed > 0) {
                const std::string& file = files[--committed];
                const std::string target = moved_path(file, paths->from, paths->to);
                const bool back = log::best_effort(TARGET, "commit " + target + " moved back", [&] {
                    watcher::retry_transient([&] {
                        watcher::process_move(pool, ctx.workspace, ctx.project, author, target, file);
                    });
                });
                if (!back) break;
            }
            log::best_effort(TARGET, "re-index after moving " + paths->to + " back",
                             [&] { watcher::reindex_project(pool, ctx.workspace, ctx.project); });
        }
        throw;
    }
    watcher::reindex_project(pool, ctx.workspace, ctx.project);
}

MovedItem move_to_space(const db::Pool& pool, const std::string& from_project_id, std::string_view rel_path,
                        const std::string& to_project_id) {
    const std::string rel = require_rel(rel_path);
    if (from_project_id == to_project_id) return MovedItem{from_project_id, rel};
    const Ctx source = writable_ctx(pool, from_project_id);
    const Ctx destination = writable_ctx(pool, to_project_id);
    // A space of another organisation's workspace is not one of the source's spaces, whoever is
    // signed in (signed out, every project is reached): it is named as an unknown one.
    if (destination.workspace.organization_id != source.workspace.organization_id)
        throw Error(workspace::project_not_found(to_project_id));
    const fs::path from = writable_path(source, rel);
    const std::optional<struct ::stat> found = entry_at(from);
    if (!found) return MovedItem{from_project_id, rel};
    const identity::User author = current_author(pool);
    const bool folder = S_ISDIR(found->st_mode);
    const std::string name = free_name(destination.root, rel.substr(rel.rfind('/') + 1));
    const fs::path to = destination.root / name;

    if (folder) {
        std::vector<std::string> files;
        collect_files(from, source.root, files);
        rename_on_disk(from, to);
        for (const std::string& file : files) {
            watcher::process_change(pool, destination.workspace, author,
                                    workspace_rel(destination, moved_path(file, rel, name)));
        }
        watcher::process_delete_dir(pool, source.workspace, source.project, author, rel);
        watcher::reindex_project(pool, destination.workspace, destination.project);
        watcher::reindex_project(pool, source.workspace, source.project);
        return MovedItem{destination.project.id, name};
    }

    const std::optional<std::string> doc_id = indexed_doc_id(pool, source.project.id, rel);
    rename_on_disk(from, to);
    try {
        watcher::process_change(pool, destination.workspace, author, workspace_rel(destination, name));
    } catch (...) {
        // Not committed on the destination's side (another git process holds its lock, say):
        // the file goes back, so the document stays whole in its project rather than uncommitted
        // in one and deleted from the other.
        log::best_effort(TARGET, "move " + rel + " back", [&] { rename_on_disk(to, from); });
        throw;
    }
    if (doc_id) orphan_proof_children(pool, source.project.id, *doc_id);
    watcher::process_delete(pool, source.workspace, source.project, author, rel);
    return MovedItem{destination.project.id, name};
}

}  // namespace pelko::wiki
