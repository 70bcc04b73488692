#include <fmt/format.h>

#include <limits>
#include <thread>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "dictation/action.hpp"
#include "dictation/audio/recorder.hpp"
#include "dictation/dictation.hpp"
#include "dictation/history.hpp"
#include "dictation/model.hpp"
#include "dictation/overlay.hpp"
#include "util/log.hpp"

namespace pelko::dictation::action {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::dictation::action";
constexpr const char* TITLE = "Dictation";
constexpr const char* PASTE_REFUSED =
    "Could not paste the text. Grant Tavlin Accessibility access in System Settings \u2192 Privacy & "
    "Security \u2192 Accessibility.";

class ManagerRecorder final : public Recorder {
public:
    explicit ManagerRecorder(std::shared_ptr<audio_manager::AudioRecordingManager> manager)
        : manager_(std::move(manager)) {}
    void try_start_recording(settings::VadPolicy policy) override { manager_->try_start_recording(policy); }
    std::optional<std::vector<float>> stop_recording(std::uint64_t generation) override {
        return manager_->stop_recording(generation);
    }
    void cancel_recording() override { manager_->cancel_recording(); }
    std::uint64_t cancel_generation() const override { return manager_->cancel_generation(); }

private:
    std::shared_ptr<audio_manager::AudioRecordingManager> manager_;
};

// The one way a stop task tells of a failure that has a cause.
void report(App& app, const std::string& message) {
    log::error(TARGET, "Dictation pipeline error: {}", message);
    notify::notify(app, TITLE, message);
}

std::string start_failure_text(const std::string& message) {
    if (audio::recorder::is_microphone_access_denied(message))
        return "Microphone access is denied. Enable it for Tavlin in System Settings \u2192 Privacy & "
               "Security \u2192 Microphone.";
    if (audio::recorder::is_no_input_device_error(message))
        return "No microphone found. Connect an input device and try again.";
    return "Could not start recording. Check the microphone and try again.";
}

// The engine's answer: its text, or the message of its error.
struct Transcribed {
    std::string text;
    std::optional<std::string> error;
};

}  // namespace

struct DictationPipeline::Shared {
    App& app;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<engine::EngineSlot> slot;
    Surfaces surfaces;
    settings::Store& store;
};

namespace {

using SharedRef = std::shared_ptr<const DictationPipeline::Shared>;

// Ends every stop task, by whatever path it leaves: the overlay goes, Escape is free and the
// coordinator may take the next press. Each step is tried even when one before it failed.
class FinishGuard {
public:
    explicit FinishGuard(SharedRef shared) : shared_(std::move(shared)) {}
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;
    ~FinishGuard() {
        App& app = shared_->app;
        log::best_effort(TARGET, "hide the dictation overlay", [&] { shared_->surfaces.hide(app); });
        log::best_effort(TARGET, "release the cancel shortcut", [&] { unregister_cancel_shortcut(app); });
        log::best_effort(TARGET, "end the dictation", [&] {
            if (auto state = app.try_state<DictationState>()) state->coordinator.notify_processing_finished();
        });
    }

private:
    SharedRef shared_;
};

// Runs on the main thread, where the clipboard and the synthetic keys live.
void paste_step(const SharedRef& shared, std::uint64_t generation, std::string text) {
    if (shared->recorder->cancel_generation() != generation) {
        log::debug(TARGET, "Dictation cancelled before paste");
        return;
    }
    App& app = shared->app;
    shared->surfaces.paste_text(app, std::move(text), [&app](std::optional<std::string> failure) {
        if (!failure) {
            log::debug(TARGET, "Dictation text pasted successfully");
            return;
        }
        log::error(TARGET, "Failed to paste transcription: {}", *failure);
        notify::notify(app, TITLE, PASTE_REFUSED);
    });
}

// Writes the recording and waits for it; none when it could not be written (logged), in which
// case a part written is left for the orphan sweep.
std::optional<fs::path> save_recording(std::shared_ptr<const std::vector<float>> samples) {
    try {
        const fs::path wav = history::new_recording_path(history::recordings_dir());
        runtime::start_blocking([wav, samples] { history::write_wav_16k_mono(wav, *samples); }).get();
        return wav;
    } catch (const Error& e) {
        log::warn(TARGET, "Could not save dictation WAV: {}", full_message(e));
    } catch (const std::exception& e) {
        log::warn(TARGET, "Dictation WAV save task failed: {}", e.what());
    }
    return std::nullopt;
}

void run_stop_task(const SharedRef& shared, std::uint64_t generation,
                   const settings::DictationSettings& settings) {
    FinishGuard guard(shared);
    App& app = shared->app;
    Recorder& recorder = *shared->recorder;

    std::optional<std::vector<float>> recorded;
    try {
        recorded = runtime::start_blocking([recorder = shared->recorder, generation] {
                       return recorder->stop_recording(generation);
                   }).get();
    } catch (const std::exception& e) {
        report(app, fmt::format("Recording stop task failed: {}", e.what()));
        return;
    }
    if (!recorded) {
        log::debug(TARGET, "No samples retrieved from recording stop");
        return;
    }
    if (recorder.cancel_generation() != generation) {
        log::debug(TARGET, "Dictation cancelled after recording stop");
        return;
    }
    if (recorded->empty()) {
        log::debug(TARGET, "Recording produced no audio samples; nothing to transcribe");
        return;
    }
    const std::int32_t duration = duration_ms(recorded->size());
    auto samples = std::make_shared<const std::vector<float>>(std::move(*recorded));

    // The recording is on disk and its row written before the engine runs, so that a quit or a
    // kill during the transcription leaves the dictation for the next start to show and retry.
    const bool cloud = settings.engine == settings::DictationEngine::Cloud;
    history::NewEntry entry{.model_id = cloud ? std::optional<std::string>() : settings.model_id,
                            .engine = cloud ? "cloud" : "local",
                            .status = "pending",
                            .duration_ms = duration};
    const std::optional<fs::path> wav = save_recording(samples);
    std::optional<std::string> row;
    if (wav) {
        entry.audio_path = *wav;
        row = history::record_pending(app, entry);
    }

    std::optional<Transcribed> result;
    std::string job_failure;
    try {
        result = runtime::start_blocking([slot = shared->slot, samples, language = settings.language] {
                     try {
                         return Transcribed{transcribe_blocking(*slot, *samples, language), std::nullopt};
                     } catch (const Error& e) {
                         return Transcribed{"", full_message(e)};
                     }
                 }).get();
    } catch (const std::exception& e) {
        job_failure = e.what();
    }

    auto record = [&](const char* status, const std::string& text) {
        if (row) {
            history::finish_pending(app, *row, status, text);
        } else if (wav) {
            // The pending row could not be written; the finished one is tried once more.
            entry.text = text;
            entry.status = status;
            history::record_entry(app, entry);
        }
    };
    // Nothing is kept of a dictation that ends without an outcome.
    auto discard = [&] {
        if (row) {
            history::discard_pending(app, *row, *wav);
        } else if (wav) {
            history::remove_wav(*wav);
        }
    };
    const auto cancelled = [&] { return recorder.cancel_generation() != generation; };

    if (!result) {
        record("failed", "");
        report(app, fmt::format("Transcription task failed: {}", job_failure));
        return;
    }
    if (result->error) {
        if (cancelled()) {
            log::debug(TARGET, "Dictation cancelled after transcription error");
            discard();
            return;
        }
        record("failed", "");
        report(app, fmt::format("Transcription failed: {}", *result->error));
        return;
    }
    if (cancelled()) {
        log::debug(TARGET, "Dictation cancelled after transcription");
        discard();
        return;
    }
    log::debug(TARGET, "Raw transcription: '{}'", result->text);
    std::string cleaned = clean_transcription(result->text, settings);
    if (cleaned.empty()) {
        log::debug(TARGET, "Transcription empty after cleanup; not pasting");
        discard();
        return;
    }
    record("ok", cleaned);
    try {
        runtime::post_main([shared, generation, cleaned = std::move(cleaned)]() mutable {
            paste_step(shared, generation, std::move(cleaned));
        });
    } catch (const std::exception& e) {
        report(app, fmt::format("Failed to run paste on main thread: {}", e.what()));
    }
}

}  // namespace

