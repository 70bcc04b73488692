#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/program.hpp"

// The real program with its window, for the tests that run under a display (xvfb-run
// with a session bus): the environment a windowed run needs, a look at the X screen
// (windows by title, closing them as a window manager would, screenshots) and a
// subscriber to the program's events.
namespace pelko::test {

// The display the tests may open windows on, or nothing (the window tests skip).
std::optional<std::string> display_name();

// The tests' display, or else a private X server (Xvfb) for the object's life, so a test of the
// desktop program runs outside xvfb-run too.
class TestDisplay {
public:
    TestDisplay();
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::string name_;
};

// Makes the test browser (tests/mcp/test_browser.py, or `script`) the desktop's handler of the
// URLs of `schemes` for the programs run in `home` only.
void install_test_browser(const std::filesystem::path& home,
                          const std::filesystem::path& script = PELKO_SOURCE_DIR "/tests/mcp/test_browser.py",
                          const std::vector<std::string>& schemes = {"http", "https"});

// Program options for a run with the window: no --headless, the display and the
// session bus passed on, the web process without its sandbox and with software
// rendering (settings for tests only).
Program::Options window_options(std::map<std::string, std::optional<std::string>> extra_env = {});

// Where a test leaves files for people to look at (screenshots): PELKO_TEST_OUTPUT_DIR
// when set, else "test-output" beside the test binary, else a temporary folder.
std::filesystem::path output_dir();

// A running process that is not a zombie.
bool process_alive(pid_t pid);

// The children of `parent` named `name` (their command name), zombies included.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel

    // Pixels within `tolerance` of the colour on every channel.
    std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance = 8) const;
    // Writes a PNG; throws on failure.
    void save_png(const std::filesystem::path& path) const;
};

// The X server of the display.
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Top-level windows whose title is `title` and that are shown (mapped).
    std::vector<unsigned long> shown_windows(const std::string& title) const;
    // Asks every window of that title to close (WM_DELETE_WINDOW, as a window
    // manager's close button does); gives how many were asked.
    int request_close(const std::string& title) const;
    // The outer size of the first shown window of that title.
    std::optional<std::pair<int, int>> size_of(const std::string& title) const;
    Screenshot capture() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Subscribes to the program's events over its instance socket and keeps them. The
// constructor returns once the program has confirmed the subscription, so no event emitted
// after it is missed.
class EventListener {
public:
    explicit EventListener(const std::filesystem::path& socket_path);
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    std::vector<nlohmann::json> events() const;
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    bool subscribed_ = false;
};

}  // namespace pelko::test
