/*
 * Runs an httplib server on its own thread and passes the requests it accepts, whatever their
 * path, to one function that records the request, picks a route and turns the route's FakeResponse
 * into the answer on the wire. Worker threads and the test's thread share the routes, the record
 * and the stop flag under one mutex, which is released before a handler is called. Scripted waits
 * watch the stop flag, so stopping does not sit out a long delay or a gate that is never released.
 * The constructor returns once the server is running, and the destructor stops it.
 */
#include "support/fake_http.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cctype>
#include <stdexcept>
#include <thread>

namespace pelko::test {

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == path;
}

// Shared, so a handler that keeps state of its own (a counter) keeps it across
// requests; handlers may run on several server threads at once.
struct Route {
    std::string method;
    std::string pattern;
    // The request handler copies this pointer under the lock, so a route that on() replaces during
    // a call stays alive until that call returns.
    std::shared_ptr<FakeHandler> handler;
};

}  // namespace

// Only the wanted name is lowered here, because the stored names were lowered when the request was
// recorded.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::bearer() const {
    auto value = header("authorization");
    // rfind from position 0 is a prefix test, and it is case-sensitive. "Bearer abc" gives "abc";
    // another scheme gives nothing.
    if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
    return value->substr(7);
}

struct FakeHttp::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    // Set once and never reset, so a pause that begins after the stop ends at once.
    bool stopped = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> received;

    // Waits `delay`, or less when the server stops meanwhile; false when it stopped.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // The result is the predicate's value, so a delay of zero is a plain look at the stop
        // flag.
        return !stopping.wait_for(lock, delay, [&] { return stopped; });
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        // "/a?x=1" splits into "/a" and "x=1". Without a question mark the position is npos and
        // the path is the whole target.
        auto question = request.target.find('?');
        recorded.path = request.target.substr(0, question);
        if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
        for (const auto& [name, value] : request.headers) {
            // httplib adds these of its own; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            recorded.headers.emplace_back(lower(name), value);
        }
        recorded.body = request.body;
        recorded.remote_port = request.remote_port;

        std::shared_ptr<FakeHandler> handler;
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so a test can already see a request whose answer
            // is still held back.
            received.push_back(recorded);
            // Searched from the newest route to the oldest: where patterns overlap, the one
            // registered last wins, even a prefix over an exact path.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->method == recorded.method && matches(it->pattern, recorded.path)) {
                    handler = it->handler;
                    break;
                }
            }
        }
        FakeResponse answer;
        if (handler) {
            // Called without the lock, so a handler may itself use on() or requests(), which take
            // it.
            answer = (*handler)(recorded);
        } else {
            answer.status = 404;
            answer.content_type = "text/plain";
        }
        // The stop does not signal the gate, so the wait is cut into slices of 50 ms with a look
        // at the stop flag after each. The delay below starts only after the release.
        while (answer.held && !answer.held->wait_for(std::chrono::milliseconds(50))) {
            if (!pause(std::chrono::milliseconds(0))) {
                response.status = 503;
                return;
            }
        }
        if (answer.delay.count() > 0 && !pause(answer.delay)) {
            response.status = 503;
            return;
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        if (answer.stream) {
            auto chunk_delay = answer.chunk_delay;
            // httplib calls the provider after this function has returned, so the lambda owns its
            // state instead of referring to the local answer.
            response.set_chunked_content_provider(
                answer.content_type, [this, next = std::move(answer.stream), chunk_delay, first = true,
                                      cut = answer.cut](std::size_t, httplib::DataSink& sink) mutable {
                    if (!first && chunk_delay.count() > 0 && !pause(chunk_delay)) return false;
                    first = false;
                    std::optional<std::string> chunk = next();
                    if (!chunk) {
                        // Returning false makes httplib drop the transfer without the closing
                        // chunk, which done() would write; that is how a cut looks to the client.
                        if (cut) return false;
                        sink.done();
                        return true;
                    }
                    return sink.write(chunk->data(), chunk->size());
                });
            return;
        }
        if (answer.chunks.empty()) {
            response.set_content(answer.body, answer.content_type);
            return;
        }
        auto chunks = std::make_shared<std::vector<std::string>>(answer.chunks);
        auto chunk_delay = answer.chunk_delay;
        response.set_chunked_content_provider(
            answer.content_type, [this, chunks, chunk_delay, index = std::size_t{0}, cut = answer.cut](
                                     std::size_t, httplib::DataSink& sink) mutable {
                // The delay also comes before the end of the body: two chunks 10 ms apart take
                // about 20 ms to finish.
                if (index > 0 && chunk_delay.count() > 0 && !pause(chunk_delay)) return false;
                if (index >= chunks->size()) {
                    if (cut) return false;
                    sink.done();
                    return true;
                }
                const std::string& chunk = (*chunks)[index++];
                return sink.write(chunk.data(), chunk.size());
            });
    }
};

