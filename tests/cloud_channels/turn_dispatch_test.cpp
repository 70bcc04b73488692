// Agent turns of cloud project channels run on this machine: what the agent is told, the claim,
// the hand-over to the real agent runtime (with a scripted engine) and the mention trigger of the
// agents' own posts, against the real database and storage folders and the fake cloud.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "agent/sinks.hpp"
#include "channels/channel_tools.hpp"
#include "channels/channels.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "cloud_channels/turns.hpp"
#include "core/app.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_driver.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {
namespace turn_dispatch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeResponse;

// The tests drive a cloud channel turn from its claim to the engine. CloudTurns sets up one
// workspace whose home project, storage project and channel point at each other, and a manager
// that runs a fake engine. A test scripts the cloud's answers first, then calls dispatch() or the
// mention trigger, and judges the result by the returned text, the log, the database rows, the
// transcript and the requests the fake cloud recorded. Sessions run on other threads, so what they
// cause is awaited with test::eventually, and the fixture's destructor waits for them before the
// members go away.
constexpr const char* ORG = "org_turns";

// Pads n to twelve digits, so 900 gives an id ending in 000000000900; the 36 characters and the
// terminator fill the buffer exactly. The tests keep number ranges apart: low numbers for cached
// messages, 700 and up for working replies, 800 and up for posts and notes, 900 and up for
// channels, and a message's number plus 5000 for its client id.
std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The log lines without their time stamps: "[target][LEVEL] message".
std::string without_times(const std::string& logged) {
    std::string out;
    std::size_t start = 0;
    while (start < logged.size()) {
        std::size_t end = logged.find('\n', start);
        if (end == std::string::npos) end = logged.size();
        std::string line = logged.substr(start, end - start);
        // A stamped line opens with two bracketed groups, date and time, and both are cut:
        // "[2026-05-01][10:00:00][pelko_lib][INFO] x" becomes "[pelko_lib][INFO] x". Continuation
        // lines of a message do not start this way and stay whole. If a bracket is missing, find
        // gives npos, npos + 1 wraps to 0 and nothing is erased.
        if (line.starts_with("[20")) {
            for (int stamp = 0; stamp < 2; ++stamp) line.erase(0, line.find(']') + 1);
        }
        // A last line without a line break gets one here, so expected texts end in "\n"; empty
        // input still gives an empty string.
        out += line + "\n";
        // When no line break was found, end is the size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return out;
}

// A driver whose every session ends at once, dropping its commands unread.
class VanishingDriver : public agent::AgentDriver {
public:
    // Moving the receiver into a local destroys it before the function returns, so the command
    // channel closes without a read. The failed-start test uses this to have a session die between
    // its start and the sending of the turn.
    void run_session(agent::SessionOptions, agent::CommandReceiver commands, agent::EventSender) override {
        const agent::CommandReceiver dropped = std::move(commands);
    }
};

// Made before the world, which hands the engine to its manager.
struct EngineHolder {
    // Kept in a base class because bases are built before members and destroyed after them. The
    // script of steps is empty: the engine records its options and commands for the tests to read.
    std::shared_ptr<test::FakeDriver> engine =
        std::make_shared<test::FakeDriver>(std::vector<test::FakeDriver::Step>{});
};

// EngineHolder has to stay the first base, as the constructor passes engine to make_manager.
// Members are destroyed in reverse order, so the managers, declared late, are released before the
// pool and the world; the destructor body runs before all of that.
class CloudTurns : protected EngineHolder, public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_turns"));
    fs::path workspace_root = test::temp_dir("cturn") / "ws";
    std::string workspace_id;
    std::string storage_id;
    std::string home_id;
    // claim() is static and writes this project's agent out as "agent:uid-road", and several tests
    // do the same, so a change here must be made there too.
    std::string home_uid = "uid-road";
    std::string channel = uuid_of(900);
    // Not const: a test points it at an id with no messages to look at an empty thread.
    std::string root = uuid_of(1);
    App app;
    std::shared_ptr<agent::AgentManager> manager;

    CloudTurns() {
        // The folder name equals the slug of the storage project inserted below; transcript() and
        // the expected instructions build their paths from it.
        fs::create_directories(workspace_root / "shared");
        world.sign_in(test::fresh_token("turns", ORG), ORG);
        manager = make_manager(agent::Driver{agent::Driver::Codex{engine}});
        // trigger_mentioned_agent is handed the app and no manager, so the mention tests depend on
        // the manager being registered here.
        app.manage(manager);
        // The workspace is the signed-in organisation's, as the turn's finish requires.
        const std::string organization = workspace::ensure_organization(pool, ORG, "Org").id;
        workspace_id = scalar(
            R"(insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id)",
            {db::param(organization), db::param(workspace_root.string())});
        storage_id = scalar(
            R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
            {db::param(workspace_id)});
        // space_project_id ties the channel to its storage project. A dispatch fails before it
        // claims anything once this column is null, which one of the tests does on purpose.
        pool.acquire()->exec(
            R"(insert into channel_cache (id, space_project_id, project_uid, visibility, org_id) values ($1, $2, $3, 'public', $4))",
            {db::param(channel), db::param(storage_id), db::param(home_uid), db::param(std::string(ORG))});
        // Uid and channel repeat those of the cached channel row, so the channel and the home
        // project name each other. The name 'Road Map' turns up again in the instructions the
        // engine is expected to get.
        home_id = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', $2, $3) returning id)",
            {db::param(workspace_id), db::param(home_uid), db::param(channel)});
    }

    // Ends every session and waits until the pump of every thread has announced its end, which
    // it does after finishing the thread's turn: no pump outlives the fakes it reports to.
    ~CloudTurns() override {
        // Covers the managers that tests made for themselves as well, since make_manager puts each
        // one in this list.
        for (const auto& runtime : managers) {
            for (const std::string& thread_id : runtime->live_thread_ids())
                runtime->shutdown_thread(thread_id);
        }
        // Compares the stored threads with the ids collected by the emit callback, so a test that
        // stored no thread passes at once. A thread whose end is not announced within 60 seconds
        // fails the test here, even if its own body passed.
        EXPECT_TRUE(test::eventually(
            [&] {
                const db::Result rows = pool.acquire()->exec("select id from agent_threads");
                // Taken after the query, so a pump that wants to report its end is not held up by
                // the database read.
                std::lock_guard lock(ended->mutex);
                for (int row = 0; row < rows.rows(); ++row) {
                    if (!ended->threads.contains(rows.text(row, 0))) return false;
                }
                return true;
            },
            60s));
    }

    // The set and its mutex live in one shared object because pump threads insert while the
    // destructor reads.
    struct Ended {
        std::mutex mutex;
        std::set<std::string> threads;
    };
    // Initialised before the constructor body runs, which matters because that body already calls
    // make_manager, and the callback there copies this pointer.
    std::shared_ptr<Ended> ended = std::make_shared<Ended>();
    std::vector<std::shared_ptr<agent::AgentManager>> managers;

    // Without a driver the manager has no engine to start, which is how the "no agent engine
    // installed" case is made.
    std::shared_ptr<agent::AgentManager> make_manager(std::optional<agent::Driver> driver) {
        agent::ShellCallbacks callbacks;
        // Captures a copy of the shared pointer instead of the fixture, so the set stays alive for
        // as long as a callback may still write to it.
        callbacks.emit = [ended = ended](const agent::AgentEventEnvelope& envelope) {
            const auto* status = std::get_if<agent::event::ThreadStatus>(&envelope.event.value);
            // get_if gives null for any event that is not a status, so the null check must come
            // first. Both "idle" and "error" count as an end; waiting for "idle" alone would leave
            // the destructor waiting for a session that failed.
            if (status == nullptr || (status->status != "idle" && status->status != "error")) return;
            std::lock_guard lock(ended->mutex);
            ended->threads.insert(envelope.thread_id);
        };
        // No test looks at these notices, so they get bodies that do nothing.
        callbacks.channels_changed = [] {};
        callbacks.file_removed = [](const watcher::FileChangedEvent&) {};
        callbacks.file_changed = [](const watcher::FileChangedEvent&) {};
        callbacks.notify = [](const std::string&, const std::string&) {};
        auto made = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(driver), std::nullopt), callbacks);
        // Set in a second step because the sinks are built from the callbacks of the manager
        // itself, which must exist by then.
        made->set_pump_sinks(agent::make_pump_sinks(pool, made->callbacks()));
        managers.push_back(made);
        return made;
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        // Gives the first column of the first row as text, so counts are compared as "0" or "16".
        // A null column reads "<null>" and cannot be mistaken for an empty string. The inserts use
        // it too, by way of "returning id".
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    test::FakeHttp& cloud() { return world.cloud.http(); }

    // A cached message of the channel.
    void cache(int id, std::optional<std::int64_t> seq, const std::string& author_type,
               const std::string& author_id, std::optional<std::string> reply_to, const std::string& content,
               const std::string& in_channel = "") {
        // The sequence number decides the state: with one the message is "sent", without one it is
        // a "working" reply whose channelSeq is null. An empty in_channel stands for the fixture's
        // channel.
        Json message = {{"id", uuid_of(id)},
                        {"channelId", in_channel.empty() ? channel : in_channel},
                        {"channelSeq", seq ? Json(*seq) : Json(nullptr)},
                        {"authorId", author_id},
                        {"content", content},
                        {"clientMsgId", uuid_of(id + 5000)},
                        {"createdAt", "2026-05-01T00:00:00Z"},
                        {"authorType", author_type},
                        {"state", seq ? "sent" : "working"}};
        // A top-level message has no replyTo key at all, instead of a null one.
        if (reply_to) message["replyTo"] = *reply_to;
        // Passing through text and decode_answer gives the message the same decoding as an answer
        // of the cloud, not a hand-filled struct.
        upsert_channel_message(pool, decode_answer<CloudMessage>(message.dump()));
    }

    // The claim's answer: the turn, and its working reply in the thread of `root`.
    static Json claim(const std::string& turn_id, const std::string& channel_id, const std::string& root_id,
                      bool existed, int chain_depth, int reply = 700) {
        // existed tells whether the turn was already running: true makes the dispatch stop after
        // caching the reply, false makes it start a thread here. The reply has no sequence number
        // and no content yet. Tests with several claims alive at once must pass different reply
        // numbers, or the claims would share one message id.
        return {{"turnId", turn_id},
                {"message",
                 {{"id", uuid_of(reply)},
                  {"channelId", channel_id},
                  {"channelSeq", nullptr},
                  {"authorId", "agent:uid-road"},
                  {"content", ""},
                  {"clientMsgId", uuid_of(reply + 5000)},
                  {"createdAt", "2026-05-01T00:00:09Z"},
                  {"authorType", "agent"},
                  {"state", "working"},
                  {"replyTo", root_id}}},
                {"chainDepth", chain_depth},
                {"existed", existed}};
    }

    std::string turn_path() const { return "/channels/" + channel + "/agent-turn"; }

    // The finish bodies the cloud received for the turn.
    std::vector<std::string> finishes(const std::string& turn_id) {
        // An empty result means the cloud was not told of any end of this turn, which several
        // tests require.
        std::vector<std::string> bodies;
        for (const auto& request : cloud().requests("POST", "/channels/turns/" + turn_id + "/finish"))
            bodies.push_back(request.body);
        return bodies;
    }

    std::string threads() { return scalar("select count(*) from agent_threads"); }

    // A home project of the workspace whose storage is the shared project, under its own channel.
    std::string add_anchored_home(const std::string& name, const std::string& uid, int channel_number) {
        // The channel row goes in first, then the home project that names it. It shares the
        // fixture's storage project but has its own uid and channel, so a mention can find an
        // agent that is not the channel's own.
        pool.acquire()->exec(
            R"(insert into channel_cache (id, space_project_id, org_id) values ($1, $2, $3))",
            {db::param(uuid_of(channel_number)), db::param(storage_id), db::param(std::string(ORG))});
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) returning id)",
            {db::param(workspace_id), db::param(name), db::param(uid), db::param(uuid_of(channel_number))});
    }

    fs::path transcript() const { return workspace_root / "shared" / "channels" / channel / "transcript.md"; }

    // The outcome of a dispatch as its command reads it: the thread id, "null", or "error: {message}".
    std::string dispatch(agent::AgentManager& runtime,
                         const std::optional<std::string>& agent_id = std::nullopt,
                         std::string* logged = nullptr) {
        // googletest allows a single stdout capture at a time, so this helper must not be called
        // from several threads; the test with sixteen turns calls the dispatch function directly
        // for that reason.
        testing::internal::CaptureStdout();
        std::string outcome;
        try {
            // An empty optional means that the turn is not run here, and it is turned into "null"
            // to tell it apart from a thread id.
            outcome =
                dispatch_cloud_channel_turn(pool, runtime, home_id, channel, root, agent_id).value_or("null");
        } catch (const std::exception& e) {
            // Catching here also makes sure that the capture begun above is ended below when the
            // dispatch throws.
            outcome = std::string("error: ") + e.what();
        }
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (logged) *logged = without_times(out);
        return outcome;
    }
};

