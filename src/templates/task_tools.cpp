/*
 * Offers task management to an agent session as tools, where a route pairs a descriptor with a
 * handler and, for tools that take arguments, a record type that reads them and describes their
 * schema. The task handlers find their scope from the session through task_scope: a home project,
 * or the personal workspace when there is none. Handlers that take a task id check it against that
 * scope's list before they act. After a create, update, delete or manual run returns, the change
 * is announced. The Composio lookups need no scope and just forward a slug.
 */
#include "channels/storage.hpp"
#include "templates/tasks.hpp"
#include "templates/template_tools.hpp"
#include "tools/tool_params.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

namespace pelko::mcp_native {

namespace {

// Without an app there is nobody to notify, and the change itself still stands. Handlers call this
// after the service call has returned, so a call that throws announces nothing.
void announce_tasks(const PelkoTools& tools) {
    if (tools.app != nullptr) tasks::emit_tasks_changed(*tools.app);
}

// A budget of 0 or less is no budget.
json::OrderedJson budget(std::int64_t max_runs) {
    // For example 14 stays 14, while 0 and -3 both become JSON null.
    return max_runs > 0 ? json::OrderedJson(max_runs) : json::OrderedJson(nullptr);
}

// Null stands for an unset optional alone; a string that is present goes through unchanged, even
// an empty one.
json::OrderedJson text_or_null(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// Arguments of tasks_create. An argument appears as a member, in FIELDS, in schema() and in
// body(), and a new one has to be added to all four: left out of body(), for instance, it would be
// advertised and read but never reach the service. Plain strings are the required arguments,
// optionals the ones that may be omitted.
struct TaskCreate {
    std::string name;
    std::string prompt;
    std::string trigger_mode;
    std::optional<std::string> schedule;
    std::optional<std::string> timezone;
    std::optional<std::string> run_at;
    std::optional<std::int64_t> max_runs;
    std::optional<std::string> trigger_toolkit_slug;
    std::optional<std::string> trigger_slug;
    std::optional<json::Json> trigger_config;
    std::optional<std::string> hitl_mode;

    static constexpr std::string_view NAME = "TaskCreate";
    // The keys here are the snake_case names the agent sends and must match those in schema();
    // body() maps them to the service's camelCase names.
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &TaskCreate::name),
        record::field("prompt", &TaskCreate::prompt),
        record::field("trigger_mode", &TaskCreate::trigger_mode),
        record::field("schedule", &TaskCreate::schedule),
        record::field("timezone", &TaskCreate::timezone),
        record::field("run_at", &TaskCreate::run_at),
        record::field("max_runs", &TaskCreate::max_runs),
        record::field("trigger_toolkit_slug", &TaskCreate::trigger_toolkit_slug),
        record::field("trigger_slug", &TaskCreate::trigger_slug),
        record::field("trigger_config", &TaskCreate::trigger_config),
        record::field("hitl_mode", &TaskCreate::hitl_mode),
    };

