/*
 * Drives the meetings commands the way the front end does, by name with JSON arguments through a
 * dispatcher, and checks both the answer and what changed behind it. The fixture adds the session
 * controller to the app the base class sets up, then each test seeds rows and audio files, sends
 * commands through call() and compares the text that comes back. Database, settings, offer panel
 * and recording bar are then read directly to confirm the effect. Tear-down must end a leftover
 * recording and run out the offers' delayed hides, because the count of finished delayed tasks
 * carries on from test to test.
 */
#include "meetings/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "identity/auth.hpp"
#include "meetings/meeting_fixture.hpp"
#include "meetings/notifwin.hpp"
#include "meetings/policy.hpp"
#include "support/x_tools.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace pelko::meetings::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Commands : public test::MeetingFixture {
protected:
    void SetUp() override {
        MeetingFixture::SetUp();
        // Controller commands find their controller through this managed state and answer
        // "Meetings is not initialized" without it. The base set-up goes first because spawn takes
        // the app and its hooks.
        app.manage(
            std::make_shared<MeetingsState>(MeetingsState{session::SessionController::spawn(app, hooks())}));
        // The count is not reset between tests, so tear-down measures from here: with 5 done now
        // and two offers shown, it waits for at least 7.
        done_before_ = delayed_tasks_done();
    }
    void TearDown() override {
        // Ends a recording that a failed assertion may have left running. The result goes
        // unchecked, since with nothing recording there is nothing to discard.
        outcome([&] { app.try_state<MeetingsState>()->controller.discard(); });
        // The offers' hides run now, while this test's app lives, and not 40 s on, in the count
        // of delayed tasks a later test waits on.
        offer_clock_->advance(1h);
        // This wait runs in real time, so the clock has to be advanced first or the hides would
        // never come due. The comparison is >= because other delayed tasks may finish too.
        EXPECT_TRUE(
            ::pelko::test::eventually([&] { return delayed_tasks_done() >= done_before_ + offers_; }, 20s));
        EXPECT_TRUE(::pelko::test::settle_main());
    }

    // Shows the offer with its hide due on a clock of this test's own.
    void offer(const notifwin::NotifyPayload& payload) {
        // The clock has to be in place while show() schedules the hide. Tests should show offers
        // through this helper, as an offer that skips offers_ leaves tear-down waiting for too few
        // hides.
        clock::Scoped scoped(offer_clock_);
        notifwin::show(app, payload);
        ++offers_;
    }

    // The answer as the front end reads it: the JSON value, or "error: " and the message.
    std::string call(ipc::Dispatcher& on, const std::string& command, Json args = Json::object()) {
        return beside_main([&] {
            // Turns the callback into a blocking call. The callback holds the promise by
            // reference, which works because get() keeps this frame alive until the value is set.
            // A command that never answers blocks here for good.
            std::promise<ipc::Answer> answered;
            auto answer = answered.get_future();
            on.dispatch_or_reject({command, std::move(args),
                                   [&](ipc::Answer a) { answered.set_value(std::move(a)); }, std::nullopt});
            ipc::Answer got = answer.get();
            // A successful value is dumped as JSON, so a string comes back with its quotes and an
            // empty result as "null". An error's value must be a JSON string, or get() throws.
            return got.ok ? got.value.dump() : "error: " + got.value.get<std::string>();
        });
    }
    std::string call(const std::string& command, Json args = Json::object()) {
        return call(dispatcher, command, std::move(args));
    }
    std::string add_project(const std::string& in_workspace, const std::string& slug,
                            std::optional<std::string> kind, int minutes_ago) {
        // The name and the slug are both $2. Back-dating created_at fixes the age order without
        // sleeping: 40 minutes ago is older than 30. No kind is stored as SQL null.
        return sql(
            "insert into projects (workspace_id, name, slug, space_kind, created_at) values ($1, $2, $2, $3, "
            "now() - make_interval(mins => $4)) returning id",
            {db::param(in_workspace), db::param(slug), kind ? db::param(*kind) : db::Param(),
             db::param(static_cast<std::int64_t>(minutes_ago))});
    }
    std::string add_workspace(const std::string& in_organization) {
        // The random root path keeps workspaces apart when one test adds several under the same
        // name.
        return sql(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'W2', $2) returning id",
            {db::param(in_organization), db::param("/w/" + uuid::random_v4())});
    }
    // Makes a finished session without recording: a folder named by the id, the given files in it,
    // then the row that points to it. With no files the folder is still created.
    std::string session_with(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string id = uuid::random_v4();
        const fs::path dir = ::pelko::test::temp_dir("meeting-audio") / id;
        fs::create_directories(dir);
        for (const auto& [name, bytes] : files) ::pelko::test::write_file(dir / name, bytes);
        history::insert_recording(pool, id, project, std::nullopt, "T", dir.string());
        // The status is written straight to the table because no controller ran to move the
        // session on.
        sql("update meeting_sessions set status = 'recorded' where id = $1", {db::param(id)});
        return id;
    }

    // Built before SetUp manages the meetings state, which works because commands look that state
    // up when they are called.
    ipc::Dispatcher dispatcher{app, lib::build_registry()};
    // All offers of a test share this clock, so a single advance makes every hide due.
    std::shared_ptr<test::StepClock> offer_clock_ = std::make_shared<test::StepClock>();
    std::uint64_t done_before_ = 0;
    std::uint64_t offers_ = 0;
};

