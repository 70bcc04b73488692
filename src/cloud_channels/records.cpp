#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {

std::vector<ContextRef> context_refs_from_json(const cloud::Json& value) {
    return json::records_of<ContextRef>(value);
}

}  // namespace pelko::cloud_channels
