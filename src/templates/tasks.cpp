#include "templates/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "cloud/cloud.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "integrations/composio_session.hpp"
#include "templates/install.hpp"
#include "templates/tasks_internal.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json_nul.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::tasks {

namespace {

constexpr std::string_view TARGET = "pelko_lib::tasks";

// How long a machine waits before claiming a run that another member created, so that the
// creator's own machine, when it takes the run too, claims it first.
constexpr std::chrono::milliseconds CLAIM_DELAY{15'000};

// Why a claimed run did not start: its task, as the claim answered it, names a project or a
// channel of another organisation.
constexpr std::string_view OTHER_ORGANIZATIONS_ROWS =
    "the task names another organization's project or channel";

constexpr std::string_view TRUNCATED = "\n\u2026[truncated]";

// A query value keeps only the unreserved characters, so it can never add a parameter or end
// the query.
std::string query_value(std::string_view text) { return percent::encode(text, percent::UNRESERVED_MARKS); }

// "/tasks/{id}", the id one path segment, and what follows it.
std::string task_path(std::string_view id, std::string_view rest = {}) {
    return "/tasks/" + cloud::encode_path_segment(id) + std::string(rest);
}

// A record of a cloud reply, read from its text by `read` (so that a key of the record given twice
// fails); a text that does not read fails as the cloud client's decoding does.
template <class Read>
auto call_record(std::string_view method, const std::string& path, Read&& read) {
    const std::string text = cloud::call_inner_text(method, path, nullptr, {});
    try {
        return read(text);
    } catch (const std::exception& e) {
        throw cloud::decode_error(e);
    }
}

template <class T>
T from_text_of(std::string_view text) {
    const json::ParsedText parsed(json::readable_text(text));
    const json::RepeatedKeysScope scope(parsed);
    return T::from_json(parsed.value());
}

void bound(std::string_view name, const std::string& text, std::size_t limit) {
    if (text.size() > limit)
        throw Error(fmt::format("its {} is {} bytes long, more than the {} taken", name, text.size(), limit));
}

void make_storable(std::string_view name, std::string& text, std::size_t limit) {
    bound(name, text, limit);
    text = unicode::replace_nul(text);
}

void make_storable(std::string_view name, std::optional<std::string>& text, std::size_t limit) {
    if (text) make_storable(name, *text, limit);
}

// The checks of a task, in the order of its fields; what reaches a row, a title or an engine's
// arguments holds no NUL.
void check_task(TaskInfo& task) {
    make_storable("kind", task.kind, MAX_TASK_WORD_BYTES);
    make_storable("spaceProjectId", task.space_project_id, MAX_TASK_WORD_BYTES);
    make_storable("channelId", task.channel_id, MAX_TASK_WORD_BYTES);
    // The name is the run's title only, so a long one is cut.
    task.name = unicode::replace_nul(unicode::utf8_prefix(task.name, MAX_TASK_NAME_BYTES));
    // A prompt past the cap is cut at a character there, ending with the mark of the cut, and the
    // run goes on with it.
    task.prompt = unicode::replace_nul(task.prompt);
    if (task.prompt.size() > MAX_TASK_PROMPT_BYTES)
        task.prompt =
            std::string(unicode::utf8_prefix(task.prompt, MAX_TASK_PROMPT_BYTES - TRUNCATED.size())) +
            std::string(TRUNCATED);
    make_storable("hitlMode", task.hitl_mode, MAX_TASK_WORD_BYTES);
    make_storable("model", task.model, MAX_TASK_WORD_BYTES);
}

void check_run(RunInfo& run) {
    make_storable("id", run.id, MAX_TASK_WORD_BYTES);
    if (json::depth_of(run.trigger_payload) > MAX_PAYLOAD_DEPTH)
        throw Error(fmt::format("its triggerPayload nests more than {} levels deep", MAX_PAYLOAD_DEPTH));
    run.trigger_payload = json::without_nul(run.trigger_payload);
}

// Whether the reply grants the claim, read from its flag alone, in either form of the record.
bool grants(const json::Json& reply) {
    const json::Json* flag = nullptr;
    if (reply.is_object() && reply.contains("claimed")) flag = &reply["claimed"];
    if (reply.is_array() && !reply.empty()) flag = &reply[0];
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// A reason as the run's error keeps it: no longer than a line.
std::string reason_text(std::string_view reason) {
    return unicode::replace_nul(unicode::utf8_prefix(reason, 1000));
}

// The project a task record that cannot be taken still names, so that only a machine that may
// run the task finishes its run: its spaceProjectId when the text parses and that is a text; none
// otherwise, which leaves the run to its creator's machines as a personal agent's run is.
std::optional<std::string> readable_space_project(std::string_view text) {
    try {
        const json::ParsedText parsed(json::readable_text(text));
        const json::Json& value = parsed.value();
        const json::Json* space = nullptr;
        if (value.is_object() && value.contains("spaceProjectId")) space = &value["spaceProjectId"];
        if (value.is_array() && value.size() > 1) space = &value[1];
        if (space != nullptr && space->is_string() && space->get<std::string>().size() <= MAX_TASK_WORD_BYTES)
            return space->get<std::string>();
    } catch (const std::exception&) {
        // Not even JSON: nothing is read of it.
    }
    return std::nullopt;
}

// The longest run of backticks in the text; the search skips to each backtick, since most
// payloads hold none.
std::size_t longest_backtick_run(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at)) {
        const std::size_t end = std::min(text.find_first_not_of('`', at), text.size());
        longest = std::max(longest, end - at);
        at = end;
    }
    return longest;
}

void fail_run(const db::Pool& pool, const std::string& run_id, const std::string& message) {
    try {
        finish_claimed_run(pool, run_id, RunStatus::Failed, std::nullopt, message,
                           nlohmann::ordered_json::array());
    } catch (const std::exception&) {
        // The cloud service times the run out on its own.
    }
}

// The members of a task's body that name a row of this machine by id.
constexpr std::array<std::string_view, 3> BODY_ROW_IDS = {"spaceProjectId", "channelId", "projectId"};

void require_own_rows(const db::Pool& pool, const nlohmann::ordered_json& body) {
    if (!body.is_object()) return;
    for (std::string_view key : BODY_ROW_IDS) {
        const auto found = body.find(key);
        if (found != body.end() && found->is_string())
            workspace::require_reached(pool, found->get<std::string>());
    }
}

// Whether the task names a row of another organisation than the one its run is for
// (workspace::RowWork): its Space project or the channel it reports to. A task of one
// organisation's cloud never runs in, reads or reports from the other's rows.
bool names_rows_apart(const db::Pool& pool, const TaskInfo& task) {
    for (const std::optional<std::string>& id : {task.space_project_id, task.channel_id}) {
        const std::optional<std::string> row = id ? uuid::parse(text::trim(*id)) : std::nullopt;
        if (row && workspace::RowWork(pool, *row).apart()) return true;
    }
    return false;
}

// Starts the run's agent turn: in the project when there is one, else for the personal agent.
void start_run(App& app, const db::Pool& pool, const TaskInfo& task, const RunInfo& run,
               const std::optional<workspace::Project>& project) {
    agent::TaskTurn turn;
    turn.task_run_id = run.id;
    turn.permission_mode = permission_mode_for(task.hitl_mode);
    turn.prompt = build_task_prompt(task.prompt, run.trigger_payload);
    turn.model = task.model;
    turn.title = task.name;
    agent::AgentManager& manager = agent_manager(app);
    if (project) {
        const workspace::Workspace workspace = workspace::get_workspace(pool, project->workspace_id);
        const std::filesystem::path folder = workspace::project_root(workspace, *project);
        const std::optional<std::string> home_project_id =
            home_project_for_task_channel(pool, task.channel_id);
        std::vector<composio::GrantGap> gaps;
        if (home_project_id) {
            try {
                gaps = composio::project_grant_gaps(pool, *home_project_id);
            } catch (const std::exception&) {
                // Without the gaps the run goes on, its instructions naming none.
                gaps.clear();
            }
        }
        for (const composio::GrantGap& gap : gaps)
            log::warn(TARGET, "tasks: {} unavailable for this run: {}", gap.toolkit, gap.line);
        turn.instructions = project_run_instructions(task.name, folder, gaps);
        manager.agent_turn_task(turn, project->id, home_project_id);
    } else {
        const workspace::Workspace workspace = personal_workspace(pool);
        turn.instructions = personal_run_instructions(workspace.root_path);
        manager.agent_turn_task_copelko(turn, workspace.id);
    }
}

}  // namespace

