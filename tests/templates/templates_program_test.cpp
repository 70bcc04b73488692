// The real headless program driven over `tavlin ipc`: the template catalog commands, installs
// from the catalog and from a folder, an install killed midway and run again, and an engine's
// turn that exports its project as a template and publishes it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/held_statement.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "templates/templates.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace templates_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The upper limit for one wait. A wait ends as soon as its condition holds, so a passing run does
// not spend this time.
constexpr auto DEADLINE = 120s;

// The names of the events that `tavlin ipc --events` printed, in order.
std::vector<std::string> printed_events(const fs::path& file) {
    std::vector<std::string> names;
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // Parsing with exceptions off turns a broken line into a discarded value, which is no
        // object and is skipped. The file is read while the client may still be writing to it, so
        // the last line can be half there.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) names.push_back(message["event"]);
    }
    return names;
}

// The program signed in against the fakes, its workspace's projects stored in a General Space,
// and the cloud's task route, which can hold one POST until released.
class TemplatesProgram : public ::testing::Test {
protected:
    // Members are built in this order and the later ones use the earlier: the pool needs the url,
    // and root needs base. Keep the order when adding fields.
    const std::string url = test::fresh_database_url("templates_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("templates_program");
    const fs::path root = base / "ws";
    const std::string space = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    std::string workspace_id;
    std::string wiki_project;
    // Guards tasks, hold_tasks, released and posts, which the route's handler and the test body
    // both touch from different threads.
    std::mutex mutex;
    std::condition_variable changed;
    // The bodies of the POSTs that got past the hold, in that order. A held POST is counted in
    // posts but is not in here yet.
    std::vector<Json> tasks;
    bool hold_tasks = false;
    // Lets go of a POST that is already waiting. Clearing hold_tasks alone would only spare the
    // POSTs that come later.
    bool released = false;
    int posts = 0;

    TemplatesProgram() {
        workspace_id = test::organization_workspace(pool, identity, cloud, "org_tmpl", "Templates", root);
        cloud.set_spaces(Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
        cloud.anchor_new_channels_in(space);
        cloud.http().on("POST", "/tasks", [this](const test::RecordedRequest& request) {
            std::unique_lock lock(mutex);
            // Counted and announced before the hold, so a test can wait for posts >= 1 and know
            // that a request is in flight. The wait gives up the mutex, which lets the test take
            // it to set released.
            ++posts;
            changed.notify_all();
            if (hold_tasks) changed.wait_for(lock, DEADLINE, [this] { return released; });
            // Recorded after the hold and whether or not the caller still lives: a task whose
            // asker was killed in the meantime counts as made by the cloud.
            tasks.push_back(Json::parse(request.body));
            return test::FakeResponse::json(200, R"({"id":"task"})");
        });
    }

    std::map<std::string, std::optional<std::string>> env() const {
        // The program gets the same database as the fixture's pool, so tests can read its rows and
        // hold its statements from outside.
        return {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}};
    }
    // The folder of the General Space under the workspace root. Its name comes from the same name
    // and id that the constructor gives the cloud, so the two must change together.
    fs::path storage_root() const { return root / spaces::slug_for("General", space); }

    // Signs in and opens the workspace, so its watcher commits what lands in the Space's folder.
    void open(test::Program& program) {
        // A failed ASSERT leaves only this helper, not the test that called it, and wiki_project
        // then stays empty.
        ASSERT_TRUE(program.wait_ready()) << program.err();
        const test::IpcAnswer login = test::sign_in(program, identity);
        ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
        const test::IpcAnswer organizations = test::tavlin_ipc(program, "list_organizations");
        // The size is checked before the first element is taken below; the fixture sets up one
        // organization and no more is expected.
        ASSERT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();
        const test::IpcAnswer context = test::tavlin_ipc(program, "ensure_wiki_context",
                                                         {{"organizationId", organizations.value[0]["id"]}});
        ASSERT_TRUE(context.ok) << context.value.dump() << program.err();
        wiki_project = context.value["project_id"];
    }

    // A package folder whose zip the catalog also serves under its slug.
    fs::path publish_package(const std::string& slug) {
        // The layout of a package: template.json at its root describes it, and what lies under
        // content/ becomes the project's files without that prefix. The project is named after the
        // manifest's name, not its slug: "Sales Pipeline" gives sales-pipeline.
        const fs::path package = base / "packages" / slug;
        test::write_file(package / "template.json",
                         R"({"slug":")" + slug + R"(","name":"Sales Pipeline","version":"1.0.0",)" +
                             R"("tasks":[{"title":"Plan the week"},{"title":"Review deals"}]})");
        // The placeholder stands for the folder the project ends up in. Installed as
        // sales-pipeline-2, the second line reads "See sales-pipeline-2/docs.", which shows that
        // the final name was used and not the first wish.
        test::write_file(package / "content" / "docs" / "plan.md", "# Plan\nSee __TAVLIN_FOLDER__/docs.\n");
        test::write_file(package / "content" / "AGENTS.md", "# Sales agent\n");
        // The zip lies beside the packages folder as base/<slug>.zip, where tests also pick it up
        // for local installs.
        templates::zip_dir(package, base / (slug + ".zip"));
        cloud.put_template({{"slug", slug}, {"name", "Sales Pipeline"}, {"version", "1.0.0"}});
        cloud.put_template_package(slug, test::read_file(base / (slug + ".zip")));
        return package;
    }
    // The first column of the first row as text, so counts are compared with strings such as "2".
    // It takes its own connection from the pool, and so works while a test keeps a transaction
    // open on another lease.
    std::string scalar(const std::string& sql) { return pool.acquire()->exec(sql).text(0, 0); }
    // The files under the prefix that git's index holds, as paths relative to the Space's folder.
    // When git fails, for instance because there is no repository yet, the answer is empty, so
    // callers can poll it.
    std::vector<std::string> tracked(const std::string& prefix) {
        auto [status, out] = test::run_git({"-C", storage_root().string(), "ls-files", "--", prefix});
        std::vector<std::string> files;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) files.push_back(line);
        return status == 0 ? files : std::vector<std::string>{};
    }
};

