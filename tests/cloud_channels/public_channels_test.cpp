/*
 * Runs the public channel commands inside the test process, against a database, git repositories
 * on disk and a fake cloud that answers from scripts and records what it was sent. A typical test
 * scripts the answers, runs a command by name, compares its text, and then looks at rows, files
 * and recorded requests. The conversion tests together pin down an order: check the word, ask the
 * cloud, move the folder, move the session store, and store the visibility last. A failure on the
 * way therefore leaves the old visibility in place, and the command can be run again.
 */
#include "cloud_channels/public_channels.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_channels/commands.hpp"
#include "engines/session_dirs.hpp"
#include "home/home_projects.hpp"
#include "home/home_world.hpp"
#include "index/changes.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "util/uuid.hpp"

namespace pelko::cloud_channels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeResponse;

// A signed-in workspace with two storage projects and their repositories: "Shared", where the
// home projects' channels are anchored, and "Team", a second Space's project.
class PublicChannels : public test::HomeWorld {
protected:
    // These initialisers run after the base class is constructed, so the pool and the workspace
    // are ready. The path below is computed from this member, so it has to stay declared after it.
    workspace::Project team = workspace::ensure_project(pool, workspace.id, "Team", "team");
    fs::path team_root = workspace::project_root(workspace, team);

    PublicChannels() {
        register_public_channel_commands(registry);
        // Set here as the program sets it: another suite of this binary clears the hooks.
        set_stream_hooks({.reconcile_project_channels = home::reconcile_project_channels});
    }
    // The hooks outlive a single test, so they are emptied here and don't reach the next suite.
    ~PublicChannels() override { set_stream_hooks({}); }

    static Json channel(const std::string& id, const std::string& space, const std::string& visibility) {
        return {
            {"id", id},    {"projectUid", "u-" + id}, {"title", "T"}, {"spaceProjectId", space}, {"seq", 0},
            {"unread", 0}, {"visibility", visibility}};
    }
    // POST "/channels/{id}/convert" answers the channel anchored to each Space in turn.
    void answer_conversions(const std::string& channel_id, const std::vector<std::string>& spaces) {
        std::vector<FakeResponse> answers;
        // The visibility "x" is neither of the accepted words. The tests still read back the word
        // they asked for, which shows that the stored value comes from the command and not from
        // the cloud's answer.
        for (const std::string& space : spaces)
            answers.push_back(FakeResponse::json(200, channel(channel_id, space, "x").dump()));
        cloud().script_channels("POST", "/channels/{id}/convert", answers);
    }
    // A file of the Team project, committed and indexed by the write path.
    void put_team(const std::string& rel_path) {
        // The file must be on disk before the change is processed. The path handed over starts at
        // the workspace, so the project's slug goes in front: "launch/kept.md" is passed as the
        // slug, a slash and then that path.
        test::write_file(team_root / rel_path, "text\n");
        watcher::process_change(pool, workspace, author, team.slug + "/" + rel_path);
    }
    std::string visibility(const std::string& home_project_id) {
        return scalar("select visibility from home_projects where id = $1", {db::param(home_project_id)});
    }
    // Gives "null" when the command succeeds and "error: " followed by the message when it fails.
    std::string convert(const std::string& home_project_id, const std::string& to) {
        return outcome("convert_home_project_visibility", {{"homeProjectId", home_project_id}, {"to", to}});
    }
    std::vector<std::string> targets() { return cloud().channel_targets(); }
    // Keeps the order of sending and skips requests outside /channels, so that a look at the list
    // of Spaces, for example, doesn't disturb the comparison.
    std::vector<std::string> bodies(const std::string& method) {
        std::vector<std::string> found;
        for (const test::RecordedRequest& request : cloud().http().requests())
            if (request.method == method && request.path.starts_with("/channels"))
                found.push_back(request.body);
        return found;
    }
    // The store's name is derived from the path of the folder it belongs to. When a folder moves
    // to another repository its store needs a new name too, or the sessions would no longer be
    // found from the new place.
    fs::path session_store(const fs::path& folder) {
        return world.home() / ".claude" / "projects" / agent::munge_session_dir(folder);
    }
    // Lists what git has in its index, so a file that only exists on disk doesn't pass for a moved
    // one.
    std::string tracked(const fs::path& repository) {
        auto [status, out] = test::run_git({"-C", repository.string(), "ls-files"});
        EXPECT_EQ(status, 0);
        return out;
    }
};

