#include "cloud_channels/cloud_channels.hpp"
#include "util/error.hpp"

// The channel event stream: the frames of a connection and the loop that keeps one open.
namespace pelko::cloud_channels {

std::vector<std::string> EventFrames::feed(std::string_view chunk) {
    std::vector<std::string> data = frames_.feed(chunk);
    if (frames_.unframed() > MAX_UNFRAMED_EVENT_TEXT) throw Error("sse frame exceeds 8 MiB");
    return data;
}

}  // namespace pelko::cloud_channels
