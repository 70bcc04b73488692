#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "wiki/tree.hpp"

// Folders made and removed, documents deleted with their sub-pages kept, and the archive flag
// of documents and folders.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

// The last "/"-separated component of a path.
std::string file_name_of(const std::string& rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

struct Child {
    std::string doc_id;
    std::string rel_path;
};

std::vector<Child> indexed_children(const db::Pool& pool, const std::string& project_id,
                                    const std::string& doc_id) {
    static constexpr std::string_view SQL = R"(
        select dp.child_doc_id, p.rel_path from doc_parent dp
        join pages p on p.project_id = dp.project_id and p.doc_id = dp.child_doc_id
        where dp.project_id = $1 and dp.parent_doc_id = $2)";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(project_id), db::param(doc_id)}),
                        [](const db::Result& rows, int row) {
                            return Child{rows.text(row, 0), rows.text(row, 1)};
                        });
}

void drop_parent_row(const db::Pool& pool, const std::string& project_id, const std::string& child_doc_id) {
    static constexpr std::string_view SQL =
        R"(delete from doc_parent where project_id = $1 and child_doc_id = $2)";
    pool.acquire()->exec(SQL, {db::param(project_id), db::param(child_doc_id)});
}

}  // namespace

std::optional<std::string> indexed_doc_id(const db::Pool& pool, const std::string& project_id,
                                          const std::string& rel_path) {
    // Reached through the files row, whose project and path are indexed: the pages rows keep no
    // index of their paths, and reading all of a large project's would cost a save more than its
    // own writes.
    static constexpr std::string_view SQL =
        R"(select p.doc_id from files f join pages p on p.file_id = f.id where f.project_id = $1 and f.rel_path = $2 and p.rel_path = $2)";
    db::Result found = pool.acquire()->exec(SQL, {db::param(project_id), db::param(rel_path)});
    if (found.rows() == 0) return std::nullopt;
    return found.text(0, 0);
}

void create_folder(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel) {
    const std::string dir = require_rel(dir_rel);
    const WriteCtx write = resolve_for_write(pool, project_id);
    const std::string keep = join_rel(dir, ".gitkeep");
    // The folder's own path is checked too: making folders below a link would make them
    // wherever it points.
    const fs::path path = writable_path(write.ctx, keep);
    fs::create_directories(path.parent_path());
    atomic_file::replace_contents(path, "");
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, keep));
}

void delete_folder(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel) {
    const std::string dir = require_rel(dir_rel);
    const WriteCtx write = resolve_for_write(pool, project_id);
    const fs::path path = writable_path(write.ctx, dir);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        // A file (or a link) here is no folder: removing it would leave its committed version
        // and its index row behind, since only the folder's contents are committed as gone.
        if (!S_ISDIR(info.st_mode)) throw Error("not a folder: " + dir);
        // Links inside are removed, never followed.
        fs::remove_all(path);
    }
    watcher::process_delete_dir(pool, write.ctx.workspace, write.ctx.project, write.author, dir);
}

void orphan_proof_children(const db::Pool& pool, const std::string& project_id, const std::string& doc_id) {
    for (const Child& child : indexed_children(pool, project_id, doc_id)) {
        try {
            move_doc(pool, project_id, child.rel_path, file_name_of(child.rel_path));
        } catch (const std::exception& e) {
            log::to_stderr("warning: orphan_proof_children: promote sub-page " + child.rel_path +
                           " failed: " + full_message(e));
        }
        drop_parent_row(pool, project_id, child.doc_id);
    }
    drop_parent_row(pool, project_id, doc_id);
}

void delete_doc(const db::Pool& pool, const std::string& project_id, std::string_view rel_path) {
    const std::string rel = require_rel(rel_path);
    const WriteCtx write = resolve_for_write(pool, project_id);
    const fs::path path = writable_path(write.ctx, rel);
    if (std::optional<std::string> doc_id = indexed_doc_id(pool, project_id, rel))
        orphan_proof_children(pool, project_id, *doc_id);
    // unlink, not remove: a folder at the path must fail here rather than vanish when empty.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(std::strerror(errno), Error::Origin::Io);
    watcher::process_delete(pool, write.ctx.workspace, write.ctx.project, write.author, rel);
}

Doc set_archived(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                 bool archived) {
    const std::string rel = require_rel(rel_path);
    const WriteCtx write = resolve_for_write(pool, project_id);
    return rewrite_frontmatter(pool, write.ctx, write.author, rel,
                               [&](Doc& doc) { doc.archived = archived; });
}

void set_folder_archived(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                         bool archived) {
    std::string_view trimmed = dir_rel;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed.empty()) throw Error("cannot archive the root");
    const std::string dir = relpath::sanitize_rel(trimmed);
    const WriteCtx write = resolve_for_write(pool, project_id);
    const std::optional<FolderMeta> meta = read_folder_meta(write.ctx.root, dir);
    write_folder_meta(pool, write.ctx, write.author, dir, meta ? meta->icon : std::nullopt,
                      meta ? meta->icon_color : std::nullopt, archived);
}

}  // namespace pelko::wiki