    // The members are filled first, then trigger_config gets the one check its type cannot
    // express, since a Json member can hold any kind of value. {"owner":"acme"} passes, while a
    // list such as ["acme"] goes to json::invalid_type.
    static TaskCreate read(const json::Json& arguments) {
        TaskCreate task = record::read<TaskCreate>(arguments);
        // The trigger's config is free-form, but only as an object: the service reads its keys.
        if (task.trigger_config && !task.trigger_config->is_object())
            json::invalid_type(*task.trigger_config, "a map");
        return task;
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        // Built on the first call and shared by later ones; initialization of a static local is
        // thread-safe. Needs that depend on the trigger mode are told to the agent in the
        // descriptions only: the schema marks just name, prompt and trigger_mode as required, so a
        // "schedule" task without a cron expression still gets as far as body().
        static const auto schema = shared_schema(SchemaRecord{
            "TaskCreate",
            std::nullopt,
            {
                required_text("name", "Display name of the task."),
                required_text("prompt", "What the agent should do when the task fires (the instruction)."),
                required_text(
                    "trigger_mode",
                    "How it triggers: \"schedule\" (cron, recurring), \"once\" (a single moment, then "
                    "it's done),\n\"webhook\" (a URL), \"composio\" (an app event), or \"manual\" (only "
                    "run on demand)."),
                nullable_text("schedule",
                              "Cron expression — required for \"schedule\" (e.g. \"0 9 * * 1\")."),
                nullable_text(
                    "timezone",
                    "IANA timezone for the schedule (e.g. \"America/Sao_Paulo\"); defaults to UTC."),
                nullable_text(
                    "run_at",
                    "When a \"once\" task fires, as an ISO 8601 instant (e.g. \"2026-08-14T09:00:00Z\"). "
                    "Required\nfor \"once\", ignored otherwise. Any future moment is allowed, including "
                    "months out."),
                nullable_int64(
                    "max_runs",
                    "Stop the task after this many runs. Works with EVERY trigger mode — \"run this "
                    "every day for\ntwo weeks\" is `schedule` plus `max_runs: 14`. Omit for a task that "
                    "never stops (the default)."),
                nullable_text("trigger_toolkit_slug",
                              "Composio toolkit slug — required for \"composio\" (e.g. \"gmail\")."),
                nullable_text("trigger_slug",
                              "Composio trigger slug — required for \"composio\" (e.g. \"GMAIL_NEW_EMAIL\"). "
                              "Discover the\navailable slugs with `composio_trigger_types`."),
                nullable_object(
                    "trigger_config",
                    "Composio trigger setup config (the object the event needs, e.g. "
                    "{\"owner\":\"acme\",\"repo\":\"app\"}\nfor a GitHub PR event). Required when the "
                    "event declares required fields — fetch its schema\nwith `composio_trigger_config` "
                    "first. Omit for events that need no config."),
                nullable_text("hitl_mode",
                              "Approval posture: \"auto_approve\" (default, runs unattended) or "
                              "\"pause_on_approval\"."),
            },
            {}});
        return schema;
    }

    // Every argument member, null where absent; nothing is checked here, the service validates.
    json::OrderedJson body() const {
        json::OrderedJson out = json::OrderedJson::object();
        out["name"] = name;
        out["prompt"] = prompt;
        out["triggerMode"] = trigger_mode;
        out["schedule"] = text_or_null(schedule);
        out["timezone"] = text_or_null(timezone);
        out["runAt"] = text_or_null(run_at);
        // An omitted budget and a budget of 0 give the same null here, because a new task has no
        // earlier budget to keep. TaskUpdate::body() has to tell the two apart.
        out["maxRuns"] = max_runs ? budget(*max_runs) : json::OrderedJson(nullptr);
        out["triggerToolkitSlug"] = text_or_null(trigger_toolkit_slug);
        out["triggerSlug"] = text_or_null(trigger_slug);
        // Dumped and parsed again because the member is a Json and the body an OrderedJson. An
        // omitted config is sent as null, not as an empty object.
        out["triggerConfig"] =
            trigger_config ? json::OrderedJson::parse(trigger_config->dump()) : json::OrderedJson(nullptr);
        out["hitlMode"] = text_or_null(hitl_mode);
        return out;
    }
};

// Arguments of tasks_update. Everything but the id is optional, and an omitted one leaves no trace
// in body(). There is no trigger mode or Composio field here, so this tool cannot turn a task from
// one kind of trigger into another.
struct TaskUpdate {
    std::string task_id;
    std::optional<std::string> name;
    std::optional<std::string> prompt;
    std::optional<std::string> schedule;
    std::optional<std::string> timezone;
    std::optional<std::string> run_at;
    // Three cases matter: unset leaves the budget alone, 0 or less clears it, and a positive
    // number replaces it.
    std::optional<std::int64_t> max_runs;
    std::optional<bool> enabled;

    static constexpr std::string_view NAME = "TaskUpdate";
    static constexpr auto FIELDS = std::tuple{
        record::field("task_id", &TaskUpdate::task_id),   record::field("name", &TaskUpdate::name),
        record::field("prompt", &TaskUpdate::prompt),     record::field("schedule", &TaskUpdate::schedule),
        record::field("timezone", &TaskUpdate::timezone), record::field("run_at", &TaskUpdate::run_at),
        record::field("max_runs", &TaskUpdate::max_runs), record::field("enabled", &TaskUpdate::enabled),
    };

