// The live circle transcript: the segmenter's cuts, the PCM and anchor arithmetic, the spoken
// mention, the engine fallback and the lines and turns at the fake cloud.

#include "meetings/circles_stt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "core/state.hpp"
#include "dictation/dictation.hpp"
#include "dictation/settings.hpp"
#include "meetings/circle_world.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "util/uuid.hpp"

namespace pelko::circles_stt {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeResponse;

std::string uuid_of(int n) { return test::circle_uuid(n); }

// A stream described frame by frame: 'v' a voiced frame (RMS 0.1), '.' a silent one.
std::vector<float> frames(const std::string& pattern) {
    std::vector<float> out;
    // A constant sample value is its own RMS, so 0.1 is plainly voiced and 0 plainly silent, and
    // each character stands for exactly one frame.
    for (char c : pattern) out.insert(out.end(), FRAME_SAMPLES, c == 'v' ? 0.1F : 0.0F);
    return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// An utterance measured in frames instead of samples, so that the expected cuts can be counted off
// the pattern strings.
struct Cut {
    std::uint64_t start_frame;
    std::size_t frames;
};

std::vector<Cut> cuts_of(const std::vector<Utterance>& utterances) {
    std::vector<Cut> out;
    for (const Utterance& u : utterances)
        out.push_back({u.start_sample / FRAME_SAMPLES, u.samples.size() / FRAME_SAMPLES});
    return out;
}

TEST(CircleSegmenter, CutsUtterancesByOnsetSilenceVoiceAndLength) {
    struct Case {
        std::string name;
        std::string pattern;
        std::vector<std::pair<std::uint64_t, std::size_t>> cuts;  // start frame, frames
    };
    // Ten silent frames in a row close an utterance, and they are part of it: seven voiced frames
    // plus these make 17.
    const std::string silence10 = repeat('.', 10);
    // Speech starts at the second voiced frame in a row. In the case with twelve silent frames
    // that is frame 13; the pre-roll then holds frames 4 to 13, and five voiced and ten silent
    // frames follow, so the cut starts at 4 and has 25. Voice is counted across a pause: 4 and 3
    // voiced frames around nine silent ones reach the needed seven.
    const std::vector<Case> cases = {
        {"one voiced frame never starts speech", repeat('.', 5) + "v" + repeat('.', 20), {}},
        // Eight silent frames before the onset stay as pre-roll: the start is the oldest of them.
        {"pre-roll of eight", repeat('.', 8) + repeat('v', 7) + silence10, {{0, 8 + 7 + 10}}},
        // Twelve silent frames: only the last ten (eight silent and the two voiced) are kept.
        {"pre-roll holds ten", repeat('.', 12) + repeat('v', 7) + silence10, {{4, 10 + 5 + 10}}},
        {"six voiced frames are too short", repeat('v', 6) + silence10, {}},
        {"seven voiced frames are enough", repeat('v', 7) + silence10, {{0, 17}}},
        {"nine silent frames continue it",
         repeat('v', 4) + repeat('.', 9) + repeat('v', 3) + silence10,
         {{0, 4 + 9 + 3 + 10}}},
        {"after an utterance the pre-roll fills anew",
         repeat('v', 7) + silence10 + "v." + repeat('v', 7) + silence10,
         {{0, 17}, {17, 19}}},
    };
    for (const Case& c : cases) {
        // A segmenter keeps its position and pre-roll between pushes, so each case needs a new one
        // for its start frames to count from zero.
        UtteranceSegmenter segmenter;
        std::vector<Cut> got = cuts_of(segmenter.push(frames(c.pattern)));
        // Stops the test on a mismatch, because the loop below indexes both lists by the same
        // count.
        ASSERT_EQ(got.size(), c.cuts.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start_frame, c.cuts[i].first) << c.name;
            EXPECT_EQ(got[i].frames, c.cuts[i].second) << c.name;
        }
        // Nothing may be left over: each pattern ends in enough silence to have closed or
        // discarded what came before.
        EXPECT_FALSE(segmenter.finish()) << c.name;
    }
}

TEST(CircleSegmenter, ContinuousSpeechIsCutEveryThirtySecondsWithoutLosingAFrame) {
    UtteranceSegmenter segmenter;
    // 1500 voiced frames are 1000 for one full utterance and 500 that stay open, as no silence
    // ever closes them.
    const std::vector<Utterance> cut = segmenter.push(frames(repeat('v', 1500)));
    ASSERT_EQ(cut.size(), 1U);
    EXPECT_EQ(cut[0].start_sample, 0U);
    EXPECT_EQ(cut[0].samples.size(), MAX_UTTERANCE_SAMPLES);
    // The next utterance begins with the very next frame and is flushed at the end.
    std::optional<Utterance> rest = segmenter.finish();
    ASSERT_TRUE(rest);
    // Starts exactly where the first one ended, so no frame is lost and none is heard twice.
    EXPECT_EQ(rest->start_sample, MAX_UTTERANCE_SAMPLES);
    EXPECT_EQ(rest->samples.size(), 500 * FRAME_SAMPLES);
}

TEST(CircleSegmenter, PartialFramesWaitForTheNextChunkAndTheEndFlushesOnlyEnoughVoice) {
    // 22 frames: three silent ones for the pre-roll, seven voiced, which is just enough, and
    // twelve silent, two more than it takes to close the utterance without finish.
    const std::vector<float> stream = frames(repeat('.', 3) + repeat('v', 7) + repeat('.', 12));
    UtteranceSegmenter whole;
    const std::vector<Utterance> expected = whole.push(stream);
    UtteranceSegmenter pieces;
    std::vector<Utterance> got;
    // Steps of 333 samples pay no heed to frame borders, so the segmenter has to carry an
    // incomplete frame over to the next push. The last piece is whatever remains.
    for (std::size_t at = 0; at < stream.size(); at += 333) {
        const std::size_t n = std::min<std::size_t>(333, stream.size() - at);
        for (Utterance& u : pieces.push(std::span(stream).subspan(at, n))) got.push_back(std::move(u));
    }
    ASSERT_EQ(got.size(), 1U);
    ASSERT_EQ(expected.size(), 1U);
    EXPECT_EQ(got[0].start_sample, expected[0].start_sample);
    // Compares the samples themselves, since a lost or doubled remainder could still give the
    // right number of frames.
    EXPECT_EQ(got[0].samples, expected[0].samples);

    struct Stop {
        std::string pattern;
        bool flushed;
    };
    // The end of the stream uses the same minimum as a cut by silence: seven voiced frames are
    // flushed, six are dropped. The three silent frames at the end stay in the flushed utterance,
    // ten frames in all.
    for (const Stop& c : {Stop{repeat('v', 7) + "...", true}, Stop{repeat('v', 6) + "...", false}}) {
        UtteranceSegmenter segmenter;
        EXPECT_TRUE(segmenter.push(frames(c.pattern)).empty());
        std::optional<Utterance> last = segmenter.finish();
        EXPECT_EQ(last.has_value(), c.flushed) << c.pattern;
        if (last) {
            EXPECT_EQ(last->samples.size(), c.pattern.size() * FRAME_SAMPLES);
        }
    }
}

TEST(CirclePcm, LittleEndianSixteenBitSamplesOver32767) {
    struct Case {
        std::string bytes;
        std::vector<float> samples;
    };
    // A sample takes two bytes, so a lone byte gives nothing and the third byte of three is
    // ignored. The lengths are passed to std::string because a zero byte would otherwise end the
    // literal.
    const std::vector<Case> cases = {
        {"", {}},
        {std::string("\x01", 1), {}},
        {std::string("\xff\x7f\x00", 3), {1.0F}},
        {std::string("\x00\x80", 2), {-32768.0F / 32767.0F}},
        {std::string("\x01\x00\xff\xff", 4), {1.0F / 32767.0F, -1.0F / 32767.0F}},
    };
    for (const Case& c : cases) EXPECT_EQ(samples_from_pcm(c.bytes), c.samples) << c.bytes.size();
    // Dividing by 32767 puts the lowest value, -32768, slightly below -1.0; it is not clamped, so
    // whoever uses the samples must accept that.
    EXPECT_LT(samples_from_pcm(std::string("\x00\x80", 2))[0], -1.0F);
}

TEST(CircleAnchor, SetByTheFirstChunkMovedOnlyForwardPastTwoSecondsOfDrift) {
    const TimePoint t0{std::chrono::milliseconds(1'767'621'780'000)};
    // Without an anchor the arrival of the first chunk becomes the time of sample 0.
    const TimePoint first = next_anchor(std::nullopt, 0, t0);
    EXPECT_EQ(first, t0);
    struct Case {
        std::string name;
        std::uint64_t prior;
        std::chrono::milliseconds arrival;
        std::chrono::milliseconds moved;
    };
    // The prior samples give the expected arrival: 16000 are 1000 ms after the anchor. Arriving at
    // 5000 ms is 4000 ms late, so the anchor moves by all of that. 2500 ms is 1500 late and 3000
    // exactly 2000, neither past the limit. For 16001 samples the fraction of a millisecond is
    // dropped and the result is again 4000.
    const std::vector<Case> cases = {
        {"a pause: 1 s of audio, then 5 s later", 16000, 5000ms, 4000ms},
        {"slightly late", 16000, 2500ms, 0ms},
        {"exactly 2 s behind", 16000, 3000ms, 0ms},
        {"early never moves it back", 16000, 200ms, 0ms},
        {"division to whole milliseconds", 16001, 5000ms, 4000ms},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_anchor(first, c.prior, t0 + c.arrival) - first, c.moved) << c.name;
    // Milliseconds are padded to three digits, 45 to .045, and are written even when zero. With a
    // fixed width, the times sort correctly as text.
    EXPECT_EQ(format_spoke_at(t0 + 45ms), "2026-01-05T14:03:00.045Z");
    EXPECT_EQ(format_spoke_at(t0), "2026-01-05T14:03:00.000Z");
}

TEST(CircleMention, TokensFoldTheAccentsTheRoomsSpeakAndSplitOnEverythingElse) {
    // Everything is put in lower case, but only some accents are folded: ç and ã lose theirs,
    // while ñ, å and ÿ keep theirs. The hyphen splits a name in two, and digits count as a token.
    EXPECT_EQ(normalize_tokens("Ça va, JOÃO-Ñuño 42!"),
              (std::vector<std::string>{"ca", "va", "joao", "ñuño", "42"}));
    EXPECT_EQ(normalize_tokens("åse ÿ"), (std::vector<std::string>{"åse", "ÿ"}));
    // Text of punctuation alone has no tokens, which is why an agent named "!!!" can never be
    // mentioned in the cases below.
    EXPECT_TRUE(normalize_tokens("?!… --").empty());
}

TEST(CircleMention, TheSpokenNameBecomesTheLinkOrTheLinkLeadsTheLine) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> line;
    };
    // Matching works on whole neighbouring tokens: "atlases" is not "atlas", and "ana and lucia"
    // does not hold the pair. "ana lucia" does match the accented name, but the name's own
    // spelling is not in the text, so there is nothing to replace and the link is put in front.
    const std::vector<Case> cases = {
        {"Atlas", "Thanks, Atlas.", "Thanks, [@Atlas](agent:u1)."},
        {"Atlas", "ATLAS can you check", "[@Atlas](agent:u1) can you check"},
        {"Ana Lúcia", "ask ana lucia about it", "[@Ana Lúcia](agent:u1) ask ana lucia about it"},
        {"Ana Lúcia", "ask Ana Lúcia now", "ask [@Ana Lúcia](agent:u1) now"},
        {"Ana Lúcia", "ana and lucia", std::nullopt},
        {"Atlas", "atlases everywhere", std::nullopt},
        {"!!!", "!!! loud", std::nullopt},
        // The name found inside a longer word still takes the link there: only the tokens decide
        // whether it was spoken.
        {"Bo", "Bob said bo", "[@Bo](agent:u1)b said bo"},
    };
    // An empty result means that the agent was not named; such a line is posted as it was heard
    // and asks for no turn.
    for (const Case& c : cases)
        EXPECT_EQ(with_mention(c.text, AgentTarget{c.name, "u1", uuid_of(5)}), c.line)
            << c.name << " / " << c.text;
}