// ---- What the agent is told ----

class TurnContextTest : public CloudTurns {
protected:
    // The edge cases of one thread: people without a name or an address, an author type in the
    // wrong case, a personal agent id with a repeated prefix, ten images of which one is gone.
    void seed_thread() {
        world.cloud.set_members(Json::array({
            {{"workos_user_id", "user_ann"},
             {"name", "Ann"},
             {"email", "ann@example.com"},
             {"role", "admin"}},
            {{"workos_user_id", "user_bob"}, {"email", "bob@example.com"}, {"role", "member"}},
            {{"workos_user_id", "user_cy"}, {"role", "member"}},
            {{"name", "No Id"}, {"role", "member"}},
        }));
        // This list decides who appears in the people section. It covers the three ways to get a
        // label: Ann by name, user_dee by address, and user_cy, who has neither, by the raw id.
        world.cloud.script_channels(
            "GET", "/channels/{id}/members",
            {FakeResponse::json(200,
                                Json::array({{{"workosUserId", "user_ann"}, {"name", "Ann"}},
                                             {{"workosUserId", "user_cy"}},
                                             {{"workosUserId", "user_dee"}, {"email", "dee@example.com"}}})
                                    .dump())});
        // A name of blanks counts as none, so messages of agent:uid-blank are signed "Project
        // Agent (agent)".
        world.cloud.script_channels("GET", "/channels/agents",
                                    {FakeResponse::json(200, Json::array({{{"mentionId", "agent:uid-scout"},
                                                                           {"projectUid", "uid-scout"},
                                                                           {"name", "Scout"},
                                                                           {"hasAvatar", false}},
                                                                          {{"mentionId", "agent:uid-blank"},
                                                                           {"projectUid", "uid-blank"},
                                                                           {"name", "  "},
                                                                           {"hasAvatar", false}}})
                                                                 .dump())});
        cache(1, 1, "human", "user_ann", std::nullopt,
              "Look at ![one](attachment:img01) and ![two](attachment:img02) please");
        // Names img01 a second time: the thread has eleven image links but ten different images,
        // and the log counts ten.
        cache(2, 2, "agent", "agent:uid-scout", root,
              "Seen ![again](attachment:img01)![three](attachment:img03)");
        // Both prefixes are removed before the lookup, which leaves user_bob. The line break in
        // the content is kept in the text.
        cache(3, 3, "agent", "brell:brell:user_bob", root, "Noted\nfor Bob");
        // The author type is compared by exact case, so "Agent" does not count as an agent and the
        // line reads "user_cy: Like an agent".
        cache(4, 4, "Agent", "user_cy", root, "Like an agent");
        cache(5, 5, "agent", "agent:uid-blank", root, "Blank name");
        // Content of nothing but white space gives no line in the conversation.
        cache(6, 6, "human", "user_ann", root, "  \n\t ");
        // Belongs to another root. Together with the top-level message 8 and message 11, which
        // answers a reply and not the root, it checks that just the root and its direct replies
        // are told.
        cache(7, 7, "human", "user_ann", uuid_of(99), "Another thread");
        cache(8, 8, "human", "user_ann", std::nullopt, "Top level");
        // Seven more images bring the total to ten, so the limit of eight falls inside this one
        // message. Its author is in none of the lists and appears under the raw id.
        cache(9, 9, "human", "user_zed", root,
              "![4](attachment:img04) ![5](attachment:img05) ![6](attachment:img06) ![7](attachment:img07) "
              "![8](attachment:img08) ![9](attachment:img09) ![10](attachment:img10)");
        cache(10, 10, "system", "sys", root, "Ann joined");
        cache(11, 11, "human", "user_ann", uuid_of(2), "A reply to a reply");
        // The agent's own unfinished reply. It must stay out of the text, or the agent would be
        // shown an empty message of its own as the latest one.
        cache(12, std::nullopt, "agent", "agent:uid-road", root, "");
        for (int n = 1; n <= 10; ++n) {
            // img05 is left out of the store, so it is among the first eight asked for but cannot
            // be found.
            if (n == 5) continue;
            char id[6];
            std::snprintf(id, sizeof id, "img%02d", n);
            world.cloud.put_attachment(id, {std::string("bytes-") + id, n == 3 ? "image/jpeg" : "image/png"});
        }
    }