TEST_F(TemplatesProgram, TheCatalogCommandsAnswerCardsAndDataUrls) {
    test::Program program(test::shell_options(identity, cloud, env()));
    open(program);
    cloud.put_template({{"slug", "crm"}, {"name", "CRM"}, {"version", "2"}, {"ignored", 1}});
    cloud.put_template_asset("crm", "assets/hero shot.webp", "RIFF");

    const test::IpcAnswer list = test::tavlin_ipc(program, "templates_catalog");
    ASSERT_TRUE(list.ok) << list.value.dump();
    // Compares the whole answer: the unknown field "ignored" is dropped, and fields the cloud did
    // not send are filled in, the texts with "" and the manifest with null.
    EXPECT_EQ(
        list.value,
        Json::parse(R"([{"slug":"crm","name":"CRM","version":"2","description":"","category":"","author":"",)"
                    R"("manifest":null,"updated_at":""}])"));
    const test::IpcAnswer card = test::tavlin_ipc(program, "template_detail", {{"slug", "crm"}});
    EXPECT_TRUE(card.ok && card.value["name"] == "CRM") << card.value.dump();
    // The space in the path has to survive the trip through the request. The four bytes "RIFF"
    // become the eight base64 characters UklGRg==, the last two of them padding.
    const test::IpcAnswer asset =
        test::tavlin_ipc(program, "template_asset", {{"slug", "crm"}, {"path", "assets/hero shot.webp"}});
    EXPECT_TRUE(asset.ok) << asset.value.dump();
    EXPECT_EQ(asset.value, "data:image/webp;base64,UklGRg==");
    const test::IpcAnswer refused = test::tavlin_ipc(program, "template_detail", {{"slug", "CRM"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.dump().find("invalid template slug"), std::string::npos) << refused.value.dump();
    // The bad slug is refused by the program itself: no request for it reached the cloud.
    EXPECT_EQ(cloud.http().count("GET", "/templates/CRM"), 0u);

    // A catalog answer that fails its reader: the answer names the reader's reason.
    cloud.http().on(
        "GET", "/templates/catalog",
        test::FakeResponse::json(200, R"([{"slug":"crm","name":"CRM","version":"2","slug":"x"}])"));
    const test::IpcAnswer undecodable = test::tavlin_ipc(program, "templates_catalog");
    EXPECT_FALSE(undecodable.ok);
    // The card above carries the key slug twice. A reader that keeps one of the two values would
    // accept it, so this text shows that duplicates are refused.
    EXPECT_EQ(undecodable.value, "error decoding response body: duplicate field `slug`\n");
    EXPECT_EQ(program.terminate(), 0);
}

TEST_F(TemplatesProgram, ACatalogInstallAnswersTellsTheFrontEndOnceAndItsFilesAreCommitted) {
    const fs::path package = publish_package("sales-crm");
    test::Program program(test::shell_options(identity, cloud, env()));
    open(program);
    const fs::path printed = base / "events.jsonl";
    test::EventsClient events(program.environment(), printed);
    // The subscription must stand before the install starts, or its event could pass unseen and
    // the count at the end would be wrong.
    ASSERT_TRUE(events.wait_subscribed(program, pool, wiki_project));

    const test::IpcAnswer installed =
        test::tavlin_ipc(program, "template_install", {{"workspaceId", workspace_id}, {"slug", "sales-crm"}});
    ASSERT_TRUE(installed.ok) << installed.value.dump() << program.err();
    EXPECT_EQ(installed.value["name"], "sales-pipeline");
    EXPECT_EQ(installed.value["tasks_created"], 2);
    EXPECT_EQ(installed.value["has_setup"], false);
    EXPECT_EQ(installed.value["tasks_missing"], nlohmann::json::array());
    // The four fields above and home_project_id. A field added to the answer shows up here.
    EXPECT_EQ(installed.value.size(), 5u);
    std::vector<std::string> files;
    // The watcher commits on its own time after the install has answered, so the index is polled.
    // The last list seen is kept for the failure message.
    EXPECT_TRUE(test::eventually(
        [&] {
            files = tracked("sales-pipeline");
            return std::find(files.begin(), files.end(), "sales-pipeline/docs/plan.md") != files.end();
        },
        DEADLINE))
        << ::testing::PrintToString(files);
    EXPECT_EQ(test::read_file(storage_root() / "sales-pipeline" / "docs" / "plan.md"),
              "# Plan\nSee sales-pipeline/docs.\n");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(tasks.size(), 2u);
        EXPECT_EQ(tasks[0]["name"], "Plan the week");
        // The package gives its tasks only a title; the trigger mode is the install's own
        // addition.
        EXPECT_EQ(tasks[0]["triggerMode"], "manual");
    }

    // A local install of a folder, and of the same folder named as a zip, which is no zip.
    const test::IpcAnswer local = test::tavlin_ipc(
        program, "template_install_local",
        {{"workspaceId", workspace_id}, {"sourcePath", package.string()}, {"kind", "folder"}});
    ASSERT_TRUE(local.ok) << local.value.dump();
    // The name sales-pipeline is taken by the catalog install above, so the next free number is
    // added.
    EXPECT_EQ(local.value["name"], "sales-pipeline-2");
    // The kind is matched by exact case: "ZIP" does not open the archive as a zip, and the install
    // finds no manifest at that path.
    const test::IpcAnswer upper = test::tavlin_ipc(
        program, "template_install_local",
        {{"workspaceId", workspace_id}, {"sourcePath", (base / "sales-crm.zip").string()}, {"kind", "ZIP"}});
    EXPECT_FALSE(upper.ok);
    EXPECT_NE(upper.value.dump().find("no template.json found"), std::string::npos) << upper.value.dump();
    const test::IpcAnswer zipped = test::tavlin_ipc(
        program, "template_install_local",
        {{"workspaceId", workspace_id}, {"sourcePath", (base / "sales-crm.zip").string()}, {"kind", "zip"}});
    // The number is 3 and not 4: the refused install in between used up no name.
    EXPECT_TRUE(zipped.ok && zipped.value["name"] == "sales-pipeline-3") << zipped.value.dump();

    // Only the catalog install told the front end; the local ones did not.
    const test::IpcAnswer failed =
        test::tavlin_ipc(program, "template_install", {{"workspaceId", workspace_id}, {"slug", "unknown"}});
    EXPECT_FALSE(failed.ok);
    const std::vector<std::string> names = printed_events(printed);
    // Five installs were asked for: one from the catalog that worked, two local ones that worked,
    // one local and one catalog install that were refused. Only the first may be counted.
    EXPECT_EQ(std::count(names.begin(), names.end(), "home://projects-changed"), 1)
        << ::testing::PrintToString(names);
    EXPECT_EQ(program.terminate(), 0);
}

// A local package meets one limit whether it comes as a folder or as a zip: a zip larger than the
// catalog's cap installs as its folder does, and content past the content limit is refused with
// the one text from both. The catalog, which takes no package past its cap, refuses a larger one.
TEST_F(TemplatesProgram, ALocalPackageMeetsOneLimitAsAZipAndAsAFolderAndTheCatalogItsCap) {
    const fs::path package = base / "packages" / "heavy";
    test::write_file(package / "template.json", R"({"slug":"heavy","name":"Heavy","version":"1.0.0"})");
    // Bytes that no compression shrinks, so the zip is as large as its content.
    std::string noise(templates::MAX_PACKAGE_BYTES + 4 * 1024 * 1024, '\0');
    // A fixed start gives the same bytes in every run, and unsigned overflow simply wraps. The top
    // byte is taken because the low bits of such a sequence repeat quickly: the lowest byte has a
    // period of at most 256 steps, which a compressor would shrink.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char& byte : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    test::write_file(package / "content" / "data.bin", noise);
    const fs::path zip = base / "heavy.zip";
    templates::zip_dir(package, zip);
    // The rest of the test means nothing unless the zip really is past the catalog's cap, so this
    // is checked first.
    ASSERT_GT(fs::file_size(zip), templates::MAX_PACKAGE_BYTES);
    cloud.put_template({{"slug", "heavy"}, {"name", "Heavy"}, {"version", "1.0.0"}});
    cloud.put_template_package("heavy", test::read_file(zip));

    // Content one byte past the content limit, as a sparse file and as its (small) zip.
    const fs::path bulky = base / "packages" / "bulky";
    test::write_file(bulky / "template.json", R"({"slug":"bulky","name":"Bulky","version":"1.0.0"})");
    test::write_file(bulky / "content" / "zeros.bin", "");
    // Growing the file fills it with zeros, which compress to very little. The zip's own size
    // therefore cannot be the reason it is refused; only the unpacked size can.
    fs::resize_file(bulky / "content" / "zeros.bin", templates::MAX_CONTENT_BYTES + 1);
    const fs::path bulky_zip = base / "bulky.zip";
    templates::zip_dir(bulky, bulky_zip);

    test::Program program(test::shell_options(identity, cloud, env()));
    open(program);
    auto install_local = [&](const fs::path& source, const char* kind) {
        return test::tavlin_ipc(
            program, "template_install_local",
            {{"workspaceId", workspace_id}, {"sourcePath", source.string()}, {"kind", kind}});
    };
    // The very archive that the catalog serves installs here from disk, though it is larger than
    // the catalog's cap.
    const test::IpcAnswer zipped = install_local(zip, "zip");
    ASSERT_TRUE(zipped.ok) << zipped.value.dump() << program.err();
    EXPECT_EQ(zipped.value["name"], "heavy");
    const test::IpcAnswer folder = install_local(package, "folder");
    ASSERT_TRUE(folder.ok) << folder.value.dump();
    EXPECT_EQ(folder.value["name"], "heavy-2");
    // The full length arrived, so nothing was cut off at the cap on the way.
    EXPECT_EQ(fs::file_size(storage_root() / "heavy" / "data.bin"), noise.size());

    // Taken after the two good installs and compared after the three refusals, to show that a
    // refused install leaves no project in the list.
    const Json before =
        test::tavlin_ipc(program, "list_home_projects", {{"workspaceId", workspace_id}}).value;
    const std::string too_much =
        "content/ is larger than " + std::to_string(templates::MAX_CONTENT_BYTES) + " bytes\n";
    for (const auto& [source, kind] : {std::pair{bulky_zip, "zip"}, std::pair{bulky, "folder"}}) {
        const test::IpcAnswer refused = install_local(source, kind);
        EXPECT_FALSE(refused.ok) << kind;
        EXPECT_EQ(refused.value, too_much) << kind;
    }
    // The same bytes that installed locally as "heavy" are refused when they come from the
    // catalog.
    const test::IpcAnswer catalog =
        test::tavlin_ipc(program, "template_install", {{"workspaceId", workspace_id}, {"slug", "heavy"}});
    EXPECT_FALSE(catalog.ok);
    EXPECT_EQ(catalog.value, std::string(templates::PACKAGE_TOO_LARGE) + "\n") << program.err();
    EXPECT_EQ(test::tavlin_ipc(program, "list_home_projects", {{"workspaceId", workspace_id}}).value, before);
    EXPECT_EQ(program.terminate(), 0);
}

TEST_F(TemplatesProgram, AnInstallKilledMidwayIsFollowedByOneUnderAVacantName) {
    publish_package("sales-crm");
    // Held by pointer, because the killed program is replaced by a second one within the test.
    auto program = std::make_unique<test::Program>(test::shell_options(identity, cloud, env()));
    open(*program);
    {
        // Set only after open() and before the install, so the install's first task is the one
        // that is held.
        std::lock_guard lock(mutex);
        hold_tasks = true;
    }
    // The install cannot answer while its task is held, so the call runs on its own thread. Its
    // result is dropped: the program dies before it answers.
    std::thread call([&] {
        test::tavlin_ipc(*program, "template_install",
                         {{"workspaceId", workspace_id}, {"slug", "sales-crm"}});
    });
    {
        std::unique_lock lock(mutex);
        // Once a task is asked for, the install is past writing its files. EXPECT rather than
        // ASSERT lets the test go on to the join, since destroying a thread that was not joined
        // ends the whole process.
        EXPECT_TRUE(changed.wait_for(lock, DEADLINE, [this] { return posts >= 1; }));
    }
    // Read while the program still stands. The second program starts on the same home and so finds
    // the stored session, which is why open() is not called again.
    const fs::path home = program->home();
    // The kill comes before the release. The other way round, the program could receive the answer
    // and finish its install.
    program->kill_hard();
    {
        std::lock_guard lock(mutex);
        released = true;
        hold_tasks = false;
        changed.notify_all();
    }
    // The thread uses *program, so it must be over before the pointer is given a new program
    // below.
    call.join();

    test::Program::Options again = test::shell_options(identity, cloud, env());
    again.home = home;
    program = std::make_unique<test::Program>(std::move(again));
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer installed = test::tavlin_ipc(
        *program, "template_install", {{"workspaceId", workspace_id}, {"slug", "sales-crm"}});
    ASSERT_TRUE(installed.ok) << installed.value.dump() << program->err();
    // The install that was cut had already put its project in place and keeps the name, so this
    // one moves on to the next.
    EXPECT_EQ(installed.value["name"], "sales-pipeline-2");
    EXPECT_EQ(test::read_file(storage_root() / "sales-pipeline-2" / "docs" / "plan.md"),
              "# Plan\nSee sales-pipeline-2/docs.\n");
    EXPECT_EQ(program->terminate(), 0);
}

// The starter tasks an install did not get to create before a kill are created by the next
// start, each once: the one the cloud made while the kill came is found in the project's tasks.
TEST_F(TemplatesProgram, StarterTasksAKillCutShortAreCreatedOnceByTheNextStart) {
    publish_package("sales-crm");
    // Answers with the names of the tasks recorded so far. This is where the next start can learn
    // that a task was made although its answer never reached the killed program.
    cloud.http().on("GET", "/tasks", [this](const test::RecordedRequest&) {
        std::lock_guard lock(mutex);
        Json listed = Json::array();
        for (const Json& task : tasks) listed.push_back({{"name", task["name"]}});
        return test::FakeResponse::json(200, listed.dump());
    });
    auto program = std::make_unique<test::Program>(test::shell_options(identity, cloud, env()));
    open(*program);
    {
        std::lock_guard lock(mutex);
        hold_tasks = true;
    }
    std::thread call([&] {
        test::tavlin_ipc(*program, "template_install",
                         {{"workspaceId", workspace_id}, {"slug", "sales-crm"}});
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, DEADLINE, [this] { return posts >= 1; }));
    }
    const fs::path home = program->home();
    program->kill_hard();
    {
        std::lock_guard lock(mutex);
        released = true;
        hold_tasks = false;
        changed.notify_all();
    }
    call.join();
    // Both rows remain: the program never heard that the first task was made, so its own records
    // count neither as done.
    EXPECT_EQ(scalar("select count(*) from template_starter_tasks"), "2");

    test::Program::Options again = test::shell_options(identity, cloud, env());
    again.home = home;
    program = std::make_unique<test::Program>(std::move(again));
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // A row goes away when its task is settled, so an empty table means the new program has
    // finished catching up.
    EXPECT_TRUE(test::eventually([&] { return scalar("select count(*) from template_starter_tasks") == "0"; },
                                 DEADLINE))
        << program->err();
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex);
        for (const Json& task : tasks) names.push_back(task["name"]);
    }
    // The first name comes from the POST held during the kill, the second from the next start. Had
    // that start not looked at the project's tasks, "Plan the week" would stand here twice.
    EXPECT_EQ(names, (std::vector<std::string>{"Plan the week", "Review deals"}));
    EXPECT_EQ(program->terminate(), 0);
}

