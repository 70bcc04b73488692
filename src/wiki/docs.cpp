#include "wiki/docs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "index/moves.hpp"
#include "index/retry.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/disk_space.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "wiki/tree.hpp"

// Documents created, saved and read. The file on disk is the master copy: every write lands
// there first and is then handed to the write path, which commits and indexes it.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

constexpr const char* DOC_DELETED = "pelko:doc-deleted";

// The sanitised path of a file; the project folder itself is no file.
std::string file_rel(std::string_view received) {
    std::string rel = relpath::sanitize_rel(received);
    if (rel.empty()) throw Error("path must not be empty: " + json::debug_quote(received));
    return rel;
}

fs::path path_in(const Ctx& ctx, const std::string& rel) { return rel.empty() ? ctx.root : ctx.root / rel; }

Error os_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message(), Error::Origin::Io);
}

// Nothing stands at the path (a link to nothing counts as nothing).
bool is_missing(const fs::path& path) {
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::not_found;
}

// Puts `text` at the path, and only when no entry of any kind has the name, so that a file made
// by someone else since the name was chosen is never written over. The content is written to a
// temporary file first and takes the name by a rename that replaces nothing: a process killed
// at any point leaves the name free or holding all of the text, never an empty file that the
// next start would commit. False: the name is taken.
bool claim(const fs::path& path, std::string_view text) {
    std::optional<atomic_file::Failure> failure =
        atomic_file::try_replace(path, text, {.keep_existing = true});
    if (!failure) return true;
    if (failure->code == EEXIST) return false;
    throw os_error(failure->code);
}

// Moves the file at `from` to `to`, and only when no entry of any kind has that name. False: the
// name is taken.
bool move_claiming(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    throw os_error(errno);
}

// A title goes into the front matter, the file name and the index; a NUL, which no database
// text and no file name can hold, is refused before any of them is touched.
void check_title(const std::string& title) {
    if (title.find('\0') != std::string::npos) throw Error("invalid title: " + json::debug_quote(title));
}

// Makes the folder and the missing ones above it; gives those it made, the deepest first.
std::vector<fs::path> make_folders(const fs::path& folder) {
    std::vector<fs::path> made;
    for (fs::path at = folder; at.has_relative_path() && is_missing(at); at = at.parent_path())
        made.push_back(at);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
    return made;
}

// The file-system time as RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::optional<std::string> modified_text(const struct ::timespec& time) {
    const auto point =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
    std::string text = rfc3339(point);
    if (text.empty()) return std::nullopt;
    text.pop_back();  // the "Z"
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        const std::size_t digits = text.size() - dot - 1;
        text.append((digits <= 3 ? 3 : digits <= 6 ? 6 : 9) - digits, '0');
    }
    return text + "+00:00";
}

// Brings the index and the history in line with a document that is gone from disk, as far as
// there is an author and a folder this program may write; a failure shows only on standard
// error, since the caller answers the deletion either way.
void heal_deleted(const db::Pool& pool, const Ctx& ctx, const std::string& rel) {
    // A project folder that is gone is no document to delete.
    if (rel.empty()) return;
    std::optional<identity::User> author;
    try {
        author = current_author(pool);
        require_writable(ctx);
        writable_path(ctx, rel);
    } catch (const std::exception&) {
        return;
    }
    try {
        watcher::process_delete(pool, ctx.workspace, ctx.project, *author, rel);
    } catch (const std::exception& e) {
        log::to_stderr("read_doc: self-heal of " + rel + " failed: " + full_message(e));
    }
}

void emit_deleted(App& app, const std::string& project_id, std::string_view rel_path) {
    const nlohmann::ordered_json payload =
        watcher::FileChangedEvent{project_id, std::string(rel_path)}.to_json();
    for (const char* event : {"file-changed", "doc-deleted"}) {
        try {
            app.emit(event, payload);
        } catch (const std::exception&) {
            // The front end learns of the deletion from the answer as well.
        }
    }
}