    // Rebuilds the url from the same "bytes-imgNN" content that seed_thread stores, so the
    // expected images need no literal base64. The default type fits all stored images but img03,
    // which is a JPEG.
    static std::string data_url(int n, const std::string& mime = "image/png") {
        char id[6];
        std::snprintf(id, sizeof id, "img%02d", n);
        return "data:" + mime + ";base64," + test::base64(std::string("bytes-") + id);
    }

    // logged must point at a string; it is overwritten, so one string can serve several calls.
    TurnContext build(std::string* logged) {
        testing::internal::CaptureStdout();
        TurnContext context = build_cloud_turn_context(pool, channel, root);
        std::fflush(stdout);
        *logged = without_times(testing::internal::GetCapturedStdout());
        return context;
    }
};

TEST_F(TurnContextTest, TheThreadIsToldWithItsPeopleAuthorsAndFirstEightImages) {
    seed_thread();
    std::string logged;
    const TurnContext context = build(&logged);
    const std::string people =
        "People in this channel \u2014 to notify someone (only when you need their attention), include their "
        "exact token below VERBATIM. Plain \"@name\" does NOT notify anyone; the `mention:<id>` part is what "
        "pings them.\n\n";
    // The size is in bytes, so the dash counts as three in UTF-8. It pins the wording apart from
    // the long comparison below.
    EXPECT_EQ(people.size(), 208u);
    EXPECT_EQ(
        context.text,
        people +
            "- Ann: [@Ann](mention:user_ann)\n"
            "- user_cy: [@user_cy](mention:user_cy)\n"
            "- dee@example.com: [@dee@example.com](mention:user_dee)\n"
            "\n"
            "Conversation in this thread:\n\n"
            "Ann: Look at ![one](attachment:img01) and ![two](attachment:img02) please\n"
            "Scout (agent): Seen ![again](attachment:img01)![three](attachment:img03)\n"
            "Brell of bob@example.com (agent): Noted\nfor Bob\n"
            "user_cy: Like an agent\n"
            "Project Agent (agent): Blank name\n"
            "user_zed: ![4](attachment:img04) ![5](attachment:img05) ![6](attachment:img06) "
            "![7](attachment:img07) ![8](attachment:img08) ![9](attachment:img09) ![10](attachment:img10)\n"
            "System: Ann joined\n"
            "\nRespond to the latest message.");
    // Seven urls, not eight: the limit takes img01 to img08 first and img05 then drops out. img09
    // does not move up to fill the gap.
    EXPECT_EQ(context.images, (std::vector<std::string>{data_url(1), data_url(2), data_url(3, "image/jpeg"),
                                                        data_url(4), data_url(6), data_url(7), data_url(8)}));
    EXPECT_EQ(logged, "[pelko_lib][INFO] channel " + channel +
                          ": 10 images in thread, hydrating the first 8\n"
                          "[pelko_lib][WARN] channel " +
                          channel + ": image attachment img05 not found\n");
    // Only the kept ids were asked for, each once; img09 and img10 never.
    EXPECT_EQ(cloud().count("GET", "/attachments/img01"), 1u);
    EXPECT_EQ(cloud().count("GET", "/attachments/img09"), 0u);
}

