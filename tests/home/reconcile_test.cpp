/*
 * Runs the command that brings home projects in line with the cloud's channel list, and the one
 * that promotes local projects to channels. Each test inserts rows directly, scripts the fake
 * cloud's answers, runs the command through the registry, and then reads the rows and the recorded
 * requests. The list is handled first as rows to create, bind, update or skip; follow-ups then
 * read context refs and, for a Space, the project agent. The assertions come straight after the
 * call with no wait, so they rely on the follow-ups being finished when the command answers.
 */
#include <gtest/gtest.h>

#include "engines/session_dirs.hpp"
#include "home/home_projects.hpp"
#include "home_world.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

class Reconcile : public test::HomeWorld {
protected:
    // This workspace is inserted without an organisation. It holds the rows that must be told
    // apart from those of the workspace being reconciled.
    std::string other_workspace =
        scalar("insert into workspaces (name, root_path) values ('Other', '/other') returning id");

    // A null title, uid or visibility leaves its key out of the record altogether. A null space
    // does not: it stands for the storage project, so each record has a spaceProjectId.
    Json channel(const std::string& id, const Json& title, const Json& uid, const Json& visibility = nullptr,
                 const Json& space = nullptr) {
        Json record = {{"id", id}, {"seq", 3}, {"unread", 0}};
        if (!title.is_null()) record["title"] = title;
        if (!uid.is_null()) record["projectUid"] = uid;
        if (!visibility.is_null()) record["visibility"] = visibility;
        record["spaceProjectId"] = space.is_null() ? Json(storage.id) : space;
        return record;
    }
    // Only the home_projects row is written. Unlike home(), this caches no channel, even when a
    // channel id is given.
    std::string row(const std::string& workspace_id, const std::string& name, const std::string& uid,
                    const std::optional<std::string>& channel_id = std::nullopt,
                    const std::string& visibility = "public") {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id, visibility) values ($1, "
            "$2, $3, $4, $5) "
            "returning id",
            {db::param(workspace_id), db::param(name), db::param(uid), channel_id, db::param(visibility)});
    }
    // "name|uid|channel|visibility" of the row, or "-" when there is none.
    std::string state(const std::string& where, const std::string& key) {
        // The condition is pasted into the SQL and must refer to the key as $1. An unbound row
        // reads "Launch|u-launch|-|public", so a dash in the third field is not the same as the
        // bare "-" for no row.
        db::Result found = query(
            "select name || '|' || project_uid || '|' || coalesce(channel_id::text, '-') || '|' || "
            "visibility from home_projects where " +
                where,
            {db::param(key)});
        // Only the first row found is read, so the condition should match one row at most.
        return found.rows() == 0 ? "-" : found.text(0, 0);
    }
    std::string reconcile() { return outcome("reconcile_project_channels", {{"workspaceId", workspace.id}}); }
    // Counts the reads of one channel's refs, which the tests take as the sign that its follow-up
    // ran.
    std::size_t ref_reads(const std::string& channel_id) {
        return cloud().http().count("GET", "/channels/" + channel_id + "/context-refs");
    }
};