// An install cut by a kill while its files are being written leaves nothing of them in the
// project's space for the watcher to commit, and the next start removes the half-made project, so
// the name is free again for the next install.
TEST_F(TemplatesProgram, AnInstallKilledWhileItsFilesAreWrittenLeavesNothingAndIsRemovedAtTheNextStart) {
    const fs::path package = base / "packages" / "slow";
    // The app in the manifest is what makes the install write to the plugin table, the step at
    // which this test stops it.
    test::write_file(package / "template.json",
                     R"({"slug":"slow","name":"Slow One","version":"1.0.0","apps":["github"]})");
    for (int i = 0; i < 300; ++i)
        test::write_file(package / "content" / "notes" / ("note-" + std::to_string(i) + ".md"), "# Note\n");
    auto program = std::make_unique<test::Program>(test::shell_options(identity, cloud, env()));
    open(*program);
    const auto install = [&](test::Program& running) {
        return test::tavlin_ipc(
            running, "template_install_local",
            {{"workspaceId", workspace_id}, {"sourcePath", package.string()}, {"kind", "folder"}});
    };

    // The plugin is made once every file is written; the test holds its table there and kills.
    db::Lease lock = pool.acquire();
    lock->exec("begin");
    lock->exec("lock table plugin in exclusive mode");
    std::thread call([&] { install(*program); });
    // The folder in which an install builds its files before they appear in the Space. It lies
    // inside .git, where git does not track files. If the directory cannot be read, the loop has
    // nothing to visit and the answer is empty.
    const auto building = [&]() -> std::optional<fs::path> {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(storage_root() / ".git", error))
            if (entry.path().filename().string().starts_with("pelko-install-")) return entry.path();
        return std::nullopt;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::optional<fs::path> folder = building();
            // Both are needed: the file shows that the content was written, and the lock not yet
            // granted shows that the program has reached the plugin step and stands still there.
            return folder && fs::exists(*folder / "notes" / "note-299.md") &&
                   scalar(
                       "select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                       "where c.relname = 'plugin' and not l.granted") != "0";
        },
        DEADLINE))
        << program->err();
    // Kept now, while the folder surely exists, to check later that the next start removed this
    // very one.
    const fs::path built = *building();
    const fs::path home = program->home();
    program->kill_hard();
    call.join();
    // The killed program's statement still waits on the server; it goes with its program.
    scalar(
        "select count(pg_terminate_backend(l.pid)) from pg_locks l join pg_class c on c.oid = l.relation "
        "where c.relname = 'plugin' and not l.granted");
    lock->exec("rollback");
    // The state the kill leaves: nothing in the Space, but a project row that still occupies the
    // name.
    EXPECT_FALSE(fs::exists(storage_root() / "slow-one"));
    EXPECT_EQ(scalar("select count(*) from home_projects where name = 'slow-one'"), "1");

    test::Program::Options again = test::shell_options(identity, cloud, env());
    again.home = home;
    program = std::make_unique<test::Program>(std::move(again));
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // The clean-up runs after the program is ready, so it is polled. It is over when both the
    // project and the install's mark are gone.
    ASSERT_TRUE(test::eventually(
        [&] {
            return scalar("select count(*) from home_projects where name = 'slow-one'") == "0" &&
                   scalar("select count(*) from template_installs") == "0";
        },
        DEADLINE))
        << program->err();
    EXPECT_FALSE(fs::exists(built));
    EXPECT_EQ(scalar("select count(*) from plugin"), "0");
    const test::IpcAnswer installed = install(*program);
    ASSERT_TRUE(installed.ok) << installed.value.dump() << program->err();
    // No number is added, so the name of the removed project is free again.
    EXPECT_EQ(installed.value["name"], "slow-one");
    EXPECT_TRUE(fs::exists(storage_root() / "slow-one" / "notes" / "note-299.md"));
    // The whole folder appears at once, and the watcher commits it.
    EXPECT_TRUE(test::eventually([&] { return tracked("slow-one/notes").size() == 300u; }, DEADLINE))
        << tracked("slow-one/notes").size();
    EXPECT_EQ(program->terminate(), 0);
}

