/*
 * Lists the faults in a table and builds the answer for each one from the unit's good answer.
 * Refusals and server errors replace the good answer with an error document in the form of
 * Google's APIs; the other faults copy it and change its delay, its body or the way its bytes are
 * sent. The good answer itself is left untouched and nothing is remembered between calls, so a
 * walk can inject a fault once or as often as it likes.
 */
#include "support/fault_walk.hpp"

#include <nlohmann/json.hpp>

namespace pelko::test {

// Built on the first call and kept until the program ends, so the reference stays valid. The
// compiler does not tie this list to the enum: a fault missing here is skipped by a loop over the
// table.
const std::vector<FaultCase>& all_faults() {
    static const std::vector<FaultCase> faults = {
        {"401", Fault::Unauthorized},
        {"403", Fault::Forbidden},
        {"403 rate limit", Fault::RateLimited},
        {"404", Fault::NotFound},
        {"429 Retry-After", Fault::TooManyRequests},
        {"500", Fault::InternalError},
        {"503", Fault::Unavailable},
        {"hang", Fault::Hang},
        {"cut body", Fault::CutBody},
        {"not JSON", Fault::NotJson},
        {"wrong-typed field", Fault::WrongType},
        {"NUL in an id", Fault::NulInId},
        {"larger than announced", Fault::LargerThanAnnounced},
    };
    return faults;
}

namespace {

// The status goes into both the HTTP answer and the body's "code". `reason` is what tells the two
// 403 faults apart: "forbidden" or "userRateLimitExceeded".
FakeResponse google_error(int status, const std::string& reason, const std::string& message) {
    nlohmann::json body = {{"error",
                            {{"code", status},
                             {"message", message},
                             {"errors", {{{"domain", "global"}, {"reason", reason}, {"message", message}}}}}}};
    return FakeResponse::json(status, body.dump());
}

}  // namespace

FakeResponse fault_answer(Fault fault, const FakeResponse& good,
                          const std::function<std::string(const std::string&)>& edit,
                          std::chrono::milliseconds hang) {
    switch (fault) {
        case Fault::Unauthorized:
            return google_error(401, "authError", "Invalid Credentials");
        case Fault::Forbidden:
            return google_error(403, "forbidden", "The caller does not have permission");
        case Fault::RateLimited:
            return google_error(403, "userRateLimitExceeded", "User Rate Limit Exceeded");
        case Fault::NotFound:
            return google_error(404, "notFound", "Not Found");
        case Fault::TooManyRequests: {
            FakeResponse response = google_error(429, "rateLimitExceeded", "Too Many Requests");
            response.headers.emplace_back("Retry-After", std::to_string(FAULT_RETRY_AFTER_SECONDS));
            return response;
        }
        case Fault::InternalError:
            return google_error(500, "backendError", "Backend Error");
        case Fault::Unavailable:
            return google_error(503, "backendError", "Service Unavailable");
        // The good answer still comes after the delay, so the client's own limit has to be shorter
        // than `hang` for this to act as a fault.
        case Fault::Hang: {
            FakeResponse response = good;
            response.delay = hang;
            return response;
        }
        case Fault::CutBody: {
            FakeResponse response = good;
            // An empty good body is replaced by the start of a list, so there is something to cut.
            // Its 10 characters are halved to 5, `{"ite`; the minimum of 1 keeps the chunk from
            // being empty when the body has a single byte.
            const std::string body = good.body.empty() ? std::string("{\"items\":[") : good.body;
            response.body.clear();
            response.chunks = {body.substr(0, std::max<std::size_t>(1, body.size() / 2))};
            response.cut = true;
            return response;
        }
        case Fault::NotJson: {
            FakeResponse response = good;
            // Forced to 200, so that only the content gives the failure away.
            response.status = 200;
            response.content_type = "text/html";
            response.body = "<html><body>Service temporarily unavailable</body></html>";
            return response;
        }
        case Fault::WrongType:
        case Fault::NulInId: {
            FakeResponse response = good;
            // Without an `edit` the good answer goes out unchanged, so a walk of these two faults
            // has to pass one.
            if (edit) response.body = edit(good.body);
            return response;
        }
        case Fault::LargerThanAnnounced: {
            FakeResponse response = good;
            response.body.clear();
            // A body of 100 bytes is announced as 100 and followed by 65536 more. The filler is
            // spaces, which JSON allows after a value, so the parse alone would not notice the
            // excess.
            response.headers.emplace_back("Content-Length", std::to_string(good.body.size()));
            response.chunks = {good.body, std::string(64 * 1024, ' ')};
            return response;
        }
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case;
    // this line only serves values outside the enum.
    return good;
}

}  // namespace pelko::test
