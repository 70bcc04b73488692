/*
 * Gives the My Space tests a database with one organisation, workspace and home project, and runs
 * commands against it inside the test process. SetUp creates the rows in the order their ids
 * depend on each other, then `call` looks a command up in the registry and runs its handler on the
 * shared App. `ok` and `fails` build on `call` and also check the outcome.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "home/myspace_commands.hpp"
#include "support/pg.hpp"
#include "util/zoned.hpp"

namespace pelko::test {

// An organisation with one workspace and one home project in a fresh database, the My Space
// commands registered as the dispatcher runs them, and the machine's zone set to `zone()`.
class MySpaceWorld : public ::testing::Test {
protected:
    // Read in SetUp and not in a constructor, so a derived fixture's override takes effect.
    virtual std::string zone() const { return "Europe/Madrid"; }

    void SetUp() override {
        zoned::set_local_zone(zone());
        pool = db::connect(fresh_database_url("myspace"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        myspace::register_commands(registry);
        base = temp_dir("ms");
        org_id = sql("insert into organizations (workos_org_id, name) values ('org_1', 'O') returning id");
        workspace_id =
            sql("insert into workspaces (name, root_path, organization_id) values ('W', $1, $2) returning id",
                {db::param(base.string()), db::param(org_id)});
        home_project_id = add_home_project(workspace_id, "Plan");
    }

    // The uid is a random UUID without its hyphens, so several projects can be added in one test
    // without a clash.
    std::string add_home_project(const std::string& workspace, const std::string& name) {
        return sql(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, $2, "
            "replace(gen_random_uuid()::text, '-', '')) returning id",
            {db::param(workspace), db::param(name)});
    }

    // The zone is set outside the fixture object, so a derived TearDown has to call this one or
    // the zone stays for later tests.
    void TearDown() override { zoned::set_local_zone(std::nullopt); }

    // The first value of the statement's first row ("" without one).
    std::string sql(const std::string& statement, const std::vector<db::Param>& params = {}) {
        // A NULL also comes back as "", so an insert whose id is needed must end in "returning
        // id".
        db::Result result = pool.acquire()->exec(statement, params);
        return result.rows() > 0 && result.columns() > 0 ? result.get(0, 0).value_or("") : "";
    }

    // The callback writes to a local variable by reference, so the handler has to answer before
    // run_handler returns.
    ipc::Answer call(const std::string& name, nlohmann::json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    // A failed command is reported, but its value is still returned and the test goes on.
    nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return answer.value;
    }

    // A string comes back without JSON quotes, so it can be compared with a message directly;
    // other values are dumped.
    std::string fails(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << " answered " << answer.value;
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    // The AppState is built from this pool too, so rows a test inserts are the ones the commands
    // see.
    db::Pool pool;
    App app;
    ipc::Registry registry;
    std::filesystem::path base;
    std::string org_id;
    std::string workspace_id;
    std::string home_project_id;
};

}  // namespace pelko::test
