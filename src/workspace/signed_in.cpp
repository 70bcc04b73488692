#include "workspace/signed_in.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "identity/auth.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::workspace {

namespace {

// The arguments that name a row by its id, whatever the command. The generic "id" is among them:
// a UUID names one row of one table, so whichever row has it says whose it is; the ids that
// name no row here (a cloud task's, a message attachment's, a mail thread's) pass.
constexpr std::array<std::string_view, 25> ID_ARGUMENTS = {
    "workspaceId", "organizationId", "projectId",      "wikiProjectId",  "fromProjectId",
    "toProjectId", "homeProjectId",  "homeProjectIds", "spaceProjectId", "agentHomeProjectId",
    "ownerId",     "channelId",      "messageId",      "rootMessageId",  "itemRef",
    "threadId",    "threadIds",      "pluginId",       "mcpServerId",    "sectionId",
    "sessionId",   "eventId",        "outboxId",       "viewId",         "id",
};

// The ids a command takes inside an object argument: an event's calendar in its input or patch.
struct NestedArgument {
    std::string_view object;
    std::string_view argument;
};
constexpr std::array<NestedArgument, 2> NESTED_ID_ARGUMENTS = {{
    {"input", "calendarId"},
    {"patch", "calendarId"},
}};

// The argument that names a Google account by its address, whose organisation is the one it was
// connected for.
constexpr std::string_view ACCOUNT_ARGUMENT = "accountEmail";

// The arguments a command already resolves within the workspace of another argument the guard
// holds to the signed-in organisation, or within the signed-in organisation itself: each keeps
// its own refusal ("no project with id or folder name … in this workspace", "home project does
// not belong to this workspace", "workspace … does not belong to the signed-in organization").
struct CommandArgument {
    std::string_view command;
    std::string_view argument;
};
constexpr std::array<CommandArgument, 5> CHECKED_BY_COMMAND = {{
    {"add_home_context", "projectId"},
    {"bring_home_context", "projectId"},
    {"skill_slash_commands", "homeProjectId"},
    {"reconcile_spaces", "workspaceId"},
    {"reconcile_spaces", "wikiProjectId"},
}};

bool checked_by_command(std::string_view command, std::string_view argument) {
    return std::any_of(
        CHECKED_BY_COMMAND.begin(), CHECKED_BY_COMMAND.end(),
        [&](const CommandArgument& entry) { return entry.command == command && entry.argument == argument; });
}

// The organisation (the identity provider's id) of the rows whose ids are in $1 (UUIDs) or, for
// agent threads, $2 (any text), with the id as it matched, what kind of row has it and the rank of
// that kind (the first kind that has an id names it). A local row takes the organisation of the
// workspace it lies in; a row of the cloud's caches (a project channel, a direct conversation and
// their messages) the organisation it was cached for, where none or '' stands for a session scoped
// to none. A channel the cache no longer has is still known by the home project bound to it.
constexpr std::string_view ORGANIZATIONS_OF = R"(
select owner.workos_org_id, owner.kind, owner.id, owner.rank
from (
    select o.workos_org_id, local.kind, local.id, local.rank
    from (
        select organization_id, 'workspace', id::text, 1 from workspaces where id = any($1::uuid[])
        union all
        select w.organization_id, 'project', p.id::text, 2 from projects p join workspaces w on w.id = p.workspace_id
         where p.id = any($1::uuid[])
        union all
        select w.organization_id, 'home project', hp.id::text, 3 from home_projects hp
          join workspaces w on w.id = hp.workspace_id where hp.id = any($1::uuid[])
        union all
        select w.organization_id, 'channel', c.id::text, 4 from channels c
          join home_projects hp on hp.id = c.home_project_id
          join workspaces w on w.id = hp.workspace_id where c.id = any($1::uuid[])
        union all
        select w.organization_id, 'channel', hp.channel_id::text, 5 from home_projects hp
          join workspaces w on w.id = hp.workspace_id
         where hp.channel_id = any($1::uuid[])
           and not exists (select 1 from channel_cache cc where cc.id = hp.channel_id)
        union all
        select w.organization_id, 'message', m.id::text, 6 from messages m join channels c on c.id = m.channel_id
          join home_projects hp on hp.id = c.home_project_id join workspaces w on w.id = hp.workspace_id
         where m.id = any($1::uuid[])
        union all
        select id, 'organization', id::text, 7 from organizations where id = any($1::uuid[])
        union all
        select w.organization_id, 'thread', t.id, 8 from agent_threads t
          left join home_projects hp on hp.id = t.home_project_id
          left join projects p on p.id = t.project_id
          join workspaces w on w.id = coalesce(t.workspace_id, hp.workspace_id, p.workspace_id)
         where t.id = any($2::text[])
        union all
        select w.organization_id, 'plugin', x.id::text, 9 from plugin x join workspaces w on w.id = x.workspace_id
         where x.id = any($1::uuid[])
        union all
        select w.organization_id, 'tool server', x.id::text, 10 from mcp_servers x
          join workspaces w on w.id = x.workspace_id where x.id = any($1::uuid[])
        union all
        select w.organization_id, 'suggestion', x.id::text, 11 from capability_attachment x
          join workspaces w on w.id = x.workspace_id where x.id = any($1::uuid[])
        union all
        select w.organization_id, 'section', x.id::text, 12 from home_sections x
          join workspaces w on w.id = x.workspace_id where x.id = any($1::uuid[])
        union all
        select w.organization_id, 'section', x.id::text, 13 from sections x join projects p on p.id = x.project_id
          join workspaces w on w.id = p.workspace_id where x.id = any($1::uuid[])
        union all
        select w.organization_id, 'meeting session', x.id::text, 14 from meeting_sessions x
          join projects p on p.id = x.project_id
          join workspaces w on w.id = p.workspace_id where x.id = any($1::uuid[])
        union all
        select organization_id, 'calendar', id::text, 15 from calendars where id = any($1::uuid[])
        union all
        select c.organization_id, 'event', x.id::text, 16 from events x join calendars c on c.id = x.calendar_id
         where x.id = any($1::uuid[])
        union all
        select g.organization_id, 'outbox entry', x.id::text, 17 from email_outbox x
          join google_accounts g on g.email = x.account_email where x.id = any($1::uuid[])
        union all
        select g.organization_id, 'mail view', x.id::text, 18 from email_views x
          join google_accounts g on g.email = x.account_email where x.id = any($1::uuid[])
    ) as local (organization_id, kind, id, rank)
    left join organizations o on o.id = local.organization_id
    union all
    select org_id, 'channel', id::text, 19 from channel_cache where id = any($1::uuid[])
    union all
    select nullif(org_id, ''), 'channel', id::text, 20 from dm_channels where id = any($1::uuid[])
    union all
    select c.org_id, 'message', m.id::text, 21 from channel_messages_cache m
      join channel_cache c on c.id = m.channel_id where m.id = any($1::uuid[])
    union all
    select nullif(org_id, ''), 'message', id::text, 22 from dm_messages where id = any($1::uuid[])
) as owner (workos_org_id, kind, id, rank)
order by owner.rank)";

