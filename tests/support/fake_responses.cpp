/*
 * Turns each POST of "/v1/responses" into one scripted answer, written as server-sent event
 * strings and handed to the fake HTTP server as chunks. The handler registered in the constructor
 * parses and keeps the body and picks the answer under a mutex, then builds the events outside it.
 * The script, the place in it and the kept bodies live in a State that the handler and the object
 * share, so a test can set a script or read the requests while the server answers. A new script
 * starts from its first answer, while the kept requests and the numbering of responses go on.
 */
#include "support/fake_responses.hpp"

namespace pelko::test {

// `next` counts the answers taken from the current script and may run past its end; `answered`
// only numbers the response ids, so a new script does not make them repeat.
struct FakeResponses::State {
    mutable std::mutex mutex;
    std::vector<ScriptedResponse> script;
    std::size_t next = 0;
    std::vector<json::Json> requests;
    int answered = 0;
};

namespace {

// dump() without an indent gives one line and escapes newlines inside strings, so the blank line
// added here is the only end of an event a client can see.
std::string event(const json::Json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// The namespace the request lists `tool` under, if any.
std::optional<std::string> namespace_of(const json::Json& request, const std::string& tool) {
    // A request without "tools" gives an empty array, and a tool listed outside a namespace entry
    // is passed over; both end in nullopt.
    for (const json::Json& entry : request.value("tools", json::Json::array())) {
        if (entry.value("type", "") != "namespace") continue;
        for (const json::Json& inner : entry.value("tools", json::Json::array())) {
            if (inner.value("name", "") == tool) return entry.value("name", "");
        }
    }
    return std::nullopt;
}

// An assistant message: in progress without content, done with its whole text.
json::Json message_item(const std::string& id, const std::optional<std::string>& text) {
    json::Json item = {
        {"type", "message"}, {"id", id}, {"role", "assistant"}, {"content", json::Json::array()}};
    // Whether there is a text decides, not its length: an empty string still gives a completed
    // item with one empty part.
    item["status"] = text ? "completed" : "in_progress";
    if (text)
        item["content"].push_back(
            {{"type", "output_text"}, {"text", *text}, {"annotations", json::Json::array()}});
    return item;
}

// The events of one answer, up to (not including) response.completed.
std::vector<std::string> output_events(const ScriptedResponse& answer, const json::Json& request,
                                       const std::string& prefix) {
    std::vector<std::string> events;
    int index = 0;
    for (const ResponseOutput& output : answer.output) {
        // The place in the answer is both the output_index and the end of the id: the second
        // output of "resp_1" is "resp_1_1" with index 1.
        const std::string id = prefix + "_" + std::to_string(index);
        if (output.kind == ResponseOutput::Kind::Text) {
            events.push_back(event({{"type", "response.output_item.added"},
                                    {"output_index", index},
                                    {"item", message_item(id, std::nullopt)}}));
            // The deltas are joined as they are sent, because the done item repeats the whole
            // text: "Hel" and "lo" end in an item with "Hello".
            std::string text;
            for (const std::string& delta : output.deltas) {
                text += delta;
                events.push_back(event({{"type", "response.output_text.delta"},
                                        {"item_id", id},
                                        {"output_index", index},
                                        {"content_index", 0},
                                        {"delta", delta}}));
            }
            events.push_back(event({{"type", "response.output_item.done"},
                                    {"output_index", index},
                                    {"item", message_item(id, text)}}));
        } else {
            // A call is not streamed in pieces: the added and the done event carry the same
            // finished item. `arguments` goes in as a string holding JSON, not as an object. The
            // first output of "resp_1" gets the call_id "call_resp_1_0".
            json::Json item = {{"type", "function_call"},       {"id", id},
                               {"call_id", "call_" + id},       {"name", output.tool},
                               {"arguments", output.arguments}, {"status", "completed"}};
            // A tool found in no namespace leaves the member out altogether instead of setting it
            // to null.
            if (auto space = namespace_of(request, output.tool)) item["namespace"] = *space;
            events.push_back(
                event({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}}));
            events.push_back(
                event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}));
        }
        ++index;
    }
    return events;
}

