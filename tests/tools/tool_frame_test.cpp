/*
 * Exercises the frame around tool bodies: the schema a tool publishes, the reading of its
 * arguments, the mapping of exceptions to error codes, and the lookups that depend on the session.
 * `typed` and `blocking_tool` wrap a body into a handler, `run` calls the handler and waits for
 * its callback, and `shown` flattens the outcome into one line to compare. The tests on
 * SessionOfACall share one database, opened once, so rows and tables added by one are still there
 * for the next.
 */
#include "tools/tool_frame.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/agent.hpp"
#include "support/pg.hpp"

namespace pelko::mcp_native {
namespace {

// A parameter record as the tools write theirs.
struct TaskId {
    std::string task_id;
    std::optional<std::string> note;

    static TaskId read(const json::Json& arguments) {
        json::ObjectReader reader(arguments, "TaskId");
        // The braces make the reads happen from left to right, so when both members are bad the
        // error names task_id. A missing or null `note` gives an empty optional; a missing or null
        // task_id is an error.
        return TaskId{reader.field<std::string>("task_id"), reader.optional<std::string>("note")};
    }
};

ToolOutcome run(const ToolHandler& handler, json::Json arguments,
                std::optional<SessionCtx> session = std::nullopt) {
    // Turns the callback into a return value. The promise lives on this stack, so the function
    // must not return before the callback has run. A handler that never answers blocks the test,
    // and one that answers twice makes set_value throw.
    std::promise<ToolOutcome> outcome;
    handler(PelkoTools{}, ToolCall{std::move(session), std::move(arguments)},
            [&](ToolOutcome value) { outcome.set_value(std::move(value)); });
    return outcome.get_future().get();
}

std::string shown(const ToolOutcome& outcome) {
    if (const auto* result = std::get_if<ToolResult>(&outcome)) return "ok " + result->text;
    // Anything that is not a result must be a ToolError; std::get would throw otherwise.
    const auto& error = std::get<ToolError>(outcome);
    return std::to_string(error.code) + " " + error.message;
}

TEST(ToolSchema, ARecordGivesItsDraft2020RootSchemaWithItsNestedRecords) {
    // The outer record refers to this one by address, so it has to stay alive until build_schema
    // has run.
    const SchemaRecord option{
        "Option", std::nullopt, {{"label", {{"type", "string"}}, "The label.", std::nullopt}}, {}};
    // The last value of each property is its default, and having none is what makes it required.
    // `options` has nullopt and lands in `required`; `note` has nullptr, which is a real default
    // and is written as "default":null; `multi` has false. The nested record appears under `$defs`
    // by its name, without a title or `$schema` of its own.
    const SchemaRecord record{"Ask",
                              "Arguments of a question.",
                              {{"options",
                                {{"type", "array"}, {"items", {{"$ref", "#/$defs/Option"}}}},
                                std::nullopt,
                                std::nullopt},
                               {"note", {{"type", {"string", "null"}}}, "A note.", nullptr},
                               {"multi", {{"type", "boolean"}}, std::nullopt, false}},
                              {&option}};
    EXPECT_EQ(
        build_schema(record).dump(),
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Ask","description":"Arguments of a question.",)"
        R"("type":"object","properties":{"options":{"type":"array","items":{"$ref":"#/$defs/Option"}},)"
        R"("note":{"type":["string","null"],"description":"A note.","default":null},"multi":{"type":"boolean","default":false}},)"
        R"("required":["options"],"$defs":{"Option":{"type":"object","properties":{"label":{"type":"string",)"
        R"("description":"The label."}},"required":["label"]}}})");
    // A tool without arguments still publishes an object schema, but a bare one with no `$schema`,
    // title or `required`.
    EXPECT_EQ(empty_input_schema()->dump(), R"({"type":"object","properties":{}})");
}

TEST(ToolArguments, AReadingFailureAnswersBeforeTheBodyRuns) {
    // Counts how often the body runs, to prove that a reading failure is answered without it.
    int ran = 0;
    const ToolHandler handler =
        typed<TaskId>([&](const PelkoTools&, const ToolCall&, TaskId args, Done done) {
            ++ran;
            done(json_result({{"task", args.task_id}, {"note", json::or_null(args.note)}}));
        });
    // Unknown members such as `extra` are ignored, and a null note answers the same as a missing
    // one. The empty case is spelled Json::object() because empty braces would make null. Code
    // -32602 is "invalid params" in JSON-RPC.
    const struct {
        json::Json arguments;
        std::string answer;
    } cases[] = {
        {{{"task_id", "t1"}, {"extra", 1}}, R"(ok {"task":"t1","note":null})"},
        {{{"task_id", "t1"}, {"note", nullptr}}, R"(ok {"task":"t1","note":null})"},
        {json::Json::object(), "-32602 failed to deserialize parameters: missing field `task_id`"},
        {{{"task_id", nullptr}},
         "-32602 failed to deserialize parameters: invalid type: null, expected a string"},
        {{{"task_id", 5}},
         "-32602 failed to deserialize parameters: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(run(handler, c.arguments)), c.answer) << c.arguments.dump();
    // Only the first two of the five rows read successfully.
    EXPECT_EQ(ran, 2);
}

TEST(ToolErrors, TheInnermostCauseDecidesTheCodeAndTheWholeChainIsTheMessage) {
    const auto code_of = [](const std::exception& e) { return domain(e).code; };
    // The origin marks this error as the database's; an Error without one counts as the caller's
    // mistake, as the checks below show.
    const Error database("relation \"x\" does not exist", Error::Origin::Database);
    EXPECT_EQ(domain(database.context("list the tasks")).message,
              "list the tasks: relation \"x\" does not exist");
    // The outer text says nothing about the origin, so the code has to be found by following the
    // chain down to the database error.
    EXPECT_EQ(code_of(caused_by("list the tasks", database)), INTERNAL_ERROR);
    EXPECT_EQ(code_of(Error("a task needs a title")), INVALID_PARAMS);
    EXPECT_EQ(code_of(Error("a task needs a title").context("create the task")), INVALID_PARAMS);
    EXPECT_EQ(code_of(std::runtime_error("plain")), INVALID_PARAMS);
    EXPECT_EQ(code_of(caused_by("read", std::filesystem::filesystem_error(
                                            "gone", std::error_code(2, std::generic_category())))),
              INTERNAL_ERROR);
    // A ReadError met inside a body counts as a failure of the system, unlike a failure to read
    // the tool's own arguments, which answers -32602 in the test above.
    EXPECT_EQ(code_of(caused_by("parse", json::ReadError("missing field `x`"))), INTERNAL_ERROR);
    try {
        // A lone brace makes the parser throw its own exception type, which must be recognised as
        // a cause too.
        const json::Json never = json::Json::parse("{");
        ADD_FAILURE() << never.dump();
    } catch (const std::exception& e) {
        EXPECT_EQ(code_of(prefixed("parse: ", e)), INTERNAL_ERROR);
    }

    // A value that cannot be written is a failure of the system, with the writer's words.
    const ToolOutcome bad = json_result(json::OrderedJson("\xff"));
    // The byte 0xff is not valid UTF-8, so writing the value throws; json_result must turn that
    // into an error outcome and not let it escape.
    ASSERT_TRUE(std::holds_alternative<ToolError>(bad));
    EXPECT_EQ(std::get<ToolError>(bad).code, INTERNAL_ERROR);
    EXPECT_EQ(shown(json_result(nullptr)), "ok null");
}

TEST(ToolArguments, UuidsAreTrimmedAndReadInEveryUsualForm) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The same id with hyphens, in capitals between blanks, as 32 bare digits, in braces and as a
    // URN. All must come out as the lower-case form with hyphens.
    for (const std::string& text : std::vector<std::string>{id, "  67E55044-10B1-426F-9247-BB680E5FE0C8\t",
                                                            std::string("67e5504410b1426f9247bb680e5fe0c8"),
                                                            "{" + id + "}", "urn:uuid:" + id}) {
        EXPECT_EQ(parse_uuid(text, "view_id"), id) << text;
    }
    for (const std::string& text : std::vector<std::string>{
             "abc", "", " 67e55044-10b1-426f-9247-bb680e5fe0c ", "67e55044x10b1-426f-9247-bb680e5fe0c8"}) {
        try {
            parse_uuid(text, "view_id");
            ADD_FAILURE() << text;
        } catch (const ToolFailure& failure) {
            EXPECT_EQ(failure.error().code, INVALID_PARAMS);
            // The message quotes the text as it was given, blanks included, although the blanks
            // were trimmed for reading.
            EXPECT_EQ(failure.error().message, "invalid uuid for view_id: " + text);
        }
    }
}

class SessionOfACall : public testing::Test {
protected:
    // Runs once, before the first test of the suite. It leaves one workspace and two threads:
    // 01JHOME with a home project and 01JPLAIN without.
    static void SetUpTestSuite() {
        pool_ = new db::Pool(db::Pool::open(test::fresh_database_url("tool_frame"), db::main_options()));
        auto conn = pool_->acquire();
        conn->exec("insert into workspaces (id, name, root_path) values ($1, 'W', '/w/frame')",
                   {db::param(WORKSPACE)});
        conn->exec(
            "insert into agent_threads (id, project_id, home_project_id) values ('01JHOME', "
            "gen_random_uuid(), $1)",
            {db::param(HOME)});
        conn->exec("insert into agent_threads (id, project_id) values ('01JPLAIN', gen_random_uuid())");
    }
    static ToolCall call(std::optional<std::string> thread, bool with_session = true) {
        ToolCall c;
        // Without a session the thread argument is ignored and the call's session stays empty,
        // which is a different case from a session that has no thread.
        if (with_session) c.session = SessionCtx{std::move(thread), WORKSPACE};
        return c;
    }
    static ToolError failure_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const ToolFailure& failure) {
            return failure.error();
        }
        // Code 0 matches none of the expected codes, so a body that does not fail makes the
        // comparison in the test fail. Exceptions of other types are not caught and end the test.
        return ToolError{0, "no failure"};
    }

