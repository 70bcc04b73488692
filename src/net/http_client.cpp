#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelko::http_client {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    bool headers_complete = false;
    bool stopped_by_receiver = false;
    // The limit the kept body would have passed; zero while it has not.
    std::size_t exceeded_limit = 0;
    // The bytes handed to on_chunk so far.
    std::uint64_t streamed = 0;
    // What the streamed body's reader threw; it ends the transfer and reaches the caller.
    std::exception_ptr source_error;
    CURL* handle = nullptr;
    // The pooled connection chosen held unread bytes, so the request was never sent on it.
    bool unclean_connection = false;
};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (an interim 1xx answer came before it): start afresh.
        transfer.response.headers.clear();
        transfer.headers_complete = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::string_view digits = line.substr(space + 1, 3);
            unsigned status = 0;
            for (char c : digits) status = status * 10 + static_cast<unsigned>(c - '0');
            transfer.response.status = static_cast<std::uint16_t>(status);
        }
        return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        if (transfer.response.status >= 200 && !transfer.headers_complete) {
            transfer.headers_complete = true;
            if (transfer.request->on_head) transfer.request->on_head(transfer.response);
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer.response.headers.emplace_back(std::move(name), std::string(value));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request->cancel.cancelled()) return 0;
    std::string_view chunk(data, size * count);
    if (transfer.request->on_chunk) {
        if (transfer.request->max_streamed &&
            chunk.size() > *transfer.request->max_streamed - transfer.streamed) {
            transfer.exceeded_limit = static_cast<std::size_t>(*transfer.request->max_streamed);
            return 0;
        }
        transfer.streamed += chunk.size();
        if (!transfer.request->on_chunk(chunk)) {
            transfer.stopped_by_receiver = true;
            return 0;
        }
    } else {
        std::size_t limit = transfer.request->max_body;
        if (!is_success(transfer.response.status)) limit = std::min(limit, MAX_ERROR_BODY_BYTES);
        // Checked before the append, so the kept text never grows past the limit.
        if (chunk.size() > limit - transfer.response.body.size()) {
            transfer.exceeded_limit = limit;
            return 0;
        }
        transfer.response.body.append(chunk);
    }
    return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request->cancel.cancelled()) return CURL_READFUNC_ABORT;
    try {
        return transfer.request->body_source->read(buffer, size * count);
    } catch (...) {
        transfer.source_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.request->cancel.cancelled() ? 1 : 0;
}

TransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return TransportError::Kind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return TransportError::Kind::Build;
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportError::Kind::Cancelled;
        default:
            return TransportError::Kind::Other;
    }
}

[[noreturn]] void build_error(const std::string& what) {
    throw TransportError(TransportError::Kind::Build, "builder error: " + what);
}

// The sockets libcurl opened through open_socket and has not closed yet, so that the check before
// a request can find the connection it is about to use.
struct OpenSockets {
    std::mutex mutex;
    std::vector<curl_socket_t> fds;
};

// Never destroyed: the process-wide client closes its pooled connections while the program's
// statics are destroyed, in an order nobody controls.
OpenSockets& open_sockets() {
    static auto* sockets = new OpenSockets;
    return *sockets;
}

// libcurl makes its sockets without the close-on-exec flag; made here, a connection to the cloud
// never passes to a child.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    OpenSockets& sockets = open_sockets();
    std::lock_guard lock(sockets.mutex);
    sockets.fds.push_back(fd);
    return fd;
}

int close_socket(void*, curl_socket_t fd) {
    {
        OpenSockets& sockets = open_sockets();
        std::lock_guard lock(sockets.mutex);
        std::erase(sockets.fds, fd);
    }
    return ::close(fd);
}

// The port and the address (as text) of a socket's end.
std::optional<std::pair<int, std::string>> endpoint(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        return std::pair{static_cast<int>(ntohs(v4.sin_port)), std::string(text)};
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
        return std::pair{static_cast<int>(ntohs(v6.sin6_port)), std::string(text)};
    }
    return std::nullopt;
}

// Whether bytes wait unread on the connection from `local_port` to `peer_ip`:`peer_port`.
bool holds_unread_bytes(const char* peer_ip, int peer_port, int local_port) {
    OpenSockets& sockets = open_sockets();
    // Held while the socket is looked at, so that it cannot be closed and its number reused.
    std::lock_guard lock(sockets.mutex);
    for (curl_socket_t fd : sockets.fds) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        const auto ours = endpoint(local);
        const auto theirs = endpoint(peer);
        if (!ours || !theirs || ours->first != local_port || theirs->first != peer_port ||
            theirs->second != peer_ip)
            continue;
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return false;
}

