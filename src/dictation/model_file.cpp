#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>

#include "dictation/engine.hpp"

namespace pelko::dictation::engine {
namespace {

// The file types whisper.cpp's converter and quantizer write that the engine computes with, and
// the type they give the model's matrices. A model in 32-bit floats (file type 0) is left out:
// whisper.cpp loads it, but its convolution weights are then 32-bit too, and the CPU's convolution
// takes half floats only and aborts the process on anything else.
struct FileType {
    std::int32_t id;
    ggml_type matrices;
};
constexpr std::array<FileType, 11> FILE_TYPES = {{
    {1, GGML_TYPE_F16},
    {2, GGML_TYPE_Q4_0},
    {3, GGML_TYPE_Q4_1},
    {7, GGML_TYPE_Q8_0},
    {8, GGML_TYPE_Q5_0},
    {9, GGML_TYPE_Q5_1},
    {10, GGML_TYPE_Q2_K},
    {11, GGML_TYPE_Q3_K},
    {12, GGML_TYPE_Q4_K},
    {13, GGML_TYPE_Q5_K},
    {14, GGML_TYPE_Q6_K},
}};

// The hyperparameters before the file type, in the file's order.
struct Header {
    std::int32_t vocabulary, audio_context, audio_width, audio_heads, audio_layers;
    std::int32_t text_context, text_width, text_heads, text_layers, mel_bands;
};

// The bounds whisper.cpp runs in without aborting or exhausting memory on sizes the file's tensors
// do not limit. Its tokenizer places its special tokens after 50256 ordinary ones: 51864 tokens in
// English; in more languages one more, with one language token past 51765 for each of the
// languages it names. A context past Whisper's own 30 seconds of audio or 448 tokens makes it
// allocate for sizes no tensor bounds (its logits take vocabulary × text context floats). Its
// decoder samples at most half the text context less four tokens for a segment, so below 10 not
// one token is sampled and every transcription comes out empty.
constexpr std::int32_t ENGLISH_VOCABULARY = 51864;
constexpr std::int32_t BEFORE_LANGUAGE_TOKENS = 51765;
constexpr std::int32_t MAX_AUDIO_CONTEXT = 1500;
constexpr std::int32_t MIN_TEXT_CONTEXT = 10;
constexpr std::int32_t MAX_TEXT_CONTEXT = 448;
constexpr std::int32_t MAX_MEL_BANDS = 128;
constexpr std::int32_t MEL_BINS = 1 + WHISPER_N_FFT / 2;

std::int32_t max_vocabulary() { return BEFORE_LANGUAGE_TOKENS + 1 + whisper_lang_max_id() + 1; }

std::optional<std::string> header_fault(const Header& h) {
    if (h.vocabulary < ENGLISH_VOCABULARY || h.vocabulary > max_vocabulary())
        return fmt::format(
            "the header gives a vocabulary of {} tokens, where a Whisper model has {} (English) or {} to {}",
            h.vocabulary, ENGLISH_VOCABULARY, ENGLISH_VOCABULARY + 1, max_vocabulary());
    if (h.audio_context < 1 || h.audio_context > MAX_AUDIO_CONTEXT)
        return fmt::format("the header gives an audio context of {}, where the speech engine takes 1 to {}",
                           h.audio_context, MAX_AUDIO_CONTEXT);
    if (h.audio_width < 1) return fmt::format("the header gives an audio width of {}", h.audio_width);
    // A width the heads do not divide fails ggml's reshape (an abort), and no heads divide by zero.
    const auto heads_fault = [&](const char* part, std::int32_t heads) -> std::optional<std::string> {
        if (heads >= 1 && h.audio_width % heads == 0) return std::nullopt;
        return fmt::format("the header gives {} {} heads for a width of {}, which they must divide", heads,
                           part, h.audio_width);
    };
    if (auto fault = heads_fault("audio", h.audio_heads)) return fault;
    if (h.audio_layers < 1) return fmt::format("the header gives {} audio layers", h.audio_layers);
    if (h.text_context < MIN_TEXT_CONTEXT || h.text_context > MAX_TEXT_CONTEXT)
        return fmt::format("the header gives a text context of {}, where the speech engine takes {} to {}",
                           h.text_context, MIN_TEXT_CONTEXT, MAX_TEXT_CONTEXT);
    // The decoder's cross attention reads the encoder's output with its own width.
    if (h.text_width != h.audio_width)
        return fmt::format(
            "the header gives a text width of {} for an audio width of {}, which it must equal", h.text_width,
            h.audio_width);
    if (auto fault = heads_fault("text", h.text_heads)) return fault;
    if (h.text_layers < 1) return fmt::format("the header gives {} text layers", h.text_layers);
    if (h.mel_bands < 1 || h.mel_bands > MAX_MEL_BANDS)
        return fmt::format("the header gives {} mel bands, where the speech engine takes 1 to {}",
                           h.mel_bands, MAX_MEL_BANDS);
    return std::nullopt;
}

// A tensor as whisper.cpp makes it from the header: its extents (fastest first, 1 past the last)
// and the type it computes with: the convolutions in half floats, the other matrices in the file
// type's own, every vector, bias and positional embedding in 32-bit floats.
struct Expected {
    std::array<std::int64_t, 4> extents{1, 1, 1, 1};
    ggml_type type = GGML_TYPE_F32;
};

enum class Kind { Vector, Wide, Matrix, WideIn, WideOut };

struct Part {
    std::string_view name;
    Kind kind;
};

// The tensors of one block, after "encoder.blocks.N." or "decoder.blocks.N."; the decoder's add
// the cross attention.
constexpr std::array<Part, 15> BLOCK_PARTS = {{
    {"mlp_ln.weight", Kind::Vector},
    {"mlp_ln.bias", Kind::Vector},
    {"mlp.0.weight", Kind::WideOut},
    {"mlp.0.bias", Kind::Wide},
    {"mlp.2.weight", Kind::WideIn},
    {"mlp.2.bias", Kind::Vector},
    {"attn_ln.weight", Kind::Vector},
    {"attn_ln.bias", Kind::Vector},
    {"attn.query.weight", Kind::Matrix},
    {"attn.query.bias", Kind::Vector},
    {"attn.key.weight", Kind::Matrix},
    {"attn.value.weight", Kind::Matrix},
    {"attn.value.bias", Kind::Vector},
    {"attn.out.weight", Kind::Matrix},
    {"attn.out.bias", Kind::Vector},
}};
constexpr std::array<Part, 9> CROSS_PARTS = {{
    {"cross_attn_ln.weight", Kind::Vector},
    {"cross_attn_ln.bias", Kind::Vector},
    {"cross_attn.query.weight", Kind::Matrix},
    {"cross_attn.query.bias", Kind::Vector},
    {"cross_attn.key.weight", Kind::Matrix},
    {"cross_attn.value.weight", Kind::Matrix},
    {"cross_attn.value.bias", Kind::Vector},
    {"cross_attn.out.weight", Kind::Matrix},
    {"cross_attn.out.bias", Kind::Vector},
}};
constexpr std::array<std::string_view, 7> ENCODER_TENSORS = {
    "encoder.positional_embedding", "encoder.conv1.weight",   "encoder.conv1.bias",  "encoder.conv2.weight",
    "encoder.conv2.bias",           "encoder.ln_post.weight", "encoder.ln_post.bias"};
constexpr std::array<std::string_view, 4> DECODER_TENSORS = {
    "decoder.positional_embedding", "decoder.token_embedding.weight", "decoder.ln.weight", "decoder.ln.bias"};

// The model's tensors, as whisper.cpp lists them from the header; a name it does not list is
// one whisper.cpp refuses only after it has allocated every weight, and then never frees.
class TensorTable {
public:
    TensorTable(const Header& header, ggml_type matrices) : h_(header), matrices_(matrices) {}

