#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/moves.hpp"
#include "index/retry.hpp"
#include "index/watcher_commit.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "wiki/doc_parent.hpp"

namespace pelko::collections {

namespace {

// A name of no letter or digit has no slug of its own: the document is called "untitled" rather
// than after a random id.
bool has_slug_character(std::string_view text) {
    bool found = false;
    unicode::for_each_code_point(
        text, [&](char32_t cp, std::size_t, std::size_t) { found = found || unicode::is_alphanumeric(cp); });
    return found;
}

std::string in_dir(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

Promoted promote_inner(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                       const std::string& rec_id, const std::string& dest_dir) {
    files::Writer writer = files::writer(pool, project_id);
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) throw Error("collection not found");
    RecordDetail record = read_record(pool, project_id, coll_rel, rec_id);
    const std::string old_rel = member_rel(pool, project_id, writer.ctx.root, coll_rel, rec_id);
    files::writable(writer.ctx, old_rel);

    Json props = Json::array();
    if (collection->schema.is_object()) {
        if (auto fields = collection->schema.find("fields"); fields != collection->schema.end())
            props = *fields;
    }
    const std::optional<std::string> display = member_display_name(record.title, record.data);
    const std::string slug = display && has_slug_character(*display) ? wiki::slugify(*display) : "untitled";
    const std::string dir = relpath::sanitize_rel(dest_dir);
    const std::string now = wiki::now_rfc3339();
    const std::string text = wiki::assemble(rec_id, "doc", display.value_or(""), {}, false, record.icon,
                                            record.icon_color, now, now, props, record.data, record.body);

    if (!dir.empty()) std::filesystem::create_directories(files::writable(writer.ctx, dir));
    // The move is one commit; when it cannot be made, the record stays a member as it was and
    // the new document goes.
    std::string new_rel;
    files::all_or_nothing(pool, writer, [&](files::Undo& undo) {
        // The repository lock is taken before the files change, so the watcher sees them only once
        // the move is committed and indexed.
        watcher::RepoLock lock = watcher::repo_lock(writer.ctx.project.id);
        std::lock_guard guard(*lock);
        undo.keep(old_rel);
        // Created exclusively: a document made at the same name meanwhile is never written over.
        new_rel = relpath::claim_free_name(
            in_dir(dir, slug + ".md"),
            [&](const std::string&) { return in_dir(dir, slug + "-" + wiki::short_suffix() + ".md"); },
            [&](const std::string& candidate) {
                return files::write_exclusive(writer.ctx, candidate, text);
            });
        undo.created(new_rel);
        std::error_code ignored;
        std::filesystem::remove(writer.ctx.root / old_rel, ignored);
        watcher::retry_while_passing([&] {
            watcher::process_rename_write_held(pool, writer.ctx.workspace, writer.ctx.project, writer.author,
                                               old_rel, new_rel);
        });
    });
    return {std::move(new_rel), display.value_or("untitled")};
}

PromotedSubdoc promote_member_to_subdoc(const db::Pool& pool, const std::string& project_id,
                                        const std::string& coll_rel, const std::string& rec_id,
                                        const std::string& owner_doc) {
    Promoted promoted = promote_inner(pool, project_id, coll_rel, rec_id, "_inline");
    wiki::set_doc_parent(pool, project_id, rec_id, owner_doc);
    return {std::move(promoted.rel_path), std::move(promoted.title), rec_id};
}

}  // namespace pelko::collections
