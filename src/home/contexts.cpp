/*
 * Keeps a home project's project_contexts rows in line with what the user pins, what its cloud
 * channel lists and what is on disk. User edits enter through add_context, bring_context and
 * remove_context; push_context_refs sends the rows out, and sync_context_refs takes the channel's
 * list in and then prunes. Refs that travel with the channel are those of kind doc, folder or file
 * into the storage project; 'source' refs stay on this machine. Paths are cleaned before they are
 * stored, so later code can compare them as plain strings and join them to a project root. The
 * database holds all the state.
 */
#include "home/contexts.hpp"

#include <filesystem>
#include <set>
#include <string_view>

#include "channels/storage.hpp"
#include "cloud_channels/project_messages.hpp"
#include "core/record_row.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "home/myspace.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "wiki/relocate.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

namespace fs = std::filesystem;

// The same three kinds are spelled out in the SQL of the prune, the local list and the clear
// below, so a new travelling kind has to be added there as well.
bool travels_with_channel(std::string_view kind) {
    return kind == "doc" || kind == "folder" || kind == "file";
}

// A ref's path is relative to its project; the slashes the path check trims would turn "/etc"
// into the project's "etc", a different file than the one named, so a leading one is refused.
std::string_view relative_ref_path(std::string_view rel_path) {
    if (rel_path.starts_with('/')) throw Error("invalid path: " + json::debug_quote(rel_path));
    return rel_path;
}

// The path a ref of this kind is stored under; see add_context for the rules.
std::string checked_ref_path(std::string_view rel_path, std::string_view kind) {
    const std::string clean = relpath::sanitize_rel(relative_ref_path(rel_path));
    // The path is already known to be empty here; the second call is made for its error, which
    // quotes the path as the caller wrote it.
    if (travels_with_channel(kind) && clean.empty()) return relpath::sanitize_rel_nonempty(rel_path);
    if (kind == "source" && !clean.empty())
        throw Error("a source ref names a whole project and takes no path: " + json::debug_quote(rel_path));
    return clean;
}

// The project of a new ref, which may only point into the home project's own workspace: a ref
// widens what the home project's agent reads. An unknown home project is left to the insert,
// which refuses it on its reference (home_project_not_found).
std::string project_in_workspace(const db::Pool& pool, const std::string& home_project_id,
                                 const std::string& project_id) {
    // The lease is a temporary that ends with this statement, so no connection is held while
    // resolve_project_id works with the pool.
    db::Result home = pool.acquire()->exec(R"(select workspace_id from home_projects where id = $1)",
                                           {db::param(home_project_id)});
    if (home.rows() == 0) return project_id;
    return myspace::resolve_project_id(pool, project_id, home.text(0, 0));
}

// The refs of one storage project that a winning cloud list just wrote, by path.
using FreshPaths = std::set<std::string>;

// A ref is spared the disk check only when both its project and its path match: with
// "general/a.md" in `fresh`, that path in the storage project stays, while the same path in
// another project is still looked up. 'source' refs are not selected, so they are never pruned.
void prune_dead_refs_except(const db::Pool& pool, const std::string& home_project_id,
                            const std::string& storage_project_id, const FreshPaths& fresh) {
    static constexpr std::string_view WORKSPACE = R"(select workspace_id from home_projects where id = $1)";
    static constexpr std::string_view REFS =
        R"(select id, project_id, rel_path from project_contexts where home_project_id = $1 and kind in ('doc','folder','file'))";
    static constexpr std::string_view DELETE = R"(delete from project_contexts where id = $1)";
    try {
        db::Result home = pool.acquire()->exec(WORKSPACE, {db::param(home_project_id)});
        if (home.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
        const workspace::Workspace workspace = workspace::get_workspace(pool, home.text(0, 0));
        db::Result refs = pool.acquire()->exec(REFS, {db::param(home_project_id)});
        for (int row = 0; row < refs.rows(); ++row) {
            const std::string project_id = refs.text(row, 1);
            const std::string rel_path = refs.text(row, 2);
            if (project_id == storage_project_id && fresh.contains(rel_path)) continue;
            bool dead = false;
            try {
                const workspace::Project project = workspace::get_project(pool, project_id);
                std::error_code error;
                // The join relies on stored paths being relative: on POSIX, an absolute right-hand
                // side of "/" would replace the project root altogether.
                dead = !fs::exists(workspace::project_root(workspace, project) / rel_path, error);
            } catch (const std::exception&) {
                dead = true;
            }
            // Each delete stands alone, outside a transaction, so refs removed before a later
            // failure stay removed.
            if (dead) pool.acquire()->exec(DELETE, {db::param(refs.text(row, 0))});
        }
    } catch (const std::exception& e) {
        log::to_stderr("warning: prune dead refs failed: " + std::string(e.what()));
    }
}

}  // namespace

