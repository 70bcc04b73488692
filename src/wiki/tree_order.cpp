/*
 * Each setter writes one aspect of a sidebar item as an upsert on the pair (project_id, item_key),
 * so a row comes into being the first time anything about the item is set. On conflict just the
 * one column is updated, which lets order, section, bookmark and the flags change independently.
 * The two ordering setters hand a whole key list to number_in_order, while the others go through
 * set_item_column. Both routes run inside naming_missing, which turns a foreign key failure into a
 * readable error.
 */
#include <utility>

#include "core/record_row.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

// The sidebar's own organisation of a project's items: their order, their section, bookmarks,
// the favourites' order, full width and the archive flag of loose files. It lives only in the
// database of this machine and is never written to a project file.
namespace pelko::wiki {

namespace {

// Runs `body`, whose rows name a project (and, for a section, one of its sections) that may not
// exist.
template <class F>
void naming_missing(const std::string& project_id, const std::optional<std::string>& section_id, F&& body) {
    // The keys are the names of the foreign key constraints on tree_order, so renaming a
    // constraint in the schema means renaming it here too, or the readable message is lost.
    db::naming_violations({{"tree_order_project_id_fkey", workspace::project_not_found(project_id)},
                           {"tree_order_section_id_fkey", "section not found: " + section_id.value_or("")}},
                          std::forward<F>(body));
}

// Expects SQL with the project as $1, the item key as $2 and the new value as $3. section_id
// serves the error message alone and is not bound.
void set_item_column(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::string& item_key, db::Param value,
                     const std::optional<std::string>& section_id = std::nullopt) {
    naming_missing(project_id, section_id, [&] {
        // The value is moved out here, so this body is good for a single run.
        pool.acquire()->exec(sql, {db::param(project_id), db::param(item_key), std::move(value)});
    });
}

}  // namespace

std::vector<TreeOrder> list_tree_order(const db::Pool& pool, const std::string& project_id) {
    // There is no "order by", so rows arrive in no guaranteed order, and a caller that needs one
    // must sort by position. An unknown project simply matches no rows here.
    static constexpr std::string_view SQL = R"(
        select item_key, position, section_id, bookmarked, full_width, fav_position, archived
        from tree_order where project_id = $1)";
    return record::read_rows<TreeOrder>(pool.acquire()->exec(SQL, {db::param(project_id)}));
}

void set_tree_order(const db::Pool& pool, const std::string& project_id,
                    const std::vector<std::string>& keys) {
    // A conflict updates position alone, so reordering keeps an item's section, bookmark and
    // flags.
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position) values ($1, $2, $3)
        on conflict (project_id, item_key) do update set position = excluded.position)";
    naming_missing(project_id, std::nullopt, [&] { number_in_order(pool, SQL, project_id, keys); });
}

void set_favorites_order(const db::Pool& pool, const std::string& project_id,
                         const std::vector<std::string>& keys) {
    // The 0 is used only when the row is new. An item at position 4 that is dragged among the
    // favourites stays at position 4 in the tree.
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position, fav_position) values ($1, $2, 0, $3)
        on conflict (project_id, item_key) do update set fav_position = excluded.fav_position)";
    naming_missing(project_id, std::nullopt, [&] { number_in_order(pool, SQL, project_id, keys); });
}

void set_item_section(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                      const std::optional<std::string>& section_id) {
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position, section_id) values ($1, $2, 0, $3::uuid)
        on conflict (project_id, item_key) do update set section_id = excluded.section_id)";
    // The section id goes in twice, once as the bound value and once for the message if the
    // foreign key rejects it.
    set_item_column(pool, SQL, project_id, item_key, section_id, section_id);
}

void set_bookmark(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                  bool bookmarked) {
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position, bookmarked) values ($1, $2, 0, $3)
        on conflict (project_id, item_key) do update set bookmarked = excluded.bookmarked)";
    set_item_column(pool, SQL, project_id, item_key, db::param(bookmarked));
}

void set_item_archived(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                       bool archived) {
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position, archived) values ($1, $2, 0, $3)
        on conflict (project_id, item_key) do update set archived = excluded.archived)";
    set_item_column(pool, SQL, project_id, item_key, db::param(archived));
}

void set_full_width(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                    bool full_width) {
    static constexpr std::string_view SQL = R"(
        insert into tree_order (project_id, item_key, position, full_width) values ($1, $2, 0, $3)
        on conflict (project_id, item_key) do update set full_width = excluded.full_width)";
    set_item_column(pool, SQL, project_id, item_key, db::param(full_width));
}

}  // namespace pelko::wiki
