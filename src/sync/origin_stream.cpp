#include <git2/sys/stream.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "sync/sync_internal.hpp"
#include "util/git.hpp"

namespace pelko::sync::detail {

namespace {

// The origin the calling thread's git connections are held to; none outside an OriginOnly.
thread_local const http_client::UrlParts* held_origin = nullptr;

bool same_host(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int fail(const std::string& why) {
    git_error_set_str(GIT_ERROR_NET, why.c_str());
    return -1;
}

// The plain TCP stream libgit2 connects every http and https request through (the TLS stream
// runs over it), made here because the library's own stream is not exported. Only this one
// sees the host and port of each connection, a redirect's included.
struct SocketStream {
    git_stream parent;
    std::string host;
    std::string port;
    int fd = -1;
};

SocketStream& socket_of(git_stream* stream) { return *reinterpret_cast<SocketStream*>(stream); }

// A connect broken off by a signal goes on by itself: its end is awaited, and its outcome read.
int finish_connect(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int socket_connect(git_stream* stream) {
    SocketStream& socket = socket_of(stream);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int code = ::getaddrinfo(socket.host.c_str(), socket.port.c_str(), &hints, &found); code != 0)
        return fail("failed to resolve address for " + socket.host + ": " + ::gai_strerror(code));
    int last_error = 0;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int connected = ::connect(fd, address->ai_addr, address->ai_addrlen);
        if (connected < 0 && errno == EINTR) connected = finish_connect(fd);
        if (connected == 0) {
            socket.fd = fd;
            ::freeaddrinfo(found);
            return 0;
        }
        last_error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return fail("failed to connect to " + socket.host + ": " + std::strerror(last_error));
}

ssize_t socket_read(git_stream* stream, void* data, std::size_t length) {
    SocketStream& socket = socket_of(stream);
    while (true) {
        const ssize_t received = ::recv(socket.fd, data, length, 0);
        if (received >= 0) return received;
        if (errno != EINTR) return fail(std::string("could not read from socket: ") + std::strerror(errno));
    }
}

ssize_t socket_write(git_stream* stream, const char* data, std::size_t length, int) {
    SocketStream& socket = socket_of(stream);
    while (true) {
        // A peer that closed its end answers with an error, never with SIGPIPE.
        const ssize_t sent = ::send(socket.fd, data, length, MSG_NOSIGNAL);
        if (sent >= 0) return sent;
        if (errno != EINTR) return fail(std::string("could not write to socket: ") + std::strerror(errno));
    }
}

int socket_close(git_stream* stream) {
    SocketStream& socket = socket_of(stream);
    if (socket.fd >= 0) ::close(socket.fd);
    socket.fd = -1;
    return 0;
}

void socket_free(git_stream* stream) {
    socket_close(stream);
    delete &socket_of(stream);
}

int socket_init(git_stream** out, const char* host, const char* port) {
    // libgit2 follows a redirect to another port of the same host, and from http to https, even
    // when told to follow none: the connection is where it can still be refused.
    if (held_origin != nullptr && (!same_host(host, held_origin->host) || held_origin->port != port)) {
        return fail("redirect refused: " + std::string(host) + ":" + port +
                    " is not the remote's own host and port");
    }
    auto* socket = new SocketStream{};
    socket->parent.version = GIT_STREAM_VERSION;
    socket->parent.connect = &socket_connect;
    socket->parent.read = &socket_read;
    socket->parent.write = &socket_write;
    socket->parent.close = &socket_close;
    socket->parent.free = &socket_free;
    socket->host = host;
    socket->port = port;
    *out = &socket->parent;
    return 0;
}

void register_socket_stream() {
    static std::once_flag once;
    std::call_once(once, [] {
        git::init();
        git_stream_registration registration{};
        registration.version = GIT_STREAM_VERSION;
        registration.init = &socket_init;
        git::check(git_stream_register(GIT_STREAM_STANDARD, &registration));
    });
}

}  // namespace

OriginOnly::OriginOnly(const std::string& remote_url)
    : origin_(http_client::url_parts(remote_url)), previous_(held_origin) {
    register_socket_stream();
    // An address that does not read has no origin to hold to; the transport refuses it itself.
    if (origin_) held_origin = &*origin_;
}

OriginOnly::~OriginOnly() { held_origin = previous_; }

int OriginOnly::check_certificate(git_cert*, int, const char*, void*) {
    // A TLS connection of a remote reached over plain http is a redirect to another scheme.
    if (held_origin != nullptr && held_origin->scheme != "https")
        return fail("redirect refused: the remote is reached over " + held_origin->scheme + ", not https");
    return GIT_PASSTHROUGH;
}

}  // namespace pelko::sync::detail
