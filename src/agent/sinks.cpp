#include "agent/sinks.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "channels/channels.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "mcp/mcp.hpp"
#include "project_agents/heartbeat.hpp"
#include "sync/sync.hpp"
#include "templates/tasks.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {
namespace {

constexpr std::string_view AGENT_TARGET = "pelko_lib::agent";
constexpr const char* SESSION_ENDED = "agent session ended";
// The most of a heartbeat alert a notification shows.
constexpr std::size_t ALERT_NOTIFICATION_BYTES = 140;

void print_line(const std::string& line) { log::to_stderr(line); }

// Calls a shell callback that may be empty.
template <class F, class... A>
void call(const F& callback, A&&... args) {
    if (callback) callback(std::forward<A>(args)...);
}

// The text of the event's item when it is a completed agent message.
const std::string* completed_message(const AgentEvent& event) {
    const auto* completed = std::get_if<event::ItemCompleted>(&event.value);
    if (completed == nullptr) return nullptr;
    const auto* message = std::get_if<item::AgentMessage>(&completed->item.value);
    return message == nullptr ? nullptr : &message->text;
}

// Posts an empty object to the turn's heartbeat route every interval on its own thread, the
// first tick (at once) skipped, until it is destroyed; destroying it abandons a post in flight.
class TurnHeartbeat {
public:
    TurnHeartbeat(std::string turn_id, std::shared_ptr<clock::Clock> clock)
        : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread([shared = shared_, turn_id = std::move(turn_id), clock = std::move(clock)] {
            run(*shared, turn_id, *clock);
        });
    }
    ~TurnHeartbeat() {
        {
            std::lock_guard guard(shared_->mutex);
            shared_->stopped = true;
        }
        shared_->wake.notify_all();
        shared_->cancel.cancel();
        thread_.join();
    }
    TurnHeartbeat(const TurnHeartbeat&) = delete;
    TurnHeartbeat& operator=(const TurnHeartbeat&) = delete;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        http_client::CancelToken cancel;
    };

    static void run(Shared& shared, const std::string& turn_id, clock::Clock& clock) {
        const std::string path = "/channels/turns/" + cloud::encode_path_segment(turn_id) + "/heartbeat";
        const cloud::JsonBody empty(nlohmann::json::object());
        clock::Clock::TimePoint next = clock.now() + TURN_HEARTBEAT_INTERVAL;
        for (;;) {
            {
                std::unique_lock lock(shared.mutex);
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.now());
                if (clock.wait_for(lock, shared.wake, std::max(wait, std::chrono::milliseconds(0)),
                                   [&] { return shared.stopped; })) {
                    return;
                }
            }
            if (clock.now() < next) continue;
            next += TURN_HEARTBEAT_INTERVAL;
            try {
                cloud_channels::cloud_call("POST", path, &empty, shared.cancel);
            } catch (const std::exception& e) {
                if (shared.cancel.cancelled()) return;
                log::debug(AGENT_TARGET, "channel turn {}: heartbeat failed: {}", turn_id, full_message(e));
            }
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

class Sinks {
public:
    Sinks(db::Pool pool, ShellCallbacks callbacks, SinkOptions options)
        : pool_(std::move(pool)), callbacks_(std::move(callbacks)), options_(std::move(options)) {}

    void start(const PumpFacts& facts, PumpState& state) const {
        if (!facts.cloud_turn_id) return;
        state.heartbeat_ticker = std::make_shared<TurnHeartbeat>(
            *facts.cloud_turn_id, options_.clock ? options_.clock : clock::current());
    }

    void event(const PumpFacts& facts, PumpState& state, const AgentEvent& event) const {
        if (facts.channel_id) local_channel(facts, state, event);
        if (facts.cloud_turn_id) cloud_turn(facts, state, event);
        if (facts.task_run_id) task_run(facts, state, event);
    }

    void reconcile(const PumpFacts& facts) const { reconcile_after_turn(pool_, callbacks_, facts.thread_id); }

    void end(const PumpFacts& facts, PumpState& state, const std::optional<std::string>& error) const {
        if (facts.channel_id && state.reply_message_id) {
            finish_reply(state, channels::ReplyState::Failed, error);
        }
        if (facts.cloud_turn_id && !state.cloud_turn_finished) {
            finish_cloud_turn(*facts.cloud_turn_id, cloud_channels::TurnState::Failed,
                              error.value_or(SESSION_ENDED), "finish on session-exit failed");
            call(callbacks_.channels_changed);
        }
        if (facts.task_run_id && !state.task_run_finished) {
            finish_task_run(*facts.task_run_id, tasks::RunStatus::Failed, state, reply_or_none(state),
                            error.value_or(SESSION_ENDED));
        }
    }

private:
    // ---- local channel reply ----------------------------------------------------

    void local_channel(const PumpFacts& facts, PumpState& state, const AgentEvent& event) const {
        if (std::holds_alternative<event::TurnStarted>(event.value)) {
            if (state.reply_message_id) return;
            try {
                state.reply_message_id =
                    channels::agent_begin(pool_, *facts.channel_id, facts.root_message_id);
            } catch (const std::exception& e) {
                print_line("channels: agent_begin failed: " + full_message(e));
            }
            call(callbacks_.channels_changed);
        } else if (!state.reply_message_id) {
            return;
        } else if (const std::string* text = completed_message(event)) {
            try {
                channels::set_reply_content(pool_, *state.reply_message_id, *text);
            } catch (const std::exception&) {
                // The reply keeps its previous text; the next message or the finish follows.
            }
        } else if (std::holds_alternative<event::TurnCompleted>(event.value)) {
            finish_reply(state, channels::ReplyState::Done, std::nullopt);
        } else if (const auto* failure = std::get_if<event::Error>(&event.value)) {
            finish_reply(state, channels::ReplyState::Failed, failure->message);
        }
    }

    void finish_reply(PumpState& state, channels::ReplyState final_state,
                      const std::optional<std::string>& error) const {
        std::string reply_id = std::move(*state.reply_message_id);
        state.reply_message_id.reset();
        try {
            channels::agent_finish(pool_, reply_id, final_state, error);
        } catch (const std::exception&) {
            // The reply stays in its previous state.
        }
        call(callbacks_.channels_changed);
    }

    // ---- cloud channel turn -----------------------------------------------------

    void cloud_turn(const PumpFacts& facts, PumpState& state, const AgentEvent& event) const {
        const std::string& turn_id = *facts.cloud_turn_id;
        if (const std::string* text = completed_message(event)) {
            state.turn_reply = *text;
            nlohmann::ordered_json delta = nlohmann::ordered_json::object();
            delta["content"] = state.turn_reply;
            const cloud::JsonBody body(delta);
            try {
                cloud_channels::cloud_call(
                    "POST", "/channels/turns/" + cloud::encode_path_segment(turn_id) + "/delta", &body);
            } catch (const std::exception& e) {
                log::debug(AGENT_TARGET, "channel turn {}: delta failed: {}", turn_id, full_message(e));
            }
        } else if (std::holds_alternative<event::TurnCompleted>(event.value)) {
            finish_cloud_turn(turn_id, cloud_channels::TurnState::Done, state.turn_reply,
                              "finish(done) failed, reply not delivered");
            state.cloud_turn_finished = true;
            call(callbacks_.channels_changed);
            if (facts.project_id) sync::sync_now(*facts.project_id, sync::AGENT_TURN_END);
        } else if (const auto* failure = std::get_if<event::Error>(&event.value)) {
            finish_cloud_turn(turn_id, cloud_channels::TurnState::Failed,
                              state.turn_reply.empty() ? failure->message : state.turn_reply,
                              "finish(failed) failed to land");
            state.cloud_turn_finished = true;
            call(callbacks_.channels_changed);
        }
    }

    static void finish_cloud_turn(const std::string& turn_id, cloud_channels::TurnState turn_state,
                                  const std::string& content, std::string_view failure) {
        try {
            cloud_channels::finish_turn(turn_id, turn_state, content);
        } catch (const std::exception& e) {
            log::error(AGENT_TARGET, "channel turn {}: {}: {}", turn_id, failure, full_message(e));
        }
    }

    // ---- task run ---------------------------------------------------------------

    void task_run(const PumpFacts& facts, PumpState& state, const AgentEvent& event) const {
        const std::string& run_id = *facts.task_run_id;
        if (is_recorded_kind(event.kind())) {
            try {
                OrderedJson entry = event.to_json();
                // Written once here so that text JSON cannot carry (broken UTF-8) never
                // reaches the bodies of the run's deltas and finish.
                static_cast<void>(entry.dump());
                state.task_transcript.push_back(std::move(entry));
            } catch (const std::exception&) {
                // An event that cannot be written is left out of the transcript.
            }
        }
        if (const std::string* text = completed_message(event)) {
            state.task_reply += *text;
            try {
                tasks::stream_run_delta(run_id, state.task_reply, state.task_transcript);
            } catch (const std::exception&) {
                // The next delta carries the newer state.
            }
        } else if (const auto* completed = std::get_if<event::TurnCompleted>(&event.value)) {
            const bool done = completed->status == "completed";
            state.task_turn_completed = done;
            std::optional<std::string> content;
            if (done) {
                content = heartbeat_content(run_id, state.task_reply);
            } else {
                forget_heartbeat_run(run_id);
                content = reply_or_none(state);
            }
            finish_task_run(
                run_id, done ? tasks::RunStatus::Done : tasks::RunStatus::Failed, state, content,
                done ? std::nullopt : std::optional<std::string>("agent turn " + completed->status));
            if (done && facts.project_id) sync::sync_now(*facts.project_id, sync::AGENT_TURN_END);
        } else if (const auto* failure = std::get_if<event::Error>(&event.value)) {
            forget_heartbeat_run(run_id);
            finish_task_run(run_id, tasks::RunStatus::Failed, state, reply_or_none(state), failure->message);
        }
    }

    static std::optional<std::string> reply_or_none(const PumpState& state) {
        if (state.task_reply.empty()) return std::nullopt;
        return state.task_reply;
    }

    static void finish_task_run(const std::string& run_id, tasks::RunStatus status, PumpState& state,
                                const std::optional<std::string>& content,
                                const std::optional<std::string>& error) {
        try {
            tasks::finish_run(run_id, status, content, error, state.task_transcript);
        } catch (const std::exception&) {
            // The run counts as finished; the cloud keeps it claimed.
        }
        state.task_run_finished = true;
    }

    void forget_heartbeat_run(const std::string& run_id) const {
        try {
            heartbeat::forget_run(pool_, run_id);
        } catch (const std::exception&) {
            // A leftover row only names a run that never finalises.
        }
    }

    // The result of a completed task run: the heartbeat round's, "KNOWLEDGE_OK" for a
    // knowledge-maintenance reply that is only that token, else the reply.
    std::string heartbeat_content(const std::string& run_id, const std::string& reply) const {
        try {
            heartbeat::HeartbeatOutcome outcome = heartbeat::finalize(pool_, run_id, reply);
            switch (outcome.kind) {
                case heartbeat::HeartbeatOutcome::Kind::NotHeartbeat: {
                    std::string_view bare = heartbeat::trim_token_dressing(reply);
                    if (!bare.empty() &&
                        heartbeat::token_len_at_start_of(bare, "knowledge", "ok") == bare.size()) {
                        return "KNOWLEDGE_OK";
                    }
                    return reply;
                }
                case heartbeat::HeartbeatOutcome::Kind::Silent:
                    return "HEARTBEAT_OK";
                case heartbeat::HeartbeatOutcome::Kind::Alert:
                    call(callbacks_.notify, std::string("Agent heartbeat"),
                         std::string(unicode::utf8_prefix(outcome.alert, ALERT_NOTIFICATION_BYTES)));
                    return outcome.alert;
            }
        } catch (const std::exception& e) {
            print_line("heartbeat: finalize failed for " + run_id + ": " + full_message(e));
        }
        return reply;
    }

    db::Pool pool_;
    ShellCallbacks callbacks_;
    SinkOptions options_;
};

}  // namespace