TEST_F(TurnContextTest, UnreadableListsLeaveThePeopleOutAndTheRawIdsInWithoutALine) {
    seed_thread();
    // Set after seed_thread so that it replaces the good answers. The three lists fail in
    // different ways: an error status for the two member lists, and a 200 whose body cannot be
    // parsed for the agents.
    cloud().on("GET", "/organizations/members", FakeResponse::json(500, "down"));
    world.cloud.script_channels("GET", "/channels/{id}/members", {FakeResponse::json(503, "down")});
    world.cloud.script_channels("GET", "/channels/agents", {FakeResponse::json(200, "not json")});
    std::string logged;
    const TurnContext context = build(&logged);
    EXPECT_THAT(context.text, testing::StartsWith("Conversation in this thread:\n\n"
                                                  "user_ann: Look at"));
    EXPECT_THAT(context.text, testing::HasSubstr("\nProject Agent (agent): Seen"));
    EXPECT_THAT(context.text, testing::HasSubstr("\nBrell of user_bob (agent): Noted"));
    EXPECT_THAT(context.text, testing::HasSubstr("\nProject Agent (agent): Blank name"));
    // Only the image lines: the failed reads say nothing.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;

    // A thread that has nothing cached.
    root = uuid_of(404);
    // Even an empty thread gives the heading and the closing request, with nothing between them
    // and no log line.
    EXPECT_EQ(build(&logged).text, "Conversation in this thread:\n\n\nRespond to the latest message.");
    EXPECT_EQ(logged, "");
}

TEST(ImageAttachmentIds, LinksAreTakenInOrderWithRepeatsAndTheirIdsAsWritten) {
    // What does not count: a link without the exclamation mark, another scheme, an empty id, and a
    // label that itself contains a closing bracket. An empty label and an id with a space do
    // count. Repeats stay in this list; img01 being counted once in the thread shows that they are
    // removed later.
    EXPECT_EQ(image_attachment_ids(
                  "a ![x](attachment:one) b ![](attachment:t w-o) ![x](attachment:one) "
                  "[no](attachment:link) ![y](https://img) ![z](attachment:) ![[z]](attachment:q)"),
              (std::vector<std::string>{"one", "t w-o", "one"}));
    EXPECT_TRUE(image_attachment_ids("").empty());
    // Compiled once and matched from many threads at once.
    std::vector<std::future<std::size_t>> runs;
    // The async policy forces real threads, since a deferred run would do the work one by one
    // inside get(). Each run finds 2 ids 200 times, hence 400.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [] {
            std::size_t found = 0;
            for (int j = 0; j < 200; ++j)
                found += image_attachment_ids("![a](attachment:x)![b](attachment:y)").size();
            return found;
        }));
    for (auto& run : runs) EXPECT_EQ(run.get(), 400u);
}

