#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "tools/mcp_native.hpp"
#include "tools/pending.hpp"
#include "util/json.hpp"

// The approval cards the gate raises, and the raising of a card: shown in the thread's
// transcript, the thread marked waiting, the user notified, the answer awaited without a
// thread, the thread marked running again.
namespace pelko::mcp_native {

// The ordinary card of a hooked tool: "command" for Bash and the other tools, "fileChange" for
// the file tools.
agent::ApprovalRequest approval_request(const std::string& id, const std::string& tool_name,
                                        const json::Json& tool_input);
// A read outside the project scope; "grantRoot" is the path's parent folder.
agent::ApprovalRequest read_outside_card(const std::string& id, const std::filesystem::path& path);
// A shell command that asks to leave the engine's sandbox.
agent::ApprovalRequest sandbox_escalation_card(const std::string& id, const json::Json& tool_input);
// A refusal by the organisation, shown as already declined.
agent::ApprovalRequest policy_blocked_card(const std::string& id, const std::string& text);

// How a raised card ended: the user's word; "decline" with `answered` false when the entry went
// away unanswered (replaced, or cancelled because its session ended); or `limit_decision` with
// `timed_out` set when nobody answered within the limit.
struct CardDecision {
    std::string decision;
    bool timed_out = false;
    bool answered = true;
};
using OnCardDecision = std::function<void(CardDecision decision)>;

// Raises the card and calls `on_decision` once, on the worker pool, after the thread is back
// to "running". The waiter is registered before the card is stored, emitted and notified, so
// an answer given right after the event always finds it. Blocking steps run on the worker
// pool; never fails. Without an answer within `limit` the card is answered `limit_decision`
// and resolved as such: the gate stores and emits that "approvalResolved" itself, since no
// command did.
void raise_card(const NativeServer& server, const std::string& thread_id, agent::ApprovalRequest card,
                OnCardDecision on_decision, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                std::string limit_decision = "decline");

// The two halves of a wait for the user: the blocking steps that show the request, run on the
// worker pool as soon as the waiter is registered, and what follows the answer, which may
// arrive from any thread before those steps are done. The second half always runs after the
// first, on the worker pool, so a thread is never marked running before it was marked waiting.
class WaitSteps : public std::enable_shared_from_this<WaitSteps> {
public:
    static std::shared_ptr<WaitSteps> create() { return std::shared_ptr<WaitSteps>(new WaitSteps); }
    void raise(std::function<void()> steps);
    void answered(std::function<void()> finish);

private:
    WaitSteps() = default;
    std::mutex lock_;
    bool raised_ = false;
    std::function<void()> finish_;
};

// Stores and emits the card and its "decline" at once; nothing waits and the status stays.
void emit_policy_blocked(const NativeServer& server, const std::string& thread_id,
                         const agent::ApprovalRequest& card);

// Shows a request that waits for the user: the thread marked "waiting_approval", the request's
// event stored and emitted, the status emitted, the user notified under `title`. Never fails.
void show_waiting(const db::Pool& pool, App* app, const std::string& thread_id,
                  const agent::AgentEvent& request, const std::string& title);

// The transient "threadStatus" event (nothing stored).
void emit_thread_status(App* app, const std::string& thread_id, const std::string& status);

// Stores the event and emits it in an envelope carrying the stored id (null when storing
// failed). Never fails.
void store_and_emit(const db::Pool& pool, App* app, const std::string& thread_id,
                    const agent::AgentEvent& event);

// "update agent_threads set status = 'running' ... and status = 'waiting_approval'", then the
// "running" status event when a row changed. Never fails.
void back_to_running(const db::Pool& pool, App* app, const std::string& thread_id);

}  // namespace pelko::mcp_native