bool is_recorded_kind(std::string_view kind) {
    static constexpr std::string_view RECORDED[] = {
        "userMessage",      "turnCompleted", "itemCompleted",    "approvalRequested",
        "approvalResolved", "questionAsked", "questionAnswered", "error",
    };
    for (std::string_view recorded : RECORDED) {
        if (kind == recorded) return true;
    }
    return false;
}

PumpSinks make_pump_sinks(db::Pool pool, ShellCallbacks callbacks, SinkOptions options) {
    auto sinks = std::make_shared<const Sinks>(pool, std::move(callbacks), std::move(options));
    PumpSinks hooks;
    hooks.on_start = [sinks](const PumpFacts& facts, PumpState& state) { sinks->start(facts, state); };
    hooks.reconcile_after_turn = [sinks](const PumpFacts& facts) { sinks->reconcile(facts); };
    hooks.on_event = [sinks](const PumpFacts& facts, PumpState& state, const AgentEvent& event) {
        sinks->event(facts, state, event);
    };
    hooks.on_end = [sinks](const PumpFacts& facts, PumpState& state,
                           const std::optional<std::string>& error) { sinks->end(facts, state, error); };
    hooks.persist_mcp_status = [pool](const session_event::McpStatus& status) {
        mcp::set_status(pool, status.workspace_id, status.server, status.status, status.error);
    };
    return hooks;
}

