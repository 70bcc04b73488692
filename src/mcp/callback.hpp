#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/unique_fd.hpp"

// The receiver of the browser's redirect at the end of a tool server's OAuth sign-in: a TCP
// listener on 127.0.0.1 that answers raw HTTP/1.1, one connection at a time.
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

struct CallbackParams {
    std::string code;
    std::string state;
};

// How long one connection may take to send its request before it is dropped for the next.
inline constexpr std::chrono::seconds CONNECTION_LIMIT{5};

// Serves connections until one brings "code" and "state" (answered with the success page) or
// "error" (answered "Authorization declined", then thrown as "the server declined
// authorization: {error} {description}"); any other request gets a 404 and the wait goes on.
// Nothing when `deadline` passes first.
std::optional<CallbackParams> wait_for_callback(
    const CallbackListener& listener, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds connection_limit = CONNECTION_LIMIT);

}  // namespace pelko::mcp_oauth
