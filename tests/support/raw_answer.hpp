#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::test {

// One answer of a RawAnswer server: `bytes` exactly as given, then, when `later` is not empty,
// `later` on the same connection after `pause`. With `close` the connection ends after it;
// otherwise the server reads the next request on it.
struct RawReply {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::string later;
    bool close = true;
};

// A server on 127.0.0.1 that answers requests with bytes exactly as given, so a test can send an
// answer the fake HTTP server would always complete (one without any Content-Type, say, or one
// whose length lies). Serves one connection at a time. Counts the requests it answered and keeps
// the head of the last one.
class RawAnswer {
public:
    // Every request is answered with these bytes, and its connection closed.
    explicit RawAnswer(std::string response);
    // The n-th request takes the n-th reply; the last one repeats.
    explicit RawAnswer(std::vector<RawReply> replies);
    ~RawAnswer();
    RawAnswer(const RawAnswer&) = delete;
    RawAnswer& operator=(const RawAnswer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    // The replies sent whole, `later` included.
    int replies_sent() const { return replies_sent_; }
    // The head of the last request received, as sent.
    std::string last_request() const;
    // For each request in order, the connection it came on: 1 for the first accepted, and so on.
    std::vector<int> connections() const;

private:
    void serve();
    // Answers the requests of one connection until it ends.
    void converse(int client, int connection);

    std::vector<RawReply> replies_;
    mutable std::mutex mutex_;
    std::string last_request_;
    std::vector<int> connections_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> replies_sent_{0};
    std::thread thread_;
};

}  // namespace pelko::test
