#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/unicode.hpp"

// Request lines no front end sends, for the tables of every listener of the request envelope
// {"id":…,"cmd":"…","args":{…}} (the instance socket, the window's bridge): texts that are not JSON
// or that a reader may take or refuse (in the manner of JSONTestSuite's n_ and i_ files, written
// here), bytes that are not UTF-8 at several places, syntax errors at a multi-byte character,
// nesting 300 and 100,000 levels deep, a 50 MB line, and a wrong type for every member of the
// envelope. Each is built around one command that takes one required text argument.
namespace pelko::test {

struct HostileRequest {
    std::string name;
    std::string line;
    // The id its answer carries: null where the id cannot be read, or where there is none.
    nlohmann::json id;
    // Whether the request is refused (ok false); the few a reader takes are answered as calls, and
    // where a reader may do either (JSONTestSuite's i_ texts) there is no expectation.
    std::optional<bool> refused = true;
};

inline std::vector<HostileRequest> hostile_requests(const std::string& command, const std::string& argument) {
    using Json = nlohmann::json;
    int next_id = 1000;
    // `middle` stands between the id and the end of a request of `command`.
    auto request = [&](const std::string& middle) {
        return R"({"id":)" + std::to_string(next_id) + middle + "}";
    };
    const std::string call = R"(,"cmd":")" + command + R"(")";
    const std::string good_args = R"(,"args":{")" + argument + R"(":"a"})";
    std::vector<HostileRequest> cases;
    auto add = [&](std::string name, std::string line, bool with_id, std::optional<bool> refused = true) {
        cases.push_back({std::move(name), std::move(line), with_id ? Json(next_id) : Json(nullptr), refused});
        ++next_id;
    };

    // Not JSON, or not one object.
    for (const char* text :
         {"[",       "{",         "]",        "{\"a\":}",      "{\"a\" 1}", "[1,]",     "{\"a\":1,}",
          "01",      "-",         "1e",       "tru",           "nul",       "[1 true]", "{'a':1}",
          "{}{}",    "{}x",       "[1]",      "123",           "\"abc\"",   "null",     "{}",
          "\"\\x\"", "\"\\u00\"", "[\"\t\"]", "{\"a\":1}/**/", "\x7f",      "{\"id\":"}) {
        add(std::string("not a request: ") + text, text, false);
    }
    add("a byte order mark before an object", "\xEF\xBB\xBF" + request(call + good_args), false,
        std::nullopt);
    add("UTF-16LE with a byte order mark", std::string("\xFF\xFE{\0}\0", 6), false);
    add("a lone surrogate escape in the argument",
        request(call + R"(,"args":{")" + argument + R"(":"\uD800"})"), true, std::nullopt);
    add("a NUL in the middle of the line", request(call + std::string(",\0", 2) + good_args.substr(1)), true);

    // Bytes that are not UTF-8: before the id, in a name, in the command, in the argument, after it.
    for (const char* bad : {"\xFA", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF\xFE"}) {
        const std::string b = bad;
        add("not UTF-8 before the id",
            "{" + b + R"("id":)" + std::to_string(next_id) + call + good_args + "}", false);
        add("not UTF-8 in a member name",
            request(call + R"(,"ar)" + b + R"(gs":{")" + argument + R"(":"a"})"), true);
        add("not UTF-8 in the command", request(R"(,"cmd":")" + command + b + R"(")" + good_args), true);
        add("not UTF-8 in the argument", request(call + R"(,"args":{")" + argument + R"(":"a)" + b + R"("})"),
            true);
        add("not UTF-8 after the request", request(call + good_args) + b, true);
    }

    // Syntax errors at a multi-byte character, where a cut excerpt would end inside it.
    add("é where a value belongs", request(call + R"(,"args":é)"), true);
    add("é after the arguments", request(call + good_args + "é"), true);
    add("an emoji between members", request(call + "\xF0\x9F\x98\x80" + good_args), true);
    add("a Chinese character after a text", request(call + R"(,"args":{")" + argument + R"(":"a"中})"), true);

    // Nesting past any bound, in the argument and at the top.
    for (std::size_t depth : {std::size_t{300}, std::size_t{100'000}}) {
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        add(std::to_string(depth) + " levels in the argument",
            request(call + R"(,"args":{")" + argument + R"(":)" + nested + "}"), true);
        add(std::to_string(depth) + " levels of objects in the arguments",
            request(call + R"(,"args":)" +
                    [&] {
                        std::string text;
                        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
                        return text + "1" + std::string(depth, '}');
                    }()),
            true);
        add(std::to_string(depth) + " levels at the top", nested, false);
    }

    // 50 MB lines: an argument of the wrong type, and a text that never ends.
    const std::size_t big = 50 * 1000 * 1000;
    {
        std::string numbers = "[";
        numbers.reserve(big + 2);
        while (numbers.size() < big) numbers += "0,";
        numbers.back() = ']';
        add("a 50 MB argument of the wrong type",
            request(call + R"(,"args":{")" + argument + R"(":)" + numbers + "}"), true);
    }
    add("a 50 MB text that never ends",
        R"({"id":)" + std::to_string(next_id) + call + R"(,"args":{")" + argument + R"(":")" +
            std::string(big, 'x'),
        true);

    // A wrong type for every member of the envelope. An id is echoed as it came, whatever its type,
    // but a number no integer holds could only come back as another number.
    for (const char* id : {"true", "[1]", "{\"a\":1}", "\"\"", "null", "-1"}) {
        const std::string line = std::string(R"({"id":)") + id + call + good_args + "}";
        cases.push_back({std::string("the id ") + id, line, Json::parse(id), false});
    }
    add("an id that is no integer", std::string(R"({"id":1.5)") + call + good_args + "}", false);
    for (const char* cmd : {"1", "null", "[\"x\"]", "{\"a\":1}", "true"}) {
        add(std::string("the command ") + cmd, request(std::string(R"(,"cmd":)") + cmd + good_args), true);
    }
    add("no command", request(good_args), true);
    add("an empty command", request(R"(,"cmd":"")" + good_args), true);
    add("a command holding a NUL", request(R"(,"cmd":")" + command + R"(\u0000")" + good_args), true);
    for (const char* args : {"\"x\"", "1", "[\"a\"]", "true", "null", "{}"}) {
        add(std::string("the arguments ") + args, request(call + R"(,"args":)" + args), true);
    }
    for (const char* value : {"1", "null", "[\"a\"]", "{}", "true", "\"a\\u0000b\""}) {
        add(std::string("the argument ") + value,
            request(call + R"(,"args":{")" + argument + R"(":)" + value + "}"), true);
    }
    for (const char* bytes : {"1", "null", "[]", "{}"}) {
        add(std::string("the byte body ") + bytes, request(call + R"(,"bytes":)" + bytes), true);
    }
    // A byte body where the command takes arguments: refused by the argument's reader.
    add("a byte body that is not Base64", request(call + R"(,"bytes":"!!!","headers":{})"), true);
    for (const char* headers : {"\"x\"", "[1]", "{\"a\":1}"}) {
        add(std::string("the headers ") + headers, request(call + R"(,"bytes":"aGk=","headers":)" + headers),
            true);
    }
    // The members the socket reads before a command are taken as it reads them, and the call
    // answered; elsewhere the call goes on to its command.
    for (const char* member : {R"("subscribe":"yes")", R"("subscribe":[true])", R"("launch":"x")",
                               R"("launch":{"args":"x","cwd":1})", R"("launch":{"args":[1,null,{}]})"}) {
        add(std::string("the member ") + member, request(call + good_args + "," + member), true, false);
    }
    return cases;
}

// What is wrong with the answer to a hostile request, or "" when nothing is: it must carry the
// request's id and outcome, and a refusal a short text of valid UTF-8.
inline std::string answer_fault(const HostileRequest& request, const nlohmann::json& id, bool ok,
                                const nlohmann::json& value) {
    if (request.refused && id != request.id)
        return "answered under " + id.dump() + ", not " + request.id.dump();
    if (request.refused && ok == *request.refused)
        return std::string(ok ? "taken" : "refused") + ": " + value.dump().substr(0, 300);
    if (ok) return "";
    if (!value.is_string()) return "a refusal that is no text: " + value.dump().substr(0, 300);
    const std::string& text = value.get_ref<const std::string&>();
    if (!unicode::is_valid_utf8(text)) return "a refusal that is not UTF-8";
    if (text.size() > 64 * 1024) return "a refusal of " + std::to_string(text.size()) + " bytes";
    return "";
}

}  // namespace pelko::test
