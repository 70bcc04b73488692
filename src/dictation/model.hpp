#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "dictation/engine.hpp"
#include "dictation/settings.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"

// The speech models on disk: the catalog compiled into the program, the choice of the current
// model file, verified resumable downloads and their registry, removal, and the clock of the last
// engine use from which an idle model is released.
namespace pelko::dictation::model {

struct CatalogEntry {
    std::string id;
    std::string name;
    std::string description;
    std::string filename;
    std::string quant;
    std::string url;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool is_default = false;
    std::uint8_t speed_score = 0;
    std::uint8_t accuracy_score = 0;
};

// The four models, in catalog order; parsed once.
const std::vector<CatalogEntry>& catalog();
const CatalogEntry* find_entry(const std::string& id);

// Whether directory/filename is a regular file of exactly size_bytes bytes.
bool is_downloaded_in(const CatalogEntry& entry, const std::filesystem::path& dir);
// What keeps the model file at `path` from being run by itself: the file check's fault
// (engine::model_file_fault), or else the refusal its last load left (refusal_of).
struct UnfitModel {
    enum class Kind { Faulty, Refused };
    Kind kind;
    std::string reason;
};
std::optional<UnfitModel> unfit_model(const std::filesystem::path& path);

// The first regular "*.gguf" file of `dir` (extension in any case), in byte order of the names,
// that is not unfit_model; when every one is, the first of them, whose load then names its cause.
std::optional<std::filesystem::path> first_gguf_in(const std::filesystem::path& dir);
// The chosen model's file when it is there, fit or not; without a choice, first_gguf_in.
std::optional<std::filesystem::path> resolve_model_path_in(const std::filesystem::path& dir,
                                                           const settings::DictationSettings& settings);
std::optional<std::filesystem::path> resolve_current_model_path();

// The clock of the last engine use, on the program's injectable clock.
void touch_engine_use();
std::optional<clock::Clock::TimePoint> last_engine_use();
void clear_engine_use();

// The downloads that run, by model id, each with its cancel flag: a token the transfer also
// reads while no byte arrives.
class DownloadRegistry {
public:
    bool is_downloading(const std::string& id) const;
    // None when one runs already; else the new flag, shared with the registry.
    std::optional<http_client::CancelToken> begin(const std::string& id);
    bool cancel(const std::string& id);
    void finish(const std::string& id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, http_client::CancelToken> flags_;
};

inline constexpr const char* MODEL_PROGRESS = "dictation://model-progress";
inline constexpr const char* MODELS_CHANGED = "dictation://models-changed";

void emit_progress(App& app, const std::string& id, std::uint64_t downloaded, std::uint64_t total);
void emit_models_changed(App& app);

// How long a download waits for the next byte of the model host (its answer's first included)
// before it counts as stalled. A model is hundreds of megabytes, so no bound on the whole transfer.
inline constexpr std::chrono::seconds DOWNLOAD_STALL{60};

// A download that did not run to an end of its own: another download of the model runs, or the
// user cancelled this one. Neither is a failure of the model's download.
class DownloadStopped : public Error {
public:
    using Error::Error;
};

// Downloads `entry` into models_dir(), resuming its ".part" and verifying its SHA-256; the body is
// bounded by the entry's size and by the Content-Length announced, and a host that sends nothing
// for `stall` ends it. Throws DownloadStopped ("{} is already downloading", "Download cancelled"),
// or an error whose message names the model and says what happened; every failure is logged.
void download_model(App& app, DownloadRegistry& registry, const CatalogEntry& entry,
                    std::chrono::seconds stall = DOWNLOAD_STALL);

// download_model, with its outcome kept as the model's mark in the database: a failure marks the
// model with its message (and is thrown on), a download that arrives clears the mark, a stopped
// one leaves it as it was.
void download_and_mark(App& app, DownloadRegistry& registry, const db::Pool& pool, const CatalogEntry& entry,
                       std::chrono::seconds stall = DOWNLOAD_STALL);

// Why each model's last download failed, by id, for the models no download has taken since.
std::map<std::string, std::string> download_failures(const db::Pool& pool);

// Removes the model's file and its ".part"; "could not delete {}: {}".
void delete_model_files(const CatalogEntry& entry);

// One check of the idle unload at the clock's time: releases a loaded model idle for at least
// model_unload_minutes (0: never), unless the slot is busy.
void idle_unload_check(engine::EngineSlot& slot, std::uint64_t unload_minutes);
// The thread that runs that check every minute for the life of the process.
void spawn_idle_unload_timer(std::shared_ptr<engine::EngineSlot> slot);

}  // namespace pelko::dictation::model
