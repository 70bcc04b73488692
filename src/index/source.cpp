/*
 * Keeps an index of folders and single files that live outside the managed projects, one files row
 * per file with a size-and-time stamp in place of a content hash. Adding a source writes its
 * projects row, scans it, then starts its watcher; opening a workspace repeats the scan and the
 * watcher start for the referenced projects already stored. A scan upserts what it finds on disk
 * and only then removes the rows it did not meet. Rescans of one project take turns on a lock kept
 * by project id, and database leases are taken per statement, not across a walk.
 */
#include "index/source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/opener.hpp"
#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/retry.hpp"
#include "index/watcher.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/walker.hpp"

namespace pelko::source {

namespace {

namespace fs = std::filesystem;

// A walk whose worker ended without an answer or an error of its own.
constexpr const char* WALK_FAILED = "the walk of the source folder failed";

std::string os_error_text(int error) { return std::generic_category().message(error); }

// The last component of a path as the path's own name: trailing separators and "." components
// do not count, and a path that ends in ".." or is the root has no name.
std::optional<std::string> last_component(std::string_view path) {
    // "/a/b/./" splits into "", "a", "b", "." and "", so the last kept piece is "b"; "/" keeps
    // nothing, and "/a/.." ends on "..", which names no entry.
    std::optional<std::string_view> last;
    std::size_t at = 0;
    // The bound includes path.size() because substr accepts that position and yields an empty
    // piece; a path with a trailing slash ends there.
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view piece = path.substr(at, slash - at);
        if (!piece.empty() && piece != ".") last = piece;
        at = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return unicode::decode_lossy(*last);
}

std::string stamp(const struct ::stat& info) {
    // Whole seconds since the epoch; a time before it counts as 0.
    std::int64_t seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    return "local:" + std::to_string(static_cast<std::uint64_t>(info.st_size)) + ":" +
           std::to_string(seconds);
}

// The walk on the blocking pool, waited for.
std::vector<SourceFile> walk_on_blocking_pool(const fs::path& root) {
    // std::promise can be moved but not copied; sharing it lets the task be copied, and keeps the
    // promise alive until the worker has answered.
    auto promise = std::make_shared<std::promise<std::vector<SourceFile>>>();
    std::future<std::vector<SourceFile>> result = promise->get_future();
    runtime::spawn_blocking([promise, root] {
        try {
            promise->set_value(walk_source(root));
        } catch (const std::exception& e) {
            // The cause stays in the chain, because classify_failure reads the texts of the whole
            // chain to decide whether a rescan is tried again.
            promise->set_exception(std::make_exception_ptr(caused_by(WALK_FAILED, e)));
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(Error(WALK_FAILED)));
        }
    });
    // Blocks the caller until the walk ends, and rethrows here what the worker stored.
    return result.get();
}

std::vector<workspace::Project> referenced_projects(const db::Pool& pool, const std::string& workspace_id) {
    // The columns are those that ensure_source returns, in the same order; both results go through
    // project_from_row, so a change to one list belongs in the other too.
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where workspace_id = $1 and mode = 'referenced' order by created_at)";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(workspace_id)}), workspace::project_from_row);
}

}  // namespace

std::vector<SourceFile> walk_source(const fs::path& root) {
    walker::Options options;
    options.git_ignore = true;
    options.dot_ignore = true;
    options.parents = true;
    // Tests the bare name of an entry during the walk, while is_junk below judges the whole
    // relative path.
    options.filter = [](const walker::Entry& entry) {
        return entry.name != ".git" && !watcher::is_junk_name(entry.name);
    };
    std::vector<SourceFile> files;
    walker::walk(root, options, [&files](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::File) return;
        std::string rel_path = entry.rel_path;
        std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
        if (watcher::is_junk(rel_path)) return;
        // The walker saw a regular file; lstat keeps it that way should a link take its
        // place meanwhile.
        struct ::stat info {};
        // A file that vanished since the walker saw it is skipped without an error, so
        // reindex_source then treats it as gone.
        if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        files.push_back(SourceFile{std::move(rel_path), stamp(info)});
    });
    return files;
}

workspace::Project ensure_source(const db::Pool& pool, const std::string& workspace_id,
                                 const std::string& path) {
    // Adding the same path again updates the name and keeps the row's id and slug. The update also
    // makes "returning" yield the existing row, which "do nothing" would not.
    static constexpr std::string_view SQL =
        R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, $2, $3, 'referenced', $4) on conflict (workspace_id, root_path) where mode = 'referenced' do update set name = excluded.name returning id, workspace_id, name, slug, mode, root_path, space_kind)";
    // Checked before stat, which would resolve a relative path against the process's current
    // directory.
    if (!fs::path(path).is_absolute()) throw Error("source path must be absolute: " + path);
    struct ::stat info {};
    // stat follows links, so a link to a folder or file is accepted as a source, unlike links met
    // inside the walk.
    if (::stat(path.c_str(), &info) != 0) throw Error(os_error_text(errno));
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        throw Error("source path is neither a folder nor a file: " + path);
    }
    std::optional<std::string> name = last_component(path);
    if (!name) throw Error("source path has no name: " + path);

    std::string ulid = wiki::new_ulid();
    // The new slug is used only when a row is inserted; on a conflict the stored one is returned.
    std::string slug = "src-" + ulid.substr(ulid.size() - 8);
    for (char& c : slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    db::Lease connection = pool.acquire();
    db::Result result =
        connection->exec(SQL, {db::param(workspace_id), db::param(*name), db::param(slug), db::param(path)});
    return workspace::project_from_row(result, 0);
}

