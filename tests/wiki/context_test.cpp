/*
 * Checks how a workspace's personal wiki is opened, against a fresh database, a fake cloud and
 * real git repositories on disk. Cases go in by two doors: open() sends the `ensure_wiki_context`
 * command through the IPC registry, which also needs a user and starts the watcher, while
 * wiki::ensure_context called directly makes the records and folders with no watcher running. The
 * fixture shares the pools, the base folder and the application handle between both doors, so a
 * case can prepare state through one and observe it through the other. Results are then read back
 * from SQL rows, git output, recorded cloud requests and captured standard error.
 */
#include "wiki/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "home/home_projects.hpp"
#include "identity/identity.hpp"
#include "index/reseed.hpp"
#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "wiki/commands.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace context_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// Binds the shared helper to DEADLINE, so that every wait on the watcher in these cases has the
// same limit.
bool eventually(const std::function<bool()>& condition) { return test::eventually(condition, DEADLINE); }
using test::write_file;

// Standard error of the body, while background tasks of earlier cases may add lines of their own.
std::string stderr_of(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    // The captured text may hold foreign lines, so callers search it for a fragment and never
    // compare it whole.
    body();
    return ::testing::internal::GetCapturedStderr();
}

// A signed-in organisation with the fake cloud, a workspace base of its own and an application
// handle that manages the pools and a watcher registry, as the setup hook does.
class WikiContext : public ::testing::Test {
protected:
    // The order matters: the pools come before the state that copies them, and the data home is
    // set before any command can run.
    void SetUp() override {
        std::string url = test::fresh_database_url("wiki_context");
        pool = db::connect(url);
        background = db::connect_background(url);
        // The path is only named here, not created. The malformed-id case takes the absence of
        // this folder as proof that nothing was done.
        base = test::temp_dir("ctx") / "base";
        // With the data home at `base`, a workspace made by an opening lands in `base /
        // organization_id`, which the cases rely on when they build paths.
        data_home = std::make_unique<test::ScopedEnv>("PELKO_DATA_HOME", base.c_str());
        // Detached tasks of an opening keep the handle after a case ends, so it lives as long
        // as the process.
        app = new App();
        // State is looked up by its type, as watching() does with the registry, so the two pools
        // are wrapped in different types to stay distinguishable.
        app->manage(std::make_shared<AppState>(AppState{pool}));
        app->manage(std::make_shared<BgPool>(BgPool{background}));
        app->manage(std::make_shared<watcher::WatcherRegistry>());
        wiki::register_commands(registry);

        // The row carries the same `org_ctx` as the sign-in below. The id kept here is the local
        // one, which commands take as `organizationId` and which names the workspace folder.
        organization_id = workspace::ensure_organization(pool, "org_ctx", "Ctx").id;
        world.sign_in(test::fresh_token("a", "org_ctx"), "org_ctx");
        // By default the cloud agrees: it echoes the project id it was sent, so the local project
        // counts as the user's own Personal. The id has to come from the body because the project
        // does not exist yet when the route is set.
        world.cloud.http().on("POST", "/spaces/personal/adopt", [this](const test::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            if (adopt_answer) return *adopt_answer;
            Json space = {{"project_id", Json::parse(request.body).at("projectId")},
                          {"name", "Personal"},
                          {"kind", "personal"},
                          {"team_id", nullptr}};
            return test::FakeResponse::json(200, space.dump());
        });
    }

    void TearDown() override {
        // Without their rows, the tasks of the folders' removal find no project; the watchers of
        // this case then watch nothing.
        {
            // The inner scope hands the lease back before pool.close() below.
            db::Lease connection = pool.acquire();
            connection->exec(R"(delete from workspaces)");
        }
        // The overload with an error code does not throw, so a folder that cannot be removed
        // completely does not fail the case.
        std::error_code ignored;
        fs::remove_all(base, ignored);
        // The leaked handle and the detached tasks hold copies of both pools; closing them
        // hands their connections back to the one cluster that every case shares.
        pool.close();
        background.close();
    }

