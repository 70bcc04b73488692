/*
 * Starts agent threads, hands user input to their live sessions and cleans up after sessions that
 * are gone. A start settles engine, model and mode, inserts the thread row, makes the session and
 * then sends the first turn, which stores the message as an event before the session gets it. The
 * senders, the shutdown functions and the stale check share one sessions map and use it under its
 * lock. An answer to a card is offered to a waiting tool call first; an approval that no tool call
 * takes goes to the live session instead.
 */
#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "formats/wiki.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

constexpr std::array<std::string_view, 4> DECISIONS = {"accept", "acceptForSession", "decline", "cancel"};
constexpr std::array<std::string_view, 4> SESSION_MODES = {"ask", "plan", "bypass", "autoAccept"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, const std::string& word) {
    for (std::string_view candidate : words) {
        if (candidate == word) return true;
    }
    return false;
}

// The first candidate that suits the engine.
std::optional<std::string> matching_model(const std::string& driver,
                                          std::initializer_list<std::optional<std::string>> candidates) {
    // The order of the candidates is their priority. A model meant for another engine is passed
    // over without an error, and when none suits the result is empty.
    for (const std::optional<std::string>& model : candidates) {
        if (model && model_matches_driver(driver, *model)) return model;
    }
    return std::nullopt;
}

StorageProjectLookup& storage_project_lookup() {
    // Built on first use, so a lookup can be registered even during the static initialisation of
    // another file.
    static StorageProjectLookup lookup;
    return lookup;
}

std::string storage_project_of(const db::Pool& pool, const std::string& home_project_id) {
    const StorageProjectLookup& lookup = storage_project_lookup();
    if (!lookup) throw Error("no storage project lookup is registered");
    return lookup(pool, home_project_id);
}

std::string home_project_name(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result =
        pool.acquire()->exec(R"(select name from home_projects where id = $1)", {db::param(home_project_id)});
    if (result.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    return result.text(0, 0);
}

// Stores the chosen mode and effort of a new thread and puts them into its row.
void store_choices(const db::Pool& pool, AgentThreadRow& thread, const std::optional<std::string>& mode,
                   const std::optional<std::string>& effort) {
    // A choice that was not made leaves the column at the value the insert gave it. Updating the
    // row in memory as well spares a second read and keeps what the caller gets back in line with
    // the table.
    if (mode) {
        set_permission_mode(pool, thread.id, *mode);
        thread.permission_mode = *mode;
    }
    if (effort) {
        set_reasoning_effort(pool, thread.id, *effort);
        thread.reasoning_effort = effort;
    }
}

}  // namespace

void set_storage_project_lookup(StorageProjectLookup lookup) { storage_project_lookup() = std::move(lookup); }

