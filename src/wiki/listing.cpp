/*
 * Answers questions about a project's pages and links from the PostgreSQL index. The two page
 * lists differ in their SQL and share pages_of, which turns rows into records by column name.
 * Search gives back paths alone, while the backlink list and the move check read the links table
 * in its two directions. Each query is bound to one project through $1.
 */
#include <string>

#include "core/record_row.hpp"
#include "util/unicode.hpp"
#include "wiki/tree.hpp"

// The wiki's reads of the derived index: one statement each, no file touched, no lock taken.
namespace pelko::wiki {

namespace {

// The statement must take the project as its one parameter and return a column for each field of
// PageEntry under that field's column name, which is why both callers write "p.type as doc_type".
std::vector<PageEntry> pages_of(const db::Pool& pool, std::string_view sql, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    return record::read_rows<PageEntry>(connection->exec(sql, {db::param(project_id)}));
}

}  // namespace

std::vector<PageEntry> list_docs(const db::Pool& pool, const std::string& project_id) {
    // "is not distinct from" treats two nulls as equal, so synced is never null and a file with
    // neither commit counts as synced. The null::text column stands in for the collection name, so
    // these rows decode like those of list_linkables. The left join keeps pages that have no
    // parent document.
    static constexpr std::string_view SQL = R"(
        select p.doc_id, p.rel_path, p.title, p.aliases, p.type as doc_type, p.valid, p.archived, p.icon,
               p.icon_color, p.doc_updated as updated,
               (f.synced_commit is not distinct from f.last_commit) as synced,
               exists(select 1 from sync_conflicts c where c.project_id = p.project_id and c.rel_path = p.rel_path)
                   as conflicted,
               p.collection_id, null::text as collection_name, dp.parent_doc_id as owner_doc
        from pages p
        join files f on f.id = p.file_id
        left join doc_parent dp on dp.project_id = p.project_id and dp.child_doc_id = p.doc_id
        where p.project_id = $1 and p.collection_id is null
        order by p.rel_path)";
    return pages_of(pool, SQL, project_id);
}

std::vector<PageEntry> list_linkables(const db::Pool& pool, const std::string& project_id) {
    // Pages inside collections are included here, unlike in list_docs. The left join on
    // collections keeps the others too, with a null name. The alias c now means collections, so
    // the conflict subquery uses s.
    static constexpr std::string_view SQL = R"(
        select p.doc_id, p.rel_path, p.title, p.aliases, p.type as doc_type, p.valid, p.archived, p.icon,
               p.icon_color, p.doc_updated as updated,
               (f.synced_commit is not distinct from f.last_commit) as synced,
               exists(select 1 from sync_conflicts s where s.project_id = p.project_id and s.rel_path = p.rel_path)
                   as conflicted,
               p.collection_id, c.name as collection_name, dp.parent_doc_id as owner_doc
        from pages p
        join files f on f.id = p.file_id
        left join collections c on c.id = p.collection_id
        left join doc_parent dp on dp.project_id = p.project_id and dp.child_doc_id = p.doc_id
        where p.project_id = $1
        order by p.rel_path)";
    return pages_of(pool, SQL, project_id);
}

std::vector<std::string> search_doc_bodies(const db::Pool& pool, const std::string& project_id,
                                           std::string_view query) {
    // The 'simple' configuration lower-cases words without stemming, so "links" does not find
    // "link". Both calls must use the same configuration, or the ranking would judge another query
    // than the filter. Equal ranks fall back to the path, which keeps the order and the cut at 200
    // stable.
    static constexpr std::string_view SQL = R"(
        select rel_path from pages
        where project_id = $1 and collection_id is null and body_tsv @@ websearch_to_tsquery('simple', $2)
        order by ts_rank(body_tsv, websearch_to_tsquery('simple', $2)) desc, rel_path
        limit 200)";
    const std::string_view trimmed = unicode::trim_white_space(query);
    // A blank query answers with no hits before a connection is taken.
    if (trimmed.empty()) return {};
    db::Lease connection = pool.acquire();
    return db::first_column_texts(connection->exec(SQL, {db::param(project_id), db::param(trimmed)}));
}

std::vector<Backlink> list_backlinks(const db::Pool& pool, const std::string& project_id,
                                     const std::string& doc_id) {
    // Null keys sort first, so links from the body come before those from properties. A source
    // that links twice gives two rows, and a link whose source page is not in the index is dropped
    // by the join.
    static constexpr std::string_view SQL = R"(
        select l.src_doc_id, p.title as src_title, p.rel_path, l.context, l.prop_key
        from links l
        join pages p on p.project_id = l.project_id and p.doc_id = l.src_doc_id
        where l.project_id = $1 and l.dst_doc_id = $2
        order by l.prop_key nulls first, p.rel_path)";
    db::Lease connection = pool.acquire();
    return record::read_rows<Backlink>(connection->exec(SQL, {db::param(project_id), db::param(doc_id)}));
}

MoveLinkWarn doc_move_precheck(const db::Pool& pool, const std::string& project_id,
                               const std::string& rel_path) {
    // Unresolved links have no target and are left out: a page with three links, one of them
    // unresolved, counts 2.
    static constexpr std::string_view OUTGOING =
        R"(select count(*) from links where project_id = $1 and src_doc_id = $2 and dst_doc_id is not null)";
    static constexpr std::string_view BACKLINKS =
        R"(select count(*) from links where project_id = $1 and dst_doc_id = $2)";
    const std::optional<std::string> doc_id = indexed_doc_id(pool, project_id, rel_path);
    // A path without an indexed document gives zero for both counts, not an error.
    if (!doc_id) return {};
    // Taken after indexed_doc_id, which gets the pool itself, so that call does not run while this
    // function holds a connection.
    db::Lease connection = pool.acquire();
    const std::vector<db::Param> params = {db::param(project_id), db::param(*doc_id)};
    MoveLinkWarn warn;
    // count(*) without grouping returns exactly one row, so row 0 can be read without a check.
    warn.outgoing = connection->exec(OUTGOING, params).int64(0, 0);
    warn.backlinks = connection->exec(BACKLINKS, params).int64(0, 0);
    return warn;
}

}  // namespace pelko::wiki
