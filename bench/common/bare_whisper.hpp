#pragma once

// The anchor of the transcription benchmarks: whisper.cpp run in the benchmark's own process, with
// the options the local engine passes it, as the engine ran before it had a process of its own.

#include <whisper.h>

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "dictation/engine.hpp"

namespace pelko::bench {

// whisper.cpp in this process, with the options the local engine passes it.
class BareWhisper final : public dictation::engine::SttEngine {
public:
    ~BareWhisper() override { unload(); }
    void load(const std::filesystem::path& path) override {
        if (context_ != nullptr) return;
        context_ =
            whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params());
        if (context_ == nullptr) throw std::runtime_error("whisper.cpp cannot load the test model");
        state_ = whisper_init_state(context_);
    }
    void unload() override {
        if (state_ != nullptr) whisper_free_state(state_);
        if (context_ != nullptr) whisper_free(context_);
        state_ = nullptr;
        context_ = nullptr;
    }
    std::string transcribe(std::span<const float> samples, const std::optional<std::string>&) override {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.language = "en";
        params.token_timestamps = true;
        if (whisper_full_with_state(context_, state_, params, samples.data(),
                                    static_cast<int>(samples.size())) != 0)
            throw std::runtime_error("whisper_full failed");
        std::string text;
        for (int i = 0; i < whisper_full_n_segments_from_state(state_); ++i)
            text += whisper_full_get_segment_text_from_state(state_, i);
        return text;
    }
    bool requires_local_model() const override { return true; }
    bool is_loaded() const override { return context_ != nullptr; }

private:
    whisper_context* context_ = nullptr;
    whisper_state* state_ = nullptr;
};

}  // namespace pelko::bench
