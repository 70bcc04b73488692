/*
 * Keeps one-shot callbacks waiting under a (thread id, request id) pair until an answer, a
 * replacement, a cancel or a time limit takes them out. Approvals and questions have separate
 * tables but share one timer thread. Whoever removes an entry under the table's lock owns its
 * callback and runs it after unlocking, so two outcomes racing for one waiter cannot both call it.
 * The table's lock and the timer's lock are never held together, which leaves callbacks free to
 * register, resolve or cancel again.
 */
#include "tools/pending.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace pelko::mcp_native {

namespace {

// One thread for every time limit of every waiter, so a thousand waiting cards cost one
// thread, not a thousand. It reads the program's clock afresh each round, so a test's clock
// takes over as soon as a limit is set under it.
class Deadlines {
public:
    using TimePoint = clock::Clock::TimePoint;

    std::uint64_t add(std::chrono::milliseconds delay, std::function<void()> fire) {
        std::lock_guard guard(mutex_);
        // The id is part of the map key, so two limits falling due at the same instant stay
        // separate entries and fire in the order they were added.
        const std::uint64_t id = ++next_id_;
        const TimePoint at = clock::current()->now() + delay;
        due_.emplace(std::make_pair(at, id), std::move(fire));
        ids_.emplace(id, at);
        changed_ = true;
        // The thread clears started_ under the same lock hold in which it finds due_ empty. A
        // limit added here is therefore either seen by the running loop or starts a new thread,
        // and cannot be stranded between the two.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
        return id;
    }

    void cancel(std::uint64_t id) {
        // Declared before the guard so that it is destroyed after the unlock: whatever the
        // callback captured is then released without mutex_ held.
        std::function<void()> dropped;
        std::lock_guard guard(mutex_);
        auto at = ids_.find(id);
        // A limit that has fired or was cancelled before is no longer listed, so cancelling it
        // again does nothing.
        if (at == ids_.end()) return;
        auto entry = due_.find({at->second, id});
        if (entry != due_.end()) {
            dropped = std::move(entry->second);
            due_.erase(entry);
        }
        ids_.erase(at);
        // The thread ends once nothing is left to time.
        changed_ = true;
        wake_.notify_one();
    }

private:
    // Runs while a limit is set and ends with the last one, so an idle program (or one that
    // exits) has no timer thread at all.
    void run() {
        std::unique_lock lock(mutex_);
        while (!due_.empty()) {
            std::shared_ptr<clock::Clock> clock = clock::current();
            const TimePoint now = clock->now();
            if (due_.begin()->first.first <= now) {
                auto first = due_.begin();
                std::function<void()> fire = std::move(first->second);
                ids_.erase(first->first.second);
                due_.erase(first);
                // The callback must run unlocked: a table's expiry callback calls take(), which
                // calls cancel() on this very timer and locks mutex_ again. The entry is already
                // gone from both maps, so that cancel returns at once.
                lock.unlock();
                log::best_effort("pelko_lib::tools", "fire a time limit", fire);
                // Drops the captures while still unlocked; otherwise they would be destroyed at
                // the end of the iteration, with mutex_ held again.
                fire = nullptr;
                lock.lock();
                continue;
            }
            // Cleared under the lock just before waiting, so an add or cancel from here on ends
            // the wait and the earliest deadline is worked out afresh.
            changed_ = false;
            // Rounded up so the wait does not end short of the deadline: with 0.4 ms left it waits
            // 1 ms, where rounding down would give 0 and make the loop spin.
            const auto timeout =
                std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first.first - now);
            clock->wait_for(lock, wake_, timeout, [this] { return changed_; });
        }
        started_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> due_;
    std::map<std::uint64_t, TimePoint> ids_;
    std::uint64_t next_id_ = 0;
    bool changed_ = false;
    bool started_ = false;
};

// Never destroyed: its thread may still wait on it while the process exits.
Deadlines& deadlines() {
    static Deadlines* instance = new Deadlines;
    return *instance;
}

using RequestKey = std::pair<std::string, std::string>;

template <class Value>
struct Table {
    using Callback = std::function<void(std::optional<Value>)>;
    struct Entry {
        std::uint64_t serial = 0;
        Callback callback;
        // Empty for a waiter without a limit, and also for the short time between inserting the
        // entry and storing its timer.
        std::optional<std::uint64_t> timer;
        // Called in place of the callback when the limit takes the entry.
        std::function<void()> on_limit;
    };

    std::mutex lock;
    std::map<RequestKey, Entry> entries;
    std::uint64_t next_serial = 0;

    // The entry under the key, taken out when `serial` is none or matches.
    std::optional<Entry> take(const RequestKey& key, std::optional<std::uint64_t> serial = std::nullopt) {
        std::optional<Entry> taken;
        {
            std::lock_guard guard(lock);
            auto at = entries.find(key);
            // With a serial given, a newer waiter under the same key is left alone: a timer or
            // clean-up belonging to serial 3 finds serial 4 there and takes nothing.
            if (at == entries.end() || (serial && at->second.serial != *serial)) return std::nullopt;
            taken = std::move(at->second);
            entries.erase(at);
        }
        if (taken->timer) deadlines().cancel(*taken->timer);
        return taken;
    }

