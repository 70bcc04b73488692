#include "dictation/paste.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard.hpp"
#include "platform/process.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/shell.hpp"
#include "support/desktop_program.hpp"
#include "support/env.hpp"
#include "support/paste_target.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/x_tools.hpp"

namespace pelko::dictation::paste {
namespace {

using namespace std::chrono_literals;

// The answers of a shell whose own window has the focus.
class OwnWindowFocused : public App::Windows {
public:
    std::optional<bool> focused(const std::string&) override { return true; }
    void print(const std::string&) override {}
    bool any_focused() override { return true; }
};

class PasteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::display_name() || !shell::display_available())
            GTEST_SKIP() << "the paste tests run under xvfb-run";
        // The paste notes the keys it holds in the data folder, which is the test's own.
        data_home_.emplace("XDG_DATA_HOME", test::temp_dir("paste-data").c_str());
        clipboard::set_current(shell::desktop_clipboard());
        target_ = std::make_unique<test::PasteTarget>();
        ASSERT_TRUE(target_->shows("ready"));
    }

    void TearDown() override {
        target_.reset();
        clipboard::set_current(nullptr);
    }

    // The paste's outcome once it has ended.
    std::optional<std::string> paste(const std::string& text) {
        bool ended = false;
        std::optional<std::string> failure;
        paste_text(app_, text, [&](std::optional<std::string> outcome) {
            failure = std::move(outcome);
            ended = true;
        });
        EXPECT_TRUE(test::pump_until([&] { return ended; }));
        return failure;
    }

    std::optional<test::ScopedEnv> data_home_;
    App app_;
    std::unique_ptr<test::PasteTarget> target_;
};

TEST_F(PasteTest, TheTextLandsInTheFrontApplicationAndTheOldTextReturns) {
    test::put_on_clipboard("UTF8_STRING", "old clipboard text");
    EXPECT_EQ(paste("dictated words"), std::nullopt);
    EXPECT_TRUE(target_->shows("dictated words"));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "old clipboard text");
    // Nothing is held any more, so nothing is left for the next start to release.
    EXPECT_FALSE(std::filesystem::exists(held_keys_file()));
}

