#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "core/record_row.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "index/moves.hpp"
#include "index/retry.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/disk_space.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::collections {

namespace {

std::string record_path(const std::string& coll_rel, const std::string& name) {
    return coll_rel + "/records/" + name + ".md";
}

// The bytes of a record's file, refused when they are no text: its values would reach the answer
// and every rewrite as broken text.
const std::string& utf8_record(const std::string& bytes, const std::string& rec_id) {
    if (!unicode::is_valid_utf8(bytes)) throw Error("record " + rec_id + " is not valid UTF-8");
    return bytes;
}

// The file of the record as read before a rewrite; the record must still be a member.
struct Located {
    files::Writer writer;
    std::string rel;
};

Located locate_for_write(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const std::string& rec_id) {
    files::Writer writer = files::writer(pool, project_id);
    std::string rel = member_rel(pool, project_id, writer.ctx.root, coll_rel, rec_id);
    files::writable(writer.ctx, rel);
    return {std::move(writer), std::move(rel)};
}

// Rewrites a record at its own path from its file as it stands, changed by `change`.
template <class Change>
void rewrite_in_place(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                      const std::string& rec_id, Change change) {
    Located record = locate_for_write(pool, project_id, coll_rel, rec_id);
    RecordText text = read_record_text(utf8_record(files::read(record.writer.ctx.root / record.rel), rec_id));
    change(text);
    const RecordFrontmatter& keys = text.frontmatter;
    files::write_and_commit(
        pool, record.writer, record.rel,
        assemble_record(rec_id, keys.data, text.body, keys.title, keys.icon, keys.icon_color, text.archived));
}

// The write of a record whose file was located for writing.
void write_located(const db::Pool& pool, const Located& record, const std::string& coll_rel,
                   const std::string& rec_id, const Json& data, const std::optional<std::string>& body,
                   const std::optional<std::string>& title) {
    const wiki::Ctx& ctx = record.writer.ctx;
    // Only a record that has no file yet starts empty: a file that is there but cannot be read
    // would otherwise be replaced without its body.
    std::optional<std::string> current = files::read_if_present(ctx.root / record.rel);
    RecordText stored = current ? read_record_text(utf8_record(*current, rec_id)) : RecordText{};
    const RecordFrontmatter& keys = stored.frontmatter;
    const std::string& new_body = body ? *body : stored.body;
    const std::optional<std::string>& new_title = title ? title : keys.title;
    const std::string text =
        assemble_record(rec_id, data, new_body, new_title, keys.icon, keys.icon_color, stored.archived);

    std::string target = record.rel;
    if (title && title != keys.title) {
        const std::string slug = wiki::slugify(*title);
        target = relpath::claim_free_name(
            record_path(coll_rel, slug),
            [&](const std::string&) { return record_path(coll_rel, slug + "-" + wiki::short_suffix()); },
            [&](const std::string& candidate) {
                return candidate == record.rel || !files::exists(ctx.root / candidate);
            });
    }
    if (target == record.rel) {
        files::write_and_commit(pool, record.writer, target, text);
        return;
    }
    // The move is one commit; when it cannot be made, the record stays at its old path as it was.
    disk_space::naming_full_disk(ctx.root, "rename " + record.rel, [&] {
        files::all_or_nothing(pool, record.writer, [&](files::Undo& undo) {
            // The repository lock is taken before the files change, so the watcher sees them only
            // once the move is committed and indexed.
            watcher::RepoLock lock = watcher::repo_lock(ctx.project.id);
            std::lock_guard guard(*lock);
            undo.keep(record.rel);
            undo.keep(target);
            atomic_file::KeptFile previous(ctx.root / record.rel);
            atomic_file::replace_contents(files::writable(ctx, target), text);
            std::error_code ignored;
            std::filesystem::remove(ctx.root / record.rel, ignored);
            try {
                watcher::retry_while_passing([&] {
                    watcher::process_rename_write_held(pool, ctx.workspace, ctx.project, record.writer.author,
                                                       record.rel, target);
                });
            } catch (...) {
                // The disk is put back before the lock goes, so the watcher never finds the refused
                // move; the old file goes back by its second link, which takes no room on a full
                // disk. The undo then finds it as it was and brings the history in line.
                log::best_effort("pelko_lib::collections", "put back " + record.rel, [&] {
                    if (previous.put_back(ctx.root / record.rel)) std::filesystem::remove(ctx.root / target);
                });
                throw;
            }
        });
    });
}

// Whether the file at `rel` is the record's own: its front matter names the record.
bool holds_record(const std::filesystem::path& root, const std::string& rel, const std::string& rec_id) {
    std::optional<std::string> text = files::read_if_present(root / rel);
    if (!text) return false;
    std::optional<Json> front = wiki::frontmatter_value(*text);
    if (!front || !front->is_object()) return false;
    auto id = front->find("id");
    return id != front->end() && (id->is_string() ? id->get<std::string>() : id->dump()) == rec_id;
}

// The file of the collection's folder of records that names the record, if one does.
std::optional<std::string> find_record_file(const std::filesystem::path& root, const std::string& coll_rel,
                                            const std::string& rec_id) {
    const std::string folder = coll_rel + "/records";
    std::error_code error;
    for (std::filesystem::directory_iterator it(root / folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".md") || !it->is_regular_file(error)) continue;
        if (holds_record(root, folder + "/" + name, rec_id)) return folder + "/" + name;
    }
    return std::nullopt;
}

