/*
 * Runs the workspace commands through their registered handlers and checks the JSON answers
 * together with what is left in the database and on disk. SetUp connects a pool to a fresh
 * database, hands it to the App inside AppState, fills the registry and picks a temporary root
 * folder. A test then seeds rows directly through the pool, runs commands by name with call, and
 * compares the answers with the folders under root and with later list commands. Tests that depend
 * on a signed-in session also build a CloudWorld, whose fake HTTP side counts the requests it
 * gets.
 */
#include "workspace/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "index/watcher.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class WorkspaceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("workspace_commands"));
        // The handlers reach the database through this AppState, so it has to be built from the
        // same pool the tests use to seed and inspect rows.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        workspace::register_commands(registry);
        root = test::temp_dir("wsc");
    }

    // Runs one registered command the way the dispatcher's worker does.
    ipc::Answer call(const std::string& name, Json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        // The reply callback writes into the local answer by reference, so call relies on the
        // handler having replied by the time run_handler returns.
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    // Passes the one string as both external id and name, and returns the id of the local row,
    // which is what the commands expect as organizationId.
    std::string make_org(const std::string& workos_org_id) {
        return workspace::ensure_organization(pool, workos_org_id, workos_org_id).id;
    }

    db::Pool pool;
    App app;
    ipc::Registry registry;
    fs::path root;
};

TEST_F(WorkspaceCommands, AllAreRegisteredAsync) {
    for (const char* name : {"create_workspace", "list_workspaces", "list_organizations", "create_project",
                             "list_projects", "list_files", "rescan_workspace_files", "reconcile_spaces"}) {
        const ipc::Registry::Entry* entry = registry.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, ipc::Mode::Async) << name;
    }
    // The loop above catches a missing command; the exact count catches an additional one that was
    // registered without being listed here.
    EXPECT_EQ(registry.entries().size(), 8u);
}

TEST_F(WorkspaceCommands, CreateWorkspaceMakesTheFolderAndListsOldestFirst) {
    std::string org = make_org("org_c");
    // The test creates neither "deep" nor "first", so the command has to make the parent folder as
    // well.
    fs::path first_root = root / "deep" / "first";
    ipc::Answer first =
        call("create_workspace", {{"organizationId", org}, {"name", "First"}, {"rootPath", first_root}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_TRUE(fs::is_directory(first_root));
    // Comparing the keys as a list pins their order too: organization_id comes before name, which
    // an alphabetically sorted object would not give.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "organization_id", "name", "root_path"}));
    EXPECT_EQ(first.value["organization_id"], org);
    EXPECT_EQ(first.value["root_path"], first_root.string());

    ipc::Answer second = call("create_workspace",
                              {{"organizationId", org}, {"name", "Second"}, {"rootPath", root / "second"}});
    ASSERT_TRUE(second.ok) << second.value;
    ipc::Answer listed = call("list_workspaces", {{"organizationId", org}});
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["name"], "First");
    EXPECT_EQ(listed.value[1]["name"], "Second");
    // An organization without workspaces gets an empty array rather than an error, and does not
    // see the two made above.
    EXPECT_EQ(call("list_workspaces", {{"organizationId", make_org("org_other")}}).value, Json::array());
}

TEST_F(WorkspaceCommands, CreateWorkspaceFailuresWriteNoRow) {
    std::string org = make_org("org_f");
    fs::path taken = root / "taken";
    ASSERT_TRUE(call("create_workspace", {{"organizationId", org}, {"name", "A"}, {"rootPath", taken}}).ok);
    // With the folder gone, finding it again after the refused call shows that the command makes
    // the folder before the duplicate is rejected, and does not remove it afterwards.
    fs::remove_all(taken);
    ipc::Answer duplicate =
        call("create_workspace", {{"organizationId", org}, {"name", "B"}, {"rootPath", taken}});
    EXPECT_FALSE(duplicate.ok);
    EXPECT_TRUE(fs::is_directory(taken));

    // This id is well formed but matches no organization, so the failure differs from the
    // malformed id further down.
    ipc::Answer no_org = call("create_workspace", {{"organizationId", "00000000-0000-0000-0000-0000000000aa"},
                                                   {"name", "C"},
                                                   {"rootPath", root / "c"}});
    EXPECT_FALSE(no_org.ok);

    ipc::Answer relative =
        call("create_workspace", {{"organizationId", org}, {"name", "D"}, {"rootPath", "relative/d"}});
    EXPECT_FALSE(relative.ok);
    EXPECT_EQ(relative.value, "root path must be absolute: \"relative/d\"");
    // A relative path would resolve against the working directory of the test process, so that is
    // where a stray folder would appear.
    EXPECT_FALSE(fs::exists("relative"));

    ipc::Answer bad_id = call("list_workspaces", {{"organizationId", "not-a-uuid"}});
    EXPECT_FALSE(bad_id.ok);
    // rfind with position 0 can only match at the start, so this is a prefix test; the wording
    // after the prefix is left open.
    EXPECT_EQ(bad_id.value.get<std::string>().rfind(
                  "invalid args `organizationId` for command `list_workspaces`", 0),
              0u)
        << bad_id.value;
    // Only "A" is left for this organization: the refused "B" and "D" added no row.
    EXPECT_EQ(call("list_workspaces", {{"organizationId", org}}).value.size(), 1u);
}

TEST_F(WorkspaceCommands, CreateProjectMakesARepositoryAndRefusesADuplicateSlug) {
    std::string org = make_org("org_p");
    ipc::Answer ws =
        call("create_workspace", {{"organizationId", org}, {"name", "W"}, {"rootPath", root / "w"}});
    ASSERT_TRUE(ws.ok);
    std::string ws_id = ws.value["id"];

    ipc::Answer project =
        call("create_project", {{"workspaceId", ws_id}, {"name", "Notes"}, {"slug", "notes"}});
    ASSERT_TRUE(project.ok) << project.value;
    std::string id = project.value["id"];
    // Comparing the dumped text fixes key order and explicit nulls as well as values. root_path is
    // null for this managed project, whose folder is found below as workspace root plus slug.
    EXPECT_EQ(project.value.dump(),
              R"({"id":")" + id + R"(","workspace_id":")" + ws_id +
                  R"(","name":"Notes","slug":"notes","mode":"managed","root_path":null,"space_kind":null})");
    EXPECT_TRUE(fs::is_directory(root / "w" / "notes" / ".git"));

    ipc::Answer duplicate =
        call("create_project", {{"workspaceId", ws_id}, {"name", "Other"}, {"slug", "notes"}});
    EXPECT_FALSE(duplicate.ok);
    // Unlike the command, ensure_project accepts a slug already in use: it keeps the row and its
    // id and replaces the name, so the list below shows "Renamed" and still one entry.
    workspace::Project renamed = workspace::ensure_project(pool, ws_id, "Renamed", "notes");
    EXPECT_EQ(renamed.id, project.value["id"]);

    ipc::Answer listed = call("list_projects", {{"workspaceId", ws_id}});
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["name"], "Renamed");
}

