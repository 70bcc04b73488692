// The task interface of the fake cloud: tasks, their runs with the claim that only one caller
// wins, webhooks and the Composio trigger types.

#include <map>

#include "support/fake_cloud.hpp"
#include "util/percent.hpp"

namespace pelko::test {

using Json = nlohmann::json;

// Answers task, run, webhook and trigger-type requests from one in-memory state that a test can
// also fill and inspect through the FakeCloud calls after serve_tasks. serve_tasks makes that
// state and registers the handlers; a request passes the token check, then takes the state's
// mutex, then reaches its handler. Tasks and runs are each kept twice, in a map for lookup and in
// a vector of ids for the order of listing, so code that adds or removes one has to touch both. A
// claim takes a run from queued to running, and a finish gives it whatever status the body
// reports.
struct FakeCloud::TaskState {
    mutable std::mutex mutex;
    // By id, in the order made.
    std::vector<std::string> order;
    std::map<std::string, Json> tasks;
    std::vector<std::string> run_order;
    std::map<std::string, Json> runs;
    std::map<std::string, int> claims;
    std::map<std::string, std::string> secrets;
    std::string run_creator = "user_1";
    Json trigger_types = Json::array();
    Json trigger_config = Json::object();
    int serial = 0;

    // One counter numbers tasks, runs and webhook secrets together, so numbers are not consecutive
    // within a kind: on a fresh state a task, its run and a second task become task_1, run_2 and
    // task_3. It takes no lock; the caller must hold the mutex.
    std::string next(const std::string& prefix) { return prefix + std::to_string(++serial); }

    // Needs the caller's lock, as next does. The task is not looked up, so a run may name one that
    // is not held; its claims are refused while that is so.
    std::string queue(const std::string& task_id, const std::string& created_by, Json payload) {
        const std::string id = next("run_");
        runs[id] = {{"id", id},
                    {"taskId", task_id},
                    {"state", "queued"},
                    {"createdBy", created_by},
                    {"triggerPayload", std::move(payload)}};
        run_order.push_back(id);
        return id;
    }
};

namespace {

// The decoded value of one query parameter, or nothing.
std::optional<std::string> query_param(const std::string& query, const std::string& name) {
    std::size_t start = 0;
    // For "a=1&projectUid=p%201" the first round reads "a=1" and moves start to 4, the second
    // reads the rest and gives "p 1". After the last pair start is one past the size, which ends
    // the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        const std::size_t equals = pair.find('=');
        // Names are compared as sent, the first match wins and a pair without "=" is passed over.
        // Splitting at the first "=" leaves later ones in the value.
        if (equals != std::string::npos && pair.substr(0, equals) == name)
            return percent::decode(pair.substr(equals + 1));
        start = amp + 1;
    }
    return std::nullopt;
}

FakeResponse missing() { return FakeResponse::json(404, R"({"message":"not found"})"); }

FakeResponse answer(const Json& value) { return FakeResponse::json(200, value.dump()); }

// Parsing with exceptions off turns malformed text into a discarded value, for which is_object()
// is false, so the callers' one check turns away broken JSON and non-objects alike.
Json body_of(const RecordedRequest& request) { return Json::parse(request.body, nullptr, false); }

}  // namespace