TEST_F(Commands, TheSessionCommandsAnswerAndRefuseAsTheFrontEndExpects) {
    // The length is explicit because the text holds a NUL: 4 + 1 + 3 = 8 bytes. Built from the
    // bare literal, the string would end after "RIFF" and binary content would go untested.
    const std::string both =
        session_with({{"mic.wav", "RIFF-mic"}, {"system.wav", std::string("RIFF\0sys", 8)}});
    const std::string gone = session_with({});
    // The row stays while its folder goes, which separates lost audio (null for both tracks) from
    // an unknown id (an error).
    fs::remove_all(history::get(pool, gone)->audio_dir);

    // Compared as text, which is stable because this JSON type sorts its keys: "mic" comes before
    // "system" whatever the insertion order.
    EXPECT_EQ(call("meetings_session_audio", {{"id", both}}),
              Json({{"mic", "data:audio/wav;base64," + base64::encode("RIFF-mic")},
                    {"system", "data:audio/wav;base64," + base64::encode(std::string("RIFF\0sys", 8))}})
                  .dump());
    EXPECT_EQ(call("meetings_session_audio", {{"id", gone}}), R"({"mic":null,"system":null})");
    EXPECT_EQ(call("meetings_session_audio", {{"id", uuid::random_v4()}}),
              "error: Meeting session not found");
    EXPECT_THAT(call("meetings_session_audio", {{"id", "nope"}}), StartsWith("error: invalid args `id`"));

    EXPECT_THAT(call("meetings_list_sessions", {{"before", ""}}),
                StartsWith("error: Invalid 'before' timestamp: "));
    // Two sessions exist, so one entry for a limit of 0 shows that the limit is raised to 1, and
    // read neither as "none" nor as "no limit".
    const Json listed = Json::parse(call("meetings_list_sessions", {{"limit", 0}}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("audio_dir"));

    // A delete emits once; the second finds nothing and stays quiet.
    const int changed = sessions_changed.load();
    EXPECT_EQ(call("meetings_delete_session", {{"id", both}}), "null");
    EXPECT_EQ(sessions_changed.load(), changed + 1);
    EXPECT_EQ(call("meetings_delete_session", {{"id", both}}), "null");
    EXPECT_EQ(sessions_changed.load(), changed + 1);

    EXPECT_EQ(call("meetings_stop"), "error: No meeting recording is running");
    EXPECT_EQ(call("meetings_discard"), "error: No meeting recording is running");

    // Before meetings start-up every controller command says so.
    App bare;
    bare.manage(std::make_shared<AppState>(AppState{pool}));
    ipc::Dispatcher early(bare, lib::build_registry());
    for (const char* command : {"meetings_stop", "meetings_discard", "meetings_start_personal"}) {
        // With no active organisation, the personal start fails on the missing project before it
        // reports the missing controller. The other two commands need no project and report the
        // controller at once.
        EXPECT_EQ(call(early, command),
                  auth::active_org_id() || std::string(command) != "meetings_start_personal"
                      ? "error: Meetings is not initialized"
                      : "error: No storage project to record into")
            << command;
    }
    // The row exists, so this refusal is about the controller, which delete needs as well.
    EXPECT_EQ(call(early, "meetings_delete_session", {{"id", gone}}), "error: Meetings is not initialized");
}

TEST_F(Commands, TheRunningRecordingCannotBeDeletedAndAStartHidesTheOffer) {
    offer(notifwin::NotifyPayload{{{"us.zoom.xos", "Zoom"}}, std::nullopt, std::nullopt});
    EXPECT_THAT(call("meetings_start", {{"projectId", project}, {"eventId", "not-a-uuid"}}),
                StartsWith("error: invalid args `eventId`"));
    // Without this check, the later one that the offer is gone would also pass if the refused
    // start had removed it.
    ASSERT_TRUE(notifwin::current_offer().has_value()) << "a refused start leaves the offer";

    const Json started =
        Json::parse(call("meetings_start", {{"projectId", project}, {"eventTitle", "Review"}}));
    const std::string id = started["session_id"];
    EXPECT_EQ(notifwin::current_offer(), std::nullopt);
    EXPECT_EQ(call("meetings_start", {{"projectId", project}}),
              "error: A meeting recording is already running");

    EXPECT_EQ(call("meetings_delete_session", {{"id", id}}),
              "error: This meeting is being recorded \u2014 stop it first");
    // The refused delete must leave the row as it was, still recording. Only after the stop does
    // the same call succeed.
    EXPECT_EQ(sql("select status from meeting_sessions where id = $1", {db::param(id)}), "recording");
    EXPECT_EQ(call("meetings_stop"), "null");
    EXPECT_EQ(call("meetings_delete_session", {{"id", id}}), "null");
    EXPECT_EQ(sql("select count(*) from meeting_sessions where id = $1", {db::param(id)}), "0");
    // The recording's folder is named by the session id, and delete has to take it along with the
    // row.
    EXPECT_FALSE(fs::exists(recordings_dir() / id));
}

TEST_F(Commands, TheRecordingGoesToTheBestRankedProjectOfTheActiveOrganisation) {
    // Organisation A: a 'wiki' project and two General Spaces; organisation B: a personal Space.
    const std::string other_org =
        sql("insert into organizations (workos_org_id, name) values ('org_b', 'B') returning id");
    const std::string other_workspace = add_workspace(other_org);
    // Personal and the oldest of all, so it would win every ranking that failed to filter by
    // organisation. The start under organisation A below relies on that.
    const std::string theirs = add_project(other_workspace, "me", "personal", 100);
    const std::string wiki = add_project(workspace, "wiki", std::nullopt, 50);
    const std::string second = add_workspace(organization);
    const std::string older_general = add_project(second, "general-old", "general", 40);
    add_project(second, "general-new", "general", 30);

    struct Case {
        const char* workspace_name;
        std::string workspace_id;
        std::string expected;
    };
    // The rank goes by kind first and age second: personal, then general, then the 'wiki' slug,
    // then a plain project. In the second workspace both are general, so 40 minutes old beats 30.
    // Expected ids carry quotes because call() returns dumped JSON.
    const Case ranks[] = {
        {"only 'wiki' and a plain project", workspace, "\"" + wiki + "\""},
        {"two General Spaces: the older", second, "\"" + older_general + "\""},
        {"the personal Space of B", other_workspace, "\"" + theirs + "\""},
        {"no project at all", add_workspace(organization),
         "error: This workspace has no storage project to record into"},
    };
    for (const Case& c : ranks)
        EXPECT_EQ(call("meetings_personal_project", {{"workspaceId", c.workspace_id}}), c.expected)
            << c.workspace_name;

    // Starting "in the personal project" ranks only A's projects once A is active.
    auth::set_active_org_id("org_a");
    // The candidates now span both of A's workspaces. The 'wiki' project is 50 minutes old and the
    // older General Space 40, yet the General Space wins, as kind outranks age.
    const Json started = Json::parse(call("meetings_start_personal"));
    EXPECT_EQ(sql("select project_id from meeting_sessions where id = $1",
                  {db::param(started["session_id"].get<std::string>())}),
              older_general)
        << "never B's personal Space";
    // A second start is refused while one is running, so the first recording has to go before the
    // next ranking is tried.
    EXPECT_EQ(call("meetings_discard"), "null");
    // The newest project of all, at 10 minutes, still wins because it is personal.
    const std::string mine = add_project(workspace, "mine", "personal", 10);
    const Json personal = Json::parse(call("meetings_start_personal"));
    EXPECT_EQ(sql("select project_id from meeting_sessions where id = $1",
                  {db::param(personal["session_id"].get<std::string>())}),
              mine);
    EXPECT_EQ(call("meetings_discard"), "null");

    // An organisation with no projects gets an error, not a fallback to another organisation's
    // project.
    auth::set_active_org_id("org_none");
    EXPECT_EQ(call("meetings_start_personal"), "error: No storage project to record into");
}

TEST_F(Commands, HomeProjectsAreListedByTheirLowerCaseNames) {
    // The first pair fixes the element type, so the others can be plain braces. "beta" is the
    // oldest row, so a list in order of creation would start with it. "Alpha" and "alpha" are
    // equal in lower case, and the older is expected first.
    for (auto [name, minutes] : {std::pair{"beta", 3}, {"Alpha", 2}, {"alpha", 1}})
        sql("insert into home_projects (workspace_id, name, project_uid, created_at) values ($1, $2, "
            "gen_random_uuid()::text, now() - make_interval(mins => $3))",
            {db::param(workspace), db::param(std::string(name)),
             db::param(static_cast<std::int64_t>(minutes))});
    const Json listed = Json::parse(call("meetings_home_projects", {{"workspaceId", workspace}}));
    std::vector<std::string> names;
    for (const Json& item : listed) names.push_back(item["name"]);
    EXPECT_THAT(names, ::testing::ElementsAre("Alpha", "alpha", "beta"));
    EXPECT_EQ(listed[0].size(), 2u);
}

TEST_F(Commands, TheSettingsCommandsSaveAnnounceAndRefuse) {
    std::vector<std::string> announced;
    app.listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
        if (event == "meetings://settings-changed") announced.push_back(payload.dump());
    });
    // A direct update announces nothing, so the single announcement counted below belongs to
    // meetings_enable.
    settings::update([](settings::MeetingsSettings& value) {
        value.auto_detect = false;
        value.auto_stop = false;
    });
    EXPECT_EQ(call("meetings_enable"), "null");
    EXPECT_TRUE(settings::current().enabled);
    // Fatal on failure, because back() on an empty vector is undefined.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced.back(), settings::current().to_json().dump());

    // The patch sends enabled as false along with a valid change: retention_days is taken, while
    // enabled stays true. Switching is left to meetings_enable and meetings_disable.
    const Json patched =
        Json::parse(call("meetings_set_settings", {{"patch", {{"retention_days", 7}, {"enabled", false}}}}));
    EXPECT_EQ(patched["retention_days"], 7);
    EXPECT_EQ(patched["enabled"], true) << "a patch never switches recording";
    EXPECT_THAT(call("meetings_set_settings", {{"patch", {{"auto_stop", "yes"}}}}),
                StartsWith("error: invalid args `patch`"));

    // Ignored apps: trimmed, appended once, in order; blanks alone are refused.
    offer(notifwin::NotifyPayload{{{"us.zoom.xos", "Zoom"}}, std::nullopt, std::nullopt});
    // Traced: " us.zoom.xos " is trimmed and added, the second entry is then a duplicate, "" is
    // dropped, and "Com.B" keeps its capitals. Repeating a known id still answers null and adds
    // nothing.
    EXPECT_EQ(call("meetings_ignore_app", {{"bundleIds", {" us.zoom.xos ", "us.zoom.xos", "", "Com.B"}}}),
              "null");
    EXPECT_EQ(call("meetings_ignore_app", {{"bundleIds", {"us.zoom.xos"}}}), "null");
    EXPECT_EQ(settings::current().ignored_apps, (std::vector<std::string>{"us.zoom.xos", "Com.B"}));
    EXPECT_EQ(notifwin::current_offer(), std::nullopt);
    // A refused call must not announce, so the count is taken just before the two refusals. A list
    // of only blanks and an empty list end in the same error.
    const std::size_t before = announced.size();
    EXPECT_EQ(call("meetings_ignore_app", {{"bundleIds", {"  ", "\t"}}}), "error: Empty bundle id");
    EXPECT_EQ(call("meetings_ignore_app", {{"bundleIds", Json::array()}}), "error: Empty bundle id");
    EXPECT_EQ(announced.size(), before);

    EXPECT_EQ(call("meetings_disable"), "null");
    EXPECT_FALSE(settings::current().enabled);
    EXPECT_EQ(call("meetings_get_settings"), settings::current().to_json().dump());
}