    // Registers a waiter; the one it replaces is woken without a value, outside the lock.
    std::uint64_t insert(const RequestKey& key, Callback callback,
                         std::optional<std::chrono::milliseconds> limit, std::optional<Value> at_limit,
                         std::function<void()> on_limit = nullptr) {
        std::optional<Entry> replaced;
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(lock);
            serial = ++next_serial;
            auto [at, inserted] = entries.try_emplace(key);
            if (!inserted) replaced = std::move(at->second);
            at->second = Entry{serial, std::move(callback), std::nullopt, std::move(on_limit)};
        }
        // The new entry is already in place when the old waiter is woken, so the old waiter's own
        // clean-up by serial cannot remove it.
        if (replaced) {
            if (replaced->timer) deadlines().cancel(*replaced->timer);
            replaced->callback(std::nullopt);
        }
        if (limit) {
            // The timer refers to the entry by key and serial rather than by pointer, because the
            // entry may be answered or replaced before the limit passes; take() then finds no
            // match and the expiry does nothing.
            const std::uint64_t timer = deadlines().add(*limit, [this, key, serial, at_limit] {
                auto expired = take(key, serial);
                if (!expired) return;
                if (expired->on_limit) {
                    expired->on_limit();
                } else {
                    expired->callback(at_limit);
                }
            });
            // The entry was open to others while the timer was being added. If it has been taken
            // or replaced meanwhile, the timer id is not stored, and the timer later fires without
            // effect.
            std::lock_guard guard(lock);
            auto at = entries.find(key);
            if (at != entries.end() && at->second.serial == serial) {
                at->second.timer = timer;
                return serial;
            }
        }
        return serial;
    }

    std::size_t size() {
        std::lock_guard guard(lock);
        return entries.size();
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

}  // namespace

std::uint64_t register_approval(const std::string& thread_id, const std::string& request_id,
                                OnDecision on_decision, std::optional<std::chrono::milliseconds> limit,
                                std::string on_limit_decision, std::function<void()> on_unanswered) {
    // The limit passes on_limit_decision as a real value, so a time-out reaches on_decision even
    // when on_unanswered is given. Only an outcome without a value, from a replacement or
    // NO_ANSWER, goes to on_unanswered, or becomes "decline" when there is none.
    return approvals().insert(
        {thread_id, request_id},
        [on_decision = std::move(on_decision),
         on_unanswered = std::move(on_unanswered)](std::optional<std::string> decision) {
            if (!decision && on_unanswered) return on_unanswered();
            on_decision(decision.value_or("decline"));
        },
        limit, std::move(on_limit_decision));
}

bool resolve_approval(const std::string& thread_id, const std::string& request_id,
                      const std::string& decision) {
    auto entry = approvals().take({thread_id, request_id});
    if (!entry) return false;
    entry->callback(decision == NO_ANSWER ? std::nullopt : std::optional<std::string>(decision));
    return true;
}

void forget_approval(const std::string& thread_id, const std::string& request_id, std::uint64_t serial) {
    // The entry is dropped without calling its callback: the waiter is forgotten, not woken. Its
    // timer is cancelled by take().
    auto entry = approvals().take({thread_id, request_id}, serial);
}

std::uint64_t register_question(const std::string& thread_id, const std::string& request_id,
                                OnAnswers on_answers, std::optional<std::chrono::milliseconds> limit,
                                std::function<void()> on_limit) {
    // There is no value to hand over at the limit, so without on_limit a time-out calls on_answers
    // with none, just as a cancel does.
    return questions().insert({thread_id, request_id}, std::move(on_answers), limit, std::nullopt,
                              std::move(on_limit));
}

bool resolve_question(const std::string& thread_id, const std::string& request_id,
                      std::vector<agent::QuestionAnswer> answers) {
    auto entry = questions().take({thread_id, request_id});
    if (!entry) return false;
    // An empty list still counts as an answer here; only a missing one means the question was not
    // answered.
    entry->callback(std::move(answers));
    return true;
}

bool cancel_question(const std::string& thread_id, const std::string& request_id) {
    auto entry = questions().take({thread_id, request_id});
    if (!entry) return false;
    entry->callback(std::nullopt);
    return true;
}

void forget_question(const std::string& thread_id, const std::string& request_id, std::uint64_t serial) {
    auto entry = questions().take({thread_id, request_id}, serial);
}

// The tables are locked one after the other, so the sum is not a snapshot of a single moment while
// waiters come and go.
std::size_t waiting_count() { return approvals().size() + questions().size(); }

}  // namespace pelko::mcp_native
