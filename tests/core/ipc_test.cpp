#include "core/ipc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/runtime.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;

// Runs the dispatcher the way a transport does and waits for the one answer.
ipc::Answer call(ipc::Dispatcher& dispatcher, std::string command, ipc::Payload payload) {
    std::promise<ipc::Answer> answered;
    auto answer = answered.get_future();
    ipc::Invocation invocation;
    invocation.command = std::move(command);
    invocation.payload = std::move(payload);
    invocation.respond = [&answered](ipc::Answer value) { answered.set_value(std::move(value)); };
    dispatcher.dispatch_or_reject(std::move(invocation));
    return answer.get();
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto registry = std::make_shared<ipc::Registry>();
        // Real command names, so registration passes the vocabulary check; the handlers
        // are the test's own.
        registry->add("greet", ipc::Mode::Main,
                      [](ipc::Call& call) { return Json(call.arg<std::string>("name")); });
        registry->add("set_do_not_disturb", ipc::Mode::Main,
                      [](ipc::Call& call) { return Json(call.arg<bool>("enabled")); });
        registry->add("publication_status", ipc::Mode::Async, [](ipc::Call& call) {
            auto project = call.arg<std::string>("projectId");
            auto kind = call.arg<std::string>("kind");
            auto source = call.arg<std::string>("sourcePath");
            return Json({project, kind, source});
        });
        registry->add("publication_agent_result", ipc::Mode::Async, [](ipc::Call& call) {
            bool ok = call.arg<bool>("ok");
            auto url = call.opt_arg<std::string>("url");
            return Json({{"ok", ok}, {"url", url ? Json(*url) : Json(nullptr)}});
        });
        registry->add("mica_applied", ipc::Mode::Main, [](ipc::Call&) { return Json(false); });
        registry->add("switch_organization", ipc::Mode::Async,
                      [](ipc::Call&) -> Json { throw Error("outer failure", {"inner cause"}); });
        registry->add("dictation_delete_model", ipc::Mode::Async, [](ipc::Call& call) -> Json {
            throw Error("Unknown dictation model '" + call.arg<std::string>("modelId") + "'");
        });
        // A file's contents may hold a NUL, which the handler puts in its message.
        registry->add("write_doc_raw", ipc::Mode::Async, [](ipc::Call& call) -> Json {
            throw Error("cannot save '" + call.arg<std::string>("content") + "'");
        });
        dispatcher_ = std::make_unique<ipc::Dispatcher>(app_, registry);
    }

    App app_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, ArgumentFailuresUseTheDocumentedTexts) {
    struct Case {
        const char* command;
        ipc::Payload payload;
        bool ok;
        Json expected;
    };
    ipc::Bytes bytes{"raw", {{"content-type", "application/octet-stream"}}};
    const Case cases[] = {
        {"set_do_not_disturb", Json::object(), false,
         "invalid args `enabled` for command `set_do_not_disturb`: command set_do_not_disturb missing "
         "required key "
         "enabled"},
        {"greet", Json{{"name", nullptr}}, false,
         "invalid args `name` for command `greet`: invalid type: null, expected a string"},
        {"set_do_not_disturb", Json{{"enabled", "yes"}}, false,
         "invalid args `enabled` for command `set_do_not_disturb`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"set_do_not_disturb", Json{{"enabled", 1}}, false,
         "invalid args `enabled` for command `set_do_not_disturb`: invalid type: integer `1`, expected a "
         "boolean"},
        // An array is no object: every required key is missing.
        {"greet", Json::array({"x"}), false,
         "invalid args `name` for command `greet`: command greet missing required key name"},
        // Keys are matched exactly.
        {"greet", Json{{"Name", "x"}}, false,
         "invalid args `name` for command `greet`: command greet missing required key name"},
        {"greet", Json{{"name", "Ada"}, {"extra", 1}}, true, "Ada"},
        {"greet", Json{{"name", ""}}, true, ""},
        {"publication_agent_result", Json{{"ok", true}, {"url", nullptr}}, true,
         Json{{"ok", true}, {"url", nullptr}}},
        {"publication_agent_result", Json{{"ok", true}}, true, Json{{"ok", true}, {"url", nullptr}}},
        {"publication_agent_result", Json{{"ok", true}, {"url", 5}}, false,
         "invalid args `url` for command `publication_agent_result`: invalid type: integer `5`, expected a "
         "string"},
        {"greet", bytes, false,
         "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC "
         "call used "
         "a bytes payload"},
        // A command without parameters ignores any payload.
        {"mica_applied", bytes, true, false},
        {"mica_applied", Json::array(), true, false},
        // Only the first failing parameter is reported.
        {"publication_status", Json{{"kind", 3}}, false,
         "invalid args `projectId` for command `publication_status`: command publication_status missing "
         "required key "
         "projectId"},
        {"publication_status", Json{{"projectId", "p"}, {"kind", 3}}, false,
         "invalid args `kind` for command `publication_status`: invalid type: integer `3`, expected a "
         "string"},
        {"publication_status", Json{{"projectId", "p"}, {"kind", "doc"}, {"sourcePath", "a.md"}}, true,
         Json::array({"p", "doc", "a.md"})},
        // Only the outermost message of a handler's error crosses the boundary.
        {"switch_organization", Json::object(), false, "outer failure"},
        // A message quoting a value that holds a NUL keeps what follows the NUL, the NUL shown as
        // the replacement character every error's message puts in its place.
        {"write_doc_raw", Json{{"content", std::string("a\0b", 3)}}, false,
         "cannot save 'a\xEF\xBF\xBD"
         "b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(c.command) + " " +
            (std::holds_alternative<Json>(c.payload) ? std::get<Json>(c.payload).dump() : "<bytes>"));
        ipc::Answer answer = call(*dispatcher_, c.command, c.payload);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.expected);
    }
}