    void answer_adoption(test::FakeResponse response) {
        std::lock_guard lock(mutex);
        adopt_answer = std::move(response);
    }
    // Counts the requests recorded so far; AdoptionOutcomes clears the record for each of its
    // cases to start again from zero.
    std::size_t adoptions() const { return world.cloud.http().count("POST", "/spaces/personal/adopt"); }

    // Runs the command's handler as the IPC layer would and returns its reply. The callback writes
    // into a local variable by reference, so this relies on run_handler having answered by the
    // time it returns.
    ipc::Answer call(Json args) {
        const ipc::Registry::Entry* entry = registry.find("ensure_wiki_context");
        EXPECT_NE(entry, nullptr);
        ipc::Answer answer;
        ipc::Invocation invocation{
            "ensure_wiki_context", std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(*app, entry->handler, invocation);
        return answer;
    }
    ipc::Answer open() { return call({{"organizationId", organization_id}}); }

    // Reads the first column of the first row as an integer, so the query must yield a row, as
    // `select count(*)` does even on an empty table.
    std::int64_t count(const std::string& sql) const {
        db::Lease connection = pool.acquire();
        return connection->exec(sql).int64(0, 0);
    }
    // ASSERT macros need a function returning void, so a missing project is recorded with EXPECT
    // and an empty Project is returned. The caller's own comparisons then fail too, instead of an
    // empty optional being read.
    workspace::Project personal(const std::string& workspace_id) const {
        std::optional<workspace::Project> project = watcher::find_project(pool, workspace_id, "personal");
        EXPECT_TRUE(project.has_value());
        return project.value_or(workspace::Project{});
    }
    bool watching(const std::string& workspace_id) const {
        return app->try_state<watcher::WatcherRegistry>()->contains(workspace_id);
    }
    // Inserts the row directly, with a chosen age, and creates no folder. Cases can thus give a
    // workspace any `created_at`, whatever the order of insertion, and later see from the disk
    // whether it was opened.
    workspace::Workspace add_workspace(const std::string& folder, const std::string& created_at) {
        db::Lease connection = pool.acquire();
        return workspace::workspace_from_row(
            connection->exec(
                R"(insert into workspaces (organization_id, name, root_path, created_at) values ($1, 'W', $2, $3::timestamptz) returning id, organization_id, name, root_path)",
                {db::param(organization_id), db::param((base / folder).string()), db::param(created_at)}),
            0);
    }
    // Gives the opening an author for its commits.
    // WithoutAnyUserTheOpeningFailsAndTheNextOneStartsTheWatcher shows what happens when neither
    // this row nor a signed-in account is there.
    void add_user() { identity::get_or_create_identity(pool, "Ada Tester", "ada@example.com"); }

    test::CloudWorld world;
    db::Pool pool;
    db::Pool background;
    fs::path base;
    // Held by pointer because the override can start only in SetUp, once `base` is known. It lasts
    // until the fixture is destroyed, which is after TearDown.
    std::unique_ptr<test::ScopedEnv> data_home;
    App* app = nullptr;
    ipc::Registry registry;
    std::string organization_id;
    // Guards `adopt_answer`, which the cloud's route handler reads while it serves a request.
    std::mutex mutex;
    std::optional<test::FakeResponse> adopt_answer;
};

// Follows one workspace from nothing: the first opening makes the rows, folder, repository and
// watcher, the second must change none of them, and a file then written by hand must end up
// committed.
TEST_F(WikiContext, FirstOpeningMakesEverythingOnceAndTheWatcherCommitsPersonalFiles) {
    add_user();
    ipc::Answer first = open();
    ASSERT_TRUE(first.ok) << first.value.dump();

    // This lease stays out until the case ends, while personal(), open() and count() borrow others
    // from the same pool.
    db::Lease connection = pool.acquire();
    db::Result ws = connection->exec(R"(select id, name, root_path from workspaces)");
    ASSERT_EQ(ws.rows(), 1);
    std::string workspace_id = ws.text(0, 0);
    EXPECT_EQ(ws.text(0, 1), "Workspace");
    fs::path root = base / organization_id;
    EXPECT_EQ(ws.text(0, 2), root.string());
    EXPECT_TRUE(fs::is_directory(root / "personal" / ".git"));

    workspace::Project project = personal(workspace_id);
    EXPECT_EQ(project.name, "Personal");
    EXPECT_EQ(project.space_kind, "personal");
    // Both sides are compared as dumped text, so the check covers the answer as it is serialized.
    ipc::Value expected = {
        {"workspace_id", workspace_id}, {"project_id", project.id}, {"project_name", "Personal"}};
    EXPECT_EQ(first.value.dump(), expected.dump());

    std::vector<test::RecordedRequest> adopts = world.cloud.http().requests("POST", "/spaces/personal/adopt");
    ASSERT_EQ(adopts.size(), 1u);
    EXPECT_EQ(Json::parse(adopts[0].body), (Json{{"projectId", project.id}, {"name", "Personal"}}));

    std::vector<home::HomeProject> homes = home::list_home_projects(pool, workspace_id);
    ASSERT_EQ(homes.size(), 1u);
    EXPECT_EQ(homes[0].name, "general");
    EXPECT_EQ(homes[0].project_uid.size(), 26u);
    EXPECT_TRUE(watching(workspace_id));

    // A repeated opening finds the records and gives the same answer. The adoption count stays at
    // 1 because the project is already marked `personal`, so the cloud is not asked again.
    ipc::Answer second = open();
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value.dump(), expected.dump());
    EXPECT_EQ(count("select count(*) from workspaces"), 1);
    EXPECT_EQ(count("select count(*) from projects"), 1);
    EXPECT_EQ(count("select count(*) from home_projects"), 1);
    EXPECT_EQ(adoptions(), 1u);

