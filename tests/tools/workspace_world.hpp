#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool_world.hpp"
#include "tools/tool_frame.hpp"

// A workspace with home projects whose storage project is a local project, the front-end events
// the tool server's app emits, and direct calls of the native tools as the router runs them.
namespace pelko::test {

class WorkspaceWorld : public ToolWorld {
protected:
    // The project every home project here stores its files in.
    std::string storage_id;
    std::filesystem::path storage_root = home / "ws" / "shared";

    void SetUp() override {
        ToolWorld::SetUp();
        storage_id = scalar(
            R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
            {db::param(workspace_id)});
        listener_ = server.app->listen([this](const std::string& name, const nlohmann::ordered_json&) {
            if (name.find("://") == std::string::npos || name == agent::AGENT_EVENT) return;
            std::lock_guard lock(events_mutex_);
            front_events_.push_back(name);
        });
    }
    void TearDown() override { server.app->unlisten(listener_); }

    // A home project whose cloud channel is anchored to the storage project (none: unbound).
    std::string add_home_project(const std::string& name, bool anchored = true,
                                 const std::optional<std::string>& workspace = std::nullopt) {
        db::Param cloud_channel;
        if (anchored) {
            cloud_channel = scalar("select gen_random_uuid()");
            pool.acquire()->exec(R"(insert into channel_cache (id, space_project_id) values ($1, $2))",
                                 {cloud_channel, db::param(storage_id)});
        }
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, gen_random_uuid()::text, $3) returning id)",
            {db::param(workspace.value_or(workspace_id)), db::param(name), cloud_channel});
    }

    // A running thread of the home project (none: a thread of the plain project).
    std::string new_home_thread(const std::optional<std::string>& home_project_id,
                                const std::string& scope = "project") {
        const std::string thread_id = new_thread();
        pool.acquire()->exec(
            "update agent_threads set home_project_id = $2, scope = $3, workspace_id = $4 where id = $1",
            {db::param(thread_id), home_project_id ? db::param(*home_project_id) : db::Param(),
             db::param(scope), db::param(workspace_id)});
        return thread_id;
    }

    // Runs the tool through the router and waits for its outcome.
    mcp_native::ToolOutcome call(const std::string& name,
                                 const std::optional<mcp_native::SessionCtx>& session,
                                 const json::Json& arguments = json::Json::object()) {
        std::promise<mcp_native::ToolOutcome> promise;
        auto future = promise.get_future();
        mcp_native::PelkoTools tools{server.app, pool};
        mcp_native::call_tool(
            tools, name, mcp_native::ToolCall{session, arguments},
            [&promise](mcp_native::ToolOutcome outcome) { promise.set_value(std::move(outcome)); });
        return future.get();
    }

    // The result's JSON; fails the test on a tool error.
    json::Json ok(const mcp_native::ToolOutcome& outcome) {
        if (const auto* error = std::get_if<mcp_native::ToolError>(&outcome)) {
            ADD_FAILURE() << "tool error " << error->code << ": " << error->message;
            return nullptr;
        }
        return json::Json::parse(std::get<mcp_native::ToolResult>(outcome).plain());
    }

    // The error as "code: message"; "ok" for a success.
    static std::string failure(const mcp_native::ToolOutcome& outcome) {
        if (const auto* error = std::get_if<mcp_native::ToolError>(&outcome))
            return std::to_string(error->code) + ": " + error->message;
        return "ok";
    }

    std::vector<std::string> front_events() {
        std::lock_guard lock(events_mutex_);
        return front_events_;
    }
    void clear_front_events() {
        std::lock_guard lock(events_mutex_);
        front_events_.clear();
    }

private:
    int listener_ = 0;
    std::mutex events_mutex_;
    std::vector<std::string> front_events_;
};

}  // namespace pelko::test