// How often a save reads the file again when what it read lacks the id the index knows.
constexpr int STORED_READS = 4;

struct Stored {
    std::string text;
    Frontmatter front;
};

// The document as a save finds it. An editor that rewrites the file in place (truncating it,
// then writing) leaves it empty or cut short for a moment, and a read in that moment finds no
// id, or a front matter that does not parse, or bytes cut inside a character. So while the
// index knows an id for the path and the read lacks it, the file is read again after a short
// wait; should every read lack it, the save keeps the indexed id all the same, since a new id
// would leave the document's links, sub-pages and sidebar place behind.
Stored read_stored(const db::Pool& pool, const Ctx& ctx, const std::string& rel, const fs::path& path) {
    const std::optional<std::string> indexed_id = indexed_doc_id(pool, ctx.project.id, rel);
    for (int attempt = 1;; ++attempt) {
        const bool last = !indexed_id || attempt == STORED_READS;
        try {
            Stored stored;
            try {
                stored.text = atomic_file::read_contents(path);
            } catch (const Error&) {
                throw Error("doc not found: " + rel + " (renamed or deleted?)");
            }
            // The file is there; only its bytes are no text, and a save would write over them.
            if (!unicode::is_valid_utf8(stored.text))
                throw Error("doc is not UTF-8 text \u2014 refusing to rewrite it: " + rel);
            stored.front = parse_frontmatter_strict(stored.text).value_or(Frontmatter{});
            if (!stored.front.id && !last) throw Error("no id in the front matter of " + rel);
            if (!stored.front.id) stored.front.id = indexed_id;
            return stored;
        } catch (const std::exception&) {
            if (last) throw;
        }
        std::this_thread::sleep_for(watcher::backoff_delay(attempt));
    }
}

struct Renamed {
    std::string from;
    std::string to;
};

// Puts a document whose save under a new file name failed back as it was: the file it replaced
// at the old path, nothing at the new one, and the history and the index brought in line by the
// reverse move (a move that was never committed leaves nothing to commit). Should something
// have taken the old path meanwhile, the new file stays, so that nothing is lost. A failure of
// the reverse move shows only on standard error: the disk is right, and the watcher commits it.
void undo_rename(const db::Pool& pool, const Ctx& ctx, const identity::User& author, const Renamed& renamed,
                 atomic_file::KeptFile& previous, const std::string& stored) {
    try {
        const fs::path from = ctx.root / renamed.from;
        // The file kept goes back without any room on the disk; its bytes written anew need some.
        if (previous.kept() && is_missing(from)) {
            previous.put_back(from);
        } else if (!claim(from, stored)) {
            return;
        }
        std::error_code ignored;
        fs::remove(ctx.root / renamed.to, ignored);
        watcher::process_rename_write_held(pool, ctx.workspace, ctx.project, author, renamed.to,
                                           renamed.from);
    } catch (const std::exception& e) {
        log::to_stderr("write_doc: undoing the rename of " + renamed.from + " failed: " + full_message(e));
    }
}

}  // namespace

std::string claim_free_path(const fs::path& root, std::string candidate,
                            const std::function<std::string(const std::string&)>& next, std::string_view text,
                            const std::optional<std::string>& keep) {
    return relpath::claim_free_name(candidate, next, [&](const std::string& name) {
        return (keep && name == *keep) || claim(root / name, text);
    });
}