    // Written straight to disk with no command after it, so the commit has to come from the
    // watcher.
    write_file(root / "personal" / "notes" / "hello.md",
               "---\nid: 01J00000000000000000HELLO1\ntitle: Hello\n---\n\nHi.\n");
    // Waits for `last_commit` and not just for a row: a row without a commit would let the git log
    // below be read too early.
    EXPECT_TRUE(eventually([&] {
        std::optional<watcher::IndexedFile> row =
            watcher::get_indexed_file(background, project.id, "notes/hello.md");
        return row && row->last_commit;
    }));
    auto [status, log] = test::run_git({"-C", (root / "personal").string(), "log", "--format=%s"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("pelko: update notes/hello.md"), std::string::npos) << log;
}

TEST_F(WikiContext, ConcurrentFirstOpeningsEndWithOneOfEachRow) {
    add_user();
    std::vector<std::thread> threads;
    // Sized before the threads start, so the element each thread refers to never moves. The
    // answers are read only after all threads have joined.
    std::vector<ipc::Answer> answers(4);
    for (ipc::Answer& answer : answers) threads.emplace_back([&] { answer = open(); });
    for (std::thread& thread : threads) thread.join();
    for (const ipc::Answer& answer : answers) {
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        // Success alone would not be enough: a caller that was given the ids of a row that lost
        // the race would differ from the first answer here.
        EXPECT_EQ(answer.value, answers[0].value);
    }
    EXPECT_EQ(count("select count(*) from workspaces"), 1);
    EXPECT_EQ(count("select count(*) from projects"), 1);
    EXPECT_EQ(count("select count(*) from home_projects"), 1);
}

// The local row says Ada Tester, while the signed-in account is `user_1`. The opening must add the
// account's row and make it the current user, and the commit must carry the account's name and
// address, not the local ones.
TEST_F(WikiContext, AnAccountSignedInWithoutItsRowIsMirroredAndWatched) {
    // Signed in moments ago: only a local-only row stands in the table.
    add_user();
    ipc::Answer first = open();
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_TRUE(watching(first.value["workspace_id"]));
    EXPECT_EQ(count("select count(*) from users where workos_user_id = 'user_1'"), 1);
    std::optional<identity::User> author = identity::current_user(pool);
    ASSERT_TRUE(author.has_value());
    EXPECT_EQ(author->workos_user_id, "user_1");

    fs::path root = base / organization_id / "personal";
    write_file(root / "first.md", "---\nid: 01J00000000000000000FIRST1\ntitle: First\n---\n\nOne.\n");
    workspace::Project project = personal(first.value["workspace_id"]);
    EXPECT_TRUE(eventually([&] {
        std::optional<watcher::IndexedFile> row =
            watcher::get_indexed_file(background, project.id, "first.md");
        return row && row->last_commit;
    }));
    auto [status, log] = test::run_git({"-C", root.string(), "log", "--format=%an <%ae>"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Ada <user_1@example.test>"), std::string::npos) << log;
}

// The failed opening must leave no workspace row behind. The second one runs while still signed
// out, which shows that a local user is enough to author changes.
TEST_F(WikiContext, WithoutAnyUserTheOpeningFailsAndTheNextOneStartsTheWatcher) {
    world.sign_out();
    ipc::Answer first = open();
    ASSERT_FALSE(first.ok);
    EXPECT_EQ(first.value,
              "cannot open the workspace: there is no user to author its changes (sign in first)");
    EXPECT_EQ(count("select count(*) from workspaces"), 0);

    add_user();
    ipc::Answer second = open();
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_TRUE(watching(second.value["workspace_id"]));
}

// The project's row still exists here, so the opening does not make its folder again and the
// watcher has nothing to start on. The caller still gets the full answer, and only the log tells
// of the failure.
TEST_F(WikiContext, AMissingWorkspaceFolderIsAWarningAndTheOpeningStillAnswers) {
    // The records of an earlier opening, whose watcher is not running in this process.
    wiki::WikiContext first = wiki::ensure_context(pool, organization_id);
    fs::remove_all(base / organization_id);
    add_user();

    ipc::Answer second;
    std::string log = stderr_of([&] { second = open(); });
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value.dump(), first.to_json().dump());
    EXPECT_NE(log.find("warning: workspace watcher not started: "), std::string::npos) << log;
    EXPECT_FALSE(watching(first.workspace_id));
}

// Differs from the case above in that the project's row is gone as well. The project is then
// created anew, with a new id, and that brings back the folder and its repository, so the watcher
// can start. The workspace keeps its id.
TEST_F(WikiContext, AMissingPersonalProjectIsRemadeWithTheWorkspaceFolder) {
    wiki::WikiContext records = wiki::ensure_context(pool, organization_id);
    ipc::Value first = records.to_json();
    fs::remove_all(base / organization_id);
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from projects)");
    }
    add_user();

