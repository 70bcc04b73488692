#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The framing between the program and its speech engine process: a frame is one line of JSON,
// its header, followed by the number of raw bytes its "bytes" member gives (the audio's 32-bit
// samples one way, a transcript's text the other), so neither side parses audio as text nor
// trusts a length it has not bounded.
namespace pelko::dictation::speech {

// A header is a short object; a longer line is no frame of ours.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

struct Frame {
    nlohmann::json header;
    std::string payload;
};

// The frame's bytes; "bytes" is set to the payload's length. Text that is not valid UTF-8 is
// written with U+FFFD in its place, so a header always encodes.
inline std::string encode_frame(nlohmann::json header, std::string_view payload = {}) {
    header["bytes"] = payload.size();
    std::string out = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    out.append(payload);
    return out;
}

// Collects frames from bytes as they arrive. A header that is too long, not a JSON object, or
// announces more than `max_payload` bytes throws std::runtime_error: the stream is then beyond
// reading and its writer is ended.
class FrameReader {
public:
    explicit FrameReader(std::uint64_t max_payload) : max_payload_(max_payload) {}

    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }

    std::optional<Frame> next() {
        if (!header_) {
            const std::size_t end = buffer_.find('\n');
            if (end == std::string::npos) {
                if (buffer_.size() > MAX_HEADER_BYTES)
                    throw std::runtime_error("a frame's header is too long");
                return std::nullopt;
            }
            if (end > MAX_HEADER_BYTES) throw std::runtime_error("a frame's header is too long");
            nlohmann::json header = nlohmann::json::parse(
                buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!header.is_object()) throw std::runtime_error("a frame's header is not a JSON object");
            const auto bytes = header.find("bytes");
            std::uint64_t length = 0;
            if (bytes != header.end()) {
                if (!bytes->is_number_unsigned()) throw std::runtime_error("a frame's length is not a count");
                length = bytes->get<std::uint64_t>();
            }
            if (length > max_payload_) throw std::runtime_error("a frame is longer than its reader takes");
            buffer_.erase(0, end + 1);
            header_ = std::move(header);
            length_ = length;
        }
        if (buffer_.size() < length_) return std::nullopt;
        Frame frame{std::move(*header_), buffer_.substr(0, length_)};
        buffer_.erase(0, length_);
        header_.reset();
        return frame;
    }

private:
    std::uint64_t max_payload_;
    std::string buffer_;
    std::optional<nlohmann::json> header_;
    std::uint64_t length_ = 0;
};

}  // namespace pelko::dictation::speech
