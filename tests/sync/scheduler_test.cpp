/*
 * Drives the Scheduler pass by pass and checks when a project's cycle runs, under which trigger,
 * and what is reported. The fixture's hooks replace the real cycle with scripted steps and write
 * states, changed paths and log lines into vectors for the tests to compare. Time is a
 * ManualClock: a test moves it and then makes a pass, in which an entry that has come due runs.
 * Two plain tests at the end check the state event built from the database and a flush with no
 * channel installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace pelko::sync {
namespace {

using namespace std::chrono_literals;
using Clock = clock::ManualClock;

// A scheduler whose cycles answer from a script, on a clock that moves only when told, with
// everything it says recorded.
class SchedulerTable : public ::testing::Test {
protected:
    SchedulerTable() : clock_(std::make_shared<Clock>(std::chrono::milliseconds(5000))), scoped_(clock_) {}

    // Built at first use, so a test can swap the clock before the scheduler exists, or reset
    // scheduler_ to go on with an empty queue.
    Scheduler& scheduler() {
        if (!scheduler_) {
            SchedulerHooks hooks;
            hooks.cycle = [this](const std::string& project_id) {
                std::function<SyncOutcome()> next;
                {
                    // The lock covers the script and the record, not the step itself: a cycle can
                    // outlast its pass on another thread, and a blocked step must not keep then()
                    // from the lock.
                    std::lock_guard guard(mutex_);
                    cycles_.push_back(project_id);
                    if (!script_.empty()) {
                        next = std::move(script_.front());
                        script_.pop_front();
                    }
                }
                // With the script used up, a cycle succeeds and pulls nothing.
                return next ? next() : SyncOutcome{};
            };
            hooks.state = [this](const std::string& project_id, std::string_view state,
                                 std::optional<std::string> detail) {
                states_.push_back(project_id + " " + std::string(state) + (detail ? " " + *detail : ""));
            };
            hooks.file_changed = [this](const std::string& project_id, const std::string& path) {
                states_.push_back(project_id + " file-changed " + path);
            };
            hooks.warn = [this](const std::string& line) { warnings_.push_back(line); };
            hooks.info = [this](const std::string& line) { infos_.push_back(line); };
            scheduler_ = std::make_unique<Scheduler>(std::move(hooks));
        }
        return *scheduler_;
    }

    void then(std::function<SyncOutcome()> step) {
        std::lock_guard guard(mutex_);
        script_.push_back(std::move(step));
    }
    void then_fail(const std::string& message) {
        then([message]() -> SyncOutcome { throw Error(message); });
    }

    // Time passes by whole seconds, one idle pass of the loop each, as the real loop does.
    void idle(std::chrono::seconds duration) {
        for (auto s = 0s; s < duration; s += 1s) {
            clock_->advance(1s);
            scheduler().pass(std::nullopt);
        }
    }

    // Counts from the fixture's clock. The project must have a pending entry, as at() throws
    // without one.
    std::chrono::milliseconds due_in(const std::string& project_id) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            scheduler().pending().at(project_id).due - clock_->now());
    }

    // Declared before scoped_, which is built from it: members are initialised in the order of
    // their declaration.
    std::shared_ptr<Clock> clock_;
    clock::Scoped scoped_;
    std::unique_ptr<Scheduler> scheduler_;
    std::mutex mutex_;
    std::deque<std::function<SyncOutcome()>> script_;
    std::vector<std::string> cycles_;
    std::vector<std::string> states_;
    std::vector<std::string> warnings_;
    std::vector<std::string> infos_;
};

// Touches fall at 0, 10 and 20 seconds. The first one's 30 seconds end where the loop stops, with
// no cycle run; 19 more reach 49, still none, and the next second reaches 50, which is 30 after
// the last touch.
TEST_F(SchedulerTable, TouchesKeepMovingTheCycleToThirtySecondsAfterTheLast) {
    for (int i = 0; i < 3; ++i) {
        scheduler().pass(Touch{"p"});
        idle(10s);
    }
    EXPECT_TRUE(cycles_.empty());
    idle(19s);
    EXPECT_TRUE(cycles_.empty());
    idle(1s);
    EXPECT_EQ(cycles_, (std::vector<std::string>{"p"}));
    EXPECT_EQ(states_, (std::vector<std::string>{"p syncing", "p synced"}));
    ASSERT_EQ(infos_.size(), 1u);
    EXPECT_NE(infos_[0].find("sync: p synced in "), std::string::npos);
    EXPECT_NE(infos_[0].find("(trigger=local-change, pulled=0)"), std::string::npos);
}

// A cycle that found the project's catch-up under way neither succeeded nor failed: it runs
// again a few seconds later under its own trigger, with no back-off and no end state between.
TEST_F(SchedulerTable, APostponedCycleRunsAgainSoonWithoutCountingAFailure) {
    then([] { return SyncOutcome{SyncOutcome::Kind::Postponed, {"a.md"}}; });
    scheduler().pass(SyncNow{"p", "ui"});
    EXPECT_EQ(states_, (std::vector<std::string>{"p syncing", "p file-changed a.md"}));
    EXPECT_EQ(scheduler().failures("p"), 0u);
    EXPECT_EQ(due_in("p"), 5s);
    EXPECT_EQ(scheduler().pending().at("p").trigger, "ui");
    EXPECT_TRUE(warnings_.empty());

    idle(5s);
    EXPECT_EQ(cycles_, (std::vector<std::string>{"p", "p"}));
    EXPECT_EQ(states_.back(), "p synced");
    EXPECT_TRUE(scheduler().pending().empty());
}

TEST_F(SchedulerTable, ARemoteChangeOnlyEverMovesAnEntryEarlier) {
    // A touch is due in 30 seconds, a remote change in 2. The remote change pulls the touch's
    // entry forward and takes over its trigger; a touch afterwards sets the entry back to 30 under
    // its own, so a touch may move an entry later.
    struct Case {
        std::string name;
        std::vector<SyncMsg> messages;
        std::chrono::milliseconds due;
        std::string trigger;
    } cases[] = {
        {"remote after touch", {Touch{"p"}, RemoteChanged{"p", "repo-event"}}, 2s, "repo-event"},
        {"touch after remote", {RemoteChanged{"p", "repo-event"}, Touch{"p"}}, 30s, "local-change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_.reset();
        for (const SyncMsg& message : c.messages) scheduler().pass(message);
        EXPECT_EQ(due_in("p"), c.due);
        EXPECT_EQ(scheduler().pending().at("p").trigger, c.trigger);
    }
}

// The first change is due at 2 seconds. The other, coming at 1, would be due at 3, so the entry
// stays, one second away, with its own trigger.
TEST_F(SchedulerTable, TwoRemoteChangesKeepTheEarlierEntry) {
    scheduler().pass(RemoteChanged{"p", "repo-event"});
    clock_->advance(1s);
    scheduler().pass(RemoteChanged{"p", "later"});

    EXPECT_EQ(due_in("p"), 1s);
    EXPECT_EQ(scheduler().pending().at("p").trigger, "repo-event");
}

TEST_F(SchedulerTable, BackOffDoublesToTenMinutesAndEverySettledOutcomeResetsIt) {
    // Six failures: one from the request and five from retries. The delay goes 60, 120, 240, 480,
    // and then 960 is cut to 600 and stays there.
    for (int i = 0; i < 6; ++i) then_fail("connection refused");
    scheduler().pass(SyncNow{"p", "ui"});
    std::vector<std::chrono::milliseconds> delays{due_in("p")};
    for (int i = 0; i < 5; ++i) {
        clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(due_in("p")));
        scheduler().pass(std::nullopt);
        delays.push_back(due_in("p"));
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{60s, 120s, 240s, 480s, 600s, 600s}));
    EXPECT_EQ(scheduler().pending().at("p").trigger, "retry");
    EXPECT_EQ(warnings_[1], "sync: project p failed (trigger=retry, connection refused); retry in 120s");

    // Auth failures and rejections are thrown like other errors, yet they settle the project: its
    // count returns to zero and no retry is queued.
    struct Reset {
        std::string name;
        std::function<SyncOutcome()> outcome;
        std::string state;
    } resets[] = {
        {"success", [] { return SyncOutcome{}; }, "synced"},
        {"conflicts",
         [] {
             return SyncOutcome{SyncOutcome::Kind::Conflicts, {}};
         },
         "conflicts"},
        {"auth", []() -> SyncOutcome { throw Error("auth: no session"); }, "auth"},
        {"rejection", []() -> SyncOutcome { throw Error("push rejected: GH001 large file"); },
         "rejected The remote rejected the push: a file is over its size limit. It will retry on your next "
         "change."},
    };
    for (const Reset& reset : resets) {
        SCOPED_TRACE(reset.name);
        // A failure comes first so that there is a count to clear. After the outcome, another
        // failure waits 60 seconds again; with the count kept it would wait longer.
        then_fail("down");
        scheduler().pass(SyncNow{"p", "ui"});
        then(reset.outcome);
        scheduler().pass(SyncNow{"p", "ui"});
        EXPECT_EQ(states_.back(), "p " + reset.state);
        EXPECT_EQ(scheduler().failures("p"), 0u);
        EXPECT_FALSE(scheduler().pending().contains("p")) << "no retry is queued";
        then_fail("down");
        scheduler().pass(SyncNow{"p", "ui"});
        EXPECT_EQ(due_in("p"), 60s);
    }
}

TEST_F(SchedulerTable, AuthIsRecognisedBeforeTheSizeLimit) {
    // The text fits both classes, so the state shows which one is tried first.
    then_fail("401 and also pack exceeds maximum allowed size");
    scheduler().pass(SyncNow{"p", "ui"});
    EXPECT_EQ(states_.back(), "p auth");
    EXPECT_EQ(warnings_.back(),
              "sync: p auth failure (trigger=ui): 401 and also pack exceeds maximum allowed size");

    then_fail("pack exceeds maximum allowed size");
    scheduler().pass(SyncNow{"p", "ui"});
    EXPECT_EQ(
        states_.back(),
        "p rejected The remote rejected the push: it is over the per-push size limit. It will retry on your "
        "next change.");
    EXPECT_EQ(warnings_.back(), "sync: project p rejected by the remote (pack exceeds maximum allowed size)");
}

TEST_F(SchedulerTable, PulledPathsAreAnnouncedBeforeTheFinalState) {
    then([] { return SyncOutcome{SyncOutcome::Kind::Conflicts, {"a.md", "b.md"}}; });
    scheduler().pass(SyncNow{"p", "ui"});
    EXPECT_EQ(states_, (std::vector<std::string>{"p syncing", "p file-changed a.md", "p file-changed b.md",
                                                 "p conflicts"}));
}

TEST_F(SchedulerTable, SyncNowOverARetryRunsInTheSamePass) {
    then_fail("down");
    scheduler().pass(SyncNow{"p", "ui"});
    ASSERT_EQ(scheduler().pending().at("p").trigger, "retry");

    // The script is empty now, so this cycle succeeds. It takes the place of the queued retry: two
    // cycles in all, and none left for when the 60 seconds end.
    scheduler().pass(SyncNow{"p", "ui"});

    EXPECT_EQ(cycles_.size(), 2u);
    EXPECT_FALSE(scheduler().pending().contains("p"));
}

TEST_F(SchedulerTable, FlushRunsEveryPendingProjectBeforeItsAcknowledgement) {
    auto empty = std::make_shared<FlushReply>();
    scheduler().pass(Flush{empty});
    EXPECT_TRUE(cycles_.empty());
    EXPECT_TRUE(empty->acknowledged);

    for (const char* project : {"a", "b", "c"}) scheduler().pass(Touch{project});
    auto reply = std::make_shared<FlushReply>();
    for (int i = 0; i < 3; ++i) {
        // Checked inside each step, since afterwards the flag is set and the order can no longer
        // be seen. The touches are not due for 30 seconds and the clock stands still, so it is the
        // flush that runs them.
        then([reply] {
            EXPECT_FALSE(reply->acknowledged) << "acknowledged before every cycle ran";
            return SyncOutcome{};
        });
    }
    scheduler().pass(Flush{reply});

    EXPECT_EQ(cycles_.size(), 3u);
    EXPECT_TRUE(reply->acknowledged);
    ASSERT_EQ(infos_.size(), 3u);
    for (const std::string& line : infos_) EXPECT_NE(line.find("trigger=flush"), std::string::npos);
}

TEST_F(SchedulerTable, TheTenthStartWithinAMinuteWarnsOnceAMinute) {
    // Starts come 2 seconds apart, the tenth at 18 seconds and the last at 26, so the four after
    // the tenth fall within the same minute and add no warning. The two ui starts come after the
    // warning, so its summary counts local-change alone.
    for (int i = 0; i < 14; ++i) {
        scheduler().pass(SyncNow{"p", i < 12 ? "local-change" : "ui"});
        clock_->advance(2s);
    }
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0],
              "sync: project p is looping — 10 cycles in <60s (triggers since boot: local-change=10)");
    EXPECT_EQ(trigger_summary({{"ui", 2}, {"local-change", 14}}), "local-change=14 ui=2");
}

TEST_F(SchedulerTable, ACycleOverTheLimitIsOfflineRetriedAMinuteLaterAndItsStepFinishesFirst) {
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future because then() takes a std::function, whose callable must be copyable, and a
    // lambda holding a plain future is not.
    std::shared_future<void> released = release->get_future().share();
    then([released] {
        released.wait();
        return SyncOutcome{};
    });
    clock_ = std::make_shared<Clock>(std::chrono::milliseconds(100));
    // Installed as well as stored: the scheduler reads the installed clock and due_in the member,
    // and the two must agree.
    clock::set(clock_);

    // Returns though the step is still blocked: the cycle is given up and counted as a failure,
    // with the usual first back-off.
    scheduler().pass(SyncNow{"p", "ui"});

    EXPECT_EQ(states_.back(), "p offline");
    EXPECT_EQ(warnings_.back(),
              "sync: project p failed (trigger=ui, sync timed out after 120s); retry in 60s");
    EXPECT_EQ(due_in("p"), 60s);

    // The retry waits for the abandoned step, then runs.
    release->set_value();
    clock_ = std::make_shared<Clock>(std::chrono::milliseconds(5000));
    clock::set(clock_);
    scheduler().pass(SyncNow{"p", "ui"});
    EXPECT_EQ(states_.back(), "p synced");
    EXPECT_EQ(cycles_.size(), 2u);
}

TEST(SyncState, UnreadableCountsMakeEveryStateOfflineWithZeros) {
    db::Pool pool = db::connect(test::fresh_database_url("sync_state"));
    // The id is no uuid, so the counts cannot be read. No error comes out; the requested "synced"
    // gives way to offline with zero counts. The dump is compared as text, so key order matters
    // too.
    SyncStateEvent event = state_with_counts(pool, "not-a-uuid", "synced", std::nullopt);
    EXPECT_EQ(
        event.to_json().dump(),
        R"({"project_id":"not-a-uuid","state":"offline","pending":0,"conflicts":0,"local_only":0,"detail":null})");
}

TEST(SyncChannelFlush, FlushBeforeTheSchedulerStartsReturnsAtOnce) {
    uninstall_sync_channel();
    auto start = std::chrono::steady_clock::now();
    // Measured in real time: a flush that waited out its 3 seconds for an answer would fail the
    // check below.
    flush_all_blocking(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace pelko::sync
