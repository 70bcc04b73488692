/*
 * Gives the agent two native tools: one lists what it could ask for, the other puts a suggestion
 * before the human. Each route pairs a descriptor with a typed body whose arguments come from the
 * matching read function. Both bodies turn the session's scope into the same anchor, so a state
 * recorded by a suggestion is found again by a later search from that scope. The search gathers
 * apps, MCP servers and plugins, overlays their states, and then appends the skills, which take a
 * path of their own. The only data held here between calls is the two cached argument schemas.
 */
#include "capabilities/catalog_tools.hpp"

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"
#include "integrations/composio.hpp"
#include "mcp/mcp.hpp"
#include "tools/tool_params.hpp"
#include "util/record.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_native {

namespace {

// One entry of the catalog as the agent sees it.
struct CatalogItem {
    // Either "app", "mcp", "plugin" or "skill"; for the first three, kind and ref together are the
    // key under which a state is looked up.
    std::string kind;
    // Identifies the item within its kind: an app's slug, the id of an MCP server or plugin, or a
    // skill's dir.
    std::string ref;
    std::string name;
    std::string description;
    // Being last and having a default, it lets make fill in just the four texts; the caller
    // changes it when the scope has a row for the item.
    std::string state = "available";

    static CatalogItem make(std::string kind, std::string ref, std::string name, std::string description) {
        return CatalogItem{std::move(kind), std::move(ref), std::move(name), std::move(description)};
    }

    // A plain substring test of the lower-cased needle on the name, the description, the ref.
    bool matches(const std::string& needle) const {
        // The needle must already be lower-cased, since only the item's side is folded here: "git"
        // finds "GitHub", but "Git" would find nothing. The texts are searched one by one, so a
        // match cannot run from the name into the description.
        for (const std::string* text : {&name, &description, &ref}) {
            if (unicode::to_lower(*text).find(needle) != std::string::npos) return true;
        }
        return false;
    }

    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &CatalogItem::kind),   record::field("ref", &CatalogItem::ref),
        record::field("name", &CatalogItem::name),   record::field("description", &CatalogItem::description),
        record::field("state", &CatalogItem::state),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct CatalogSearch {
    // An absent query and an empty one both end as an empty needle, which lets every item through.
    std::optional<std::string> query;

    static CatalogSearch read(const json::Json& arguments) {
        return {params::Reader(arguments).nullable<std::string>("query")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // Built by the first call and shared by later ones; the language makes this initialisation
        // happen once even when threads race for it.
        static const auto cached = shared_schema(
            SchemaRecord{"CatalogSearch",
                         std::nullopt,
                         {nullable_text("query",
                                        "Substring matched (case-insensitive) against each item's "
                                        "name/description/ref. Empty or\nomitted = the whole catalog.")},
                         {}});
        return cached;
    }
};

// read insists that all three texts are present, but their content is judged later, in
// suggest_body.
struct SuggestCapability {
    std::string kind;
    std::string ref;
    std::string rationale;

    static SuggestCapability read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        return {reader.required<std::string>("kind"), reader.required<std::string>("ref"),
                reader.required<std::string>("rationale")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "SuggestCapability",
            std::nullopt,
            {required_text("kind",
                           "One of: \"app\" (a Composio connector), \"mcp\" (a workspace MCP server), "
                           "\"plugin\" (a bundle)."),
             required_text(
                 "ref",
                 "The capability's ref from catalog_search: an app slug, an mcp server id, or a plugin id."),
             required_text(
                 "rationale",
                 "One sentence: why you need it for the current task (shown to the human on the card).")},
            {}});
        return cached;
    }
};

// Search and suggestion must both go through this. With different anchors, a capability just
// suggested would still be listed as "available".
capabilities::Anchor anchor_of(const SessionScope& scope) {
    if (scope.home_project_id) return capabilities::Anchor::project(*scope.home_project_id);
    return capabilities::Anchor::person();
}

// Every app of the cloud's catalog, connected or not; without the cloud the catalog simply has
// no apps.
std::vector<CatalogItem> app_items() {
    std::vector<CatalogItem> items;
    try {
        for (const composio::CatalogApp& app : composio::catalog()) {
            items.push_back(CatalogItem::make("app", app.slug, app.name, app.description.value_or("")));
        }
    } catch (const std::exception&) {
        // Drops the apps gathered before the exception, so the caller gets the whole app list or
        // none of it.
        items.clear();
    }
    return items;
}

