#include "platform/keyboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"
#include "support/desktop_program.hpp"
#include "support/env.hpp"
#include "support/x_tools.hpp"
#include "util/error.hpp"

namespace pelko::keyboard {
namespace keyboard_test {

using namespace std::chrono_literals;

// What the grabs delivered, as "press control+alt+k" and "release control+alt+k".
class Recorder {
public:
    Handler handler() {
        return [this](const Shortcut& shortcut, KeyState state) {
            std::lock_guard lock(mutex_);
            seen_.push_back((state == KeyState::Pressed ? "press " : "release ") + shortcut.text());
            changed_.notify_all();
        };
    }

    // Waits until `count` deliveries arrived (or the time ran out), then gives them all.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

void xdotool(const std::vector<std::string>& args) {
    auto result = test::run_x_tool("xdotool", args);
    ASSERT_TRUE(result.succeeded()) << result.err;
}

class X11Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::display_name()) GTEST_SKIP() << "the keyboard tests run under xvfb-run";
        // The desktop library is on the display first, as in the program.
        ASSERT_TRUE(shell::display_available());
        shortcuts_ = x11_shortcuts();
        ASSERT_NE(shortcuts_, nullptr);
    }

    std::shared_ptr<GlobalShortcuts> shortcuts_;
    Recorder recorder_;
};

TEST_F(X11Shortcuts, AHeldKeyIsOnePressAndOneRelease) {
    shortcuts_->on_shortcut(parse("Control+Alt+K"), recorder_.handler());
    EXPECT_TRUE(shortcuts_->is_registered(parse("ctrl+alt+k")));
    // A second shortcut pressed afterwards marks the end: the server delivers in order, so
    // whatever the hold produced has arrived before it.
    shortcuts_->on_shortcut(parse("F12"), recorder_.handler());
    // Held well past the server's auto-repeat delay, so the key repeats meanwhile.
    xdotool({"keydown", "ctrl+alt+k", "sleep", "1.5", "keyup", "k", "keyup", "ctrl+alt", "key", "F12"});
    EXPECT_EQ(recorder_.wait_for(4), (std::vector<std::string>{"press control+alt+k", "release control+alt+k",
                                                               "press f12", "release f12"}));
}

TEST_F(X11Shortcuts, TheShortcutWorksWhicheverLockKeysAreOn) {
    shortcuts_->on_shortcut(parse("control+shift+F7"), recorder_.handler());
    struct Case {
        const char* name;
        std::vector<std::string> locks;
    };
    const Case cases[] = {
        {"no lock", {}},
        {"caps lock", {"Caps_Lock"}},
        {"num lock", {"Num_Lock"}},
        {"both", {"Caps_Lock", "Num_Lock"}},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        for (const auto& lock : c.locks) xdotool({"key", lock});
        xdotool({"key", "ctrl+shift+F7"});
        expected += 2;
        auto seen = recorder_.wait_for(expected, 5s);
        EXPECT_EQ(seen.size(), expected) << c.name;
        for (const auto& lock : c.locks) xdotool({"key", lock});
    }
}

TEST_F(X11Shortcuts, AKeyHeldByAnotherClientIsRefusedUntilItIsLetGo) {
    auto other = x11_shortcuts();
    ASSERT_NE(other, nullptr);
    other->on_shortcut(parse("super+F9"), [](const Shortcut&, KeyState) {});
    try {
        shortcuts_->on_shortcut(parse("super+F9"), recorder_.handler());
        FAIL() << "the grab of another client was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "another application holds super+f9");
    }
    EXPECT_FALSE(shortcuts_->is_registered(parse("super+F9")));

    other->unregister(parse("super+F9"));
    shortcuts_->on_shortcut(parse("super+F9"), recorder_.handler());
    xdotool({"key", "super+F9"});
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{"press super+f9", "release super+f9"}));
}

TEST_F(X11Shortcuts, AReleasedShortcutDeliversNothing) {
    shortcuts_->on_shortcut(parse("alt+F8"), recorder_.handler());
    shortcuts_->unregister(parse("alt+F8"));
    EXPECT_FALSE(shortcuts_->is_registered(parse("alt+F8")));
    // Releasing what is not held is no failure.
    EXPECT_NO_THROW(shortcuts_->unregister(parse("alt+F8")));
    // A grab of another key shows when the events have been read.
    shortcuts_->on_shortcut(parse("alt+F10"), recorder_.handler());
    xdotool({"key", "alt+F8", "alt+F10"});
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{"press alt+f10", "release alt+f10"}));
}

TEST_F(X11Shortcuts, SyntheticKeysArriveAsTheKeysTheyName) {
    shortcuts_->on_shortcut(parse("control+v"), recorder_.handler());
    {
        auto keys = SyntheticKeyboard::create();
        keys->key("Control_L", KeyDirection::Press);
        keys->key("v", KeyDirection::Click);
        keys->key("Control_L", KeyDirection::Release);
        EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{"press control+v", "release control+v"}));

        try {
            keys->key("NoSuchKey", KeyDirection::Click);
            FAIL() << "an unknown key was sent";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "unknown key 'NoSuchKey'");
        }
        // Keys still down when the keyboard goes are let go.
        keys->key("Control_L", KeyDirection::Press);
        keys->key("v", KeyDirection::Press);
        EXPECT_EQ(recorder_.wait_for(3).size(), 3u);
    }
    EXPECT_EQ(recorder_.wait_for(4).back(), "release control+v");
}

TEST(X11ShortcutsWithoutDisplay, NothingIsOpened) {
    test::ScopedEnv no_display("DISPLAY", nullptr);
    EXPECT_EQ(x11_shortcuts(), nullptr);
    try {
        SyntheticKeyboard::create();
        ADD_FAILURE() << "a keyboard was made without a display";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "synthetic keys need an X11 display");
    }
}

}  // namespace keyboard_test
}  // namespace pelko::keyboard
