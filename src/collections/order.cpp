/*
 * Keeps the manual order of a collection's records. set_record_order reads the order in force,
 * merges the caller's ids into it and stores the result as positions, which current_full_order
 * sorts by on the next read.
 */
#include <string_view>
#include <unordered_set>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"

namespace pelko::collections {

std::vector<std::string> current_full_order(const db::Pool& pool, const std::string& project_id,
                                            const std::string& coll_rel, const std::string& collection_id) {
    // The left join keeps members without a stored position. False sorts before true, so
    // positioned members come first and the rest follow by doc_id.
    static constexpr std::string_view SQL =
        R"(select p.doc_id from pages p
           left join record_order ro on ro.project_id = $1 and ro.coll_rel = $2 and ro.rec_id = p.doc_id
           where p.collection_id = $3
           order by (ro.position is null), ro.position, p.doc_id)";
    db::Lease connection = pool.acquire();
    return db::first_column_texts(
        connection->exec(SQL, {db::param(project_id), db::param(coll_rel), db::param(collection_id)}));
}

// With current a, b, c, d and placed c, a, x, the slots of a and c are refilled with c and a, b
// and d stay, and x goes last: c, b, a, d, x.
std::vector<std::string> merge_record_order(const std::vector<std::string>& current,
                                            const std::vector<std::string>& placed) {
    // A repeated id would take two slots and push a member out of the order.
    std::vector<std::string> given;
    std::unordered_set<std::string> named;
    for (const std::string& id : placed) {
        if (named.insert(id).second) given.push_back(id);
    }
    std::unordered_set<std::string> members(current.begin(), current.end());

    std::vector<std::string> merged;
    merged.reserve(current.size() + given.size());
    std::size_t cursor = 0;
    for (const std::string& member : current) {
        if (!named.contains(member)) {
            merged.push_back(member);
            continue;
        }
        while (cursor < given.size() && !members.contains(given[cursor])) ++cursor;
        // When current holds no id twice, there are as many named slots as named members and the
        // cursor does not run out. The test covers a repeated id, whose extra slot is dropped.
        if (cursor < given.size()) merged.push_back(given[cursor++]);
    }
    for (const std::string& id : given) {
        if (!members.contains(id)) merged.push_back(id);
    }
    return merged;
}

void set_record_order(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                      const std::vector<std::string>& rec_ids) {
    // Without a collection this stays empty, and the given ids are stored in their own order, less
    // repeats.
    std::vector<std::string> current;
    if (std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel)) {
        current = current_full_order(pool, project_id, coll_rel, collection->id);
    }
    std::vector<std::string> order = merge_record_order(current, rec_ids);
    // The upsert moves rows that exist and adds the others; rows of ids outside the merged order
    // are not touched.
    static constexpr std::string_view SQL =
        R"(insert into record_order (project_id, coll_rel, rec_id, position) values ($1, $2, $3, $4)
           on conflict (project_id, coll_rel, rec_id) do update set position = excluded.position)";
    files::store_positions(pool, SQL, project_id, coll_rel, order, "record_order_project_id_fkey");
}

}  // namespace pelko::collections
