#include <fmt/format.h>

#include <thread>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "dictation/action.hpp"
#include "dictation/audio_manager.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/history.hpp"
#include "dictation/model.hpp"
#include "dictation/overlay.hpp"
#include "dictation/paste.hpp"
#include "dictation/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace pelko::dictation {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation";
// The overlay is built this long after start-up, out of the way of the first window's work.
constexpr std::chrono::seconds PRELOAD_DELAY{3};

}  // namespace

void init(App& app, std::shared_future<void> after) {
    // Before the hotkey is grabbed: a key the last run's paste left held would spoil every chord.
    paste::release_keys_left_held();
    const std::filesystem::path dir = paths::app_data_dir() / "dictation";
    for (const std::filesystem::path& needed : {models_dir(), history::recordings_dir()}) {
        std::error_code error;
        std::filesystem::create_directories(needed, error);
        if (error)
            log::warn(TARGET, "Could not create dictation data dir {}: {}", dir.string(), error.message());
    }

    const settings::DictationSettings settings = settings::current();
    if (std::optional<std::filesystem::path> path = model::resolve_model_path_in(models_dir(), settings)) {
        log::info(TARGET, "Dictation model resolved: {}", path->string());
    } else if (settings.engine == settings::DictationEngine::Cloud) {
        log::info(TARGET, "No local dictation model; the Tavlin Cloud engine is active and needs none.");
    } else {
        log::warn(TARGET,
                  "No dictation model available yet \u2014 download one from the catalog (Settings \u2192 "
                  "Dictation) or place a whisper *.gguf file in {}.",
                  models_dir().string());
    }

    auto manager = std::make_shared<audio_manager::AudioRecordingManager>(
        [&app](const std::vector<float>& levels) { overlay::emit_levels(app, levels); });

    std::unique_ptr<engine::SttEngine> chosen;
    if (settings.engine == settings::DictationEngine::Cloud) {
        chosen = std::make_unique<engine::CloudStt>();
    } else {
        chosen = std::make_unique<engine::LocalWhisper>();
    }
    std::shared_ptr<engine::EngineSlot> slot = engine::make_slot(std::move(chosen));
    auto pipeline = std::make_shared<action::DictationPipeline>(
        app, action::manager_recorder(manager), slot, action::program_surfaces(), settings::store());
    model::spawn_idle_unload_timer(slot);
    history::spawn_retention_sweeper(app, std::move(after));
    app.manage(std::make_shared<DictationState>(DictationState{
        coordinator::DictationCoordinator(pipeline), slot, std::make_shared<model::DownloadRegistry>()}));
    overlay::init(app);

    if (!settings.enabled) {
        log::info(TARGET, "Dictation is disabled \u2014 enable it in Settings \u2192 Dictation.");
        return;
    }
    try {
        register_hotkey(app, settings.hotkey);
    } catch (const std::exception& e) {
        log::error(TARGET, "Dictation hotkey unavailable at boot: {}", e.what());
    }
    if (app.windows().without_display()) return;
    runtime::spawn([&app] {
        clock::sleep_for(*clock::current(), PRELOAD_DELAY);
        overlay::preload(app);
    });
}

}  // namespace pelko::dictation
