#include "util/sse.hpp"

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

}  // namespace

FrameReader::FrameReader(FrameRules rules) : rules_(rules) {}

std::vector<std::string> FrameReader::feed(std::string_view chunk) {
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

    std::vector<std::string> frames;
    // Each search starts where the last one ended, so a long frame is not read again with every
    // chunk, and the frames are cut by offset so that a chunk of many frames is not moved for each.
    std::size_t start = 0;
    std::size_t from = scanned_ == 0 ? 0 : scanned_ - 1;
    std::size_t end;
    while ((end = buffer_.find("\n\n", from)) != std::string::npos) {
        std::string data = data_of(std::string_view(buffer_).substr(start, end + 2 - start));
        if (!data.empty()) frames.push_back(std::move(data));
        start = end + 2;
        from = start;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    return frames;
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
