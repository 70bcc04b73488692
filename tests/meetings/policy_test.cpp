/*
 * Checks when a program holding the microphone leads to an offer to record, when a running
 * recording is stopped without the user, and which calendar event an offer names. An event goes
 * through handle_event into the engine; after() moves the manual clock, ticks the engine once and
 * passes promoted programs to on_promoted, whose offer lands in FakeControls. For a stop, the
 * policy also reads FixedGraph's listing and a background thread calls FakeControls later, so
 * tests call settle() before they look at the result. Settings, the fake gsettings answer and the
 * two capturing flags outlive a fixture object, so reset() puts them back before each test and
 * between table cases.
 */
#include "meetings/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/state.hpp"
#include "meetings/settings.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/zoned.hpp"

namespace pelko::meetings::policy {
namespace policy_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detect::DetectedApp;
using detect::DetectEvent;
using Kind = DetectEvent::Kind;

const DetectedApp MEET{"org.example.Meet", "Meet"};
const DetectedApp CALL{"com.example.call", "Call"};

// The recording side as the policy sees it, recording what it was asked.
class FakeControls : public Controls {
public:
    std::optional<std::string> active_id() override {
        std::lock_guard lock(mutex);
        return session;
    }
    void add_trigger_apps(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex);
        triggers.insert(ids.begin(), ids.end());
    }
    // Answers just the ids that were triggers until now: erase returns 0 for an unknown id, and
    // also for the second copy of a repeated one. With triggers {CALL}, removing {MEET} answers an
    // empty list and leaves CALL in place.
    std::vector<std::string> remove_trigger_apps(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> removed;
        for (const auto& id : ids)
            if (triggers.erase(id)) removed.push_back(id);
        return removed;
    }
    std::set<std::string> trigger_apps() override {
        std::lock_guard lock(mutex);
        return triggers;
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stops;
        // Ends the session as a real stop would, so active_id() answers nothing afterwards. The
        // triggers and the generation stay as they were.
        session.reset();
    }
    std::uint64_t show_ended_confirm() override {
        std::lock_guard lock(mutex);
        ++asked;
        // The increment comes first, so the caller gets the number that state_generation() will
        // report from now on. resume_recording_if_ended() raises the same counter, after which the
        // number handed out here no longer matches: a question numbered 5 is void once the counter
        // reads 6.
        return ++generation;
    }
    void resume_recording_if_ended() override {
        std::lock_guard lock(mutex);
        ++generation;
    }
    // An auto-stop thread reads this after its wait; a closed gate holds it there until opened.
    std::uint64_t state_generation() override {
        // A unique_lock is needed because the wait gives the mutex up while it blocks. The test
        // thread can therefore still call set_session(), resume_recording_if_ended() or
        // open_gate() while an auto-stop thread is held here.
        std::unique_lock lock(mutex);
        gate_changed.wait(lock, [&] { return gate_open; });
        return generation;
    }
    void open_gate(bool open) {
        std::lock_guard lock(mutex);
        gate_open = open;
        gate_changed.notify_all();
    }
    void set_session(std::optional<std::string> id) {
        std::lock_guard lock(mutex);
        session = std::move(id);
    }
    // Leaves generation alone, so the numbers go on rising from one table case to the next and a
    // number from an earlier case is not handed out again.
    void clear() {
        std::lock_guard lock(mutex);
        session.reset();
        triggers.clear();
        asked = stops = 0;
        offers.clear();
        gate_open = true;
    }
    void show_detected(const std::vector<DetectedApp>& apps, const std::optional<EventHint>& event) override {
        std::lock_guard lock(mutex);
        offers.push_back({apps, event});
    }

    // Guards the fields below, which the test thread and the auto-stop threads both use. Tests
    // read asked, stops and triggers without it only after settle().
    std::mutex mutex;
    std::condition_variable gate_changed;
    bool gate_open = true;
    std::optional<std::string> session;
    std::set<std::string> triggers;
    std::uint64_t generation = 0;
    int asked = 0;
    int stops = 0;
    // One entry per show_detected() call: the programs offered together, and the calendar event if
    // one was named.
    std::vector<std::pair<std::vector<DetectedApp>, std::optional<EventHint>>> offers;
};

