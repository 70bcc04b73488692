#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

// The user's tool server of the discovery tests (tests/mcp_client/tool_server.mjs, on the
// official MCP TypeScript SDK), run by node over standard input and output or over HTTP.
namespace pelko::test {

// The script, in the SDK client's folder; fails the test when its packages are missing.
std::filesystem::path tool_server_script();

// The server over HTTP in `mode`, with `flags` ("--json") and `env` added, until dropped.
class HttpToolServer {
public:
    explicit HttpToolServer(const std::string& mode, const std::vector<std::string>& flags = {},
                            const std::vector<std::pair<std::string, std::string>>& env = {});
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/mcp".
    std::string url() const;

private:
    process::Child child_;
    std::uint16_t port_ = 0;
};

}  // namespace pelko::test
