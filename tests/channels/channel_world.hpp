#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "channels/channels.hpp"
#include "channels/commands.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "identity/identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"

// A home project whose storage project is a folder of a workspace in a fresh database, its
// local channel, and the channel commands as the dispatcher runs them, with every event the
// application emitted recorded. The agent manager has the given engine (none: no engine is
// installed) and the event pump writes replies as the program's does.
namespace pelko::test::channels {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ChannelWorld : public ::testing::Test {
protected:
    explicit ChannelWorld(std::optional<agent::Driver> engine = std::nullopt) {
        manager = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(engine), std::nullopt), shell_callbacks());
        manager->set_pump_sinks(agent::make_pump_sinks(pool, manager->callbacks()));
        app.manage(manager);
        workspace_id = scalar(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                              {db::param(workspace_root.string())});
        storage_id = scalar(
            R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
            {db::param(workspace_id)});
        home_id = add_home_project("Road Map", storage_id);
        channel_id = add_channel(home_id);
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.listen([this](const std::string& name, const nlohmann::ordered_json&) {
            std::lock_guard lock(events_mutex);
            events.push_back(name);
        });
        pelko::channels::register_commands(registry);
    }

    ~ChannelWorld() override {
        {
            std::lock_guard lock(relay_->mutex);
            relay_->app = nullptr;
        }
        for (const std::string& thread_id : manager->live_thread_ids()) manager->shutdown_thread(thread_id);
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // A home project whose cloud channel is anchored to `storage_project` (none: unbound).
    std::string add_home_project(const std::string& name, const std::optional<std::string>& storage_project) {
        std::optional<std::string> cloud_channel;
        if (storage_project) {
            cloud_channel = scalar("select gen_random_uuid()");
            pool.acquire()->exec(R"(insert into channel_cache (id, space_project_id) values ($1, $2))",
                                 {cloud_channel, storage_project});
        }
        return scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, gen_random_uuid()::text, $3) returning id)",
            {db::param(workspace_id), db::param(name), cloud_channel});
    }

    std::string add_channel(const std::string& home_project, const std::string& type = "channel") {
        return scalar(R"(insert into channels (home_project_id, type) values ($1, $2) returning id)",
                      {db::param(home_project), db::param(type)});
    }

    // The signed-in person's durable id.
    std::string sign_in() {
        return identity::get_or_create_identity(pool, "Ada", "ada@example.com").durable_id();
    }

    std::string new_id() { return scalar("select gen_random_uuid()"); }

    ipc::Answer call(const std::string& command, const Json& args) {
        return test::run_command(app, registry, command, args);
    }

    // A post through the command; fails the test when it fails.
    Json post(const std::string& content, const std::optional<std::string>& reply_to = std::nullopt,
              const std::optional<std::string>& in_channel = std::nullopt) {
        Json args = {
            {"channelId", in_channel.value_or(channel_id)}, {"content", content}, {"clientMsgId", new_id()}};
        if (reply_to) args["replyTo"] = *reply_to;
        const ipc::Answer answer = call("channels_post_message", args);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    std::size_t count_events(const std::string& name) {
        std::lock_guard lock(events_mutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
    }

    // The runtime tells the front end through the application, as the setup hook wires it.
    agent::ShellCallbacks shell_callbacks() {
        agent::ShellCallbacks callbacks;
        callbacks.emit = [](const agent::AgentEventEnvelope&) {};
        callbacks.channels_changed = [relay = relay_] {
            std::lock_guard lock(relay->mutex);
            if (relay->app) pelko::channels::emit_channels_changed(*relay->app);
        };
        callbacks.file_removed = [](const watcher::FileChangedEvent&) {};
        callbacks.file_changed = [](const watcher::FileChangedEvent&) {};
        callbacks.notify = [](const std::string&, const std::string&) {};
        return callbacks;
    }

    fs::path storage_root() const { return workspace_root / "shared"; }
    fs::path transcript(const std::string& channel) const {
        return storage_root() / "channels" / channel / "transcript.md";
    }

    db::Pool pool = db::connect(test::fresh_database_url("channels"));
    fs::path workspace_root = test::temp_dir("chan") / "ws";
    std::string workspace_id;
    std::string storage_id;
    std::string home_id;
    std::string channel_id;
    App app;
    // A pump may end after the test: it then tells no one.
    struct Relay {
        explicit Relay(App* to) : app(to) {}
        std::mutex mutex;
        App* app;
    };
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>(&app);
    std::shared_ptr<agent::AgentManager> manager;
    ipc::Registry registry;
    std::mutex events_mutex;
    std::vector<std::string> events;
};

}  // namespace pelko::test::channels