std::optional<std::string> channel_id(const db::Pool& pool, const std::string& home_project_id) {
    return cloud_channels::bound_channel_id(pool, home_project_id);
}

std::vector<ProjectContext> list_contexts(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(
        R"(select id, home_project_id, project_id, rel_path, kind from project_contexts where home_project_id = $1 order by created_at)",
        {db::param(home_project_id)});
    // Fields are filled by column name, so the select has to name every column listed in
    // ProjectContext::FIELDS.
    return record::read_rows<ProjectContext>(result);
}

void check_context_kind(std::string_view kind) {
    // The value read is dropped; the call serves only to throw on an unknown kind.
    json::read_variant(json::Json(std::string(kind)), {"doc", "folder", "file", "source"});
}

ProjectContext add_context(const db::Pool& pool, const std::string& home_project_id,
                           const std::string& project_id, const std::string& rel_path,
                           const std::string& kind) {
    // The conflict branch updates rather than does nothing because "returning" yields no row for a
    // skipped insert, and the caller reads row 0. Adding "notes" as 'doc' and then as 'folder'
    // leaves one row with its first id and kind 'folder'.
    static constexpr std::string_view INSERT =
        R"(insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, $3, $4) on conflict (home_project_id, project_id, rel_path) do update set kind = excluded.kind returning id, home_project_id, project_id, rel_path, kind)";
    // Comes before the path check, whose rules depend on the kind and would let an unknown one
    // through.
    check_context_kind(kind);
    const std::string path = checked_ref_path(rel_path, kind);
    const std::string project = project_in_workspace(pool, home_project_id, project_id);
    // The keys must equal the table's constraint names. The project's reference can still fail
    // after it was resolved, if the project is deleted before the insert runs.
    db::Result row = db::naming_violations(
        {{"project_contexts_home_project_id_fkey", workspace::home_project_not_found(home_project_id)},
         {"project_contexts_project_id_fkey", workspace::project_not_found(project)}},
        [&] {
            return pool.acquire()->exec(
                INSERT, {db::param(home_project_id), db::param(project), db::param(path), db::param(kind)});
        });
    return record::read_row<ProjectContext>(row, 0);
}

std::vector<cloud_channels::ContextRef> local_wiki_refs(const db::Pool& pool,
                                                        const std::string& home_project_id,
                                                        const std::string& project_id) {
    db::Result result = pool.acquire()->exec(
        R"(select rel_path, kind from project_contexts where home_project_id = $1 and project_id = $2 and kind in ('doc','folder','file') order by rel_path)",
        {db::param(home_project_id), db::param(project_id)});
    return record::read_rows<cloud_channels::ContextRef>(result);
}

void push_context_refs(const db::Pool& pool, const std::string& home_project_id) {
    const std::optional<std::string> channel = channel_id(pool, home_project_id);
    if (!channel) return;
    cloud_channels::require_cloud_org_of_home_project(pool, home_project_id);
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    cloud_channels::put_context_refs(*channel, local_wiki_refs(pool, home_project_id, storage.id));
}

void sync_context_refs(const db::Pool& pool, const std::string& home_project_id,
                       const std::string& channel_id) {
    static constexpr std::string_view CLEAR =
        R"(delete from project_contexts where home_project_id = $1 and project_id = $2 and kind in ('doc','folder','file'))";
    static constexpr std::string_view INSERT =
        R"(insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, $3, $4) on conflict (home_project_id, project_id, rel_path) do update set kind = excluded.kind)";
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    // Fetched before a connection is leased and before any row is deleted, so a throw here leaves
    // the local refs as they were.
    const std::vector<cloud_channels::ContextRef> cloud_refs = cloud_channels::get_context_refs(channel_id);
    FreshPaths fresh;
    if (!cloud_refs.empty()) {
        // Another member's list may hold anything: a ref this machine cannot store soundly is left
        // out rather than failing every other ref with it.
        std::vector<cloud_channels::ContextRef> usable;
        for (const cloud_channels::ContextRef& ref : cloud_refs) {
            if (!travels_with_channel(ref.kind)) {
                log::to_stderr("warning: skipped context ref " + json::debug_quote(ref.rel_path) +
                               " of kind " + json::debug_quote(ref.kind) + " from the cloud");
                continue;
            }
            try {
                // The cleaned path is kept, not the one received, since it is what gets stored and
                // later compared with `fresh`. An empty path or one such as "/etc" throws and
                // lands in the warning below.
                usable.push_back({relpath::sanitize_rel_nonempty(relative_ref_path(ref.rel_path)), ref.kind});
            } catch (const std::exception& e) {
                log::to_stderr("warning: skipped context ref from the cloud: " + std::string(e.what()));
            }
        }
        db::Lease connection = pool.acquire();
        // Clearing and refilling commit together, so a failed insert brings the old refs back. The
        // clear is limited to the storage project; refs into other projects are untouched. If the
        // list names one path twice, first as 'doc' and then as 'folder', the upsert leaves one
        // row of kind 'folder' instead of failing the whole list.
        db::transaction(*connection, [&](db::Connection& tx) {
            tx.exec(CLEAR, {db::param(home_project_id), db::param(storage.id)});
            for (const cloud_channels::ContextRef& ref : usable) {
                tx.exec(INSERT, {db::param(home_project_id), db::param(storage.id), db::param(ref.rel_path),
                                 db::param(ref.kind)});
            }
        });
        for (const cloud_channels::ContextRef& ref : usable) fresh.insert(ref.rel_path);
    } else {
        const std::vector<cloud_channels::ContextRef> local =
            local_wiki_refs(pool, home_project_id, storage.id);
        // An empty cloud list is not taken as an order to clear: the local refs stay and are
        // offered to the channel. With nothing on either side, no request is made.
        if (!local.empty()) cloud_channels::put_context_refs(channel_id, local);
    }
    prune_dead_refs_except(pool, home_project_id, storage.id, fresh);
}

