/*
 * Pins the exact JSON of each card builder, then drives cards and questions through the fixture's
 * server from being shown to being answered. Callers leave a callback and do not block; an answer
 * given through resolve_approval or resolve_question, addressed by thread id and card id, is what
 * makes that callback run. Callbacks outlive the call that registers them, so results land in
 * shared atomics, promises or a locked list, and the tests poll with eventually or wait on
 * futures. A card has to be raised before it can be answered, which is why most tests first wait
 * until it is stored.
 */
#include "tools/cards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "core/runtime.hpp"
#include "tools/ask_user.hpp"
#include "tools/gate.hpp"
#include "tools/tool_world.hpp"

namespace pelko::test {
namespace {

// The dumped text is compared, not parsed values, so key order and explicit nulls are part of what
// is pinned: an absent field must appear as null.
TEST(Cards, EachBuilderFillsItsCard) {
    using namespace mcp_native;
    struct Case {
        std::string name;
        agent::ApprovalRequest card;
        std::string json;
    };
    // Values are copied only when they are strings: cwd 3 becomes null, while an empty command
    // stays "". A file tool shows its name plus file_path, so NotebookEdit with only notebook_path
    // gets a null command. A read card grants the parent folder: /a/b/c.txt gives /a/b, /etc gives
    // /, and / has no parent, so null. The sandbox card turns description into reason and leaves
    // out the cwd it was given.
    const std::vector<Case> cases = {
        {"shell command with its folder",
         approval_request("t1", "Bash", {{"command", "ls -la"}, {"cwd", "/p"}}),
         R"({"id":"t1","requestType":"command","itemId":"t1","command":"ls -la","cwd":"/p","reason":null,"grantRoot":null})"},
        {"an empty command stays empty, a command of another type is absent",
         approval_request("t1", "Bash", {{"command", ""}, {"cwd", 3}}),
         R"({"id":"t1","requestType":"command","itemId":"t1","command":"","cwd":null,"reason":null,"grantRoot":null})"},
        {"shell without input", approval_request("t1", "Bash", nullptr),
         R"({"id":"t1","requestType":"command","itemId":"t1","command":null,"cwd":null,"reason":null,"grantRoot":null})"},
        {"file tool", approval_request("t2", "Write", {{"file_path", "/p/a.txt"}, {"content", "x"}}),
         R"({"id":"t2","requestType":"fileChange","itemId":"t2","command":"Write /p/a.txt","cwd":null,"reason":null,"grantRoot":null})"},
        {"file tool without a path", approval_request("t2", "NotebookEdit", {{"notebook_path", "/n"}}),
         R"({"id":"t2","requestType":"fileChange","itemId":"t2","command":null,"cwd":null,"reason":null,"grantRoot":null})"},
        {"any other tool is named", approval_request("t3", "WebFetch", {{"url", "https://x"}, {"cwd", "/w"}}),
         R"({"id":"t3","requestType":"command","itemId":"t3","command":"WebFetch","cwd":"/w","reason":null,"grantRoot":null})"},
        {"read outside", read_outside_card("t4", "/a/b/c.txt"),
         R"({"id":"t4","requestType":"readOutsideScope","itemId":"t4","command":"/a/b/c.txt","cwd":null,"reason":null,"grantRoot":"/a/b"})"},
        {"read of a top folder grants the root", read_outside_card("t4", "/etc"),
         R"({"id":"t4","requestType":"readOutsideScope","itemId":"t4","command":"/etc","cwd":null,"reason":null,"grantRoot":"/"})"},
        {"read of the root has nothing to grant", read_outside_card("t4", "/"),
         R"({"id":"t4","requestType":"readOutsideScope","itemId":"t4","command":"/","cwd":null,"reason":null,"grantRoot":null})"},
        {"sandbox escape",
         sandbox_escalation_card("t5", {{"command", "curl x"}, {"description", "fetch"}, {"cwd", "/c"}}),
         R"({"id":"t5","requestType":"sandboxEscalation","itemId":"t5","command":"curl x","cwd":null,"reason":"fetch","grantRoot":null})"},
        {"policy refusal", policy_blocked_card("t6", "Sandboxed command: x"),
         R"({"id":"t6","requestType":"policyBlocked","itemId":"t6","command":"Sandboxed command: x","cwd":null,"reason":null,"grantRoot":null})"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which case failed.
    for (const Case& each : cases) EXPECT_EQ(each.card.to_json().dump(), each.json) << each.name;
}

class RaisedCards : public ToolWorld {
protected:
    // Held by shared pointer because a waiter may be called after raise has returned. Decisions go
    // into a list, not a single value, so a waiter called twice shows up as a count that is too
    // high.
    struct Decisions {
        std::mutex mutex;
        std::vector<mcp_native::CardDecision> seen;
    };

    // Raises a card and records what its waiter is handed.
    std::shared_ptr<Decisions> raise(const std::string& thread_id, const std::string& id,
                                     std::shared_ptr<Decisions> into = std::make_shared<Decisions>()) {
        // Without an explicit list each call gets a fresh one; passing the same list to several
        // calls gathers their decisions together.
        mcp_native::raise_card(server, thread_id,
                               mcp_native::approval_request(id, "Bash", {{"command", "ls"}}),
                               [into](mcp_native::CardDecision decision) {
                                   std::lock_guard guard(into->mutex);
                                   into->seen.push_back(decision);
                               });
        return into;
    }
    // Takes the lock so that it can be polled while waiters are still appending.
    static std::size_t count(const std::shared_ptr<Decisions>& decisions) {
        std::lock_guard guard(decisions->mutex);
        return decisions->seen.size();
    }
};

// The answer is given from inside the event callback, so the waiter must already be registered
// when the event goes out. If the card were shown first and registered afterwards,
// resolve_approval would find nothing to answer.
TEST_F(RaisedCards, AnAnswerGivenTheInstantTheCardIsShownAlwaysReachesIt) {
    const std::string thread_id = new_thread();
    auto answered = std::make_shared<std::atomic<int>>(0);
    events.react([thread_id, answered](const json::Json& envelope) {
        // Other threads and other event kinds are skipped first, since the request id read below
        // belongs to an approvalRequested event.
        if (envelope["threadId"] != thread_id || envelope["event"]["kind"] != "approvalRequested") return;
        if (mcp_native::resolve_approval(thread_id, envelope["event"]["request"]["id"].get<std::string>(),
                                         "accept")) {
            // Counts only answers that found a waiter, so a card shown too early makes the total
            // fall short of 100.
            ++*answered;
        }
    });
    auto decisions = std::make_shared<Decisions>();
    constexpr int CARDS = 100;
    for (int n = 0; n < CARDS; ++n) raise(thread_id, "card-" + std::to_string(n), decisions);
    ASSERT_TRUE(eventually([&] { return count(decisions) == CARDS; }));
    EXPECT_EQ(answered->load(), CARDS);
    for (const mcp_native::CardDecision& decision : decisions->seen) {
        EXPECT_EQ(decision.decision, "accept");
        EXPECT_FALSE(decision.timed_out);
    }
    // With every card answered, the thread's status has to return to running.
    EXPECT_TRUE(eventually([&] { return status_of(thread_id) == "running"; }));
    const std::vector<std::string> shown = RecordingNotifier::all();
    // An exact match on the count: 100 cards give 100 notifications, neither merged nor repeated.
    EXPECT_EQ(std::count(shown.begin(), shown.end(),
                         "Agent waiting for approval: " + agent::attention_body(pool, thread_id)),
              CARDS);
}

TEST_F(RaisedCards, ALaterCardUnderTheSameIdWakesTheEarlierOneOnly) {
    const std::string thread_id = new_thread();
    auto first = raise(thread_id, "same");
    // Waits until the first card is stored and still unanswered, so the order of the two cards is
    // fixed before the second is raised.
    ASSERT_TRUE(eventually([&] { return count(first) == 0 && stored_kinds(thread_id).size() == 1; }));
    auto second = raise(thread_id, "same");
    ASSERT_TRUE(eventually([&] { return count(first) == 1; }));
    EXPECT_EQ(first->seen[0].decision, "decline");
    // Being replaced reads as a decline, but is kept distinct from running out of time.
    EXPECT_FALSE(first->seen[0].timed_out);
    // The first waiter's clean-up leaves the second card waiting for its answer.
    ASSERT_TRUE(eventually([&] { return stored_kinds(thread_id).size() == 2; }));
    EXPECT_EQ(count(second), 0u);
    // Returns true only if the second waiter is still registered. A clean-up that removed whatever
    // is held under "same" would have dropped it.
    EXPECT_TRUE(mcp_native::resolve_approval(thread_id, "same", "acceptForSession"));
    ASSERT_TRUE(eventually([&] { return count(second) == 1; }));
    EXPECT_EQ(second->seen[0].decision, "acceptForSession");
}

// The hook input carries no tool_use_id, so the card id has to be generated, and each thread must
// get its own.
TEST_F(RaisedCards, TwoThreadsWithoutToolUseIdsAreAnsweredApart) {
    const std::vector<std::string> threads = {new_thread(), new_thread()};
    std::vector<std::future<json::OrderedJson>> replies;
    for (const std::string& thread_id : threads) {
        // A promise cannot be copied; sharing it lets the callback be copied and keeps it alive
        // after this loop step.
        auto promise = std::make_shared<std::promise<json::OrderedJson>>();
        replies.push_back(promise->get_future());
        mcp_native::agent_approve(
            session_of(thread_id),
            json::Json{
                {"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}, {"permission_mode", "default"}}
                .dump(),
            [promise](json::OrderedJson reply) { promise->set_value(reply); });
    }
    std::vector<std::string> ids;
    for (const std::string& thread_id : threads) {
        ASSERT_TRUE(eventually([&] { return stored_kinds(thread_id).size() == 1; }));
        const json::Json card = stored(thread_id)[0].second["request"];
        EXPECT_EQ(card["id"], card["itemId"]);
        EXPECT_TRUE(json::is_hyphenated_uuid(card["id"].get<std::string>())) << card;
        ids.push_back(card["id"].get<std::string>());
    }
    EXPECT_NE(ids[0], ids[1]);
    // Answering the second thread's card leaves the first one waiting.
    EXPECT_FALSE(mcp_native::resolve_approval(threads[1], ids[0], "accept"));
    EXPECT_TRUE(mcp_native::resolve_approval(threads[1], ids[1], "decline"));
    // The bounded wait turns a lost reply into a failure, where get alone would block for good.
    ASSERT_EQ(replies[1].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(replies[1].get()["hookSpecificOutput"]["permissionDecision"], "deny");
    // A zero wait only looks at the state: timeout means the first call is still unanswered.
    EXPECT_EQ(replies[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(mcp_native::resolve_approval(threads[0], ids[0], "accept"));
    ASSERT_EQ(replies[0].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(replies[0].get()["hookSpecificOutput"]["permissionDecision"], "allow");
}

// Linux lists one entry per live thread of the process in this folder, so the number of entries is
// the thread count at that moment.
std::size_t process_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(RaisedCards, HundredsOfWaitingCallsHoldNoThreads) {
    const std::string hooks_thread = new_thread();
    const std::string questions_thread = new_thread();
    const std::size_t baseline = process_threads();
    // Later checks compare against this starting value, so calls that were already waiting do not
    // disturb them.
    const std::size_t waiting_before = mcp_native::waiting_count();
    constexpr int EACH = 200;

    // Raised a batch at a time, so the burst of showing them stays within what the database pool
    // serves before its acquire time-out on a loaded machine; they all wait at once all the same.
    constexpr int BATCH = 25;
    // A failed read counts as nothing shown yet, so eventually tries again and the exception does
    // not end the test.
    const auto shown_count = [&](const std::string& thread_id) -> std::size_t {
        try {
            return stored_kinds(thread_id).size();
        } catch (const std::exception&) {
            return 0;
        }
    };
    auto hook_replies = std::make_shared<std::atomic<int>>(0);
    for (int n = 0; n < EACH; ++n) {
        // Pauses at 25, 50 and so on up to 175 until that many are stored. The last batch is
        // covered by the wait after both loops.
        if (n > 0 && n % BATCH == 0) {
            ASSERT_TRUE(eventually([&] { return shown_count(hooks_thread) == static_cast<std::size_t>(n); }));
        }
        // The explicit tool_use_id becomes the card id, which lets the answering loop rebuild
        // hook-0 to hook-199.
        mcp_native::agent_approve(session_of(hooks_thread),
                                  json::Json{{"tool_name", "Edit"},
                                             {"tool_input", {{"file_path", "/p/" + std::to_string(n)}}},
                                             {"tool_use_id", "hook-" + std::to_string(n)}}
                                      .dump(),
                                  [hook_replies](json::OrderedJson) { ++*hook_replies; });
    }
    const mcp_native::Route ask_user = mcp_native::ask_user_route();
    const mcp_native::PelkoTools tools{server.app, pool};
    auto answers = std::make_shared<std::atomic<int>>(0);
    for (int n = 0; n < EACH; ++n) {
        if (n > 0 && n % BATCH == 0) {
            ASSERT_TRUE(
                eventually([&] { return shown_count(questions_thread) == static_cast<std::size_t>(n); }));
        }
        mcp_native::ToolCall call;
        call.session = session_of(questions_thread);
        call.arguments = {
            {"questions", {{{"question", "Q?"}, {"header", "H"}, {"options", {{{"label", "a"}}}}}}}};
        ask_user.handler(tools, call, [answers](mcp_native::ToolOutcome) { ++*answers; });
    }
    // Every card and question is shown and waits.
    ASSERT_TRUE(eventually(
        [&] { return shown_count(hooks_thread) == EACH && shown_count(questions_thread) == EACH; }));
    EXPECT_EQ(mcp_native::waiting_count(), waiting_before + 2 * EACH);

    // Meanwhile another call goes through at once.
    auto quick = std::make_shared<std::promise<json::OrderedJson>>();
    std::future<json::OrderedJson> quick_reply = quick->get_future();
    // This read is answered without a card, so its reply shows that 400 waiting calls do not hold
    // up new work.
    mcp_native::agent_approve(session_of(hooks_thread),
                              R"({"tool_name":"Read","tool_input":{"file_path":"/x"}})",
                              [quick](json::OrderedJson reply) { quick->set_value(reply); });
    ASSERT_EQ(quick_reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(quick_reply.get()["hookSpecificOutput"]["permissionDecisionReason"], "Tavlin: in scope");

    // Workers taken on for the burst go once it is over; waiting keeps none of them. The slack
    // is the pool's own size (it may not have started all its workers before) and the one
    // thread that keeps every time limit.
    const std::size_t slack = static_cast<std::size_t>(runtime::worker_pool_size()) + 2;
    EXPECT_TRUE(eventually([&] { return process_threads() <= baseline + slack; }))
        << process_threads() << " threads, " << baseline << " before";
    // No call has been answered yet, so the thread count above was taken while all 400 were
    // waiting.
    EXPECT_EQ(hook_replies->load(), 0);
    EXPECT_EQ(answers->load(), 0);

    for (int n = 0; n < EACH; ++n) {
        EXPECT_TRUE(mcp_native::resolve_approval(hooks_thread, "hook-" + std::to_string(n), "accept"));
    }
    // The questions were sent without ids, so the generated ones are read back from the stored
    // events.
    for (const auto& [kind, payload] : stored(questions_thread)) {
        EXPECT_TRUE(mcp_native::resolve_question(questions_thread,
                                                 payload["request"]["id"].get<std::string>(),
                                                 {agent::QuestionAnswer{"H", {"a"}}}));
    }
    EXPECT_TRUE(eventually([&] { return hook_replies->load() == EACH && answers->load() == EACH; }));
    // Answered entries must also leave the waiting list, bringing the count back to where it
    // started.
    EXPECT_TRUE(eventually([&] { return mcp_native::waiting_count() == waiting_before; }));
}

}  // namespace
}  // namespace pelko::test
