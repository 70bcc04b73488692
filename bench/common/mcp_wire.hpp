#pragma once

// A keep-alive MCP client over the streamable HTTP transport, for benchmarks that time what a tool
// server costs on the wire. It keeps one TCP connection for the whole session and reads each
// answer only as far as the HTTP framing needs (the head, then the chunk sizes or the
// Content-Length) to know it has the last byte; the event stream and the JSON inside it are
// decoded afterwards, on request, so that a timed round trip holds no client library's parsing.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko::bench {

class McpWire {
public:
    // One whole HTTP response as it came off the socket; valid until the next exchange.
    struct Answer {
        int status = 0;
        std::string_view head;
        // The body as framed on the wire: chunk sizes and all when chunked.
        std::string_view body;
        bool chunked = false;
    };

    // Connects to 127.0.0.1:`port` and opens a session with `token`: initialize, then
    // notifications/initialized, as a standard client does.
    McpWire(int port, std::string token) : port_(port), token_(std::move(token)), buffer_(1 << 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw Error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw Error("connect to the tool server failed");
        }
        // Each request goes out in one send; without this the small notification could wait for
        // the server's delayed acknowledgement.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A server that stops answering fails the run instead of hanging it.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        try {
            handshake();
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }

    ~McpWire() {
        try {
            if (!session_id_.empty()) exchange(request("DELETE", ""));
        } catch (...) {
            // The session times out on the server by itself.
        }
        ::close(fd_);
    }

    McpWire(const McpWire&) = delete;
    McpWire& operator=(const McpWire&) = delete;

    // The text of one tools/call POST in this session, built before any clock starts.
    std::string tools_call(std::int64_t id, std::string_view name, const json::Json& arguments) const {
        const json::Json message = {{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "tools/call"},
                                    {"params", {{"name", name}, {"arguments", arguments}}}};
        return request("POST", message.dump());
    }

    // Writes `text` and reads until its whole response has come.
    Answer exchange(std::string_view text) {
        for (std::size_t sent = 0; sent < text.size();) {
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw Error("send to the tool server failed");
            sent += static_cast<std::size_t>(n);
        }
        return read_response();
    }

    // The "data:" payloads of the event-stream messages in an answer, or its body when it is
    // not an event stream.
    static std::vector<std::string> messages(const Answer& answer) {
        std::string body = answer.chunked ? dechunk(answer.body) : std::string(answer.body);
        if (!header(answer.head, "content-type").starts_with("text/event-stream")) return {body};
        std::vector<std::string> out;
        std::string data;
        bool has_data = false;
        std::size_t at = 0;
        while (at < body.size()) {
            std::size_t end = body.find('\n', at);
            if (end == std::string::npos) end = body.size();
            std::string_view line(body.data() + at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            at = end + 1;
            if (line.empty()) {
                if (has_data) out.push_back(std::move(data));
                data.clear();
                has_data = false;
            } else if (line.starts_with("data:")) {
                line.remove_prefix(5);
                if (line.starts_with(' ')) line.remove_prefix(1);
                if (has_data) data += '\n';
                data.append(line);
                has_data = true;
            }
        }
        return out;
    }

    // The value of the head's first `name` header (any case), or empty.
    static std::string_view header(std::string_view head, std::string_view name) {
        std::size_t at = head.find("\r\n");
        while (at != std::string_view::npos && at + 2 < head.size()) {
            at += 2;
            std::size_t end = head.find("\r\n", at);
            std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
            std::size_t colon = line.find(':');
            if (colon == name.size() && equal_ignoring_case(line.substr(0, colon), name)) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                return value;
            }
            at = end;
        }
        return {};
    }

