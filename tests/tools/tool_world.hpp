#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "tools/mcp_native.hpp"
#include "util/uuid.hpp"

// The test process's one native tool server, and a workspace whose agent threads it serves.
// The server can start only once per process, so every test of the tool server shares it and
// reaches the database through the server's own pool.
namespace pelko::test {

// Polls `condition` until it holds or a generous minute has passed.
inline bool eventually(const std::function<bool()>& condition) {
    return eventually(condition, std::chrono::milliseconds(std::chrono::minutes(1)));
}

inline const mcp_native::NativeServer& running_tool_server() { return native_server(); }

// Every "agent://event" envelope the server's app emits, and an optional reaction to each one
// (run inside the emit, as a front end that answers at once would).
class AgentEventLog {
public:
    using Reaction = std::function<void(const json::Json& envelope)>;

    explicit AgentEventLog(App& app) : app_(app) {
        id_ = app_.listen([state = state_](const std::string& event, const nlohmann::ordered_json& payload) {
            if (event != agent::AGENT_EVENT) return;
            const json::Json envelope = json::Json::parse(payload.dump());
            Reaction reaction;
            {
                std::lock_guard guard(state->mutex);
                state->envelopes.push_back(envelope);
                reaction = state->reaction;
            }
            if (reaction) reaction(envelope);
        });
    }
    ~AgentEventLog() { app_.unlisten(id_); }
    AgentEventLog(const AgentEventLog&) = delete;
    AgentEventLog& operator=(const AgentEventLog&) = delete;

    void react(Reaction reaction) {
        std::lock_guard guard(state_->mutex);
        state_->reaction = std::move(reaction);
    }

    // The envelopes of the thread, in order.
    std::vector<json::Json> of(const std::string& thread_id) const {
        std::lock_guard guard(state_->mutex);
        std::vector<json::Json> found;
        for (const json::Json& envelope : state_->envelopes) {
            if (envelope["threadId"] == thread_id) found.push_back(envelope);
        }
        return found;
    }

    // The thread's events as "kind" (with ":status" for a threadStatus, "#" when stored).
    std::vector<std::string> trace(const std::string& thread_id) const {
        std::vector<std::string> lines;
        for (const json::Json& envelope : of(thread_id)) {
            std::string line = envelope["event"]["kind"].get<std::string>();
            if (line == "threadStatus") line += ":" + envelope["event"]["status"].get<std::string>();
            if (!envelope["eventId"].is_null()) line += "#";
            lines.push_back(line);
        }
        return lines;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<json::Json> envelopes;
        Reaction reaction;
    };
    App& app_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int id_ = 0;
};

class ToolWorld : public ::testing::Test {
protected:
    const mcp_native::NativeServer& server = running_tool_server();
    db::Pool pool = server.pool;
    AgentEventLog events{*server.app};
    std::filesystem::path home = temp_dir("home");
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
    std::string workspace_id;
    std::string project_id;

    void SetUp() override {
        workspace_id = scalar(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                              {db::param((home / "ws").string())});
        project_id =
            scalar(R"(insert into projects (workspace_id, name, slug) values ($1, 'P', 'p') returning id)",
                   {db::param(workspace_id)});
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // A running Claude Code thread of the project; a task run's thread when `task_run_id` is given.
    std::string new_thread(const std::optional<std::string>& task_run_id = std::nullopt) {
        const std::string thread_id = "T-" + uuid::random_v4();
        agent::create_thread(pool, thread_id, project_id, "claudeCode", "Thread title");
        pool.acquire()->exec("update agent_threads set status = 'running', task_run_id = $2 where id = $1",
                             {db::param(thread_id), task_run_id ? db::param(*task_run_id) : db::Param()});
        return thread_id;
    }

    mcp_native::SessionCtx session_of(const std::string& thread_id) {
        return mcp_native::SessionCtx{thread_id, workspace_id};
    }

    std::string status_of(const std::string& thread_id) {
        return scalar("select status from agent_threads where id = $1", {db::param(thread_id)});
    }

    // The stored events of the thread as (kind, payload).
    std::vector<std::pair<std::string, json::Json>> stored(const std::string& thread_id) {
        db::Result result = pool.acquire()->exec(
            "select kind, payload::text from agent_events where thread_id = $1 order by id",
            {db::param(thread_id)});
        std::vector<std::pair<std::string, json::Json>> rows;
        for (int row = 0; row < result.rows(); ++row) {
            rows.emplace_back(result.text(row, 0), json::Json::parse(result.text(row, 1)));
        }
        return rows;
    }
    std::vector<std::string> stored_kinds(const std::string& thread_id) {
        std::vector<std::string> kinds;
        for (const auto& [kind, payload] : stored(thread_id)) kinds.push_back(kind);
        return kinds;
    }

    // The thread's audit rows as "request type|target|decision|decided by".
    std::vector<std::string> audit_rows(const std::string& thread_id) {
        db::Result result = pool.acquire()->exec(
            R"(select request_type || '|' || target || '|' || decision || '|' || decided_by from agent_audit_outbox where thread_id = $1 order by occurred_at)",
            {db::param(thread_id)});
        std::vector<std::string> rows;
        for (int row = 0; row < result.rows(); ++row) rows.push_back(result.text(row, 0));
        return rows;
    }
};

}  // namespace pelko::test