    std::int64_t count() const {
        return static_cast<std::int64_t>(ENCODER_TENSORS.size() + DECODER_TENSORS.size()) +
               static_cast<std::int64_t>(BLOCK_PARTS.size()) * h_.audio_layers +
               static_cast<std::int64_t>(BLOCK_PARTS.size() + CROSS_PARTS.size()) * h_.text_layers;
    }

    std::optional<Expected> find(std::string_view name) const {
        const std::int64_t d = h_.audio_width;
        if (name == "encoder.positional_embedding") return plain({d, h_.audio_context});
        if (name == "encoder.conv1.weight") return Expected{{3, h_.mel_bands, d, 1}, GGML_TYPE_F16};
        if (name == "encoder.conv2.weight") return Expected{{3, d, d, 1}, GGML_TYPE_F16};
        if (name == "encoder.conv1.bias" || name == "encoder.conv2.bias") return plain({1, d});
        if (name == "encoder.ln_post.weight" || name == "encoder.ln_post.bias") return plain({d});
        if (name == "decoder.positional_embedding") return plain({d, h_.text_context});
        if (name == "decoder.token_embedding.weight") return Expected{{d, h_.vocabulary, 1, 1}, matrices_};
        if (name == "decoder.ln.weight" || name == "decoder.ln.bias") return plain({d});
        for (const auto& [prefix, layers, cross] :
             {std::tuple{std::string_view("encoder.blocks."), h_.audio_layers, false},
              std::tuple{std::string_view("decoder.blocks."), h_.text_layers, true}}) {
            if (!name.starts_with(prefix)) continue;
            std::string_view rest = name.substr(prefix.size());
            const std::size_t dot = rest.find('.');
            const std::optional<std::int32_t> layer =
                layer_number(rest.substr(0, std::min(dot, rest.size())));
            if (dot == std::string_view::npos || !layer || *layer >= layers) return std::nullopt;
            return part(rest.substr(dot + 1), cross);
        }
        return std::nullopt;
    }

