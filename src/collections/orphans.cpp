#include "collections/orphans.hpp"

#include <mutex>
#include <set>

#include "collections/collections.hpp"
#include "collections/operations.hpp"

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

}  // namespace

void reconcile_orphans(const db::Pool& pool, const std::string& project_id, const std::string& folder) {
    // A schema edit in progress commits its descriptor before it carries the values over; waiting
    // for it keeps those values from being stripped as orphans.
    CollectionLock lock = collection_lock(project_id, folder);
    std::lock_guard guard(*lock);
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, folder);
    if (!collection) return;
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
