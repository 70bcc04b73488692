#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/notify.hpp"
#include "tools/mcp_native.hpp"
#include "util/json.hpp"

// The native tool server as tests reach it: started once per test process on a fresh database,
// raw HTTP exchanges on their own connections (so a test controls every byte of a header), and
// the standard MCP client (the official TypeScript SDK, run by node) as a real child process.
namespace pelko::test {

// The process's running server, started on first use with its own App and database.
const mcp_native::NativeServer& native_server();

// Every system notification the running server's app was asked to show, as "title: body".
class RecordingNotifier : public notify::Notifier {
public:
    void show(const std::string& title, const std::string& body) override;
    static std::vector<std::string> all();
};

// The workspace id that tokens minted by tests name.
inline constexpr const char* TEST_WORKSPACE_ID = "00000000-0000-4000-8000-000000000001";

struct RawResponse {
    // 0 when nothing readable came back.
    int status = 0;
    std::string head;
    std::string body;
};

// Sends `request` as given on a new connection to the server and reads until the peer closes,
// or until `until` appears in what came back (then the connection is dropped).
RawResponse raw_http(std::string_view request, std::string_view until = {},
                     std::chrono::seconds timeout = std::chrono::seconds(60));
// The same with the server listening at `port` on the loopback, such as the real program's.
RawResponse raw_http_at(std::uint16_t port, std::string_view request, std::string_view until = {},
                        std::chrono::seconds timeout = std::chrono::seconds(60));

// A connection kept open: for event streams and requests that wait.
class RawStream {
public:
    // Connects and sends `request` as given, to the running server or to the one at `port`.
    explicit RawStream(std::string_view request, std::uint16_t port = 0);
    ~RawStream();
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    // Reads until `text` has come (true) or the peer closed or the time ran out (false).
    bool read_until(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60));
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
};

// A request with "Host: 127.0.0.1:<port>" and "Connection: close" unless `headers` names its own
// Host; each header is one "Name: value" line, written exactly.
std::string http_request(std::string_view method, std::string_view path,
                         const std::vector<std::string>& headers, std::string_view body = {});

// The "data:" payloads of the event-stream messages in a body.
std::vector<json::Json> sse_messages(std::string_view body);

// "http://127.0.0.1:<port>/mcp" of the running server.
std::string native_mcp_url();

// Runs the SDK client on `url` with `token` and the operations; one parsed line per operation.
std::vector<json::Json> run_mcp_client(const std::string& url, const std::string& token,
                                       const json::Json& operations);
// The same on the running server.
std::vector<json::Json> run_mcp_client(const std::string& token, const json::Json& operations);

// The SDK client's folder (tests/mcp_client); fails the test when its packages are missing.
std::filesystem::path mcp_client_dir();

// Threads of this process now.
int process_thread_count();

// Node, found on PATH.
std::filesystem::path node_program();

}  // namespace pelko::test