TEST(CircleMention, AnAgentNeedsAllThreeArgumentsAndANameAndUid) {
    EXPECT_TRUE(agent_target("Atlas", "u1", uuid_of(5)));
    EXPECT_FALSE(agent_target("", "u1", uuid_of(5)));
    EXPECT_FALSE(agent_target("Atlas", "", uuid_of(5)));
    EXPECT_FALSE(agent_target("Atlas", "u1", std::nullopt));
    EXPECT_FALSE(agent_target(std::nullopt, "u1", uuid_of(5)));
}

// An engine that fails every transcription, as a shared engine without a model does.
class FailingEngine final : public dictation::engine::SttEngine {
public:
    void load(const std::filesystem::path&) override {}
    void unload() override {}
    std::string transcribe(std::span<const float>, const std::optional<std::string>&) override {
        throw Error("the shared engine broke");
    }
    // Claims to be loaded and to need no local model, so transcribe is the only method here that
    // fails.
    bool requires_local_model() const override { return false; }
    bool is_loaded() const override { return true; }
};

// Dictation itself is never started here; only its engine slot is used.
struct NoDictation final : dictation::coordinator::DictationAction {
    bool start() override { return false; }
    void stop() override {}
    void cancel() override {}
};

std::string captured(const std::function<void()>& action) {
    // Captures the stdout of the whole process. gtest allows one such capture at a time, so calls
    // to this helper must not be nested.
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A signed-in world with the shared engine failing, so every utterance goes to the fallback.
class CircleLines : public ::testing::Test {
protected:
    // The room's database and agent runtime stay in its own handle until a test hands them over.
    test::CircleWorld room;
    // Refers into room, so room has to be declared first; channel and root below are read from it
    // in the same way.
    test::CloudWorld& world = room.world;
    App app;
    std::string channel = room.channel;
    std::string root = room.root;

    CircleLines() {
        auto state = std::make_shared<dictation::DictationState>(dictation::DictationState{
            dictation::coordinator::DictationCoordinator(std::make_shared<NoDictation>())});
        state->engine = dictation::engine::make_slot(std::make_unique<FailingEngine>());
        app.manage(state);
        // The setting is shared beyond this object, so every test starts from Local. The fallback
        // is then the cloud engine, and that is how the text given to set_transcript gets into the
        // lines.
        set_engine(dictation::settings::DictationEngine::Local);
        world.cloud.script_channels("POST", "/channels/{id}/messages",
                                    {FakeResponse::json(200, posted().dump())});
    }

    static void set_engine(dictation::settings::DictationEngine engine) {
        dictation::settings::update(
            [engine](dictation::settings::DictationSettings& s) { s.engine = engine; });
    }

    Json posted() const {
        return {{"id", uuid_of(700)},
                {"channelId", channel},
                {"channelSeq", 3},
                {"authorId", "user_1"},
                {"content", "x"},
                {"clientMsgId", uuid_of(701)},
                {"createdAt", "2026-01-05T14:03:00Z"},
                {"replyTo", root}};
    }

    std::vector<Json> posts() const {
        std::vector<Json> out;
        // Takes in every request since the test began, also those answered with an error, so
        // counts add up across several calls of say.
        for (const auto& r : world.cloud.http().requests("POST", "/channels/" + channel + "/messages"))
            out.push_back(Json::parse(r.body));
        return out;
    }

    bool turn_asked() const {
        return !world.cloud.http().requests("POST", "/channels/" + channel + "/agent-turn").empty();
    }

    void say(const std::string& heard, const std::optional<AgentTarget>& agent) {
        world.cloud.set_transcript(heard);
        // The anchor is 14:03:00 UTC and the utterance starts at sample 24000, 1.5 seconds in, so
        // its line is stamped 14:03:01.500. The call skips the segmenter and the worker and has
        // finished when it returns.
        const TimePoint anchor{std::chrono::milliseconds(1'767'621'780'000)};
        transcribe_and_post(app, channel, root, agent, anchor,
                            Utterance{std::vector<float>(8000, 0.2F), 24000});
    }
};

TEST_F(CircleLines, TheFallbackEngineIsTheOtherKindAndAMissingModelNamesBoth) {
    world.cloud.set_transcript("  hello   there ");
    // The fake's answer has spaces at both ends and a run of them inside; the result has single
    // spaces only.
    const std::string logged =
        captured([&] { EXPECT_EQ(transcribe(app, std::vector<float>(1600, 0.1F)), "hello there"); });
    EXPECT_NE(
        logged.find("circle-stt: preferred engine failed (the shared engine broke); trying the fallback"),
        std::string::npos)
        << logged;

    // With the cloud setting the fallback would be the local model. None is installed here, so
    // both ways fail and one message speaks for both.
    set_engine(dictation::settings::DictationEngine::Cloud);
    try {
        transcribe(app, std::vector<float>(1600, 0.1F));
        ADD_FAILURE() << "a cloud setting without a local model has no fallback";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no local model and the cloud STT failed");
    }
    // Puts the shared setting back to what the constructor chose.
    set_engine(dictation::settings::DictationEngine::Local);
}

TEST_F(CircleLines, ALineIsPostedAsATranscriptReplyWithItsMillisecondTime) {
    say("We ship on Friday.", std::nullopt);
    const std::vector<Json> bodies = posts();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(bodies[0]["content"], "We ship on Friday.");
    EXPECT_EQ(bodies[0]["replyTo"], root);
    EXPECT_EQ(bodies[0]["metadata"], (Json{{"transcript", true}, {"spokeAt", "2026-01-05T14:03:01.500Z"}}));
    EXPECT_TRUE(uuid::parse(bodies[0]["clientMsgId"].get<std::string>()));

    // Text that cleans to nothing posts nothing and says nothing.
    const std::string logged = captured([&] { say("   ", std::nullopt); });
    EXPECT_EQ(posts().size(), 1U);
    std::size_t messages = 0;
    for (std::size_t at = logged.find("circle-stt: "); at != std::string::npos;
         at = logged.find("circle-stt: ", at + 1))
        ++messages;
    EXPECT_EQ(messages, 1U) << logged;
}

TEST_F(CircleLines, ATurnIsAskedForOnlyAfterAPostedMention) {
    const AgentTarget atlas{"Atlas", "a1", uuid_of(5)};
    // No mention: posted, no turn.
    say("thanks everyone", atlas);
    EXPECT_FALSE(turn_asked());
    // A mention whose post fails asks for no turn.
    world.cloud.script_channels("POST", "/channels/{id}/messages", {FakeResponse::json(500, "down")});
    std::string logged = captured([&] { say("Atlas, check it", atlas); });
    EXPECT_NE(logged.find("circle-stt: transcript line post failed: "), std::string::npos) << logged;
    EXPECT_FALSE(turn_asked());
    // A posted mention without the agent runtime is dropped with a warning.
    world.cloud.script_channels("POST", "/channels/{id}/messages",
                                {FakeResponse::json(200, posted().dump())});
    logged = captured([&] { say("Atlas, check it", atlas); });
    // The failed post is in the list too, so the newest request is the one to look at.
    EXPECT_EQ(posts().back()["content"], "[@Atlas](agent:a1), check it");
    EXPECT_NE(logged.find("circle-stt: agent manager not initialized — spoken mention dropped"),
              std::string::npos);
    EXPECT_FALSE(turn_asked());
}

// The same room with the database and the agent runtime: a posted mention claims the turn in
// the room's thread, after the line.
class CircleTurns : public CircleLines {
protected:
    std::string home_id = room.home_id;

    CircleTurns() {
        // Both states are the room's own objects, shared and not rebuilt, so the turn finds the
        // home project and the channel rows that the room inserted.
        app.manage(room.app.try_state<AppState>());
        app.manage(room.app.try_state<agent::AgentManager>());
        // The turn already runs on another machine, so nothing starts here.
        world.cloud.script_channels("POST", "/channels/{id}/agent-turn",
                                    {FakeResponse::json(200, claim().dump())});
    }

    Json claim() const {
        // Built from the posted line, but with ids of its own, so that the agent's reply cannot be
        // taken for the line. It has no channelSeq while the state is still "working".
        Json reply = posted();
        reply["id"] = uuid_of(702);
        reply["clientMsgId"] = uuid_of(703);
        reply["channelSeq"] = nullptr;
        reply["authorType"] = "agent";
        reply["state"] = "working";
        return {{"turnId", "turn-1"}, {"message", reply}, {"chainDepth", 0}, {"existed", true}};
    }
};

TEST_F(CircleTurns, APostedMentionClaimsTheTurnOfTheRoomsThreadAfterTheLine) {
    // Here the target carries the id of a home project that exists in the database, not the
    // made-up one of the tests without a runtime.
    const AgentTarget atlas{"Atlas", "a1", home_id};
    // Even with the runtime in place, a line that does not name the agent asks for no turn.
    say("no names here", atlas);
    EXPECT_FALSE(turn_asked());
    const std::string logged = captured([&] { say("Thanks, Atlas.", atlas); });
    EXPECT_NE(logged.find("circle-stt: agent turn dispatched for the spoken mention"), std::string::npos)
        << logged;

    std::vector<std::string> order;
    for (const auto& r : world.cloud.http().requests()) {
        if (r.method == "POST" && r.path.starts_with("/channels/" + channel)) order.push_back(r.path);
    }
    // The first entry is the line without a name; the mention adds its message and then its turn.
    // The path filter keeps the transcription requests out of the list.
    ASSERT_EQ(order.size(), 3U);
    EXPECT_EQ(order[1], "/channels/" + channel + "/messages");
    EXPECT_EQ(order[2], "/channels/" + channel + "/agent-turn");
    const auto turns = world.cloud.http().requests("POST", "/channels/" + channel + "/agent-turn");
    EXPECT_EQ(Json::parse(turns[0].body)["rootMessageId"], root);
}

}  // namespace
}  // namespace pelko::circles_stt

