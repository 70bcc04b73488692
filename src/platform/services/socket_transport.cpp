#include "platform/services/socket_transport.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "platform/socket_client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace pelko::socket_transport {
namespace {

constexpr std::string_view TARGET = "pelko_lib::socket";

// The pauses of the listener while the process is out of descriptors, and how often at most it
// says how often that happened and how many peers it refused meanwhile.
constexpr std::chrono::milliseconds FIRST_ACCEPT_PAUSE{50};
constexpr std::chrono::milliseconds LONGEST_ACCEPT_PAUSE{1000};
constexpr std::chrono::seconds REFUSAL_REPORT_INTERVAL{10};

// Every peer holds a descriptor, and the default soft limit (1,024) would lock
// everyone out long before the machine runs short.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlimit raised = limit;
    // An unlimited hard limit cannot be the soft one: the kernel caps descriptors at nr_open.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        log::warn(TARGET, "could not raise the open-file limit from {}: {}", limit.rlim_cur,
                  std::strerror(errno));
    }
}

std::string to_line(const nlohmann::ordered_json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A request line cut from a connection's input, waiting for the connection's parsing task.
// A long line keeps the buffers it was read into, so the I/O thread never copies it.
struct PendingLine {
    // The pieces a long line was read in, followed by `length` bytes of `buffer` from `offset`.
    std::vector<std::string> pieces;
    std::string buffer;
    std::size_t offset = 0;
    std::size_t length = 0;
    // What the line took from the peer's input, its line end included.
    std::size_t held = 0;

    // The whole line without its line end; its pieces are joined on the calling thread.
    std::string_view text() {
        if (!pieces.empty()) {
            std::string whole;
            std::size_t size = length;
            for (const std::string& piece : pieces) size += piece.size();
            whole.reserve(size);
            for (const std::string& piece : pieces) whole += piece;
            whole.append(buffer, offset, length);
            pieces.clear();
            buffer = std::move(whole);
            offset = 0;
            length = buffer.size();
        }
        std::string_view line = std::string_view(buffer).substr(offset, length);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
};

// A line this short, from a peer that waits for no other answer, is parsed on the I/O thread at
// once: that takes less time than handing it to the worker pool, and spares the request the wait
// for a worker to wake up on a busy machine. Parsing it holds up the other peers for a few
// microseconds at most, once per answer the peer waits for.
constexpr std::size_t PARSED_HERE_BYTES = 4 * 1024;
// Lines shorter than this are copied out of the input; longer ones take the buffer along. An
// unfinished line this long is read on by a task of the worker pool.
constexpr std::size_t COPIED_LINE_BYTES = 64 * 1024;
// An unfinished line is set aside in pieces of about this size as it comes in: growing one
// buffer to the line's size would copy it again and again on the I/O thread, and fault in
// fresh memory for every copy.
constexpr std::size_t PIECE_BYTES = 1024 * 1024;

enum class Kind { Answer, Event };
enum class Delivery { Queued, Dropped, Closed };

// One accepted connection. Lines may be queued from any thread; reading, and the
// request bookkeeping below, belong to the I/O thread, or to the task reading a long line.
class Connection {
public:
    Connection(UniqueFd fd, int epoll_fd) : fd_(std::move(fd)), epoll_fd_(epoll_fd) {}

    int fd() const { return fd_.get(); }

    // Writes at once what the socket takes without waiting and queues the rest for the
    // I/O thread. An event finds no room once the peer left too much unread: the
    // connection is closed instead (Dropped), so the emitter never waits for it.
    // Events share one copy of their line among all subscribers.
    Delivery send(std::shared_ptr<const std::string> line, Kind kind) {
        std::lock_guard lock(mutex_);
        if (closed_) return Delivery::Closed;
        if (kind == Kind::Event &&
            (queue_.size() >= MAX_QUEUED_MESSAGES || queued_bytes_ >= MAX_QUEUED_BYTES)) {
            dropped_messages_ = queue_.size();
            close_locked();
            return Delivery::Dropped;
        }
        std::size_t written = 0;
        if (queue_.empty()) {
            if (!write_some(*line, written)) {
                close_locked();
                return Delivery::Closed;
            }
            if (written == line->size()) return Delivery::Queued;
        }
        queued_bytes_ += line->size() - written;
        if (queue_.empty()) front_offset_ = written;
        queue_.push_back(std::move(line));
        update_interest_locked();
        return Delivery::Queued;
    }

    // I/O thread: writes queued lines until the socket is full. False when the peer is gone.
    bool flush() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        while (!queue_.empty()) {
            const std::string& front = *queue_.front();
            std::string_view rest = std::string_view(front).substr(front_offset_);
            std::size_t written = 0;
            if (!write_some(rest, written)) {
                close_locked();
                return false;
            }
            front_offset_ += written;
            queued_bytes_ -= written;
            if (written < rest.size()) break;
            queue_.pop_front();
            front_offset_ = 0;
        }
        update_interest_locked();
        return true;
    }

    std::size_t queued_bytes() {
        std::lock_guard lock(mutex_);
        return queued_bytes_;
    }
    std::size_t dropped_messages() {
        std::lock_guard lock(mutex_);
        return dropped_messages_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Queues a line for parsing; true when no parsing task runs for the connection yet, so
    // the caller must start one.
    bool queue_line(PendingLine line) {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back(std::move(line));
        if (parsing_) return false;
        parsing_ = true;
        return true;
    }

    // The parsing task's next line; none ends the task, and the next queued line starts another.
    std::optional<PendingLine> next_line() {
        std::lock_guard lock(lines_mutex_);
        if (lines_.empty()) {
            parsing_ = false;
            return std::nullopt;
        }
        PendingLine line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

    void set_reading(bool reading) {
        std::lock_guard lock(mutex_);
        reading_ = reading;
        update_interest_locked();
    }

    // Any thread: shuts the socket down; the I/O thread then forgets the connection.
    void close() {
        std::lock_guard lock(mutex_);
        close_locked();
    }

    // I/O thread: takes the socket out of the poll set. The descriptor itself closes
    // with the last reference, so a thread still holding one never writes to a reused number.
    void deregister() {
        std::lock_guard lock(mutex_);
        close_locked();
        if (registered_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_.get(), nullptr);
        registered_ = false;
        queue_.clear();
        queued_bytes_ = 0;
    }

    // Sets the unfinished line read so far aside as a piece, and starts a fresh buffer for the rest.
    void set_aside() {
        if (input_start == 0) {
            pieces.push_back(std::move(input));
        } else {
            pieces.push_back(input.substr(input_start));
        }
        pieces_bytes += input_scanned;
        input = std::string();
        // Taken once, and touched only as it fills.
        input.reserve(PIECE_BYTES + 64 * 1024);
        input_start = input_scanned = 0;
    }

    // I/O thread: stops hearing the socket at all, hang-ups included, until watch().
    void unwatch() {
        std::lock_guard lock(mutex_);
        if (registered_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_.get(), nullptr);
        registered_ = false;
    }
    void watch() {
        std::lock_guard lock(mutex_);
        if (closed_ || registered_) return;
        epoll_event event{};
        event.events = (reading_ ? EPOLLIN : 0u) | (queue_.empty() ? 0u : EPOLLOUT);
        event.data.fd = fd_.get();
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_.get(), &event) != 0) return;
        armed_ = event.events;
        registered_ = true;
    }

    // Owned by the I/O thread, but for the time a task of the pool reads a long line on.
    std::string input;
    std::size_t input_start = 0;      // where the next line begins
    std::size_t input_scanned = 0;    // bytes from input_start known to hold no newline
    std::vector<std::string> pieces;  // the start of an unfinished long line, set aside
    std::size_t pieces_bytes = 0;
    bool closing = false;           // refused: closed once its answer is written
    bool waiting_for_room = false;  // not read until other peers' requests are answered
    // I/O thread: a task of the pool owns the input and reads the rest of a long line.
    bool reading_elsewhere = false;
    bool hung_up = false;  // the peer hung up meanwhile, so the socket is not watched
    // Set by that task when it gives the input back, with whether the peer is gone.
    std::atomic<bool> handed_back{false};
    bool peer_gone = false;
    std::atomic<bool> paused{false};
    // The peer sent all it will send: it is no longer read, and closed once it is answered.
    std::atomic<bool> input_ended{false};
    // Bytes read from the peer that are not answered yet: its unfinished input and its lines.
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> answering{0};  // answers given back and not yet queued
    std::atomic<bool> subscribed{false};

    void registered(std::uint32_t mask) {
        std::lock_guard lock(mutex_);
        armed_ = mask;
        registered_ = true;
    }

private:
    bool write_some(std::string_view data, std::size_t& written) {
        while (written < data.size()) {
            ssize_t n =
                ::send(fd_.get(), data.data() + written, data.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

    void close_locked() {
        if (closed_) return;
        closed_ = true;
        // Both directions: the I/O thread sees the hang-up even while it does not read.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

    void update_interest_locked() {
        if (closed_ || !registered_) return;
        std::uint32_t mask = (reading_ ? EPOLLIN : 0u) | (queue_.empty() ? 0u : EPOLLOUT);
        if (mask == armed_) return;
        // An empty mask still reports a hang-up, which is all a held-back peer needs.
        epoll_event event{};
        event.events = mask;
        event.data.fd = fd_.get();
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_.get(), &event) == 0) armed_ = mask;
    }

    UniqueFd fd_;
    const int epoll_fd_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t front_offset_ = 0;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_messages_ = 0;
    bool reading_ = true;
    bool closed_ = false;
    std::uint32_t armed_ = 0;
    bool registered_ = false;
    std::mutex lines_mutex_;
    std::deque<PendingLine> lines_;
    bool parsing_ = false;
};

nlohmann::ordered_json answer_message(const nlohmann::json& id, const ipc::Answer& answer) {
    nlohmann::ordered_json message = {{"id", id}, {"ok", answer.ok}};
    message[answer.ok ? "value" : "error"] = answer.value;
    return message;
}

nlohmann::ordered_json failure_message(const nlohmann::json& id, const std::string& message) {
    return answer_message(id, ipc::Answer::failure(message));
}

constexpr std::size_t ID_SEARCH_BYTES = 64 * 1024;

// The id to answer a line the server refuses under, so a client waiting for it is not left
// hanging: the core's request reader finds it even in a line it cannot read whole.
nlohmann::json refused_id(std::string_view line) {
    auto parsed = ipc::parse_request(line);
    if (auto* request = std::get_if<ipc::Request>(&parsed)) return std::move(request->id);
    return std::move(std::get<ipc::RequestFailure>(parsed).id);
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    UniqueFd listen_fd;
    UniqueFd epoll_fd;
    UniqueFd wake_fd;
    // Held in reserve so that, out of descriptors, a waiting peer can still be taken
    // off the backlog and closed instead of making the listening socket ready for ever.
    UniqueFd spare_fd;
    // Out of descriptors, the listening socket stays ready while nothing can be accepted: the
    // listener stops hearing it for a pause that doubles while the shortage lasts, and reports
    // the refusals once per REFUSAL_REPORT_INTERVAL instead of once per peer. Touched by the
    // I/O thread only.
    std::chrono::milliseconds accept_pause{0};
    std::optional<std::chrono::steady_clock::time_point> accepting_again_at;
    std::uint64_t unreported_shortages = 0;
    std::uint64_t unreported_refusals = 0;
    std::optional<std::chrono::steady_clock::time_point> last_refusal_report;
    std::atomic<bool> stopping{false};
    std::thread io_thread;
    App* app = nullptr;
    int listener_id = 0;
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    LaunchHandler on_launch;

    // Touched by the I/O thread only.
    std::map<int, std::shared_ptr<Connection>> connections;

    std::mutex subscribers_mutex;
    std::vector<std::shared_ptr<Connection>> subscribers;

    // Connections that another thread wants the I/O thread to look at again.
    std::mutex woken_mutex;
    std::vector<std::shared_ptr<Connection>> woken;

    // Bytes read from every peer and not answered yet, and the part of them in whole lines,
    // which are given back without any peer sending more.
    std::atomic<std::size_t> held_total{0};
    std::atomic<std::size_t> held_in_lines{0};
    std::mutex room_mutex;
    std::vector<std::shared_ptr<Connection>> waiting_for_room;

    // A line's share of the budget and of its connection's requests in flight, given back
    // once: when its answer is sent, or when its responder is dropped without one.
    class LineShare {
    public:
        LineShare(std::weak_ptr<State> state, std::weak_ptr<Connection> connection, std::size_t bytes)
            : state_(std::move(state)), connection_(std::move(connection)), bytes_(bytes) {}
        ~LineShare() { give_back(); }
        LineShare(const LineShare&) = delete;
        LineShare& operator=(const LineShare&) = delete;

        void give_back() {
            if (given_back_.exchange(true)) return;
            if (auto state = state_.lock()) state->settle_line(connection_.lock(), bytes_);
        }

    private:
        std::weak_ptr<State> state_;
        std::weak_ptr<Connection> connection_;
        std::size_t bytes_;
        std::atomic<bool> given_back_{false};
    };

    void deliver(const std::shared_ptr<Connection>& connection, std::shared_ptr<const std::string> line,
                 Kind kind);
    void answer(const std::shared_ptr<Connection>& connection, const nlohmann::ordered_json& message) {
        deliver(connection, std::make_shared<const std::string>(to_line(message)), Kind::Answer);
    }
    void publish(const std::string& event, const nlohmann::ordered_json& payload);
    void wake(const std::shared_ptr<Connection>& connection);
    void run();
    void accept_all();
    void out_of_descriptors();
    void report_refusals(std::chrono::steady_clock::time_point now, bool recovered);
    void hear_listener(bool on);
    void read_from(const std::shared_ptr<Connection>& connection);
    void read_long_line(const std::shared_ptr<Connection>& connection);
    void read_long_line_on(const std::shared_ptr<Connection>& connection, char* chunk,
                           std::size_t chunk_size);
    void take_back(const std::shared_ptr<Connection>& connection);
    void end_input(const std::shared_ptr<Connection>& connection);
    bool close_if_answered(const std::shared_ptr<Connection>& connection);
    void pump(const std::shared_ptr<Connection>& connection);
    void refuse(const std::shared_ptr<Connection>& connection, const std::string& message);
    void queue_line(const std::shared_ptr<Connection>& connection, PendingLine line);
    // The boundary of one request line: whatever serving it throws becomes the line's own
    // failure answer, and the connection goes on.
    void handle_line(const std::shared_ptr<Connection>& connection, PendingLine line);
    void serve_line(const std::shared_ptr<Connection>& connection, PendingLine line, nlohmann::json& id);
    // I/O thread: what serving one connection threw closes that connection alone (the one at
    // `fd`, when it is `only`).
    void drop_failed(int fd, const Connection* only = nullptr);
    void look_again(const std::shared_ptr<Connection>& connection);
    bool has_room(const std::shared_ptr<Connection>& connection) const;
    bool room_to_read(const std::shared_ptr<Connection>& connection);
    void give_back_input(const std::shared_ptr<Connection>& connection, std::size_t bytes);
    void drop_input(const std::shared_ptr<Connection>& connection);
    void settle_line(const std::shared_ptr<Connection>& connection, std::size_t bytes);
    void wake_waiting_for_room();
    void forget(const std::shared_ptr<Connection>& connection);
};

void Server::State::deliver(const std::shared_ptr<Connection>& connection,
                            std::shared_ptr<const std::string> line, Kind kind) {
    Delivery delivery = connection->send(std::move(line), kind);
    if (delivery == Delivery::Queued) return;
    if (delivery == Delivery::Dropped) {
        log::warn(
            TARGET,
            "dropped an event subscriber that stopped reading ({} messages waiting); it must reconnect to "
            "hear events again",
            connection->dropped_messages());
    }
    wake(connection);
}

void Server::State::publish(const std::string& event, const nlohmann::ordered_json& payload) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(subscribers_mutex);
        targets = subscribers;
    }
    if (targets.empty()) return;
    std::shared_ptr<const std::string> line;
    try {
        line = std::make_shared<const std::string>(to_line({{"event", event}, {"payload", payload}}));
    } catch (const std::exception& e) {
        // The emitter goes on whatever became of the event.
        log::error(TARGET, "dropped the event {} that could not be written out: {}", event, e.what());
        return;
    }
    for (const auto& connection : targets) deliver(connection, line, Kind::Event);
}

void Server::State::wake(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard lock(woken_mutex);
        woken.push_back(connection);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd.get(), &one, sizeof one);
}

