#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"

// The process-wide tables in which approval cards and ask_user questions wait for the user's
// answer. A waiter is a one-shot callback, not a thread: whoever answers (an IPC command, a
// later card under the same key, a time limit) calls it once, and nothing blocks meanwhile.
//
// Entries are keyed by (thread id, request id), so an answer only ever reaches a card of the
// thread it was given for, and each waiter has its own serial, so a clean-up removes only its
// own entry. Nothing here survives a restart.
namespace pelko::mcp_native {

// Called once with the decision word; "decline" when the entry went away unanswered.
using OnDecision = std::function<void(std::string decision)>;
// Called once with the answers; none when the question was cancelled, replaced or timed out.
using OnAnswers = std::function<void(std::optional<std::vector<agent::QuestionAnswer>> answers)>;

// Registers a card's waiter. One already waiting under the key is woken with "decline".
// With a limit, the waiter is woken with `on_limit_decision` once the limit has passed on the
// program's clock (and its entry removed). When `on_unanswered` is given it is called in place
// of the waiter whenever the entry goes away without anybody's answer (replaced or cancelled),
// so the waiter can tell a person's "decline" from none. Gives the waiter's serial.
std::uint64_t register_approval(const std::string& thread_id, const std::string& request_id,
                                OnDecision on_decision,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                std::string on_limit_decision = "decline",
                                std::function<void()> on_unanswered = nullptr);

// The decision with which the agent runtime closes a card that nobody answered, because its
// session ended: no person's word, so the waiter is woken as when its entry went away.
inline constexpr std::string_view NO_ANSWER = "noAnswer";

// Hands the decision to the card waiting under (thread, request); false when none waits.
bool resolve_approval(const std::string& thread_id, const std::string& request_id,
                      const std::string& decision);

// Removes the entry under the key only when it is still the waiter of that serial.
void forget_approval(const std::string& thread_id, const std::string& request_id, std::uint64_t serial);

// Registers a question's waiter, as register_approval does. At the limit `on_limit` is called
// instead, so the waiter can tell its own time-out from a cancel.
std::uint64_t register_question(const std::string& thread_id, const std::string& request_id,
                                OnAnswers on_answers,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                std::function<void()> on_limit = nullptr);

// Hands the answers to the question waiting under (thread, request); false (and the answers
// dropped) when none waits.
bool resolve_question(const std::string& thread_id, const std::string& request_id,
                      std::vector<agent::QuestionAnswer> answers);

// Ends the wait of the question under (thread, request) without an answer; whether one waited.
bool cancel_question(const std::string& thread_id, const std::string& request_id);

void forget_question(const std::string& thread_id, const std::string& request_id, std::uint64_t serial);

// Waiters in both tables now, for tests.
std::size_t waiting_count();

}  // namespace pelko::mcp_native
