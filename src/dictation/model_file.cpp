#include <fmt/format.h>
#include <ggml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>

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

// The hyperparameters before the file type: vocabulary, audio context, width, heads and layers,
// text context, width, heads and layers, mel bands.
constexpr int HYPERPARAMETERS = 10;

// Little-endian reads that never pass the end of the file: each tells whether the bytes were there.
class ModelReader {
public:
    explicit ModelReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
        std::error_code error;
        size_ = std::filesystem::file_size(path, error);
        if (error) in_.close();
    }

    bool opened() const { return in_.is_open(); }
    std::uint64_t left() const { return size_ - at_; }
    bool at_end() const { return at_ == size_; }

    bool i32(std::int32_t& value) {
        unsigned char bytes[4];
        if (left() < 4 || !in_.read(reinterpret_cast<char*>(bytes), 4)) return false;
        at_ += 4;
        value = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
        return true;
    }
    bool text(std::uint64_t length, std::string& value) {
        if (left() < length) return false;
        value.resize(length);
        if (!in_.read(value.data(), static_cast<std::streamsize>(length))) return false;
        at_ += length;
        return true;
    }
    bool skip(std::uint64_t length) {
        if (left() < length) return false;
        at_ += length;
        return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(at_)));
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t at_ = 0;
};

std::string type_name(std::int32_t type) {
    if (type >= 0 && type < GGML_TYPE_COUNT) return ggml_type_name(static_cast<ggml_type>(type));
    return fmt::format("type {}", type);
}

// The type whisper.cpp holds a tensor in, by its place in the model: the convolutions in half
// floats, the other matrices in the file type's own, every vector, bias and positional embedding
// in 32-bit floats.
ggml_type computed_type(const std::string& name, std::int32_t dimensions, ggml_type matrices) {
    if (dimensions == 3) return GGML_TYPE_F16;
    if (dimensions == 2 && name.ends_with(".weight")) return matrices;
    return GGML_TYPE_F32;
}

}  // namespace

std::optional<std::string> model_file_fault(const std::filesystem::path& path) {
    ModelReader file(path);
    if (!file.opened()) return "the file cannot be opened";
    std::int32_t magic = 0;
    if (!file.i32(magic) || static_cast<std::uint32_t>(magic) != GGML_FILE_MAGIC)
        return "the file is not a whisper.cpp model (it does not begin with the ggml magic number)";
    std::int32_t value = 0;
    for (int i = 0; i < HYPERPARAMETERS; ++i)
        if (!file.i32(value)) return "the file ends inside its header";
    std::int32_t file_type = 0;
    if (!file.i32(file_type)) return "the file ends inside its header";
    file_type %= GGML_QNT_VERSION_FACTOR;
    if (file_type == 0)
        return "the model holds its weights in 32-bit floats (file type 0), which the speech engine "
               "cannot compute with; use a model in 16-bit floats or a quantized one";
    const auto* known = std::find_if(FILE_TYPES.begin(), FILE_TYPES.end(),
                                     [&](const FileType& type) { return type.id == file_type; });
    if (known == FILE_TYPES.end())
        return fmt::format("file type {} is not one the speech engine runs", file_type);

    std::int32_t mel_bands = 0, mel_bins = 0;
    if (!file.i32(mel_bands) || !file.i32(mel_bins) || mel_bands < 0 || mel_bins < 0 ||
        !file.skip(static_cast<std::uint64_t>(mel_bands) * static_cast<std::uint64_t>(mel_bins) *
                   sizeof(float)))
        return "the file ends inside its mel filters";
    std::int32_t tokens = 0;
    if (!file.i32(tokens) || tokens < 0) return "the file ends inside its vocabulary";
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::int32_t length = 0;
        if (!file.i32(length) || !file.skip(static_cast<std::uint32_t>(length)))
            return "the file ends inside its vocabulary";
    }

    int count = 0;
    while (!file.at_end()) {
        std::int32_t dimensions = 0, name_length = 0, type = 0;
        if (!file.i32(dimensions) || !file.i32(name_length) || !file.i32(type))
            return fmt::format("the file ends inside the header of tensor {}", count + 1);
        if (dimensions < 1 || dimensions > 4)
            return fmt::format("tensor {} has {} dimensions, which no tensor of a model has", count + 1,
                               dimensions);
        std::int64_t elements = 1;
        std::int32_t row = 0;
        for (std::int32_t d = 0; d < dimensions; ++d) {
            std::int32_t extent = 0;
            if (!file.i32(extent))
                return fmt::format("the file ends inside the header of tensor {}", count + 1);
            if (extent < 1 || elements > std::numeric_limits<std::int32_t>::max() / extent)
                return fmt::format("tensor {} has a shape the speech engine cannot hold", count + 1);
            if (d == 0) row = extent;
            elements *= extent;
        }
        std::string name;
        if (name_length < 1 || !file.text(static_cast<std::uint64_t>(name_length), name))
            return fmt::format("the file ends inside the header of tensor {}", count + 1);
        const ggml_type expected = computed_type(name, dimensions, known->matrices);
        if (type != expected)
            return fmt::format("tensor '{}' is stored as {} where the speech engine computes with {}", name,
                               type_name(type), ggml_type_name(expected));
        const auto block = static_cast<std::int64_t>(ggml_blck_size(expected));
        if (row % block != 0)
            return fmt::format("tensor '{}' has rows of {} values, not whole blocks of {}", name, row, block);
        const std::uint64_t bytes = static_cast<std::uint64_t>(elements / block) *
                                    static_cast<std::uint64_t>(ggml_type_size(expected));
        if (file.left() < bytes)
            return fmt::format("the file ends inside tensor '{}' ({} of its {} bytes are there)", name,
                               file.left(), bytes);
        file.skip(bytes);
        ++count;
    }
    if (count == 0) return "the file holds no tensors";
    return std::nullopt;
}

}  // namespace pelko::dictation::engine
