#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

// Requests a browser never sends, for the listeners that receive a sign-in's redirect on
// 127.0.0.1, and the raw client that sends them.
namespace pelko::test {

struct HostileRequest {
    std::string name;
    // Sent as they are; then the write side is shut unless `silent` holds the connection open.
    std::string bytes;
    // The status it must be answered with; 0 where the connection gets no answer while it is open.
    int status = 0;
    // Bytes of filler sent after `bytes`, as they go, before the head ends.
    std::size_t filler = 0;
    // Connections opened before it and held open without a word until the good callback is taken.
    int silent = 0;
    // Whether the peer may reset the connection instead of answering (it stops reading a flood).
    bool reset_allowed = false;
};

// The table; `state` is the state of the sign-in waiting, which some requests carry so that only
// their fault keeps them from being its redirect.
std::vector<HostileRequest> hostile_loopback_requests(const std::string& state);

// One request under way: its connections stay open until it is dropped.
class HostileVisit {
public:
    HostileVisit(int port, const HostileRequest& request);
    // The status line's number of the answer, 0 when the peer closed without one, -1 when it reset
    // the connection first.
    int status() const { return status_; }
    // The whole answer as received.
    const std::string& answer() const { return answer_; }
    // Whether it was answered as `request` must be.
    bool answered_as(const HostileRequest& request) const {
        return status_ == request.status || (request.reset_allowed && status_ <= 0);
    }

private:
    std::vector<UniqueFd> held_;
    std::string answer_;
    int status_ = 0;
};

// The status line's number of an answer, 0 for none.
int status_of(const std::string& answer);

}  // namespace pelko::test
