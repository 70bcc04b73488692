/*
 * Gives tests a signed-in fake cloud, a fresh database and a workspace with its personal project,
 * and a log that records application events in order. The fixture's members are initialised in
 * declaration order, and later ones use the pool, folder and rows made by earlier ones, so the
 * declarations must not be reordered. The log can be written from several threads and is read
 * through copies.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

// A machine signed in to the organisation "org_spaces" with its workspace folder, the
// workspace's personal project and an author, against the fake cloud and the git host it
// serves each Space's repository from.
class SpacesWorld : public ::testing::Test {
protected:
    // Used for both the organisation row and the sign-in; the two must agree for the workspace to
    // count as belonging to the signed-in organisation.
    static constexpr const char* ORG = "org_spaces";

    CloudWorld world;
    db::Pool pool = db::connect(fresh_database_url("spaces"));
    std::filesystem::path base = temp_dir("spaces");
    workspace::Organization organization = workspace::ensure_organization(pool, ORG, "Spaces");
    workspace::Workspace workspace = workspace::get_workspace(
        pool,
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization.id), db::param(base.string())}));
    workspace::Project personal = workspace::ensure_project(pool, workspace.id, "Personal", "personal");
    identity::User author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");

    // Runs after the members above and before those of a derived fixture, so an App declared there
    // is built with the session in place.
    SpacesWorld() { world.sign_in(fresh_token("spaces", std::string(ORG)), std::string(ORG)); }

    FakeCloud& cloud() { return world.cloud; }

    // Returns the first column of the first row, with SQL NULL as "<null>". Use it with queries
    // that yield a row.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    static nlohmann::json space(const std::string& id, const std::string& name, const std::string& kind,
                                const std::optional<std::string>& team_id = std::nullopt) {
        nlohmann::json record = {{"project_id", id}, {"kind", kind}, {"name", name}};
        // Without a team the key is absent, not null.
        if (team_id) record["team_id"] = *team_id;
        return record;
    }

    // Puts the files into the Space's repository on the git host as one commit on master.
    void seed_remote(const std::string& id, const std::map<std::string, std::string>& files) {
        const std::filesystem::path bare = cloud().git().repo_path(id);
        // An existing repository is kept. The commit below has no parent, so pushing it onto a
        // master that already has commits is rejected and fails the test.
        if (!std::filesystem::exists(bare)) cloud().git().create_repo(id);
        const std::filesystem::path work = temp_dir("seed");
        run_git({"init", "--quiet", "--initial-branch=master", work.string()});
        for (const auto& [path, content] : files) write_file(work / path, content);
        run_git({"-C", work.string(), "add", "-A"});
        // Passes the author on the command line, so the commit does not depend on the machine's
        // git configuration.
        run_git({"-C", work.string(), "-c", "user.name=Seed", "-c", "user.email=seed@example.test", "commit",
                 "--quiet", "-m", "seed"});
        // The one exit code checked: if an earlier step made no commit, there is no master to push
        // and it fails here.
        ASSERT_EQ(run_git({"-C", work.string(), "push", "--quiet", bare.string(), "master"}).first, 0);
    }
};

// The events of an application handle, in order of emission, as "event" or "event {payload}".
class AppEventLog {
public:
    // The listener holds `this`, so the log must stay at one address and the App must outlive it.
    explicit AppEventLog(App& app) : app_(app) {
        id_ = app_.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            add(payload.is_null() ? event : event + " " + payload.dump());
        });
    }
    ~AppEventLog() { app_.unlisten(id_); }
    AppEventLog(const AppEventLog&) = delete;
    AppEventLog& operator=(const AppEventLog&) = delete;

    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Hands out a copy so that callers can iterate while other threads go on adding.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        for (const std::string& seen : lines_) {
            if (seen == line) return true;
        }
        return false;
    }

private:
    App& app_;
    int id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string new_id() { return uuid::random_v4(); }

}  // namespace pelko::test
