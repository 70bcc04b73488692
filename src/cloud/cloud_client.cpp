#include <algorithm>
#include <cstdio>
#include <mutex>

#include "cloud/cloud.hpp"
#include "core/config.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::cloud {

namespace {

// Every request of the JSON calls and of those that share cloud::send: the unit a failure of it
// costs is the one call its caller made.
constexpr http_client::RequestKind CLOUD_CALL{"cloud call", "call"};

std::mutex limits_mutex;
TimeLimits current_limits;
// Waits before attempts 2 to 5; the fifth 429 is final.
constexpr std::uint32_t MAX_429_RETRIES = 4;
constexpr std::chrono::seconds MAX_RETRY_AFTER{10};
constexpr std::chrono::milliseconds FIRST_BACKOFF{250};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Blank after trimming white space at both ends, as Unicode defines it.
bool is_blank(std::string_view text) {
    bool blank = true;
    unicode::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (!is_unicode_space(c)) blank = false;
    });
    return blank;
}

// The candidate message of an error body: a string "message", or the string items of
// an array "message" joined with ", ".
std::optional<std::string> message_candidate(std::string_view body) {
    Json parsed;
    try {
        parsed = json::parse_strict(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    auto member = parsed.find("message");
    if (member == parsed.end()) return std::nullopt;
    if (member->is_string()) return member->get<std::string>();
    if (!member->is_array()) return std::nullopt;
    std::optional<std::string> joined;
    for (const Json& item : *member) {
        if (!item.is_string()) continue;
        if (joined) {
            *joined += ", ";
            *joined += item.get<std::string>();
        } else {
            joined = item.get<std::string>();
        }
    }
    return joined;
}

// The wait between attempts; ends early, as an abandoned call, when the caller cancels.
void wait_between_attempts(std::chrono::milliseconds wait, const http_client::CancelToken& cancel) {
    if (auto deadline = cancel.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                          std::chrono::steady_clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    {
        std::unique_lock lock(cancel.mutex());
        clock::current()->wait_for(lock, cancel.condition(), wait, [&] { return cancel.cancelled(); });
    }
    if (cancel.cancelled()) {
        throw http_client::TransportError(http_client::TransportError::Kind::Cancelled,
                                          "the call was abandoned");
    }
}

bool is_abandoned(const http_client::TransportError& error) {
    return error.kind() == http_client::TransportError::Kind::Cancelled;
}

// The error of the transport with "url ({address})" written "cloud {path}", and without the
// causes beneath it that name the service's host (libcurl's "Failed to connect to {host} port
// {port}").
http_client::TransportError named_for_path(const http_client::TransportError& error, const std::string& url,
                                           std::string_view path) {
    const std::string shown = "url (" + http_client::shown_url(url) + ")";
    const std::string named = "cloud " + std::string(path.substr(0, path.find_first_of("?#")));
    std::string message = error.message();
    if (std::size_t at = message.find(shown); at != std::string::npos) {
        message.replace(at, shown.size(), named);
    } else if (std::size_t from = message.find("url ("); from != std::string::npos) {
        // An address written otherwise than the request's own (a base with a path of its own).
        const std::size_t to = message.find(')', from);
        message.replace(from, to == std::string::npos ? std::string::npos : to + 1 - from, named);
    }
    const std::optional<http_client::UrlParts> parts = http_client::url_parts(url);
    std::vector<std::string> causes;
    for (std::size_t i = 1; i < error.chain().size(); ++i) {
        const std::string& cause = error.chain()[i];
        if (cause.find("url (") != std::string::npos) continue;
        if (parts && !parts->host.empty() && cause.find(parts->host) != std::string::npos) continue;
        causes.push_back(cause);
    }
    http_client::TransportError named_error(error.kind(), std::move(message), std::move(causes));
    if (error.in_body()) named_error.set_in_body();
    return named_error;
}

}  // namespace

TimeLimits time_limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

ScopedTimeLimits::ScopedTimeLimits(TimeLimits limits) {
    std::lock_guard lock(limits_mutex);
    previous_ = current_limits;
    current_limits = limits;
}

ScopedTimeLimits::~ScopedTimeLimits() {
    std::lock_guard lock(limits_mutex);
    current_limits = previous_;
}

http_client::Response send_request(const http_client::RequestKind& kind, const http_client::Request& request,
                                   std::string_view path) {
    // Whatever command or background step built it, no request speaks for one organisation with
    // another's ids.
    require_own_ids(request);
    http_client::Response response;
    try {
        response = http_client::send(kind, request);
    } catch (const http_client::TransportError& error) {
        throw named_for_path(error, request.url, path);
    }
    if (response.body_error) response.body_error = named_for_path(*response.body_error, request.url, path);
    // A body that goes on past the length its answer announced is not the answer announced (only a
    // server that sends both a length and chunks can do it; the transport then reads the chunks).
    if (!request.on_chunk && !response.body_error) {
        std::optional<std::string> announced = response.header("content-length");
        const bool readable =
            announced && !announced->empty() && announced->size() < 20 &&
            std::all_of(announced->begin(), announced->end(), [](char c) { return c >= '0' && c <= '9'; });
        const std::uint64_t length = readable ? std::stoull(*announced) : 0;
        if (readable && length < response.body.size()) {
            std::string().swap(response.body);
            response.body_error = http_client::TransportError(
                http_client::TransportError::Kind::Other,
                "response body from cloud " + std::string(path.substr(0, path.find_first_of("?#"))) +
                    " is larger than the " + std::to_string(length) + " bytes it announced");
            response.body_error->set_in_body();
        }
    }
    return response;
}

http_client::RequestFailed answer_failed(std::string message, const http_client::Response& response) {
    http_client::Outcome outcome = http_client::classify(response);
    // A 2xx answer is no failure of the request; what its caller found wrong in it is a refusal.
    const http_client::Verdict verdict = outcome.taken() ? http_client::Verdict::Refused : outcome.verdict;
    return http_client::RequestFailed(verdict, std::move(message), outcome.retry_after,
                                      Error::Origin::Program);
}

std::string base_url() { return config::cloud_base_url(); }

std::string encode_path_segment(std::string_view text) {
    // Dots are unreserved and go out as they are, so a segment of nothing else would be read
    // as "this folder" or "the one above" by any proxy that normalises the path; an empty one
    // makes "//", which names the collection or another route instead of the id, and one of
    // white space alone names no id either.
    if (text.find_first_not_of('.') == std::string_view::npos || unicode::trim_white_space(text).empty())
        throw Error("invalid id: " + json::debug_quote(text));
    return percent::encode(text, percent::UNRESERVED_MARKS);
}

std::string encode_query_value(std::string_view text) { return percent::encode(text); }

Error decode_error(const std::exception& cause) {
    std::vector<std::string> causes;
    if (const auto* error = dynamic_cast<const Error*>(&cause)) {
        causes = error->chain();
    } else {
        causes.emplace_back(cause.what());
    }
    // A failure of the JSON reader at its root, whatever the reader's own error type. Only the
    // outermost message reaches a command's answer, so it names the reader's first reason
    // ("missing field `name`"); the chain joined reads as before.
    std::string outer = "error decoding response body: " + causes.front();
    causes.erase(causes.begin());
    return Error(std::move(outer), std::move(causes), Error::Origin::Json);
}

http_client::Response send(std::string_view method, std::string_view path, const std::string& access_token,
                           const JsonBody* body, const http_client::CancelToken& cancel,
                           std::size_t max_body) {
    http_client::Request request;
    request.method = std::string(method);
    request.url = base_url() + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + access_token, true});
    if (body != nullptr) {
        request.headers.push_back({"Content-Type", "application/json", false});
        request.body = body->text();
    }
    request.timeout = time_limits().call;
    request.cancel = cancel;
    request.max_body = max_body;
    return send_request(CLOUD_CALL, request, path);
}