    static constexpr const char* WORKSPACE = "a0000000-0000-0000-0000-0000000000f1";
    static constexpr const char* HOME = "b0000000-0000-0000-0000-0000000000f1";
    static db::Pool* pool_;
};
db::Pool* SessionOfACall::pool_ = nullptr;

TEST_F(SessionOfACall, TheScopeAndTheHomeProjectComeFromTheThread) {
    const PelkoTools tools{nullptr, *pool_};
    EXPECT_EQ(session_scope(tools, call("01JHOME")).home_project_id, HOME);
    EXPECT_EQ(session_scope(tools, call("01JHOME")).kind, "project");
    EXPECT_EQ(session_scope(tools, call("01JPLAIN")).kind, "person");
    EXPECT_EQ(session_scope(tools, call(std::nullopt)).kind, "person");
    // A session without a thread is a person's, but a thread id that has no row is a failure of
    // the system and must not quietly fall back to a person's scope.
    EXPECT_EQ(failure_of([&] { session_scope(tools, call("01JGONE")); }).code, INTERNAL_ERROR);
    EXPECT_EQ(failure_of([&] { session_scope(tools, call("x", false)); }).message, "missing session context");

    // Blanks alone count as nothing given, so the thread's home project is used. On the next line
    // the given id is trimmed and works without a thread.
    EXPECT_EQ(resolve_home_project(tools, call("01JHOME"), "   "), HOME);
    EXPECT_EQ(resolve_home_project(tools, call(std::nullopt), std::string(" ") + HOME + " "), HOME);
    // A text that is given but unreadable is refused even though the thread has a home project to
    // fall back on. The other two rows keep apart a session without a thread and a thread without
    // a home project.
    const struct {
        std::optional<std::string> thread;
        std::string given;
        int code;
        std::string message;
    } refusals[] = {
        {"01JHOME", " nope ", INVALID_PARAMS, "invalid uuid for homeProjectId:  nope "},
        {std::nullopt, "", INVALID_PARAMS, "no homeProjectId given, and this is not a project session"},
        {"01JPLAIN", "", INVALID_PARAMS,
         "no homeProjectId given, and this session has no Home project (only available in a project "
         "session)"},
    };
    for (const auto& r : refusals) {
        const ToolError error = failure_of([&] { resolve_home_project(tools, call(r.thread), r.given); });
        EXPECT_EQ(error.code, r.code);
        EXPECT_EQ(error.message, r.message);
    }
}

TEST_F(SessionOfACall, TheOrganisationIsTheWorkspacesAndAMissingOneIsAFailureOfTheSystem) {
    const PelkoTools tools{nullptr, *pool_};
    const std::string org = "c0000000-0000-0000-0000-0000000000f1";
    pool_->acquire()->exec(
        "insert into organizations (id, workos_org_id, name) values ($1, 'org_frame', 'Org')",
        {db::param(org)});
    pool_->acquire()->exec("update workspaces set organization_id = $1 where id = $2",
                           {db::param(org), db::param(WORKSPACE)});
    EXPECT_EQ(resolve_org(tools, SessionCtx{std::nullopt, WORKSPACE}), org);
    // HOME is known only as a project id and has no row in workspaces, so the lookup finds
    // nothing.
    const ToolError missing = failure_of([&] { resolve_org(tools, SessionCtx{std::nullopt, HOME}); });
    EXPECT_EQ(missing.code, INTERNAL_ERROR);
    EXPECT_EQ(missing.message, std::string("workspace not found: ") + HOME);
}

// A value the database cannot take is told by the argument that held it, with the code the
// failure always had; a NUL of the body's own is no argument's fault.
TEST_F(SessionOfACall, AValueTheDatabaseCannotTakeIsNamedByTheArgumentThatHeldIt) {
    const PelkoTools tools{nullptr, *pool_};
    // The primary key matters: its index limits how long a key can be, and without it the long key
    // below would simply be stored.
    pool_->acquire()->exec("create table tool_keyed (key text primary key)");
    const ToolHandler store = blocking_tool([](const PelkoTools& t, const ToolCall& call) {
        std::string key = call.arguments.at("key").get<std::string>();
        // Puts the NUL in after the arguments were read, so no argument holds it. The length 4 is
        // needed because a plain literal would end at the NUL.
        if (key == "own") key = std::string("own\0", 4);
        t.pool.acquire()->exec("insert into tool_keyed (key) values ($1)", {db::param(key)});
        return json::OrderedJson(nullptr);
    });
    // The helper `run` passes default tools, and this body needs the real pool, so the wait for
    // the callback is repeated here.
    const auto stored = [&](json::Json arguments) {
        std::promise<ToolOutcome> outcome;
        store(tools, ToolCall{std::nullopt, std::move(arguments)},
              [&](ToolOutcome value) { outcome.set_value(std::move(value)); });
        return shown(outcome.get_future().get());
    };
    // Letters in no order, which the database cannot compress below the size of an index row.
    std::string long_key;
    // A fixed seed gives the same key on each run, and unsigned overflow wraps, so the arithmetic
    // is well defined. The letter comes from the upper bits, as the low bits of such a generator
    // repeat quickly: 53 >> 16 is 0, which gives 'a', and the next seed, 2651745482, gives 40462 %
    // 26 = 6, which is 'g'.
    for (unsigned seed = 53; long_key.size() < 20000; seed = seed * 1103515245 + 12345)
        long_key.push_back(static_cast<char>('a' + (seed >> 16) % 26));
    EXPECT_EQ(stored({{"key", std::string("a\0b", 3)}}),
              "-32602 argument `key` holds a NUL character, which the database cannot take");
    EXPECT_EQ(stored({{"key", long_key}}),
              "-32603 argument `key` is too long for the database (20000 bytes)");
    EXPECT_EQ(stored({{"key", "own"}}), "-32602 query parameter $1 contains a NUL byte");
    // An ordinary key is still stored after the three failures, so they left the pool usable.
    EXPECT_EQ(stored({{"key", "k"}}), "ok null");
}

TEST(ToolBodies, ABlockingBodyAnswersItsValueOrItsMappedFailure) {
    const ToolHandler fine = blocking_tool([](const PelkoTools&, const ToolCall&) {
        return json::OrderedJson{{"a", 1}};
    });
    EXPECT_EQ(shown(run(fine, json::Json::object())), R"(ok {"a":1})");
    // The return type is written out because `return nullptr` would otherwise make the body return
    // a null pointer type; the body further down, which only throws, would return void.
    const ToolHandler refused =
        blocking_tool([](const PelkoTools&, const ToolCall& call) -> json::OrderedJson {
            require_session(call);
            return nullptr;
        });
    // `run` was given no session, so require_session throws, and its failure keeps its own code
    // -32603, while the plain Error below becomes -32602.
    EXPECT_EQ(shown(run(refused, json::Json::object())), "-32603 missing session context");
    const ToolHandler invalid = blocking_tool(
        [](const PelkoTools&, const ToolCall&) -> json::OrderedJson { throw Error("no such task"); });
    EXPECT_EQ(shown(run(invalid, json::Json::object())), "-32602 no such task");
}

}  // namespace
}  // namespace pelko::mcp_native
