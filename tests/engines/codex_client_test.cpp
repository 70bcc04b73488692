/*
 * Runs the short-lived Codex client, through list_models(), login() and EphemeralClient, against a
 * scripted engine process and compares the results, the lines the engine read and the wording of
 * failures. A test first stores a script in the fixture's `engine`, then calls the client with the
 * driver from fake_codex(), which starts the scripted program; engine.runs() afterwards tells the
 * child's arguments, environment, process id and input. Pages meant for the desktop land in the
 * fixture's recorder, so no browser opens. The plain TESTs near the end do without the fixture:
 * they run the real program where it is installed, and check the sign-in URL rule and the lookup
 * of the driver.
 */
#include "engines/codex_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "core/opener.hpp"
#include "support/env.hpp"
#include "support/fake_driver.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::agent {
namespace {

using Json = nlohmann::json;

// Request lines are compared as exact text. The JSON library keeps object members sorted by name,
// hence `id`, `method`, `params`. The version is spelled out, so it has to change together with
// the one the client sends.
const std::string INITIALIZE =
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Tavlin","title":"Tavlin","version":"0.2.4"}}})";

// The steps that answer the "initialize" request.
Json initialized() {
    // The handshake takes id 1, so the first request after it carries id 2. Scripts that write
    // their answer by hand rely on that number.
    return Json::array({{{"read", true}, {"match", "initialize"}}, {{"respond", Json::object()}}});
}

// Puts the handshake in front of a test's own steps. A script that wants the handshake itself to
// fail has to be built without this helper, as the "initialize refused" case does.
Json steps(std::initializer_list<Json> tail) {
    Json all = initialized();
    for (const Json& step : tail) all.push_back(step);
    return all;
}

CodexDriver fake_codex() { return CodexDriver(test::EngineScript::binary()); }

// Records the URLs handed to the desktop.
class RecordingOpener : public opener::Opener {
public:
    // Revealing a file and opening a path are accepted and ignored; only URLs are of interest to
    // these tests.
    void reveal(const std::filesystem::path&) override {}
    void open_url(const std::string& url) override {
        // The same mutex guards the push here and the copy in urls(), so a page may be opened on
        // one thread while the test reads on another.
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
    }
    void open_path(const std::filesystem::path&) override {}
    // Returns a copy taken under the lock, so a comparison works on a list that a later open_url()
    // cannot change.
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    // Mutable because urls() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

// Every test gets a fresh fixture, so scripts and recorded URLs do not carry over from one test to
// the next. The current opener is state outside the fixture, which is why SetUp and TearDown both
// set it.
class CodexClient : public ::testing::Test {
protected:
    void SetUp() override { opener::set_current(recorder); }
    // Installs a headless opener instead of restoring the one that was current before, so nothing
    // that runs later still writes to this test's recorder.
    void TearDown() override { opener::set_current(std::make_shared<opener::HeadlessOpener>()); }

