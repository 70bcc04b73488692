/*
 * The fixture gives each test its own database, temporary folder and project, runs collection
 * commands through their registered handlers, and reads the outcome back from disk and from git.
 * SetUp works in a fixed order because its steps build on each other: pool, workspace row,
 * project, then root. A test builds its arguments with args, passes them to ok, fails or call, and
 * then looks below root with read, log or tree. A derived fixture that overrides SetUp has to run
 * this one before it uses the project.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collections/commands.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

// A managed project "p" of a fresh workspace, with a local user to author commits on a
// signed-out machine, and the collection commands registered as the dispatcher runs them.
class CollectionWorld : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(fresh_database_url("collections"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        collections::register_commands(registry);
        base = temp_dir("coll");
        // The row is inserted by plain SQL with the temporary folder as its root_path; the id it
        // returns is the key for the workspace lookup and the project below.
        workspace_id = db::Lease(pool.acquire())
                           ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                                  {db::param(base.string())})
                           .text(0, 0);
        workspace = workspace::get_workspace(pool, workspace_id);
        project = workspace::ensure_project(pool, workspace_id, "P", "p");
        root = workspace::project_root(workspace, project);
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    }

    // Runs the handler straight on app, with no dispatcher between. The answer is returned as soon
    // as run_handler returns, so a command used here has to answer before that.
    ipc::Answer call(const std::string& name, nlohmann::json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    // A call that must succeed; its value (the key order of records is checked through call()).
    nlohmann::json ok(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        // A failure is recorded without ending the test, since ASSERT macros need a void function;
        // the caller goes on with the error value.
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return nlohmann::json(answer.value);
    }

    // The message of a call that must fail.
    std::string fails(const std::string& name, nlohmann::json args) {
        ipc::Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << " answered " << answer.value;
        // An error that is not a string comes back as its JSON text, so null gives "null".
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const std::string& rel_path) const {
        std::ifstream in(root / rel_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Commit subjects of the project, newest first.
    std::vector<std::string> log() const {
        auto [status, out] = run_git({"-C", root.string(), "log", "--format=%s"});
        std::vector<std::string> subjects;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) subjects.push_back(line);
        return subjects;
    }

    // Every path below the project folder except the repository, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
            if (it->path().filename() == ".git") {
                // Keeps the walk out of the repository; the continue leaves .git itself out of the
                // list. Folders are listed too, so a/b.txt gives both "a" and "a/b.txt".
                it.disable_recursion_pending();
                continue;
            }
            paths.push_back(std::filesystem::relative(it->path(), root).string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Sets projectId last, replacing one given in extra.
    nlohmann::json args(nlohmann::json extra = nlohmann::json::object()) const {
        extra["projectId"] = project.id;
        return extra;
    }

    // Members are destroyed in reverse order, so world outlives the pool and the app.
    CloudWorld world;
    db::Pool pool;
    App app;
    ipc::Registry registry;
    std::filesystem::path base;
    std::string workspace_id;
    workspace::Workspace workspace;
    workspace::Project project;
    std::filesystem::path root;
};

}  // namespace pelko::test