void Server::State::drop_input(const std::shared_ptr<Connection>& connection) {
    give_back_input(connection,
                    connection->pieces_bytes + connection->input.size() - connection->input_start);
    std::string().swap(connection->input);
    connection->pieces.clear();
    connection->pieces_bytes = connection->input_start = connection->input_scanned = 0;
}

void Server::State::forget(const std::shared_ptr<Connection>& connection) {
    // Input a task still reads into is given back when the task hands it over.
    if (!connection->reading_elsewhere) drop_input(connection);
    connection->deregister();
    connections.erase(connection->fd());
    std::lock_guard lock(subscribers_mutex);
    std::erase(subscribers, connection);
}

void Server::State::drop_failed(int fd, const Connection* only) {
    try {
        auto known = connections.find(fd);
        if (known != connections.end() && (only == nullptr || known->second.get() == only))
            forget(known->second);
    } catch (...) {
        // Forgetting only gives back and erases; the loop goes on whatever it met.
    }
}

void Server::State::refuse(const std::shared_ptr<Connection>& connection, const std::string& message) {
    connection->closing = true;
    connection->set_reading(false);
    // A refused line is never read whole, so its id is looked for only near its start, where a
    // client that writes the id first has it: reading 64 MiB again would hold up the other
    // clients for seconds. A long line starts in its first piece set aside.
    const std::string_view start = connection->pieces.empty()
                                       ? std::string_view(connection->input).substr(connection->input_start)
                                       : std::string_view(connection->pieces.front());
    const nlohmann::json id = refused_id(start.substr(0, ID_SEARCH_BYTES));
    drop_input(connection);
    answer(connection, failure_message(id, message));
    if (connection->queued_bytes() == 0) forget(connection);
}

