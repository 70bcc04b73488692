#include <fmt/format.h>

#include "core/state.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "dictation/model_refusals.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

// The model screen's commands: list, choose, delete, cancel and download the catalog's models.
namespace pelko::dictation::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::dictation::commands";

using ipc::Call;
using ipc::Mode;
using ipc::Value;

// A caller's id can be any length: the refusal names its start, and its length when cut.
constexpr std::size_t SHOWN_ID_BYTES = 64;

const model::CatalogEntry& known_entry(const std::string& id) {
    const model::CatalogEntry* entry = model::find_entry(id);
    if (entry == nullptr && id.size() > SHOWN_ID_BYTES)
        throw Error(fmt::format("Unknown dictation model '{}\u2026' ({} bytes)",
                                unicode::utf8_prefix(id, SHOWN_ID_BYTES), id.size()));
    if (entry == nullptr) throw Error(fmt::format("Unknown dictation model '{}'", id));
    return *entry;
}

std::shared_ptr<DictationState> started_state(App& app) {
    auto state = app.try_state<DictationState>();
    if (!state) throw Error("Dictation is not initialized");
    return state;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void unload_engine(DictationState& state) {
    std::lock_guard lock(state.engine->mutex);
    if (state.engine->engine) state.engine->engine->unload();
}

Context process_context(Call& call) { return Context{call.app(), settings::store()}; }

// Why the user cannot have the model run as it is: the file check's fault, or the refusal its
// last load left, which the user's choosing it again forgets.
std::string unfit_text(const model::CatalogEntry& entry, const model::UnfitModel& unfit) {
    const std::string reason = unicode::shown_text(unfit.reason);
    if (unfit.kind == model::UnfitModel::Kind::Faulty)
        return fmt::format("{} cannot be used: {}", entry.name, reason);
    return fmt::format("{} is set aside until it is chosen again: {}", entry.name, reason);
}

// The database the marks of failed downloads live in; none before the program has one.
std::shared_ptr<AppState> database_of(App& app) { return app.try_state<AppState>(); }

}  // namespace

nlohmann::ordered_json list_models(Context& context) {
    std::shared_ptr<DictationState> state = started_state(context.app);
    const settings::DictationSettings settings = context.store.current();
    const fs::path dir = models_dir();
    std::optional<fs::path> fallback;
    if (!settings.model_id) fallback = model::resolve_model_path_in(dir, settings);
    std::map<std::string, std::string> failures;
    if (std::shared_ptr<AppState> database = database_of(context.app)) {
        try {
            failures = model::download_failures(database->pool);
        } catch (const std::exception& e) {
            // The files on disk are listed all the same; only the reasons of past failures are missing.
            log::warn(TARGET, "Could not read the failed model downloads: {}", e.what());
        }
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const model::CatalogEntry& entry : model::catalog()) {
        nlohmann::ordered_json info = nlohmann::ordered_json::object();
        info["id"] = entry.id;
        info["name"] = entry.name;
        info["description"] = entry.description;
        info["quant"] = entry.quant;
        info["size_bytes"] = entry.size_bytes;
        info["default"] = entry.is_default;
        info["speed_score"] = entry.speed_score;
        info["accuracy_score"] = entry.accuracy_score;
        const fs::path file = dir / entry.filename;
        std::error_code error;
        // A file the engine cannot run, or failed on, is not the model in use, and one it cannot
        // run is no download; either says why in place of a failed download's reason.
        const std::optional<model::UnfitModel> unfit =
            fs::is_regular_file(file, error) ? model::unfit_model(file) : std::nullopt;
        info["downloaded"] =
            model::is_downloaded_in(entry, dir) && !(unfit && unfit->kind == model::UnfitModel::Kind::Faulty);
        info["active"] = !unfit && (settings.model_id ? *settings.model_id == entry.id
                                                      : (fallback && same_path(*fallback, file)));
        info["downloading"] = state->downloads->is_downloading(entry.id);
        // Why the model's last download failed, until a download of it arrives; else why its file
        // is not run.
        auto failure = failures.find(entry.id);
        info["download_failure"] = failure != failures.end() ? nlohmann::ordered_json(failure->second)
                                   : unfit ? nlohmann::ordered_json(unfit_text(entry, *unfit))
                                           : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(info));
    }
    return list;
}