Doc create_doc_with(App&, const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                    const std::string& title, const std::string& type_slug, const nlohmann::json& prop_data,
                    const std::string& body) {
    const std::string dir = relpath::sanitize_rel(dir_rel);
    check_title(title);
    const Ctx ctx = resolve(pool, project_id);
    require_writable(ctx);
    const identity::User author = current_author(pool);

    Doc doc;
    doc.type = is_valid_type_slug(type_slug) ? type_slug : "doc";
    // A folder reached through a link lies outside the repository that would commit the file.
    if (!dir.empty() && watcher::passes_through_link(ctx.root, dir)) {
        throw Error("invalid path: " + json::debug_quote(dir_rel));
    }
    const std::string first = join_rel(dir, slugify(title) + ".md");
    const std::vector<fs::path> made = disk_space::naming_full_disk(
        ctx.root, "create the folder " + dir, [&] { return make_folders(path_in(ctx, dir)); });
    doc.doc_id = new_ulid();
    const std::string now = now_rfc3339();
    const std::string text = assemble(doc.doc_id, doc.type, title, {}, false, std::nullopt, std::nullopt, now,
                                      now, doc.props, prop_data, body);
    try {
        watcher::save_file(pool, ctx.workspace, ctx.project, author, first, [&] {
            // Every further attempt starts again from the slug with four fresh characters.
            doc.rel_path = claim_free_path(
                ctx.root, first, [&](const std::string&) { return with_suffix(first); }, text);
            return watcher::SavedFile{doc.rel_path, text, std::nullopt};
        });
    } catch (...) {
        // A refused document leaves no folder behind either; one that something else filled stays.
        for (const fs::path& folder : made) {
            std::error_code ignored;
            fs::remove(folder, ignored);
        }
        throw;
    }

    doc.title = title;
    doc.body = body;
    doc.prop_data = prop_data;
    return doc;
}

Doc write_doc(App&, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
              const std::string& title, const std::string& body, const std::optional<nlohmann::json>& props,
              const std::optional<nlohmann::json>& prop_data) {
    const std::string rel = file_rel(rel_path);
    check_title(title);
    const Ctx ctx = resolve(pool, project_id);
    require_writable(ctx);
    const identity::User author = current_author(pool);
    const fs::path path = writable_path(ctx, rel);

    const Stored read = read_stored(pool, ctx, rel, path);
    const std::string& stored = read.text;
    const Frontmatter& front = read.front;
    const std::string now = now_rfc3339();

    Doc doc;
    doc.doc_id = front.id.value_or(new_ulid());
    doc.rel_path = rel;
    doc.type = front.type.value_or("doc");
    doc.title = title;
    doc.body = body;
    doc.archived = front.archived.value_or(false);
    doc.icon = front.icon;
    doc.icon_color = front.icon_color;
    Props stored_props = extract_props(stored);
    doc.props = props && !props->is_null() ? *props : std::move(stored_props.props);
    doc.prop_data = prop_data && !prop_data->is_null() ? *prop_data : std::move(stored_props.prop_data);

    const std::string created = front.created.value_or(now);
    auto text_at = [&](const std::string& updated) {
        return assemble(doc.doc_id, doc.type, title, front.aliases, doc.archived, doc.icon, doc.icon_color,
                        created, updated, doc.props, doc.prop_data, body);
    };
    // A save that changes nothing keeps the file, its "updated" time and the history as they are.
    if (text_at(front.updated.value_or(now)) == stored) return doc;
    const std::string text = text_at(now);

    // The program's own hidden documents (the types among them) are found by their names.
    const bool renames = (!front.title || *front.title != title) && !rel.starts_with(".pelko/");
    if (!renames) {
        watcher::save_file(pool, ctx.workspace, ctx.project, author, rel,
                           [&] { return watcher::replace_for_save(ctx.root, rel, text); });
        return doc;
    }
    // The repository lock is taken before the files change, so the watcher sees them only once the
    // move is committed and indexed. The new text goes into the file where it stands, which then
    // takes its new name by a move that replaces nothing: a kill at any point leaves the document
    // in one whole file, never a second or an empty one at the new name.
    watcher::RepoLock lock = watcher::repo_lock(ctx.project.id);
    std::unique_lock guard(*lock);
    atomic_file::KeptFile previous(path);
    disk_space::naming_full_disk(ctx.root, "write " + rel,
                                 [&] { atomic_file::replace_contents(path, text); });
    try {
        doc.rel_path = relpath::claim_free_name(
            join_rel(dir_of(rel), slugify(title) + ".md"),
            [](const std::string& taken) { return with_suffix(taken); },
            [&](const std::string& name) { return name == rel || move_claiming(path, ctx.root / name); });
    } catch (const std::exception& e) {
        if (!previous.put_back(path)) atomic_file::replace_contents(path, stored);
        if (std::optional<Error> full = disk_space::full_disk_error(e, ctx.root, "rename " + rel))
            throw *full;
        throw;
    }
    if (doc.rel_path == rel) {
        // The file holds the new text already; the one it replaced is put back should the commit fail.
        guard.unlock();
        watcher::save_file(pool, ctx.workspace, ctx.project, author, rel, [&] {
            watcher::SavedFile saved{rel, text, std::nullopt};
            if (previous.kept()) saved.before.emplace(std::move(previous));
            return saved;
        });
        return doc;
    }
    try {
        watcher::process_rename_write_held(pool, ctx.workspace, ctx.project, author, rel, doc.rel_path);
    } catch (const std::exception& e) {
        undo_rename(pool, ctx, author, {rel, doc.rel_path}, previous, stored);
        if (std::optional<Error> full = disk_space::full_disk_error(e, ctx.root, "commit " + doc.rel_path))
            throw *full;
        throw;
    }
    return doc;
}