FakeHttp::FakeHttp(std::uint16_t port, KeepAlive keep_alive, const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
    if (tls) {
        impl_->server = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
        if (!impl_->server->is_valid())
            throw std::runtime_error("fake http: the TLS certificate or key is unusable");
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto& server = *impl_->server;
    // Every pooled client connection holds one worker, and tests run many calls at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A maximum of one request per connection makes the server close it after the answer.
    server.set_keep_alive_max_count(keep_alive == KeepAlive::Yes ? 1000 : 1);
    server.set_keep_alive_timeout(1);
    server.set_payload_max_length(64 * 1024 * 1024);
    // A client that applies what it reads before it reads on (a stream of a thousand frames, one of
    // them megabytes long) stops reading for a while on a busy machine; the library's own five
    // seconds would then cut the answer short, which no service beyond the machine does.
    server.set_write_timeout(120, 0);
    // The library listens with a backlog of 5, which makes many simultaneous connects
    // wait a second for a SYN retry; the socket is noted here and its backlog raised.
    int listening = -1;
    // Setting this callback replaces the library's own socket options, hence SO_REUSEADDR here. It
    // runs inside the bind calls below, while the local it refers to still exists.
    server.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    // One pattern for all paths leaves the choice of route to our own table, which on() can change
    // while the server runs.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    if (port == 0) {
        int bound = server.bind_to_any_port("127.0.0.1");
        if (bound <= 0) throw std::runtime_error("fake http: could not bind a free port on 127.0.0.1");
        port_ = static_cast<std::uint16_t>(bound);
    } else {
        if (!server.bind_to_port("127.0.0.1", port)) {
            throw std::runtime_error("fake http: could not bind 127.0.0.1:" + std::to_string(port));
        }
        port_ = port;
    }
    // The bind already made the socket listen; a second listen() just changes its backlog.
    if (listening >= 0) ::listen(listening, 128);
    // The wait below matters for stop(): httplib ignores a stop before the server runs, and the
    // join would then never end.
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttp::~FakeHttp() { stop(); }

void FakeHttp::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Paused handlers are woken before the join, which waits for the workers to finish.
    impl_->stopping.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttp::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttp::on(const std::string& method, const std::string& path, FakeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // A replaced route goes to the end of the list, so it also gains precedence over other
    // patterns that overlap it.
    std::erase_if(impl_->routes,
                  [&](const Route& route) { return route.method == method && route.pattern == path; });
    impl_->routes.push_back(Route{method, path, std::make_shared<FakeHandler>(std::move(handler))});
}

void FakeHttp::on(const std::string& method, const std::string& path, FakeResponse response) {
    // Each request gets a copy, but copies share the gate in `held`, so one release frees them
    // all.
    on(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeHttp::script(const std::string& method, const std::string& path,
                      std::vector<FakeResponse> responses) {
    // An empty list would make size() - 1 below wrap around.
    if (responses.empty()) throw std::invalid_argument("fake http: a script needs at least one answer");
    // Shared by all copies of the handler, with a mutex of its own because requests arrive on
    // several threads. Two answers are given as 0, 1, 1, 1 and so on.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    auto list = std::make_shared<std::vector<FakeResponse>>(std::move(responses));
    on(method, path, [state, list](const RecordedRequest&) {
        std::lock_guard lock(state->first);
        std::size_t index = std::min(state->second, list->size() - 1);
        ++state->second;
        return (*list)[index];
    });
}

std::vector<RecordedRequest> FakeHttp::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<RecordedRequest> FakeHttp::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> selected;
    for (const auto& request : impl_->received) {
        if (request.method == method && request.path == path) selected.push_back(request);
    }
    return selected;
}

std::size_t FakeHttp::count(const std::string& method, const std::string& path) const {
    // The path is compared literally here; a "*" is no wildcard.
    return requests(method, path).size();
}

void FakeHttp::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

}  // namespace pelko::test
