// The catch-up's own parts beside the sweeps of watch.cpp: the files moved while nobody watched,
// recognised by their content and committed as moves, and the marks that keep a push from
// publishing a history the catch-up is still making.

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/blob_pointer.hpp"
#include "index/link_walk.hpp"
#include "index/moves.hpp"
#include "index/reindex.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// What the catch-up registry knows of one project: the passes that are to sweep it or sweep it
// now, and the barriers its publishers hold.
struct CatchUpState {
    int sweeps = 0;
    int barriers = 0;
};

struct CatchUps {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::string, CatchUpState> projects;

    void forget_if_idle(const std::string& project_id) {
        auto found = projects.find(project_id);
        if (found != projects.end() && found->second.sweeps == 0 && found->second.barriers == 0) {
            projects.erase(found);
        }
    }
};

CatchUps& catch_ups() {
    // Never destroyed: a detached sweep or push may still end its mark while the process exits.
    static auto* registry = new CatchUps;
    return *registry;
}

// The files of the commit at HEAD that a move can have left: regular and executable blobs by
// path. Empty for a repository without a commit.
std::map<std::string, git_oid> head_files(git_repository& repo) {
    std::map<std::string, git_oid> files;
    git_reference* raw_head = nullptr;
    const int found = git_repository_head(&raw_head, &repo);
    if (found == GIT_EUNBORNBRANCH || found == GIT_ENOTFOUND) return files;
    git::check(found);
    git::Reference head(raw_head);
    git_object* peeled = nullptr;
    git::check(git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE));
    git::Tree tree(reinterpret_cast<git_tree*>(peeled));
    auto collect = [](const char* folder, const git_tree_entry* entry, void* payload) -> int {
        const git_filemode_t mode = git_tree_entry_filemode(entry);
        if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
            static_cast<std::map<std::string, git_oid>*>(payload)->emplace(
                std::string(folder) + git_tree_entry_name(entry), *git_tree_entry_id(entry));
        }
        return 0;
    };
    git::check(git_tree_walk(tree.get(), GIT_TREEWALK_PRE, collect, &files));
    return files;
}

// Anything at the path itself, links not followed.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The blob id that staging the new file at `path` would give, for a file that the write path
// would commit as it is; none for a file it would keep on this machine, offload, refuse, or
// rewrite first (a skill still without its identity). Throws when the file cannot be read.
std::optional<git_oid> movable_content(git_repository& repo, const fs::path& root, const std::string& path) {
    if (is_junk(path) || passes_through_link(root, path)) return std::nullopt;
    const fs::path absolute = root / path;
    struct ::stat info {};
    if (::lstat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (local_only_reason(path, size) || in_offload_window(path, size)) return std::nullopt;
    if (size <= blobs::MAX_POINTER_SIZE && blobs::read_pointer(absolute)) return std::nullopt;
    if (is_agent_skill_path(path) &&
        wiki::adopt_skill_content(path, unicode::decode_lossy(atomic_file::read_contents(absolute)))) {
        return std::nullopt;
    }
    git_oid id;
    // Through the repository, so the file is hashed with the filters that staging applies.
    git::check(git_repository_hashfile(&id, &repo, absolute.c_str(), GIT_OBJECT_BLOB, path.c_str()));
    return id;
}

std::string_view name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Pairs each appeared file with a vanished one of the same content. Among several of the same
// content (empty files, copies of one template) the one of the same file name is taken first,
// which is how a renamed folder's files find their old selves; each vanished file pairs once.
std::vector<Move> pair_moves(const std::map<std::string, git_oid>& vanished,
                             const std::map<std::string, git_oid>& appeared) {
    std::unordered_map<std::string, std::vector<std::string>> by_content;
    for (const auto& [path, id] : vanished) by_content[git::to_hex(id)].push_back(path);
    std::vector<Move> moves;
    for (const auto& [path, id] : appeared) {
        auto found = by_content.find(git::to_hex(id));
        if (found == by_content.end() || found->second.empty()) continue;
        std::vector<std::string>& candidates = found->second;
        auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const std::string& old) { return name_of(old) == name_of(path); });
        if (chosen == candidates.end()) chosen = candidates.begin();
        moves.push_back({std::move(*chosen), path});
        candidates.erase(chosen);
    }
    return moves;
}

struct FolderRename {
    std::string from;
    std::string to;
};

// The folder rename the moves amount to: every file that HEAD holds below one folder went to the
// same place below another that HEAD knew nothing in. None for moves of any other shape.
std::optional<FolderRename> folder_rename_of(const std::vector<Move>& moves,
                                             const std::map<std::string, git_oid>& head) {
    std::string_view from = moves.front().old_path;
    std::string_view to = moves.front().new_path;
    bool stripped = false;
    while (true) {
        const auto from_slash = from.rfind('/');
        const auto to_slash = to.rfind('/');
        if (from_slash == std::string_view::npos || to_slash == std::string_view::npos) break;
        if (from.substr(from_slash) != to.substr(to_slash)) break;
        from = from.substr(0, from_slash);
        to = to.substr(0, to_slash);
        stripped = true;
    }
    if (!stripped || from == to) return std::nullopt;
    FolderRename rename{std::string(from), std::string(to)};
    const std::string from_prefix = rename.from + "/";
    const std::string to_prefix = rename.to + "/";
    std::set<std::string_view> moved;
    for (const Move& move : moves) {
        if (!move.old_path.starts_with(from_prefix) ||
            move.new_path != to_prefix + move.old_path.substr(from_prefix.size())) {
            return std::nullopt;
        }
        moved.insert(move.old_path);
    }
    for (auto it = head.lower_bound(from_prefix); it != head.end() && it->first.starts_with(from_prefix);
         ++it) {
        if (!moved.contains(it->first)) return std::nullopt;
    }
    auto below_target = head.lower_bound(to_prefix);
    if (below_target != head.end() && below_target->first.starts_with(to_prefix)) return std::nullopt;
    return rename;
}

