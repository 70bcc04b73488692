/*
 * Pins how a checklist text becomes items, how an item's hash is formed, how a checklist file is
 * first written and which reply counts as the silent token. The parsing tests go through
 * read_items, which flattens the items into strings, so a table row shows text and period
 * together. The hash test calls parse_checklist directly, since that helper leaves the hash out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project_agents/heartbeat.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"

namespace pelko::heartbeat {
namespace {

// The items of a text as "text|period" lines ("-" without a period).
std::vector<std::string> read_items(std::string_view text) {
    // Items keep their parsed order and repeats stay, so a comparison also catches a changed order
    // or a lost duplicate. A period of 0 prints as "0", which keeps it apart from no period.
    std::vector<std::string> lines;
    for (const ChecklistItem& item : parse_checklist(text))
        lines.push_back(item.text + "|" + (item.every ? std::to_string(*item.every) : "-"));
    return lines;
}

TEST(HeartbeatChecklist, ItemLinesGiveTheirTextAndPeriod) {
    using Items = std::vector<std::string>;
    struct Case {
        std::string text;
        Items items;
    };
    // Periods are in seconds: 7d is 7 * 86400 = 604800 and 12H is 12 * 3600 = 43200. A marker that
    // doesn't parse, or doesn't end the item, stays in the text and gives no period. In the
    // saturation rows, 213503982334601 days is 18446744073709526400 seconds and still fits in 64
    // bits; one more day would not.
    const Case cases[] = {
        {"", {}},
        {"# Heading\n\nSome prose.\n-\n", {}},
        {"* [ ] Call the bank [every: 7d]\n", {"Call the bank|604800"}},
        {"* [x] Call the bank [every: 7d]\n", {}},
        {"- [X] Done\n", {}},
        {"- [ ]\n", {}},
        {"- [ ]   \n", {}},
        {"- Backup check [every: 12H]", {"Backup check|43200"}},
        {"- Backup check [every:+2d]\n", {"Backup check|172800"}},
        {"- Backup check [every: 0d]\n", {"Backup check|0"}},
        {"- Backup check [every: 2w]\n", {"Backup check [every: 2w]|-"}},
        {"- Backup check [every: d]\n", {"Backup check [every: d]|-"}},
        {"- Backup check [every: -1d]\n", {"Backup check [every: -1d]|-"}},
        {"- Backup check [every: 2 days]\n", {"Backup check [every: 2 days]|-"}},
        {"- Backup check [every: +]\n", {"Backup check [every: +]|-"}},
        {"- Backup check [every: 2\u00e9]\n", {"Backup check [every: 2\u00e9]|-"}},
        {"- [every: 1d]\n", {}},
        {"- Check [every: 1d] twice [every: 2h]\n", {"Check [every: 1d] twice|7200"}},
        {"- Check [every: 2d] later\n", {"Check [every: 2d] later|-"}},
        {"  *   Indented bullet  \r\n- Second\r\n", {"Indented bullet|-", "Second|-"}},
        {"-Not a bullet\n+ Nor this\n", {}},
        {"- Same\n- Same\n", {"Same|-", "Same|-"}},
        // Continuation lines join their item with one space before the marker is read.
        {"- Review the tools\n  and skills. [every: 1d]\n", {"Review the tools and skills.|86400"}},
        {"- First\n\tsecond line\n  - Next\n", {"First second line|-", "Next|-"}},
        {"- Ticked next\n- [x] done\n  with more [every: 1d]\n", {"Ticked next|-"}},
        {"- Ends here\n\n  not joined\n", {"Ends here|-"}},
        {"Prose\n  indented prose\n", {}},
        {"- Flush\nnot indented\n", {"Flush|-"}},
        // A count beyond 64 bits is no count; the largest count times a day saturates.
        {"- Far [every: 18446744073709551616d]\n", {"Far [every: 18446744073709551616d]|-"}},
        {"- Far [every: 18446744073709551615d]\n", {"Far|18446744073709551615"}},
        {"- Far [every: 213503982334601d]\n", {"Far|18446744073709526400"}},
        {"- Far [every: 213503982334602d]\n", {"Far|18446744073709551615"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_items(c.text), c.items);
    }
}

TEST(HeartbeatChecklist, OnlyTheFirst16KiBAreRead) {
    // The bullet line takes 8 bytes and the x line the rest, so the filler ends 4 bytes before the
    // cap. "- A" fills 3 of those, which leaves room for just the first byte of the letter. The x
    // line is not indented, so it doesn't join the item before it.
    const std::string filler = "- Early\n" + std::string(CHECKLIST_CAP - 4 - 8 - 1, 'x') + "\n";
    ASSERT_EQ(filler.size(), CHECKLIST_CAP - 4);
    // "- A" then a two-byte letter across the cut: the letter is dropped whole.
    const std::string cut = filler + "- A\u00e9\n- Late\n";
    EXPECT_EQ(read_items(cut), (std::vector<std::string>{"Early|-", "A|-"}));
    // Newlines alone use up the cap here, so the bullet starts on the first byte past it and gives
    // no item.
    EXPECT_EQ(read_items(std::string(CHECKLIST_CAP, '\n') + "- Beyond\n"), std::vector<std::string>{});
}

TEST(HeartbeatChecklist, TheHashKeepsToTheWordsInAnyCaseAndSpacing) {
    const std::vector<ChecklistItem> items =
        parse_checklist("- Tidy  INBOX\n- tidy inbox \n- tidy inbox!\n- Tidy inbox [every: 1d]\n");
    // Guards the indexes below, and shows that items with equal hashes are not merged.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].hash.size(), 24u);
    EXPECT_EQ(items[0].hash, items[1].hash);
    EXPECT_NE(items[0].hash, items[2].hash);
    // A marker is not part of the item's words.
    EXPECT_EQ(items[0].hash, items[3].hash);
    EXPECT_EQ(item_hash("\u00c9T\u00c9"), item_hash("\u00e9t\u00e9"));
    // sha256("tidy inbox"), its first 24 hexadecimal digits.
    EXPECT_EQ(items[0].hash, item_hash("tidy inbox"));
}

TEST(HeartbeatChecklist, TheDefaultTextsAreSeededOnceAndDueAsTheyRead) {
    // The sizes count bytes, so the dash in the project text adds 3. A change to either text has
    // to be followed here and in the parsed items below.
    EXPECT_EQ(PERSONAL_CHECKLIST.size(), 505u);
    EXPECT_EQ(PROJECT_CHECKLIST.size(), 608u);
    EXPECT_EQ(read_items(PERSONAL_CHECKLIST),
              (std::vector<std::string>{
                  "Follow up on any commitment in this file that is due; remove it once done.|-",
                  "Review the tools and skills you have access to; note anything new you could put to "
                  "use.|86400"}));
    EXPECT_EQ(
        read_items(PROJECT_CHECKLIST),
        (std::vector<std::string>{"Review the new channel messages in the prompt. If there is an unanswered "
                                  "question or a task you can genuinely help with, act on it or offer help "
                                  "\u2014 briefly.|-",
                                  "Review the tools and skills you have access to; note anything new you "
                                  "could put to use for this project.|86400"}));

    const std::filesystem::path root = test::temp_dir("hbseed");
    // Nothing here creates a or b, so seeding has to make the missing parent folders itself. The
    // flag picks the text: false writes the personal checklist, true the project one.
    const std::filesystem::path personal = root / "a" / "b" / CHECKLIST_FILE;
    seed_checklist(personal, false);
    EXPECT_EQ(atomic_file::read_contents(personal), PERSONAL_CHECKLIST);
    const std::filesystem::path project = root / CHECKLIST_FILE;
    atomic_file::replace_contents(project, "");
    // An existing file, even an empty one, is never replaced.
    seed_checklist(project, true);
    EXPECT_EQ(atomic_file::read_contents(project), "");
    std::filesystem::remove(project);
    seed_checklist(project, true);
    EXPECT_EQ(atomic_file::read_contents(project), PROJECT_CHECKLIST);
    // A file where a folder should be fails the seeding.
    EXPECT_THROW(seed_checklist(project / CHECKLIST_FILE, true), std::exception);
}

TEST(HeartbeatChecklist, TheSilentTokenStandsAtTheStartOfTheText) {
    struct Case {
        const char* text;
        bool token;
    };
    // Letter case is ignored, and one underscore, space or hyphen may part the two words. What
    // follows the token doesn't matter, so HEARTBEAT_OKAY counts, but a leading space already
    // breaks the match.
    const Case cases[] = {
        {"HEARTBEAT_OK", true},   {"heartbeat ok", true},   {"Heartbeat-Ok", true},
        {"HEARTBEAT_OK!", true},  {"HEARTBEAT_OKAY", true}, {"HEARTBEAT_O", false},
        {"HEARTBEAT__OK", false}, {" HEARTBEAT_OK", false}, {"HEARTBEAT.OK", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(token_len_at_start(c.text), c.token);
    }
}

}  // namespace
}  // namespace pelko::heartbeat
