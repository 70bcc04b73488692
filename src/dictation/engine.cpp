#include "dictation/engine.hpp"

#include "util/json.hpp"

namespace pelko::dictation::engine {

CloudTranscription CloudTranscription::from_json(const nlohmann::json& value) {
    json::ObjectReader reader(value, "CloudTranscription");
    return CloudTranscription{reader.field<std::string>("text")};
}

}  // namespace pelko::dictation::engine