// ---- The dispatch ----

TEST_F(CloudTurns, ATurnRunningElsewhereIsOnlyCachedHere) {
    // existed is true, so the only trace left here is the cached working reply: no thread, no
    // transcript and no finish, because the machine that runs the turn is the one to report its
    // end.
    world.cloud.script_channels(
        "POST", "/channels/{id}/agent-turn",
        {FakeResponse::json(200, claim("turn-elsewhere", channel, root, true, 0).dump())});
    std::string logged;
    EXPECT_EQ(dispatch(*manager, std::nullopt, &logged), "null");
    EXPECT_EQ(logged, "[pelko_lib][INFO] channel " + channel +
                          ": agent turn turn-elsewhere already running on another machine; not re-running "
                          "locally\n");
    EXPECT_EQ(threads(), "0");
    EXPECT_FALSE(fs::exists(transcript()));
    EXPECT_EQ(scalar("select state from channel_messages_cache where id = $1", {db::param(uuid_of(700))}),
              "working");
    EXPECT_TRUE(finishes("turn-elsewhere").empty());
}

TEST_F(CloudTurns, ALocalTurnGetsANewBoundThreadWithTheChannelsInstructionsAndContext) {
    cache(1, 1, "human", "user_ann", std::nullopt, "Plan the launch ![chart](attachment:img01)");
    world.cloud.put_attachment("img01", {"png-bytes", "image/png"});
    // The third default comes back as the "plan" permission mode in the stored thread row below.
    manager->set_project_agent_config([](const db::Pool&, const std::string&) {
        return std::optional<agent::ProjectAgentDefaults>(
            agent::ProjectAgentDefaults{std::nullopt, std::nullopt, "plan"});
    });
    // The blanks around the name are there to be trimmed; the instructions are expected to say
    // "Ada".
    pool.acquire()->exec(R"(insert into project_agent_cache (home_project_id, name) values ($1, ' Ada '))",
                         {db::param(home_id)});
    world.cloud.script_channels("POST", "/channels/{id}/agent-turn",
                                {FakeResponse::json(200, claim("turn-1", channel, root, false, 2).dump())});

    std::string logged;
    const std::string thread = dispatch(*manager, std::nullopt, &logged);
    // Besides the length of an id, this catches "null" and "error: ..." outcomes and prints them,
    // before the checks below fail for less obvious reasons.
    ASSERT_EQ(thread.size(), 26u) << thread;
    EXPECT_EQ(cloud().requests("POST", turn_path()).at(0).body,
              R"({"agentId":null,"rootMessageId":")" + root + R"("})");
    // In SQL a null operand makes the whole concatenation null, so this one comparison also proves
    // that the listed columns are set. channel_id is expected to be null and therefore needs the
    // coalesce, which gives the "-" at the end.
    EXPECT_EQ(scalar("select project_id || ' ' || driver || ' ' || title || ' ' || cloud_turn_id || ' ' || "
                     "home_project_id || ' ' || chain_depth || ' ' || permission_mode || ' ' || "
                     "coalesce(channel_id::text, '-') from agent_threads"),
              storage_id + " codex Channel agent turn-1 " + home_id + " 2 plan -");
    EXPECT_THAT(logged,
                testing::HasSubstr("[pelko_lib::agent][INFO] channel turn turn-1: running locally (thread " +
                                   thread + ", driver codex, project " + home_id + ", chain depth 2)\n"));
    // The transcript was rewritten with the working reply last.
    EXPECT_THAT(test::read_file(transcript()),
                testing::EndsWith("seq=- author=agent state=working reply_to=" + root + " -->\n\n\n"));

    // The session runs on its own thread, so the command may arrive after the dispatch has
    // returned. Its options are read further down, after this wait.
    ASSERT_TRUE(test::eventually([&] { return !engine->commands().empty(); }, 60s));
    const std::vector<agent::SessionCommand> commands = engine->commands();
    const auto* turn = std::get_if<agent::command::Turn>(&commands.at(0));
    ASSERT_NE(turn, nullptr);
    // Built again after the dispatch, when the working reply is already cached. The texts still
    // agree because a reply without content is left out.
    const TurnContext expected = build_cloud_turn_context(pool, channel, root);
    EXPECT_EQ(turn->text, expected.text);
    EXPECT_EQ(turn->images, (std::vector<std::string>{"data:image/png;base64,cG5nLWJ5dGVz"}));
    const fs::path storage_root = workspace_root / "shared";
    const std::string instructions =
        agent::base_developer_instructions("Shared", storage_root) +
        pelko::channels::channel_block_as(channel, storage_root, pelko::channels::Humans::Several, "Ada",
                                          "Road Map");
    // Only the beginning is compared, which leaves room for instructions that follow the channel
    // block.
    EXPECT_THAT(engine->options()->developer_instructions, testing::StartsWith(instructions));
    // Handing over the turn must not finish it; a finish at this point would close the reply
    // before the agent has answered.
    EXPECT_TRUE(finishes("turn-1").empty());

    // An agent name of blanks is none; every turn gets a thread of its own.
    pool.acquire()->exec("update project_agent_cache set name = '  '");
    world.cloud.script_channels("POST", "/channels/{id}/agent-turn",
                                {FakeResponse::json(200, claim("turn-2", channel, root, false, 0).dump())});
    // A separate engine, so that the options read below can only come from the second turn and not
    // from the first.
    auto second = std::make_shared<test::FakeDriver>(std::vector<test::FakeDriver::Step>{});
    const std::shared_ptr<agent::AgentManager> other =
        make_manager(agent::Driver{agent::Driver::Codex{second}});
    const std::string next = dispatch(*other, "agent:uid-road");
    ASSERT_EQ(next.size(), 26u) << next;
    EXPECT_NE(next, thread);
    // The recorded requests add up over the test, so the second claim is at index 1. It carries
    // the agent id passed in, where the first one sent null.
    EXPECT_EQ(cloud().requests("POST", turn_path()).at(1).body,
              R"({"agentId":"agent:uid-road","rootMessageId":")" + root + R"("})");
    ASSERT_TRUE(test::eventually([&] { return second->options().has_value(); }, 60s));
    const std::string bare =
        agent::base_developer_instructions("Shared", storage_root) +
        pelko::channels::channel_block_as(channel, storage_root, pelko::channels::Humans::Several,
                                          std::nullopt, "Road Map");
    EXPECT_THAT(second->options()->developer_instructions, testing::StartsWith(bare));
}