TEST_F(Reconcile, OneChannelListDrivesEveryCase) {
    // One id for each case, named after what is special about it, so that a row can be looked up
    // by the channel it should or should not hold.
    const std::string blank = uuid::random_v4(), untitled = uuid::random_v4(), design = uuid::random_v4(),
                      adopted = uuid::random_v4(), foreign = uuid::random_v4(), taken = uuid::random_v4(),
                      taken_own = uuid::random_v4(), general = uuid::random_v4(),
                      elsewhere = uuid::random_v4(), no_uid = uuid::random_v4(),
                      bad_space = uuid::random_v4();
    // This row shares the uid "u-unbound" with the listed channel "Cloud name" and has no channel
    // yet, so it is the one to be bound.
    const std::string unbound = row(workspace.id, "Local name", "u-unbound");
    const std::string far = row(other_workspace, "Old title", "u-far", foreign);
    // The uid "u-taken" is listed twice, under taken and taken_own. The row is already bound to
    // the second and must not switch to the first.
    const std::string holder = row(workspace.id, "Holder", "u-taken", taken_own);
    // The listed "general" has the same name but another uid, so it neither binds this row nor
    // gets one of its own.
    row(workspace.id, "general", "u-general-here");
    // Here the uid does match, but the unbound row lies in the other workspace: it is not bound,
    // and no second row appears in this one.
    row(other_workspace, "Elsewhere", "u-elsewhere");
    cloud().set_channel_list(Json::array({
        channel(blank, "   ", "u-blank"),
        channel(untitled, nullptr, "u-untitled"),
        channel(design, "  Design ", " u-design ", "private"),
        channel(adopted, "Cloud name", "u-unbound", "private"),
        channel(foreign, "New title", "u-far", "private"),
        channel(taken, "Taken", "u-taken"),
        channel(taken_own, "Holder", "u-taken"),
        channel(general, "general", "u-general-cloud"),
        channel(elsewhere, "Elsewhere", "u-elsewhere"),
        channel(no_uid, "Nobody", nullptr),
        channel(bad_space, "Odd space", "u-odd", nullptr, "not-a-uuid"),
    }));
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this run and thrown away. The capture has to end before another
    // one can start.
    EXPECT_EQ(reconcile(), "null");
    ::testing::internal::GetCapturedStderr();

    // The listed title and uid had spaces around them; both are stored trimmed.
    EXPECT_EQ(state("channel_id = $1", design), "Design|u-design|" + design + "|private");
    // Bound now, converged on the next run.
    EXPECT_EQ(state("id = $1", unbound), "Local name|u-unbound|" + adopted + "|public");
    // A row that is already bound is found by its channel even in another workspace, and takes the
    // new title and visibility there.
    EXPECT_EQ(state("id = $1", far), "New title|u-far|" + foreign + "|private");
    EXPECT_EQ(state("id = $1", holder), "Holder|u-taken|" + taken_own + "|public");
    // An unusable Space id does not stop the project from being created.
    EXPECT_EQ(state("channel_id = $1", bad_space), "Odd space|u-odd|" + bad_space + "|public");
    for (const std::string& skipped : {blank, untitled, taken, general, elsewhere, no_uid})
        EXPECT_EQ(state("channel_id = $1", skipped), "-");
    // The three rows inserted above (Local name, Holder, general) plus the two created (Design,
    // Odd space) make 5.
    EXPECT_EQ(scalar("select count(*) from home_projects where workspace_id = $1", {db::param(workspace.id)}),
              "5");
    // Still the two inserted rows: reconciling one workspace creates nothing in another.
    EXPECT_EQ(
        scalar("select count(*) from home_projects where workspace_id = $1", {db::param(other_workspace)}),
        "2");

    // Every bound channel is followed up once, the holder's under the listed channel; the far
    // project's storage Space lies in this workspace, not its own, so its refs are never read.
    for (const std::string& followed : {design, adopted, taken, taken_own})
        EXPECT_EQ(ref_reads(followed), 1u) << followed;
    for (const std::string& skipped : {foreign, blank, untitled, general, elsewhere, no_uid})
        EXPECT_EQ(ref_reads(skipped), 0u) << skipped;
    // The odd Space id was not mirrored; its follow-up ran and asked for its storage.
    EXPECT_EQ(cloud().http().count("GET", "/spaces"), 0u);
    // Other projects may ask for their storage too, so the bodies are searched for this project's
    // uid rather than counted.
    bool asked = false;
    for (const test::RecordedRequest& request : cloud().http().requests("POST", "/channels/project"))
        asked = asked || request.body.find("u-odd") != std::string::npos;
    EXPECT_TRUE(asked);

    // The second run converges the adopted row; a stored name equal to the trimmed title stays.
    EXPECT_EQ(reconcile(), "null");
    // The first run only set the channel. Now the row is found as bound, so the cloud's title and
    // visibility replace the local ones.
    EXPECT_EQ(state("id = $1", unbound), "Cloud name|u-unbound|" + adopted + "|private");
    EXPECT_EQ(state("channel_id = $1", design), "Design|u-design|" + design + "|private");
}

TEST_F(Reconcile, AFailingListChangesNothing) {
    const std::string cached = cache_channel(storage.id);
    const std::string launch = row(workspace.id, "Launch", "u-launch");
    // The handler is set for the bare path, while the error text below includes the query,
    // "?type=channel".
    cloud().http().on("GET", "/channels", test::FakeResponse::json(500, "down"));
    EXPECT_EQ(reconcile(), "error: cloud /channels?type=channel returned 500 Internal Server Error: down");
    // The cache must survive a failed list, so its rows may only be replaced once a list has
    // arrived.
    EXPECT_EQ(scalar("select count(*) from channel_cache where id = $1", {db::param(cached)}), "1");
    EXPECT_EQ(state("id = $1", launch), "Launch|u-launch|-|public");

    // An empty list empties the cache and leaves the home projects.
    cloud().http().on("GET", "/channels", test::FakeResponse::json(200, "[]"));
    // This answer takes the place of the 500 above. An empty list is a valid result, not a
    // failure, so the cached channel goes.
    EXPECT_EQ(reconcile(), "null");
    EXPECT_EQ(scalar("select count(*) from channel_cache"), "0");
    EXPECT_EQ(state("id = $1", launch), "Launch|u-launch|-|public");
}