void Server::State::give_back_input(const std::shared_ptr<Connection>& connection, std::size_t bytes) {
    if (bytes == 0) return;
    connection->held -= bytes;
    held_total -= bytes;
    wake_waiting_for_room();
}

void Server::State::settle_line(const std::shared_ptr<Connection>& connection, std::size_t bytes) {
    held_in_lines -= bytes;
    held_total -= bytes;
    if (connection) {
        connection->held -= bytes;
        --connection->in_flight;
        // A peer held back for its unanswered requests may go on now, and one whose input
        // ended may be closed.
        if (connection->paused || connection->input_ended) wake(connection);
    }
    wake_waiting_for_room();
}

void Server::State::wake_waiting_for_room() {
    std::vector<std::shared_ptr<Connection>> ready;
    {
        std::lock_guard lock(room_mutex);
        ready.swap(waiting_for_room);
    }
    for (const auto& connection : ready) wake(connection);
}

// Whether the bound on what all peers hold lets the peer be read.
bool Server::State::has_room(const std::shared_ptr<Connection>& connection) const {
    return connection->held < ALWAYS_READ_BYTES || held_total < MAX_HELD_REQUEST_BYTES;
}

// I/O thread: whether the peer may be read now. A peer that may not either waits for the
// answers of lines already read, or, when no line is left to answer, is refused, since
// nothing else would ever make room.
bool Server::State::room_to_read(const std::shared_ptr<Connection>& connection) {
    if (has_room(connection)) return true;
    if (held_in_lines == 0) {
        refuse(connection, "invalid request: the unanswered requests of all clients hold more than " +
                               std::to_string(MAX_HELD_REQUEST_BYTES) + " bytes; send it again later");
        return false;
    }
    connection->waiting_for_room = true;
    connection->set_reading(false);
    {
        std::lock_guard lock(room_mutex);
        waiting_for_room.push_back(connection);
    }
    // A line answered before the peer was listed woke nobody: look again on the next wake-up.
    if (held_total < MAX_HELD_REQUEST_BYTES || held_in_lines == 0) wake_waiting_for_room();
    return false;
}