// Called once the connection of a transfer is chosen, before anything is sent on it. A pooled
// connection holding unread bytes holds the rest of an earlier answer that was longer than it
// announced: read as this request's answer, it would be garbage. The request is not sent on it.
int before_request(void* user, char* peer_ip, char*, int peer_port, int local_port) {
    auto& transfer = *static_cast<Transfer*>(user);
    long new_connections = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_NUM_CONNECTS, &new_connections);
    if (new_connections != 0 || !holds_unread_bytes(peer_ip, peer_port, local_port))
        return CURL_PREREQFUNC_OK;
    transfer.unclean_connection = true;
    return CURL_PREREQFUNC_ABORT;
}

template <class V>
void set_option(CURL* easy, CURLoption option, V value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) build_error(curl_easy_strerror(code));
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::with_deadline(std::chrono::steady_clock::time_point deadline) {
    CancelToken token;
    token.state_->deadline = deadline;
    return token;
}

void CancelToken::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled.store(true);
    }
    state_->condition.notify_all();
}

bool CancelToken::cancelled() const {
    if (state_->cancelled.load()) return true;
    return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return value;
    }
    return std::nullopt;
}

void validate_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) build_error("invalid HTTP header name " + json::debug_quote(name));
    // The value is never repeated in the message: it may be a secret.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        build_error("invalid HTTP header value for " + json::debug_quote(name) +
                    ": it holds a line break or a NUL character");
    }
}

struct Client::Shared {
    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

Client::Client(Settings settings) : settings_(settings), shared_(std::make_unique<Shared>()) {
    global_init();
    // The pool lives in a share object that every transfer joins; when it cannot be
    // set up, each transfer simply opens its own connection.
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    shared_->share.reset(share);
    bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get()) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) shared_->share.reset();
}

Client::~Client() = default;

namespace {

// One attempt at a request: the transfer's handle and everything it points at, kept in one place
// (never moved) so that it outlives the handle.
struct Attempt {
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {0};
    HeaderList list;
    Easy easy;
    CURLcode code = CURLE_OK;

    long info(CURLINFO what) const {
        long value = 0;
        curl_easy_getinfo(easy.get(), what, &value);
        return value;
    }
    // Whether the request had a connection to go out on. The connect time is zero for a pooled
    // connection that was reused, so a request that hung on one counts as connected once libcurl
    // got past the connection (its pre-transfer time) or sent the request.
    bool connected() const {
        curl_off_t connect = 0;
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connect);
        curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        return connect > 0 || pretransfer > 0 || info(CURLINFO_REQUEST_SIZE) > 0;
    }
};

std::string duration_text(std::chrono::milliseconds length) {
    if (length.count() % 1000 != 0) return std::to_string(length.count()) + " ms";
    return std::to_string(length.count() / 1000) + " s";
}

// Which of the request's limits ended it, as the user reads it after "timed out": the wait for a
// connection, the time-out of the whole exchange, or the floor under its speed.
std::string timed_out_after(const Attempt& attempt, const Request& request, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds connect_timeout, std::chrono::milliseconds waited) {
    if (!attempt.connected() && (timeout.count() <= 0 || connect_timeout < timeout))
        return "timed out after " + duration_text(connect_timeout) + " waiting for a connection";
    // libcurl reads its own clock, which can end the exchange a little before this one has
    // counted the whole time-out; without the allowance such an exchange read as one that stopped
    // early ("after 1 s" of a 2 s time-out).
    constexpr std::chrono::milliseconds CLOCK_ALLOWANCE{50};
    if (timeout.count() > 0 && waited + CLOCK_ALLOWANCE >= timeout)
        return "timed out after " + duration_text(timeout);
    if (request.low_speed) {
        return "timed out after " + duration_text(request.low_speed->period) + " with fewer than " +
               std::to_string(request.low_speed->bytes_per_second) + " bytes a second";
    }
    return "timed out after " + duration_text(std::chrono::duration_cast<std::chrono::seconds>(waited));
}

std::chrono::milliseconds waited_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

}  // namespace