workspace::Project add_source(App& app, const db::Pool& pool, const std::string& workspace_id,
                              const std::string& path) {
    workspace::Project project = ensure_source(pool, workspace_id, path);
    workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    // The row must exist first, since the files rows carry its id. If the scan throws, the row
    // stays and no watcher is started here; ensure_all picks the project up again.
    reindex_source(pool, workspace, project);
    ensure_source_watcher(app, pool, workspace, project);
    return project;
}

void upsert_source_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                        const std::string& content_hash) {
    // An unchanged stamp writes nothing, so updated_at moves only with a real difference. "is
    // distinct from" also counts a null stored hash as different, where "<>" would not.
    static constexpr std::string_view SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit, local_only, local_only_reason) values ($1, $2, $3, null, true, 'referenced') on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = null, local_only = true, local_only_reason = 'referenced', updated_at = now() where files.content_hash is distinct from excluded.content_hash)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::param(rel_path), db::param(content_hash)});
}

void reindex_source(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project) {
    // The local handle is declared before the guard and so outlives it: the mutex is unlocked
    // before the handle is released.
    RescanLock lock = rescan_lock(project.id);
    std::lock_guard guard(*lock);

    fs::path root = workspace::project_root(workspace, project);
    std::set<std::string> seen;
    struct ::stat info {};
    bool found = ::stat(root.c_str(), &info) == 0;
    if (found && S_ISREG(info.st_mode)) {
        // A source that is itself a file gets a single row, with its own name as the relative
        // path.
        std::optional<std::string> name = last_component(root.native());
        if (!name) throw Error("file source has no name");
        upsert_source_file(pool, project.id, *name, stamp(info));
        seen.insert(*name);
    } else if (found && S_ISDIR(info.st_mode)) {
        for (SourceFile& file : walk_on_blocking_pool(root)) {
            upsert_source_file(pool, project.id, file.rel_path, file.content_hash);
            // The path is moved only after the upsert has used it.
            seen.insert(std::move(file.rel_path));
        }
    } else {
        // A folder that was renamed, deleted or unmounted may come back; until then the rows
        // stay as the last rescan left them.
        return;
    }

    // Reached only after a complete scan: a walk or upsert that throws leaves before any row is
    // removed. A folder that exists but holds no indexable file leaves `seen` empty, and all its
    // rows go.
    for (const watcher::IndexedFile& row : watcher::list_files(pool, project.id)) {
        if (!seen.contains(row.rel_path)) watcher::remove_indexed_file(pool, project.id, row.rel_path);
    }
}

void reveal_source(const db::Pool& pool, const std::string& project_id) {
    workspace::Project project = workspace::get_project(pool, project_id);
    if (!project.root_path) throw Error("not a referenced source");
    std::error_code error;
    // Resolves links and fails when the path no longer exists; the error_code form lets the
    // message carry just the system's text.
    fs::path canonical = fs::canonical(*project.root_path, error);
    if (error) throw Error(error.message());
    opener::current().reveal(canonical);
}

void ensure_all(App& app, const db::Pool& pool, const std::string& workspace_id) {
    workspace::Workspace workspace;
    std::vector<workspace::Project> projects;
    try {
        workspace = workspace::get_workspace(pool, workspace_id);
        projects = referenced_projects(pool, workspace_id);
    } catch (const std::exception& e) {
        log::to_stderr("warning: referenced sources not started: " + full_message(e));
        return;
    }
    for (const workspace::Project& project : projects) {
        try {
            // Running the rescan again is harmless because its upserts and removals can be
            // repeated. Ten attempts pause 25, 50, 100, 200, 400 and 800 ms, then three times 1000
            // ms, about 4.6 seconds in all.
            watcher::retry_transient([&] { reindex_source(pool, workspace, project); });
        } catch (const std::exception& e) {
            log::to_stderr("source: boot rescan of " + project.id + " failed: " + full_message(e));
        }
        // A separate try, so a failed rescan does not keep the watcher from starting, and one
        // project's failure does not stop the next.
        try {
            ensure_source_watcher(app, pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr("source: watcher for " + project.id + " not started: " + full_message(e));
        }
    }
}

}  // namespace pelko::source
