/*
 * Runs one watcher thread per object, which cancels a token once the last recorded activity lies
 * `idle` in the past. The thread and the methods meet in a shared State, read and written under
 * its mutex.
 */
#include "net/idle_watch.hpp"

namespace pelko::http_client {

IdleWatch::IdleWatch(CancelToken cancel, std::chrono::milliseconds idle) : state_(std::make_shared<State>()) {
    state_->last = std::chrono::steady_clock::now();
    thread_ = std::thread([state = state_, cancel = std::move(cancel), idle] {
        std::unique_lock lock(state->mutex);
        while (!state->ended) {
            auto deadline = state->last + idle;
            if (std::chrono::steady_clock::now() >= deadline) {
                state->fired = true;
                cancel.cancel();
                return;
            }
            // touch() wakes nobody: the thread sleeps until the old deadline, then works out a new
            // one from the later `last`.
            state->wake.wait_until(lock, deadline, [&] { return state->ended; });
        }
    });
}

IdleWatch::~IdleWatch() { stop(); }

void IdleWatch::touch() {
    std::lock_guard guard(state_->mutex);
    state_->last = std::chrono::steady_clock::now();
}

void IdleWatch::stop() {
    {
        std::lock_guard guard(state_->mutex);
        state_->ended = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool IdleWatch::fired() const {
    std::lock_guard guard(state_->mutex);
    return state_->fired;
}

}  // namespace pelko::http_client
