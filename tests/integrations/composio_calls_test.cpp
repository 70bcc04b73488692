/*
 * Runs the Composio commands against a scripted cloud and checks both the answer the caller gets
 * and the requests the cloud saw. Most cases set up replies, call a command by name with JSON
 * arguments and compare the answer as text, so results and errors go through one comparison. The
 * tables reuse one fixture for many cases, so recorded requests, waits and refresh counts build up
 * unless a case clears them or takes a difference. Retry waits are read from the fixture's clock,
 * while the hostile replies at the end are timed in real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "composio_world.hpp"
#include "net/http_client.hpp"
#include "support/hostile_http.hpp"

namespace pelko::composio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using test::FakeResponse;

// A reply that fails its reader: the answer names the reader's reason after these words.
constexpr const char* DECODING = "error: error decoding response body: ";

// The answer, or for an expected DECODING only the words before the reason.
std::string decoding_or(const std::string& answer, const std::string& expected) {
    // Only an expected DECODING shortens the answer. A wrong success or another error comes back
    // whole, so a failed comparison shows its full text.
    if (expected == DECODING && answer.starts_with(DECODING) && answer.size() > expected.size())
        return DECODING;
    return answer;
}

FakeResponse answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse response = FakeResponse::json(status, std::move(body));
    // Replaces whatever headers FakeResponse::json set, also when the given list is empty.
    response.headers = std::move(headers);
    return response;
}

class ComposioCalls : public test::ComposioWorld {
protected:
    void SetUp() override {
        ComposioWorld::SetUp();
        // Both values are global and outlive a test, so without this reset the failures counted by
        // one test would still be there in the next.
        cloud::CLOUD_FAILURES.store(0);
        cloud::CLOUD_DEGRADED.store(false);
    }
};

// The cloud client's rules, as each Composio command meets them: one refresh after 401, four
// waits on 429, the cloud's message or the fallback, and health counted only for 5xx.
TEST_F(ComposioCalls, EveryCommandFollowsTheCloudCallRules) {
    struct Case {
        const char* name;
        const char* command;
        Json args;
        const char* method;
        const char* path;
        // One entry may serve several requests: the five-429 case scripts a single answer and
        // expects five requests, so the last answer has to repeat.
        std::vector<FakeResponse> answers;
        std::string expected;
        std::size_t requests;
        // The waits between attempts, in order. The repeat after a 401 expects none, since it
        // follows the refresh directly.
        std::vector<milliseconds> waits;
        std::size_t refreshes;
        std::uint32_t failures;
    };
    // Without Retry-After the waits double from 250 ms: five requests leave four gaps of 250, 500,
    // 1000 and 2000 ms, 3750 ms in all, and the last 429 then gives the answer. A Retry-After of
    // 30 is cut to 10 s, 0 is still recorded as a wait of 0 ms, and a date is not used, so the
    // usual 250 ms applies. A message array is joined with ", ", and a message of blanks counts as
    // none. A second 401 is final and starts no second refresh.
    const Case cases[] = {
        {"401 then 200",
         "composio_catalog",
         Json::object(),
         "GET",
         "/composio/catalog",
         {answer(401, R"({"message": "expired"})"), answer(200, R"({"apps": []})")},
         "[]",
         2,
         {},
         1,
         0},
        {"401 after the refresh",
         "composio_connections",
         Json::object(),
         "GET",
         "/composio/connections",
         {answer(401, R"({"message": "expired"})"), answer(401, R"({"message": "still expired"})")},
         "error: still expired",
         2,
         {},
         1,
         0},
        {"five 429 without Retry-After",
         "composio_tools",
         {{"slug", "gmail"}},
         "GET",
         "/composio/tools/gmail",
         {answer(429, R"({"message": "slow down"})")},
         "error: slow down",
         5,
         {250ms, 500ms, 1000ms, 2000ms},
         0,
         0},
        {"Retry-After 30 waits 10 s",
         "composio_set_enabled",
         {{"connectionId", "c1"}, {"enabled", false}},
         "PATCH",
         "/composio/connections/c1",
         {answer(429, "{}", {{"Retry-After", "30"}}), answer(200, "{}")},
         "null",
         2,
         {10s},
         0,
         0},
        {"Retry-After 0 sends again at once",
         "composio_rename",
         {{"connectionId", "c1"}, {"label", "Work"}},
         "PATCH",
         "/composio/connections/c1",
         {answer(429, "{}", {{"Retry-After", "0"}}), answer(200, "{}")},
         "null",
         2,
         {0ms},
         0,
         0},
        {"Retry-After as a date",
         "composio_set_default",
         {{"connectionId", "c1"}},
         "PATCH",
         "/composio/connections/c1",
         {answer(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), answer(200, "{}")},
         "null",
         2,
         {250ms},
         0,
         0},
        {"503 with a message array",
         "composio_connect_info",
         {{"slug", "gmail"}},
         "GET",
         "/composio/connect/info/gmail",
         {answer(503, R"({"message": ["down", "try later"]})")},
         "error: down, try later",
         1,
         {},
         0,
         1},
        {"502 without JSON",
         "composio_set_tools",
         {{"slug", "gmail"}, {"disabled", Json::array()}},
         "PUT",
         "/composio/tools/gmail",
         {answer(502, "<html>bad gateway</html>")},
         "error: the cloud is unavailable right now (502)",
         1,
         {},
         0,
         1},
        {"a blank message",
         "composio_connect_credential",
         {{"slug", "gmail"}, {"fields", Json::object()}},
         "POST",
         "/composio/connect/credential",
         {answer(502, R"({"message": "   "})")},
         "error: the cloud is unavailable right now (502)",
         1,
         {},
         0,
         1},
        {"a 404 counts the cloud as up",
         "composio_disconnect",
         {{"connectionId", "c1"}},
         "DELETE",
         "/composio/connections/c1",
         {answer(404, R"({"message": "no such connection"})")},
         "error: no such connection",
         1,
         {},
         0,
         0},
        {"a 200 without a body",
         "composio_set_enabled",
         {{"connectionId", "c1"}, {"enabled", true}},
         "PATCH",
         "/composio/connections/c1",
         {answer(200, "")},
         DECODING,
         1,
         {},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the requests of the case before must go or the totals
        // below would include them.
        http().clear_requests();
        http().script(c.method, c.path, c.answers);
        // The stored token has run out, so the refresh after a 401 asks the identity provider.
        world.sign_in(test::expired_token("t", "org_1"), "org_1");
        const std::string refreshed = test::fresh_token("refreshed", "org_1");
        world.set_refreshed_token(refreshed);
        // Grants and waits are not cleared between cases, so their values before the call are
        // noted and the checks below use the difference.
        const std::size_t grants = world.refresh_grants();
        const std::size_t waited = clock->waits().size();
        cloud::CLOUD_FAILURES.store(0);

        EXPECT_EQ(decoding_or(answer_of(c.command, c.args), c.expected), c.expected);
        EXPECT_EQ(http().count(c.method, c.path), c.requests);
        // The total equals the count for the one path, so nothing else was sent to the cloud. The
        // refresh does not appear here; it is counted through refresh_grants.
        EXPECT_EQ(http().requests().size(), c.requests);
        const std::vector<milliseconds> waits = clock->waits();
        EXPECT_EQ(std::vector<milliseconds>(waits.begin() + static_cast<std::ptrdiff_t>(waited), waits.end()),
                  c.waits);
        EXPECT_EQ(world.refresh_grants() - grants, c.refreshes);
        // The repeat must carry the new token. Two requests and one refresh would also fit a
        // repeat sent with the old one.
        if (c.refreshes > 0) {
            EXPECT_EQ(http().requests().back().bearer(), refreshed);
        }
        EXPECT_EQ(cloud::CLOUD_FAILURES.load(), c.failures);
    }
}

TEST_F(ComposioCalls, WithoutASessionNoCommandSendsAnything) {
    world.sign_out();
    // The arguments are complete and rightly typed, so the refusal comes from the missing session
    // and not from the argument check.
    const std::pair<const char*, Json> calls[] = {
        {"composio_catalog", Json::object()},
        {"composio_connections", Json::object()},
        {"composio_connect", {{"appSlug", "gmail"}}},
        {"composio_connect_info", {{"slug", "gmail"}}},
        {"composio_connect_credential", {{"slug", "gmail"}, {"fields", Json::object()}}},
        {"composio_set_enabled", {{"connectionId", "c1"}, {"enabled", true}}},
        {"composio_rename", {{"connectionId", "c1"}, {"label", "x"}}},
        {"composio_set_default", {{"connectionId", "c1"}}},
        {"composio_disconnect", {{"connectionId", "c1"}}},
        {"composio_tools", {{"slug", "gmail"}}},
        {"composio_set_tools", {{"slug", "gmail"}, {"disabled", Json::array()}}},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(answer_of(command, args), "error: auth: no session") << command;
    EXPECT_TRUE(http().requests().empty());
    EXPECT_TRUE(browser->urls.empty());
}

// The strict reader: absent optional members take their defaults, a wrong or repeated member
// refuses the whole reply, unknown members pass, and the answer keeps the cloud's order.
TEST_F(ComposioCalls, RepliesAreReadWholeOrRefused) {
    const std::string bare_app = R"({"slug": "a", "name": "A", "connected": false})";
    const std::string bare_connection =
        R"({"id": "c1", "toolkit": "gmail", "name": "Gmail", "status": "ACTIVE", "enabled": true})";
    // connectionCount has to fit 32 bits without a sign: 4294967295, which is 2^32 - 1, is kept,
    // while 4294967296, -1 and 1.5 are refused. Null is accepted for description but not for label
    // or categories, whose defaults are "" and an empty list. One connection without enabled
    // refuses the whole list, though the one before it is complete. Defaults are written out in
    // the answer, so an app given with three members comes back with eight.
    const struct {
        const char* name;
        const char* command;
        Json args;
        const char* path;
        // Kept as text and not built from Json, because a Json object cannot hold the same member
        // twice.
        std::string reply;
        // Compared as text, so the order of the members and the absence of unknown ones are
        // checked as well.
        std::string expected;
    } cases[] = {
        {"an app with only its required members", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [)" + bare_app + "]}",
         R"([{"slug":"a","name":"A","description":null,"logo":null,"categories":[],"connected":false,"connectionCount":0,"authMode":"oauth"}])"},
        {"unknown members, nulls of optional strings, order and repeats kept", "composio_catalog",
         Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "z", "name": "Z", "description": null, "logo": "l.png", "categories": ["b", "a"], "connected": true, "connectionCount": 4294967295, "authMode": "credential", "extra": [1]}, )" +
             bare_app + ", " + bare_app + R"(], "next": null})",
         R"([{"slug":"z","name":"Z","description":null,"logo":"l.png","categories":["b","a"],"connected":true,"connectionCount":4294967295,"authMode":"credential"},)"
         R"({"slug":"a","name":"A","description":null,"logo":null,"categories":[],"connected":false,"connectionCount":0,"authMode":"oauth"},)"
         R"({"slug":"a","name":"A","description":null,"logo":null,"categories":[],"connected":false,"connectionCount":0,"authMode":"oauth"}])"},
        {"an empty catalog", "composio_catalog", Json::object(), "/composio/catalog", R"({"apps": []})",
         "[]"},
        {"no apps member", "composio_catalog", Json::object(), "/composio/catalog", R"({"items": []})",
         DECODING},
        {"connectionCount -1", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "a", "name": "A", "connected": false, "connectionCount": -1}]})", DECODING},
        {"connectionCount 4294967296", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "a", "name": "A", "connected": false, "connectionCount": 4294967296}]})",
         DECODING},
        {"connectionCount 1.5", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "a", "name": "A", "connected": false, "connectionCount": 1.5}]})", DECODING},
        {"null categories", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "a", "name": "A", "connected": false, "categories": null}]})", DECODING},
        {"a member given twice", "composio_catalog", Json::object(), "/composio/catalog",
         R"({"apps": [{"slug": "a", "slug": "b", "name": "A", "connected": false}]})", DECODING},
        {"a connection with only its required members", "composio_connections", Json::object(),
         "/composio/connections", R"({"connections": [)" + bare_connection + "]}",
         R"([{"id":"c1","toolkit":"gmail","name":"Gmail","label":"","status":"ACTIVE","enabled":true,"broken":false,"isDefault":false,"createdAt":null}])"},
        {"a null label", "composio_connections", Json::object(), "/composio/connections",
         R"({"connections": [)" + bare_connection +
             R"(, {"id": "c2", "toolkit": "gmail", "name": "Gmail", "label": null, "status": "ACTIVE", "enabled": true}]})",
         DECODING},
        {"one connection without enabled", "composio_connections", Json::object(), "/composio/connections",
         R"({"connections": [)" + bare_connection +
             R"(, {"id": "c2", "toolkit": "gmail", "name": "Gmail", "status": "ACTIVE"}]})",
         DECODING},
        {"a tool without a description",
         "composio_tools",
         {{"slug", "gmail"}},
         "/composio/tools/gmail",
         R"({"tools": [{"slug": "GMAIL_SEND", "name": "Send", "enabled": false, "x": 1}]})",
         R"([{"slug":"GMAIL_SEND","name":"Send","description":null,"enabled":false}])"},
        {"a tool without enabled",
         "composio_tools",
         {{"slug", "gmail"}},
         "/composio/tools/gmail",
         R"({"tools": [{"slug": "GMAIL_SEND", "name": "Send"}]})",
         DECODING},
        {"connect info without fields",
         "composio_connect_info",
         {{"slug", "gmail"}},
         "/composio/connect/info/gmail",
         R"({"mode": "oauth"})",
         R"({"mode":"oauth","fields":[]})"},
        {"a field without description and type",
         "composio_connect_info",
         {{"slug", "gmail"}},
         "/composio/connect/info/gmail",
         R"({"mode": "credential", "fields": [{"name": "api_key", "displayName": "API key", "required": true}]})",
         R"({"mode":"credential","fields":[{"name":"api_key","displayName":"API key","description":null,"type":null,"required":true}]})"},
        {"connect info without mode",
         "composio_connect_info",
         {{"slug", "gmail"}},
         "/composio/connect/info/gmail",
         R"({"fields": []})",
         DECODING},
    };
    for (const auto& c : cases) {
        // Many cases share a path, so each reply set here has to take the place of the one before.
        http().on("GET", c.path, FakeResponse::json(200, c.reply));
        EXPECT_EQ(decoding_or(answer_of(c.command, c.args), c.expected), c.expected) << c.name;
    }
}

// An id or slug from the front end stands in its path as one encoded segment, whatever it holds.
TEST_F(ComposioCalls, IdsTravelAsOnePathSegment) {
    // Left as it is, "a/b?c#d" would split into two segments, a query and a fragment; encoding
    // turns the slash, question mark and hash into %2F, %3F and %23. A blank becomes %20 and not a
    // plus sign, which stands for a blank only in form-encoded data.
    for (const auto& [id, segment] : {std::pair{"a/b?c#d", "a%2Fb%3Fc%23d"}, std::pair{"x y", "x%20y"}}) {
        SCOPED_TRACE(id);
        http().clear_requests();
        // The wildcard gives the change commands an empty object, which is enough for them; the
        // narrower replies below hold the members that the reading commands require.
        for (const char* method : {"GET", "PATCH", "PUT", "DELETE"})
            http().on(method, "/composio/*", answer(200, "{}"));
        http().on("GET", "/composio/tools/*", answer(200, R"({"tools": []})"));
        http().on("GET", "/composio/connect/info/*", answer(200, R"({"mode": "oauth"})"));
        http().on("GET", "/composio/connections", answer(200, R"({"connections": []})"));
        // Here the id comes back in a reply from the cloud, so the connect flow is checked to
        // encode an id it did not get from its caller.
        http().on("POST", "/composio/connect/start",
                  answer(200, Json{{"connectionId", id}, {"redirectUrl", "https://auth.example/x"}}.dump()));
        // The first status already says connected and enabled, so composio_connect asks only once,
        // as the single status request in the list below shows.
        http().on("GET", "/composio/connections/*", answer(200, R"({"connected": true, "enabled": true})"));

        EXPECT_EQ(answer_of("composio_set_enabled", {{"connectionId", id}, {"enabled", true}}), "null");
        EXPECT_EQ(answer_of("composio_rename", {{"connectionId", id}, {"label", "L"}}), "null");
        EXPECT_EQ(answer_of("composio_set_default", {{"connectionId", id}}), "null");
        EXPECT_EQ(answer_of("composio_disconnect", {{"connectionId", id}}), "null");
        EXPECT_EQ(answer_of("composio_tools", {{"slug", id}}), "[]");
        EXPECT_EQ(answer_of("composio_set_tools", {{"slug", id}, {"disabled", Json::array()}}), "null");
        EXPECT_EQ(answer_of("composio_connect_info", {{"slug", id}}), R"({"mode":"oauth","fields":[]})");
        EXPECT_TRUE(call("composio_connect", {{"appSlug", "gmail"}}).ok);

        std::vector<std::string> targets;
        for (const auto& request : http().requests())
            targets.push_back(request.method + " " + request.target);
        const std::string connection = std::string("/composio/connections/") + segment;
        // The list follows the order of the calls above, with set_enabled, rename and set_default
        // sharing one path. The last three entries belong to composio_connect: start, status, then
        // the connection list. The slash of "/status" stands outside the encoded segment.
        EXPECT_EQ(targets, (std::vector<std::string>{
                               "PATCH " + connection,
                               "PATCH " + connection,
                               "PATCH " + connection,
                               "DELETE " + connection,
                               std::string("GET /composio/tools/") + segment,
                               std::string("PUT /composio/tools/") + segment,
                               std::string("GET /composio/connect/info/") + segment,
                               "POST /composio/connect/start",
                               "GET " + connection + "/status",
                               "GET /composio/connections",
                           }));
    }
}

// The change bodies carry exactly what the front end gave: no trimming, sorting or de-duplication.
TEST_F(ComposioCalls, ChangeBodiesAreSentAsGiven) {
    for (const char* method : {"PATCH", "PUT"}) http().on(method, "/composio/*", answer(200, "{}"));
    // An empty label is sent as "" and not left out, and "NOPE" travels with the other names.
    // composio_set_default takes no flag from its caller; the true in its body is fixed.
    const struct {
        const char* command;
        Json args;
        const char* body;
    } cases[] = {
        {"composio_set_enabled", {{"connectionId", "c1"}, {"enabled", false}}, R"({"enabled":false})"},
        {"composio_rename", {{"connectionId", "c1"}, {"label", ""}}, R"({"label":""})"},
        {"composio_rename", {{"connectionId", "c1"}, {"label", "  Work  "}}, R"({"label":"  Work  "})"},
        {"composio_set_default", {{"connectionId", "c1"}}, R"({"isDefault":true})"},
        {"composio_set_tools", {{"slug", "gmail"}, {"disabled", Json::array()}}, R"({"disabled":[]})"},
        {"composio_set_tools",
         {{"slug", "gmail"}, {"disabled", {"B", "A", "B", "NOPE"}}},
         R"({"disabled":["B","A","B","NOPE"]})"},
    };
    for (const auto& c : cases) {
        http().clear_requests();
        EXPECT_EQ(answer_of(c.command, c.args), "null") << c.command;
        ASSERT_EQ(http().requests().size(), 1u);
        EXPECT_EQ(http().requests()[0].body, c.body) << c.command;
        EXPECT_EQ(http().requests()[0].header("content-type"), "application/json");
    }
    // A mistyped argument is refused before anything is sent.
    http().clear_requests();
    // The text "yes" is not converted to true, and the message names the argument, the command and
    // the value received.
    EXPECT_EQ(
        answer_of("composio_set_enabled", {{"connectionId", "c1"}, {"enabled", "yes"}}),
        "error: invalid args `enabled` for command `composio_set_enabled`: invalid type: string \"yes\", "
        "expected a boolean");
    EXPECT_EQ(answer_of("composio_set_tools", {{"slug", "gmail"}}),
              "error: invalid args `disabled` for command `composio_set_tools`: command composio_set_tools "
              "missing required key disabled");
    EXPECT_TRUE(http().requests().empty());
}

// A cloud that answers far too much, too deep or too slowly fails the catalog with the client's or
// the reader's text, and fifty lists asked at once are each answered.
TEST_F(ComposioCalls, AHostileCloudFailsTheCatalogAndManyCallsAreEachAnswered) {
    // A body that arrives at one byte a second is never silent for long, so a time-out on silence
    // alone might not end it; the limit on the whole exchange does. The 40 MB body is refused by
    // size, and the expected text takes the limit from MAX_BODY_BYTES so that it follows the
    // constant. The nested reply gets past the client and fails in the reader.
    const struct {
        const char* name;
        FakeResponse reply;
        std::string expected;
    } cases[] = {
        {"40 MB", test::oversized_answer(200, 40ull * 1024 * 1024),
         "error: response body from cloud /composio/catalog is larger than " +
             std::to_string(http_client::MAX_BODY_BYTES) + " bytes"},
        {"300 deep", FakeResponse::json(200, test::deeply_nested("apps", 300)), DECODING},
        {"a byte a second", test::dripping_answer(1s),
         "error: response body from cloud /composio/catalog timed out after 20 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http().on("GET", "/composio/catalog", c.reply);
        // A steady clock never runs backwards, so a change of the system time cannot upset the
        // check. The bound of 40 s is twice the time-out, which leaves room for a slow machine.
        const auto started = std::chrono::steady_clock::now();
        // This name hides the helper function answer until the end of the loop body; the list
        // below is built with the helper again.
        const std::string answer = answer_of("composio_catalog");
        // The client's whole-exchange time-out is 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
        EXPECT_EQ(decoding_or(answer, c.expected), c.expected);
    }

    FakeResponse list = answer(
        200,
        R"({"connections": [{"id": "c1", "toolkit": "gmail", "name": "Gmail", "status": "ACTIVE", "enabled": true}]})");
    // The delay holds each reply back so that the calls can overlap; one after another they would
    // take 50 times 50 ms, or 2.5 s.
    list.delay = 50ms;
    http().on("GET", "/composio/connections", list);
    // Sized before the threads start, so each thread writes its own element, the vector never
    // reallocates and no lock is needed.
    std::vector<std::string> answers(50);
    std::vector<std::thread> callers;
    // The index is captured by value because the loop goes on changing it while the threads run;
    // answers is captured by reference and outlives the joins below.
    for (std::size_t i = 0; i < answers.size(); ++i)
        callers.emplace_back([&, i] { answers[i] = answer_of("composio_connections"); });
    // The joins must come before answers is read, and destroying a thread that is still joinable
    // would end the program.
    for (std::thread& caller : callers) caller.join();
    for (const std::string& answer : answers) EXPECT_THAT(answer, testing::StartsWith(R"([{"id":"c1")"));
    // One request per call, so no caller was given a reply fetched for another. The catalog
    // requests made earlier go to a different path and do not count here.
    EXPECT_EQ(http().count("GET", "/composio/connections"), 50u);
}

}  // namespace
}  // namespace pelko::composio
