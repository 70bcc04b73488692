/*
 * Runs ask_user calls through the route's handler, and once through the loopback server, and
 * checks both the outcome the caller gets and what the question leaves behind: stored rows, thread
 * status, events and notifications. An open question has no outcome until it is answered,
 * cancelled or expired, so calls are started first and collected later through a future. In
 * between, a test reads the stored card, because the card holds the id that an answer must quote.
 * Refused calls take the same path but must end without a card.
 */
#include "tools/ask_user.hpp"

#include <gtest/gtest.h>

#include <future>

#include "agent/manager.hpp"
#include "tools/pending.hpp"
#include "tools/tool_world.hpp"
#include "util/clock.hpp"

namespace pelko::test {
namespace {

using mcp_native::ToolError;
using mcp_native::ToolOutcome;
using mcp_native::ToolResult;

// The text is built from the header, so question("A", options(2)) asks "Which A?" and the expected
// cards can be written out by hand.
json::Json question(const std::string& header, const json::Json& options) {
    return {{"question", "Which " + header + "?"}, {"header", header}, {"options", options}};
}

// Labels run from o0 to o(count-1) and carry no description: options(2) gives o0 and o1. The list
// starts as an explicit array, so a count of zero would give [] and not null.
json::Json options(int count) {
    json::Json list = json::Json::array();
    for (int n = 0; n < count; ++n) list.push_back({{"label", "o" + std::to_string(n)}});
    return list;
}

// Fixture that calls the handler without a transport, so a test can pass a session without a
// thread, or no session at all, which a client with a minted token could not show as directly.
class AskUser : public ToolWorld {
protected:
    const mcp_native::Route route = mcp_native::ask_user_route();

    // Starts the call; the outcome arrives once it is answered.
    std::future<ToolOutcome> ask(std::optional<mcp_native::SessionCtx> session, json::Json arguments) {
        // The callback can run after this function has returned, so it shares ownership of the
        // promise. A promise cannot be copied, but a lambda that holds a shared pointer to it can.
        // The handler must deliver one outcome only, since a second set_value throws.
        auto promise = std::make_shared<std::promise<ToolOutcome>>();
        std::future<ToolOutcome> outcome = promise->get_future();
        mcp_native::ToolCall call;
        call.session = std::move(session);
        call.arguments = std::move(arguments);
        // Session and arguments are moved into the call and the call into the handler, so
        // everything has to be filled in before this line.
        route.handler(mcp_native::PelkoTools{server.app, pool}, std::move(call),
                      [promise](ToolOutcome result) { promise->set_value(std::move(result)); });
        return outcome;
    }

    // Takes a future once: get() moves the outcome out and leaves the future invalid. The 60
    // seconds are real time, also in the tests that install a manual clock.
    static ToolOutcome outcome_of(std::future<ToolOutcome>& future) {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }
    // Folds both kinds of outcome into one string, so a single comparison covers kind, code and
    // message. A ToolError with code -32602 and message m reads "error -32602: m", while a result
    // is its bare text.
    static std::string text_of(const ToolOutcome& outcome) {
        if (const auto* result = std::get_if<ToolResult>(&outcome)) return result->text;
        const auto& error = std::get<ToolError>(outcome);
        return "error " + std::to_string(error.code) + ": " + error.message;
    }

