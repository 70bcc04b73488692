#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The local usage ledger: one row per finished agent turn, uploaded to the cloud service in
// batches and kept afterwards as the offline source of the usage statistics. Metadata only:
// ids, enumeration words and counters, never a prompt, a reply, a name or a path.
namespace pelko::usage {

using OrderedJson = nlohmann::ordered_json;

// One ledger row: what the event pump records for a finished turn, and what the flusher
// reads back by column name for an upload batch. Times are timestamptz texts.
struct LedgerRow {
    std::string turn_id;
    std::string thread_id;
    // "brell", "project", "channel", "cloud_channel" or "task".
    std::string surface;
    // "claudeCode" or "codex".
    std::string driver;
    // As the engine reported it; never the machine's default.
    std::optional<std::string> model;
    std::optional<std::string> project_id;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::optional<double> reported_cost_usd;
    std::string started_at;
    std::string ended_at;

    // The keys are those of the uploaded form (wire_turn), the columns' own names.
    static constexpr auto FIELDS = std::tuple{
        record::field("turn_id", &LedgerRow::turn_id, "turn_id"),
        record::field("thread_id", &LedgerRow::thread_id, "thread_id"),
        record::field("surface", &LedgerRow::surface, "surface"),
        record::field("driver", &LedgerRow::driver, "driver"),
        record::field("model", &LedgerRow::model, "model"),
        record::field("project_id", &LedgerRow::project_id, "project_id"),
        record::field("input_tokens", &LedgerRow::input_tokens, "input_tokens"),
        record::field("output_tokens", &LedgerRow::output_tokens, "output_tokens"),
        record::field("cache_write_tokens", &LedgerRow::cache_write_tokens, "cache_write_tokens"),
        record::field("cache_read_tokens", &LedgerRow::cache_read_tokens, "cache_read_tokens"),
        record::field("reported_cost_usd", &LedgerRow::reported_cost_usd),
        record::field("started_at", &LedgerRow::started_at, "started_at"),
        record::field("ended_at", &LedgerRow::ended_at, "ended_at"),
    };
    static LedgerRow from_row(const db::Result& result, int row);
};

// Writes the turn's ledger row; a turn already recorded is left as it is. A turn whose id
// is empty, or the placeholder "turn" that one engine reports, is filed under a fresh ULID,
// so later such turns are not taken for the same one.
void record(const db::Pool& pool, const LedgerRow& turn);

// The uploaded form of a row: snake_case keys in the ledger's order, then "local_day", the
// date of ended_at in this machine's time zone.
OrderedJson wire_turn(const LedgerRow& row);

// A timestamptz text as RFC 3339 in UTC with the offset "+00:00" and the fewest of 0, 3, 6
// or 9 fraction digits that are exact.
std::string wire_time(std::string_view timestamp);

// The "YYYY-MM-DD" date of a timestamptz text in this machine's local time zone.
std::string local_day(std::string_view timestamp);

// The machine's time zone name as the database knows zones ("Europe/Paris"), "UTC" when
// none can be found.
std::string machine_time_zone();

inline constexpr std::int64_t UPLOAD_BATCH = 200;
inline constexpr std::chrono::seconds FLUSH_INTERVAL{120};
inline constexpr std::chrono::seconds PRUNE_AGE{31'536'000};

// One pass: uploads at most 200 unsent rows (oldest first) unless the user opted out of
// telemetry and marks them sent; a pass that finds nothing to send prunes sent rows older
// than a year. A failure of the profile, the upload or the marking fails the pass with
// nothing marked.
void flush_once(const db::Pool& pool);

// Runs flush_once every 120 s of the cloud module's clock (also before the first pass),
// until `stop` is requested; failures are logged and the next pass tries again.
void run_flusher(const db::Pool& pool, std::stop_token stop);

// Starts the flusher on its own thread for the life of the process.
void spawn_flusher(const db::Pool& pool);

// ---- statistics -------------------------------------------------------------------

// The statistics' records are read from the cloud's answer as objects or as arrays of their
// fields in order; unknown keys are ignored.
struct UsageKinds {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_write = 0;
    std::int64_t cache_read = 0;

    static constexpr std::string_view NAME = "UsageKinds";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("input", &UsageKinds::input),
        record::field("output", &UsageKinds::output),
        record::field("cacheWrite", &UsageKinds::cache_write),
        record::field("cacheRead", &UsageKinds::cache_read),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static UsageKinds from_json(const json::Json& value) { return record::read<UsageKinds>(value); }
};

struct HeatmapDay {
    std::string day;
    std::int64_t turns = 0;

