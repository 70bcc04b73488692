#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "net/outcome.hpp"

// The marks of outside units (a thread, a calendar, a task run, a download) whose request
// failed, kept in the database so that they survive a restart: each names its unit and a reason a
// user can read, and when it is due to be asked again. A driver takes each unit through attempt(),
// which clears the unit's mark when it is taken and marks it (with back-off, honouring
// Retry-After) when it is not, and walks a list of units through walk(), which goes on past a
// failed unit and stops only where the service asks for a new token.
namespace pelko::units {

// One unit: the service ("gmail"), what it belongs to (an account, an organisation) and its own
// id within that.
struct UnitKey {
    std::string service;
    std::string owner;
    std::string unit;
};

struct Mark {
    std::string unit;
    std::string reason;
    http_client::Verdict verdict = http_client::Verdict::Refused;
    int attempts = 0;
    // When it is asked again, in UTC ("2026-12-31T09:00:00Z").
    std::string retry_at;
};

// The pause before the next attempt of a unit that failed `attempts` times (1 the first time):
// 30 s doubling up to 6 h for a passing failure, 15 min doubling up to 24 h for a refusal, and
// never less than the service asked for.
std::chrono::seconds backoff(http_client::Verdict verdict, int attempts,
                             std::optional<std::chrono::seconds> retry_after);

// Marks the unit (or counts one more attempt of a marked one) with `reason`.
void mark(const db::Pool& pool, const UnitKey& key, http_client::Verdict verdict, const std::string& reason,
          std::optional<std::chrono::seconds> retry_after);
void clear(const db::Pool& pool, const UnitKey& key);
// Every mark of the service and owner, oldest first.
std::vector<Mark> marks(const db::Pool& pool, const std::string& service, const std::string& owner);
// The marked units of the service and owner whose pause is over, oldest first, at most `most`.
std::vector<std::string> due(const db::Pool& pool, const std::string& service, const std::string& owner,
                             std::size_t most = 100);
// Drops every mark of the owner (an account disconnected, a calendar removed), or of one unit
// prefix within it.
void forget(const db::Pool& pool, const std::string& service, const std::string& owner);

// "2 threads not taken; thread 18c…: 401 Unauthorized" for the listing of the owner; none
// without marks. `noun` names one unit ("thread"), `plural` many.
std::optional<std::string> summary(const std::vector<Mark>& marks, const std::string& noun,
                                   const std::string& plural);

// What one attempt came to.
struct Attempted {
    bool taken = false;
    http_client::Verdict verdict = http_client::Verdict::Taken;
    std::string reason;
};

// Runs `take` for the unit: taken, its mark (if any) is cleared; a failure of any kind (a request
// that failed, a body that is not what was asked for, a refusal of the database) marks the unit
// with the failure's outermost message and is given back, never thrown. Only a failure of the
// database to write the mark itself is thrown.
Attempted attempt(const db::Pool& pool, const UnitKey& key, const std::function<void()>& take);

struct Walked {
    std::size_t taken = 0;
    std::vector<std::string> failed;
    // A unit met a 401: the walk stopped before the units after it, which were not tried.
    bool reauthorise = false;
    // The units not tried, in order, from the one that met the 401 on.
    std::vector<std::string> untried;
};

// Takes each unit in order through attempt(); goes on past every failure but a 401, which stops
// the walk so the caller can renew its token and walk `untried` again.
Walked walk(const db::Pool& pool, const std::string& service, const std::string& owner,
            const std::vector<std::string>& units, const std::function<void(const std::string&)>& take);

}  // namespace pelko::units
