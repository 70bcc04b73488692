// A circle tried as a new user would on the real headless program: the room's audio pushed over
// the socket becomes a transcript line in the channel that wakes the named agent, and the ended
// room's note is written into the room's storage project, where the project agent's notes turn
// runs in a confined session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "channels_storage/anchored_home.hpp"
#include "meetings/notes_engine.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::tavlin_ipc;

// 16-bit little-endian PCM of the samples, as the front end pushes the room's audio.
std::string pcm(const std::vector<float>& samples) {
    // Each sample is clamped, scaled by 32767 and rounded, low byte first. 1.0 becomes 32767,
    // bytes FF 7F; -1.0 becomes -32767, bytes 01 80; 0.5 becomes 16384, bytes 00 40. The clamp
    // comes before the cast because a larger value would not fit in 16 bits.
    std::string bytes;
    for (float sample : samples) {
        const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0F, 1.0F) * 32767.0F));
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>((value >> 8) & 0xFF);
    }
    return bytes;
}

TEST(CircleProgram, ASpokenRoomBecomesOneLineAndOneTurnAndItsNoteIsWritten) {
    test::AnchoredHome machine("circles_program", "org_circle");
    const fs::path work = machine.base / "clips";
    fs::create_directories(work);
    std::vector<float> speech = test::spoken_clip("Atlas, can you check the launch plan?", work);
    // One second of silence at 16,000 samples a second, so that the segmenter closes the utterance
    // by itself and does not depend on the stop command to flush it.
    speech.insert(speech.end(), 16000, 0.0F);

    test::EngineScript engine("circle_notes_engine");
    // The script expects a note whose path starts with this prefix; the rest of the name depends
    // on the time of the run.
    engine.script(test::notes_session("Meetings/circle-", Json::array()));
    std::map<std::string, std::optional<std::string>> env = test::claude_only(engine);
    env["DATABASE_URL"] = machine.url;
    env["PELKO_SESSION_STORE"] = "file";
    test::Program program(test::shell_options(machine.identity_provider, machine.cloud, env));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    ASSERT_TRUE(tavlin_ipc(program, "home_project_storage", {{"homeProjectId", machine.home}}).ok)
        << program.err();
    // With the cloud engine the fake cloud answers every transcription with the text set below.
    // The clip decides only where speech starts and ends, not which words come out.
    ASSERT_TRUE(tavlin_ipc(program, "dictation_set_engine", {{"engine", "cloud"}}).ok) << program.err();

    const std::string channel = machine.cloud_channel;
    const std::string root = uuid::random_v4();
    // The cloud's answer to the posted line. Its content is a placeholder: the checks below read
    // the body that the program sent, not this reply.
    const Json posted = {{"id", uuid::random_v4()},
                         {"channelId", channel},
                         {"channelSeq", 7},
                         {"authorId", "user_ann"},
                         {"content", "line"},
                         {"clientMsgId", uuid::random_v4()},
                         {"createdAt", "2026-05-01T00:00:00Z"},
                         {"replyTo", root}};
    machine.cloud.script_channels("POST", "/channels/{id}/messages",
                                  {FakeResponse::json(200, posted.dump())});
    // The claim says that the turn already existed and is being worked on, so the program starts
    // no engine for the spoken mention. The count of exactly one engine run at the end rests on
    // this.
    Json working = posted;
    working["id"] = uuid::random_v4();
    working["channelSeq"] = nullptr;
    working["authorType"] = "agent";
    working["state"] = "working";
    machine.cloud.script_channels(
        "POST", "/channels/{id}/agent-turn",
        {FakeResponse::json(
            200,
            Json{{"turnId", "turn-c"}, {"message", working}, {"chainDepth", 0}, {"existed", true}}.dump())});
    machine.cloud.set_transcript("Atlas, can you check the launch plan?");

    const test::IpcAnswer started = tavlin_ipc(program, "circle_transcript_start",
                                               {{"channelId", channel},
                                                {"rootMessageId", root},
                                                {"agentName", "Atlas"},
                                                {"agentUid", "agent-atlas"},
                                                {"agentHomeProjectId", machine.home}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value, nullptr);
    // The raw bodies go over the program's own socket, the transport `tavlin ipc` speaks.
    int id = 1;
    // Chunks of 3200 samples are 0.2 seconds or 6400 bytes each; the last one may be shorter,
    // which std::min takes care of. They are sent with no pause, far faster than the audio would
    // play.
    for (std::size_t at = 0; at < speech.size(); at += 3200) {
        const std::vector<float> chunk(
            speech.begin() + static_cast<std::ptrdiff_t>(at),
            speech.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3200, speech.size())));
        const Json request = {{"id", ++id},
                              {"cmd", "circle_push_pcm"},
                              {"bytes", test::base64(pcm(chunk))},
                              {"headers", {{"x-circle-channel", channel}}}};
        ASSERT_EQ(Json::parse(program.request_line(request.dump()))["ok"], true);
    }
    // These requests should fail without disturbing the running room, whose single line is counted
    // further down.
    const Json refused = Json::parse(program.request_line(Json{
        {"id", 0}, {"cmd", "circle_push_pcm"}, {"bytes", test::base64("ab")}, {"headers", Json::object()}}
                                                              .dump()));
    EXPECT_EQ(refused["error"], "missing x-circle-channel header");
    // A channel value of "room-1", which is no UUID, is answered just like a header that is not
    // there.
    const Json not_a_channel = Json::parse(program.request_line(Json{
        {"id", 0},
        {"cmd", "circle_push_pcm"},
        {"bytes", test::base64("ab")},
        {"headers", {{"X-Circle-Channel", "room-1"}}}}.dump()));
    EXPECT_EQ(not_a_channel["error"], "missing x-circle-channel header");
    // The channel is valid here; what the request lacks is the raw body, since the arguments
    // travel as JSON.
    EXPECT_EQ(tavlin_ipc(program, "circle_push_pcm", {{"channelId", channel}}).value,
              "expected a raw PCM body\n");
    EXPECT_EQ(tavlin_ipc(program, "circle_transcript_start", {{"channelId", channel}, {"rootMessageId", "r"}})
                  .value,
              "invalid UUID: \"r\"\n");
    // The silence at the end of the clip has already closed the utterance, so stopping must not
    // bring out a second line.
    ASSERT_TRUE(tavlin_ipc(program, "circle_transcript_stop").ok);

    const std::string messages = "/channels/" + channel + "/messages";
    const std::string turns = "/channels/" + channel + "/agent-turn";
    // Waiting for the turn is enough for both checks: a turn is asked for only after its line has
    // been posted, so the line's request is there as well.
    ASSERT_TRUE(test::eventually([&] { return !machine.cloud.http().requests("POST", turns).empty(); }, 120s))
        << program.err();
    const auto lines = machine.cloud.http().requests("POST", messages);
    ASSERT_EQ(lines.size(), 1U);
    const Json line = Json::parse(lines[0].body);
    // The transcript said plain "Atlas"; the program put the link in its place and left the rest
    // of the sentence alone.
    EXPECT_EQ(line["content"], "[@Atlas](agent:agent-atlas), can you check the launch plan?");
    EXPECT_EQ(line["replyTo"], root);
    EXPECT_EQ(line["metadata"]["transcript"], true);
    // The time comes from the real clock, so only its shape is checked: 24 characters,
    // milliseconds included.
    EXPECT_EQ(line["metadata"]["spokeAt"].get<std::string>().size(),
              std::string("2026-05-01T00:00:00.000Z").size());
    EXPECT_EQ(machine.cloud.http().requests("POST", turns).size(), 1U);
    EXPECT_EQ(Json::parse(machine.cloud.http().requests("POST", turns)[0].body)["rootMessageId"], root);

    // The ended room's note, from the line read back.
    Json read_back = posted;
    // Content and metadata are those the program sent, so the note is built from the real line,
    // link and spokeAt included, and not from the placeholder reply.
    read_back["content"] = line["content"];
    read_back["metadata"] = line["metadata"];
    machine.cloud.script_channels(
        "GET", "/channels/{id}/messages?anchor=newest&numBefore=500",
        {FakeResponse::json(200, Json{{"messages", Json::array({read_back})}}.dump())});
    machine.cloud.script_channels(
        "GET", "/channels/{id}/members",
        {FakeResponse::json(200, Json::array({{{"workosUserId", "user_ann"}, {"name", "Ann"}}}).dump())});
    EXPECT_EQ(tavlin_ipc(program, "circle_note_create",
                         {{"channelId", channel}, {"rootMessageId", root}, {"homeProjectId", "not-a-uuid"}})
                  .value,
              "invalid UUID: \"not-a-uuid\"\n");
    const test::IpcAnswer note =
        tavlin_ipc(program, "circle_note_create",
                   {{"channelId", channel}, {"rootMessageId", root}, {"homeProjectId", machine.home}});
    ASSERT_TRUE(note.ok) << note.value.dump();
    // The storage project here is "General", and its folder below the machine's root is named by
    // the slug.
    const fs::path folder = machine.root / spaces::slug_for("General", machine.space) / "Meetings";
    std::optional<fs::path> written;
    // The note can appear well after the command has answered, so the folder is polled; until it
    // exists the condition is simply false.
    ASSERT_TRUE(test::eventually(
        [&] {
            if (!fs::is_directory(folder)) return false;
            // The note's name is taken by an empty file first, then its text is written beside it
            // under a hidden name and renamed over it; only a file with its text is the note.
            for (const auto& entry : fs::directory_iterator(folder)) {
                // The error code keeps a file that vanishes between listing and measuring from
                // throwing. On failure file_size returns the largest value, which would pass the
                // test for more than zero, so the error has to be checked after it.
                std::error_code error;
                if (!entry.path().filename().string().starts_with(".") &&
                    fs::file_size(entry.path(), error) > 0 && !error)
                    written = entry.path();
            }
            return written.has_value();
        },
        120s))
        << program.err();
    const std::string text = test::read_file(*written);
    EXPECT_TRUE(written->filename().string().starts_with("circle-")) << *written;
    EXPECT_NE(text.find("title: Circle \u00b7 "), std::string::npos) << text;
    EXPECT_NE(text.find("type: circle\n"), std::string::npos) << text;
    // The line was posted with a link; the note shows only its label.
    EXPECT_NE(text.find("@Atlas, can you check the launch plan?\n"), std::string::npos) << text;
    EXPECT_NE(text.find("**Ann** \u00b7 "), std::string::npos) << text;
    // The notes turn on that note, in the storage project's folder, confined.
    ASSERT_TRUE(test::eventually([&] { return engine.runs().size() == 1; }, 60s)) << program.err();
    // The parent of "Meetings" is the storage project's folder, the directory in which the session
    // has to run.
    test::expect_confined_notes_run(engine.runs()[0], folder.parent_path());
    EXPECT_EQ(
        machine.scalar("select permission_mode from agent_threads where title like 'Circle notes \u00b7 %'"),
        "autoAccept");
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

}  // namespace
}  // namespace pelko
