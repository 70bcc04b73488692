#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The framing of a server-sent-events body, apart from its transport and from what the data
// means: bytes in, the data texts of whole frames out. Each stream reader of the cloud uses it
// with the rules its own peer speaks.
namespace pelko::sse {

struct FrameRules {
    // Every carriage return is dropped before frames are cut, so "\r\n\r\n" ends a frame too.
    // Without it only "\n\n" ends a frame and a line loses one carriage return at its end.
    bool drop_every_cr = false;
    // Data lines are trimmed of any Unicode white space; without it, of ASCII white space only.
    bool unicode_trim = true;
    // The most text one frame may hold; 0 sets no bound. A longer frame is skipped whole: what
    // is held of it is dropped, and the rest of its bytes are passed over as they arrive, unheld,
    // up to its end, so the frames after it still come through.
    std::size_t max_frame_bytes = 0;
};

// A frame passed over for its size.
struct SkippedFrame {
    // Its first text (at most SKIPPED_HEAD_BYTES, whole characters), which names it when its
    // "id:" line or its data's own number comes early.
    std::string head;
};

inline constexpr std::size_t SKIPPED_HEAD_BYTES = 512;

// The frames of one connection, fed chunk by chunk. The bytes are decoded as one UTF-8 stream
// (a character split between chunks is decoded whole, invalid bytes become U+FFFD); a frame ends
// at the first "\n\n"; its data is the trimmed rest of each line that begins exactly with
// "data:", joined with nothing between them.
class FrameReader {
public:
    explicit FrameReader(FrameRules rules = {});

    // The data texts of the frames this chunk completes, in order; frames without data are
    // passed over.
    std::vector<std::string> feed(std::string_view chunk);

    // How many bytes are held that no frame end has closed yet (the bytes of a character still
    // awaiting its end included), for the caller's bound on an unframed stream.
    std::size_t unframed() const { return pending_bytes_.size() + buffer_.size(); }

    // The frames skipped for their size since the last call, in stream order, each given once
    // as soon as its skipping began.
    std::vector<SkippedFrame> take_skipped();

private:
    std::string data_of(std::string_view frame) const;
    void skip(std::string_view held);
    // Where the skipped frame ends in `chunk` (the offset after its last line feed), or npos when
    // it goes on past the chunk.
    std::size_t end_of_skipped(std::string_view chunk);

    FrameRules rules_;
    std::string pending_bytes_;
    std::string buffer_;
    // How much of buffer_ is known to hold no frame end.
    std::size_t scanned_ = 0;
    // Inside a frame too long to hold: its bytes are passed over up to its end.
    bool skipping_ = false;
    // The last byte passed over ended a line, so one more line feed ends the skipped frame.
    bool skipped_line_end_ = false;
    std::vector<SkippedFrame> skipped_;
};

}  // namespace pelko::sse