AgentThreadRow AgentManager::start_thread(const SetupBrief& brief, const std::string& message,
                                          std::vector<std::string> images, std::optional<std::string> context,
                                          const std::string& home_project_id, const StartChoices& choices) {
    // The project row, the storage project, the title and the text are settled before the insert,
    // so a failure in one of them leaves no thread row behind. The row returned at the end is the
    // inserted one with the stored choices; what the session changes later is not in it.
    std::optional<ProjectAgentDefaults> config;
    try {
        config = project_agent_defaults(home_project_id);
    } catch (const std::exception&) {
        // An unreadable configuration counts as none.
    }
    const ProjectAgentDefaults agent_config = config.value_or(ProjectAgentDefaults{});
    const AgentDefaults defaults = load_agent_defaults(pool_);

    const std::string driver = with_registry([&](const DriverRegistry& registry) -> std::string {
        // An engine chosen for this start is resolved outside the try, so its failure reaches the
        // caller instead of quietly starting another engine. The configured ones, project before
        // global, may be passed over.
        if (choices.driver) return std::string(driver_kind(registry.resolve(*choices.driver)));
        for (const std::optional<std::string>& fallback : {agent_config.driver, defaults.driver}) {
            if (!fallback) continue;
            try {
                return std::string(driver_kind(registry.resolve(*fallback)));
            } catch (const Error&) {
                // A configured engine that is not installed gives way to the next choice.
            }
        }
        return std::string(driver_kind(registry.first_available()));
    });
    // Needs the engine settled above: when the project's default model belongs to a different
    // engine than the one started, it is skipped and the global default is tried next.
    const std::optional<std::string> model =
        matching_model(driver, {choices.model, agent_config.model, defaults.model});
    std::optional<std::string> mode;
    if (brief.kind == SetupBrief::Kind::Launch) {
        // The launch builds on screen without stopping for approvals.
        mode = "autoAccept";
    } else {
        // The choice made for this start wins over the project's, and that over the global
        // default; if all three are empty, no mode is stored and the column keeps its value from
        // the insert.
        mode = choices.permission_mode ? choices.permission_mode
               : agent_config.mode     ? agent_config.mode
                                       : defaults.mode;
    }

    db::Result channel = pool_.acquire()->exec(R"(select channel_id from home_projects where id = $1)",
                                               {db::param(home_project_id)});
    // No row means the project does not exist and stops the start; a row with a null channel_id
    // only prints a warning.
    if (channel.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    if (!channel.get(0, 0)) {
        // Binding a cloud project channel needs the channel service, which this build does not
        // reach from here; the storage lookup below says what the user can do.
        log::to_stderr(fmt::format("warning: promote project channel before agent session ({}): {}",
                                   home_project_id, "the home project has no cloud project channel yet"));
    }
    const std::string storage_project_id = storage_project_of(pool_, home_project_id);

    // The id is made here, not by the database, because a launch enters it in the shared set
    // before the row or the session exists.
    const std::string thread_id = wiki::new_ulid();
    if (brief.kind == SetupBrief::Kind::Launch) {
        std::lock_guard guard(launch_threads_->lock);
        launch_threads_->ids.insert(thread_id);
    }
    std::string title;
    std::string text;
    // For the three setup kinds the message argument is not used: the text is a generated brief,
    // and it is sent hidden below. With None the thread is titled after what the user wrote.
    switch (brief.kind) {
        case SetupBrief::Kind::None:
            title = derive_title(message);
            text = message;
            break;
        case SetupBrief::Kind::Onboarding:
            title = "Project setup";
            text = onboarding_brief(home_project_name(pool_, home_project_id), home_project_id);
            break;
        case SetupBrief::Kind::Launch:
            title = "Project launch";
            text = launch_brief(brief.text, home_project_id);
            break;
        case SetupBrief::Kind::TemplateSetup:
            title = "Project setup";
            text = template_setup_brief(brief.text);
            break;
    }

    db::Result inserted = pool_.acquire()->exec(
        R"(insert into agent_threads (id, project_id, home_project_id, driver, title) values ($1, $2, $3, $4, $5) returning *)",
        {db::param(thread_id), db::param(storage_project_id), db::param(home_project_id), db::param(driver),
         db::param(title)});
    AgentThreadRow thread = AgentThreadRow::from_row(inserted, 0);
    // ensure_session is given the id and the model but neither mode nor effort, so both are put in
    // the row before the session is made.
    store_choices(pool_, thread, mode, choices.reasoning_effort);

    // send_turn asks for the session again without a model, so this call is the one that passes
    // the chosen model on.
    ensure_session(thread_id, model, std::nullopt);
    send_turn(thread_id, text, std::move(images), std::move(context),
              brief.kind == SetupBrief::Kind::None ? Hidden::No : Hidden::Yes);
    return thread;
}

AgentThreadRow AgentManager::start_copelko_thread(const std::string& workspace_id, const std::string& message,
                                                  std::vector<std::string> images,
                                                  std::optional<std::string> context,
                                                  const StartChoices& choices) {
    const AgentDefaults defaults = load_agent_defaults(pool_);
    const std::string driver = resolve_driver_kind(choices.driver);
    // The default model is considered only when none was chosen. A chosen model that does not suit
    // the engine therefore gives no model at all, whereas start_thread goes on to the defaults.
    const std::optional<std::string> candidate = choices.model ? choices.model : defaults.model;
    const std::optional<std::string> model = matching_model(driver, {candidate});
    const std::optional<std::string> mode = choices.permission_mode ? choices.permission_mode : defaults.mode;

    AgentThreadRow thread =
        create_copelko_thread(pool_, wiki::new_ulid(), workspace_id, driver, derive_title(message));
    store_choices(pool_, thread, mode, choices.reasoning_effort);
    ensure_session(thread.id, model, std::nullopt);
    send_turn(thread.id, message, std::move(images), std::move(context), Hidden::No);
    return thread;
}

void AgentManager::send_turn(const std::string& thread_id, const std::string& text,
                             std::vector<std::string> images, std::optional<std::string> context,
                             Hidden hidden) {
    const AgentEvent message{event::UserMessage{text, images, hidden == Hidden::Yes}};
    // Stored before anything is sent: the envelope carries the event id, and the message stays in
    // the thread's history even if no session can be made. A failed insert throws, and then
    // nothing is shown or sent.
    const std::int64_t event_id = insert_event(pool_, thread_id, message);
    if (callbacks_.emit) callbacks_.emit(AgentEventEnvelope{thread_id, event_id, message});

    const CommandSender session = ensure_session(thread_id, std::nullopt, std::nullopt);
    send_turn_command(session, command::Turn{text, std::move(images), std::move(context)});
}

void send_turn_command(const CommandSender& session, command::Turn turn) {
    if (!session.send(std::move(turn))) throw Error(SESSION_GONE);
}

bool AgentManager::send_to_live(const std::string& thread_id, SessionCommand command, bool* delivered) {
    // The map stays locked while the send waits for room, so the session cannot be replaced
    // under the command.
    std::lock_guard guard(sessions_->lock);
    auto live = sessions_->sessions.find(thread_id);
    // The return value only says whether a session was found; delivered says whether it took the
    // command. Without a session delivered is left untouched, so a caller that reads it sets it
    // beforehand.
    if (live == sessions_->sessions.end()) return false;
    live->second.activity->handed();
    const bool sent = live->second.commands.send(std::move(command));
    if (delivered != nullptr) *delivered = sent;
    return true;
}

void AgentManager::interrupt(const std::string& thread_id) { send_to_live(thread_id, command::Interrupt{}); }

void AgentManager::shutdown_thread(const std::string& thread_id) {
    std::lock_guard guard(sessions_->lock);
    auto live = sessions_->sessions.find(thread_id);
    if (live == sessions_->sessions.end()) return;
    // Taken out of the map before the shutdown is sent, so whoever gets the lock next does not
    // find a session that is stopping. The move keeps the sender alive for the send, since the
    // erase destroys the map entry.
    const ActiveSession session = std::move(live->second);
    sessions_->sessions.erase(live);
    session.commands.send(command::Shutdown{});
}

void AgentManager::end_after_turn(const std::string& thread_id) {
    std::lock_guard guard(sessions_->lock);
    auto live = sessions_->sessions.find(thread_id);
    if (live != sessions_->sessions.end()) live->second.activity->end_after_turn = true;
}

void AgentManager::set_idle_limit(std::chrono::milliseconds limit) { sessions_->idle_limit = limit; }

void AgentManager::end_all_sessions(std::chrono::milliseconds limit) {
    // Raised before the map is emptied, so whoever takes the lock after that also sees closing
    // set.
    sessions_->closing = true;
    {
        std::lock_guard guard(sessions_->lock);
        for (const auto& [thread_id, session] : sessions_->sessions)
            session.commands.send(command::Shutdown{});
        sessions_->sessions.clear();
    }
    // The lock is released by now, so an engine task that needs the map to finish is not held up
    // until the limit. Running out of time is logged, not thrown.
    if (!wait_for_driver_tasks(limit))
        log::to_stderr("agent: some engines were still stopping when the program ended");
}

void SessionActivity::handed() {
    last_handed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::current()->now().time_since_epoch())
            .count();
}

