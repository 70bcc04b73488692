#include "agent/sinks.hpp"
#include "cloud/cloud.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "project_agents/heartbeat.hpp"
#include "templates/tasks.hpp"
#include "templates/tasks_internal.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::tasks {
namespace {

constexpr std::string_view TARGET = "pelko_lib::tasks";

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

}  // namespace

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

void record_claim(const db::Pool& pool, const std::string& run_id) {
    std::optional<std::string> organization;
    try {
        organization = auth::session_org().org_id;
    } catch (const std::exception&) {
        // The claim was made with the session just read; a second read failing leaves the row
        // to whichever session the next start has.
        organization.reset();
    }
    static constexpr std::string_view SQL =
        R"(insert into task_run_claims (run_id, organization_id) values ($1, $2) on conflict (run_id) do nothing)";
    pool.acquire()->exec(SQL, {db::param(run_id), organization});
}

void finish_claimed_run(const db::Pool& pool, const std::string& run_id, RunStatus status,
                        const std::optional<std::string>& result, const std::optional<std::string>& error,
                        const nlohmann::ordered_json& transcript) {
    finish_run(run_id, status, result, error, transcript);
    log::best_effort(TARGET, "tasks: forget the claim of " + run_id, [&] { forget_claim(pool, run_id); });
}

void settle_interrupted_runs(const db::Pool& pool) {
    const auth::SessionOrg session = auth::session_org();
    if (!session.signed_in) return;
    static constexpr std::string_view SQL =
        R"(select run_id from task_run_claims where organization_id is not distinct from $1 order by claimed_at, run_id)";
    const db::Result claimed = pool.acquire()->exec(SQL, {session.org_id});
    std::vector<std::string> run_ids;
    for (int row = 0; row < claimed.rows(); ++row) run_ids.push_back(claimed.text(row, 0));
    if (run_ids.empty()) return;
    runtime::spawn([pool, run_ids = std::move(run_ids)] {
        for (const std::string& run_id : run_ids) settle_interrupted_run(pool, run_id);
    });
}

}  // namespace pelko::tasks
