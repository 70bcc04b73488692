#include "index/orphans.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "collections/collections.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "index/indexer.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"
#include "wiki/docs.hpp"
#include "wiki/wiki.hpp"
#include "workspace/workspace.hpp"

namespace pelko::collections {

namespace {

namespace fs = std::filesystem;

identity::User current_author(const db::Pool& pool) {
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) throw Error("no local identity");
    return std::move(*author);
}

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

std::vector<std::string> member_ids(const db::Pool& pool, const std::string& collection_id) {
    static constexpr std::string_view SQL =
        R"(select doc_id from pages where collection_id = $1 order by doc_id)";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(collection_id)}),
                        [](const db::Result& rows, int row) { return rows.text(row, 0); });
}

// The file of a record that is still a member of the collection; none once it moved out of it
// (promoted, or moved by hand) since the listing.
std::optional<std::string> member_path(const db::Pool& pool, const std::string& project_id,
                                       const std::string& collection_id, const std::string& rec_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path, collection_id from pages where project_id = $1 and doc_id = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(rec_id)});
    if (result.rows() == 0 || result.get(0, 1) != collection_id) return std::nullopt;
    return result.text(0, 0);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::string bytes;
    try {
        bytes = atomic_file::read_contents(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

void reconcile_orphans(const db::Pool& pool, const std::string& project_id, const std::string& folder) {
    std::optional<watcher::CollectionRef> collection = watcher::get_collection(pool, project_id, folder);
    if (!collection) return;
    // A schema that names no field at all says nothing about which values belong to it, so it
    // never strips data.
    std::set<std::string> names = field_names(collection->schema);
    if (names.empty()) return;

    // Looked up once each, when the first member is read and when the first one is rewritten.
    std::optional<wiki::Ctx> context;
    std::optional<identity::User> author;
    for (const std::string& rec_id : member_ids(pool, collection->id)) {
        std::optional<std::string> rel_path = member_path(pool, project_id, collection->id, rec_id);
        if (!rel_path) continue;
        if (!context) context = wiki::resolve(pool, project_id);
        // A record that is now a link (or lies below one) would be read through it and, once
        // rewritten, committed as a file holding the link's target; it is left to the watcher,
        // which refuses it.
        if (watcher::passes_through_link(context->root, *rel_path)) continue;
        std::optional<std::string> text = read_text(context->root / *rel_path);
        if (!text) continue;
        RecordText record = read_record_text(*text);

        const Json& data = record.frontmatter.data;
        Json kept = Json::object();
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (names.contains(it.key())) kept[it.key()] = it.value();
        }
        if (kept.size() == data.size()) continue;

        if (!author) author = current_author(pool);
        const RecordFrontmatter& keys = record.frontmatter;
        atomic_file::replace_contents(context->root / *rel_path,
                                      assemble_record(rec_id, kept, record.body, keys.title, keys.icon,
                                                      keys.icon_color, record.archived));
        watcher::process_change(pool, context->workspace, *author, context->project.slug + "/" + *rel_path);
    }
}

}  // namespace pelko::collections
