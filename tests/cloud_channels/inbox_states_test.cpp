/*
 * Calls the inbox command handlers in process, against a fake cloud and a real database, and
 * checks four things: the request sent, the answer returned, the cached mention count and the
 * events emitted. The fixture signs in, registers the handlers and records event names; its
 * helpers run a command by name and hand over what was recorded since the last look. Most tests
 * are tables of cases that script a cloud answer, run a command and compare exact text. Recorded
 * requests and events outlive a case, so a test has to clear or take them before it counts.
 */
#include "cloud_channels/inbox_states.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud_channels/commands.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_channels {
namespace inbox_states_test {

using Json = nlohmann::json;
using test::FakeResponse;

// The session is opened for this organization and cache_channel stores its row under it, so the
// handlers and the tests speak of the same channel.
constexpr const char* ORG = "org_inbox";
constexpr const char* CHANNEL = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* ROOT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const char* const STATE = R"({"itemType":"mention","itemRef":"m1","state":"done","snoozeUntil":null,)"
                          R"("snippet":"hi","notedAt":"2026-01-02T03:04:05Z","doneAt":null})";
// The channel id is in upper case here and in lower case in the expected answer, which shows that
// ids are read as UUIDs and written in one form. The optional channelTitle, spaceProjectId and
// threadRootId are left out and must come back as null.
const char* const MENTION =
    R"({"id":41,"channelId":"0F8FAD5B-D9CB-469F-A165-70867728950E","channelType":"project",)"
    R"("messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","authorId":"user_2",)"
    R"("snippet":"@ann look","createdAt":"2026-01-02T03:04:05Z"})";
// Leaves out the title, the project and the three lastReply fields, which the answer has to fill
// in as null.
const char* const THREAD =
    R"({"rootMessageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("channelType":"project","rootAuthorType":"human","rootAuthorId":"user_2","rootSnippet":"plan",)"
    R"("replyCount":3,"lastActivitySeq":9,"lastReadSeq":7,"unread":2,"policy":"following",)"
    R"("lastActivityAt":"2026-01-02T03:04:05Z"})";
// Has neither spaceProjectId nor replyTo; both are expected as null in the answer.
const char* const HIT =
    R"({"messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("channelType":"dm","conversationLabel":"Ann","channelSeq":4,"authorType":"human",)"
    R"("authorName":"Ann","snippet":"launch","createdAt":"2026-01-02T03:04:05Z"})";

// GoogleTest builds a new fixture object for each test, so session, database, handlers and
// recorded events start afresh and no test depends on another's order.
class InboxStates : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("inbox_states"));
    App app;

    InboxStates() {
        world.sign_in(test::fresh_token("inbox", ORG), ORG);
        // Handlers reach the database through this state. It is given the fixture's pool, so
        // cached_mentions sees what a handler has written.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_inbox_commands(registry_);
        // Keeps the event's name and drops its payload; the tests ask whether and how often a
        // change was announced. The members used here are declared further down but are already
        // built when the constructor body runs.
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        });
    }

    // The answer as the front end reads it, or "error: " and its message.
    std::string answer_of(const std::string& name, const Json& args = Json::object()) {
        const ipc::Registry::Entry* entry = registry_.find(name);
        // An unknown name yields a text that matches no expected answer, instead of a null pointer
        // being followed.
        if (entry == nullptr) return "not registered: " + name;
        ipc::Answer answer;
        ipc::Invocation invocation{name, args, [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        // The answer is read as soon as run_handler returns, without waiting, so this helper suits
        // handlers that have replied by then.
        ipc::run_handler(app, entry->handler, invocation);
        // A success is returned as its JSON text, so comparisons with it also fix the order of the
        // keys. An error value must be a string; get would throw for another type.
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex_);
        // The exchange leaves an empty list behind, so two calls in a row give the events once and
        // then nothing.
        return std::exchange(events_, {});
    }

    // "METHOD target" of the requests sent since the last call.
    std::vector<std::string> take_targets() {
        std::vector<std::string> targets = world.cloud.channel_targets();
        // Clearing makes the next call start from nothing, which lets a loop check one case's
        // requests at a time.
        world.cloud.http().clear_requests();
        return targets;
    }

    // Stores the test channel with the given count. The id is the same on every call, so a later
    // call puts the count back for the next case.
    void cache_channel(std::int64_t mentions) {
        upsert_project_channel(pool, ORG,
                               decode_answer<CloudChannel>(R"({"id":")" + std::string(CHANNEL) +
                                                           R"(","seq":9,"unread":0,"mentions":)" +
                                                           std::to_string(mentions) + "}"));
    }
    // Reads the first column of the first row, so the channel must have been cached before. It
    // queries the table directly and does not go through a command.
    std::int64_t cached_mentions() {
        return pool.acquire()
            ->exec("select mentions from channel_cache where id = $1", {db::param(CHANNEL)})
            .int64(0, 0);
    }

