#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/record.hpp"

// The speech-to-text engines. For now only the answer of the cloud transcription
// endpoint, which the cloud client decodes.
namespace pelko::dictation::engine {

// The answer of "/dictation/transcribe": the transcript in "text"; other keys ignored.
struct CloudTranscription {
    std::string text;

    static constexpr std::string_view NAME = "CloudTranscription";
    static constexpr auto FIELDS = std::tuple{record::field("text", &CloudTranscription::text)};

    // "missing field `text`" without it; anything but an object fails with
    // "invalid type: …, expected struct CloudTranscription".
    static CloudTranscription from_json(const nlohmann::json& value) {
        return record::read<CloudTranscription>(value);
    }
};

}  // namespace pelko::dictation::engine