// A node table that the tests change between listings.
struct FixedGraph : audio::GraphWatch {
    mutable std::mutex mutex;
    audio::Graph graph;
    bool broken = false;
    audio::Graph snapshot() const override {
        std::lock_guard lock(mutex);
        // Stands for a listing that fails, which is different from a listing in which nobody holds
        // the microphone.
        if (broken) throw Error("PipeWire did not answer in time");
        return graph;
    }
    // Exactly these programs capture from the microphone.
    void holding(const std::vector<std::string>& binaries) {
        std::lock_guard lock(mutex);
        graph = {};
        // The microphone is node 1 and is there even for an empty list, so holding({}) means a
        // microphone that no program is linked to.
        graph.nodes[1] = {"mic", "Audio/Source", {}, true};
        std::uint32_t id = 10;
        for (const auto& binary : binaries) {
            graph.nodes[id] = {"s", "Stream/Input/Audio", {{"application.id", binary}}, true};
            // The link uses the id of the node just added, and only then does the id move on. For
            // two programs the streams become nodes 10 and 11, with links 1 to 10 and 1 to 11.
            graph.links.push_back({1, id++});
        }
    }
};

// A policy over a clock that moves only when told, with the settings file, the notification
// switch read by a fake gsettings, and the listing all in the test's hands.
class Policy : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Once for the whole binary: the settings are read from the app data folder once, and the
        // fake's folder stays first on PATH.
        if (!fake_bin.empty()) return;
        const fs::path root = test::temp_dir("meetings-policy");
        fake_bin = root / "bin";
        fs::create_directories(fake_bin);
        // The fake accepts the one query for show-banners and exits with 2 on any other arguments,
        // so a changed command line does not pass unnoticed. It prints the banners file next to it
        // on every run, which lets a test flip the switch by rewriting that file.
        test::write_file(fake_bin / "gsettings",
                         "#!/bin/sh\n"
                         "[ \"$*\" = 'get org.gnome.desktop.notifications show-banners' ] || exit 2\n"
                         "cat \"$(dirname \"$0\")/banners\"\n");
        fs::permissions(fake_bin / "gsettings", fs::perms::owner_all);
        // Being static, both overrides last until the process ends instead of ending with this
        // function. The old PATH is kept behind the fake's folder because the script itself needs
        // cat and dirname.
        static test::ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
        static test::ScopedEnv path("PATH", (fake_bin.string() + ":" + std::getenv("PATH")).c_str());
    }

    void SetUp() override {
        pool = db::connect(test::fresh_database_url("meetings_policy"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.manage<Controls>(controls);
        detect::use_graph(graph);
        reset();
    }
    // The graph and the capturing flags are global to the process, so they are put back here;
    // otherwise a test that ends while dictation is on would affect whatever runs next.
    void TearDown() override {
        detect::use_graph(nullptr);
        DICTATION_CAPTURING = false;
        CIRCLE_CAPTURING = false;
    }
    // Everything but the policy engine as at the start: detection on, nobody recording.
    void reset() {
        banners(true);
        settings::update([](settings::MeetingsSettings& s) {
            // Assigning a default value first undoes whatever an earlier case changed, such as
            // auto_detect, auto_stop or ignored_apps. Detection is then switched on explicitly.
            s = {};
            s.enabled = true;
        });
        controls->clear();
        graph->holding({});
        graph->broken = false;
        DICTATION_CAPTURING = false;
        CIRCLE_CAPTURING = false;
    }

    static void banners(bool shown) { test::write_file(fake_bin / "banners", shown ? "true\n" : "false\n"); }

    void event(Kind kind, std::vector<DetectedApp> apps) {
        handle_event(app, engine, {kind, std::move(apps)});
    }
    // Moves the clock on and runs one wake-up of the policy thread.
    void after(std::chrono::milliseconds elapsed) {
        clock->advance(elapsed);
        // There is one tick at the end of the step, however long it is: after(20s) shows the
        // engine a single instant 20 s later, not the moments between. A test that cares about a
        // boundary must step exactly onto it.
        const auto promoted = engine.tick(clock->now());
        if (!promoted.empty()) on_promoted(app, promoted);
    }
    std::size_t offers() {
        std::lock_guard lock(controls->mutex);
        return controls->offers.size();
    }

    static inline fs::path fake_bin;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
    // Must stay below clock: members are initialised in the order they are declared, so the clock
    // exists before it is put in place, and this is destroyed first.
    clock::Scoped scoped_clock{clock};
    db::Pool pool;
    App app;
    PolicyEngine engine;
    // Shared with the app, which is given the same pointer in SetUp. AutoStop::settle() counts its
    // owners, so another lasting copy kept in a fixture would break that wait.
    std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>();
    std::shared_ptr<FixedGraph> graph = std::make_shared<FixedGraph>();
};

TEST_F(Policy, AProgramHoldingTheMicrophoneFifteenSecondsIsOfferedOnceInTenMinutes) {
    event(Kind::Started, {MEET});
    after(14s);
    EXPECT_EQ(offers(), 0u);
    event(Kind::Started, {MEET});  // seen again: it keeps its first instant
    after(1s);
    ASSERT_EQ(offers(), 1u);
    EXPECT_THAT(controls->offers[0].first, ::testing::ElementsAre(MEET));
    EXPECT_EQ(controls->offers[0].second, std::nullopt) << "no calendar, no event";

    event(Kind::Stopped, {MEET});
    after(599s);
    // The promotion came at 15 s and this start at 614 s, which is 599 s later and still inside
    // the cool-down. The tick at 634 s lies beyond it and yet offers nothing: what counts is the
    // instant the program started, so it has to stop and start again.
    event(Kind::Started, {MEET});
    after(20s);
    EXPECT_EQ(offers(), 1u) << "within the cool-down";

    event(Kind::Stopped, {MEET});
    event(Kind::Started, {MEET});
    after(15s);
    EXPECT_EQ(offers(), 2u) << "600 s after the promotion";
}

// Each program has its own waiting time. Both start at 0 s, MEET leaves at 10 s, and the tick at
// 15 s promotes CALL alone.
TEST_F(Policy, AMeetingThatEndsWithinFifteenSecondsIsNeverOffered) {
    event(Kind::Started, {MEET, CALL});
    after(10s);
    event(Kind::Stopped, {MEET});
    after(5s);
    ASSERT_EQ(offers(), 1u);
    EXPECT_THAT(controls->offers[0].first, ::testing::ElementsAre(CALL));
}

// Whatever stops the offer, a program that became pending still starts its cool-down.
TEST_F(Policy, WhatSuppressesTheOfferStillStartsTheCoolDown) {
    struct Case {
        const char* what;
        // Runs ahead of the Started event, so it can keep the program from becoming pending at
        // all; during runs 5 s into the wait, when the program is already pending. Either may be
        // null.
        std::function<void(Policy&)> before;
        std::function<void(Policy&)> during;
        // Whether the Started event was accepted, and with it whether the silent promotion at 15 s
        // starts a cool-down. Ignored programs and a capture already under way are turned away at
        // the start, whereas the other conditions hold back only the offer.
        bool became_pending;
    };
    const Case cases[] = {
        {"detection off", [](Policy&) { settings::update([](auto& s) { s.enabled = false; }); }, nullptr,
         true},
        {"auto-detect off", [](Policy&) { settings::update([](auto& s) { s.auto_detect = false; }); },
         nullptr, true},
        {"ignored from the start",
         [](Policy&) { settings::update([](auto& s) { s.ignored_apps = {MEET.id}; }); }, nullptr, false},
        {"ignored while pending", nullptr,
         [](Policy&) { settings::update([](auto& s) {
                           s.ignored_apps = {"other", MEET.id};
                       }); }, true},
        {"do not disturb", [](Policy&) { banners(false); }, nullptr, true},
        {"a recording started meanwhile", nullptr, [](Policy& p) { p.controls->set_session("s1"); }, true},
        {"dictation began first", [](Policy&) { DICTATION_CAPTURING = true; }, nullptr, false},
        {"a circle began first", [](Policy&) { CIRCLE_CAPTURING = true; }, nullptr, false},
        {"dictation began meanwhile", nullptr, [](Policy&) { DICTATION_CAPTURING = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The clock runs on from case to case, but a new engine knows no pending programs and no
        // cool-downs, so the times of a case count from its own first event.
        engine = {};
        if (c.before) c.before(*this);
        event(Kind::Started, {MEET});
        after(5s);
        if (c.during) c.during(*this);
        after(10s);
        EXPECT_EQ(offers(), 0u);

        // Switched back on, the program is offered only once it takes the microphone again after
        // its cool-down, if it had one.
        reset();
        event(Kind::Stopped, {MEET});
        event(Kind::Started, {MEET});
        after(20s);
        // Counted from the case's start, the program starts again at 15 s and the tick comes at 35
        // s. If it was pending before, its cool-down from 15 s still holds and nothing is offered;
        // if not, this is its first offer.
        EXPECT_EQ(offers(), c.became_pending ? 0u : 1u);
        event(Kind::Stopped, {MEET});
        after(600s);
        event(Kind::Started, {MEET});
        after(15s);
        // This start is at 635 s. For a program first promoted by the tick at 35 s that is exactly
        // 600 s later, and it must already count as past the cool-down, giving a second offer. For
        // the others it is the first since reset() emptied the list.
        EXPECT_EQ(offers(), c.became_pending ? 1u : 2u);
    }
}

TEST_F(Policy, AProgramThatStartedDuringDictationIsNotOfferedUntilItTakesTheMicrophoneAgain) {
    DICTATION_CAPTURING = true;
    event(Kind::Started, {MEET});
    DICTATION_CAPTURING = false;
    after(30s);
    EXPECT_EQ(offers(), 0u);
    event(Kind::Stopped, {MEET});
    event(Kind::Started, {MEET});
    after(15s);
    EXPECT_EQ(offers(), 1u);
}

// An offer is held back only by a successful run that prints exactly false. An error, a time-out
// or output in another form counts as banners on, even when the text false was printed, so a
// desktop without this setting still gets offers.
TEST(DoNotDisturb, OnlyBannersSwitchedOffCountAsOn) {
    struct Case {
        const char* what;
        process::Result result;
        bool expected;
    };
    const Case cases[] = {
        {"banners off", {.exit_code = 0, .out = "false\n"}, true},
        {"banners on", {.exit_code = 0, .out = "true\n"}, false},
        {"other output", {.exit_code = 0, .out = "'false'\n"}, false},
        {"no such schema", {.exit_code = 1, .out = "false\n", .err = "No such schema"}, false},
        {"gsettings missing", {.spawn_error = ENOENT}, false},
        {"killed at the time-out", {.timed_out = true, .out = "false\n"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv;
        // The runner passed in answers with the prepared result and starts no process; it keeps
        // the arguments so that the exact command can be checked as well.
        EXPECT_EQ(is_do_not_disturb([&](const process::Spec& spec) {
                      argv = spec.argv;
                      return c.result;
                  }),
                  c.expected)
            << c.what;
        EXPECT_THAT(argv, ::testing::ElementsAre("gsettings", "get", "org.gnome.desktop.notifications",
                                                 "show-banners"));
    }
}

// A recording with these triggers, and the microphone held by `holding`.
class AutoStop : public Policy {
public:
    void recording(std::set<std::string> triggers, std::vector<std::string> holding) {
        controls->set_session("session-1");
        controls->add_trigger_apps({triggers.begin(), triggers.end()});
        graph->holding(holding);
    }
    // Waits until every auto-stop thread has let go of the controls.
    void settle() {
        // Two owners remain when no thread is left: the fixture's own pointer and the one the app
        // manages. The assertion leaves only this helper when it fails, so the calling test goes
        // on after the failure is recorded.
        ASSERT_TRUE(test::eventually([&] { return controls.use_count() <= 2; }, 10s));
    }
};

TEST_F(AutoStop, TheLastTriggerLeavingAsksAndWithoutAnAnswerStopsAfterFifteenSeconds) {
    recording({MEET.id, CALL.id}, {CALL.id});
    event(Kind::Stopped, {MEET});
    settle();
    EXPECT_EQ(controls->asked, 0) << "another trigger keeps the microphone";
    EXPECT_THAT(controls->triggers, ::testing::ElementsAre(CALL.id));

    // The listing has to change before the event is sent. A Stopped event for a program that the
    // listing still shows on the microphone asks nothing and leaves the trigger in place.
    graph->holding({});
    event(Kind::Stopped, {CALL});
    settle();
    EXPECT_EQ(controls->asked, 1);
    EXPECT_EQ(controls->stops, 1);
    // The manual clock keeps the lengths of the waits asked of it, so the 15 s are checked without
    // being spent; settle() itself gives up after 10 s.
    EXPECT_THAT(clock->waits(), ::testing::Contains(std::chrono::milliseconds(AUTO_STOP_QUESTION)));
}

TEST_F(AutoStop, NothingIsAskedOrTheQuestionIsVoidWhen) {
    struct Case {
        const char* what;
        std::set<std::string> triggers;
        std::vector<std::string> holding;
        std::function<void(AutoStop&)> before;
        int asked;
        // Shows that the policy leaves the triggers untouched when it does not act: in these cases
        // the set is the same before and after the event.
        std::set<std::string> triggers_after;
    };
    const Case cases[] = {
        {"the program was no trigger", {CALL.id}, {}, nullptr, 0, {CALL.id}},
        {"auto-stop is off",
         {MEET.id},
         {},
         [](AutoStop&) { settings::update([](auto& s) { s.auto_stop = false; }); },
         0,
         {MEET.id}},
        {"meetings are off",
         {MEET.id},
         {},
         [](AutoStop&) { settings::update([](auto& s) { s.enabled = false; }); },
         0,
         {MEET.id}},
        {"it still holds the microphone", {MEET.id}, {MEET.id}, nullptr, 0, {MEET.id}},
        {"the listing fails", {MEET.id}, {}, [](AutoStop& t) { t.graph->broken = true; }, 0, {MEET.id}},
        {"no recording runs",
         {MEET.id},
         {},
         [](AutoStop& t) { t.controls->set_session(std::nullopt); },
         0,
         {MEET.id}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        recording(c.triggers, c.holding);
        // Comes after recording(), because the last case has to take away the session that
        // recording() has just set.
        if (c.before) c.before(*this);
        event(Kind::Stopped, {MEET});
        settle();
        EXPECT_EQ(controls->asked, c.asked);
        EXPECT_EQ(controls->stops, 0);
        EXPECT_EQ(controls->triggers, c.triggers_after);
    }
}

TEST_F(AutoStop, KeepingOnOrTheProgramComingBackCancelsTheStop) {
    struct Case {
        const char* what;
        std::function<void(AutoStop&)> answer;
    };
    const Case cases[] = {
        {"keep", [](AutoStop& t) { t.controls->resume_recording_if_ended(); }},
        {"the program is back", [](AutoStop& t) { t.event(Kind::Started, {MEET}); }},
        {"the user stopped", [](AutoStop& t) { t.controls->set_session(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        recording({MEET.id}, {});
        // The waiting thread is held at its check until the answer is in.
        controls->open_gate(false);
        event(Kind::Stopped, {MEET});
        c.answer(*this);
        // Has to come before settle(): a thread held at the gate keeps its hold on the controls,
        // and the wait would run out.
        controls->open_gate(true);
        settle();
        EXPECT_EQ(controls->asked, 1);
        EXPECT_EQ(controls->stops, 0);
    }
}

// The calendar event at hand, read from PostgreSQL rows at a fixed wall time.
class CalendarHint : public Policy {
protected:
    void SetUp() override {
        // Goes first because it opens the pool that the inserts below use.
        Policy::SetUp();
        const std::string org =
            sql("insert into organizations (workos_org_id, name) values ('o', 'O') returning id");
        visible = sql("insert into calendars (organization_id, name) values ($1, 'Work') returning id",
                      {db::param(org)});
        hidden =
            sql("insert into calendars (organization_id, name, visible) values ($1, 'Hidden', false) "
                "returning id",
                {db::param(org)});
        clock->set_unix_seconds(NOW);
    }
    // Answers the first column of the first row as text, or an empty string when there is no row
    // or the value is null. An insert with "returning id" therefore gives the new id, and a delete
    // gives an empty string.
    std::string sql(const std::string& statement, const std::vector<db::Param>& params = {}) {
        db::Result rows = pool.acquire()->exec(statement, params);
        return rows.rows() > 0 ? rows.get(0, 0).value_or("") : "";
    }
    static std::string at(std::int64_t offset) {
        return zoned::format_utc(zoned::Instant(std::chrono::seconds(NOW + offset)));
    }
    // An event from `start` to `end` seconds around now; answers its id.
    std::string add(const std::string& title, std::int64_t start, std::int64_t end, bool conference = true,
                    bool all_day = false, std::optional<std::string> calendar = std::nullopt,
                    std::string status = "confirmed") {
        // Without a calendar the event goes into the visible one. Without a conference an empty
        // parameter is bound in place of the JSON.
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, is_all_day, status, "
            "conference_data) "
            "values ($1, $2, $3, $4, $5, $6, $7::jsonb) returning id",
            {db::param(calendar.value_or(visible)), db::param(title), db::param(at(start)),
             db::param(at(end)), db::param(all_day), db::param(status),
             conference ? db::param(std::string(R"({"entryPoints":[{"uri":"https://meet.example/x"}]})"))
                        : db::Param{}});
    }

    // The fixed wall time in seconds; the starts and ends in the tests are offsets from it, so
    // -600 to 600 is an event halfway through.
    static constexpr std::int64_t NOW = 1'780'000'000;
    std::string visible;
    std::string hidden;
};

TEST_F(CalendarHint, OnlyAConferenceRunningNowOrStartingWithinTwoMinutesIsAtHand) {
    struct Case {
        const char* what;
        // Both limits are inclusive: a start at 120 is at hand and one at 121 is not, an end at 0
        // still counts and one at -1 does not.
        std::int64_t start;
        std::int64_t end;
        bool conference;
        bool all_day;
        bool in_hidden;
        std::string status;
        bool at_hand;
    };
    const Case cases[] = {
        {"running", -600, 600, true, false, false, "confirmed", true},
        {"starting in exactly two minutes", 120, 1800, true, false, false, "confirmed", true},
        {"starting in two minutes and a second", 121, 1800, true, false, false, "confirmed", false},
        {"ending now", -1800, 0, true, false, false, "confirmed", true},
        {"ended a second ago", -1800, -1, true, false, false, "confirmed", false},
        {"without a conference", -600, 600, false, false, false, "confirmed", false},
        {"all day", -600, 600, true, true, false, "confirmed", false},
        {"in an invisible calendar", -600, 600, true, false, true, "confirmed", false},
        {"cancelled", -600, 600, true, false, false, "cancelled", false},
    };
    for (const Case& c : cases) {
        // Leaves the case's own event as the only row, so an earlier one that is still running
        // cannot be the answer.
        sql("delete from events");
        const std::string id = add(c.what, c.start, c.end, c.conference, c.all_day,
                                   c.in_hidden ? std::optional(hidden) : std::nullopt, c.status);
        const auto hint = current_meeting_event(pool);
        EXPECT_EQ(hint, c.at_hand ? std::optional(EventHint{c.what, id}) : std::nullopt) << c.what;
    }
}

TEST_F(CalendarHint, OfSeveralAtHandTheOneThatStartedLastWins) {
    add("Stand-up", -1200, 600);
    const std::string review = add("Review", 60, 1800);
    add("Planning", -300, 600);
    // Starts later than Review, at 100 against 60, so it would win if invisible calendars were not
    // left out before the latest start is chosen. Review wins although it has yet to begin.
    add("Later, hidden", 100, 1800, true, false, hidden);
    EXPECT_EQ(current_meeting_event(pool), (EventHint{"Review", review}));
}

TEST_F(CalendarHint, TheOfferNamesTheEventAndAFailedLookupStillOffers) {
    const std::string id = add("Design review", -60, 1800);
    on_promoted(app, {MEET});
    // Makes the next calendar lookup fail outright rather than find nothing. The second offer must
    // still be made, without an event.
    sql("drop table calendars cascade");
    on_promoted(app, {MEET});
    ASSERT_EQ(offers(), 2u);
    EXPECT_EQ(controls->offers[0].second, (EventHint{"Design review", id}));
    EXPECT_EQ(controls->offers[1].second, std::nullopt);
}

}  // namespace policy_test
}  // namespace pelko::meetings::policy
