/*
 * Pins down the JSON shape of the agent records and the rules for reading them back, mostly
 * through tables of cases. The write tests build a value, dump it and compare the whole string, so
 * key order, explicit nulls and tag names all count. The read tests go the other way: text is
 * parsed, turned into a record and written again, so one expected string covers both directions or
 * gives the error message. The remaining tests check the turn id and kind of events, the
 * permission mode words, and how one token usage is subtracted from another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace pelko::agent {
namespace {

// Builds the command item shared by the started and completed event cases, which differ only in
// output and exit code. The status stays "inProgress" even when an exit code of -1 is passed, so
// the expected JSON also shows that status is written as stored and not worked out from the exit
// code.
AgentItem command_item(std::optional<std::string> output, std::optional<std::int32_t> exit_code) {
    return AgentItem{item::Command{"c1", "ls -la", "/work", "inProgress", std::move(output), exit_code}};
}

// Values are positional: total, input, output, cache write, cache read, model, reported cost. The
// five counts all differ, so two swapped keys would show up in the JSON, and the total matches its
// parts: 4 + 3 + 2 + 1 = 10. A cost of 0.25 is exact in binary, so its printed form is stable.
TokenUsage sample_usage() { return TokenUsage{10, 4, 3, 2, 1, "gpt-x", 0.25}; }

// Compares complete strings instead of looking up single keys, so a renamed, reordered or dropped
// key fails the case. An absent optional has to appear as null: a reader of this JSON can count on
// the key being there.
TEST(AgentEventJson, EveryKindIsWrittenWithItsTagFirstAndEveryKey) {
    struct Case {
        // The inner braces in each row build this wrapper from one concrete event type, and the
        // tag in the JSON follows from which type was put in.
        AgentEvent event;
        const char* json;
    };
    // Optionals appear here both set and unset, such as the usage of a completed turn and the turn
    // of an error. An approval request with an empty turn id is written as "" and not as null,
    // because that field is a plain string there. Events carry their tag under "kind" while nested
    // items carry theirs under "type". The expected texts are raw strings, so the \n in the
    // command output case is the two-character JSON escape for the real newline in the input.
    const Case cases[] = {
        {{event::UserMessage{"hi", {"data:image/png;base64,AA"}, true}},
         R"({"kind":"userMessage","text":"hi","images":["data:image/png;base64,AA"],"hidden":true})"},
        {{event::ThreadStatus{"running", std::nullopt}},
         R"({"kind":"threadStatus","status":"running","error":null})"},
        {{event::ThreadStatus{"error", "boom"}},
         R"({"kind":"threadStatus","status":"error","error":"boom"})"},
        {{event::TurnStarted{"t1"}}, R"({"kind":"turnStarted","turnId":"t1"})"},
        {{event::TurnCompleted{"t1", "completed", std::nullopt}},
         R"({"kind":"turnCompleted","turnId":"t1","status":"completed","usage":null})"},
        {{event::TurnCompleted{"t1", "failed", sample_usage()}},
         R"({"kind":"turnCompleted","turnId":"t1","status":"failed","usage":{"totalTokens":10,"inputTokens":4,)"
         R"("outputTokens":3,"cacheWriteTokens":2,"cacheReadTokens":1,"model":"gpt-x","reportedCostUsd":0.25}})"},
        {{event::TextDelta{"t1", "i1", "He"}},
         R"({"kind":"textDelta","turnId":"t1","itemId":"i1","delta":"He"})"},
        {{event::ReasoningDelta{"t1", "i2", "so"}},
         R"({"kind":"reasoningDelta","turnId":"t1","itemId":"i2","delta":"so"})"},
        {{event::CommandOutputDelta{"t1", "c1", "a\n"}},
         R"({"kind":"commandOutputDelta","turnId":"t1","itemId":"c1","delta":"a\n"})"},
        {{event::ItemStarted{"t1", command_item(std::nullopt, std::nullopt)}},
         R"({"kind":"itemStarted","turnId":"t1","item":{"type":"command","id":"c1","command":"ls -la",)"
         R"("cwd":"/work","status":"inProgress","output":null,"exitCode":null}})"},
        {{event::ItemUpdated{"t1", AgentItem{item::AgentMessage{"m1", "Hel"}}}},
         R"({"kind":"itemUpdated","turnId":"t1","item":{"type":"agentMessage","id":"m1","text":"Hel"}})"},
        {{event::ItemCompleted{"t1", command_item("out", -1)}},
         R"({"kind":"itemCompleted","turnId":"t1","item":{"type":"command","id":"c1","command":"ls -la",)"
         R"("cwd":"/work","status":"inProgress","output":"out","exitCode":-1}})"},
        {{event::ApprovalRequested{
             "", ApprovalRequest{"a1", "command", "c1", "rm x", std::nullopt, "why", std::nullopt}}},
         R"({"kind":"approvalRequested","turnId":"","request":{"id":"a1","requestType":"command","itemId":"c1",)"
         R"("command":"rm x","cwd":null,"reason":"why","grantRoot":null}})"},
        {{event::ApprovalResolved{"a1", "acceptForSession"}},
         R"({"kind":"approvalResolved","requestId":"a1","decision":"acceptForSession"})"},
        {{event::QuestionAsked{
             "t1",
             QuestionRequest{"q1", {Question{"Which?", "Pick", {{"A", std::nullopt}, {"B", "bee"}}, true}}}}},
         R"({"kind":"questionAsked","turnId":"t1","request":{"id":"q1","questions":[{"question":"Which?",)"
         R"("header":"Pick","options":[{"label":"A","description":null},{"label":"B","description":"bee"}],)"
         R"("multiSelect":true}]}})"},
        {{event::QuestionAnswered{"q1", {QuestionAnswer{"Pick", {}}}}},
         R"({"kind":"questionAnswered","requestId":"q1","answers":[{"header":"Pick","response":[]}]})"},
        {{event::QuestionExpired{"q1"}}, R"({"kind":"questionExpired","requestId":"q1"})"},
        {{event::Usage{"t1", TokenUsage{}}},
         R"({"kind":"usage","turnId":"t1","usage":{"totalTokens":0,"inputTokens":0,"outputTokens":0,)"
         R"("cacheWriteTokens":0,"cacheReadTokens":0,"model":null,"reportedCostUsd":null}})"},
        {{event::Error{"it broke", std::nullopt}}, R"({"kind":"error","message":"it broke","turnId":null})"},
        {{event::Error{"it broke", "t2"}}, R"({"kind":"error","message":"it broke","turnId":"t2"})"},
    };
    // Both ways of producing text are held to the same literal, so to_text() and a dump of
    // to_json() must agree character for character.
    for (const Case& test : cases) {
        EXPECT_EQ(test.event.to_text(), test.json);
        EXPECT_EQ(test.event.to_json().dump(), test.json);
    }
}

// The expected turn id separates three outcomes: a real id, an empty string, and no value at all.
TEST(AgentEventJson, StorageKeyIsTheKindAndTheTurnOfTurnEventsOnly) {
    struct Case {
        AgentEvent event;
        std::optional<std::string> turn_id;
    };
    // The turn id depends on the event type and, for errors, on the value too: an error without a
    // turn gives no value, one with "t5" gives "t5". Approval and question replies carry only a
    // request id and so give none, although the matching requests do give a turn. An approval
    // request holding "" returns "", which is not equal to nullopt, so code that tests only for a
    // value will take it as having a turn.
    const Case cases[] = {
        {{event::UserMessage{"hi", {}, false}}, std::nullopt},
        {{event::ThreadStatus{"idle", std::nullopt}}, std::nullopt},
        {{event::TurnCompleted{"t1", "completed", std::nullopt}}, "t1"},
        {{event::TextDelta{"t1", "i", "x"}}, "t1"},
        {{event::ItemCompleted{"t1", AgentItem{item::Task{"k", "d"}}}}, "t1"},
        {{event::ApprovalRequested{"", ApprovalRequest{"a", "command", "i"}}}, ""},
        {{event::ApprovalResolved{"a", "cancel"}}, std::nullopt},
        {{event::QuestionAsked{"t3", QuestionRequest{"q", {}}}}, "t3"},
        {{event::QuestionAnswered{"q", {}}}, std::nullopt},
        {{event::QuestionExpired{"q"}}, std::nullopt},
        {{event::Usage{"t4", TokenUsage{}}}, "t4"},
        {{event::Error{"x", std::nullopt}}, std::nullopt},
        {{event::Error{"x", "t5"}}, "t5"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(test.event.turn_id(), test.turn_id) << test.event.kind();
        // kind() has to return the same word that is written as the JSON tag, so a key taken from
        // one can be matched against the other.
        EXPECT_EQ(test.event.to_json().at("kind").get<std::string>(), test.event.kind());
    }
}

TEST(AgentItemJson, EveryTypeIsWrittenWithItsTagFirst) {
    struct Case {
        AgentItem item;
        const char* json;
    };
    // The command and agent message items are missing from this table because other tests here
    // cover them. In the last case the tag already occupies "type", so the item's own type word
    // goes out under "itemType".
    const Case cases[] = {
        {{item::Reasoning{"r", {"a", "b"}}}, R"({"type":"reasoning","id":"r","summary":["a","b"]})"},
        {{item::FileChange{"f", "completed", {{"a.md", "update", "@@"}}}},
         R"({"type":"fileChange","id":"f","status":"completed","changes":[{"path":"a.md","kind":"update","diff":"@@"}]})"},
        {{item::WebSearch{"w", "cats", "completed"}},
         R"({"type":"webSearch","id":"w","query":"cats","status":"completed"})"},
        {{item::McpToolCall{"m", "pelko", "list", "failed"}},
         R"({"type":"mcpToolCall","id":"m","server":"pelko","tool":"list","status":"failed"})"},
        {{item::Explore{"e", "read", "a.md", "declined"}},
         R"({"type":"explore","id":"e","action":"read","target":"a.md","status":"declined"})"},
        {{item::Todos{"t", {{"write", "pending"}}}},
         R"({"type":"todos","id":"t","items":[{"content":"write","status":"pending"}]})"},
        {{item::Task{"k", "look around"}}, R"({"type":"task","id":"k","description":"look around"})"},
        {{item::Other{"o", "imageView"}}, R"({"type":"other","id":"o","itemType":"imageView"})"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(test.item.to_json().dump(), test.json);
        // The id is reachable without knowing which concrete item is held, and must equal the one
        // in the JSON.
        EXPECT_EQ(test.item.id(), test.item.to_json().at("id").get<std::string>());
    }
}

TEST(AgentRecordJson, CompanionRecordsAndEnvelope) {
    TokenUsage usage = sample_usage();
    // JSON has no way to write NaN or infinity, so a cost that is not finite must come out as
    // null, just like an unset one.
    usage.reported_cost_usd = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(usage.to_json().at("reportedCostUsd"), nullptr);
    usage.reported_cost_usd = std::numeric_limits<double>::infinity();
    EXPECT_EQ(usage.to_json().at("reportedCostUsd"), nullptr);

    // The event id is optional in the envelope: 42 is written as a number, and the envelope below
    // without an id still has the key, with null.
    const AgentEventEnvelope stored{"T1", 42, AgentEvent{event::TurnStarted{"t"}}};
    EXPECT_EQ(stored.to_json().dump(),
              R"({"threadId":"T1","eventId":42,"event":{"kind":"turnStarted","turnId":"t"}})");
    const AgentEventEnvelope streamed{"T1", std::nullopt, AgentEvent{event::TurnStarted{"t"}}};
    EXPECT_EQ(streamed.to_json().dump(),
              R"({"threadId":"T1","eventId":null,"event":{"kind":"turnStarted","turnId":"t"}})");

    // The permission modes go in as enum values and come out as words, in the order of the list.
    // Capabilities stay a nested object and are not merged into the driver's own keys.
    const DriverInfo info{
        "claudeCode", "Claude Code", true,
        AgentCapabilities{
            {PermissionMode::Ask, PermissionMode::AutoAccept}, true, {"low", "high"}, true, true, false}};
    EXPECT_EQ(
        info.to_json().dump(),
        R"({"kind":"claudeCode","label":"Claude Code","available":true,"capabilities":{"permissionModes":)"
        R"(["ask","autoAccept"],"plan":true,"reasoningEfforts":["low","high"],"interrupt":true,)"
        R"("perActionApproval":true,"steer":false}})");

    EXPECT_EQ(TodoEntry::from_engine(json::parse_strict(R"({"content":"x","status":3})")).to_json().dump(),
              R"({"content":"x","status":""})");
    EXPECT_EQ(TodoEntry::from_engine(json::parse_strict("[1]")).to_json().dump(),
              R"({"content":"","status":""})");
}

TEST(AgentRecordJson, RowsAndDefaultsWriteEveryKeyInOrder) {
    // Sets every optional field, so that together with the bare row below each of them is seen
    // once with a value and once as null.
    AgentThreadRow full;
    full.id = "01JT";
    full.project_id = "p";
    full.home_project_id = "h";
    full.scope = "project";
    full.workspace_id = "w";
    full.driver = "codex";
    full.permission_mode = "plan";
    full.reasoning_effort = "high";
    full.external_thread_id = "x";
    full.title = "T";
    full.status = "error";
    full.last_error = "boom";
    full.channel_id = "c";
    full.root_message_id = "m";
    full.cloud_turn_id = "ct";
    full.task_run_id = "tr";
    full.chain_depth = 2;
    full.archived_at = "2026-03-01T10:00:00Z";
    full.created_at = "2026-03-01T09:00:00Z";
    // The half second shows that the time is passed through as text; parsing and reformatting it
    // could change the ".5Z" ending.
    full.updated_at = "2026-03-01T09:30:00.5Z";
    // Leaves the optional fields, title and chain depth untouched to pin their defaults. The unset
    // title is written as "" and the depth as 0, while the unset optionals become null.
    AgentThreadRow bare;
    bare.id = "01JT";
    bare.scope = "copelko";
    bare.driver = "claudeCode";
    bare.permission_mode = "ask";
    bare.status = "idle";
    bare.created_at = "2026-03-01T09:00:00Z";
    bare.updated_at = "2026-03-01T09:00:00Z";

    AgentEventRow event_row;
    event_row.id = 9;
    event_row.thread_id = "01JT";
    event_row.kind = "userMessage";
    // The payload is held as parsed JSON, so it is nested in the row as an object and not as an
    // escaped string. The turn id is left unset and must come out as null.
    event_row.payload = json::parse_strict(R"({"kind":"userMessage","text":"hi"})");
    event_row.created_at = "2026-03-01T09:00:00Z";

    struct Case {
        OrderedJson json;
        const char* text;
    };
    const Case cases[] = {
        {full.to_json(),
         R"({"id":"01JT","projectId":"p","homeProjectId":"h","scope":"project","workspaceId":"w",)"
         R"("driver":"codex","permissionMode":"plan","reasoningEffort":"high","externalThreadId":"x",)"
         R"("title":"T","status":"error","lastError":"boom","channelId":"c","rootMessageId":"m",)"
         R"("cloudTurnId":"ct","taskRunId":"tr","chainDepth":2,"archivedAt":"2026-03-01T10:00:00Z",)"
         R"("createdAt":"2026-03-01T09:00:00Z","updatedAt":"2026-03-01T09:30:00.5Z"})"},
        {bare.to_json(),
         R"({"id":"01JT","projectId":null,"homeProjectId":null,"scope":"copelko","workspaceId":null,)"
         R"("driver":"claudeCode","permissionMode":"ask","reasoningEffort":null,"externalThreadId":null,)"
         R"("title":"","status":"idle","lastError":null,"channelId":null,"rootMessageId":null,)"
         R"("cloudTurnId":null,"taskRunId":null,"chainDepth":0,"archivedAt":null,)"
         R"("createdAt":"2026-03-01T09:00:00Z","updatedAt":"2026-03-01T09:00:00Z"})"},
        {event_row.to_json(),
         R"({"id":9,"threadId":"01JT","turnId":null,"kind":"userMessage","payload":{"kind":"userMessage",)"
         R"("text":"hi"},"createdAt":"2026-03-01T09:00:00Z"})"},
        {AgentDefaults{"codex", std::nullopt, "plan"}.to_json(),
         R"({"driver":"codex","model":null,"mode":"plan"})"},
        {AgentItem{item::AgentMessage{"m1", "Done."}}.to_json(),
         R"({"type":"agentMessage","id":"m1","text":"Done."})"},
    };
    for (const Case& test : cases) EXPECT_EQ(test.json.dump(), test.text);
}

// Ties each word to its enum number as well as its spelling, so inserting or moving an enum value
// fails here even if the words still parse.
TEST(PermissionModes, AreTheFourWordsInOrder) {
    const char* words[] = {"ask", "plan", "autoAccept", "bypass"};
    for (int index = 0; index < 4; ++index) {
        const auto mode = parse_permission_mode(words[index]);
        // Has to be an ASSERT, since the lines below dereference the optional and must not run
        // when it is empty.
        ASSERT_TRUE(mode.has_value()) << words[index];
        EXPECT_EQ(static_cast<int>(*mode), index);
        EXPECT_EQ(to_string(*mode), words[index]);
    }
    // Matching is case-sensitive, and an empty word is no mode; both give an empty optional
    // instead of a default.
    EXPECT_FALSE(parse_permission_mode("Ask").has_value());
    EXPECT_FALSE(parse_permission_mode("").has_value());
}

// Reads `text` with `reader` and gives its JSON again, or "error: " and the reason.
template <class Record>
std::string read_outcome(const char* text) {
    // Parsing sits inside the try along with the record reader, so a ReadError from either becomes
    // text. Any other exception type escapes and fails the test.
    try {
        return Record::from_json(json::parse_strict(text)).to_json().dump();
    } catch (const json::ReadError& e) {
        return "error: " + e.message();
    }
}

TEST(AgentRecordReaders, TakeObjectsAndPositionalArraysWithTheListedKeysOnly) {
    struct Case {
        // A plain function pointer hides the record type, so one table can mix readers for
        // different records.
        std::string (*read)(const char*);
        const char* text;
        const char* outcome;
    };
    // Objects may leave out optional keys and may hold unknown ones, which are dropped; a missing
    // required key, a repeated key or a wrong type is an error. Arrays are matched by position and
    // need their full length, even when the missing tail is optional: {} is a valid AgentDefaults
    // with three nulls, but ["codex"] fails with length 1 where 3 are expected. Too many elements
    // fail as well, as with the three given for a QuestionOption. A lone string is not accepted as
    // a one-element response list.
    const Case cases[] = {
        {read_outcome<ApprovalRequest>, R"({"id":"a","requestType":"command","itemId":"i","extra":1})",
         R"({"id":"a","requestType":"command","itemId":"i","command":null,"cwd":null,"reason":null,"grantRoot":null})"},
        {read_outcome<ApprovalRequest>, R"({"id":"a","requestType":"command","command":"ls"})",
         "error: missing field `itemId`"},
        {read_outcome<ApprovalRequest>, R"({"id":"a","requestType":"command","itemId":"i","itemId":"j"})",
         "error: duplicate field `itemId`"},
        {read_outcome<ApprovalRequest>,
         R"({"id":"a","requestType":"command","itemId":"i","cwd":null,"reason":"r"})",
         R"({"id":"a","requestType":"command","itemId":"i","command":null,"cwd":null,"reason":"r","grantRoot":null})"},
        {read_outcome<ApprovalRequest>, R"(["a","command","i",null,"/w",null,"/g"])",
         R"({"id":"a","requestType":"command","itemId":"i","command":null,"cwd":"/w","reason":null,"grantRoot":"/g"})"},
        {read_outcome<ApprovalRequest>, R"(["a","command"])",
         "error: invalid length 2, expected struct ApprovalRequest with 7 elements"},
        {read_outcome<ApprovalRequest>, R"({"id":1,"requestType":"command","itemId":"i"})",
         "error: invalid type: integer `1`, expected a string"},
        {read_outcome<ApprovalRequest>, R"("a")",
         R"(error: invalid type: string "a", expected struct ApprovalRequest)"},
        {read_outcome<QuestionOption>, R"({"label":"A"})", R"({"label":"A","description":null})"},
        {read_outcome<QuestionOption>, R"(["A","desc"])", R"({"label":"A","description":"desc"})"},
        {read_outcome<QuestionOption>, R"(["A","desc",3])",
         "error: invalid length 3, expected fewer elements in array"},
        {read_outcome<Question>, R"({"question":"Q","header":"H","options":[]})",
         "error: missing field `multiSelect`"},
        {read_outcome<Question>, R"(["Q","H",[["A",null]],false])",
         R"({"question":"Q","header":"H","options":[{"label":"A","description":null}],"multiSelect":false})"},
        {read_outcome<QuestionRequest>,
         R"({"id":"q","questions":[{"question":"Q","header":"H","options":[{"label":"x"}],"multiSelect":true}]})",
         R"({"id":"q","questions":[{"question":"Q","header":"H","options":[{"label":"x","description":null}],"multiSelect":true}]})"},
        {read_outcome<QuestionAnswer>, R"({"header":"H","response":[]})", R"({"header":"H","response":[]})"},
        {read_outcome<QuestionAnswer>, R"({"header":"H","response":"yes"})",
         R"(error: invalid type: string "yes", expected a sequence)"},
        {read_outcome<AgentDefaults>, R"({})", R"({"driver":null,"model":null,"mode":null})"},
        {read_outcome<AgentDefaults>, R"({"driver":"codex","model":null,"other":true})",
         R"({"driver":"codex","model":null,"mode":null})"},
        {read_outcome<AgentDefaults>, R"(["claudeCode",null,"bypass"])",
         R"({"driver":"claudeCode","model":null,"mode":"bypass"})"},
        {read_outcome<AgentDefaults>, R"(["codex"])",
         "error: invalid length 1, expected struct AgentDefaults with 3 elements"},
        {read_outcome<AgentDefaults>, R"({"mode":1})", "error: invalid type: integer `1`, expected a string"},
        {read_outcome<AgentDefaults>, R"({"mode":"ask","mode":"plan"})", "error: duplicate field `mode`"},
    };
    for (const Case& test : cases) EXPECT_EQ(test.read(test.text), test.outcome) << test.text;
}

TEST(TokenUsageDelta, ClampsEachCounterAndSumsTheTotal) {
    struct Case {
        TokenUsage current;
        TokenUsage previous;
        std::int64_t input, output, cache_write, cache_read, total;
    };
    // In each row the usages begin with their total, while the expected numbers end with it. First
    // row: input 50 - 30 = 20, output 30 - 20 = 10, cache write 15 - 5 = 10, cache read 5 - 5 = 0,
    // total 20 + 10 + 10 + 0 = 40. In the second row input would be 10 - 40 = -30 and becomes 0,
    // while output still gives 10 - 5 = 5, so one counter going down does not wipe out the others.
    const Case cases[] = {
        {{100, 50, 30, 15, 5, "m2", 1.5}, {60, 30, 20, 5, 5, "m1", 1.0}, 20, 10, 10, 0, 40},
        // The engine restarted its count: the counter that went down gives 0.
        {{30, 10, 10, 5, 5}, {100, 40, 5, 50, 5}, 0, 5, 0, 0, 5},
        // The total is the sum of the parts, not the difference of the totals.
        {{999, 10, 10, 0, 0}, {0, 0, 0, 0, 0}, 10, 10, 0, 0, 20},
    };
    for (const Case& test : cases) {
        const TokenUsage delta = test.current.delta_since(test.previous);
        EXPECT_EQ(delta.input_tokens, test.input);
        EXPECT_EQ(delta.output_tokens, test.output);
        EXPECT_EQ(delta.cache_write_tokens, test.cache_write);
        EXPECT_EQ(delta.cache_read_tokens, test.cache_read);
        EXPECT_EQ(delta.total_tokens, test.total);
        // Model and cost are carried over from the current usage, not compared or subtracted: the
        // first row keeps "m2" and 1.5, not a cost of 0.5. Where the current usage has neither,
        // the delta has neither.
        EXPECT_EQ(delta.model, test.current.model);
        EXPECT_EQ(delta.reported_cost_usd, test.current.reported_cost_usd);
    }
}

}  // namespace
}  // namespace pelko::agent
