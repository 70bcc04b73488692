/*
 * Feeds URIs, page messages, answers and command-line arguments to the shell's functions and
 * compares what comes back, with no window opened. A page message goes through parse_call, becomes
 * an invocation for a dispatch function and ends in a responder that is looked up by the call's
 * id. The message-serving test replaces that responder with one that appends to a shared list, so
 * the list's length shows whether a call was settled once, twice or not at all. The other tests
 * keep no state between calls.
 */
#include "platform/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "support/hostile_requests.hpp"

namespace pelko::shell {
namespace {

using Json = nlohmann::json;

// The own origin means the scheme and the bare host, compared without regard to case: a port, a
// user part or a missing authority is enough for a refusal. Web, mail and phone links leave for
// the desktop, while local files, about: and data: pages go nowhere.
TEST(Bridge, OnlyTheAppsOwnOriginKeepsTheTopFrame) {
    struct Case {
        const char* uri;
        bridge::Navigation navigation;
    };
    const Case cases[] = {
        {"tavlin://localhost/index.html", bridge::Navigation::Allow},
        {"TAVLIN://LOCALHOST/", bridge::Navigation::Allow},
        {"tavlin://localhost/settings?tab=2#x", bridge::Navigation::Allow},
        {"tavlin://localhost:8080/index.html", bridge::Navigation::Refuse},
        {"tavlin://user@localhost/index.html", bridge::Navigation::Refuse},
        {"tavlin://evil.example/index.html", bridge::Navigation::Refuse},
        {"tavlin:index.html", bridge::Navigation::Refuse},
        {"pelko-file://localhost/0f0e0d0c-0b0a-4908-8706-050403020100/page.html", bridge::Navigation::Refuse},
        {"file:///etc/passwd", bridge::Navigation::Refuse},
        {"about:blank", bridge::Navigation::Refuse},
        {"data:text/html,<p>x</p>", bridge::Navigation::Refuse},
        {"https://example.com/", bridge::Navigation::OpenExternally},
        {"HTTP://example.com/", bridge::Navigation::OpenExternally},
        {"mailto:someone@example.com", bridge::Navigation::OpenExternally},
        {"tel:+4912345", bridge::Navigation::OpenExternally},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(bridge::main_frame_navigation(c.uri), c.navigation);
    }
}

TEST(Bridge, TheOpenerHandsOnlyWebAndMailLinksToTheDesktop) {
    EXPECT_TRUE(plugins::opener_allows("https://example.com/a"));
    EXPECT_TRUE(plugins::opener_allows("HTTPS://example.com/a"));
    EXPECT_TRUE(plugins::opener_allows("mailto:a@example.com"));
    EXPECT_FALSE(plugins::opener_allows("http://example.com/a"));
    EXPECT_FALSE(plugins::opener_allows("file:///etc/passwd"));
    EXPECT_FALSE(plugins::opener_allows("javascript:alert(1)"));
    EXPECT_FALSE(plugins::opener_allows("pelko-file://localhost/x"));
}

TEST(Bridge, CallsAreReadFromThePagesMessages) {
    // std::get throws when the variant holds a ParseFailure, so a message that unexpectedly fails
    // to parse ends the test here.
    auto call = std::get<bridge::Call>(bridge::parse_call(R"({"id":7,"cmd":"greet","args":{"name":"Ada"}})"));
    EXPECT_EQ(call.id, 7);
    EXPECT_EQ(call.command, "greet");
    EXPECT_EQ(std::get<Json>(call.payload), Json({{"name", "Ada"}}));

    // An id may be text as well as a number, and a call without args gets an empty object rather
    // than null.
    auto bare = std::get<bridge::Call>(bridge::parse_call(R"({"id":"a","cmd":"mica_applied"})"));
    EXPECT_EQ(std::get<Json>(bare.payload), Json::object());

    auto bytes = std::get<bridge::Call>(bridge::parse_call(
        R"({"id":1,"cmd":"upload","bytes":"AAEC/w==","headers":{"x-name":"a.bin","n":1}})"));
    // A message with bytes carries ipc::Bytes in place of Json. The explicit length 4 below is
    // needed because the expected body starts with a NUL, which would otherwise end the literal at
    // once.
    const auto& body = std::get<ipc::Bytes>(bytes.payload);
    EXPECT_EQ(body.body, std::string("\x00\x01\x02\xff", 4));
    // Only headers with text values are kept: n is a number, so it is dropped and the call still
    // parses.
    EXPECT_EQ(body.headers, (std::map<std::string, std::string>{{"x-name", "a.bin"}}));

    struct Case {
        const char* message;
        // The id the failure has to carry, so that the page can settle the right call: 3 when the
        // object is readable but lacks cmd, null when there is no object to take an id from.
        Json id;
        const char* error;
    };
    const Case failures[] = {
        {"not json", nullptr, "invalid request: "},
        {"[1,2]", nullptr, "invalid request: expected a JSON object"},
        {R"({"id":3})", 3, "invalid request: missing field `cmd`"},
        {R"({"id":4,"cmd":5})", 4, "invalid request: missing field `cmd`"},
        {R"({"id":5,"cmd":"x","bytes":12})", 5, "invalid request: `bytes` must be base64 text"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.message);
        auto failure = std::get<bridge::ParseFailure>(bridge::parse_call(c.message));
        EXPECT_EQ(failure.id, c.id);
        // rfind from position 0 matches only at the start, which makes this a prefix test. The
        // first row needs that, as the JSON parser's own wording follows the prefix.
        EXPECT_EQ(failure.message.rfind(c.error, 0), 0u) << failure.message;
    }
}

// Every message of the page, whatever it holds and whatever its command or the code on the way
// throws, settles its own call once, and the next message is served as ever.
TEST(Bridge, EveryMessageIsAnsweredAloneAndTheNextIsServed) {
    App app;
    auto registry = std::make_shared<ipc::Registry>();
    registry->add("greet", ipc::Mode::Main,
                  [](ipc::Call& call) { return Json(call.arg<std::string>("name")); });
    // An int is not a std::exception, so a handler for that type alone would let it through.
    registry->add("cloud_base_url", ipc::Mode::Main, [](ipc::Call&) -> Json { throw 42; });
    ipc::Dispatcher dispatcher(app, registry);
    struct Heard {
        Json id;
        ipc::Answer answer;
    };
    std::vector<Heard> heard;
    // Builds one responder for each call. The id is copied into it because the reference ends with
    // this function, while the answer may come later; the list is shared by reference and has to
    // outlive the responders.
    const bridge::ResponderFor responder_for = [&heard](const Json& id) -> ipc::Responder {
        return [&heard, id](ipc::Answer answer) { heard.push_back({id, std::move(answer)}); };
    };
    const auto to_dispatcher = [&dispatcher](ipc::Invocation invocation) {
        dispatcher.dispatch_or_reject(std::move(invocation));
    };
    // Clears the list before it sends its own message, so the checks on the previous answer have
    // to come before this call.
    auto good_is_served = [&] {
        heard.clear();
        bridge::serve_message(R"({"id":"good","cmd":"greet","args":{"name":"again"}})", "main", responder_for,
                              to_dispatcher);
        return heard.size() == 1 && heard[0].id == "good" && heard[0].answer.ok &&
               heard[0].answer.value == "again";
    };

    for (const test::HostileRequest& c : test::hostile_requests("greet", "name")) {
        SCOPED_TRACE(c.name);
        heard.clear();
        bridge::serve_message(c.line, "main", responder_for, to_dispatcher);
        // Stops the test on an empty list, before heard[0] is read.
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(test::answer_fault(c, heard[0].id, heard[0].answer.ok, heard[0].answer.value), "");
        EXPECT_TRUE(good_is_served());
    }

    struct Case {
        const char* name;
        std::string message;
        // Stands in for the dispatcher in a row, so that a throw can come from before the command
        // is reached or from after it has answered.
        std::function<void(ipc::Invocation)> dispatch;
        const char* failure;
    };
    const Case cases[] = {
        {"a command that throws what no exception type names", R"({"id":1,"cmd":"cloud_base_url"})",
         to_dispatcher, "internal error: an exception of an unknown kind"},
        {"the code on the way to the command throws", R"({"id":2,"cmd":"plugin:log|log"})",
         [](ipc::Invocation) { throw std::runtime_error("the plugin broke"); },
         "internal error: the plugin broke"},
        {"a command that answers, then throws", R"({"id":3,"cmd":"plugin:log|log"})",
         [](ipc::Invocation invocation) {
             // The throw after this answer must not produce a second one: the list has to hold a
             // single entry, still with the text given here.
             invocation.respond(ipc::Answer::failure("answered first"));
             throw 7;
         },
         "answered first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        bridge::serve_message(c.message, "main", responder_for, c.dispatch);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_FALSE(heard[0].answer.ok);
        EXPECT_EQ(heard[0].answer.value, c.failure);
        EXPECT_TRUE(good_is_served());
    }

    // A page's answer that its responder cannot write goes out as the failure to deliver it.
    int attempts = 0;
    // The responder's first run throws before it records anything, and its second run records what
    // it is given. One entry therefore means that the success was lost and the failure sent in its
    // place reached the same id, 4.
    heard.clear();
    bridge::serve_message(R"({"id":4,"cmd":"greet","args":{"name":"a"}})", "main",
                          [&](const Json& id) -> ipc::Responder {
                              return [&, id](ipc::Answer answer) {
                                  if (++attempts == 1) throw std::bad_alloc();
                                  heard.push_back({id, std::move(answer)});
                              };
                          },
                          to_dispatcher);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].id, 4);
    EXPECT_EQ(heard[0].answer.value, "the answer could not be delivered: internal error: std::bad_alloc");
}

TEST(Bridge, AnswersAndEventsAreScriptsThatNoValueCanBreakOutOf) {
    // The leading test of the window object turns the script into a no-op in a page that has not
    // defined it. The id is written as JSON, so 7 stays a number and "a" keeps its quotes.
    EXPECT_EQ(bridge::answer_script(7, ipc::Answer::success("Hello")),
              "window.__TAVLIN_DELIVER__ && window.__TAVLIN_DELIVER__.answer(7,true,\"Hello\");");
    EXPECT_EQ(bridge::answer_script("a", ipc::Answer::failure("Command x not found")),
              "window.__TAVLIN_DELIVER__ && window.__TAVLIN_DELIVER__.answer(\"a\",false,\"Command x not "
              "found\");");
    // Line and paragraph separators, quotes and a closing script tag stay inside the string.
    std::string hostile = "\");alert(1);//\xE2\x80\xA8</script>\n";
    std::string script = bridge::event_script("file-changed", {{"rel_path", hostile}});
    EXPECT_EQ(script,
              "window.__TAVLIN_DELIVER__ && window.__TAVLIN_DELIVER__.event(\"file-changed\","
              "{\"rel_path\":\"\\\");alert(1);//\\u2028</script>\\n\"});");
    // Bytes that are not UTF-8 are replaced rather than failing the event.
    EXPECT_NE(bridge::event_script("x", std::string("\xff")).find("\\ufffd"), std::string::npos);
}

TEST(Bridge, TheFrontEndIsServedFromTheEmbeddedAssets) {
    // The root path stands for index.html, and the found path has no leading slash. A path that
    // climbs with .. or names no asset gives an empty result instead of an error.
    auto index = assets::find("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "index.html");
    EXPECT_NE(index->bytes.find("<script src=\"app.js\"></script>"), std::string_view::npos);
    EXPECT_TRUE(assets::find("/app.js"));
    EXPECT_FALSE(assets::find("/../CMakeLists.txt"));
    EXPECT_FALSE(assets::find("/missing.js"));
    EXPECT_EQ(bridge::app_url("index.html"), "tavlin://localhost/index.html");
}

TEST(Bridge, DeepLinksAreTheArgumentsWithThePelkoScheme) {
    EXPECT_EQ(
        deep_links({"--headless", "pelko://file/a/b.png", "Pelko:x", "pelkox://y", "https://z", "pelko"}),
        (std::vector<std::string>{"pelko://file/a/b.png", "Pelko:x"}));
}

}  // namespace
}  // namespace pelko::shell
