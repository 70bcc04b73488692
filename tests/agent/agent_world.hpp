#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/manager.hpp"
#include "core/db.hpp"
#include "support/fake_driver.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

// A workspace with a storage project and a home project bound to it, the way a home project
// looks once its cloud channel and Space are set up, and a manager whose engines are fakes.
namespace pelko::test {

// What the runtime told the shell. The record outlives the recorder: a pump may still end
// after its test.
class ShellRecorder {
public:
    agent::ShellCallbacks callbacks() {
        agent::ShellCallbacks callbacks;
        callbacks.emit = [state = state_](const agent::AgentEventEnvelope& envelope) {
            std::lock_guard guard(state->mutex);
            state->envelopes.push_back(envelope);
        };
        callbacks.channels_changed = [] {};
        callbacks.file_removed = [](const watcher::FileChangedEvent&) {};
        callbacks.file_changed = [](const watcher::FileChangedEvent&) {};
        callbacks.notify = [state = state_](const std::string& title, const std::string& body) {
            std::lock_guard guard(state->mutex);
            state->notifications.emplace_back(title, body);
        };
        return callbacks;
    }

    std::vector<agent::AgentEventEnvelope> envelopes() const {
        std::lock_guard guard(state_->mutex);
        return state_->envelopes;
    }
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard guard(state_->mutex);
        return state_->notifications;
    }
    // The kind of every envelope of the thread, in order, with "#" when it carries an event id;
    // a threadStatus as "threadStatus:status".
    std::vector<std::string> trace(const std::string& thread_id) const {
        std::vector<std::string> lines;
        for (const agent::AgentEventEnvelope& envelope : envelopes()) {
            if (envelope.thread_id != thread_id) continue;
            std::string line(envelope.event.kind());
            if (const auto* status = std::get_if<agent::event::ThreadStatus>(&envelope.event.value)) {
                line += ":" + status->status;
            }
            if (envelope.event_id) line += "#";
            lines.push_back(line);
        }
        return lines;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<agent::AgentEventEnvelope> envelopes;
        std::vector<std::pair<std::string, std::string>> notifications;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `condition` until it holds or a generous time has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(condition, std::chrono::milliseconds(limit));
}

class AgentWorld : public ::testing::Test {
protected:
    AgentWorld() = default;
    // A world in a database of someone else's, such as the native tool server's, so that what
    // the server records lands beside the world's own rows.
    explicit AgentWorld(db::Pool given) : pool(std::move(given)) {}

    db::Pool pool = db::connect(fresh_database_url("agent_world"));
    std::filesystem::path root = temp_dir("agw");
    std::string workspace_id;
    std::string storage_id;
    std::filesystem::path storage_folder;
    ShellRecorder shell;

    void SetUp() override {
        const std::filesystem::path workspace_root = root / "ws";
        std::filesystem::create_directories(workspace_root / "shared");
        workspace_id = scalar(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                              {db::param(workspace_root.string())});
        storage_id = scalar(
            R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
            {db::param(workspace_id)});
        storage_folder = workspace_root / "shared";
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
        pool.acquire()->exec(sql, params);
    }

    // A home project whose cloud channel is anchored to the storage project.
    std::string home_project(const std::string& name) {
        const std::string channel = scalar("select gen_random_uuid()");
        // Cached for the organisation of the workspace, as the cache stores a channel.
        exec(R"(insert into channel_cache (id, space_project_id, org_id)
                select $1, $2, o.workos_org_id from workspaces w left join organizations o on o.id = w.organization_id
                 where w.id = $3)",
             {db::param(channel), db::param(storage_id), db::param(workspace_id)});
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, replace(gen_random_uuid()::text, '-', ''), $3) returning id)",
            {db::param(workspace_id), db::param(name), db::param(channel)});
    }

    // A home project without a cloud channel yet.
    std::string unbound_home_project(const std::string& name) {
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, $2, replace(gen_random_uuid()::text, '-', '')) returning id)",
            {db::param(workspace_id), db::param(name)});
    }

    // A plain project thread of the storage project filed under the home project.
    std::string project_thread(const std::string& thread_id, const std::optional<std::string>& home,
                               const std::string& driver = "codex") {
        agent::create_thread(pool, thread_id, storage_id, driver, "T");
        if (home) {
            exec("update agent_threads set home_project_id = $2 where id = $1",
                 {db::param(thread_id), db::param(*home)});
        }
        return thread_id;
    }

    static agent::Driver codex(const std::shared_ptr<FakeDriver>& fake) {
        return agent::Driver{agent::Driver::Codex{fake}};
    }
    static agent::Driver claude(const std::shared_ptr<FakeDriver>& fake) {
        return agent::Driver{agent::Driver::ClaudeCode{fake}};
    }
    static std::shared_ptr<FakeDriver> idle_engine() {
        return std::make_shared<FakeDriver>(std::vector<FakeDriver::Step>{});
    }

    // A manager over the fake engines; its sessions are shut down when the test ends.
    agent::AgentManager& manager(std::optional<agent::Driver> codex_driver,
                                 std::optional<agent::Driver> claude_driver = std::nullopt) {
        managers_.push_back(std::make_unique<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(codex_driver), std::move(claude_driver)),
            shell.callbacks()));
        return *managers_.back();
    }

    void TearDown() override {
        for (const auto& each : managers_) {
            for (const std::string& thread_id : each->live_thread_ids()) each->shutdown_thread(thread_id);
        }
    }

    std::vector<std::unique_ptr<agent::AgentManager>> managers_;

    std::vector<std::string> stored_kinds(const std::string& thread_id) {
        db::Result result = pool.acquire()->exec(
            "select kind from agent_events where thread_id = $1 order by id", {db::param(thread_id)});
        std::vector<std::string> kinds;
        for (int row = 0; row < result.rows(); ++row) kinds.push_back(result.text(row, 0));
        return kinds;
    }
};

}  // namespace pelko::test
