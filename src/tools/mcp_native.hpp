#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"

// The native tool server's process-wide tables through which the user's answers reach the
// tool calls that wait for them: approval cards, ask_user questions, and the per-thread
// permission mode overrides. Entries are keyed by (thread id, request id), so an answer only
// ever reaches a card of the thread it was given for. Nothing here survives a restart.
namespace pelko::mcp_native {

using RequestKey = std::pair<std::string, std::string>;

// An approval card waiting in the table. Registering one under a key that already waits
// replaces the earlier entry, whose waiter wakes with "decline".
class ApprovalWaiter {
public:
    ApprovalWaiter(RequestKey key, std::future<std::string> decision);
    ApprovalWaiter(ApprovalWaiter&& other) noexcept;
    ApprovalWaiter& operator=(ApprovalWaiter&&) = delete;
    // Removes the entry under the key, whoever registered it, as the gate does once it has its
    // answer.
    ~ApprovalWaiter();

    // The decision, waiting without a time limit; "decline" when the entry went away unanswered.
    std::string wait();

private:
    RequestKey key_;
    std::future<std::string> decision_;
    bool armed_ = true;
};

ApprovalWaiter register_approval(const std::string& thread_id, const std::string& request_id);

// Hands the decision to the card waiting under (thread, request); false when none waits.
bool resolve_approval(const std::string& thread_id, const std::string& request_id,
                      const std::string& decision);

// An ask_user question waiting in the table.
class QuestionWaiter {
public:
    QuestionWaiter(RequestKey key, std::uint64_t serial,
                   std::future<std::vector<agent::QuestionAnswer>> answers);
    QuestionWaiter(QuestionWaiter&& other) noexcept;
    QuestionWaiter& operator=(QuestionWaiter&&) = delete;
    // Removes the entry when it is still this waiter's.
    ~QuestionWaiter();

    // The answers; none when the question was cancelled or replaced, or the limit passed.
    std::optional<std::vector<agent::QuestionAnswer>> wait(std::optional<std::chrono::milliseconds> limit);

private:
    RequestKey key_;
    std::uint64_t serial_ = 0;
    std::future<std::vector<agent::QuestionAnswer>> answers_;
    bool armed_ = true;
};

QuestionWaiter register_question(const std::string& thread_id, const std::string& request_id);

// Hands the answers to the question waiting under (thread, request); false (and the answers
// dropped) when none waits.
bool resolve_question(const std::string& thread_id, const std::string& request_id,
                      std::vector<agent::QuestionAnswer> answers);

// Ends the wait of the question under (thread, request) without an answer; whether one waited.
bool cancel_question(const std::string& thread_id, const std::string& request_id);

// The permission mode the approval gate uses for the thread's later tool calls instead of its
// stored one; a later call replaces it. The mode is not checked here.
void set_mode_override(const std::string& thread_id, const std::string& mode);
std::optional<std::string> mode_override(const std::string& thread_id);

}  // namespace pelko::mcp_native
