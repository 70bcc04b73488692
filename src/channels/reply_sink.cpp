/*
 * Turns the event stream of an agent run into one channel message per turn. A started turn opens a
 * reply, completed messages set its text, and the turn's completion or error closes it; the end of
 * the run fails a reply that is still open. The id of the open reply lives in the caller's
 * PumpState, so the sink itself holds no per-run state and one const object serves the hooks.
 */
#include <memory>
#include <utility>

#include "agent/sinks.hpp"
#include "channels/channels.hpp"
#include "util/log.hpp"

namespace pelko::channels {
namespace {

class ReplySink {
public:
    ReplySink(db::Pool pool, agent::ShellCallbacks callbacks)
        : pool_(std::move(pool)), callbacks_(std::move(callbacks)) {}

    void event(const agent::PumpFacts& facts, agent::PumpState& state, const agent::AgentEvent& event) const {
        if (!facts.channel_id) return;
        if (std::holds_alternative<agent::event::TurnStarted>(event.value)) {
            // A second start while a reply is open keeps that reply, so no message is left behind
            // unfinished.
            if (state.reply_message_id) return;
            try {
                // When this throws, the id stays empty and the later events of the turn are
                // ignored until another turn starts.
                state.reply_message_id = agent_begin(pool_, *facts.channel_id, facts.root_message_id);
            } catch (const std::exception& e) {
                log::to_stderr("channels: agent_begin failed: " + full_message(e));
            }
            channels_changed();
        } else if (!state.reply_message_id) {
            return;
        } else if (const std::string* text = agent::completed_message(event)) {
            try {
                set_reply_content(pool_, *state.reply_message_id, *text);
            } catch (const std::exception&) {
                // The reply keeps its previous text; the next message or the finish follows.
            }
        } else if (std::holds_alternative<agent::event::TurnCompleted>(event.value)) {
            finish(state, ReplyState::Done, std::nullopt);
        } else if (const auto* failure = std::get_if<agent::event::Error>(&event.value)) {
            finish(state, ReplyState::Failed, failure->message);
        }
    }

    void end(const agent::PumpFacts& facts, agent::PumpState& state,
             const std::optional<std::string>& error) const {
        if (facts.channel_id && state.reply_message_id) finish(state, ReplyState::Failed, error);
    }

private:
    void finish(agent::PumpState& state, ReplyState final_state,
                const std::optional<std::string>& error) const {
        // The id is taken out before the database call, so a reply is finished at most once: after
        // a failed agent_finish, end finds no open reply. Moving the string out leaves the
        // optional engaged, which is why it is reset as well.
        std::string reply_id = std::move(*state.reply_message_id);
        state.reply_message_id.reset();
        try {
            agent_finish(pool_, reply_id, final_state, error);
        } catch (const std::exception&) {
            // The reply stays in its previous state.
        }
        channels_changed();
    }

    void channels_changed() const {
        // The callback is optional, and calling an empty std::function would throw.
        if (callbacks_.channels_changed) callbacks_.channels_changed();
    }

    db::Pool pool_;
    agent::ShellCallbacks callbacks_;
};

}  // namespace

agent::PumpSinks reply_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                            const agent::SinkOptions&) {
    return agent::binding_hooks(std::make_shared<const ReplySink>(pool, callbacks));
}

}  // namespace pelko::channels
