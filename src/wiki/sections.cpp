/*
 * Keeps a project's sidebar sections with one SQL statement per operation, except that reordering
 * hands its statement to number_in_order, which runs it once per id. Every statement is bound to
 * the project id, so a section id from another project matches no row. Updates and deletes don't
 * look at how many rows they touched, so an unknown id passes silently.
 */
#include "core/record_row.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

// The named bands of a project's sidebar. Like the tree order they live only in the database.
namespace pelko::wiki {

std::vector<Section> list_sections(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select id, name, position from sections where project_id = $1 order by position, name)";
    return record::read_rows<Section>(pool.acquire()->exec(SQL, {db::param(project_id)}));
}

Section create_section(const db::Pool& pool, const std::string& project_id, const std::string& name) {
    // With positions 0, 1 and 4 stored, the new section gets 5; with no sections, max is null and
    // coalesce gives 0.
    static constexpr std::string_view SQL = R"(
        insert into sections (project_id, name, position)
        values ($1, $2, coalesce((select max(position) + 1 from sections where project_id = $1), 0))
        returning id, name, position)";
    // No lookup precedes the insert: an unknown project shows up as the foreign key violation,
    // which is renamed here.
    return db::naming_violations(
        {{"sections_project_id_fkey", workspace::project_not_found(project_id)}}, [&] {
            return Section::from_row(pool.acquire()->exec(SQL, {db::param(project_id), db::param(name)}), 0);
        });
}

void rename_section(const db::Pool& pool, const std::string& project_id, const std::string& id,
                    const std::string& name) {
    static constexpr std::string_view SQL =
        R"(update sections set name = $3 where project_id = $1 and id = $2)";
    pool.acquire()->exec(SQL, {db::param(project_id), db::param(id), db::param(name)});
}

void delete_section(const db::Pool& pool, const std::string& project_id, const std::string& id) {
    static constexpr std::string_view SQL = R"(delete from sections where project_id = $1 and id = $2)";
    pool.acquire()->exec(SQL, {db::param(project_id), db::param(id)});
}

void reorder_sections(const db::Pool& pool, const std::string& project_id,
                      const std::vector<std::string>& ids) {
    static constexpr std::string_view SQL =
        R"(update sections set position = $3 where project_id = $1 and id = $2)";
    // Ids left out keep their old position and may tie with a listed one; list_sections then
    // orders by name.
    number_in_order(pool, SQL, project_id, ids);
}

}  // namespace pelko::wiki
