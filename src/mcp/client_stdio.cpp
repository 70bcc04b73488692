#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engines/launch.hpp"
#include "mcp/client.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_client {

namespace {

// The most one message line may hold; a server that writes more without a line end is broken.
constexpr std::size_t MAX_LINE_BYTES = MAX_MESSAGE_BYTES;
// How long a server that lost its input may take to end on its own before its group is killed.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(200);
// How long the standard error of a server that closed its output may take to arrive in full.
constexpr auto STDERR_GRACE = std::chrono::milliseconds(500);

// The pairs in order, a later pair replacing an earlier one of the same name.
std::vector<std::pair<std::string, std::string>> merged(
    const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : env) {
        std::erase_if(out, [&](const auto& earlier) { return earlier.first == pair.first; });
        out.push_back(pair);
    }
    return out;
}

// The program to start: a command with a "/" as it is, else the first match in the child's PATH.
std::string program_of(const StdioParams& params,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    if (params.command.find('/') != std::string::npos) return params.command;
    std::string path;
    if (const char* own = std::getenv("PATH")) path = own;
    for (const auto& [name, value] : env)
        if (name == "PATH") path = value;
    if (auto found = process::find_on_path(params.command, path)) return found->string();
    throw Error("[mcp_client::stdio] cannot start " + json::debug_quote(params.command) + ": " +
                std::strerror(ENOENT));
}

class StdioTransport : public Transport {
public:
    StdioTransport(process::Child child, agent::StderrTail tail, agent::StderrTail::Task drain)
        : child_(std::move(child)), tail_(std::move(tail)), drain_(std::move(drain)) {}
    ~StdioTransport() override { close(); }

    void send(const json::Json& message, Deadline deadline) override {
        deadline_ = deadline;
        if (!child_.stdin_pipe()) throw Error("[mcp_client::stdio] the connection is closed");
        const std::string line = message.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
        try {
            agent::write_to_child(child_.stdin_pipe().get(), line,
                                  "[mcp_client::stdio] writing to the server");
        } catch (const Error&) {
            // A server that stopped reading has gone; how it ended says more than the broken pipe.
            throw ended();
        }
    }

    json::Json receive(Deadline deadline) override {
        for (;;) {
            // What was searched before holds no line end: a message of tens of megabytes is searched
            // once, not again after every read.
            const std::size_t end = buffer_.find('\n', scanned_);
            // The line end may arrive in the read that carries the line past the bound.
            if (std::min(end, buffer_.size()) > MAX_LINE_BYTES)
                throw Error("[mcp_client::stdio] a message from the server is longer than " +
                            std::to_string(MAX_LINE_BYTES) + " bytes");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                // Anything on the output that is not a message (a stray log line) is passed over;
                // a message that does not read fails at once, since its request would otherwise
                // wait for it until the deadline.
                const std::string_view text = text::trim(line);
                try {
                    json::Json message = read_message(text);
                    if (message.is_object() || message.is_array()) return message;
                } catch (const std::exception& e) {
                    if (text.starts_with(R"({"jsonrpc")"))
                        throw caused_by("[mcp_client::stdio] a message from the server does not read", e);
                }
                continue;
            }
            scanned_ = buffer_.size();
            fill(deadline);
        }
    }

    void set_protocol_version(const std::string&) override {}

    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        // The end of its input asks the server to stop; whatever it or its helpers still run
        // after the grace goes with the group.
        child_.stdin_pipe().reset();
        child_.stdout_pipe().reset();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() > 0) child_.wait_for(std::min<std::chrono::milliseconds>(CLOSE_GRACE, left));
        child_.kill();
        child_.wait();
    }

private:
    void fill(Deadline deadline) {
        UniqueFd& output = child_.stdout_pipe();
        if (!output) throw ended();
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) throw TimedOut();
            pollfd watched{output.get(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR)
                throw Error(std::string("[mcp_client::stdio] waiting for the server: ") +
                            std::strerror(errno));
            if (ready <= 0) continue;
            char chunk[8192];
            const ssize_t n = ::read(output.get(), chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            output.reset();
            throw ended();
        }
    }

    // The server's output has ended: how it exited, with the last lines it wrote to standard error.
    Error ended() {
        std::string text = "[mcp_client::stdio] the server closed its connection";
        if (auto exit = child_.wait_for(STDERR_GRACE)) {
            text += exit->signal != 0 ? " and was ended by signal " + std::to_string(exit->signal)
                                      : " and exited with status " + std::to_string(exit->code);
        }
        drain_.wait_for(STDERR_GRACE);
        std::string lines;
        for (const std::string& line : tail_.lines()) {
            if (!lines.empty()) lines += '\n';
            lines += line;
        }
        const std::string tail = text::trimmed(lines);
        if (!tail.empty()) text += ": " + tail;
        return Error(text);
    }

    process::Child child_;
    agent::StderrTail tail_;
    agent::StderrTail::Task drain_;
    std::string buffer_;
    // How much of buffer_ is known to hold no line end.
    std::size_t scanned_ = 0;
    // The last deadline the session gave: the grace at close never runs past it.
    Deadline deadline_ = Clock::time_point::max();
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> spawn_stdio(const StdioParams& params) {
    process::Spec spec;
    spec.set_env = merged(params.env);
    spec.argv.push_back(program_of(params, spec.set_env));
    spec.argv.insert(spec.argv.end(), params.args.begin(), params.args.end());
    if (params.cwd) spec.cwd = *params.cwd;
    spec.stdin_stream = process::Stream::Pipe;
    spec.stdout_stream = process::Stream::Pipe;
    spec.stderr_stream = process::Stream::Pipe;
    spec.session = process::Session::OwnGroup;
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(spec);
    } catch (const process::SpawnError& e) {
        // A working folder that is missing fails the start just as a missing program does.
        const std::string where = params.cwd ? " in " + json::debug_quote(*params.cwd) : "";
        throw Error("[mcp_client::stdio] cannot start " + json::debug_quote(params.command) + where + ": " +
                    e.message());
    }
    auto [tail, drain] = agent::StderrTail::drain(std::move(child->stderr_pipe()), false);
    return std::make_unique<StdioTransport>(std::move(*child), std::move(tail), std::move(drain));
}

}  // namespace pelko::mcp_client
