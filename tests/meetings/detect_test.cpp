#include "meetings/detect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "util/error.hpp"

namespace pelko::meetings::detect {
namespace detect_test {

using namespace std::chrono_literals;
using Properties = std::map<std::string, std::string>;
using Kind = DetectEvent::Kind;

constexpr pid_t OWN = 100;
constexpr pid_t CHILD_OF_OWN = 101;

// A node table as the sound server would show it: sources, sinks and capture streams of clients.
struct GraphBuilder {
    audio::Graph graph;
    std::uint32_t next = 10;

    std::uint32_t node(const std::string& name, const std::string& media_class, Properties properties = {},
                       bool running = true) {
        const std::uint32_t id = next++;
        properties["node.name"] = name;
        graph.nodes[id] = audio::GraphNode{name, media_class, properties, running};
        return id;
    }
    std::uint32_t source(const std::string& name) { return node(name, "Audio/Source"); }
    std::uint32_t client(Properties properties) {
        const std::uint32_t id = next++;
        graph.clients[id] = std::move(properties);
        return id;
    }
    // A capture stream of `client` fed by `from`.
    std::uint32_t capture(std::uint32_t from, std::optional<std::uint32_t> client, Properties properties = {},
                          bool running = true) {
        if (client) properties["client.id"] = std::to_string(*client);
        const std::uint32_t id =
            node("stream-" + std::to_string(next), "Stream/Input/Audio", properties, running);
        graph.links.push_back({from, id});
        return id;
    }
};

Processes fake_processes() {
    return {[](pid_t pid) { return pid == OWN || pid == CHILD_OF_OWN; },
            [](pid_t pid) -> std::optional<std::string> {
                if (pid == 300) return "/usr/lib/meet/meet-bin";
                return std::nullopt;
            }};
}

std::vector<std::string> ids(const std::vector<DetectedApp>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.id);
    return out;
}

// Each capture stream's identity, from the most trusted source that has one.
TEST(MicUsingApps, AStreamIsNamedFromItsClientsAppIdThenBinaryThenExecutableThenPid) {
    struct Case {
        const char* what;
        Properties client;
        Properties stream;
        DetectedApp expected;
    };
    const Case cases[] = {
        {"flatpak app id first",
         {{"pipewire.access.portal.app_id", "org.example.Meet"},
          {"application.id", "meet"},
          {"pipewire.sec.pid", "200"}},
         {},
         {"org.example.Meet", "Meet"}},
        {"application id, display name from the client",
         {{"application.id", "com.example.call"}, {"application.name", "Call"}, {"pipewire.sec.pid", "200"}},
         {},
         {"com.example.call", "Call"}},
        {"process binary",
         {{"application.process.binary", "zoom"}, {"pipewire.sec.pid", "200"}},
         {},
         {"zoom", "zoom"}},
        {"application properties carried on the stream itself",
         {},
         {{"application.process.binary", "pw-cat"}, {"application.process.id", "200"}},
         {"pw-cat", "pw-cat"}},
        {"executable link of the pid",
         {{"pipewire.sec.pid", "300"}},
         {},
         {"/usr/lib/meet/meet-bin", "meet-bin"}},
        {"nothing but a pid", {{"pipewire.sec.pid", "400"}}, {}, {"pid:400", "pid:400"}},
    };
    for (const Case& c : cases) {
        GraphBuilder g;
        const auto mic = g.source("mic");
        g.capture(mic, g.client(c.client), c.stream);
        EXPECT_THAT(mic_using_apps(g.graph, fake_processes()), ::testing::ElementsAre(c.expected)) << c.what;
    }
}

TEST(MicUsingApps, OnlyOtherProgramsCapturingFromARealSourceAreListedOncePerIdInOrder) {
    GraphBuilder g;
    const auto mic = g.source("mic");
    const auto usb = g.node("usb-mic", "Audio/Source/Virtual");
    const auto speakers = g.node("speakers", "Audio/Sink");
    // This program's dictation and its web view's helper process.
    g.capture(mic, g.client({{"application.process.binary", "tavlin"}, {"pipewire.sec.pid", "100"}}));
    g.capture(mic,
              g.client({{"application.process.binary", "WebKitWebProcess"}, {"pipewire.sec.pid", "101"}}));
    // A system-audio tap on the sink's monitor, a level meter, and a paused stream.
    g.capture(speakers, g.client({{"application.process.binary", "recorder"}, {"pipewire.sec.pid", "500"}}));
    g.capture(mic, g.client({{"application.process.binary", "pavucontrol"}, {"pipewire.sec.pid", "501"}}),
              {{"stream.monitor", "true"}});
    g.capture(mic, g.client({{"application.process.binary", "paused"}, {"pipewire.sec.pid", "502"}}), {},
              false);
    // Two processes of one program, on two sources, and a second program.
    const auto meet = g.client({{"application.id", "org.example.Meet"}, {"pipewire.sec.pid", "600"}});
    g.capture(mic, meet);
    g.capture(usb, g.client({{"application.process.binary", "obs"}, {"pipewire.sec.pid", "601"}}));
    g.capture(usb, g.client({{"application.id", "org.example.Meet"}, {"pipewire.sec.pid", "602"}}));

    EXPECT_THAT(ids(mic_using_apps(g.graph, fake_processes())),
                ::testing::ElementsAre("org.example.Meet", "obs"));
}

TEST(MicUsingApps, TheServersPidOutranksTheOneAClientClaims) {
    GraphBuilder g;
    const auto mic = g.source("mic");
    // A client that claims to be this program is still listed by what the server saw.
    g.capture(mic, g.client({{"application.process.id", "100"}, {"pipewire.sec.pid", "400"}}));
    EXPECT_THAT(ids(mic_using_apps(g.graph, fake_processes())), ::testing::ElementsAre("pid:400"));
}

TEST(IsMicRunning, RunsWhileAnyCaptureStreamRunsOnTheDefaultSource) {
    struct Case {
        const char* what;
        std::optional<std::string> default_source;
        bool own_stream;
        bool stream_on_other_source;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"no default source", std::nullopt, true, false, std::nullopt},
        {"default source that is gone", "unplugged", true, false, std::nullopt},
        {"idle default source", "mic", false, false, false},
        {"this program's own stream counts", "mic", true, false, true},
        {"a stream on another source does not", "mic", false, true, false},
    };
    for (const Case& c : cases) {
        GraphBuilder g;
        const auto mic = g.source("mic");
        const auto other = g.source("other");
        g.graph.default_source = c.default_source;
        if (c.own_stream) g.capture(mic, g.client({{"pipewire.sec.pid", "100"}}));
        if (c.stream_on_other_source) g.capture(other, g.client({{"pipewire.sec.pid", "400"}}));
        EXPECT_EQ(is_mic_running(g.graph), c.expected) << c.what;
    }
}

