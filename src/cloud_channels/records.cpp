#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {

std::vector<ContextRef> context_refs_from_json(const cloud::Json& value) {
    return json::records_of<ContextRef>(value);
}

SseData SseData::from_frame(std::string_view text) {
    // The payload is read later from the value parsed here, so a key it repeats has kept its last
    // value and never fails; only the frame's own keys are checked for repeats.
    const json::ParsedText parsed(text);
    const json::RepeatedKeysScope scope(parsed);
    return from_json(parsed.value());
}

}  // namespace pelko::cloud_channels
