#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "util/error.hpp"

namespace pelko::cloud_channels {
namespace {

using Texts = std::vector<std::string>;

Texts feed_all(EventFrames& frames, const Texts& chunks) {
    Texts data;
    for (const std::string& chunk : chunks)
        for (std::string& text : frames.feed(chunk)) data.push_back(std::move(text));
    return data;
}

// What the network may do to a frame, and what must come out of it whatever the cut.
TEST(EventFraming, ChunkScriptsGiveTheirDataTexts) {
    struct Case {
        std::string name;
        Texts chunks;
        Texts data;
    } cases[] = {
        {"split frame", {"data: {\"a\"", ":1}\n", "\n"}, {"{\"a\":1}"}},
        {"two per chunk", {"data: 1\n\ndata: 2\n\n"}, {"1", "2"}},
        {"a split UTF-8 character", {"data: \xE2\x82", "\xAC\n\n"}, {"\xE2\x82\xAC"}},
        {"a four-byte character split thrice",
         {"data: \xF0", "\x9F", "\x98", "\x80\n\n"},
         {"\xF0\x9F\x98\x80"}},
        {"\\r\\n lines", {"event: message\r\ndata: a\r\n\n"}, {"a"}},
        {"\\r\\n\\r\\n is no boundary", {"data: a\r\n\r\ndata: b\n\n"}, {"ab"}},
        {"a space after data: changes nothing", {"data: x\n\ndata:x\n\n"}, {"x", "x"}},
        {"two data lines joined with nothing", {"data: {\"a\":\ndata: 1}\n\n"}, {"{\"a\":1}"}},
        {"Unicode white space trimmed", {"data:\xC2\xA0x\xE3\x80\x80\n\n"}, {"x"}},
        {"comment-only frame skipped", {": keep-alive\n\ndata: 1\n\n"}, {"1"}},
        {"event-only frame skipped", {"event: ping\n\n"}, {}},
        {"empty data skipped", {"data:\ndata:  \n\n"}, {}},
        {"\" data:\" and \"Data:\" ignored", {" data: a\nData: b\ndata: c\n\n"}, {"c"}},
        {"id and retry ignored", {"id: 7\nretry: 10\ndata: c\n\n"}, {"c"}},
        {"invalid bytes become U+FFFD",
         {"data: a\xFF", "b\xC3\x28\n\n"},
         {"a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD("}},
        {"unended frame held", {"data: a\n"}, {}},
    };
    for (const Case& c : cases) {
        EventFrames frames;
        EXPECT_EQ(feed_all(frames, c.chunks), c.data) << c.name;
    }
}

TEST(EventFraming, UnframedTextBeyondTheCapFails) {
    EventFrames frames;
    const std::string half(MAX_UNFRAMED_EVENT_TEXT / 2, 'x');
    // Only text left without a frame end counts: what a chunk ends is cut before the bound.
    EXPECT_TRUE(frames.feed("data:" + half.substr(5)).empty());
    EXPECT_EQ(frames.feed(half + "\n\n").size(), 1u);
    EXPECT_TRUE(frames.feed("data:" + half).empty());
    try {
        frames.feed(half);
        FAIL() << "no failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "sse frame exceeds 8 MiB");
    }
}

}  // namespace
}  // namespace pelko::cloud_channels
