/*
 * Drives the two connect commands against scripted HTTP replies, a recording browser and an
 * injected clock that records its waits. composio_connect posts a start request, opens the
 * returned address, polls the status route and then looks the connection up in the list;
 * composio_connect_credential posts the fields and takes the verdict from that one reply. The
 * fixture supplies a start reply for connection c9 and an empty list, and tests replace those
 * routes or script the polls before calling a command. Answers are compared as exact JSON text, so
 * key order and nulls count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "composio_world.hpp"
#include "integrations/composio.hpp"

namespace pelko::composio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using test::FakeResponse;

// The label Work, the default flag and the creation time are values the flow itself could not
// supply, so an answer equal to this text must have come from the list reply.
constexpr const char* CONNECTION_C9 =
    R"({"id":"c9","toolkit":"gmail","name":"Gmail","label":"Work","status":"ACTIVE","enabled":true,"broken":false,"isDefault":true,"createdAt":"2026-12-01T00:00:00Z"})";

class ComposioConnect : public test::ComposioWorld {
protected:
    void SetUp() override {
        ComposioWorld::SetUp();
        http().on(
            "POST", "/composio/connect/start",
            FakeResponse::json(200, R"({"connectionId": "c9", "redirectUrl": "https://auth.example/c9"})"));
        list(Json::array());
    }
    // Calling it again replaces the previous reply, as the tests do over the empty list from
    // SetUp.
    void list(const Json& connections) {
        http().on("GET", "/composio/connections",
                  FakeResponse::json(200, Json{{"connections", connections}}.dump()));
    }
    // Answers are served in order and the last one repeats, so a single entry can feed a whole
    // 90-poll flow. The path holds c9, the id from the start reply, so a poll for another id would
    // not reach this script.
    void polls(std::vector<FakeResponse> answers) {
        http().script("GET", "/composio/connections/c9/status", std::move(answers));
    }
    // Counts from the last clear_requests(), not from the start of the test.
    std::size_t poll_count() { return http().count("GET", "/composio/connections/c9/status"); }
};

// The OAuth flow opens the page, waits 2 s before every poll on the injected clock, and ends at
// the first connected poll or at the 180 s deadline.
TEST_F(ComposioConnect, TheBrowserFlowPollsUntilConnectedOrTheDeadline) {
    polls({FakeResponse::json(200, R"({"connected": true, "enabled": true})")});
    list(Json::array({Json::parse(CONNECTION_C9)}));
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}), CONNECTION_C9);
    EXPECT_EQ(browser->urls, std::vector<std::string>{"https://auth.example/c9"});
    EXPECT_EQ(clock->waits(), std::vector<milliseconds>{2s});
    EXPECT_EQ(poll_count(), 1u);

    // Connected false but enabled keeps it going until the deadline.
    http().clear_requests();
    polls({FakeResponse::json(200, R"({"connected": false, "enabled": true})")});
    // clear_requests() resets the HTTP counts but not the clock's record, so the waits of this
    // flow are taken as a difference.
    const std::size_t before = clock->waits().size();
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}),
              "error: Composio authorization timed out \u2014 finish it in the browser and try again");
    // 180 s divided by 2 s gives 90 waits, each followed by a poll, so the poll that falls on the
    // deadline itself is still made.
    EXPECT_EQ(clock->waits().size() - before, 90u);
    EXPECT_EQ(poll_count(), 90u);
    // The list is read after a connected poll, so a flow that times out does not ask for it.
    EXPECT_EQ(http().count("GET", "/composio/connections"), 0u);
}

TEST_F(ComposioConnect, AFailingPollIsLoggedUntilTheDeadlineThenEndsTheFlow) {
    // Three polls, three outcomes: an error status, a 200 whose body lacks `connected`, then
    // success. A missing `connected` is a decoding error and not a false, so it takes the same
    // log-and-retry path as the 500.
    polls({FakeResponse::json(500, R"({"message": "hiccup"})"),
           FakeResponse::json(200, R"({"enabled": true})"),
           FakeResponse::json(200, R"({"connected": true, "enabled": true})")});
    // gtest allows one stderr capture at a time, so this one has to be collected before the next
    // CaptureStderr() below.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call("composio_connect", {{"appSlug", "gmail"}}).ok);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_THAT(logged, testing::HasSubstr("composio: connect poll for gmail failed (retrying): hiccup\n"));
    EXPECT_THAT(
        logged,
        testing::HasSubstr(
            "composio: connect poll for gmail failed (retrying): error decoding response body: missing "
            "field `connected`\n"));
    EXPECT_EQ(poll_count(), 3u);

    // When the polls fail right up to the deadline, the answer reports that failure and not the
    // timeout text. The wording after the colon is the `message` member of the reply.
    polls({FakeResponse::json(500, R"({"message": "hiccup"})")});
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}),
              "error: Composio authorization status check failed: hiccup");
    testing::internal::GetCapturedStderr();
}

// The answer is the cloud's record of the new connection, else one made from the flow.
TEST_F(ComposioConnect, TheAnswerIsTheListedRecordOrAMadeOne) {
    const Json other = Json::parse(CONNECTION_C9);
    // Same toolkit, different id: a listed record has to match on the connection id to be used as
    // the answer.
    Json elsewhere = other;
    elsewhere["id"] = "c1";
    // In a made record a missing `enabled` counts as false and yields DISABLED, a missing label
    // falls back to the title form of the slug (google_calendar gives Google Calendar), and the
    // name equals the label. The listed case polls without `enabled` yet answers ACTIVE, since the
    // cloud's record wins over what the poll said.
    const struct {
        const char* name;
        Json args;
        const char* poll;
        std::optional<Json> connections;  // none: the list call fails
        std::string expected;
    } cases[] = {
        {"connected without enabled",
         {{"appSlug", "google_calendar"}},
         R"({"connected": true})",
         Json::array(),
         R"({"id":"c9","toolkit":"google_calendar","name":"Google Calendar","label":"Google Calendar","status":"DISABLED","enabled":false,"broken":false,"isDefault":false,"createdAt":null})"},
        {"enabled, missing from the list",
         {{"appSlug", "gmail"}, {"label", "Home"}},
         R"({"connected": true, "enabled": true})",
         Json::array({elsewhere}),
         R"({"id":"c9","toolkit":"gmail","name":"Home","label":"Home","status":"ACTIVE","enabled":true,"broken":false,"isDefault":false,"createdAt":null})"},
        {"an empty label is kept",
         {{"appSlug", "gmail"}, {"label", ""}},
         R"({"connected": true, "enabled": true})",
         std::nullopt,
         R"({"id":"c9","toolkit":"gmail","name":"","label":"","status":"ACTIVE","enabled":true,"broken":false,"isDefault":false,"createdAt":null})"},
        {"listed",
         {{"appSlug", "gmail"}},
         R"({"connected": true})",
         Json::array({elsewhere, other}),
         CONNECTION_C9},
    };
    for (const auto& c : cases) {
        polls({FakeResponse::json(200, c.poll)});
        if (c.connections) {
            list(*c.connections);
        } else {
            // A failed list does not fail the flow: the poll has already said connected, so the
            // made record is answered.
            http().on("GET", "/composio/connections", FakeResponse::json(500, "{}"));
        }
        // Drops whatever the flow writes to stderr, which this test leaves unchecked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(answer_of("composio_connect", c.args), c.expected) << c.name;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(ComposioConnect, StartBodiesCarryOnlyTheGivenKeys) {
    polls({FakeResponse::json(200, R"({"connected": true, "enabled": true})")});
    // Null and absent are the same for label and fields, and an empty fields object is dropped as
    // well, but an empty label is sent. Bodies are compared as text: the members come in the order
    // appSlug, label, fields, while the keys inside fields are sorted, so site and n go out as n,
    // site.
    const std::pair<Json, const char*> cases[] = {
        {{{"appSlug", "gmail"}}, R"({"appSlug":"gmail"})"},
        {{{"appSlug", "gmail"}, {"fields", Json::object()}}, R"({"appSlug":"gmail"})"},
        {{{"appSlug", "gmail"}, {"label", nullptr}, {"fields", nullptr}}, R"({"appSlug":"gmail"})"},
        {{{"appSlug", "jira"}, {"label", ""}, {"fields", {{"site", "acme"}, {"n", 2}}}},
         R"({"appSlug":"jira","label":"","fields":{"n":2,"site":"acme"}})"},
    };
    for (const auto& [args, body] : cases) {
        http().clear_requests();
        EXPECT_TRUE(call("composio_connect", args).ok) << body;
        const auto starts = http().requests("POST", "/composio/connect/start");
        // Fatal, because the next line indexes starts[0]. The count is 1 in each round since the
        // requests were cleared at its top.
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].body, body);
    }
}

// A refused address or a browser that cannot be opened ends the flow before any poll.
TEST_F(ComposioConnect, NothingIsPolledWhenThePageIsNotOpened) {
    // The start request itself succeeds here; the flow stops on the scheme of the address it
    // returned.
    http().on("POST", "/composio/connect/start",
              FakeResponse::json(200, R"({"connectionId": "c9", "redirectUrl": "http://evil.example/c9"})"));
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}), "error: not an https address");
    http().on("POST", "/composio/connect/start",
              FakeResponse::json(200, R"({"connectionId": "c9", "redirectUrl": "https://auth.example/c9"})"));
    browser->refusal = "no browser on this desktop";
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}), "error: no browser on this desktop");
    // Checked after both refusals, so the zero covers the two flows together.
    EXPECT_EQ(poll_count(), 0u);
    EXPECT_TRUE(clock->waits().empty());
    // The browser still refuses at this point, so an error about the missing member shows that the
    // start reply is decoded before the browser is asked.
    http().on("POST", "/composio/connect/start", FakeResponse::json(200, R"({"connectionId": "c9"})"));
    EXPECT_EQ(answer_of("composio_connect", {{"appSlug", "gmail"}}),
              "error: error decoding response body: missing field `redirectUrl`");
}

TEST_F(ComposioConnect, CredentialsAreAnsweredAtOnce) {
    // Acceptance alone makes the record ACTIVE and enabled; no `enabled` member is needed as in
    // the browser flow. An absent connection id becomes an empty string, and a false `connected`
    // is refused even when the reply names c9, which is in the list. Unlike in the start body, an
    // empty fields object is sent as {}.
    const struct {
        const char* name;
        Json args;
        std::string reply;
        const char* body;
        std::string expected;
    } cases[] = {
        {"accepted, listed",
         {{"slug", "gmail"}, {"fields", Json::object()}},
         R"({"connected": true, "connectionId": "c9"})",
         R"({"slug":"gmail","fields":{}})",
         CONNECTION_C9},
        {"accepted without an id",
         {{"slug", "open_ai"}, {"label", ""}, {"fields", {{"api_key", "sk-1"}}}},
         R"({"connected": true})",
         R"({"slug":"open_ai","label":"","fields":{"api_key":"sk-1"}})",
         R"({"id":"","toolkit":"open_ai","name":"","label":"","status":"ACTIVE","enabled":true,"broken":false,"isDefault":false,"createdAt":null})"},
        {"accepted, made",
         {{"slug", "open_ai"}, {"fields", Json::object()}},
         R"({"connected": true, "connectionId": "c5"})",
         R"({"slug":"open_ai","fields":{}})",
         R"({"id":"c5","toolkit":"open_ai","name":"Open Ai","label":"Open Ai","status":"ACTIVE","enabled":true,"broken":false,"isDefault":false,"createdAt":null})"},
        {"refused",
         {{"slug", "gmail"}, {"fields", {{"api_key", "bad"}}}},
         R"({"connected": false, "connectionId": "c9"})",
         R"({"slug":"gmail","fields":{"api_key":"bad"}})",
         "error: Composio didn't accept the credentials \u2014 check the key and try again"},
        {"no connected member",
         {{"slug", "gmail"}, {"fields", Json::object()}},
         R"({"connectionId": "c9"})",
         R"({"slug":"gmail","fields":{}})",
         "error: error decoding response body: missing field `connected`"},
    };
    // Holds c9 alone, so the c5 case must fall back to a made record.
    list(Json::array({Json::parse(CONNECTION_C9)}));
    for (const auto& c : cases) {
        http().clear_requests();
        http().on("POST", "/composio/connect/credential", FakeResponse::json(200, c.reply));
        EXPECT_EQ(answer_of("composio_connect_credential", c.args), c.expected) << c.name;
        const auto sent = http().requests("POST", "/composio/connect/credential");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.body) << c.name;
    }
    EXPECT_TRUE(browser->urls.empty());
    // `fields` is required here, while composio_connect accepts its absence.
    EXPECT_EQ(answer_of("composio_connect_credential", {{"slug", "gmail"}}),
              "error: invalid args `fields` for command `composio_connect_credential`: command "
              "composio_connect_credential missing required key fields");
}

TEST(Titleize, NamesAToolkitByItsSlug) {
    // Splits on both _ and -, drops empty pieces, upper-cases the first character of each piece
    // and joins them with one space: __x__y leaves x and y, hence X Y. The rest of a piece is
    // untouched, so ABC stays ABC. Upper-casing goes beyond ASCII and can lengthen the text, as
    // the sharp s that becomes SS shows.
    const std::pair<const char*, const char*> cases[] = {
        {"google_calendar", "Google Calendar"},
        {"github-app", "Github App"},
        {"__x__y", "X Y"},
        {"ABC_def", "ABC Def"},
        {"", ""},
        {"\u00df_x", "SS X"},
        {"-_-", ""},
        {"\u00e9t\u00e9", "\u00c9t\u00e9"},
    };
    for (const auto& [slug, name] : cases) EXPECT_EQ(titleize(slug), name) << slug;
    EXPECT_EQ(default_auth_mode(), "oauth");
}

}  // namespace
}  // namespace pelko::composio
