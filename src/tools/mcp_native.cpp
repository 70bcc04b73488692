#include "tools/mcp_native.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace pelko::mcp_native {

namespace {

template <class T>
struct Pending {
    std::uint64_t serial = 0;
    std::promise<T> promise;
};

template <class T>
struct Table {
    std::mutex lock;
    std::map<RequestKey, Pending<T>> entries;
    std::uint64_t next_serial = 0;

    // Registers a new waiter; a waiter already there loses its promise and wakes unanswered.
    std::pair<std::uint64_t, std::future<T>> insert(const RequestKey& key) {
        Pending<T> pending;
        std::future<T> future = pending.promise.get_future();
        std::optional<Pending<T>> replaced;
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(lock);
            serial = pending.serial = ++next_serial;
            auto [at, inserted] = entries.try_emplace(key);
            if (!inserted) replaced = std::move(at->second);
            at->second = std::move(pending);
        }
        return {serial, std::move(future)};
    }

    // The entry under the key, taken out of the table.
    std::optional<Pending<T>> take(const RequestKey& key) {
        std::lock_guard guard(lock);
        auto at = entries.find(key);
        if (at == entries.end()) return std::nullopt;
        Pending<T> pending = std::move(at->second);
        entries.erase(at);
        return pending;
    }

    void remove_if_serial(const RequestKey& key, std::uint64_t serial) {
        std::optional<Pending<T>> removed;
        std::lock_guard guard(lock);
        auto at = entries.find(key);
        if (at == entries.end() || at->second.serial != serial) return;
        removed = std::move(at->second);
        entries.erase(at);
    }
};

Table<std::string>& approvals() {
    static Table<std::string> table;
    return table;
}

Table<std::vector<agent::QuestionAnswer>>& questions() {
    static Table<std::vector<agent::QuestionAnswer>> table;
    return table;
}

struct ModeOverrides {
    std::shared_mutex lock;
    std::map<std::string, std::string> modes;
};

ModeOverrides& mode_overrides() {
    static ModeOverrides overrides;
    return overrides;
}

}  // namespace

ApprovalWaiter::ApprovalWaiter(RequestKey key, std::future<std::string> decision)
    : key_(std::move(key)), decision_(std::move(decision)) {}

ApprovalWaiter::ApprovalWaiter(ApprovalWaiter&& other) noexcept
    : key_(std::move(other.key_)),
      decision_(std::move(other.decision_)),
      armed_(std::exchange(other.armed_, false)) {}

ApprovalWaiter::~ApprovalWaiter() {
    if (!armed_) return;
    // The promise of whatever entry is removed dies outside the table's lock.
    std::optional<Pending<std::string>> removed = approvals().take(key_);
}

std::string ApprovalWaiter::wait() {
    try {
        return decision_.get();
    } catch (const std::future_error&) {
        return "decline";
    }
}

ApprovalWaiter register_approval(const std::string& thread_id, const std::string& request_id) {
    RequestKey key{thread_id, request_id};
    std::future<std::string> decision = approvals().insert(key).second;
    return ApprovalWaiter(std::move(key), std::move(decision));
}

bool resolve_approval(const std::string& thread_id, const std::string& request_id,
                      const std::string& decision) {
    std::optional<Pending<std::string>> pending = approvals().take({thread_id, request_id});
    if (!pending) return false;
    pending->promise.set_value(decision);
    return true;
}

QuestionWaiter::QuestionWaiter(RequestKey key, std::uint64_t serial,
                               std::future<std::vector<agent::QuestionAnswer>> answers)
    : key_(std::move(key)), serial_(serial), answers_(std::move(answers)) {}

QuestionWaiter::QuestionWaiter(QuestionWaiter&& other) noexcept
    : key_(std::move(other.key_)),
      serial_(other.serial_),
      answers_(std::move(other.answers_)),
      armed_(std::exchange(other.armed_, false)) {}

QuestionWaiter::~QuestionWaiter() {
    if (armed_) questions().remove_if_serial(key_, serial_);
}

std::optional<std::vector<agent::QuestionAnswer>> QuestionWaiter::wait(
    std::optional<std::chrono::milliseconds> limit) {
    if (limit && answers_.wait_for(*limit) != std::future_status::ready) return std::nullopt;
    try {
        return answers_.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

QuestionWaiter register_question(const std::string& thread_id, const std::string& request_id) {
    RequestKey key{thread_id, request_id};
    auto [serial, future] = questions().insert(key);
    return QuestionWaiter(std::move(key), serial, std::move(future));
}

bool resolve_question(const std::string& thread_id, const std::string& request_id,
                      std::vector<agent::QuestionAnswer> answers) {
    auto pending = questions().take({thread_id, request_id});
    if (!pending) return false;
    pending->promise.set_value(std::move(answers));
    return true;
}

bool cancel_question(const std::string& thread_id, const std::string& request_id) {
    return questions().take({thread_id, request_id}).has_value();
}

void set_mode_override(const std::string& thread_id, const std::string& mode) {
    ModeOverrides& overrides = mode_overrides();
    std::unique_lock guard(overrides.lock);
    overrides.modes[thread_id] = mode;
}

std::optional<std::string> mode_override(const std::string& thread_id) {
    ModeOverrides& overrides = mode_overrides();
    std::shared_lock guard(overrides.lock);
    auto at = overrides.modes.find(thread_id);
    if (at == overrides.modes.end()) return std::nullopt;
    return at->second;
}

}  // namespace pelko::mcp_native
