#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "util/unique_fd.hpp"

// The receiver of the browser's redirect at the end of a tool server's OAuth sign-in: a TCP
// listener on 127.0.0.1 that answers raw HTTP/1.1.
namespace pelko::mcp_oauth {

class CallbackListener {
public:
    // Binds 127.0.0.1 with a port the system chooses. Throws Error.
    static CallbackListener bind_loopback();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }

private:
    CallbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// How long one connection may take to send its request before it is told so and dropped.
inline constexpr std::chrono::seconds CONNECTION_LIMIT{5};

// Serves connections until the redirect of `state` arrives. Its code goes to `take` while the
// browser waits, so that the page says what came of it: "Connected" when `take` returns,
// "Connection failed" and why when it throws, which then ends the wait with that exception. A
// redirect of `state` with "error" instead is answered "Authorization declined" and thrown as "the
// server declined authorization: {error} {description}". A redirect with another state or none
// gets an error page, any other request a 404 (or its own error), and the wait goes on. The last of
// a repeated name counts. False when `deadline` passes first.
bool wait_for_callback(const CallbackListener& listener, const std::string& state,
                       const std::function<void(const std::string& code)>& take,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds connection_limit = CONNECTION_LIMIT);

}  // namespace pelko::mcp_oauth
