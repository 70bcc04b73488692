/*
 * Checks how run events, tasks and claims are read from JSON, and how a trigger payload is set
 * ahead of a task's prompt. No cloud, database or engine is involved: each test calls the readers
 * or build_task_prompt directly. A record may come as an object with named keys or as an array in
 * field order, and both forms have their own error messages. Events are read from parsed JSON, but
 * tasks and claims from the reply's text, where duplicate keys and trailing text can still be
 * seen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "templates/tasks.hpp"

namespace pelko::tasks {
namespace {

using Json = nlohmann::json;

// The reader's message for a text, or "" when it reads.
std::string failure_of(const std::function<void()>& read) {
    // Only exceptions derived from std::exception are turned into text; anything else leaves the
    // function and fails the test.
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(TaskRecords, EventsReadFromObjectsAndArraysOfStrings) {
    const TaskRunEvent event = TaskRunEvent::from_json(
        Json::parse(R"({"runId":"r","taskId":"t","state":"queued","createdBy":"u","extra":[1]})"));
    // Joining the four fields checks them in one go: "r", "t", "queued" and "u" give "rtqueuedu".
    // The unknown key "extra" is passed over.
    EXPECT_EQ(event.run_id + event.task_id + event.state + event.created_by, "rtqueuedu");
    // The array's order is run, task, state, creator.
    const TaskRunEvent listed = TaskRunEvent::from_json(Json::parse(R"(["r","t","done","u"])"));
    EXPECT_EQ(listed.state, "done");
    EXPECT_EQ(listed.created_by, "u");

    // Null and absent are different errors for a required field: null is a wrong type, absent is a
    // missing field. An array that is too short names the struct and its length, while one that is
    // too long gets another message.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"runId":"r","taskId":"t","state":"queued","createdBy":null})",
         "invalid type: null, expected a string"},
        {R"({"runId":"r","taskId":"t","createdBy":"u"})", "missing field `state`"},
        {R"(["r","t","queued"])", "invalid length 3, expected struct TaskRunEvent with 4 elements"},
        {R"(["r","t","queued","u","x"])", "invalid length 5, expected fewer elements in array"},
        {"42", "invalid type: integer `42`, expected struct TaskRunEvent"},
        {R"("queued")", "invalid type: string \"queued\", expected struct TaskRunEvent"},
    };
    for (const auto& [text, message] : failures)
        EXPECT_EQ(failure_of([&] { TaskRunEvent::from_json(Json::parse(text)); }), message) << text;
}

TEST(TaskRecords, TasksAndClaimsReadFromTheReplysText) {
    // The space after the closing brace is accepted; other text after the value fails, as the end
    // of this test shows.
    const TaskInfo bare = TaskInfo::from_text(R"({"name":"n","prompt":"p","hitlMode":"auto_approve"} )");
    EXPECT_EQ(bare.kind, std::nullopt);
    EXPECT_EQ(bare.space_project_id, std::nullopt);
    EXPECT_EQ(bare.channel_id, std::nullopt);
    EXPECT_EQ(bare.model, std::nullopt);
    // Null in an optional field reads like its absence. The unknown key "n" may even occur twice,
    // whereas a known key given twice is an error.
    const TaskInfo nulls = TaskInfo::from_text(
        R"({"name":"n","prompt":"p","hitlMode":"x","kind":null,"model":null,"n":1,"n":2})");
    EXPECT_EQ(nulls.kind, std::nullopt);
    // The array's order is kind, spaceProjectId, channelId, name, prompt, hitlMode, model. The
    // reader keeps texts as they came: " sp " is not trimmed and the capitals stay.
    const TaskInfo listed =
        TaskInfo::from_text(R"(["heartbeat", " sp ", "ch", "Name", "Prompt", "PAUSE_ON_APPROVAL", "m"])");
    EXPECT_EQ(listed.kind, "heartbeat");
    EXPECT_EQ(listed.space_project_id, " sp ");
    EXPECT_EQ(listed.name, "Name");
    EXPECT_EQ(listed.hitl_mode, "PAUSE_ON_APPROVAL");
    EXPECT_EQ(listed.model, "m");

    // Of the three members only claimed is given here; task and run stay empty without an error.
    const ClaimResult only = ClaimResult::from_text(R"({"claimed":true})");
    EXPECT_TRUE(only.claimed);
    EXPECT_FALSE(only.task.has_value());
    EXPECT_FALSE(only.run.has_value());
    const ClaimResult lost = ClaimResult::from_text(R"({"claimed":false,"task":null,"run":null})");
    EXPECT_FALSE(lost.claimed);
    const ClaimResult won = ClaimResult::from_text(
        R"({"claimed":true,"run":{"id":"r1"},"task":{"name":"n","prompt":"p","hitlMode":"auto_approve"}})");
    ASSERT_TRUE(won.run && won.task);
    EXPECT_EQ(won.run->id, "r1");
    // A run without a triggerPayload gets JSON null, the value build_task_prompt treats as no
    // payload.
    EXPECT_TRUE(won.run->trigger_payload.is_null());
    // In an array claim the run comes second and the task third, so the closing null is the task.
    EXPECT_EQ(ClaimResult::from_text(R"([true, ["r2", {"a": 1}], null])").run->trigger_payload,
              Json({{"a", 1}}));
    // A run's array may stop after the id, leaving the payload out; an empty array fails because
    // the id is missing.
    EXPECT_EQ(RunInfo::from_json(Json::parse(R"(["r3"])")).id, "r3");

    // Six of seven elements fail although the last one, model, is optional: in this array form its
    // place must be filled.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"name":"n","prompt":"p"})", "missing field `hitlMode`"},
        {R"({"name":"n","name":"m","prompt":"p","hitlMode":"x"})", "duplicate field `name`"},
        {R"(["k","s","c","n","p","h"])", "invalid length 6, expected struct TaskInfo with 7 elements"},
        {R"({"name":"n","prompt":"p","hitlMode":1})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& [text, message] : failures)
        EXPECT_EQ(failure_of([&] { TaskInfo::from_text(text); }), message) << text;
    // An error inside the nested run or task surfaces with the inner record's message, without a
    // path to it.
    const std::vector<std::pair<std::string, std::string>> claim_failures = {
        {R"([true])", "invalid length 1, expected struct ClaimResult with 3 elements"},
        {R"({"claimed":true,"run":[]})", "invalid length 0, expected struct RunInfo with 2 elements"},
        {R"({"claimed":true,"run":["r",null,1]})", "invalid length 3, expected fewer elements in array"},
        {R"({"claimed":true,"task":{"name":"n","prompt":"p","hitlMode":"x","hitlMode":"y"}})",
         "duplicate field `hitlMode`"},
        {R"({"claimed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [text, message] : claim_failures)
        EXPECT_EQ(failure_of([&] { ClaimResult::from_text(text); }), message) << text;
    // Anything after the one value fails.
    EXPECT_NE(failure_of([] { ClaimResult::from_text(R"({"claimed":true} {"claimed":false})"); }), "");
    EXPECT_NE(failure_of([] { TaskInfo::from_text(R"({"name":"n","prompt":"p","hitlMode":"x"} x)"); }), "");
}

// Builds the expected text by hand: heading, payload between two equal fences, then the prompt
// unchanged under its own heading.
std::string framed(const std::string& fence, const std::string& text, const std::string& prompt) {
    return "## Trigger event payload\n\nThis task was triggered by an event. Its payload (JSON):\n\n" +
           fence + "json\n" + text + "\n" + fence + "\n\n## Task\n\n" + prompt;
}

TEST(TaskPrompt, ThePayloadIsFramedAsSortedIndentedJsonAheadOfThePrompt) {
    const std::string prompt = "Triage the PR.\n";
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, prompt},
        {Json::object(), prompt},
        {Json::array(), framed("```", "[]", prompt)},
        {false, framed("```", "false", prompt)},
        {"", framed("```", "\"\"", prompt)},
        {42, framed("```", "42", prompt)},
        {Json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}, "e": [], "f": {}})"),
         framed("```",
                "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1,\n  \"e\": [],\n  \"f\": {}\n}",
                prompt)},
        {Json::array({"x\ny", "\u00e9\u0001"}),
         framed("```", "[\n  \"x\\ny\",\n  \"\u00e9\\u0001\"\n]", prompt)},
        // No payload text closes the fence: it is one backtick longer than the longest run inside.
        {Json{{"note", "```"}}, framed("````", "{\n  \"note\": \"```\"\n}", prompt)},
        {Json{{"note", "``` and `````"}}, framed("``````", "{\n  \"note\": \"``` and `````\"\n}", prompt)},
    };
    // The longest run decides the fence: a note with runs of three and five backticks gets six.
    // Without backticks the fence has three.
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(build_task_prompt(prompt, payload), expected) << payload.dump();
}

TEST(TaskPrompt, ALongPayloadIsCutAt32768BytesOfItsText) {
    // The limit counts the JSON text, quotes included: two quotes and limit minus 2 letters are
    // exactly 32768 bytes and stay whole.
    const std::string whole(PAYLOAD_LIMIT_BYTES - 2, 'a');
    EXPECT_EQ(build_task_prompt("p", whole), framed("```", "\"" + whole + "\"", "p"));
    // One letter more makes 32769 bytes. The cut drops the closing quote, so the opening quote and
    // all the letters remain, followed by the mark.
    const std::string longer(PAYLOAD_LIMIT_BYTES - 1, 'a');
    EXPECT_EQ(build_task_prompt("p", longer), framed("```", "\"" + longer + "\n\u2026[truncated]", "p"));
    // A character split by the cut becomes U+FFFD.
    const std::string split = std::string(PAYLOAD_LIMIT_BYTES - 2, 'a') + "\u00e9";
    EXPECT_EQ(
        build_task_prompt("p", split),
        framed("```", "\"" + std::string(PAYLOAD_LIMIT_BYTES - 2, 'a') + "\ufffd\n\u2026[truncated]", "p"));
    // One byte for the newline, three for the ellipsis and eleven for "[truncated]"; the mark is
    // added on top of the limit.
    EXPECT_EQ(std::string("\n\u2026[truncated]").size(), 15u);
}

}  // namespace
}  // namespace pelko::tasks