json::OrderedJson catalog_body(const PelkoTools& tools, const ToolCall& call, const CatalogSearch& args) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    // Lowered once for the whole run, as matches expects it.
    const std::string needle = args.query ? unicode::to_lower(*args.query) : "";

    std::vector<CatalogItem> items = app_items();
    for (const mcp::McpServerView& server : mcp::list(tools.pool, session.workspace_id)) {
        // A disabled server is left out entirely. The empty description means a query can find a
        // server only by its name or id.
        if (server.enabled) items.push_back(CatalogItem::make("mcp", server.id, server.name, ""));
    }
    for (const plugins::PluginView& plugin : plugins::list_plugins(tools.pool, session.workspace_id)) {
        items.push_back(CatalogItem::make("plugin", plugin.id, plugin.name, plugin.description));
    }
    // Fetched once for the whole scope, so each item below costs a map lookup and not a query of
    // its own.
    const auto states = capabilities::states_for_scope(tools.pool, session.workspace_id, anchor_of(scope));

    json::OrderedJson answer = json::OrderedJson::array();
    for (CatalogItem& item : items) {
        if (!needle.empty() && !item.matches(needle)) continue;
        const auto state = states.find(capabilities::KindRef{item.kind, item.ref});
        // An item without a row keeps "available".
        if (state != states.end()) item.state = state->second;
        answer.push_back(item.to_json());
    }

    // The listing also brings the skill attachments in line with the skill folders on disk.
    const skills::SkillScopesView listing = skills::list_skill_scopes(tools.pool, session.workspace_id);
    // Stays null when the home project is not in the listing; the answer then has no skills,
    // rather than the personal ones. It points into listing, which has to outlive the loop below.
    const std::vector<skills::SkillView>* skills = nullptr;
    if (scope.home_project_id) {
        for (const skills::ProjectSkillsView& project : listing.projects) {
            if (project.project_id == *scope.home_project_id) skills = &project.skills;
        }
    } else {
        skills = &listing.personal;
    }
    if (skills) {
        for (const skills::SkillView& skill : *skills) {
            CatalogItem item = CatalogItem::make("skill", skill.dir, skill.name, skill.description);
            // Being listed for the scope is what makes a skill active, so the states map is not
            // asked.
            item.state = "active";
            if (needle.empty() || item.matches(needle)) answer.push_back(item.to_json());
        }
    }
    return answer;
}

json::OrderedJson suggest_body(const PelkoTools& tools, const ToolCall& call, const SuggestCapability& args) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    // Compared exactly, before anything is stored: "skill" is refused, and so is " app" with its
    // leading blank.
    if (args.kind != "app" && args.kind != "mcp" && args.kind != "plugin") {
        throw ToolFailure(ToolError{INVALID_PARAMS,
                                    "kind must be app, mcp or plugin (you write your own skills directly)"});
    }
    // Trimmed so that " github " is stored under the same ref the catalog lists; a ref of nothing
    // but blanks becomes empty and is refused.
    const std::string ref(unicode::trim_white_space(args.ref));
    if (ref.empty()) {
        throw ToolFailure(ToolError{INVALID_PARAMS, "ref must not be empty (use a ref from catalog_search)"});
    }
    const std::string rationale(unicode::trim_white_space(args.rationale));
    // When the scope already has a row, its present state comes back, so "ok" may stand beside
    // "denied" or "active" as well as "pending".
    const std::string state =
        capabilities::suggest(tools.pool, session.workspace_id, args.kind, ref, anchor_of(scope), rationale);
    // Sent after the suggestion is stored, so a listener that reads again finds it.
    emit_quietly(tools, "capabilities://changed");
    json::OrderedJson answer = json::OrderedJson::object();
    answer["ok"] = true;
    answer["state"] = state;
    return answer;
}

// The state names in the description are those catalog_body puts out; renaming one means changing
// this text too.
Route catalog_search_route() {
    return Route{
        ToolDescriptor{"catalog_search",
                       "Browse the catalog of tools you could ask for in THIS project: connectors (apps), "
                       "MCP servers, plugins (bundles) and skills. Read-only — names/descriptions only, no "
                       "credentials. Each item carries its state for your scope: \"active\" (you already "
                       "have it), \"pending\" (already suggested), \"denied\" (already declined), or "
                       "\"available\". Use it before suggest_capability so you don't re-ask for something "
                       "you already have. `query` is an optional case-insensitive substring filter.",
                       CatalogSearch::schema(), true},
        typed_blocking<CatalogSearch>(catalog_body)};
}

Route suggest_capability_route() {
    return Route{
        ToolDescriptor{"suggest_capability",
                       "Ask the human to add a tool to THIS project — a connector (app), MCP server or "
                       "plugin you found via catalog_search. Non-blocking: it drops a suggestion card the "
                       "human accepts or dismisses later — you do NOT wait, keep working with what you have. "
                       "Skills are NOT suggested here (just write your own skill file). Don't suggest "
                       "something already active/pending/denied (check catalog_search first).",
                       SuggestCapability::schema(), false},
        typed_blocking<SuggestCapability>(suggest_body)};
}

}  // namespace
}  // namespace pelko::mcp_native

namespace pelko::capabilities {

// Shares its name with the mcp_native function it calls, hence the qualifier. The routes are built
// inside the callback, when a router is at hand.
void register_tools() {
    mcp_native::register_tools([](mcp_native::ToolRouter& router) {
        router.add(mcp_native::catalog_search_route());
        router.add(mcp_native::suggest_capability_route());
    });
}

}  // namespace pelko::capabilities
