/*
 * Reports an agent session that works on a task run back to that run. Events build up a transcript
 * and a reply in the PumpState, each completed message sends both as a delta, and the end of the
 * turn or an error finishes the run. If the session stops before that, end closes the run as
 * failed; task_run_finished keeps it from doing so twice. Failures while reporting are caught
 * here, so they do not break the agent's event flow.
 */
#include <memory>
#include <utility>

#include "agent/sinks.hpp"
#include "project_agents/heartbeat.hpp"
#include "sync/sync.hpp"
#include "templates/tasks.hpp"
#include "templates/tasks_internal.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::tasks {
namespace {

// The most of a heartbeat alert a notification shows.
constexpr std::size_t ALERT_NOTIFICATION_BYTES = 140;

class RunSink {
public:
    RunSink(db::Pool pool, agent::ShellCallbacks callbacks)
        : pool_(std::move(pool)), callbacks_(std::move(callbacks)) {}

    void event(const agent::PumpFacts& facts, agent::PumpState& state, const agent::AgentEvent& event) const {
        if (!facts.task_run_id) return;
        const std::string& run_id = *facts.task_run_id;
        // Recording comes before the branches below, so a recorded event that completes a message
        // or a turn is already in the transcript sent because of it.
        if (agent::is_recorded_kind(event.kind())) {
            try {
                agent::OrderedJson entry = event.to_json();
                // Written once here so that text JSON cannot carry (broken UTF-8) never
                // reaches the bodies of the run's deltas and finish.
                static_cast<void>(entry.dump());
                state.task_transcript.push_back(std::move(entry));
            } catch (const std::exception&) {
                // An event that cannot be written is left out of the transcript.
            }
        }
        if (const std::string* text = agent::completed_message(event)) {
            // Messages are joined without a separator, and each delta carries the whole reply so
            // far: "A" then "B" sends "A", then "AB".
            state.task_reply += *text;
            try {
                stream_run_delta(run_id, state.task_reply, state.task_transcript);
            } catch (const std::exception&) {
                // The next delta carries the newer state.
            }
        } else if (const auto* completed = std::get_if<agent::event::TurnCompleted>(&event.value)) {
            // Any status but "completed" fails the run; "interrupted", for example, gives the
            // error "agent turn interrupted".
            const bool done = completed->status == "completed";
            state.task_turn_completed = done;
            std::optional<std::string> content;
            if (done) {
                // Has to come before finish, because the heartbeat round decides which text is
                // stored as the result. A failed turn skips it and keeps whatever reply there was.
                content = heartbeat_content(run_id, state.task_reply);
            } else {
                forget_heartbeat_run(run_id);
                content = reply_or_none(state);
            }
            finish(run_id, done ? RunStatus::Done : RunStatus::Failed, state, content,
                   done ? std::nullopt : std::optional<std::string>("agent turn " + completed->status));
            // Follows finish, and only after a successful turn in a project.
            if (done && facts.project_id) sync::sync_now(*facts.project_id, sync::AGENT_TURN_END);
        } else if (const auto* failure = std::get_if<agent::event::Error>(&event.value)) {
            forget_heartbeat_run(run_id);
            finish(run_id, RunStatus::Failed, state, reply_or_none(state), failure->message);
        }
    }

    // The fallback for a session that stopped without a completed turn or an error event. Without
    // a given error the run fails with SESSION_ENDED.
    void end(const agent::PumpFacts& facts, agent::PumpState& state,
             const std::optional<std::string>& error) const {
        if (!facts.task_run_id || state.task_run_finished) return;
        finish(*facts.task_run_id, RunStatus::Failed, state, reply_or_none(state),
               error.value_or(agent::SESSION_ENDED));
    }

private:
    // Tells "no reply" from a reply: a run without any text is finished with no result instead of
    // an empty one.
    static std::optional<std::string> reply_or_none(const agent::PumpState& state) {
        if (state.task_reply.empty()) return std::nullopt;
        return state.task_reply;
    }

    void finish(const std::string& run_id, RunStatus status, agent::PumpState& state,
                const std::optional<std::string>& content, const std::optional<std::string>& error) const {
        try {
            finish_claimed_run(pool_, run_id, status, content, error, state.task_transcript);
        } catch (const std::exception&) {
            // The run counts as finished here; its claim stays, and the next start finishes it.
        }
        // Set even when the call threw, because finish_claimed_run has by then handed the finish
        // to a background resend; a second finish from end would compete with it.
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
                    // Equal lengths mean the token fills the whole trimmed reply, so a reply with
                    // more text after it is kept as it is. The empty test stops a length of zero
                    // from matching an empty reply.
                    if (!bare.empty() &&
                        heartbeat::token_len_at_start_of(bare, "knowledge", "ok") == bare.size()) {
                        return "KNOWLEDGE_OK";
                    }
                    return reply;
                }
                case heartbeat::HeartbeatOutcome::Kind::Silent:
                    return "HEARTBEAT_OK";
                case heartbeat::HeartbeatOutcome::Kind::Alert:
                    // The callback is optional. Only the notification is shortened; the run's
                    // result keeps the full alert.
                    if (callbacks_.notify) {
                        callbacks_.notify(
                            std::string("Agent heartbeat"),
                            std::string(unicode::utf8_prefix(outcome.alert, ALERT_NOTIFICATION_BYTES)));
                    }
                    return outcome.alert;
            }
        } catch (const std::exception& e) {
            log::to_stderr("heartbeat: finalize failed for " + run_id + ": " + full_message(e));
        }
        // Reached when finalize or the notification threw: the run still finishes as done, with
        // the plain reply.
        return reply;
    }

    db::Pool pool_;
    agent::ShellCallbacks callbacks_;
};

}  // namespace

// One const RunSink is enough for the hooks, since progress lives in the PumpState passed to each
// call. The options are not used.
agent::PumpSinks run_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                          const agent::SinkOptions&) {
    return agent::binding_hooks(std::make_shared<const RunSink>(pool, callbacks));
}

}  // namespace pelko::tasks
