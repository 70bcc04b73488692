/*
 * Turns what came of an HTTP request into a verdict, a short reason and, when the service named
 * one, a time to wait. exchange() sends a request and passes the response or the TransportError to
 * the matching classify(). expect_taken() makes a thrown RequestFailed of an outcome that was not
 * taken, and verdict_of() and retry_after_of() read the same facts back from a caught exception.
 * send() goes past all of this and returns the response as it came. Nothing is remembered between
 * calls, so repeating a request is left to the caller.
 */
#include "net/outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace pelko::http_client {
namespace {

using namespace std::chrono;

// No service is waited on longer than this at its own word: a Retry-After of a year would stop a
// unit for good.
constexpr seconds MAX_RETRY_AFTER{24 * 60 * 60};
// How much of a service's own message a reason repeats.
constexpr std::size_t MESSAGE_BYTES = 200;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The reasons Google (and services that answer as it does) give for a 403 that is a rate limit.
bool rate_limit_reason(std::string_view reason) {
    // Compared exactly, case included. classify() lets the result count for a 403 alone; other
    // statuses are judged by their number.
    return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded" ||
           reason == "dailyLimitExceeded" || reason == "quotaExceeded" || reason == "RESOURCE_EXHAUSTED" ||
           reason == "RATE_LIMIT_EXCEEDED";
}

// A service's text as a reason may quote it: valid UTF-8, on one line, at most MESSAGE_BYTES.
std::string service_text(std::string_view text) {
    // The order matters: control characters become spaces before the trim, so a final line break
    // vanishes altogether. The ellipsis is added after the cut, so a shortened text may be three
    // bytes longer than MESSAGE_BYTES.
    std::string clean = unicode::decode_lossy(text);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    std::string_view trimmed = unicode::trim_white_space(clean);
    std::string_view cut = unicode::utf8_prefix(trimmed, MESSAGE_BYTES);
    std::string out(cut);
    if (cut.size() < trimmed.size()) out += "\xE2\x80\xA6";
    return out;
}

// What an error answer's JSON says of itself: Google's `error.errors[].reason` and `error.status`,
// and its message; OAuth's `error` and `error_description`.
struct ErrorText {
    // `error.status` comes before the entries of `error.errors`. classify() quotes the first that
    // is not empty, but searches the whole list for a rate limit.
    std::vector<std::string> reasons;
    std::string message;
};

ErrorText error_text(const Response& response) {
    ErrorText out;
    if (response.body_error || response.body.empty()) return out;
    // With exceptions turned off, text that is not JSON gives a discarded value. That is no
    // object, so an HTML error page ends in an empty ErrorText at the next check.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) return out;
    // get() would throw on a value of another type; an empty string lets the caller of this helper
    // carry on.
    auto text = [](const nlohmann::json& value) {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    auto error = body.find("error");
    if (error == body.end()) return out;
    // The OAuth form: {"error": "invalid_grant", "error_description": "Expired"} gives the reason
    // "invalid_grant" and the message "Expired".
    if (error->is_string()) {
        out.reasons.push_back(text(*error));
        if (auto description = body.find("error_description"); description != body.end())
            out.message = text(*description);
        return out;
    }
    if (!error->is_object()) return out;
    if (auto status = error->find("status"); status != error->end() && status->is_string())
        out.reasons.push_back(text(*status));
    if (auto errors = error->find("errors"); errors != error->end() && errors->is_array())
        for (const nlohmann::json& entry : *errors)
            if (entry.is_object())
                if (auto reason = entry.find("reason"); reason != entry.end() && reason->is_string())
                    out.reasons.push_back(text(*reason));
    if (auto message = error->find("message"); message != error->end()) out.message = text(*message);
    return out;
}

// `answered` tells whether the status and headers had arrived, and changes the wording for a
// time-out or a broken connection.
std::string transport_reason(const TransportError& error, bool answered) {
    const std::string& message = error.message();
    switch (error.kind()) {
        case TransportError::Kind::Timeout:
            return answered ? "the answer stalled before its end" : "no answer in time";
        case TransportError::Kind::Connect:
            return "the service could not be reached";
        case TransportError::Kind::Cancelled:
            return "the request was abandoned";
        case TransportError::Kind::Build:
            return "the request could not be made";
        case TransportError::Kind::Other:
            break;
    }
    // The size limit has no Kind of its own and is known by these words in the message. Both
    // classify() functions look for the same words, so they must change together with the place
    // that writes them.
    if (message.find(" is larger than ") != std::string::npos) {
        // The last occurrence is used, in case the text before it holds the words too. "body is
        // larger than 64 bytes" becomes "the answer was larger than 64 bytes".
        std::size_t at = message.rfind(" is larger than ");
        return "the answer was larger than" + message.substr(at + std::string_view(" is larger than").size());
    }
    if (answered) return "the answer broke off before its end";
    return "the connection broke before an answer came";
}

Outcome failed(Verdict verdict, Response response, std::string reason) {
    Outcome outcome;
    outcome.verdict = verdict;
    // Must come before the move below, which may leave `response` without its headers.
    outcome.retry_after = retry_after(response);
    outcome.response = std::move(response);
    outcome.reason = std::move(reason);
    return outcome;
}

// The one months' names of an HTTP date.
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<std::int64_t> http_date(std::string_view text) {
    // The length is checked first because everything after it reads at fixed offsets. The
    // weekday's name is not looked at, and a date in another layout gives none.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm tm{};
    auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
         second = number(23, 2);
    if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    auto month = std::find_if(std::begin(MONTHS), std::end(MONTHS),
                              [&](const char* name) { return text.substr(8, 3) == name; });
    if (month == std::end(MONTHS)) return std::nullopt;
    tm.tm_mday = *day;
    tm.tm_mon = static_cast<int>(month - std::begin(MONTHS));
    tm.tm_year = *year - 1900;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm() reads the fields as UTC, where mktime() would shift them by the local time zone.
    // The example above gives 784111777.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Taken:
            return "taken";
        case Verdict::RetryLater:
            return "retry later";
        case Verdict::Refused:
            return "refused";
        case Verdict::Reauthorise:
            return "re-authorise";
    }
    return "refused";
}

// Reads both forms of the header, a number of seconds and a date. A missing, empty or unreadable
// value gives none, which differs from a wait of zero.
std::optional<seconds> retry_after(const Response& response) {
    std::optional<std::string> header = response.header("retry-after");
    if (!header) return std::nullopt;
    std::string_view value = unicode::trim_white_space(*header);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nine digits always fit what stoll() returns; a longer run could overflow and make it
        // throw, so it counts as the longest wait.
        if (value.size() > 9) return MAX_RETRY_AFTER;
        return std::min(seconds(std::stoll(std::string(value))), MAX_RETRY_AFTER);
    }
    std::optional<std::int64_t> at = http_date(value);
    if (!at) return std::nullopt;
    std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // A date already past gives 0, one 90 seconds ahead gives 90, and one a year ahead is held to
    // MAX_RETRY_AFTER, 86,400 seconds.
    return std::clamp(seconds(*at - now), seconds(0), MAX_RETRY_AFTER);
}

