#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "index/watch.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace pelko::sync {

namespace {

constexpr std::string_view TARGET = "pelko_lib::sync";
constexpr std::uint32_t MAX_FAILURES = 8;

long long whole_seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

// One cycle on a thread of its own, so the loop can stop waiting for it at the time limit while
// its blocking step runs to its end.
struct Scheduler::Run {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<SyncOutcome> outcome;
    std::exception_ptr error;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// What the loop, its cycles and the thread that closes the loop at exit share: the database
// stops right after the close, so the close must know when nothing of sync uses it any more.
struct Scheduler::Exit {
    std::mutex mutex;
    std::condition_variable idle;
    bool closing = false;
    // Passes of the loop that are running cycles now.
    int passes = 0;
    // Cycles whose thread has not ended.
    std::set<std::shared_ptr<Run>> live;

    bool is_closing() {
        std::lock_guard guard(mutex);
        return closing;
    }
};

namespace {

// A pass of the loop that runs cycles, counted while it lasts; none begins once the loop closes.
class PassTurn {
public:
    explicit PassTurn(Scheduler::Exit& exit) : exit_(exit) {
        std::lock_guard guard(exit_.mutex);
        entered_ = !exit_.closing;
        if (entered_) ++exit_.passes;
    }
    ~PassTurn() {
        if (!entered_) return;
        {
            std::lock_guard guard(exit_.mutex);
            --exit_.passes;
        }
        exit_.idle.notify_all();
    }
    PassTurn(const PassTurn&) = delete;
    PassTurn& operator=(const PassTurn&) = delete;

