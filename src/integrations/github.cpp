#include "integrations/github.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "cloud/cloud.hpp"
#include "identity/auth.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace pelko::github {

namespace {

constexpr std::chrono::seconds TOKEN_LIFETIME{3000};

struct Minted {
    std::string token;

    static constexpr std::string_view NAME = "Minted";
    static constexpr auto FIELDS = std::tuple{record::field("token", &Minted::token)};
    static Minted from_json(const json::Json& value) { return record::read<Minted>(value); }
};

struct CachedToken {
    std::string token;
    clock::Clock::TimePoint fetched;
};

// A token is minted for one organisation's installation, so a switch of the active
// organisation must never hand out the previous organisation's token: the cache is keyed by
// the organisation id (the empty text for a session without one).
struct TokenCache {
    std::mutex mutex;
    std::map<std::string, CachedToken> tokens;
};

TokenCache& TOKEN_CACHE() {
    static TokenCache cache;
    return cache;
}

}  // namespace

std::string installation_token() {
    std::string org = auth::active_org_id().value_or("");
    TokenCache& cache = TOKEN_CACHE();
    {
        std::lock_guard guard(cache.mutex);
        auto found = cache.tokens.find(org);
        if (found != cache.tokens.end() && clock::current()->now() - found->second.fetched < TOKEN_LIFETIME) {
            return found->second.token;
        }
    }
    // The lock is never held across the request, so callers never wait on each other's mint.
    Minted minted = cloud::call_json<Minted>("POST", "/github/token");
    clock::Clock::TimePoint fetched = clock::current()->now();
    std::lock_guard guard(cache.mutex);
    cache.tokens[org] = CachedToken{minted.token, fetched};
    return minted.token;
}

void invalidate_token() {
    TokenCache& cache = TOKEN_CACHE();
    std::lock_guard guard(cache.mutex);
    cache.tokens.clear();
}

}  // namespace pelko::github
