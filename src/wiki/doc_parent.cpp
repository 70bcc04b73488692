/*
 * Upserts one parent row per project and child in a single statement, leaving no read-then-write
 * gap between concurrent calls.
 */
#include "wiki/doc_parent.hpp"

#include <string_view>

namespace pelko::wiki {

void set_doc_parent(const db::Pool& pool, const std::string& project_id, const std::string& child_doc_id,
                    const std::string& parent_doc_id) {
    // The conflict target needs a unique constraint or index on exactly these two columns.
    static constexpr std::string_view SQL =
        R"(insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, $2, $3)
           on conflict (project_id, child_doc_id) do update set parent_doc_id = excluded.parent_doc_id)";
    db::Lease(pool.acquire())
        ->exec(SQL, {db::param(project_id), db::param(child_doc_id), db::param(parent_doc_id)});
}

}  // namespace pelko::wiki
