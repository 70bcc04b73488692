#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_client.hpp"

// The liveness of a long-lived answer (an event stream) that has no overall time limit: a
// connection that sends nothing for the idle limit is stale, whatever the socket says.
namespace pelko::http_client {

// While alive, a thread cancels `cancel` once `idle` has passed since construction or since the
// last touch(). Stopped (and joined) by stop() or the destructor.
class IdleWatch {
public:
    IdleWatch(CancelToken cancel, std::chrono::milliseconds idle);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Restarts the idle limit; called for every chunk.
    void touch();
    void stop();
    // Whether the limit ran out and the transfer was cancelled for it.
    bool fired() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::chrono::steady_clock::time_point last;
        bool ended = false;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace pelko::http_client
