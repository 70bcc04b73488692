#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

// The faults every outside request kind is walked through: each one a fake service can answer in
// place of a good answer. A walk injects each fault on one unit among good ones, once and then
// lasting, and checks that the other units all arrive, that the failed unit is marked and arrives
// once the fault is gone, that no cursor passes it and that the program keeps running. Each request
// kind of the program (an `http_client::RequestKind` in src/) has a walk in a file of tests/ named
// `*fault_walk_test.cpp` that names the kind in a `WALKS_KIND("…")` line; tests/net checks that
// every kind has one.
namespace pelko::test {

enum class Fault {
    Unauthorized,       // 401
    Forbidden,          // 403, a lasting refusal
    RateLimited,        // 403 userRateLimitExceeded
    NotFound,           // 404
    TooManyRequests,    // 429 with Retry-After
    InternalError,      // 500
    Unavailable,        // 503
    Hang,               // no answer before the request's limit
    CutBody,            // a 200 whose body breaks off
    NotJson,            // a 200 whose body is not JSON
    WrongType,          // a 200 whose body has one field of a wrong type (the walk's own edit)
    NulInId,            // a 200 whose body has a NUL in an id (the walk's own edit)
    LargerThanAnnounced,  // a 200 whose body goes on past its announced size
};

struct FaultCase {
    const char* name;
    Fault fault;
};

// Every fault, in the order above.
const std::vector<FaultCase>& all_faults();

// The Retry-After the 429 of the table asks for, in seconds.
inline constexpr int FAULT_RETRY_AFTER_SECONDS = 7;

// The answer that stands for `fault` in place of `good` (the good answer of the unit's request).
// WrongType and NulInId take `edit`, which turns the good body into the faulty one; Hang holds the
// answer `hang` long; LargerThanAnnounced sends `good`'s body and then filler past its length,
// announced by a Content-Length of the good body.
FakeResponse fault_answer(Fault fault, const FakeResponse& good,
                          const std::function<std::string(const std::string&)>& edit = {},
                          std::chrono::milliseconds hang = std::chrono::seconds(5));

// A line a walk file holds for each request kind it walks; the macro only marks the source.
#define WALKS_KIND(name) static_assert(sizeof(name) > 1, "a request kind's name")

}  // namespace pelko::test
