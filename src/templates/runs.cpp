#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "agent/sinks.hpp"
#include "cloud/cloud.hpp"
#include "core/runtime.hpp"
#include "core/unit_marks.hpp"
#include "identity/auth.hpp"
#include "net/outcome.hpp"
#include "project_agents/heartbeat.hpp"
#include "templates/tasks.hpp"
#include "templates/tasks_internal.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::tasks {
namespace {

constexpr std::string_view TARGET = "pelko_lib::tasks";

// The marks of runs whose finish the cloud has not taken yet.
constexpr std::string_view RUN_MARKS = "task runs";
// How often a finish is sent again in this run of the program.
constexpr int FINISH_ATTEMPTS = 8;

nlohmann::ordered_json finish_body(RunStatus status, const std::optional<std::string>& result,
                                   const std::optional<std::string>& error,
                                   const nlohmann::ordered_json& transcript) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = status == RunStatus::Done ? "done" : "failed";
    body["result"] = json::or_null(result);
    body["error"] = json::or_null(error);
    body["transcript"] = transcript;
    return body;
}

// Whether a refused finish still settles the claim: the cloud spoke about the run itself (it is
// gone, or already ended), which no later start can change. A refused token, a time-out, a
// throttle or the service's own failure is tried again at the next start.
bool refusal_settles(std::uint16_t status) {
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

void forget_claim(const db::Pool& pool, const std::string& run_id) {
    static constexpr std::string_view SQL = R"(delete from task_run_claims where run_id = $1)";
    pool.acquire()->exec(SQL, {db::param(run_id)});
}

// Finishes one run that a previous run of the program claimed and left unfinished; the claim
// stays when the cloud could not be told.
void settle_interrupted_run(const db::Pool& pool, const std::string& run_id) {
    const cloud::JsonBody body(finish_body(RunStatus::Failed, std::nullopt,
                                           std::string(agent::INTERRUPTED_BY_RESTART),
                                           nlohmann::ordered_json::array()));
    try {
        const auto answer = cloud::call_json_body_http_text("POST", run_path(run_id, "/finish"), body, {});
        if (const auto* failed = std::get_if<cloud::FailedAnswer>(&answer)) {
            if (!refusal_settles(failed->status)) {
                log::warn(TARGET,
                          "tasks: finishing interrupted run {} answered {}; tried again at the next start",
                          run_id, failed->status);
                return;
            }
        }
    } catch (const std::exception& e) {
        log::warn(TARGET, "tasks: finishing interrupted run {} failed; tried again at the next start: {}",
                  run_id, full_message(e));
        return;
    }
    log::best_effort(TARGET, "heartbeat: forget interrupted run " + run_id,
                     [&] { heartbeat::forget_run(pool, run_id); });
    log::best_effort(TARGET, "tasks: forget the claim of " + run_id, [&] { forget_claim(pool, run_id); });
}

// The organisation whose session makes the claim, or none when the session cannot be read (the
// row is then left to whichever session the next start has).
std::optional<std::string> claiming_organization() {
    try {
        return auth::session_org().org_id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The finishes being sent again in the background. The program's end stops them: a resend that
// woke while the process tears down what it uses (the database pool, the HTTP client) would run
// into freed state; its run's claim stays for the next start, which finishes the run.
struct Resends {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    int running = 0;
    http_client::CancelToken cancel;
};

// Never destroyed, since a resend may still read it while the process exits.
Resends* RESENDS = nullptr;

void stop_resends() {
    Resends& resends = *RESENDS;
    std::unique_lock lock(resends.mutex);
    resends.stopping = true;
    resends.cancel.cancel();
    resends.changed.notify_all();
    // A resend in flight is abandoned at once (its request is cancelled); the end waits for it so
    // that it never runs on into the teardown.
    resends.changed.wait_for(lock, std::chrono::seconds(5), [&] { return resends.running == 0; });
}

Resends& resends() {
    static Resends* state = [] {
        RESENDS = new Resends;
        std::atexit(stop_resends);
        return RESENDS;
    }();
    return *state;
}

// Counts a resend as running while it lives, so the program's end can wait for it.
struct RunningResend {
    Resends& resends;
    explicit RunningResend(Resends& r) : resends(r) {
        std::lock_guard lock(resends.mutex);
        ++resends.running;
    }
    ~RunningResend() {
        std::lock_guard lock(resends.mutex);
        --resends.running;
        resends.changed.notify_all();
    }
};

// A finish the cloud did not take: the run is marked with why ("task runs", the claiming
// organisation, the run) and the finish sent again after each pause, honouring Retry-After, until
// the cloud takes it or speaks about the run itself (it is gone, or ended); then the mark and the
// claim go. After FINISH_ATTEMPTS the claim stays for the next start, which finishes the run.
void finish_again(const db::Pool& pool, const std::string& run_id, const nlohmann::ordered_json& body,
                  http_client::Verdict verdict, std::string reason,
                  std::optional<std::chrono::seconds> pause) {
    Resends& background = resends();
    const RunningResend running(background);
    const units::UnitKey key{std::string(RUN_MARKS), claiming_organization().value_or(""), run_id};
    const cloud::JsonBody sent(body);
    for (int attempt = 1; attempt <= FINISH_ATTEMPTS; ++attempt) {
        log::best_effort(TARGET, "tasks: mark the unfinished run " + run_id, [&] {
            units::mark(pool, key, verdict, "finishing run " + run_id + ": " + reason, pause);
        });
        {
            std::unique_lock lock(background.mutex);
            const bool stopping =
                clock::current()->wait_for(lock, background.changed,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               units::backoff(verdict, attempt, pause)),
                                           [&] { return background.stopping; });
            if (stopping) return;
        }
        try {
            const auto answer =
                cloud::call_json_body_http_text("POST", run_path(run_id, "/finish"), sent, background.cancel);
            if (const auto* failed = std::get_if<cloud::FailedAnswer>(&answer)) {
                if (!refusal_settles(failed->status)) {
                    http_client::Response response;
                    response.status = failed->status;
                    response.body = failed->body;
                    const http_client::Outcome outcome = http_client::classify(std::move(response));
                    verdict = outcome.verdict;
                    reason = outcome.reason;
                    pause = std::nullopt;
                    continue;
                }
            }
        } catch (const std::exception& e) {
            if (background.cancel.cancelled()) return;
            verdict = http_client::verdict_of(e);
            reason = failure_reason(e);
            pause = http_client::retry_after_of(e);
            continue;
        }
        log::best_effort(TARGET, "tasks: clear the mark of " + run_id, [&] { units::clear(pool, key); });
        log::best_effort(TARGET, "tasks: forget the claim of " + run_id, [&] { forget_claim(pool, run_id); });
        return;
    }
    log::warn(TARGET, "tasks: the cloud did not take the finish of run {}; the next start finishes it",
              run_id);
}

// The start's settling of the claims an earlier run left; claims of this run wait for it.
std::mutex SETTLING_MUTEX;
std::shared_future<void> SETTLING;

// Whether the claim of a row left not granted (a kill or a quit cut the claim's request) was
// granted after all, by the cloud's run: one still queued was never claimed and one that ended
// has nothing left to finish, and both rows go; one that runs was taken by the request in flight,
// the only claim this machine made of it. A run the cloud cannot be asked about now keeps its row
// for the next start.
bool claim_was_granted(const db::Pool& pool, const std::string& run_id) {
    nlohmann::json run;
    try {
        run = cloud::call_json("GET", run_path(run_id));
    } catch (const std::exception& e) {
        const bool gone = std::string_view(e.what()).find("returned 404") != std::string_view::npos;
        if (!gone) {
            log::warn(TARGET,
                      "tasks: looking up run {} left claiming failed; tried again at the next start: {}",
                      run_id, full_message(e));
            return false;
        }
        run = nlohmann::json::object();
    }
    const nlohmann::json state = run.is_object() ? run.value("state", nlohmann::json()) : nlohmann::json();
    if (state == "running") return true;
    forget_refused_claim(pool, run_id);
    return false;
}

}  // namespace

std::string failure_reason(const std::exception& e) {
    if (const auto* transport = dynamic_cast<const http_client::TransportError*>(&e))
        return http_client::classify(*transport).reason;
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

std::string run_path(std::string_view run_id, std::string_view rest) {
    return "/task-runs/" + cloud::encode_path_segment(run_id) + std::string(rest);
}

void finish_run(const std::string& run_id, RunStatus status, const std::optional<std::string>& result,
                const std::optional<std::string>& error, const nlohmann::ordered_json& transcript) {
    cloud::call_json_body("POST", run_path(run_id, "/finish"),
                          cloud::JsonBody(finish_body(status, result, error, transcript)));
}

void stream_run_delta(const std::string& run_id, const std::string& result,
                      const nlohmann::ordered_json& transcript) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["result"] = result;
    body["transcript"] = transcript;
    cloud::call_json_body("POST", run_path(run_id, "/delta"), cloud::JsonBody(body));
}

bool record_claim(const db::Pool& pool, const std::string& run_id) {
    static constexpr std::string_view SQL =
        R"(insert into task_run_claims (run_id, organization_id, granted) values ($1, $2, false) on conflict (run_id) do nothing returning run_id)";
    return pool.acquire()->exec(SQL, {db::param(run_id), claiming_organization()}).rows() == 1;
}

void record_granted(const db::Pool& pool, const std::string& run_id) {
    // The row this handler made before it asked; made again should it be gone, for a granted run
    // without its row here would never be finished by a start.
    static constexpr std::string_view SQL =
        R"(insert into task_run_claims (run_id, organization_id, granted) values ($1, $2, true) on conflict (run_id) do update set granted = true)";
    pool.acquire()->exec(SQL, {db::param(run_id), claiming_organization()});
}

void forget_refused_claim(const db::Pool& pool, const std::string& run_id) {
    // A row another handler of the run has seen granted meanwhile is that handler's.
    static constexpr std::string_view SQL =
        R"(delete from task_run_claims where run_id = $1 and not granted)";
    log::best_effort(TARGET, "tasks: forget the refused claim of " + run_id,
                     [&] { pool.acquire()->exec(SQL, {db::param(run_id)}); });
}

void await_settled_claims() {
    std::shared_future<void> settled;
    {
        std::lock_guard lock(SETTLING_MUTEX);
        settled = SETTLING;
    }
    if (settled.valid()) settled.wait();
}

void finish_claimed_run(const db::Pool& pool, const std::string& run_id, RunStatus status,
                        const std::optional<std::string>& result, const std::optional<std::string>& error,
                        const nlohmann::ordered_json& transcript) {
    try {
        finish_run(run_id, status, result, error, transcript);
    } catch (const std::exception& e) {
        // The run's outcome is sent again, on a task of its own, until the cloud takes it.
        runtime::spawn([pool, run_id, body = finish_body(status, result, error, transcript),
                        verdict = http_client::verdict_of(e), reason = failure_reason(e),
                        pause = http_client::retry_after_of(e)] {
            finish_again(pool, run_id, body, verdict, reason, pause);
        });
        throw;
    }
    log::best_effort(TARGET, "tasks: forget the claim of " + run_id, [&] { forget_claim(pool, run_id); });
}

void settle_interrupted_runs(const db::Pool& pool) {
    const auth::SessionOrg session = auth::session_org();
    if (!session.signed_in) return;
    static constexpr std::string_view SQL =
        R"(select run_id, granted from task_run_claims where organization_id is not distinct from $1 order by claimed_at, run_id)";
    const db::Result claimed = pool.acquire()->exec(SQL, {session.org_id});
    std::vector<std::pair<std::string, bool>> runs;
    for (int row = 0; row < claimed.rows(); ++row)
        runs.emplace_back(claimed.text(row, 0), claimed.boolean(row, 1));
    if (runs.empty()) return;
    // The claims of this run wait until these are settled: a run whose claim was left in flight
    // may still be queued, and a claim of this run would make it look granted to the settling.
    auto settling = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(SETTLING_MUTEX);
        SETTLING = settling->get_future().share();
    }
    runtime::spawn([pool, runs = std::move(runs), settling] {
        for (const auto& [run_id, granted] : runs) {
            if (granted || claim_was_granted(pool, run_id)) settle_interrupted_run(pool, run_id);
        }
        settling->set_value();
    });
}

}  // namespace pelko::tasks
