#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A bounded, many-sender, one-receiver channel between threads. A full channel makes its
// senders wait, so a slow reader holds its writers back instead of letting a queue grow
// without bound. The channel closes for the receiver when every Sender is gone (what was
// queued can still be read), and for the senders when the Receiver is gone (a send then
// fails at once and gives its value back to nobody).
namespace pelko::channel {

namespace detail {

template <class T>
struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits while the channel is full; false when the receiver is gone (or this sender is
    // empty), and the value is dropped.
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(
            lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        state_->readable.notify_one();
        return true;
    }

    // Whether the receiver is still there.
    bool is_open() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    // Drops this sender's hold on the channel now.
    void close() {
        detach();
        state_.reset();
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->readable.notify_all();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, waiting for one; nullopt once every sender is gone and nothing is left.
    std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

    // The next value, waiting at most until `deadline`; nullopt on time-out or when closed
    // and empty (closed() tells which).
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        const auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            state_->readable.wait(lock, ready);
        } else if (!state_->readable.wait_until(lock, deadline, ready)) {
            return std::nullopt;
        }
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->writable.notify_one();
        return value;
    }

    std::optional<T> try_recv() { return recv_until(std::chrono::steady_clock::now()); }

    // True when every sender is gone and nothing is left to read.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Values queued now.
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->writable.notify_all();
    }

    std::shared_ptr<detail::State<T>> state_;
};

// A new channel that holds at most `capacity` values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelko::channel
