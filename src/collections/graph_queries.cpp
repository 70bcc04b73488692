/*
 * Loads a project's pages and links from the database and hands them to assemble for the page
 * graph or to assemble_space for the space graph. The page graph also gets claim edges, scanned
 * from the project's folder when that folder can be resolved. Each query helper takes a lease for
 * its one statement, so pages and links come from separate reads and not from one snapshot. The
 * page queries leave out invalid, archived and collection pages while the link queries do not, so
 * a link may name a page that is not among the pages.
 */
#include <string_view>

#include "collections/graph.hpp"
#include "formats/wiki.hpp"
#include "util/error.hpp"
#include "wiki/docs.hpp"
#include "workspace/workspace.hpp"

namespace pelko::graph {

namespace {

std::vector<PageRow> project_pages(const db::Pool& pool, const std::string& project_id) {
    // The row mapping below reads columns by number, so a column added or moved in this select
    // must be matched there: doc_id is 0, aliases is 5.
    static constexpr std::string_view SQL = R"(select doc_id, rel_path, title, type, icon_color, aliases
           from pages
          where project_id = $1 and valid and not archived and collection_id is null)";
    db::Result result = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id)});
    return db::map_rows(result, [](const db::Result& rows, int row) {
        // Column 5 is tested for null before it is read as an array, so a page with null aliases
        // gets an empty list.
        return PageRow{
            rows.text(row, 0), rows.text(row, 1),
            rows.get(row, 2),  rows.get(row, 3),
            rows.get(row, 4),  rows.get(row, 5) ? rows.text_array(row, 5) : std::vector<std::string>{}};
    });
}

std::vector<LinkRow> project_links(const db::Pool& pool, const std::string& project_id) {
    // A link with no target document has no second end to draw to, so it is left out here.
    static constexpr std::string_view SQL = R"(select src_doc_id, dst_doc_id, prop_key
           from links where project_id = $1 and dst_doc_id is not null)";
    db::Result result = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id)});
    return db::map_rows(result, [](const db::Result& rows, int row) {
        return LinkRow{rows.text(row, 0), rows.text(row, 1), rows.get(row, 2)};
    });
}

std::vector<SpacePageRow> space_pages(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select doc_id, rel_path, title, type, prop_data
           from pages
          where project_id = $1 and valid and not archived and collection_id is null)";
    db::Result result = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id)});
    return db::map_rows(result, [](const db::Result& rows, int row) {
        // A null prop_data becomes an empty object, so each row carries a JSON value.
        std::optional<std::string> data = rows.get(row, 4);
        return SpacePageRow{rows.text(row, 0), rows.text(row, 1), rows.get(row, 2), rows.get(row, 3),
                            data ? Json::parse(*data) : Json::object()};
    });
}

std::vector<std::pair<std::string, std::string>> space_links(const db::Pool& pool,
                                                             const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select src_doc_id, dst_doc_id
           from links where project_id = $1 and dst_doc_id is not null)";
    db::Result result = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id)});
    return db::map_rows(result, [](const db::Result& rows, int row) {
        return std::pair<std::string, std::string>{rows.text(row, 0), rows.text(row, 1)};
    });
}

// The home projects of the workspace with the folder each one's files live in; a failure to read
// them leaves the graph without them.
std::vector<HomeProjectRef> home_projects(const db::Pool& pool, const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select id, name, project_uid from home_projects where workspace_id = $1)";
    std::vector<HomeProjectRef> homes;
    try {
        db::Result result = db::Lease(pool.acquire())->exec(SQL, {db::param(workspace_id)});
        for (int row = 0; row < result.rows(); ++row) {
            homes.push_back({wiki::home_project_slug(pool, result.text(row, 0)), result.text(row, 1),
                             result.text(row, 2)});
        }
    } catch (const Error&) {
        // The answer is all or nothing: an Error at the third project, even from its slug lookup,
        // also discards the two already gathered.
        return {};
    }
    return homes;
}

}  // namespace

GraphPayload graph_project(const db::Pool& pool, const std::string& project_id) {
    std::vector<PageRow> pages = project_pages(pool, project_id);
    std::vector<LinkRow> links = project_links(pool, project_id);

    std::vector<RawEdge> claims;
    std::optional<wiki::Ctx> ctx;
    try {
        ctx = wiki::resolve(pool, project_id);
    } catch (const Error&) {
        // Without a folder there are no notes to read; the links alone make the graph.
    }
    // The handle index is built from the same pages that become nodes below, so claims are matched
    // against one page list. When the folder did not resolve, claims stays empty.
    if (ctx) claims = claim_edges(scan_claim_authors(ctx->root), pages, person_handle_index(pages));

    std::vector<RawNode> nodes;
    nodes.reserve(pages.size());
    for (const PageRow& page : pages) nodes.push_back(node_of(page));
    std::vector<RawEdge> edges;
    edges.reserve(links.size() + claims.size());
    for (const LinkRow& link : links) edges.push_back(edge_of(link));
    // Claims follow the stored links: with 3 links and 2 claims, the edges 0 to 2 are links and 3
    // to 4 are claims.
    for (RawEdge& claim : claims) edges.push_back(std::move(claim));
    return assemble(std::move(nodes), std::move(edges), NODE_LIMIT);
}

SpaceGraphPayload graph_space(const db::Pool& pool, const std::string& project_id) {
    // The project row is read first because its workspace id selects the home projects. An error
    // here reaches the caller, unlike one in home_projects.
    workspace::Project project = workspace::get_project(pool, project_id);
    std::vector<SpacePageRow> pages = space_pages(pool, project_id);
    auto links = space_links(pool, project_id);
    return assemble_space(std::move(pages), std::move(links), home_projects(pool, project.workspace_id),
                          project.name);
}

}  // namespace pelko::graph