TEST_F(CloudTurns, ALocalStartThatFailsFinishesTheTurnFailed) {
    // Answers the finish calls of the whole test; the claims are scripted anew for each part.
    world.cloud.script_channels("POST", "/channels/turns/{id}/finish", {FakeResponse::json(200, "{}")});

    // No engine: nothing is stored.
    world.cloud.script_channels(
        "POST", "/channels/{id}/agent-turn",
        {FakeResponse::json(200, claim("turn-none", channel, root, false, 0).dump())});
    const std::shared_ptr<agent::AgentManager> bare = make_manager(std::nullopt);
    const std::string no_engine = "no agent engine installed \u2014 install Codex or Claude Code";
    EXPECT_EQ(dispatch(*bare), "error: " + no_engine);
    // The cloud gets the same message the caller sees, so the working reply ends as a failed one
    // instead of staying open.
    EXPECT_EQ(finishes("turn-none"),
              (std::vector<std::string>{Json{{"content", no_engine}, {"state", "failed"}}.dump()}));
    EXPECT_EQ(threads(), "0");

    // A session that is gone when the turn is sent: the thread, bound already, stays. Its end races
    // the send, so the dispatch is asked again until the session was first to go; on a quiet
    // machine the send wins most races, so it takes many tries.
    const std::shared_ptr<agent::AgentManager> vanishing =
        make_manager(agent::Driver{agent::Driver::Codex{std::make_shared<VanishingDriver>()}});
    const std::string gone = "agent session is gone \u2014 try again to restart it";
    bool seen = false;
    // Each attempt has a turn id of its own, so the finishes and the thread row checked below
    // belong to the attempt that lost its session and not to earlier ones.
    for (int attempt = 0; attempt < 400 && !seen; ++attempt) {
        const std::string turn_id = "turn-gone-" + std::to_string(attempt);
        world.cloud.script_channels(
            "POST", "/channels/{id}/agent-turn",
            {FakeResponse::json(200, claim(turn_id, channel, root, false, 1).dump())});
        // Any other outcome, normally a thread id, means that the send was quicker than the end of
        // the session, so the next attempt follows.
        if (dispatch(*vanishing) != "error: " + gone) continue;
        seen = true;
        // The session's pump may report its own end as well.
        EXPECT_THAT(finishes(turn_id),
                    testing::Contains(Json{{"content", gone}, {"state", "failed"}}.dump()));
        EXPECT_EQ(scalar("select count(*) from agent_threads where cloud_turn_id = $1", {db::param(turn_id)}),
                  "1");
    }
    // Without this the test would pass silently when none of the 400 attempts hit the case.
    EXPECT_TRUE(seen);
}