void set_active_model(Context& context, const std::string& model_id) {
    const model::CatalogEntry& entry = known_entry(model_id);
    if (!model::is_downloaded_in(entry, models_dir()))
        throw Error(fmt::format("{} is not downloaded yet", entry.name));
    const fs::path file = models_dir() / entry.filename;
    const std::optional<model::UnfitModel> unfit = model::unfit_model(file);
    if (unfit && unfit->kind == model::UnfitModel::Kind::Faulty) throw Error(unfit_text(entry, *unfit));
    try {
        context.store.update([&](settings::DictationSettings& value) { value.model_id = model_id; });
    } catch (const std::exception& e) {
        throw Error(fmt::format("Could not save dictation settings: {}", e.what()));
    }
    // The user's own choice of a model the engine failed on is the one way it is loaded again.
    if (unfit) {
        model::forget_refusal(file);
        log::info(TARGET, "Dictation model {} is tried again: {}", model_id,
                  unicode::shown_text(unfit->reason));
    }
    // The next transcription reads the chosen file, even when it was the active one already.
    if (auto state = context.app.try_state<DictationState>()) unload_engine(*state);
    log::info(TARGET, "Dictation active model set to {}", model_id);
    model::emit_models_changed(context.app);
    try {
        context.app.emit(settings::SETTINGS_CHANGED, context.store.current().to_json());
    } catch (const std::exception&) {
        // The choice is saved; a window that missed the event reads it on its next look.
    }
}

void delete_model(Context& context, const std::string& model_id) {
    const model::CatalogEntry& entry = known_entry(model_id);
    std::shared_ptr<DictationState> state = started_state(context.app);
    if (state->downloads->is_downloading(model_id))
        throw Error(fmt::format("{} is downloading \u2014 cancel the download first", entry.name));
    const fs::path dir = models_dir();
    const std::optional<fs::path> current = model::resolve_model_path_in(dir, context.store.current());
    const bool in_use = current && same_path(*current, dir / entry.filename);
    model::delete_model_files(entry);
    if (in_use) unload_engine(*state);
    log::info(TARGET, "Dictation model {} deleted", model_id);
    model::emit_models_changed(context.app);
}

void cancel_download(App& app, const std::string& model_id) {
    if (auto state = app.try_state<DictationState>()) state->downloads->cancel(model_id);
}

void download_model(App& app, const std::string& model_id) {
    const model::CatalogEntry& entry = known_entry(model_id);
    std::shared_ptr<DictationState> state = started_state(app);
    try {
        if (std::shared_ptr<AppState> database = database_of(app))
            model::download_and_mark(app, *state->downloads, database->pool, entry);
        else
            model::download_model(app, *state->downloads, entry);
    } catch (const Error& e) {
        // The command answers the outermost message only.
        throw Error(e.message());
    }
}

void register_model_commands(ipc::Registry& registry) {
    registry.add("dictation_list_models", Mode::Async, [](Call& call) {
        Context context = process_context(call);
        return Value(list_models(context));
    });
    registry.add("dictation_set_active_model", Mode::Async, [](Call& call) {
        auto id = call.arg<std::string>("modelId");
        Context context = process_context(call);
        set_active_model(context, id);
        return Value(nullptr);
    });
    registry.add("dictation_delete_model", Mode::Async, [](Call& call) {
        auto id = call.arg<std::string>("modelId");
        Context context = process_context(call);
        delete_model(context, id);
        return Value(nullptr);
    });
    registry.add("dictation_cancel_download", Mode::Async, [](Call& call) {
        cancel_download(call.app(), call.arg<std::string>("modelId"));
        return Value(nullptr);
    });
    registry.add("dictation_download_model", Mode::Async, [](Call& call) {
        download_model(call.app(), call.arg<std::string>("modelId"));
        return Value(nullptr);
    });
}

}  // namespace pelko::dictation::commands
