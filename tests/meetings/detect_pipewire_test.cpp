#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "dictation/audio_manager.hpp"
#include "meetings/detect.hpp"
#include "meetings/policy.hpp"
#include "support/files.hpp"
#include "support/private_pipewire.hpp"
#include "support/secret_service.hpp"

// Detection on a PipeWire daemon of the test's own: a recorder started on the virtual microphone is
// the other program in a meeting. The test runs itself again under a session bus of its own and
// starts its daemon there.
namespace pelko::meetings::detect {
namespace detect_pipewire_test {

using namespace std::chrono_literals;
using Kind = DetectEvent::Kind;

constexpr const char* UNDER_BUS = "PELKO_TEST_PIPEWIRE_BUS";

std::string program(const char* name) {
    const auto path = process::on_process_path(name);
    return path ? path->string() : name;
}

// The detector's events as they arrive, from its threads.
struct Events {
    std::mutex mutex;
    std::vector<DetectEvent> seen;

    void push(DetectEvent event) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(event));
    }
    bool has(Kind kind, const std::string& id) {
        std::lock_guard lock(mutex);
        for (const DetectEvent& event : seen)
            if (event.kind == kind)
                for (const DetectedApp& app : event.apps)
                    if (app.id == id) return true;
        return false;
    }
};

// A recorder on the default source that is no descendant of this process (this program's own
// descendants are never listed): started through a shell that exits at once, so that it is
// handed to the system. Answers its pid.
pid_t start_recorder(const std::filesystem::path& file) {
    const process::Result started =
        process::run({.argv = {"/bin/sh", "-c", "\"$@\" >/dev/null 2>&1 & echo $!", "sh", program("pw-cat"),
                               "--record", file.string()}},
                     10s);
    EXPECT_TRUE(started.succeeded()) << started.err;
    return static_cast<pid_t>(std::stol(started.out));
}

// Ends the recorder; true once it is gone.
bool stop_recorder(pid_t pid) {
    ::kill(pid, SIGTERM);
    return test::eventually([&] { return ::kill(pid, 0) != 0; }, 10s);
}

std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const DetectedApp& app : list_mic_using_apps()) ids.push_back(app.id);
    return ids;
}

TEST(DetectPipewire, ARecorderOnTheMicrophoneIsDetectedAndNamedAndItsEndIsSeen) {
    if (!test::pipewire_installed()) GTEST_SKIP() << test::NEEDS_PIPEWIRE;
    if (std::getenv(UNDER_BUS) == nullptr) {
        test::rerun_under_session_bus(UNDER_BUS, test::NEEDS_PIPEWIRE);
        return;
    }
    test::PrivatePipewire pipewire;
    ASSERT_FALSE(pipewire.failure()) << *pipewire.failure();
    ASSERT_TRUE(pipewire.add_microphone());

    // The detector runs until the process ends and may still call back once the test has
    // returned (the capture below stopping is one more change), so the events outlive the test.
    const auto events = std::make_shared<Events>();
    const auto started = std::chrono::steady_clock::now();
    start([events](DetectEvent event) { events->push(std::move(event)); });
    // The detector takes no change within 500 ms of its start; the recorder comes after that.
    std::this_thread::sleep_until(started + 600ms);

    const pid_t recorder = start_recorder(pipewire.dir() / "meeting.wav");
    EXPECT_TRUE(test::eventually([&] { return events->has(Kind::Started, "pw-cat"); }, 20s))
        << "no Started event for the recorder";
    EXPECT_THAT(list_mic_using_apps(), ::testing::ElementsAre(DetectedApp{"pw-cat", "pw-cat"}));
    ASSERT_TRUE(stop_recorder(recorder));
    EXPECT_TRUE(test::eventually([&] { return events->has(Kind::Stopped, "pw-cat"); }, 20s))
        << "no Stopped event for the recorder";

    // This program's own capture on the same source is never listed beside the recorder's.
    dictation::audio_manager::AudioRecordingManager dictation;
    dictation.try_start_recording(dictation::settings::VadPolicy::Disabled);
    const pid_t again = start_recorder(pipewire.dir() / "again.wav");
    EXPECT_TRUE(test::eventually([&] { return listed_ids() == std::vector<std::string>{"pw-cat"}; }, 20s))
        << ::testing::PrintToString(listed_ids());
    ASSERT_TRUE(stop_recorder(again));
    EXPECT_TRUE(test::eventually([&] { return listed_ids().empty(); }, 20s));
    dictation.stop_recording(dictation.cancel_generation());
}

}  // namespace detect_pipewire_test
}  // namespace pelko::meetings::detect
