// The repair passes run once per start of a workspace's watcher: agent folders' documents
// taken out of the index, and missing body search vectors filled in.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/wiki.hpp"
#include "index/indexer.hpp"
#include "index/reindex.hpp"
#include "index/reindex_rows.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;
using reindex_rows::PageRef;
using reindex_rows::read_text;

// Replaces the file by way of a unique temporary name beside it, keeping its permission bits:
// a reader never sees half a file, and a symbolic link standing there is replaced, never
// written through.
void replace_file(const fs::path& path, std::string_view text) {
    // The failure comes back as a value holding an errno code; throwing its text lets the scrub
    // log it for the one file and carry on.
    if (auto failure = atomic_file::try_replace(path, text)) throw Error(std::strerror(failure->code));
}

// The name must be the whole last component, in this case: "SKILL.md" and "a/SKILL.md" match,
// "a/MYSKILL.md" and "a/skill.md" do not.
bool is_skill_file(std::string_view rel_path) {
    return rel_path == "SKILL.md" || rel_path.ends_with("/SKILL.md");
}

// Each folder needs two patterns, one for the project's root and one for any depth below:
// ".agents/x.md" matches the first, "docs/.agents/x.md" the second, and "docs/my.agents/x.md"
// neither. The condition must stay the same as in delete_agent_folder_pages, or pages would be
// deleted there whose links and sidebar entries were never removed.
std::vector<PageRef> list_agent_folder_pages(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path, doc_id from pages where project_id = $1 and (rel_path like '.agents/%' or rel_path like '%/.agents/%' or rel_path like '.pelko/%' or rel_path like '%/.pelko/%'))";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(project_id)}),
                        [](const db::Result& result, int row) {
                            // PageRef takes the document id first while the query selects the path
                            // first, hence column 1 before column 0.
                            return PageRef{result.text(row, 1), result.text(row, 0)};
                        });
}

// Removes what points at a document: its links both ways, its parent and child entries and
// its place in the manual sidebar order.
void delete_organisation_rows(const db::Pool& pool, const std::string& project_id,
                              const std::string& doc_id) {
    static constexpr std::string_view DELETE_LINKS_SQL =
        R"(delete from links where project_id = $1 and (src_doc_id = $2 or dst_doc_id = $2))";
    static constexpr std::string_view DELETE_PARENTS_SQL =
        R"(delete from doc_parent where project_id = $1 and (child_doc_id = $2 or parent_doc_id = $2))";
    static constexpr std::string_view DELETE_ORDER_SQL =
        R"(delete from tree_order where project_id = $1 and item_key = $2)";
    db::Lease connection = pool.acquire();
    connection->exec(DELETE_LINKS_SQL, {db::param(project_id), db::param(doc_id)});
    connection->exec(DELETE_PARENTS_SQL, {db::param(project_id), db::param(doc_id)});
    // The sidebar order names a document by a prefixed key: the id "42" stands there as "doc:42",
    // so the bare id would match nothing.
    connection->exec(DELETE_ORDER_SQL, {db::param(project_id), db::param("doc:" + doc_id)});
}

// Takes all the pages in one statement, by path and not by the ids listed before. It runs after
// the organisation rows are gone, since the pages rows are what leads to those ids.
void delete_agent_folder_pages(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(delete from pages where project_id = $1 and (rel_path like '.agents/%' or rel_path like '%/.agents/%' or rel_path like '.pelko/%' or rel_path like '%/.pelko/%'))";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id)});
}

// Null is what marks a page as still to fill. A page whose body is empty gets an empty vector,
// which is not null, so it is not listed again.
std::vector<std::string> list_pages_without_body(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path from pages where project_id = $1 and body_tsv is null)";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(project_id)}),
                        [](const db::Result& result, int row) { return result.text(row, 0); });
}

// A page that went since it was listed matches no row, and the update then changes nothing. The
// 'simple' configuration lowercases words without stemming them or dropping stop words.
void set_page_body(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                   const std::string& body) {
    static constexpr std::string_view SQL =
        R"(update pages set body_tsv = to_tsvector('simple', $3) where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    // The same cut as the indexer's, for the same limit of the search vector.
    connection->exec(SQL, {db::param(project_id), db::param(rel_path),
                           db::param(unicode::utf8_prefix(body, BODY_SEARCH_LIMIT))});
}

}  // namespace

void scrub_workspace_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log::to_stderr(
            fmt::format("scrub: failed to list projects of {}: {}", workspace.id, full_message(e)));
        // Without the list there is nothing to walk; the watcher's start goes on regardless.
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != workspace::ProjectMode::Managed) continue;
        // Caught per project, so that one failing project does not keep the later ones from being
        // scrubbed.
        try {
            scrub_adopted_agent_docs(pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr(fmt::format("scrub: project {} failed: {}", project.id, full_message(e)));
        }
    }
}

void scrub_adopted_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project) {
    const std::vector<PageRef> pages = list_agent_folder_pages(pool, project.id);
    // With no page listed, the pass costs one query and never touches the disk.
    if (pages.empty()) return;
    const fs::path root = workspace::project_root(workspace, project);
    for (const PageRef& page : pages) {
        if (is_skill_file(page.rel_path)) {
            // A file that is gone, is a symbolic link or is not valid UTF-8 gives no text and
            // stays as it is; its rows are removed all the same.
            if (std::optional<std::string> text = read_text(root / page.rel_path)) {
                if (std::optional<std::string> pristine = wiki::restore_pristine_skill(*text)) {
                    // The running watcher sees the write and commits it as the plain file it is.
                    try {
                        // A failed write is only logged here, so the index is still cleared of
                        // this page and of those after it.
                        replace_file(root / page.rel_path, *pristine);
                    } catch (const std::exception& e) {
                        log::to_stderr(
                            fmt::format("scrub: restore {} failed: {}", page.rel_path, full_message(e)));
                    }
                }
            }
        }
        delete_organisation_rows(pool, project.id, page.doc_id);
    }
    // Last on purpose: if a deletion in the loop throws, the pages rows still stand, and the next
    // start lists them and repeats the work, which does no harm to rows already gone.
    delete_agent_folder_pages(pool, project.id);
}

void backfill_workspace_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log::to_stderr(
            fmt::format("body backfill: failed to list projects of {}: {}", workspace.id, full_message(e)));
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != workspace::ProjectMode::Managed) continue;
        // As in the scrub, a failure ends the filling of this project only; bodies written before
        // it remain.
        try {
            backfill_page_bodies(pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr(fmt::format("body backfill: project {} failed: {}", project.id, full_message(e)));
        }
    }
}

void backfill_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project) {
    const std::vector<std::string> paths = list_pages_without_body(pool, project.id);
    if (paths.empty()) return;
    const fs::path root = workspace::project_root(workspace, project);
    std::size_t filled = 0;
    for (const std::string& rel_path : paths) {
        std::optional<std::string> text = read_text(root / rel_path);
        // The vector stays null, so the page is tried again at the next start.
        if (!text) continue;
        // Only the part after the front matter is searched as body text.
        set_page_body(pool, project.id, rel_path, wiki::split_doc(*text).body);
        ++filled;
    }
    fmt::print(stdout, "body backfill: filled {} page bodies in project {}\n", filled, project.id);
    // Standard output may be buffered when it is not a terminal; flushing shows the line at once
    // in a long-running process.
    std::fflush(stdout);
}

}  // namespace pelko::watcher
