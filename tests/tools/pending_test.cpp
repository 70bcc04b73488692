/*
 * Checks the tables in which approval and question cards wait for an answer. A callback is
 * registered under a thread id and a card id; an answer, a cancel or a time limit ends the wait,
 * after which the key finds nothing. Capture turns each callback into a future, so a test can
 * block on the result or ask whether one has come. The mode override kept for a thread is checked
 * at the end.
 */
#include "tools/pending.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "tools/registrations.hpp"
#include "util/clock.hpp"

namespace pelko::mcp_native {
namespace {

// What a waiter was called with, readable once.
template <class T>
struct Capture {
    // Shared because std::function needs a copyable callable and a promise cannot be copied. A
    // second call would make set_value throw.
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    std::function<void(T)> callback() {
        return [promise = promise](T value) { promise->set_value(std::move(value)); };
    }
    // Polls without taking the value. It has to come before get(), which leaves the future
    // invalid.
    bool called() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

using Answers = std::optional<std::vector<agent::QuestionAnswer>>;

TEST(PendingApprovals, AnAnswerReachesOnlyTheNamedThreadsCardAndOnlyOnce) {
    EXPECT_FALSE(resolve_approval("T1", "card", "accept"));
    Capture<std::string> first, other;
    register_approval("T1", "card", first.callback());
    register_approval("T2", "card", other.callback());
    EXPECT_TRUE(resolve_approval("T1", "card", "accept"));
    EXPECT_FALSE(resolve_approval("T1", "card", "accept"));
    EXPECT_EQ(first.future.get(), "accept");
    EXPECT_FALSE(other.called());
    EXPECT_TRUE(resolve_approval("T2", "card", "cancel"));
    EXPECT_EQ(other.future.get(), "cancel");
}

TEST(PendingApprovals, ASecondCardUnderTheSameKeyWakesTheFirstAndOnlyItsOwnCleanUpCounts) {
    Capture<std::string> first, second;
    // The serial tells two cards under one key apart: the first waiter's late clean-up carries the
    // old serial and so does not match the newer entry.
    const std::uint64_t first_serial = register_approval("T3", "", first.callback());
    register_approval("T3", "", second.callback());
    EXPECT_EQ(first.future.get(), "decline");
    // The first waiter's clean-up leaves the second card waiting.
    forget_approval("T3", "", first_serial);
    EXPECT_FALSE(second.called());
    EXPECT_TRUE(resolve_approval("T3", "", "accept"));
    EXPECT_EQ(second.future.get(), "accept");
}

TEST(PendingApprovals, ALimitAnswersTheCardWithItsWord) {
    auto manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(manual);
    Capture<std::string> card;
    register_approval("T4", "card", card.callback(), std::chrono::seconds(1770), "timeout");
    // Nothing in the test moves the clock; get() blocks until the limit has run out under the
    // manual clock, so the 1770 seconds need not pass in real time.
    EXPECT_EQ(card.future.get(), "timeout");
    EXPECT_FALSE(resolve_approval("T4", "card", "accept"));
}

TEST(PendingQuestions, AnswersCancelAndLimitsEndTheWait) {
    const std::vector<agent::QuestionAnswer> answers{agent::QuestionAnswer{"H", {"a", "b"}}};
    {
        Capture<Answers> waiter;
        register_question("T1", "q", waiter.callback());
        EXPECT_FALSE(resolve_question("T2", "q", answers));
        EXPECT_TRUE(resolve_question("T1", "q", answers));
        EXPECT_EQ(waiter.future.get()->at(0).response.size(), 2u);
    }
    {
        Capture<Answers> waiter;
        register_question("T1", "q", waiter.callback());
        EXPECT_TRUE(cancel_question("T1", "q"));
        EXPECT_FALSE(cancel_question("T1", "q"));
        EXPECT_EQ(waiter.future.get(), std::nullopt);
    }
    {
        auto manual = std::make_shared<clock::ManualClock>();
        clock::Scoped scoped(manual);
        Capture<Answers> waiter;
        register_question("T1", "q", waiter.callback(), std::chrono::seconds(1500));
        EXPECT_EQ(waiter.future.get(), std::nullopt);
    }
    {
        // The limit tells its waiter apart from a cancel.
        auto manual = std::make_shared<clock::ManualClock>();
        clock::Scoped scoped(manual);
        Capture<Answers> waiter;
        Capture<bool> limit;
        register_question("T1", "q", waiter.callback(), std::chrono::seconds(1500),
                          [fire = limit.callback()] { fire(true); });
        // Waiting for the limit first gives the next check its meaning: with a limit callback the
        // waiter itself stays uncalled, while in the block above, without one, it got nullopt.
        EXPECT_TRUE(limit.future.get());
        EXPECT_FALSE(waiter.called());
        EXPECT_FALSE(cancel_question("T1", "q"));
    }
    // A waiter that is done leaves nothing behind.
    EXPECT_FALSE(resolve_question("T1", "q", answers));
}

TEST(ModeOverrides, TheLastModeStays) {
    // Nothing in this test clears the mode, so the thread id has to be one that no other test
    // sets.
    EXPECT_EQ(mode_override("T-modes"), std::nullopt);
    set_mode_override("T-modes", "plan");
    set_mode_override("T-modes", "bypass");
    EXPECT_EQ(mode_override("T-modes"), "bypass");
}

}  // namespace
}  // namespace pelko::mcp_native
