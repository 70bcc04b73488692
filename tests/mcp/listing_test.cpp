/*
 * Runs the same scripted tools/list answer through stdio and both HTTP framings and checks what
 * the client makes of it. list_via sets up the server, opens a session, lists the tools and folds
 * a thrown error into an Outcome, so the tests can compare successes and failures alike. One test
 * puts a single odd tool among a thousand and expects the others to survive; the other sends a
 * message that is unusable as a whole and expects the listing to fail with a fitting text.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "mcp/client.hpp"
#include "scripted_server.hpp"
#include "support/pg.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_client {
namespace {

using namespace std::chrono_literals;

// The numeric values index Case::says in the last test, so the order must stay stdio, JSON body,
// event stream.
enum class Via { Stdio, HttpJson, HttpEvents };

// Kept by hand: a new transport is tested only once it is added here, and it then needs its own
// entry in Case::says.
constexpr Via EVERY_TRANSPORT[] = {Via::Stdio, Via::HttpJson, Via::HttpEvents};

const char* name_of(Via via) {
    switch (via) {
        case Via::Stdio:
            return "stdio";
        case Via::HttpJson:
            return "HTTP, a JSON body";
        case Via::HttpEvents:
            return "HTTP, an event stream";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// The tools a server giving `answers` lists over `via`, or the text of the listing's failure.
struct Outcome {
    // Set when the listing succeeded, even if single tools were refused; otherwise empty, with the
    // reason in `failure`.
    std::optional<ToolList> listed;
    std::string failure;
};

Outcome list_via(Via via, const test::ScriptedAnswers& answers) {
    // Declared outside the try block so that the fake server outlives the session, which ends with
    // that block. It stays empty for stdio.
    std::optional<test::FakeHttp> http;
    std::unique_ptr<Transport> transport;
    if (via == Via::Stdio) {
        const test::ScriptedCommand server = test::scripted_stdio(test::temp_dir("mcp-listing"), answers);
        transport = spawn_stdio({server.command, server.args, {}, std::nullopt});
    } else {
        http.emplace();
        test::serve_scripted(*http, answers,
                             via == Via::HttpJson ? test::Framing::JsonBody : test::Framing::EventStream);
        transport = connect_http({http->base_url() + "/mcp", {}});
    }
    // Only the handshake and the listing are caught. An error while spawning or connecting leaves
    // the function and fails the test directly. Each of the two steps gets its own 60 seconds,
    // counted from its call.
    try {
        Session session = Session::initialize(std::move(transport), Clock::now() + 60s);
        return {session.list_all_tools(Clock::now() + 60s), ""};
    } catch (const std::exception& e) {
        return {std::nullopt, full_message(e)};
    }
}

constexpr std::size_t LISTED = 1000;
// Counted from 1, and in the middle so that tools on both sides of the odd one must survive. The
// expected refusals spell this place out as "tool 500".
constexpr std::size_t TARGET = 500;

// Pads to four digits, so 7 gives "t0007" and 1000 gives "t1000". The place must not have more
// than four digits, as the count of zeros is unsigned.
std::string tool_name(std::size_t place) {
    std::string digits = std::to_string(place);
    return "t" + std::string(4 - digits.size(), '0') + digits;
}

// The answer to tools/list of LISTED tools, each with a description of `padding` bytes, the one at
// TARGET given as the raw text `hostile` when there is one.
std::string listing(const std::optional<std::string>& hostile, std::size_t padding = 8) {
    std::string tools;
    const std::string description = std::string(padding, 'd');
    for (std::size_t place = 1; place <= LISTED; ++place) {
        if (place > 1) tools += ',';
        if (place == TARGET && hostile) {
            // Inserted as raw text, since a name with broken UTF-8 could not be dumped from a JSON
            // value.
            tools += *hostile;
        } else {
            tools += R"({"name":")" + tool_name(place) + R"(","description":")" + description +
                     R"(","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}})";
        }
    }
    return test::answer_with_result(R"({"tools":[)" + tools + "]}");
}

// A depth of 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
}

TEST(ToolListing, EachListedToolIsTakenOrRefusedAloneHoweverDeepOrLargeTheMessageOverEveryTransport) {
    // U+FFFD in UTF-8. The bytes FF and FE of the bad name are each replaced by one.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string too_deep = "tool 500: its definition nests more than 64 levels deep";
    struct Case {
        const char* name;
        std::string listing;
        std::optional<std::string> refused;
        // Must equal the padding given to listing(), because the expected descriptions are built
        // from it.
        std::size_t padding = 8;
    };
    // The last case holds 1000 descriptions of 35,000 bytes, about 35 MB, which is still under the
    // message bound, so nothing may be refused.
    const Case cases[] = {
        {"a schema 300 levels deep", listing(R"({"name":"deep","inputSchema":)" + nested_objects(300) + "}"),
         too_deep},
        {"a schema 100,000 levels deep",
         listing(R"({"name":"deep","inputSchema":)" + std::string(100'000, '[') + std::string(100'000, ']') +
                 "}"),
         too_deep},
        {"a value 300 levels deep beside the name",
         listing(R"({"inputSchema":)" + nested_objects(300) + R"(,"name":"deep"})"), too_deep},
        {"a name that is not UTF-8", listing("{\"name\":\"bad\xFF\xFE\"}"),
         "tool 500: its name \"bad" + fffd + fffd +
             "\" is no text of 1 to 1024 bytes a call could name it by"},
        {"a message of 35 MB", listing(std::nullopt, 35'000), std::nullopt, 35'000},
    };
    for (const Via via : EVERY_TRANSPORT) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(via)) + ": " + c.name);
            test::ScriptedAnswers answers;
            answers.listing = c.listing;
            const Outcome outcome = list_via(via, answers);
            ASSERT_TRUE(outcome.listed) << outcome.failure;
            std::vector<std::string> expected;
            // With a refusal 999 names are expected, without one all 1000, in the order the server
            // listed them.
            for (std::size_t place = 1; place <= LISTED; ++place)
                if (place != TARGET || !c.refused) expected.push_back(tool_name(place));
            std::vector<std::string> taken;
            for (const Tool& tool : outcome.listed->tools) {
                taken.push_back(tool.name);
                EXPECT_EQ(tool.description, std::string(c.padding, 'd'));
            }
            EXPECT_EQ(taken, expected);
            EXPECT_EQ(outcome.listed->refused,
                      c.refused ? std::vector<std::string>{*c.refused} : std::vector<std::string>{});
        }
    }
}

TEST(ToolListing, AMessageThatDoesNotReadOrPassesTheBoundFailsTheListingWithATextThatSaysSo) {
    // Bytes C3 A9 unquoted: the parser's excerpt of its last read cuts the character in two.
    const std::string syntax_error = test::answer_with_result("\xC3\xA9");
    // The description alone is as long as the bound, so the JSON around it takes the message past
    // it in every framing.
    const std::string too_large = test::answer_with_result(R"({"tools":[{"name":"big","description":")" +
                                                           std::string(MAX_MESSAGE_BYTES, 'd') + R"("}]})");
    struct Case {
        const char* name;
        // Refers to the strings above, which outlive the array.
        const std::string& listing;
        // What the failure's text says, over stdio, in a JSON body and in an event stream (whose data
        // that does not read is passed over, as a server's own note would be).
        std::array<const char*, 3> says;
    };
    // The expected texts spell the bound out as a number, so a change to MAX_MESSAGE_BYTES has to
    // be carried over here.
    const Case cases[] = {
        {"a syntax error at a multi-byte character",
         syntax_error,
         {"a message from the server does not read", "the server's answer is not JSON",
          "the server's answer held no reply to the request"}},
        {"a message past the bound",
         too_large,
         {"a message from the server is longer than 67108864 bytes",
          "the server's answer is longer than 67108864 bytes",
          "the server's answer is longer than 67108864 bytes"}},
    };
    for (const Via via : EVERY_TRANSPORT) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(via)) + ": " + c.name);
            test::ScriptedAnswers answers;
            answers.listing = c.listing;
            const Outcome outcome = list_via(via, answers);
            ASSERT_FALSE(outcome.listed);
            EXPECT_NE(outcome.failure.find(c.says[static_cast<std::size_t>(via)]), std::string::npos)
                << outcome.failure;
            // A lone C3 left over from the cut character would fail this check.
            EXPECT_TRUE(unicode::is_valid_utf8(outcome.failure)) << outcome.failure;
            // Keeps the failure text short even when the message behind it is more than 64 MiB
            // long.
            EXPECT_LT(outcome.failure.size(), 2 * unicode::EXCERPT_BYTES);
        }
    }
}

}  // namespace
}  // namespace pelko::mcp_client