void shutdown_project_sessions(const db::Pool& pool, const std::string& home_project_id) {
    const std::shared_ptr<LiveSessions> sessions = live_sessions();
    if (!sessions) return;
    std::vector<std::string> thread_ids;
    {
        // The ids are copied so that the lock is not held during the database reads below.
        std::lock_guard guard(sessions->lock);
        for (const auto& [thread_id, session] : sessions->sessions) thread_ids.push_back(thread_id);
    }
    for (const std::string& thread_id : thread_ids) {
        std::optional<std::string> home;
        try {
            home = home_project_id_of(pool, get_thread(pool, thread_id));
        } catch (const std::exception&) {
            // A thread that cannot be read cannot be matched to the project, so its session is
            // left running.
            continue;
        }
        // An empty home is never equal to the id, so threads outside any project are skipped.
        if (home != home_project_id) continue;
        std::lock_guard guard(sessions->lock);
        // Looked up again because the lock was free in between, and the session may have ended or
        // been replaced.
        auto live = sessions->sessions.find(thread_id);
        if (live == sessions->sessions.end()) continue;
        const ActiveSession session = std::move(live->second);
        sessions->sessions.erase(live);
        session.commands.send(command::Shutdown{});
    }
}

void AgentManager::respond_approval(const std::string& thread_id, const std::string& request_id,
                                    const std::string& decision) {
    if (!one_of(DECISIONS, decision)) throw Error(fmt::format("unknown approval decision: {}", decision));
    // True means the tool server side took the decision, so the event is stored and shown here.
    // Otherwise the decision goes to the live session as a command, and this method writes no
    // event.
    if (tool_server_hooks().resolve_approval(thread_id, request_id, decision)) {
        const AgentEvent resolved{event::ApprovalResolved{request_id, decision}};
        std::optional<std::int64_t> event_id;
        try {
            event_id = insert_event(pool_, thread_id, resolved);
        } catch (const std::exception&) {
            // The answer has reached the waiting tool call; the card still closes on screen.
        }
        if (callbacks_.emit) callbacks_.emit(AgentEventEnvelope{thread_id, event_id, resolved});
        return;
    }
    bool delivered = false;
    if (!send_to_live(thread_id, command::ApprovalDecision{request_id, decision}, &delivered)) {
        throw Error("no live session for this thread");
    }
    if (!delivered) throw Error("agent session is gone");
}