private:
    ipc::Registry registry_;
    // Guards events_, which the listener fills and take_events empties.
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Each case runs one command and expects exactly one request with exactly this target. A value
// with a slash, a space or an ampersand must stay inside its own path segment or query value and
// not split it.
TEST_F(InboxStates, EveryValueReachesThePathOrQueryAsOneEncodedPart) {
    world.cloud.script_channels("DELETE", "/channels/inbox-state/{id}/{id}", {FakeResponse::json(200, "{}")});
    world.cloud.script_channels("GET", "/channels/mentions", {FakeResponse::json(200, "[]")});
    world.cloud.script_channels("GET", "/channels/search", {FakeResponse::json(200, "[]")});
    // An empty object reports no consumed mentions, so the thread read succeeds here without
    // touching the cache.
    world.cloud.script_channels("POST", "/channels/threads/{id}/read", {FakeResponse::json(200, "{}")});
    world.cloud.script_channels("PUT", "/channels/threads/{id}/follow", {FakeResponse::json(200, "{}")});
    struct Case {
        const char* command;
        Json args;
        std::string target;
    };
    // Given in upper case to show that the path is built from the parsed UUID, in lower case, and
    // not from the caller's text.
    const std::string upper_root = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    // In a path a space becomes %20, and "a b+c/d" becomes a%20b%2Bc%2Fd; in a query the space
    // becomes + instead. Letters, digits and *-._ stay as they are, but a segment made of dots
    // alone has each dot escaped: ".." becomes %2E%2E, while "..a" is kept. For the mention
    // history a missing limit becomes 50, and 0 and -3 pass through unchanged. A null before is
    // left out like a missing one, but a before of 0 is sent.
    const Case cases[] = {
        {"inbox_state_clear",
         {{"itemType", "mention"}, {"itemRef", "a b+c/d"}},
         "DELETE /channels/inbox-state/mention/a%20b%2Bc%2Fd"},
        {"inbox_state_clear",
         {{"itemType", "dm"}, {"itemRef", "\xC3\xA9~"}},
         "DELETE /channels/inbox-state/dm/%C3%A9%7E"},
        {"inbox_state_clear",
         {{"itemType", "thread"}, {"itemRef", "Az09*-._"}},
         "DELETE /channels/inbox-state/thread/Az09*-._"},
        // A type is one segment as a reference is, and dots alone never name a path level.
        {"inbox_state_clear",
         {{"itemType", "a/b"}, {"itemRef", "r"}},
         "DELETE /channels/inbox-state/a%2Fb/r"},
        {"inbox_state_clear",
         {{"itemType", ".."}, {"itemRef", "r"}},
         "DELETE /channels/inbox-state/%2E%2E/r"},
        {"inbox_state_clear",
         {{"itemType", "a b"}, {"itemRef", "."}},
         "DELETE /channels/inbox-state/a%20b/%2E"},
        {"inbox_state_clear",
         {{"itemType", "x"}, {"itemRef", "..."}},
         "DELETE /channels/inbox-state/x/%2E%2E%2E"},
        {"inbox_state_clear", {{"itemType", "x"}, {"itemRef", "..a"}}, "DELETE /channels/inbox-state/x/..a"},
        {"inbox_mentions_history", Json::object(), "GET /channels/mentions?limit=50"},
        {"inbox_mentions_history", {{"limit", 0}}, "GET /channels/mentions?limit=0"},
        {"inbox_mentions_history", {{"limit", -3}, {"before", nullptr}}, "GET /channels/mentions?limit=-3"},
        {"inbox_mentions_history", {{"before", 0}}, "GET /channels/mentions?limit=50&before=0"},
        {"inbox_mentions_history",
         {{"limit", 20}, {"before", 1234}},
         "GET /channels/mentions?limit=20&before=1234"},
        {"channels_palette_search",
         {{"query", "a b&c=d+e"}},
         "GET /channels/search?q=a+b%26c%3Dd%2Be&limit=8"},
        {"channels_palette_search", {{"query", ""}}, "GET /channels/search?q=&limit=8"},
        {"channels_palette_search", {{"query", " /\xC3\xA9"}}, "GET /channels/search?q=+%2F%C3%A9&limit=8"},
        {"channel_thread_read",
         {{"rootMessageId", upper_root}, {"lastReadSeq", 7}},
         "POST /channels/threads/7c9e6679-7425-40de-944b-e07fc1f90ae7/read"},
        {"channel_thread_follow",
         {{"rootMessageId", upper_root}, {"policy", "muted"}},
         "PUT /channels/threads/7c9e6679-7425-40de-944b-e07fc1f90ae7/follow"},
    };
    // Throws away what was recorded before the first case, whose list must hold its own request
    // alone.
    take_targets();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const std::string answer = answer_of(c.command, c.args);
        // This check only rules out an error; the target below is what shows that the right
        // request went out.
        EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        EXPECT_EQ(take_targets(), std::vector<std::string>{c.target});
    }
}