TEST_F(DispatcherTest, AnArgumentHoldingANulIsRefusedByNameBeforeItsHandlerRuns) {
    const std::string nul("a\0b", 3);
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    };
    const std::string refused = "argument `modelId` holds a NUL character, which no argument may hold";
    const Case cases[] = {
        {"dictation_delete_model", Json{{"modelId", nul}}, refused},
        {"dictation_delete_model", Json{{"modelId", {{"inner", {"x", nul}}}}}, refused},
        {"dictation_delete_model", Json{{"modelId", {{nul, 1}}}}, refused},
        // The first argument holding one is named, whichever the handler reads first.
        {"publication_status", Json{{"kind", "doc"}, {"projectId", "p"}, {"sourcePath", nul}},
         "argument `sourcePath` holds a NUL character, which no argument may hold"},
        // A member name holding a NUL names no argument that any handler reads.
        {"dictation_delete_model", Json{{"modelId", "m"}, {nul, nul}}, "Unknown dictation model 'm'"},
        // Any other command's argument is refused, even where the file-contents one is let through.
        {"greet", Json{{"name", "x"}, {"content", nul}},
         "argument `content` holds a NUL character, which no argument may hold"},
        {"mica_applied", Json::array({nul}), "<false>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const ipc::Answer answer = call(*dispatcher_, c.command, c.args);
        EXPECT_EQ(answer.ok ? "<" + answer.value.dump() + ">" : answer.value.get<std::string>(), c.answer);
    }
    // A byte body carries any byte.
    const ipc::Answer raw = call(*dispatcher_, "mica_applied", ipc::Bytes{nul, {}});
    EXPECT_TRUE(raw.ok);
}

TEST_F(DispatcherTest, UnknownNamesAreRejectedAsSent) {
    for (const char* name : {"Set_do_not_disturb", "greet ", "gree", "greetings", "", "GREET"}) {
        ipc::Answer answer = call(*dispatcher_, name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, std::string("Command ") + name + " not found");
    }
}

TEST_F(DispatcherTest, UnknownNameIsNotHandledAndNotAnswered) {
    bool answered = false;
    ipc::Invocation invocation{"nope", Json::object(), [&](ipc::Answer) { answered = true; }, std::nullopt};
    EXPECT_FALSE(dispatcher_->dispatch(std::move(invocation)));
    EXPECT_FALSE(answered);
}

