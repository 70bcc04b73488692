#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "util/json.hpp"

// A fake of a model vendor's Responses API on 127.0.0.1: each POST of "/v1/responses" gets the
// next scripted answer as the API's server-sent events (response.created, the output items with
// their text deltas, response.completed with the usage), and every request body is kept.
namespace pelko::test {

// One output item of a scripted answer.
struct ResponseOutput {
    enum class Kind { Text, FunctionCall };
    Kind kind = Kind::Text;
    // Text: the reply, streamed as one delta per entry.
    std::vector<std::string> deltas;
    // FunctionCall: the tool's name as the model sees it. A tool the request lists inside a
    // namespace (Codex groups each tool server's tools under "mcp__<server>") is called with
    // that namespace.
    std::string tool;
    std::string arguments = "{}";

    static ResponseOutput text(std::vector<std::string> deltas) {
        return ResponseOutput{Kind::Text, std::move(deltas), {}, {}};
    }
    static ResponseOutput call(std::string tool, std::string arguments = "{}") {
        return ResponseOutput{Kind::FunctionCall, {}, std::move(tool), std::move(arguments)};
    }
};

struct ResponseUsage {
    std::int64_t input_tokens = 0;
    std::int64_t cached_tokens = 0;
    std::int64_t output_tokens = 0;
};

struct ScriptedResponse {
    std::vector<ResponseOutput> output;
    ResponseUsage usage;
    // When set, the answer never completes: after the output it streams this delta of one more
    // reply every `endless_every`, until the client goes away or the fake stops.
    std::optional<std::string> endless_delta;
    std::chrono::milliseconds endless_every{200};
};

class FakeResponses {
public:
    FakeResponses();
    ~FakeResponses();
    FakeResponses(const FakeResponses&) = delete;
    FakeResponses& operator=(const FakeResponses&) = delete;

    // The answers to successive requests, in order; the last one repeats.
    void script(std::vector<ScriptedResponse> responses);

    // "http://127.0.0.1:<port>/v1".
    std::string base_url() const;
    // The request bodies received so far, parsed, in arrival order.
    std::vector<json::Json> requests() const;

    // The variable that carries the dummy API key to the engine.
    static constexpr const char* KEY_VARIABLE = "PELKO_FAKE_RESPONSES_KEY";
    // The "key=value" overrides that make Codex use this server as its model provider "fake".
    std::vector<std::string> codex_overrides() const;

    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    FakeHttp http_;
};

// The text of every "function_call_output" item in a request's input.
std::vector<std::string> function_outputs(const json::Json& request);

}  // namespace pelko::test