// The request goes out for "m1" or "r" but the cloud answers with "m9", so an answer with "m9" can
// only come from the cloud's record and not from the arguments.
TEST_F(InboxStates, SetSendsFiveKeysAndAnswersTheCloudsRecord) {
    // The cloud's record, with a key the record does not know and the optional keys left out.
    world.cloud.script_channels(
        "PUT", "/channels/inbox-state",
        {FakeResponse::json(200, R"({"itemType":"mention","itemRef":"m9","state":"snoozed",)"
                                 R"("notedAt":"2026-01-02T03:04:05Z","extra":true})")});
    struct Case {
        Json args;
        std::string body;
    };
    // An optional argument that is missing goes out as null, while an empty string stays an empty
    // string. The snooze time is passed on as text: "tomorrow" is not checked or converted. Bodies
    // are compared as text, so the order of the five keys counts too.
    const Case cases[] = {
        {{{"itemType", "mention"}, {"itemRef", "m1"}, {"stateValue", "done"}},
         R"({"itemType":"mention","itemRef":"m1","state":"done","snoozeUntil":null,"snippet":null})"},
        {{{"itemType", "mention"},
          {"itemRef", "m1"},
          {"stateValue", "done"},
          {"snoozeUntil", ""},
          {"snippet", ""}},
         R"({"itemType":"mention","itemRef":"m1","state":"done","snoozeUntil":"","snippet":""})"},
        {{{"itemType", "t"},
          {"itemRef", "r"},
          {"stateValue", "snoozed"},
          {"snoozeUntil", "tomorrow"},
          {"snippet", "s"}},
         R"({"itemType":"t","itemRef":"r","state":"snoozed","snoozeUntil":"tomorrow","snippet":"s"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The requests are looked up by route below, so those of the earlier case must be gone for
        // the count to be 1.
        world.cloud.http().clear_requests();
        EXPECT_EQ(
            answer_of("inbox_state_set", c.args),
            R"({"itemType":"mention","itemRef":"m9","state":"snoozed","snoozeUntil":null,"snippet":null,)"
            R"("notedAt":"2026-01-02T03:04:05Z","doneAt":null})");
        const auto sent = world.cloud.http().requests("PUT", "/channels/inbox-state");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.body);
    }
    // Storing a state announces nothing, in contrast to a thread read that consumes mentions.
    EXPECT_TRUE(take_events().empty());
}

