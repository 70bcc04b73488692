/*
 * Builds the routes for minting ULIDs, pinning and unpinning Desk items, and listing people and
 * agents. Each route pairs a descriptor with a handler. The two pin routes share one argument
 * record and schema; their handlers take the workspace from the session, change the stored pins,
 * then announce the change and echo the item. The ULID handler needs no session and answers
 * through its callback, while the others return JSON or throw.
 */
#include "tools/workspace_tools.hpp"

#include "cloud_channels/cloud_channels.hpp"
#include "home/myspace.hpp"
#include "team/members.hpp"
#include "util/log.hpp"
#include "wiki/wiki.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::mcp_native";

// ---- myspace_pin, myspace_unpin ----

struct MyspacePin {
    // Read as any string: the three kinds listed in the schema are not checked in this record.
    std::string kind;
    // Stays optional because unpin reads the same record and may go without it; pin hands an empty
    // value on to pin_add as it is.
    std::optional<std::string> project;
    std::string ref;
    std::optional<std::string> title;

    // The braces fill the members by position. Project and title have the same type, so reordering
    // the fields without reordering this list would swap them and still compile.
    static MyspacePin read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "MyspacePin");
        return MyspacePin{reader.field<std::string>("kind"), reader.optional<std::string>("project"),
                          reader.field<std::string>("ref"), reader.optional<std::string>("title")};
    }
    // Built on the first call and then shared by both pin descriptors. Names and optionality here
    // have to agree with what read() accepts.
    static std::shared_ptr<const json::OrderedJson> schema() {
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

    json::OrderedJson answer(std::string_view status) const {
        return json::OrderedJson{{"status", std::string(status)}, {"kind", kind}, {"ref", ref}};
    }
};

// Called after the store call has returned, so a change that throws is not announced. Without an
// app the pin change still stands and only the event is skipped.
void announce_pins(const PelkoTools& tools) {
    if (tools.app == nullptr) return;
    log::best_effort(TARGET, "emit myspace://changed", [&] { tools.app->emit("myspace://changed"); });
}

// The workspace comes from the session and never from the arguments, so a call cannot name another
// one.
json::OrderedJson pin(const PelkoTools& tools, const ToolCall& call, const MyspacePin& args) {
    const SessionCtx& session = require_session(call);
    myspace::pin_add(tools.pool, session.workspace_id, args.kind, args.project, args.ref, args.title);
    announce_pins(tools);
    return args.answer("pinned");
}

// The title is not used, and the outcome of the removal is not inspected: any return without a
// throw emits the event and answers "unpinned".
json::OrderedJson unpin(const PelkoTools& tools, const ToolCall& call, const MyspacePin& args) {
    const SessionCtx& session = require_session(call);
    myspace::pin_remove_ref(tools.pool, session.workspace_id, args.kind, args.project, args.ref);
    announce_pins(tools);
    return args.answer("unpinned");
}

// ---- workspace_directory ----

json::OrderedJson directory(const PelkoTools&, const ToolCall& call) {
    // The session itself is not used, since neither listing below takes a workspace; the call
    // stands for its requirement alone.
    require_session(call);
    json::OrderedJson people = json::OrderedJson::array();
    for (const team::Member& member : team::list_members()) {
        people.push_back(json::OrderedJson{{"userId", json::or_null(member.workos_user_id)},
                                           {"name", json::or_null(member.name)},
                                           {"email", json::or_null(member.email)},
                                           {"role", member.role},
                                           {"status", member.status}});
    }
    // The people are what the agent needs; agents it cannot list are only fewer to hand work to.
    json::OrderedJson agents = json::OrderedJson::array();
    // A throw comes before the assignment, so agents keeps its empty array and the answer still
    // has both keys. A failure in list_members above is not caught here and ends the call.
    try {
        agents = json::array_of(cloud_channels::agents_directory());
    } catch (const std::exception&) {
    }
    return json::OrderedJson{{"people", std::move(people)}, {"agents", std::move(agents)}};
}

}  // namespace

Route generate_ulid_route() {
    ToolDescriptor descriptor{
        "generate_ulid",
        "Generate a fresh ULID: a 26-char, uppercase Crockford base32, time-ordered id — the id format "
        "for records, docs, and collection files. Call this whenever the contract asks for a new ULID "
        "instead of writing one yourself: the Crockford alphabet excludes I, L, O and U, so a hand-typed "
        "id looks valid but decodes wrong. Returns `{ ulid }`.",
        empty_input_schema(), true};
    // Every call draws new random bits (no increment within a millisecond), so two ids minted
    // at once share only their time part. A ULID is plain Crockford text: nothing to escape.
    auto handler = [](const PelkoTools&, ToolCall, Done done) {
        std::string ulid;
        // Only the minting is inside the try. Were done called in here too, an exception from it
        // would lead to a second answer for the same call.
        try {
            ulid = wiki::new_ulid();
        } catch (const std::exception& e) {
            // The return after this keeps done to one call on the failing path.
            done(ToolError{INTERNAL_ERROR, e.what()});
            return;
        }
        done(ToolResult{"{\"ulid\":\"" + ulid + "\"}"});
    };
    return Route{std::move(descriptor), std::move(handler)};
}

// The descriptor's last flag is false for the two routes that change pins and true for the two
// that only produce or list data.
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

// Reuses the pin record, so a caller can send back the arguments it pinned with unchanged.
Route myspace_unpin_route() {
    return Route{
        ToolDescriptor{"myspace_unpin",
                       "Remove a Desk pin (its tab). Pass the same `kind` + `project` + `ref` you pinned "
                       "with. No-op if it wasn't pinned.",
                       MyspacePin::schema(), false},
        typed_blocking<MyspacePin>(unpin)};
}

// Takes no arguments, so the handler is wrapped without a record type to read.
Route workspace_directory_route() {
    return Route{
        ToolDescriptor{
            "workspace_directory",
            "The workspace directory: `people` (the org's humans) and `agents` (the project agents you can "
            "address "
            "— only projects your runner is a member of). Each person has a name, email, role, status and "
            "user id "
            "(for `[@Name](mention:<userId>)` pings). Each agent has a name, its project's name/uid and a "
            "`mentionId` (`agent:<projectUid>`) — mention it as `[@Agent Name](agent:<projectUid>)` via "
            "`channels_post` to hand work to that project's agent. Read-only.",
            empty_input_schema(), true},
        blocking_tool(directory)};
}

}  // namespace pelko::mcp_native
