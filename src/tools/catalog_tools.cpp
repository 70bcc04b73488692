/*
 * Builds the tools with which the agent browses the capability catalog, suggests an addition to
 * it, and looks up external app tools and Composio events. Each route pairs a descriptor with a
 * handler body, and an argument struct serves both sides: its `schema` is what the agent is shown,
 * its `read` is what parses the call. The catalog and suggestion bodies derive their anchor from
 * the session scope in the same way, so suggestions are filed under the anchor whose states a
 * search reads. The `kind` and `ref` of a catalog entry are the values a suggestion passes back.
 */
#include "capabilities/capabilities.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "home/myspace_apps.hpp"
#include "integrations/composio.hpp"
#include "mcp/mcp.hpp"
#include "templates/tasks.hpp"
#include "tools/project_tools.hpp"
#include "tools/tool_params.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_native {

namespace {

// One entry of the catalog as the agent sees it.
struct CatalogItem {
    // "app", "mcp", "plugin" or "skill". Together with `ref` it forms the key for the state lookup
    // in `catalog_body`, so its spelling matters beyond display.
    std::string kind;
    // What identifies the item within its kind: an app's slug, the id of an MCP server or plugin,
    // or a skill's `dir`.
    std::string ref;
    std::string name;
    std::string description;
    // Stays "available" when the scope has no recorded state for the item.
    std::string state = "available";

    // Sets four of the five fields; `state` keeps its default until the caller overwrites it.
    static CatalogItem make(std::string kind, std::string ref, std::string name, std::string description) {
        return CatalogItem{std::move(kind), std::move(ref), std::move(name), std::move(description)};
    }

    // A plain substring test of the lower-cased needle on the name, the description, the ref.
    bool matches(const std::string& needle) const {
        // Only the text is lowered here, so the caller must lower the needle: "git" finds
        // "GitHub", while "Git" would find nothing. Kind and state are not searched.
        for (const std::string* text : {&name, &description, &ref}) {
            if (unicode::to_lower(*text).find(needle) != std::string::npos) return true;
        }
        return false;
    }

    json::OrderedJson to_json() const {
        json::OrderedJson out = json::OrderedJson::object();
        out["kind"] = kind;
        out["ref"] = ref;
        out["name"] = name;
        out["description"] = description;
        out["state"] = state;
        return out;
    }
};

struct CatalogSearch {
    // Absent and empty both mean no filter, since `catalog_body` turns either into an empty
    // needle.
    std::optional<std::string> query;

    static CatalogSearch read(const json::Json& arguments) {
        return {params::Reader(arguments).nullable<std::string>("query")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // A function-local static, so the schema is built on the first call, safely even with
        // concurrent callers, and later calls share that object.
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

struct SuggestCapability {
    // Any string gets through `read`; `suggest_body` checks it against the accepted kinds.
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

struct ComposioToolkit {
    std::string toolkit;

    static ComposioToolkit read(const json::Json& arguments) {
        return {params::Reader(arguments).required<std::string>("toolkit")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(SchemaRecord{
            "ComposioToolkit",
            std::nullopt,
            {required_text("toolkit", "Composio toolkit slug (e.g. \"github\", \"gmail\", \"slack\").")},
            {}});
        return cached;
    }
};

struct ComposioTriggerSlug {
    std::string slug;

    static ComposioTriggerSlug read(const json::Json& arguments) {
        return {params::Reader(arguments).required<std::string>("slug")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto cached = shared_schema(
            SchemaRecord{"ComposioTriggerSlug",
                         std::nullopt,
                         {required_text("slug",
                                        "Composio trigger type slug, from `composio_trigger_types` (e.g. "
                                        "\"GITHUB_PULL_REQUEST_EVENT\").")},
                         {}});
        return cached;
    }
};

// The home project when the session has one, otherwise the person. Searching and suggesting must
// both use it, or a suggestion would be filed under one anchor and looked up under another.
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
            // A missing description becomes an empty string, so the search and the JSON need no
            // special case for it.
            items.push_back(CatalogItem::make("app", app.slug, app.name, app.description.value_or("")));
        }
    } catch (const std::exception&) {
        // A failure may come after some apps were added; clearing makes the result all or nothing,
        // and the other kinds are still listed.
        items.clear();
    }
    return items;
}

// Gathers apps, MCP servers and plugins into one list, filters it and fills in the states, then
// appends the skills, which follow rules of their own. The answer keeps that order.
json::OrderedJson catalog_body(const PelkoTools& tools, const ToolCall& call, const CatalogSearch& args) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    // Lowered once here because `matches` expects it. Without a query the needle is empty and the
    // filter is off.
    const std::string needle = args.query ? unicode::to_lower(*args.query) : "";

    std::vector<CatalogItem> items = app_items();
    for (const mcp::McpServerView& server : mcp::list(tools.pool, session.workspace_id)) {
        // Disabled servers are left out altogether. The description is empty, so a query can find
        // a server only by its name or id.
        if (server.enabled) items.push_back(CatalogItem::make("mcp", server.id, server.name, ""));
    }
    for (const plugins::PluginView& plugin : plugins::list_plugins(tools.pool, session.workspace_id)) {
        items.push_back(CatalogItem::make("plugin", plugin.id, plugin.name, plugin.description));
    }
    // Fetched once for the whole scope and then searched by kind and ref, rather than asked for
    // item by item.
    const auto states = capabilities::states_for_scope(tools.pool, session.workspace_id, anchor_of(scope));

    json::OrderedJson answer = json::OrderedJson::array();
    for (CatalogItem& item : items) {
        if (!needle.empty() && !item.matches(needle)) continue;
        // With {"app", "github"} recorded as "pending", that item is listed as "pending"; an item
        // without an entry keeps "available".
        const auto state = states.find(capabilities::KindRef{item.kind, item.ref});
        if (state != states.end()) item.state = state->second;
        answer.push_back(item.to_json());
    }

    // The listing also brings the skill attachments in line with the skill folders on disk.
    const skills::SkillScopesView listing = skills::list_skill_scopes(tools.pool, session.workspace_id);
    // Points into `listing`, which must stay alive while it is used. It remains null when the home
    // project is not among the listed projects, and then no skills are added.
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
            // Skills have no lookup in `states`: being listed for this scope is what makes one
            // "active".
            item.state = "active";
            if (needle.empty() || item.matches(needle)) answer.push_back(item.to_json());
        }
    }
    return answer;
}

json::OrderedJson suggest_body(const PelkoTools& tools, const ToolCall& call, const SuggestCapability& args) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    // The comparison is exact, so "App" is refused, and so is "skill", although `catalog_search`
    // lists items of that kind.
    if (args.kind != "app" && args.kind != "mcp" && args.kind != "plugin") {
        throw ToolFailure(ToolError{INVALID_PARAMS,
                                    "kind must be app, mcp or plugin (you write your own skills directly)"});
    }
    // Trimmed before the check, so " github " is passed on as "github" and a ref of blanks alone
    // is refused as empty.
    const std::string ref(unicode::trim_white_space(args.ref));
    if (ref.empty()) {
        throw ToolFailure(ToolError{INVALID_PARAMS, "ref must not be empty (use a ref from catalog_search)"});
    }
    const std::string rationale(unicode::trim_white_space(args.rationale));
    const std::string state =
        capabilities::suggest(tools.pool, session.workspace_id, args.kind, ref, anchor_of(scope), rationale);
    // Comes after the suggestion went through; if `suggest` throws, no change is announced.
    emit_quietly(tools, "capabilities://changed");
    json::OrderedJson answer = json::OrderedJson::object();
    answer["ok"] = true;
    // The state `suggest` reports, not a fixed "pending", so the agent is told where the
    // capability stands.
    answer["state"] = state;
    return answer;
}