// Takes the four list commands through the same five cloud answers: an empty list, two good
// elements, a good and a bad one, a bare object, and a server error.
TEST_F(InboxStates, ListsAreReadStrictlyAndOneBadElementFailsTheCommand) {
    struct Case {
        const char* command;
        Json args;
        const char* route;
        std::string element;
        std::string answer;
        // The same element with a required field removed, or of the wrong type.
        std::string bad;
    };
    // The bad elements differ in kind: the state lacks its state field, the mention's id is the
    // string "41", the thread's root is not a UUID, and the search hit has no conversationLabel.
    const Case cases[] = {
        {"inbox_state_list", Json::object(), "/channels/inbox-state", STATE,
         R"({"itemType":"mention","itemRef":"m1","state":"done","snoozeUntil":null,"snippet":"hi",)"
         R"("notedAt":"2026-01-02T03:04:05Z","doneAt":null})",
         R"({"itemType":"mention","itemRef":"m1","snoozeUntil":null,"notedAt":"2026-01-02T03:04:05Z"})"},
        {"inbox_mentions_history", Json::object(), "/channels/mentions", MENTION,
         R"({"id":41,"channelId":"0f8fad5b-d9cb-469f-a165-70867728950e","channelType":"project",)"
         R"("channelTitle":null,"spaceProjectId":null,"messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
         R"("authorId":"user_2","snippet":"@ann look","threadRootId":null,"createdAt":"2026-01-02T03:04:05Z"})",
         R"({"id":"41","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e","channelType":"project",)"
         R"("messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","authorId":"u","snippet":"s","createdAt":"t"})"},
        {"channel_threads_list", Json::object(), "/channels/threads", THREAD,
         R"({"rootMessageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
         R"("channelType":"project","channelTitle":null,"spaceProjectId":null,"rootAuthorType":"human",)"
         R"("rootAuthorId":"user_2","rootSnippet":"plan","replyCount":3,"lastActivitySeq":9,"lastReadSeq":7,)"
         R"("unread":2,"policy":"following","lastReplyAuthorType":null,"lastReplyAuthorId":null,)"
         R"("lastReplySnippet":null,"lastActivityAt":"2026-01-02T03:04:05Z"})",
         R"({"rootMessageId":"not-a-uuid","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
         R"("channelType":"project","rootAuthorType":"human","rootAuthorId":"u","rootSnippet":"p","replyCount":3,)"
         R"("lastActivitySeq":9,"lastReadSeq":7,"unread":2,"policy":"following","lastActivityAt":"t"})"},
        {"channels_palette_search",
         {{"query", "launch"}},
         "/channels/search",
         HIT,
         R"({"messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
         R"("channelType":"dm","conversationLabel":"Ann","spaceProjectId":null,"channelSeq":4,"replyTo":null,)"
         R"("authorType":"human","authorName":"Ann","snippet":"launch","createdAt":"2026-01-02T03:04:05Z"})",
         R"({"messageId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
         R"("channelType":"dm","channelSeq":4,"authorType":"human","authorName":"Ann","snippet":"l","createdAt":"t"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        world.cloud.script_channels("GET", c.route, {FakeResponse::json(200, "[]")});
        EXPECT_EQ(answer_of(c.command, c.args), "[]");
        // The same element twice must come back twice: equal entries are not merged.
        world.cloud.script_channels("GET", c.route,
                                    {FakeResponse::json(200, "[" + c.element + "," + c.element + "]")});
        EXPECT_EQ(answer_of(c.command, c.args), "[" + c.answer + "," + c.answer + "]");
        // The good element comes first, so a reader that kept what it had read so far would return
        // a list of one; the whole command has to fail instead.
        world.cloud.script_channels("GET", c.route,
                                    {FakeResponse::json(200, "[" + c.element + "," + c.bad + "]")});
        // The answer names the reader's reason.
        EXPECT_EQ(answer_of(c.command, c.args).rfind("error: error decoding response body: ", 0), 0u);
        // A single record without its brackets is refused and not taken as a list of one.
        world.cloud.script_channels("GET", c.route, {FakeResponse::json(200, c.element)});
        EXPECT_EQ(answer_of(c.command, c.args),
                  "error: error decoding response body: invalid type: map, expected a sequence");
        world.cloud.script_channels("GET", c.route, {FakeResponse::json(500, "down")});
        const std::string failed = answer_of(c.command, c.args);
        // Start and end of the message are checked apart, which leaves open what stands between
        // the route and the status, such as the search's query string.
        EXPECT_EQ(failed.rfind("error: cloud " + std::string(c.route), 0), 0u) << failed;
        EXPECT_NE(failed.find(" returned 500 Internal Server Error: down"), std::string::npos) << failed;
    }
    EXPECT_TRUE(take_events().empty());
}

// Both commands need the cloud's body to parse as JSON but ignore what it says: an object, an
// array, a string and null all end in null. A success status with an empty or unreadable body is
// still an error.
TEST_F(InboxStates, ClearAndFollowAnswerNullForAnyJsonAndFailWithoutIt) {
    world.cloud.script_channels("DELETE", "/channels/inbox-state/{id}/{id}", {FakeResponse::json(200, "{}")});
    world.cloud.script_channels("PUT", "/channels/threads/{id}/follow", {FakeResponse::json(200, "{}")});
    const Json clear = {{"itemType", "mention"}, {"itemRef", "m1"}};
    const Json follow = {{"rootMessageId", ROOT}, {"policy", ""}};
    struct Case {
        const char* body;
        const char* answer;
    };
    // The parser's position is part of the message. In "not json" the n could begin null, so the o
    // in column 2 is the first character that fails, and "no" is quoted as the last text read.
    const Case cases[] = {
        {"{}", "null"},
        {"[1,2]", "null"},
        {R"("gone")", "null"},
        {"null", "null"},
        {"",
         "error: error decoding response body: parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal"},
        {"not json",
         "error: error decoding response body: parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal; last read: 'no'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        world.cloud.script_channels("DELETE", "/channels/inbox-state/{id}/{id}",
                                    {FakeResponse::json(200, c.body)});
        world.cloud.script_channels("PUT", "/channels/threads/{id}/follow",
                                    {FakeResponse::json(200, c.body)});
        EXPECT_EQ(answer_of("inbox_state_clear", clear), c.answer);
        EXPECT_EQ(answer_of("channel_thread_follow", follow), c.answer);
    }
    // The policy goes out as given, an empty one included.
    for (const auto& request :
         world.cloud.http().requests("PUT", "/channels/threads/" + std::string(ROOT) + "/follow"))
        EXPECT_EQ(request.body, R"({"policy":""})");
    EXPECT_TRUE(take_events().empty());
}

// The cached count drops, and the change is announced, when consumedMentions is a positive integer
// within the signed 64-bit range and channelId is a UUID. With other answers the command still
// returns null but leaves count and events alone.
TEST_F(InboxStates, ThreadReadTakesOnlyAPositiveCountOffAnAnsweredChannel) {
    struct Case {
        const char* name;
        std::int64_t cached;
        std::string answer;
        std::int64_t left;
        bool event;
    };
    const std::string channel = std::string(R"("channelId":")") + CHANNEL + R"(")";
    // The new count is the cached one less the consumed one, but not below 0: 5 - 2 gives 3, and 1
    // - 2 gives 0. 2.5 and 2e0 are refused because both are read as floating point, even though
    // 2e0 equals 2. 9223372036854775807 is the largest signed value and empties the count;
    // 9223372036854775808, one more, changes nothing, and neither does the largest unsigned value,
    // 18446744073709551615.
    const Case cases[] = {
        {"2 of 5", 5, R"({"consumedMentions":2,)" + channel + "}", 3, true},
        {"floored at 0", 1, R"({"consumedMentions":2,)" + channel + "}", 0, true},
        {"upper-case channel id", 5,
         R"({"consumedMentions":1,"channelId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", 4, true},
        {"zero", 5, R"({"consumedMentions":0,)" + channel + "}", 5, false},
        {"negative", 5, R"({"consumedMentions":-2,)" + channel + "}", 5, false},
        {"fraction", 5, R"({"consumedMentions":2.5,)" + channel + "}", 5, false},
        {"exponent", 5, R"({"consumedMentions":2e0,)" + channel + "}", 5, false},
        {"string", 5, R"({"consumedMentions":"2",)" + channel + "}", 5, false},
        {"null", 5, R"({"consumedMentions":null,)" + channel + "}", 5, false},
        {"missing", 5, "{" + channel + "}", 5, false},
        {"beyond 64 bits", 5, R"({"consumedMentions":18446744073709551615,)" + channel + "}", 5, false},
        {"above the signed range", 5, R"({"consumedMentions":9223372036854775808,)" + channel + "}", 5,
         false},
        {"largest signed", 5, R"({"consumedMentions":9223372036854775807,)" + channel + "}", 0, true},
        {"channel not a UUID", 5, R"({"consumedMentions":2,"channelId":"general"})", 5, false},
        {"channel a number", 5, R"({"consumedMentions":2,"channelId":7})", 5, false},
        {"no channel", 5, R"({"consumedMentions":2})", 5, false},
        {"not an object", 5, "[2]", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the count again for each case, since the case before may have lowered it.
        cache_channel(c.cached);
        world.cloud.script_channels("POST", "/channels/threads/{id}/read",
                                    {FakeResponse::json(200, c.answer)});
        world.cloud.http().clear_requests();
        // Drops events left from before the command, so the comparison below sees those of this
        // case alone.
        take_events();
        EXPECT_EQ(answer_of("channel_thread_read", {{"rootMessageId", ROOT}, {"lastReadSeq", 12}}), "null");
        EXPECT_EQ(cached_mentions(), c.left);
        // One announcement at most, and it goes together with the count: the cases that expect an
        // event are those that lower it.
        EXPECT_EQ(take_events(),
                  c.event ? std::vector<std::string>{"channels://changed"} : std::vector<std::string>{});
        const auto sent =
            world.cloud.http().requests("POST", "/channels/threads/" + std::string(ROOT) + "/read");
        // The read reaches the cloud once in every case, also where its answer turns out to be
        // unusable.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, R"({"lastReadSeq":12})");
    }
}

// Follows the thread read through three outcomes: no cached row to lower, a database update that
// fails, and a refusal by the cloud.
TEST_F(InboxStates, ThreadReadOfAnUncachedChannelStillAnnouncesAndAFailedUpdateFails) {
    world.cloud.script_channels(
        "POST", "/channels/threads/{id}/read",
        {FakeResponse::json(200, R"({"consumedMentions":2,"channelId":")" + std::string(CHANNEL) + R"("})")});
    const Json args = {{"rootMessageId", ROOT}, {"lastReadSeq", 3}};
    // No channel was cached in this test, so the update finds no row. That is not an error, and
    // the front end is still told of the change.
    EXPECT_EQ(answer_of("channel_thread_read", args), "null");
    EXPECT_EQ(take_events(), std::vector<std::string>{"channels://changed"});

    // The read is recorded at the cloud, but the count cannot be lowered here.
    pool.acquire()->exec("alter table channel_cache rename column mentions to mentions_gone");
    // With the column renamed the update itself fails. The command must report that and announce
    // nothing, rather than return null as for a missing row.
    const std::string failed = answer_of("channel_thread_read", args);
    EXPECT_EQ(failed.rfind("error: ", 0), 0u);
    EXPECT_NE(failed.find("mentions"), std::string::npos) << failed;
    EXPECT_TRUE(take_events().empty());

    world.cloud.script_channels("POST", "/channels/threads/{id}/read",
                                {FakeResponse::json(404, "no thread")});
    // The column is still renamed, yet the error is the cloud's 404 alone: a refused read ends the
    // command before the cached count is touched.
    EXPECT_EQ(answer_of("channel_thread_read", args), "error: cloud /channels/threads/" + std::string(ROOT) +
                                                          "/read returned 404 Not Found: no thread");
    EXPECT_TRUE(take_events().empty());
}

// Two reasons for refusing a command before it reaches the cloud: first a missing session with
// well-formed arguments, then a valid session with bad ones.
TEST_F(InboxStates, NothingIsSentWithoutASessionOrWithIllTypedArguments) {
    // One object serves both thread commands, so each of them is also handed a key that belongs to
    // the other.
    const Json thread = {{"rootMessageId", ROOT}, {"lastReadSeq", 1}, {"policy", "muted"}};
    const Json state = {{"itemType", "t"}, {"itemRef", "r"}, {"stateValue", "done"}};
    struct Case {
        const char* command;
        Json args;
    };
    const Case commands[] = {
        {"inbox_state_list", Json::object()},
        {"inbox_state_set", state},
        {"inbox_state_clear", state},
        {"inbox_mentions_history", Json::object()},
        {"channel_threads_list", Json::object()},
        {"channel_thread_read", thread},
        {"channel_thread_follow", thread},
        {"channels_palette_search", {{"query", "q"}}},
    };
    world.sign_out();
    // Cleared after signing out, so the empty list checked below speaks for the commands alone.
    world.cloud.http().clear_requests();
    for (const Case& c : commands)
        EXPECT_EQ(answer_of(c.command, c.args), "error: auth: no session") << c.command;
    EXPECT_TRUE(world.cloud.http().requests().empty());

    // With a session in place again, the refusals below come from the arguments.
    world.sign_in(test::fresh_token("inbox", ORG), ORG);
    // Covers wrong types (a number for a text, a text or a fraction for an integer, null for the
    // query), missing keys and roots that are not UUIDs. A root like "../x" is turned down here
    // and so does not get as far as a path.
    const Case refused[] = {
        {"inbox_state_set", {{"itemType", 7}, {"itemRef", "r"}, {"stateValue", "done"}}},
        {"inbox_state_set", {{"itemType", "t"}, {"itemRef", "r"}, {"stateValue", "done"}, {"snippet", 1}}},
        {"inbox_state_clear", {{"itemType", "t"}}},
        // An empty or blank reference names no item.
        {"inbox_state_set", {{"itemType", "t"}, {"itemRef", ""}, {"stateValue", "done"}}},
        {"inbox_state_clear", {{"itemType", "t"}, {"itemRef", ""}}},
        {"inbox_state_clear", {{"itemType", "t"}, {"itemRef", " \t"}}},
        {"inbox_mentions_history", {{"limit", 2.5}}},
        {"inbox_mentions_history", {{"before", "9"}}},
        {"channel_thread_read", {{"rootMessageId", "general"}, {"lastReadSeq", 1}}},
        {"channel_thread_read", {{"rootMessageId", ROOT}}},
        {"channel_thread_follow", {{"rootMessageId", "../x"}, {"policy", "muted"}}},
        {"channels_palette_search", {{"query", nullptr}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // Only the prefix is compared, as the wording of the reason differs from case to case.
        EXPECT_EQ(answer_of(c.command, c.args).rfind("error: ", 0), 0u);
    }
    // Nothing is cleared between the first check and this one, so a single refused command that
    // still sent a request would show up here.
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

}  // namespace inbox_states_test
}  // namespace pelko::cloud_channels
