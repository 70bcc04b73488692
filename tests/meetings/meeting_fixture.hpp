#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "meetings/desktop_fakes.hpp"
#include "meetings/float.hpp"
#include "meetings/history.hpp"
#include "meetings/meetings.hpp"
#include "meetings/session.hpp"
#include "meetings/settings.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/x_tools.hpp"

// A database with one organisation, workspace and project, an app data folder, an App on a fake
// desktop and fake capture sides, for the session controller and the commands.
namespace pelko::meetings::test {

// The shared harness stays reachable as `test::…` from the meetings tests, which reach both it and
// these fakes under that name.
using namespace pelko::test;

namespace fs = std::filesystem;
using capture::recorder::CaptureSides;
using capture::recorder::Feed;
using capture::recorder::FeedSender;
using capture::recorder::MicReport;
using capture::recorder::StopFlag;
using capture::recorder::SystemReport;

// The app data folder of the whole test program: the meetings settings are read from it once.
inline const fs::path& data_home() {
    static const fs::path dir = [] {
        fs::path made = ::pelko::test::temp_dir("meetings-data");
        ::pelko::test::replace_environment_variable("XDG_DATA_HOME", made.string());
        return made;
    }();
    return dir;
}

// The sides of a recording: a microphone at 16 kHz sending 10 ms chunks of `level` until told to
// stop (or failing with `mic_error`), and a system side that does the same or fails.
struct FakeSides {
    std::optional<std::string> mic_error;
    std::optional<std::string> system_error;
    float level = 0.25f;

    CaptureSides sides() const {
        auto chunks = [level = level](const StopFlag& stop, const FeedSender& feed, bool mic) {
            while (!stop->load()) {
                feed.send(mic ? Feed::mic(std::vector<float>(160, level))
                              : Feed::system(std::vector<float>(160, level), 16000));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        CaptureSides made;
        made.mic = [error = mic_error, chunks](StopFlag stop, FeedSender feed,
                                               channel::Sender<MicReport> ready) {
            if (error) {
                ready.send(MicReport(*error));
                return;
            }
            ready.send(MicReport(std::uint32_t{16000}));
            chunks(stop, feed, true);
        };
        made.system = [error = system_error, chunks](StopFlag stop, FeedSender feed,
                                                     channel::Sender<SystemReport> ready) -> std::size_t {
            if (error) {
                ready.send(SystemReport(*error));
                return 0;
            }
            ready.send(SystemReport());
            chunks(stop, feed, false);
            return 0;
        };
        return made;
    }
};

class MeetingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_home();
        pool = db::connect(::pelko::test::fresh_database_url("meetings_control"));
        organization =
            sql("insert into organizations (workos_org_id, name) values ('org_a', 'A') returning id");
        workspace = sql(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'W', '/w') returning id",
            {db::param(organization)});
        project =
            sql("insert into projects (workspace_id, name, slug) values ($1, 'Plans', 'plans') returning id",
                {db::param(workspace)});
        auto fake = std::make_unique<FakeDesktop>();
        desktop = fake.get();
        app.set_windows(std::move(fake));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            if (event == "meetings://sessions-changed") ++sessions_changed;
        });
        settings::update([](settings::MeetingsSettings& value) { value = settings::MeetingsSettings{}; });
        float_bar::hide(app);
    }

    std::string sql(const std::string& statement, const std::vector<db::Param>& params = {}) {
        db::Result rows = pool.acquire()->exec(statement, params);
        return rows.rows() > 0 ? rows.get(0, 0).value_or("<null>") : "<none>";
    }
    std::string row(const std::string& id) {
        return sql(
            "select status || '|' || title || '|' || (duration_ms > 0)::text from meeting_sessions where id "
            "= $1",
            {db::param(id)});
    }
    // Runs `work` on a thread of its own while this thread runs the main loop it may wait for.
    template <class F>
    auto beside_main(F work) -> decltype(work()) {
        auto running = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(::pelko::test::pump_until(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        return running.get();
    }
    // The message of what `work` throws on its own thread, or "ok".
    template <class F>
    std::string outcome(F work) {
        return beside_main([work]() -> std::string {
            try {
                work();
                return "ok";
            } catch (const std::exception& e) {
                return e.what();
            }
        });
    }
    session::Hooks hooks(FakeSides sides = {}) {
        session::Hooks made;
        made.sides = sides.sides();
        made.list_apps = [] {
            return std::vector<detect::DetectedApp>{{"us.zoom.xos", "Zoom"}, {"com.a", "A"}};
        };
        return made;
    }

    db::Pool pool;
    std::string organization;
    std::string workspace;
    std::string project;
    App app;
    FakeDesktop* desktop = nullptr;
    std::atomic<int> sessions_changed{0};
};

}  // namespace pelko::meetings::test
