#include "dictation/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "dictation/dictation.hpp"
#include "dictation/recording_action.hpp"
#include "dictation/recording_shortcuts.hpp"
#include "dictation/temp_dir.hpp"
#include "platform/keyboard.hpp"
#include "support/files.hpp"

namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;
using settings::DictationSettings;
using settings::DictationSettingsPatch;
using test::RecordingShortcuts;

constexpr std::string_view CAPTURE =
    " would capture that key everywhere \u2014 combine it with a modifier "
    "(\u2318/\u2303/\u2325/\u21e7); function keys may be used alone";

struct Fixture {
    test::TempDir home;
    App app;
    std::shared_ptr<RecordingShortcuts> shortcuts = std::make_shared<RecordingShortcuts>();
    std::unique_ptr<settings::Store> store;
    std::vector<nlohmann::ordered_json> events;
    std::mutex events_mutex;

    explicit Fixture(const std::string& file = "") {
        if (!file.empty()) test::write_file(dir() / "settings.json", file);
        store = std::make_unique<settings::Store>(dir());
        app.manage<keyboard::GlobalShortcuts>(shortcuts);
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(events_mutex);
            if (event == settings::SETTINGS_CHANGED) events.push_back(payload);
        });
    }
    fs::path dir() const { return home.path() / "dictation"; }
    commands::Context context() { return commands::Context{app, *store}; }
    std::size_t event_count() {
        std::lock_guard lock(events_mutex);
        return events.size();
    }
    // Makes saving fail: a file where the dictation folder is.
    void block_saves() {
        fs::remove_all(dir());
        test::write_file(dir(), "in the way");
    }
    std::string message_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
};

DictationSettingsPatch patch_of(const char* text) {
    return DictationSettingsPatch::from_json(json::parse_strict(text));
}

TEST(DictationShortcuts, TheGrammarAcceptsModifiersThenOneKeyAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::uint32_t modifiers;
        const char* key;
    };
    const Case valid[] = {
        {"alt+space", keyboard::ALT, "space"},
        {"cmd+shift+d", keyboard::SUPER | keyboard::SHIFT, "d"},
        {"CmdOrCtrl+Shift+K", keyboard::CONTROL | keyboard::SHIFT, "k"},
        {" Option + Escape ", keyboard::ALT, "Escape"},
        {"control+super+F12", keyboard::CONTROL | keyboard::SUPER, "F12"},
        {"commandorcontrol+1", keyboard::CONTROL, "1"},
        {"ctrl+pagedown", keyboard::CONTROL, "Next"},
        {"f5", 0, "F5"},
        {"Escape", 0, "Escape"},
    };
    for (const Case& c : valid) {
        SCOPED_TRACE(c.text);
        const keyboard::Shortcut shortcut = keyboard::parse(c.text);
        EXPECT_EQ(shortcut.modifiers, c.modifiers);
        EXPECT_EQ(shortcut.key, c.key);
    }
    const char* invalid[] = {"alt+", "alt", "", "a+b", "alt+space+shift", "hyper+k", "ctrl++k", "F0", "F99"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_THROW(keyboard::parse(text), Error);
    }
}

