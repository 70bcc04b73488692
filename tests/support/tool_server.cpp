#include "support/tool_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "support/native_server.hpp"

namespace pelko::test {

namespace {

// Node and the SDK load in well under this on any test machine.
constexpr int START_TIMEOUT_MS = 30'000;

process::Child start(const std::string& mode, const std::vector<std::string>& flags,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    process::Spec spec;
    spec.argv = {node_program().string(), tool_server_script().string(), mode, "--http"};
    spec.argv.insert(spec.argv.end(), flags.begin(), flags.end());
    spec.set_env = env;
    spec.stdout_stream = process::Stream::Pipe;
    spec.stderr_stream = process::Stream::Inherit;
    spec.session = process::Session::OwnGroup;
    return process::Child::spawn(spec);
}

}  // namespace

std::filesystem::path tool_server_script() { return mcp_client_dir() / "tool_server.mjs"; }

HttpToolServer::HttpToolServer(const std::string& mode, const std::vector<std::string>& flags,
                               const std::vector<std::pair<std::string, std::string>>& env)
    : child_(start(mode, flags, env)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{child_.stdout_pipe().get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            throw Error("the test tool server did not print its port");
        char chunk[256];
        const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
        if (n <= 0) throw Error("the test tool server ended before printing its port");
        line.append(chunk, static_cast<std::size_t>(n));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string HttpToolServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace pelko::test