    // The question card the call showed, once it was stored.
    json::Json asked_card(const std::string& thread_id) {
        // A single read could run ahead of the call, above all when a client makes it on another
        // thread, so this polls until the first row is there.
        EXPECT_TRUE(eventually([&] { return !stored_kinds(thread_id).empty(); }));
        const auto rows = stored(thread_id);
        // The question has to be the first row of its thread, which is why each test asks on a new
        // one. If nothing was stored, at(0) throws and ends the test instead of reading past the
        // rows.
        EXPECT_EQ(rows.at(0).first, "questionAsked");
        return rows.at(0).second["request"];
    }
};

// The cancelled answer is an ordinary result and not a ToolError; otherwise text_of would put
// "error" and a code in front of it.
constexpr const char* CANCELLED =
    R"({"reason":"Nobody answered in time, the user dismissed the question, or the session ended — proceed with your best judgment without an answer.","status":"cancelled"})";

TEST_F(AskUser, RefusedCallsShowNothing) {
    const std::string thread_id = new_thread();
    // Well-formed arguments, so a call that uses them can be refused for its session or thread
    // alone.
    const json::Json one = {{"questions", {question("A", options(2))}}};
    struct Case {
        std::string name;
        std::optional<mcp_native::SessionCtx> session;
        json::Json arguments;
        std::string outcome;
    };
    // Trouble with the session gives -32603, trouble with the arguments -32602. The second case
    // breaks two rules at once and so fixes their order: the missing thread is reported before the
    // empty list. Zero and five questions sit just outside the allowed range of 1 to 4.
    const std::vector<Case> cases = {
        {"no session", std::nullopt, one, "error -32603: missing session context"},
        {"no thread, even with too few questions",
         mcp_native::SessionCtx{std::nullopt, workspace_id},
         {{"questions", json::Json::array()}},
         "error -32603: ask_user is only available inside an agent session"},
        {"zero questions",
         session_of(thread_id),
         {{"questions", json::Json::array()}},
         "error -32602: ask_user takes between 1 and 4 questions"},
        {"five questions",
         session_of(thread_id),
         {{"questions",
           {question("A", options(2)), question("B", options(2)), question("C", options(2)),
            question("D", options(2)), question("E", options(2))}}},
         "error -32602: ask_user takes between 1 and 4 questions"},
        {"a field missing",
         session_of(thread_id),
         {{"questions", {{{"question", "Q"}, {"options", options(1)}}}}},
         "error -32602: failed to deserialize parameters: missing field `header`"},
        {"a field of the wrong type",
         session_of(thread_id),
         {{"questions", "all of them"}},
         "error -32602: failed to deserialize parameters: invalid type: string \"all of them\", expected a "
         "sequence"},
    };
    for (const Case& each : cases) {
        auto future = ask(each.session, each.arguments);
        EXPECT_EQ(text_of(outcome_of(future)), each.outcome) << each.name;
    }
    // The cases share one thread, so one check after the loop covers them together: no row, no
    // change of status, no event.
    EXPECT_TRUE(stored_kinds(thread_id).empty());
    EXPECT_EQ(status_of(thread_id), "running");
    EXPECT_TRUE(events.of(thread_id).empty());

    // These arguments pass the checks above, so the call fails later, on the thread itself, and
    // carries the tool's own prefix. Only that prefix is compared, not the detail after it.
    auto unknown = ask(session_of("T-missing"), one);
    const std::string refused = text_of(outcome_of(unknown));
    EXPECT_TRUE(refused.starts_with("error -32603: ask_user: ")) << refused;
}

// Three questions are asked and two are answered. The outcome holds just those two, in the order
// given, with the free text untouched; the question left out gets no entry.
TEST_F(AskUser, AnsweredQuestionsComeBackExactlyAsSent) {
    const std::string thread_id = new_thread();
    agent::AgentManager manager(pool, agent::DriverRegistry(std::nullopt, std::nullopt), {});
    // One option, six options, and the positional form with every field.
    auto future = ask(session_of(thread_id),
                      {{"questions",
                        {question("One", options(1)),
                         {{"question", "Q"},
                          {"header", "Six"},
                          {"options", options(6)},
                          {"multi_select", true},
                          {"ignored", 1}},
                         json::Json::parse(R"(["Pos?", "Pos", [["L", "what L means"]], true])")}}});
    const json::Json card = asked_card(thread_id);
    // The id is new for each question, so its form is checked here and its value is taken from the
    // card from now on.
    EXPECT_TRUE(json::is_hyphenated_uuid(card["id"].get<std::string>()));
    json::Json questions = card["questions"];
    // Compared as dumped text, so nulls and types must match exactly. The unknown key "ignored" is
    // dropped, multi_select is stored as multiSelect and is false when left out, and a missing
    // description becomes null. In the positional form the slots are read as question, header,
    // options and multi_select, and ["L", "what L means"] as label and description.
    EXPECT_EQ(questions.dump(), json::Json::parse(R"([
        {"question":"Which One?","header":"One","options":[{"label":"o0","description":null}],"multiSelect":false},
        {"question":"Q","header":"Six","options":[{"label":"o0","description":null},{"label":"o1","description":null},
          {"label":"o2","description":null},{"label":"o3","description":null},{"label":"o4","description":null},
          {"label":"o5","description":null}],"multiSelect":true},
        {"question":"Pos?","header":"Pos","options":[{"label":"L","description":"what L means"}],"multiSelect":true}
      ])")
                                    .dump());
    // The stored card does not show that the status has followed yet, so the test waits for it
    // before it answers.
    EXPECT_TRUE(eventually([&] { return status_of(thread_id) == "waiting_approval"; }));