TEST_F(PublicChannels, OnlyPublicOrPrivateIsAcceptedBeforeAnythingIsReadOrSent) {
    const std::string launch = home("Launch");
    const std::string unknown = uuid::random_v4();
    // The word is compared exactly, with no trimming and no change of case: "public " with a
    // trailing space and "PRIVATE" are refused just like "team".
    for (const char* to : {"Public", "", "PRIVATE", "public ", "team"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(convert(launch, to), "error: to must be 'public' or 'private'");
        // No row is read: an unknown home project fails the same way.
        EXPECT_EQ(convert(unknown, to), "error: to must be 'public' or 'private'");
    }
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(visibility(launch), "public");
    // With an accepted word the row is looked up next, and a missing one still stops the command
    // before the cloud is asked.
    EXPECT_EQ(convert(unknown, "private"), "error: home project not found: " + unknown);
    EXPECT_TRUE(targets().empty());
}

TEST_F(PublicChannels, AChannelKeptInItsSpaceOrAFolderNotThereOnlyStoresTheVisibility) {
    const std::string launch = home("Launch");
    put("launch/plan.md");
    // The answer names the Space that already holds the folder, so source and destination are the
    // same and there is nothing to move.
    answer_conversions(channel_of(launch), {storage.id});
    EXPECT_EQ(convert(launch, "private"), "null");
    EXPECT_EQ(visibility(launch), "private");
    EXPECT_TRUE(exists("launch/plan.md"));
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /channels/" + channel_of(launch) + "/convert"});
    EXPECT_EQ(bodies("POST"), std::vector<std::string>{R"({"to":"private"})"});

    // The same visibility again is still sent; a folder missing from the source moves nothing.
    const std::string design = home("Design");
    // No file was put under "design", yet the answer names the Team Space. The cached channel
    // takes the new Space even though no folder follows it, and no empty one is created there.
    answer_conversions(channel_of(design), {team.id});
    EXPECT_EQ(convert(design, "public"), "null");
    EXPECT_EQ(visibility(design), "public");
    EXPECT_FALSE(fs::exists(team_root / "design"));
    EXPECT_EQ(
        scalar("select space_project_id from channel_cache where id = $1", {db::param(channel_of(design))}),
        team.id);
}

TEST_F(PublicChannels, TheFolderMovesWithItsHistoryThenTheSessionStoreFollows) {
    const std::string launch = home("Launch Plan");
    put("launch-plan/plan.md", "# Plan\n");
    put("launch-plan/sub/data.csv", "a,b\n");
    // The session store lies under the home folder, outside both repositories, so git doesn't
    // carry it along and it has to be moved separately.
    test::write_file(session_store(root / "launch-plan") / "s.jsonl", "session");
    answer_conversions(channel_of(launch), {team.id});

    EXPECT_EQ(convert(launch, "private"), "null");
    EXPECT_EQ(visibility(launch), "private");
    EXPECT_FALSE(exists("launch-plan"));
    EXPECT_EQ(test::read_file(team_root / "launch-plan/plan.md"), "# Plan\n");
    EXPECT_EQ(tracked(team_root), "launch-plan/plan.md\nlaunch-plan/sub/data.csv\n");
    // The source repository must have dropped the files from its index too; removing them from
    // disk alone would leave them listed here.
    EXPECT_EQ(tracked(root).find("launch-plan/"), std::string::npos);
    EXPECT_EQ(test::read_file(session_store(team_root / "launch-plan") / "s.jsonl"), "session");
    EXPECT_FALSE(fs::exists(session_store(root / "launch-plan")));

    // Run again, as after a stop between the move and the stored visibility: the channel now
    // points at the Team space, so nothing moves a second time and the visibility is written.
    const std::vector<std::string> commits = test::commit_subjects(team_root);
    // Puts back the state that a stop before the last step leaves behind: the folder and the
    // cached channel are already on the Team side, and only the visibility is old.
    scalar("update home_projects set visibility = 'public' where id = $1 returning id", {db::param(launch)});
    EXPECT_EQ(convert(launch, "private"), "null");
    EXPECT_EQ(visibility(launch), "private");
    EXPECT_EQ(test::commit_subjects(team_root), commits);
    // The cloud is asked in both runs, and the one scripted answer serves both. Only the local
    // move is skipped the second time.
    EXPECT_EQ(bodies("POST").size(), 2u);
}

TEST_F(PublicChannels, AFailedMoveLeavesTheSessionStoreAndTheVisibility) {
    const std::string launch = home("Launch");
    put("launch/plan.md");
    test::write_file(session_store(root / "launch") / "s.jsonl", "session");
    answer_conversions(channel_of(launch), {team.id});
    // Without write permission on the folder no new entry can be created in the Team repository,
    // so the move fails after the cloud has already answered. The permission bits don't bind the
    // root user, so this needs an ordinary account.
    ASSERT_EQ(::chmod(team_root.c_str(), 0555), 0);
    // The result is kept and checked only after the permissions are back, so a failed expectation
    // can't leave a folder behind that is hard to clean up.
    const std::string failed = convert(launch, "private");
    ::chmod(team_root.c_str(), 0755);
    EXPECT_TRUE(failed.starts_with("error: ")) << failed;
    // All three local traces are as before: the visibility is stored after the move, and the
    // session store follows only a move that succeeded.
    EXPECT_EQ(visibility(launch), "public");
    EXPECT_TRUE(exists("launch/plan.md"));
    EXPECT_EQ(test::read_file(session_store(root / "launch") / "s.jsonl"), "session");
}

TEST_F(PublicChannels, AnEmptySourceBesideATakenDestinationIsRemovedFoldersOnly) {
    const std::string launch = home("Launch");
    // The source has folders on several levels but no regular file, so there is nothing in it to
    // carry over.
    fs::create_directories(root / "launch/sub/deeper");
    fs::create_directories(root / "launch/other");
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    // A link to an empty folder holds no file, but only folders are removed: it stays, and so
    // does the folder that holds it.
    fs::create_directory_symlink(elsewhere, root / "launch/other/link");
    // The destination name is taken. This isn't treated as a clash, because the source has no
    // files that could collide with it.
    put_team("launch/kept.md");
    test::write_file(session_store(root / "launch") / "s.jsonl", "session");
    answer_conversions(channel_of(launch), {team.id});

    EXPECT_EQ(convert(launch, "private"), "null");
    EXPECT_EQ(visibility(launch), "private");
    // Empty folders go from the inside out: "deeper" has to be removed before "sub" is empty and
    // can go as well.
    EXPECT_FALSE(fs::exists(root / "launch/sub"));
    EXPECT_TRUE(fs::is_symlink(root / "launch/other/link"));
    EXPECT_TRUE(fs::is_directory(elsewhere));
    EXPECT_EQ(tracked(team_root), "launch/kept.md\n");
    // Nothing moved, so the session store stays where it was.
    EXPECT_EQ(test::read_file(session_store(root / "launch") / "s.jsonl"), "session");

    fs::remove(root / "launch/other/link");
    const std::string design = home("Design");
    // This source holds only empty folders and no link, so here the top folder disappears too,
    // unlike "launch" above.
    fs::create_directories(root / "design/empty");
    put_team("design/x.md");
    answer_conversions(channel_of(design), {team.id});
    EXPECT_EQ(convert(design, "private"), "null");
    EXPECT_FALSE(exists("design"));
}

TEST_F(PublicChannels, AClashIsRefusedBeforeTheConversionOrConvertedBackAfterIt) {
    const std::string clash =
        "error: a folder named \"launch\" already exists in the destination space — rename "
        "it and retry";
    const std::string launch = home("Launch");
    // Both sides hold a file under "launch", so the source doesn't count as empty. The file names
    // differ, yet the folder name alone makes the clash.
    put("launch/plan.md");
    put_team("launch/theirs.md");
    const std::string channel_id = channel_of(launch);

    // Towards "public" the General space is looked at first, and nothing is sent.
    scalar("update projects set space_kind = 'general' where id = $1 returning id", {db::param(team.id)});
    scalar("update home_projects set visibility = 'private' where id = $1 returning id", {db::param(launch)});
    // An answer is scripted although none should be used: the empty list of requests below then
    // proves that the refusal came first, and not that the cloud had nothing to say.
    answer_conversions(channel_id, {team.id});
    EXPECT_EQ(convert(launch, "public"), clash);
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(visibility(launch), "private");

    // Towards a Space found only in the answer, the channel goes back to the folder's Space.
    scalar("update projects set space_kind = 'team' where id = $1 returning id", {db::param(team.id)});
    scalar("update home_projects set visibility = 'public' where id = $1 returning id", {db::param(launch)});
    // The first answer moves the channel to the Team Space, where the clash shows up. The second
    // one answers the request that takes the channel back to the Space of the folder.
    answer_conversions(channel_id, {team.id, storage.id});
    EXPECT_EQ(convert(launch, "private"), clash);
    // The way back is an ordinary conversion with the opposite word: "private" was asked for, so
    // "public" is sent after it.
    EXPECT_EQ(bodies("POST"), (std::vector<std::string>{R"({"to":"private"})", R"({"to":"public"})"}));
    // The answer to the second request must reach the cache as well, or the channel would point to
    // a Space that doesn't hold its folder.
    EXPECT_EQ(scalar("select space_project_id from channel_cache where id = $1", {db::param(channel_id)}),
              storage.id);
    EXPECT_EQ(visibility(launch), "public");
    EXPECT_TRUE(exists("launch/plan.md"));
    EXPECT_TRUE(fs::exists(team_root / "launch/theirs.md"));
}

TEST_F(PublicChannels, ASpaceNotMirroredYetIsMaterialisedBeforeTheMove) {
    const std::string launch = home("Launch");
    put("launch/plan.md");
    const std::string space = uuid::random_v4();
    // The cloud lists this Space, but no project row or repository exists for it yet. The
    // conversion has to create both before it has a destination.
    cloud().set_spaces(Json::array(
        {{{"project_id", space}, {"kind", "team"}, {"name", "Launch"}, {"team_id", uuid::random_v4()}}}));
    answer_conversions(channel_of(launch), {space});

    EXPECT_EQ(convert(launch, "private"), "null");
    // The local project carries the cloud's project id, so the id from the converted channel is
    // enough to find it.
    const workspace::Project mirrored = workspace::get_project(pool, space);
    const fs::path mirrored_root = workspace::project_root(workspace, mirrored);
    EXPECT_EQ(tracked(mirrored_root), "launch/plan.md\n");
    EXPECT_FALSE(exists("launch"));

    // A channel answered without a usable Space stops before the files.
    const std::string design = home("Design");
    // The request itself succeeds, but its Space id can't be used as one. The command fails with
    // the visibility untouched, as in a failed move.
    answer_conversions(channel_of(design), {"not-a-uuid"});
    EXPECT_EQ(convert(design, "private"), "error: converted channel has no anchored space");
    EXPECT_EQ(visibility(design), "public");
}

TEST_F(PublicChannels, JoiningCachesTheChannelAndReconcilesTheWorkspace) {
    const std::string joined = uuid::random_v4();
    Json answer = channel(joined, storage.id, "public");
    answer["title"] = "Design";
    cloud().script_channels("POST", "/channels/{id}/join", {FakeResponse::json(200, answer.dump())});
    // The joined channel must be in the list too, since joining reads the whole list again to
    // reconcile the workspace.
    cloud().set_channel_list(Json::array({answer}));

    // A workspace of another organisation never takes the channel.
    const workspace::Organization other = workspace::ensure_organization(pool, "org_other", "Other");
    const std::string foreign =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'F', $2) returning id",
               {db::param(other.id), db::param((base / "f").string())});
    // The call's guard already refuses it by name; the operation refuses it for every caller.
    EXPECT_EQ(outcome("join_public_channel", {{"workspaceId", foreign}, {"channelId", joined}}),
              "error: workspace not found: " + foreign);
    // Calls the operation directly, without the command's guard, so its own check on the
    // organisation is what answers here.
    EXPECT_EQ(test::error_message([&] { join_public_channel(pool, foreign, joined); }),
              "workspace is not in the active organisation");
    EXPECT_TRUE(targets().empty());

    EXPECT_EQ(outcome("join_public_channel", {{"workspaceId", workspace.id}, {"channelId", joined}}), "null");
    EXPECT_EQ(bodies("POST"), std::vector<std::string>{"{}"});
    const std::vector<std::string> sent = targets();
    // A fatal check, because the next lines read three elements. More requests may follow these;
    // only the first three and their order are fixed: join, then the newest messages, then the
    // list.
    ASSERT_GE(sent.size(), 3u) << Json(sent).dump();
    EXPECT_EQ(sent[0], "POST /channels/" + joined + "/join");
    EXPECT_EQ(sent[1], "GET /channels/" + joined + "/messages?anchor=newest&numBefore=50");
    EXPECT_EQ(sent[2], "GET /channels?type=channel");
    // The home project takes its name from the channel's title, so joining ends with a local home
    // project and not just a cached channel.
    EXPECT_EQ(scalar("select name from home_projects where channel_id = $1", {db::param(joined)}), "Design");
    EXPECT_EQ(scalar("select org_id from channel_cache where id = $1", {db::param(joined)}), ORG);
}