void Server::State::queue_line(const std::shared_ptr<Connection>& connection, PendingLine line) {
    held_in_lines += line.held;
    // With none of its requests unanswered, no line of the peer is left to keep the order of.
    const bool parse_here = line.held <= PARSED_HERE_BYTES && connection->in_flight == 0;
    ++connection->in_flight;
    if (parse_here) {
        handle_line(connection, std::move(line));
        return;
    }
    if (!connection->queue_line(std::move(line))) return;
    runtime::spawn([state = shared_from_this(), connection] {
        while (std::optional<PendingLine> next = connection->next_line())
            state->handle_line(connection, std::move(*next));
    });
}

void Server::State::handle_line(const std::shared_ptr<Connection>& connection, PendingLine pending) {
    // The id the answer goes under once the request has been read far enough to know it.
    nlohmann::json id;
    try {
        serve_line(connection, std::move(pending), id);
    } catch (...) {
        const std::string failure = ipc::internal_error(std::current_exception());
        log::warn(TARGET, "a request failed on its way to its command: {}", failure);
        try {
            answer(connection, failure_message(id, failure));
        } catch (...) {
            // Not even the failure could be written: the peer hears the end instead of waiting.
            connection->close();
            wake(connection);
        }
    }
}

void Server::State::serve_line(const std::shared_ptr<Connection>& connection, PendingLine pending,
                               nlohmann::json& id) {
    auto share = std::make_shared<LineShare>(weak_from_this(), connection, pending.held);
    std::string_view line = pending.text();
    nlohmann::json request;
    try {
        request = json::parse_strict(line);
    } catch (const std::exception& e) {
        answer(connection, failure_message(refused_id(line), std::string("invalid request: ") + e.what()));
        return;
    }
    // The parsed request is all that is needed from here on.
    std::string().swap(pending.buffer);
    if (!request.is_object()) {
        answer(connection, failure_message(nullptr, "invalid request: expected a JSON object"));
        return;
    }
    auto checked_id = ipc::request_id(request);
    if (auto* failure = std::get_if<ipc::RequestFailure>(&checked_id)) {
        answer(connection, failure_message(failure->id, failure->message));
        return;
    }
    id = std::get<nlohmann::json>(checked_id);

    if (request.contains("subscribe")) {
        bool subscribe = request["subscribe"] == true;
        connection->subscribed = subscribe;
        {
            std::lock_guard lock(subscribers_mutex);
            std::erase(subscribers, connection);
            if (subscribe) subscribers.push_back(connection);
        }
        answer(connection, answer_message(id, ipc::Answer::success(nullptr)));
        return;
    }
    if (request.contains("launch")) {
        std::vector<std::string> args;
        std::string cwd;
        const auto& launch = request["launch"];
        if (launch.is_object()) {
            if (launch.contains("args") && launch["args"].is_array()) {
                for (const auto& arg : launch["args"]) {
                    if (arg.is_string()) args.push_back(arg.get<std::string>());
                }
            }
            if (launch.contains("cwd") && launch["cwd"].is_string()) cwd = launch["cwd"].get<std::string>();
        }
        if (on_launch) runtime::post_main([handler = on_launch, args, cwd] { handler(args, cwd); });
        answer(connection, answer_message(id, ipc::Answer::success(nullptr)));
        return;
    }
    auto parsed = ipc::request_from_json(request);
    if (auto* failure = std::get_if<ipc::RequestFailure>(&parsed)) {
        answer(connection, failure_message(failure->id, failure->message));
        return;
    }
    auto& call = std::get<ipc::Request>(parsed);
    ipc::Invocation invocation;
    invocation.command = std::move(call.command);
    invocation.payload = std::move(call.payload);
    std::weak_ptr<State> weak_state = shared_from_this();
    std::weak_ptr<Connection> weak = connection;
    invocation.respond = [weak_state, weak, id, share](ipc::Answer answer) {
        auto state = weak_state.lock();
        auto target = weak.lock();
        // Counted while it is on its way, so a peer whose input ended is not closed between the
        // share given back and the answer queued; uncounted however the writing ends, so an answer
        // that cannot be written (the dispatcher then answers its failure) leaves no count behind.
        struct OnItsWay {
            std::shared_ptr<State> state;
            std::shared_ptr<Connection> target;
            explicit OnItsWay(std::shared_ptr<State> s, std::shared_ptr<Connection> t)
                : state(std::move(s)), target(std::move(t)) {
                if (target) ++target->answering;
            }
            ~OnItsWay() {
                if (target && --target->answering == 0 && target->input_ended && state) state->wake(target);
            }
            OnItsWay(const OnItsWay&) = delete;
            OnItsWay& operator=(const OnItsWay&) = delete;
        } on_its_way(state, target);
        // Given back before the answer goes out, so that a peer that waited for it finds none of
        // its requests unanswered when it sends the next.
        share->give_back();
        if (state && target) state->answer(target, answer_message(id, answer));
    };
    // Commands reach the dispatcher on the main loop, as calls from a web view do.
    runtime::post_main([dispatcher = dispatcher, invocation = std::move(invocation)]() mutable {
        dispatcher->dispatch_or_reject(std::move(invocation));
    });
}