TEST_F(CloudTurns, ARefusedOrUnreadableClaimLeavesNothingBehind) {
    struct Case {
        const char* name;
        FakeResponse answer;
        // Empty marks the oversized answer, whose message is put together in the loop.
        std::string error;
    };
    // The body is well-formed JSON of a little over 41,943,040 bytes, so its size is the only
    // ground for refusing it: the limit in the expected message is 33,554,432.
    FakeResponse huge = FakeResponse::json(200, "");
    huge.body = "{\"turnId\":\"" + std::string(40u << 20, 'x') + "\"}";
    const Case cases[] = {
        {"a refusal keeps its body", FakeResponse::json(429, R"({"error":"chain_limit","depth":5})"),
         "cloud " + turn_path() + R"( returned 429 Too Many Requests: {"error":"chain_limit","depth":5})"},
        {"a refusal of 4xx", FakeResponse::json(403, "private_project"),
         "cloud " + turn_path() + " returned 403 Forbidden: private_project"},
        {"not JSON", FakeResponse::json(200, "<html>"),
         "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '<'"},
        {"40 MiB", huge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.cloud.script_channels("POST", "/channels/{id}/agent-turn", {c.answer});
        const std::string outcome = dispatch(*manager);
        if (c.error.empty()) {
            EXPECT_EQ(outcome,
                      "error: response body from cloud " + turn_path() + " is larger than 33554432 bytes");
        } else {
            EXPECT_EQ(outcome, "error: " + c.error);
        }
        // Without a readable claim there is no turn id, so nothing may be cached or started and
        // there is nothing to finish.
        EXPECT_EQ(scalar("select count(*) from channel_messages_cache"), "0");
        EXPECT_EQ(threads(), "0");
        // Searches the paths of all channel requests, as finishes() would need a turn id to look
        // for.
        for (const std::string& target : world.cloud.channel_targets())
            EXPECT_THAT(target, testing::Not(testing::HasSubstr("/finish")));
        EXPECT_FALSE(fs::exists(transcript()));
    }
}

TEST_F(CloudTurns, AWorkingReplyThatCannotBeCachedFailsOnlyATurnClaimedHere) {
    world.cloud.script_channels("POST", "/channels/turns/{id}/finish", {FakeResponse::json(200, "{}")});
    const std::string elsewhere = uuid_of(901);  // a channel this machine does not cache
    // The claim names a channel without a cached row, so storing the reply fails in both rounds.
    // If the turn was claimed here, nobody else would end it and it must be finished as failed; if
    // it existed before, a finish would cut off the machine that is running it.
    for (const bool existed : {false, true}) {
        const std::string turn_id = existed ? "turn-uncached-elsewhere" : "turn-uncached";
        world.cloud.script_channels(
            "POST", "/channels/{id}/agent-turn",
            {FakeResponse::json(200, claim(turn_id, elsewhere, root, existed, 0).dump())});
        EXPECT_THAT(dispatch(*manager), testing::StartsWith("error: "));
        if (existed) {
            EXPECT_TRUE(finishes(turn_id).empty());
        } else {
            ASSERT_EQ(finishes(turn_id).size(), 1u);
            // Checks only the state and the end of the content string, because the message text
            // comes from the failing insert.
            EXPECT_THAT(finishes(turn_id)[0], testing::EndsWith(R"(","state":"failed"})"));
        }
    }
    EXPECT_EQ(threads(), "0");
}

TEST_F(CloudTurns, AHomeProjectWithoutAnchoredStorageClaimsNothing) {
    // Takes the storage away from the channel. The failure has to come before the claim, since a
    // turn claimed first would then need a finish.
    pool.acquire()->exec("update channel_cache set space_project_id = null");
    cloud().clear_requests();
    EXPECT_THAT(dispatch(*manager), testing::StartsWith("error: "));
    EXPECT_EQ(cloud().count("POST", turn_path()), 0u);
    EXPECT_EQ(threads(), "0");
}

TEST_F(CloudTurns, SixteenTurnsAtOnceGetSixteenThreadsAndOneWholeTranscript) {
    cache(1, 1, "human", "user_ann", std::nullopt, "Everyone, go");
    std::atomic<int> claims = 0;
    // The handler runs for requests that arrive at the same time, so the counter is atomic. The
    // numbers 1 to 16 give every claim its own turn id and its own reply id, 701 to 716.
    cloud().on("POST", turn_path(), [&](const test::RecordedRequest&) {
        const int n = ++claims;
        return FakeResponse::json(
            200, claim("turn-many-" + std::to_string(n), channel, root, false, 0, 700 + n).dump());
    });
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 16; ++i) {
        runs.push_back(std::async(std::launch::async, [&] {
            try {
                return dispatch_cloud_channel_turn(pool, *manager, home_id, channel, root, std::nullopt)
                    .value_or("null");
            } catch (const std::exception& e) {
                return std::string("error: ") + e.what();
            }
        }));
    }
    std::set<std::string> ids;
    for (auto& run : runs) ids.insert(run.get());
    // The set drops equal entries, so 16 means that no two runs got the same thread. Errors could
    // differ as well, which is why the length of each id is checked too.
    EXPECT_EQ(ids.size(), 16u);
    for (const std::string& id : ids) EXPECT_EQ(id.size(), 26u) << id;
    EXPECT_EQ(threads(), "16");
    const std::string text = test::read_file(transcript());
    EXPECT_TRUE(text.starts_with("# Channel transcript\n\n"));
    EXPECT_TRUE(text.ends_with("\n\n"));
    // Every working reply cached before the last rewrite is there; the last one is.
    EXPECT_THAT(text, testing::HasSubstr("<!-- msg " + uuid_of(1) + " seq=1 "));
    // The temporary file must be gone once all rewrites are done; one left behind would mean that
    // a rewrite did not complete.
    EXPECT_FALSE(fs::exists(transcript().string() + ".tmp"));
}

// ---- The mention trigger of an agent's post ----

class MentionTrigger : public CloudTurns {
protected:
    // Filled by the listener and read by the test, both under events_mutex.
    std::vector<std::string> events;
    std::mutex events_mutex;

    MentionTrigger() {
        app.listen([this](const std::string& name, const nlohmann::ordered_json&) {
            std::lock_guard lock(events_mutex);
            events.push_back(name);
        });
        // By default the note route fails. Notes are still counted, because trigger() reads the
        // requests and not the answers; a test that expects the note to change the channel has to
        // script a good answer.
        world.cloud.script_channels("POST", "/channels/{id}/system-note",
                                    {FakeResponse::json(404, "no note route")});
    }

