#include "tools/mcp_native.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pelko::mcp_native {
namespace {

TEST(PendingApprovals, AnAnswerReachesOnlyTheNamedThreadsCardAndOnlyOnce) {
    EXPECT_FALSE(resolve_approval("T1", "card", "accept"));
    ApprovalWaiter first = register_approval("T1", "card");
    ApprovalWaiter other = register_approval("T2", "card");
    EXPECT_TRUE(resolve_approval("T1", "card", "accept"));
    EXPECT_FALSE(resolve_approval("T1", "card", "accept"));
    EXPECT_EQ(first.wait(), "accept");
    EXPECT_TRUE(resolve_approval("T2", "card", "cancel"));
    EXPECT_EQ(other.wait(), "cancel");
}

TEST(PendingApprovals, ASecondCardUnderTheSameIdWakesBothWithDecline) {
    auto first = std::make_unique<ApprovalWaiter>(register_approval("T3", ""));
    auto decision = std::async(std::launch::async, [&] { return first->wait(); });
    ApprovalWaiter second = register_approval("T3", "");
    EXPECT_EQ(decision.get(), "decline");
    // The first waiter's clean-up removes whatever waits under its key.
    first.reset();
    EXPECT_FALSE(resolve_approval("T3", "", "accept"));
    EXPECT_EQ(second.wait(), "decline");
}

TEST(PendingQuestions, AnswersCancelAndLimitsEndTheWait) {
    const std::vector<agent::QuestionAnswer> answers{agent::QuestionAnswer{"H", {"a", "b"}}};
    {
        QuestionWaiter waiter = register_question("T1", "q");
        EXPECT_FALSE(resolve_question("T2", "q", answers));
        EXPECT_TRUE(resolve_question("T1", "q", answers));
        EXPECT_EQ(waiter.wait(std::nullopt)->at(0).response.size(), 2u);
    }
    {
        QuestionWaiter waiter = register_question("T1", "q");
        EXPECT_TRUE(cancel_question("T1", "q"));
        EXPECT_FALSE(cancel_question("T1", "q"));
        EXPECT_EQ(waiter.wait(std::nullopt), std::nullopt);
    }
    {
        QuestionWaiter waiter = register_question("T1", "q");
        EXPECT_EQ(waiter.wait(std::chrono::milliseconds(1)), std::nullopt);
    }
    // A waiter that is done leaves nothing behind.
    EXPECT_FALSE(resolve_question("T1", "q", answers));
}

TEST(ModeOverrides, TheLastModeStays) {
    EXPECT_EQ(mode_override("T-modes"), std::nullopt);
    set_mode_override("T-modes", "plan");
    set_mode_override("T-modes", "bypass");
    EXPECT_EQ(mode_override("T-modes"), "bypass");
}

}  // namespace
}  // namespace pelko::mcp_native