const std::string_view BACKGROUND_TASK_SECTION =
    "\n\n## Background task\n\n"
    "You are running as a scheduled or triggered background task \u2014 no human is watching you work. "
    "Complete the instruction below autonomously, then report back.\n\n"
    "Your FINAL message is the only thing the user sees: the system posts it verbatim to the channel where "
    "this task reports (do NOT call any channel-posting tool yourself). So the final message must be a "
    "clean, self-contained report \u2014 not a log of how you got there. Write it as a short status update "
    "to a teammate, with these three parts:\n\n"
    "- **What I did** \u2014 the actions taken, in a line or two.\n"
    "- **Result** \u2014 the outcome: what changed, what you found, relevant paths/links.\n"
    "- **Open questions** \u2014 anything you need from the user, or \"None.\"\n\n"
    "Keep it tight. Do NOT include step-by-step reasoning, tool-by-tool narration, or raw output dumps "
    "\u2014 only the report above. Always end with this report even if you only used tools and wrote "
    "nothing else along the way.\n";

const std::string_view CONNECTIONS_SECTION =
    "\n\n## Connections that are not available right now\n\n"
    "Some apps this project was granted cannot be used for this run. If the instruction below needs one of "
    "them, do NOT improvise around it \u2014 stop and put the exact line under \"Open questions\" in your "
    "report so the user can fix it:\n";

