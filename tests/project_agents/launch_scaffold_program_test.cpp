/*
 * Runs the headless program with a real database and git, and a fake identity and cloud, to see
 * what the launch scaffold leaves behind: files in the space's folder, tasks in the cloud, events
 * for listening clients. The fixture prepares the fakes, and each test then starts a program and
 * calls `first_project` before it scaffolds. One test follows a normal run, one kills the program
 * while its third task is being posted and runs the scaffold again, and one lets projects compete
 * for folder names. The fake's task handlers and the test body share counters and flags under one
 * mutex, which is how the kill is timed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"
#include "util/yaml.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// The events that `tavlin ipc --events` printed, by name.
std::vector<std::string> printed_events(const fs::path& file) {
    std::vector<std::string> names;
    // A file the client has not created yet reads as no events, so callers can poll from the
    // start.
    std::istringstream lines(fs::exists(file) ? test::read_file(file) : "");
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions gives a discarded value for a bad line, which is not an
        // object. A last line caught half written is thus skipped and picked up by a later poll.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) names.push_back(message["event"]);
    }
    return names;
}

// The real headless program signed in against the fakes, with a "my-first-project" home project
// in a General Space, and the cloud's task routes: GET lists what POST created.
class ScaffoldProgram : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so `url` must stay ahead of `pool`,
    // and the constructor body may use all of them.
    const std::string url = test::fresh_database_url("scaffold_program");
    db::Pool pool = db::connect(url);
    const fs::path root = test::temp_dir("scaffold_program") / "ws";
    const std::string channel = uuid::random_v4();
    const std::string space = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    std::string workspace_id;
    std::string wiki_project;
    // Guards `created`, `hold_post`, `posts` and `released`, which the cloud's handlers and the
    // test body use at the same time. `changed` signals both ways: a POST has arrived, or the held
    // one may go on.
    std::mutex mutex;
    std::condition_variable changed;
    Json created = Json::array();
    // The POST that holds its answer until `released`, counting from 1; 0 for none.
    int hold_post = 0;
    // Counts each POST on arrival, the held one included, while `created` grows only when a task
    // is answered with 200. The two therefore differ after a held POST.
    int posts = 0;
    bool released = false;

    ScaffoldProgram() {
        // The workspace and the fake's answers are set up here, before a test body can start its
        // program, so they are in place when it first asks.
        workspace_id = test::organization_workspace(pool, identity, cloud, "org_scaffold", "Scaffold", root);
        cloud.set_spaces(Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
        // Echoes the uid and name from the request, so the channel fits whichever project is being
        // made. The channel id itself is the same for all of them.
        cloud.http().on("POST", "/channels/project", [this](const test::RecordedRequest& request) {
            const Json body = Json::parse(request.body);
            return test::FakeResponse::json(200, Json({{"id", channel},
                                                       {"projectUid", body["projectUid"]},
                                                       {"title", body["name"]},
                                                       {"spaceProjectId", space},
                                                       {"seq", 0},
                                                       {"unread", 0}})
                                                     .dump());
        });
        cloud.http().on("GET", "/tasks", [this](const test::RecordedRequest&) {
            std::lock_guard lock(mutex);
            return test::FakeResponse::json(200, created.dump());
        });
        cloud.http().on("POST", "/tasks", [this](const test::RecordedRequest& request) {
            // The wait below needs a `unique_lock`: it gives up the mutex while waiting, so the
            // test can take it to set `released`.
            std::unique_lock lock(mutex);
            const int number = ++posts;
            // Must come before the wait, because the test is waiting to see the count reach the
            // held number.
            changed.notify_all();
            if (number == hold_post) {
                changed.wait_for(lock, DEADLINE, [this] { return released; });
                // Returns without adding to `created`, so the held task never shows up in a later
                // GET.
                return test::FakeResponse::json(503, R"({"message":"gone"})");
            }
            // Stores the request's own body plus an id, such as `task-2` for the second POST, so
            // that GET later returns the tasks as the program sent them.
            Json task = Json::parse(request.body);
            task["id"] = "task-" + std::to_string(number);
            created.push_back(task);
            return test::FakeResponse::json(200, task.dump());
        });
    }

    // Two programs started with these options share the database and the fakes, but not the home
    // folder, which a test must pass on itself.
    test::Program::Options options() {
        return test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}});
    }
    // The folder name comes from the space's name and id through the same function the program's
    // code offers, so the tests don't spell it out.
    fs::path storage_root() const { return root / spaces::slug_for("General", space); }

    // Signs the program in, opens the workspace (its watcher commits what lands in the folders)
    // and creates the first project; gives its id.
    std::string first_project(test::Program& program) {
        // The function returns a string, so ASSERT can't be used here; where there is nothing to
        // go on with it returns "", and callers must check for that. It also sets `wiki_project`,
        // which is empty until then.
        EXPECT_TRUE(program.wait_ready()) << program.err();
        const test::IpcAnswer login = test::sign_in(program, identity);
        EXPECT_TRUE(login.ok) << login.value.dump() << program.err();
        const test::IpcAnswer organizations = test::tavlin_ipc(program, "list_organizations");
        EXPECT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();
        // EXPECT does not stop the function, so the condition is tested again before element 0 is
        // read.
        if (!organizations.ok || organizations.value.size() != 1) return "";
        const test::IpcAnswer context = test::tavlin_ipc(program, "ensure_wiki_context",
                                                         {{"organizationId", organizations.value[0]["id"]}});
        EXPECT_TRUE(context.ok) << context.value.dump() << program.err();
        if (!context.ok) return "";
        wiki_project = context.value["project_id"];
        const test::IpcAnswer made = test::tavlin_ipc(
            program, "create_home_project", {{"workspaceId", workspace_id}, {"name", "my-first-project"}});
        EXPECT_TRUE(made.ok) << made.value.dump() << program.err();
        return made.ok ? made.value["id"].get<std::string>() : "";
    }
    std::vector<std::string> tracked(const std::string& prefix) {
        // `ls-files` lists git's index, so a file that is merely on disk does not appear. If git
        // fails the list is empty, which lets a polling caller simply try again.
        auto [status, out] = test::run_git({"-C", storage_root().string(), "ls-files", "--", prefix});
        std::vector<std::string> files;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) files.push_back(line);
        return status == 0 ? files : std::vector<std::string>{};
    }
};

TEST_F(ScaffoldProgram, TheCommandAnswersItsReportTheWatcherCommitsTheFilesAndTheEventsReachClients) {
    test::Program program(options());
    const std::string id = first_project(program);
    ASSERT_FALSE(id.empty());

    // The events client is listening once the events of a probe's read reach it.
    const fs::path printed = test::temp_dir("scaffold_events") / "events.jsonl";
    // The client connects in its own time, and events sent before it listens would not reach it.
    // The scaffold must therefore wait until a probe's event has been printed.
    test::EventsClient events(program.environment(), printed);
    bool listening = false;
    // Each round reads a new path and waits up to a second for output, so the waiting adds up to
    // at most 120 seconds before the test gives up.
    for (int probe = 0; probe < 120 && !listening; ++probe) {
        test::tavlin_ipc(
            program, "read_doc",
            {{"projectId", wiki_project}, {"relPath", "probe-" + std::to_string(probe) + ".md"}});
        listening =
            test::eventually([&] { return !printed_events(printed).empty(); }, std::chrono::seconds(1));
    }
    ASSERT_TRUE(listening);

    const test::IpcAnswer answer =
        test::tavlin_ipc(program, "launch_fallback_scaffold",
                         {{"homeProjectId", id}, {"challenge", "Launching our beta by end of August"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump() << program.err();
    // The report must match as a whole. Six records and five tasks are the full set, and `renamed`
    // means the project moved from `my-first-project` to the `beta-launch` folder looked up below.
    EXPECT_EQ(
        answer.value,
        Json::parse(
            R"({"renamed":true,"overview":true,"collection":true,"records":6,"view":true,"tasks":5,"artifact":true})"));
    EXPECT_TRUE(test::eventually(
        [&] {
            // Either event may come first and each may come more than once, so the check asks for
            // at least one of both.
            const std::vector<std::string> names = printed_events(printed);
            return std::count(names.begin(), names.end(), "home://changed") > 0 &&
                   std::count(names.begin(), names.end(), "tasks://changed") > 0;
        },
        DEADLINE))
        << ::testing::PrintToString(printed_events(printed)) << " listening: " << listening;

    // Ten files, all committed by the watcher.
    std::vector<std::string> files;
    // The ten are the overview, the collection, its view, the app and six records; the five tasks
    // live in the cloud and add no files. `files` is declared outside so that the failure message
    // shows the last list seen.
    EXPECT_TRUE(test::eventually(
        [&] {
            files = tracked("beta-launch");
            return files.size() == 10;
        },
        DEADLINE))
        << ::testing::PrintToString(files);
    for (const char* expected :
         {"beta-launch/Overview.md", "beta-launch/Agent Assets/milestones/_collection.yaml",
          "beta-launch/Agent Assets/milestones/_views/all.yaml", "beta-launch/apps/milestones/app.openui"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
    }
    EXPECT_EQ(program.terminate(), 0);
}

TEST_F(ScaffoldProgram, AProgramKilledMidScaffoldLeavesWholeFilesAndTheNextRunAddsNothingTwice) {
    // Held by pointer so that the killed program can be replaced by a second one within the same
    // test.
    auto program = std::make_unique<test::Program>(options());
    const std::string id = first_project(*program);
    ASSERT_FALSE(id.empty());
    {
        // Set before the scaffold starts. Making the project posts to another route, so the count
        // is still 0 here and number 3 is the scaffold's third task: two are stored, and the third
        // is open when the program dies.
        std::lock_guard lock(mutex);
        hold_post = 3;
    }
    // The call blocks while the third POST is held, so it needs a thread of its own. Its answer is
    // ignored, as the program is killed beneath it.
    std::thread call([&] {
        test::tavlin_ipc(*program, "launch_fallback_scaffold",
                         {{"homeProjectId", id}, {"challenge", "Ship v2"}});
    });
    {
        std::unique_lock lock(mutex);
        // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable,
        // which ends the whole test process.
        EXPECT_TRUE(changed.wait_for(lock, DEADLINE, [this] { return posts >= 3; }));
    }
    const fs::path home = program->home();
    // The kill comes before the release. In the other order the 503 could reach the living
    // program, which might then carry on past the point under test.
    program->kill_hard();
    {
        std::lock_guard lock(mutex);
        // Lets the handler finish at once; otherwise it would sit in its wait until the deadline
        // of 90 seconds.
        released = true;
        changed.notify_all();
    }
    // The thread uses `*program`, so it must have ended before the pointer is given a new program.
    call.join();

    test::Program::Options again = options();
    // The second program takes over the first one's home and is not signed in again: the session
    // kept in a file has to carry over.
    again.home = home;
    program = std::make_unique<test::Program>(std::move(again));
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer answer = test::tavlin_ipc(*program, "launch_fallback_scaffold",
                                                    {{"homeProjectId", id}, {"challenge", "Ship v2"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump() << program->err();
    // All zeros and false: the first run had finished the rename and the files before it reached
    // the tasks. No task is added either, though only two of the five were stored.
    EXPECT_EQ(
        answer.value,
        Json::parse(
            R"({"renamed":false,"overview":false,"collection":false,"records":0,"view":false,"tasks":0,"artifact":false})"));
    {
        std::lock_guard lock(mutex);
        // Three POSTs all came from the first run, so the second sent none; the held one was never
        // stored, which leaves two.
        EXPECT_EQ(posts, 3);
        EXPECT_EQ(created.size(), 2u);
    }

    // Every file is whole: each document's front matter reads, and nothing was written twice.
    const fs::path folder = storage_root() / "beta-launch";
    std::size_t records = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".")) << "a temporary file stayed: " << entry.path();
        const std::string text = test::read_file(entry.path());
        if (entry.path().extension() == ".md") {
            ASSERT_TRUE(text.starts_with("---\n")) << entry.path();
            // The search starts at 3, the newline ending the opening marker, so that empty front
            // matter is found too. For `---\nid: a\n---\n` it gives 9, and the 6 characters from 4
            // on are `id: a\n`, the YAML with its last newline.
            const std::size_t end = text.find("\n---\n", 3);
            ASSERT_NE(end, std::string::npos) << entry.path();
            EXPECT_TRUE(yaml::parse_json(text.substr(4, end - 3)).contains("id")) << entry.path();
            if (entry.path().parent_path().filename() == "records") ++records;
        } else {
            EXPECT_FALSE(text.empty()) << entry.path();
            EXPECT_EQ(text.back(), '\n') << entry.path();
        }
    }
    // Six is also what one complete run reports, so the second run neither lost a record nor
    // doubled one.
    EXPECT_EQ(records, 6u);
    EXPECT_TRUE(fs::exists(folder / "apps/milestones/app.openui"));
    EXPECT_EQ(program->terminate(), 0);
}

// Two projects made under one folder name each get a folder of their own, and the scaffold of a
// project whose folder already holds someone's files leaves them where they are.
TEST_F(ScaffoldProgram, ProjectsOfOneFolderNameGetTheirOwnFoldersAndTheScaffoldMovesNoFileItDidNotWrite) {
    test::Program program(options());
    const std::string first = first_project(program);
    ASSERT_FALSE(first.empty());
    // Written straight to disk, past the program, so it is a file the scaffold can't count as its
    // own.
    test::write_file(storage_root() / "my-first-project" / "notes.md", "# Mine\n");
    // The clash is judged by folder name and not by spelling: `My First Project` would share a
    // folder with the first project, so it gets the next free number, written in its own style as
    // ` 3`. `Beta Launch` is free and keeps its name.
    const struct {
        const char* asked;
        const char* named;
    } names[] = {{"my-first-project", "my-first-project-2"},
                 {"My First Project", "My First Project 3"},
                 {"Beta Launch", "Beta Launch"}};
    std::vector<std::string> made;
    for (const auto& name : names) {
        const test::IpcAnswer answer = test::tavlin_ipc(
            program, "create_home_project", {{"workspaceId", workspace_id}, {"name", name.asked}});
        ASSERT_TRUE(answer.ok) << answer.value.dump() << program.err();
        EXPECT_EQ(answer.value["name"], name.named) << name.asked;
        made.push_back(answer.value["id"]);
    }

    // The first project's folder holds a file the scaffold did not write: no rename moves it.
    const test::IpcAnswer scaffolded = test::tavlin_ipc(
        program, "launch_fallback_scaffold", {{"homeProjectId", first}, {"challenge", "Launching our beta"}});
    ASSERT_TRUE(scaffolded.ok) << scaffolded.value.dump() << program.err();
    EXPECT_EQ(scaffolded.value["renamed"], false);
    // A rename onto another project's folder name is refused, though nothing stands there yet.
    const test::IpcAnswer renamed =
        test::tavlin_ipc(program, "rename_home_project", {{"id", made[0]}, {"name", "beta launch"}});
    EXPECT_FALSE(renamed.ok) << renamed.value.dump();
    EXPECT_NE(renamed.value.dump().find("a folder named 'beta-launch' already belongs to another project"),
              std::string::npos)
        << renamed.value.dump();
    test::write_file(storage_root() / "my-first-project-2" / "second.md", "# Second\n");
    EXPECT_EQ(test::read_file(storage_root() / "my-first-project" / "notes.md"), "# Mine\n");
    EXPECT_TRUE(fs::exists(storage_root() / "my-first-project" / "Overview.md"));
    EXPECT_TRUE(fs::exists(storage_root() / "my-first-project-2" / "second.md"));
    // Neither the scaffold nor the refused rename may leave this folder behind.
    EXPECT_FALSE(fs::exists(storage_root() / "beta-launch"));
    const test::IpcAnswer listed =
        test::tavlin_ipc(program, "list_home_projects", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(listed.ok);
    std::vector<std::string> listed_names;
    for (const Json& project : listed.value) listed_names.push_back(project["name"]);
    // The order counts as well: `general`, which this test did not ask for, comes first, then the
    // projects as they were made. The names also show that the refused rename changed nothing and
    // that the scaffolded project kept its own.
    EXPECT_EQ(listed_names, (std::vector<std::string>{"general", "my-first-project", "my-first-project-2",
                                                      "My First Project 3", "Beta Launch"}));
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
