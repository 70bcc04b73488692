/*
 * Reads and writes the capability_attachment table, where a row ties a capability, named by kind
 * and ref, to one scope of a workspace. Writers add, delete or reactivate rows; reconcile_skills
 * derives the skill rows from folders on disk. On the reading side the calls build on one another:
 * refs_for collects active refs for a list of anchors, plugin_ids_for narrows them to local
 * plugins, plugin_member_refs expands those into members, and mcp_server_ids merges direct and
 * plugin servers into one sorted list. Person and workspace rows have a null scope_id, which is
 * why scope lookups use "is not distinct from" or "is null" rather than "=".
 */
#include "capability_table/capabilities.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>

#include "util/unicode.hpp"

namespace pelko::capabilities {

namespace {

namespace fs = std::filesystem;

// A missing id becomes SQL null, which "is not distinct from" matches against the null scope_id of
// person and workspace rows.
db::Param scope_id_param(const Anchor& anchor) {
    return anchor.scope_id ? db::param(*anchor.scope_id) : db::Param{};
}

// The names of the skill folders directly inside `folder`: folders (links followed) holding a
// regular SKILL.md, with a valid UTF-8 name that does not begin with a dot.
std::set<std::string> skill_names_on_disk(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // An error on opening or advancing ends the loop, and the names gathered so far are returned.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        // Kept apart from the loop's own error, so one broken entry is skipped without ending the
        // scan.
        std::error_code entry_error;
        if (!fs::is_directory(entry->path(), entry_error)) continue;
        if (!fs::is_regular_file(entry->path() / "SKILL.md", entry_error)) continue;
        const std::string name = entry->path().filename().string();
        if (!unicode::is_valid_utf8(name) || name.starts_with('.')) continue;
        names.insert(name);
    }
    return names;
}

// Later steps cast these texts to uuid[] or parse them as UUIDs, and a single ref of another form
// would make the whole call fail.
std::vector<std::string> uuids_only(const std::vector<std::string>& refs) {
    std::vector<std::string> ids;
    for (const std::string& ref : refs)
        if (json::is_hyphenated_uuid(ref)) ids.push_back(ref);
    return ids;
}

}  // namespace

std::string_view scope_kind_text(ScopeKind kind) {
    switch (kind) {
        case ScopeKind::Person:
            return "person";
        case ScopeKind::Project:
            return "project";
        case ScopeKind::Team:
            return "team";
        // Workspace shares the return after the switch, so every path out of the function yields a
        // text.
        case ScopeKind::Workspace:
            break;
    }
    return "workspace";
}

// The factor 31 keeps the two halves from cancelling out: with a plain xor, every key whose kind
// equals its ref would hash to 0.
std::size_t KindRefHash::operator()(const KindRef& key) const {
    return std::hash<std::string>{}(key.kind) ^ (std::hash<std::string>{}(key.ref) * 31);
}

void attach(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
            const std::string& ref, const Anchor& anchor) {
    // State and source are not listed, so the column defaults fill them in; suggest() names both
    // in its own insert.
    pool.acquire()->exec(
        R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
           values ($1, $2, $3, $4, $5)
           on conflict do nothing)",
        {db::param(workspace_id), db::param(kind), db::param(ref), db::param(scope_kind_text(anchor.kind)),
         scope_id_param(anchor)});
}

void detach_all(const db::Pool& pool, const std::string& kind, const std::string& ref) {
    pool.acquire()->exec(
        R"(delete from capability_attachment where capability_kind = $1 and capability_ref = $2)",
        {db::param(kind), db::param(ref)});
}

// Reads across workspaces, since a home project id already fixes its workspace.
std::vector<std::string> project_grants(const db::Pool& pool, const std::string& kind,
                                        const std::string& ref) {
    db::Result result = pool.acquire()->exec(
        R"(select scope_id from capability_attachment
           where capability_kind = $1 and capability_ref = $2 and scope_kind = 'project'
             and scope_id is not null and state = 'active')",
        {db::param(kind), db::param(ref)});
    return db::first_column_texts(result);
}