// The message that the operation the user would have run gives the same change: a folder
// rename, one move, or a list of the moves under a count.
std::string move_message(const std::vector<Move>& moves, const std::optional<FolderRename>& folder) {
    if (folder) return "pelko: rename dir " + folder->from + " -> " + folder->to;
    if (moves.size() == 1) return "pelko: move " + moves.front().old_path + " -> " + moves.front().new_path;
    std::string message = "pelko: move " + std::to_string(moves.size()) + " files\n\n";
    for (const Move& move : moves) message += move.old_path + " -> " + move.new_path + "\n";
    return message;
}

}  // namespace

std::vector<Move> reconcile_moves(const db::Pool& pool, const workspace::Workspace& workspace,
                                  const workspace::Project& project) {
    if (project.mode != workspace::ProjectMode::Managed) return {};
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) return {};
    const fs::path root = workspace::project_root(workspace, project);
    std::error_code error;
    if (!fs::is_directory(root / ".git", error)) return {};

    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    git::Repository repo = with_context("open the project repo", [&] { return git::open(root); });
    const std::map<std::string, git_oid> head = head_files(*repo);
    std::unordered_map<std::string, IndexedFile> rows;
    for (IndexedFile& file : list_files(pool, project.id)) rows.emplace(file.rel_path, std::move(file));

    std::map<std::string, git_oid> vanished;
    for (const auto& [path, id] : head) {
        if (present(root / path)) continue;
        auto row = rows.find(path);
        // A file kept on this machine or offloaded behind a pointer moves its own way, through
        // the deletes and adds sweeps.
        if (row != rows.end() && (row->second.local_only || row->second.blob_sha256)) continue;
        if (row == rows.end() && pointer_blob_at(*repo, path)) continue;
        vanished.emplace(path, id);
    }
    if (vanished.empty()) return {};
    std::map<std::string, git_oid> appeared;
    for (const std::string& path : walk_project_files(root)) {
        if (head.contains(path) || rows.contains(path)) continue;
        if (std::optional<git_oid> id = movable_content(*repo, root, path)) appeared.emplace(path, *id);
    }
    std::vector<Move> moves = pair_moves(vanished, appeared);
    if (moves.empty()) return {};

    const std::optional<FolderRename> folder = folder_rename_of(moves, head);
    const std::string commit =
        commit_moves(*repo, moves, move_message(moves, folder), {author->name, author->email});
    for (const Move& move : moves) {
        if (rows.contains(move.old_path)) {
            rename_indexed_file(pool, project.id, move.old_path, move.new_path, commit);
        }
    }
    if (folder) rename_tree_order_dir(pool, project.id, folder->from, folder->to);
    // Documents that moved may have changed folder, collection or parent; the derived rows are
    // rebuilt as a folder rename rebuilds them.
    reindex_project(pool, workspace, project);
    tell_committed(project.id);
    return moves;
}

std::set<std::string> committed_paths(const fs::path& root) {
    std::set<std::string> paths;
    std::error_code error;
    if (!fs::exists(root / ".git", error)) return paths;
    git::Repository repo = git::open(root);
    // The files come in the set's own order, so each goes in at the end without a search.
    for (const auto& [path, id] : head_files(*repo)) paths.insert(paths.end(), path);
    return paths;
}

bool catch_up_running(const std::string& project_id) {
    CatchUps& registry = catch_ups();
    std::lock_guard lock(registry.mutex);
    auto found = registry.projects.find(project_id);
    return found != registry.projects.end() && found->second.sweeps > 0;
}

std::optional<CatchUpBarrier> bar_catch_up(const std::string& project_id) {
    CatchUps& registry = catch_ups();
    std::lock_guard lock(registry.mutex);
    CatchUpState& state = registry.projects[project_id];
    if (state.sweeps > 0) return std::nullopt;
    ++state.barriers;
    return CatchUpBarrier(project_id);
}

CatchUpBarrier::~CatchUpBarrier() {
    if (project_id_.empty()) return;
    CatchUps& registry = catch_ups();
    {
        std::lock_guard lock(registry.mutex);
        --registry.projects[project_id_].barriers;
        registry.forget_if_idle(project_id_);
    }
    registry.changed.notify_all();
}

CatchUpMarks::CatchUpMarks(std::vector<std::string> project_ids) : marked_(std::move(project_ids)) {
    CatchUps& registry = catch_ups();
    std::lock_guard lock(registry.mutex);
    for (const std::string& project_id : marked_) ++registry.projects[project_id].sweeps;
}

CatchUpMarks::~CatchUpMarks() {
    while (!marked_.empty()) end(marked_.back());
}

void CatchUpMarks::begin(const std::string& project_id) {
    CatchUps& registry = catch_ups();
    std::unique_lock lock(registry.mutex);
    registry.changed.wait(lock, [&] { return registry.projects[project_id].barriers == 0; });
}

void CatchUpMarks::end(const std::string& project_id) {
    auto found = std::find(marked_.begin(), marked_.end(), project_id);
    if (found == marked_.end()) return;
    marked_.erase(found);
    CatchUps& registry = catch_ups();
    std::lock_guard lock(registry.mutex);
    --registry.projects[project_id].sweeps;
    registry.forget_if_idle(project_id);
}

}  // namespace pelko::watcher