    ipc::Answer second = open();
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value["workspace_id"], first["workspace_id"]);
    EXPECT_NE(second.value["project_id"], first["project_id"]);
    EXPECT_TRUE(fs::is_directory(base / organization_id / "personal" / ".git"));
    EXPECT_TRUE(watching(second.value["workspace_id"]));
}

TEST_F(WikiContext, MalformedOrganizationIdFailsBeforeAnyWork) {
    // Three ways to be wrong: the argument is absent, is text that is no UUID, or is not text at
    // all.
    for (Json args : {Json::object(), Json{{"organizationId", "not-a-uuid"}}, Json{{"organizationId", 7}}}) {
        ipc::Answer answer = call(args);
        EXPECT_FALSE(answer.ok) << args.dump();
        std::string message = answer.value.get<std::string>();
        // A search limited to position 0 makes this a prefix check; the rest of the message
        // differs with the kind of mistake.
        EXPECT_EQ(message.rfind("invalid args `organizationId` for command `ensure_wiki_context`: ", 0), 0u)
            << message;
    }
    EXPECT_EQ(count("select count(*) from workspaces"), 0);
    // Neither rows nor folders may appear, so the arguments have to be checked before the context
    // is built.
    EXPECT_FALSE(fs::exists(base));
}

// The newer workspace is inserted first, so a choice by insertion order would pick the wrong one;
// `created_at` decides. The one passed over gets neither a folder nor a home project.
TEST_F(WikiContext, TheOlderOfTwoWorkspacesIsOpened) {
    workspace::Workspace newer = add_workspace("newer", "2026-03-01 00:00:00+00");
    workspace::Workspace older = add_workspace("older", "2026-01-01 00:00:00+00");
    wiki::WikiContext context = wiki::ensure_context(pool, organization_id);
    EXPECT_EQ(context.workspace_id, older.id);
    EXPECT_TRUE(fs::is_directory(base / "older" / "personal" / ".git"));
    EXPECT_FALSE(fs::exists(base / "newer"));
    EXPECT_TRUE(home::list_home_projects(pool, newer.id).empty());
}