void reconcile_after_turn(const db::Pool& pool, const ShellCallbacks& callbacks,
                          const std::string& thread_id) {
    AgentThreadRow thread;
    try {
        thread = get_thread(pool, thread_id);
    } catch (const std::exception& e) {
        print_line("reconcile: failed to load thread " + thread_id + ": " + full_message(e));
        return;
    }
    workspace::Workspace workspace;
    std::vector<workspace::Project> projects;
    try {
        if (thread.scope == "copelko") {
            if (!thread.workspace_id) throw Error("copelko thread " + thread_id + " has no workspace");
            workspace = workspace::get_workspace(pool, *thread.workspace_id);
            for (workspace::Project& project : workspace::list_projects(pool, workspace.id)) {
                if (project.mode == workspace::ProjectMode::Managed) projects.push_back(std::move(project));
            }
        } else {
            if (!thread.project_id) throw Error("project thread " + thread_id + " has no project");
            projects.push_back(workspace::get_project(pool, *thread.project_id));
            workspace = workspace::get_workspace(pool, projects.front().workspace_id);
        }
    } catch (const std::exception& e) {
        print_line("reconcile: failed to scope thread " + thread_id + ": " + full_message(e));
        return;
    }
    for (const workspace::Project& project : projects) {
        try {
            for (std::string& path : watcher::reconcile_deletes(pool, workspace, project)) {
                call(callbacks.file_removed, watcher::FileChangedEvent{project.id, std::move(path)});
            }
        } catch (const std::exception& e) {
            print_line("reconcile: project " + project.id + " failed: " + full_message(e));
        }
        try {
            for (const watcher::IndexedFile& file : watcher::reconcile_adds(pool, workspace, project)) {
                call(callbacks.file_changed, watcher::FileChangedEvent{project.id, file.rel_path});
            }
        } catch (const std::exception& e) {
            print_line("reconcile: adds sweep of " + project.id + " failed: " + full_message(e));
        }
    }
}

}  // namespace pelko::agent
