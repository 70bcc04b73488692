#include "support/raw_answer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pelko::test {
namespace {

// Waits up to 100 ms for the socket to be readable.
bool readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 100) > 0;
}

// The Content-Length of a request head; zero without one.
std::size_t content_length(const std::string& head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        constexpr std::string_view NAME = "content-length:";
        if (head.size() - at >= NAME.size() &&
            ::strncasecmp(head.c_str() + at, NAME.data(), NAME.size()) == 0)
            return std::strtoull(head.c_str() + at + NAME.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

RawAnswer::RawAnswer(std::string response) : RawAnswer(std::vector<RawReply>{{std::move(response)}}) {}

RawAnswer::RawAnswer(std::vector<RawReply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawAnswer::~RawAnswer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::string RawAnswer::last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
}

std::vector<int> RawAnswer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void RawAnswer::serve() {
    int accepted = 0;
    while (!stop_) {
        if (!readable(fd_)) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        converse(client, ++accepted);
        ::close(client);
    }
}

void RawAnswer::converse(int client, int connection) {
    std::string received;
    char buffer[4096];
    while (!stop_) {
        std::size_t head_end = received.find("\r\n\r\n");
        while (head_end == std::string::npos) {
            if (stop_) return;
            if (!readable(client)) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            received.append(buffer, static_cast<std::size_t>(got));
            head_end = received.find("\r\n\r\n");
        }
        const std::string head = received.substr(0, head_end + 4);
        const std::size_t whole = head.size() + content_length(head);
        while (received.size() < whole) {
            if (stop_) return;
            if (!readable(client)) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        received.erase(0, whole);
        const int index = requests_++;
        {
            std::lock_guard lock(mutex_);
            last_request_ = head;
            connections_.push_back(connection);
        }
        const RawReply& reply =
            replies_[std::min<std::size_t>(static_cast<std::size_t>(index), replies_.size() - 1)];
        ::send(client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (!reply.later.empty()) {
            std::this_thread::sleep_for(reply.pause);
            ::send(client, reply.later.data(), reply.later.size(), MSG_NOSIGNAL);
        }
        ++replies_sent_;
        if (reply.close) return;
    }
}

}  // namespace pelko::test
