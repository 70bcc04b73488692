#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"

// Dictation's recordings on disk: the one audio format of the speech path, a WAV file of 16,000 Hz,
// one channel, 16-bit signed integer samples.
namespace pelko::dictation::history {

// The stored value of a sample: clamped to [-1, 1], times 32767, truncated toward zero (NaN is 0).
std::int16_t to_pcm16(float sample);

// Writes the 44-byte header and the samples, making missing parent folders. Throws Error "could
// not create {folder or file}" with the system's reason, or a write's system error.
void write_wav_16k_mono(const std::filesystem::path& path, std::span<const float> samples);

// The same file in memory, sizes complete, for a transcription that writes no file.
std::string wav_16k_mono_bytes(std::span<const float> samples);

// Every sample divided by 32767. Throws Error "could not open {path}", "unexpected WAV format in
// {path} (channels={}, rate={}, bits={})" for any other format, or the read's error.
std::vector<float> read_wav_16k_mono(const std::filesystem::path& path);

// The bits of a sample of a libsndfile format's subtype (0 when unknown), and whether it is an
// integer format.
std::pair<int, bool> sample_bits(int format);

}  // namespace pelko::dictation::history

// The local history of finished dictations: one row of "dictation_history" per dictation, with
// its recording in "dictation/recordings" under the app data directory. Nothing of it leaves
// this machine.
namespace pelko::dictation::history {

// One row as read. Its JSON form never holds the recording's path.
struct HistoryEntry {
    std::string id;
    // RFC 3339 in UTC, to the microsecond the database keeps, so a page's last entry fetches the
    // next page without losing a row.
    std::string created_at;
    std::int32_t duration_ms = 0;
    std::string text;
    std::string engine;
    std::optional<std::string> model_id;
    std::filesystem::path audio_path;
    std::string status;

    nlohmann::ordered_json to_json() const;
};

// A row to insert.
struct NewEntry {
    std::string text;
    std::optional<std::string> model_id;
    std::filesystem::path audio_path;
    std::string engine;
    std::string status;
    std::int32_t duration_ms = 0;
};

inline constexpr const char* HISTORY_CHANGED = "dictation://history-changed";
// A recording no row names is removed once it is this old: the grace covers the WAV of a
// dictation whose row is still being written.
inline constexpr std::chrono::seconds ORPHAN_AGE{3600};
inline constexpr std::chrono::seconds SWEEP_PERIOD{21600};

// A transcription as the table keeps it: valid UTF-8 (each invalid sequence as U+FFFD) without a
// NUL (as U+FFFD), since the database refuses either and libpq would end the text at a NUL.
// Every write of a row's text goes through it, whatever engine gave the text.
std::string storable(std::string_view text);

// Inserts the row through the application's pool and announces it; a failure is only logged.
void record_entry(App& app, const NewEntry& entry);

// A dictation's row from before its transcription to its outcome. It is written "pending" with
// its recording once the recording is on disk, so that a quit or a kill while the engine runs
// leaves a row behind, which the next start shows failed and the user can retry. Until its
// outcome the list leaves it out: the history holds only finished dictations.
//
// Writes the row of `entry` as "pending" (its status is not read); gives its id, or none when
// it could not be written (logged). Nothing is announced.
std::optional<std::string> record_pending(App& app, const NewEntry& entry);
// Gives the pending row its outcome ("ok" with its text, or "failed") and announces it; a
// failure is only logged.
void finish_pending(App& app, const std::string& id, const std::string& status, const std::string& text);
// Takes away the pending row and its recording, as a dictation that ends without an outcome
// (cancelled, or nothing said) leaves nothing; a failure is only logged.
void discard_pending(App& app, const std::string& id, const std::filesystem::path& wav);
// Shows failed, with its recording kept, every row still pending that no dictation of this run
// is transcribing: a run before this one ended during its transcription. Gives the count and
// announces a change; throws the database error. Without a database nothing is done.
std::size_t fail_interrupted(App& app);
// Throws the database error.
std::optional<HistoryEntry> get(const db::Pool& pool, const std::string& id);
// Newest first: `limit` clamped to 1..200 (50 when absent), only rows created before `before`,
// and no row still pending.
std::vector<HistoryEntry> list(const db::Pool& pool, std::optional<std::int64_t> limit,
                               const std::optional<std::string>& before);
// A missing file is no failure; any other is logged.
void remove_wav(const std::filesystem::path& path);
void emit_changed(App& app);

std::filesystem::path recordings_dir();
// A new random name in `dir`; nothing is created.
std::filesystem::path new_recording_path(const std::filesystem::path& dir);

// Deletes the WAV files of `dir` (any letter case of the extension) that no path of `known`
// names exactly and that are at least `max_age` old by the program's clock; gives the count.
std::size_t sweep_orphans(const std::filesystem::path& dir, const std::set<std::filesystem::path>& known,
                          std::chrono::seconds max_age);
// One pass of the sweeper: expired rows with their recordings (a row still pending never
// expires: its dictation may be under way), then orphan recordings.
void sweep_once(App& app, std::uint32_t retention_days);
// The sweeper for the life of the process: once `first_after` is ready (at once when it is not
// valid) the rows a run before this one left pending are shown failed, then a pass, then one
// every six hours.
void spawn_retention_sweeper(App& app, std::shared_future<void> first_after = {});

}  // namespace pelko::dictation::history
