#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

// The one step between the HTTP client and every driver of an outside service: each request is
// sent under the name of its kind and its outcome read as one of four verdicts, so that every
// driver acts alike on a failure it did not foresee. A driver walks its units (a thread, a
// calendar, a page, a task run, a download) and a failed request costs that unit alone.
namespace pelko::http_client {

// A request kind: the service and the operation, as logs and the fault walk name it
// ("gmail threads.get"), and the unit a failure of it costs ("thread").
struct RequestKind {
    const char* name;
    const char* unit;
};

// What the driver of a unit does with one request's outcome.
enum class Verdict {
    // A 2xx answer (or one the request declares its own, such as a 404 that means "gone") whose
    // body arrived whole.
    Taken,
    // The service or the way to it failed for now: 408, 429, 5xx, a 403 naming a rate limit, no
    // answer within the limit, a lost connection, a body cut short. Asked again after a pause.
    RetryLater,
    // The service refused this request (any other status, a body larger than allowed or than
    // announced, a body that is not what was asked for): the unit is marked with the reason and
    // asked again only after a long pause, since asking at once would meet the same answer.
    Refused,
    // A 401: the token is no good. The walk of the account stops where it is, the token is
    // refreshed, and the walk goes on; nothing is skipped.
    Reauthorise,
};

std::string_view verdict_name(Verdict verdict);

struct Outcome {
    Verdict verdict = Verdict::Taken;
    // The answer when one came (status 0 when none did); its body is whole when taken.
    Response response;
    // Why it was not taken, in words a user can read, never naming the service's address
    // ("403 Forbidden: userRateLimitExceeded", "no answer within 30 s", "the answer broke off").
    std::string reason;
    // The pause the service asked for (Retry-After), at most a day.
    std::optional<std::chrono::seconds> retry_after;

    bool taken() const { return verdict == Verdict::Taken; }
};

// What one service's answers mean beyond the common rules.
struct Rules {
    // Statuses that are the unit's own answer, taken like a 2xx (a 404 or 410 meaning the item is
    // gone, a 412 of a conditional write): the driver reads the status itself.
    std::vector<std::uint16_t> own_statuses;
};

// The verdict on an answer that came (its body error included) and on a request that got none.
Outcome classify(Response response, const Rules& rules = {});
Outcome classify(const TransportError& error);

// The pause Retry-After asks for: whole seconds or an HTTP date, at most a day; none when absent
// or unreadable.
std::optional<std::chrono::seconds> retry_after(const Response& response);

// A request's failure as an error a unit's walk reads back: the verdict and the pause travel with
// the message.
class RequestFailed : public Error {
public:
    // `origin` tells a caller that sorts failures by it what failed: the way to the service (Http,
    // the default), the service's own refusal (Program, as the cloud's "name already taken"), or
    // its answer's form (Json).
    RequestFailed(Verdict verdict, std::string message, std::optional<std::chrono::seconds> retry_after,
                  Origin origin = Origin::Http)
        : Error(std::move(message), origin), verdict_(verdict), retry_after_(retry_after) {}
    // With the causes beneath the message (the library's own words).
    RequestFailed(Verdict verdict, std::string message, std::vector<std::string> causes,
                  std::optional<std::chrono::seconds> retry_after, Origin origin)
        : Error(std::move(message), std::move(causes), origin),
          verdict_(verdict),
          retry_after_(retry_after) {}
    Verdict verdict() const { return verdict_; }
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

private:
    Verdict verdict_;
    std::optional<std::chrono::seconds> retry_after_;
};

// Sends the request of `kind` through the process-wide client and classifies its outcome. Never
// throws for what the service or the network did; a request that could not be built or that the
// caller cancelled still throws TransportError, since that is the caller's own doing.
Outcome exchange(const RequestKind& kind, const Request& request, const Rules& rules = {});
// The same through a client of the caller's own (one with other connection settings).
Outcome exchange(const RequestKind& kind, const Client& client, const Request& request,
                 const Rules& rules = {});

// The answer of a request that must be taken: the outcome's response, else RequestFailed whose
// message is "{what}: {reason}".
Response expect_taken(Outcome outcome, std::string_view what);

// Sends as exchange() does and gives the answer whatever its status, for the drivers that read
// every status themselves; a request without an answer throws TransportError, as the client does.
Response send(const RequestKind& kind, const Request& request);
Response send(const RequestKind& kind, const Client& client, const Request& request);

// The verdict on any exception a unit's work threw: RequestFailed's own; a TransportError's
// classification; anything else (a body that is not what was asked for, a wrong-typed field, a
// refusal of the database) Refused.
Verdict verdict_of(const std::exception& error);
std::optional<std::chrono::seconds> retry_after_of(const std::exception& error);

}  // namespace pelko::http_client
