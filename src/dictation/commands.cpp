#include "dictation/commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/runtime.hpp"
#include "dictation/dictation.hpp"
#include "dictation/overlay.hpp"
#include "util/log.hpp"

namespace pelko::dictation::commands {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation::commands";

using ipc::Call;
using ipc::Mode;
using ipc::Value;

std::mutex relaunch_mutex;
std::function<void()> relaunch_hook;

void emit_settings(Context& context) {
    try {
        context.app.emit(settings::SETTINGS_CHANGED, context.store.current().to_json());
    } catch (const std::exception&) {
        // An event nobody can take changes nothing the command did.
    }
}

Error save_failure(const std::exception& e) {
    return Error(fmt::format("Could not save dictation settings: {}", e.what()));
}

// Registers `text` again after a switch that did not hold; a failure is only logged.
void restore_hotkey(App& app, const std::string& text) {
    try {
        register_hotkey(app, text);
    } catch (const std::exception& e) {
        log::error(TARGET, "Could not restore previous dictation hotkey: {}", e.what());
    }
}

Context process_context(Call& call) { return Context{call.app(), settings::store()}; }

}  // namespace

nlohmann::ordered_json get_settings(Context& context) { return context.store.current().to_json(); }

nlohmann::ordered_json set_settings(Context& context, const settings::DictationSettingsPatch& patch) {
    const settings::DictationSettings previous = context.store.current();
    if (patch.hotkey) validate_hotkey(*patch.hotkey);
    const bool engine_changes = patch.engine && *patch.engine != previous.engine;
    const bool switch_hotkey = patch.hotkey && *patch.hotkey != previous.hotkey && previous.enabled;
    if (switch_hotkey) {
        unregister_hotkey(context.app, previous.hotkey);
        try {
            register_hotkey(context.app, *patch.hotkey);
        } catch (const std::exception&) {
            restore_hotkey(context.app, previous.hotkey);
            throw;
        }
    }
    settings::DictationSettings saved;
    try {
        saved = context.store.update(
            [&](settings::DictationSettings& value) { settings::apply_patch(value, patch); });
    } catch (const std::exception& e) {
        if (switch_hotkey) {
            unregister_hotkey(context.app, *patch.hotkey);
            restore_hotkey(context.app, previous.hotkey);
        }
        throw save_failure(e);
    }
    if (engine_changes) swap_live_engine(context.app, *patch.engine);
    emit_settings(context);
    return saved.to_json();
}

void enable(Context& context) {
    const settings::DictationSettings settings = context.store.current();
    register_hotkey(context.app, settings.hotkey);
    try {
        context.store.update([](settings::DictationSettings& value) { value.enabled = true; });
    } catch (const std::exception& e) {
        unregister_hotkey(context.app, settings.hotkey);
        throw save_failure(e);
    }
    overlay::preload(context.app);
    emit_settings(context);
    log::info(TARGET, "Dictation enabled (hotkey: {})", settings.hotkey);
}

void disable(Context& context) {
    cancel(context.app);
    unregister_hotkey(context.app, context.store.current().hotkey);
    try {
        context.store.update([](settings::DictationSettings& value) { value.enabled = false; });
    } catch (const std::exception& e) {
        throw save_failure(e);
    }
    emit_settings(context);
    log::info(TARGET, "Dictation disabled");
}

void cancel(App& app) {
    if (auto state = app.try_state<DictationState>()) state->coordinator.cancel();
}

void set_engine(Context& context, const std::string& engine) {
    settings::DictationEngine chosen;
    if (engine == "local") {
        chosen = settings::DictationEngine::Local;
    } else if (engine == "cloud") {
        chosen = settings::DictationEngine::Cloud;
    } else {
        throw Error(fmt::format("Unknown dictation engine '{}' (expected 'local' or 'cloud')", engine));
    }
    try {
        context.store.update([&](settings::DictationSettings& value) { value.engine = chosen; });
    } catch (const std::exception& e) {
        throw save_failure(e);
    }
    swap_live_engine(context.app, chosen);
    emit_settings(context);
    log::info(TARGET, "Dictation engine set to {}", engine);
}

