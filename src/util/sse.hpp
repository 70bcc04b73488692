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
};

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

private:
    std::string data_of(std::string_view frame) const;

    FrameRules rules_;
    std::string pending_bytes_;
    std::string buffer_;
    // How much of buffer_ is known to hold no frame end.
    std::size_t scanned_ = 0;
};

}  // namespace pelko::sse
