#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/settings_file.hpp"

// Dictation's user choices: one record in "dictation/settings.json" under the app data directory,
// held in one process-wide value that is read from disk once and changed only through `update`.
namespace pelko::dictation::settings {

// The speech-to-text choice shared by dictation, meetings and transcripts.
enum class DictationEngine { Local, Cloud };
std::string_view to_string(DictationEngine engine);
// Exactly "local" or "cloud"; anything else throws json::ReadError "unknown variant …".
DictationEngine read_engine(const json::Json& value);

// How voice-activity detection takes part in a recording.
enum class VadPolicy { Disabled, Offline, Streaming };
std::string_view to_string(VadPolicy policy);
VadPolicy read_vad_policy(const json::Json& value);

std::string default_hotkey();

struct DictationSettings {
    std::uint32_t schema_version = 1;
    bool enabled = false;
    std::string hotkey = default_hotkey();
    bool sounds = true;
    DictationEngine engine = DictationEngine::Local;
    std::optional<std::string> model_id;
    std::uint64_t model_unload_minutes = 10;
    std::optional<std::string> language;
    VadPolicy vad_policy = VadPolicy::Disabled;
    std::vector<std::string> custom_words;
    double word_correction_threshold = 0.18;
    std::optional<std::vector<std::string>> custom_filler_words;
    std::uint32_t retention_days = 14;

    // The thirteen keys in field order, as the file, the answers and the event hold them.
    nlohmann::ordered_json to_json() const;
    // Strict: a wrong type or an unknown engine or policy throws; a missing key keeps its default
    // and keys that are not fields are ignored.
    static DictationSettings from_json(const json::Json& value);

    bool operator==(const DictationSettings&) const = default;
};

// The front end's change: a field absent or null leaves the setting as it is.
struct DictationSettingsPatch {
    std::optional<std::string> hotkey;
    std::optional<DictationEngine> engine;
    std::optional<std::string> language;
    std::optional<bool> sounds;
    std::optional<std::vector<std::string>> custom_words;
    std::optional<std::uint32_t> retention_days;

    // Reads the snake_case keys; a wrongly typed field throws, and so does a key that is not one
    // of the record's ("unknown field `x`, expected one of …"). The record's other keys are left
    // to refuse_fixed_changes.
    static DictationSettingsPatch from_json(const json::Json& value);
};

// The settings a patch does not change (the file's format version, the switch and the model that
// commands of their own change, and the settings edited in the file while the program is not
// running): a patch that would give one another value is refused by name, so it is not taken for
// done. The value it already has passes, as a caller may send back the whole record it was given.
void refuse_fixed_changes(const json::Json& patch, const DictationSettings& current,
                          const std::filesystem::path& dir);

void apply_patch(DictationSettings& settings, const DictationSettingsPatch& patch);

// "settings.json" in `dir`; never fails (defaults stand in, with a warning when it does not parse).
DictationSettings load_settings(const std::filesystem::path& dir);
// Throws Error with the system's text of the failing step.
void save_settings(const std::filesystem::path& dir, const DictationSettings& settings);

// The record in memory with the directory it is saved to (the settings files' one store).
class Store : public settings_file::Store<DictationSettings> {
public:
    explicit Store(std::filesystem::path dir)
        : settings_file::Store<DictationSettings>(std::move(dir), load_settings, save_settings) {}
};

// The process-wide store of "dictation" under the app data directory, loaded on first use.
Store& store();
// The two operations on it.
DictationSettings current();
DictationSettings update(const std::function<void(DictationSettings&)>& change);

// The event every successful change announces, with the whole record as payload.
inline constexpr const char* SETTINGS_CHANGED = "dictation://settings-changed";

}  // namespace pelko::dictation::settings