namespace pelko::circles_stt {
namespace {

TEST_F(CircleLines, ARestartedOrStoppedRoomStillFlushesWhatItHadAndLaterPushesAreDropped) {
    world.cloud.set_transcript("still heard");
    // WORKERS counts for the whole process, so the test first waits until no worker is left over
    // from elsewhere.
    const auto idle = [] { return WORKERS.load() == 0; };
    ASSERT_TRUE(test::eventually(idle, std::chrono::seconds(30)));

    start(app, channel, root, std::nullopt);
    // Speech still going when the room restarts: the first worker flushes it as its last line.
    push(channel, frames(repeat('v', 7)));
    // A complete utterance for a channel that has no running room; it must leave no trace.
    push(uuid_of(901), frames(repeat('v', 7) + repeat('.', 10)));
    start(app, channel, root, std::nullopt);
    // The new worker starts from zero: too little voice of its own to post anything.
    push(channel, frames(repeat('v', 6)));
    stop();
    // Would be a full utterance of its own, but the room has been stopped.
    push(channel, frames(repeat('v', 7) + repeat('.', 10)));
    // Waits for the workers to end and not for the first post, so that a second line sent by
    // mistake would already be in the count.
    ASSERT_TRUE(test::eventually(idle, std::chrono::seconds(60)));

    const std::vector<Json> bodies = posts();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(bodies[0]["content"], "still heard");
}

}  // namespace
}  // namespace pelko::circles_stt
