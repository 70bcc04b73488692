/*
 * Keeps the rows of the history table and their WAV files in step. A dictation is either inserted
 * finished in one call, or claimed in memory and inserted as pending, then given its outcome or
 * discarded, which releases the claim. The claims live only in this process, so the recovery at
 * start can tell rows left by an earlier run from those under way. A background loop runs that
 * recovery once and then repeatedly removes expired rows and recordings without a row. Changes
 * that the list can show are announced by an event without data.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "dictation/history.hpp"
#include "dictation/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "util/zoned.hpp"

namespace pelko::dictation::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::dictation::history";
constexpr std::int64_t DEFAULT_PAGE = 50;
constexpr std::int64_t LARGEST_PAGE = 200;
// 0001-01-01T00:00:00Z: a cutoff before it is older than any row can be.
constexpr std::int64_t EARLIEST_CUTOFF = -62135596800;

// entry_of reads these by position, so a column added or moved here must be changed there too.
constexpr const char* COLUMNS = "id, created_at, duration_ms, text, engine, model_id, audio_path, status";

HistoryEntry entry_of(const db::Result& rows, int row) {
    HistoryEntry entry;
    entry.id = rows.text(row, 0);
    entry.created_at = db::rfc3339_of_timestamp(rows.text(row, 1));
    entry.duration_ms = static_cast<std::int32_t>(rows.int64(row, 2));
    entry.text = rows.text(row, 3);
    entry.engine = rows.text(row, 4);
    // Read with get, not text, so that a null column stays an absent model and does not become an
    // empty name.
    entry.model_id = rows.get(row, 5);
    entry.audio_path = rows.text(row, 6);
    entry.status = rows.text(row, 7);
    return entry;
}

// The wall clock of the program's clock, which a test moves.
std::int64_t now_seconds() { return clock::current()->unix_seconds(); }

std::string timestamp_param(std::int64_t unix_seconds) {
    return zoned::format_utc(zoned::Instant(std::chrono::seconds(unix_seconds)));
}

// The age of the file's last change, or none when it cannot be read or lies in the future.
std::optional<std::int64_t> age_seconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // In whole seconds: a file changed at 1000 is 3600 old when the clock shows 4600.
    const std::int64_t age = now_seconds() - static_cast<std::int64_t>(info.st_mtim.tv_sec);
    if (age < 0) return std::nullopt;
    return age;
}

// The rows this run has written pending and not yet given their outcome: the recovery of a run
// before this one must not take a dictation under way for one that a kill cut.
std::mutex in_flight_mutex;
// Guarded by in_flight_mutex and empty when the process starts, so a pending row of an earlier run
// is never found in it.
std::set<std::string> in_flight;

void begin_flight(const std::string& id) {
    std::lock_guard lock(in_flight_mutex);
    in_flight.insert(id);
}
void end_flight(const std::string& id) {
    std::lock_guard lock(in_flight_mutex);
    in_flight.erase(id);
}
// The answer may be outdated as soon as the lock is released; fail_interrupted therefore checks
// the status again in its update.
bool is_in_flight(const std::string& id) {
    std::lock_guard lock(in_flight_mutex);
    return in_flight.contains(id);
}

const db::Pool* pool_of(App& app) {
    auto state = app.try_state<AppState>();
    return state ? &state->pool : nullptr;
}

// "a.WAV" and "a.wav" both match, but a file named just ".wav" does not, since std::filesystem
// gives such a name no extension.
bool is_wav(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav";
}

}  // namespace

std::string storable(std::string_view text) { return unicode::replace_nul(unicode::decode_lossy(text)); }

nlohmann::ordered_json HistoryEntry::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["created_at"] = created_at;
    out["duration_ms"] = duration_ms;
    out["text"] = text;
    out["engine"] = engine;
    // The key is present even without a model, with null as its value.
    out["model_id"] = model_id ? nlohmann::ordered_json(*model_id) : nlohmann::ordered_json(nullptr);
    out["status"] = status;
    return out;
}

// For a dictation that is already finished: the row gets the status the caller gives, and no claim
// is made on it.
void record_entry(App& app, const NewEntry& entry) {
    auto state = app.try_state<AppState>();
    if (!state) {
        log::warn(TARGET, "Dictation history skipped: app state unavailable");
        return;
    }
    try {
        db::Lease conn = state->pool.acquire();
        conn->exec(
            R"(insert into dictation_history (duration_ms, text, engine, model_id, audio_path, status) values ($1, $2, $3, $4, $5, $6) returning id)",
            {std::to_string(entry.duration_ms), storable(entry.text), entry.engine, entry.model_id,
             entry.audio_path.string(), entry.status});
    } catch (const std::exception& e) {
        log::warn(TARGET, "Could not save dictation history entry: {}", e.what());
        return;
    }
    emit_changed(app);
}

std::optional<std::string> record_pending(App& app, const NewEntry& entry) {
    const db::Pool* pool = pool_of(app);
    if (pool == nullptr) {
        log::warn(TARGET, "Dictation history skipped: app state unavailable");
        return std::nullopt;
    }
    // The id is this run's before the row exists, so no recovery can see the row unclaimed.
    const std::string id = uuid::random_v4();
    begin_flight(id);
    try {
        db::Lease conn = pool->acquire();
        conn->exec(
            R"(insert into dictation_history (id, duration_ms, text, engine, model_id, audio_path, status) values ($1, $2, $3, $4, $5, $6, 'pending'))",
            {id, std::to_string(entry.duration_ms), storable(entry.text), entry.engine, entry.model_id,
             entry.audio_path.string()});
    } catch (const std::exception& e) {
        // Without a row nobody will finish or discard this id, so its claim would otherwise stay
        // for the life of the process.
        end_flight(id);
        log::warn(TARGET, "Could not save dictation history entry: {}", e.what());
        return std::nullopt;
    }
    return id;
}

// A failed update is logged and the claim is still released; the row then stays pending until the
// recovery of a later start.
void finish_pending(App& app, const std::string& id, const std::string& status, const std::string& text) {
    const db::Pool* pool = pool_of(app);
    bool updated = false;
    try {
        if (pool == nullptr) throw Error("app state unavailable");
        db::Lease conn = pool->acquire();
        // No row matches when it was deleted in the meantime; then nothing is announced.
        updated = conn->exec("update dictation_history set status = $2, text = $3 where id = $1",
                             {id, status, storable(text)})
                      .affected() > 0;
    } catch (const std::exception& e) {
        log::warn(TARGET, "Could not save dictation history entry: {}", e.what());
    }
    // Released only after the update: a recovery running in between would find the row pending and
    // unclaimed and show it failed.
    end_flight(id);
    if (!updated) return;
    emit_changed(app);
}

// Announces nothing, because the list never showed the pending row.
void discard_pending(App& app, const std::string& id, const fs::path& wav) {
    const db::Pool* pool = pool_of(app);
    try {
        if (pool == nullptr) throw Error("app state unavailable");
        db::Lease conn = pool->acquire();
        conn->exec("delete from dictation_history where id = $1", {id});
    } catch (const std::exception& e) {
        // The row stays pending: the next start shows it failed with its recording.
        log::warn(TARGET, "Could not remove dictation history entry: {}", e.what());
        // The WAV is kept here, since the row that could not be deleted still names it.
        end_flight(id);
        return;
    }
    end_flight(id);
    remove_wav(wav);
}

// Reads the pending ids first and then updates them one by one. With three pending, one claimed by
// this run and one finished since the read, the result is 1.
std::size_t fail_interrupted(App& app) {
    const db::Pool* pool = pool_of(app);
    if (pool == nullptr) return 0;
    db::Lease conn = pool->acquire();
    db::Result pending = conn->exec("select id from dictation_history where status = 'pending'");
    std::size_t failed = 0;
    for (int row = 0; row < pending.rows(); ++row) {
        const std::string id = pending.text(row, 0);
        if (is_in_flight(id)) continue;
        // Still pending: a dictation of this run that finished meanwhile keeps its outcome.
        failed += static_cast<std::size_t>(
            conn->exec("update dictation_history set status = 'failed', text = '' where id = $1 and "
                       "status = 'pending'",
                       {id})
                .affected());
    }
    if (failed > 0) {
        log::info(TARGET, "{} dictation(s) cut during their transcription are shown failed", failed);
        emit_changed(app);
    }
    return failed;
}

// Unlike list, this does not filter by status, so a pending row can be fetched by its id.
std::optional<HistoryEntry> get(const db::Pool& pool, const std::string& id) {
    db::Lease conn = pool.acquire();
    db::Result rows =
        conn->exec(fmt::format("select {} from dictation_history where id = $1", COLUMNS), {id});
    if (rows.rows() == 0) return std::nullopt;
    return entry_of(rows, 0);
}

std::vector<HistoryEntry> list(const db::Pool& pool, std::optional<std::int64_t> limit,
                               const std::optional<std::string>& before) {
    // A limit of 0 gives 1 row, 500 gives 200, and no limit gives 50.
    const std::int64_t page = limit ? std::clamp<std::int64_t>(*limit, 1, LARGEST_PAGE) : DEFAULT_PAGE;
    // Left null when there is no `before`, which makes the query's time condition true for every
    // row.
    db::Param cutoff;
    if (before) {
        std::string reason;
        std::optional<zoned::Instant> instant = zoned::parse_rfc3339(*before, reason);
        if (!instant) throw Error(fmt::format("Invalid 'before' timestamp: {}", reason));
        // Any offset is turned into UTC: 02:00 at +02:00 becomes 00:00Z.
        cutoff = zoned::format_utc(*instant);
    }
    db::Lease conn = pool.acquire();
    // Only the constant column list is formatted into the statement; the caller's values travel as
    // parameters.
    db::Result rows = conn->exec(
        fmt::format("select {} from dictation_history where status <> 'pending' and ($2::timestamptz is null "
                    "or created_at < $2) order by created_at desc limit $1",
                    COLUMNS),
        {std::to_string(page), cutoff});
    std::vector<HistoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) entries.push_back(entry_of(rows, row));
    return entries;
}

void remove_wav(const fs::path& path) {
    // A file that is already gone counts as removed, so a second removal of the same path is
    // silent.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    log::warn(TARGET, "Could not delete dictation WAV {}: {}", path.string(), std::strerror(errno));
}

void emit_changed(App& app) { app.emit(HISTORY_CHANGED, nullptr); }

fs::path recordings_dir() { return paths::app_data_dir() / "dictation" / "recordings"; }

// The extension matters: sweep_orphans looks at nothing but WAV names.
fs::path new_recording_path(const fs::path& dir) { return dir / (uuid::random_v4() + ".wav"); }

std::size_t sweep_orphans(const fs::path& dir, const std::set<fs::path>& known,
                          std::chrono::seconds max_age) {
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    // A folder that cannot be opened, such as one not created yet, has nothing to sweep.
    if (error) return 0;
    std::size_t swept = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const fs::path path = entries->path();
        // Paths are compared as written, without resolving links, so a row must spell the folder
        // the same way as `dir` for its file to be recognised.
        if (!is_wav(path) || known.contains(path)) continue;
        std::optional<std::int64_t> age = age_seconds(path);
        // With a limit of 3600 seconds a file aged 3599 stays and one aged 3600 goes. A file of
        // unknown age stays as well.
        if (!age || *age < max_age.count()) continue;
        if (::unlink(path.c_str()) != 0) {
            log::warn(TARGET, "Could not delete orphan WAV {}: {}", path.string(), std::strerror(errno));
            continue;
        }
        log::info(TARGET, "Swept orphan dictation WAV {}", path.string());
        ++swept;
    }
    return swept;
}

// Expiry comes before the list of known paths is read, so a recording whose row has just expired
// but whose deletion failed can still be taken as an orphan.
void sweep_once(App& app, std::uint32_t retention_days) {
    auto state = app.try_state<AppState>();
    if (!state) return;
    std::size_t expired = 0;
    std::set<fs::path> known;
    try {
        db::Lease conn = state->pool.acquire();
        // 30 days reach back 2,592,000 seconds. The cast comes before the multiplication because
        // 32 bits would overflow from 49,711 days on. A retention of 0 expires nothing, but
        // orphans are still swept.
        const std::int64_t cutoff = now_seconds() - static_cast<std::int64_t>(retention_days) * 86400;
        // A retention that reaches back before the first year keeps every row.
        if (retention_days > 0 && cutoff >= EARLIEST_CUTOFF) {
            db::Result gone = conn->exec(
                "delete from dictation_history where created_at < $1 and status <> 'pending' "
                "returning audio_path",
                {timestamp_param(cutoff)});
            for (int row = 0; row < gone.rows(); ++row) remove_wav(gone.text(row, 0));
            expired = static_cast<std::size_t>(gone.rows());
        }
        // Rows of every status are read, so the recording of a pending dictation is known too.
        db::Result paths = conn->exec("select audio_path from dictation_history");
        for (int row = 0; row < paths.rows(); ++row) known.insert(fs::path(paths.text(row, 0)));
    } catch (const std::exception& e) {
        log::warn(TARGET, "Dictation retention sweep failed: {}", e.what());
        // The pass must end here: with `known` empty or incomplete, the orphan sweep would delete
        // recordings that rows still name.
        return;
    }
    // A recording made after the paths were read is missing from `known`; its young age is what
    // keeps it.
    const std::size_t orphans = sweep_orphans(recordings_dir(), known, ORPHAN_AGE);
    if (expired == 0 && orphans == 0) return;
    log::info(TARGET, "Dictation retention sweep: {} expired row(s), {} orphan WAV(s)", expired, orphans);
    emit_changed(app);
}

void spawn_retention_sweeper(App& app, std::shared_future<void> first_after) {
    // The loop never ends and holds the application by reference, so `app` must outlive it.
    runtime::spawn([&app, first_after = std::move(first_after)] {
        // Waiting on a future without a state is undefined, hence the check. wait, unlike get,
        // does not rethrow an exception stored in the future.
        if (first_after.valid()) first_after.wait();
        try {
            // Done before the first pass, so that a row left pending long ago is already failed
            // and can expire in that same pass.
            fail_interrupted(app);
        } catch (const std::exception& e) {
            // The rows stay pending, and the next start tries again.
            log::warn(TARGET, "Could not show the interrupted dictations failed: {}", e.what());
        }
        for (;;) {
            // The settings are read anew for each pass, so a changed retention applies from the
            // next one.
            sweep_once(app, settings::current().retention_days);
            clock::sleep_for(*clock::current(), SWEEP_PERIOD);
        }
    });
}

}  // namespace pelko::dictation::history