    static TaskUpdate read(const json::Json& arguments) { return record::read<TaskUpdate>(arguments); }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "TaskUpdate",
            std::nullopt,
            {
                required_text("task_id", "Id of the task to update (from `tasks_list`)."),
                nullable_text("name", std::nullopt),
                nullable_text("prompt", std::nullopt),
                nullable_text("schedule", std::nullopt),
                nullable_text("timezone", std::nullopt),
                nullable_text(
                    "run_at",
                    "Re-arm a \"once\" task: a new ISO 8601 instant reopens THIS task and it fires again "
                    "then.\nUse this to give yourself another turn — never create a second task for the "
                    "same job.\nRefused once the task's run budget is spent; take that as final and "
                    "stop."),
                nullable_int64(
                    "max_runs",
                    "Change the run budget. Raising it (or clearing it with 0) reopens a task that "
                    "stopped\nbecause it hit its ceiling."),
                nullable_bool("enabled", "Enable or disable the task (a disabled task never fires)."),
            },
            {}});
        return schema;
    }

    // Only what was given; a budget of 0 or less clears it.
    json::OrderedJson body() const {
        // task_id is left out on purpose of the body, as update_task passes it separately. If
        // nothing else was given, the result is an empty object, not null.
        json::OrderedJson out = json::OrderedJson::object();
        if (name) out["name"] = *name;
        if (prompt) out["prompt"] = *prompt;
        if (schedule) out["schedule"] = *schedule;
        if (timezone) out["timezone"] = *timezone;
        if (run_at) out["runAt"] = *run_at;
        // An omitted max_runs writes no key, 0 writes "maxRuns": null and 20 writes "maxRuns": 20.
        // Writing null for the omitted case would turn a plain rename into a request to clear the
        // budget.
        if (max_runs) out["maxRuns"] = budget(*max_runs);
        // The test is on the optional, not on the flag inside it, so enabled=false is sent and can
        // disable the task.
        if (enabled) out["enabled"] = *enabled;
        return out;
    }
};

// The sole argument of both tasks_delete and tasks_run_now, so a change to its schema or wording
// shows up in the two tools at once.
struct TaskId {
    std::string task_id;

    static constexpr std::string_view NAME = "TaskId";
    static constexpr auto FIELDS = std::tuple{record::field("task_id", &TaskId::task_id)};

    static TaskId read(const json::Json& arguments) { return record::read<TaskId>(arguments); }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "TaskId", std::nullopt, {required_text("task_id", "Id of the task (from `tasks_list`).")}, {}});
        return schema;
    }
};

// Goes through text to get from one JSON type to the other, which makes a full copy of the value.
// Handlers use it on service answers just before returning them.
json::OrderedJson ordered(const json::Json& value) { return json::OrderedJson::parse(value.dump()); }

// The scope's tasks as the service lists them.
json::Json scope_tasks(const TaskScope& scope) {
    // An unset project means the personal workspace, not an error. The listing is by project_uid,
    // the same value create_task stores in the body's projectUid.
    if (scope.project) return tasks::list(scope.project->project_uid);
    return tasks::list_workspace();
}

// A change names a task of the session's own scope, so an agent cannot reach another project's
// or another person's tasks by id.
void require_task_in_scope(const PelkoTools& tools, const ToolCall& call, const std::string& task_id) {
    // The list is fetched afresh on each call, so the check follows the session's current scope
    // and costs one listing before the actual change. It returns quietly on a match and throws
    // otherwise.
    const json::Json listed = scope_tasks(task_scope(tools, call));
    if (listed.is_array()) {
        for (const json::Json& task : listed) {
            // The order of these tests matters: indexing a const JSON object with a missing key is
            // undefined behaviour, so contains() has to come before task["id"]. Entries that are
            // not objects, or whose id is not a string, are passed over.
            if (task.is_object() && task.contains("id") && task["id"].is_string() && task["id"] == task_id)
                return;
        }
    }
    // Reached for an unknown id, for a task of another scope and for a listing that is not an
    // array. The agent gets the same message in all three cases, so it does not learn whether the
    // id exists elsewhere.
    throw ToolFailure(ToolError{INVALID_PARAMS, "no task " + task_id + " in this session's scope"});
}

