/*
 * Checks the pure translation between the Codex protocol and the program's own types, with no
 * engine process involved. Notifications go through translate_notification(), and items and change
 * lists also through translate_item() and translate_changes(); the tests compare the event's text
 * or its fields. In the other direction, thread_params() and turn_start_params() turn session
 * options and a turn into request parameters, which are compared as JSON.
 */
#include <gtest/gtest.h>

#include "engines/codex.hpp"

namespace pelko::agent {
namespace {

using Json = nlohmann::json;

// "none" stands for a notification that yields no event, so a table can expect it in the same
// column as an event's JSON text.
std::string text_of(const std::optional<AgentEvent>& event) { return event ? event->to_text() : "none"; }

// Two kinds of gap are treated differently: a missing turn id or status becomes an empty text and
// the event still goes out, while a missing or non-text item id drops the event, since nothing
// later could be matched to the item.
TEST(CodexTranslation, NotificationsBecomeEventsOrNothing) {
    struct Case {
        std::string name;
        std::string method;
        // Kept as raw JSON so that a case can pass something other than an object, as the last one
        // does with a plain text.
        Json params;
        std::string event;
    };
    // Values of the wrong type are treated as absent and do not fail: an exit code of 1.5 gives
    // null, and the number 2 among the summary texts is skipped. The exit code 4294967301 is 2^32
    // + 5, so its low 32 bits give 5. In the patch case a change without a path is dropped,
    // whereas one with a path and an unusable kind stays, with an empty kind.
    const std::vector<Case> cases = {
        {"a reply item",
         "item/started",
         {{"turnId", "t1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "Hi"}}}},
         R"({"kind":"itemStarted","turnId":"t1","item":{"type":"agentMessage","id":"m1","text":"Hi"}})"},
        {"the user's own message is not echoed",
         "item/started",
         {{"turnId", "t1"}, {"item", {{"type", "userMessage"}, {"id", "u1"}}}},
         "none"},
        {"an item whose id is a number",
         "item/completed",
         {{"item", {{"type", "agentMessage"}, {"id", 7}}}},
         "none"},
        {"an item without an id", "item/completed", {{"item", {{"type", "agentMessage"}}}}, "none"},
        {"no item at all", "item/updated", {{"turnId", "t1"}}, "none"},
        {"a command: 1.5 is no exit code, a missing status is empty, the turn id defaults to empty",
         "item/updated",
         {{"item",
           {{"type", "commandExecution"},
            {"id", "c1"},
            {"command", "ls"},
            {"cwd", "/w"},
            {"exitCode", 1.5}}}},
         R"({"kind":"itemUpdated","turnId":"","item":{"type":"command","id":"c1","command":"ls","cwd":"/w","status":"","output":null,"exitCode":null}})"},
        {"a negative exit code and the output",
         "item/completed",
         {{"turnId", "t1"},
          {"item",
           {{"type", "commandExecution"},
            {"id", "c2"},
            {"status", "failed"},
            {"aggregatedOutput", "no such file"},
            {"exitCode", -1}}}},
         R"({"kind":"itemCompleted","turnId":"t1","item":{"type":"command","id":"c2","command":"","cwd":"","status":"failed","output":"no such file","exitCode":-1}})"},
        {"an exit code beyond 32 bits keeps its low bits",
         "item/completed",
         {{"item", {{"type", "commandExecution"}, {"id", "c3"}, {"exitCode", 4294967301LL}}}},
         R"({"kind":"itemCompleted","turnId":"","item":{"type":"command","id":"c3","command":"","cwd":"","status":"","output":null,"exitCode":5}})"},
        {"reasoning keeps the texts of its summary",
         "item/completed",
         {{"item", {{"type", "reasoning"}, {"id", "r1"}, {"summary", {"one", 2, "three"}}}}},
         R"({"kind":"itemCompleted","turnId":"","item":{"type":"reasoning","id":"r1","summary":["one","three"]}})"},
        {"a web search without a status has completed",
         "item/completed",
         {{"item", {{"type", "webSearch"}, {"id", "w1"}, {"query", "weather"}}}},
         R"({"kind":"itemCompleted","turnId":"","item":{"type":"webSearch","id":"w1","query":"weather","status":"completed"}})"},
        {"a tool call",
         "item/started",
         {{"item",
           {{"type", "mcpToolCall"},
            {"id", "call_1"},
            {"server", "tavlin"},
            {"tool", "generate_ulid"},
            {"status", "inProgress"}}}},
         R"({"kind":"itemStarted","turnId":"","item":{"type":"mcpToolCall","id":"call_1","server":"tavlin","tool":"generate_ulid","status":"inProgress"}})"},
        {"any other type, the empty one too, is kept by name",
         "item/started",
         {{"item", {{"type", ""}, {"id", "x1"}}}},
         R"({"kind":"itemStarted","turnId":"","item":{"type":"other","id":"x1","itemType":""}})"},
        {"a file change item with a changes value that is no list",
         "item/completed",
         {{"item", {{"type", "fileChange"}, {"id", "f1"}, {"status", "completed"}, {"changes", "all"}}}},
         R"({"kind":"itemCompleted","turnId":"","item":{"type":"fileChange","id":"f1","status":"completed","changes":[]}})"},
        {"a text delta",
         "item/agentMessage/delta",
         {{"turnId", "t1"}, {"itemId", "m1"}, {"delta", "He"}},
         R"({"kind":"textDelta","turnId":"t1","itemId":"m1","delta":"He"})"},
        {"a delta without its text", "item/agentMessage/delta", {{"turnId", "t1"}, {"itemId", "m1"}}, "none"},
        {"reasoning text",
         "item/reasoning/textDelta",
         {{"itemId", "r1"}, {"delta", "think"}},
         R"({"kind":"reasoningDelta","turnId":"","itemId":"r1","delta":"think"})"},
        {"a reasoning summary gives the same event",
         "item/reasoning/summaryTextDelta",
         {{"itemId", "r1"}, {"delta", "sum"}},
         R"({"kind":"reasoningDelta","turnId":"","itemId":"r1","delta":"sum"})"},
        {"command output",
         "item/commandExecution/outputDelta",
         {{"turnId", "t1"}, {"itemId", "c1"}, {"delta", "ok\n"}},
         R"({"kind":"commandOutputDelta","turnId":"t1","itemId":"c1","delta":"ok\n"})"},
        {"a patch in progress: kinds as text or tagged objects, changes without a path dropped",
         "item/fileChange/patchUpdated",
         {{"turnId", "t1"},
          {"itemId", "f2"},
          {"changes",
           {{{"path", "a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "+a"}},
            {{"kind", "delete"}},
            {{"path", "b.txt"}, {"kind", "update"}},
            {{"path", "c.txt"}, {"kind", 3}}}}},
         R"({"kind":"itemUpdated","turnId":"t1","item":{"type":"fileChange","id":"f2","status":"inProgress","changes":[{"path":"a.txt","kind":"add","diff":"+a"},{"path":"b.txt","kind":"update","diff":""},{"path":"c.txt","kind":"","diff":""}]}})"},
        {"a patch without changes",
         "item/fileChange/patchUpdated",
         {{"itemId", "f3"}},
         R"({"kind":"itemUpdated","turnId":"","item":{"type":"fileChange","id":"f3","status":"inProgress","changes":[]}})"},
        {"a patch without an item id", "item/fileChange/patchUpdated", {{"changes", Json::array()}}, "none"},
        {"a method the user is not shown", "thread/status/changed", {{"status", {{"type", "idle"}}}}, "none"},
        {"params that are no object", "item/agentMessage/delta", "text", "none"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure's output; the method alone would not tell the many
        // "item/completed" cases apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(translate_notification(c.method, c.params)), c.event);
    }
}

// The same cut applies to three places where an engine can send bulk text: command output as it
// streams, the output stored in a finished command item, and the diff of a changed file.
TEST(CodexTranslation, LongEngineTextsAreCutAtTwentyThousandBytes) {
    // Appended after the kept text and not counted in the limit, so a cut text ends up longer than
    // 20,000 bytes by the length of this marker.
    const std::string marker = "\n\u2026 [truncated]";
    struct Case {
        std::string name;
        std::string text;
        std::string kept;
    };
    // The limit counts bytes, and a text of exactly 20,000 is left alone. In the last case 19,999
    // letters are followed by a three-byte character that ends at byte 20,002; keeping one byte of
    // it would leave broken UTF-8, so the cut moves back to 19,999.
    const std::vector<Case> cases = {
        {"30,000 bytes", std::string(30'000, 'a'), std::string(20'000, 'a') + marker},
        {"exactly 20,000 bytes", std::string(20'000, 'b'), std::string(20'000, 'b')},
        // A three-byte character that would be split at the limit goes whole.
        {"a character across the limit", std::string(19'999, 'c') + "\u20ac" + "dd",
         std::string(19'999, 'c') + marker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto delta = translate_notification("item/commandExecution/outputDelta",
                                                  {{"itemId", "c1"}, {"delta", c.text}});
        // Stops the test before the dereference below if no event came back.
        ASSERT_TRUE(delta);
        // std::get throws when the event holds another alternative, so this line checks the kind
        // of event as well as its text.
        EXPECT_EQ(std::get<event::CommandOutputDelta>(delta->value).delta, c.kept);

        const auto item =
            translate_item({{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", c.text}});
        ASSERT_TRUE(item);
        EXPECT_EQ(std::get<item::Command>(item->value).output, c.kept);

        // The change names no kind; it is still translated, because a path is enough to keep it.
        const auto changes = translate_changes(Json::array({{{"path", "p"}, {"diff", c.text}}}));
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].diff, c.kept);
    }
    // Text deltas of a reply are never cut.
    const auto reply = translate_notification("item/agentMessage/delta",
                                              {{"itemId", "m1"}, {"delta", std::string(30'000, 'r')}});
    ASSERT_TRUE(reply);
    // A reply is what the user reads, and its deltas are joined to the full text, so a cut in one
    // of them would lose part of the answer.
    EXPECT_EQ(std::get<event::TextDelta>(reply->value).delta.size(), 30'000u);
}

// Approval policy and sandbox are derived separately: the permission mode alone sets the policy,
// while the sandbox also depends on the read scope and on whether the session is sandboxed.
TEST(CodexTranslation, ThreadAndTurnParametersFollowTheSession) {
    struct Case {
        PermissionMode mode;
        bool restricted;
        bool sandboxed;
        std::string approval;
        std::string sandbox;
    };
    // Bypass gives full access only when nothing else limits the session. A restricted read scope
    // or the sandboxed flag each bring it back to "workspace-write", with the approval policy
    // still "never". Plan is the one mode in the table that may not write.
    const std::vector<Case> cases = {
        {PermissionMode::Ask, false, false, "untrusted", "workspace-write"},
        {PermissionMode::Plan, false, false, "on-request", "read-only"},
        {PermissionMode::AutoAccept, false, false, "on-request", "workspace-write"},
        {PermissionMode::Bypass, false, false, "never", "danger-full-access"},
        {PermissionMode::Bypass, true, false, "never", "workspace-write"},
        {PermissionMode::Bypass, false, true, "never", "workspace-write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.mode)) + (c.restricted ? " restricted" : "") +
                     (c.sandboxed ? " sandboxed" : ""));
        SessionOptions options;
        options.cwd = "/work/p";
        options.developer_instructions = "Rules.";
        options.permission_mode = c.mode;
        options.read_scope.restricted = c.restricted;
        options.sandboxed = c.sandboxed;
        // Compares whole objects, so it also proves that no "model" member is sent when the
        // options name none.
        EXPECT_EQ(thread_params(options), (Json{{"cwd", "/work/p"},
                                                {"approvalPolicy", c.approval},
                                                {"sandbox", c.sandbox},
                                                {"developerInstructions", "Rules."}}));
    }
    // Only the model is set here; the other options keep their defaults and are not looked at.
    SessionOptions with_model;
    with_model.model = "gpt-5";
    EXPECT_EQ(thread_params(with_model)["model"], "gpt-5");

    // Without a thread id the parameter is sent as an empty text and not left out. In the call
    // after this one the context becomes a text input of its own ahead of the user's text, and the
    // images follow in their order.
    EXPECT_EQ(turn_start_params(std::nullopt, command::Turn{"hi", {}, std::nullopt}).dump(),
              R"({"input":[{"text":"hi","textElements":[],"type":"text"}],"threadId":""})");
    // An image whose data URL names no media type goes as it came.
    EXPECT_EQ(
        turn_start_params("th", command::Turn{"look", {"data:;base64,AAAA", "/tmp/a.png"}, "context"}).dump(),
        R"({"input":[{"text":"context","textElements":[],"type":"text"},{"text":"look","textElements":[],"type":"text"},)"
        R"({"type":"image","url":"data:;base64,AAAA"},{"type":"image","url":"/tmp/a.png"}],"threadId":"th"})");
}

}  // namespace
}  // namespace pelko::agent