// An install killed at each boundary between its steps: with its mark made and its project not
// yet, with its project made and its channel being asked for, and with its folder in place and
// its mark not yet cleared. After the next start it is there whole or not at all: no project is
// listed without its folder, no channel the cloud made for it is left, and nothing is left
// building.
TEST_F(TemplatesProgram, AnInstallKilledBetweenAnyTwoStepsIsWholeOrGoneAfterTheNextStart) {
    const fs::path package = base / "packages" / "big";
    test::write_file(package / "template.json", R"({"slug":"big","name":"Big One","version":"1.0.0"})");
    test::write_file(package / "content" / "docs" / "plan.md", "# Plan\n");
    test::write_file(package / "content" / "run.sh", "#!/bin/sh\n");
    // The execute bit is checked at the end, to show that the file's mode survives along with its
    // bytes.
    fs::permissions(package / "content" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    // The cloud makes one channel per project uid, as its ensure does; while `holding`, its
    // answer waits, so the program can be killed with the channel made and not yet bound.
    auto gate = std::make_shared<test::AnswerGate>();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto channels = std::make_shared<std::map<std::string, std::string>>();
    cloud.http().on("POST", "/channels/project",
                    [this, gate, holding, channels](const test::RecordedRequest& r) {
                        const Json body = Json::parse(r.body);
                        std::string id;
                        {
                            std::lock_guard lock(mutex);
                            // A second request for the same uid gets the first id back, so
                            // repeating the request makes no second channel.
                            id = channels->try_emplace(body["projectUid"], uuid::random_v4()).first->second;
                        }
                        // The channel is already on record when the wait begins. A kill during the
                        // wait thus leaves a channel in the cloud that the program never heard of.
                        if (holding->load())
                            gate->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(DEADLINE));
                        return test::FakeResponse::json(200, Json({{"id", id},
                                                                   {"projectUid", body["projectUid"]},
                                                                   {"title", body["name"]},
                                                                   {"spaceProjectId", space},
                                                                   {"seq", 0},
                                                                   {"unread", 0}})
                                                                 .dump());
                    });
    const auto install = [&](test::Program& running) {
        return test::tavlin_ipc(
            running, "template_install_local",
            {{"workspaceId", workspace_id}, {"sourcePath", package.string()}, {"kind", "folder"}});
    };
    const auto listed = [&](test::Program& running) {
        std::vector<std::string> names;
        for (const Json& project :
             test::tavlin_ipc(running, "list_home_projects", {{"workspaceId", workspace_id}}).value)
            names.push_back(project["name"]);
        return names;
    };
    const auto left_building = [&] {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(storage_root() / ".git", error))
            if (entry.path().filename().string().starts_with("pelko-install-")) return true;
        return false;
    };

    // One place to kill the install, and what the next start must make of it.
    struct Case {
        const char* name;
        // The table and timing of the statement held, or none: the channel's answer is held.
        const char* table;
        const char* timing;
        // True if the next start must keep the project, false if it must remove every trace of it.
        bool whole;
    };
    // The cases follow the order of the install's steps. Up to the channel the folder is not in
    // place and the install is undone; once the folder is there, only the mark remains to be
    // cleared and the project is kept.
    const Case cases[] = {
        {"the mark made, the project not yet", "home_projects", "before insert", false},
        {"the project made, its channel asked for", nullptr, nullptr, false},
        {"the folder in place, the mark not yet cleared", "template_installs", "before delete", true},
    };
    auto program = std::make_unique<test::Program>(test::shell_options(identity, cloud, env()));
    open(*program);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<std::string> before = listed(*program);
        std::optional<test::HeldStatement> held;
        if (each.table) {
            held.emplace(pool, each.table, each.timing);
        } else {
            holding->store(true);
        }
        // Opening the workspace and earlier cases may have posted here too, so only a rise above
        // this number counts as this install's request.
        const std::size_t channel_posts = cloud.http().count("POST", "/channels/project");
        std::thread call([&] { install(*program); });
        ASSERT_TRUE(test::eventually(
            [&] {
                // The install's own statement is held once its mark is made.
                const bool at_step =
                    held ? held->waiting() : cloud.http().count("POST", "/channels/project") > channel_posts;
                // The row is read over another connection, so seeing it means that the mark was
                // committed before the step that is held.
                return at_step && scalar("select count(*) from template_installs") == "1";
            },
            DEADLINE))
            << program->err();
        const fs::path home = program->home();
        program->kill_hard();
        // Ended after the kill, so the install cannot move on, and before the next start, which
        // has to write to these tables itself.
        if (held) held->end();
        // One case holds the answer: the gate opens once.
        if (holding->exchange(false)) gate->release();
        call.join();
        // The mark outlives the kill; it is what tells the next start that an install was left
        // unfinished.
        EXPECT_EQ(scalar("select count(*) from template_installs"), "1");

        test::Program::Options again = test::shell_options(identity, cloud, env());
        again.home = home;
        program = std::make_unique<test::Program>(std::move(again));
        ASSERT_TRUE(program->wait_ready()) << program->err();
        ASSERT_TRUE(test::eventually([&] { return scalar("select count(*) from template_installs") == "0"; },
                                     DEADLINE))
            << program->err();
        std::vector<std::string> after = listed(*program);
        EXPECT_FALSE(left_building());
        if (each.whole) {
            ASSERT_EQ(after.size(), before.size() + 1) << ::testing::PrintToString(after);
            // The new project is listed last. It has no number, so the two installs cut before it
            // left the name free.
            EXPECT_EQ(after.back(), "big-one");
            EXPECT_EQ(test::read_file(storage_root() / "big-one" / "docs" / "plan.md"), "# Plan\n");
            EXPECT_NE(fs::status(storage_root() / "big-one" / "run.sh").permissions() & fs::perms::owner_exec,
                      fs::perms::none);
        } else {
            EXPECT_EQ(after, before);
            EXPECT_FALSE(fs::exists(storage_root() / "big-one"));
        }
    }
    // The channel the cloud made for the project cut while it was asked for went with it.
    std::string made;
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(channels->empty());
        // The test does not know the uid of the project that was removed, so it looks through all
        // channels made for one that the program asked the cloud to delete.
        for (const auto& [uid, id] : *channels)
            if (cloud.http().count("DELETE", "/channels/project/" + id) > 0) made = id;
    }
    EXPECT_NE(made, "");
    EXPECT_EQ(program->terminate(), 0);
}

