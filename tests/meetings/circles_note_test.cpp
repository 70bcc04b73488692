// The circle's note: the room's lines read back from the channel, the transcript grouped by
// speaker, the note written into the storage project and the agent asked to write it out.

#include "meetings/circles_note.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "meetings/circle_world.hpp"
#include "support/fake_driver.hpp"
#include "support/files.hpp"
#include "util/log.hpp"
#include "util/zoned.hpp"

namespace pelko::circles_note {
namespace {

using Json = nlohmann::json;
using test::circle_uuid;
using test::FakeResponse;

// The same id as CircleWorld::root, so a message built with the default reply belongs to the
// fixture's room.
const std::string ROOT = circle_uuid(1);

Json message(int n, const std::string& author, const std::string& content, const Json& metadata,
             const std::optional<std::string>& reply_to = ROOT,
             const std::string& created = "2026-01-05T14:00:00Z") {
    // One number yields all the ids: message 1 is uuid 101 with client id 301, ranges that stay
    // clear of the room's 1 and the channel's 900.
    Json m = {{"id", circle_uuid(100 + n)},
              {"channelId", circle_uuid(900)},
              {"channelSeq", n},
              {"authorId", author},
              {"content", content},
              {"clientMsgId", circle_uuid(300 + n)},
              {"createdAt", created},
              {"metadata", metadata}};
    // Without a reply target the key is left out altogether, which is how a message that is no
    // reply looks here.
    if (reply_to) m["replyTo"] = *reply_to;
    return m;
}

Json spoken(const std::string& at) { return {{"transcript", true}, {"spokeAt", at}}; }

std::vector<cloud_channels::CloudMessage> records(const Json& messages) {
    std::vector<cloud_channels::CloudMessage> out;
    // Goes through from_json, so a field of the wrong type meets the real parsing before it
    // reaches transcript_lines.
    for (const Json& m : messages) out.push_back(cloud_channels::CloudMessage::from_json(m));
    return out;
}

// The machine's zone for the scope: three hours behind UTC, so every time shown is converted.
struct LocalZone {
    // The zone is set for the whole process, so the destructor has to clear it again or later
    // tests would show their times three hours off. 14:03 UTC reads as 11:03 here.
    LocalZone() { zoned::set_local_zone("America/Sao_Paulo"); }
    ~LocalZone() { zoned::set_local_zone(std::nullopt); }
};

TEST(CircleNoteLines, OnlyTheRoomsRepliesFlaggedWithTheBooleanTrueCount) {
    const Json messages = Json::array({
        message(1, "user_a", "kept", spoken("2026-01-05T14:03:00.000Z")),
        message(2, "user_a", "flag false", {{"transcript", false}}),
        message(3, "user_a", "flag as text", {{"transcript", "true"}}),
        message(4, "user_a", "other room", spoken("2026-01-05T14:03:01.000Z"), circle_uuid(2)),
        message(5, "user_a", "not a reply", spoken("2026-01-05T14:03:01.000Z"), std::nullopt),
        message(6, "user_b", "numeric time", {{"transcript", true}, {"spokeAt", 12}}, ROOT,
                "2026-01-05T14:09:00Z"),
        message(7, "user_b", "no metadata", nullptr),
    });
    const std::vector<TranscriptLine> lines = transcript_lines(records(messages), ROOT);
    // Messages 1 and 6 are left. 2 and 3 fail on the flag, since the text "true" is not the
    // boolean; 4 answers another root, 5 answers none, and 7 has null for its metadata.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text, "kept");
    EXPECT_EQ(lines[0].spoke_at, "2026-01-05T14:03:00.000Z");
    EXPECT_EQ(lines[1].text, "numeric time");
    // A spokeAt of 12 is not text, so the line stays and takes createdAt as it was written,
    // without milliseconds.
    EXPECT_EQ(lines[1].spoke_at, "2026-01-05T14:09:00Z");
}

TEST(CircleNoteLines, SpeakersAreGroupedInTimeOrderUnderTheirNamesAndLocalTimes) {
    const LocalZone zone;
    // Given out of time order on purpose: Bruno's 14:04 stands before Ana's 14:03. The unreadable
    // time "zzz-late" compares after any digit as text and is expected at the end.
    const std::vector<TranscriptLine> lines = {
        {"user_b", "B speaks", "2026-01-05T14:04:00.000Z"},
        {"user_a", "A first", "2026-01-05T14:03:00.000Z"},
        {"user_a", "A again", "2026-01-05T14:03:30.000Z"},
        {"user_a", "[@Atlas](agent:a1) can you check", "2026-01-05T14:05:00.000Z"},
        {"user_gone", "who was that", "2026-01-05T14:06:00.000Z"},
        {"user_c", "nameless", "2026-01-05T14:07:00.000Z"},
        {"user_b", "bad time", "zzz-late"},
    };
    // user_c has a member entry without a name and user_gone has no entry; both end up under their
    // raw ids, and the address of user_c is not used in place of a name.
    const std::vector<cloud_channels::ChannelMember> members = {{"user_a", "Ana", std::nullopt},
                                                                {"user_b", "Bruno", std::nullopt},
                                                                {"user_c", std::nullopt, "c@x.org"}};
    // Ana's lines of 14:03:00 and 14:03:30 share one heading with the time of the first. Her line
    // of 14:05 opens a new heading because Bruno spoke in between. An unreadable time leaves the
    // heading with nothing after the dot, and the line itself is kept.
    EXPECT_EQ(render_transcript(lines, members),
              "**Ana** · 11:03\nA first\nA again\n"
              "\n**Bruno** · 11:04\nB speaks\n"
              "\n**Ana** · 11:05\n@Atlas can you check\n"
              "\n**user_gone** · 11:06\nwho was that\n"
              "\n**user_c** · 11:07\nnameless\n"
              "\n**Bruno** · \nbad time\n");
    // The vector begins with the line of 14:04, yet the title says 11:03: it goes by the earliest
    // line and not by the first element.
    EXPECT_EQ(note_title(lines), "Circle · 2026-01-05 11:03");
    // The title of a room whose first line has no readable time is taken from the clock.
    const std::string now_title = note_title({{"user_a", "x", "2026"}});
    EXPECT_TRUE(now_title.starts_with("Circle · 20")) << now_title;
    // The clock's value is unknown to the test, so only the century and the length are compared,
    // which still proves that date and time are both there.
    EXPECT_EQ(now_title.size(), std::string("Circle · 2026-01-05 11:03").size());
}

TEST(CircleNoteLines, LinksBecomeTheirLabelsAndLoneBracketsStay) {
    struct Case {
        std::string text;
        std::string plain;
    };
    // A link needs the whole shape of label, "](" and closing parenthesis. "[no close](paren"
    // lacks the last one and stays untouched, and the accented case shows that characters of
    // several bytes come through whole.
    const std::vector<Case> cases = {
        {"[@Atlas](agent:a1) can you check", "@Atlas can you check"},
        {"see [the doc](https://x.org/a) and [@Bo](agent:b)", "see the doc and @Bo"},
        {"a [lone bracket", "a [lone bracket"},
        {"[no close](paren", "[no close](paren"},
        // Brackets are not matched: the label runs to the first "](".
        {"[a [b](c)", "a [b"},
        {"ç [ü](x) é", "ç ü é"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_mention_links(c.text), c.plain) << c.text;
    // The prompt's trailing blank lines and spaces are trimmed before the rule is added, so the
    // gap above the rule does not depend on how the prompt ends.
    EXPECT_EQ(agent_message("Write the notes.\n\n  ", "Meetings/circle.md"),
              "Write the notes.\n\n---\n\nMeeting note document to enhance (path relative to your working "
              "directory): `Meetings/circle.md`");
}

std::string read(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text. The log check in the last test relies on
    // that, as it polls a file that may not be there yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Made before the room, which hands the engine to its agent runtime.
struct EngineHolder {
    // The fake's only scripted step waits for a command, so the session stays up until the notes
    // turn has been handed to it.
    std::shared_ptr<test::FakeDriver> engine = std::make_shared<test::FakeDriver>(
        std::vector<test::FakeDriver::Step>{test::FakeDriver::await_command()});
};

// EngineHolder has to stay the first base: bases are built in the order listed and before the
// members, and the initializer of room below already uses engine.
class CircleNotes : protected EngineHolder, public ::testing::Test {
protected:
    test::CircleWorld room{agent::Driver{agent::Driver::Codex{engine}}};
    LocalZone zone;

    CircleNotes() {
        // The prompt source is shared by the whole process, hence the reset in the destructor. The
        // text ends in a newline, so the trimming in agent_message is part of these tests too.
        set_prompt_source([](const std::filesystem::path&) { return std::string("Write the notes.\n"); });
        // Only user_a has a name; lines of user_b appear under the raw id.
        room.world.cloud.script_channels(
            "GET", "/channels/{id}/members",
            {FakeResponse::json(200, Json::array({{{"workosUserId", "user_a"}, {"name", "Ana"}}}).dump())});
    }
    ~CircleNotes() override { set_prompt_source(nullptr); }

    void page(const Json& messages) {
        // The query is part of the scripted route, so this page answers only a request for the
        // newest 500 messages.
        room.world.cloud.script_channels("GET", "/channels/{id}/messages?anchor=newest&numBefore=500",
                                         {FakeResponse::json(200, Json{{"messages", messages}}.dump())});
    }

    std::optional<std::string> create_note() {
        // Gives the note's path relative to the storage project, or nothing when the room has no
        // lines.
        return create(room.app, room.channel, room.root, room.home_id);
    }
};

TEST_F(CircleNotes, TheNoteIsWrittenUnderTheSkeletonAndHandedToAConfinedAgentThread) {
    // The later line comes first in the page, and the times carry fractions of a second. The
    // expected text below has them in spoken order, cut to the minute.
    page(Json::array({
        message(1, "user_b", "Second.", spoken("2026-01-05T14:04:10.000Z")),
        message(2, "user_a", "First, [@Atlas](agent:a1).", spoken("2026-01-05T14:03:05.250Z")),
    }));
    // Date and time are the title's local ones with dashes for the space and the colon: 14:03 UTC
    // becomes 11-03.
    const std::string rel = "Meetings/circle-2026-01-05-11-03.md";
    EXPECT_EQ(create_note(), rel);
    const std::string text = read(room.storage_root / rel);
    EXPECT_NE(text.find("type: circle\ntitle: Circle · 2026-01-05 11:03\n"), std::string::npos) << text;
    // "Shared" is the storage project's name; the home project is called "Circle".
    EXPECT_NE(text.find("channel: Shared\n"), std::string::npos) << text;
    // Matching the end of the file proves two things at once: the transcript follows the skeleton
    // directly, and nothing comes after it.
    EXPECT_TRUE(text.ends_with(std::string(SKELETON) +
                               "**Ana** · 11:03\nFirst, @Atlas.\n\n**user_b** · 11:04\nSecond.\n"))
        << text;

    // Looked up by storage_id: the thread belongs to the project that holds the note, not to the
    // home project that was passed to create.
    EXPECT_EQ(room.scalar("select title || ' / ' || permission_mode from agent_threads where project_id = $1",
                          {db::param(room.storage_id)}),
              "Circle notes · Circle · 2026-01-05 11:03 / autoAccept");
    // The turn reaches the engine on its own time after create has returned, so the commands are
    // copied only once there is one.
    ASSERT_TRUE(test::eventually([&] { return !engine->commands().empty(); }, std::chrono::seconds(30)));
    const std::vector<agent::SessionCommand> commands = engine->commands();
    const auto* turn = std::get_if<agent::command::Turn>(&commands[0]);
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(turn->text, agent_message("Write the notes.\n", rel));
    ASSERT_TRUE(engine->options());
    EXPECT_TRUE(engine->options()->confined);
    EXPECT_TRUE(engine->options()->sandboxed);

    // A second note of the same room gets a name of its own; without the agent runtime the note
    // still stands with its transcript.
    App bare;
    // Only the database state is handed over. The note is written before the agent runtime is
    // looked up, so create throws here and still leaves a second file behind.
    bare.manage(room.app.try_state<AppState>());
    try {
        create(bare, room.channel, room.root, room.home_id);
        ADD_FAILURE() << "there is no agent runtime";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the agent manager is not initialized");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(room.storage_root / "Meetings"))
        names.push_back(entry.path().filename().string());
    // An exact count also shows that no temporary file stays in the folder. Directory order is
    // unspecified, so both names are held to the shared prefix instead of to fixed values.
    ASSERT_EQ(names.size(), 2U);
    for (const std::string& name : names) EXPECT_TRUE(name.starts_with("circle-2026-01-05-11-03")) << name;
}

TEST_F(CircleNotes, OnlyTheNewestFiveHundredMessagesAreReadAndARoomWithoutLinesGetsNoNote) {
    // The page itself is not empty; its one message answers another root, so it is the filter that
    // leaves the room without lines.
    page(Json::array(
        {message(1, "user_a", "other thread", spoken("2026-01-05T14:03:00.000Z"), circle_uuid(2))}));
    EXPECT_EQ(create_note(), std::nullopt);
    // Not even the folder is made, so the check for lines comes before anything touches the disk.
    EXPECT_FALSE(std::filesystem::exists(room.storage_root / "Meetings"));
    bool asked = false;
    for (const std::string& target : room.world.cloud.channel_targets())
        asked = asked || target == "GET /channels/" + room.channel + "/messages?anchor=newest&numBefore=500";
    EXPECT_TRUE(asked);

    // The task waits its 5 s (no worker is live, so there is no poll) and logs the outcome.
    auto clock = std::make_shared<test::FakeClock>();
    // The fake clock has to be in place before spawn. The task's wait is then recorded instead of
    // slept through, and the test can read it back.
    const test::ScopedClock scoped(clock);
    const std::filesystem::path logs = test::temp_dir("circle_note_logs");
    // Installed ahead of spawn as well, because the logged outcome is the only sign that the task
    // has finished without a note.
    log::install_file_sink(logs);
    spawn(room.app, room.home_id, room.channel, room.root);
    EXPECT_TRUE(test::eventually(
        [&] {
            return read(logs / "tavlin.log").find("circle-note: no transcript lines — no note (regra #10)") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    // Compares the whole list, so one further wait, such as a round of polling, would fail the
    // test.
    EXPECT_EQ(clock->waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
}

}  // namespace
}  // namespace pelko::circles_note
