/*
 * Creates, archives, deletes and looks up collections, each a folder with a descriptor file and a
 * row in the index. The writers change the disk first and let the write path update the index.
 * Creating and archiving then read the row back by its path, so the caller gets what the index
 * made of the descriptor rather than the values passed in. Deleting removes the folder before its
 * index rows.
 */
#include <filesystem>
#include <string_view>
#include <system_error>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "core/record_row.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "index/retry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace pelko::collections {

namespace {

namespace fs = std::filesystem;

std::string descriptor_of(const std::string& coll_rel) { return coll_rel + "/_collection.yaml"; }

}  // namespace

std::optional<Collection> get_collection_by_rel(const db::Pool& pool, const std::string& project_id,
                                                const std::string& coll_rel) {
    static constexpr std::string_view SQL =
        R"(select id, rel_path, name, schema, valid, owner_doc, archived from collections
           where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    // The match on rel_path is exact, so callers must pass the path in the form the index stores
    // it.
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(coll_rel)});
    if (result.rows() == 0) return std::nullopt;
    return Collection::from_row(result, 0);
}

std::vector<Collection> list_collections(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select id, rel_path, name, schema, valid, owner_doc, archived from collections
           where project_id = $1 order by name)";
    db::Lease connection = pool.acquire();
    return record::read_rows<Collection>(connection->exec(SQL, {db::param(project_id)}));
}

Collection create_collection(const db::Pool& pool, const std::string& project_id, const std::string& name,
                             const std::optional<std::string>& owner_doc,
                             const std::optional<std::string>& dir_rel) {
    // These checks run before any folder is made: a NUL inside a path would end it early in the
    // system calls, and a different name would be created.
    files::refuse_nul("name", name);
    if (owner_doc) files::refuse_nul("owner document", *owner_doc);
    if (dir_rel) files::refuse_nul("folder", *dir_rel);
    std::optional<std::string> folder;
    // An empty dir_rel is treated like an absent one and means the project root.
    if (dir_rel && !dir_rel->empty()) folder = relpath::sanitize_rel_nonempty(*dir_rel);
    // This throws for a project that cannot be written, so it has to come before the first
    // directory is created.
    files::Writer writer = files::writer(pool, project_id);
    const std::string slug = wiki::slugify(name);

    std::string parent;
    // An owning document wins over dir_rel: when both are given, the folder is still checked above
    // but not used.
    if (owner_doc) {
        parent = "_inline";
    } else if (folder) {
        parent = *folder;
    }
    // For the slug "tasks" this gives "_inline/tasks" with an owner, "work/tasks" in the folder
    // "work", and plain "tasks" at the root.
    const std::string chosen = parent.empty() ? slug : parent + "/" + slug;
    // The parent may exist already and be shared, so it is created without a claim. It must be
    // there first, since the exclusive creation below makes a single level only.
    if (!parent.empty()) fs::create_directories(files::writable(writer.ctx, parent));
    // The folder is taken by creating it, so two creations of one name never share a folder.
    const std::string path = relpath::claim_free_name(
        chosen, [&](const std::string&) { return chosen + "-" + wiki::short_suffix(); },
        [&](const std::string& candidate) { return files::make_dir_exclusive(writer.ctx, candidate); });
    // From here on path is used and not chosen, because the claim may have added a suffix.
    fs::create_directories(files::writable(writer.ctx, path + "/records"));

    Json descriptor = Json::object();
    descriptor["name"] = name;
    descriptor["fields"] = Json::array();
    if (owner_doc) descriptor["owner_doc"] = *owner_doc;
    // Committing the descriptor is what brings the collection into the index, so the lookup below
    // depends on it.
    files::write_and_commit(pool, writer, descriptor_of(path), yaml::emit(descriptor));

    std::optional<Collection> created = get_collection_by_rel(pool, project_id, path);
    if (!created) throw Error("collection not indexed");
    return std::move(*created);
}

Collection set_collection_archived(const db::Pool& pool, const std::string& project_id,
                                   const std::string& coll_rel, bool archived) {
    files::Writer writer = files::writer(pool, project_id);
    const std::string rel = descriptor_of(coll_rel);
    // The descriptor is read, changed and written back whole, so its other keys stay. The index is
    // not consulted for the old content.
    std::optional<std::string> text = files::read_if_present(files::writable(writer.ctx, rel));
    Json descriptor = Json::object();
    if (text) {
        if (!unicode::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
        descriptor = yaml::parse_json(*text);
        // An empty file says nothing yet; it is a descriptor without keys.
        if (descriptor.is_null()) descriptor = Json::object();
        // A list or a plain value cannot hold the archived key; it is refused here, before
        // anything is written.
        if (!descriptor.is_object()) throw Error("collection schema is not a mapping");
    }
    if (archived) {
        descriptor["archived"] = true;
    } else {
        // Unarchiving removes the key instead of storing false; when the key is absent this does
        // nothing.
        descriptor.erase("archived");
    }
    files::write_and_commit(pool, writer, rel, yaml::emit(descriptor));

    std::optional<Collection> updated = get_collection_by_rel(pool, project_id, coll_rel);
    if (!updated) throw Error("collection not found");
    return std::move(*updated);
}

void delete_collection(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel) {
    // The folder below is removed with all its content, so this check keeps a path that is no
    // collection, such as an ordinary folder of notes, from being deleted.
    if (!get_collection_by_rel(pool, project_id, coll_rel)) {
        throw Error("no collection at " + json::debug_quote(coll_rel));
    }
    files::Writer writer = files::writer(pool, project_id);
    // Links inside the folder are removed themselves and not followed. The removal stands outside
    // the retry, which repeats only the indexing step.
    fs::remove_all(files::writable(writer.ctx, coll_rel));
    watcher::retry_while_passing([&] {
        watcher::process_delete_dir(pool, writer.ctx.workspace, writer.ctx.project, writer.author, coll_rel);
    });
    static constexpr std::string_view SQL =
        R"(delete from collections where project_id = $1 and rel_path = $2)";
    // If the row is already gone, this deletes nothing and raises no error.
    db::Lease(pool.acquire())->exec(SQL, {db::param(project_id), db::param(coll_rel)});
}

}  // namespace pelko::collections