std::atomic<std::uint64_t> LAST_PENDING_SWEEP_MS{0};

agent::AgentManager& agent_manager(App& app) {
    const std::shared_ptr<agent::AgentManager> manager = app.try_state<agent::AgentManager>();
    if (!manager) throw Error("agent manager is not running");
    return *manager;
}

TaskInfo TaskInfo::from_text(std::string_view text) { return from_text_of<TaskInfo>(text); }

ClaimResult ClaimResult::from_text(std::string_view text) { return from_text_of<ClaimResult>(text); }

TaskInfo take_task(std::string_view text) {
    TaskInfo task = TaskInfo::from_text(text);
    check_task(task);
    return task;
}

TakenClaim take_claim(std::string_view text, const std::string& run_id) {
    const json::ParsedText parsed(json::readable_text(text));
    const json::RepeatedKeysScope scope(parsed);
    TakenClaim out;
    try {
        out.claim = ClaimResult::from_json(parsed.value());
        if (out.claim.run) {
            check_run(*out.claim.run);
            if (out.claim.run->id != run_id)
                throw Error("its run id " + json::debug_quote(unicode::utf8_prefix(out.claim.run->id, 64)) +
                            " is not the run claimed");
        }
        if (out.claim.task) check_task(*out.claim.task);
    } catch (const Error& e) {
        if (!grants(parsed.value())) throw;
        out.claim = ClaimResult{true, std::nullopt, std::nullopt};
        out.refusal = "the claimed run's record cannot be taken: " + reason_text(e.message());
    }
    return out;
}

RunInfo RunInfo::from_json(const nlohmann::json& value) {
    if (value.is_array() && value.size() == 1) {
        nlohmann::json whole = value;
        whole.push_back(nullptr);
        return record::read<RunInfo>(whole);
    }
    return record::read<RunInfo>(value);
}

