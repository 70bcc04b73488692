/*
 * Tests the path a focus snapshot takes from JSON to the text block given to agents, and the store
 * and command that hold it between. The first two tests parse a snapshot and check what it renders
 * or writes back. The store test checks that a later snapshot replaces an earlier one per window
 * label, and that only the one under "main" is read. The last test runs the registered command
 * handler against an App that shares its store with the test, so each call's effect is read
 * directly from that store.
 */
#include "wiki/focus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/ipc.hpp"
#include "wiki/commands.hpp"

namespace pelko::focus {
namespace {

// Goes through from_json as well, so a case fails if either the parsing or the rendering of a key
// is off.
std::optional<std::string> block_of(const char* snapshot) {
    return FocusSnapshot::from_json(nlohmann::json::parse(snapshot)).to_context_block();
}

// Ends in a newline, so a case lists just the lines after it. The last line of a block has no
// newline of its own.
constexpr const char* HEADER = "[Tavlin context] What the user currently has on screen:\n";

TEST(FocusSnapshot, TheContextBlockTellsOnlyWhatBelongsToTheSection) {
    // Longer than the 500 characters a selection may keep, so its case expects exactly 500 and no
    // mark for the cut.
    const std::string long_selection(600, 's');
    struct Case {
        std::string snapshot;
        std::optional<std::string> lines;
    };
    // Most cases carry keys that must not show up. The channel is left out in wiki, email and
    // calendar but shown in home and settings; the breadcrumb is left out in home and email. An
    // empty title drops the quotes, a doc title without a path drops the whole doc line, and a
    // selection of blanks counts as none, while one with text keeps its outer spaces.
    const Case cases[] = {
        {R"({"section":"wiki","docRelPath":"notes/a.md","docTitle":"A","docMode":"edit","channelId":"c1"})",
         "- section: wiki\n- doc: notes/a.md (\"A\", mode: edit)"},
        {R"({"section":"wiki","docRelPath":"notes/a.md","docMode":"read"})",
         "- section: wiki\n- doc: notes/a.md (mode: read)"},
        {R"({"section":"wiki","docRelPath":"notes/a.md","docTitle":""})",
         "- section: wiki\n- doc: notes/a.md"},
        {R"({"section":"wiki","docTitle":"No path"})", "- section: wiki"},
        {R"({"section":"email","docRelPath":"notes/a.md","emailThreadId":"t9","breadcrumb":"Inbox"})",
         "- section: email\n- email thread: t9"},
        {R"({"section":"calendar","calendarEventId":"e1","breadcrumb":"May","channelId":"c1"})",
         "- section: calendar\n- calendar event: e1\n- breadcrumb: May"},
        {R"({"section":"home","channelId":"c1","breadcrumb":"Home","selection":"  hi "})",
         "- section: home\n- channel: c1\n- selection: \"  hi \""},
        {R"({"section":"settings","collectionRelPath":"people","channelId":"c1","emailThreadId":"t",
             "calendarEventId":"e","breadcrumb":"B"})",
         "- section: settings\n- collection: people\n- channel: c1\n- email thread: t\n- calendar event: e\n"
         "- breadcrumb: B"},
        {R"({"section":"wiki","collectionRelPath":"people","breadcrumb":"Notes / People","emailThreadId":"t",
             "calendarEventId":"e","selection":"x"})",
         "- section: wiki\n- collection: people\n- breadcrumb: Notes / People\n- selection: \"x\""},
        {R"({"section":"email","emailThreadId":"t9","channelId":"c1","calendarEventId":"e","selection":"y"})",
         "- section: email\n- email thread: t9\n- selection: \"y\""},
        {R"({"section":"wiki","selection":" \n "})", "- section: wiki"},
        {R"({"section":"wiki","selection":")" + long_selection + R"("})",
         "- section: wiki\n- selection: \"" + std::string(500, 's') + "\""},
        {R"({"section":"","docRelPath":"","selection":null,"unknown":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshot);
        std::optional<std::string> block = block_of(c.snapshot.c_str());
        // No usable section means no block at all, not a header with nothing below it.
        if (c.lines) {
            EXPECT_EQ(block, HEADER + *c.lines);
        } else {
            EXPECT_EQ(block, std::nullopt);
        }
    }
    // The cut counts characters, not bytes.
    std::string accents;
    // In UTF-8 this letter takes two bytes, so 501 of them are 1002 bytes. A cut at 500 bytes
    // would leave 250 letters, and a cut at an odd byte would split one.
    for (int i = 0; i < 501; ++i) accents += "é";
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "é";
    FocusSnapshot snapshot;
    snapshot.section = "wiki";
    snapshot.selection = accents;
    EXPECT_EQ(snapshot.to_context_block(),
              std::string(HEADER) + "- section: wiki\n- selection: \"" + expected + "\"");
}

