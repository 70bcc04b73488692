#include "support/native_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/app.hpp"
#include "platform/process.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko::test {

namespace {

std::mutex& shown_mutex() {
    static std::mutex instance;
    return instance;
}

std::vector<std::string>& shown() {
    static std::vector<std::string> instance;
    return instance;
}

}  // namespace

void RecordingNotifier::show(const std::string& title, const std::string& body) {
    std::lock_guard guard(shown_mutex());
    shown().push_back(title + ": " + body);
}

std::vector<std::string> RecordingNotifier::all() {
    std::lock_guard guard(shown_mutex());
    return shown();
}

const mcp_native::NativeServer& native_server() {
    static const mcp_native::NativeServer* running = [] {
        // The server keeps the handle for the life of the process, so it is never destroyed.
        App* app = new App;
        app->set_notifier(std::make_unique<RecordingNotifier>());
        mcp_native::start(db::connect(fresh_database_url("native_server")), *app);
        const mcp_native::NativeServer* started = mcp_native::server();
        if (!started) throw Error("the native tool server did not start");
        return started;
    }();
    return *running;
}

RawStream::RawStream(std::string_view request, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port != 0 ? port : native_server().port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw Error("connect failed");
    }
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd_);
            throw Error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
}

RawStream::~RawStream() { ::close(fd_); }

bool RawStream::read_until(std::string_view text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || received_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

RawResponse raw_http(std::string_view request, std::string_view until, std::chrono::seconds timeout) {
    return raw_http_at(0, request, until, timeout);
}

RawResponse raw_http_at(std::uint16_t port, std::string_view request, std::string_view until,
                        std::chrono::seconds timeout) {
    RawStream stream(request, port);
    stream.read_until(until, timeout);
    const std::string& received = stream.received();
    RawResponse response;
    std::size_t head_end = received.find("\r\n\r\n");
    response.head = received.substr(0, head_end);
    if (head_end != std::string::npos) response.body = received.substr(head_end + 4);
    if (received.rfind("HTTP/1.1 ", 0) == 0) response.status = std::atoi(received.c_str() + 9);
    return response;
}

std::string http_request(std::string_view method, std::string_view path,
                         const std::vector<std::string>& headers, std::string_view body) {
    std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const std::string& header : headers) {
        if (header.size() >= 5 && (header.compare(0, 5, "Host:") == 0 || header.compare(0, 5, "host:") == 0))
            has_host = true;
    }
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(native_server().port) + "\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    out += "Connection: close\r\n";
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::vector<json::Json> sse_messages(std::string_view body) {
    std::vector<json::Json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string_view::npos) {
        std::size_t end = body.find('\n', at);
        out.push_back(json::Json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

int process_thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::filesystem::path node_program() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::filesystem::path candidate = std::filesystem::path(folder) / "node";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw Error("node is not on PATH (scripts/setup installs nodejs)");
}

std::filesystem::path mcp_client_dir() {
    std::filesystem::path dir = std::filesystem::path(PELKO_SOURCE_DIR) / "tests" / "mcp_client";
    if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
        throw Error("the MCP client's packages are missing: run `npm ci` in " + dir.string() +
                    " (scripts/test does)");
    return dir;
}

std::string native_mcp_url() { return "http://127.0.0.1:" + std::to_string(native_server().port) + "/mcp"; }

std::vector<json::Json> run_mcp_client(const std::string& token, const json::Json& operations) {
    return run_mcp_client(native_mcp_url(), token, operations);
}

std::vector<json::Json> run_mcp_client(const std::string& url, const std::string& token,
                                       const json::Json& operations) {
    process::Spec spec;
    spec.argv = {node_program().string(), (mcp_client_dir() / "client.mjs").string(), url, token,
                 operations.dump()};
    spec.cwd = mcp_client_dir();
    process::Result result = process::run(spec, std::chrono::seconds(300));
    if (!result.succeeded())
        throw Error("the MCP client failed (exit " + std::to_string(result.exit_code) + "): " + result.err);
    std::vector<json::Json> lines;
    std::stringstream out(result.out);
    for (std::string line; std::getline(out, line);)
        if (!line.empty()) lines.push_back(json::Json::parse(line));
    return lines;
}

}  // namespace pelko::test