Outcome classify(Response response, const Rules& rules) {
    const std::uint16_t status = response.status;
    // A status the caller lists, say 404, is treated like a 2xx: its meaning is left to the
    // caller, but its body must still have arrived whole.
    const bool own =
        std::find(rules.own_statuses.begin(), rules.own_statuses.end(), status) != rules.own_statuses.end();
    if (success(status) || own) {
        if (response.body_error) {
            // A copy, because arguments are evaluated in no fixed order: `response` may already be
            // moved from when transport_reason() reads the error.
            const TransportError error = *response.body_error;
            const bool too_large = error.kind() == TransportError::Kind::Other &&
                                   error.message().find(" is larger than ") != std::string::npos;
            // A body cut at its size limit would be cut again; one that broke off or stalled may
            // arrive whole next time.
            return failed(too_large ? Verdict::Refused : Verdict::RetryLater, std::move(response),
                          transport_reason(error, true));
        }
        Outcome outcome;
        outcome.response = std::move(response);
        return outcome;
    }
    ErrorText text = error_text(response);
    std::string reason = status_text(status);
    // A 403 with status "PERMISSION_DENIED" and message "No access" reads "403 Forbidden:
    // PERMISSION_DENIED (No access)". A message equal to the reason is not repeated.
    const auto named = std::find_if(text.reasons.begin(), text.reasons.end(),
                                    [](const std::string& r) { return !r.empty(); });
    const std::string message = service_text(text.message);
    if (named != text.reasons.end()) {
        reason += ": " + service_text(*named);
        if (!message.empty() && message != service_text(*named)) reason += " (" + message + ")";
    } else if (!message.empty()) {
        reason += ": " + message;
    }
    if (status == 401) return failed(Verdict::Reauthorise, std::move(response), std::move(reason));
    const bool rate_limited = std::any_of(text.reasons.begin(), text.reasons.end(), rate_limit_reason);
    // A 403 with "userRateLimitExceeded" may pass with time and is retried; any other 403 is
    // refused below.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599) || (status == 403 && rate_limited))
        return failed(Verdict::RetryLater, std::move(response), std::move(reason));
    // Redirects end up here as well unless the rules list them, since the client does not follow
    // them.
    return failed(Verdict::Refused, std::move(response), std::move(reason));
}

