#include "cloud/cloud.hpp"
#include "identity/auth.hpp"

namespace pelko::cloud {

namespace {

class SteadyClock : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        return condition.wait_for(lock, timeout, done);
    }
};

std::mutex clock_mutex;

std::shared_ptr<Clock>& current_clock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace

std::shared_ptr<Clock> clock() {
    std::lock_guard lock(clock_mutex);
    return current_clock();
}

void set_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clock_mutex);
    current_clock() = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

// Nothing here keeps a token: every call reads the active-organisation pointer and
// the store afresh, so a sign-in, refresh, switch or logout counts from the next call.
std::string workos_token() {
    auto store = auth::session_store_for(auth::active_org_id());
    std::optional<auth::Session> session = store->load();
    if (!session) throw Error("auth: no session");
    return session->access_token;
}

std::string refreshed_workos_token() {
    std::string client_id = auth::workos_client_id();
    auto store = auth::session_store_for(auth::active_org_id());
    try {
        return auth::refresh_session(client_id, *store).access_token;
    } catch (const std::exception& e) {
        throw prefixed("auth: ", e);
    }
}

}  // namespace pelko::cloud
