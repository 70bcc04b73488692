#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "home/myspace.hpp"
#include "identity/identity.hpp"
#include "myspace/world.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The home project Plan, whose working folder is "plan" in its storage project "shared".
class AppsTest : public MySpaceWorld {
protected:
    void SetUp() override {
        MySpaceWorld::SetUp();
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        workspace::Project storage = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
        std::string channel = sql("select gen_random_uuid()");
        sql("insert into channel_cache (id, space_project_id) values ($1, $2)",
            {db::param(channel), db::param(storage.id)});
        sql("update home_projects set channel_id = $1 where id = $2",
            {db::param(channel), db::param(home_project_id)});
        folder = workspace::project_root(workspace::get_workspace(pool, workspace_id), storage) / "plan";
    }

    Json home(Json args) {
        args["homeProjectId"] = home_project_id;
        return args;
    }
    std::string create(const std::string& title, const std::string& content = "ui") {
        return ok("project_app_create", home({{"title", title}, {"content", content}}));
    }
    static void write_file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static void set_mtime(const fs::path& path, time_t seconds, long nanos) {
        struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    fs::path folder;
};

TEST_F(AppsTest, CreatedAppsTakeTheFirstFreeSlugAndAreReadWrittenAndDeleted) {
    EXPECT_EQ(create("Plan"), "plan");
    EXPECT_EQ(create("Plan"), "plan-2");
    write_file(folder / "apps" / "report-2", "a plain file takes the name too");
    EXPECT_EQ(create("Report"), "report");
    EXPECT_EQ(create("Report"), "report-3");
    EXPECT_EQ(create("  !!  ", ""), "app");

    EXPECT_EQ(ok("project_app_get", home({{"slug", "plan-2"}})).dump(),
              R"({"slug":"plan-2","title":"Plan 2","content":"ui"})");
    EXPECT_TRUE(ok("project_app_write", home({{"slug", "plan-2"}, {"content", "v2"}})).is_null());
    EXPECT_EQ(ok("project_app_get", home({{"slug", "plan-2"}}))["content"], "v2");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "apps" / "plan-2"))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"app.openui"}) << "the write left no temporary file";

    EXPECT_EQ(fails("project_app_write", home({{"slug", "ghost"}, {"content", "x"}})),
              "app not found: ghost");
    EXPECT_FALSE(fs::exists(folder / "apps" / "ghost"));
    EXPECT_EQ(fails("project_app_get", home({{"slug", "Plan"}})), "invalid app slug: \"Plan\"");
    EXPECT_TRUE(ok("project_app_delete", home({{"slug", "plan"}})).is_null());
    EXPECT_TRUE(ok("project_app_delete", home({{"slug", "plan"}})).is_null());
    EXPECT_EQ(fails("project_app_get", home({{"slug", "plan"}})), "app not found: plan");
}

TEST_F(AppsTest, TheListingIsNewestFirstAndLeavesOutWhatIsNoApp) {
    create("Older");
    create("Newer");
    set_mtime(folder / "apps/older/app.openui", 1741079700, 0);
    set_mtime(folder / "apps/newer/app.openui", 1741079700, 250'000'000);
    write_file(folder / "apps" /
                   "\xff"
                   "bad" /
                   "app.openui",
               "x");
    set_mtime(folder / "apps" /
                  "\xff"
                  "bad" /
                  "app.openui",
              1000, 1);
    fs::create_directories(folder / "apps" / "empty");
    write_file(folder / "apps" / "loose.openui", "x");
    fs::create_directory_symlink(folder / "apps" / "older", folder / "apps" / "linked");
    Json listed = ok("project_app_list", home({}));
    EXPECT_EQ(nlohmann::ordered_json(listed).dump(),
              R"([{"slug":"newer","title":"Newer","updatedAt":"2025-03-04T09:15:00.250+00:00"},)"
              R"({"slug":"older","title":"Older","updatedAt":"2025-03-04T09:15:00+00:00"},)"
              "{\"slug\":\"\xef\xbf\xbd"
              "bad\",\"title\":\"\xef\xbf\xbd"
              "bad\",\"updatedAt\":\"1970-01-01T00:16:40.000000001+00:00\"}]");
    EXPECT_EQ(fails("project_app_get", home({{"slug", "linked"}})), "app not found: linked");
}