// Hands the complete lines already read to the parsing task while the peer keeps up with
// its answers, and reads more only then: a peer that sends without reading is held back
// by its own socket, never by what the server keeps for it.
void Server::State::pump(const std::shared_ptr<Connection>& connection) {
    std::string& input = connection->input;
    static const std::string too_long = "invalid request: the request line is longer than " +
                                        std::to_string(MAX_REQUEST_LINE_BYTES) + " bytes";
    auto held_back = [&connection] {
        return connection->in_flight >= MAX_REQUESTS_IN_FLIGHT ||
               connection->queued_bytes() >= PAUSE_READING_BYTES;
    };
    if (connection->reading_elsewhere) return;
    while (!connection->closing && !connection->closed()) {
        if (held_back()) {
            // Looked at again after the flag is set: an answer that came in between either
            // sees the flag and wakes the I/O thread, or is seen here.
            connection->paused = true;
            if (held_back()) {
                connection->set_reading(false);
                break;
            }
        }
        auto from = connection->input_start + connection->input_scanned;
        auto newline = input.find('\n', from);
        if (newline == std::string::npos) {
            connection->input_scanned = input.size() - connection->input_start;
            if (connection->pieces_bytes + connection->input_scanned > MAX_REQUEST_LINE_BYTES) {
                refuse(connection, too_long);
                return;
            }
            if (connection->input_scanned >= PIECE_BYTES) connection->set_aside();
            connection->paused = false;
            if (!connection->waiting_for_room) connection->set_reading(true);
            break;
        }
        const std::size_t start = connection->input_start;
        if (connection->pieces_bytes + newline - start > MAX_REQUEST_LINE_BYTES) {
            refuse(connection, too_long);
            return;
        }
        PendingLine line;
        line.held = connection->pieces_bytes + newline + 1 - start;
        line.length = newline - start;
        line.pieces = std::move(connection->pieces);
        connection->pieces.clear();
        connection->pieces_bytes = 0;
        connection->input_scanned = 0;
        if (line.pieces.empty() && (line.length == 0 || (line.length == 1 && input[start] == '\r'))) {
            connection->input_start = newline + 1;
            give_back_input(connection, line.held);
            continue;
        }
        if (line.length < COPIED_LINE_BYTES) {
            line.buffer.assign(input, start, line.length);
            connection->input_start = newline + 1;
        } else {
            std::string rest(input, newline + 1);
            line.buffer = std::move(input);
            line.offset = start;
            input = std::move(rest);
            connection->input_start = 0;
        }
        queue_line(connection, std::move(line));
    }
    if (connection->input_start > 0) {
        input.erase(0, connection->input_start);
        connection->input_start = 0;
    }
}

