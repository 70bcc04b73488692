#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/home_rows.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace stream_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};
constexpr const char* ORG = "org_stream";
constexpr const char* EVENTS = "/channels/events";
// The fake identity provider's user.
constexpr const char* ME = "user_01ADA";

std::string frame(const Json& data) { return "data: " + data.dump() + "\n\n"; }

Json message_event(std::int64_t seq, const std::string& channel, int n, const std::string& content) {
    char id[37];
    std::snprintf(id, sizeof id, "5e5e0000-0000-4000-8000-%012d", n);
    return {{"kind", "message"},
            {"eventSeq", seq},
            {"channelId", channel},
            {"payload",
             {{"id", id},
              {"channelId", channel},
              {"channelSeq", n},
              {"authorId", "user_2"},
              {"content", content},
              {"clientMsgId", id},
              {"createdAt", "2026-12-18T09:00:00Z"}}}};
}

// The names of the events `tavlin ipc --events` printed into `out`, in order.
std::vector<std::string> printed_events(const fs::path& out) {
    std::vector<std::string> names;
    std::ifstream file(out);
    for (std::string line; std::getline(file, line);) {
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) names.push_back(message["event"]);
    }
    return names;
}

bool printed(const fs::path& out, const std::string& event) {
    const std::vector<std::string> names = printed_events(out);
    return std::find(names.begin(), names.end(), event) != names.end();
}

// What the program wrote to its log file (below the state folder of its private home).
std::string log_of(const fs::path& home) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(home / "s", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == "tavlin.log") return test::read_file(it->path());
    }
    return "";
}

std::size_t lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

// The real headless program signed in to the fake cloud, with a workspace whose home project is
// bound to a cached project channel.
class StreamProgram : public ::testing::Test {
protected:
    const std::string url = test::fresh_database_url("stream_program");
    db::Pool pool = db::connect(url);
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    test::SeededHome seeded;

    StreamProgram() {
        seeded = test::seed_home_project(pool, test::temp_dir("stream") / "ws");
        pool.acquire()->exec("update channel_cache set title = 'Road Map', org_id = $2 where id = $1",
                             {db::param(seeded.channel), db::param(ORG)});
        identity.set_exchange_org(ORG);
        cloud.set_orgs({ORG});
        cloud.set_org_name("Stream");
        cloud.set_channel_list(
            Json::array({{{"id", seeded.channel}, {"title", "Road Map"}, {"seq", 1}, {"unread", 0}}}));
    }

    std::unique_ptr<test::Program> start(const std::optional<fs::path>& home = std::nullopt) {
        test::Program::Options options =
            test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}});
        options.home = home;
        auto program = std::make_unique<test::Program>(options);
        EXPECT_TRUE(program->wait_ready()) << program->err();
        return program;
    }

    // A home signed in by a run of its own, which then stops. A program started signed out looks
    // for a token again only after a 15 s pause, while one started with a stored session opens
    // the stream at once. That first run may still have reached for the stream (its background
    // work can start after the sign-in): the stream is scripted only after it, and what it asked
    // is forgotten.
    fs::path signed_in_home() {
        std::unique_ptr<test::Program> program = start();
        const test::IpcAnswer login = test::sign_in(*program, identity);
        EXPECT_TRUE(login.ok) << login.value.dump() << program->err();
        EXPECT_EQ(program->terminate(), 0) << program->err();
        cloud.http().clear_requests();
        return program->home();
    }

    std::int64_t cursor() {
        db::Result result =
            pool.acquire()->exec("select last_event_seq from dm_sync where org_id = $1", {db::param(ORG)});
        return result.rows() == 0 ? 0 : result.int64(0, 0);
    }
    std::vector<std::string> stream_queries() {
        std::vector<std::string> queries;
        for (const test::RecordedRequest& request : cloud.http().requests("GET", EVENTS))
            queries.push_back(request.query);
        return queries;
    }
};