    // The first tensor of the table in the file's order that `seen` lacks.
    std::string first_missing(const std::set<std::string, std::less<>>& seen) const {
        std::string name;
        const auto missing = [&](std::string candidate) {
            if (seen.contains(candidate)) return false;
            name = std::move(candidate);
            return true;
        };
        for (std::string_view fixed : ENCODER_TENSORS)
            if (missing(std::string(fixed))) return name;
        for (std::int32_t i = 0; i < h_.audio_layers; ++i)
            for (const Part& p : BLOCK_PARTS)
                if (missing(fmt::format("encoder.blocks.{}.{}", i, p.name))) return name;
        for (std::string_view fixed : DECODER_TENSORS)
            if (missing(std::string(fixed))) return name;
        for (std::int32_t i = 0; i < h_.text_layers; ++i) {
            for (const Part& p : BLOCK_PARTS)
                if (missing(fmt::format("decoder.blocks.{}.{}", i, p.name))) return name;
            for (const Part& p : CROSS_PARTS)
                if (missing(fmt::format("decoder.blocks.{}.{}", i, p.name))) return name;
        }
        return name;
    }

private:
    static Expected plain(std::initializer_list<std::int64_t> extents) {
        Expected expected;
        std::copy(extents.begin(), extents.end(), expected.extents.begin());
        return expected;
    }
    // whisper.cpp writes the number in decimal, so "01" or "+1" name no tensor of its.
    static std::optional<std::int32_t> layer_number(std::string_view digits) {
        if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0'))
            return std::nullopt;
        std::int32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    std::optional<Expected> part(std::string_view name, bool cross) const {
        const auto matches = [&](const Part& p) { return p.name == name; };
        const Part* found = std::find_if(BLOCK_PARTS.begin(), BLOCK_PARTS.end(), matches);
        if (found == BLOCK_PARTS.end()) {
            if (!cross) return std::nullopt;
            found = std::find_if(CROSS_PARTS.begin(), CROSS_PARTS.end(), matches);
            if (found == CROSS_PARTS.end()) return std::nullopt;
        }
        const std::int64_t d = h_.audio_width;
        switch (found->kind) {
            case Kind::Vector:
                return plain({d});
            case Kind::Wide:
                return plain({4 * d});
            case Kind::Matrix:
                return Expected{{d, d, 1, 1}, matrices_};
            case Kind::WideOut:
                return Expected{{d, 4 * d, 1, 1}, matrices_};
            case Kind::WideIn:
                return Expected{{4 * d, d, 1, 1}, matrices_};
        }
        return std::nullopt;
    }

    Header h_;
    ggml_type matrices_;
};

std::string shape_text(const std::array<std::int64_t, 4>& extents) {
    std::size_t used = extents.size();
    while (used > 1 && extents[used - 1] == 1) --used;
    return fmt::format("[{}]",
                       fmt::join(extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(used), ", "));
}

// Little-endian reads of a descriptor from its start that never pass the end of the file: each
// tells whether the bytes were there. Reads go by offset, so the descriptor's own position, which
// a process it is handed to shares, is left as it was.
class ModelReader {
public:
    explicit ModelReader(int fd) : fd_(fd) {
        struct stat info {};
        opened_ = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        if (opened_) size_ = static_cast<std::uint64_t>(info.st_size);
    }