void Server::State::read_from(const std::shared_ptr<Connection>& connection) {
    if (connection->reading_elsewhere) return;
    // A few chunks at a time, so one busy peer cannot keep the others waiting.
    char chunk[65536];
    for (int round = 0; round < 4 && !connection->closing && !connection->paused; ++round) {
        if (!room_to_read(connection)) {
            if (connection->closed() && connections.count(connection->fd()) != 0) forget(connection);
            return;
        }
        // Copying a long line in would hold up every other peer for as long as it takes.
        if (connection->input_scanned >= COPIED_LINE_BYTES || !connection->pieces.empty()) {
            connection->reading_elsewhere = true;
            connection->set_reading(false);
            runtime::spawn([state = shared_from_this(), connection] { state->read_long_line(connection); });
            return;
        }
        ssize_t n = ::recv(connection->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n == 0) {
            end_input(connection);
            return;
        }
        if (n < 0) {
            forget(connection);
            return;
        }
        connection->held += static_cast<std::size_t>(n);
        held_total += static_cast<std::size_t>(n);
        connection->input.append(chunk, static_cast<std::size_t>(n));
        pump(connection);
        if (connection->closed()) {
            if (connections.count(connection->fd()) != 0) forget(connection);
            return;
        }
    }
}

// A task of the pool: reads a long line on, straight from the socket, while bytes wait there and
// the line goes on. It gives the input back to the I/O thread with the chunk that holds the line's
// end, and when the socket is empty, the line or all peers' requests reach their bound, or the peer
// is gone: the I/O thread cuts, refuses or waits there as for what it reads itself.
void Server::State::read_long_line(const std::shared_ptr<Connection>& connection) {
    char chunk[65536];
    // Memory that runs short while the line grows ends this connection only: the I/O thread gets
    // the input back as from a peer that left.
    try {
        read_long_line_on(connection, chunk, sizeof chunk);
    } catch (const std::exception& e) {
        log::error(TARGET, "closed a connection whose long line could not be read: {}", e.what());
        connection->peer_gone = true;
    }
    connection->handed_back = true;
    wake(connection);
}