Response Client::send(const Request& request) const {
    if (!is_token(request.method)) build_error("invalid HTTP method " + json::debug_quote(request.method));
    for (const Header& header : request.headers) validate_header(header.name, header.value);

    // The URL is parsed strictly: an address without a scheme is refused rather than
    // guessed, and the path is kept exactly as given.
    Url url(curl_url());
    if (!url) build_error("out of memory");
    CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
    if (parsed != CURLUE_OK) {
        build_error("relative URL without a base or malformed URL " +
                    json::debug_quote(shown_url(request.url)) + ": " + curl_url_strerror(parsed));
    }

    // An answer kept in memory always has an end in time, so a server that drips its
    // answer cannot hold the caller (a sign-in, a refresh under its lock) for ever.
    std::chrono::milliseconds timeout = request.timeout;
    if (timeout.count() <= 0 && !request.on_chunk && !request.body_source) timeout = DEFAULT_TIMEOUT;
    const auto started = std::chrono::steady_clock::now();

    const auto attempt_once = [&](bool fresh_connection, std::chrono::milliseconds limit) {
        auto attempt = std::make_unique<Attempt>();
        Transfer& transfer = attempt->transfer;
        transfer.request = &request;
        attempt->easy.reset(curl_easy_init());
        if (!attempt->easy) build_error("could not create a transfer");
        CURL* handle = attempt->easy.get();
        transfer.handle = handle;

        set_option(handle, CURLOPT_CURLU, url.get());
        set_option(handle, CURLOPT_PATH_AS_IS, 1L);
        set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        set_option(handle, CURLOPT_NOSIGNAL, 1L);
        set_option(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        set_option(handle, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        set_option(handle, CURLOPT_PREREQFUNCTION, &before_request);
        set_option(handle, CURLOPT_PREREQDATA, &transfer);
        set_option(handle, CURLOPT_ERRORBUFFER, attempt->error_text);
        set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
        set_option(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle_timeout.count()));
        if (fresh_connection) set_option(handle, CURLOPT_FRESH_CONNECT, 1L);
        if (limit.count() > 0) set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        if (request.low_speed) {
            set_option(handle, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(request.low_speed->bytes_per_second));
            set_option(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->period.count()));
        }
        if (shared_->share) set_option(handle, CURLOPT_SHARE, shared_->share.get());
        set_option(handle, CURLOPT_HEADERFUNCTION, &on_header);
        set_option(handle, CURLOPT_HEADERDATA, &transfer);
        set_option(handle, CURLOPT_WRITEFUNCTION, &on_body);
        set_option(handle, CURLOPT_WRITEDATA, &transfer);
        set_option(handle, CURLOPT_NOPROGRESS, 0L);
        set_option(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        set_option(handle, CURLOPT_XFERINFODATA, &transfer);

        bool has_content_type = false;
        auto append = [&](const std::string& line) {
            curl_slist* head = curl_slist_append(attempt->list.get(), line.c_str());
            if (head == nullptr) build_error("out of memory");
            (void)attempt->list.release();
            attempt->list.reset(head);
        };
        for (const Header& header : request.headers) {
            if (header.value.empty()) {
                // "Name;" is libcurl's way of sending a header with an empty value.
                append(header.name + ";");
            } else {
                append(header.name + ": " + header.value);
            }
            if (strncasecmp(header.name.c_str(), "content-type", 13) == 0) has_content_type = true;
        }
        // No "Expect: 100-continue" round trip for large bodies.
        append("Expect:");

        const std::string& method = request.method;
        bool wants_body =
            request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
        static const std::string EMPTY;
        const std::string& body = request.body ? *request.body : EMPTY;
        if (method == "HEAD" && !request.body) {
            set_option(handle, CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || request.body) {
            set_option(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (request.body_source) {
            set_option(handle, CURLOPT_UPLOAD, 1L);
            set_option(handle, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body_source->length));
            set_option(handle, CURLOPT_READFUNCTION, &on_read);
            set_option(handle, CURLOPT_READDATA, &transfer);
            if (!has_content_type) append("Content-Type:");
        } else if (wants_body) {
            set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set_option(handle, CURLOPT_POSTFIELDS, body.data());
            // libcurl would otherwise announce a form body.
            if (!has_content_type) append("Content-Type:");
        }
        set_option(handle, CURLOPT_HTTPHEADER, attempt->list.get());

        attempt->code = curl_easy_perform(handle);
        return attempt;
    };

    std::unique_ptr<Attempt> attempt = attempt_once(false, timeout);
    // libcurl closes the connection it was refused; nothing was sent on it, so the request goes
    // out unchanged on a new one (which the check passes), within what is left of its time.
    if (attempt->transfer.unclean_connection) {
        std::chrono::milliseconds left{0};
        if (timeout.count() > 0) {
            left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started);
            left = std::max(left, std::chrono::milliseconds(1));
        }
        attempt = attempt_once(true, left);
    }

    Transfer& transfer = attempt->transfer;
    const CURLcode code = attempt->code;
    if (transfer.source_error) std::rethrow_exception(transfer.source_error);
    if (code == CURLE_OK) {
        transfer.response.status = static_cast<std::uint16_t>(attempt->info(CURLINFO_RESPONSE_CODE));
        return std::move(transfer.response);
    }

    std::string detail = attempt->error_text[0] != '\0' ? std::string(attempt->error_text)
                                                        : std::string(curl_easy_strerror(code));
    std::string target = shown_url(request.url);
    if (transfer.exceeded_limit > 0) {
        // The part read so far is of no use to anybody; its memory is given back at once.
        std::string().swap(transfer.response.body);
        transfer.response.body_error = TransportError(
            TransportError::Kind::Other, "response body from url (" + target + ") is larger than " +
                                             std::to_string(transfer.exceeded_limit) + " bytes");
        transfer.response.body_error->set_in_body();
        return std::move(transfer.response);
    }
    if (request.cancel.cancelled() || transfer.stopped_by_receiver) {
        throw TransportError(TransportError::Kind::Cancelled,
                             "request for url (" + target + ") was abandoned");
    }
    TransportError::Kind kind = kind_of(code);
    // A scheme libcurl refuses and an answer that is no HTTP share one code; only the first is
    // the caller's fault, and it fails before anything is sent.
    if (kind == TransportError::Kind::Build && attempt->info(CURLINFO_REQUEST_SIZE) > 0)
        kind = TransportError::Kind::Other;
    if (transfer.headers_complete) {
        // The answer arrived but its body did not: the status stands for the caller. libcurl
        // keeps no connection whose answer broke off, so the next request opens a new one.
        std::string what = "error reading response body from url (" + target + ")";
        if (code == CURLE_PARTIAL_FILE) {
            what = "response body from url (" + target + ") was cut short";
        } else if (kind == TransportError::Kind::Timeout) {
            what =
                "response body from url (" + target + ") " +
                timed_out_after(*attempt, request, timeout, settings_.connect_timeout, waited_since(started));
        }
        transfer.response.body_error = TransportError(kind, what, {detail});
        transfer.response.body_error->set_in_body();
        return std::move(transfer.response);
    }
    if (kind == TransportError::Kind::Build) {
        throw TransportError(kind, "builder error for url (" + target + ")", {detail});
    }
    // No answer came: the message says it timed out and after which limit, where libcurl's own
    // text, further down the chain, gives only the milliseconds it waited.
    if (kind == TransportError::Kind::Timeout) {
        throw TransportError(
            kind,
            "request for url (" + target + ") " +
                timed_out_after(*attempt, request, timeout, settings_.connect_timeout, waited_since(started)),
            {detail});
    }
    throw TransportError(kind, "error sending request for url (" + target + ")", {detail});
}

std::string resolve_url(const std::string& base, const std::string& reference) {
    Url url(curl_url());
    if (!url) build_error("out of memory");
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
    if (code != CURLUE_OK) {
        build_error("malformed URL " + json::debug_quote(shown_url(base)) + ": " + curl_url_strerror(code));
    }
    // With a URL already set, a relative one is read against it.
    code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0);
    if (code != CURLUE_OK) {
        build_error("malformed URL " + json::debug_quote(shown_url(reference)) + ": " +
                    curl_url_strerror(code));
    }
    char* text = nullptr;
    code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
    if (code != CURLUE_OK) build_error(curl_url_strerror(code));
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

std::string shown_url(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme_end = shown.find("://");
    if (scheme_end == std::string::npos) return shown;
    const std::size_t authority = scheme_end + 3;
    const std::size_t at = shown.substr(authority, shown.find('/', authority) - authority).rfind('@');
    if (at != std::string::npos) shown.erase(authority, at + 1);
    return shown;
}

std::optional<UrlParts> url_parts(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which, unsigned int flags = 0) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    const bool user_info = part(CURLUPART_USER) || part(CURLUPART_PASSWORD);
    return UrlParts{std::move(*scheme), std::move(*host), port.value_or(""), user_info};
}

std::string body_prefix(std::string_view body) {
    if (body.size() <= BODY_PREFIX_BYTES) return std::string(body);
    return std::string(unicode::utf8_prefix(body, BODY_PREFIX_BYTES)) + "\xE2\x80\xA6";
}

Client& client() {
    static Client instance(Client::Settings{});
    return instance;
}

std::string status_text(std::uint16_t status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100:
            phrase = "Continue";
            break;
        case 101:
            phrase = "Switching Protocols";
            break;
        case 102:
            phrase = "Processing";
            break;
        case 103:
            phrase = "Early Hints";
            break;
        case 200:
            phrase = "OK";
            break;
        case 201:
            phrase = "Created";
            break;
        case 202:
            phrase = "Accepted";
            break;
        case 203:
            phrase = "Non Authoritative Information";
            break;
        case 204:
            phrase = "No Content";
            break;
        case 205:
            phrase = "Reset Content";
            break;
        case 206:
            phrase = "Partial Content";
            break;
        case 207:
            phrase = "Multi-Status";
            break;
        case 208:
            phrase = "Already Reported";
            break;
        case 226:
            phrase = "IM Used";
            break;
        case 300:
            phrase = "Multiple Choices";
            break;
        case 301:
            phrase = "Moved Permanently";
            break;
        case 302:
            phrase = "Found";
            break;
        case 303:
            phrase = "See Other";
            break;
        case 304:
            phrase = "Not Modified";
            break;
        case 305:
            phrase = "Use Proxy";
            break;
        case 307:
            phrase = "Temporary Redirect";
            break;
        case 308:
            phrase = "Permanent Redirect";
            break;
        case 400:
            phrase = "Bad Request";
            break;
        case 401:
            phrase = "Unauthorized";
            break;
        case 402:
            phrase = "Payment Required";
            break;
        case 403:
            phrase = "Forbidden";
            break;
        case 404:
            phrase = "Not Found";
            break;
        case 405:
            phrase = "Method Not Allowed";
            break;
        case 406:
            phrase = "Not Acceptable";
            break;
        case 407:
            phrase = "Proxy Authentication Required";
            break;
        case 408:
            phrase = "Request Timeout";
            break;
        case 409:
            phrase = "Conflict";
            break;
        case 410:
            phrase = "Gone";
            break;
        case 411:
            phrase = "Length Required";
            break;
        case 412:
            phrase = "Precondition Failed";
            break;
        case 413:
            phrase = "Payload Too Large";
            break;
        case 414:
            phrase = "URI Too Long";
            break;
        case 415:
            phrase = "Unsupported Media Type";
            break;
        case 416:
            phrase = "Range Not Satisfiable";
            break;
        case 417:
            phrase = "Expectation Failed";
            break;
        case 418:
            phrase = "I'm a teapot";
            break;
        case 421:
            phrase = "Misdirected Request";
            break;
        case 422:
            phrase = "Unprocessable Entity";
            break;
        case 423:
            phrase = "Locked";
            break;
        case 424:
            phrase = "Failed Dependency";
            break;
        case 426:
            phrase = "Upgrade Required";
            break;
        case 428:
            phrase = "Precondition Required";
            break;
        case 429:
            phrase = "Too Many Requests";
            break;
        case 431:
            phrase = "Request Header Fields Too Large";
            break;
        case 451:
            phrase = "Unavailable For Legal Reasons";
            break;
        case 500:
            phrase = "Internal Server Error";
            break;
        case 501:
            phrase = "Not Implemented";
            break;
        case 502:
            phrase = "Bad Gateway";
            break;
        case 503:
            phrase = "Service Unavailable";
            break;
        case 504:
            phrase = "Gateway Timeout";
            break;
        case 505:
            phrase = "HTTP Version Not Supported";
            break;
        case 506:
            phrase = "Variant Also Negotiates";
            break;
        case 507:
            phrase = "Insufficient Storage";
            break;
        case 508:
            phrase = "Loop Detected";
            break;
        case 510:
            phrase = "Not Extended";
            break;
        case 511:
            phrase = "Network Authentication Required";
            break;
        default:
            break;
    }
    std::string text = std::to_string(status);
    if (phrase != nullptr) {
        text += ' ';
        text += phrase;
    }
    return text;
}

}  // namespace pelko::http_client