std::shared_ptr<Recorder> manager_recorder(std::shared_ptr<audio_manager::AudioRecordingManager> manager) {
    return std::make_shared<ManagerRecorder>(std::move(manager));
}

Surfaces program_surfaces() {
    return Surfaces{[](App& app, std::string_view state) { overlay::show_state(app, state); },
                    [](App& app) { overlay::hide(app); },
                    [](App& app, std::string text, paste::Done done) {
                        paste::paste_text(app, std::move(text), std::move(done));
                    }};
}

std::int32_t duration_ms(std::size_t samples) {
    const std::uint64_t ms = static_cast<std::uint64_t>(samples) * 1000 / 16000;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int32_t>::max()));
}

DictationPipeline::DictationPipeline(App& app, std::shared_ptr<Recorder> recorder,
                                     std::shared_ptr<engine::EngineSlot> slot, Surfaces surfaces,
                                     settings::Store& store)
    : shared_(std::make_shared<Shared>(
          Shared{app, std::move(recorder), std::move(slot), std::move(surfaces), store})) {}

bool DictationPipeline::start() {
    log::debug(TARGET, "DictationPipeline::start");
    model::touch_engine_use();
    bool needs_model = false;
    {
        std::lock_guard lock(shared_->slot->mutex);
        needs_model = shared_->slot->engine && shared_->slot->engine->requires_local_model();
    }
    // The model loads while the user speaks; a transcription that comes first waits on the lock.
    if (needs_model) {
        if (std::optional<fs::path> path = model::resolve_current_model_path()) {
            std::thread([slot = shared_->slot, path = *path] {
                std::lock_guard lock(slot->mutex);
                try {
                    if (slot->engine) slot->engine->load(path);
                } catch (const std::exception& e) {
                    log::warn(TARGET, "Background model load failed: {}", e.what());
                }
            }).detach();
        } else {
            log::warn(TARGET,
                      "Dictation started with no model available; transcription will fail with a hint");
        }
    }
    const settings::DictationSettings settings = shared_->store.current();
    try {
        shared_->recorder->try_start_recording(settings.vad_policy);
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to start dictation recording: {}", e.what());
        notify::notify(shared_->app, TITLE, start_failure_text(e.what()));
        return false;
    }
    shared_->surfaces.show_state(shared_->app, "recording");
    register_cancel_shortcut(shared_->app);
    return true;
}

void DictationPipeline::stop() {
    log::debug(TARGET, "DictationPipeline::stop");
    unregister_cancel_shortcut(shared_->app);
    shared_->surfaces.show_state(shared_->app, "transcribing");
    const std::uint64_t generation = shared_->recorder->cancel_generation();
    settings::DictationSettings settings = shared_->store.current();
    runtime::spawn([shared = SharedRef(shared_), generation, settings = std::move(settings)] {
        run_stop_task(shared, generation, settings);
    });
}

void DictationPipeline::cancel() {
    log::debug(TARGET, "DictationPipeline::cancel");
    shared_->recorder->cancel_recording();
    shared_->surfaces.hide(shared_->app);
    unregister_cancel_shortcut(shared_->app);
}

}  // namespace pelko::dictation::action
