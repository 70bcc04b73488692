#include "index/moves.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "formats/wikilinks.hpp"
#include "index/indexer.hpp"
#include "index/reindex.hpp"
#include "index/watcher.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// What one operation needs to commit and index inside the project.
struct MoveContext {
    const db::Pool& pool;
    fs::path root;
    const std::string& project_id;
    Author author;
};

// One link of another document that points at the moved one: where it is written, and how.
struct LinkSource {
    std::string rel_path;
    std::string raw_target;
};

Error system_error(const std::string& message) { return Error(message, {std::strerror(errno)}); }

// Size and modification time of a file, for the "local:{size}:{mtime}" hash of a file whose
// bytes never enter the history.
struct Stamp {
    std::uint64_t size = 0;
    std::string hash;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    std::int64_t mtime = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    auto size = static_cast<std::uint64_t>(info.st_size);
    return Stamp{size, "local:" + std::to_string(size) + ":" + std::to_string(mtime)};
}

Stamp require_stamp(const fs::path& path) {
    auto stamp = stamp_of(path);
    if (!stamp) throw system_error("read metadata of " + path.string());
    return *stamp;
}

std::optional<std::string> read_bytes(const fs::path& path) {
    try {
        return atomic_file::read_contents(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A document read as text; bytes that are not UTF-8 count as unreadable.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

git::Repository open_repo(const fs::path& root) {
    return with_context("open the project repo", [&] { return git::open(root); });
}

// The path without every trailing ".md": the form in which a link names a document by path.
std::string without_md(std::string_view path) {
    while (path.ends_with(".md")) path.remove_suffix(3);
    return std::string(path);
}

// Indexes a committed document by its kind: a record stays a record of its collection, every
// other document is indexed as a page.
void index_document(const MoveContext& context, const std::string& rel_path, std::string_view text,
                    const std::string& file_id) {
    FileKind kind = classify(context.root, rel_path);
    if (kind.tag == FileKind::Tag::Record) {
        index_record(context.pool, kind.dir, rel_path, text, context.project_id, file_id);
    } else {
        index_page(context.pool, rel_path, text, file_id, context.project_id);
    }
}

// Rewrites `raw_target` to `target` in every listed document, each in a commit of its own.
void rewrite_link_sources(const MoveContext& context, const std::vector<LinkSource>& sources,
                          const std::string& target) {
    for (const LinkSource& source : sources) {
        // A document that is now a link (or lies below one) is read and rewritten only through
        // that link: the rewrite would put the link's target, possibly from outside the
        // project, into the history as a file of its own.
        if (passes_through_link(context.root, source.rel_path)) continue;
        fs::path path = context.root / source.rel_path;
        auto text = read_text(path);
        if (!text) continue;
        std::string rewritten = rewrite_wikilink(*text, source.raw_target, target);
        if (rewritten == *text) continue;
        atomic_file::replace_contents(path, rewritten);
        std::string commit;
        {
            git::Repository repo = open_repo(context.root);
            commit = commit_path(*repo, source.rel_path, context.author);
        }
        std::string file_id =
            upsert_file(context.pool, context.project_id, source.rel_path, hash_content(rewritten), commit);
        index_document(context, source.rel_path, rewritten, file_id);
    }
}

std::vector<LinkSource> link_sources(const db::Result& result) {
    return db::map_rows(result, [](const db::Result& rows, int row) {
        return LinkSource{rows.text(row, 0), rows.text(row, 1)};
    });
}

// After a rename by write every link of another document to this one takes the new title,
// whatever form it had (old title, alias, path).
void retarget_links(const MoveContext& context, const std::string& doc_id, const std::string& title) {
    static constexpr std::string_view SQL =
        R"(select distinct p.rel_path, l.raw_target from links l join pages p on p.project_id = l.project_id and p.doc_id = l.src_doc_id where l.project_id = $1 and l.dst_doc_id = $2 and l.raw_target <> $3 and l.src_doc_id <> $2)";
    // An empty title would turn every link to the document into empty brackets, which name
    // nothing; such links are better left pointing at the document as they do.
    if (text::trim(title).empty()) return;
    std::vector<LinkSource> sources;
    {
        db::Lease connection = context.pool.acquire();
        sources = link_sources(
            connection->exec(SQL, {db::param(context.project_id), db::param(doc_id), db::param(title)}));
    }
    rewrite_link_sources(context, sources, title);
}

// After a move only links that name the document by the end of its old path follow it, to its
// new path; links by title or by a bare file name still resolve and are left alone.
void retarget_links_on_move(const MoveContext& context, const std::string& doc_id,
                            const std::string& old_path, const std::string& new_path) {
    static constexpr std::string_view SQL =
        R"(select distinct p.rel_path, l.raw_target from links l join pages p on p.project_id = l.project_id and p.doc_id = l.src_doc_id where l.project_id = $1 and l.dst_doc_id = $2 and l.raw_target like '%/%' and l.src_doc_id <> $2)";
    std::string target = without_md(new_path);
    std::vector<LinkSource> sources;
    {
        db::Lease connection = context.pool.acquire();
        for (LinkSource& source :
             link_sources(connection->exec(SQL, {db::param(context.project_id), db::param(doc_id)}))) {
            if (is_path_anchored(old_path, source.raw_target) && source.raw_target != target) {
                sources.push_back(std::move(source));
            }
        }
    }
    rewrite_link_sources(context, sources, target);
}

// Moves a row that is never committed to the new path, keeping its id; a row already at the
// new path is the stale record of a file the moved one replaces, and goes.
void move_local_row(const db::Pool& pool, const std::string& project_id, const std::string& old_path,
                    const std::string& new_path) {
    static constexpr std::string_view CLEAR = R"(delete from files where project_id = $1 and rel_path = $2)";
    static constexpr std::string_view MOVE =
        R"(update files set rel_path = $3, updated_at = now() where project_id = $1 and rel_path = $2)";
    if (old_path == new_path) return;
    db::Lease connection = pool.acquire();
    connection->exec(CLEAR, {db::param(project_id), db::param(new_path)});
    connection->exec(MOVE, {db::param(project_id), db::param(old_path), db::param(new_path)});
}

// The local-only rules hold for a file's new path as for any written file: a file moved to a
// secret name, into the derived channels folder or past the size limits is never committed.
// Only the removal of its old path goes into the history, and the file keeps (or gets) a
// local-only row at its new path. False when the new path may be committed.
bool keep_new_path_on_device(const MoveContext& context, const std::string& old_path,
                             const std::string& new_path, bool old_row_exists) {
    fs::path file = context.root / new_path;
    auto stamp = stamp_of(file);
    auto reason = local_only_reason(new_path, stamp ? stamp->size : 0);
    if (!reason) return false;
    if (!stamp) throw system_error("read metadata of " + file.string());
    {
        git::Repository repo = open_repo(context.root);
        commit_delete(*repo, old_path, context.author);
    }
    if (old_row_exists) move_local_row(context.pool, context.project_id, old_path, new_path);
    upsert_local_only(context.pool, context.project_id, new_path, stamp->hash, std::string(*reason));
    return true;
}

// Commits the move: a path whose committed content is a blob pointer keeps that pointer under
// the new path, so the large file is neither read nor staged. Gives the commit id and whether
// the file is offloaded.
std::pair<std::string, bool> commit_the_move(const MoveContext& context, const std::string& old_path,
                                             const std::string& new_path) {
    git::Repository repo = open_repo(context.root);
    if (auto pointer = pointer_blob_at(*repo, old_path)) {
        return {commit_pointer_move(*repo, old_path, new_path, *pointer, context.author), true};
    }
    return {commit_move(*repo, old_path, new_path, context.author), false};
}

// The length of a path as the database counts it: in characters, not bytes.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

}  // namespace

void rename_indexed_file(const db::Pool& pool, const std::string& project_id, const std::string& old_path,
                         const std::string& new_path, const std::string& commit) {
    static constexpr std::string_view OLD_EXISTS =
        R"(select exists(select 1 from files where project_id = $1 and rel_path = $2))";
    static constexpr std::string_view CLEAR = R"(delete from files where project_id = $1 and rel_path = $2)";
    static constexpr std::string_view MOVE_FILE =
        R"(update files set rel_path = $3, last_commit = $4, updated_at = now() where project_id = $1 and rel_path = $2)";
    static constexpr std::string_view MOVE_PAGE =
        R"(update pages set rel_path = $3, updated_at = now() where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    if (old_path != new_path) {
        bool old_exists =
            connection->exec(OLD_EXISTS, {db::param(project_id), db::param(old_path)}).boolean(0, 0);
        if (old_exists) connection->exec(CLEAR, {db::param(project_id), db::param(new_path)});
    }
    connection->exec(MOVE_FILE,
                     {db::param(project_id), db::param(old_path), db::param(new_path), db::param(commit)});
    connection->exec(MOVE_PAGE, {db::param(project_id), db::param(old_path), db::param(new_path)});
}

void rename_indexed_dir(const db::Pool& pool, const std::string& project_id, const std::string& old_dir,
                        const std::string& new_dir) {
    // A file the watcher has already indexed at its new path (it saw the folder arrive as a new
    // one before these rows moved) keeps that row, made from the disk; its row at the old path
    // is the stale one and goes, rather than collide with it.
    static constexpr std::string_view CLEAR_INDEXED_THERE =
        R"(delete from files here where here.project_id = $1 and here.rel_path like $2 escape '\' and exists (select 1 from files there where there.project_id = $1 and there.rel_path = $3 || substring(here.rel_path from $4::int)))";
    static constexpr std::string_view MOVE =
        R"(update files set rel_path = $3 || substring(rel_path from $4::int), updated_at = now() where project_id = $1 and rel_path like $2 escape '\')";
    const auto from = static_cast<int>(characters(old_dir) + 1);
    const std::vector<db::Param> params{db::param(project_id), db::param(like_dir_prefix(old_dir)),
                                        db::param(new_dir), db::param(from)};
    db::Lease connection = pool.acquire();
    connection->exec(CLEAR_INDEXED_THERE, params);
    connection->exec(MOVE, params);
}

void rename_tree_order_dir(const db::Pool& pool, const std::string& project_id, const std::string& old_dir,
                           const std::string& new_dir) {
    static constexpr std::string_view OWN_KEY =
        R"(update tree_order set item_key = $3 where project_id = $1 and item_key = $2)";
    static constexpr std::string_view KEYS_BELOW =
        R"(update tree_order set item_key = $3 || substring(item_key from $4::int) where project_id = $1 and item_key like $2 escape '\')";
    db::Lease connection = pool.acquire();
    for (const char* kind : {"dir", "coll", "file"}) {
        const std::string old_key = std::string(kind) + ":" + old_dir;
        const std::string new_key = std::string(kind) + ":" + new_dir;
        const auto from = static_cast<int>(characters(old_key) + 1);
        connection->exec(OWN_KEY, {db::param(project_id), db::param(old_key), db::param(new_key)});
        connection->exec(KEYS_BELOW, {db::param(project_id), db::param(like_dir_prefix(old_key)),
                                      db::param(new_key), db::param(from)});
    }
}

void process_rename_dir(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        const std::string& old_dir, const std::string& new_dir) {
    const fs::path root = workspace::project_root(workspace, project);
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    {
        git::Repository repo = open_repo(root);
        commit_rename_dir(*repo, old_dir, new_dir, {author.name, author.email});
    }
    rename_indexed_dir(pool, project.id, old_dir, new_dir);
    rename_tree_order_dir(pool, project.id, old_dir, new_dir);
    reindex_project(pool, workspace, project);
}

void process_rename_write(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project, const identity::User& author,
                          const std::string& old_path, const std::string& new_path) {
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    process_rename_write_held(pool, workspace, project, author, old_path, new_path);
}

void process_rename_write_held(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project, const identity::User& author,
                               const std::string& old_path, const std::string& new_path) {
    MoveContext context{
        pool, workspace::project_root(workspace, project), project.id, {author.name, author.email}};
    std::optional<IndexedFile> row = get_indexed_file(pool, project.id, old_path);

    // A file that never went into the history stays on this machine under its new name.
    if (row && row->local_only) {
        Stamp stamp = require_stamp(context.root / new_path);
        std::string reason(local_only_reason(new_path, stamp.size).value_or("oversize"));
        upsert_local_only(pool, project.id, new_path, stamp.hash, reason);
        remove_indexed_file(pool, project.id, old_path);
        return;
    }

    if (keep_new_path_on_device(context, old_path, new_path, row.has_value())) return;

    auto [commit, offloaded] = commit_the_move(context, old_path, new_path);
    if (offloaded) {
        rename_indexed_file(pool, project.id, old_path, new_path, commit);
        return;
    }

    std::string bytes = atomic_file::read_contents(context.root / new_path);
    std::string file_id = upsert_file(pool, project.id, new_path, hash_content(bytes), commit);
    if (new_path.ends_with(".md")) {
        std::string text = unicode::decode_lossy(bytes);
        // The pages row is keyed by the document's id, so indexing the new file takes over the
        // row the old file had.
        index_document(context, new_path, text, file_id);
        auto frontmatter = wiki::parse_frontmatter(text);
        if (frontmatter && frontmatter->id && frontmatter->title) {
            retarget_links(context, *frontmatter->id, *frontmatter->title);
        }
    }
    remove_indexed_file(pool, project.id, old_path);
}

void process_move(const db::Pool& pool, const workspace::Workspace& workspace,
                  const workspace::Project& project, const identity::User& author,
                  const std::string& old_path, const std::string& new_path) {
    MoveContext context{
        pool, workspace::project_root(workspace, project), project.id, {author.name, author.email}};
    std::optional<IndexedFile> row = get_indexed_file(pool, project.id, old_path);

    // Its bytes are not in the history, so only its row moves; it keeps its id, hash and reason.
    if (row && row->local_only) {
        move_local_row(pool, project.id, old_path, new_path);
        return;
    }

    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    if (keep_new_path_on_device(context, old_path, new_path, row.has_value())) return;

    auto [commit, offloaded] = commit_the_move(context, old_path, new_path);
    rename_indexed_file(pool, project.id, old_path, new_path, commit);
    if (!new_path.ends_with(".md")) return;

    // A document that cannot be read now is indexed by the next change that reaches it.
    auto text = read_text(context.root / new_path);
    if (!text) return;
    if (auto file_id = get_file_id(pool, project.id, new_path)) {
        FileKind kind = classify(context.root, new_path);
        if (kind.tag == FileKind::Tag::Record) {
            index_record(pool, kind.dir, new_path, *text, project.id, *file_id);
        } else if (kind.tag == FileKind::Tag::Page) {
            index_page(pool, new_path, *text, *file_id, project.id);
        }
    }
    auto frontmatter = wiki::parse_frontmatter(*text);
    if (frontmatter && frontmatter->id) retarget_links_on_move(context, *frontmatter->id, old_path, new_path);
}

}  // namespace pelko::watcher
