#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A scripted HTTP server on 127.0.0.1 for the fakes of outside services: routes by
// method and raw path, answers given in advance or computed per request, and a record
// of every request received (method, path, query, headers, body) in arrival order.
namespace pelko::test {

struct RecordedRequest {
    std::string method;
    // The request target exactly as sent (still percent-encoded), and its two parts.
    std::string target;
    std::string path;
    std::string query;
    // Names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's port: requests on one reused connection share it.
    int remote_port = 0;

    // The first header of this name (any case), or nothing.
    std::optional<std::string> header(const std::string& name) const;
    // The value of "Authorization" after "Bearer ", or nothing.
    std::optional<std::string> bearer() const;
};

// Holds back the answers that carry it until released, so a test can act while a request is
// in flight. The server's stop ends the hold too.
class AnswerGate {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Whether it was released within `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before the answer (the server's stop cuts it short).
    std::chrono::milliseconds delay{0};
    // When not empty, the body is sent in these chunks (chunked transfer encoding),
    // `chunk_delay` apart, instead of `body`.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // When set (and `chunks` is empty), the body is sent chunked as this function makes
    // it, one call per chunk, `chunk_delay` apart, until it gives nothing: a body of any
    // size, or one without end, that is never held whole. Each request starts from a
    // fresh copy of the function.
    std::function<std::optional<std::string>()> stream;
    // With `chunks` or `stream`: after the last chunk the connection is dropped without the
    // body's end, as a network cut leaves it; the client reads a failed transfer.
    bool cut = false;
    // When set, the answer waits until the gate is released.
    std::shared_ptr<AnswerGate> held;

    static FakeResponse json(int status, std::string body) {
        FakeResponse response;
        response.status = status;
        response.body = std::move(body);
        return response;
    }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// Whether the server keeps connections open between requests. A kept connection holds
// the server's stop for up to a second, so fakes close each connection unless a test
// is about connection reuse.
enum class KeepAlive { No, Yes };

// The certificate chain and private key (PEM files) of a server that speaks TLS.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class FakeHttp {
public:
    // Port 0 takes a free port. With `tls` the server speaks HTTPS.
    explicit FakeHttp(std::uint16_t port = 0, KeepAlive keep_alive = KeepAlive::No,
                      const std::optional<TlsFiles>& tls = std::nullopt);
    ~FakeHttp();
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" with TLS), without a trailing slash.
    std::string base_url() const;

    // Routes match the method and the raw path (without the query): exactly, or, for a
    // pattern ending in "*", by prefix. A later route for the same pattern replaces the
    // earlier one; unmatched requests are recorded and answered 404 with an empty body.
    void on(const std::string& method, const std::string& path, FakeHandler handler);
    void on(const std::string& method, const std::string& path, FakeResponse response);
    // Each request takes the next answer of the list; the last one repeats.
    void script(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);

    std::vector<RecordedRequest> requests() const;
    // The requests of one method and raw path (without the query).
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace pelko::test
