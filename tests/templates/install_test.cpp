#include "templates/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/storage.hpp"
#include "core/paths.hpp"
#include "core/unit_marks.hpp"
#include "home/home_projects.hpp"
#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "templates/templates.hpp"
#include "util/private_dir.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A signed-in workspace whose new home projects are bound to a cloud channel of one Space of
// `space_kind` (so their folders lie in that Space's folder), and the cloud's task route, which
// refuses a task named "refuse me".
class Install : public ::testing::Test {
protected:
    CloudWorld world;
    db::Pool pool = db::connect(fresh_database_url("templates_install"));
    fs::path base = temp_dir("tmpl_install");
    std::string workspace_id = scalar(
        "insert into workspaces (name, root_path) values ('W', $1) returning id", {db::param(base.string())});
    identity::User author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    const std::string space = uuid::random_v4();
    std::mutex mutex;
    std::vector<Json> tasks;

    Install() { prepare("general"); }

    void prepare(const std::string& space_kind) {
        world.sign_in(fresh_token("templates_install"));
        world.cloud.set_spaces(
            Json::array({{{"project_id", space}, {"kind", space_kind}, {"name", "General"}}}));
        world.cloud.anchor_new_channels_in(space);
        world.cloud.http().on("POST", "/tasks", [this](const RecordedRequest& request) {
            const Json task = Json::parse(request.body);
            if (task["name"] == "refuse me") return FakeResponse::json(422, R"({"message":"no"})");
            std::lock_guard lock(mutex);
            tasks.push_back(task);
            return FakeResponse::json(200, R"({"id":"task-1"})");
        });
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::size_t count(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return std::stoul(scalar("select count(*) from (" + sql + ") rows", params));
    }
    fs::path space_folder() const { return base / spaces::slug_for("General", space); }

    // A package folder with a manifest of the given extra keys.
    fs::path package(const std::string& name, const std::string& extra = "") {
        const fs::path root = base / "packages" / name;
        write_file(root / "template.json",
                   R"({"slug":"sales-crm","name":"Sales Pipeline","version":"1.2.0","description":"Deals")" +
                       extra + "}");
        return root;
    }
    templates::InstallResult install(const fs::path& source, bool zip = false) {
        return templates::install(pool, workspace_id, source, zip);
    }
    // The message of any failure, file-system errors included.
    std::string failure(const fs::path& source, bool zip = false) {
        try {
            install(source, zip);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    std::vector<std::string> home_names() {
        std::vector<std::string> names;
        for (const home::HomeProject& project : home::list_home_projects(pool, workspace_id))
            names.push_back(project.name);
        return names;
    }
};

TEST_F(Install, AFolderBecomesAHomeProjectWithEverythingItBrings) {
    const fs::path root =
        package("full", R"(,"apps":["github"],"tasks":[{"title":"Plan"},{"title":"refuse me"},)"
                        R"({"title":"Review"}])");
    write_file(root / "content" / "docs" / "plan.md",
               "---\nid: OLD\n---\nSee __TAVLIN_PROJECT__/__TAVLIN_FOLDER__/docs.\n");
    write_file(root / "content" / "deals" / "records" / "first.md", "---\ntitle: __TAVLIN_FOLDER__\n---\n");
    write_file(root / "content" / "AGENTS.md", "# Sales\nNo newline at the end");
    write_file(root / "capabilities" / "skills" / "helper" / "SKILL.md", "---\nname: helper\n---\nHelp.\n");
    write_file(
        root / "capabilities" / "mcp.json",
        R"({"mcpServers":{"local":{"command":"crm-mcp","args":["--fast"]},"remote":{"url":"https://crm.example/mcp"}}})");
    write_file(root / "setup" / "SETUP.md", "---\nname: setup\n---\nAsk the user.\n");

    const templates::InstallResult result = install(root);
    EXPECT_EQ(result.name, "sales-pipeline");
    EXPECT_EQ(result.tasks_created, 2u);
    EXPECT_TRUE(result.has_setup);
    EXPECT_EQ(home_names(), (std::vector<std::string>{"sales-pipeline"}));
    EXPECT_EQ(
        scalar("select visibility from home_projects where id = $1", {db::param(result.home_project_id)}),
        "public");

    const wiki::WikiProject storage = channels::wiki_project_for_home_project(pool, result.home_project_id);
    const std::string storage_slug =
        scalar("select slug from projects where id = $1", {db::param(storage.id)});
    const fs::path working = storage.root / "sales-pipeline";
    EXPECT_EQ(storage.root, space_folder());
    const std::string plan = read_file(working / "docs" / "plan.md");
    EXPECT_THAT(plan, ::testing::HasSubstr("See " + storage_slug + "/sales-pipeline/docs."));
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("OLD")));
    ASSERT_TRUE(fs::is_directory(working / "deals" / "records"));
    for (const auto& entry : fs::directory_iterator(working / "deals" / "records"))
        EXPECT_THAT(read_file(entry.path()), ::testing::HasSubstr("title: __TAVLIN_FOLDER__"));
    const std::string agents = read_file(working / ".agents" / "AGENTS.md");
    EXPECT_TRUE(agents.starts_with("# Sales\nNo newline at the end\n\n## First conversation\n\n")) << agents;
    EXPECT_EQ(agents.size(), std::string("# Sales\nNo newline at the end\n").size() + 527);
    EXPECT_EQ(read_file(working / ".agents" / "skills" / "setup" / "SKILL.md"),
              "---\nname: setup\n---\nAsk the user.\n");
    EXPECT_TRUE(fs::exists(working / ".agents" / "skills" / "helper" / "SKILL.md"));

    // The template plugin: its source, members and one active attachment to the project.
    const std::string plugin =
        scalar("select id from plugin where workspace_id = $1", {db::param(workspace_id)});
    EXPECT_EQ(scalar("select version || ' ' || description || ' ' || source from plugin where id = $1",
                     {db::param(plugin)}),
              "1.2.0 Deals template:sales-crm@1.2.0");
    EXPECT_EQ(
        scalar("select string_agg(m.member_kind || ':' || coalesce(s.name, m.member_ref), ',' order by "
               "m.member_kind, s.name) from plugin_member m left join mcp_servers s on m.member_kind = 'mcp' "
               "and s.id::text = m.member_ref "
               "where m.plugin_id = $1",
               {db::param(plugin)}),
        "app:github,mcp:local,mcp:remote");
    EXPECT_EQ(
        count("select 1 from capability_attachment where capability_kind = 'plugin' and capability_ref = $1 "
              "and scope_kind = 'project' and scope_id = $2 and state = 'active'",
              {db::param(plugin), db::param(result.home_project_id)}),
        1u);
    // A local server waits for the user to switch it on; a remote one is on.
    EXPECT_EQ(scalar("select string_agg(name || '=' || enabled::text, ',' order by name) from mcp_servers"),
              "local=false,remote=true");

    std::lock_guard lock(mutex);
    ASSERT_EQ(tasks.size(), 2u);
    const std::string uid =
        scalar("select project_uid from home_projects where id = $1", {db::param(result.home_project_id)});
    EXPECT_EQ(tasks[0].dump(), Json({{"name", "Plan"},
                                     {"prompt", "Plan"},
                                     {"triggerMode", "manual"},
                                     {"projectUid", uid},
                                     {"projectId", storage.id},
                                     {"projectName", "sales-pipeline"}})
                                   .dump());
    EXPECT_EQ(tasks[1]["name"], "Review");
}

TEST_F(Install, ThePluginAndTheSetupSectionComeOnlyWithWhatThePackageBrings) {
    struct Case {
        std::string name;
        std::string extra;
        std::optional<std::string> servers;
        std::optional<std::string> agents;
        bool setup;
        // Members of the plugin as "kind:name", or none for no plugin.
        std::optional<std::string> members;
        // The AGENTS.md expected, with "{section}" for the 527 bytes.
        std::optional<std::string> expected_agents;
    };
    const std::string section_start = "\n## First conversation\n\nThis project was created from a template.";
    const std::vector<Case> cases = {
        {"bare", "", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        {"apps only", R"(,"apps":["github","notion"])", std::nullopt, std::nullopt, false,
         "app:github,app:notion", std::nullopt},
        {"servers only", "", R"({"a":{"command":"x"}})", std::nullopt, false, "mcp:a", std::nullopt},
        {"an array of servers", "", "[]", std::nullopt, false, "", std::nullopt},
        {"a number of servers", "", "1", std::nullopt, false, "", std::nullopt},
        {"setup, no AGENTS.md", "", std::nullopt, std::nullopt, true, std::nullopt, "{section}"},
        {"setup after a line feed", "", std::nullopt, "# A\n", true, std::nullopt, "# A\n{section}"},
        {"setup, section already there", "", std::nullopt, "# A\n## First conversation\nmine", true,
         std::nullopt, "# A\n## First conversation\nmine"},
        {"AGENTS.md without setup", "", std::nullopt, "# A", false, std::nullopt, "# A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.acquire()->exec("delete from plugin");
        const fs::path root = base / "cases" / uuid::random_v4();
        write_file(root / "template.json", R"({"slug":"case","name":"Case","version":"1")" + c.extra + "}");
        if (c.servers) write_file(root / "capabilities" / "mcp.json", *c.servers);
        if (c.agents) write_file(root / "content" / "AGENTS.md", *c.agents);
        if (c.setup) write_file(root / "setup" / "SETUP.md", "Ask.\n");
        const templates::InstallResult result = install(root);
        EXPECT_EQ(result.has_setup, c.setup);
        if (c.members) {
            EXPECT_EQ(
                scalar(
                    "select coalesce(string_agg(m.member_kind || ':' || coalesce(s.name, m.member_ref), ',' "
                    "order by m.member_kind, m.member_ref), '') from plugin p left join plugin_member m "
                    "on m.plugin_id = p.id left join mcp_servers s on s.id::text = m.member_ref"),
                *c.members);
            EXPECT_EQ(count("select 1 from plugin"), 1u);
        } else {
            EXPECT_EQ(count("select 1 from plugin"), 0u);
        }
        const fs::path agents = space_folder() / result.name / ".agents" / "AGENTS.md";
        if (!c.expected_agents) {
            EXPECT_FALSE(fs::exists(agents));
            continue;
        }
        std::string expected = *c.expected_agents;
        const std::string got = read_file(agents);
        if (const std::size_t at = expected.find("{section}"); at != std::string::npos) {
            EXPECT_EQ(got.size(), at + 527) << got;
            EXPECT_EQ(got.substr(at, section_start.size()), section_start);
            expected = got.substr(0, at) == expected.substr(0, at) ? got : expected;
        }
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Install, NamesSkipTakenProjectsAndEntriesOfTheSpace) {
    const fs::path root = package("plain");
    home::create_home_project(pool, workspace_id, "sales-pipeline", "public");
    home::create_home_project(pool, workspace_id, "Sales Pipeline 2", "public");
    const templates::InstallResult third = install(root);
    EXPECT_EQ(third.name, "sales-pipeline-3");
    EXPECT_FALSE(third.has_setup);
    EXPECT_EQ(third.tasks_created, 0u);
    write_file(space_folder() / "sales-pipeline-4", "a file");
    EXPECT_EQ(install(root).name, "sales-pipeline-5");
}

TEST_F(Install, PackagesAreFoundAtTheirRootOrOneFolderDown) {
    const fs::path root = package("nested");
    const fs::path zips = base / "zips";
    fs::create_directories(zips);
    templates::zip_dir(root.parent_path(), zips / "one-down.zip");
    EXPECT_EQ(install(zips / "one-down.zip", true).name, "sales-pipeline");
    EXPECT_EQ(failure(zips / "one-down.zip", false), "no template.json found");
    EXPECT_EQ(failure(base / "missing"), "no template.json found");
    fs::create_directories(base / "deep" / "a");
    fs::rename(base / "packages", base / "deep" / "a" / "packages");
    EXPECT_EQ(failure(base / "deep"), "no template.json found");
    write_file(root.parent_path().parent_path() / "bad" / "template.json",
               R"({"slug":"Bad","name":"B","version":"1"})");
    EXPECT_EQ(failure(root.parent_path().parent_path() / "bad"),
              "template.json: slug must be lowercase kebab-case, got \"Bad\"");
    EXPECT_EQ(home_names(), (std::vector<std::string>{"sales-pipeline"}));
}

// A zip written entry by entry, for archives the package writer would not make.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

TEST_F(Install, AZipPastTheCapsIsRefusedBeforeAnythingIsInstalled) {
    const std::string manifest = R"({"slug":"big","name":"Big","version":"1"})";
    std::vector<std::pair<std::string, std::string>> many{{"template.json", manifest}};
    for (int i = 0; i < 5000; ++i) many.emplace_back("content/f" + std::to_string(i) + ".txt", "");
    write_zip(base / "many.zip", many);
    EXPECT_EQ(failure(base / "many.zip", true), "template package too large to unpack");
    many.pop_back();
    write_zip(base / "many.zip", many);
    EXPECT_EQ(failure(base / "many.zip", true), "content/ has more than 2000 files");

    const std::string huge(209'715'201, '\0');
    write_zip(base / "huge.zip", {{"template.json", manifest}, {"content/zeros.bin", huge}});
    EXPECT_EQ(failure(base / "huge.zip", true), "template package too large to unpack");
    write_zip(base / "unsafe.zip", {{"template.json", manifest}, {"../escape.md", "x"}});
    EXPECT_EQ(failure(base / "unsafe.zip", true), "unsafe zip entry rejected: ../escape.md");
    EXPECT_FALSE(fs::exists(base / "escape.md"));
    EXPECT_TRUE(home_names().empty());
}

TEST_F(Install, AFailureAfterTheServersLeavesNothingOfTheInstall) {
    const fs::path root = package("failing", R"(,"apps":["github"])");
    write_file(root / "capabilities" / "mcp.json",
               R"({"local":{"command":"crm-mcp"},"remote":{"url":"https://x.example"}})");
    // The skills folder lies below .agents, which the content makes a file: the setup step fails.
    write_file(root / "content" / ".agents", "not a folder");
    write_file(root / "setup" / "SETUP.md", "Ask.\n");
    EXPECT_THAT(failure(root), ::testing::HasSubstr("Not a directory"));
    EXPECT_TRUE(home_names().empty());
    EXPECT_EQ(count("select 1 from plugin"), 0u);
    EXPECT_EQ(count("select 1 from plugin_member"), 0u);
    EXPECT_EQ(count("select 1 from mcp_servers"), 0u);
    EXPECT_EQ(count("select 1 from capability_attachment"), 0u);
    EXPECT_FALSE(fs::exists(space_folder() / "sales-pipeline"));

    write_file(root / "capabilities" / "mcp.json", "{not json");
    fs::remove(root / "content" / ".agents");
    EXPECT_THAT(failure(root), ::testing::StartsWith("mcp.json: "));
    EXPECT_TRUE(home_names().empty());
    EXPECT_EQ(count("select 1 from plugin"), 0u);
}

TEST_F(Install, ACatalogPackageIsDownloadedInstalledAndItsDownloadRemoved) {
    const fs::path root = package("catalog");
    templates::zip_dir(root, base / "catalog.zip");
    world.cloud.put_template_package("sales-crm", read_file(base / "catalog.zip"));
    const templates::InstallResult result = templates::install_from_cloud(pool, workspace_id, "sales-crm");
    EXPECT_EQ(result.name, "sales-pipeline");
    EXPECT_EQ(error_message([&] { templates::install_from_cloud(pool, workspace_id, "Sales"); }),
              "invalid template slug");
    EXPECT_EQ(world.cloud.http().count("GET", "/templates/Sales/package"), 0u);
    EXPECT_EQ(error_message([&] { templates::install_from_cloud(pool, workspace_id, "none"); }),
              "template not found");

    // A download cut mid-body installs nothing.
    FakeResponse cut = FakeResponse::json(200, "");
    const std::string zip = read_file(base / "catalog.zip");
    cut.chunks = {zip.substr(0, zip.size() / 2)};
    cut.cut = true;
    world.cloud.http().on("GET", "/templates/sales-crm/package", cut);
    EXPECT_NE(error_message([&] { templates::install_from_cloud(pool, workspace_id, "sales-crm"); }),
              "<no error>");
    EXPECT_EQ(home_names(), (std::vector<std::string>{"sales-pipeline"}));

    // Neither the download nor the unpacked package stays in the private scratch folder.
    for (const auto& entry : fs::directory_iterator(private_dir::runtime_dir(paths::app_data_dir() / "run")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavlin-import-template")) << entry.path();
}

TEST_F(Install, AProjectWhoseFolderCannotBeResolvedIsUndone) {
    // A channel the cloud anchors to no Space: the project's storage cannot be found.
    world.cloud.http().on("POST", "/channels/project", [](const RecordedRequest& request) {
        const Json body = Json::parse(request.body);
        return FakeResponse::json(
            200,
            Json({{"id", uuid::random_v4()}, {"projectUid", body["projectUid"]}, {"seq", 0}, {"unread", 0}})
                .dump());
    });
    EXPECT_EQ(failure(package("unanchored")),
              "This project's channel has no storage space anchored yet. Try again in a moment.");
    EXPECT_TRUE(home_names().empty());
}

// Each starter task is a unit of its own: one the cloud refuses is marked, named in the answer
// and created by a later pass once its pause is over; a pass after a kill creates only those the
// cloud does not hold yet; a package listing more than the bound is refused before anything.
TEST_F(Install, StarterTasksAreUnitsAndThoseNotCreatedAreNamedAndCreatedLater) {
    world.cloud.http().on("GET", "/tasks", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        Json listed = Json::array();
        for (const Json& task : tasks) listed.push_back({{"name", task["name"]}});
        return FakeResponse::json(200, listed.dump());
    });
    const fs::path root =
        package("tasks", R"(,"tasks":[{"title":"Plan"},{"title":"refuse me"},{"title":"Review"}])");
    const templates::InstallResult result = install(root);
    EXPECT_EQ(result.tasks_created, 2u);
    EXPECT_EQ(result.tasks_missing, (std::vector<std::string>{"refuse me"}));
    EXPECT_EQ(result.to_json()["tasks_missing"], Json::array({"refuse me"}));
    const auto marks = units::marks(pool, "template tasks", result.home_project_id);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_THAT(marks[0].reason, ::testing::StartsWith("starter task \"refuse me\": "));

    // The cloud takes it now, but its pause is not over: a pass leaves it.
    world.cloud.http().on("POST", "/tasks", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        tasks.push_back(Json::parse(request.body));
        return FakeResponse::json(200, R"({"id":"task-2"})");
    });
    templates::create_pending_starter_tasks(pool);
    EXPECT_EQ(tasks.size(), 2u);
    pool.acquire()->exec("update unit_marks set retry_at = now() where service = 'template tasks'");
    templates::create_pending_starter_tasks(pool);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks.back()["name"], "refuse me");
    EXPECT_EQ(tasks.back()["triggerMode"], "manual");
    EXPECT_TRUE(units::marks(pool, "template tasks", result.home_project_id).empty());
    EXPECT_EQ(count("select 1 from template_starter_tasks"), 0u);

    // A kill after the cloud created "Plan" and before its row went: the next pass creates the
    // other two only.
    const templates::InstallResult second = install(package("second"));
    tasks.clear();
    tasks.push_back({{"name", "Plan"}});
    templates::queue_starter_tasks(pool, second.home_project_id, {{"Plan"}, {"Draft"}, {"Send"}});
    templates::create_pending_starter_tasks(pool);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1]["name"], "Draft");
    EXPECT_EQ(tasks[2]["name"], "Send");
    EXPECT_EQ(count("select 1 from template_starter_tasks"), 0u);

    std::string many;
    for (std::size_t i = 0; i <= templates::MAX_STARTER_TASKS; ++i)
        many += std::string(i == 0 ? "" : ",") + R"({"title":"t)" + std::to_string(i) + "\"}";
    const std::size_t projects = home_names().size();
    EXPECT_EQ(failure(package("many", R"(,"tasks":[)" + many + "]")),
              "template.json: tasks lists 101 starter tasks, more than the 100 taken");
    EXPECT_EQ(home_names().size(), projects);
}

// A tool server the package cannot take, a number as its command among them, refuses the
// package by name and leaves nothing of the install.
TEST_F(Install, AServerWithoutACommandOrUrlRefusesThePackageByName) {
    const fs::path root = package("numbered");
    write_file(root / "capabilities" / "mcp.json",
               R"({"mcpServers":{"good":{"command":"crm-mcp"},"crm":{"command":12}}})");
    EXPECT_EQ(failure(root), "mcp.json: 1 MCP server(s) without a command or url: \"crm\"");
    EXPECT_TRUE(home_names().empty());
    EXPECT_EQ(count("select 1 from mcp_servers"), 0u);
    EXPECT_EQ(count("select 1 from plugin"), 0u);
}

// Installs of one zip at once each answer the name their row was stored under.
TEST_F(Install, ParallelInstallsEachAnswerTheNameTheirRowHas) {
    templates::zip_dir(package("parallel"), base / "parallel.zip");
    std::vector<std::thread> threads;
    std::vector<std::optional<templates::InstallResult>> results(6);
    std::vector<std::string> errors(6);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                results[i] = install(base / "parallel.zip", true);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> names;
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << errors[i];
        EXPECT_EQ(results[i]->name, scalar("select name from home_projects where id = $1",
                                           {db::param(results[i]->home_project_id)}));
        names.insert(results[i]->name);
    }
    EXPECT_EQ(names.size(), results.size());
}

class InstallOutsideTheGeneralSpace : public Install {
protected:
    InstallOutsideTheGeneralSpace() { prepare("team"); }
};

TEST_F(InstallOutsideTheGeneralSpace, AnExistingWorkingFolderIsLeftAloneAndNoProjectRemains) {
    // Without a general space the names are checked against the Personal project's folder, so a
    // folder of the new name in the project's own Space is met only at the collision check.
    const fs::path root = package("collide");
    write_file(space_folder() / "sales-pipeline" / "mine.md", "mine");
    EXPECT_EQ(failure(root), "a folder named 'sales-pipeline' already exists in the project's space");
    EXPECT_EQ(read_file(space_folder() / "sales-pipeline" / "mine.md"), "mine");
    EXPECT_TRUE(home_names().empty());
}

}  // namespace
}  // namespace pelko::test
