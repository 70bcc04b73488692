/*
 * Chat messages are pushed through notify_chat_message and the texts that reach a recording
 * notifier are compared with the expected ones. The fixture supplies a signed-in user, a database
 * with a few cached conversations and a window whose focus the test can switch. The remaining
 * tests cover background task runs: how often the pending sweep may start, what one run event
 * does, and which session a swept run may use. The do-not-disturb flag and the time of the last
 * sweep are shared by the whole process, so the code here puts them back to their resting values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/notify.hpp"
#include "recorded_notifications.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "templates/tasks.hpp"

namespace pelko::cloud_channels {
namespace notifications_test {

constexpr const char* PROJECT = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* UNTITLED = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* EMPTY_TITLE = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr const char* ONE = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* GROUP = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
constexpr const char* LABELS = "9b2d5c6e-4a1f-4c3b-8d7e-2f1a0b9c8d7e";
// No row is ever stored under this id, so a message in it exercises the fallback texts.
constexpr const char* MISSING = "a1b2c3d4-e5f6-4711-8899-aabbccddeeff";
constexpr const char* ORG = "org_A";

// Holds a pointer rather than a copy of the flag, because the App owns this object once it is
// installed and a test must still be able to change the answer. The flag has to outlive the App's
// use of it.
class Focus : public App::Windows {
public:
    explicit Focus(bool* focused) : focused_(focused) {}
    std::optional<bool> focused(const std::string&) override { return *focused_; }
    void print(const std::string&) override {}

private:
    bool* focused_;
};

class ChatNotifications : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_notify"));
    App app;
    // Not an owner: the App holds the recorder after set_notifier, and this pointer is only for
    // reading back what was recorded.
    test::RecordedNotifications* recorder = nullptr;
    bool focused = false;
    // Announced ids are remembered for the whole process, so the counter is too.
    static inline int next_id = 0;

    // The user signs in as "me", so author "me" means one's own message and "(mention:me)" is a
    // mention of this user. The rows stored here differ just in what a label is built from: a
    // title, no title, an empty title, one peer, three peers, and peers lacking a name.
    ChatNotifications() {
        world.sign_in(test::fresh_token("notify", ORG), ORG, "me");
        auto owned = std::make_unique<test::RecordedNotifications>();
        // Must be read before the move below, after which the unique_ptr is empty.
        recorder = owned.get();
        app.set_notifier(std::move(owned));
        app.set_windows(std::make_unique<Focus>(&focused));
        upsert_project_channel(pool, ORG, channel(PROJECT, R"(,"title":"Plans")"));
        upsert_project_channel(pool, ORG, channel(UNTITLED, ""));
        upsert_project_channel(pool, ORG, channel(EMPTY_TITLE, R"(,"title":"")"));
        dm::upsert_channel(pool, ORG, channel(ONE, R"(,"peers":[{"workosUserId":"ana","name":"Ana"}])"));
        dm::upsert_channel(pool, ORG,
                           channel(GROUP, R"(,"peers":[{"workosUserId":"ana","name":"Ana"},)"
                                          R"({"workosUserId":"bo","name":"<b>Bo</b> & Co"},)"
                                          R"({"workosUserId":"cy","name":"Cy"}])"));
        dm::upsert_channel(pool, ORG,
                           channel(LABELS, R"(,"peers":[{"workosUserId":"e","name":"","email":"e@x.org"},)"
                                           R"({"workosUserId":"n"}])"));
    }
    // The flag belongs to the process, so it is cleared even when a test stops halfway; left on,
    // it would silence the notifications of later tests.
    ~ChatNotifications() override { notify::DND = false; }

    // The extra text is spliced in just before the closing brace, so it is either empty or starts
    // with a comma, as in ,"title":"Plans".
    static CloudChannel channel(const std::string& id, const std::string& extra) {
        return decode_answer<CloudChannel>(R"({"id":")" + id + R"(","seq":1,"unread":0)" + extra + "}");
    }
    // What one message raises; every message has an id of its own.
    std::vector<std::string> raised(const std::string& channel_id, bool is_dm, const std::string& author,
                                    const std::string& content, std::optional<std::string> author_type = {},
                                    std::optional<std::string> state = {}) {
        CloudMessage message;
        // Room for the 36 characters of a uuid and the terminating zero: a prefix of 24 and a
        // number padded to 12 digits, so the first message gets 000000700001 at its end.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 700000 + ++next_id);
        message.id = id;
        message.channel_id = channel_id;
        message.author_id = author;
        message.content = content;
        message.author_type = std::move(author_type);
        message.state = std::move(state);
        // Drops what earlier calls left behind, so that the result belongs to this message alone.
        // The second take follows at once, which relies on the notification being raised before
        // notify_chat_message returns.
        recorder->take();
        notify_chat_message(app, pool, message, is_dm);
        return recorder->take();
    }
};

using Shown = std::vector<std::string>;

// A direct message is announced whoever wrote it, except the user; in a channel only an exact
// "(mention:me)" counts, so "(mention:mee)" does not. For a group the author's label comes first
// if the author is among the peers: "bo" gives his name, a dot, then all three names, while "zed"
// gives the names alone. Names pass through with their markup unescaped. An agent's mention waits
// for the state "done" or "sent".
TEST_F(ChatNotifications, DirectMessagesAndMentionsAreAnnounced) {
    struct Case {
        std::string name;
        std::string channel;
        bool is_dm;
        std::string author;
        std::string content;
        std::optional<std::string> author_type;
        std::optional<std::string> state;
        // Left empty when the message must raise nothing.
        Shown shown;
    } cases[] = {
        {"one's own DM", ONE, true, "me", "hi", {}, {}, {}},
        {"one's own mention", PROJECT, false, "me", "(mention:me)", {}, {}, {}},
        {"a DM with one peer", ONE, true, "someone", "hi", {}, {}, {"New direct message: Ana"}},
        {"a group DM by a peer",
         GROUP,
         true,
         "bo",
         "hi",
         {},
         {},
         {"New direct message: <b>Bo</b> & Co \u00B7 Ana, <b>Bo</b> & Co, Cy"}},
        {"a group DM by someone else",
         GROUP,
         true,
         "zed",
         "hi",
         {},
         {},
         {"New direct message: Ana, <b>Bo</b> & Co, Cy"}},
        {"labels: an e-mail for an empty name, else Teammate",
         LABELS,
         true,
         "zed",
         "hi",
         {},
         {},
         {"New direct message: e@x.org, Teammate"}},
        {"a DM of an unknown conversation",
         MISSING,
         true,
         "zed",
         "hi",
         {},
         {},
         {"New direct message: Direct message"}},
        {"a mention",
         PROJECT,
         false,
         "ana",
         "look (mention:me) here",
         {},
         {},
         {"You were mentioned: #Plans"}},
        {"named in words only", PROJECT, false, "ana", "hey me, mention:me", {}, {}, {}},
        {"another's mention", PROJECT, false, "ana", "(mention:mee)", {}, {}, {}},
        {"an agent's working reply", PROJECT, false, "bot", "(mention:me)", "agent", "working", {}},
        {"an agent's reply without a state", PROJECT, false, "bot", "(mention:me)", "agent", {}, {}},
        {"an agent's finished reply",
         PROJECT,
         false,
         "bot",
         "(mention:me)",
         "agent",
         "done",
         {"You were mentioned: #Plans"}},
        {"an agent's sent message",
         PROJECT,
         false,
         "bot",
         "(mention:me)",
         "agent",
         "sent",
         {"You were mentioned: #Plans"}},
        {"a channel without a title",
         UNTITLED,
         false,
         "ana",
         "(mention:me)",
         {},
         {},
         {"You were mentioned: a project channel"}},
        {"an empty title", EMPTY_TITLE, false, "ana", "(mention:me)", {}, {}, {"You were mentioned: #"}},
        {"an uncached channel",
         MISSING,
         false,
         "ana",
         "(mention:me)",
         {},
         {},
         {"You were mentioned: a project channel"}},
    };
    // Since raised gives each message a new id, the many cases with the same text are not taken
    // for repeats of one another.
    for (const Case& c : cases)
        EXPECT_EQ(raised(c.channel, c.is_dm, c.author, c.content, c.author_type, c.state), c.shown) << c.name;
}

// Focus and do-not-disturb are tried one at a time, each with the other off, so either one is
// shown to be enough to hold a message back.
TEST_F(ChatNotifications, NothingShowsWhileFocusedOrUndisturbable) {
    focused = true;
    EXPECT_TRUE(raised(ONE, true, "ana", "hi").empty());
    focused = false;
    notify::DND = true;
    EXPECT_TRUE(raised(ONE, true, "ana", "hi").empty());
    notify::DND = false;
    // Exactly one text: the two messages held back before are not delivered late along with this
    // one.
    EXPECT_EQ(raised(ONE, true, "ana", "hi"), Shown{"New direct message: Ana"});
    // Signed out, a DM is still announced and a mention cannot be.
    world.sign_out();
    EXPECT_EQ(raised(ONE, true, "ana", "hi"), Shown{"New direct message: Ana"});
    EXPECT_TRUE(raised(PROJECT, false, "ana", "(mention:me)").empty());
}

TEST(PendingRunSweep, SweepsAtMostEveryThirtyMinutes) {
    // The mark is shared by the process, and zero lets the first claim succeed whatever an earlier
    // test left.
    tasks::LAST_PENDING_SWEEP_MS = 0;
    const std::uint64_t start = 1'000'000'000'000;
    EXPECT_TRUE(tasks::claim_pending_sweep(start));
    // One millisecond short of 1,800,000, which is thirty minutes. The refusal must not move the
    // mark, or the claim at exactly start + 1,800,000 would fail as well.
    EXPECT_FALSE(tasks::claim_pending_sweep(start + 1'799'999));
    EXPECT_TRUE(tasks::claim_pending_sweep(start + 1'800'000));
    // A clock set back waits until it again passes the last start by the interval.
    EXPECT_FALSE(tasks::claim_pending_sweep(start));
    // The last granted claim was at start + 1,800,000, so the next is due at start + 3,600,000 and
    // this is again one millisecond early. At the earlier plain start, an unsigned difference
    // would wrap to a huge number and wrongly pass.
    EXPECT_FALSE(tasks::claim_pending_sweep(start + 3'599'999));
    EXPECT_TRUE(tasks::claim_pending_sweep(start + 3'600'000));
}

// A run record that does not read is one line on standard error and nothing else; any other
// tells the front end, and only a queued one goes further. The sweep hands each pending run over.
TEST(TaskRunEvents, EveryReadableRunTellsTheFrontEnd) {
    test::CloudWorld world;
    world.sign_in(test::fresh_token("tasks", ORG), ORG);
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_tasks"));
    App app;
    // Atomic because the sweep's events can arrive on another thread while this one is polling the
    // count.
    std::atomic<int> changed = 0;
    app.listen([&](const std::string& event, const nlohmann::ordered_json&) {
        if (event == "tasks://changed") ++changed;
    });
    const auto run = [](const std::string& state) {
        return nlohmann::json{{"runId", "r1"}, {"taskId", "t1"}, {"state", state}, {"createdBy", "u"}};
    };
    testing::internal::CaptureStderr();
    // Only runId is present, so the record cannot be read. The call must return normally, leaving
    // a single log line and no event.
    tasks::on_task_run_event(app, pool, nlohmann::json{{"runId", "r1"}});
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.rfind("tasks: bad task_run payload: ", 0), 0u) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    EXPECT_EQ(changed, 0);
    tasks::on_task_run_event(app, pool, run("running"));
    tasks::on_task_run_event(app, pool, run("queued"));
    // Read without waiting: each event is emitted before on_task_run_event returns, one for
    // "running" and one for "queued".
    EXPECT_EQ(changed, 2);

    world.cloud.http().on(
        "GET", "/task-runs/pending",
        test::FakeResponse::json(200, nlohmann::json::array({run("queued"), run("done")}).dump()));
    // With the mark at zero the first of the two calls claims the sweep, and the second falls
    // inside the interval and does nothing.
    tasks::LAST_PENDING_SWEEP_MS = 0;
    tasks::maybe_sweep_pending_runs(app, pool);
    tasks::maybe_sweep_pending_runs(app, pool);
    // Two events from the direct calls plus one for each of the two listed runs, "done" included.
    // Polling is needed because the sweep need not be finished when maybe_sweep_pending_runs
    // returns.
    EXPECT_TRUE(test::eventually([&] { return changed == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(world.cloud.http().count("GET", "/task-runs/pending"), 1u);
    // Lets a later test in the same process start its sweep at once.
    tasks::LAST_PENDING_SWEEP_MS = 0;
}

// A run the sweep listed for one organisation stays that organisation's work: another signed in
// before its claim is sent never sees it asked with its own token.
TEST(TaskRunEvents, ARunTheSweepListedIsHandledOnlyWithTheListingOrganisationsSession) {
    test::CloudWorld world;
    const std::string token_a = test::fresh_token("tasks_a", ORG);
    world.sign_in(token_a, ORG);
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_sweep_org"));
    App app;
    const nlohmann::json queued = {
        {"runId", "r1"}, {"taskId", "t1"}, {"state", "queued"}, {"createdBy", "u"}};
    // The listing answers as organisation A, and B is signed in before any run is handled.
    world.cloud.http().on("GET", "/task-runs/pending", [&](const test::RecordedRequest&) {
        // Signing in from inside the answer fixes the order: the listing was already requested as
        // the first organisation, and its reply arrives when the second one is active.
        world.sign_in(test::fresh_token("tasks_b", "org_B"), "org_B");
        return test::FakeResponse::json(200, nlohmann::json::array({queued}).dump());
    });
    tasks::LAST_PENDING_SWEEP_MS = 0;
    tasks::maybe_sweep_pending_runs(app, pool);
    // An assertion rather than an expectation, since the check of the requests below would hold
    // trivially if no listing had been made.
    ASSERT_TRUE(test::eventually([&] { return world.cloud.http().count("GET", "/task-runs/pending") == 1; },
                                 std::chrono::seconds(20)));
    // Long enough for the run's task to have been read had the run been B's to handle: every
    // request after the listing would be sent with B's token.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Handling the queued run would show up as a request to some other target, so any such target
    // fails and is named in the message.
    for (const test::RecordedRequest& request : world.cloud.http().requests())
        EXPECT_EQ(request.target, "/task-runs/pending") << request.method << " " << request.target;
    tasks::LAST_PENDING_SWEEP_MS = 0;
}

}  // namespace notifications_test
}  // namespace pelko::cloud_channels