void AgentManager::respond_question(const std::string& thread_id, const std::string& request_id,
                                    const std::vector<QuestionAnswer>& answers) {
    // Unlike an approval, a question has no second route through the session: if the answers are
    // not taken here, the call fails and no event is stored.
    if (!tool_server_hooks().resolve_question(thread_id, request_id, answers)) {
        throw Error("this question expired \u2014 send your answer as a message instead");
    }
    const AgentEvent answered{event::QuestionAnswered{request_id, answers}};
    std::optional<std::int64_t> event_id;
    try {
        event_id = insert_event(pool_, thread_id, answered);
    } catch (const std::exception&) {
        // The answers have reached the waiting tool call; the card still closes on screen.
    }
    if (callbacks_.emit) callbacks_.emit(AgentEventEnvelope{thread_id, event_id, answered});
}

void AgentManager::set_session_mode(const std::string& thread_id, const std::string& mode) {
    if (!one_of(SESSION_MODES, mode)) throw Error(fmt::format("unknown permission mode: {}", mode));
    const AgentThreadRow thread = get_thread(pool_, thread_id);
    // Checked before the writes, so a refused change leaves both the row and the override as they
    // were.
    if (thread.driver != "claudeCode") {
        throw Error("mid-session mode change is only supported for Claude Code sessions");
    }
    set_permission_mode(pool_, thread_id, mode);
    tool_server_hooks().set_mode_override(thread_id, mode);
}

void AgentManager::heal_dangling_cards(const std::string& thread_id) const {
    try {
        // Failures end here in the log, which lets heal_stale_thread go on to the status and
        // settle_interrupted_threads to its remaining threads.
        cancel_dangling_cards(pool_, thread_id, callbacks_.emit);
    } catch (const std::exception& e) {
        log::to_stderr(
            fmt::format("agent: failed to heal dangling cards for {}: {}", thread_id, full_message(e)));
    }
}

void AgentManager::heal_stale_thread(const std::string& thread_id) {
    {
        std::lock_guard guard(sessions_->lock);
        // A thread with a live session may really be running or waiting, so its cards and status
        // are not touched.
        if (sessions_->sessions.contains(thread_id)) return;
    }
    heal_dangling_cards(thread_id);
    AgentThreadRow thread;
    try {
        thread = get_thread(pool_, thread_id);
    } catch (const std::exception&) {
        return;
    }
    // Other states are left alone; a thread in error keeps its last_error, which the update to
    // idle would clear.
    if (thread.status != "running" && thread.status != "waiting_approval") return;
    try {
        set_thread_status(pool_, thread_id, "idle", std::nullopt);
    } catch (const std::exception&) {
        // The open views still learn that nothing runs.
    }
    if (callbacks_.emit) {
        // The envelope has no event id because the status is only shown here, not stored as an
        // event.
        callbacks_.emit(AgentEventEnvelope{thread_id, std::nullopt,
                                           AgentEvent{event::ThreadStatus{"idle", std::nullopt}}});
    }
}

void AgentManager::settle_interrupted_threads() {
    // One statement picks and settles the threads, so a second call finds none of them again. A
    // thread that waited on a card was cut as much as one that ran: no session is left to take
    // the answer, so its card closes with it.
    static constexpr std::string_view SQL =
        R"(update agent_threads set status = 'error', last_error = $1, updated_at = now() where status in ('running', 'waiting_approval') returning id)";
    db::Result settled = pool_.acquire()->exec(SQL, {db::param(INTERRUPTED_BY_RESTART)});
    for (int row = 0; row < settled.rows(); ++row) {
        const std::string thread_id = settled.text(row, 0);
        heal_dangling_cards(thread_id);
        if (callbacks_.emit) {
            callbacks_.emit(AgentEventEnvelope{
                thread_id, std::nullopt, AgentEvent{event::ThreadStatus{"error", INTERRUPTED_BY_RESTART}}});
        }
    }
}

}  // namespace pelko::agent
