/*
 * Feeds hand-cut chunks to the event-stream frame readers and compares the data texts that come
 * out, without a network or database. Two tables run over `EventFrames`, one for framing and text
 * rules and one for frames beyond the size bound; the last test runs the underlying
 * `sse::FrameReader` with different rules. A reader keeps unfinished bytes between feeds, so
 * chunks must be fed in order and each table row starts with a new reader.
 */
#include "util/sse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "util/error.hpp"

namespace pelko::cloud_channels {
namespace {

using Texts = std::vector<std::string>;

// Flattens the texts of all feeds into one list. A frame appears with the chunk that ends it, so a
// single feed may add none or several.
Texts feed_all(EventFrames& frames, const Texts& chunks) {
    Texts data;
    for (const std::string& chunk : chunks)
        for (std::string& text : frames.feed(chunk)) data.push_back(std::move(text));
    return data;
}

// What the network may do to a frame, and what must come out of it whatever the cut.
TEST(EventFraming, ChunkScriptsGiveTheirDataTexts) {
    // A frame ends at two line feeds in a row. "data: a\r\n\r\ndata: b\n\n" is therefore one
    // frame, and its data lines join to "ab". In the row with invalid bytes, \xC3 is not followed
    // by a continuation byte: it becomes U+FFFD, and the \x28 after it stays as "(".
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
        // A row may leave a frame unended, which would run into the next row if the reader were
        // shared.
        EventFrames frames;
        EXPECT_EQ(feed_all(frames, c.chunks), c.data) << c.name;
    }
}

// A frame past the bound is skipped however the network cuts it, and the frames around it come
// through: its bytes are passed over without being held, up to its end, and one warning names it.
TEST(EventFraming, AFrameBeyondTheBoundIsSkippedWithOneWarningAndTheNextOnesArrive) {
    const std::string big(MAX_EVENT_FRAME_TEXT + 1024 * 1024, 'x');
    const std::string before = "data: {\"eventSeq\":9499}\n\n";
    const std::string after = "data: {\"eventSeq\":9501}\n\n";
    // The eventSeq stands before the long payload, within the first 512 bytes, so the warning can
    // name it. The next frame is named by its id line, and the third has neither.
    const std::string seq_frame =
        "data: {\"kind\":\"message\",\"eventSeq\":9500,\"payload\":\"" + big + "\"}\n\n";
    const std::string id_frame = "id: 77\ndata: \"" + big + "\"\n\n";
    const std::string nameless = "data: \"" + big + "\"\n\n";
    // Every `size` bytes of the whole text one chunk.
    auto slices = [](const std::string& text, std::size_t size) {
        Texts chunks;
        // The last chunk may be shorter. A size of 65'537 moves the cuts by one byte against 64
        // KiB steps.
        for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
        return chunks;
    };
    // `named` is the text expected in the warning's brackets. The rows place chunk borders at the
    // bound, inside a character and between the two final line feeds, so the reader must remember
    // a line feed even while it is skipping.
    struct Case {
        std::string name;
        Texts chunks;
        std::string named;
    } cases[] = {
        {"in one chunk", {before + seq_frame + after}, "eventSeq 9500"},
        {"in 16 KiB slices", slices(before + seq_frame + after, 16 * 1024), "eventSeq 9500"},
        {"in odd slices", slices(before + id_frame + after, 65'537), "id 77"},
        {"its end split between chunks",
         {before + nameless.substr(0, nameless.size() - 1), "\n" + after},
         "no id in its first 512 bytes"},
        {"its end in the chunk after the bound, with the next frame",
         {before + nameless.substr(0, MAX_EVENT_FRAME_TEXT + 10),
          nameless.substr(MAX_EVENT_FRAME_TEXT + 10) + after},
         "no id in its first 512 bytes"},
        {"a character cut where the bound falls",
         {before + "data: \"" + std::string(MAX_EVENT_FRAME_TEXT, 'y') + "\xE2\x82", "\xAC\"\n\n" + after},
         "no id in its first 512 bytes"},
        {"a carriage return between its last line feeds is no end",
         {before + "data: " + big + "\n\r\n", "still the big frame\n\n" + after},
         "no id in its first 512 bytes"},
    };
    for (const Case& c : cases) {
        EventFrames frames;
        // Captured for each row, so the count of warnings below concerns one frame.
        testing::internal::CaptureStdout();
        const Texts data = feed_all(frames, c.chunks);
        std::fflush(stdout);
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(data, (Texts{"{\"eventSeq\":9499}", "{\"eventSeq\":9501}"})) << c.name;
        const std::string warning = "cloud_channels: sse frame exceeds 8 MiB, skipped (" + c.named + ")";
        EXPECT_NE(logged.find(warning), std::string::npos) << c.name << ": " << logged.substr(0, 300);
        // First and last occurrence are the same, so there is one warning. Two missing ones would
        // compare equal as well, which is why the text is looked for first.
        EXPECT_EQ(logged.find("sse frame exceeds"), logged.rfind("sse frame exceeds")) << c.name;
    }
}

// The same reader under the rules of the repository events, which drop every carriage return.
TEST(EventFraming, ASkippedFrameEndsAtLineFeedsWithCarriageReturnsDroppedBetween) {
    // With a bound of 64, the 106 bytes of the first line are already too many.
    sse::FrameReader frames(sse::FrameRules{.drop_every_cr = true, .max_frame_bytes = 64});
    EXPECT_TRUE(frames.feed("data: " + std::string(100, 'z') + "\r\n").empty());
    // The skip is reported before the frame has ended, and taking it empties the list, as the
    // second call shows.
    ASSERT_EQ(frames.take_skipped().size(), 1u);
    // With carriage returns dropped, the line feed of the first feed and the one here meet and end
    // the skipped frame; `EventFrames` would see no end there.
    EXPECT_EQ(frames.feed("\r\ndata: next\r\n\r\n"), Texts{"next"});
    EXPECT_TRUE(frames.take_skipped().empty());
    // The input stops at the end of a frame, so nothing is left waiting.
    EXPECT_EQ(frames.unframed(), 0u);
}

}  // namespace
}  // namespace pelko::cloud_channels
