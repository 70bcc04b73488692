#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "home/commands.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

// A signed-in machine (HOME in a temporary folder) with one workspace, its author, a managed
// storage project "Shared" with its repository, the fake cloud, and the home commands
// registered on an application of their own.
class HomeWorld : public ::testing::Test {
protected:
    CloudWorld world;
    db::Pool pool = db::connect(fresh_database_url("home"));
    std::filesystem::path base = temp_dir("home");
    static constexpr const char* ORG = "org_home";
    workspace::Organization organization = workspace::ensure_organization(pool, ORG, "Home");
    workspace::Workspace workspace = workspace::get_workspace(
        pool,
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization.id), db::param(base.string())}));
    identity::User author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    workspace::Project storage = workspace::ensure_project(pool, workspace.id, "Shared", "shared");
    std::filesystem::path root = workspace::project_root(workspace, storage);
    App app;
    ipc::Registry registry;

    HomeWorld() {
        world.sign_in(fresh_token("home", std::string(ORG)), std::string(ORG));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        home::register_commands(registry);
    }

    FakeCloud& cloud() { return world.cloud; }

    // POST "/channels/project" answers a channel for any uid, the same one for the same uid,
    // anchored to the storage project.
    void answer_every_project_channel() {
        auto channels = std::make_shared<std::map<std::string, std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        const std::string space = storage.id;
        cloud().http().on("POST", "/channels/project",
                          [channels, mutex, space](const RecordedRequest& request) {
                              const nlohmann::json body = nlohmann::json::parse(request.body);
                              const std::string uid = body["projectUid"];
                              std::lock_guard lock(*mutex);
                              auto [entry, added] = channels->try_emplace(uid, uuid::random_v4());
                              const nlohmann::json channel = {{"id", entry->second},
                                                              {"projectUid", uid},
                                                              {"title", body["name"]},
                                                              {"spaceProjectId", space},
                                                              {"visibility", body["visibility"]},
                                                              {"seq", 0},
                                                              {"unread", 0}};
                              return FakeResponse::json(200, channel.dump());
                          });
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    db::Result query(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params);
    }

    // A home project whose channel is cached and anchored to the storage project; unbound with
    // `bound` false. Answers the home project's id.
    std::string home(const std::string& name, bool bound = true, const std::string& uid = "") {
        std::optional<std::string> channel;
        if (bound) channel = cache_channel(storage.id);
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) "
            "returning id",
            {db::param(workspace.id), db::param(name), db::param(uid.empty() ? uuid::random_v4() : uid),
             channel});
    }
    std::string cache_channel(const std::optional<std::string>& space) {
        const std::string channel = uuid::random_v4();
        pool.acquire()->exec("insert into channel_cache (id, space_project_id, org_id) values ($1, $2, $3)",
                             {db::param(channel), space, db::param(ORG)});
        return channel;
    }
    std::string channel_of(const std::string& home_project_id) {
        return scalar("select channel_id from home_projects where id = $1", {db::param(home_project_id)});
    }

    // A file of the storage project, committed and indexed by the write path.
    void put(const std::string& rel_path, const std::string& text = "text\n") {
        write_file(root / rel_path, text);
        watcher::process_change(pool, workspace, author, storage.slug + "/" + rel_path);
    }
    bool exists(const std::string& rel_path) { return std::filesystem::exists(root / rel_path); }
    std::string tracked() {
        auto [status, out] = run_git({"-C", root.string(), "ls-files"});
        EXPECT_EQ(status, 0);
        return out;
    }

    // A ref stored directly, as another machine's sync would leave it.
    std::string ref(const std::string& home_project_id, const std::string& rel_path, const std::string& kind,
                    const std::optional<std::string>& project = std::nullopt) {
        return scalar(
            "insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, $3, "
            "$4) "
            "returning id",
            {db::param(home_project_id), db::param(project.value_or(storage.id)), db::param(rel_path),
             db::param(kind)});
    }
    // "rel_path kind" of every ref of the home project, by path.
    std::vector<std::string> refs(const std::string& home_project_id) {
        db::Result rows = query(
            "select rel_path || ' ' || kind from project_contexts where home_project_id = $1 order by "
            "rel_path",
            {db::param(home_project_id)});
        std::vector<std::string> found;
        for (int row = 0; row < rows.rows(); ++row) found.push_back(rows.text(row, 0));
        return found;
    }

    // Runs one registered command the way the dispatcher's worker does.
    ipc::Answer call(const std::string& name, nlohmann::json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        if (entry == nullptr) return ipc::Answer::failure("unregistered");
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }
    // The answer's value, or "error: <message>".
    std::string outcome(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }
    // The answer's value of a command that must succeed (keys sorted; call() keeps their order).
    nlohmann::json value(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return nlohmann::json(answer.value);
    }
};

}  // namespace pelko::test
