/*
 * Carries the progress of an agent turn claimed from a cloud channel back to that channel. The
 * start hook puts a heartbeat thread into the pump state, each completed message is posted as a
 * delta, and the turn is finished once, by a completion or an error event or else by the end hook.
 * What a turn accumulates (its last reply and whether it was finished) lives in the pump state,
 * not in the sink. A turn without a cloud turn id passes through untouched.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/sinks.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"

namespace pelko::cloud_channels {
namespace {

constexpr std::string_view AGENT_TARGET = "pelko_lib::agent";

// Posts an empty object to the turn's heartbeat route every interval on its own thread, the
// first tick (at once) skipped, until it is destroyed; destroying it abandons a post in flight.
class TurnHeartbeat {
public:
    TurnHeartbeat(std::string turn_id, std::shared_ptr<clock::Clock> clock)
        : shared_(std::make_shared<Shared>()) {
        // The beats are made for the organisation the session acts for.
        thread_ = std::thread([shared = shared_, turn_id = std::move(turn_id), clock = std::move(clock),
                               org_of = cloud::acting_for()] {
            // The organisation was read on the constructing thread, in the capture list; this
            // guard sets it again on the new thread and has to live as long as the loop below.
            const cloud::ActingFor acting(org_of);
            run(*shared, turn_id, *clock);
        });
    }
    // The flag is set under the mutex, so the loop cannot check it, miss the notification and then
    // sleep a full interval. The cancel ends a post in flight, which the notification cannot
    // reach, and so keeps the join short.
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
            // The wait is cut to whole milliseconds and may end early: with 10.7 ms left it lasts
            // 10, and the loop goes round again for the rest.
            if (clock.now() < next) continue;
            next += TURN_HEARTBEAT_INTERVAL;
            try {
                cloud_call("POST", path, &empty, shared.cancel);
            } catch (const std::exception& e) {
                // An error after the cancel is taken for the abandoned post and is not logged.
                if (shared.cancel.cancelled()) return;
                log::debug(AGENT_TARGET, "channel turn {}: heartbeat failed: {}", turn_id, full_message(e));
            }
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

class TurnSink {
public:
    TurnSink(agent::ShellCallbacks callbacks, agent::SinkOptions options)
        : callbacks_(std::move(callbacks)), options_(std::move(options)) {}

    void start(const agent::PumpFacts& facts, agent::PumpState& state) const {
        if (!facts.cloud_turn_id) return;
        state.heartbeat_ticker = std::make_shared<TurnHeartbeat>(
            *facts.cloud_turn_id, options_.clock ? options_.clock : clock::current());
    }

    void event(const agent::PumpFacts& facts, agent::PumpState& state, const agent::AgentEvent& event) const {
        if (!facts.cloud_turn_id) return;
        const std::string& turn_id = *facts.cloud_turn_id;
        if (const std::string* text = agent::completed_message(event)) {
            // A later message replaces the earlier one: after "A" and "B" the turn finishes with
            // "B". It is stored before the post, so a lost delta still reaches the channel with
            // the finish.
            state.turn_reply = *text;
            nlohmann::ordered_json delta = nlohmann::ordered_json::object();
            delta["content"] = state.turn_reply;
            const cloud::JsonBody body(delta);
            try {
                cloud_call("POST", "/channels/turns/" + cloud::encode_path_segment(turn_id) + "/delta",
                           &body);
            } catch (const std::exception& e) {
                log::debug(AGENT_TARGET, "channel turn {}: delta failed: {}", turn_id, full_message(e));
            }
        } else if (std::holds_alternative<agent::event::TurnCompleted>(event.value)) {
            finish(turn_id, TurnState::Done, state.turn_reply, "finish(done) failed, reply not delivered");
            // Set even when the finish did not land, so that the end hook does not report a
            // completed turn as failed.
            state.cloud_turn_finished = true;
            channels_changed();
            if (facts.project_id) sync::sync_now(*facts.project_id, sync::AGENT_TURN_END);
        } else if (const auto* failure = std::get_if<agent::event::Error>(&event.value)) {
            // A reply already given outlives the error: the error's message is used only when no
            // message was completed.
            finish(turn_id, TurnState::Failed, state.turn_reply.empty() ? failure->message : state.turn_reply,
                   "finish(failed) failed to land");
            state.cloud_turn_finished = true;
            channels_changed();
        }
    }

    void end(const agent::PumpFacts& facts, agent::PumpState& state,
             const std::optional<std::string>& error) const {
        // Only a session that stopped without a completion or an error event gets past this check.
        if (!facts.cloud_turn_id || state.cloud_turn_finished) return;
        finish(*facts.cloud_turn_id, TurnState::Failed, error.value_or(agent::SESSION_ENDED),
               "finish on session-exit failed");
        channels_changed();
    }

private:
    static void finish(const std::string& turn_id, TurnState turn_state, const std::string& content,
                       std::string_view failure) {
        try {
            finish_turn(turn_id, turn_state, content);
        } catch (const std::exception& e) {
            log::error(AGENT_TARGET, "channel turn {}: {}: {}", turn_id, failure, full_message(e));
        }
    }

    void channels_changed() const {
        if (callbacks_.channels_changed) callbacks_.channels_changed();
    }

    agent::ShellCallbacks callbacks_;
    agent::SinkOptions options_;
};

}  // namespace

agent::PumpSinks turn_sink(const db::Pool&, const agent::ShellCallbacks& callbacks,
                           const agent::SinkOptions& options) {
    return agent::binding_hooks(std::make_shared<const TurnSink>(callbacks, options));
}

}  // namespace pelko::cloud_channels
