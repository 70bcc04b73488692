#include "support/tiny_whisper.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "dictation/history.hpp"

namespace pelko::test {
namespace {

constexpr std::int32_t STATE = 64;
constexpr std::int32_t AUDIO_CTX = 1500;
constexpr std::int32_t TEXT_CTX = 448;
constexpr std::int32_t MELS = 80;
// The ordinary text tokens the file lists; the package names the special tokens after them.
constexpr std::int32_t TEXT_TOKENS = 50256;
constexpr std::int32_t WORD_TOKEN = 1000;
constexpr std::int32_t SPACE_TOKEN = 220;

class Writer {
public:
    Writer(const std::filesystem::path& path, bool half_floats)
        : out_(path, std::ios::binary | std::ios::trunc), half_floats_(half_floats) {
        if (!out_) throw std::runtime_error("could not create " + path.string());
    }
    void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void bytes(const std::string& text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    void floats(const std::vector<float>& values) {
        out_.write(reinterpret_cast<const char*>(values.data()),
                   static_cast<std::streamsize>(values.size() * sizeof(float)));
    }
    // One tensor; `shape` in ggml's order, the fastest dimension first. The matrices are half
    // floats, as a model of file type 1 holds them (the CPU's convolution takes no other);
    // vectors, biases and positional embeddings stay 32-bit floats. In a model of file type 0
    // every tensor is a 32-bit one.
    void tensor(const std::string& name, const std::vector<std::int32_t>& shape,
                const std::vector<float>& data) {
        const bool half = half_floats_ && shape.size() >= 2 && name.ends_with(".weight");
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        for (std::int32_t n : shape) i32(n);
        bytes(name);
        if (!half) return floats(data);
        std::vector<std::uint16_t> halves;
        halves.reserve(data.size());
        for (float value : data) halves.push_back(to_half(value));
        out_.write(reinterpret_cast<const char*>(halves.data()),
                   static_cast<std::streamsize>(halves.size() * sizeof(std::uint16_t)));
    }
    // Exact for the values this model uses: zero and small powers of two times short fractions.
    static std::uint16_t to_half(float value) {
        if (value == 0.0f) return 0;
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        const std::uint32_t sign = (bits >> 16) & 0x8000u;
        const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
        const std::uint32_t mantissa = (bits >> 13) & 0x3ffu;
        return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | mantissa);
    }
    void zeros(const std::string& name, const std::vector<std::int32_t>& shape) {
        std::size_t count = 1;
        for (std::int32_t n : shape) count *= static_cast<std::size_t>(n);
        tensor(name, shape, std::vector<float>(count, 0.0f));
    }
    void ones(const std::string& name, std::int32_t n) { tensor(name, {n}, std::vector<float>(n, 1.0f)); }

private:
    std::ofstream out_;
    bool half_floats_;
};

// A block whose attention and MLP give zero, so the residual stream passes through unchanged.
void silent_block(Writer& w, const std::string& prefix, bool cross) {
    const std::int32_t d = STATE;
    w.ones(prefix + "mlp_ln.weight", d);
    w.zeros(prefix + "mlp_ln.bias", {d});
    w.zeros(prefix + "mlp.0.weight", {d, 4 * d});
    w.zeros(prefix + "mlp.0.bias", {4 * d});
    w.zeros(prefix + "mlp.2.weight", {4 * d, d});
    w.zeros(prefix + "mlp.2.bias", {d});
    const std::vector<std::string> kinds =
        cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"};
    for (const std::string& kind : kinds) {
        w.ones(prefix + kind + "_ln.weight", d);
        w.zeros(prefix + kind + "_ln.bias", {d});
        w.zeros(prefix + kind + ".query.weight", {d, d});
        w.zeros(prefix + kind + ".query.bias", {d});
        w.zeros(prefix + kind + ".key.weight", {d, d});
        w.zeros(prefix + kind + ".value.weight", {d, d});
        w.zeros(prefix + kind + ".value.bias", {d});
        w.zeros(prefix + kind + ".out.weight", {d, d});
        w.zeros(prefix + kind + ".out.bias", {d});
    }
}

}  // namespace

void write_tiny_whisper(const std::filesystem::path& path, const TinyWhisper& model) {
    const std::int32_t vocab = model.multilingual ? 51865 : 51864;
    const std::int32_t eot = model.multilingual ? 50257 : 50256;
    Writer w(path, model.half_floats);
    w.i32(0x67676d6c);
    const std::int32_t file_type = model.half_floats ? 1 : 0;
    for (std::int32_t value : {vocab, AUDIO_CTX, STATE, 1, model.audio_layers, TEXT_CTX, STATE, 1,
                               model.text_layers, MELS, file_type})
        w.i32(value);

    w.i32(MELS);
    w.i32(201);
    w.floats(std::vector<float>(static_cast<std::size_t>(MELS) * 201, 0.0f));

    w.i32(TEXT_TOKENS);
    for (std::int32_t i = 0; i < TEXT_TOKENS; ++i) {
        std::string word = i == WORD_TOKEN ? model.word : i == SPACE_TOKEN ? " " : "t" + std::to_string(i);
        w.i32(static_cast<std::int32_t>(word.size()));
        w.bytes(word);
    }

    const std::int32_t d = STATE;
    w.zeros("encoder.positional_embedding", {d, AUDIO_CTX});
    w.zeros("encoder.conv1.weight", {3, MELS, d});
    w.zeros("encoder.conv1.bias", {1, d});
    w.zeros("encoder.conv2.weight", {3, d, d});
    w.zeros("encoder.conv2.bias", {1, d});
    w.ones("encoder.ln_post.weight", d);
    w.zeros("encoder.ln_post.bias", {d});
    for (std::int32_t layer = 0; layer < model.audio_layers; ++layer)
        silent_block(w, "encoder.blocks." + std::to_string(layer) + ".", false);

    // Every token but WORD and the end token embeds to zero, so after any of them the final norm
    // gives its bias alone, which points at WORD (logit 20 against 0 for every other token).
    // After WORD the negated norm of WORD's embedding points away from it and, through its
    // small positive spread, at the end token (logit about 25).
    std::vector<float> embedding(static_cast<std::size_t>(d) * static_cast<std::size_t>(vocab), 0.0f);
    embedding[static_cast<std::size_t>(WORD_TOKEN) * d + 0] = 4.0f;
    embedding[static_cast<std::size_t>(eot) * d + 1] = 200.0f;
    w.zeros("decoder.positional_embedding", {d, TEXT_CTX});
    w.tensor("decoder.token_embedding.weight", {d, vocab}, embedding);
    w.tensor("decoder.ln.weight", {d}, std::vector<float>(d, -1.0f));
    std::vector<float> bias(d, 0.0f);
    bias[0] = 5.0f;
    w.tensor("decoder.ln.bias", {d}, bias);
    for (std::int32_t layer = 0; layer < model.text_layers; ++layer)
        silent_block(w, "decoder.blocks." + std::to_string(layer) + ".", true);
}

ScopedSpeechEngine::ScopedSpeechEngine()
    : gate_("PELKO_UNSAFE_ENV", "1"), engine_("PELKO_SPEECH_ENGINE", PELKO_SPEECH_BINARY) {}

std::string tiny_whisper_of_size(std::size_t size, const std::filesystem::path& work_dir) {
    const std::filesystem::path file = work_dir / "tiny-whisper-of-size.gguf";
    write_tiny_whisper(file);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(file);
    if (size < bytes.size()) throw std::runtime_error("the tiny model is larger than the size asked for");
    // The header's twelve numbers, the mel filters' two and their floats, the count of words.
    constexpr std::size_t FIRST_WORD = 12 * 4 + 2 * 4 + MELS * 201 * 4 + 4;
    const std::size_t added = size - bytes.size();
    std::int32_t length = 0;
    std::memcpy(&length, bytes.data() + FIRST_WORD, sizeof length);
    length += static_cast<std::int32_t>(added);
    std::memcpy(bytes.data() + FIRST_WORD, &length, sizeof length);
    bytes.insert(FIRST_WORD + 4, added, 'x');
    return bytes;
}

std::vector<float> spoken_clip(const std::string& phrase, const std::filesystem::path& work_dir) {
    const std::filesystem::path spoken = work_dir / "spoken.wav";
    const std::filesystem::path clip = work_dir / "clip16k.wav";
    const std::string speak = "espeak-ng -w '" + spoken.string() + "' '" + phrase + "'";
    const std::string convert =
        "sox '" + spoken.string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" + clip.string() + "'";
    if (std::system(speak.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + speak);
    if (std::system(convert.c_str()) != 0) throw std::runtime_error("sox failed: " + convert);
    return dictation::history::read_wav_16k_mono(clip);
}

}  // namespace pelko::test