    // The answer to "Six" mixes two of the offered labels with words that match no option.
    const std::vector<agent::QuestionAnswer> answers = {{"One", {"o0"}},
                                                        {"Six", {"o1", "o4", "my own words"}}};
    // Thread id and card id together pick out the waiting call; this is what makes its future
    // ready.
    manager.respond_question(thread_id, card["id"].get<std::string>(), answers);
    EXPECT_EQ(
        text_of(outcome_of(future)),
        R"({"answers":[{"header":"One","response":["o0"]},{"header":"Six","response":["o1","o4","my own words"]}]})");
    // Rows and status are read without polling: both must be in place by the time the caller has
    // its answer.
    EXPECT_EQ(stored_kinds(thread_id), (std::vector<std::string>{"questionAsked", "questionAnswered"}));
    EXPECT_EQ(status_of(thread_id), "running");
    // Events are waited for, unlike the rows, because a comparison made at once could find a
    // shorter trace.
    EXPECT_TRUE(eventually([&] { return events.trace(thread_id).size() == 3; }));
    EXPECT_EQ(events.trace(thread_id),
              (std::vector<std::string>{"questionAsked#", "threadStatus:waiting_approval",
                                        "threadStatus:running"}));
    // The list of notifications is not tied to a thread, so the test searches it for its own line
    // instead of comparing the whole list.
    const std::vector<std::string> shown = RecordingNotifier::all();
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "Agent has a question: " + agent::attention_body(pool, thread_id)),
              shown.end());
    // The question is over: a second answer is refused.
    EXPECT_FALSE(mcp_native::resolve_question(thread_id, card["id"].get<std::string>(), answers));
}

// The canceller and the woken call both learn that the question is over, but only one
// questionExpired row may result. Two rows in all prove that the second side did not write it
// again.
TEST_F(AskUser, ACancelledQuestionIsExpiredOnceByWhoeverCancelledIt) {
    auto manual = std::make_shared<clock::ManualClock>();
    // Installed before the call starts, so that the waits the call makes show up in
    // manual->waits().
    clock::Scoped scoped(manual);
    const std::string thread_id = new_thread();
    auto future = ask(session_of(thread_id), {{"questions", {question("A", options(2))}}});
    const json::Json card = asked_card(thread_id);
    // Outside a task run the question has no limit of its own.
    for (std::chrono::milliseconds wait : manual->waits()) EXPECT_NE(wait, std::chrono::seconds(1500));

    // The call is still open here and nobody will answer it; this cancellation is what releases
    // the future.
    agent::cancel_dangling_cards(pool, thread_id, {});
    EXPECT_EQ(text_of(outcome_of(future)), CANCELLED);
    EXPECT_EQ(stored_kinds(thread_id), (std::vector<std::string>{"questionAsked", "questionExpired"}));
    // The expired row refers to its question by the card's id, which is how a reader matches the
    // two rows.
    EXPECT_EQ(stored(thread_id)[1].second["requestId"], card["id"]);
    EXPECT_EQ(status_of(thread_id), "running");
}

