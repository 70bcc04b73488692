/*
 * Serves two tools an agent calls against the desktop window: one sends the window to a place, the
 * other reads what it has in focus. A navigation call must belong to a panel session, then its
 * target is checked by kind, and the checks fill in a command with details the caller did not
 * supply. That command is emitted as one event, and the answer reports the hand-off alone. The
 * context call skips the panel test and reads a focus snapshot from the application's state. The
 * route functions at the end pair each body with its description and input schema.
 */
#include "agent/agent.hpp"
#include "home/myspace.hpp"
#include "home/myspace_apps.hpp"
#include "home/project_tools.hpp"
#include "tools/mail_frame.hpp"
#include "tools/tool_params.hpp"
#include "util/record.hpp"
#include "util/unicode.hpp"
#include "wiki/focus.hpp"

namespace pelko::mcp_native {

namespace {

// Appended by panel_thread to its refusal of a headless session, so the agent learns what to do
// instead.
constexpr std::string_view NAVIGATE_HINT =
    "Mention the location (doc path, channel, thread) in your reply instead of navigating.";

// The arguments of one navigation call. The names in read and in schema must stay the same, since
// a caller fills in what the schema announces and read looks it up by name.
struct UiNavigate {
    std::string kind;
    std::string target;
    std::optional<std::string> account;

    static UiNavigate read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        return {reader.required<std::string>("kind"), reader.required<std::string>("target"),
                reader.nullable<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // A function-local static, so the schema is built on the first call, even with several
        // threads, and later calls share the same object.
        static const auto cached = shared_schema(SchemaRecord{
            "UiNavigate",
            std::nullopt,
            {required_text("kind",
                           "What to open: \"doc\" | \"collection\" | \"artifact\" | \"section\" | "
                           "\"channel\" | \"email\"."),
             required_text("target",
                           "doc/collection: the rel_path. artifact: this project's app slug (from your setup "
                           "— the slug\nyou passed to new-artifact; an `apps/<slug>/app.openui` rel path is "
                           "accepted too).\nsection: \"home\" | \"wiki\" | \"email\" | \"calendar\". "
                           "channel: the channel/DM id (from\nchannels_list). email: the thread id."),
             nullable_text("account",
                           "email only: the account email the thread belongs to (from email_list_threads).")},
            {}});
        return cached;
    }
};

// What "ui://navigate" hands the window.
struct NavCommand {
    std::string kind;
    std::string target;
    // Starts as the caller's value. For an email it ends as the resolved account, or as the one
    // found on the thread's row when none was given.
    std::optional<std::string> account;
    // Set by check_channel alone; the other kinds leave it empty.
    std::optional<std::string> channel_type;
    // Set for a channel, from its row, and for an artifact, from the calling thread.
    std::optional<std::string> home_project_id;