    // Runs the trigger for the content posted as message 800 into `row`'s channel; gives the notes
    // asked for and the events.
    std::vector<std::string> trigger(const ProjectChannel& row, const std::string& content,
                                     const std::optional<std::string>& author = std::nullopt) {
        // Clearing both records makes the notes, claims and events seen afterwards belong to this
        // call alone.
        cloud().clear_requests();
        {
            // The lock ends with this block, before the trigger runs. The listener takes the same
            // mutex, so an event raised while it was held would block.
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        mcp_native::trigger_mentioned_agent(&app, pool, row, content, author, channel, uuid_of(800));
        std::vector<std::string> notes;
        for (const auto& request : cloud().requests("POST", "/channels/" + channel + "/system-note"))
            notes.push_back(Json::parse(request.body)["content"].get<std::string>());
        return notes;
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure.
    std::vector<std::string> seen() {
        std::lock_guard lock(events_mutex);
        return events;
    }

    // Built in memory and not stored: the database row of the channel stays public, whatever
    // visibility is passed here.
    ProjectChannel row(const std::optional<std::string>& project_uid, const std::string& visibility) {
        ProjectChannel cached;
        cached.id = channel;
        cached.project_uid = project_uid;
        cached.visibility = visibility;
        return cached;
    }
};

TEST_F(MentionTrigger, OnlyTheFirstAgentLinkWakesItsProjectsAgentInThePostsThread) {
    add_anchored_home("Scout", "uid-scout", 910);
    // existed is true, so the dispatch stops after the claim and no case starts a thread. The
    // claim request is all the test needs to see.
    world.cloud.script_channels(
        "POST", "/channels/{id}/agent-turn",
        {FakeResponse::json(200, claim("turn-hop", channel, uuid_of(800), true, 1).dump())});
    struct Case {
        const char* name;
        ProjectChannel channel_row;
        std::string content;
        std::optional<std::string> author;
        std::optional<std::string> agent_id;  // none: no turn asked for
    };
    // The first link wins even when a second agent is named. "agent:agent" stands for the agent of
    // the channel's project, here uid-road, and means nothing when the row has no project. An id
    // is trimmed before it is compared with the author, so " uid-road " is recognised as the
    // author itself and an agent cannot wake itself.
    const Case cases[] = {
        {"two links", row(home_uid, "public"), "[@Scout](agent:uid-scout) and [@Road](agent:uid-road)",
         std::nullopt, "agent:uid-scout"},
        {"the channel's own agent", row(home_uid, "public"), "ask [@it](agent:agent)", "agent:uid-scout",
         "agent:uid-road"},
        {"own agent, no project", row(std::nullopt, "public"), "ask [@it](agent:agent)", std::nullopt,
         std::nullopt},
        {"itself", row(home_uid, "public"), "[@Me](agent: uid-road )", "agent:uid-road", std::nullopt},
        {"no link", row(home_uid, "public"), "plain @Scout", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(trigger(c.channel_row, c.content, c.author).empty());
        const auto claims = cloud().requests("POST", turn_path());
        if (!c.agent_id) {
            EXPECT_TRUE(claims.empty());
            continue;
        }
        ASSERT_EQ(claims.size(), 1u);
        // The post itself, message 800, is the root of the new turn, and the request goes to the
        // channel of the post, not to Scout's own channel 910.
        EXPECT_EQ(claims[0].body,
                  R"({"agentId":")" + *c.agent_id + R"(","rootMessageId":")" + uuid_of(800) + R"("})");
        EXPECT_TRUE(seen().empty());
    }
}

TEST_F(MentionTrigger, RefusedMentionsAreToldInTheChannel) {
    world.cloud.script_channels("POST", "/channels/{id}/system-note",
                                {FakeResponse::json(200, Json{{"id", uuid_of(801)},
                                                              {"channelId", channel},
                                                              {"channelSeq", 9},
                                                              {"authorId", "system"},
                                                              {"content", "note"},
                                                              {"clientMsgId", uuid_of(802)},
                                                              {"createdAt", "t"},
                                                              {"authorType", "system"}}
                                                             .dump())});
    // Used for the private channel and for the cloud's own refusal. In the two private cases below
    // no home project for Scout exists yet, so the answer also shows that privacy is checked
    // before a runner is looked for.
    const std::string n1 = "@Scout not triggered \u2014 private project: only its own agent runs here";
    // A private channel of another project.
    EXPECT_EQ(trigger(row(home_uid, "private"), "[@Scout](agent:uid-scout)"), std::vector<std::string>{n1});
    EXPECT_EQ(seen(), std::vector<std::string>{"channels://changed"});
    EXPECT_EQ(cloud().count("POST", turn_path()), 0u);
    EXPECT_EQ(trigger(row(std::nullopt, "private"), "[@Scout](agent:uid-scout)"),
              std::vector<std::string>{n1});

    // No home project here has the project; a link without a label names @agent.
    EXPECT_EQ(trigger(row(home_uid, "public"), "see (agent:nobody) ](agent:uid-nobody)"),
              std::vector<std::string>{"@agent not triggered \u2014 no runner has this project"});
    EXPECT_EQ(seen(), std::vector<std::string>{"channels://changed"});

    // The cloud refuses the hop.
    add_anchored_home("Scout", "uid-scout", 910);
    // Scout can now be found, so the trigger gets as far as the claim. The notes from here on
    // depend on the error code in the cloud's answer.
    world.cloud.script_channels("POST", "/channels/{id}/agent-turn",
                                {FakeResponse::json(409, R"({"error":"chain_limit"})")});
    EXPECT_EQ(trigger(row(home_uid, "public"), "[@Scout](agent:uid-scout)"),
              std::vector<std::string>{"@Scout not triggered \u2014 chain limit reached"});
    EXPECT_EQ(seen(), std::vector<std::string>{"channels://changed"});
    world.cloud.script_channels("POST", "/channels/{id}/agent-turn",
                                {FakeResponse::json(403, R"({"error":"private_project"})")});
    // The row is public, so it is the cloud that refuses here, and the wording is the same as for
    // a private channel found locally.
    EXPECT_EQ(trigger(row(home_uid, "public"), "[@Scout](agent:uid-scout)"), std::vector<std::string>{n1});

    // Any other failure is a warning only.
    world.cloud.script_channels("POST", "/channels/{id}/agent-turn", {FakeResponse::json(500, "down")});
    testing::internal::CaptureStdout();
    // A 500 says nothing about the mention itself, so the channel gets no note and no event, and
    // the failure goes to the log alone.
    EXPECT_TRUE(trigger(row(home_uid, "public"), "[@Scout](agent:uid-scout)").empty());
    std::fflush(stdout);
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        testing::HasSubstr("[pelko_lib::mcp_native][WARN] agent-to-agent trigger for @Scout failed: cloud " +
                           turn_path() + " returned 500 Internal Server Error: down"));
    EXPECT_TRUE(seen().empty());
}

}  // namespace turn_dispatch_test
}  // namespace pelko::cloud_channels