    test::EngineScript engine{"codex_client"};
    // Held by the fixture as well as handed to set_current(), so that the test can still read the
    // URLs after the call it checks.
    std::shared_ptr<RecordingOpener> recorder = std::make_shared<RecordingOpener>();
};

TEST_F(CodexClient, ModelListStartsTheAppServerAndMapsTheEntries) {
    // The line with id 2.0 carries an empty list. The id has to be the integer 2 to count as the
    // answer; if the floating-point form were taken too, the call would return no models and the
    // comparison below would fail.
    engine.script(steps({
        {{"read", true}, {"match", "model/list"}},
        // Before its answer the engine asks something of its own, notifies, writes noise and
        // answers other ids: only the request is refused, and the answer still counts.
        {{"write", {{"id", "srv-1"}, {"method", "item/tool/call"}, {"params", Json::object()}}}},
        {{"write", {{"method", "account/updated"}, {"params", Json::object()}}}},
        {{"write", "not json at all"}},
        {{"write", {{"id", 99}, {"result", {{"data", Json::array()}}}}}},
        {{"write", "{\"id\":2.0,\"result\":{\"data\":[]}}"}},
        {{"read", true}, {"match", "srv-1"}},
        {{"write",
          {{"id", 2},
           {"result",
            {{"data", Json::array({
                          {{"id", "gpt-main"},
                           {"displayName", "Main"},
                           {"description", "The default"},
                           {"isDefault", true}},
                          {{"id", "gpt-secret"}, {"hidden", true}},
                          {{"id", "gpt-plain"}, {"description", 7}, {"isDefault", "yes"}},
                          {{"displayName", "no id"}},
                          "not an object",
                      })}}}}}},
        {{"hang", true}},
    }));

    // Two of the five entries survive: the hidden one, the one without an id and the bare string
    // are dropped. "gpt-plain" shows the fallbacks: the id stands in for the missing name, the
    // description 7 is not text and becomes null, and "yes" is not a boolean, so isDefault is
    // false.
    std::string listed_text;
    for (const AgentModel& model : list_models(fake_codex())) listed_text += model.to_json().dump() + "\n";
    EXPECT_EQ(listed_text,
              R"({"id":"gpt-main","displayName":"Main","description":"The default","isDefault":true})"
              "\n"
              R"({"id":"gpt-plain","displayName":"gpt-plain","description":null,"isDefault":false})"
              "\n");

    const auto runs = engine.runs();
    // An assertion that stops the test, because the lines below index the first run.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{test::EngineScript::binary().string(), "app-server"}));
    EXPECT_EQ(runs[0].env.at("DISABLE_AUTOUPDATER"), "1");
    EXPECT_EQ(runs[0].env.at("PATH"), agent_path_env());
    // Three lines in all: the handshake, the request, and the refusal of "srv-1", which echoes the
    // engine's text id. The notification, the noise and the answer to id 99 draw no reply.
    EXPECT_EQ(runs[0].input,
              (std::vector<std::string>{
                  INITIALIZE, R"({"id":2,"method":"model/list","params":{}})",
                  R"({"error":{"code":-32601,"message":"Tavlin does not handle this here"},"id":"srv-1"})"}));
    // The child is gone once the answer is in: dropping the client killed it.
    EXPECT_TRUE(test::eventually([&] { return ::kill(runs[0].pid, 0) != 0; }, std::chrono::seconds(30)));
}

// Only an object with an array under `data` counts as a list. An object in its place, a null
// result and a bare array each give an empty vector and do not throw.
TEST_F(CodexClient, ModelResultsWithoutAListGiveNoModels) {
    for (const char* result : {R"({})", R"({"data":{"id":"x"}})", R"(null)", R"([{"id":"x"}])"}) {
        EXPECT_TRUE(models_of(Json::parse(result)).empty()) << result;
    }
}

// The expected texts fall into two groups. An error answer is prefixed with the method that was
// refused, as in "model/list: rate limited"; the end of the engine's output is reported without a
// method, together with what it wrote to standard error.
TEST_F(CodexClient, FailuresOfTheExchangeReadAsTheFrontEndShowsThem) {
    struct Case {
        const char* name;
        Json script;
        std::string message;
    };
    // An error without a message gets the fixed text "agent request failed". Of the standard error
    // lines the blank one between two others is kept, while a single empty line counts as nothing
    // written, so the message is then the one about the closed stdout.
    const Case cases[] = {
        {"engine error",
         steps({{{"read", true}}, {{"write", {{"id", 2}, {"error", {{"message", "rate limited"}}}}}}}),
         "model/list: rate limited"},
        {"error without message",
         steps({{{"read", true}}, {{"write", {{"id", 2}, {"error", {{"code", 1}}}}}}}),
         "model/list: agent request failed"},
        {"initialize refused",
         Json::array({{{"read", true}}, {{"write", {{"id", 1}, {"error", {{"message", "too old"}}}}}}}),
         "initialize: too old"},
        {"output closed with stderr",
         steps({{{"read", true}},
                {{"stderr", "first"}},
                {{"stderr", "  "}},
                {{"stderr", "fatal: no config"}},
                {{"exit", 3}}}),
         "agent process exited:\nfirst\n  \nfatal: no config"},
        {"output closed silently",
         steps({{{"read", true}}, {{"stderr", ""}}, {{"close_stdout", true}}, {{"hang", true}}}),
         "agent process closed its stdout"},
    };
    for (const Case& c : cases) {
        // Replaces the script of the case before; the next list_models() starts a new process that
        // plays this one.
        engine.script(c.script);
        try {
            list_models(fake_codex());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const pelko::Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
}

TEST_F(CodexClient, AMissingProgramFailsToSpawnWithItsPath) {
    // The folder is created but holds no "codex", so starting the program is what fails, before
    // any line is exchanged.
    const auto missing = test::temp_dir("codex_missing") / "codex";
    try {
        list_models(CodexDriver(missing));
        ADD_FAILURE() << "no error";
    } catch (const pelko::Error& e) {
        EXPECT_EQ(e.message(), "failed to spawn " + missing.string());
        // message() is the outermost text alone. The second entry of the chain is the cause
        // beneath it.
        EXPECT_EQ(e.chain().size(), 2u);
    }
}

TEST_F(CodexClient, RequestsAndNotificationWaitsRunOutAtTheirLimits) {
    // The engine stays alive and silent after reading the request. If it exited instead, the
    // client would report the end of its output and the time limit would never be reached.
    engine.script(steps({{{"read", true}, {"match", "model/list"}}, {{"hang", true}}}));
    // spawn() already goes through the handshake, so the client that comes back is ready for
    // request 2.
    EphemeralClient client = EphemeralClient::spawn(fake_codex());
    try {
        client.request("model/list", Json::object(), std::chrono::milliseconds(300));
        ADD_FAILURE() << "no time-out";
    } catch (const pelko::Error& e) {
        EXPECT_EQ(e.message(), "model/list timed out");
    }
    // The same client is used again after its request ran out of time: one expired limit does not
    // end the connection, and the wait has its own limit and its own wording.
    try {
        client.wait_notification("account/login/completed", std::chrono::milliseconds(300));
        ADD_FAILURE() << "no time-out";
    } catch (const pelko::Error& e) {
        EXPECT_EQ(e.message(), "timed out waiting for account/login/completed");
    }
}

TEST_F(CodexClient, ARequestOfTheEngineDuringTheLoginWaitIsLeftUnanswered) {
    // The engine sends the completion only once it hears an answer to its own request, so a
    // client that answered would see it; one that stays silent waits to its limit.
    engine.script(steps({
        {{"write", {{"id", "srv-2"}, {"method", "item/tool/call"}, {"params", Json::object()}}}},
        {{"write", {{"id", 5}, {"result", Json::object()}}}},
        {{"read", true}, {"match", "srv-2"}},
        {{"write", {{"method", "account/login/completed"}, {"params", {{"success", true}}}}}},
        {{"hang", true}},
    }));
    EphemeralClient client = EphemeralClient::spawn(fake_codex());
    // An answer to "srv-2" would release the completion and the call would return normally, so the
    // exception proves the silence. This differs from a pending request(), during which an
    // engine's own request is refused with an error, as the model list test shows.
    EXPECT_THROW(client.wait_notification("account/login/completed", std::chrono::seconds(2)), pelko::Error);
    // The handshake is the one line the engine got; the stray result with id 5 drew no reply
    // either.
    EXPECT_EQ(engine.runs().at(0).input, std::vector<std::string>{INITIALIZE});
}

TEST_F(CodexClient, LoginOpensAnHttpsPageAndWaitsForTheCompletion) {
    engine.script(steps({
        {{"read", true}, {"match", "account/login/start"}},
        {{"respond", {{"authUrl", "https://auth.example.test/oauth?state=abc"}, {"loginId", "l1"}}}},
        {{"write", {{"method", "account/login/progress"}, {"params", Json::object()}}}},
        {{"write", {{"method", "account/login/completed"}, {"params", {{"success", true}}}}}},
        {{"hang", true}},
    }));
    // login() returns the params of the completion notification. The progress notification before
    // it is passed over and does not end the wait.
    EXPECT_EQ(login(fake_codex()).dump(), R"({"success":true})");
    // Comparing the whole list also proves that the page was opened once, with its query intact.
    EXPECT_EQ(recorder->urls(), std::vector<std::string>{"https://auth.example.test/oauth?state=abc"});
    EXPECT_EQ(engine.runs().at(0).input,
              (std::vector<std::string>{
                  INITIALIZE, R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})"}));
}

// A page that is not opened does not fail the login: the client still waits for the completion,
// whose params alone decide the outcome.
TEST_F(CodexClient, LoginOutcomesAndPagesThatAreNotOpened) {
    struct Case {
        const char* name;
        Json start_result;
        Json completed;
        // The answer, or the message of the failure.
        std::string outcome;
    };
    // An authUrl of 5 is not text and is treated like a missing one. The last case sends success
    // as the text "true", which is not the boolean, so the login counts as refused and, with no
    // reason given, reads "login failed".
    const Case cases[] = {
        {"no page", Json::object(), {{"success", true}}, R"({"success":true})"},
        {"plain http elsewhere",
         {{"authUrl", "http://auth.example.test/login"}},
         {{"success", true}},
         R"({"success":true})"},
        {"a page that is no web page",
         {{"authUrl", "file:///etc/passwd"}},
         {{"success", true}},
         R"({"success":true})"},
        {"refused with a reason",
         {{"authUrl", 5}},
         {{"success", false}, {"error", "access denied"}},
         "access denied"},
        {"refused without a reason", Json::object(), {{"success", "true"}}, "login failed"},
    };
    for (const Case& c : cases) {
        engine.script(steps({
            {{"read", true}, {"match", "account/login/start"}},
            {{"respond", c.start_result}},
            {{"write", {{"method", "account/login/completed"}, {"params", c.completed}}}},
            {{"hang", true}},
        }));
        // Holds either the dumped answer or the error's message, so that successes and refusals
        // share one comparison.
        std::string outcome;
        try {
            outcome = login(fake_codex()).dump();
        } catch (const pelko::Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    // The recorder is shared by the whole loop, so this one check after it covers all five cases.
    EXPECT_TRUE(recorder->urls().empty());
}

TEST(CodexClientRealProgram, TheModelListOfTheRealAppServer) {
    const std::filesystem::path codex = std::filesystem::path(PELKO_ENGINE_CLIS_DIR) / "codex";
    // Depends on the programs being present in the folder named by the build, and skips, without
    // failing, where they are not.
    if (!std::filesystem::exists(codex)) GTEST_SKIP() << "the engine programs are not installed: " << codex;
    // The engine keeps its state under the home folder; a fresh one has no sign-in.
    const std::filesystem::path home = test::temp_dir("codex_real_home");
    test::ScopedEnv scoped_home("HOME", home.c_str());
    // An inherited CODEX_HOME would take the engine back to the developer's own state in spite of
    // the new HOME, so it is removed for the length of the test.
    test::ScopedEnv scoped_codex_home("CODEX_HOME", nullptr);

    // Nothing is compared by name, since the models on offer are the real program's business. The
    // test holds on to what the rest of the code can rely on: ids and names are filled in.
    const std::vector<AgentModel> models = list_models(CodexDriver(codex));
    ASSERT_FALSE(models.empty());
    int defaults = 0;
    for (const AgentModel& model : models) {
        EXPECT_FALSE(model.id.empty());
        EXPECT_FALSE(model.display_name.empty()) << model.id;
        defaults += model.is_default ? 1 : 0;
    }
    // Exactly one model is the default; none or two would both fail here.
    EXPECT_EQ(defaults, 1);
}

// The rule allows https to any host and plain http only to the machine itself, with scheme and
// host compared regardless of case.
TEST(CodexSignInUrl, OnlyHttpsOrLoopbackHttpIsOpened) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://auth.example.test/oauth/authorize?x=1", true},
        {"HTTPS://auth.example.test/", true},
        {"http://127.0.0.1:1455/auth/callback", true},
        {"http://localhost:1455/", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:1455/", true},
        {"http://auth.example.test/", false},
        {"http://127.0.0.1.example.test/", false},
        {"http://localhost.example.test/", false},
        {"http://127.0.0.1@auth.example.test/", false},
        {"http://[::1", false},
        {"https://", false},
        {"ftp://auth.example.test/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(openable_sign_in_url(c.url), c.openable) << c.url;
}

// codex_driver() asks for more than a filled Codex slot: the driver in it has to be a CodexDriver,
// because its binary path is what the client needs.
TEST(CodexDriverLookup, TheRegistryWithoutCodexNamesTheInstall) {
    try {
        codex_driver(DriverRegistry());
        ADD_FAILURE() << "no error";
    } catch (const pelko::Error& e) {
        EXPECT_EQ(e.message(), "codex binary not found \u2014 install Codex to use agents");
    }
    // The Codex slot is filled, but with a FakeDriver, which has no binary to start, so the lookup
    // throws just as it does for an empty registry.
    const DriverRegistry fake(
        Driver{Driver::Codex{std::make_shared<test::FakeDriver>(std::vector<test::FakeDriver::Step>{})}},
        std::nullopt);
    EXPECT_THROW(codex_driver(fake), pelko::Error);
    const DriverRegistry installed(Driver{Driver::Codex{std::make_shared<CodexDriver>("/opt/codex")}},
                                   std::nullopt);
    // The path is only compared, never run, so no such program has to exist.
    EXPECT_EQ(codex_driver(installed).binary(), "/opt/codex");
}

}  // namespace
}  // namespace pelko::agent