std::string build_task_prompt(const std::string& prompt, const nlohmann::json& payload) {
    if (payload.is_null() || (payload.is_object() && payload.empty())) return prompt;
    std::string text = payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > PAYLOAD_LIMIT_BYTES) {
        text = unicode::decode_lossy(std::string_view(text).substr(0, PAYLOAD_LIMIT_BYTES));
        text += TRUNCATED;
    }
    // A fence longer than any backtick run of the payload, so that no payload text ends it.
    const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
    static constexpr std::string_view HEAD =
        "## Trigger event payload\n\nThis task was triggered by an event. Its payload (JSON):\n\n";
    static constexpr std::string_view TASK = "\n\n## Task\n\n";
    std::string out;
    out.reserve(HEAD.size() + 2 * fence.size() + text.size() + TASK.size() + prompt.size() + 6);
    out += HEAD;
    out += fence;
    out += "json\n";
    out += text;
    out += '\n';
    out += fence;
    out += TASK;
    out += prompt;
    return out;
}

std::string project_run_instructions(const std::string& task_name, const std::filesystem::path& root,
                                     const std::vector<composio::GrantGap>& gaps) {
    std::string instructions = agent::base_developer_instructions(task_name, root);
    instructions += BACKGROUND_TASK_SECTION;
    if (gaps.empty()) return instructions;
    instructions += CONNECTIONS_SECTION;
    for (const composio::GrantGap& gap : gaps) {
        instructions += "\n- ";
        instructions += gap.line;
    }
    instructions += '\n';
    return instructions;
}

std::string personal_run_instructions(const std::filesystem::path& root) {
    return agent::copelko_instructions(root) + std::string(BACKGROUND_TASK_SECTION);
}

