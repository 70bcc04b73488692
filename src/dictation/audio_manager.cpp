#include "dictation/audio_manager.hpp"

#include "core/capture_flags.hpp"
#include "util/log.hpp"

namespace pelko::dictation::audio_manager {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation::audio_manager";
constexpr std::size_t ONE_SECOND = 16000;
constexpr std::size_t PADDED_LENGTH = 20000;

std::unique_ptr<audio::vad::VoiceActivityDetector> capture_detector() {
    return std::make_unique<audio::vad::smoothed::SmoothedVad>(
        std::make_unique<audio::vad::energy::EnergyVad>(0.01f), 15, 15, 2);
}

}  // namespace

AudioRecordingManager::AudioRecordingManager(audio::recorder::LevelCallback level_callback,
                                             std::shared_ptr<pelko::audio::Host> host)
    : level_callback_(std::move(level_callback)), host_(std::move(host)) {}

AudioRecordingManager::~AudioRecordingManager() {
    std::lock_guard state(state_mutex_);
    stop_microphone_stream();
}

RecordingState AudioRecordingManager::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void AudioRecordingManager::start_microphone_stream() {
    pelko::audio::Host& host = host_ ? *host_ : *(host_ = pelko::audio::default_host());
    std::vector<audio::device::InputDeviceInfo> devices;
    try {
        devices = audio::device::list_input_devices(host);
    } catch (const std::exception&) {
        devices.clear();
    }
    if (devices.empty()) throw Error("No input device found");
    std::lock_guard lock(recorder_mutex_);
    if (!recorder_) {
        recorder_ = std::make_unique<audio::recorder::AudioRecorder>(level_callback_, host_);
        auto vad = std::make_shared<audio::recorder::SharedVad>();
        vad->detector = capture_detector();
        recorder_->with_vad(std::move(vad), 15, 55);
    }
    try {
        recorder_->open();
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to open recorder: {}", e.what()));
    }
    is_open_ = true;
    meetings::policy::DICTATION_CAPTURING.store(true, std::memory_order_release);
    log::debug(TARGET, "Microphone stream initialized");
}

void AudioRecordingManager::stop_microphone_stream() {
    std::lock_guard open(open_mutex_);
    if (!is_open_) return;
    {
        std::lock_guard lock(recorder_mutex_);
        if (recorder_) recorder_->close();
    }
    is_open_ = false;
    meetings::policy::DICTATION_CAPTURING.store(false, std::memory_order_release);
    log::debug(TARGET, "Microphone stream stopped");
}

void AudioRecordingManager::try_start_recording(settings::VadPolicy policy) {
    std::lock_guard state(state_mutex_);
    if (state_ != RecordingState::Idle) throw Error("Already recording");
    {
        std::lock_guard open(open_mutex_);
        if (is_open_) {
            log::debug(TARGET, "Microphone stream already active");
        } else {
            try {
                start_microphone_stream();
            } catch (const std::exception& e) {
                log::error(TARGET, "Failed to open microphone stream: {}", e.what());
                throw Error(e.what());
            }
        }
    }
    std::lock_guard lock(recorder_mutex_);
    try {
        if (!recorder_) throw Error("no recorder");
        recorder_->start(policy);
    } catch (const std::exception&) {
        throw Error("Recorder not available");
    }
    state_ = RecordingState::Recording;
    log::debug(TARGET, "Recording started");
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(std::uint64_t generation) {
    {
        std::lock_guard state(state_mutex_);
        if (state_ != RecordingState::Recording) return std::nullopt;
        state_ = RecordingState::Stopping;
    }
    std::vector<float> samples;
    {
        std::lock_guard lock(recorder_mutex_);
        if (!recorder_) {
            log::error(TARGET, "Recorder not available");
        } else {
            try {
                samples = recorder_->stop();
            } catch (const std::exception& e) {
                log::error(TARGET, "stop() failed: {}", e.what());
                samples.clear();
            }
        }
    }
    {
        // The stream closes before the state says Idle: a start that came in between would
        // otherwise find the stream still open, begin on it, and lose it to this close.
        std::lock_guard state(state_mutex_);
        stop_microphone_stream();
        state_ = RecordingState::Idle;
    }
    if (cancel_generation_.load(std::memory_order_acquire) != generation) {
        log::debug(TARGET, "Recording stop cancelled; discarding captured samples");
        return std::nullopt;
    }
    if (!samples.empty() && samples.size() < ONE_SECOND) samples.resize(PADDED_LENGTH, 0.0f);
    return samples;
}

void AudioRecordingManager::cancel_recording() {
    cancel_generation_.fetch_add(1, std::memory_order_seq_cst);
    // The state lock is held until the stream is closed, so no start can begin on the stream that
    // this cancel is about to stop and close.
    std::lock_guard state(state_mutex_);
    if (state_ == RecordingState::Stopping) {
        log::debug(TARGET, "Cancellation requested while recording is stopping");
        return;
    }
    if (state_ != RecordingState::Recording) return;
    {
        std::lock_guard lock(recorder_mutex_);
        if (recorder_) {
            try {
                recorder_->stop();
            } catch (const std::exception&) {
                // A cancel drops the samples either way.
            }
        }
    }
    stop_microphone_stream();
    state_ = RecordingState::Idle;
}

}  // namespace pelko::dictation::audio_manager