// The owner of each of `ids` a row has, keyed by the id as given: every spelling of a UUID that
// some command reads as one (any letter case, braces, a URN, no hyphens) names the row of its
// canonical form, and an agent thread is named by its id's own text.
std::map<std::string, RowOrganization> organizations_of(const db::Pool& pool,
                                                        const std::vector<std::string>& ids) {
    std::vector<std::string> canonical;
    std::multimap<std::string, std::string> given_of;
    for (const std::string& id : ids) {
        if (std::optional<std::string> parsed = uuid::parse(id)) {
            canonical.push_back(*parsed);
            given_of.emplace(*parsed, id);
        }
        given_of.emplace(id, id);
    }
    db::Result rows =
        pool.acquire()->exec(ORGANIZATIONS_OF, {db::text_array_param(canonical), db::text_array_param(ids)});
    std::map<std::string, RowOrganization> owners;
    for (int row = 0; row < rows.rows(); ++row) {
        const auto [from, to] = given_of.equal_range(rows.text(row, 2));
        for (auto it = from; it != to; ++it)
            owners.emplace(it->second, RowOrganization{rows.get(row, 0), rows.text(row, 1)});
    }
    return owners;
}

// What the lookup of the kind of row says of an id no row of it has, word for word, those of the
// areas above this one included ("MCP server not found: {id}", "plugin {id} not found",
// "suggestion not found: {id}").
std::string not_found_of(std::string_view kind, std::string_view id) {
    const std::string text(id);
    if (kind == "workspace") return workspace_not_found(id);
    if (kind == "project") return project_not_found(id);
    if (kind == "home project") return home_project_not_found(id);
    if (kind == "channel") return channel_not_found(id);
    if (kind == "organization") return organization_not_found(id);
    if (kind == "message") return "message not found: " + text;
    if (kind == "plugin") return "plugin " + text + " not found";
    if (kind == "tool server") return "MCP server not found: " + text;
    if (kind == "suggestion") return "suggestion not found: " + text;
    if (kind == "section") return "section not found: " + text;
    if (kind == "meeting session") return "Meeting session not found";
    if (kind == "calendar") return "calendar not found";
    if (kind == "event") return "event not found";
    if (kind == "outbox entry") return "outbox entry not found: " + text;
    if (kind == "mail view") return "view not found";
    return thread_not_found(id);
}

