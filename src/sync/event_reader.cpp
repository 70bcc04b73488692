#include <fmt/format.h>

#include "sync/sync.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

// The reading of the repository events stream, apart from its connection: what the cloud sends
// is cut into frames and announcements here, with nothing of the transport.
namespace pelko::sync {

namespace {

constexpr std::size_t LOGGED_BAD_FRAMES = 3;
constexpr std::size_t MAX_BAD_FRAMES = 20;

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

std::string parse_repo_event(std::string_view data) {
    json::Json value = json::parse_strict(data);
    json::Json id;
    if (value.is_object()) {
        auto found = value.find("projectId");
        if (found == value.end()) throw Error("missing field `projectId`");
        id = *found;
    } else if (value.is_array()) {
        if (value.size() != 1) json::invalid_length(value.size(), "tuple struct RepoEvent with 1 element");
        id = value[0];
    } else {
        json::invalid_type(value, "struct RepoEvent");
    }
    return json::read<json::Uuid>(id).text;
}

RepoEventReader::RepoEventReader(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

std::vector<std::string> RepoEventReader::feed(std::string_view chunk) {
    pending_bytes_.append(chunk);
    std::size_t whole = complete_utf8_prefix(pending_bytes_);
    std::string text = unicode::decode_lossy(std::string_view(pending_bytes_).substr(0, whole));
    pending_bytes_.erase(0, whole);
    for (char c : text) {
        if (c != '\r') buffer_ += c;
    }

    std::vector<std::string> announced;
    // Each search starts where the last one ended, so a long frame is not read again with every chunk.
    std::size_t end;
    while ((end = buffer_.find("\n\n", scanned_ == 0 ? 0 : scanned_ - 1)) != std::string::npos) {
        scanned_ = 0;
        std::string frame = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        std::string data;
        std::size_t start = 0;
        while (start < frame.size()) {
            std::size_t stop = frame.find('\n', start);
            if (stop == std::string::npos) stop = frame.size();
            std::string_view line = std::string_view(frame).substr(start, stop - start);
            if (line.starts_with("data:")) data += text::trim(line.substr(5));
            start = stop + 1;
        }
        if (data.empty()) continue;
        try {
            announced.push_back(parse_repo_event(data));
        } catch (const std::exception& e) {
            ++bad_frames_;
            if (bad_frames_ <= LOGGED_BAD_FRAMES)
                log_(fmt::format("sync: repo event ignored ({}): {}", e.what(), data));
            if (bad_frames_ >= MAX_BAD_FRAMES) throw Error("repo events: too many unparseable frames");
        }
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > MAX_REPO_EVENT_FRAME_BYTES) {
        throw Error(fmt::format("repo events: a frame is longer than {} bytes", MAX_REPO_EVENT_FRAME_BYTES));
    }
    return announced;
}

}  // namespace pelko::sync
