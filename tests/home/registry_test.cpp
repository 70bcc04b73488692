/*
 * Runs the create, list, touch and delete commands for home projects against a fake cloud and
 * checks three things together: the command's answer, the database rows and the requests the cloud
 * received. A create first picks a free name and stores a row, then asks the cloud for a channel;
 * if that call fails, the row is gone again afterwards. A delete goes the other way round and
 * keeps the local rows until the cloud has answered for the channel. Tests that expect a create to
 * succeed call answer_every_project_channel first, because without it the fake cloud answers the
 * channel request with 404.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "home/home_projects.hpp"
#include "home_world.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

class Registry : public test::HomeWorld {
protected:
    // A null visibility leaves the argument out altogether, so the Json() case below tests a
    // missing key and not a key holding null.
    Json create(const std::string& name, const Json& visibility = Json()) {
        Json args = {{"workspaceId", workspace.id}, {"name", name}};
        if (!visibility.is_null()) args["visibility"] = visibility;
        return value("create_home_project", args);
    }
    Json listed() { return value("list_home_projects", {{"workspaceId", workspace.id}}); }
    // Returns the first value of the query as text, which is why the counts below are compared
    // with "0" and "1". The same helper reads a plain column too, as in the visibility check.
    std::string count(const std::string& sql, const std::string& id) { return scalar(sql, {db::param(id)}); }
};

TEST_F(Registry, OnlyTheExactTextPrivateMakesAPrivateProject) {
    answer_every_project_channel();
    const std::pair<Json, std::string> cases[] = {
        {Json(), "public"},     {"", "public"},       {"Private", "public"},  {"PUBLIC", "public"},
        {" private", "public"}, {"public", "public"}, {"private", "private"},
    };
    // The running number gives the projects distinct names, P1 to P7, so the rule that renames
    // duplicates stays out of this test.
    int number = 0;
    for (const auto& [visibility, stored] : cases) {
        const Json created = create("P" + std::to_string(++number), visibility);
        EXPECT_EQ(created["visibility"], stored) << visibility;
        EXPECT_EQ(
            count("select visibility from home_projects where id = $1", created["id"].get<std::string>()),
            stored);
        // back() is the request of the create just made, since the earlier cases have left theirs
        // in the record. The bodies are compared as text, so the sent JSON must be compact and
        // have its keys in the sorted order that dump() gives: name, projectUid, visibility.
        EXPECT_EQ(
            cloud().http().requests("POST", "/channels/project").back().body,
            Json({{"projectUid", created["project_uid"]}, {"name", created["name"]}, {"visibility", stored}})
                .dump());
    }
}

TEST_F(Registry, TheCreateAnswerIsTheUnboundRowWhileTheListShowsTheBinding) {
    answer_every_project_channel();
    // A name of blanks is accepted and stored untouched: neither trimmed nor replaced by a
    // default.
    const Json created = create("  ");
    EXPECT_EQ(created["name"], "  ");
    // The channel is already bound when the command returns, as the list below shows, but the
    // answer still carries the row as it was inserted. A caller that needs the channel id has to
    // list again.
    EXPECT_EQ(created["channel_id"], nullptr);
    EXPECT_EQ(created["last_opened_at"], nullptr);
    EXPECT_EQ(created["is_org_general"], false);
    EXPECT_EQ(created["project_uid"].get<std::string>().size(), 26u);
    const Json list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], created["id"]);
    EXPECT_TRUE(list[0]["channel_id"].is_string());
    EXPECT_EQ(list[0]["channel_id"], channel_of(created["id"].get<std::string>()));
    const std::vector<std::string> keys = {"id",         "workspace_id",   "name",       "project_uid",
                                           "channel_id", "last_opened_at", "visibility", "is_org_general"};
    // Uses the raw answer because the order of the keys matters here. The expected order is not
    // alphabetical, and Json would sort the keys and hide a change.
    const ipc::Answer ordered = call("list_home_projects", {{"workspaceId", workspace.id}});
    std::vector<std::string> seen;
    for (const auto& [key, _] : ordered.value[0].items()) seen.push_back(key);
    EXPECT_EQ(seen, keys);
}

// Creates of one name at once each find the name they pick free only while no other create
// picks one: each gets a name and a folder of its own, as one after another would.
TEST_F(Registry, CreatesOfOneNameAtOnceGetNamesAndFoldersOfTheirOwn) {
    answer_every_project_channel();
    constexpr int CREATES = 6;
    std::vector<std::string> names(CREATES);
    std::atomic<int> ready{0};
    std::vector<std::thread> creates;
    for (int i = 0; i < CREATES; ++i) {
        creates.emplace_back([&, i] {
            // All start together, so the picks of the name meet.
            ++ready;
            while (ready.load() < CREATES) std::this_thread::yield();
            // The vector has its full size before the threads start and each thread writes its own
            // element, so no lock is needed. The results may be read only after the joins.
            names[i] = create("Race Car")["name"].get<std::string>();
        });
    }
    for (std::thread& create : creates) create.join();
    // Which thread gets which name is left to chance, so the names are sorted before comparing.
    // Text order equals number order here because the suffixes have one digit; with ten or more
    // creates, "Race Car 10" would sort before "Race Car 2".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Race Car", "Race Car 2", "Race Car 3", "Race Car 4",
                                               "Race Car 5", "Race Car 6"}));
    std::vector<std::string> folders = taken_folder_names(pool, workspace.id, std::nullopt);
    std::sort(folders.begin(), folders.end());
    // std::unique finds only neighbouring duplicates, so it needs the sort above. It returns the
    // end exactly when no two folders are equal.
    EXPECT_EQ(std::unique(folders.begin(), folders.end()), folders.end());
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(CREATES));
    EXPECT_EQ(create("Race Car")["name"], "Race Car 7");
}

TEST_F(Registry, ASecondGeneralFailsWithoutACloudCall) {
    answer_every_project_channel();
    // The general project is made directly, not through the command, so the create below is the
    // second one and runs into the unique index.
    ensure_general_home_project(pool, workspace.id);
    const std::string refused =
        outcome("create_home_project", {{"workspaceId", workspace.id}, {"name", "general"}});
    EXPECT_NE(refused.find("home_projects_general_uq"), std::string::npos) << refused;
    // The row is refused before the cloud is asked, so no channel is left behind there without a
    // project.
    EXPECT_EQ(cloud().http().count("POST", "/channels/project"), 0u);
    EXPECT_EQ(listed().size(), 1u);
    // Only the exact name is the general project's; another spelling of it gets a folder of its own.
    EXPECT_EQ(create("General")["name"], "General 2");
}

TEST_F(Registry, ACloudFailureRemovesTheNewRowAndSaysWhy) {
    // No channel answer is set up in this test, so the create meets the fake cloud's 404. The
    // message has a sentence for the user first and the technical cause in brackets after it.
    EXPECT_EQ(
        outcome("create_home_project", {{"workspaceId", workspace.id}, {"name", "Launch"}}),
        "error: Tavlin could not set up the project's shared space. Check your connection and try again. "
        "(cloud /channels/project returned 404 Not Found: {\"message\":\"no such project\"})");
    EXPECT_EQ(listed(), Json::array());
    EXPECT_EQ(outcome("list_home_projects", {{"workspaceId", uuid::random_v4()}}), "[]");
}

TEST_F(Registry, OrgGeneralComesOnlyFromTheCachedUid) {
    const std::string general = home("general");
    const std::string plain = home("Plain");
    const std::string unbound = home("Unbound", false);
    // This row has a channel id but no row in channel_cache, so there is no cached uid to compare.
    // The flag must then be false, and the project must not drop out of the list.
    const std::string uncached = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Gone', "
        "'u-gone', $2) "
        "returning id",
        {db::param(workspace.id), db::param(uuid::random_v4())});
    // The flag follows the uid cached for the project's channel, so changing that one value is
    // enough to turn it on.
    query("update channel_cache set project_uid = 'org-general' where id = $1",
          {db::param(channel_of(general))});
    std::map<std::string, bool> flags;
    for (const Json& project : listed())
        flags[project["id"].get<std::string>()] = project["is_org_general"].get<bool>();
    EXPECT_EQ(flags, (std::map<std::string, bool>{
                         {general, true}, {plain, false}, {unbound, false}, {uncached, false}}));
}

TEST_F(Registry, TouchStampsTheOpeningTime) {
    const std::string launch = home("Launch", false);
    EXPECT_EQ(outcome("touch_home_project", {{"id", launch}}), "null");
    const std::string stamp = listed()[0]["last_opened_at"];
    // Position 10 follows the ten characters of a date such as 2024-01-01, so these two checks pin
    // the form 2024-01-01T...Z without depending on the clock.
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_EQ(stamp[10], 'T');
    // An unknown id is not an error; the answer is the same null as for a known one.
    EXPECT_EQ(outcome("touch_home_project", {{"id", uuid::random_v4()}}), "null");
}

TEST_F(Registry, DeleteTakesTheChannelAndEverythingThatHangsOnTheProject) {
    struct Case {
        int status;
        bool deleted;
    };
    // A 200, 404 or 403 from the cloud lets the local delete go ahead. A 500 says nothing certain
    // about the channel, so everything stays and the delete can be tried again.
    for (const Case c : {Case{200, true}, Case{404, true}, Case{403, true}, Case{500, false}}) {
        const std::string launch = home("Launch " + std::to_string(c.status));
        const std::string channel = channel_of(launch);
        cloud().set_channel_delete_status(channel, c.status);
        ref(launch, "launch/a.md", "doc");
        // The sidebar refers to a project by a text key, "proj:" followed by its id, so the delete
        // has to match that composed key and not the bare id.
        query("insert into home_sidebar_order (workspace_id, item_key) values ($1, $2)",
              {db::param(workspace.id), db::param("proj:" + launch)});
        query("insert into home_session_order (home_project_id, thread_id) values ($1, 't1')",
              {db::param(launch)});

        const std::string answer = outcome("delete_home_project", {{"id", launch}});
        // Each table checked below holds one row for this project, so the count is "0" after a
        // full delete and "1" when nothing was touched.
        const std::string left = c.deleted ? "0" : "1";
        EXPECT_EQ(answer,
                  c.deleted
                      ? "null"
                      : "error: could not delete the project's cloud channel: cloud /channels/project/" +
                            channel + " returned 500 Internal Server Error: {\"message\":\"refused\"}");
        EXPECT_EQ(count("select count(*) from home_projects where id = $1", launch), left) << c.status;
        EXPECT_EQ(count("select count(*) from channel_cache where id = $1", channel), left);
        EXPECT_EQ(count("select count(*) from project_contexts where home_project_id = $1", launch), left);
        EXPECT_EQ(count("select count(*) from home_sidebar_order where item_key = $1", "proj:" + launch),
                  left);
        EXPECT_EQ(count("select count(*) from home_session_order where home_project_id = $1", launch), left);
    }
}

TEST_F(Registry, DeleteChangesNothingWhileTheCloudCannotBeReached) {
    const std::string launch = home("Launch");
    world.sign_out();
    const std::string answer = outcome("delete_home_project", {{"id", launch}});
    // rfind with position 0 tests only the start of the message; the cause that follows is left
    // open.
    EXPECT_EQ(answer.rfind("error: could not delete the project's cloud channel: ", 0), 0u) << answer;
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(count("select count(*) from channel_cache where id = $1", channel_of(launch)), "1");

    // An unbound project needs no cloud; an unknown id changes nothing.
    const std::string local = home("Local", false);
    EXPECT_EQ(outcome("delete_home_project", {{"id", local}}), "null");
    EXPECT_EQ(outcome("delete_home_project", {{"id", uuid::random_v4()}}), "null");
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_TRUE(cloud().http().requests().empty());
}

}  // namespace
}  // namespace pelko::home