void FakeCloud::serve_tasks() {
    // A second call keeps the existing state; making it anew would drop the tasks and runs a test
    // has added.
    if (tasks_) return;
    tasks_ = std::make_shared<TaskState>();
    auto route = [this](const std::string& method, const std::string& path,
                        std::function<FakeResponse(TaskState&, const RecordedRequest&)> handler) {
        // The handler is captured by copy because the route helper and its argument are gone once
        // serve_tasks returns, while requests arrive later.
        http_.on(method, path, [this, handler](const RecordedRequest& request) {
            if (!authorised(request)) return FakeResponse::json(401, R"({"message":"unauthorized"})");
            // Held for the whole handler, so a check and the change that follows it are one step
            // to other requests. The mutex is not recursive: a handler must work on the state it
            // is given and not call add_task, task_run and the like, which lock it again.
            std::lock_guard lock(tasks_->mutex);
            return handler(*tasks_, request);
        });
    };

    route("POST", "/tasks", [](TaskState& state, const RecordedRequest& request) {
        Json task = body_of(request);
        if (!task.is_object()) return FakeResponse::json(400, R"({"message":"task required"})");
        const std::string id = state.next("task_");
        // Replaces an id sent in the body, whereas add_task keeps the one it is given.
        task["id"] = id;
        state.tasks[id] = task;
        state.order.push_back(id);
        return answer(task);
    });
    route("GET", "/tasks", [](TaskState& state, const RecordedRequest& request) {
        const std::optional<std::string> uid = query_param(request.query, "projectUid");
        Json listed = Json::array();
        for (const std::string& id : state.order) {
            const Json& task = state.tasks[id];
            // Without the parameter the list is empty, not complete. A task that has no projectUid
            // compares as null, which equals no string.
            if (uid && task.value("projectUid", Json()) == *uid) listed.push_back(task);
        }
        return answer(listed);
    });
    route("GET", "/workspace-tasks", [](TaskState& state, const RecordedRequest&) {
        Json listed = Json::array();
        for (const std::string& id : state.order) listed.push_back(state.tasks[id]);
        return answer(listed);
    });
    const auto one_task = [](TaskState& state, const RecordedRequest& request) {
        // "/tasks/task_1/webhook/rotate" splits into four segments: task_1 is the id, webhook the
        // rest and rotate the more. The id is checked before the method, so an unknown one is
        // answered 404 whatever is asked of it.
        const std::vector<std::string> segments = path_segments(request.path);
        const std::string id = segments.size() > 1 ? segments[1] : "";
        const auto found = state.tasks.find(id);
        const std::string rest = segments.size() > 2 ? segments[2] : "";
        const std::string more = segments.size() > 3 ? segments[3] : "";
        if (found == state.tasks.end() || segments.size() > 4) return missing();
        if (request.method == "GET" && segments.size() == 2) return answer(found->second);
        if (request.method == "PATCH" && segments.size() == 2) {
            const Json body = body_of(request);
            if (!body.is_object()) return FakeResponse::json(400, R"({"message":"changes required"})");
            // A null in the body is stored as null and does not remove the member; members the
            // body leaves out stay as they were.
            for (const auto& [key, value] : body.items()) found->second[key] = value;
            return answer(found->second);
        }
        if (request.method == "DELETE" && segments.size() == 2) {
            // This invalidates found, but id is a copy and still serves to clean the order list.
            // The task's runs stay: a queued one is still listed as pending, while a claim of it
            // is refused.
            state.tasks.erase(found);
            std::erase(state.order, id);
            return answer(Json::object());
        }
        if (request.method == "POST" && rest == "run" && segments.size() == 3)
            return answer(state.runs[state.queue(id, state.run_creator, nullptr)]);
        if (request.method == "GET" && rest == "runs" && segments.size() == 3) {
            Json listed = Json::array();
            for (const std::string& run_id : state.run_order)
                if (state.runs[run_id]["taskId"] == id) listed.push_back(state.runs[run_id]);
            return answer(listed);
        }
        if (rest == "webhook") {
            // The first webhook request makes the secret and later GETs repeat it. A rotate that
            // comes first draws two numbers: with only task_1 made, whsec_2 is stored and at once
            // replaced by whsec_3.
            std::string& secret = state.secrets[id];
            if (secret.empty()) secret = state.next("whsec_");
            if (request.method == "POST" && more == "rotate") {
                secret = state.next("whsec_");
            } else if (request.method != "GET" || segments.size() != 3) {
                return missing();
            }
            return answer({{"url", "https://hooks.test/" + id}, {"secret", secret}});
        }
        return missing();
    };
    for (const char* method : {"GET", "PATCH", "DELETE", "POST"}) route(method, "/tasks/*", one_task);

    const auto one_run = [](TaskState& state, const RecordedRequest& request) {
        const std::vector<std::string> segments = path_segments(request.path);
        if (segments.size() < 2 || segments.size() > 3) return missing();
        const auto found = state.runs.find(segments[1]);
        if (found == state.runs.end()) return missing();
        Json& run = found->second;
        const std::string action = segments.size() == 3 ? segments[2] : "";
        if (request.method == "GET" && action.empty()) return answer(run);
        if (request.method != "POST") return missing();
        if (action == "claim") {
            // Counted before the outcome is decided, so refused claims count too: two claims of a
            // queued run answer true, then false, and leave the count at 2. An unknown run was
            // answered 404 above and is not counted.
            ++state.claims[segments[1]];
            const auto task = state.tasks.find(run["taskId"].get<std::string>());
            if (run["state"] != "queued" || task == state.tasks.end())
                return answer({{"claimed", false}, {"run", nullptr}, {"task", nullptr}});
            // Set under the same lock as the check above, so of two simultaneous claims the later
            // one finds "running" and loses.
            run["state"] = "running";
            return answer({{"claimed", true},
                           {"run", {{"id", run["id"]}, {"triggerPayload", run["triggerPayload"]}}},
                           {"task", task->second}});
        }
        // Read only after the claim branch, so a claim needs no body, while delta and finish need
        // an object.
        const Json body = body_of(request);
        if (!body.is_object()) return FakeResponse::json(400, R"({"message":"body required"})");
        if (action == "delta") {
            // A delta replaces the earlier result and transcript, it does not append; a member the
            // body omits becomes null.
            run["result"] = body.value("result", Json());
            run["transcript"] = body.value("transcript", Json());
            return answer(Json::object());
        }
        if (action == "finish") {
            // The run's current state is not consulted, so a finish is also taken for a run that
            // was never claimed.
            run["state"] = body.value("status", Json());
            for (const char* key : {"result", "error", "transcript"}) run[key] = body.value(key, Json());
            return answer(Json::object());
        }
        return missing();
    };
    for (const char* method : {"GET", "POST"}) route(method, "/task-runs/*", one_run);
    // After the run routes, which it would otherwise be taken for.
    route("GET", "/task-runs/pending", [](TaskState& state, const RecordedRequest&) {
        Json pending = Json::array();
        for (const std::string& id : state.run_order) {
            const Json& run = state.runs[id];
            // The state is read at the time of the request, so a run leaves this list as soon as a
            // claim wins it.
            if (run["state"] != "queued") continue;
            pending.push_back({{"runId", id},
                               {"taskId", run["taskId"]},
                               {"state", run["state"]},
                               {"createdBy", run["createdBy"]}});
        }
        return answer(pending);
    });

    route("GET", "/composio-trigger-types", [](TaskState& state, const RecordedRequest& request) {
        // The toolkit is only echoed; the types answered are the same whichever one is asked for.
        return answer({{"toolkit", query_param(request.query, "toolkit").value_or("")},
                       {"types", state.trigger_types}});
    });
    route("GET", "/composio-trigger-config", [](TaskState& state, const RecordedRequest& request) {
        return answer(
            {{"slug", query_param(request.query, "slug").value_or("")}, {"schema", state.trigger_config}});
    });
}