std::string permission_mode_for(const std::string& hitl_mode) {
    if (hitl_mode == "auto_approve") return "bypass";
    // Approvals fail closed: only the one value that asks to run unattended skips them.
    if (hitl_mode != "pause_on_approval") {
        log::warn(TARGET,
                  "tasks: hitlMode {} is neither pause_on_approval nor auto_approve \u2014 the run asks "
                  "for approvals",
                  nlohmann::json(hitl_mode).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return "ask";
}

void emit_tasks_changed(App& app) {
    try {
        app.emit("tasks://changed");
    } catch (const std::exception&) {
        // The front end reads the tasks again on its next look.
    }
}

void on_task_run_event(App& app, const db::Pool& pool, const nlohmann::json& payload) {
    TaskRunEvent event;
    try {
        event = TaskRunEvent::from_json(payload);
        // The ids name the run and its task at the cloud and key the claim's row: one the database
        // cannot hold, or that was not sent as it reads, names nothing.
        for (const auto& [name, id] : {std::pair<std::string_view, const std::string&>{"runId", event.run_id},
                                       {"taskId", event.task_id}})
            if (id.empty() || id.size() > MAX_TASK_WORD_BYTES || id.find('\0') != std::string::npos ||
                id.find("\xEF\xBF\xBD") != std::string::npos)
                throw Error(fmt::format("its {} is no text of 1 to {} bytes the cloud could be asked by",
                                        name, MAX_TASK_WORD_BYTES));
        event.state = unicode::replace_nul(event.state);
        event.created_by = unicode::replace_nul(event.created_by);
    } catch (const std::exception& e) {
        log::to_stderr("tasks: bad task_run payload: " + std::string(e.what()));
        return;
    }
    emit_tasks_changed(app);
    if (event.state != "queued") return;

    // A request that failed leaves the run queued for a later event or sweep; a record that came
    // and cannot be taken would fail alike on every later look, so its run is claimed and finished
    // failed with why, where the task's runs show it.
    std::string listed_text;
    try {
        listed_text = cloud::call_inner_text("GET", task_path(event.task_id), nullptr, {});
    } catch (const std::exception& e) {
        log::to_stderr("tasks: cannot read task " + event.task_id + ": " + full_message(e));
        return;
    }
    TaskInfo listed;
    std::optional<std::string> unreadable;
    try {
        listed = take_task(listed_text);
    } catch (const std::exception& e) {
        log::to_stderr("tasks: cannot read task " + event.task_id + ": " +
                       full_message(cloud::decode_error(e)));
        unreadable = reason_text("the task's record cannot be taken: " + std::string(e.what()));
        listed = TaskInfo{};
        listed.space_project_id = readable_space_project(listed_text);
    }
    if (!unreadable && names_rows_apart(pool, listed)) return;
    // Where the run works: the task's project when this machine holds it; a blank id is the
    // personal agent's; a project this machine lacks is left to the machines that hold it.
    std::optional<workspace::Project> project;
    const std::string_view space = listed.space_project_id ? text::trim(*listed.space_project_id) : "";
    if (!space.empty()) {
        const std::optional<std::string> project_id = uuid::parse(space);
        if (!project_id) return;
        try {
            project = workspace::find_project(pool, *project_id);
        } catch (const std::exception&) {
            return;
        }
        if (!project) return;
    }

    std::optional<std::string> me;
    try {
        me = auth::active_workos_user_id();
    } catch (const std::exception&) {
        me.reset();
    }
    const bool mine = me && *me == event.created_by;
    // A personal agent's run belongs to the member who created it, on that member's machines.
    if (!project && !mine) return;
    if (!mine) clock::sleep_for(*clock::current(), CLAIM_DELAY);

    // Recorded before it is asked for, so that a kill cannot leave the run claimed in the cloud
    // without a row here: the row is kept until the run is reported finished, and the next start
    // finishes a run a kill or a quit cut instead of leaving it claimed.
    await_settled_claims();
    bool recorded = false;
    try {
        recorded = record_claim(pool, event.run_id);
    } catch (const std::exception& e) {
        log::to_stderr("tasks: claim of run " + event.run_id +
                       " not recorded, so not made: " + full_message(e));
        return;
    }
    // A row already there is another handler's (the stream's event and the sweep at its connection
    // both see a queued run) or one the start has not settled: that one asks, this one does not. A
    // second claim would let a refusal delete the row beside the other's grant, and a kill between
    // the two then leave the run claimed in the cloud with no row here.
    if (!recorded) return;
    TakenClaim taken;
    try {
        taken = call_record("POST", run_path(event.run_id, "/claim"),
                            [&](std::string_view text) { return take_claim(text, event.run_id); });
    } catch (const std::exception& e) {
        // Taken as not granted, as before the row came first: only a kill leaves a row whose
        // claim was in flight, for the next start to look up.
        log::to_stderr("tasks: claim failed for run " + event.run_id + ": " + full_message(e));
        forget_refused_claim(pool, event.run_id);
        return;
    }
    const ClaimResult& claim = taken.claim;
    if (!claim.claimed) {
        forget_refused_claim(pool, event.run_id);
        return;
    }
    log::best_effort(TARGET, "tasks: record the granted claim of " + event.run_id,
                     [&] { record_granted(pool, event.run_id); });
    // Granted with a record that cannot be taken: finished failed with why, where the task's runs
    // show it.
    if (taken.refusal) {
        log::to_stderr("tasks: run " + event.run_id + ": " + *taken.refusal);
        fail_run(pool, event.run_id, *taken.refusal);
        return;
    }
    if (unreadable) {
        log::to_stderr("tasks: run " + event.run_id + ": " + *unreadable);
        fail_run(pool, event.run_id, *unreadable);
        return;
    }
    // Granted without what the run needs: the row makes the next start finish it.
    if (!claim.task || !claim.run) return;
    const TaskInfo& task = *claim.task;
    const RunInfo& run = *claim.run;
    // The claim answers the task as it is now, which may name other rows than the listing did.
    if (names_rows_apart(pool, task)) {
        fail_run(pool, run.id, std::string(OTHER_ORGANIZATIONS_ROWS));
        return;
    }
    if (task.kind == "heartbeat") {
        run_heartbeat(app, pool, event, task, run, project);
        return;
    }
    try {
        start_run(app, pool, task, run, project);
    } catch (const std::exception& e) {
        fail_run(pool, run.id, e.what());
    }
}

bool claim_pending_sweep(std::uint64_t now_ms) {
    std::uint64_t last = LAST_PENDING_SWEEP_MS.load();
    if (last != 0 && (now_ms < last ? 0 : now_ms - last) < PENDING_SWEEP_INTERVAL_MS) return false;
    return LAST_PENDING_SWEEP_MS.compare_exchange_strong(last, now_ms);
}

void maybe_sweep_pending_runs(App& app, const db::Pool& pool) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (!claim_pending_sweep(now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms))) return;
    runtime::spawn([&app, pool] {
        // The runs listed are those of the organisation signed in now, and each is that
        // organisation's work to the end: a switch meanwhile leaves no run of one organisation
        // claimed, judged or run with the session of another.
        const std::optional<std::string> org = auth::active_org_id();
        std::optional<cloud::ActingFor> acting;
        if (org) acting.emplace([org] { return org; });
        const cloud::OrgOf org_of = cloud::acting_for();
        nlohmann::json pending;
        try {
            pending = cloud::call_json("GET", "/task-runs/pending");
            if (!pending.is_array()) throw Error("pending task runs: not a list");
        } catch (const std::exception& e) {
            log::warn(TARGET, "tasks: pending-run sweep failed: {}", full_message(e));
            pending = nlohmann::json::array();
        }
        for (const nlohmann::json& run : pending)
            runtime::spawn([&app, pool, run, org_of] {
                const cloud::ActingFor acting_run(org_of);
                on_task_run_event(app, pool, run);
            });
        // The starter tasks of installed templates the cloud did not create yet are asked for again
        // at the same pace.
        templates::create_pending_starter_tasks(pool);
    });
}