    bool entered() const { return entered_; }

private:
    Scheduler::Exit& exit_;
    bool entered_ = false;
};

}  // namespace

SyncStateEvent state_with_counts(const db::Pool& pool, const std::string& project_id, std::string_view state,
                                 std::optional<std::string> detail) {
    SyncStateEvent event{project_id, std::string(state), 0, 0, 0, std::move(detail)};
    bool failed = false;
    // All three always run, each on its own, so one failure does not hide what the others say
    // about the database.
    try {
        event.pending = pending_count(pool, project_id);
    } catch (const std::exception&) {
        failed = true;
    }
    try {
        event.conflicts = conflict_count(pool, project_id);
    } catch (const std::exception&) {
        failed = true;
    }
    try {
        event.local_only = local_only_count(pool, project_id);
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        event.state = "offline";
        event.pending = event.conflicts = event.local_only = 0;
    }
    return event;
}

void emit_state_with_detail(App& app, const db::Pool& pool, const std::string& project_id,
                            std::string_view state, std::optional<std::string> detail) {
    SyncStateEvent event = state_with_counts(pool, project_id, state, std::move(detail));
    try {
        app.emit("sync-state", event.to_json());
    } catch (const std::exception&) {
        // Nobody could take the event; the next cycle sends a fresh one.
    }
}

std::chrono::milliseconds retry_delay(std::uint32_t failures, const SchedulerTiming& timing) {
    if (failures == 0) return timing.retry_base;
    std::chrono::milliseconds delay = timing.retry_base;
    for (std::uint32_t i = 0; i < failures && delay < timing.retry_cap; ++i) delay *= 2;
    return std::min(delay, timing.retry_cap);
}

std::string trigger_summary(const std::map<std::string, std::uint32_t>& tally) {
    std::vector<std::string> parts;
    parts.reserve(tally.size());
    for (const auto& [trigger, count] : tally) parts.push_back(trigger + "=" + std::to_string(count));
    std::sort(parts.begin(), parts.end());
    std::string summary;
    for (const std::string& part : parts) {
        if (!summary.empty()) summary += ' ';
        summary += part;
    }
    return summary;
}

Scheduler::Scheduler(SchedulerHooks hooks, SchedulerTiming timing)
    : hooks_(std::move(hooks)), timing_(timing), exit_(std::make_shared<Exit>()) {}

Scheduler::~Scheduler() = default;

std::uint32_t Scheduler::failures(const std::string& project_id) const {
    auto found = failures_.find(project_id);
    return found == failures_.end() ? 0 : found->second;
}

void Scheduler::apply(SyncMsg message) {
    TimePoint now = clock::current()->now();
    if (auto* touch = std::get_if<Touch>(&message)) {
        pending_[touch->project_id] = Entry{now + timing_.debounce, std::string(Touch::TRIGGER)};
    } else if (auto* request = std::get_if<SyncNow>(&message)) {
        pending_[request->project_id] = Entry{now, request->trigger};
    } else if (auto* remote = std::get_if<RemoteChanged>(&message)) {
        Entry candidate{now + timing_.remote_delay, remote->trigger};
        auto [entry, inserted] = pending_.try_emplace(remote->project_id, candidate);
        if (!inserted && candidate.due < entry->second.due) entry->second = candidate;
    } else if (auto* flush = std::get_if<Flush>(&message)) {
        for (auto& [project_id, entry] : pending_) entry = Entry{now, "flush"};
        if (flush_) acknowledge(*flush_);
        flush_ = std::move(*flush);
    }
}

void Scheduler::note_start(const std::string& project_id, const std::string& trigger, TimePoint start) {
    std::vector<TimePoint>& recent = recent_[project_id];
    recent.push_back(start);
    std::erase_if(recent, [&](TimePoint at) { return start - at >= timing_.loop_window; });
    ++triggers_[project_id][trigger];
    if (recent.size() < timing_.loop_cycles) return;
    auto last = last_warning_.find(project_id);
    if (last != last_warning_.end() && start - last->second <= timing_.loop_window) return;
    last_warning_[project_id] = start;
    hooks_.warn(fmt::format("sync: project {} is looping — {} cycles in <{}s (triggers since boot: {})",
                            project_id, recent.size(), whole_seconds(timing_.loop_window),
                            trigger_summary(triggers_[project_id])));
}

void Scheduler::release_for_new_session(TimePoint now) {
    if (awaiting_session_.empty()) return;
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
    bool signed_in = false;
    try {
        signed_in = auth::session_org().signed_in;
    } catch (const std::exception&) {
        // The store could not be read: no session to sync with yet; a later pass looks again.
    }
    // Signed out, no organisation's session could sync the project: it waits for a sign-in.
    if (!signed_in) return;
    for (auto it = awaiting_session_.begin(); it != awaiting_session_.end();) {
        if (it->second == generation) {
            ++it;
            continue;
        }
        Entry candidate{now, std::string(SESSION_CHANGED)};
        auto [entry, inserted] = pending_.try_emplace(it->first, candidate);
        if (!inserted && candidate.due < entry->second.due) entry->second = candidate;
        it = awaiting_session_.erase(it);
    }
}

void Scheduler::pass(std::optional<SyncMsg> message) {
    if (message) apply(std::move(*message));
    if (PassTurn turn(*exit_); turn.entered()) {
        TimePoint now = clock::current()->now();
        release_for_new_session(now);
        std::vector<std::pair<std::string, std::string>> due;
        due.reserve(4);
        for (const auto& [project_id, entry] : pending_) {
            if (entry.due <= now) due.emplace_back(project_id, entry.trigger);
        }
        for (const auto& [project_id, trigger] : due) {
            pending_.erase(project_id);
            run_cycle(project_id, trigger);
        }
    }
    if (flush_) {
        acknowledge(*flush_);
        flush_.reset();
    }
}

void Scheduler::run_cycle(const std::string& project_id, const std::string& trigger) {
    std::shared_ptr<clock::Clock> clock = clock::current();
    TimePoint start = clock->now();
    note_start(project_id, trigger, start);
    // Read before the cycle, so a switch of organisation while it runs makes a refusal due again.
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
    awaiting_session_.erase(project_id);
    hooks_.state(project_id, "syncing", std::nullopt);

    const std::string timed_out = fmt::format("sync timed out after {}s", whole_seconds(timing_.cycle_limit));
    std::optional<SyncOutcome> outcome;
    std::exception_ptr error;
    auto wait = [&](const std::shared_ptr<Run>& run) {
        std::unique_lock lock(run->mutex);
        return clock->wait_for(lock, run->finished, timing_.cycle_limit, [&] { return run->done; });
    };
    // A cycle given up on earlier may still be in its blocking step: this one waits for it, so
    // two cycles never work on one repository at once.
    if (auto earlier = running_.find(project_id); earlier != running_.end()) {
        if (wait(earlier->second)) {
            running_.erase(earlier);
        } else {
            error = std::make_exception_ptr(Error(timed_out));
        }
    }
    if (!error) {
        auto run = std::make_shared<Run>();
        {
            std::lock_guard guard(exit_->mutex);
            if (exit_->closing) run->abandoned->store(true);
            exit_->live.insert(run);
        }
        runtime::spawn([run, exit = exit_, cycle = hooks_.cycle, project_id] {
            detail::AbandonScope scope(run->abandoned);
            std::optional<SyncOutcome> result;
            std::exception_ptr failure;
            try {
                result = cycle(project_id);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard guard(run->mutex);
                run->outcome = std::move(result);
                run->error = failure;
                run->done = true;
            }
            run->finished.notify_all();
            {
                std::lock_guard guard(exit->mutex);
                exit->live.erase(run);
            }
            exit->idle.notify_all();
        });
        if (wait(run)) {
            outcome = std::move(run->outcome);
            error = run->error;
        } else {
            run->abandoned->store(true);
            running_[project_id] = run;
            error = std::make_exception_ptr(Error(timed_out));
        }
    }

    // Past the close the database may be gone: the cycle's end is one line, and no state (which
    // reads the counts) or retry follows it.
    if (exit_->is_closing()) {
        std::string ending = "synced";
        if (!outcome) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                ending = "stopped (" + full_message(e) + ")";
            } catch (...) {
                ending = "stopped";
            }
        }
        hooks_.info(fmt::format("sync: {} {} at exit (trigger={})", project_id, ending, trigger));
        return;
    }