TEST(DefaultSource, ANewDefaultSourceIsReadAfreshAndOnlyReadableChangesAreHandedOn) {
    GraphBuilder g;
    const auto mic = g.source("mic");
    g.source("headset");
    g.capture(mic, g.client({{"application.process.binary", "zoom"}, {"pipewire.sec.pid", "400"}}));
    g.graph.default_source = "mic";
    DefaultSource source(g.graph);
    EXPECT_EQ(source.running(), true);
    EXPECT_EQ(source.look(g.graph), std::nullopt) << "nothing changed";

    struct Step {
        std::optional<std::string> default_source;
        std::optional<bool> handed_on;
    };
    const Step steps[] = {
        {"headset", false},  // switched to an idle device while the old one ran
        {"headset", std::nullopt},
        {std::nullopt, std::nullopt},  // no default source: nothing can be read
        {"mic", true},
    };
    for (const Step& step : steps) {
        g.graph.default_source = step.default_source;
        EXPECT_EQ(source.look(g.graph), step.handed_on) << step.default_source.value_or("none");
    }
}

TEST(MicUsingApps, ListingReadsTheGraphPutInPlaceAndNamesItsFailure) {
    struct FixedGraph : audio::GraphWatch {
        audio::Graph graph;
        audio::Graph snapshot() const override { return graph; }
    };
    struct BrokenGraph : audio::GraphWatch {
        audio::Graph snapshot() const override { throw Error("PipeWire did not answer in time"); }
    };
    auto fixed = std::make_shared<FixedGraph>();
    GraphBuilder g;
    g.capture(g.source("mic"),
              g.client({{"application.process.binary", "pw-cat"}, {"pipewire.sec.pid", "999999"}}));
    fixed->graph = g.graph;
    use_graph(fixed);
    EXPECT_THAT(ids(list_mic_using_apps()), ::testing::ElementsAre("pw-cat"));
    use_graph(std::make_shared<BrokenGraph>());
    EXPECT_THAT([] { list_mic_using_apps(); },
                ::testing::ThrowsMessage<Error>(
                    ::testing::StrEq("process list query failed: PipeWire did not answer in time")));
    use_graph(nullptr);
}

