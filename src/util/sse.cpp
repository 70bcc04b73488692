#include "util/sse.hpp"

#include <utility>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::sse {

namespace {

// The length of the start of `bytes` that holds only whole UTF-8 characters: a character cut
// at the end of a chunk waits for the rest of it in the next one.
std::size_t complete_utf8_prefix(std::string_view bytes) {
    std::size_t end = bytes.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == end) return end;
    auto lead = static_cast<unsigned char>(bytes[end - 1 - back]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > back + 1) return end - 1 - back;
    return end;
}

SkippedFrame skipped_frame(std::string_view text) {
    return SkippedFrame{std::string(unicode::utf8_prefix(text, SKIPPED_HEAD_BYTES))};
}

}  // namespace

FrameReader::FrameReader(FrameRules rules) : rules_(rules) {}

std::vector<std::string> FrameReader::feed(std::string_view chunk) {
    std::vector<std::string> frames;
    if (skipping_) {
        const std::size_t end = end_of_skipped(chunk);
        if (end == std::string_view::npos) return frames;
        skipping_ = false;
        chunk.remove_prefix(end);
    }
    std::string_view decoded_from = chunk;
    if (!pending_bytes_.empty()) {
        pending_bytes_.append(chunk);
        decoded_from = pending_bytes_;
    }
    const std::size_t whole = complete_utf8_prefix(decoded_from);
    const std::string_view bytes = decoded_from.substr(0, whole);
    // Valid text, as nearly every chunk is, goes into the buffer as it stands, without a copy.
    std::string replaced;
    const std::string_view text =
        unicode::is_valid_utf8(bytes) ? bytes : std::string_view(replaced = unicode::decode_lossy(bytes));
    if (rules_.drop_every_cr) {
        for (char c : text) {
            if (c != '\r') buffer_ += c;
        }
    } else {
        buffer_.append(text);
    }
    std::string rest(decoded_from.substr(whole));
    pending_bytes_ = std::move(rest);

    // Each search starts where the last one ended, so a long frame is not read again with every
    // chunk, and the frames are cut by offset so that a chunk of many frames is not moved for each.
    std::size_t start = 0;
    std::size_t from = scanned_ == 0 ? 0 : scanned_ - 1;
    std::size_t end;
    while ((end = buffer_.find("\n\n", from)) != std::string::npos) {
        const std::string_view frame = std::string_view(buffer_).substr(start, end + 2 - start);
        if (rules_.max_frame_bytes > 0 && frame.size() > rules_.max_frame_bytes) {
            skipped_.push_back(skipped_frame(frame));
        } else if (std::string data = data_of(frame); !data.empty()) {
            frames.push_back(std::move(data));
        }
        start = end + 2;
        from = start;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (rules_.max_frame_bytes > 0 && unframed() > rules_.max_frame_bytes) skip(buffer_);
    return frames;
}

std::vector<SkippedFrame> FrameReader::take_skipped() { return std::exchange(skipped_, {}); }

void FrameReader::skip(std::string_view held) {
    skipped_.push_back(skipped_frame(held));
    // The held text has no frame end, but its last line feed may be the first of one.
    skipped_line_end_ = !held.empty() && held.back() == '\n';
    skipping_ = true;
    // A character cut at the chunk's end belongs to the skipped frame too.
    std::string().swap(pending_bytes_);
    std::string().swap(buffer_);
    scanned_ = 0;
}

std::size_t FrameReader::end_of_skipped(std::string_view chunk) {
    // Line feeds are looked for in the raw bytes: no byte of a multi-byte UTF-8 character is one,
    // and an invalid byte would only have become U+FFFD, so the frame ends where the decoded text
    // would end it.
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c == '\r' && rules_.drop_every_cr) continue;
        if (c == '\n') {
            if (skipped_line_end_) return i + 1;
            skipped_line_end_ = true;
        } else {
            skipped_line_end_ = false;
        }
    }
    return std::string_view::npos;
}

std::string FrameReader::data_of(std::string_view frame) const {
    std::string data;
    std::size_t start = 0;
    while (start < frame.size()) {
        std::size_t stop = frame.find('\n', start);
        if (stop == std::string_view::npos) stop = frame.size();
        std::string_view line = frame.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            data += rules_.unicode_trim ? unicode::trim_white_space(line) : text::trim(line);
        }
        start = stop + 1;
    }
    return data;
}

}  // namespace pelko::sse
