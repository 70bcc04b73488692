#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostile_requests.hpp"
#include "support/ipc_connection.hpp"
#include "support/program.hpp"
#include "util/unicode.hpp"

// The program's instance socket, sent what no front end sends, on one connection: each line is
// answered alone, under its id, and the connection and the program go on serving.
namespace pelko {
namespace {

using Json = nlohmann::json;

struct Answer {
    Json id;
    bool ok = false;
    Json value;
};

// The two answers to a request and the good one sent right after it, told apart by the good one's
// id; what went wrong otherwise.
std::string read_both(test::IpcConnection& connection, const Json& good_id, Answer& answer) {
    bool good_seen = false;
    bool answer_seen = false;
    while (!good_seen || !answer_seen) {
        const std::optional<std::string> line = connection.line();
        if (!line) return "no answer came (the connection ended or the time ran out)";
        if (!unicode::is_valid_utf8(*line)) return "an answer that is not UTF-8";
        Json message;
        try {
            message = Json::parse(*line);
        } catch (const std::exception& e) {
            return std::string("an answer that is not JSON: ") + e.what();
        }
        if (message.contains("event")) continue;
        const Answer heard{message["id"], message.value("ok", false),
                           message.value("ok", false) ? message["value"] : message["error"]};
        if (heard.id == good_id && !good_seen) {
            if (!heard.ok) return "the good request was refused: " + heard.value.dump();
            good_seen = true;
        } else if (!answer_seen) {
            answer = heard;
            answer_seen = true;
        } else {
            return "a third answer: " + line->substr(0, 300);
        }
    }
    return "";
}

TEST(IpcRoutesProgram, EveryHostileLineIsAnsweredAloneAndTheConnectionAndProgramGoOn) {
    test::Program program;
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::IpcConnection connection(program.socket_path());
    ASSERT_TRUE(connection.connected());
    int good = 0;
    auto send_then_good = [&](const std::string& line) {
        const Json good_id = "good-" + std::to_string(++good);
        const std::string good_line =
            Json{{"id", good_id}, {"cmd", "greet"}, {"args", {{"name", "again"}}}}.dump();
        EXPECT_TRUE(connection.send(line + "\n" + good_line + "\n"));
        return good_id;
    };

    for (const test::HostileRequest& c : test::hostile_requests("greet", "name")) {
        SCOPED_TRACE(c.name);
        const Json good_id = send_then_good(c.line);
        Answer answer;
        const std::string fault = read_both(connection, good_id, answer);
        ASSERT_EQ(fault, "") << program.err().substr(0, 4000);
        EXPECT_EQ(test::answer_fault(c, answer.id, answer.ok, answer.value), "");
    }

    // Arguments of the wrong type, for a sample of the program's commands.
    struct Call {
        const char* command;
        Json args;
    };
    const Call calls[] = {
        {"set_do_not_disturb", {{"enabled", "yes"}}},
        {"set_do_not_disturb", {{"enabled", nullptr}}},
        {"greet", {{"name", {{"first", "a"}}}}},
        {"dictation_set_settings", {{"patch", "x"}}},
        {"dictation_set_settings", {{"patch", Json::array({1})}}},
        {"calendar_update_calendar", {{"id", 1}, {"patch", "x"}}},
        {"email_delete_view", {{"id", Json::object()}}},
        {"email_outbox_discard", {{"id", Json::array()}}},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        const test::HostileRequest expected{c.command, "", 77, true};
        const Json good_id = send_then_good(Json{{"id", 77}, {"cmd", c.command}, {"args", c.args}}.dump());
        Answer answer;
        ASSERT_EQ(read_both(connection, good_id, answer), "") << program.err().substr(0, 4000);
        EXPECT_EQ(test::answer_fault(expected, answer.id, answer.ok, answer.value), "");
    }

    // An answer as large as the largest request is written whole, and the next is served after it.
    {
        const std::string name(50 * 1000 * 1000, 'x');
        const Json good_id =
            send_then_good(Json{{"id", "large"}, {"cmd", "greet"}, {"args", {{"name", name}}}}.dump());
        Answer answer;
        ASSERT_EQ(read_both(connection, good_id, answer), "") << program.err().substr(0, 4000);
        EXPECT_EQ(answer.id, "large");
        EXPECT_TRUE(answer.ok);
        EXPECT_TRUE(answer.value == "Hello, " + name + "! You've been greeted from the Tavlin back end.");
    }

    EXPECT_TRUE(program.running());
    const test::IpcAnswer again = program.ipc("greet", {{"name", "second"}});
    EXPECT_TRUE(again.ok) << again.value;
    EXPECT_EQ(program.err().find("terminate called"), std::string::npos) << program.err().substr(0, 4000);
}

}  // namespace
}  // namespace pelko