TEST_F(WorkspaceCommands, CreateProjectRefusesSlugsAndNamesThatAreNotOneName) {
    std::string org = make_org("org_n");
    std::string ws_id =
        call("create_workspace", {{"organizationId", org}, {"name", "W"}, {"rootPath", root / "n"}})
            .value["id"];
    // The slugs are ones that would leave the project's own folder level, nest below it or collide
    // with ".git"; the C++ literal "a\\b" holds a single backslash. The last row pairs a good slug
    // with a bad name, so the name is checked too.
    const struct {
        const char* name;
        const char* slug;
    } cases[] = {{"Ok", ".."},   {"Ok", "../escape"}, {"Ok", "a/b"},
                 {"Ok", ".git"}, {"Ok", "a\\b"},      {"x/y", "fine"}};
    for (const auto& c : cases) {
        ipc::Answer answer =
            call("create_project", {{"workspaceId", ws_id}, {"name", c.name}, {"slug", c.slug}});
        EXPECT_FALSE(answer.ok) << c.slug;
    }
    // An empty workspace folder shows that each refusal came before any project folder was made.
    // From root/n, "../escape" would have landed at root/escape.
    EXPECT_TRUE(fs::is_empty(root / "n"));
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_EQ(call("list_projects", {{"workspaceId", ws_id}}).value, Json::array());

    ipc::Answer unknown =
        call("create_project",
             {{"workspaceId", "00000000-0000-0000-0000-0000000000bb"}, {"name", "X"}, {"slug", "x"}});
    EXPECT_FALSE(unknown.ok);
}

TEST_F(WorkspaceCommands, ListOrganizationsMirrorsTheSessionOrganizationOnce) {
    test::CloudWorld world;
    // Before sign_in the command succeeds with an empty list instead of failing.
    EXPECT_EQ(call("list_organizations", Json::object()).value, Json::array());

    world.sign_in(test::fresh_token("a", "org_live"), "org_live");
    world.cloud.set_org_name("Acme");
    ipc::Answer first = call("list_organizations", Json::object());
    ASSERT_TRUE(first.ok) << first.value;
    ASSERT_EQ(first.value.size(), 1u);
    EXPECT_EQ(first.value[0]["workos_org_id"], "org_live");
    EXPECT_EQ(first.value[0]["name"], "Acme");
    std::size_t asked = world.cloud.http().count("GET", "/me/organization");
    EXPECT_EQ(asked, 1u);

    // The new name must not show up: the second answer equals the first and the request count
    // stays at 1, so a known organization is answered without asking the cloud again.
    world.cloud.set_org_name("Renamed");
    ipc::Answer second = call("list_organizations", Json::object());
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(world.cloud.http().count("GET", "/me/organization"), asked);
}

