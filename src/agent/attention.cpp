/*
 * Closes the cards left open in a thread and reports how its last turn ended, both worked out from
 * the stored agent_events rows. Closing a card takes two steps: the tool server is told through
 * the registered hooks, and then the event that resolves the card is stored and emitted. The hooks
 * live in one object for the whole process, so cancelling uses whatever set_tool_server_hooks
 * stored last.
 */
#include "agent/manager.hpp"

namespace pelko::agent {

namespace {

ToolServerHooks& registered_tool_server() {
    static ToolServerHooks hooks;
    return hooks;
}

void store_and_emit(const db::Pool& pool, const std::string& thread_id, const AgentEvent& event,
                    const std::function<void(const AgentEventEnvelope&)>& emit) {
    // Storing comes before emitting because the envelope carries the new row's id. The id stays
    // empty when the insert fails, and the envelope goes out without one.
    std::optional<std::int64_t> event_id;
    try {
        event_id = insert_event(pool, thread_id, event);
    } catch (const std::exception&) {
        // The card still closes on screen; the next repair finds it open again.
    }
    if (emit) emit(AgentEventEnvelope{thread_id, event_id, event});
}

}  // namespace

void set_tool_server_hooks(ToolServerHooks hooks) { registered_tool_server() = std::move(hooks); }

const ToolServerHooks& tool_server_hooks() { return registered_tool_server(); }

void cancel_dangling_cards(const db::Pool& pool, const std::string& thread_id,
                           const std::function<void(const AgentEventEnvelope&)>& emit) {
    // Reading in id order puts a request ahead of the answer that closes it. The closing events
    // written below are of kinds selected here, so a card closed once is not found open by the
    // next call.
    db::Result result = pool.acquire()->exec(
        R"(select kind, payload from agent_events where thread_id = $1 and kind in ('approvalRequested', 'approvalResolved', 'questionAsked', 'questionAnswered', 'questionExpired') order by id)",
        {db::param(thread_id)});
    std::vector<std::pair<std::string, json::Json>> events;
    for (int row = 0; row < result.rows(); ++row) {
        events.emplace_back(result.text(row, 0), json::Json::parse(result.text(row, 1)));
    }
    const DanglingCards open = dangling_card_ids(events);
    for (const std::string& request_id : open.approvals) {
        // Nobody answered the card: the tool server's word for that ("noAnswer") has the tool
        // call waiting on it refused under the gate's rule rather than in the user's name.
        tool_server_hooks().resolve_approval(thread_id, request_id, "noAnswer");
        store_and_emit(pool, thread_id, AgentEvent{event::ApprovalResolved{request_id, "cancel"}}, emit);
    }
    for (const std::string& request_id : open.questions) {
        tool_server_hooks().cancel_question(thread_id, request_id);
        store_and_emit(pool, thread_id, AgentEvent{event::QuestionExpired{request_id}}, emit);
    }
}

std::optional<TurnOutcome> turn_outcome(const db::Pool& pool, const std::string& thread_id) {
    db::Lease connection = pool.acquire();
    db::Result turns = connection->exec(
        R"(select id, payload->>'status' from agent_events where thread_id = $1 and kind = 'turnCompleted' order by id desc limit 2)",
        {db::param(thread_id)});
    if (turns.rows() == 0) return std::nullopt;
    const std::optional<std::string> status = turns.get(0, 1);
    // A payload without a status reads as SQL null and counts as no outcome, the same as a thread
    // with no completed turn.
    if (!status) return std::nullopt;
    if (*status == "completed") return TurnOutcome{*status, std::nullopt};
    // An error of an earlier turn does not explain this one.
    const std::int64_t previous_turn = turns.rows() > 1 ? turns.int64(1, 0) : 0;
    // With turns at ids 40 and 55, an error at 38 is passed over and one at 50 supplies the
    // message. With a single turn the lower bound is 0.
    db::Result errors = connection->exec(
        R"(select payload->>'message' from agent_events where thread_id = $1 and kind = 'error' and id > $2 order by id desc limit 1)",
        {db::param(thread_id), db::param(previous_turn)});
    return TurnOutcome{*status, errors.rows() > 0 ? errors.get(0, 0) : std::nullopt};
}

}  // namespace pelko::agent
