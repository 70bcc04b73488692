#include "templates/tasks.hpp"

#include <chrono>
#include <iostream>

#include "cloud/cloud.hpp"
#include "core/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

namespace pelko::tasks {

namespace {

// A query value keeps only the unreserved characters, so it can never add a parameter or end
// the query.
std::string query_value(std::string_view text) { return percent::encode(text, percent::UNRESERVED_MARKS); }

}  // namespace

std::atomic<std::uint64_t> LAST_PENDING_SWEEP_MS{0};

void emit_tasks_changed(App& app) {
    try {
        app.emit("tasks://changed");
    } catch (const std::exception&) {
        // The front end reads the tasks again on its next look.
    }
}

void on_task_run_event(App& app, const db::Pool& pool, const nlohmann::json& payload) {
    TaskRunEvent event;
    try {
        event = TaskRunEvent::from_json(payload);
    } catch (const std::exception& e) {
        std::cerr << "tasks: bad task_run payload: " << e.what() << std::endl;
        return;
    }
    emit_tasks_changed(app);
    if (event.state != "queued") return;
    // Claiming and running a queued run comes with the scheduled tasks themselves.
    (void)pool;
}

bool claim_pending_sweep(std::uint64_t now_ms) {
    std::uint64_t last = LAST_PENDING_SWEEP_MS.load();
    if (last != 0 && (now_ms < last ? 0 : now_ms - last) < PENDING_SWEEP_INTERVAL_MS) return false;
    return LAST_PENDING_SWEEP_MS.compare_exchange_strong(last, now_ms);
}

void maybe_sweep_pending_runs(App& app, const db::Pool& pool) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (!claim_pending_sweep(now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms))) return;
    runtime::spawn([&app, pool] {
        nlohmann::json pending;
        try {
            pending = cloud::call_json("GET", "/task-runs/pending");
            if (!pending.is_array()) throw Error("pending task runs: not a list");
        } catch (const std::exception& e) {
            log::warn("pelko_lib::tasks", "tasks: pending-run sweep failed: {}", full_message(e));
            return;
        }
        for (const nlohmann::json& run : pending)
            runtime::spawn([&app, pool, run] { on_task_run_event(app, pool, run); });
    });
}

nlohmann::json create(const nlohmann::ordered_json& task) {
    return cloud::call_json_body("POST", "/tasks", cloud::JsonBody(task));
}

nlohmann::json list(const std::string& project_uid) {
    return cloud::call_json("GET", "/tasks?projectUid=" + cloud::encode_query_value(project_uid));
}

nlohmann::json composio_trigger_types(std::string_view toolkit) {
    return cloud::call_json("GET", "/composio-trigger-types?toolkit=" + query_value(toolkit));
}

nlohmann::json composio_trigger_config(std::string_view slug) {
    return cloud::call_json("GET", "/composio-trigger-config?slug=" + query_value(slug));
}

}  // namespace pelko::tasks