private:
    static bool equal_ignoring_case(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }

    static std::string dechunk(std::string_view body) {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            std::size_t line_end = body.find("\r\n", at);
            std::size_t size = std::strtoul(std::string(body.substr(at, line_end - at)).c_str(), nullptr, 16);
            if (size == 0) return out;
            out.append(body.substr(line_end + 2, size));
            at = line_end + 2 + size + 2;
        }
    }

    void handshake() {
        const json::Json initialize = {
            {"jsonrpc", "2.0"},
            {"id", 0},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-11-25"},
              {"capabilities", json::Json::object()},
              {"clientInfo", {{"name", "tavlin-bench-client"}, {"version", "1.0.0"}}}}}};
        Answer answer = exchange(request("POST", initialize.dump()));
        std::string session(header(answer.head, "mcp-session-id"));
        std::vector<std::string> replies = messages(answer);
        if (answer.status != 200 || session.empty() || replies.size() != 1)
            throw Error("the tool server refused initialize: " + std::string(answer.head));
        const json::Json reply = json::Json::parse(replies[0]);
        if (!reply.contains("result")) throw Error("initialize failed: " + replies[0]);
        session_id_ = std::move(session);
        protocol_version_ = reply["result"]["protocolVersion"].get<std::string>();
        answer = exchange(request("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        if (answer.status != 202) throw Error("the tool server refused notifications/initialized");
    }

    std::string request(std::string_view method, std::string_view body) const {
        std::string out = std::string(method) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAuthorization: Bearer " + token_ +
                          "\r\nAccept: application/json, text/event-stream\r\n";
        if (!session_id_.empty())
            out +=
                "Mcp-Session-Id: " + session_id_ + "\r\nMcp-Protocol-Version: " + protocol_version_ + "\r\n";
        if (method == "POST")
            out +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        out += "\r\n";
        out += body;
        return out;
    }

    // Makes sure `end` bytes of the response have come, receiving more as needed.
    void need(std::size_t end) {
        while (used_ < end) receive();
    }

    void receive() {
        if (used_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        ssize_t n = ::recv(fd_, buffer_.data() + used_, buffer_.size() - used_, 0);
        if (n <= 0) throw Error("the tool server closed the connection or stopped answering");
        used_ += static_cast<std::size_t>(n);
    }

    // The offset of `text` at or after `from`, receiving until it has come.
    std::size_t find(std::string_view text, std::size_t from) {
        for (;;) {
            std::string_view have(buffer_.data(), used_);
            std::size_t at = have.find(text, from);
            if (at != std::string_view::npos) return at;
            // The text may straddle what has come and what is still to come.
            if (used_ >= text.size()) from = std::max(from, used_ - text.size() + 1);
            receive();
        }
    }

    Answer read_response() {
        // What followed the previous response belongs to this one.
        if (next_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + next_, used_ - next_);
            used_ -= next_;
            next_ = 0;
        }
        const std::size_t head_end = find("\r\n\r\n", 0);
        Answer answer;
        answer.head = std::string_view(buffer_.data(), head_end);
        if (!answer.head.starts_with("HTTP/1.1 ") || answer.head.size() < 12)
            throw Error("the tool server answered no HTTP response");
        answer.status = std::atoi(answer.head.data() + 9);
        answer.chunked = equal_ignoring_case(header(answer.head, "transfer-encoding"), "chunked");
        const std::size_t body_start = head_end + 4;
        std::size_t end = body_start;
        if (answer.chunked) {
            for (;;) {
                const std::size_t line_end = find("\r\n", end);
                const std::size_t size = std::strtoul(buffer_.data() + end, nullptr, 16);
                if (size == 0) {
                    // No trailers: the last chunk's line is followed by the blank line.
                    end = line_end + 4;
                    need(end);
                    break;
                }
                end = line_end + 2 + size + 2;
                need(end);
            }
        } else {
            end += std::strtoul(std::string(header(answer.head, "content-length")).c_str(), nullptr, 10);
            need(end);
        }
        // Receiving may have moved the buffer.
        answer.head = std::string_view(buffer_.data(), head_end);
        answer.body = std::string_view(buffer_.data() + body_start, end - body_start);
        next_ = end;
        return answer;
    }

    int port_;
    std::string token_;
    std::string session_id_;
    std::string protocol_version_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    // Where the next response starts in the buffer.
    std::size_t next_ = 0;
};

}  // namespace pelko::bench
