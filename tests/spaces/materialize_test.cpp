#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "spaces/spaces.hpp"
#include "spaces_world.hpp"
#include "support/errors.hpp"
#include "sync/sync.hpp"

namespace pelko::spaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::new_id;

class Materialize : public test::SpacesWorld {
protected:
    std::string row(const std::string& id) {
        return scalar(
            "select name || ' ' || slug || ' ' || coalesce(space_kind, '-') || ' ' || "
            "coalesce(team_id::text, '-') from projects where id = $1",
            {db::param(id)});
    }
    std::string rows(const std::string& id) {
        return scalar("select count(*) from projects where id = $1", {db::param(id)});
    }
    bool indexed(const std::string& id, const std::string& rel_path) {
        return scalar("select count(*) from files where project_id = $1 and rel_path = $2",
                      {db::param(id), db::param(rel_path)}) == "1";
    }
};

TEST_F(Materialize, ANewSpaceIsFilledByItsFirstSync) {
    const std::string id = new_id();
    seed_remote(id, {{"welcome.md", "---\nid: doc-1\n---\n# Welcome\n"}, {"notes/plan.txt", "plan\n"}});
    materialize(pool, workspace.id, team::Space{id, "Road Map", "general", std::nullopt});

    const fs::path folder = base / slug_for("Road Map", id);
    EXPECT_EQ(row(id), "Road Map " + slug_for("Road Map", id) + " general -");
    EXPECT_EQ(scalar("select mode || ' ' || remote_kind from projects where id = $1", {db::param(id)}),
              "managed pelko");
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_EQ(test::read_file(folder / "welcome.md"), "---\nid: doc-1\n---\n# Welcome\n");
    EXPECT_EQ(test::read_file(folder / "notes/plan.txt"), "plan\n");
    EXPECT_TRUE(indexed(id, "welcome.md"));
    EXPECT_TRUE(indexed(id, "notes/plan.txt"));
}

TEST_F(Materialize, AKnownRowIsRefreshedWithoutAnyGitRequest) {
    const std::string id = new_id();
    const std::string team = new_id();
    materialize(pool, workspace.id, team::Space{id, "Design", "team", team});
    const std::string slug = slug_for("Design", id);
    const std::size_t git_requests = cloud().git().requests();

    const std::string other_team = new_id();
    materialize(pool, workspace.id, team::Space{id, "Design Guild", "team", other_team});
    EXPECT_EQ(row(id), "Design Guild " + slug + " team " + other_team);
    EXPECT_TRUE(fs::is_directory(base / slug));
    EXPECT_FALSE(fs::exists(base / slug_for("Design Guild", id)));

    // A team id that is no UUID is refused before the known row is touched.
    EXPECT_EQ(test::error_message([&] {
                  materialize(pool, workspace.id, team::Space{id, "Renamed", "general", std::string("t-1")});
              }),
              "invalid UUID: \"t-1\"");
    EXPECT_EQ(row(id), "Design Guild " + slug + " team " + other_team);

    // The Personal space keeps the name the user gave it.
    materialize(pool, workspace.id, team::Space{id, "Cloud Name", "personal", std::nullopt});
    EXPECT_EQ(row(id), "Design Guild " + slug + " personal -");
    EXPECT_EQ(cloud().git().requests(), git_requests);
}

TEST_F(Materialize, ASlugHeldByAnotherProjectLeavesNoRow) {
    const std::string id = new_id();
    workspace::ensure_project(pool, workspace.id, "Other", slug_for("Taken", id));
    const std::string message = test::error_message([&] {
        materialize(pool, workspace.id, team::Space{id, "Taken", "team", std::nullopt});
    });
    EXPECT_NE(message.find("projects_workspace_id_slug"), std::string::npos) << message;
    EXPECT_EQ(rows(id), "0");
}

TEST_F(Materialize, AFailedFirstSyncKeepsTheRowAndLeavesTheProjectToTheScheduler) {
    sync::uninstall_sync_channel();
    std::optional<sync::SyncReceiver> receiver = sync::install_sync_channel();
    ASSERT_TRUE(receiver);
    const std::string id = new_id();
    seed_remote(id, {{"later.md", "arrives later\n"}});
    cloud().set_spaces(Json::array({space(id, "Late", "team")}));
    // The host refuses every token the machine can offer, the refreshed one too.
    cloud().git().require_credentials("pelko", "not-the-token");
    world.refuse_refresh();

    const std::string message = test::error_message([&] { materialize_space_by_id(pool, workspace.id, id); });
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(rows(id), "1");
    const fs::path folder = base / slug_for("Late", id);
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_FALSE(fs::exists(folder / "later.md"));

    // Once the host answers, the queued retry fills the project.
    std::optional<sync::SyncMsg> queued = receiver->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, sync::SyncMsg(sync::SyncNow{id, "retry"}));
    const std::string token = test::fresh_token("again", std::string(ORG));
    world.sign_in(token, std::string(ORG));
    cloud().git().require_credentials("pelko", token);
    sync::SchedulerHooks hooks;
    hooks.cycle = [&](const std::string& project) { return sync::sync_project(pool, project); };
    hooks.state = [](const std::string&, std::string_view, std::optional<std::string>) {};
    hooks.file_changed = [](const std::string&, const std::string&) {};
    hooks.warn = [](const std::string& line) { ADD_FAILURE() << line; };
    hooks.info = [](const std::string&) {};
    {
        sync::Scheduler scheduler(hooks);
        scheduler.pass(queued);
    }
    EXPECT_EQ(test::read_file(folder / "later.md"), "arrives later\n");

    // The row is known now: a second call mirrors it without a sync.
    const std::size_t git_requests = cloud().git().requests();
    EXPECT_TRUE(materialize_space_by_id(pool, workspace.id, id));
    EXPECT_EQ(cloud().git().requests(), git_requests);
    sync::uninstall_sync_channel();
}

TEST_F(Materialize, ByIdAnswersTheListsFailuresUnchanged) {
    const std::string id = new_id();
    cloud().http().on("GET", "/spaces", test::FakeResponse::json(503, "down"));
    EXPECT_EQ(test::error_message([&] { materialize_space_by_id(pool, workspace.id, id); }),
              "cloud /spaces returned 503 Service Unavailable: down");
    EXPECT_EQ(rows(id), "0");
}

}  // namespace
}  // namespace pelko::spaces