TEST_F(PublicChannels, PublicChannelsAreListedInTheCloudsOrderAndAnOversizedAnswerFails) {
    // The first entry has an upper-case id and an unknown field. The expected answer has the id in
    // lower case and no "extra", while null titles and null project ids stay null. Beta comes
    // before the id that starts with "a", so the list isn't sorted by id.
    const Json listed = Json::parse(
        R"([{"id":"B0000000-0000-4000-8000-000000000000","title":"Beta","projectUid":null,"members":3,"joined":true,"extra":1},
            {"id":"a0000000-0000-4000-8000-000000000000","title":null,"projectUid":"u-a","members":0,"joined":false}])");
    cloud().script_channels("GET", "/channels/public", {FakeResponse::json(200, listed.dump())});
    EXPECT_EQ(
        outcome("list_public_channels", Json::object()),
        R"([{"id":"b0000000-0000-4000-8000-000000000000","title":"Beta","projectUid":null,"members":3,"joined":true},)"
        R"({"id":"a0000000-0000-4000-8000-000000000000","title":null,"projectUid":"u-a","members":0,"joined":false}])");
    cloud().script_channels("GET", "/channels/public", {FakeResponse::json(200, "[]")});
    EXPECT_EQ(outcome("list_public_channels", Json::object()), "[]");

    // One more byte than the HTTP client keeps: the call fails and nothing lands in the cache.
    std::string huge = "[\"";
    // The filler is wrapped as a list with one string, so the body is well-formed JSON and only
    // its size can make the call fail.
    huge.append(http_client::MAX_BODY_BYTES, 'x');
    huge += "\"]";
    cloud().script_channels("GET", "/channels/public", {FakeResponse::json(200, std::move(huge))});
    const std::string failed = outcome("list_public_channels", Json::object());
    // Looks for a part of the message and prints at most 200 characters on failure, in case the
    // error carries the huge body.
    EXPECT_NE(failed.find("is larger than"), std::string::npos) << failed.substr(0, 200);
    EXPECT_EQ(scalar("select count(*) from channel_cache"), "0");
}

