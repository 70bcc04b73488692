#include "dictation/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/paths.hpp"
#include "util/error.hpp"
#include "util/settings_file.hpp"

namespace pelko::dictation::settings {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation::settings";
constexpr std::string_view FILE_NAME = "settings.json";

template <class T>
void read_into(const json::ObjectReader& reader, std::string_view key, T& member) {
    if (const json::Json* value = reader.find(key)) member = json::read<T>(*value);
}

// The record's keys in field order: a patch may hold any of them, as a caller may send back the
// whole record it was given.
constexpr std::string_view RECORD_KEYS[] = {
    "schema_version",
    "enabled",
    "hotkey",
    "sounds",
    "engine",
    "model_id",
    "model_unload_minutes",
    "language",
    "vad_policy",
    "custom_words",
    "word_correction_threshold",
    "custom_filler_words",
    "retention_days",
};

void refuse_unknown_keys(const json::Json& patch) {
    for (const auto& item : patch.items()) {
        const std::string& key = item.key();
        if (std::find(std::begin(RECORD_KEYS), std::end(RECORD_KEYS), key) == std::end(RECORD_KEYS))
            json::unknown_field(key, RECORD_KEYS);
    }
}

// The record's keys that no patch changes, each with why; a key without a reason is changed only
// in the file, while the program is not running.
struct FixedKey {
    const char* key;
    const char* reason;
};
constexpr FixedKey FIXED_KEYS[] = {
    {"schema_version", "is the settings file's format version, which no command changes"},
    {"enabled", "is changed by dictation_enable and dictation_disable, not by this command"},
    {"model_id", "is changed by dictation_set_active_model, not by this command"},
    {"model_unload_minutes", nullptr},
    {"vad_policy", nullptr},
    {"word_correction_threshold", nullptr},
    {"custom_filler_words", nullptr},
};

}  // namespace

std::string_view to_string(DictationEngine engine) {
    return engine == DictationEngine::Local ? "local" : "cloud";
}

DictationEngine read_engine(const json::Json& value) {
    return json::read_variant(value, {"local", "cloud"}) == 0 ? DictationEngine::Local
                                                              : DictationEngine::Cloud;
}

std::string_view to_string(VadPolicy policy) {
    switch (policy) {
        case VadPolicy::Disabled:
            return "disabled";
        case VadPolicy::Offline:
            return "offline";
        case VadPolicy::Streaming:
            return "streaming";
    }
    return "disabled";
}

VadPolicy read_vad_policy(const json::Json& value) {
    return static_cast<VadPolicy>(json::read_variant(value, {"disabled", "offline", "streaming"}));
}

std::string default_hotkey() { return "alt+space"; }

nlohmann::ordered_json DictationSettings::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema_version"] = schema_version;
    out["enabled"] = enabled;
    out["hotkey"] = hotkey;
    out["sounds"] = sounds;
    out["engine"] = to_string(engine);
    out["model_id"] = json::or_null(model_id);
    out["model_unload_minutes"] = model_unload_minutes;
    out["language"] = json::or_null(language);
    out["vad_policy"] = to_string(vad_policy);
    out["custom_words"] = custom_words;
    out["word_correction_threshold"] = word_correction_threshold;
    out["custom_filler_words"] = json::or_null(custom_filler_words);
    out["retention_days"] = retention_days;
    return out;
}

DictationSettings DictationSettings::from_json(const json::Json& value) {
    const json::ObjectReader reader(value, "DictationSettings");
    DictationSettings settings;
    read_into(reader, "schema_version", settings.schema_version);
    read_into(reader, "enabled", settings.enabled);
    read_into(reader, "hotkey", settings.hotkey);
    read_into(reader, "sounds", settings.sounds);
    if (const json::Json* engine = reader.find("engine")) settings.engine = read_engine(*engine);
    read_into(reader, "model_id", settings.model_id);
    read_into(reader, "model_unload_minutes", settings.model_unload_minutes);
    read_into(reader, "language", settings.language);
    if (const json::Json* policy = reader.find("vad_policy")) settings.vad_policy = read_vad_policy(*policy);
    read_into(reader, "custom_words", settings.custom_words);
    read_into(reader, "word_correction_threshold", settings.word_correction_threshold);
    read_into(reader, "custom_filler_words", settings.custom_filler_words);
    read_into(reader, "retention_days", settings.retention_days);
    return settings;
}

DictationSettingsPatch DictationSettingsPatch::from_json(const json::Json& value) {
    const json::ObjectReader reader(value, "DictationSettingsPatch");
    refuse_unknown_keys(value);
    DictationSettingsPatch patch;
    patch.hotkey = reader.optional<std::string>("hotkey");
    if (const json::Json* engine = reader.find("engine"); engine != nullptr && !engine->is_null())
        patch.engine = read_engine(*engine);
    patch.language = reader.optional<std::string>("language");
    patch.sounds = reader.optional<bool>("sounds");
    patch.custom_words = reader.optional<std::vector<std::string>>("custom_words");
    patch.retention_days = reader.optional<std::uint32_t>("retention_days");
    return patch;
}

void refuse_fixed_changes(const json::Json& patch, const DictationSettings& current,
                          const std::filesystem::path& dir) {
    if (!patch.is_object()) return;
    const nlohmann::ordered_json now = current.to_json();
    for (const FixedKey& fixed : FIXED_KEYS) {
        const auto value = patch.find(fixed.key);
        if (value == patch.end() || value->is_null() || *value == now[fixed.key]) continue;
        if (fixed.reason != nullptr) throw Error(fmt::format("{} {}", fixed.key, fixed.reason));
        throw Error(
            fmt::format("{} is not changed by a command: edit it in {} while the program is not running",
                        fixed.key, (dir / FILE_NAME).string()));
    }
}

void apply_patch(DictationSettings& settings, const DictationSettingsPatch& patch) {
    if (patch.hotkey) settings.hotkey = *patch.hotkey;
    if (patch.engine) settings.engine = *patch.engine;
    if (patch.language) settings.language = settings_file::language_choice(*patch.language);
    if (patch.sounds) settings.sounds = *patch.sounds;
    if (patch.custom_words) settings.custom_words = settings_file::clean_list(*patch.custom_words);
    if (patch.retention_days) settings.retention_days = *patch.retention_days;
}

DictationSettings load_settings(const std::filesystem::path& dir) {
    return settings_file::load_record<DictationSettings>(dir / FILE_NAME, "dictation", TARGET,
                                                         DictationSettings::from_json);
}

void save_settings(const std::filesystem::path& dir, const DictationSettings& settings) {
    settings_file::save(dir, FILE_NAME, settings.to_json());
}

Store& store() {
    static Store instance(paths::app_data_dir() / "dictation");
    return instance;
}

DictationSettings current() { return store().current(); }

DictationSettings update(const std::function<void(DictationSettings&)>& change) {
    return store().update(change);
}

}  // namespace pelko::dictation::settings