    if (outcome && outcome->kind == SyncOutcome::Kind::Postponed) {
        // Neither a success nor a failure: the cycle runs again once the catch-up may be over,
        // and the front end keeps hearing that the project syncs.
        for (const std::string& path : outcome->paths) hooks_.file_changed(project_id, path);
        hooks_.info(fmt::format("sync: {} push postponed while the project's catch-up runs (trigger={})",
                                project_id, trigger));
        Entry later{clock->now() + timing_.postpone_delay, trigger};
        auto [entry, inserted] = pending_.try_emplace(project_id, later);
        if (!inserted && later.due < entry->second.due) entry->second = later;
        return;
    }
    if (outcome) {
        failures_.erase(project_id);
        bool conflicts = outcome->kind == SyncOutcome::Kind::Conflicts;
        long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
        hooks_.info(fmt::format("sync: {} {} in {}ms (trigger={}, pulled={})", project_id,
                                conflicts ? "conflicts" : "synced", elapsed, trigger, outcome->paths.size()));
        for (const std::string& path : outcome->paths) hooks_.file_changed(project_id, path);
        hooks_.state(project_id, conflicts ? "conflicts" : "synced", std::nullopt);
        return;
    }

    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (is_other_organization(e)) {
            // Another organisation's session is signed in: its changes stay queued, and the
            // project syncs once the signed-in organisation changes, not on a timer before it.
            failures_.erase(project_id);
            awaiting_session_[project_id] = generation;
            hooks_.info(fmt::format("sync: {} waits for its organization's session (trigger={})", project_id,
                                    trigger));
            hooks_.state(project_id, "auth", std::nullopt);
        } else if (is_auth_failure(e)) {
            failures_.erase(project_id);
            hooks_.warn(fmt::format("sync: {} auth failure (trigger={}): {}", project_id, trigger, e.what()));
            hooks_.state(project_id, "auth", std::nullopt);
        } else if (is_remote_limit(e)) {
            failures_.erase(project_id);
            hooks_.warn(fmt::format("sync: project {} rejected by the remote ({})", project_id, e.what()));
            hooks_.state(project_id, "rejected", remote_limit_message(e));
        } else {
            std::uint32_t before = failures(project_id);
            std::chrono::milliseconds delay = retry_delay(before, timing_);
            failures_[project_id] = std::min(before + 1, MAX_FAILURES);
            pending_[project_id] = Entry{clock->now() + delay, "retry"};
            hooks_.warn(fmt::format("sync: project {} failed (trigger={}, {}); retry in {}s", project_id,
                                    trigger, full_message(e), whole_seconds(delay)));
            hooks_.state(project_id, "offline", std::nullopt);
        }
    } catch (...) {
        std::uint32_t before = failures(project_id);
        std::chrono::milliseconds delay = retry_delay(before, timing_);
        failures_[project_id] = std::min(before + 1, MAX_FAILURES);
        pending_[project_id] = Entry{clock->now() + delay, "retry"};
        hooks_.state(project_id, "offline", std::nullopt);
    }
}