TEST_F(AppsTest, NoCommandReadsWritesOrRemovesThroughALink) {
    fs::path outside = temp_dir("msout") / "apps" / "secret";
    write_file(outside / "app.openui", "private");
    fs::create_directories(folder / "apps");
    fs::create_directory_symlink(outside, folder / "apps" / "secret");
    EXPECT_EQ(fails("project_app_get", home({{"slug", "secret"}})), "app not found: secret");
    EXPECT_EQ(fails("project_app_write", home({{"slug", "secret"}, {"content", "x"}})),
              "app not found: secret");
    EXPECT_EQ(fails("project_app_delete", home({{"slug", "secret"}})), "app not found: secret");
    // A real folder whose app file is a link to a file outside is no app either, nor listed.
    fs::create_directories(folder / "apps" / "pointer");
    fs::create_symlink(outside / "app.openui", folder / "apps" / "pointer" / "app.openui");
    EXPECT_EQ(fails("project_app_get", home({{"slug", "pointer"}})), "app not found: pointer");
    create("Real");
    EXPECT_EQ(nlohmann::ordered_json(ok("project_app_list", home({}))).size(), 1u);
    EXPECT_EQ(ok("project_app_list", home({}))[0]["slug"], "real");
    std::ifstream in(outside / "app.openui");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private");
}

TEST_F(AppsTest, AWorkspaceAppIsReadFromTheWorkspaceRoot) {
    write_file(base / "apps" / "weekly-report" / "app.openui", "root app");
    EXPECT_EQ(ok("myspace_get_app", {{"workspaceId", workspace_id}, {"slug", "weekly-report"}}).dump(),
              R"({"slug":"weekly-report","title":"Weekly Report","content":"root app"})");
    EXPECT_EQ(fails("myspace_get_app", {{"workspaceId", workspace_id}, {"slug", "none"}}),
              "app not found: none");
}

TEST_F(AppsTest, PinsKeepTheirPlaceAndAnAppPinNeedsItsFile) {
    std::string project = sql("select id from projects where slug = 'shared'");
    auto add = [&](Json args) {
        args["workspaceId"] = workspace_id;
        return call("myspace_pin_add", args);
    };
    EXPECT_TRUE(
        add({{"kind", "doc"}, {"project", "shared"}, {"itemRef", "notes/Plan.md"}, {"title", "First"}}).ok);
    EXPECT_TRUE(add({{"kind", "collection"}, {"project", project}, {"itemRef", "Board"}}).ok);
    EXPECT_TRUE(
        add({{"kind", "doc"}, {"project", "shared"}, {"itemRef", "notes/Plan.md"}, {"title", "  Second "}})
            .ok);
    Json pins = ok("myspace_pins_list", {{"workspaceId", workspace_id}});
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1]["title"], "Second") << "a re-pin keeps its creation time and so its place";
    EXPECT_EQ(pins[1]["item_key"], "doc:" + project + ":notes/Plan.md");

    for (const std::string kind : {"Doc", "doc "}) {
        EXPECT_EQ(add({{"kind", kind}, {"project", "shared"}, {"itemRef", "a.md"}}).value,
                  "invalid pin kind: \"" + kind + "\" (doc | collection | app)");
    }
    EXPECT_EQ(add({{"kind", "app"}, {"project", "plan"}, {"itemRef", "board"}}).value,
              "no app with slug \"board\" to pin");
    create("Board");
    EXPECT_TRUE(add({{"kind", "app"}, {"project", "plan"}, {"itemRef", "board"}}).ok);
    EXPECT_EQ(ok("myspace_pins_list", {{"workspaceId", workspace_id}})[0]["title"], "Board");
    EXPECT_TRUE(
        ok("myspace_pin_remove", {{"workspaceId", workspace_id}, {"itemKey", "doc:never"}}).is_null());
    EXPECT_EQ(ok("myspace_pins_list", {{"workspaceId", workspace_id}}).size(), 3u);
}

}  // namespace
}  // namespace pelko::test