    bool opened() const { return opened_; }
    std::uint64_t left() const { return size_ - at_; }
    bool at_end() const { return at_ == size_; }

    bool i32(std::int32_t& value) {
        unsigned char bytes[4];
        if (!read(bytes, 4)) return false;
        value = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
        return true;
    }
    bool text(std::uint64_t length, std::string& value) {
        if (left() < length) return false;
        value.resize(length);
        return read(value.data(), length);
    }
    bool skip(std::uint64_t length) {
        if (left() < length) return false;
        at_ += length;
        return true;
    }

private:
    // Through a buffer: the vocabulary is many short words.
    bool read(void* out, std::uint64_t length) {
        if (left() < length) return false;
        auto* into = static_cast<char*>(out);
        while (length > 0) {
            if (at_ < buffer_at_ || at_ >= buffer_at_ + buffer_size_) {
                if (!fill()) return false;
            }
            const std::uint64_t offset = at_ - buffer_at_;
            const std::uint64_t take = std::min<std::uint64_t>(length, buffer_size_ - offset);
            std::memcpy(into, buffer_.data() + offset, take);
            into += take;
            at_ += take;
            length -= take;
        }
        return true;
    }
    bool fill() {
        ssize_t got;
        do {
            got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(at_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        buffer_at_ = at_;
        buffer_size_ = static_cast<std::uint64_t>(got);
        return true;
    }

    int fd_;
    bool opened_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t at_ = 0;
    std::array<char, 65536> buffer_{};
    std::uint64_t buffer_at_ = 0;
    std::uint64_t buffer_size_ = 0;
};

std::string type_name(std::int32_t type) {
    if (type >= 0 && type < GGML_TYPE_COUNT) return ggml_type_name(static_cast<ggml_type>(type));
    return fmt::format("type {}", type);
}

}  // namespace

std::optional<std::string> model_file_fault(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "the file cannot be opened";
    std::optional<std::string> fault = model_file_fault(fd);
    ::close(fd);
    return fault;
}

std::optional<std::string> model_file_fault(int fd) {
    ModelReader file(fd);
    if (!file.opened()) return "the file cannot be opened";
    std::int32_t magic = 0;
    if (!file.i32(magic) || static_cast<std::uint32_t>(magic) != GGML_FILE_MAGIC)
        return "the file is not a whisper.cpp model (it does not begin with the ggml magic number)";
    Header header{};
    for (std::int32_t* value :
         {&header.vocabulary, &header.audio_context, &header.audio_width, &header.audio_heads,
          &header.audio_layers, &header.text_context, &header.text_width, &header.text_heads,
          &header.text_layers, &header.mel_bands})
        if (!file.i32(*value)) return "the file ends inside its header";
    std::int32_t file_type = 0;
    if (!file.i32(file_type)) return "the file ends inside its header";
    if (std::optional<std::string> fault = header_fault(header)) return fault;
    file_type %= GGML_QNT_VERSION_FACTOR;
    if (file_type == 0)
        return "the model holds its weights in 32-bit floats (file type 0), which the speech engine "
               "cannot compute with; use a model in 16-bit floats or a quantized one";
    const auto* known = std::find_if(FILE_TYPES.begin(), FILE_TYPES.end(),
                                     [&](const FileType& type) { return type.id == file_type; });
    if (known == FILE_TYPES.end())
        return fmt::format("file type {} is not one the speech engine runs", file_type);

    std::int32_t mel_bands = 0, mel_bins = 0;
    if (!file.i32(mel_bands) || !file.i32(mel_bins)) return "the file ends inside its mel filters";
    // The spectrogram is made with the file's filters and fed to a convolution sized by the header.
    if (mel_bands != header.mel_bands || mel_bins != MEL_BINS)
        return fmt::format(
            "the file's mel filters are {} bands of {} bins, where the header asks for {} of {}", mel_bands,
            mel_bins, header.mel_bands, MEL_BINS);
    if (!file.skip(static_cast<std::uint64_t>(mel_bands) * static_cast<std::uint64_t>(mel_bins) *
                   sizeof(float)))
        return "the file ends inside its mel filters";
    std::int32_t tokens = 0;
    if (!file.i32(tokens) || tokens < 0) return "the file ends inside its vocabulary";
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::int32_t length = 0;
        if (!file.i32(length) || !file.skip(static_cast<std::uint32_t>(length)))
            return "the file ends inside its vocabulary";
    }