nlohmann::json create(const nlohmann::ordered_json& task) {
    return cloud::call_json_body("POST", "/tasks", cloud::JsonBody(task));
}

nlohmann::json create_checked(const db::Pool& pool, const nlohmann::ordered_json& task) {
    require_own_rows(pool, task);
    return create(task);
}

nlohmann::json list(const std::string& project_uid) {
    return cloud::call_json("GET", "/tasks?projectUid=" + cloud::encode_query_value(project_uid));
}

nlohmann::json list_workspace() { return cloud::call_json("GET", "/workspace-tasks"); }

nlohmann::json update(const db::Pool& pool, std::string_view id, const nlohmann::ordered_json& body) {
    require_own_rows(pool, body);
    return cloud::call_json_body("PATCH", task_path(id), cloud::JsonBody(body));
}

nlohmann::json delete_task(std::string_view id) { return cloud::call_json("DELETE", task_path(id)); }

nlohmann::json run_now(std::string_view id) { return cloud::call_json("POST", task_path(id, "/run")); }

nlohmann::json reveal_webhook(std::string_view id) {
    return cloud::call_json("GET", task_path(id, "/webhook"));
}

nlohmann::json rotate_webhook(std::string_view id) {
    return cloud::call_json("POST", task_path(id, "/webhook/rotate"));
}

nlohmann::json runs(std::string_view task_id) { return cloud::call_json("GET", task_path(task_id, "/runs")); }

nlohmann::json run(std::string_view run_id) { return cloud::call_json("GET", run_path(run_id)); }

nlohmann::json composio_trigger_types(std::string_view toolkit) {
    return cloud::call_json("GET", "/composio-trigger-types?toolkit=" + query_value(toolkit));
}

nlohmann::json composio_trigger_config(std::string_view slug) {
    return cloud::call_json("GET", "/composio-trigger-config?slug=" + query_value(slug));
}

}  // namespace pelko::tasks