// Dictations quicker than a paste: each paste asked for while another is under way waits for it,
// so every text lands once, in the order asked, each caller hears its own outcome, and the old
// clipboard is back at the end.
TEST_F(PasteTest, PastesAskedForAtOnceLandInTheOrderAskedAndTheOldTextReturns) {
    test::put_on_clipboard("UTF8_STRING", "old clipboard text");
    const std::vector<std::string> texts = {"one ", "two ", "three ", "four ", "five "};
    std::vector<std::string> ended;
    for (const std::string& text : texts) {
        paste_text(app_, text, [&ended, text](std::optional<std::string> failure) {
            ended.push_back(failure ? text + *failure : text);
        });
    }
    EXPECT_TRUE(test::pump_until([&] { return ended.size() == texts.size(); }));
    EXPECT_EQ(ended, texts);
    EXPECT_TRUE(target_->shows("one two three four five "));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "old clipboard text");

    // A paste that fails tells its caller and lets the next one run.
    ended.clear();
    {
        test::ScopedEnv no_display("DISPLAY", nullptr);
        paste_text(app_, "lost ", [&ended](std::optional<std::string> failure) {
            ended.push_back(failure.value_or("pasted"));
        });
    }
    paste_text(app_, "six",
               [&ended](std::optional<std::string> failure) { ended.push_back(failure.value_or("pasted")); });
    EXPECT_TRUE(test::pump_until([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended,
              (std::vector<std::string>{
                  "Failed to initialize keyboard input: synthetic keys need an X11 display", "pasted"}));
    EXPECT_TRUE(target_->shows("one two three four five six"));
}

// The note of a paste that holds Control in the X server, as a home's data folder keeps it; `keys`
// the lines after the display's name.
std::filesystem::path note_held(const std::filesystem::path& home, const std::string& keys) {
    std::filesystem::path held;
    {
        test::ScopedEnv data("XDG_DATA_HOME", (home / "d").c_str());
        held = held_keys_file();
    }
    std::filesystem::create_directories(held.parent_path());
    std::filesystem::permissions(home / "d", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::permissions(held.parent_path().parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    { std::ofstream(held) << *test::display_name() << "\n" << keys; }
    return held;
}

// A run killed between the chord's Control press and its release leaves Control held in the X
// server, and the file that names it; the next start lets go of it, so typing types again. A key
// name the keyboard does not know, before Control in the note, keeps neither Control held nor
// the note.
TEST_F(PasteTest, AKeyTheLastRunsPasteLeftHeldIsReleasedByTheNextStart) {
    for (const std::string keys : {"Control_L\nv\n", "No_Such_Key\nControl_L\nv\n"}) {
        // A fresh entry each time, so what it shows is this round's text alone.
        target_ = std::make_unique<test::PasteTarget>();
        ASSERT_TRUE(target_->shows("ready"));
        const std::filesystem::path home = test::temp_dir("paste-held");
        const std::filesystem::path held = note_held(home, keys);
        ASSERT_TRUE(test::run_x_tool("xdotool", {"keydown", "Control_L"}).succeeded());
        // Held, Control makes the next key a chord: this "v" pastes.
        const std::string pasted = "held";
        test::put_on_clipboard("UTF8_STRING", pasted);
        ASSERT_TRUE(test::run_x_tool("xdotool", {"key", "v"}).succeeded());
        ASSERT_TRUE(target_->shows(pasted));

        const std::string url = test::fresh_database_url("paste_held");
        test::Program program(
            {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"DISPLAY", test::display_name()}},
             .home = home});
        ASSERT_TRUE(program.wait_ready()) << program.err();
        EXPECT_TRUE(test::pump_until([&] { return !std::filesystem::exists(held); }, 60s)) << program.err();
        ASSERT_TRUE(test::run_x_tool("xdotool", {"type", "typed"}).succeeded());
        EXPECT_TRUE(target_->shows(pasted + "typed")) << keys << program.err();
        test::run_x_tool("xdotool", {"keyup", "Control_L"});
        EXPECT_EQ(program.terminate(), 0);
    }
}

// A damaged note may name any number of keys this keyboard does not know: the start still lets go
// of the one it knows and tells of the others once, by the first and their count, however many.
TEST_F(PasteTest, ANoteOfManyUnknownKeysIsToldOnceWithItsCount) {
    const std::filesystem::path home = test::temp_dir("paste-damaged");
    std::string keys;
    for (int i = 0; i < 200'000; ++i) keys += "No_Such_Key_" + std::to_string(i) + "\n";
    const std::filesystem::path held = note_held(home, keys + "Control_L\n");
    const std::string url = test::fresh_database_url("paste_damaged");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"DISPLAY", test::display_name()}},
         .home = home});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    EXPECT_TRUE(test::pump_until([&] { return !std::filesystem::exists(held); }, 60s)) << program.err();
    const std::filesystem::path log = home / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
    const auto logged = [&] {
        std::ifstream file(log);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(test::pump_until(
        [&] { return logged().find("Released the keys the last paste left held") != std::string::npos; },
        60s))
        << logged().substr(0, 2000);
    const std::string text = logged();
    std::size_t told = 0;
    for (std::size_t at = text.find("could not release"); at != std::string::npos;
         at = text.find("could not release", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << text.substr(0, 2000);
    EXPECT_NE(text.find("could not release 200000 keys the last paste left held, the first: "),
              std::string::npos)
        << text.substr(0, 2000);
    EXPECT_NE(text.find("No_Such_Key_0"), std::string::npos);
    EXPECT_EQ(text.find("No_Such_Key_1"), std::string::npos);
    EXPECT_EQ(program.terminate(), 0);
}

// A run asked to quit while its paste holds Control lets go of it on the way out, as a start
// would: the next key typed is a plain key, and no note is left behind.
TEST_F(PasteTest, AQuitWhileAPasteHoldsControlReleasesItOnTheWayOut) {
    const std::filesystem::path home = test::temp_dir("paste-quit");
    const std::string url = test::fresh_database_url("paste_quit");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"DISPLAY", test::display_name()}},
         .home = home});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // The program's paste between its press and its release: the note it writes, Control down.
    const std::filesystem::path held = note_held(home, "Control_L\nv\n");
    ASSERT_TRUE(test::run_x_tool("xdotool", {"keydown", "Control_L"}).succeeded());
    test::put_on_clipboard("UTF8_STRING", "quit");
    ASSERT_TRUE(test::run_x_tool("xdotool", {"key", "v"}).succeeded());
    ASSERT_TRUE(target_->shows("quit"));

    EXPECT_EQ(program.terminate(), 0) << program.err();
    EXPECT_FALSE(std::filesystem::exists(held));
    ASSERT_TRUE(test::run_x_tool("xdotool", {"type", "typed"}).succeeded());
    EXPECT_TRUE(target_->shows("quittyped")) << program.err();
    test::run_x_tool("xdotool", {"keyup", "Control_L"});
}

TEST_F(PasteTest, AModifierStillHeldFromTheHotkeyDoesNotMixIntoTheChord) {
    ASSERT_TRUE(test::run_x_tool("xdotool", {"keydown", "alt"}).succeeded());
    EXPECT_EQ(paste("while holding alt"), std::nullopt);
    EXPECT_TRUE(target_->shows("while holding alt"));
    test::run_x_tool("xdotool", {"keyup", "alt"});
}

TEST_F(PasteTest, AnImageOnTheClipboardStaysAnImage) {
    const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02", 24);
    test::put_on_clipboard("image/png", image);
    EXPECT_EQ(paste("a caption"), std::nullopt);
    EXPECT_TRUE(target_->shows("a caption"));
    EXPECT_NE(test::read_clipboard("TARGETS").find("image/png"), std::string::npos);
    EXPECT_EQ(test::read_clipboard("image/png"), image);
}

TEST_F(PasteTest, PastedIntoThisApplicationTheTranscriptionStays) {
    app_.set_windows(std::make_unique<OwnWindowFocused>());
    test::put_on_clipboard("UTF8_STRING", "old clipboard text");
    EXPECT_EQ(paste("kept words"), std::nullopt);
    EXPECT_TRUE(target_->shows("kept words"));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "kept words");
}

TEST_F(PasteTest, AFailedStepIsNamedAndTheClipboardKeepsItsText) {
    test::put_on_clipboard("UTF8_STRING", "old clipboard text");

    std::optional<std::string> without_display;
    {
        test::ScopedEnv no_display("DISPLAY", nullptr);
        without_display = paste("lost words");
    }
    EXPECT_EQ(without_display, "Failed to initialize keyboard input: synthetic keys need an X11 display");

    clipboard::set_current(nullptr);
    EXPECT_EQ(paste("lost words"), "Failed to write to clipboard: there is no clipboard without a desktop");

    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "old clipboard text");
}

}  // namespace
}  // namespace pelko::dictation::paste
