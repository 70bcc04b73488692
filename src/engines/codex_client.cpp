/*
 * Talks to a short-lived Codex child process in JSON messages, one per line, to sign the user in
 * and to list models. Spawning builds the client and completes "initialize" before handing it out,
 * so any later call finds a ready engine. Calls write to the child's stdin and then pull messages
 * through a chain: raw bytes become lines, lines become JSON objects, and objects are matched
 * against what is awaited. All reads share one buffer, and a message that one call passes over is
 * not kept for the next. The end of the child's output surfaces as an exception built from its
 * error stream.
 */
#include "engines/codex_client.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/manager.hpp"
#include "build_config.hpp"
#include "core/opener.hpp"
#include "util/log.hpp"

namespace pelko::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view TARGET = "pelko_lib::engines";
constexpr const char* NOT_FOUND = "codex binary not found \u2014 install Codex to use agents";
constexpr std::size_t READ_CHUNK = 8192;

// Rounds up, so 0.4 ms left becomes a 1 ms poll instead of a string of zero-length ones. The cap
// makes a long wait run in slices: with 2500 ms left, read_line polls for 1000, 1000 and then 500
// ms. A passed deadline gives 0, never a negative value, which poll would take as "wait forever".
int remaining_ms(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// The value of an "id" member as the request it answers: an integer, never a float or a text.
std::optional<std::int64_t> integer_id(const json::Json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return std::nullopt;
    return id->get<std::int64_t>();
}

// Whether `value` is an object whose member `key` is the boolean true.
bool is_true(const json::Json& value, std::string_view key) {
    if (!value.is_object()) return false;
    const auto member = value.find(key);
    return member != value.end() && member->is_boolean() && member->get<bool>();
}

// The host of an absolute URL after "scheme://", without user information, port or brackets.
std::string url_host(std::string_view rest) {
    // Cutting at the first of these characters keeps an '@' or ':' in the path or query from being
    // taken for part of the host.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user information, so "localhost@other" yields "other", not
    // "localhost".
    std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    // A bracketed IPv6 address has to be handled before the port is cut, since it contains colons
    // itself: "[::1]:1455" gives "::1". Without the closing bracket the host is empty, which
    // openable_sign_in_url refuses.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        return std::string(host.substr(1, close - 1));
    }
    // Without a colon, find gives npos and the whole host is kept. Lowering lets the caller
    // compare with plain lower-case names: "LocalHost:80" becomes "localhost".
    std::string lowered(host.substr(0, host.find(':')));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// Only `text` is lowered, so `prefix` must be given in lower case or it can never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

EphemeralClient::EphemeralClient(process::Child child, StderrTail tail, StderrTail::Task tail_task)
    : tail_(std::move(tail)), tail_task_(std::move(tail_task)), child_(std::move(child)) {
    // Taken in the body because output_ is initialised before child_, whatever the initialiser
    // list says. From here on output_ owns the descriptor, and an empty output_.fd is how
    // read_line knows that the output has ended.
    output_.fd = std::move(child_.stdout_pipe());
}

EphemeralClient EphemeralClient::spawn(const CodexDriver& driver) {
    process::Spec spec = agent_command(driver.binary());
    spec.argv.insert(spec.argv.end(), driver.args().begin(), driver.args().end());
    spec.stdin_stream = process::Stream::Pipe;
    spec.stdout_stream = process::Stream::Pipe;
    spec.stderr_stream = process::Stream::Pipe;

    // Held in an optional so that the child can be started inside the try block and still be used
    // after it.
    std::optional<process::Child> started;
    try {
        started = process::Child::spawn(spec);
    } catch (const process::SpawnError& e) {
        throw pelko::Error("failed to spawn " + driver.binary().string(), {std::strerror(e.code())});
    }
    if (!started->stdin_pipe()) throw pelko::Error("agent child has no stdin");
    if (!started->stdout_pipe()) throw pelko::Error("agent child has no stdout");
    if (!started->stderr_pipe()) throw pelko::Error("agent child has no stderr");

    // The error stream is drained from the start: a child that fills an unread pipe would block,
    // and the collected lines are needed to explain an early exit.
    auto [tail, task] = StderrTail::drain(std::move(started->stderr_pipe()), false);
    EphemeralClient client(std::move(*started), std::move(tail), std::move(task));
    json::Json client_info = {{"name", "Tavlin"}, {"title", "Tavlin"}, {"version", build::APP_VERSION}};
    // The client already owns the child at this point, so an error or timeout in the handshake
    // drops both together.
    client.request("initialize", {{"clientInfo", std::move(client_info)}}, CODEX_REQUEST_TIMEOUT);
    return client;
}

void EphemeralClient::kill() { child_.kill(); }

void EphemeralClient::write_line(const json::Json& message) {
    // dump() without indentation escapes line feeds inside strings, so the one added here is the
    // only one and ends the message.
    write_to_child(child_.stdin_pipe().get(), message.dump() + "\n", "writing to agent stdin");
}

std::optional<std::string> EphemeralClient::read_line(SteadyClock::time_point deadline) {
    for (;;) {
        // Buffered lines come before the deadline check, so one that has already arrived is handed
        // out even when time is up. With "ab\ncd" in the buffer, "ab" is returned and "cd" stays
        // as the start of the next line.
        const std::size_t end = output_.buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = output_.buffer.substr(0, end);
            output_.buffer.erase(0, end + 1);
            return line;
        }
        if (!output_.fd) {
            // The last line may lack its line feed; it still counts before the end does.
            if (!output_.buffer.empty()) return std::exchange(output_.buffer, {});
            throw tail_.closed_stdout_err();
        }
        if (SteadyClock::now() >= deadline) return std::nullopt;

        pollfd entry{output_.fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw pelko::Error("reading agent stdout", {std::strerror(errno)});
        }
        // A poll that ran out may only have used up its one-second slice; the top of the loop
        // decides whether the deadline itself has passed.
        if (ready == 0) continue;

        char chunk[READ_CHUNK];
        const ssize_t got = ::read(output_.fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw pelko::Error("reading agent stdout", {std::strerror(errno)});
        }
        if (got == 0) {
            // Closing the descriptor sends the next round into the branch above, which first
            // returns any leftover text and then throws.
            output_.fd.reset();
            // The reading of the error stream may lag behind the end of the output; its last
            // lines are what explains the end.
            tail_task_.wait_for(std::chrono::milliseconds(500));
            continue;
        }
        output_.buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<json::Json> EphemeralClient::read_message(SteadyClock::time_point deadline) {
    // read_line is called outside the try block on purpose: its errors must reach the caller,
    // while a line that fails to parse is skipped. Were it inside, the end of the output would be
    // swallowed and the loop would call it again.
    while (auto line = read_line(deadline)) {
        try {
            json::Json message = json::parse_strict(*line);
            if (message.is_object()) return message;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

json::Json EphemeralClient::request(std::string_view method, json::Json params,
                                    std::chrono::milliseconds timeout) {
    // One deadline covers the whole exchange, so unrelated messages do not extend the wait.
    const auto deadline = SteadyClock::now() + timeout;
    const std::int64_t id = ++next_id_;
    write_line({{"id", id}, {"method", method}, {"params", std::move(params)}});

    while (auto found = read_message(deadline)) {
        json::Json& message = *found;
        // "method" tells the kinds of message apart: with an id it is a request from the engine,
        // without one a notification, and a message lacking "method" can be an answer. The test
        // must come before the id comparison, because the engine numbers its own requests and may
        // use the same number as ours.
        if (message.contains("method")) {
            if (message.contains("id")) {
                // The id is echoed as it came, number or text, so the engine can match the
                // refusal. -32601 is the JSON-RPC code for an unknown method.
                write_line({{"id", message["id"]},
                            {"error", {{"code", -32601}, {"message", "Tavlin does not handle this here"}}}});
            }
            continue;
        }
        // A missing or non-integer id gives an empty optional, which is unequal to any number, so
        // such messages are skipped too.
        if (integer_id(message) != id) continue;
        const auto error = message.find("error");
        // An "error" that is present but null counts as success.
        if (error != message.end() && !error->is_null()) {
            const auto text = str_field(*error, "message");
            throw pelko::Error(std::string(method) + ": " + text.value_or("agent request failed"));
        }
        const auto result = message.find("result");
        return result != message.end() ? *result : json::Json(nullptr);
    }
    throw pelko::Error(std::string(method) + " timed out");
}

json::Json EphemeralClient::wait_notification(std::string_view method, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (auto found = read_message(deadline)) {
        const json::Json& message = *found;
        // Requests and answers both carry an id, and neither can be the notification awaited.
        if (message.contains("id")) continue;
        if (str_field(message, "method") != method) continue;
        const auto params = message.find("params");
        return params != message.end() ? *params : json::Json(nullptr);
    }
    throw pelko::Error("timed out waiting for " + std::string(method));
}

CodexDriver codex_driver(const DriverRegistry& registry) {
    const Driver driver = registry.resolve("codex");
    const auto* slot = std::get_if<Driver::Codex>(&driver.value);
    // An empty slot, another driver type and a null pointer all end as null here and share one
    // error. The result is returned by value because `codex` points into the local `driver`.
    const auto* codex = slot != nullptr ? dynamic_cast<const CodexDriver*>(slot->driver.get()) : nullptr;
    // A driver put in the slot by hand has no binary to start.
    if (codex == nullptr) throw pelko::Error(NOT_FOUND);
    return *codex;
}

bool openable_sign_in_url(std::string_view url) {
    if (starts_with_ignoring_case(url, "https://")) return !url_host(url.substr(8)).empty();
    if (!starts_with_ignoring_case(url, "http://")) return false;
    const std::string host = url_host(url.substr(7));
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

json::OrderedJson login(const CodexDriver& codex) {
    json::Json completed;
    {
        // The same child must stay alive from the start of the sign-in to its completion, since
        // the notification arrives on its output. A missing "authUrl" does not stop the wait.
        EphemeralClient client = EphemeralClient::spawn(codex);
        const json::Json started =
            client.request("account/login/start", {{"type", "chatgpt"}}, CODEX_REQUEST_TIMEOUT);
        if (const auto url = str_field(started, "authUrl")) {
            if (openable_sign_in_url(*url)) {
                // The sign-in goes on waiting either way. The opener's own message is not logged:
                // it would carry the page's one-time parameters with it.
                try {
                    opener::current().open_url(*url);
                } catch (const std::exception&) {
                    log::warn(TARGET, "could not open the Codex sign-in page");
                }
            } else {
                log::warn(TARGET, "the Codex sign-in page is neither https nor on this machine; not opened");
            }
        }
        completed = client.wait_notification("account/login/completed", CODEX_LOGIN_TIMEOUT);
        client.kill();
    }
    // Only the boolean true counts; a missing or non-boolean "success" is reported as a failure
    // with the engine's text, if it gave one.
    if (is_true(completed, "success")) {
        json::OrderedJson answer = json::OrderedJson::object();
        answer["success"] = true;
        return answer;
    }
    throw pelko::Error(str_field(completed, "error").value_or("login failed"));
}

std::vector<AgentModel> models_of(const json::Json& result) {
    std::vector<AgentModel> models;
    if (!result.is_object()) return models;
    const auto data = result.find("data");
    if (data == result.end() || !data->is_array()) return models;
    for (const json::Json& entry : *data) {
        if (!entry.is_object()) continue;
        if (is_true(entry, "hidden")) continue;
        auto id = str_field(entry, "id");
        if (!id) continue;
        AgentModel model;
        // The name falls back to the id, so it has to be set before the id is moved away on the
        // next line.
        model.display_name = str_field(entry, "displayName").value_or(*id);
        model.id = std::move(*id);
        model.description = str_field(entry, "description");
        model.is_default = is_true(entry, "isDefault");
        models.push_back(std::move(model));
    }
    return models;
}

std::vector<AgentModel> list_models(const CodexDriver& codex) {
    // Declared outside the block so that the result outlives the client, which is gone before the
    // models are read.
    json::Json result;
    {
        EphemeralClient client = EphemeralClient::spawn(codex);
        result = client.request("model/list", json::Json::object(), CODEX_REQUEST_TIMEOUT);
        client.kill();
    }
    return models_of(result);
}

}  // namespace pelko::agent
