/*
 * Offers the Desk pins and the list of external app tools to an agent as callable tools. A route
 * joins the description the agent reads to a handler, which takes the workspace from the session
 * and leaves the work to the myspace functions. Pinning and unpinning share one argument record
 * and announce the change only after the database call has returned.
 */
#include "home/myspace.hpp"
#include "home/myspace_apps.hpp"
#include "home/project_tools.hpp"
#include "util/log.hpp"
#include "util/record.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::mcp_native";

// ---- myspace_pin, myspace_unpin ----

struct MyspacePin {
    std::string kind;
    std::optional<std::string> project;
    std::string ref;
    std::optional<std::string> title;

    static constexpr std::string_view NAME = "MyspacePin";
    // These names are what read takes from the arguments, while schema tells the agent what to
    // send. A field renamed in one place has to be renamed in the other.
    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &MyspacePin::kind),
        record::field("project", &MyspacePin::project),
        record::field("ref", &MyspacePin::ref),
        record::field("title", &MyspacePin::title),
    };

    static MyspacePin read(const json::Json& arguments) { return record::read<MyspacePin>(arguments); }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // Built on the first call and then shared, so both pin routes hand out the same schema
        // object.
        static const auto schema = shared_schema(SchemaRecord{
            "MyspacePin",
            std::nullopt,
            {
                required_text("kind", "The item kind: \"doc\" | \"collection\" | \"app\"."),
                nullable_text(
                    "project",
                    "The project the item lives in — its folder name (slug) or id. Required to pin (the "
                    "Desk's\nown artifact is fixed, so only project items are pinnable); optional only "
                    "when unpinning\na legacy workspace-level pin."),
                required_text(
                    "ref",
                    "The item itself: a doc/collection rel_path (e.g. `notes/todo.md`), or an app slug."),
                nullable_text("title",
                              "Optional tab title (defaults to the file/app name). Ignored when unpinning."),
            },
            {}});
        return schema;
    }

    // Echoes the kind and ref as the caller sent them; the project id and the final tab title are
    // not part of the answer.
    json::OrderedJson answer(std::string_view status) const {
        return json::OrderedJson{{"status", std::string(status)}, {"kind", kind}, {"ref", ref}};
    }
};

// Runs after the database call, so a listener that reads the pins again on this event finds the
// change. Without an app there is nobody to tell, and the pin itself still stands.
void announce_pins(const PelkoTools& tools) {
    if (tools.app == nullptr) return;
    log::best_effort(TARGET, "emit myspace://changed", [&] { tools.app->emit("myspace://changed"); });
}

// The workspace comes from the session and not from the arguments, so a call cannot name another
// one. If pin_add throws, neither the event nor the answer is sent.
json::OrderedJson pin(const PelkoTools& tools, const ToolCall& call, const MyspacePin& args) {
    const SessionCtx& session = require_session(call);
    myspace::pin_add(tools.pool, session.workspace_id, args.kind, args.project, args.ref, args.title);
    announce_pins(tools);
    return args.answer("pinned");
}

// The title is ignored, as the key does not contain it. The event and the "unpinned" answer also
// follow when no such pin existed, which keeps a repeated call harmless.
json::OrderedJson unpin(const PelkoTools& tools, const ToolCall& call, const MyspacePin& args) {
    const SessionCtx& session = require_session(call);
    myspace::pin_remove_ref(tools.pool, session.workspace_id, args.kind, args.project, args.ref);
    announce_pins(tools);
    return args.answer("unpinned");
}

// ---- list_external_tools ----

json::OrderedJson external_tools_body(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    const SessionScope scope = session_scope(tools, call);
    // A session that belongs to a home project gets the tools of that project; any other session
    // gets those of its workspace.
    if (scope.home_project_id) return myspace::external_tools(tools.pool, "project", *scope.home_project_id);
    return myspace::external_tools(tools.pool, "workspace", session.workspace_id);
}

}  // namespace

Route myspace_pin_route() {
    return Route{
        ToolDescriptor{"myspace_pin",
                       "Pin an item to the user's Desk so it shows as a tab (after the fixed Artifact and "
                       "Tasks tabs). The Desk is their lens over the whole workspace, so you can surface ANY "
                       "project's item: a doc, a collection/board, or a durable app — pass `kind`, the "
                       "`project` it lives in (folder name or id; always required), and `ref` (a rel_path "
                       "for doc/collection, a slug for app). Idempotent.",
                       MyspacePin::schema(), false},
        typed_blocking<MyspacePin>(pin)};
}

// Takes the same record as myspace_pin, so the agent can repeat the arguments it pinned with.
Route myspace_unpin_route() {
    return Route{
        ToolDescriptor{"myspace_unpin",
                       "Remove a Desk pin (its tab). Pass the same `kind` + `project` + `ref` you pinned "
                       "with. No-op if it wasn't pinned.",
                       MyspacePin::schema(), false},
        typed_blocking<MyspacePin>(unpin)};
}

// There are no arguments to read, so the body is wrapped by blocking_tool and takes just the tools
// and the call.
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

}  // namespace pelko::mcp_native