void Server::State::read_long_line_on(const std::shared_ptr<Connection>& connection, char* chunk,
                                      std::size_t chunk_size) {
    bool gone = false;
    while (has_room(connection) &&
           connection->pieces_bytes + connection->input_scanned <= MAX_REQUEST_LINE_BYTES) {
        ssize_t n = ::recv(connection->fd(), chunk, chunk_size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            gone = true;
            break;
        }
        const auto bytes = static_cast<std::size_t>(n);
        connection->input.append(chunk, bytes);
        connection->held += bytes;
        held_total += bytes;
        if (std::memchr(chunk, '\n', bytes) != nullptr) break;
        connection->input_scanned += bytes;
        if (connection->input_scanned >= PIECE_BYTES) connection->set_aside();
    }
    connection->peer_gone = gone;
}

// I/O thread: goes on with the input a long-line task gave back.
void Server::State::take_back(const std::shared_ptr<Connection>& connection) {
    connection->reading_elsewhere = false;
    connection->handed_back = false;
    auto known = connections.find(connection->fd());
    if (known == connections.end() || known->second != connection) {
        drop_input(connection);
        return;
    }
    if (connection->peer_gone || connection->closed()) {
        forget(connection);
        return;
    }
    pump(connection);
    if (connection->closed()) {
        if (connections.count(connection->fd()) != 0) forget(connection);
        return;
    }
    if (connection->hung_up) {
        // Heard again, so what the peer sent before it left is read to its end as ever.
        connection->hung_up = false;
        connection->watch();
    }
}

// A client may close its sending side right after its last request (`printf … | socat`) and
// still wait for the answers: every whole line read before the end is answered, an unfinished
// one is dropped, and the connection closes once the last answer is written.
void Server::State::end_input(const std::shared_ptr<Connection>& connection) {
    drop_input(connection);
    connection->input_ended = true;
    connection->set_reading(false);
    close_if_answered(connection);
}

bool Server::State::close_if_answered(const std::shared_ptr<Connection>& connection) {
    if (!connection->input_ended || connection->in_flight != 0 || connection->answering != 0 ||
        connection->queued_bytes() != 0)
        return false;
    forget(connection);
    return true;
}

void Server::State::hear_listener(bool on) {
    epoll_event event{};
    event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    event.data.fd = listen_fd.get();
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, listen_fd.get(), &event);
}

void Server::State::report_refusals(std::chrono::steady_clock::time_point now, bool recovered) {
    if (unreported_shortages == 0) return;
    // A shortage that comes and goes as peers come and go is told once per interval as well.
    if (last_refusal_report && now - *last_refusal_report < REFUSAL_REPORT_INTERVAL) return;
    log::warn(TARGET, "out of file descriptors {} time{} since the last report, {} connection{} refused{}",
              unreported_shortages, unreported_shortages == 1 ? "" : "s", unreported_refusals,
              unreported_refusals == 1 ? "" : "s", recovered ? "; accepting again" : "");
    unreported_shortages = 0;
    unreported_refusals = 0;
    last_refusal_report = now;
}

void Server::State::out_of_descriptors() {
    // The peer at the head of the backlog is taken off with the spare descriptor and closed, so
    // it hears at once that it was refused instead of waiting in the queue.
    if (!spare_fd) spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare_fd) {
        spare_fd.reset();
        UniqueFd refused(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (refused) ++unreported_refusals;
        refused.reset();
        spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ++unreported_shortages;
    const auto now = std::chrono::steady_clock::now();
    accept_pause = std::clamp(accept_pause * 2, FIRST_ACCEPT_PAUSE, LONGEST_ACCEPT_PAUSE);
    accepting_again_at = now + accept_pause;
    hear_listener(false);
    report_refusals(now, false);
}

void Server::State::accept_all() {
    while (true) {
        UniqueFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) out_of_descriptors();
            return;
        }
        accept_pause = std::chrono::milliseconds(0);
        report_refusals(std::chrono::steady_clock::now(), true);
        if (!peer_is_same_user(client.get())) {
            log::warn(TARGET, "refused a connection from another user");
            continue;
        }
        int fd = client.get();
        auto connection = std::make_shared<Connection>(std::move(client), epoll_fd.get());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            log::warn(TARGET, "could not watch a connection: {}", std::strerror(errno));
            continue;
        }
        connection->registered(event.events);
        connections.emplace(fd, std::move(connection));
    }
}

// I/O thread: a connection another thread woke it for.
void Server::State::look_again(const std::shared_ptr<Connection>& connection) {
    if (connection->reading_elsewhere) {
        if (connection->handed_back) take_back(connection);
        return;
    }
    auto known = connections.find(connection->fd());
    if (known == connections.end() || known->second != connection) return;
    if (connection->closed()) {
        forget(connection);
        return;
    }
    if (close_if_answered(connection)) return;
    if (connection->waiting_for_room && !connection->closing) {
        // Read again (if its requests allow it), and it is looked at anew there.
        connection->waiting_for_room = false;
        if (!connection->paused) connection->set_reading(true);
    }
    if (connection->paused && !connection->closing) pump(connection);
}

