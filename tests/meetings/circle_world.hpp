/*
 * Builds the fixture the circle tests share: a signed-in fake cloud, a fresh database, an App that
 * holds the pool and the agent manager, and the rows that tie a home project to its storage
 * project. The rows form a chain: the home project names the channel, and the channel's cache row
 * names the storage project, so the constructor inserts them from the far end back. Tests reach
 * the parts through the public fields, and the destructor ends the agent sessions while the pool
 * is still there.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "core/app.hpp"
#include "core/state.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

inline std::string circle_uuid(int n) {
    // Twelve padded digits make 36 characters plus the terminator, which fills the buffer exactly:
    // 900 gives a last group of 000000000900.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A signed-in machine with a room: the home project "Circle" whose cloud channel is anchored in
// the storage project "Shared" (a real folder and repository), a local identity, and the agent
// runtime without an engine, so a turn that would run here fails to start.
struct CircleWorld {
    CloudWorld world;
    App app;
    db::Pool pool = db::connect(fresh_database_url("circles"));
    std::string channel = circle_uuid(900);
    std::string root = circle_uuid(1);
    std::string home_id;
    std::string storage_id;
    std::filesystem::path storage_root;

    explicit CircleWorld(std::optional<agent::Driver> driver = std::nullopt) {
        world.sign_in(fresh_token("circle", "org_circle"), "org_circle");
        app.manage(std::make_shared<AppState>(AppState{pool}));
        agent::ShellCallbacks callbacks;
        callbacks.emit = [](const agent::AgentEventEnvelope&) {};
        callbacks.channels_changed = [] {};
        callbacks.file_removed = [](const watcher::FileChangedEvent&) {};
        callbacks.file_changed = [](const watcher::FileChangedEvent&) {};
        callbacks.notify = [](const std::string&, const std::string&) {};
        auto manager = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(driver), std::nullopt), callbacks);
        // The sinks are built from the manager's own callbacks, so they can only be set once the
        // manager exists.
        manager->set_pump_sinks(agent::make_pump_sinks(pool, manager->callbacks()));
        app.manage(manager);
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");

        const std::filesystem::path base = temp_dir("circle") / "ws";
        std::filesystem::create_directories(base);
        const std::string organization = workspace::ensure_organization(pool, "org_circle", "Org").id;
        const std::string workspace_id = scalar(
            R"(insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id)",
            {db::param(organization), db::param(base.string())});
        storage_id = workspace::ensure_project(pool, workspace_id, "Shared", "shared").id;
        // The folder name repeats the slug given to ensure_project just above; the two must change
        // together.
        storage_root = base / "shared";
        pool.acquire()->exec(
            R"(insert into channel_cache (id, space_project_id, project_uid, visibility, org_id) values ($1, $2, 'uid-c', 'public', 'org_circle'))",
            {db::param(channel), db::param(storage_id)});
        home_id = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Circle', 'uid-c', $2) returning id)",
            {db::param(workspace_id), db::param(channel)});
    }

    // No session outlives the database it reports to.
    ~CircleWorld() {
        auto manager = app.try_state<agent::AgentManager>();
        for (const std::string& thread_id : manager->live_thread_ids()) manager->shutdown_thread(thread_id);
        // Shutdown is only requested above, so this waits until the list of live threads is empty,
        // for at most 60 seconds.
        eventually([&] { return manager->live_thread_ids().empty(); }, std::chrono::seconds(60));
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params) {
        // First column of the first row; an SQL null comes back as the text "<null>".
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
};

}  // namespace pelko::test