    // The keys sent to the window differ from the member names here: channel_type travels as
    // "channelType" and home_project_id as "homeProjectId".
    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &NavCommand::kind),
        record::field("target", &NavCommand::target),
        record::field("account", &NavCommand::account),
        record::field("channelType", &NavCommand::channel_type),
        record::field("homeProjectId", &NavCommand::home_project_id),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// For a session on the wrong surface, a lookup that failed, or an event that could not be emitted.
// Like invalid below, it returns the failure and leaves the throw to the call site.
ToolFailure internal(std::string message) {
    return ToolFailure(ToolError{INTERNAL_ERROR, std::move(message)});
}
// For arguments the caller can correct, such as a blank target, an unknown kind or a name that
// matches nothing.
ToolFailure invalid(std::string message) {
    return ToolFailure(ToolError{INVALID_PARAMS, std::move(message)});
}

// The thread of an interactive panel session. Threads bound to a channel reply, a cloud turn or
// a task run run headless: nobody watches the panel there.
agent::AgentThreadRow panel_thread(const PelkoTools& tools, const SessionCtx& session, std::string_view tool,
                                   std::string_view hint) {
    // Tested before the lookup because the id is dereferenced there. check_artifact dereferences
    // it too and depends on this test having run.
    if (!session.thread_id) {
        throw internal(std::string(tool) + " is only available inside an interactive agent session");
    }
    agent::AgentThreadRow thread;
    try {
        thread = agent::get_thread(tools.pool, *session.thread_id);
    } catch (const std::exception& e) {
        throw internal(std::string(tool) + ": " + full_message(e));
    }
    // Any one of the three bindings is enough to count the thread as headless.
    if (thread.channel_id || thread.cloud_turn_id || thread.task_run_id) {
        throw internal(std::string(tool) +
                       " is not available on this surface — channel and task sessions run headless with no "
                       "one watching the panel. " +
                       std::string(hint));
    }
    return thread;
}

// Keeps "no such row" apart from "the query failed": the first returns false and the caller words
// the refusal, the second throws an internal failure.
bool exists_query(const PelkoTools& tools, std::string_view sql, const std::vector<db::Param>& params) {
    try {
        // A select exists(...) yields exactly one row with one boolean, so cell (0, 0) is present
        // even when nothing matches.
        return tools.pool.acquire()->exec(sql, params).boolean(0, 0);
    } catch (const std::exception& e) {
        throw internal(e.what());
    }
}

void check_doc_or_collection(const PelkoTools& tools, const SessionCtx& session, const UiNavigate& args,
                             std::string_view trimmed) {
    // A table name cannot be a bound parameter, hence two constants. The join to projects ties the
    // path to the workspace, so a path that exists only in another workspace counts as not found.
    static constexpr std::string_view DOC_SQL =
        R"(select exists(select 1 from pages t join projects pr on pr.id = t.project_id where pr.workspace_id = $1 and t.rel_path = $2))";
    static constexpr std::string_view COLLECTION_SQL =
        R"(select exists(select 1 from collections t join projects pr on pr.id = t.project_id where pr.workspace_id = $1 and t.rel_path = $2))";
    // Expects kind to be "doc" or "collection", as navigate_body ensures; anything other than
    // "doc" would search the collections.
    const bool found = exists_query(tools, args.kind == "doc" ? DOC_SQL : COLLECTION_SQL,
                                    {db::param(session.workspace_id), db::param(trimmed)});
    if (!found) {
        throw invalid(args.kind + " not found in this workspace: " + args.target +
                      " (pass the rel_path exactly as indexed)");
    }
}

void check_channel(const PelkoTools& tools, const SessionCtx& session, const UiNavigate& args,
                   NavCommand& command) {
    const std::string channel_id = parse_uuid(args.target, "channel target");
    // The workspace is part of the condition, so a channel of another workspace gives no row and
    // gets the same answer as an unknown id.
    db::Result row = tools.pool.acquire()->exec(
        R"(select c.type, c.home_project_id from channels c join home_projects hp on hp.id = c.home_project_id where c.id = $1 and hp.workspace_id = $2)",
        {db::param(channel_id), db::param(session.workspace_id)});
    if (row.rows() == 0) throw invalid("channel not found in this workspace: " + args.target);
    command.channel_type = row.text(0, 0);
    command.home_project_id = row.text(0, 1);
}

void check_email(const PelkoTools& tools, const SessionCtx& session, const UiNavigate& args,
                 std::string_view trimmed, NavCommand& command) {
    // With an account named, the thread must belong to that account, and the lookup ends here.
    // Without one, the code below finds the account from the thread id within the organisation.
    if (args.account) {
        const std::string account = resolve_account(tools, session, args.account);
        const bool found = exists_query(
            tools, "select exists(select 1 from email_threads where account_email = $1 and id = $2)",
            {db::param(account), db::param(trimmed)});
        if (!found) throw invalid("email thread not found on " + *args.account + ": " + args.target);
        command.account = account;
        return;
    }
    // The returned account is dropped; the one sent to the window comes from the thread's own row
    // below.
    resolve_account(tools, session, std::nullopt);
    const std::string org = resolve_org(tools, session);
    std::optional<std::string> account;
    try {
        db::Result row = tools.pool.acquire()->exec(
            R"(select t.account_email from email_threads t join google_accounts g on g.email = t.account_email where g.organization_id = $1 and t.id = $2 limit 1)",
            {db::param(org), db::param(trimmed)});
        if (row.rows() > 0) account = row.get(0, 0);
    } catch (const std::exception& e) {
        throw internal(e.what());
    }
    // Thrown outside the try block, so the handler above cannot turn a missing thread into an
    // internal failure.
    if (!account) throw invalid("email thread not found in this workspace: " + args.target);
    command.account = account;
}

void check_artifact(const PelkoTools& tools, const SessionCtx& session, const UiNavigate& args,
                    NavCommand& command) {
    // Loads the thread again because navigate_body does not keep the row panel_thread returned.
    // The project comes from this thread, not from the arguments.
    const agent::AgentThreadRow thread = agent::get_thread(tools.pool, *session.thread_id);
    if (!thread.home_project_id)
        throw invalid("ui_navigate 'artifact' is only available in a project session");
    const std::string slug = artifact_slug(args.target);
    try {
        // Called to see whether it throws; the app it reads is not used. Any exception, also one
        // from resolving the folder, is reported as a missing artifact.
        myspace::read_app_in(myspace::resolve_home_project_folder(tools.pool, *thread.home_project_id), slug);
    } catch (const std::exception&) {
        throw invalid("artifact not found in this project: " + slug +
                      " (pass the app slug exactly as created)");
    }
    command.target = slug;
    command.home_project_id = thread.home_project_id;
}

json::OrderedJson navigate_body(const PelkoTools& tools, const ToolCall& call, const UiNavigate& args) {
    const SessionCtx& session = require_session(call);
    // Run for its refusals, before the target is examined or anything is looked up.
    panel_thread(tools, session, "ui_navigate", NAVIGATE_HINT);
    const std::string_view trimmed = unicode::trim_white_space(args.target);
    if (trimmed.empty()) throw invalid("navigation target must not be empty");

    // Positional, so it follows the member order of NavCommand. The two empty values are filled in
    // by the checks below where the kind has them.
    NavCommand command{args.kind, args.target, args.account, std::nullopt, std::nullopt};
    if (args.kind == "doc" || args.kind == "collection") {
        check_doc_or_collection(tools, session, args, trimmed);
    } else if (args.kind == "section") {
        if (args.target != "home" && args.target != "wiki" && args.target != "email" &&
            args.target != "calendar") {
            throw invalid("unknown section: " + args.target + " (expected home, wiki, email, or calendar)");
        }
    } else if (args.kind == "channel") {
        check_channel(tools, session, args, command);
    } else if (args.kind == "email") {
        check_email(tools, session, args, trimmed, command);
    } else if (args.kind == "artifact") {
        check_artifact(tools, session, args, command);
    } else {
        throw invalid("unknown navigation kind: " + args.kind);
    }

    // Unlike the change events, this one is the whole effect of the call: a refusal fails it.
    try {
        // Thrown inside the try so that a missing application handle takes the same path as a
        // failed emit and reaches the caller as an internal failure.
        if (tools.app == nullptr) throw Error("no application handle");
        tools.app->emit("ui://navigate", command.to_json());
    } catch (const std::exception& e) {
        throw internal(e.what());
    }
    json::OrderedJson answer = json::OrderedJson::object();
    answer["status"] = "dispatched";
    answer["kind"] = args.kind;
    answer["target"] = args.target;
    answer["note"] =
        "Dispatched to the UI, not a confirmation it rendered — a user mid-edit gets a 'Follow' notice "
        "instead of being navigated.";
    return answer;
}

json::OrderedJson context_body(const PelkoTools& tools, const ToolCall& call) {
    require_session(call);
    std::optional<focus::FocusSnapshot> snapshot;
    if (tools.app != nullptr) {
        if (auto store = tools.app->try_state<focus::FocusStore>()) snapshot = store->main();
    }
    // Without an application handle, a focus store or a snapshot, the answer is a default snapshot
    // instead of an error.
    return snapshot ? snapshot->scoped().to_json() : focus::FocusSnapshot{}.to_json();
}

}  // namespace

std::string artifact_slug(std::string_view target) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = target.find('/', start);
        // The pieces are views into target and copy nothing. The last one runs to the end, and is
        // empty when target ends in a slash.
        pieces.push_back(
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Counts down with an unsigned index: the test comes before the decrement, so the body sees
    // size - 1 down to 0 and never a wrapped value.
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (pieces[i] == "apps") {
            // An "apps" with nothing after it names no slug, so the search stops and the trimmed
            // target is returned.
            if (i + 1 < pieces.size()) return std::string(pieces[i + 1]);
            break;
        }
    }
    return std::string(unicode::trim_white_space(target));
}