// Nobody answers or cancels, so the call has to end by itself. Its limit of 1500 seconds, 25
// minutes, is far beyond the 60 real seconds that outcome_of allows, so the manual clock must let
// it pass without real waiting.
TEST_F(AskUser, ATaskRunsQuestionExpiresAfterItsLimit) {
    auto manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(manual);
    // The argument ties the thread to a task run, the difference from the cancelled question above
    // that brings in the limit.
    const std::string thread_id = new_thread("run-1");
    auto future = ask(session_of(thread_id), {{"questions", {question("A", options(2))}}});
    EXPECT_EQ(text_of(outcome_of(future)), CANCELLED);
    const auto rows = stored(thread_id);
    // An assertion and not an expectation, because the next line indexes the second row.
    ASSERT_EQ(stored_kinds(thread_id), (std::vector<std::string>{"questionAsked", "questionExpired"}));
    EXPECT_EQ(rows[1].second["requestId"], rows[0].second["request"]["id"]);
    EXPECT_EQ(status_of(thread_id), "running");
    const std::vector<std::chrono::milliseconds> waits = manual->waits();
    // The clock lists its waits in milliseconds, so the limit appears as 1500000. Other waits may
    // be in the list too, hence the search.
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(std::chrono::seconds(1500))),
              waits.end());
    // Expiry sends an event of its own before the status returns to running; for an answer, the
    // trace above shows the status change alone.
    EXPECT_EQ(events.trace(thread_id),
              (std::vector<std::string>{"questionAsked#", "threadStatus:waiting_approval", "questionExpired#",
                                        "threadStatus:running"}));
}

TEST_F(AskUser, TheDescriptorTellsTheAgentHowToAsk) {
    const mcp_native::ToolDescriptor& descriptor = route.descriptor;
    EXPECT_EQ(descriptor.name, "ask_user");
    // Asking is not a read: it stores a card and changes the thread's status.
    EXPECT_FALSE(descriptor.read_only);
    EXPECT_EQ(
        descriptor.description,
        "Ask the user one or more structured questions (single- or multi-select, each with an optional "
        "free-text answer) and BLOCK until they answer, then return their choices. This is how you ask the "
        "user to pick or disambiguate inside Tavlin — the built-in AskUserQuestion tool is NOT available in "
        "this runtime, so use this instead of asking in free-form prose. Prefer it whenever a wrong "
        "assumption would waste work. Works on every surface: in a channel or scheduled task the user sees a "
        "raised hand on the project and answers there. A scheduled run gives up waiting after ~25 minutes "
        "and tells you to proceed on your own, so never ask what you can reasonably decide.");
    // Generated once: every route shares the record's schema.
    EXPECT_EQ(descriptor.input_schema, mcp_native::ask_user_route().descriptor.input_schema);
    const json::Json schema = json::Json::parse(descriptor.input_schema->dump());
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema["title"], "AskUser");
    EXPECT_EQ(schema["required"], json::Json::array({"questions"}));
    const json::Json questions = schema["properties"]["questions"];
    EXPECT_EQ(questions["type"], "array");
    EXPECT_EQ(questions["items"], json::Json({{"$ref", "#/$defs/AskUserQuestion"}}));
    // The agent learns the limit of 1 to 4 from this text; it is the handler that refuses zero or
    // five, as tested above.
    EXPECT_EQ(
        questions["description"],
        "1–4 structured questions to put to the user at once. Each renders as its own block in the\ncard "
        "(a label, the question, and the selectable options).");

    const json::Json asked = schema["$defs"]["AskUserQuestion"];
    // multi_select is not required, which fits its default of false below. A question without a
    // header is what the missing-field case above gets refused for.
    EXPECT_EQ(asked["required"], json::Json::array({"question", "header", "options"}));
    EXPECT_EQ(asked["properties"]["options"]["items"], json::Json({{"$ref", "#/$defs/AskUserOption"}}));
    // The 2–4 is advice and not a limit: one option and six options both pass in the answered
    // test.
    EXPECT_EQ(
        asked["properties"]["options"]["description"],
        "The options the user can choose from (2–4 work best). The user can also type a free-text\nanswer, "
        "so you don't need an \"Other\" option.");
    EXPECT_EQ(asked["properties"]["header"]["description"],
              "A short category label for the question (1–2 words), shown as a chip.");
    EXPECT_EQ(asked["properties"]["multi_select"]["type"], "boolean");
    EXPECT_EQ(asked["properties"]["multi_select"]["default"], false);

    const json::Json option = schema["$defs"]["AskUserOption"];
    // A label is enough. The description may be absent or null, and when it is absent the stored
    // card shows null.
    EXPECT_EQ(option["required"], json::Json::array({"label"}));
    EXPECT_EQ(option["properties"]["description"]["type"], json::Json::array({"string", "null"}));
    EXPECT_EQ(option["properties"]["description"]["description"],
              "An optional one-line explanation of what the option means.");
}