void set_project_grants(const db::Pool& pool, const std::string& kind, const std::string& ref,
                        const std::vector<std::string>& home_project_ids) {
    // One lease is held throughout, because the statements of a transaction must run on the same
    // connection.
    db::Lease connection = pool.acquire();
    db::transaction(*connection, [&](db::Connection& conn) {
        // Example: the capability is active at A and B, pending at C, and the list is [B, C]. This
        // deletes A and B; the loop then inserts B afresh and turns C's surviving row active.
        conn.exec(R"(delete from capability_attachment
                     where capability_kind = $1 and capability_ref = $2 and scope_kind = 'project'
                       and state = 'active')",
                  {db::param(kind), db::param(ref)});
        for (const std::string& id : home_project_ids) {
            // Selecting from home_projects supplies the workspace id and inserts nothing for an
            // unknown project. An id listed twice meets its own row the second time and sets it
            // active again.
            conn.exec(
                R"(insert into capability_attachment
                       (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
                   select h.workspace_id, $2, $3, 'project', h.id from home_projects h where h.id = $1
                   on conflict (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
                   do update set state = 'active')",
                {db::param(id), db::param(kind), db::param(ref)});
        }
    });
}

std::unordered_map<KindRef, std::string, KindRefHash> states_for_scope(const db::Pool& pool,
                                                                       const std::string& workspace_id,
                                                                       const Anchor& anchor) {
    db::Result result = pool.acquire()->exec(
        R"(select capability_kind, capability_ref, state from capability_attachment
           where workspace_id = $1 and scope_kind = $2 and scope_id is not distinct from $3::uuid)",
        {db::param(workspace_id), db::param(scope_kind_text(anchor.kind)), scope_id_param(anchor)});
    std::unordered_map<KindRef, std::string, KindRefHash> states;
    // Where a scope holds several rows for one key, the last one read decides the state; the query
    // sets no order.
    for (int row = 0; row < result.rows(); ++row)
        states[KindRef{result.text(row, 0), result.text(row, 1)}] = result.text(row, 2);
    return states;
}

// Works out both differences between folder and table. With folders {a, b} and rows {b, c, c}, a
// is attached, c is deleted and b is left untouched. The statements run one by one, outside a
// transaction.
void reconcile_skills(const db::Pool& pool, const std::string& workspace_id, const fs::path& skills_folder,
                      const Anchor& anchor) {
    const std::set<std::string> on_disk = skill_names_on_disk(skills_folder);
    db::Result rows = pool.acquire()->exec(
        R"(select capability_ref from capability_attachment
           where workspace_id = $1 and capability_kind = 'skill' and scope_kind = $2
             and scope_id is not distinct from $3::uuid)",
        {db::param(workspace_id), db::param(scope_kind_text(anchor.kind)), scope_id_param(anchor)});
    // May contain a name more than once, as person and workspace rows can repeat; the set below
    // serves the membership test.
    std::vector<std::string> in_table =
        db::map_rows(rows, [](const db::Result& result, int row) { return result.text(row, 0); });
    const std::set<std::string> known(in_table.begin(), in_table.end());

    for (const std::string& name : on_disk)
        if (!known.contains(name)) attach(pool, workspace_id, "skill", name, anchor);
    std::set<std::string> deleted;
    for (const std::string& name : in_table) {
        // insert() reports false for a name already handled. One delete removes every row of that
        // name in the scope, so a repeat would be a wasted statement.
        if (on_disk.contains(name) || !deleted.insert(name).second) continue;
        pool.acquire()->exec(
            R"(delete from capability_attachment
               where workspace_id = $1 and capability_kind = 'skill' and capability_ref = $2
                 and scope_kind = $3 and scope_id is not distinct from $4::uuid)",
            {db::param(workspace_id), db::param(name), db::param(scope_kind_text(anchor.kind)),
             scope_id_param(anchor)});
    }
}

// Pending and denied rows count too, so true doesn't mean that refs_for would return the
// capability.
bool has_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref) {
    db::Result result = pool.acquire()->exec(
        R"(select count(*) from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and capability_ref = $3
             and scope_kind = 'person' and scope_id is null)",
        {db::param(workspace_id), db::param(kind), db::param(ref)});
    return result.int64(0, 0) > 0;
}

