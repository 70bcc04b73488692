/*
 * Checks the command table returned by vocabulary() against hand-kept expectations: totals, counts
 * per subsystem, ordering, main-thread modes and name spelling. Most tests walk the whole table,
 * while the others go through find_in_vocabulary() and so exercise lookup as well. The
 * expectations overlap, so adding, removing or moving a command, or changing its mode, usually
 * means updating several of them together.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/ipc.hpp"

namespace pelko::ipc {
namespace {

// Serves both as an expected row and as the running tally built from the table, so the two compare
// field by field. main_thread is a subset of commands, not an addition to it.
struct SubsystemCount {
    int subsystem;
    std::size_t commands;
    std::size_t main_thread;
};

// The documented size of each subsystem's share of the surface.
constexpr SubsystemCount SUBSYSTEM_COUNTS[] = {
    {1, 6, 6},   {2, 9, 3},   {3, 6, 1},   {4, 7, 0},   {5, 6, 0},   {6, 25, 0},  {7, 9, 2},
    {8, 2, 0},   {11, 17, 0}, {12, 54, 1}, {13, 30, 0}, {14, 11, 0}, {15, 5, 1},  {16, 27, 0},
    {17, 38, 0}, {18, 31, 0}, {20, 38, 2}, {21, 1, 0},  {22, 11, 0}, {23, 18, 0}, {24, 6, 0},
    {26, 23, 0}, {28, 9, 0},  {30, 21, 0}, {31, 19, 2}, {32, 20, 9}, {33, 12, 8},
};

// Holds 35 distinct names, matching the main-thread total expected below. The lookup test only
// proves that these run on the main thread; that total is what rules out an unlisted one.
constexpr std::string_view MAIN_THREAD_COMMANDS[] = {
    "greet",
    "mica_applied",
    "set_do_not_disturb",
    "cloud_base_url",
    "print_page",
    "export_diagnostics",
    "session_expired",
    "current_session",
    "logout",
    "cloud_degraded",
    "system_git_available",
    "system_node_available",
    "ui_set_focus",
    "sync_now",
    "presence_list",
    "circle_active",
    "voice_platform_support",
    "dictation_relaunch",
    "circle_set_capturing",
    "meetings_autostop_keep",
    "meetings_notify_hold",
    "meetings_notify_dismiss",
    "meetings_ignore_app",
    "meetings_disable",
    "meetings_enable",
    "meetings_set_settings",
    "meetings_get_settings",
    "circle_hud_show",
    "circle_hud_hide",
    "circle_transcript_start",
    "circle_transcript_stop",
    "circle_push_pcm",
    "circle_note_create",
    "meetings_retry_enhance",
    "meetings_retry_transcription",
};

TEST(IpcVocabulary, HoldsTheDocumentedNumberOfCommands) {
    std::size_t main_thread = 0;
    for (const auto& entry : vocabulary()) main_thread += entry.mode == Mode::Main ? 1 : 0;
    // Equals the sum of the commands column in SUBSYSTEM_COUNTS, as 35 equals the sum of its
    // main_thread column; change them together.
    EXPECT_EQ(vocabulary().size(), 461u);
    EXPECT_EQ(main_thread, 35u);
}

TEST(IpcVocabulary, EachSubsystemOwnsItsDocumentedShare) {
    std::map<int, SubsystemCount> found;
    for (const auto& entry : vocabulary()) {
        // try_emplace inserts a zeroed tally on a subsystem's first command and returns the
        // existing one afterwards, so counts accumulate.
        auto& count = found.try_emplace(entry.subsystem, SubsystemCount{entry.subsystem, 0, 0}).first->second;
        ++count.commands;
        if (entry.mode == Mode::Main) ++count.main_thread;
    }
    // With equal sizes and every expected subsystem found below, the table cannot hold an unlisted
    // subsystem.
    ASSERT_EQ(found.size(), std::size(SUBSYSTEM_COUNTS));
    for (const auto& expected : SUBSYSTEM_COUNTS) {
        // Must precede the lookups: operator[] would insert an empty tally for an absent
        // subsystem.
        ASSERT_TRUE(found.contains(expected.subsystem)) << "subsystem " << expected.subsystem;
        EXPECT_EQ(found[expected.subsystem].commands, expected.commands)
            << "subsystem " << expected.subsystem;
        EXPECT_EQ(found[expected.subsystem].main_thread, expected.main_thread)
            << "subsystem " << expected.subsystem;
    }
}

// The handler list keeps each subsystem's commands together, subsystems in ascending order.
TEST(IpcVocabulary, SubsystemsFollowOneAnother) {
    int previous = 0;
    for (const auto& entry : vocabulary()) {
        // Equal neighbours pass, and gaps in the numbering are fine; 1, 2, 1 fails at the third
        // entry.
        EXPECT_GE(entry.subsystem, previous) << entry.name;
        previous = entry.subsystem;
    }
}

TEST(IpcVocabulary, EveryDocumentedMainThreadCommandRunsOnTheMainThread) {
    for (std::string_view name : MAIN_THREAD_COMMANDS) {
        const VocabularyEntry* entry = find_in_vocabulary(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, Mode::Main) << name;
    }
}

TEST(IpcVocabulary, NamesAreUniqueSnakeCaseAscii) {
    std::set<std::string_view> seen;
    for (const auto& entry : vocabulary()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << "twice: " << entry.name;
        // Stops the test here because front() and back() are undefined on an empty view.
        ASSERT_FALSE(entry.name.empty());
        EXPECT_TRUE(entry.name.front() >= 'a' && entry.name.front() <= 'z') << entry.name;
        EXPECT_NE(entry.name.back(), '_') << entry.name;
        EXPECT_EQ(entry.name.find("__"), std::string_view::npos) << entry.name;
        for (char c : entry.name) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
        }
    }
}

TEST(IpcVocabulary, LookupIsExactAndCaseSensitive) {
    const VocabularyEntry* greet = find_in_vocabulary("greet");
    ASSERT_NE(greet, nullptr);
    EXPECT_EQ(greet->name, "greet");
    EXPECT_EQ(greet->mode, Mode::Main);
    EXPECT_EQ(greet->subsystem, 1);

    // The only command of subsystem 21, whose expected row has no main-thread commands.
    const VocabularyEntry* turn = find_in_vocabulary("project_channel_agent_turn");
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(turn->mode, Mode::Async);
    EXPECT_EQ(turn->subsystem, 21);
    ASSERT_NE(find_in_vocabulary("onboarding_status"), nullptr);
    EXPECT_EQ(find_in_vocabulary("onboarding_status")->subsystem, 18);

    // Near misses of a real name: different case, a trailing space and a bare prefix must each
    // yield null.
    EXPECT_EQ(find_in_vocabulary("Greet"), nullptr);
    EXPECT_EQ(find_in_vocabulary("greet "), nullptr);
    EXPECT_EQ(find_in_vocabulary("gree"), nullptr);
    EXPECT_EQ(find_in_vocabulary(""), nullptr);
    EXPECT_EQ(find_in_vocabulary("no_such_command"), nullptr);
}

}  // namespace
}  // namespace pelko::ipc