// The ids a value holds: a text or the texts of a list.
void collect_ids(const json::Json& value, std::vector<std::string>& ids) {
    if (value.is_string()) {
        ids.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const json::Json& item : value)
            if (item.is_string()) ids.push_back(item.get<std::string>());
    }
}

}  // namespace

RowOrganization existing_organization_of(const db::Pool& pool, const std::string& id,
                                         std::string (*not_found)(std::string_view)) {
    std::optional<RowOrganization> found = organization_of(pool, id);
    if (!found) throw Error(not_found(id));
    return *found;
}

std::optional<RowOrganization> organization_of(const db::Pool& pool, const std::string& id) {
    std::map<std::string, RowOrganization> owners = organizations_of(pool, {id});
    const auto found = owners.find(id);
    if (found == owners.end()) return std::nullopt;
    return std::move(found->second);
}

std::map<std::string, cloud::IdOwner> id_owners(const db::Pool& pool, const std::vector<std::string>& ids) {
    std::map<std::string, cloud::IdOwner> owners;
    for (auto& [id, owner] : organizations_of(pool, ids))
        owners.emplace(id, cloud::IdOwner{std::move(owner.workos_org_id), not_found_of(owner.kind, id)});
    return owners;
}

std::function<std::optional<std::string>()> organization_of_row(db::Pool pool, std::string id,
                                                                std::string (*not_found)(std::string_view)) {
    return [pool = std::move(pool), id = std::move(id), not_found] {
        return existing_organization_of(pool, id, not_found).workos_org_id;
    };
}

namespace {

// Whether the signed-in session may reach a row of the organisation `owner` (the identity
// provider's id). Signed out, no organisation is active and none is held apart from another:
// every local row is the user's own, and no cloud request can go out with an organisation's
// session. An unreadable session reaches none.
bool reached_by_session(const std::optional<std::string>& owner) {
    auth::SessionOrg session;
    try {
        session = auth::session_org();
    } catch (const std::exception&) {
        return false;
    }
    return !session.signed_in || owner == session.org_id;
}

}  // namespace

RowWork::RowWork(const db::Pool& pool, const std::string& id) {
    try {
        row_ = organization_of(pool, id);
        if (!row_) return;
        // Work done for one organisation reaches none of another's rows.
        if (const cloud::OrgOf org_of = cloud::acting_for(); org_of && org_of() != row_->workos_org_id)
            return;
    } catch (const std::exception&) {
        failed_ = true;
        return;
    }
    if (!reached_by_session(row_->workos_org_id)) return;
    acting_.emplace([org = row_->workos_org_id] { return org; });
}

