#include "tools/cards.hpp"

#include <atomic>
#include <utility>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "util/log.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::tools::cards";

// What a card's waiter is handed when its limit passes. No answer given through the agent
// commands can be this word, since they take only the four decision words.
constexpr std::string_view AT_LIMIT = "limitReached";

std::optional<std::string> string_at(const json::Json& input, std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    const auto member = input.find(key);
    if (member == input.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

bool is_file_tool(std::string_view tool_name) {
    return tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" ||
           tool_name == "NotebookEdit";
}

agent::ApprovalRequest card_of(const std::string& id, std::string request_type) {
    agent::ApprovalRequest card;
    card.id = id;
    card.item_id = id;
    card.request_type = std::move(request_type);
    return card;
}

void emit_envelope(App* app, const agent::AgentEventEnvelope& envelope) {
    if (app == nullptr) return;
    log::best_effort(TARGET, "emit an agent event",
                     [&] { app->emit(agent::AGENT_EVENT, envelope.to_json()); });
}

}  // namespace

agent::ApprovalRequest approval_request(const std::string& id, const std::string& tool_name,
                                        const json::Json& tool_input) {
    if (tool_name == "Bash") {
        agent::ApprovalRequest card = card_of(id, "command");
        card.command = string_at(tool_input, "command");
        card.cwd = string_at(tool_input, "cwd");
        return card;
    }
    if (is_file_tool(tool_name)) {
        agent::ApprovalRequest card = card_of(id, "fileChange");
        if (auto file = string_at(tool_input, "file_path")) card.command = tool_name + " " + *file;
        card.cwd = string_at(tool_input, "cwd");
        return card;
    }
    agent::ApprovalRequest card = card_of(id, "command");
    card.command = tool_name;
    card.cwd = string_at(tool_input, "cwd");
    return card;
}

agent::ApprovalRequest read_outside_card(const std::string& id, const std::filesystem::path& path) {
    agent::ApprovalRequest card = card_of(id, "readOutsideScope");
    card.command = path.string();
    // The root folder is its own parent: it has none to grant.
    const std::filesystem::path parent = path.parent_path();
    if (parent != path && !parent.empty()) card.grant_root = parent.string();
    return card;
}

agent::ApprovalRequest sandbox_escalation_card(const std::string& id, const json::Json& tool_input) {
    agent::ApprovalRequest card = card_of(id, "sandboxEscalation");
    card.command = string_at(tool_input, "command");
    card.reason = string_at(tool_input, "description");
    return card;
}

agent::ApprovalRequest policy_blocked_card(const std::string& id, const std::string& text) {
    agent::ApprovalRequest card = card_of(id, "policyBlocked");
    card.command = text;
    return card;
}

void WaitSteps::raise(std::function<void()> steps) {
    runtime::spawn([self = shared_from_this(), steps = std::move(steps)] {
        log::best_effort(TARGET, "show a request to the user", steps);
        std::function<void()> finish;
        {
            std::lock_guard guard(self->lock_);
            self->raised_ = true;
            finish = std::move(self->finish_);
        }
        if (finish) finish();
    });
}

void WaitSteps::answered(std::function<void()> finish) {
    {
        std::lock_guard guard(lock_);
        if (!raised_) {
            finish_ = std::move(finish);
            return;
        }
    }
    runtime::spawn(std::move(finish));
}

void raise_card(const NativeServer& server, const std::string& thread_id, agent::ApprovalRequest card,
                OnCardDecision on_decision, std::optional<std::chrono::milliseconds> limit,
                std::string limit_decision) {
    const db::Pool pool = server.pool;
    App* app = server.app;
    const std::shared_ptr<WaitSteps> steps = WaitSteps::create();
    auto serial = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::string card_id = card.id;

    // The decision may come from any thread, even before register_approval has returned (the
    // serial is then still 0, which no waiter has, and the entry is gone anyway).
    const auto finish = [=, on_decision = std::move(on_decision)](CardDecision outcome) {
        steps->answered([=, outcome = std::move(outcome)] {
            forget_approval(thread_id, card_id, serial->load());
            if (outcome.timed_out) {
                store_and_emit(pool, app, thread_id,
                               agent::AgentEvent{agent::event::ApprovalResolved{card_id, outcome.decision}});
            }
            back_to_running(pool, app, thread_id);
            on_decision(outcome);
        });
    };
    OnDecision woken = [finish, limit_decision = std::move(limit_decision)](std::string decision) {
        finish(decision == AT_LIMIT ? CardDecision{limit_decision, true} : CardDecision{std::move(decision)});
    };
    serial->store(
        register_approval(thread_id, card_id, std::move(woken), limit, std::string(AT_LIMIT), [finish] {
            finish(CardDecision{"decline", false, false});
        }));

    steps->raise([pool, app, thread_id, card = std::move(card)] {
        show_waiting(pool, app, thread_id, agent::AgentEvent{agent::event::ApprovalRequested{"", card}},
                     "Agent waiting for approval");
    });
}

void show_waiting(const db::Pool& pool, App* app, const std::string& thread_id,
                  const agent::AgentEvent& request, const std::string& title) {
    log::best_effort(TARGET, "mark the thread waiting",
                     [&] { agent::set_thread_status(pool, thread_id, "waiting_approval", std::nullopt); });
    store_and_emit(pool, app, thread_id, request);
    emit_thread_status(app, thread_id, "waiting_approval");
    if (app != nullptr) notify::notify_if_unfocused(*app, title, agent::attention_body(pool, thread_id));
}

void emit_policy_blocked(const NativeServer& server, const std::string& thread_id,
                         const agent::ApprovalRequest& card) {
    store_and_emit(server.pool, server.app, thread_id,
                   agent::AgentEvent{agent::event::ApprovalRequested{"", card}});
    store_and_emit(server.pool, server.app, thread_id,
                   agent::AgentEvent{agent::event::ApprovalResolved{card.id, "decline"}});
}

void emit_thread_status(App* app, const std::string& thread_id, const std::string& status) {
    emit_envelope(
        app, agent::AgentEventEnvelope{thread_id, std::nullopt,
                                       agent::AgentEvent{agent::event::ThreadStatus{status, std::nullopt}}});
}

void store_and_emit(const db::Pool& pool, App* app, const std::string& thread_id,
                    const agent::AgentEvent& event) {
    std::optional<std::int64_t> event_id;
    log::best_effort(TARGET, "store an agent event",
                     [&] { event_id = agent::insert_event(pool, thread_id, event); });
    emit_envelope(app, agent::AgentEventEnvelope{thread_id, event_id, event});
}

void back_to_running(const db::Pool& pool, App* app, const std::string& thread_id) {
    std::int64_t changed = 0;
    log::best_effort(TARGET, "mark the thread running", [&] {
        changed =
            pool.acquire()
                ->exec(
                    R"(update agent_threads set status = 'running', updated_at = now() where id = $1 and status = 'waiting_approval')",
                    {db::param(thread_id)})
                .affected();
    });
    if (changed > 0) emit_thread_status(app, thread_id, "running");
}

}  // namespace pelko::mcp_native