    // whisper.cpp allocates every weight the header names before it reads the first, and a file
    // it then refuses leaves them allocated: each tensor is checked against the header here.
    const TensorTable table(header, known->matrices);
    std::set<std::string, std::less<>> seen;
    int count = 0;
    while (!file.at_end()) {
        std::int32_t dimensions = 0, name_length = 0, type = 0;
        if (!file.i32(dimensions) || !file.i32(name_length) || !file.i32(type))
            return fmt::format("the file ends inside the header of tensor {}", count + 1);
        if (dimensions < 1 || dimensions > 4)
            return fmt::format("tensor {} has {} dimensions, which no tensor of a model has", count + 1,
                               dimensions);
        std::int64_t elements = 1;
        std::array<std::int64_t, 4> extents{1, 1, 1, 1};
        for (std::int32_t d = 0; d < dimensions; ++d) {
            std::int32_t extent = 0;
            if (!file.i32(extent))
                return fmt::format("the file ends inside the header of tensor {}", count + 1);
            if (extent < 1 || elements > std::numeric_limits<std::int32_t>::max() / extent)
                return fmt::format("tensor {} has a shape the speech engine cannot hold", count + 1);
            extents[static_cast<std::size_t>(d)] = extent;
            elements *= extent;
        }
        std::string name;
        if (name_length < 1 || !file.text(static_cast<std::uint64_t>(name_length), name))
            return fmt::format("the file ends inside the header of tensor {}", count + 1);
        const std::optional<Expected> expected = table.find(name);
        if (!expected) return fmt::format("tensor '{}' is not one of the model its header describes", name);
        if (!seen.insert(name).second) return fmt::format("tensor '{}' is in the file twice", name);
        if (extents != expected->extents)
            return fmt::format("tensor '{}' has the shape {} where the header makes it {}", name,
                               shape_text(extents), shape_text(expected->extents));
        if (type != expected->type)
            return fmt::format("tensor '{}' is stored as {} where the speech engine computes with {}", name,
                               type_name(type), ggml_type_name(expected->type));
        const auto block = static_cast<std::int64_t>(ggml_blck_size(expected->type));
        if (extents[0] % block != 0)
            return fmt::format("tensor '{}' has rows of {} values, not whole blocks of {}", name, extents[0],
                               block);
        const std::uint64_t bytes = static_cast<std::uint64_t>(elements / block) *
                                    static_cast<std::uint64_t>(ggml_type_size(expected->type));
        if (file.left() < bytes)
            return fmt::format("the file ends inside tensor '{}' ({} of its {} bytes are there)", name,
                               file.left(), bytes);
        file.skip(bytes);
        ++count;
    }
    if (count == 0) return "the file holds no tensors";
    if (count != table.count())
        return fmt::format("tensor '{}' is missing from the file ({} of the model's {} tensors are there)",
                           table.first_missing(seen), count, table.count());
    return std::nullopt;
}

}  // namespace pelko::dictation::engine