// Whatever a handler throws, on the main loop or on the pool, and an answer its transport cannot
// deliver, still settle the call exactly once.
TEST(DispatcherBoundary, AnythingThrownOrUndeliverableIsTheCallsOwnAnswerGivenOnce) {
    App app;
    auto registry = std::make_shared<ipc::Registry>();
    registry->add("cloud_base_url", ipc::Mode::Main, [](ipc::Call&) -> Json { throw 42; });
    registry->add("security_posture_get", ipc::Mode::Async, [](ipc::Call&) -> Json { throw "a C string"; });
    registry->add("export_diagnostics", ipc::Mode::Main,
                  [](ipc::Call&) -> Json { throw std::out_of_range("no such row"); });
    registry->add("mica_applied", ipc::Mode::Main, [](ipc::Call&) { return Json("fine"); });
    ipc::Dispatcher dispatcher(app, registry);

    const std::string unknown_kind = "internal error: an exception of an unknown kind";
    struct Case {
        const char* command;
        ipc::Answer answer;
    };
    const Case cases[] = {
        {"cloud_base_url", ipc::Answer::failure(unknown_kind)},
        {"security_posture_get", ipc::Answer::failure(unknown_kind)},
        {"export_diagnostics", ipc::Answer::failure("no such row")},
        {"mica_applied", ipc::Answer::success("fine")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ipc::Answer answer = call(dispatcher, c.command, Json::object());
        EXPECT_EQ(answer.ok, c.answer.ok);
        EXPECT_EQ(answer.value, c.answer.value);
    }

    // The transport fails to write the first answer: the caller hears why, under its call.
    std::mutex mutex;
    std::vector<ipc::Answer> heard;
    int attempts = 0;
    std::promise<void> settled;
    ipc::Invocation invocation{"mica_applied", Json::object(),
                               [&](ipc::Answer answer) {
                                   std::lock_guard lock(mutex);
                                   if (++attempts == 1) throw std::length_error("the answer is too long");
                                   heard.push_back(std::move(answer));
                                   settled.set_value();
                               },
                               std::nullopt};
    dispatcher.dispatch_or_reject(std::move(invocation));
    settled.get_future().wait();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard[0].ok);
    EXPECT_EQ(heard[0].value, "the answer could not be delivered: internal error: the answer is too long");

    // A responder answers once: a second answer (a handler that answered, then threw) is dropped.
    int delivered = 0;
    ipc::Responder once = ipc::answer_once([&](ipc::Answer) { ++delivered; });
    once(ipc::Answer::success(1));
    once(ipc::Answer::failure("late"));
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(ipc::answer_once(nullptr));
}

TEST(RequestParsing, AnUnreadableRequestIsAnsweredUnderItsIdWhenTheIdStandsComplete) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        std::string line;
        Json id;
    };
    const Case cases[] = {
        {R"({"id":1,"cmd":"greet","args":)" + deep + "}", 1},
        {R"({"cmd":"greet","args":)" + deep + R"(,"id":"late"})", "late"},
        {R"({"id":5,"cmd":"x","cmd":"y"})", 5},
        {R"({"id":6} and more)", 6},
        // Cut off inside a later member, after brackets and quotes inside strings.
        {R"( { "cmd" : "a\"}{[" , "id" : "a b" , "args":{"name":"xxx)", "a b"},
        {R"({"\u0069d":{"n":[1]},"args":[)", Json::parse(R"({"n":[1]})")},
        // Nothing of the id can be trusted: cut inside it, a number no integer holds, nested too
        // deep, not at the top level, or no object at all.
        {R"({"id":12)", nullptr},
        {R"({"id":"ab)", nullptr},
        {R"({"id":18446744073709551616,"args":[)", nullptr},
        {R"({"id":1.5,"args":[)", nullptr},
        {R"({"id":)" + deep + "}", nullptr},
        {R"({"args":{"id":4},"x":[)", nullptr},
        {R"({"args":[)" + std::string(10, '[') + R"("id":4)", nullptr},
        {R"([{"id":1})", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        auto parsed = ipc::parse_request(c.line);
        const auto* failure = std::get_if<ipc::RequestFailure>(&parsed);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->id, c.id);
        EXPECT_EQ(failure->message.rfind("invalid request: ", 0), 0u) << failure->message;
    }
}