bool Scheduler::close(std::chrono::milliseconds timeout) {
    std::unique_lock lock(exit_->mutex);
    exit_->closing = true;
    for (const std::shared_ptr<Run>& run : exit_->live) run->abandoned->store(true);
    // Real time, not the program's clock: this bounds how long the exit path may wait.
    return exit_->idle.wait_for(lock, timeout, [&] { return exit_->passes == 0 && exit_->live.empty(); });
}

namespace {

// The loop that start_scheduler started; never destroyed, as its thread runs to the process's end.
std::atomic<Scheduler*> STARTED{nullptr};

}  // namespace

bool stop_scheduler(std::chrono::milliseconds timeout) {
    Scheduler* scheduler = STARTED.load();
    return scheduler == nullptr || scheduler->close(timeout);
}

void start_scheduler(App& app, db::Pool pool, SchedulerTiming timing, std::shared_future<void> first_look_after) {
    std::optional<SyncReceiver> receiver = install_sync_channel();
    if (!receiver) return;
    SchedulerHooks hooks;
    hooks.cycle = [pool](const std::string& project_id) { return sync_project(pool, project_id); };
    hooks.state = [&app, pool](const std::string& project_id, std::string_view state,
                               std::optional<std::string> detail) {
        emit_state_with_detail(app, pool, project_id, state, std::move(detail));
    };
    hooks.file_changed = [&app](const std::string& project_id, const std::string& rel_path) {
        log::best_effort(TARGET, "emit file-changed", [&] {
            app.emit("file-changed", watcher::FileChangedEvent{project_id, rel_path}.to_json());
        });
    };
    hooks.warn = [](const std::string& line) { log::warn(TARGET, "{}", line); };
    hooks.info = [](const std::string& line) { log::info(TARGET, "{}", line); };
    auto* scheduler = new Scheduler(std::move(hooks), timing);
    STARTED.store(scheduler);
    std::thread([receiver = std::move(*receiver), scheduler, pool, timing,
                 first_look_after = std::move(first_look_after)]() mutable {
        if (first_look_after.valid()) first_look_after.wait();
        // A push cut off by the last exit, or never reached before a kill, would otherwise wait
        // for the project's next change.
        try {
            for (const std::string& project_id : projects_pending_push(pool)) {
                request_sync_now(project_id, STARTUP);
            }
        } catch (const std::exception& e) {
            log::warn(TARGET, "sync: the projects waiting for a push could not be listed: {}",
                      full_message(e));
        }
        for (;;) scheduler->pass(receiver.recv_for(timing.tick));
    }).detach();
}

}  // namespace pelko::sync