TEST_F(Reconcile, ATitleFromAnotherMachineRepointsTheRefsWithoutMovingTheFolder) {
    const std::string id = uuid::random_v4();
    const std::string launch = row(workspace.id, "Launch", "u-launch", id);
    // The record names the storage project as its Space, which lies in this workspace, so the refs
    // are read in the follow-up.
    cloud().set_channel_list(Json::array({channel(id, "Liftoff", "u-launch")}));
    put("launch/plan.md");
    ref(launch, "launch/plan.md", "doc");
    // This path starts with the same letters but is not inside the folder "launch/". The cloud's
    // list below does not contain it.
    ref(launch, "launcher/x.md", "doc");
    cloud().set_context_refs(id, Json::parse(R"([{"relPath":"liftoff/plan.md","kind":"doc"}])"));
    const std::filesystem::path store = world.home() / ".claude" / "projects";
    // The session folder's name is derived from the project folder's full path, so a new title
    // means a new session folder name.
    test::write_file(store / agent::munge_session_dir(root / "launch") / "s.jsonl", "s");
    EXPECT_EQ(reconcile(), "null");
    EXPECT_EQ(state("id = $1", launch), "Liftoff|u-launch|" + id + "|public");
    // Nothing was moved or sent: the folder comes from the machine that renamed it.
    EXPECT_TRUE(exists("launch/plan.md"));
    // The new title came from the cloud, so it must not be sent back as a rename.
    EXPECT_EQ(cloud().http().count("PUT", "/channels/" + id + "/title"), 0u);
    // The sessions are reachable under the new name although the folder "launch" itself is still
    // in place.
    EXPECT_TRUE(std::filesystem::exists(store / agent::munge_session_dir(root / "liftoff") / "s.jsonl"));
    // The refs end up equal to the cloud's list: plan.md has its new path, and the ref to
    // launcher/x.md is gone.
    EXPECT_EQ(refs(launch), std::vector<std::string>{"liftoff/plan.md doc"});
}

TEST_F(Reconcile, NoMoreThanFourFollowUpsAtOnce) {
    Json list = Json::array();
    // Seven projects are more than the limit of four, so some follow-ups have to wait for a place.
    for (int number = 0; number < 7; ++number)
        list.push_back(
            channel(uuid::random_v4(), "P" + std::to_string(number), "u-p" + std::to_string(number)));
    cloud().set_channel_list(list);
    // A Space: every follow-up also asks the cloud for the project agent.
    query("update projects set space_kind = 'general' where id = $1", {db::param(storage.id)});
    cloud().set_project_agent("u-p3", {{"name", "Scout"}, {"hasAvatar", true}, {"defaultModel", "m1"}});
    // Without the delay the requests could finish before they overlap, and the highest number in
    // flight would say little.
    cloud().set_project_request_delay(std::chrono::milliseconds(300));
    EXPECT_EQ(reconcile(), "null");
    EXPECT_LE(cloud().project_requests_max_in_flight(), 4);
    // The lower bound shows that follow-ups do overlap; a run that took them one by one would pass
    // the upper bound too.
    EXPECT_GE(cloud().project_requests_max_in_flight(), 2);
    for (const Json& channel : list) EXPECT_EQ(ref_reads(channel["id"].get<std::string>()), 1u);
    // The path names the shared storage project, so the seven follow-ups are counted on one path.
    EXPECT_EQ(cloud().http().count("GET", "/project-agents/" + storage.id), 7u);
    EXPECT_EQ(
        scalar("select c.name || ' ' || c.default_model from project_agent_cache c join home_projects h on "
               "h.id = c.home_project_id where h.project_uid = 'u-p3'"),
        "Scout m1");
}

TEST_F(Reconcile, PromotionBindsEveryProjectAndPushesItsRefs) {
    // The handler must be in place before the promotion, which asks for a channel for each
    // project. The ids are random, so the test reads them back with channel_of().
    answer_every_project_channel();
    const std::string launch = row(workspace.id, "Launch", "u-launch");
    row(workspace.id, "Design", "u-design");
    ref(launch, "launch/a.md", "doc");
    EXPECT_EQ(outcome("promote_projects", {{"workspaceId", workspace.id}}), "2");
    EXPECT_NE(scalar("select count(*) from projects where workspace_id = $1 and slug = 'personal'",
                     {db::param(workspace.id)}),
              "0");
    EXPECT_EQ(cloud().context_refs(channel_of(launch)),
              Json::parse(R"([{"relPath":"launch/a.md","kind":"doc"}])"));

    // One that cannot be bound is skipped and not counted.
    cloud().http().on("POST", "/channels/project", test::FakeResponse::json(503, "busy"));
    // Launch and Design are bound by now, so this is the only project left to promote, and its
    // failure gives a count of 0.
    row(workspace.id, "Late", "u-late");
    ::testing::internal::CaptureStderr();
    // A project that fails does not fail the command: the answer is still a number, and the reason
    // goes to stderr.
    EXPECT_EQ(outcome("promote_projects", {{"workspaceId", workspace.id}}), "0");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // The line is searched for within the output, so other lines may stand around it.
    EXPECT_NE(
        lines.find(
            "promote_projects: Late skipped: cloud /channels/project returned 503 Service Unavailable: busy"),
        std::string::npos)
        << lines;
}

}  // namespace
}  // namespace pelko::home
