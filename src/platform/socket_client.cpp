/*
 * Talks as a client to a running instance over its Unix socket, one JSON object a line. Both entry
 * points take the same path: connect_to opens the socket and checks the user at the other end,
 * round_trip writes a request and reads until the answer with its id, and the answer becomes an
 * exit code or a bool. One LineReader has to serve a connection for its whole life, because it may
 * already hold bytes of the lines after the answer.
 */
#include "platform/socket_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace pelko::socket_transport {

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // On Linux sun_path holds 108 bytes including the terminating zero: a path of 107 bytes
    // passes, one of 108 throws. Without the check the copy below would run past the array.
    if (text.size() >= sizeof(address.sun_path)) {
        throw Error("the socket path is too long for a Unix socket (" + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(sizeof(address.sun_path) - 1) + "): " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel records these credentials, not the peer. When they cannot be read, the peer
    // counts as another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
        // default ends the process. send may take only part of the data, so the loop goes on with
        // the rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads newline-terminated lines from a socket (the blocking client side).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at end of stream or on error.
    bool next(std::string& line) {
        while (true) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                // What follows the newline stays buffered: after receiving "a\nb\nc", two calls
                // give "a" and "b", and "c" waits for its own newline.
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
// The answer keeps the program's key order, so what `tavlin ipc` prints reads like the
// records the front end receives.
std::optional<nlohmann::ordered_json> round_trip(int fd, const nlohmann::json& request, LineReader& reader) {
    // dump() escapes newlines inside strings, so the request stays on one line.
    if (!write_all(fd, request.dump() + "\n")) return std::nullopt;
    std::string line;
    while (reader.next(line)) {
        nlohmann::ordered_json message;
        try {
            message = nlohmann::ordered_json::parse(line);
        } catch (const std::exception&) {
            continue;
        }
        // The two messages have different JSON types, so the ids are compared as text. The number
        // 1 and the string "1" differ, since the string keeps its quotes. Events carry no id and
        // are passed over.
        if (message.is_object() && message.contains("id") && message["id"].dump() == request["id"].dump())
            return message;
    }
    return std::nullopt;
}

}  // namespace

// Exit codes: 0 for success, 1 when there is no connection or the answer is a failure, 2 for
// missing or malformed arguments.
int ipc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
    if (args.empty()) {
        log::to_stderr("usage: tavlin ipc COMMAND [JSON]\n       tavlin ipc --events");
        return 2;
    }
    UniqueFd fd;
    try {
        fd = connect_to(socket_path);
    } catch (const std::exception& e) {
        log::to_stderr(e.what());
        return 1;
    }
    if (!fd) {
        log::to_stderr("no running Tavlin of this user answers at " + socket_path.string());
        return 1;
    }
    LineReader reader(fd.get());

    if (args[0] == "--events") {
        auto subscribed = round_trip(fd.get(), {{"id", 1}, {"subscribe", true}}, reader);
        if (!subscribed) {
            log::to_stderr("the running Tavlin closed the connection");
            return 1;
        }
        std::string line;
        // Events are passed on as received, without parsing; the flush lets a reader behind a pipe
        // see them at once.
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
            log::to_stderr(std::string("the arguments are not valid JSON: ") + e.what());
            return 2;
        }
    }
    auto answer = round_trip(fd.get(), {{"id", 1}, {"cmd", args[0]}, {"args", arguments}}, reader);
    if (!answer) {
        log::to_stderr("the running Tavlin closed the connection before answering");
        return 1;
    }
    if ((*answer)["ok"] == true) {
        std::string out = (*answer)["value"].dump();
        std::fprintf(stdout, "%s\n", out.c_str());
        return 0;
    }
    const auto& error = (*answer)["error"];
    std::string message = error.is_string() ? error.get<std::string>() : error.dump();
    log::to_stderr(message);
    return 1;
}

bool hand_over_launch(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                      const std::string& cwd) {
    // The first process binds its socket right after taking the lock; give it a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    UniqueFd fd;
    while (true) {
        // A path that is too long throws out of this function; an instance that does not answer
        // gives an invalid fd and another try.
        fd = connect_to(socket_path);
        if (fd || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fd) return false;
    // The limit holds for a single recv, not for the whole exchange. When it runs out, next()
    // gives false and the hand-over counts as failed.
    timeval timeout{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    LineReader reader(fd.get());
    auto answer = round_trip(fd.get(), {{"id", 1}, {"launch", {{"args", args}, {"cwd", cwd}}}}, reader);
    return answer && (*answer)["ok"] == true;
}

}  // namespace pelko::socket_transport