// The first opening of an empty workspace adds `general`, but a workspace that already has a home
// project, whatever its name, is left as it is.
TEST_F(WikiContext, HomeProjectsNamedOtherwiseGetNoGeneral) {
    workspace::Workspace workspace = add_workspace("own", "2026-01-01 00:00:00+00");
    {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'Launch', 'uid-launch'))",
            {db::param(workspace.id)});
    }
    wiki::ensure_context(pool, organization_id);
    std::vector<home::HomeProject> homes = home::list_home_projects(pool, workspace.id);
    ASSERT_EQ(homes.size(), 1u);
    EXPECT_EQ(homes[0].name, "Launch");
}

// What the cloud answers to the adoption, and what the opening then does with the project.
struct AdoptionCase {
    const char* name;
    // Both functions take the project id as an argument because each case gets a new project,
    // whose id is unknown when the table is written.
    std::function<test::FakeResponse(const std::string& project_id)> answer;
    bool adopted;
    // Called only when `adopted` is false, so it may be null for an adopted case and must be set
    // for the others.
    std::function<std::string(const std::string& project_id)> warning;
};

// Leaves out `team_id`, unlike the fixture's default answer; the first case below shows that
// adoption works without it.
std::string space_of(const std::string& project_id) {
    return Json{{"project_id", project_id}, {"name", "Personal"}, {"kind", "personal"}}.dump();
}

// Whatever the cloud says, the opening itself succeeds and the project is called Personal. The
// cases differ only in whether the project gets marked, what is logged and whether the next
// opening asks again.
TEST_F(WikiContext, AdoptionOutcomes) {
    const std::string other = "0190aaaa-0000-7000-8000-000000000001";
    std::vector<AdoptionCase> cases = {
        {"the project itself",
         [](const std::string& id) { return test::FakeResponse::json(200, space_of(id)); }, true, nullptr},
        {"another project",
         [&](const std::string&) { return test::FakeResponse::json(200, space_of(other)); }, false,
         [&](const std::string& id) {
             return "warning: local wiki " + id + " is not the user's Personal " + other +
                    " \u2014 reset this machine to adopt the shared state\n";
         }},
        {"the project's id in upper case",
         [](const std::string& id) {
             // Ids are compared by exact text, so the same id in capitals counts as another
             // project. The expected warning stops before the cloud's id, which differs from run
             // to run.
             std::string upper = id;
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values other than EOF.
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return test::FakeResponse::json(200, space_of(upper));
         },
         false,
         [](const std::string& id) { return "warning: local wiki " + id + " is not the user's Personal "; }},
        {"a refusal", [](const std::string&) { return test::FakeResponse::json(500, "down"); }, false,
         [](const std::string&) {
             return std::string(
                 "warning: adopt Personal space failed: cloud /spaces/personal/adopt returned 500 "
                 "Internal Server Error: down\n");
         }},
        {"a Space without its project id",
         [](const std::string&) {
             // The status is a success but the body cannot be read as a Space, which must count as
             // a failed adoption and not as agreement.
             return test::FakeResponse::json(200, R"({"name":"Personal","kind":"personal"})");
         },
         false,
         [](const std::string&) {
             return std::string("warning: adopt Personal space failed: error decoding response body");
         }},
    };
    for (const AdoptionCase& adoption : cases) {
        SCOPED_TRACE(adoption.name);
        {
            // All cases share one fixture. With the workspace gone, the next opening has to create
            // a new project that carries no mark from the case before.
            db::Lease connection = pool.acquire();
            connection->exec(R"(delete from workspaces)");
        }
        world.cloud.http().clear_requests();
        // The project id is known only once the project exists; the route reads it from the body.
        world.cloud.http().on("POST", "/spaces/personal/adopt", [&](const test::RecordedRequest& request) {
            return adoption.answer(Json::parse(request.body).at("projectId"));
        });

        wiki::WikiContext context;
        std::string log = stderr_of([&] { context = wiki::ensure_context(pool, organization_id); });
        EXPECT_EQ(context.project_name, "Personal");
        workspace::Project project = personal(context.workspace_id);
        if (adoption.adopted) {
            EXPECT_EQ(project.space_kind, "personal");
        } else {
            EXPECT_EQ(project.space_kind, std::nullopt);
            EXPECT_NE(log.find(adoption.warning(project.id)), std::string::npos) << log;
        }
        // The opening above has asked once. This one adds a request only if the project is still
        // unmarked: 1 + 0 when adopted, 1 + 1 otherwise.
        wiki::ensure_context(pool, organization_id);
        // Until the cloud agrees, every opening asks again.
        EXPECT_EQ(adoptions(), adoption.adopted ? 1u : 2u);
    }
}

