#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"

// A Whisper model in whisper.cpp's own file format, small enough to write in a test, that the
// real loader reads and the real inference runs: one encoder and one decoder layer, width 64,
// the full vocabulary. Its attention and MLP weights are zero, so every layer passes its input
// through; the token embeddings and the final norm are chosen so that greedy decoding answers
// WORD after the prompt and the end token after WORD, whatever the audio.
namespace pelko::test {

struct TinyWhisper {
    // The text of the one word the model answers, as its token reads (a leading space).
    static constexpr const char* WORD = " hello";
    // 99 languages with the multilingual vocabulary (51865 tokens); else English only (51864).
    bool multilingual = true;
    // Its matrices in half floats (file type 1), or every tensor in 32-bit floats (file type 0).
    bool half_floats = true;
    // The layers of the decoder and of the encoder, each as silent as the first; header and
    // tensors agree on them. whisper.cpp aborts its process on 64 text layers.
    std::int32_t text_layers = 1;
    std::int32_t audio_layers = 1;
    // The bytes of the token the model answers, in place of WORD's.
    std::string word = WORD;
};

// The speech engine's program as this build made it, for a test or benchmark whose own program is
// not beside it: the configuration gate open and PELKO_SPEECH_ENGINE naming it, for the scope's life.
class ScopedSpeechEngine {
public:
    ScopedSpeechEngine();

private:
    ScopedEnv gate_;
    ScopedEnv engine_;
};

void write_tiny_whisper(const std::filesystem::path& path, const TinyWhisper& model = {});

// The bytes of the default tiny model grown to exactly `size` bytes (at least the model's own
// size), which the file check still passes: its first vocabulary word is lengthened, as a file a
// catalog names at its own size must be. `work_dir` holds the model while it is written.
std::string tiny_whisper_of_size(std::size_t size, const std::filesystem::path& work_dir);

// A spoken phrase as 16 kHz mono samples: espeak-ng speaks it, sox makes it 16 kHz mono.
std::vector<float> spoken_clip(const std::string& phrase, const std::filesystem::path& work_dir);

}  // namespace pelko::test