TEST(DispatcherModes, MainThreadCommandsAnswerBeforeDispatchReturnsAndAsyncOnesLater) {
    std::thread loop([] { runtime::run_main_loop(); });
    App app;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread::id main_id, main_handler_id, async_handler_id;

    auto registry = std::make_shared<ipc::Registry>();
    registry->add("greet", ipc::Mode::Main, [&](ipc::Call&) {
        main_handler_id = std::this_thread::get_id();
        return Json("main");
    });
    registry->add("publication_pages", ipc::Mode::Async, [&](ipc::Call&) {
        async_handler_id = std::this_thread::get_id();
        released.wait();
        return Json("async");
    });
    ipc::Dispatcher dispatcher(app, registry);

    bool main_answered_inside = false;
    bool async_answered_inside = true;
    std::promise<ipc::Answer> async_answer;
    runtime::run_on_main_blocking([&] {
        main_id = std::this_thread::get_id();
        bool answered = false;
        EXPECT_TRUE(
            dispatcher.dispatch({"greet", Json::object(), [&](ipc::Answer) { answered = true; }, {}}));
        main_answered_inside = answered;

        bool async_answered = false;
        EXPECT_TRUE(dispatcher.dispatch({"publication_pages",
                                         Json::object(),
                                         [&, flag = &async_answered](ipc::Answer a) {
                                             *flag = true;
                                             async_answer.set_value(std::move(a));
                                         },
                                         {}}));
        async_answered_inside = async_answered;
        release.set_value();
    });
    auto answer = async_answer.get_future().get();
    runtime::quit_main_loop();
    loop.join();

    EXPECT_TRUE(main_answered_inside);
    EXPECT_FALSE(async_answered_inside);
    EXPECT_EQ(main_handler_id, main_id);
    EXPECT_NE(async_handler_id, main_id);
    EXPECT_EQ(answer.value, "async");
}

TEST(DispatcherModes, AsyncCommandsRunSideBySide) {
    // Two calls of one command that wait for each other finish only if they run at once.
    App app;
    auto registry = std::make_shared<ipc::Registry>();
    std::promise<void> first_arrived, second_arrived;
    auto first = first_arrived.get_future().share();
    auto second = second_arrived.get_future().share();
    registry->add("publication_pages", ipc::Mode::Async, [&](ipc::Call& call) {
        if (call.arg<std::string>("projectId") == "a") {
            first_arrived.set_value();
            second.wait();
        } else {
            second_arrived.set_value();
            first.wait();
        }
        return Json(call.arg<std::string>("projectId"));
    });
    ipc::Dispatcher dispatcher(app, registry);
    std::promise<ipc::Answer> a, b;
    dispatcher.dispatch(
        {"publication_pages", Json{{"projectId", "a"}}, [&](ipc::Answer x) { a.set_value(x); }, {}});
    dispatcher.dispatch(
        {"publication_pages", Json{{"projectId", "b"}}, [&](ipc::Answer x) { b.set_value(x); }, {}});
    EXPECT_EQ(a.get_future().get().value, "a");
    EXPECT_EQ(b.get_future().get().value, "b");
}