void set_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref, bool on) {
    if (on) {
        attach(pool, workspace_id, kind, ref, Anchor::person());
        return;
    }
    pool.acquire()->exec(
        R"(delete from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and capability_ref = $3
             and scope_kind = 'person' and scope_id is null)",
        {db::param(workspace_id), db::param(kind), db::param(ref)});
}

// Folds the anchors into flags, one project id and a list of team ids, then asks for everything in
// a single query. A capability active at two of the anchors is returned once per row, so callers
// that need unique refs must remove duplicates themselves.
std::vector<std::string> refs_for(const db::Pool& pool, const std::string& workspace_id,
                                  const std::string& kind, const std::vector<Anchor>& anchors) {
    bool person = false;
    bool workspace = false;
    std::optional<std::string> project;
    bool project_seen = false;
    std::vector<std::string> teams;
    for (const Anchor& anchor : anchors) {
        switch (anchor.kind) {
            case ScopeKind::Person:
                person = true;
                break;
            case ScopeKind::Workspace:
                workspace = true;
                break;
            case ScopeKind::Project:
                // The first project anchor settles the matter even if it has no id; later project
                // anchors are ignored.
                if (!project_seen) project = anchor.scope_id;
                project_seen = true;
                break;
            case ScopeKind::Team:
                if (anchor.scope_id) teams.push_back(*anchor.scope_id);
                break;
        }
    }
    // With nothing to look up, the database isn't asked. A project or team anchor without an id
    // counts as nothing.
    if (!person && !workspace && !project && teams.empty()) return {};
    // The statement stays the same for any mix of anchors: a false flag, a null project or an
    // empty team array switches its branch off.
    db::Result result = pool.acquire()->exec(
        R"(select capability_ref from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and state = 'active'
             and (($3 and scope_kind = 'person' and scope_id is null)
               or ($4 and scope_kind = 'workspace' and scope_id is null)
               or ($5::uuid is not null and scope_kind = 'project' and scope_id = $5::uuid)
               or (scope_kind = 'team' and scope_id = any($6::uuid[]))))",
        {db::param(workspace_id), db::param(kind), db::param(person), db::param(workspace),
         project ? db::param(*project) : db::Param{}, db::text_array_param(teams)});
    return db::first_column_texts(result);
}

std::vector<std::string> plugin_ids_for(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    return uuids_only(refs_for(pool, workspace_id, "plugin", anchors));
}

std::vector<std::string> plugin_member_refs(const db::Pool& pool, const std::string& workspace_id,
                                            const std::vector<Anchor>& anchors,
                                            const std::string& member_kind) {
    const std::vector<std::string> ids = plugin_ids_for(pool, workspace_id, anchors);
    // Covers both no attached plugins and refs that were all dropped for not being UUIDs.
    if (ids.empty()) return {};
    // A plugin attached at several anchors still matches its member rows once, but two plugins
    // with the same member return it twice.
    db::Result result = pool.acquire()->exec(
        R"(select member_ref from plugin_member where plugin_id = any($1::uuid[]) and member_kind = $2)",
        {db::text_array_param(ids), db::param(member_kind)});
    return db::first_column_texts(result);
}

std::vector<std::string> mcp_server_ids(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    std::vector<std::string> refs = refs_for(pool, workspace_id, "mcp", anchors);
    // Plugin members can name a server that is also attached directly, so the merged list may hold
    // duplicates until the end of this function.
    const std::vector<std::string> members = plugin_member_refs(pool, workspace_id, anchors, "mcp");
    refs.insert(refs.end(), members.begin(), members.end());
    // Refs compare as canonical lower-case text, so the text order is the UUID order.
    std::vector<std::string> ids;
    // Bringing ids to one spelling first lets "AB…" and "ab…" for the same server compare as equal
    // below.
    for (const std::string& ref : uuids_only(refs)) ids.push_back(json::read<json::Uuid>(ref).text);
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbouring repeats, so it relies on the sort just before. Direct
    // refs [b, a] plus member [b] become [a, b, b], then [a, b].
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace pelko::capabilities