void Server::State::run() {
    epoll_event events[256];
    while (!stopping) {
        int timeout = -1;
        if (accepting_again_at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*accepting_again_at -
                                                                           std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        int ready = ::epoll_wait(epoll_fd.get(), events, 256, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::error(TARGET, "the socket server stopped waiting for peers: {}", std::strerror(errno));
            break;
        }
        if (accepting_again_at && std::chrono::steady_clock::now() >= *accepting_again_at) {
            accepting_again_at.reset();
            hear_listener(true);
            accept_all();
        }
        for (int i = 0; i < ready && !stopping; ++i) {
            int fd = events[i].data.fd;
            std::uint32_t flags = events[i].events;
            try {
                if (fd == listen_fd.get()) {
                    accept_all();
                    continue;
                }
                if (fd == wake_fd.get()) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto ignored = ::read(wake_fd.get(), &count, sizeof count);
                    std::vector<std::shared_ptr<Connection>> pending;
                    {
                        std::lock_guard lock(woken_mutex);
                        pending.swap(woken);
                    }
                    for (const auto& connection : pending) {
                        try {
                            look_again(connection);
                        } catch (...) {
                            log::error(TARGET, "closed a connection whose serving failed: {}",
                                       ipc::internal_error(std::current_exception()));
                            drop_failed(connection->fd(), connection.get());
                        }
                    }
                    continue;
                }
                auto known = connections.find(fd);
                if (known == connections.end()) continue;
                std::shared_ptr<Connection> connection = known->second;
                if ((flags & EPOLLERR) != 0) {
                    forget(connection);
                    continue;
                }
                if ((flags & EPOLLOUT) != 0) {
                    if (!connection->flush()) {
                        forget(connection);
                        continue;
                    }
                    if (connection->closing && connection->queued_bytes() == 0) {
                        forget(connection);
                        continue;
                    }
                    if (close_if_answered(connection)) continue;
                    if (connection->paused && !connection->closing) pump(connection);
                }
                if ((flags & (EPOLLIN | EPOLLHUP)) != 0) {
                    if (connection->closed()) {
                        forget(connection);
                    } else if (connection->reading_elsewhere) {
                        // A hang-up is told again and again: not heard until the task gives the input back.
                        if ((flags & EPOLLHUP) != 0) {
                            connection->hung_up = true;
                            connection->unwatch();
                        }
                    } else if (!connection->closing && !connection->paused && !connection->waiting_for_room &&
                               !connection->input_ended) {
                        read_from(connection);
                    } else if ((flags & EPOLLHUP) != 0) {
                        forget(connection);
                    }
                }
            } catch (...) {
                log::error(TARGET, "closed a connection whose serving failed: {}",
                           ipc::internal_error(std::current_exception()));
                drop_failed(fd);
            }
        }
    }
    auto open = std::move(connections);
    connections.clear();
    for (auto& [fd, connection] : open) connection->deregister();
    std::lock_guard lock(subscribers_mutex);
    subscribers.clear();
}

Server::Server(std::filesystem::path path, int fd)
    : path_(std::move(path)), state_(std::make_shared<State>()) {
    state_->listen_fd.reset(fd);
}

std::unique_ptr<Server> Server::bind(const std::filesystem::path& socket_path) {
    raise_open_file_limit();
    sockaddr_un address = socket_address(socket_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error("create the instance socket", {std::strerror(errno)});
    std::error_code ignored;
    std::filesystem::remove(socket_path, ignored);
    // The socket is created owner-only; its folder is owner-only too.
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bind_error = errno;
    ::umask(previous);
    if (bound != 0)
        throw Error("bind the instance socket " + socket_path.string(), {std::strerror(bind_error)});
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        throw Error("listen on the instance socket " + socket_path.string(), {std::strerror(errno)});
    }
    return std::unique_ptr<Server>(new Server(socket_path, fd.release()));
}

void Server::serve(App& app, std::shared_ptr<ipc::Dispatcher> dispatcher, LaunchHandler on_launch) {
    auto state = state_;
    state->app = &app;
    state->dispatcher = std::move(dispatcher);
    state->on_launch = std::move(on_launch);
    state->epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    state->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->epoll_fd || !state->wake_fd) throw Error("serve the instance socket", {std::strerror(errno)});
    state->spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int flags = ::fcntl(state->listen_fd.get(), F_GETFL);
    ::fcntl(state->listen_fd.get(), F_SETFL, flags | O_NONBLOCK);
    for (int fd : {state->listen_fd.get(), state->wake_fd.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(state->epoll_fd.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            throw Error("serve the instance socket", {std::strerror(errno)});
        }
    }
    std::weak_ptr<State> weak = state;
    state->listener_id = app.listen([weak](const std::string& event, const nlohmann::ordered_json& payload) {
        if (auto current = weak.lock()) current->publish(event, payload);
    });
    state->io_thread = std::thread([state] { state->run(); });
}

void Server::stop() {
    if (state_->stopping.exchange(true)) return;
    if (state_->app != nullptr) state_->app->unlisten(state_->listener_id);
    if (state_->io_thread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(state_->wake_fd.get(), &one, sizeof one);
        state_->io_thread.join();
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Server::~Server() { stop(); }

}  // namespace pelko::socket_transport