// Start-up work that no answer needs waits for the first answer: a command still running is not
// one, a command's failure or an unknown name's rejection is, and later answers start nothing more.
TEST(DispatcherFirstAnswer, WorkSetAsideRunsOnceAfterTheFirstAnswerWhateverItSaid) {
    std::thread loop([] { runtime::run_main_loop(); });
    // Every task posted to the main loop before this returns has run.
    auto drain = [] { runtime::run_on_main_blocking([] {}); };
    App app;
    struct Case {
        const char* name;
        std::string first_command;
    };
    const Case cases[] = {{"an async command's answer", "publication_pages"},
                          {"an unknown name's rejection", "no_such_command"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto registry = std::make_shared<ipc::Registry>();
        registry->add("publication_pages", ipc::Mode::Async, [released](ipc::Call&) {
            released.wait();
            return Json("done");
        });
        ipc::Dispatcher dispatcher(app, registry);
        std::atomic<int> runs{0};
        std::promise<void> ran;
        dispatcher.after_first_answer([&] {
            if (++runs == 1) ran.set_value();
        });
        std::promise<ipc::Answer> answered;
        runtime::run_on_main_blocking([&] {
            dispatcher.dispatch_or_reject({c.first_command,
                                           Json::object(),
                                           [&](ipc::Answer answer) { answered.set_value(std::move(answer)); },
                                           {}});
        });
        drain();
        if (c.first_command == "publication_pages") {
            EXPECT_EQ(runs, 0) << "ran before the command answered";
        }
        release.set_value();
        answered.get_future().get();
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

        std::promise<void> second;
        runtime::run_on_main_blocking([&] {
            dispatcher.dispatch_or_reject(
                {"publication_pages", Json::object(), [&](ipc::Answer) { second.set_value(); }, {}});
        });
        second.get_future().get();
        drain();
        EXPECT_EQ(runs, 1);
        // Work set aside once the first answer was given runs at once.
        std::promise<void> late;
        dispatcher.after_first_answer([&] { late.set_value(); });
        EXPECT_EQ(late.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    runtime::quit_main_loop();
    loop.join();
}

// A value the database cannot take is answered as what was wrong with the argument that held it,
// not in the words of the database, which name a parameter by its number or an index by its size.
TEST(DispatcherRefusals, AValueTheDatabaseCannotTakeIsNamedByTheArgumentThatHeldIt) {
    db::Pool pool = db::connect(test::fresh_database_url("ipc_refusals"));
    pool.acquire()->exec("create table keyed (key text primary key, doc jsonb)");
    App app;
    auto registry = std::make_shared<ipc::Registry>();
    registry->add("publication_pages", ipc::Mode::Async, [&](ipc::Call& call) {
        std::string key = call.arg<std::string>("projectId");
        // A NUL of the handler's own is no argument's fault.
        if (key == "own") key = std::string("own\0", 4);
        pool.acquire()->exec("insert into keyed (key, doc) values ($1, $2::jsonb)",
                             {db::param(key), db::param(call.arg<Json>("doc").dump())});
        return Json(nullptr);
    });
    ipc::Dispatcher dispatcher(app, registry);
    // Letters in no order, which the database cannot compress below the size of an index row.
    std::mt19937 generator(53);
    std::string long_key;
    while (long_key.size() < 20000) long_key.push_back(static_cast<char>('a' + generator() % 26));
    const struct {
        Json args;
        std::string answer;
    } cases[] = {
        // A NUL of an argument never reaches the database: the call is refused before.
        {{{"projectId", std::string("a\0b", 3)}, {"doc", Json::object()}},
         "argument `projectId` holds a NUL character, which no argument may hold"},
        {{{"projectId", "k1"}, {"doc", {{"text", std::string("a\0b", 3)}}}},
         "argument `doc` holds a NUL character, which no argument may hold"},
        {{{"projectId", long_key}, {"doc", Json::object()}},
         "argument `projectId` is too long for the database (20000 bytes)"},
        {{{"projectId", "own"}, {"doc", Json::object()}}, "query parameter $1 contains a NUL byte"},
        {{{"projectId", "k2"}, {"doc", Json::object()}}, "<stored>"},
        // Any other failure of the database is answered as it was.
        {{{"projectId", "k2"}, {"doc", Json::object()}},
         "duplicate key value violates unique constraint \"keyed_pkey\""},
    };
    for (const auto& c : cases) {
        const ipc::Answer answer = call(dispatcher, "publication_pages", c.args);
        EXPECT_EQ(answer.ok ? "<stored>" : answer.value.get<std::string>(), c.answer);
    }
}

TEST(Registry, RefusesNamesOutsideTheVocabularyOrWithTheWrongMode) {
    ipc::Registry registry;
    auto handler = [](ipc::Call&) { return Json(nullptr); };
    EXPECT_THROW(registry.add("not_a_command", ipc::Mode::Async, handler), Error);
    EXPECT_THROW(registry.add("greet", ipc::Mode::Async, handler), Error);
    EXPECT_THROW(registry.add("publication_pages", ipc::Mode::Main, handler), Error);
    registry.add("greet", ipc::Mode::Main, handler);
    EXPECT_THROW(registry.add("greet", ipc::Mode::Main, handler), Error);
}

TEST(Call, MissingManagedStateNamesTheParameterAndCommand) {
    App app;
    ipc::Invocation invocation{"agent_defaults", Json::object(), {}, std::nullopt};
    ipc::Call call(app, invocation);
    struct Missing {};
    try {
        call.state<Missing>("manager");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("manager"), std::string::npos);
        EXPECT_NE(e.message().find("agent_defaults"), std::string::npos);
    }
}

}  // namespace
}  // namespace pelko