TEST_F(Commands, PanelFlagAndPermissionCommands) {
    // The counter is global and other tests move it too, so only the step of one is checked.
    const std::uint64_t generation = notifwin::GENERATION.load();
    EXPECT_EQ(call("meetings_notify_hold"), "null");
    EXPECT_EQ(notifwin::GENERATION.load(), generation + 1);
    offer(notifwin::NotifyPayload{{{"a", "A"}}, std::nullopt, std::nullopt});
    EXPECT_EQ(call("meetings_notify_dismiss"), "null");
    EXPECT_EQ(notifwin::current_offer(), std::nullopt);

    float_bar::set_state(app, float_bar::FloatState{"recording", std::nullopt, false});
    // The generation shows whether the bar was written at all. The state text could not, as it
    // would read "recording" either way.
    const std::uint64_t bar = float_bar::state_generation();
    EXPECT_EQ(call("meetings_autostop_keep"), "null");
    EXPECT_EQ(float_bar::state_generation(), bar) << "only an ended bar resumes";
    float_bar::show_ended_confirm(app);
    EXPECT_EQ(call("meetings_autostop_keep"), "null");
    EXPECT_EQ(float_bar::current_state().state, "recording");
    // The bar's state belongs to the process, not to this app, so it is put away before the next
    // test.
    float_bar::hide(app);

    EXPECT_EQ(call("circle_set_capturing", {{"active", true}}), "null");
    EXPECT_TRUE(policy::CIRCLE_CAPTURING.load());
    // Also returns the process-wide flag to false for later tests.
    EXPECT_EQ(call("circle_set_capturing", {{"active", false}}), "null");
    EXPECT_FALSE(policy::CIRCLE_CAPTURING.load());
    // The flag has no default: leaving "active" out is an error and is not read as false.
    EXPECT_THAT(call("circle_set_capturing"), StartsWith("error: "));

    EXPECT_EQ(call("meetings_request_permission", {{"kind", "microphone"}}), "true");
    // Kinds are matched by exact case, and the error repeats the text as it was given.
    EXPECT_EQ(call("meetings_request_permission", {{"kind", "Microphone"}}),
              "error: Unknown permission 'Microphone' (expected 'microphone' or 'system_audio')");
    EXPECT_EQ(call("meetings_check_permissions", {{"probeSystemAudio", false}}),
              R"({"microphone":true,"system_audio":false})");
}

}  // namespace
}  // namespace pelko::meetings::commands