TEST(DictationShortcuts, ValidationAcceptsModifiedKeysAndFunctionKeysAlone) {
    for (const char* text : {"alt+space", "cmd+shift+d", "CmdOrCtrl+Shift+K", "F5", "f12"}) {
        SCOPED_TRACE(text);
        EXPECT_NO_THROW(validate_hotkey(text));
    }
    for (const char* text : {"a", "space", "escape", "F"}) {
        SCOPED_TRACE(text);
        Fixture fixture;
        EXPECT_EQ(fixture.message_of([&] { validate_hotkey(text); }),
                  "'" + std::string(text) + "'" + std::string(CAPTURE));
    }
    for (const char* text : {"alt+", "alt", "a+b", "alt+space+k"}) {
        SCOPED_TRACE(text);
        Fixture fixture;
        EXPECT_THAT(fixture.message_of([&] { validate_hotkey(text); }),
                    testing::StartsWith("'" + std::string(text) + "' is not a valid shortcut: "));
    }
    // A text of any length is named by its start and its length, and the reason, which quotes a
    // piece of it again, by its start, each cut between characters: the refusal stays short.
    std::string accented = std::string(63, 'q');
    for (int i = 0; i < 10'000; ++i) accented += "\u00e9";
    std::string accented_reason = std::string(63, 'q');
    for (int i = 0; i < 26; ++i) accented_reason += "\u00e9";
    const std::pair<std::string, std::string> long_cases[] = {
        {std::string(20'000, 'q'), "'" + std::string(64, 'q') +
                                       "\u2026' (20000 bytes) is not a valid shortcut: unknown key '" +
                                       std::string(115, 'q') + "\u2026"},
        {accented, "'" + std::string(63, 'q') +
                       "\u2026' (20063 bytes) is not a valid shortcut: unknown key '" + accented_reason +
                       "\u2026"},
        {"alt+space+" + std::string(20'000, 'k'), "'alt+space+" + std::string(54, 'k') +
                                                      "\u2026' (20010 bytes) is not a valid shortcut: '" +
                                                      std::string(127, 'k') + "\u2026"},
    };
    for (const auto& [text, message] : long_cases) {
        Fixture fixture;
        EXPECT_EQ(fixture.message_of([&] { validate_hotkey(text); }), message);
    }
}

TEST(DictationShortcuts, APressAndReleaseOfTheHotkeyGiveExactlyTwoInputsEvenWhenRegisteredTwice) {
    Fixture fixture;
    auto action = std::make_shared<test::RecordingAction>();
    fixture.app.manage(
        std::make_shared<DictationState>(DictationState{coordinator::DictationCoordinator(action)}));
    register_hotkey(fixture.app, "alt+space");
    register_hotkey(fixture.app, "Alt+Space");
    EXPECT_EQ(fixture.shortcuts->calls, std::vector<std::string>{"register alt+space"});

    fixture.shortcuts->fire("alt+space", keyboard::KeyState::Pressed);
    fixture.shortcuts->fire("alt+space", keyboard::KeyState::Released);
    // A quick tap: one start and no stop; a later cancel is the third thing the action sees.
    fixture.shortcuts->held_elsewhere.clear();
    register_cancel_shortcut(fixture.app);
    fixture.shortcuts->fire("Escape", keyboard::KeyState::Released);
    fixture.shortcuts->fire("Escape", keyboard::KeyState::Pressed);
    ASSERT_TRUE(test::eventually([&] { return action->seen().size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(action->seen(), (std::vector<std::string>{"start", "cancel"}));
    unregister_cancel_shortcut(fixture.app);
    EXPECT_EQ(fixture.shortcuts->registered(), std::set<std::string>{"alt+space"});
}

TEST(DictationCommands, EnableRegistersTheHotkeyOrChangesNothing) {
    Fixture fixture;
    auto context = fixture.context();
    fixture.shortcuts->held_elsewhere.insert("alt+space");
    EXPECT_EQ(fixture.message_of([&] { commands::enable(context); }),
              "Could not register 'alt+space' \u2014 it may already be in use by another app (the key is "
              "grabbed by "
              "another client)");
    EXPECT_FALSE(fixture.store->current().enabled);
    EXPECT_FALSE(fs::exists(fixture.dir() / "settings.json"));
    EXPECT_EQ(fixture.event_count(), 0u);

    fixture.shortcuts->held_elsewhere.clear();
    fixture.block_saves();
    EXPECT_THAT(fixture.message_of([&] { commands::enable(context); }),
                testing::StartsWith("Could not save dictation settings: "));
    EXPECT_TRUE(fixture.shortcuts->registered().empty());
    EXPECT_FALSE(fixture.store->current().enabled);
    EXPECT_EQ(fixture.event_count(), 0u);

    fs::remove(fixture.dir());
    commands::enable(context);
    commands::enable(context);
    EXPECT_TRUE(fixture.store->current().enabled);
    EXPECT_EQ(fixture.shortcuts->registered(), std::set<std::string>{"alt+space"});
    ASSERT_EQ(fixture.event_count(), 2u);
    EXPECT_EQ(fixture.events.back()["enabled"], true);

    commands::disable(context);
    EXPECT_FALSE(fixture.store->current().enabled);
    EXPECT_TRUE(fixture.shortcuts->registered().empty());
    EXPECT_EQ(fixture.event_count(), 3u);
}

TEST(DictationCommands, SettingTheHotkeyFollowsTheFailureTable) {
    // Enabled with ctrl+k, and another application holds alt+k.
    Fixture fixture(R"({"enabled": true, "hotkey": "ctrl+k"})");
    auto context = fixture.context();
    register_hotkey(fixture.app, "ctrl+k");
    fixture.shortcuts->calls.clear();
    fixture.shortcuts->held_elsewhere.insert("alt+k");

    // Refused: the previous hotkey is registered again exactly once, nothing is saved.
    EXPECT_EQ(
        fixture.message_of([&] { commands::set_settings(context, patch_of(R"({"hotkey": "alt+k"})")); }),
        "Could not register 'alt+k' \u2014 it may already be in use by another app (the key is grabbed by "
        "another client)");
    EXPECT_EQ(fixture.shortcuts->calls,
              (std::vector<std::string>{"unregister control+k", "register alt+k", "register control+k"}));
    EXPECT_EQ(fixture.shortcuts->registered(), std::set<std::string>{"control+k"});
    EXPECT_EQ(test::read_file(fixture.dir() / "settings.json"), R"({"enabled": true, "hotkey": "ctrl+k"})");
    EXPECT_EQ(fixture.store->current().hotkey, "ctrl+k");

    // Invalid texts change nothing.
    fixture.shortcuts->calls.clear();
    EXPECT_EQ(fixture.message_of([&] { commands::set_settings(context, patch_of(R"({"hotkey": "q"})")); }),
              "'q'" + std::string(CAPTURE));
    EXPECT_TRUE(fixture.shortcuts->calls.empty());

    // The same hotkey is not registered anew; a sounds-only patch registers nothing.
    const nlohmann::ordered_json same =
        commands::set_settings(context, patch_of(R"({"hotkey": "ctrl+k", "sounds": false})"));
    EXPECT_EQ(same["sounds"], false);
    EXPECT_TRUE(fixture.shortcuts->calls.empty());
    EXPECT_EQ(fixture.event_count(), 1u);
    EXPECT_EQ(fixture.events.back(), same);

    // A save that fails rolls the switch back.
    fixture.block_saves();
    EXPECT_THAT(
        fixture.message_of([&] { commands::set_settings(context, patch_of(R"({"hotkey": "ctrl+j"})")); }),
        testing::StartsWith("Could not save dictation settings: "));
    EXPECT_EQ(fixture.shortcuts->calls,
              (std::vector<std::string>{"unregister control+k", "register control+j", "unregister control+j",
                                        "register control+k"}));
    EXPECT_EQ(fixture.shortcuts->registered(), std::set<std::string>{"control+k"});
    EXPECT_EQ(fixture.store->current().hotkey, "ctrl+k");
    EXPECT_EQ(fixture.event_count(), 1u);
    fs::remove(fixture.dir());

    // A switch that holds.
    fixture.shortcuts->calls.clear();
    EXPECT_EQ(commands::set_settings(context, patch_of(R"({"hotkey": "ctrl+j"})"))["hotkey"], "ctrl+j");
    EXPECT_EQ(fixture.shortcuts->registered(), std::set<std::string>{"control+j"});
    EXPECT_EQ(fixture.event_count(), 2u);
}

TEST(DictationCommands, TheRemainingRowsOfTheFailureTable) {
    // A stored hotkey that does not parse: enable refuses and changes nothing.
    {
        Fixture fixture(R"({"hotkey": "alt+"})");
        auto context = fixture.context();
        EXPECT_THAT(fixture.message_of([&] { commands::enable(context); }),
                    testing::StartsWith("'alt+' is not a valid shortcut: "));
        EXPECT_FALSE(fixture.store->current().enabled);
        EXPECT_TRUE(fixture.shortcuts->calls.empty());
        EXPECT_THAT(
            fixture.message_of([&] { commands::set_settings(context, patch_of(R"({"hotkey": "ctrl+"})")); }),
            testing::StartsWith("'ctrl+' is not a valid shortcut: "));
        EXPECT_EQ(fixture.event_count(), 0u);
    }
    // Disable with a settings file that cannot be written: the hotkey stays released although the
    // settings still say enabled.
    {
        Fixture fixture(R"({"enabled": true})");
        auto context = fixture.context();
        register_hotkey(fixture.app, "alt+space");
        fixture.block_saves();
        EXPECT_THAT(fixture.message_of([&] { commands::disable(context); }),
                    testing::StartsWith("Could not save dictation settings: "));
        EXPECT_TRUE(fixture.shortcuts->registered().empty());
        EXPECT_TRUE(fixture.store->current().enabled);
        EXPECT_EQ(fixture.event_count(), 0u);
    }
    // The previous hotkey cannot be taken back either: the error is logged and none is held.
    {
        Fixture fixture(R"({"enabled": true, "hotkey": "ctrl+k"})");
        auto context = fixture.context();
        register_hotkey(fixture.app, "ctrl+k");
        fixture.shortcuts->held_elsewhere = {"alt+k", "control+k"};
        testing::internal::CaptureStdout();
        const std::string message =
            fixture.message_of([&] { commands::set_settings(context, patch_of(R"({"hotkey": "alt+k"})")); });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(message, testing::StartsWith("Could not register 'alt+k' "));
        EXPECT_THAT(out, testing::HasSubstr(
                             "Could not restore previous dictation hotkey: Could not register 'ctrl+k' "));
        EXPECT_TRUE(fixture.shortcuts->registered().empty());
        EXPECT_EQ(fixture.store->current().hotkey, "ctrl+k");
    }
}

TEST(DictationCommands, AHotkeySetWhileDisabledIsOnlyStoredUntilTheNextEnable) {
    Fixture fixture;
    auto context = fixture.context();
    commands::set_settings(context, patch_of(R"({"hotkey": "ctrl+shift+d"})"));
    EXPECT_TRUE(fixture.shortcuts->calls.empty());
    EXPECT_EQ(fixture.store->current().hotkey, "ctrl+shift+d");
    commands::enable(context);
    EXPECT_EQ(fixture.shortcuts->calls, std::vector<std::string>{"register control+shift+d"});
}

TEST(DictationCommands, EngineAndPermissionTextsAreExact) {
    Fixture fixture;
    auto context = fixture.context();
    for (const char* engine : {"Local", "CLOUD", ""}) {
        EXPECT_EQ(fixture.message_of([&] { commands::set_engine(context, engine); }),
                  "Unknown dictation engine '" + std::string(engine) + "' (expected 'local' or 'cloud')");
    }
    EXPECT_EQ(fixture.event_count(), 0u);
    commands::set_engine(context, "cloud");
    EXPECT_EQ(fixture.store->current().engine, settings::DictationEngine::Cloud);
    commands::set_engine(context, "cloud");
    EXPECT_EQ(fixture.event_count(), 2u);
    fixture.block_saves();
    EXPECT_THAT(fixture.message_of([&] { commands::set_engine(context, "local"); }),
                testing::StartsWith("Could not save dictation settings: "));
    EXPECT_EQ(fixture.store->current().engine, settings::DictationEngine::Cloud);

    EXPECT_EQ(fixture.message_of([] { commands::request_permission("Microphone"); }),
              "Unknown permission 'Microphone' (expected 'microphone' or 'accessibility')");
    EXPECT_NO_THROW(commands::request_permission("microphone"));
    EXPECT_NO_THROW(commands::request_permission("accessibility"));
    EXPECT_EQ(commands::voice_platform_support().dump(), R"({"dictation":true,"meetings":true})");
    // Cancel before start-up does nothing.
    EXPECT_NO_THROW(commands::cancel(fixture.app));
}

}  // namespace
}  // namespace pelko::dictation