TEST(FocusSnapshot, ReadsWithOnlyASectionAndWritesEveryKey) {
    // Needed beside the try block below, which would pass without a check if nothing were thrown.
    EXPECT_THROW(FocusSnapshot::from_json(nlohmann::json::parse(R"({"docRelPath":"a.md"})")), std::exception);
    try {
        FocusSnapshot::from_json(nlohmann::json::parse(R"({"docRelPath":"a.md"})"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "missing field `section`");
    }
    // The text is compared whole, so key order counts too: section comes first, where a plain
    // nlohmann::json object would sort its keys by name. Absent fields are written as null rather
    // than left out.
    EXPECT_EQ(
        FocusSnapshot::from_json(nlohmann::json::parse(R"({"section":"home"})")).to_json().dump(),
        R"({"section":"home","docRelPath":null,"docTitle":null,"docMode":null,"collectionRelPath":null,)"
        R"("channelId":null,"emailThreadId":null,"calendarEventId":null,"breadcrumb":null,"selection":null})");
}

TEST(FocusStore, EachWindowKeepsItsLatestSnapshotAndOnlyTheMainOneIsRead) {
    FocusStore store;
    EXPECT_FALSE(store.main());
    FocusSnapshot first;
    first.section = "wiki";
    FocusSnapshot second;
    second.section = "email";
    FocusSnapshot other;
    other.section = "calendar";
    store.set("main", first);
    store.set("main", second);
    // Set last on purpose: a store with a single slot would now answer "calendar" for main.
    store.set("float", other);
    ASSERT_TRUE(store.main());
    EXPECT_EQ(store.main()->section, "email");
}

// The command as the dispatcher runs it: a window's call lands under its label, a socket call
// under "main", and a snapshot that does not read leaves the store as it was.
TEST(FocusCommand, StoresTheSnapshotUnderTheCallingWindow) {
    App app;
    // Held by the test as well as by the app, so what the handler stores can be seen without
    // another command.
    auto store = std::make_shared<FocusStore>();
    app.manage(store);
    ipc::Registry registry;
    wiki::register_commands(registry);
    const ipc::Registry::Entry* entry = registry.find("ui_set_focus");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mode, ipc::Mode::Main);
    // The callback writes into a local, so the handler has to answer before run_handler returns.
    auto call = [&](nlohmann::json snapshot, std::optional<std::string> window) {
        ipc::Answer answer;
        ipc::Invocation invocation{"ui_set_focus", nlohmann::json{{"snapshot", std::move(snapshot)}},
                                   [&answer](ipc::Answer a) { answer = std::move(a); }, std::move(window)};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    };

    ipc::Answer stored = call({{"section", "wiki"}, {"docRelPath", "a.md"}}, "float");
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    EXPECT_TRUE(stored.value.is_null());
    EXPECT_FALSE(store->main()) << "another window's view never reaches agents";

    ASSERT_TRUE(call({{"section", "home"}, {"channelId", "c1"}}, std::nullopt).ok);
    ASSERT_TRUE(store->main());
    EXPECT_EQ(store->main()->channel_id, "c1");

    const ipc::Answer refused = call({{"docRelPath", "b.md"}}, std::nullopt);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.dump().find("section"), std::string::npos) << refused.value.dump();
    ASSERT_TRUE(store->main());
    EXPECT_EQ(store->main()->section, "home");

    // The label "main" reaches the same slot as a call without a window. The snapshot replaces the
    // old one whole: channel c1 from the earlier home snapshot must be gone, not merged in.
    ASSERT_TRUE(call({{"section", "calendar"}}, "main").ok);
    EXPECT_EQ(store->main()->section, "calendar");
    EXPECT_EQ(store->main()->channel_id, std::nullopt);
}

}  // namespace
}  // namespace pelko::focus
