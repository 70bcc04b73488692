/*
 * Gives the tool tests a seeded workspace, a way to call tools and a record of the events they
 * cause. The constructor signs in, builds workspace, storage project, home project and thread in
 * that order, and then starts listening. call() sends a tool call through the router and waits for
 * its outcome, and result() builds on it for calls that have to succeed. Events land in one list
 * under a mutex, which events() copies for count_events() and payloads().
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "tools/tool_frame.hpp"
#include "util/uuid.hpp"

// A signed-in workspace served by the process's one native tool server: a storage project (a
// managed folder with its repository), a home project "Road Map" stored in it, a project thread
// of that home project, and every event the server's app emits, recorded.
namespace pelko::test {

class ToolsWorld : public ::testing::Test {
protected:
    // The server is shared by the tests of the process, so what a test attaches to it has to be
    // detached again.
    const mcp_native::NativeServer& server = native_server();
    db::Pool pool = server.pool;
    CloudWorld world;
    std::filesystem::path root = temp_dir("t34") / "ws";
    std::string workspace_id;
    std::string storage_id;
    std::string home_id;
    std::string thread_id;

    // The order matters: each row refers to the id made before it. A failing statement would leave
    // the later ids unset.
    ToolsWorld() {
        world.sign_in(fresh_token("project_tools"));
        workspace_id = scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                              {db::param(root.string())});
        storage_id = scalar(
            "insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
            {db::param(workspace_id)});
        // Creates the workspace root along with the folder; until here `root` was only a path.
        std::filesystem::create_directories(storage_root());
        home_id = add_home("Road Map", storage_id);
        thread_id = new_thread(home_id);
        // Registered after the rows are in place, so the recorded events start with the calls of
        // the test itself. The listener holds `this`, which is why the destructor has to remove
        // it.
        listener_ =
            server.app->listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
                // The server may emit from another thread than the one the test reads on.
                std::lock_guard guard(events_mutex_);
                // Going through text turns the ordered payload into plain json, the type the tests
                // compare with, where the order of members does not count.
                events_.emplace_back(event, nlohmann::json::parse(payload.dump()));
            });
    }
    // The body runs before the members are destroyed, so the list and the mutex still exist until
    // the listener is gone.
    ~ToolsWorld() override { server.app->unlisten(listener_); }

    // Gives the first column of the first row as text, so a count of zero is "0" and a null is
    // "<null>". The statement must return a row; inserts need a "returning" clause.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
        pool.acquire()->exec(sql, params);
    }

    std::filesystem::path storage_root() const { return root / "shared"; }

    // A second workspace of the same database, for what must stay out of reach.
    std::string other_workspace() {
        return scalar("insert into workspaces (name, root_path) values ('O', $1) returning id",
                      {db::param((root.parent_path() / "other").string())});
    }

    // A home project whose cloud channel is anchored to the storage project, in `workspace`.
    std::string add_home(const std::string& name, const std::string& storage,
                         const std::optional<std::string>& workspace = std::nullopt) {
        // A new channel for each home project, so several of them can share one storage project.
        const std::string channel = scalar("select gen_random_uuid()");
        exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
             {db::param(channel), db::param(storage)});
        // Without `workspace` the project goes into the fixture's own one; a test passes another
        // to get an id that is real but foreign.
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, "
            "gen_random_uuid()::text, $3) returning id",
            {db::param(workspace.value_or(workspace_id)), db::param(name), db::param(channel)});
    }

    // A thread of the storage project working for `home` (none: a personal-agent thread).
    std::string new_thread(const std::optional<std::string>& home) {
        const std::string id = "T-" + uuid::random_v4();
        agent::create_thread(pool, id, storage_id, "claudeCode", "Thread");
        // The thread is created under the storage project; the home project and the workspace are
        // set afterwards, and without `home` the first of them stays null.
        exec("update agent_threads set home_project_id = $2, workspace_id = $3 where id = $1",
             {db::param(id), home, db::param(workspace_id)});
        return id;
    }

    // Without a thread the session knows its workspace but no project.
    mcp_native::SessionCtx session(const std::optional<std::string>& thread) const {
        return mcp_native::SessionCtx{thread, workspace_id};
    }
    mcp_native::SessionCtx project_session() const { return session(thread_id); }

    // The call through the router, as "ok {json}" or "{code} {message}".
    std::string call(const std::string& tool, const nlohmann::json& arguments,
                     const std::optional<mcp_native::SessionCtx>& ctx) {
        std::promise<mcp_native::ToolOutcome> outcome;
        mcp_native::call_tool(mcp_native::PelkoTools{server.app, pool}, tool,
                              mcp_native::ToolCall{ctx, arguments},
                              [&](mcp_native::ToolOutcome value) { outcome.set_value(std::move(value)); });
        // Blocks until the callback has delivered, whichever thread it runs on. The callback
        // refers to the local `outcome`, so the function must not return before that.
        const mcp_native::ToolOutcome value = outcome.get_future().get();
        if (const auto* result = std::get_if<mcp_native::ToolResult>(&value)) return "ok " + result->text;
        const auto& error = std::get<mcp_native::ToolError>(value);
        // An error with code -32602 and the message "bypass cannot be a default mode" becomes
        // "-32602 bypass cannot be a default mode".
        return std::to_string(error.code) + " " + error.message;
    }
    std::string call(const std::string& tool, const nlohmann::json& arguments) {
        return call(tool, arguments, project_session());
    }
    // The result of a call that must succeed.
    nlohmann::json result(const std::string& tool, const nlohmann::json& arguments,
                          const std::optional<mcp_native::SessionCtx>& ctx) {
        const std::string answer = call(tool, arguments, ctx);
        // ASSERT macros work only in functions that return void, so the failure is recorded here
        // and a null value is returned instead of parsing an error text as JSON.
        EXPECT_TRUE(answer.starts_with("ok ")) << tool << ": " << answer;
        if (!answer.starts_with("ok ")) return nullptr;
        // Drops the three characters "ok " and parses the rest.
        return nlohmann::json::parse(answer.substr(3));
    }
    nlohmann::json result(const std::string& tool, const nlohmann::json& arguments) {
        return result(tool, arguments, project_session());
    }

    // Returns a copy, so callers can walk it without holding the lock while new events arrive.
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard guard(events_mutex_);
        return events_;
    }
    std::size_t count_events(const std::string& name) const {
        std::size_t count = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& [event, payload] : events()) count += event == name;
        return count;
    }
    // Keeps the order in which the events were emitted, so payloads(name)[0] is the earliest.
    std::vector<nlohmann::json> payloads(const std::string& name) const {
        std::vector<nlohmann::json> found;
        for (const auto& [event, payload] : events()) {
            if (event == name) found.push_back(payload);
        }
        return found;
    }

private:
    // Mutable, so that the const readers can lock it as well.
    mutable std::mutex events_mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    int listener_ = 0;
};

}  // namespace pelko::test