TEST_F(StreamProgram, TheStreamReachesTheCommandsTheSubscribersAndTheLog) {
    // The stream repeats a presence frame of someone else until the test sees the subscriber
    // print it, then sends its frames, then keeps the connection alive until the test cuts it.
    struct Script {
        std::atomic<bool> subscribed{false};
        std::atomic<bool> cut{false};
    };
    const fs::path home = signed_in_home();
    auto script = std::make_shared<Script>();
    const Json room = {{"channelId", seeded.channel},
                       {"active", true},
                       {"startedAt", "2026-12-18T09:00:00Z"},
                       {"participants", Json::array({{{"peerIndex", 0}, {"userId", "user_2"}}})}};
    test::FakeResponse live;
    live.content_type = "text/event-stream";
    live.chunk_delay = 100ms;
    live.cut = true;
    live.stream = [&, script, sent = false]() mutable -> std::optional<std::string> {
        if (!script->subscribed)
            return frame({{"kind", "presence"},
                          {"eventSeq", 0},
                          {"payload", {{"userId", "user_9"}, {"online", false}}}});
        if (!sent) {
            sent = true;
            return frame({{"kind", "presence"},
                          {"eventSeq", 0},
                          {"payload", {{"userId", "user_2"}, {"online", true}}}}) +
                   frame({{"kind", "circle"}, {"eventSeq", 0}, {"payload", room}}) +
                   frame(message_event(41, seeded.channel, 7,
                                       "see the plan (mention:" + std::string(ME) + ")"));
        }
        if (script->cut) return std::nullopt;
        return std::string(": keep-alive\n\n");
    };
    cloud.script_channels("GET", EVENTS, {live, test::FakeResponse::json(503, "{}")});

    std::unique_ptr<test::Program> program = start(home);
    const fs::path out = program->home() / "events.jsonl";
    test::EventsClient events(program->environment(), out);
    ASSERT_TRUE(test::eventually([&] { return printed(out, "presence://changed"); }, DEADLINE))
        << log_of(program->home());
    script->subscribed = true;

    ASSERT_TRUE(test::eventually([&] { return cursor() == 41; }, DEADLINE)) << log_of(program->home());
    EXPECT_EQ(test::tavlin_ipc(*program, "presence_list").value, Json::array({"user_2"}));
    const test::IpcAnswer rooms = test::tavlin_ipc(*program, "circle_active");
    ASSERT_TRUE(rooms.ok) << rooms.value.dump();
    EXPECT_EQ(rooms.value,
              Json::parse(R"([{"channelId":")" + seeded.channel +
                          R"(","startedAt":"2026-12-18T09:00:00Z","participants":[{"peerIndex":0,)"
                          R"("userId":"user_2"}]}])"));
    EXPECT_EQ(test::tavlin_ipc(*program, "circle_active_home_projects").value, Json::array({seeded.home}));
    ASSERT_TRUE(test::eventually([&] { return printed(out, "channels://changed"); }, DEADLINE));
    for (const char* event : {"presence://changed", "circle://changed", "channels://changed"})
        EXPECT_TRUE(printed(out, event)) << event;
    ASSERT_TRUE(test::eventually(
        [&] { return lines_with(log_of(program->home()), "You were mentioned: #Road Map") > 0; }, DEADLINE));
    EXPECT_EQ(lines_with(log_of(program->home()), "You were mentioned"), 1u);

    // Cut: the next connection resumes after the last applied event.
    script->cut = true;
    ASSERT_TRUE(test::eventually([&] { return stream_queries().size() >= 2; }, DEADLINE)) << program->err();
    EXPECT_EQ(stream_queries()[1], "after=41&presence=1");
    EXPECT_EQ(program->terminate(), 0);
}

TEST_F(StreamProgram, AKilledProgramResumesAfterItsStoredCursor) {
    const fs::path home = signed_in_home();
    // The cloud sends every direct message after the asked cursor and then keeps the connection
    // open, as a stream that has nothing new.
    const std::string dm = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    cloud.script_channels(
        "GET", "/channels?type=dm",
        {test::FakeResponse::json(
            200, Json::array({{{"id", dm},
                               {"seq", 3},
                               {"unread", 0},
                               {"peers", Json::array({{{"workosUserId", "user_2"}, {"name", "Ana"}}})}}})
                     .dump())});
    cloud.http().on("GET", EVENTS, [dm](const test::RecordedRequest& request) {
        const std::int64_t after = std::stoll(request.query.substr(request.query.find('=') + 1));
        auto next = std::make_shared<std::int64_t>(after + 1);
        test::FakeResponse answer;
        answer.content_type = "text/event-stream";
        answer.chunk_delay = 100ms;
        answer.stream = [next, dm]() -> std::optional<std::string> {
            if (*next > 3) return std::string(": keep-alive\n\n");
            const std::int64_t seq = (*next)++;
            return frame(message_event(seq, dm, static_cast<int>(seq), "note " + std::to_string(seq)));
        };
        return answer;
    });

    {
        std::unique_ptr<test::Program> program = start(home);
        ASSERT_TRUE(test::eventually([&] { return cursor() == 3; }, DEADLINE)) << program->err();
        program->kill_hard();
    }
    ASSERT_EQ(stream_queries().size(), 1u);
    {
        std::unique_ptr<test::Program> program = start(home);
        ASSERT_TRUE(test::eventually([&] { return stream_queries().size() == 2; }, DEADLINE))
            << program->err();
        EXPECT_EQ(stream_queries()[1], "after=3&presence=1");
        EXPECT_EQ(program->terminate(), 0);
    }
    EXPECT_EQ(pool.acquire()->exec("select count(*) from dm_messages").int64(0, 0), 3);
    EXPECT_EQ(cursor(), 3);
    EXPECT_EQ(lines_with(log_of(home), "New direct message: Ana"), 3u);
}

