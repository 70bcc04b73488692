#include "meetings/capture/system_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "meetings/capture/recorder.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace pelko::meetings::capture::system_audio {
namespace {

constexpr std::string_view TARGET = "pelko_lib::meetings::capture::system_audio";

// The tap's failures to start carry the context that tells the user where to look.
Error tap_error(const std::string& reason) {
    return Error(std::string(TAP_CONTEXT),
                 {fmt::format("could not create the system-audio tap: {}", reason)});
}

}  // namespace

SampleRing::SampleRing(std::size_t capacity) : data_(capacity) {}

std::size_t SampleRing::push(std::span<const float> samples) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t capacity = data_.size();
    const std::size_t count = std::min(samples.size(), capacity - (head - tail));
    const std::size_t at = head % capacity;
    const std::size_t first = std::min(count, capacity - at);
    std::copy_n(samples.begin(), first, data_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), count - first, data_.begin());
    head_.store(head + count, std::memory_order_release);
    return count;
}

std::size_t SampleRing::pop(std::span<float> out) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t capacity = data_.size();
    const std::size_t count = std::min(out.size(), head - tail);
    const std::size_t at = tail % capacity;
    const std::size_t first = std::min(count, capacity - at);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at), first, out.begin());
    std::copy_n(data_.begin(), count - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    tail_.store(tail + count, std::memory_order_release);
    return count;
}

void deliver(IoContext& context, const audio::InputData& data) {
    // PipeWire mixes the monitor down to the one format the stream asked for; anything else, or a
    // buffer that does not hold whole aligned samples, is not ours to guess at.
    if (data.format != audio::SampleFormat::F32 || data.bytes.empty() ||
        data.bytes.size() % sizeof(float) != 0 ||
        reinterpret_cast<std::uintptr_t>(data.bytes.data()) % alignof(float) != 0)
        return;
    const std::span<const float> samples = data.as<float>();
    const std::size_t kept = context.ring.push(samples);
    if (kept < samples.size()) context.dropped.fetch_add(samples.size() - kept, std::memory_order_relaxed);
}

SystemAudioStream::SystemAudioStream(std::shared_ptr<IoContext> context, std::uint32_t sample_rate)
    : context_(std::move(context)), chunk_(CHUNK_SAMPLES), sample_rate_(sample_rate) {}

SystemAudioStream::SystemAudioStream(SystemAudioStream&&) noexcept = default;

SystemAudioStream::~SystemAudioStream() {
    // The stream goes first, so its callback never writes into a ring that is gone.
    stream_.reset();
}

void SystemAudioStream::end() { stream_.reset(); }

std::optional<std::pair<std::vector<float>, std::uint32_t>> SystemAudioStream::poll_chunk() {
    const std::size_t count = context_->ring.pop(chunk_);
    if (count == 0) return std::nullopt;
    return std::pair{std::vector<float>(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(count)),
                     sample_rate_};
}

std::size_t SystemAudioStream::dropped() const { return context_->dropped.load(); }

SystemAudioInput SystemAudioInput::create(std::shared_ptr<audio::Host> host) {
    if (!host) host = audio::default_host();
    std::shared_ptr<audio::Device> monitor = host->default_output_monitor();
    if (!monitor) throw tap_error("no default output");
    return SystemAudioInput(std::move(monitor));
}

SystemAudioStream SystemAudioInput::start() && {
    audio::StreamConfig config;
    try {
        config = monitor_->default_input_config();
    } catch (const std::exception& e) {
        throw Error(fmt::format("could not read the tap format: {}", e.what()));
    }
    config.channels = 1;
    config.format = audio::SampleFormat::F32;
    config.buffer_size = std::nullopt;
    log::info(TARGET, "meetings: system-audio tap started (rate {}, format {})", config.sample_rate,
              audio::to_string(config.format));
    auto context = std::make_shared<IoContext>(RING_CAPACITY);
    SystemAudioStream stream(context, config.sample_rate);
    try {
        stream.stream_ = monitor_->build_input_stream(
            config, [context](const audio::InputData& data) { deliver(*context, data); },
            [](const std::string& message) {
                log::error(TARGET, "meetings: system-audio stream error: {}", message);
            });
    } catch (const std::exception& e) {
        throw tap_error(e.what());
    }
    try {
        stream.stream_->play();
    } catch (const std::exception& e) {
        throw Error(fmt::format("could not start the aggregate device: {}", e.what()));
    }
    return stream;
}

}  // namespace pelko::meetings::capture::system_audio

namespace pelko::meetings::capture::recorder {
namespace {

constexpr std::string_view TARGET = "pelko_lib::meetings::capture::recorder";

}  // namespace

std::size_t spawn_system_capture(StopFlag stop, FeedSender feed, channel::Sender<SystemReport> ready) {
    std::optional<system_audio::SystemAudioStream> stream;
    try {
        stream.emplace(system_audio::SystemAudioInput::create().start());
    } catch (const std::exception& e) {
        ready.send(SystemReport(full_message(e)));
        return 0;
    }
    ready.send(SystemReport());
    while (true) {
        if (stop->load()) {
            // What the monitor delivered before the stop is still part of the recording: its stream
            // is closed first, so no buffer lands in the ring after it was emptied.
            stream->end();
            while (auto chunk = stream->poll_chunk())
                if (!feed.send(Feed::system(std::move(chunk->first), chunk->second))) break;
            break;
        }
        auto chunk = stream->poll_chunk();
        if (!chunk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (!feed.send(Feed::system(std::move(chunk->first), chunk->second))) break;
    }
    const std::size_t dropped = stream->dropped();
    if (dropped > 0) log::warn(TARGET, "meetings: system-audio ring dropped {} samples", dropped);
    stream.reset();
    feed.close();
    return dropped;
}

}  // namespace pelko::meetings::capture::recorder