json::OrderedJson list_tasks(const PelkoTools& tools, const ToolCall& call) {
    return ordered(scope_tasks(task_scope(tools, call)));
}

json::OrderedJson create_task(const PelkoTools& tools, const ToolCall& call, const TaskCreate& args) {
    json::OrderedJson body = args.body();
    // Resolved before anything is created, so a session without a thread or a project that cannot
    // be found fails with no task left behind.
    const TaskScope scope = task_scope(tools, call);
    if (scope.project) {
        // The project comes from the session and never from the arguments, since TaskCreate has no
        // field for it. In a personal session these three keys are absent altogether, not null.
        body["projectUid"] = scope.project->project_uid;
        body["projectId"] = scope.project->project_id;
        body["projectName"] = scope.project->project_name;
    }
    const json::Json created = tasks::create_checked(tools.pool, body);
    announce_tasks(tools);
    return ordered(created);
}

json::OrderedJson update_task(const PelkoTools& tools, const ToolCall& call, const TaskUpdate& args) {
    const json::OrderedJson body = args.body();
    // Must stay ahead of tasks::update, which is given the bare id and no scope. An id outside the
    // scope throws here, before any change or announcement.
    require_task_in_scope(tools, call, args.task_id);
    const json::Json changed = tasks::update(tools.pool, args.task_id, body);
    announce_tasks(tools);
    return ordered(changed);
}

json::OrderedJson delete_task(const PelkoTools& tools, const ToolCall& call, const TaskId& args) {
    // The check has to run while the task is still listed. Deleting the same id a second time
    // therefore ends in the "no task" error once the listing no longer holds it.
    require_task_in_scope(tools, call, args.task_id);
    const json::Json answer = tasks::delete_task(args.task_id);
    announce_tasks(tools);
    return ordered(answer);
}

json::OrderedJson run_task_now(const PelkoTools& tools, const ToolCall& call, const TaskId& args) {
    require_task_in_scope(tools, call, args.task_id);
    // Only the id is handed over, so the trigger mode plays no part on this side. A manual run is
    // announced like an edit, and the agent gets back what run_now returned.
    const json::Json run = tasks::run_now(args.task_id);
    announce_tasks(tools);
    return ordered(run);
}

// ---- composio_trigger_types, composio_trigger_config ----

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

// Arguments of composio_trigger_config, built like ComposioToolkit. The slug is that of one event,
// such as those composio_trigger_types lists, and not of a toolkit.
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

// The session parameters are unnamed because the lookup does not depend on scope; they are there
// to fit the handler shape the other tools share. Nothing is announced, as no task changes.
json::OrderedJson trigger_types_body(const PelkoTools&, const ToolCall&, const ComposioToolkit& args) {
    return tasks::composio_trigger_types(args.toolkit);
}

json::OrderedJson trigger_config_body(const PelkoTools&, const ToolCall&, const ComposioTriggerSlug& args) {
    return tasks::composio_trigger_config(args.slug);
}

// The descriptor's last value is false here and on the other tools that change or run tasks, and
// true on the ones that only list or look up.
ToolDescriptor tasks_create_tool_attr() {
    return ToolDescriptor{"tasks_create",
                          "Create a task: you run `prompt` when the trigger fires. It can recur on a cron "
                          "schedule, fire ONCE at a "
                          "moment you choose and then be done, or wait on a webhook URL, a Composio app "
                          "event, or a manual run. Any "
                          "of them can carry a run budget (`max_runs`). In a project session the task "
                          "belongs to the project and "
                          "posts its summary to the project channel; in a personal (Brell) session it's your "
                          "own task and posts to "
                          "your personal channel.",
                          TaskCreate::schema(), false};
}

ToolDescriptor tasks_update_tool_attr() {
    return ToolDescriptor{
        "tasks_update",
        "Update a task (rename, change the prompt/schedule/timezone, re-arm a 'once' task with a new "
        "`run_at`, "
        "change its run budget, or enable/disable it). Re-arming updates THIS task — it is how a task gives "
        "itself another turn without ever creating a second one.",
        TaskUpdate::schema(), false};
}

}  // namespace