Json FakeCloud::add_task(Json task) {
    std::lock_guard lock(tasks_->mutex);
    // A given id must be a string and leaves the counter untouched.
    const std::string id = task.contains("id") ? task["id"].get<std::string>() : tasks_->next("task_");
    task["id"] = id;
    tasks_->tasks[id] = task;
    tasks_->order.push_back(id);
    return task;
}

Json FakeCloud::task(const std::string& task_id) const {
    std::lock_guard lock(tasks_->mutex);
    const auto found = tasks_->tasks.find(task_id);
    // Gives a copy, which later requests do not change, or null for an unknown id.
    return found == tasks_->tasks.end() ? Json() : found->second;
}

std::string FakeCloud::add_run(const std::string& task_id, const std::string& created_by,
                               Json trigger_payload) {
    std::lock_guard lock(tasks_->mutex);
    // The creator is the one passed here; run_creator applies to runs queued by POST
    // "/tasks/{id}/run".
    return tasks_->queue(task_id, created_by, std::move(trigger_payload));
}

void FakeCloud::set_run_creator(std::string workos_user_id) {
    std::lock_guard lock(tasks_->mutex);
    // Runs already queued keep the creator they were made with.
    tasks_->run_creator = std::move(workos_user_id);
}

Json FakeCloud::task_run(const std::string& run_id) const {
    std::lock_guard lock(tasks_->mutex);
    const auto found = tasks_->runs.find(run_id);
    return found == tasks_->runs.end() ? Json() : found->second;
}

int FakeCloud::claims(const std::string& run_id) const {
    std::lock_guard lock(tasks_->mutex);
    // Looked up with find, as a const method cannot insert; a run nobody has claimed and an
    // unknown id both give 0.
    const auto found = tasks_->claims.find(run_id);
    return found == tasks_->claims.end() ? 0 : found->second;
}

void FakeCloud::set_trigger_types(Json types) {
    std::lock_guard lock(tasks_->mutex);
    tasks_->trigger_types = std::move(types);
}

void FakeCloud::set_trigger_config(Json config) {
    std::lock_guard lock(tasks_->mutex);
    tasks_->trigger_config = std::move(config);
}

}  // namespace pelko::test