// Outside a project the fallback is the workspace's id, unlike `anchor_of`, which falls back to
// the person.
json::OrderedJson external_tools_body(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    if (scope.home_project_id) return myspace::external_tools(tools.pool, "project", *scope.home_project_id);
    return myspace::external_tools(tools.pool, "workspace", session.workspace_id);
}

// Needs neither session nor scope; the unnamed parameters keep the signature shared by the bodies
// given to `typed_blocking`.
json::OrderedJson trigger_types_body(const PelkoTools&, const ToolCall&, const ComposioToolkit& args) {
    return tasks::composio_trigger_types(args.toolkit);
}

json::OrderedJson trigger_config_body(const PelkoTools&, const ToolCall&, const ComposioTriggerSlug& args) {
    return tasks::composio_trigger_config(args.slug);
}

}  // namespace

// The struct named in `typed_blocking` must be the one whose schema is in the descriptor, or the
// agent would be shown other arguments than those parsed. The states named in the text must
// likewise match what `catalog_body` puts out.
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

// The kinds offered here and in the schema must agree with the check in `suggest_body`. The body
// returns without waiting for the human's answer, as the text promises.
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

// Takes no arguments, hence the empty schema and `blocking_tool` in place of `typed_blocking` with
// an argument struct.
Route list_external_tools_route() {
    return Route{
        ToolDescriptor{"list_external_tools",
                       "The external app tools a durable app can call (Query/Mutation authoring): each "
                       "connected app's tool slugs with their input schema and a readOnly flag. A Query may "
                       "ONLY use readOnly tools (Queries auto-run on render); anything with side effects "
                       "(send/create/update/delete) must be a Mutation fired from a Button/Form action — the "
                       "user confirms it before it runs. Call this BEFORE authoring an external Query or "
                       "Mutation and use the exact slugs/schemas it returns — never invent one.",
                       empty_input_schema(), false},
        blocking_tool(external_tools_body)};
}

// First step of setting up a 'composio' task: a slug from this answer is the input of
// `composio_trigger_config`.
Route composio_trigger_types_route() {
    return Route{ToolDescriptor{"composio_trigger_types",
                                "List the Composio app events (trigger types) available for a connected "
                                "toolkit, so you can choose the right `trigger_slug` for a 'composio' task. "
                                "Returns each event's slug, name and description. Read-only.",
                                ComposioToolkit::schema(), true},
                 typed_blocking<ComposioToolkit>(trigger_types_body)};
}

// Second step, between choosing an event and `tasks_create`: its answer tells the agent which
// fields `trigger_config` must carry.
Route composio_trigger_config_route() {
    return Route{ToolDescriptor{"composio_trigger_config",
                                "Get the setup-config JSON Schema for a Composio app event — the fields its "
                                "`trigger_config` must carry (e.g. a GitHub event's owner/repo). Call this "
                                "before tasks_create so you supply every required field. Read-only.",
                                ComposioTriggerSlug::schema(), true},
                 typed_blocking<ComposioTriggerSlug>(trigger_config_body)};
}

}  // namespace pelko::mcp_native