    static constexpr std::string_view NAME = "HeatmapDay";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("day", &HeatmapDay::day),
        record::field("turns", &HeatmapDay::turns),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static HeatmapDay from_json(const json::Json& value) { return record::read<HeatmapDay>(value); }
};

struct ModelUsage {
    std::string model;
    std::int64_t turns = 0;
    std::int64_t sessions = 0;
    std::int64_t tokens = 0;

    static constexpr std::string_view NAME = "ModelUsage";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("model", &ModelUsage::model),
        record::field("turns", &ModelUsage::turns),
        record::field("sessions", &ModelUsage::sessions),
        record::field("tokens", &ModelUsage::tokens),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static ModelUsage from_json(const json::Json& value) { return record::read<ModelUsage>(value); }
};

struct ProjectUsage {
    std::optional<std::string> project_id;
    std::int64_t tokens = 0;

    static constexpr std::string_view NAME = "ProjectUsage";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("projectId", &ProjectUsage::project_id),
        record::field("tokens", &ProjectUsage::tokens),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static ProjectUsage from_json(const json::Json& value) { return record::read<ProjectUsage>(value); }
};

struct UsageStats {
    std::string source = "local";
    std::int64_t total_tokens = 0;
    std::int64_t turns = 0;
    std::int64_t sessions = 0;
    std::int64_t current_streak = 0;
    std::int64_t longest_streak = 0;
    std::int64_t active_days = 0;
    std::int64_t window_days = 0;
    std::optional<std::string> favorite_model;
    std::optional<std::string> most_active_day;
    std::int64_t longest_session_seconds = 0;
    std::optional<std::string> busiest_surface;
    UsageKinds kinds;
    std::vector<HeatmapDay> heatmap;
    std::vector<ModelUsage> by_model;
    std::vector<ProjectUsage> by_project;

    static constexpr std::string_view NAME = "UsageStats";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("source", &UsageStats::source),
        record::field("totalTokens", &UsageStats::total_tokens),
        record::field("turns", &UsageStats::turns),
        record::field("sessions", &UsageStats::sessions),
        record::field("currentStreak", &UsageStats::current_streak),
        record::field("longestStreak", &UsageStats::longest_streak),
        record::field("activeDays", &UsageStats::active_days),
        record::field("windowDays", &UsageStats::window_days),
        record::field("favoriteModel", &UsageStats::favorite_model),
        record::field("mostActiveDay", &UsageStats::most_active_day),
        record::field("longestSessionSeconds", &UsageStats::longest_session_seconds),
        record::field("busiestSurface", &UsageStats::busiest_surface),
        record::field("kinds", &UsageStats::kinds),
        record::field("heatmap", &UsageStats::heatmap),
        record::field("byModel", &UsageStats::by_model),
        record::field("byProject", &UsageStats::by_project),
    };
    OrderedJson to_json() const { return record::write(*this); }
    // The cloud's answer: unknown keys ignored, a repeated key refused, the three names and
    // projectId optional, everything else required.
    static UsageStats from_json(const json::Json& value) { return record::read<UsageStats>(value); }
};

// One row of the per-day aggregate.
struct DayBucket {
    std::string day;
    // Empty for turns without a model.
    std::string model;
    std::string surface;
    std::int64_t turns = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_write = 0;
    std::int64_t cache_read = 0;

    // Read from rows only; the keys are the columns' names.
    static constexpr auto FIELDS = std::tuple{
        record::field("day", &DayBucket::day, "day"),
        record::field("model", &DayBucket::model, "model"),
        record::field("surface", &DayBucket::surface, "surface"),
        record::field("turns", &DayBucket::turns, "turns"),
        record::field("input", &DayBucket::input, "input"),
        record::field("output", &DayBucket::output, "output"),
        record::field("cache_write", &DayBucket::cache_write, "cache_write"),
        record::field("cache_read", &DayBucket::cache_read, "cache_read"),
    };
};

// True when `b` is, byte for byte, the "YYYY-MM-DD" of the day after `a`.
bool is_next_day(std::string_view a, std::string_view b);
// The day `days` after (or before) `day`; `day` unchanged when it is no date or the result
// is out of range.
std::string shift_day(std::string_view day, int days);
// (current streak, longest streak) of the active days as of `today`.
std::pair<std::int64_t, std::int64_t> streaks(std::vector<std::string> days, std::string_view today);
// The key with the largest value; none for an empty map or an empty key.
std::optional<std::string> top_key(const std::map<std::string, std::int64_t>& values);

// The statistics of the window ("7d", "30d", anything else: all rows) from this machine's
// ledger, days counted in the machine's time zone. Only the per-day query can fail it.
UsageStats local_stats(const db::Pool& pool, std::string_view window, std::string_view today);

// What `usage_stats` answers: the cloud's figures (source "cloud"), else the local ones.
UsageStats stats(const db::Pool& pool, std::string_view window, std::string_view today);

}  // namespace pelko::usage
