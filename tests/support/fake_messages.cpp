#include "support/fake_messages.hpp"

#include <atomic>
#include <mutex>

namespace pelko::test {

namespace {

std::string sse(const std::string& name, const json::Json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// The whole event stream of a reply, up to message_stop; an endless reply stops after its start.
std::string event_stream(const MessageReply& reply, const std::string& message_id) {
    std::string out = sse("message_start", {{"type", "message_start"},
                                            {"message",
                                             {{"id", message_id},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", FAKE_MODEL},
                                              {"content", json::Json::array()},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage",
                                               {{"input_tokens", reply.input_tokens},
                                                {"output_tokens", 1},
                                                {"cache_creation_input_tokens", reply.cache_write_tokens},
                                                {"cache_read_input_tokens", reply.cache_read_tokens}}}}}});
    if (reply.endless) return out;
    bool used_tool = false;
    for (std::size_t index = 0; index < reply.blocks.size(); ++index) {
        const MessageBlock& block = reply.blocks[index];
        json::Json start;
        std::vector<json::Json> deltas;
        switch (block.kind) {
            case MessageBlock::Kind::Text:
                start = {{"type", "text"}, {"text", ""}};
                // Two pieces, so a reader that keeps only the last one shows it.
                deltas.push_back(
                    {{"type", "text_delta"}, {"text", block.text.substr(0, block.text.size() / 2)}});
                deltas.push_back(
                    {{"type", "text_delta"}, {"text", block.text.substr(block.text.size() / 2)}});
                break;
            case MessageBlock::Kind::Thinking:
                start = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
                deltas.push_back({{"type", "thinking_delta"}, {"thinking", block.text}});
                deltas.push_back({{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}});
                break;
            case MessageBlock::Kind::ToolUse: {
                used_tool = true;
                start = {{"type", "tool_use"},
                         {"id", block.tool_use_id},
                         {"name", block.tool_name},
                         {"input", json::Json::object()}};
                const std::string input = block.input.dump();
                deltas.push_back(
                    {{"type", "input_json_delta"}, {"partial_json", input.substr(0, input.size() / 2)}});
                deltas.push_back(
                    {{"type", "input_json_delta"}, {"partial_json", input.substr(input.size() / 2)}});
                break;
            }
        }
        out += sse("content_block_start",
                   {{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
        for (const json::Json& delta : deltas) {
            out += sse("content_block_delta",
                       {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
        }
        out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    }
    out += sse("message_delta",
               {{"type", "message_delta"},
                {"delta", {{"stop_reason", used_tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", reply.output_tokens}}}});
    out += sse("message_stop", {{"type", "message_stop"}});
    return out;
}

std::string block_text(const json::Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const json::Json& part : content) {
            if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
        }
    }
    return text;
}

}  // namespace

MessageBlock MessageBlock::said(std::string text) {
    return {Kind::Text, std::move(text), {}, {}, json::Json::object()};
}

MessageBlock MessageBlock::thought(std::string text) {
    return {Kind::Thinking, std::move(text), {}, {}, json::Json::object()};
}

MessageBlock MessageBlock::tool_use(std::string name, std::string id, json::Json input) {
    return {Kind::ToolUse, {}, std::move(name), std::move(id), std::move(input)};
}

struct FakeMessages::State {
    mutable std::mutex mutex;
    std::vector<MessageReply> replies;
    std::size_t next = 0;
    std::vector<json::Json> streamed;
    int messages = 0;
};

FakeMessages::FakeMessages() : state_(std::make_shared<State>()) {
    http_.on("POST", "/v1/messages", [state = state_](const RecordedRequest& request) {
        const json::Json body = json::Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.value("stream", false)) {
            // A call made on the side (a title, a check): a short answer of its own.
            json::Json message = {{"id", "msg_side"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", FAKE_MODEL},
                                  {"content", {{{"type", "text"}, {"text", "ok"}}}},
                                  {"stop_reason", "end_turn"},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
            return FakeResponse::json(200, message.dump());
        }
        MessageReply reply;
        std::string message_id;
        {
            std::lock_guard lock(state->mutex);
            state->streamed.push_back(body);
            if (state->next < state->replies.size()) {
                reply = state->replies[state->next++];
            } else {
                reply.blocks = {MessageBlock::said("Nothing more to do.")};
            }
            message_id = "msg_fake_" + std::to_string(++state->messages);
        }
        FakeResponse response;
        response.content_type = "text/event-stream";
        auto sent = std::make_shared<bool>(false);
        const std::string events = event_stream(reply, message_id);
        const bool endless = reply.endless;
        if (endless) response.chunk_delay = std::chrono::milliseconds(250);
        response.stream = [sent, events, endless]() -> std::optional<std::string> {
            if (!*sent) {
                *sent = true;
                return events;
            }
            if (endless) return sse("ping", {{"type", "ping"}});
            return std::nullopt;
        };
        return response;
    });
    http_.on("POST", "/v1/messages/count_tokens",
             FakeResponse::json(200, json::Json{{"input_tokens", 11}}.dump()));
}

void FakeMessages::script(std::vector<MessageReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies = std::move(replies);
    state_->next = 0;
}

std::map<std::string, std::optional<std::string>> FakeMessages::environment() const {
    return {{"ANTHROPIC_BASE_URL", base_url()},
            {"ANTHROPIC_API_KEY", "sk-ant-fake-test-key"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

std::vector<json::Json> FakeMessages::streamed_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->streamed;
}

std::map<std::string, std::string> FakeMessages::tool_results() const {
    std::map<std::string, std::string> results;
    for (const json::Json& request : streamed_requests()) {
        for (const json::Json& message : request.value("messages", json::Json::array())) {
            const json::Json content = message.value("content", json::Json());
            if (!content.is_array()) continue;
            for (const json::Json& block : content) {
                if (!block.is_object() || block.value("type", "") != "tool_result") continue;
                results[block.value("tool_use_id", "")] = block_text(block.value("content", json::Json()));
            }
        }
    }
    return results;
}

}  // namespace pelko::test