// The record's file as its index row names it.
std::string indexed_rel(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                        const std::string& rec_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path, collection_id from pages where project_id = $1 and doc_id = $2)";
    db::Result page = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id), db::param(rec_id)});
    if (page.rows() == 0) return record_path(coll_rel, rec_id);
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (collection && page.get(0, 1) == collection->id) return page.text(0, 0);
    throw Error("record " + rec_id + " is no longer in this collection (moved or promoted)");
}

}  // namespace

std::string member_rel(const db::Pool& pool, const std::string& project_id, const std::filesystem::path& root,
                       const std::string& coll_rel, const std::string& rec_id) {
    std::string rel = indexed_rel(pool, project_id, coll_rel, rec_id);
    if (holds_record(root, rel, rec_id)) return rel;
    // The row lags the disk: a rename whose files and commit were made and whose row a crash of
    // the database server took back (until the catch-up has run). The record is where its file
    // is, or a save would write it once more under a new name, and a read would find nothing.
    if (std::optional<std::string> found = find_record_file(root, coll_rel, rec_id)) return *found;
    return rel;
}

std::vector<RecordRow> list_records(const db::Pool& pool, const std::string& project_id,
                                    const std::string& coll_rel) {
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) return {};
    static constexpr std::string_view SQL =
        R"(select doc_id as rec_id, prop_data as data, valid, title, archived, rel_path
           from pages where collection_id = $1 order by doc_id)";
    db::Lease connection = pool.acquire();
    return record::read_rows<RecordRow>(connection->exec(SQL, {db::param(collection->id)}));
}

RecordDetail read_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const std::string& rec_id) {
    wiki::Ctx ctx = wiki::resolve(pool, project_id);
    std::string rel = member_rel(pool, project_id, ctx.root, coll_rel, rec_id);
    RecordText text = read_record_text(utf8_record(files::read(ctx.root / rel), rec_id));
    RecordFrontmatter& keys = text.frontmatter;
    return {rec_id,
            std::move(keys.data),
            std::move(text.body),
            std::move(keys.title),
            std::move(keys.icon),
            std::move(keys.icon_color),
            text.archived};
}

RecordRow create_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel) {
    files::Writer writer = files::writer(pool, project_id);
    // A record of no collection would be a page nothing lists; refuse it instead.
    if (!get_collection_by_rel(pool, project_id, coll_rel)) throw Error("collection not found");
    const std::string rec_id = wiki::new_ulid();
    const std::string rel = record_path(coll_rel, rec_id);
    std::filesystem::create_directories(files::writable(writer.ctx, coll_rel + "/records"));
    files::write_and_commit(
        pool, writer, rel,
        assemble_record(rec_id, Json::object(), "", std::nullopt, std::nullopt, std::nullopt, false));
    return {rec_id, Json::object(), true, std::nullopt, false, rel};
}

void write_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                  const std::string& rec_id, const Json& data, const std::optional<std::string>& body,
                  const std::optional<std::string>& title) {
    files::refuse_nul_in_properties(data);
    if (body) files::refuse_nul("body", *body);
    if (title) files::refuse_nul("title", *title);
    write_located(pool, locate_for_write(pool, project_id, coll_rel, rec_id), coll_rel, rec_id, data, body,
                  title);
}

void rename_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                   const std::string& rec_id, const std::string& new_title) {
    files::refuse_nul("title", new_title);
    Located record = locate_for_write(pool, project_id, coll_rel, rec_id);
    RecordText text = read_record_text(utf8_record(files::read(record.writer.ctx.root / record.rel), rec_id));
    write_located(pool, record, coll_rel, rec_id, text.frontmatter.data, std::nullopt, new_title);
}

void delete_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                   const std::string& rec_id) {
    Located record = locate_for_write(pool, project_id, coll_rel, rec_id);
    files::remove_file(record.writer.ctx, record.rel);
    files::commit_removal(pool, record.writer, record.rel);
    static constexpr std::string_view SQL =
        R"(delete from record_order where project_id = $1 and coll_rel = $2 and rec_id = $3)";
    db::Lease(pool.acquire())->exec(SQL, {db::param(project_id), db::param(coll_rel), db::param(rec_id)});
}

void set_record_appearance(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                           const std::string& rec_id, const std::optional<std::string>& icon,
                           const std::optional<std::string>& icon_color) {
    rewrite_in_place(pool, project_id, coll_rel, rec_id, [&](RecordText& text) {
        text.frontmatter.icon = icon;
        text.frontmatter.icon_color = icon_color;
    });
}

void set_record_archived(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const std::string& rec_id, bool archived) {
    rewrite_in_place(pool, project_id, coll_rel, rec_id, [&](RecordText& text) { text.archived = archived; });
}

}  // namespace pelko::collections
