#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/driver.hpp"
#include "util/json.hpp"

// The Codex engine, run as its app-server child: newline-delimited JSON-RPC over the child's
// standard input and output, one conversation ("thread") per session.
namespace pelko::agent {

class CodexDriver : public AgentDriver {
public:
    // The binary at `binary`, started with the one argument "app-server".
    explicit CodexDriver(std::filesystem::path binary);

    const std::filesystem::path& binary() const { return binary_; }
    const std::vector<std::string>& args() const { return args_; }

    // Starts the child, opens or resumes its thread and serves the session until Shutdown, the
    // command channel closing (both a success) or a fault of the child (an Error).
    void run_session(SessionOptions options, CommandReceiver commands, EventSender events) override;

private:
    std::filesystem::path binary_;
    std::vector<std::string> args_;
};

// The configuration gate's variable that adds "-c" overrides to every Codex child: a JSON array of
// "key=value" texts. Honoured only while the gate is open, so that a test (or a headless run under
// test) can point the engine at a fake model provider and a release build cannot be redirected.
inline constexpr const char* CODEX_CONFIG_OVERRIDES = "PELKO_CODEX_CONFIG_OVERRIDES";

// The "params" of "thread/start" (and, with "threadId" added, of "thread/resume").
json::Json thread_params(const SessionOptions& options);
// The "params" of "turn/start": the context block (when given), the text, then the images.
json::Json turn_start_params(const std::optional<std::string>& thread_id, const command::Turn& turn);

// One engine notification as an agent event; none for methods that carry nothing for the user
// and for notifications that lack what their event needs.
std::optional<AgentEvent> translate_notification(std::string_view method, const json::Json& params);
// One engine item; none for an item without a text "id" and "type", and for the user's own
// message, which the thread already holds.
std::optional<AgentItem> translate_item(const json::Json& item);
// The entries of an engine "changes" array, in order, leaving out those without a path.
std::vector<FileChangeEntry> translate_changes(const json::Json& changes);

}  // namespace pelko::agent
