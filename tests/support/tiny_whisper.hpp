#pragma once

#include <filesystem>
#include <string>
#include <vector>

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
};

void write_tiny_whisper(const std::filesystem::path& path, const TinyWhisper& model = {});

// A spoken phrase as 16 kHz mono samples: espeak-ng speaks it, sox makes it 16 kHz mono.
std::vector<float> spoken_clip(const std::string& phrase, const std::filesystem::path& work_dir);

}  // namespace pelko::test
