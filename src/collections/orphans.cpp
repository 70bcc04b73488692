#include "collections/orphans.hpp"

#include <mutex>
#include <set>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "formats/collections.hpp"
#include "index/watcher.hpp"

namespace pelko::collections {

namespace {

// The names of the schema's fields; entries without a text name do not count.
std::set<std::string> field_names(const Json& schema) {
    std::set<std::string> names;
    if (!schema.is_object()) return names;
    auto fields = schema.find("fields");
    if (fields == schema.end() || !fields->is_array()) return names;
    for (const Json& field : *fields) {
        if (!field.is_object()) continue;
        auto name = field.find("name");
        if (name != field.end() && name->is_string()) names.insert(name->get<std::string>());
    }
    return names;
}

// Whether the descriptor on disk is the one the index holds, which a commit put there. A
// descriptor that differs is a change not yet committed (an edit that failed and put the old
// one back, an outside edit in progress): its own commit brings its own repair, and judging
// the records by the schema of the index meanwhile would strip values that still belong.
bool descriptor_settled(const db::Pool& pool, const std::string& project_id, const std::string& folder) {
    const std::string rel = folder + "/_collection.yaml";
    std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project_id, rel);
    if (!row) return false;
    std::optional<std::string> bytes = files::read_if_present(wiki::resolve(pool, project_id).root / rel);
    return bytes && watcher::hash_content(*bytes) == row->content_hash;
}

}  // namespace

void reconcile_orphans(const db::Pool& pool, const std::string& project_id, const std::string& folder) {
    // A schema edit in progress commits its descriptor before it carries the values over; waiting
    // for it keeps those values from being stripped as orphans.
    CollectionLock lock = collection_lock(project_id, folder);
    std::lock_guard guard(*lock);
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, folder);
    if (!collection || !descriptor_settled(pool, project_id, folder)) return;
    // A schema that names no field at all says nothing about which values belong to it, so it
    // never strips data.
    const std::set<std::string> names = field_names(collection->schema);
    if (names.empty()) return;
    for (const RecordRow& member : list_records(pool, project_id, folder)) {
        strip_record_keys(pool, project_id, folder, member,
                          [&](const std::string& key) { return !names.contains(key); });
    }
}

}  // namespace pelko::collections
