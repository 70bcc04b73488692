/*
 * Runs reconcile_spaces against a fake cloud and checks the Spaces it returns, the project rows it
 * leaves and the order of the events it emits. The fixture stages the cloud's replies, and one log
 * takes both the application's events and a line for the capabilities request, so their relative
 * order can be compared as plain strings. Part of the work can go on in the background after the
 * call returns, so tests that expect it poll the log before they look at the final state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "spaces/spaces.hpp"
#include "spaces_world.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"

namespace pelko::spaces {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::new_id;

// The body must return normally: gtest allows one stderr capture at a time, and this one ends only
// at GetCapturedStderr.
std::string stderr_of(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

class Reconcile : public test::SpacesWorld {
protected:
    App app;
    // Declared after app because it registers a listener there; members are destroyed in reverse
    // order, so it unregisters while app still exists.
    test::AppEventLog log{app};

    // The cloud answers the adopt call with the personal project itself and the General call with
    // `general`, and lists exactly `listed`; the capability copy's request joins the event log.
    void answer(const Json& listed) {
        cloud().set_spaces(listed);
        cloud().http().on("POST", "/spaces/personal/adopt",
                          test::FakeResponse::json(200, space(personal.id, "Personal", "personal").dump()));
        // This General gets a fresh id that is not in `listed`. The empty-list case thereby shows
        // that the reply to this call alone adds neither an event nor a returned Space.
        cloud().http().on("POST", "/spaces/general",
                          test::FakeResponse::json(200, space(new_id(), "General", "general").dump()));
        cloud().http().on("GET", "/spaces/capabilities", [this](const test::RecordedRequest&) {
            log.add("capabilities");
            return test::FakeResponse::json(200, "[]");
        });
    }

    static std::string progress(const std::string& id, const std::string& name, const std::string& kind,
                                const std::string& state, bool essential) {
        // Must match the log's own format of event name, one space and dumped payload, since the
        // tests compare whole strings.
        return "reconcile://progress " + ReconcileProgress{id, name, kind, state, essential}.to_json().dump();
    }
    // "done" means the attempt is over, not that it succeeded: a Space with an invalid id is
    // expected to emit the same pair.
    static std::vector<std::string> mirrored(const std::string& id, const std::string& name,
                                             const std::string& kind, bool essential) {
        return {progress(id, name, kind, "running", essential), progress(id, name, kind, "done", essential)};
    }

    // An unbound project has a NULL space_kind and reads as "-", which differs from the kinds
    // listed in these tests.
    std::string kind_of(const std::string& id) {
        return scalar("select coalesce(space_kind, '-') from projects where id = $1", {db::param(id)});
    }
    std::size_t cloud_requests() { return cloud().http().requests().size(); }
};

TEST_F(Reconcile, EventSequences) {
    const std::string general = new_id();
    const std::string team_a = new_id();
    const std::string team_b = new_id();
    const std::string team_id = new_id();
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* name;
        Json listed;
        // False passes a null App: no events can be emitted, so the capabilities request is the
        // only line expected.
        bool handle;
        // What the log holds when the call answers, and once the background task is done.
        std::vector<std::string> at_answer;
        // Compared exactly, whereas at_answer is only a required beginning when there is a handle.
        std::vector<std::string> at_end;
    } cases[] = {
        {"empty list", Json::array(), true, {"capabilities"}, {"capabilities"}},
        {"only team Spaces",
         Json::array({space(team_a, "Alpha", "team", team_id), space(team_b, "Beta", "team")}),
         true,
         {},
         join({mirrored(team_a, "Alpha", "team", false),
               mirrored(team_b, "Beta", "team", false),
               {"capabilities", "reconcile://done"}})},
        {"General and Personal",
         Json::array({space(general, "General", "general"), space(personal.id, "Personal", "personal")}),
         true,
         join({mirrored(general, "General", "general", true),
               mirrored(personal.id, "Personal", "personal", true),
               {"capabilities"}}),
         join({mirrored(general, "General", "general", true),
               mirrored(personal.id, "Personal", "personal", true),
               {"capabilities"}})},
        {"mixed",
         Json::array({space(team_a, "Alpha", "team", team_id), space(general, "General", "general"),
                      space(team_b, "Beta", "club"), space(personal.id, "Personal", "personal")}),
         true,
         join({mirrored(general, "General", "general", true),
               mirrored(personal.id, "Personal", "personal", true)}),
         join({mirrored(general, "General", "general", true),
               mirrored(personal.id, "Personal", "personal", true),
               mirrored(team_a, "Alpha", "team", false),
               mirrored(team_b, "Beta", "club", false),
               {"capabilities", "reconcile://done"}})},
        {"no application handle",
         Json::array({space(team_a, "Alpha", "team", team_id), space(general, "General", "general")}),
         false,
         {},
         {"capabilities"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. The fixture's personal project must survive, because
        // personal.id is passed to each call; the rest goes, so that each case mirrors its Spaces
        // anew.
        pool.acquire()->exec("delete from projects where slug <> 'personal'");
        // Clears the kind bound by an earlier case, so the check at the end of the loop can only
        // pass through this case's own call.
        pool.acquire()->exec("update projects set space_kind = null");
        answer(c.listed);
        // The log is never cleared between cases; this index marks where the current case begins.
        // It stays valid because lines are only appended.
        const std::size_t before = log.lines().size();
        auto since = [&] {
            std::vector<std::string> lines = log.lines();
            return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        };

        std::vector<team::Space> answered =
            reconcile_spaces(c.handle ? &app : nullptr, pool, workspace.id, personal.id);
        // Taken straight after the return, before any polling, to show what was finished by then.
        const std::vector<std::string> at_answer = since();
        // The answer is the list as the cloud gave it, each Space's keys in their fixed order.
        nlohmann::ordered_json answer_json = nlohmann::ordered_json::array();
        // Goes through ordered_json and a string comparison so that a change in key order fails
        // too; plain Json would sort the keys.
        for (const team::Space& s : answered) answer_json.push_back(s.to_json());
        nlohmann::ordered_json expected_answer = nlohmann::ordered_json::array();
        for (const Json& s : c.listed) {
            nlohmann::ordered_json record;
            record["project_id"] = s["project_id"];
            record["kind"] = s["kind"];
            record["name"] = s["name"];
            // space() leaves the key out when there is no team, but the answer must carry it as
            // null: Beta is listed without team_id and comes back with "team_id":null.
            record["team_id"] = s.value("team_id", Json(nullptr));
            expected_answer.push_back(record);
        }
        EXPECT_EQ(answer_json.dump(), expected_answer.dump());
        if (c.handle) {
            // The essential Spaces are done before the answer; the background's events may already follow.
            ASSERT_GE(at_answer.size(), c.at_answer.size());
            // The size assertion above keeps this range inside the vector.
            EXPECT_EQ(
                std::vector<std::string>(at_answer.begin(),
                                         at_answer.begin() + static_cast<std::ptrdiff_t>(c.at_answer.size())),
                c.at_answer);
        } else {
            // Without a handle the capability copy is not ordered against the return, so its line
            // may or may not be there yet.
            EXPECT_TRUE(at_answer.empty() || at_answer == c.at_end);
        }
        // Waits by count, not content: for the two team Spaces that is 2 + 2 progress lines,
        // capabilities and the end event, six in all.
        ASSERT_TRUE(test::eventually([&] { return since().size() >= c.at_end.size(); }, 60s));
        // The poll stops as soon as enough lines exist. The pause gives a surplus or repeated
        // event time to show up and fail the exact comparison.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(since(), c.at_end);
        // Covers the background Spaces as well, and the case without a handle: mirroring must bind
        // the cloud's kind even when no events report it.
        for (const Json& s : c.listed) EXPECT_EQ(kind_of(s["project_id"]), s["kind"]) << s.dump();
    }
}

// Four things go wrong in one call: the adopt reply names another Personal, the General call
// fails, one listed id is no UUID and one slug is occupied. Each must leave its own warning while
// the remaining General is still mirrored and returned.
TEST_F(Reconcile, WarningsNeverStopTheOthers) {
    const std::string other = new_id();
    const std::string general = new_id();
    const std::string taken = new_id();
    answer(Json::array({space("sp-1", "Odd \"One\"", "general"), space(taken, "Taken", "personal"),
                        space(general, "General", "general")}));
    // This reply and the next are set after answer() because they replace the successful ones it
    // registers.
    cloud().http().on("POST", "/spaces/personal/adopt",
                      test::FakeResponse::json(200, space(other, "Personal", "personal").dump()));
    cloud().http().on("POST", "/spaces/general", test::FakeResponse::json(500, "busy"));
    // Occupies, under a different id, the very slug that the Space "Taken" would get, so mirroring
    // that Space must fail.
    workspace::ensure_project(pool, workspace.id, "Squatter", slug_for("Taken", taken));

    std::vector<team::Space> answered;
    // The three listed Spaces are of essential kinds, so they are handled before the call returns
    // and their warnings fall inside the capture.
    const std::string err =
        stderr_of([&] { answered = reconcile_spaces(&app, pool, workspace.id, personal.id); });
    // Only the Space that came through reaches the front end: neither the one whose id is no
    // UUID nor the one whose folder was taken has a project here.
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].project_id, general);
    // Names are printed as JSON strings, so the quotes in Odd "One" appear escaped. The last entry
    // stops after "failed: " and leaves the reason open.
    for (const std::string& line :
         {"warning: local wiki " + personal.id + " is not the user's Personal " + other +
              " \u2014 reset this machine to adopt the shared state\n",
          std::string(
              "warning: ensure General space failed: cloud /spaces/general returned 500 Internal Server "
              "Error: busy\n"),
          std::string("warning: reconcile space \"Odd \\\"One\\\"\" failed: invalid UUID: \"sp-1\"\n"),
          std::string("warning: reconcile space \"Taken\" failed: ")})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(kind_of(personal.id), "-") << "another Personal space binds nothing here";
    EXPECT_EQ(kind_of(general), "general");
    EXPECT_EQ(scalar("select count(*) from projects where id = $1", {db::param(taken)}), "0");
    const std::vector<std::string> events = log.lines();
    const std::vector<std::string> odd = mirrored("sp-1", "Odd \"One\"", "general", true);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), odd);
    // The capability copy still runs after failures, and no end event follows it because no
    // background Space was listed.
    EXPECT_EQ(events.back(), "capabilities");
}

// A team Space is normally answered before it is mirrored, so an answer of one entry shows that
// the ownership conflict is found before the return, with or without a handle.
TEST_F(Reconcile, ASpaceWhoseIdAnotherWorkspaceHoldsIsNeitherAnsweredNorRebound) {
    const std::string second =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W2', $2) returning id",
               {db::param(organization.id), db::param((base / "second").string())});
    const workspace::Project held = workspace::ensure_project(pool, second, "Held", "held");
    const std::string general = new_id();
    answer(Json::array({space(general, "General", "general"), space(held.id, "Taken Over", "team")}));
    for (App* handle : {&app, static_cast<App*>(nullptr)}) {
        std::vector<team::Space> answered;
        stderr_of([&] { answered = reconcile_spaces(handle, pool, workspace.id, personal.id); });
        ASSERT_EQ(answered.size(), 1u) << (handle != nullptr);
        EXPECT_EQ(answered[0].project_id, general);
    }
    // Each background task ends with the capability copy.
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::vector<std::string> lines = log.lines();
            // One line per call. Both must be there before the row is read, or a late background
            // change to it could go unnoticed.
            return std::count(lines.begin(), lines.end(), "capabilities") == 2;
        },
        60s));
    // Joins name, workspace and kind so that one comparison shows none of the three was touched.
    EXPECT_EQ(scalar("select name || ' ' || workspace_id || ' ' || coalesce(space_kind, '-') from projects "
                     "where id = $1",
                     {db::param(held.id)}),
              "Held " + second + " -");
    // Called directly, materialize reports the conflict as an error, whereas reconcile_spaces left
    // the Space out and carried on.
    EXPECT_EQ(test::error_message([&] {
                  materialize(pool, workspace.id, team::Space{held.id, "Taken Over", "team"});
              }),
              "project " + held.id + " belongs to another workspace");
}

TEST_F(Reconcile, AListRefusedTwiceFailsAfterTheAdoptAndGeneralCalls) {
    answer(Json::array());
    cloud().http().on("GET", "/spaces", test::FakeResponse::json(401, "nope"));
    // Makes a new token available for a retry after the first 401. The list is therefore requested
    // twice, while the adopt and General calls must not be repeated.
    world.set_refreshed_token(test::fresh_token("refreshed", std::string(ORG)));
    EXPECT_EQ(test::error_message([&] { reconcile_spaces(&app, pool, workspace.id, personal.id); }),
              "cloud /spaces returned 401 Unauthorized: nope");
    EXPECT_EQ(cloud().http().count("POST", "/spaces/personal/adopt"), 1u);
    EXPECT_EQ(cloud().http().count("POST", "/spaces/general"), 1u);
    EXPECT_EQ(cloud().http().count("GET", "/spaces"), 2u);
    EXPECT_EQ(cloud().http().count("GET", "/spaces/capabilities"), 0u);
    EXPECT_TRUE(log.lines().empty());
}

// The personal project must belong to the given workspace, and that workspace to the signed-in
// organisation.
TEST_F(Reconcile, ArgumentsAreCheckedBeforeAnyCloudRequest) {
    answer(Json::array());
    workspace::Project notes = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
    const workspace::Workspace elsewhere = workspace::get_workspace(
        pool, scalar("insert into workspaces (name, root_path) values ('X', $1) returning id",
                     {db::param((base / "x").string())}));
    // Has the slug "personal" too, so a check by slug alone would wrongly accept it for the
    // fixture's workspace. Paired with its own workspace, it leaves the missing organisation as
    // the only ground for refusal.
    const workspace::Project foreign = workspace::ensure_project(pool, elsewhere.id, "Personal", "personal");
    const workspace::Organization other_org = workspace::ensure_organization(pool, "org_other", "Other");
    const workspace::Workspace theirs = workspace::get_workspace(
        pool,
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'T', $2) returning id",
               {db::param(other_org.id), db::param((base / "t").string())}));
    const workspace::Project their_personal =
        workspace::ensure_project(pool, theirs.id, "Personal", "personal");
    const std::string missing = new_id();
    auto refusal = [](const std::string& project, const std::string& in) {
        return "project " + project + " is not the personal project of workspace " + in;
    };
    const struct {
        const char* name;
        std::string workspace_id;
        std::string project_id;
        std::string message;
    } cases[] = {
        {"another project of the workspace", workspace.id, notes.id, refusal(notes.id, workspace.id)},
        {"the personal project of another workspace", workspace.id, foreign.id,
         refusal(foreign.id, workspace.id)},
        {"no such project", workspace.id, missing, refusal(missing, workspace.id)},
        {"a workspace of no organisation", elsewhere.id, foreign.id,
         "workspace " + elsewhere.id + " does not belong to the signed-in organization"},
        {"a workspace of another organisation", theirs.id, their_personal.id,
         "workspace " + theirs.id + " does not belong to the signed-in organization"},
    };
    // Counted after the setup, so only requests made by the refused calls could change it.
    const std::size_t before = cloud_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::error_message([&] { reconcile_spaces(&app, pool, c.workspace_id, c.project_id); }),
                  c.message);
    }
    EXPECT_EQ(cloud_requests(), before);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace pelko::spaces
