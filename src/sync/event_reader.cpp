/*
 * Turns the raw chunks of the event stream into the ids of projects announced as changed. The
 * reader keeps an unfinished frame and a count of bad frames between chunks, so one reader must
 * serve one connection from start to end.
 */
#include <fmt/format.h>

#include "sync/sync.hpp"
#include "util/json.hpp"
#include "util/sse.hpp"

// The reading of the repository events stream, apart from its connection: what the cloud sends
// is cut into frames and announcements here, with nothing of the transport.
namespace pelko::sync {

namespace {

// Bad frames 1 to 3 are logged, 4 to 19 are skipped silently, and the 20th ends the reading. Good
// frames in between do not reset the count.
constexpr std::size_t LOGGED_BAD_FRAMES = 3;
constexpr std::size_t MAX_BAD_FRAMES = 20;

}  // namespace

// Accepts the id as {"projectId": id} or as a one-element array [id]; other keys of the object are
// ignored.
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

RepoEventReader::RepoEventReader(std::function<void(const std::string&)> log)
    : log_(std::move(log)), frames_(sse::FrameRules{.drop_every_cr = true, .unicode_trim = false}) {}

std::vector<std::string> RepoEventReader::feed(std::string_view chunk) {
    std::vector<std::string> announced;
    for (const std::string& data : frames_.feed(chunk)) {
        try {
            announced.push_back(parse_repo_event(data));
        } catch (const std::exception& e) {
            ++bad_frames_;
            if (bad_frames_ <= LOGGED_BAD_FRAMES)
                log_(fmt::format("sync: repo event ignored ({}): {}", e.what(), data));
            if (bad_frames_ >= MAX_BAD_FRAMES) throw Error("repo events: too many unparseable frames");
        }
    }
    // Measures only what is still waiting for its frame end, which bounds the memory a
    // never-ending frame can take. Throwing also drops the ids gathered from this chunk.
    if (frames_.unframed() > MAX_REPO_EVENT_FRAME_BYTES) {
        throw Error(fmt::format("repo events: a frame is longer than {} bytes", MAX_REPO_EVENT_FRAME_BYTES));
    }
    return announced;
}

}  // namespace pelko::sync