// Cached tokens are a part of the input tokens and are not added again: 100 input, 40 of them
// cached, and 5 output give a total of 105.
std::string completed_event(const std::string& id, const ResponseUsage& usage) {
    return event({{"type", "response.completed"},
                  {"response",
                   {{"id", id},
                    {"status", "completed"},
                    {"usage",
                     {{"input_tokens", usage.input_tokens},
                      {"input_tokens_details", {{"cached_tokens", usage.cached_tokens}}},
                      {"output_tokens", usage.output_tokens},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", usage.input_tokens + usage.output_tokens}}}}}});
}

}  // namespace

// The handler captures the shared state and not `this`, so it holds what it needs by itself.
FakeResponses::FakeResponses() : state_(std::make_shared<State>()) {
    http_.on("POST", "/v1/responses", [state = state_](const RecordedRequest& request) {
        // With exceptions turned off, a body that is not JSON becomes a discarded value; it is
        // kept like the others, so requests() still has one entry per POST.
        json::Json body = json::Json::parse(request.body, nullptr, false);
        ScriptedResponse answer;
        std::string id;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(body);
            if (!state->script.empty()) {
                // The index stops at the last answer: a script of two serves 0, 1, 1, 1. With no
                // script the answer stays empty, and the client gets response.created and
                // response.completed with zero usage.
                answer = state->script[std::min(state->next, state->script.size() - 1)];
                ++state->next;
            }
            // Counted under the lock, so requests answered at the same time get different ids; the
            // first is "resp_1".
            id = "resp_" + std::to_string(++state->answered);
        }
        // From here on only local copies are used, so the lock is no longer needed.
        std::vector<std::string> chunks = {
            event({{"type", "response.created"}, {"response", {{"id", id}, {"status", "in_progress"}}}})};
        for (std::string& chunk : output_events(answer, body, id)) chunks.push_back(std::move(chunk));

        FakeResponse response;
        response.content_type = "text/event-stream";
        if (!answer.endless_delta) {
            chunks.push_back(completed_event(id, answer.usage));
            response.chunks = std::move(chunks);
            return response;
        }
        // A reply that goes on until the client stops reading it.
        const std::string item_id = id + "_endless";
        // The endless reply takes the index after the scripted items: with two outputs, at 0 and
        // 1, it is 2.
        chunks.push_back(event({{"type", "response.output_item.added"},
                                {"output_index", answer.output.size()},
                                {"item", message_item(item_id, std::nullopt)}}));
        // Copies of the stream function share the prepared events through this pointer; the
        // position `at` belongs to each copy.
        auto queue = std::make_shared<std::vector<std::string>>(std::move(chunks));
        const json::Json delta = {{"type", "response.output_text.delta"},
                                  {"item_id", item_id},
                                  {"output_index", answer.output.size()},
                                  {"content_index", 0},
                                  {"delta", *answer.endless_delta}};
        response.chunk_delay = answer.endless_every;
        // Gives the prepared events once, in order, then the same delta on every further call. It
        // never returns an empty optional, so the stream has no end of its own.
        response.stream = [queue, at = std::size_t{0}, delta]() mutable -> std::optional<std::string> {
            if (at < queue->size()) return (*queue)[at++];
            return event(delta);
        };
        return response;
    });
}

FakeResponses::~FakeResponses() { stop(); }

void FakeResponses::script(std::vector<ScriptedResponse> responses) {
    std::lock_guard lock(state_->mutex);
    // Both change under one lock. If `next` kept its value, a script of two set after three
    // requests would begin with its last answer.
    state_->script = std::move(responses);
    state_->next = 0;
}

std::string FakeResponses::base_url() const { return http_.base_url() + "/v1"; }

// The copy is made under the lock, so requests that arrive later do not change what the caller
// holds.
std::vector<json::Json> FakeResponses::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// The inner quotes are part of each value and make it a string literal for Codex. env_key holds
// the name of the variable that carries the key, not the key itself.
std::vector<std::string> FakeResponses::codex_overrides() const {
    return {
        "model_provider=\"fake\"",
        "model_providers.fake.name=\"fake\"",
        "model_providers.fake.base_url=\"" + base_url() + "\"",
        "model_providers.fake.wire_api=\"responses\"",
        std::string("model_providers.fake.env_key=\"") + KEY_VARIABLE + "\"",
    };
}

void FakeResponses::stop() { http_.stop(); }

// Keeps the order of the input. A body that did not parse is not an object and gives an empty
// list.
std::vector<std::string> function_outputs(const json::Json& request) {
    std::vector<std::string> outputs;
    if (!request.is_object()) return outputs;
    for (const json::Json& item : request.value("input", json::Json::array())) {
        if (item.value("type", "") != "function_call_output") continue;
        // A string is taken as it is, anything else as its JSON text. An item without "output"
        // gives "null", so there is still one entry per function_call_output item.
        const json::Json& output = item.contains("output") ? item["output"] : json::Json();
        outputs.push_back(output.is_string() ? output.get<std::string>() : output.dump());
    }
    return outputs;
}

}  // namespace pelko::test