// A frame of 9 MiB among a thousand: the program skips it with one warning and reads on, so the
// frames after it arrive and the next connection asks after the last of them.
TEST_F(StreamProgram, AFrameOverTheBoundIsSkippedAndTheFramesAfterItArrive) {
    constexpr int FRAMES = 1'000;
    constexpr int BIG = 950;
    std::string body;
    for (int i = 1; i <= FRAMES; ++i)
        body += frame(message_event(i, seeded.channel, i,
                                    i == BIG ? std::string(9 << 20, 'x') : "n" + std::to_string(i)));
    test::FakeResponse whole;
    whole.content_type = "text/event-stream";
    whole.stream = [body, at = std::size_t{0}]() mutable -> std::optional<std::string> {
        if (at >= body.size()) return std::nullopt;
        std::string slice = body.substr(at, 64 * 1024);
        at += slice.size();
        return slice;
    };
    test::FakeResponse quiet;
    quiet.content_type = "text/event-stream";
    quiet.chunk_delay = 100ms;
    quiet.stream = []() -> std::optional<std::string> { return std::string(": keep-alive\n\n"); };
    const fs::path home = signed_in_home();
    cloud.script_channels("GET", EVENTS, {whole, quiet});

    std::unique_ptr<test::Program> program = start(home);
    ASSERT_TRUE(test::eventually([&] { return stream_queries().size() >= 2; }, DEADLINE))
        << log_of(program->home());
    EXPECT_EQ(stream_queries()[1], "after=" + std::to_string(FRAMES) + "&presence=1");
    EXPECT_EQ(cursor(), FRAMES);
    EXPECT_EQ(pool.acquire()
                  ->exec("select count(*) from channel_messages_cache where channel_id = $1",
                         {db::param(seeded.channel)})
                  .int64(0, 0),
              FRAMES - 1);
    const std::string log = log_of(program->home());
    EXPECT_EQ(lines_with(log, "sse frame exceeds 8 MiB, skipped (eventSeq 950)"), 1u) << log.substr(0, 3000);
    EXPECT_EQ(lines_with(log, "sse disconnected"), 0u);
    EXPECT_EQ(program->terminate(), 0);
}

// A message the stream delivers again after a restart, under a later cursor, was announced by
// the run before: it is not announced again.
TEST_F(StreamProgram, AMessageReplayedAfterARestartIsNotAnnouncedAgain) {
    const fs::path home = signed_in_home();
    const std::string dm = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    cloud.script_channels(
        "GET", "/channels?type=dm",
        {test::FakeResponse::json(
            200, Json::array({{{"id", dm},
                               {"seq", 1},
                               {"unread", 0},
                               {"peers", Json::array({{{"workosUserId", "user_2"}, {"name", "Ana"}}})}}})
                     .dump())});
    // Each connection sends message 1 once more, as the event after the asked cursor.
    cloud.http().on("GET", EVENTS, [dm](const test::RecordedRequest& request) {
        const std::int64_t after = std::stoll(request.query.substr(request.query.find('=') + 1));
        auto sent = std::make_shared<bool>(false);
        test::FakeResponse answer;
        answer.content_type = "text/event-stream";
        answer.chunk_delay = 100ms;
        answer.stream = [sent, after, dm]() -> std::optional<std::string> {
            if (*sent) return std::string(": keep-alive\n\n");
            *sent = true;
            return frame(message_event(after + 1, dm, 1, "hello"));
        };
        return answer;
    });

    // Each run's cursor is known beforehand: read after the start, it could already be the run's
    // own, since a signed-in program opens the stream as soon as it answers.
    for (const std::int64_t run : {1, 2}) {
        const bool kill = run == 1;
        std::unique_ptr<test::Program> program = start(home);
        ASSERT_TRUE(test::eventually([&] { return cursor() == run; }, DEADLINE)) << program->err();
        if (kill) {
            ASSERT_TRUE(test::eventually(
                [&] { return lines_with(log_of(home), "New direct message: Ana") == 1; }, DEADLINE));
            program->kill_hard();
        } else {
            EXPECT_EQ(program->terminate(), 0);
        }
    }
    EXPECT_EQ(cursor(), 2);
    EXPECT_EQ(lines_with(log_of(home), "New direct message: Ana"), 1u);
}

}  // namespace stream_program_test
}  // namespace pelko