nlohmann::ordered_json check_permissions() {
    // Linux asks no permission to capture; a missing device shows when a recording starts.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["microphone"] = true;
    answer["accessibility"] = keyboard::synthetic_input_available();
    return answer;
}

void request_permission(const std::string& kind) {
    // Neither permission has a prompt or a settings page to open on Linux.
    if (kind == "microphone" || kind == "accessibility") return;
    throw Error(fmt::format("Unknown permission '{}' (expected 'microphone' or 'accessibility')", kind));
}

nlohmann::ordered_json voice_platform_support() {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["dictation"] = true;
    answer["meetings"] = true;
    return answer;
}

void swap_live_engine(App& app, settings::DictationEngine engine) {
    auto state = app.try_state<DictationState>();
    if (!state) return;
    std::lock_guard lock(state->engine->mutex);
    std::unique_ptr<engine::SttEngine> next;
    if (engine == settings::DictationEngine::Cloud) {
        next = std::make_unique<engine::CloudStt>();
    } else {
        next = std::make_unique<engine::LocalWhisper>();
    }
    // The old engine, and with it a loaded model, is freed before the new one takes its place.
    state->engine->engine.reset();
    state->engine->engine = std::move(next);
}

void set_relaunch(std::function<void()> relaunch) {
    std::lock_guard lock(relaunch_mutex);
    relaunch_hook = std::move(relaunch);
}

void register_commands(ipc::Registry& registry) {
    registry.add("dictation_get_settings", Mode::Async, [](Call& call) {
        Context context = process_context(call);
        return get_settings(context);
    });
    registry.add("dictation_set_settings", Mode::Async, [](Call& call) {
        const json::Json patch_json = call.arg<json::Json>("patch");
        settings::DictationSettingsPatch patch;
        try {
            patch = settings::DictationSettingsPatch::from_json(patch_json);
        } catch (const json::ReadError& e) {
            throw Error(ipc::invalid_args("patch", call.command(), e.message()));
        }
        Context context = process_context(call);
        settings::refuse_fixed_changes(patch_json, context.store.current(), context.store.dir());
        return set_settings(context, patch);
    });
    registry.add("dictation_enable", Mode::Async, [](Call& call) {
        Context context = process_context(call);
        enable(context);
        return Value(nullptr);
    });
    registry.add("dictation_disable", Mode::Async, [](Call& call) {
        Context context = process_context(call);
        disable(context);
        return Value(nullptr);
    });
    registry.add("dictation_cancel", Mode::Async, [](Call& call) {
        cancel(call.app());
        return Value(nullptr);
    });
    registry.add("dictation_set_engine", Mode::Async, [](Call& call) {
        auto engine = call.arg<std::string>("engine");
        Context context = process_context(call);
        set_engine(context, engine);
        return Value(nullptr);
    });
    registry.add("dictation_check_permissions", Mode::Async, [](Call&) { return check_permissions(); });
    registry.add("dictation_request_permission", Mode::Async, [](Call& call) {
        request_permission(call.arg<std::string>("kind"));
        return Value(nullptr);
    });
    registry.add("dictation_relaunch", Mode::Main, [](Call&) {
        std::function<void()> relaunch;
        {
            std::lock_guard lock(relaunch_mutex);
            relaunch = relaunch_hook;
        }
        // The answer goes out before the main loop ends and the program starts anew.
        if (relaunch) runtime::post_main(std::move(relaunch));
        return Value(nullptr);
    });
    registry.add("voice_platform_support", Mode::Main, [](Call&) { return voice_platform_support(); });
    register_model_commands(registry);
    register_history_commands(registry);
}

}  // namespace pelko::dictation::commands