TEST_F(PublicChannels, ParticipantsAreReadAndChangedInTheCloudWithTheirIdsAsOneSegment) {
    const std::string launch = home("Launch");
    const std::string base_path = "/channels/" + channel_of(launch) + "/participants";
    const std::string roster =
        R"([{"id":"u1","type":"user","name":"Ann","email":"ann@x","role":"owner","teamSize":null,"pending":false}])";
    cloud().script_channels("GET", "/channels/{id}/participants", {FakeResponse::json(200, roster)});
    cloud().script_channels("POST", "/channels/{id}/participants", {FakeResponse::json(200, roster)});
    cloud().script_channels("POST", "/channels/{id}/participants/team", {FakeResponse::json(200, "[]")});
    cloud().script_channels("DELETE", "/channels/{id}/participants/{id}", {FakeResponse::json(200, "{}")});

    EXPECT_EQ(outcome("project_participants", {{"homeProjectId", launch}}), roster);
    // The address goes out exactly as typed, with its spaces and angle brackets, as the only
    // element of a list. Reading it is left to the cloud.
    EXPECT_EQ(outcome("project_invite", {{"homeProjectId", launch}, {"email", " Ann <ann@x> "}}), roster);
    EXPECT_EQ(outcome("project_invite_team", {{"homeProjectId", launch}, {"teamId", "team 1"}}), "[]");
    EXPECT_EQ(bodies("POST"),
              (std::vector<std::string>{R"({"emails":[" Ann <ann@x> "]})", R"({"teamId":"team 1"})"}));

    struct Case {
        const char* id;
        const char* segment;
    };
    // An id must stay a single path segment. A raw slash in "a/b" would split it in two, "?" and
    // "#" would end the path, and "." or ".." would be taken as steps in the path. A dot inside
    // "a.b" has no such meaning and stays. The percent sign is escaped as well, so "100%" becomes
    // "100%25" and can't be read as the start of an escape.
    const Case cases[] = {{"a/b", "a%2Fb"},       {"..", "%2E%2E"},   {".", "%2E"},        {"a.b", "a.b"},
                          {"a?b#c", "a%3Fb%23c"}, {"100%", "100%25"}, {"user_1", "user_1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Clearing the record for each case lets the comparison below demand exactly one request.
        cloud().http().clear_requests();
        EXPECT_EQ(outcome("project_remove_participant", {{"homeProjectId", launch}, {"participantId", c.id}}),
                  "null");
        EXPECT_EQ(targets(), std::vector<std::string>{"DELETE " + base_path + "/" + c.segment});
    }
    // The answer is read as JSON even though it is dropped.
    cloud().script_channels("DELETE", "/channels/{id}/participants/{id}", {FakeResponse::json(200, "ok")});
    // The parser stops at the first letter of "ok", so a success status alone isn't enough for the
    // command to succeed.
    EXPECT_EQ(
        outcome("project_remove_participant", {{"homeProjectId", launch}, {"participantId", "u1"}}),
        "error: error decoding response body: parse error at line 1, column 1: syntax error while parsing "
        "value - invalid literal; last read: 'o'");

    // An unknown home project fails before anything is sent.
    cloud().http().clear_requests();
    const std::string unknown = uuid::random_v4();
    // Both commands find the channel through the home project's row, so they share this failure.
    for (const char* command : {"project_participants", "channel_members"})
        EXPECT_EQ(outcome(command, {{"homeProjectId", unknown}}),
                  "error: home project not found: " + unknown);
    EXPECT_TRUE(targets().empty());
}

TEST_F(PublicChannels, MembersAnswerAsOrganisationMembersAndOneBadEntryFailsTheList) {
    const std::string launch = home("Launch");
    // The three answers are used up in order, one for each of the three calls below.
    cloud().script_channels(
        "GET", "/channels/{id}/members",
        {FakeResponse::json(200,
                            R"([{"workosUserId":"u2","name":"Bo","email":"bo@x"},{"workosUserId":"u1"}])"),
         FakeResponse::json(200, "[]"), FakeResponse::json(200, R"([{"workosUserId":"u2"},{"name":"x"}])")});
    // The cloud sends only an id and perhaps a name and email. The role "member", the status
    // "active" and the null invitation fields are filled in, and a missing name or email becomes
    // null.
    EXPECT_EQ(outcome("channel_members", {{"homeProjectId", launch}}),
              R"([{"workos_user_id":"u2","name":"Bo","email":"bo@x","role":"member","status":"active",)"
              R"("invitation_id":null,"expires_at":null},)"
              R"({"workos_user_id":"u1","name":null,"email":null,"role":"member","status":"active",)"
              R"("invitation_id":null,"expires_at":null}])");
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /channels/" + channel_of(launch) + "/members"});
    EXPECT_EQ(outcome("channel_members", {{"homeProjectId", launch}}), "[]");
    // The first entry is valid, but the second has no id. The command gives an error instead of a
    // shortened list.
    EXPECT_EQ(outcome("channel_members", {{"homeProjectId", launch}}),
              "error: error decoding response body: missing field `workosUserId`");

    const std::string agents =
        R"([{"mentionId":"m2","projectUid":"p2","name":null,"projectName":"Two","spaceProjectId":null,"hasAvatar":true},)"
        R"({"mentionId":"m1","projectUid":"p1","name":"One","projectName":null,"spaceProjectId":"s1","hasAvatar":false}])";
    cloud().script_channels("GET", "/channels/agents",
                            {FakeResponse::json(200, agents), FakeResponse::json(500, "boom")});
    // Unlike the members, the agents come back with the cloud's own key names, nulls and order: m2
    // stays ahead of m1.
    EXPECT_EQ(outcome("channels_agents_directory", Json::object()), agents);
    // The second scripted answer is a server error; the message carries the path, the status and
    // the body, so the cause can be read from the command's result.
    EXPECT_EQ(outcome("channels_agents_directory", Json::object()),
              "error: cloud /channels/agents returned 500 Internal Server Error: boom");
}

}  // namespace
}  // namespace pelko::cloud_channels
