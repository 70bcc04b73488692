#include "capabilities/grants.hpp"
#include "capability_table/capabilities.hpp"
#include "core/record_row.hpp"
#include "integrations/composio.hpp"
#include "util/error.hpp"

namespace pelko::capabilities {

namespace {

db::Param scope_param(const Anchor& anchor) {
    return anchor.scope_id ? db::param(*anchor.scope_id) : db::Param{};
}

// The name of the plugin or server a suggestion names; the ref itself otherwise.
std::string label_of(const db::Pool& pool, const std::string& kind, const std::string& ref) {
    if (!json::is_hyphenated_uuid(ref) || (kind != "plugin" && kind != "mcp")) return ref;
    try {
        db::Result found =
            pool.acquire()->exec(kind == "plugin" ? R"(select name from plugin where id = $1)"
                                                  : R"(select name from mcp_servers where id = $1)",
                                 {db::param(ref)});
        if (found.rows() > 0) return found.text(0, 0);
    } catch (const std::exception&) {
        // A card with the raw ref beats no list at all.
    }
    return ref;
}

}  // namespace

std::string suggest(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                    const std::string& ref, const Anchor& anchor, const std::string& rationale) {
    db::Result existing = pool.acquire()->exec(
        R"(select state from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and capability_ref = $3 and scope_kind = $4
             and scope_id is not distinct from $5::uuid)",
        {db::param(workspace_id), db::param(kind), db::param(ref), db::param(scope_kind_text(anchor.kind)),
         scope_param(anchor)});
    if (existing.rows() > 0) return existing.text(0, 0);
    pool.acquire()->exec(
        R"(insert into capability_attachment
               (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state, source, rationale)
           values ($1, $2, $3, $4, $5, 'pending', 'agent', $6)
           on conflict do nothing)",
        {db::param(workspace_id), db::param(kind), db::param(ref), db::param(scope_kind_text(anchor.kind)),
         scope_param(anchor), db::param(rationale)});
    return "pending";
}

std::vector<Suggestion> list_suggestions(const db::Pool& pool, const std::optional<std::string>& workspace_id,
                                         const std::optional<std::string>& home_project_id) {
    db::Result rows = pool.acquire()->exec(
        R"(select id, capability_kind, capability_ref, rationale from capability_attachment
           where scope_kind = $1 and scope_id is not distinct from $2::uuid
             and ($3::uuid is null or workspace_id = $3::uuid)
             and state = 'pending' and source = 'agent'
           order by created_at)",
        {db::param(home_project_id ? "project" : "person"), home_project_id, workspace_id});
    std::vector<Suggestion> cards = record::read_rows<Suggestion>(rows);
    // The label is what the capability is called now, not a stored column.
    for (Suggestion& card : cards) card.label = label_of(pool, card.kind, card.ref);
    return cards;
}

std::optional<KindRef> accept_suggestion(const db::Pool& pool, const std::string& id) {
    db::Result changed = pool.acquire()->exec(
        R"(update capability_attachment set state = 'active' where id = $1 and state = 'pending'
           returning capability_kind, capability_ref)",
        {db::param(id)});
    if (changed.rows() == 0) return std::nullopt;
    return KindRef{changed.text(0, 0), changed.text(0, 1)};
}

std::optional<std::string> accept(const db::Pool& pool, const std::string& id) {
    const std::optional<KindRef> accepted = accept_suggestion(pool, id);
    if (!accepted || accepted->kind != "app") return std::nullopt;
    const std::string& slug = accepted->ref;
    try {
        for (const composio::ConnectionView& connection : composio::connections())
            if (connection.toolkit == slug) return std::nullopt;
    } catch (const std::exception&) {
        // Not knowing the connections counts as having none: the connect flow asks again.
    }
    try {
        const composio::ConnectInfo info = composio::connect_info(slug);
        if (info.mode == "credential") return slug;
        if (info.mode == "oauth") {
            if (!info.fields.empty()) return slug;
            composio::connect(slug, std::nullopt, {});
        }
    } catch (const std::exception&) {
        // The card was claimed first so that two accepts never connect twice; a connect step
        // that failed gives it back, to be accepted again.
        pool.acquire()->exec(
            R"(update capability_attachment set state = 'pending' where id = $1 and state = 'active')",
            {db::param(id)});
        throw;
    }
    return std::nullopt;
}

void dismiss(const db::Pool& pool, const std::string& id) {
    // Only a pending row is denied; one already active or denied stays as it is, as a stale card
    // may still show it, while an id no row has at all is named as missing.
    db::Result found = pool.acquire()->exec(
        R"(with target as (select id from capability_attachment where id = $1),
                denied as (update capability_attachment set state = 'denied'
                           where id = $1 and state = 'pending')
           select id from target)",
        {db::param(id)});
    if (found.rows() == 0) throw Error("suggestion not found: " + id);
}

}  // namespace pelko::capabilities