ProjectContext bring_context(const db::Pool& pool, const std::string& home_project_id,
                             const std::string& source_project_id, const std::string& path) {
    // The folder name and the storage project are looked up before the first move, so a failure in
    // either leaves the item where it was.
    const std::string folder = wiki::home_project_slug(pool, home_project_id);
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    const wiki::MovedItem moved = wiki::move_to_space(pool, source_project_id, path, storage.id);
    // Only the last segment is carried over: "notes/plan.md" moved for a project whose folder is
    // "general" gets the target "general/plan.md". A path without a slash is its own name.
    const std::size_t slash = moved.rel_path.rfind('/');
    const std::string name = slash == std::string::npos ? moved.rel_path : moved.rel_path.substr(slash + 1);
    const std::string target = folder + "/" + name;
    std::string ref_path;
    std::string kind;
    // The disk decides before the name does, so a folder called "old.md" is moved as a folder and
    // not as a document.
    if (fs::is_directory(storage.root / moved.rel_path)) {
        wiki::move_folder(pool, storage.id, moved.rel_path, target);
        ref_path = target;
        kind = "folder";
    } else if (moved.rel_path.ends_with(".md")) {
        // The ref takes the path the move returns, not `target`, so that it names the place the
        // document was reported to be.
        ref_path = wiki::move_doc(pool, storage.id, moved.rel_path, target);
        kind = "doc";
    } else {
        ref_path = wiki::move_file(pool, storage.id, moved.rel_path, target);
        kind = "file";
    }
    return add_context(pool, home_project_id, storage.id, ref_path, kind);
}

std::optional<std::string> remove_context(const db::Pool& pool, const std::string& context_id) {
    db::Lease connection = pool.acquire();
    db::Result removed = connection->exec(
        R"(delete from project_contexts where id = $1 returning project_id, kind)", {db::param(context_id)});
    // The row count is tested first because an unknown id returns no row to read a kind from.
    if (removed.rows() == 0 || removed.text(0, 1) != "source") return std::nullopt;
    const std::string project_id = removed.text(0, 0);
    // Counts refs of every kind from every home project, after the delete has taken effect. If
    // another home project still pins one document of that project, the count is 1 and no project
    // is answered.
    db::Result left = connection->exec(R"(select count(*) from project_contexts where project_id = $1)",
                                       {db::param(project_id)});
    if (left.int64(0, 0) != 0) return std::nullopt;
    return project_id;
}

void prune_dead_refs(const db::Pool& pool, const std::string& home_project_id) {
    // With an empty set of fresh paths no ref is exempt, so each selected one is checked on disk.
    prune_dead_refs_except(pool, home_project_id, "", {});
}

agent::SessionContributor session_contributor() {
    agent::SessionContributor contributor;
    contributor.context_pins = [](const db::Pool& pool, const std::string& home_project_id) {
        std::vector<agent::ContextPin> pins;
        // The list is this loop's own copy, so its strings can be moved out. Pins keep the
        // oldest-first order and drop the kind; a 'source' ref shows as a pin with an empty path.
        for (ProjectContext& context : list_contexts(pool, home_project_id))
            pins.push_back({std::move(context.project_id), std::move(context.rel_path)});
        return pins;
    };
    contributor.home_channel = channel_id;
    return contributor;
}

}  // namespace pelko::home