// Decides whose tasks a session may see. The handlers for listing, creating, updating, deleting
// and running all depend on it, so a wrong answer here would open or file tasks in the wrong
// place. A session without a home project yields an empty TaskScope, which callers read as the
// personal workspace.
TaskScope task_scope(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    if (!session.thread_id) throw ToolFailure(ToolError{INTERNAL_ERROR, "session has no thread"});
    const std::optional<std::string> home = session_scope(tools, call).home_project_id;
    if (!home) return TaskScope{};
    // This lookup sits outside the try below, so its failures reach the caller as they are and are
    // not rewritten as INTERNAL_ERROR.
    const channels::WikiProject storage = channels::wiki_project_for_home_project(tools.pool, *home);
    // The lambda lets rows be initialized in one step while the try covers both taking a
    // connection and running the query. A std::exception from either comes out as a ToolFailure
    // that keeps its message.
    db::Result rows = [&] {
        try {
            db::Result result = tools.pool.acquire()->exec(
                "select project_uid, name from home_projects where id = $1", {db::param(*home)});
            // Exactly one row is needed because the first row is read without a further check
            // below. A home project that has no row stops here.
            if (result.rows() != 1)
                throw Error(workspace::home_project_not_found(*home), Error::Origin::Database);
            return result;
        } catch (const std::exception& e) {
            throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
        }
    }();
    // The values are positional: the first comes from the wiki project lookup, the other two from
    // the query, in the order project_uid, name. Reordering the select list would swap uid and
    // name without a compile error.
    return TaskScope{TaskScope::Project{storage.id, rows.text(0, 0), rows.text(0, 1)}};
}

// The one route here without an argument type: it pairs an empty input schema with blocking_tool,
// and the scope comes entirely from the session.
Route tasks_list_route() {
    return Route{
        ToolDescriptor{"tasks_list",
                       "List the scheduled/triggered tasks for the current scope — the project's tasks in a "
                       "project session, or your personal tasks in a personal (Brell) session — with their "
                       "triggers and last-run status.",
                       empty_input_schema(), true},
        blocking_tool(list_tasks)};
}

// The type given to typed_blocking has to be the one whose schema the descriptor carries;
// otherwise the agent would be shown one set of arguments and the handler would read another.
Route tasks_create_route() {
    return Route{tasks_create_tool_attr(), typed_blocking<TaskCreate>(create_task)};
}

Route tasks_update_route() {
    return Route{tasks_update_tool_attr(), typed_blocking<TaskUpdate>(update_task)};
}

Route tasks_delete_route() {
    return Route{ToolDescriptor{"tasks_delete",
                                "Delete a task (cancels its schedule/trigger and removes its run history).",
                                TaskId::schema(), false},
                 typed_blocking<TaskId>(delete_task)};
}

Route tasks_run_now_route() {
    return Route{ToolDescriptor{"tasks_run_now", "Run a task now (a manual fire), regardless of its trigger.",
                                TaskId::schema(), false},
                 typed_blocking<TaskId>(run_task_now)};
}

Route composio_trigger_types_route() {
    return Route{ToolDescriptor{"composio_trigger_types",
                                "List the Composio app events (trigger types) available for a connected "
                                "toolkit, so you can choose the right `trigger_slug` for a 'composio' task. "
                                "Returns each event's slug, name and description. Read-only.",
                                ComposioToolkit::schema(), true},
                 typed_blocking<ComposioToolkit>(trigger_types_body)};
}

// Middle step of setting up a "composio" task: composio_trigger_types gives the slug, this tool
// gives the fields for it, and tasks_create takes both as trigger_slug and trigger_config.
Route composio_trigger_config_route() {
    return Route{ToolDescriptor{"composio_trigger_config",
                                "Get the setup-config JSON Schema for a Composio app event — the fields its "
                                "`trigger_config` must carry (e.g. a GitHub event's owner/repo). Call this "
                                "before tasks_create so you supply every required field. Read-only.",
                                ComposioTriggerSlug::schema(), true},
                 typed_blocking<ComposioTriggerSlug>(trigger_config_body)};
}

}  // namespace pelko::mcp_native
