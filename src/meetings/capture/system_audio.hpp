#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio.hpp"

// The sound the computer plays, captured as one mono channel from the default output's monitor.
// The audio system's thread only copies each buffer into a lock-free ring; the system capture
// thread takes it out in small chunks, so nothing on the audio thread waits or allocates.
namespace pelko::meetings::capture::system_audio {

// The node name of the capture stream, which dictation never offers as a microphone.
inline constexpr std::string_view TAP_NODE_NAME = "tavlin-audio-tap";
inline constexpr std::size_t RING_CAPACITY = 65536;
inline constexpr std::size_t CHUNK_SAMPLES = 256;

// The context put in front of a failure to start the capture.
inline constexpr std::string_view TAP_CONTEXT =
    "the PipeWire sound server may not be running, or it has no default output";

// A single-producer single-consumer ring of floats: one thread pushes, one other pops.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);
    // Answers how many of `samples` fitted; the rest are not kept.
    std::size_t push(std::span<const float> samples);
    // Moves up to `out.size()` samples into `out`; answers how many.
    std::size_t pop(std::span<float> out);

private:
    std::vector<float> data_;
    std::atomic<std::size_t> head_{0};  // next to write, advanced by the producer
    std::atomic<std::size_t> tail_{0};  // next to read, advanced by the consumer
};

// What the audio thread's callback writes to: the ring and the count of samples it had no room for.
struct IoContext {
    explicit IoContext(std::size_t capacity) : ring(capacity) {}
    SampleRing ring;
    std::atomic<std::size_t> dropped{0};
};

// The callback's work for one buffer: 32-bit float samples go into the ring, those without room
// are counted as dropped; a buffer of another format or of a partial sample is skipped.
void deliver(IoContext& context, const audio::InputData& data);

// A running capture; dropping it stops the stream before the ring goes away.
class SystemAudioStream {
public:
    SystemAudioStream(std::shared_ptr<IoContext> context, std::uint32_t sample_rate);
    ~SystemAudioStream();
    SystemAudioStream(SystemAudioStream&&) noexcept;
    SystemAudioStream& operator=(SystemAudioStream&&) = delete;

    // Closes the monitor's stream, so nothing more is delivered; what it delivered up to then stays
    // in the ring for poll_chunk.
    void end();
    // Up to 256 samples with their rate, or nothing when the ring is empty. Never blocks.
    std::optional<std::pair<std::vector<float>, std::uint32_t>> poll_chunk();
    std::size_t dropped() const;
    std::uint32_t sample_rate() const { return sample_rate_; }

private:
    friend class SystemAudioInput;
    std::shared_ptr<IoContext> context_;
    std::unique_ptr<audio::InputStream> stream_;
    std::vector<float> chunk_;
    std::uint32_t sample_rate_ = 0;
};

// The default output's monitor, ready to be captured.
class SystemAudioInput {
public:
    // Throws Error (with TAP_CONTEXT in front) when the host has no default output.
    static SystemAudioInput create(std::shared_ptr<audio::Host> host = nullptr);
    // Opens a mono 32-bit float stream on the monitor at the device's rate and starts it. Throws
    // Error.
    SystemAudioStream start() &&;

private:
    explicit SystemAudioInput(std::shared_ptr<audio::Device> monitor) : monitor_(std::move(monitor)) {}
    std::shared_ptr<audio::Device> monitor_;
};

}  // namespace pelko::meetings::capture::system_audio
