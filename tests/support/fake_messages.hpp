#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "util/json.hpp"

// A fake of the model vendor's Messages API on 127.0.0.1, for the real Claude Code program: every
// streamed request takes the next scripted reply and gets it as the API's server-sent events
// (message_start, content_block_start/delta/stop for text, thinking and tool_use, message_delta
// with usage, message_stop).
namespace pelko::test {

struct MessageBlock {
    enum class Kind { Text, Thinking, ToolUse };
    Kind kind = Kind::Text;
    // The text of a text or thinking block.
    std::string text;
    std::string tool_name;
    std::string tool_use_id;
    json::Json input = json::Json::object();

    static MessageBlock said(std::string text);
    static MessageBlock thought(std::string text);
    static MessageBlock tool_use(std::string name, std::string id, json::Json input);
};

struct MessageReply {
    std::vector<MessageBlock> blocks;
    std::int64_t input_tokens = 11;
    std::int64_t output_tokens = 7;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    // After message_start the stream sends only pings until the client goes or the fake stops:
    // a turn that runs until it is interrupted.
    bool endless = false;
};

class FakeMessages {
public:
    FakeMessages();

    // Each streamed request takes the next reply; past the end, every one gets a short text.
    void script(std::vector<MessageReply> replies);

    // "http://127.0.0.1:<port>".
    std::string base_url() const { return http_.base_url(); }
    // What a Claude Code child needs to reach this fake: the base address, a dummy key and no
    // traffic beyond the model calls.
    std::map<std::string, std::optional<std::string>> environment() const;

    // The parsed bodies of the streamed requests, in arrival order.
    std::vector<json::Json> streamed_requests() const;
    // The texts of every tool_result block the engine sent back, by tool-use id.
    std::map<std::string, std::string> tool_results() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    FakeHttp http_;
};

// The model name every reply reports.
inline constexpr const char* FAKE_MODEL = "claude-fake-1";

}  // namespace pelko::test