// Only the `personal` mark spares the cloud a request, so a project marked `team` is offered for
// adoption once. When the cloud agrees, the kind is replaced and the team id becomes null, so that
// no personal project keeps pointing at a team.
TEST_F(WikiContext, AdoptionOfATeamMarkedProjectClearsItsTeam) {
    workspace::Workspace workspace = add_workspace("teamed", "2026-01-01 00:00:00+00");
    // Made beforehand under the slug `personal`, so the opening finds this project and does not
    // create its own.
    workspace::Project project = workspace::ensure_project(pool, workspace.id, "Personal", "personal");
    workspace::set_project_space(pool, project.id, "team",
                                 std::string("0190bbbb-0000-7000-8000-000000000002"));

    wiki::ensure_context(pool, organization_id);
    db::Lease connection = pool.acquire();
    db::Result row = connection->exec(R"(select space_kind, team_id from projects where id = $1)",
                                      {db::param(project.id)});
    EXPECT_EQ(row.get(0, 0), "personal");
    EXPECT_EQ(row.get(0, 1), std::nullopt);
    EXPECT_EQ(adoptions(), 1u);
}

// Compares three projects: Alpha has a commit but no index rows, Beta has rows that lag behind
// HEAD, and Gamma has no committed file. Only Alpha may be rebuilt and reported. No opening runs
// in this case, so no watcher can add rows of its own.
TEST_F(WikiContext, ReseedRebuildsOnlyManagedProjectsWithoutRows) {
    workspace::Workspace workspace = add_workspace("seed", "2026-01-01 00:00:00+00");
    auto commit = [&](const workspace::Project& project, const std::string& rel_path) {
        fs::path folder = workspace::project_root(workspace, project);
        write_file(folder / rel_path, "text of " + rel_path + "\n");
        auto git = [&](std::vector<std::string> args) {
            // Global options such as `-C` and `-c` must stand before the git subcommand, hence the
            // insertion at the front. The identity given here makes the commits independent of the
            // machine's git settings.
            args.insert(args.begin(),
                        {"-C", folder.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
            ASSERT_EQ(test::run_git(args).first, 0);
        };
        git({"add", rel_path});
        git({"commit", "-q", "-m", "add " + rel_path});
    };
    workspace::Project empty_index = workspace::ensure_project(pool, workspace.id, "Alpha", "alpha");
    workspace::Project indexed = workspace::ensure_project(pool, workspace.id, "Beta", "beta");
    workspace::Project no_commit = workspace::ensure_project(pool, workspace.id, "Gamma", "gamma");
    commit(empty_index, "a.txt");
    commit(indexed, "b.txt");
    // Fills Beta's index with its one file, so that Beta no longer counts as empty.
    ASSERT_EQ(watcher::reseed_empty_index(background, workspace, indexed), 1u);
    // Committed after the index was filled, this file serves as the probe: a row for it would mean
    // that Beta had been rebuilt although it had rows.
    commit(indexed, "late.txt");

    std::string log = stderr_of([&] { watcher::reseed_empty_indexes(background, workspace.id); });
    EXPECT_TRUE(watcher::get_indexed_file(background, empty_index.id, "a.txt").has_value());
    EXPECT_FALSE(watcher::get_indexed_file(background, indexed.id, "late.txt").has_value());
    EXPECT_TRUE(watcher::list_files(background, no_commit.id).empty());
    EXPECT_NE(log.find("boot: re-seeded the empty file index of project " + empty_index.id + " from HEAD\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(indexed.id), std::string::npos) << log;
    EXPECT_EQ(log.find(no_commit.id), std::string::npos) << log;
}

// Covers two derived fields. The flag follows the channel's cached `project_uid`: `a` has
// `org-general` and is true, `b` has another, `c` has no channel and `d` names one absent from the
// cache, so all three are false. The stamps print no fraction, three digits or six, as needed:
// `.12` becomes `.120`, `.1234` becomes `.123400`.
TEST_F(WikiContext, HomeProjectRecordsCarryStampsAndTheOrgGeneralFlag) {
    workspace::Workspace workspace = add_workspace("homes", "2026-01-01 00:00:00+00");
    {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into channel_cache (id, project_uid) values ('0190cccc-0000-7000-8000-000000000003', 'org-general'), ('0190cccc-0000-7000-8000-000000000004', 'other'))");
        connection->exec(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id, last_opened_at, created_at) values
               ($1, 'a', 'uid-a', '0190cccc-0000-7000-8000-000000000003', '2026-01-02 03:04:05.12+00', '2026-01-01 00:00:01+00'),
               ($1, 'b', 'uid-b', '0190cccc-0000-7000-8000-000000000004', '2026-01-02 03:04:05+00', '2026-01-01 00:00:02+00'),
               ($1, 'c', 'uid-c', null, '2026-01-02 03:04:05.1234+00', '2026-01-01 00:00:03+00'),
               ($1, 'd', 'uid-d', '0190cccc-0000-7000-8000-000000000005', null, '2026-01-01 00:00:04+00'))",
            {db::param(workspace.id)});
    }
    struct Expected {
        const char* name;
        // A Json value, so that one column can hold both a stamp and the null of a project that
        // was never opened.
        Json last_opened_at;
        bool is_org_general;
    };
    std::vector<Expected> expected = {{"a", "2026-01-02T03:04:05.120Z", true},
                                      {"b", "2026-01-02T03:04:05Z", false},
                                      {"c", "2026-01-02T03:04:05.123400Z", false},
                                      {"d", nullptr, false}};
    std::vector<home::HomeProject> homes = home::list_home_projects(pool, workspace.id);
    ASSERT_EQ(homes.size(), expected.size());
    // Records are matched by position, so the rows above are inserted with both name and
    // `created_at` rising.
    for (std::size_t i = 0; i < homes.size(); ++i) {
        nlohmann::ordered_json record = homes[i].to_json();
        EXPECT_EQ(record["name"], expected[i].name);
        EXPECT_EQ(record["last_opened_at"], expected[i].last_opened_at) << expected[i].name;
        EXPECT_EQ(record["is_org_general"], expected[i].is_org_general) << expected[i].name;
    }
    // An ordered_json keeps its keys in insertion order, so this checks the order of the record's
    // fields as well as their names.
    nlohmann::ordered_json first = homes[0].to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "name", "project_uid", "channel_id",
                                              "last_opened_at", "visibility", "is_org_general"}));
}

}  // namespace context_test
}  // namespace pelko