Doc read_doc(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path) {
    const std::string rel = relpath::sanitize_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    const fs::path path = path_in(ctx, rel);
    std::string text;
    try {
        text = read_text(path);
    } catch (const Error&) {
        if (!is_missing(path)) throw;
        heal_deleted(pool, ctx, rel);
        emit_deleted(app, project_id, rel_path);
        throw Error(DOC_DELETED);
    }

    const Frontmatter front = parse_frontmatter(text).value_or(Frontmatter{});
    Props props = extract_props(text);
    Doc doc;
    doc.doc_id = front.id.value_or("");
    doc.rel_path = rel;
    doc.type = front.type.value_or("doc");
    doc.title = front.title.value_or("");
    doc.body = split_doc(text).body;
    doc.archived = front.archived.value_or(false);
    doc.icon = front.icon;
    doc.icon_color = front.icon_color;
    doc.props = std::move(props.props);
    doc.prop_data = std::move(props.prop_data);
    return doc;
}

std::string read_doc_raw(const db::Pool& pool, const std::string& project_id, std::string_view rel_path) {
    const std::string rel = relpath::sanitize_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    return read_text(path_in(ctx, rel));
}

void write_doc_raw(App&, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                   const std::string& content) {
    const std::string rel = relpath::sanitize_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    require_writable(ctx);
    const identity::User author = current_author(pool);
    const fs::path path = writable_path(ctx, rel);
    // A raw save replaces a file; it never makes one.
    std::error_code error;
    const fs::file_status found = fs::status(path, error);
    if (error || found.type() == fs::file_type::not_found) throw Error("doc not found: " + rel);
    watcher::save_file(pool, ctx.workspace, ctx.project, author, rel,
                       [&] { return watcher::replace_for_save(ctx.root, rel, content); });
}

FileInfo file_info(const db::Pool& pool, const std::string& project_id, std::string_view rel_path) {
    const std::string rel = file_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    struct ::stat info {};
    if (::stat(path_in(ctx, rel).c_str(), &info) != 0) {
        const int code = errno;
        throw Error(os_error(code).message() + ": " + rel, Error::Origin::Io);
    }
    return FileInfo{static_cast<std::uint64_t>(info.st_size), modified_text(info.st_mtim)};
}

std::string vault_root(const db::Pool& pool, const std::string& project_id) {
    return resolve(pool, project_id).workspace.root_path;
}

}  // namespace pelko::wiki