Route ui_navigate_route() {
    return Route{
        ToolDescriptor{
            "ui_navigate",
            "Navigate the Tavlin UI for the user: open a doc, a collection, a project artifact (a durable "
            "app — kind \"artifact\", target = the app slug), switch section (home/wiki/email/calendar), "
            "open a channel/DM, or open an email thread. Soft and reversible — it goes through the app's "
            "history so the user can press Back, and it never steals focus from an editor the user is "
            "actively typing in (a 'Follow' notice is shown instead). Only available in interactive panel "
            "sessions — headless (channel/task) sessions get an error. Returns once the navigation is "
            "dispatched to the UI — dispatched means handed off, NOT that it rendered (a user mid-edit gets "
            "the 'Follow' notice instead of being yanked).",
            UiNavigate::schema(), false},
        typed_blocking<UiNavigate>(navigate_body)};
}

// The schema is empty because context_body takes nothing from the call but its session.
Route ui_get_context_route() {
    return Route{
        ToolDescriptor{
            "ui_get_context",
            "Read what the user currently has on screen in Tavlin: the focused section, doc/collection, "
            "channel, email thread, or calendar event, the doc view mode, the breadcrumb, and a short slice "
            "of their selection. Returns focus descriptors only — NOT file contents (reading a file still "
            "goes through the normal read tools and their gate).",
            empty_input_schema(), true},
        blocking_tool(context_body)};
}

}  // namespace pelko::mcp_native
