#include <algorithm>

#include "mcp/client.hpp"
#include "net/outcome.hpp"

namespace pelko::mcp_client {

namespace {

// How long the DELETE that ends a session may take; the session is over either way.
constexpr auto DELETE_TIMEOUT = std::chrono::seconds(5);

// A message's answer is read here whatever its status, as a JSON body or an event stream; a
// failure of any kind is the session's error, and so the tool server's.
constexpr http_client::RequestKind SERVER_MESSAGE{"tool server message", "tool server"};
constexpr http_client::RequestKind SESSION_END{"tool server session end", "tool server"};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool answers(const json::Json& message, const json::Json& id) {
    return message.is_object() && !message.contains("method") && message.contains("id") &&
           message["id"] == id;
}

class HttpTransport : public Transport {
public:
    explicit HttpTransport(HttpParams params) : params_(std::move(params)) {}
    ~HttpTransport() override { close(); }

    void send(const json::Json& message, Deadline deadline) override {
        http_client::Request request;
        request.method = "POST";
        request.url = params_.url;
        request.headers = headers();
        request.headers.push_back({"Content-Type", "application/json"});
        request.headers.push_back({"Accept", "application/json, text/event-stream"});
        request.body = message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        request.cancel = http_client::CancelToken::with_deadline(deadline);
        deadline_ = deadline;

        // A request's answer may come in an event stream that the server keeps open after it: the
        // reading stops at the answer.
        const bool awaits = message.contains("method") && message.contains("id");
        const json::Json id = awaits ? message["id"] : json::Json();
        bool event_stream = false;
        bool answered = false;
        std::uint16_t status = 0;
        std::size_t received = 0;
        bool too_long = false;
        std::string body;
        EventStreamReader events;
        request.on_head = [&](const http_client::Response& head) {
            status = head.status;
            const std::string type = head.header("content-type").value_or("");
            event_stream = is_success(status) && type.starts_with("text/event-stream");
            if (auto session = head.header("mcp-session-id"); session && is_success(status) && !session_id_)
                session_id_ = *session;
        };
        request.on_chunk = [&](std::string_view chunk) {
            received += chunk.size();
            const std::size_t limit =
                is_success(status) ? MAX_MESSAGE_BYTES : http_client::MAX_ERROR_BODY_BYTES;
            if (received > limit) {
                too_long = true;
                return false;
            }
            if (!event_stream) {
                body.append(chunk);
                return true;
            }
            for (json::Json& incoming : events.feed(chunk)) {
                if (awaits && answers(incoming, id)) answered = true;
                inbox_.push_back(std::move(incoming));
            }
            return !answered;
        };

        http_client::Response response;
        try {
            response = http_client::send(SERVER_MESSAGE, request);
        } catch (const http_client::TransportError& e) {
            if (answered) return;
            if (too_long)
                throw Error("[mcp_client::http] the server's answer is longer than " +
                            std::to_string(is_success(status) ? MAX_MESSAGE_BYTES
                                                              : http_client::MAX_ERROR_BODY_BYTES) +
                            " bytes");
            if (Clock::now() >= deadline) throw TimedOut();
            throw caused_by("[mcp_client::http] sending a message to the server", e);
        }
        if (status == 401)
            throw Error("[mcp_client::http] Auth required: the server answered " +
                        http_client::status_text(status));
        if (!is_success(status)) {
            std::string text = "[mcp_client::http] the server answered " + http_client::status_text(status);
            if (!body.empty()) text += ": " + http_client::body_prefix(body);
            throw Error(text);
        }
        // What came of a body that broke off is no answer, whatever it parses as.
        if (response.body_error && !answered) {
            if (Clock::now() >= deadline) throw TimedOut();
            throw Error("[mcp_client::http] the server's answer broke off before its end");
        }
        if (event_stream || body.empty()) return;
        json::Json parsed;
        try {
            parsed = read_message(body);
        } catch (const std::exception& e) {
            throw caused_by("[mcp_client::http] the server's answer is not JSON", e);
        }
        // A batch answers several messages at once.
        if (parsed.is_array()) {
            for (json::Json& incoming : parsed) inbox_.push_back(std::move(incoming));
        } else {
            inbox_.push_back(std::move(parsed));
        }
    }

    json::Json receive(Deadline) override {
        if (inbox_.empty())
            throw Error("[mcp_client::http] the server's answer held no reply to the request");
        json::Json next = std::move(inbox_.front());
        inbox_.pop_front();
        return next;
    }

    void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

    void close() noexcept override {
        if (!session_id_) return;
        // The DELETE counts against the session's last deadline: a server that let that pass is
        // not waited for again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        http_client::Request request;
        request.method = "DELETE";
        request.url = params_.url;
        request.headers = headers();
        request.timeout = std::min<std::chrono::milliseconds>(DELETE_TIMEOUT, left);
        session_id_.reset();
        if (left.count() <= 0) return;
        try {
            // A server that keeps no sessions answers 405; the session is over for us whatever it says.
            http_client::send(SESSION_END, request);
        } catch (const std::exception&) {
        }
    }

private:
    // The caller's headers, then the session's own once the handshake has given them.
    std::vector<http_client::Header> headers() const {
        std::vector<http_client::Header> out = params_.headers;
        if (session_id_) out.push_back({"Mcp-Session-Id", *session_id_});
        if (protocol_version_) out.push_back({"MCP-Protocol-Version", *protocol_version_});
        return out;
    }

    HttpParams params_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    std::deque<json::Json> inbox_;
    Deadline deadline_ = Clock::time_point::max();
};

}  // namespace

std::unique_ptr<Transport> connect_http(HttpParams params) {
    for (http_client::Header& header : params.headers) header.sensitive = true;
    return std::make_unique<HttpTransport>(std::move(params));
}

}  // namespace pelko::mcp_client