TEST_F(WorkspaceCommands, ListOrganizationsNamesAnUnreachableOrganizationAfterItsId) {
    test::CloudWorld world;
    world.sign_in(test::fresh_token("a", "org_dark"), "org_dark");
    // A 503 on the name lookup must not fail the command; the organization is still listed, with
    // its id standing in for the name.
    world.cloud.http().on("GET", "/me/organization", test::FakeResponse::json(503, "down"));
    ipc::Answer answer = call("list_organizations", Json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value.size(), 1u);
    EXPECT_EQ(answer.value[0]["name"], "org_dark");
}

TEST_F(WorkspaceCommands, ListFilesAnswersTheProjectRowsInPathOrder) {
    std::string org = make_org("org_lf");
    std::string ws_id =
        call("create_workspace", {{"organizationId", org}, {"name", "W"}, {"rootPath", root / "lf"}})
            .value["id"];
    workspace::Project project = workspace::ensure_project(pool, ws_id, "P", "p");
    std::string commit(40, 'a');
    // "b.md" goes in first and is expected second, so the answer is ordered by path and not by
    // insertion. Neither file is written to disk, as the command answers from the rows.
    watcher::upsert_file(pool, project.id, "b.md", std::string(64, '1'), commit);
    watcher::upsert_local_only(pool, project.id, "a/secret.env", "local:12:34", "secret");

    ipc::Answer answer = call("list_files", {{"projectId", project.id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value.size(), 2u);
    // A local-only row keeps the given marker as content_hash and has no commit. The reason
    // "secret" is stored with it but is not part of the answer.
    EXPECT_EQ(
        answer.value[0].dump(),
        R"({"project_id":")" + project.id +
            R"(","rel_path":"a/secret.env","content_hash":"local:12:34","last_commit":null,"local_only":true,"blob_sha256":null,"blob_uploaded":false})");
    EXPECT_EQ(answer.value[1]["rel_path"], "b.md");
    EXPECT_EQ(call("list_files", {{"projectId", "00000000-0000-0000-0000-0000000000cc"}}).value,
              Json::array());
}

TEST_F(WorkspaceCommands, TwoCreatesOfOneSlugWriteOneRow) {
    std::string org = make_org("org_race");
    std::string ws_id =
        call("create_workspace", {{"organizationId", org}, {"name", "W"}, {"rootPath", root / "race"}})
            .value["id"];
    const ipc::Registry::Entry* entry = registry.find("create_project");
    // Sized before any thread starts, so the elements never move, and each thread writes only its
    // own slot without a lock.
    std::vector<ipc::Answer> answers(4);
    std::vector<std::thread> threads;
    for (ipc::Answer& answer : answers) {
        // target is a per-thread copy of the slot's address. The other captures are references to
        // objects that outlive the threads, because all are joined within this test.
        threads.emplace_back([&, target = &answer] {
            ipc::Invocation invocation{"create_project",
                                       Json{{"workspaceId", ws_id}, {"name", "Same"}, {"slug", "same"}},
                                       [target](ipc::Answer a) { *target = std::move(a); },
                                       {}};
            ipc::run_handler(app, entry->handler, invocation);
        });
    }
    for (std::thread& thread : threads) thread.join();
    int succeeded = 0;
    for (const ipc::Answer& answer : answers) succeeded += answer.ok ? 1 : 0;
    // Of the four simultaneous calls, one wins and three are refused; which one wins is not fixed.
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(call("list_projects", {{"workspaceId", ws_id}}).value.size(), 1u);
}

TEST_F(WorkspaceCommands, ActiveWorkspaceFollowsTheSessionOrganization) {
    test::CloudWorld world;
    // Turns the exception into text so each stage can be compared by message; "no error" makes an
    // unexpected success show up as a mismatch.
    auto message_of = [this] {
        try {
            workspace::active_workspace_id(pool);
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of(), "no active organization");

    world.sign_in(test::fresh_token("a", "org_active"), "org_active");
    EXPECT_EQ(message_of(), "no local workspace for the session's organization");

    // The organization row carries the same external id as the session, which is the link that
    // lets the new workspace be found.
    std::string org = make_org("org_active");
    std::string ws_id =
        call("create_workspace", {{"organizationId", org}, {"name", "W"}, {"rootPath", root / "act"}})
            .value["id"];
    EXPECT_EQ(workspace::active_workspace_id(pool), ws_id);
}

}  // namespace
}  // namespace pelko
