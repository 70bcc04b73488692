#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/codex.hpp"
#include "engines/launch.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/unique_fd.hpp"

namespace pelko::agent {

class DriverRegistry;

// A short-lived Codex app-server child for one exchange outside any session (sign-in, the
// model list): started, initialised, asked, and killed when the client is dropped.
class EphemeralClient {
public:
    // Starts the driver's binary with its arguments and no working folder or overrides, and
    // completes the "initialize" request. Throws Error.
    static EphemeralClient spawn(const CodexDriver& driver);

    EphemeralClient(EphemeralClient&&) noexcept = default;
    EphemeralClient& operator=(EphemeralClient&&) noexcept = default;
    ~EphemeralClient() = default;

    // Sends one request and answers its "result" (null when absent). Requests of the engine
    // that arrive meanwhile are refused, notifications skipped. Throws Error: the engine's
    // error ("<method>: <message>"), "<method> timed out", or the end of the child's output.
    json::Json request(std::string_view method, json::Json params, std::chrono::milliseconds timeout);

    // Reads until the notification `method` and answers its "params" (null when absent);
    // everything carrying an id is passed over unanswered. Throws Error, "timed out waiting
    // for <method>" once `timeout` has passed.
    json::Json wait_notification(std::string_view method, std::chrono::milliseconds timeout);

    // Kills the child now; dropping the client does the same.
    void kill();

private:
    struct Output {
        UniqueFd fd;
        std::string buffer;
    };

    EphemeralClient(process::Child child, StderrTail tail, StderrTail::Task tail_task);

    void write_line(const json::Json& message);
    // The next line of the child's output; none when the deadline passed. Throws Error on a
    // read error and at the end of the output.
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
    // The next line that is a JSON object; other lines are passed over.
    std::optional<json::Json> read_message(std::chrono::steady_clock::time_point deadline);

    StderrTail tail_;
    StderrTail::Task tail_task_;
    Output output_;
    // Declared last so that it goes first: the child dies before its tail is waited for.
    process::Child child_;
    std::int64_t next_id_ = 0;
};

// One model of the Codex model list as the front end receives it.
struct AgentModel {
    std::string id;
    std::string display_name;
    std::optional<std::string> description;
    bool is_default = false;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &AgentModel::id),
        record::field("displayName", &AgentModel::display_name),
        record::field("description", &AgentModel::description),
        record::field("isDefault", &AgentModel::is_default),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

inline constexpr auto CODEX_REQUEST_TIMEOUT = std::chrono::seconds(30);
inline constexpr auto CODEX_LOGIN_TIMEOUT = std::chrono::seconds(300);

// The Codex driver of the registry, copied out under its read lock by the caller. Throws
// Error "codex binary not found — install Codex to use agents" without one.
CodexDriver codex_driver(const DriverRegistry& registry);

// Signs the user in to Codex: starts the sign-in, opens its page when the engine gives one
// that may be opened, and waits for the completion. Answers {"success": true}; throws Error.
json::OrderedJson login(const CodexDriver& codex);

// The models Codex offers, hidden ones left out. Throws Error.
std::vector<AgentModel> list_models(const CodexDriver& codex);

// The models of a "model/list" result, in order: hidden entries and entries without a text
// id left out; a result without a "data" array gives none.
std::vector<AgentModel> models_of(const json::Json& result);

// Whether a sign-in page the engine names may be handed to the desktop: https, or plain
// http to this machine's loopback.
bool openable_sign_in_url(std::string_view url);

}  // namespace pelko::agent
