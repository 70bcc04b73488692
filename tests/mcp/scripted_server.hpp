#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"
#include "support/files.hpp"

// A tool server whose every answer is a message text of the test's own, sent byte for byte as
// written (bytes that are not UTF-8, syntax errors, any depth or size), over standard input and
// output or over HTTP, so that one table of answers goes through each transport.
namespace pelko::test {

// Stands for the request's id in an answer's text.
inline constexpr std::string_view ID_SLOT = "@@id@@";

// The whole answer to "initialize" and the whole answer to every other request.
struct ScriptedAnswers {
    std::string handshake = R"({"jsonrpc":"2.0","id":@@id@@,"result":{"protocolVersion":"2025-06-18",)"
                            R"("capabilities":{},"serverInfo":{"name":"s","version":"1"}}})";
    std::string listing;
};

// An answer whose `result` is the raw JSON text `result`.
inline std::string answer_with_result(std::string_view result) {
    return std::string(R"({"jsonrpc":"2.0","id":@@id@@,"result":)") + std::string(result) + "}";
}

inline std::string with_id(std::string text, std::string_view id) {
    if (const std::size_t at = text.find(ID_SLOT); at != std::string::npos)
        text.replace(at, ID_SLOT.size(), id);
    return text;
}

// The command and arguments of a server over standard input and output that gives `answers`,
// written with its answers into `folder`.
struct ScriptedCommand {
    std::string command;
    std::vector<std::string> args;
};

inline ScriptedCommand scripted_stdio(const std::filesystem::path& folder, const ScriptedAnswers& answers) {
    write_file(folder / "handshake.txt", answers.handshake);
    write_file(folder / "listing.txt", answers.listing);
    write_file(folder / "server.py", R"(import json, sys
handshake, listing = sys.argv[1], sys.argv[2]
for line in sys.stdin.buffer:
    message = json.loads(line)
    if "id" not in message:
        continue
    with open(handshake if message["method"] == "initialize" else listing, "rb") as f:
        text = f.read().replace(b"@@id@@", str(message["id"]).encode(), 1)
    sys.stdout.buffer.write(text + b"\n")
    sys.stdout.buffer.flush()
)");
    return {"/usr/bin/python3",
            {(folder / "server.py").string(), (folder / "handshake.txt").string(),
             (folder / "listing.txt").string()}};
}

// How a scripted server over HTTP sends its answers.
enum class Framing { JsonBody, EventStream };

// Serves `answers` on /mcp of `http`; notifications get 202.
inline void serve_scripted(FakeHttp& http, ScriptedAnswers answers, Framing framing = Framing::JsonBody) {
    http.on("POST", "/mcp", [answers = std::move(answers), framing](const RecordedRequest& request) {
        const nlohmann::json message = nlohmann::json::parse(request.body);
        if (!message.contains("id")) return FakeResponse::json(202, "");
        std::string text = with_id(message["method"] == "initialize" ? answers.handshake : answers.listing,
                                   message["id"].dump());
        if (framing == Framing::JsonBody) return FakeResponse::json(200, std::move(text));
        FakeResponse stream;
        stream.content_type = "text/event-stream";
        stream.body = "event: message\ndata: " + text + "\n\n";
        return stream;
    });
}

}  // namespace pelko::test