// The detector over a scripted listing and a clock that moves only when told.
class DetectorTest : public ::testing::Test {
protected:
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
    // What the next listings answer; an empty optional is a failed listing. The last one repeats.
    std::deque<std::optional<std::vector<DetectedApp>>> listings;
    std::vector<DetectEvent> events;
    Detector detector{[this](DetectEvent event) { events.push_back(std::move(event)); },
                      [this]() -> std::vector<DetectedApp> {
                          auto next = listings.front();
                          if (listings.size() > 1) listings.pop_front();
                          if (!next) throw Error("process list query failed: broken");
                          return *next;
                      },
                      clock};

    void answer(std::vector<std::optional<std::vector<DetectedApp>>> next) {
        listings.assign(next.begin(), next.end());
    }
};

const DetectedApp MEET{"org.example.Meet", "Meet"};
const DetectedApp CALL{"com.example.call", "Call"};

TEST_F(DetectorTest, AppsAlreadyUsingTheMicrophoneAtStartAreKnownButNeverReportedAsStarted) {
    answer({std::vector{MEET}});
    detector.seed_running_state(true);
    EXPECT_TRUE(detector.mic_running());
    EXPECT_THAT(detector.apps(), ::testing::ElementsAre(MEET));
    detector.poll();
    EXPECT_TRUE(events.empty());

    answer({std::vector{MEET, CALL}});
    detector.poll();
    EXPECT_THAT(events, ::testing::ElementsAre(DetectEvent{Kind::Started, {CALL}}));
}

TEST_F(DetectorTest, ChangesWithinHalfASecondOfTheLastAcceptedOneAreIgnored) {
    answer({std::vector{MEET}});
    clock->advance(499ms);
    detector.handle_mic_change(true);
    EXPECT_TRUE(events.empty()) << "the first change within 500 ms of start";
    EXPECT_FALSE(detector.mic_running());

    clock->advance(1ms);
    detector.handle_mic_change(true);
    EXPECT_THAT(events, ::testing::ElementsAre(DetectEvent{Kind::Started, {MEET}}));

    clock->advance(200ms);
    detector.handle_mic_change(false);
    EXPECT_EQ(events.size(), 1u) << "a stop right after the start";
    EXPECT_TRUE(detector.mic_running());

    // The poll, still running, finds the program gone and repairs the ignored stop.
    answer({std::vector<DetectedApp>{}});
    detector.poll();
    EXPECT_THAT(events, ::testing::ElementsAre(DetectEvent{Kind::Started, {MEET}},
                                               DetectEvent{Kind::Stopped, {MEET}}));
}

TEST_F(DetectorTest, AStartWithNobodyListedWaitsForThePollAndAStopReportsTheWholeKnownList) {
    clock->advance(1s);
    answer({std::vector<DetectedApp>{}});
    detector.handle_mic_change(true);
    EXPECT_TRUE(events.empty());

    answer({std::vector{MEET, CALL}});
    detector.poll();
    answer({std::vector{CALL}});
    detector.poll();
    clock->advance(1s);
    detector.handle_mic_change(false);
    EXPECT_THAT(events, ::testing::ElementsAre(DetectEvent{Kind::Started, {MEET, CALL}},
                                               DetectEvent{Kind::Stopped, {MEET}},
                                               DetectEvent{Kind::Stopped, {CALL}}));
    EXPECT_FALSE(detector.mic_running());
    EXPECT_TRUE(detector.apps().empty());

    // Idle, the poll does not list; a stop of an empty list is still reported.
    answer({std::nullopt});
    detector.poll();
    clock->advance(1s);
    answer({std::vector<DetectedApp>{}});
    detector.handle_mic_change(true);
    clock->advance(1s);
    detector.handle_mic_change(false);
    EXPECT_EQ(events.back(), (DetectEvent{Kind::Stopped, {}}));
}

TEST_F(DetectorTest, FailedListingsKeepTheKnownList) {
    answer({std::vector{MEET}});
    detector.seed_running_state(true);
    answer({std::nullopt});
    detector.poll();
    EXPECT_THAT(detector.apps(), ::testing::ElementsAre(MEET));

    clock->advance(1s);
    detector.handle_mic_change(false);
    clock->advance(1s);
    detector.handle_mic_change(true);
    EXPECT_TRUE(detector.mic_running()) << "the change is taken though nobody could be listed";
    EXPECT_THAT(events, ::testing::ElementsAre(DetectEvent{Kind::Stopped, {MEET}}));
    answer({std::vector{CALL}});
    detector.poll();
    EXPECT_EQ(events.back(), (DetectEvent{Kind::Started, {CALL}}));
}

}  // namespace detect_test
}  // namespace pelko::meetings::detect
