/*
 * Serves the instance socket and also holds a client for it. An accept thread gives each admitted
 * connection a thread of its own, which reads lines and passes them to handle_line; launches and
 * commands are posted to the main loop, and answers come back through Connection::send. App events
 * go to the connections that subscribed. The threads are detached and share one State, which
 * outlives the Server for as long as a thread still uses it. A Server is made by bind, started by
 * serve and ended by stop, which the destructor calls too.
 */
#include "platform/socket_transport.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace pelko::socket_transport {
namespace {

constexpr std::string_view TARGET = "pelko_lib::socket";

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The comparison is >= because the terminating zero needs a byte as well: with the 108 bytes
    // of Linux, 107 is the longest path.
    if (text.size() >= sizeof(address.sun_path)) {
        throw Error("the socket path is too long for a Unix socket (" + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(sizeof(address.sun_path) - 1) + "): " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A peer that has gone away must show up as a false result here, not as a SIGPIPE that
        // could end the whole program.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads newline-terminated lines from a socket.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at end of stream or on error.
    bool next(std::string& line) {
        while (true) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                // One recv can bring several lines or half a line. Complete lines are handed out
                // one per call, and the remainder waits in buffer_ for more bytes.
                line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return true;
            }
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// Whether the process at the other end runs as this user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Failing to read the credentials gives false, so a peer that cannot be identified is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

// One accepted connection. Answers and events may be written from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

    // The mutex is held for the whole line, so an answer and an event sent from two threads cannot
    // mix their bytes. After close() a message is dropped silently.
    void send(const nlohmann::ordered_json& message) {
        // With the replace handler, invalid UTF-8 in a message becomes U+FFFD; the default handler
        // would throw on the sending thread.
        std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard lock(write_mutex_);
        if (!closed_) write_all(fd_.get(), line);
    }

    // Shuts the socket down but leaves the descriptor open. That wakes a thread blocked in recv on
    // it, while the descriptor number cannot be reused until the last owner of the Connection lets
    // go. Repeated calls do nothing.
    void close() {
        std::lock_guard lock(write_mutex_);
        if (closed_) return;
        closed_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

    int fd() const { return fd_.get(); }
    // Written by the connection's own thread and read by whichever thread delivers an event, hence
    // atomic.
    std::atomic<bool> subscribed{false};

private:
    UniqueFd fd_;
    std::mutex write_mutex_;
    bool closed_ = false;
};

// The key of the last field depends on the outcome: id 7 with a null result gives
// {"id":7,"ok":true,"value":null}, a failure has "error" in place of "value".
nlohmann::ordered_json answer_message(const nlohmann::json& id, const ipc::Answer& answer) {
    nlohmann::ordered_json message = {{"id", id}, {"ok", answer.ok}};
    message[answer.ok ? "value" : "error"] = answer.value;
    return message;
}

}  // namespace

// What the Server, the accept thread and the connection threads share. Each of them holds a
// shared_ptr to it; the event listener holds a weak one.
struct Server::State : std::enable_shared_from_this<Server::State> {
    UniqueFd listen_fd;
    std::atomic<bool> stopping{false};
    // Guards the set below, which is changed by the accept thread and by connection threads that
    // end.
    std::mutex connections_mutex;
    std::set<std::shared_ptr<Connection>> connections;
    App* app = nullptr;
    // Has a meaning only once app is set; stop() uses it to remove the event listener.
    int listener_id = 0;
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    LaunchHandler on_launch;

    void handle_line(const std::shared_ptr<Connection>& connection, const std::string& line);
    void serve_connection(std::shared_ptr<Connection> connection);
    void accept_loop();
};

// Runs on the connection's thread. The kinds are tried in a fixed order, so an object with both
// "subscribe" and "cmd" is taken as a subscription. Bad input is answered with an error and the
// connection stays open.
void Server::State::handle_line(const std::shared_ptr<Connection>& connection, const std::string& line) {
    nlohmann::json request;
    try {
        request = json::parse_strict(line);
    } catch (const std::exception& e) {
        connection->send({{"id", nullptr}, {"ok", false}, {"error", std::string("invalid request: ") + e.what()}});
        return;
    }
    if (!request.is_object()) {
        connection->send({{"id", nullptr}, {"ok", false}, {"error", "invalid request: expected a JSON object"}});
        return;
    }
    // The id may be any JSON value and is echoed unchanged; without one the answer carries null.
    nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);

    if (request.contains("subscribe")) {
        // Anything but a literal true ends the subscription, so {"subscribe":false} unsubscribes.
        // The flag is set before the answer goes out, so an event may arrive ahead of it;
        // round_trip skips such lines.
        connection->subscribed = request["subscribe"] == true;
        connection->send(answer_message(id, ipc::Answer::success(nullptr)));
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
        // The handler, args and cwd are copied because the task runs after this function may have
        // returned. The success below therefore says that the launch was received, not that the
        // handler has finished.
        if (on_launch) runtime::post_main([handler = on_launch, args, cwd] { handler(args, cwd); });
        connection->send(answer_message(id, ipc::Answer::success(nullptr)));
        return;
    }
    auto parsed = ipc::request_from_json(request);
    if (auto* failure = std::get_if<ipc::RequestFailure>(&parsed)) {
        connection->send(answer_message(failure->id, ipc::Answer::failure(failure->message)));
        return;
    }
    auto& call = std::get<ipc::Request>(parsed);
    ipc::Invocation invocation;
    invocation.command = std::move(call.command);
    invocation.payload = std::move(call.payload);
    // A pending command does not keep its connection alive: if the client has left by the time the
    // answer is ready, the answer is dropped.
    std::weak_ptr<Connection> weak = connection;
    invocation.respond = [weak, id](ipc::Answer answer) {
        if (auto target = weak.lock()) target->send(answer_message(id, answer));
    };
    // Commands reach the dispatcher on the main loop, as calls from a web view do.
    runtime::post_main([dispatcher = dispatcher, invocation = std::move(invocation)]() mutable {
        // The invocation is moved out of the closure, which is why the lambda is mutable and fit
        // for a single run.
        dispatcher->dispatch_or_reject(std::move(invocation));
    });
}

void Server::State::serve_connection(std::shared_ptr<Connection> connection) {
    LineReader reader(connection->fd());
    std::string line;
    // The flag is looked at between lines only; a thread waiting in recv is woken by the close()
    // that stop() makes.
    while (!stopping && reader.next(line)) {
        // Lines ending in "\r\n" are accepted too, and blank lines get no answer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        handle_line(connection, line);
    }
    connection->close();
    // Removing the entry drops the set's reference. Otherwise finished connections would pile up
    // and keep their descriptors open.
    std::lock_guard lock(connections_mutex);
    connections.erase(connection);
}

void Server::State::accept_loop() {
    while (!stopping) {
        pollfd waiting{listen_fd.get(), POLLIN, 0};
        // The 200 ms limit bounds how long the loop can wait before it looks at stopping again.
        // Timeouts and errors both lead back to that check.
        int ready = ::poll(&waiting, 1, 200);
        if (ready <= 0) continue;
        UniqueFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        if (!peer_is_same_user(client.get())) {
            log::warn(TARGET, "refused a connection from another user");
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(client));
        {
            std::lock_guard lock(connections_mutex);
            // The connection is registered before its thread starts, so the erase at the end of
            // serve_connection cannot come before the insert.
            connections.insert(connection);
        }
        // The captured self keeps the State alive after the Server is gone, which a detached
        // thread needs.
        std::thread([self = shared_from_this(), connection] { self->serve_connection(connection); }).detach();
    }
}

Server::Server(std::filesystem::path path, int fd) : path_(std::move(path)), state_(std::make_shared<State>()) {
    state_->listen_fd.reset(fd);
}

std::unique_ptr<Server> Server::bind(const std::filesystem::path& socket_path) {
    sockaddr_un address = socket_address(socket_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error("create the instance socket", {std::strerror(errno)});
    std::error_code ignored;
    // Binding to a path that already exists fails, so a file left by an earlier run has to go
    // first. A failed removal is ignored here and shows up as an error from bind.
    std::filesystem::remove(socket_path, ignored);
    // The socket is created owner-only; its folder is owner-only too.
    mode_t previous = ::umask(0177);
    // Linux creates the socket file with mode 0777 less the mask, here 0600. The mask belongs to
    // the whole process, so the old one is put back right after.
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, since later calls may overwrite errno before the message is built.
    int bind_error = errno;
    ::umask(previous);
    if (bound != 0) throw Error("bind the instance socket " + socket_path.string(), {std::strerror(bind_error)});
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        throw Error("listen on the instance socket " + socket_path.string(), {std::strerror(errno)});
    }
    // The constructor is private, so std::make_unique cannot reach it. release() passes the
    // descriptor on to the Server's State.
    return std::unique_ptr<Server>(new Server(socket_path, fd.release()));
}

// The fields are filled in before the listener and the thread exist, because both use the State
// and no lock guards these fields.
void Server::serve(App& app, std::shared_ptr<ipc::Dispatcher> dispatcher, LaunchHandler on_launch) {
    auto state = state_;
    state->app = &app;
    state->dispatcher = std::move(dispatcher);
    state->on_launch = std::move(on_launch);
    // With a strong reference the listener stored by the app would keep the State alive.
    std::weak_ptr<State> weak = state;
    state->listener_id = app.listen([weak](const std::string& event, const nlohmann::ordered_json& payload) {
        auto current = weak.lock();
        if (!current) return;
        // The targets are collected under the lock and written to after it is released, so a slow
        // client does not hold up new or ending connections.
        std::vector<std::shared_ptr<Connection>> targets;
        {
            std::lock_guard lock(current->connections_mutex);
            for (const auto& connection : current->connections) {
                if (connection->subscribed) targets.push_back(connection);
            }
        }
        nlohmann::ordered_json message = {{"event", event}, {"payload", payload}};
        for (const auto& connection : targets) connection->send(message);
    });
    std::thread([state] { state->accept_loop(); }).detach();
}

void Server::stop() {
    // Only the first call goes on; an explicit stop() followed by the destructor does the work
    // once.
    if (state_->stopping.exchange(true)) return;
    if (state_->app != nullptr) state_->app->unlisten(state_->listener_id);
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(state_->connections_mutex);
        // A copy is needed because the connections closed below wake their threads, which then
        // erase themselves from the set.
        open.assign(state_->connections.begin(), state_->connections.end());
    }
    for (const auto& connection : open) connection->close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Server::~Server() { stop(); }

namespace {

// Connects to the running program of this user; an invalid fd when there is none.
UniqueFd connect_to(const std::filesystem::path& socket_path) {
    sockaddr_un address = socket_address(socket_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    // Talk only to a program of our own user.
    if (!peer_is_same_user(fd.get())) return {};
    return fd;
}

// Sends one request and waits for the answer with the same id.
std::optional<nlohmann::json> round_trip(int fd, const nlohmann::json& request, LineReader& reader) {
    if (!write_all(fd, request.dump() + "\n")) return std::nullopt;
    std::string line;
    while (reader.next(line)) {
        nlohmann::json message;
        try {
            message = nlohmann::json::parse(line);
        } catch (const std::exception&) {
            continue;
        }
        // Both sides have the same JSON type here, so the ids are compared as values. Events have
        // no "id" and are passed over.
        if (message.is_object() && message.contains("id") && message["id"] == request["id"]) return message;
    }
    return std::nullopt;
}

}  // namespace

// Gives 2 when the arguments are missing or not valid JSON, 1 when connecting or the command
// fails, and 0 otherwise.
int ipc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs("usage: tavlin ipc COMMAND [JSON]\n       tavlin ipc --events\n", stderr);
        return 2;
    }
    UniqueFd fd;
    try {
        fd = connect_to(socket_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!fd) {
        std::fprintf(stderr, "no running Tavlin of this user answers at %s\n", socket_path.c_str());
        return 1;
    }
    LineReader reader(fd.get());

    if (args[0] == "--events") {
        auto subscribed = round_trip(fd.get(), {{"id", 1}, {"subscribe", true}}, reader);
        if (!subscribed) {
            std::fputs("the running Tavlin closed the connection\n", stderr);
            return 1;
        }
        std::string line;
        // The same reader goes on after the subscription, because events that arrived together
        // with its answer are already in its buffer.
        while (reader.next(line)) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        return 0;
    }

    nlohmann::json arguments = nlohmann::json::object();
    if (args.size() > 1) {
        try {
            arguments = json::parse_strict(args[1]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the arguments are not valid JSON: %s\n", e.what());
            return 2;
        }
    }
    auto answer = round_trip(fd.get(), {{"id", 1}, {"cmd", args[0]}, {"args", arguments}}, reader);
    if (!answer) {
        std::fputs("the running Tavlin closed the connection before answering\n", stderr);
        return 1;
    }
    // A missing "ok" reads as null, which does not equal true, so the answer is treated as a
    // failure.
    if ((*answer)["ok"] == true) {
        std::string out = (*answer)["value"].dump();
        std::fprintf(stdout, "%s\n", out.c_str());
        return 0;
    }
    const auto& error = (*answer)["error"];
    std::string message = error.is_string() ? error.get<std::string>() : error.dump();
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

bool hand_over_launch(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                      const std::string& cwd) {
    // The first process binds its socket right after taking the lock; give it a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    UniqueFd fd;
    while (true) {
        fd = connect_to(socket_path);
        // The deadline is checked after an attempt, so at least one connection is tried.
        if (fd || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fd) return false;
    // Bounds each recv to 30 seconds, so a process that accepts but stays silent leads to false
    // instead of an endless wait.
    timeval timeout{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    LineReader reader(fd.get());
    auto answer = round_trip(fd.get(), {{"id", 1}, {"launch", {{"args", args}, {"cwd", cwd}}}}, reader);
    return answer && (*answer)["ok"] == true;
}

}  // namespace pelko::socket_transport