// The whole path as an engine takes it: the standard client calls ask_user over the loopback
// server with its session's token, and the answer given through the agent command comes back
// to it exactly.
TEST_F(AskUser, AStandardClientGetsTheAnswersGivenThroughTheAgentCommand) {
    const std::string thread_id = new_thread();
    agent::AgentManager manager(pool, agent::DriverRegistry(std::nullopt, std::nullopt), {});
    // The arguments do not name a thread, so the server has to find it through the session this
    // token was minted for. The guard stays in scope until the client is done.
    const mcp_native::TokenGuard token(server.registry->mint(session_of(thread_id)));
    // The good call comes first and the two refused ones after it, so the refusals also show that
    // the connection still works after a long wait.
    const json::Json operations = {
        {{"op", "connect"}},
        {{"op", "call"},
         {"name", "ask_user"},
         {"arguments", {{"questions", {question("Color", options(2))}}}}},
        {{"op", "call"}, {"name", "ask_user"}, {"arguments", {{"questions", json::Json::array()}}}},
        {{"op", "call"}, {"name", "ask_user"}, {"arguments", {{"questions", "which?"}}}},
        {{"op", "close"}}};
    // The first call blocks until it is answered, so the client runs on its own thread; on this
    // one the test would never reach respond_question. The lambda borrows token and operations,
    // which are declared earlier and so outlive the future, whose destructor waits for the thread.
    auto client = std::async(std::launch::async, [&] { return run_mcp_client(token.token(), operations); });

    const json::Json card = asked_card(thread_id);
    // The free text contains a comma, to show that it stays one response and is not split.
    const std::vector<agent::QuestionAnswer> answers = {{"Color", {"o1", "teal, really"}}};
    manager.respond_question(thread_id, card["id"].get<std::string>(), answers);
    const std::vector<json::Json> lines = client.get();
    // One line comes back per operation: 0 connects, 1 is the answered call, 2 and 3 are the
    // refused ones, 4 closes.
    ASSERT_EQ(lines.size(), 5u);
    ASSERT_EQ(lines[1]["ok"], true) << lines[1];
    EXPECT_EQ(lines[1]["result"]["content"][0]["text"],
              R"({"answers":[{"header":"Color","response":["o1","teal, really"]}]})");
    EXPECT_EQ(lines[2], json::Json({{"op", "call"},
                                    {"ok", false},
                                    {"code", -32602},
                                    {"message", "ask_user takes between 1 and 4 questions"}}));
    EXPECT_EQ(lines[3]["code"], -32602);
    EXPECT_EQ(lines[3]["message"],
              "failed to deserialize parameters: invalid type: string \"which?\", expected a sequence");
    // The refused calls left no rows on the thread either.
    EXPECT_EQ(stored_kinds(thread_id), (std::vector<std::string>{"questionAsked", "questionAnswered"}));
}

}  // namespace
}  // namespace pelko::test