TEST_F(TemplatesProgram, AnEngineTurnExportsItsProjectAndTheCloudReceivesTheZipsBytes) {
    publish_package("sales-crm");
    test::EngineScript engine("tmpl_engine");
    const Json operations = Json::array(
        {{{"op", "connect"}},
         {{"op", "call"},
          {"name", "template_export"},
          {"arguments",
           {{"slug", "sales-kit"},
            {"name", "Sales Kit"},
            {"version", "1.0.0"},
            {"include", {"docs", "AGENTS.md"}}}}},
         {{"op", "call"}, {"name", "template_publish"}, {"fromPrevious", {{"package_path", "package_path"}}}},
         {{"op", "close"}}});
    engine.script(test::codex_turn_running_mcp_client(operations));
    std::map<std::string, std::optional<std::string>> extra = env();
    extra["PELKO_CODEX_BIN"] = test::EngineScript::binary().string();
    extra["PELKO_CLAUDE_BIN"] = test::EngineScript::binary().string();
    for (auto& [name, value] : engine.env()) extra[name] = value;
    test::Program program(test::shell_options(identity, cloud, extra));
    open(program);
    const test::IpcAnswer installed =
        test::tavlin_ipc(program, "template_install", {{"workspaceId", workspace_id}, {"slug", "sales-crm"}});
    ASSERT_TRUE(installed.ok) << installed.value.dump() << program.err();
    engine.forget_runs();

    const test::IpcAnswer started = test::tavlin_ipc(program, "agent_start_thread",
                                                     {{"homeProjectId", installed.value["home_project_id"]},
                                                      {"message", "Publish this project as a template"},
                                                      {"images", Json::array()},
                                                      {"driver", "codex"},
                                                      {"model", "gpt-5"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    // The turn runs on after agent_start_thread has answered, so the upload is waited for.
    ASSERT_TRUE(test::eventually([&] { return !cloud.published_templates().empty(); }, DEADLINE))
        << program.err();
    std::vector<Json> lines;
    // The cloud has the zip before the client has written down the publish step's result, so the
    // lines need a wait of their own.
    ASSERT_TRUE(test::eventually(
        [&] {
            lines = test::mcp_client_lines(engine);
            return lines.size() >= 3;
        },
        DEADLINE));
    ASSERT_EQ(lines[1].value("ok", false), true) << lines[1];
    // The tool's result is JSON carried as text inside JSON, hence the second parse.
    const Json report = Json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>());
    const std::string zip = report["package_path"];
    EXPECT_EQ(cloud.published_templates().size(), 1u);
    // The upload equals the exported file byte for byte, so nothing was packed anew or recoded in
    // between.
    EXPECT_EQ(cloud.published_templates()[0], test::read_file(zip));
    ASSERT_EQ(lines[2].value("ok", false), true) << lines[2];
    const Json card = Json::parse(lines[2]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(card["slug"], "sales-kit");
    // As many fields as a card in templates_catalog has: slug, name, version, description,
    // category, author, manifest and updated_at.
    EXPECT_EQ(card.size(), 8u);
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace templates_program_test
}  // namespace pelko
