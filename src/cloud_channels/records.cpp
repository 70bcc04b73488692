#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {

std::vector<ContextRef> context_refs_from_json(const cloud::Json& value) {
    return json::records_of<ContextRef>(value);
}

SseData SseData::from_frame(std::string_view text) {
    // The payload is read later from the value parsed here, so a key it repeats has kept its last
    // value and never fails; only the frame's own keys are checked for repeats.
    json::ParsedText parsed(text);
    const json::RepeatedKeysScope scope(parsed);
    // Read without its payload, which null stands in for as any payload would, and which is then
    // moved in: a message's payload is most of the frame and is not copied.
    std::optional<cloud::Json> payload = parsed.take_member("payload");
    SseData event = from_json(parsed.value());
    if (payload) event.payload = std::move(*payload);
    return event;
}

}  // namespace pelko::cloud_channels