Outcome classify(const TransportError& error) {
    Outcome outcome;
    // A body cut at its size limit, thrown on by a caller, is refused as it is in an answer.
    const bool too_large = error.kind() == TransportError::Kind::Other &&
                           error.message().find(" is larger than ") != std::string::npos;
    // Cancelled comes out as RetryLater. exchange() rethrows that kind before it gets here, but
    // verdict_of() can pass it in.
    outcome.verdict =
        error.kind() == TransportError::Kind::Build || too_large ? Verdict::Refused : Verdict::RetryLater;
    outcome.reason = transport_reason(error, error.in_body());
    return outcome;
}

Outcome exchange(const RequestKind& kind, const Request& request, const Rules& rules) {
    return exchange(kind, client(), request, rules);
}

Outcome exchange(const RequestKind&, const Client& client, const Request& request, const Rules& rules) {
    try {
        return classify(client.send(request), rules);
    } catch (const TransportError& error) {
        // These two leave as exceptions: one is the caller's own decision, the other a request
        // that could not be built. Exceptions of other types, such as one from a BodySource, are
        // not caught at all.
        if (error.kind() == TransportError::Kind::Cancelled || error.kind() == TransportError::Kind::Build)
            throw;
        return classify(error);
    }
}

Response expect_taken(Outcome outcome, std::string_view what) {
    // The outcome is taken by value, so its response can be moved out instead of copied.
    if (outcome.taken()) return std::move(outcome.response);
    throw RequestFailed(outcome.verdict, fmt::format("{}: {}", what, outcome.reason), outcome.retry_after);
}

Response send(const RequestKind& kind, const Request& request) { return send(kind, client(), request); }

// No status is judged here, so a 500 returns normally; a TransportError goes straight to the
// caller.
Response send(const RequestKind&, const Client& client, const Request& request) {
    return client.send(request);
}

// Looks at the exception's dynamic type, so it must be given the caught reference and not a sliced
// copy. An exception of unknown type counts as Refused, which keeps it from being retried.
Verdict verdict_of(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const RequestFailed*>(&error)) return failed->verdict();
    if (const auto* transport = dynamic_cast<const TransportError*>(&error))
        return classify(*transport).verdict;
    return Verdict::Refused;
}

// Only RequestFailed carries a wait; a TransportError gives none even where its verdict is
// RetryLater.
std::optional<seconds> retry_after_of(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const RequestFailed*>(&error)) return failed->retry_after();
    return std::nullopt;
}

}  // namespace pelko::http_client