void require_reached(const db::Pool& pool, const std::string& id) {
    if (!RowWork(pool, id).apart()) return;
    const std::optional<RowOrganization> owner = organization_of(pool, id);
    // Work of the row's own organisation (an agent session's) lacks only that organisation's
    // session: the signed-in one is another's. An organisation that cannot be read is none the row's.
    bool own = false;
    try {
        const cloud::OrgOf org_of = cloud::acting_for();
        own = org_of && owner && org_of() == owner->workos_org_id;
    } catch (const std::exception&) {
        own = false;
    }
    if (own) throw Error(std::string(cloud::OTHER_ORG));
    throw Error(not_found_of(owner ? owner->kind : "thread", id));
}

void require_signed_in(const db::Pool& pool, const std::string& id) {
    const std::optional<RowOrganization> owner = organization_of(pool, id);
    if (owner && !reached_by_session(owner->workos_org_id)) throw Error(not_found_of(owner->kind, id));
}

void require_signed_in_account(const db::Pool& pool, const std::string& email) {
    db::Result row = pool.acquire()->exec(
        "select o.workos_org_id from google_accounts g left join organizations o on o.id = g.organization_id "
        "where g.email = $1",
        {db::param(email)});
    if (row.rows() > 0 && !reached_by_session(row.get(0, 0)))
        throw Error("Google account not connected: " + email);
}

namespace {

// The owner of each of `ids` that has one, looked up in one statement: a lookup per id cost a
// call naming thousands of mail threads as many statements, each planned afresh, before the
// command ran.
std::map<std::string, RowOrganization> owners_of(const db::Pool& pool, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    std::vector<std::string> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return organizations_of(pool, distinct);
}

// Throws for the first of `ids` whose owner is another organisation than the first owner's.
void require_one_owner(const std::map<std::string, RowOrganization>& owners,
                       const std::vector<std::string>& ids) {
    const RowOrganization* first = nullptr;
    for (const std::string& id : ids) {
        const auto owner = owners.find(id);
        if (owner == owners.end()) continue;
        if (first == nullptr) {
            first = &owner->second;
        } else if (owner->second.workos_org_id != first->workos_org_id) {
            throw Error(not_found_of(owner->second.kind, id));
        }
    }
}

}  // namespace

void require_one_organization(const db::Pool& pool, const std::vector<std::string>& ids) {
    require_one_owner(owners_of(pool, ids), ids);
}

void require_signed_in_arguments(const ipc::Call& call) {
    const auto* args = std::get_if<nlohmann::json>(&call.payload());
    if (args == nullptr || !args->is_object()) return;
    const std::shared_ptr<AppState> state = call.app().try_state<AppState>();
    if (!state) return;
    std::vector<std::string> ids;
    for (std::string_view name : ID_ARGUMENTS) {
        if (checked_by_command(call.command(), name)) continue;
        const auto found = args->find(std::string(name));
        if (found != args->end()) collect_ids(*found, ids);
    }
    for (const NestedArgument& nested : NESTED_ID_ARGUMENTS) {
        const auto object = args->find(std::string(nested.object));
        if (object == args->end() || !object->is_object()) continue;
        const auto found = object->find(std::string(nested.argument));
        if (found != object->end()) collect_ids(*found, ids);
    }
    // The owners are looked up once, for both checks.
    const std::map<std::string, RowOrganization> owners = owners_of(state->pool, ids);
    for (const std::string& id : ids) {
        const auto owner = owners.find(id);
        if (owner != owners.end() && !reached_by_session(owner->second.workos_org_id))
            throw Error(not_found_of(owner->second.kind, id));
    }
    // Signed out every organisation's rows are reached, but one call never links two of them.
    require_one_owner(owners, ids);
    const auto account = args->find(std::string(ACCOUNT_ARGUMENT));
    if (account != args->end() && account->is_string())
        require_signed_in_account(state->pool, account->get<std::string>());
}

}  // namespace pelko::workspace