std::string call_inner_text(std::string_view method, std::string_view path, const JsonBody* body,
                            const http_client::CancelToken& cancel) {
    std::string token = workos_token();
    std::uint32_t retries = 0;
    for (;;) {
        http_client::Response response;
        try {
            response = send(method, path, token, body, cancel);
        } catch (const http_client::TransportError& error) {
            if (!is_abandoned(error)) note_cloud_result(false);
            throw;
        }
        if (response.status == 401) {
            // The refresh's own failure ends the call unreported: it says nothing about
            // the cloud service.
            token = refreshed_workos_token();
            try {
                response = send(method, path, token, body, cancel);
            } catch (const http_client::TransportError& error) {
                if (!is_abandoned(error)) note_cloud_result(false);
                throw;
            }
        }
        if (response.status == 429 && retries < MAX_429_RETRIES) {
            std::chrono::milliseconds wait = FIRST_BACKOFF * (1u << retries);
            if (auto asked = cloud::retry_after(response)) wait = *asked;
            ++retries;
            wait_between_attempts(wait, cancel);
            continue;
        }
        if (response.status >= 200 && response.status <= 299) {
            note_cloud_result(true);
            if (response.body_error) throw *response.body_error;
            return std::move(response.body);
        }
        note_cloud_result(response.status < 500 || response.status > 599);
        std::string text = response.body_error ? std::string() : std::move(response.body);
        throw cloud_error(path, response.status, text, http_client::retry_after(response));
    }
}

Json call_inner(std::string_view method, std::string_view path, const JsonBody* body,
                const http_client::CancelToken& cancel) {
    return decode_body<Json>(call_inner_text(method, path, body, cancel));
}

std::optional<std::chrono::seconds> retry_after(const http_client::Response& response) {
    std::optional<std::string> header = response.header("retry-after");
    if (!header) return std::nullopt;
    for (unsigned char c : *header) {
        bool allowed = (c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t';
        if (!allowed) return std::nullopt;
    }
    std::string_view value = *header;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    if (seconds >= static_cast<std::uint64_t>(MAX_RETRY_AFTER.count())) return MAX_RETRY_AFTER;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

http_client::RequestFailed cloud_error(std::string_view path, std::uint16_t status, std::string_view body,
                                       std::optional<std::chrono::seconds> retry_after) {
    log::to_stderr("cloud " + std::string(path) + " returned " + http_client::status_text(status) + ": " +
                   http_client::body_prefix(body));
    http_client::Response answer;
    answer.status = status;
    answer.body = std::string(body);
    http_client::Outcome outcome = http_client::classify(std::move(answer));
    const http_client::Verdict verdict = outcome.taken() ? http_client::Verdict::Refused : outcome.verdict;
    std::optional<std::string> candidate = message_candidate(body);
    std::string message = candidate && !is_blank(*candidate)
                              ? http_client::body_prefix(*candidate)
                              : "the cloud is unavailable right now (" + std::to_string(status) + ")";
    return http_client::RequestFailed(verdict, std::move(message), retry_after, Error::Origin::Program);
}

}  // namespace pelko::cloud
