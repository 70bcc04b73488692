/*
 * Renames home projects and follows what has to move with the name: the folder on disk, the refs
 * that point into it, the agent session store, the page index, and the title and refs in the
 * cloud. The folder name is derived from the project name, so a rename moves files only when the
 * derived name changes. A journal row in home_project_renames covers the time between the folder
 * move and the stored name. If the rename stops in between, finish_interrupted_renames looks at
 * where the folder stands and either completes the rename or drops the row. The later tests create
 * such half-done states with triggers that refuse writes, or by inserting the journal row by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engines/session_dirs.hpp"
#include "formats/wiki.hpp"
#include "home/home_projects.hpp"
#include "home_world.hpp"
#include "support/files.hpp"

namespace pelko::home {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Rename : public test::HomeWorld {
protected:
    Json rename(const std::string& id, const std::string& name) {
        return value("rename_home_project", {{"id", id}, {"name", name}});
    }
    // The store's directory name is computed from the full path of the project folder. When the
    // folder moves, the same sessions are looked up under another name, so the store has to be
    // renamed as well.
    fs::path session_store(const fs::path& folder) {
        return world.home() / ".claude" / "projects" / agent::munge_session_dir(folder);
    }
    // The channels whose refs were put, in the order the puts arrived.
    std::vector<std::string> pushed_channels() {
        std::vector<std::string> channels;
        for (const test::RecordedRequest& request : cloud().http().requests()) {
            // "/channels/" is 10 characters long and a UUID 36, so this cuts the channel id out of
            // "/channels/<id>/context-refs".
            if (request.method == "PUT" && request.path.ends_with("/context-refs"))
                channels.push_back(request.path.substr(10, 36));
        }
        return channels;
    }
};

TEST_F(Rename, TheFolderMovesAndEverythingPointingIntoItFollows) {
    const std::string launch = home("Launch Plan");
    const std::string other = home("Other");
    const std::string archive = home("Archive");
    put("launch-plan/plan.md", "# Plan\n");
    put("launch-plan/sub/data.csv", "a,b\n");
    // This folder's name begins with "launch-plan" but is not inside it. A repoint that matched
    // the bare text prefix would wrongly turn it into "go-live-archive".
    put("launch-plan-archive/x.md", "# Old\n");
    ref(launch, "launch-plan", "folder");
    ref(launch, "launch-plan/plan.md", "doc");
    // The ref belongs to another project but points into the moved folder, so the repoint must go
    // by path and not by the owner of the ref.
    ref(other, "launch-plan/sub/data.csv", "file");
    ref(archive, "launch-plan-archive/x.md", "doc");
    test::write_file(session_store(root / "launch-plan") / "s.jsonl", "session");

    const Json renamed = rename(launch, "Go Live");
    EXPECT_EQ(renamed["name"], "Go Live");
    EXPECT_EQ(renamed["channel_id"], channel_of(launch));
    EXPECT_FALSE(exists("launch-plan"));
    EXPECT_TRUE(exists("go-live/plan.md"));
    EXPECT_TRUE(exists("go-live/sub/data.csv"));
    const std::string files = tracked();
    EXPECT_NE(files.find("go-live/plan.md"), std::string::npos) << files;
    // The slash matters: "launch-plan-archive/x.md" is still tracked and would match the name
    // without it.
    EXPECT_EQ(files.find("launch-plan/"), std::string::npos) << files;
    EXPECT_EQ(refs(launch), (std::vector<std::string>{"go-live folder", "go-live/plan.md doc"}));
    EXPECT_EQ(refs(other), std::vector<std::string>{"go-live/sub/data.csv file"});
    EXPECT_EQ(refs(archive), std::vector<std::string>{"launch-plan-archive/x.md doc"});
    EXPECT_EQ(test::read_file(session_store(root / "go-live") / "s.jsonl"), "session");
    EXPECT_FALSE(fs::exists(session_store(root / "launch-plan")));

    // Each home project with a moved ref is pushed once, by ascending id; the sibling's is not.
    std::vector<std::string> expected = {launch, other};
    // The sort is by project id and must come before the ids are replaced by channels. Sorting the
    // channel ids instead would give an unrelated order.
    std::sort(expected.begin(), expected.end());
    for (std::string& id : expected) id = channel_of(id);
    EXPECT_EQ(pushed_channels(), expected);
    EXPECT_EQ(cloud().context_refs(channel_of(other)),
              Json::parse(R"([{"relPath":"go-live/sub/data.csv","kind":"file"}])"));
    EXPECT_EQ(cloud().channel_title(channel_of(launch)), "Go Live");
}

TEST_F(Rename, ANameOfTheSameFolderOnlyStoresTheNameAndSendsTheTitle) {
    // The channel is not anchored here: a storage lookup would have to ask the cloud.
    const std::string plan = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Q3 plan!', "
        "'u-q3', $2) "
        "returning id",
        {db::param(workspace.id), db::param(uuid::random_v4())});
    put("q3-plan/a.md");
    ref(plan, "q3-plan/a.md", "doc");
    // "Q3 plan!" and " Q3 Plan " both give the folder q3-plan, so there is nothing to move. The
    // blanks around the name are kept in the stored name and in the title sent.
    EXPECT_EQ(rename(plan, " Q3 Plan ")["name"], " Q3 Plan ");
    EXPECT_TRUE(exists("q3-plan/a.md"));
    EXPECT_EQ(refs(plan), std::vector<std::string>{"q3-plan/a.md doc"});
    const std::vector<test::RecordedRequest> requests = cloud().http().requests();
    // One request in total means that the title was sent, no refs were pushed and no storage
    // lookup went out.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, R"({"title":" Q3 Plan "})");

    // A refused title is a warning naming the new name; the rename stands.
    cloud().http().on("PUT", "/channels/*", test::FakeResponse::json(500, "down"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rename(plan, "q3 PLAN")["name"], "q3 PLAN");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: cloud rename for \"q3 PLAN\" failed: cloud /channels/" + channel_of(plan) +
                  "/title returned 500 Internal Server Error: down\n");
}

TEST_F(Rename, ATakenTargetChangesNothing) {
    const std::string launch = home("Launch");
    put("launch/a.md");
    // No home project is called Design here; a folder of that name on disk is enough to refuse the
    // rename.
    put("design/b.md");
    ref(launch, "launch/a.md", "doc");
    const std::string message = outcome("rename_home_project", {{"id", launch}, {"name", "Design"}});
    EXPECT_EQ(message, "error: a folder named \"design\" already exists in this space");
    EXPECT_EQ(scalar("select name from home_projects where id = $1", {db::param(launch)}), "Launch");
    EXPECT_EQ(refs(launch), std::vector<std::string>{"launch/a.md doc"});
    EXPECT_TRUE(exists("launch/a.md"));
    // The target is checked before anything is changed or sent, so a refusal leaves nothing to
    // undo.
    EXPECT_TRUE(cloud().http().requests().empty());
    const std::string unknown = uuid::random_v4();
    EXPECT_EQ(outcome("rename_home_project", {{"id", unknown}, {"name", "X"}}),
              "error: home project not found: " + unknown);
}

TEST_F(Rename, AMissingFolderStillRepointsItsRefs) {
    const std::string launch = home("Launch");
    // The ref names a file that was never written, so there is no folder to move. The rename still
    // changes launch/gone.md to liftoff/gone.md, creates no empty folder and pushes the refs.
    ref(launch, "launch/gone.md", "doc");
    rename(launch, "Liftoff");
    EXPECT_FALSE(exists("liftoff"));
    EXPECT_EQ(refs(launch), std::vector<std::string>{"liftoff/gone.md doc"});
    EXPECT_EQ(pushed_channels(), std::vector<std::string>{channel_of(launch)});
}

TEST_F(Rename, ANameWithoutLettersKeepsOneFolderAndMovesItOnRename) {
    // With no letters to build a folder name from, the folder is the project's uid in lower case:
    // 01JROCKET gives 01jrocket. The uid does not change on a rename, so the folder is the same
    // for every such name.
    const std::string rocket = home("🚀", true, "01JROCKET");
    EXPECT_EQ(wiki::home_project_slug(pool, rocket), "01jrocket");
    EXPECT_EQ(wiki::home_project_slug(pool, rocket), wiki::home_project_slug(pool, rocket));
    put("01jrocket/plan.md");
    // Another name without letters keeps the folder where it is.
    rename(rocket, "🚀🚀");
    EXPECT_TRUE(exists("01jrocket/plan.md"));
    rename(rocket, "Launch");
    EXPECT_TRUE(exists("launch/plan.md"));
    EXPECT_FALSE(exists("01jrocket"));
}

TEST_F(Rename, AFailedIndexRebuildAfterTheMoveStillStoresTheName) {
    const std::string launch = home("Launch");
    // The front matter makes this a page the index stores. The count below confirms it; without an
    // indexed page the trigger might have nothing to refuse and the test would prove nothing.
    put("launch/plan.md",
        "---\nid: 01JPLAN\ntype: doc\ntitle: Plan\ncreated: 2024-01-01T00:00:00Z\n"
        "updated: 2024-01-01T00:00:00Z\n---\n\nThe plan.\n");
    ASSERT_EQ(scalar("select count(*) from pages where project_id = $1", {db::param(storage.id)}), "1");
    ref(launch, "launch/plan.md", "doc");
    // Every page the index writes from now on is refused.
    pool.acquire()->exec_script(R"(
create function refuse_pages() returns trigger language plpgsql as $$ begin raise exception 'index is down'; end $$;
create trigger refuse_pages before insert or update on pages for each row execute function refuse_pages();)");
    ::testing::internal::CaptureStderr();
    const std::string answer = outcome("rename_home_project", {{"id", launch}, {"name", "Liftoff"}});
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Only the start of the warning is fixed, because the cause of the failure follows it. By then
    // the folder has moved, so the rename goes on and stores the name and refs rather than
    // failing.
    EXPECT_NE(warnings.find("warning: rebuild the index after moving \"launch\" to \"liftoff\" failed: "),
              std::string::npos)
        << answer << warnings;
    EXPECT_EQ(Json::parse(answer)["name"], "Liftoff");
    EXPECT_TRUE(exists("liftoff/plan.md"));
    EXPECT_EQ(refs(launch), std::vector<std::string>{"liftoff/plan.md doc"});
}

// A failure once the folder has moved (the name cannot be stored) leaves the journal: the
// channel's old title cannot take the name back meanwhile, and the next start has the refs and
// the name follow the folder and sends the title.
TEST_F(Rename, AFailureAfterTheMoveLeavesAJournalThatTheNextStartFinishes) {
    const std::string launch = home("Launch");
    put("launch/plan.md", "# Plan\n");
    ref(launch, "launch/plan.md", "doc");
    pool.acquire()->exec_script(R"(
create function refuse_names() returns trigger language plpgsql as $$ begin raise exception 'names are down'; end $$;
create trigger refuse_names before update on home_projects for each row execute function refuse_names();)");
    // The trigger refuses every update of home_projects, so the rename breaks at storing the name,
    // after the folder has moved. The refs checked below still name the old folder, although the
    // files are already in the new one.
    EXPECT_EQ(outcome("rename_home_project", {{"id", launch}, {"name", "Liftoff"}}), "error: names are down");
    EXPECT_TRUE(exists("liftoff/plan.md"));
    EXPECT_FALSE(exists("launch"));
    EXPECT_EQ(refs(launch), std::vector<std::string>{"launch/plan.md doc"});
    EXPECT_EQ(scalar("select count(*) from home_project_renames"), "1");
    pool.acquire()->exec_script("drop trigger refuse_names on home_projects;");

    // Neither title is taken while the journal row exists, whether it equals the stored name or
    // differs from it. Taking "Launch Again" would overwrite the name that the unfinished rename
    // still has to replace.
    converge_project_name(pool, launch, "Launch");
    converge_project_name(pool, launch, "Launch Again");
    EXPECT_EQ(scalar("select name from home_projects where id = $1", {db::param(launch)}), "Launch");

    finish_interrupted_renames(pool);
    EXPECT_EQ(scalar("select name from home_projects where id = $1", {db::param(launch)}), "Liftoff");
    EXPECT_EQ(refs(launch), std::vector<std::string>{"liftoff/plan.md doc"});
    // The name and refs are in place when finish_interrupted_renames returns, but the journal row
    // may go later. Waiting for that comes first, because the cloud's title and the pushed refs
    // are read right after.
    ASSERT_TRUE(test::eventually([&] { return scalar("select count(*) from home_project_renames") == "0"; },
                                 std::chrono::seconds(60)));
    EXPECT_EQ(cloud().channel_title(channel_of(launch)), "Liftoff");
    EXPECT_EQ(pushed_channels(), std::vector<std::string>{channel_of(launch)});
}

// A journal whose folder never moved (the kill came first) is dropped: nothing of the rename
// happens. A later rename of the project starts from where its folder stands.
TEST_F(Rename, AJournalWhoseFolderNeverMovedIsDropped) {
    const std::string launch = home("Launch");
    put("launch/plan.md", "# Plan\n");
    // Writes the journal by hand while the folder is still at launch and no liftoff exists, which
    // is the state after a stop just before the move.
    pool.acquire()->exec(
        "insert into home_project_renames (home_project_id, storage_project_id, old_folder, new_folder, "
        "new_name) values ($1, $2, 'launch', 'liftoff', 'Liftoff')",
        {db::param(launch), db::param(storage.id)});
    finish_interrupted_renames(pool);
    EXPECT_EQ(scalar("select count(*) from home_project_renames"), "0");
    EXPECT_EQ(scalar("select name from home_projects where id = $1", {db::param(launch)}), "Launch");
    EXPECT_TRUE(exists("launch/plan.md"));
    EXPECT_TRUE(cloud().http().requests().empty());
    // The dropped journal must not block or redirect the next rename: the folder goes from launch
    // straight to orbit.
    EXPECT_EQ(rename(launch, "Orbit")["name"], "Orbit");
    EXPECT_TRUE(exists("orbit/plan.md"));
}

}  // namespace
}  // namespace pelko::home
