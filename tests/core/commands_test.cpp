/*
 * Commands are sent through a dispatcher holding the full registry, and the tests check their
 * answers and what they do to notifications. The call helper turns the reply callback into a plain
 * return value. Notification tests replace the notifier, and where needed the windows, with small
 * local classes that count or throw. The do-not-disturb flag is shared by the whole process, so a
 * test that counts notifications first puts it in a known state.
 */
#include "core/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/lib.hpp"
#include "build_config.hpp"
#include "core/notify.hpp"
#include "support/env.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::ScopedEnv;

// Blocks on a promise that the reply callback fulfils, so it works whichever thread answers. There
// is no time limit: a command that never answers hangs the test, and a second answer would make
// set_value throw. Leaving out window makes the call come from no window.
ipc::Answer call(ipc::Dispatcher& dispatcher, std::string command, Json args,
                 std::optional<std::string> window = std::nullopt) {
    std::promise<ipc::Answer> answered;
    auto answer = answered.get_future();
    dispatcher.dispatch_or_reject(
        {std::move(command), std::move(args), [&](ipc::Answer a) { answered.set_value(std::move(a)); }, window});
    return answer.get();
}

class CoreCommandsTest : public ::testing::Test {
protected:
    // Declared before dispatcher_, which is constructed with it and has to be destroyed first.
    App app_;
    ipc::Dispatcher dispatcher_{app_, lib::build_registry()};
};

TEST_F(CoreCommandsTest, SmallCommandsAnswer) {
    auto greeting = call(dispatcher_, "greet", {{"name", "Ada"}});
    ASSERT_TRUE(greeting.ok);
    // rfind with position 0 matches only at the start, so the text after the greeting is left
    // open.
    EXPECT_EQ(greeting.value.get<std::string>().rfind("Hello, Ada!", 0), 0u);
    EXPECT_EQ(call(dispatcher_, "greet", {{"name", ""}}).value.get<std::string>().rfind("Hello, !", 0), 0u);
    // Asked twice to show that asking does not change the answer.
    EXPECT_EQ(call(dispatcher_, "mica_applied", Json::object()).value, false);
    EXPECT_EQ(call(dispatcher_, "mica_applied", Json::object()).value, false);
}

TEST_F(CoreCommandsTest, CloudBaseUrlIsTheOneTheClientUses) {
    {
        ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
        // The blanks around the value are dropped but the trailing slash stays.
        ScopedEnv url("CLOUD_URL", "  http://127.0.0.1:8080/ ");
        EXPECT_EQ(call(dispatcher_, "cloud_base_url", Json::object()).value, "http://127.0.0.1:8080/");
    }
    {
        ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        ScopedEnv url("CLOUD_URL", "http://127.0.0.1:8080");
        EXPECT_EQ(call(dispatcher_, "cloud_base_url", Json::object()).value, build::BUILTIN_CLOUD_URL);
    }
}

TEST_F(CoreCommandsTest, DoNotDisturbSilencesNotificationsUntilTurnedOff) {
    // The app takes ownership of the notifier, so the count lives in the test and is reached by
    // reference.
    class Recorder : public notify::Notifier {
    public:
        explicit Recorder(int& shown) : shown_(shown) {}
        void show(const std::string&, const std::string&) override { ++shown_; }
        int& shown_;
    };
    int shown = 0;
    app_.set_notifier(std::make_unique<Recorder>(shown));

    ASSERT_EQ(call(dispatcher_, "set_do_not_disturb", {{"enabled", true}}).value, nullptr);
    notify::notify(app_, "t", "b");
    notify::notify_if_unfocused(app_, "t", "b");
    EXPECT_EQ(shown, 0);

    // A rejected call leaves the flag as it was.
    EXPECT_FALSE(call(dispatcher_, "set_do_not_disturb", {{"enabled", "false"}}).ok);
    notify::notify(app_, "t", "b");
    EXPECT_EQ(shown, 0);

    ASSERT_EQ(call(dispatcher_, "set_do_not_disturb", {{"enabled", false}}).value, nullptr);
    notify::notify(app_, "t", "b");
    // Without a main window, notify_if_unfocused notifies.
    notify::notify_if_unfocused(app_, "t", "b");
    // Only the two calls made after switching off count; the three made while the flag was on
    // added nothing.
    EXPECT_EQ(shown, 2);
}

TEST_F(CoreCommandsTest, NotifyIfUnfocusedFollowsTheMainWindow) {
    class Recorder : public notify::Notifier {
    public:
        explicit Recorder(int& shown) : shown_(shown) {}
        void show(const std::string&, const std::string&) override { ++shown_; }
        int& shown_;
    };
    // The test steers the window through focus_: true is focused, false is not, and empty makes
    // the query throw. A label other than "main" gets nullopt.
    class OneWindow : public App::Windows {
    public:
        explicit OneWindow(std::optional<bool>& focus) : focus_(focus) {}
        std::optional<bool> focused(const std::string& label) override {
            if (label != "main") return std::nullopt;
            if (!focus_) throw std::runtime_error("focus query failed");
            return focus_;
        }
        void print(const std::string&) override {}
        std::optional<bool>& focus_;
    };
    // Another test in the same process may have left the flag set, which would keep the count at
    // 0.
    notify::DND = false;
    int shown = 0;
    std::optional<bool> focus = true;
    app_.set_notifier(std::make_unique<Recorder>(shown));
    app_.set_windows(std::make_unique<OneWindow>(focus));

    notify::notify_if_unfocused(app_, "t", "b");
    EXPECT_EQ(shown, 0);
    focus = false;
    notify::notify_if_unfocused(app_, "t", "b");
    EXPECT_EQ(shown, 1);
    focus.reset();  // the question fails: treated as not focused
    notify::notify_if_unfocused(app_, "t", "b");
    EXPECT_EQ(shown, 2);
}

// An exception from the notifier must not leave notify; it becomes one line on stderr with the
// title and the error text.
TEST_F(CoreCommandsTest, FailingNotifierWritesOneLine) {
    class Failing : public notify::Notifier {
    public:
        void show(const std::string&, const std::string&) override { throw Error("service down"); }
    };
    notify::DND = false;
    app_.set_notifier(std::make_unique<Failing>());
    testing::internal::CaptureStderr();
    notify::notify(app_, "Title", "b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[notify] failed to show 'Title': service down\n");
}

TEST_F(CoreCommandsTest, PrintPageNeedsAWebViewWindow) {
    // No window is passed, so the command answers with an error.
    auto answer = call(dispatcher_, "print_page", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "this command can only be called from a webview window");
}

TEST(Registry, EveryRegisteredCommandIsInTheVocabularyWithItsMode) {
    auto registry = lib::build_registry();
    auto entries = registry->entries();
    // With no entries the loop would check nothing and the test would pass.
    ASSERT_FALSE(entries.empty());
    for (const auto* entry : entries) {
        SCOPED_TRACE(entry->name);
        const auto* known = ipc::find_in_vocabulary(entry->name);
        // Stops here on an unknown name, before known is dereferenced.
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->mode, entry->mode);
    }
}

// The comparison holds only if no earlier test in the same process has set a handle.
TEST(NotifyApp, TheFirstHandleStays) {
    App first, second;
    notify::set_app(&first);
    notify::set_app(&second);
    EXPECT_EQ(notify::app(), &first);
}

}  // namespace
}  // namespace pelko
