/*
 * Keeps a ledger of agent turns in agent_usage_outbox, uploads it in batches and computes usage
 * statistics. A recorded turn waits without synced_at; a flush pass sends the oldest waiting rows
 * and marks them once the call has returned, or prunes old synced rows when nothing is waiting.
 * Statistics come from the cloud service, or from the same table on this machine when that call
 * fails. Days are passed around as YYYY-MM-DD texts, so ordering and range checks are plain text
 * comparisons.
 */
#include "agent/usage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "cloud/cloud.hpp"
#include "core/record_row.hpp"
#include "formats/wiki.hpp"
#include "team/team.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/periodic.hpp"

namespace pelko::usage {

namespace {

constexpr std::string_view TARGET = "pelko_lib::usage";

// The parts of a timestamptz text: "2026-12-17 02:10:05.123456+00" on a UTC session.
struct Instant {
    std::time_t seconds = 0;
    std::string fraction;  // the digits after the point, as written
};

int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    if (at + count > text.size()) throw Error(fmt::format("not a timestamp: {}", text));
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') throw Error(fmt::format("not a timestamp: {}", text));
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

Instant parse_instant(std::string_view text) {
    std::tm tm{};
    // The fields sit at fixed positions and the separators are not checked, so a T between date
    // and time works as well as a space. tm counts years from 1900 and months from 0: 2026-12
    // becomes 126 and 11.
    tm.tm_year = digits_at(text, 0, 4) - 1900;
    tm.tm_mon = digits_at(text, 5, 2) - 1;
    tm.tm_mday = digits_at(text, 8, 2);
    tm.tm_hour = digits_at(text, 11, 2);
    tm.tm_min = digits_at(text, 14, 2);
    tm.tm_sec = digits_at(text, 17, 2);
    Instant instant;
    // timegm takes the fields as UTC whatever the machine's zone is. The offset at the end of the
    // text is not read, so the text has to be in UTC already.
    instant.seconds = timegm(&tm);
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') instant.fraction += text[at++];
    }
    return instant;
}

std::optional<std::chrono::year_month_day> parse_day(std::string_view text) {
    // "%Y-%m-%d": a year, then a month and a day of one or two digits each.
    const auto number = [&](std::size_t& at, std::size_t max_digits, int& value) {
        const std::size_t start = at;
        value = 0;
        while (at < text.size() && at - start < max_digits && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + (text[at++] - '0');
        // False when no digit was found, so "2026--5" is refused rather than read as month 0.
        return at > start;
    };
    std::size_t at = 0;
    int year = 0, month = 0, day = 0;
    if (!number(at, 5, year) || at >= text.size() || text[at++] != '-') return std::nullopt;
    if (!number(at, 2, month) || at >= text.size() || text[at++] != '-') return std::nullopt;
    if (!number(at, 2, day) || at != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Digits in the right places do not make a date yet: 2026-02-30 gets this far and is refused
    // here.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::string format_day(const std::chrono::year_month_day& date) {
    // The zero padding matters: it makes text order match date order, and is_next_day compares
    // this text directly.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// The zone name of a zone file ("/usr/share/zoneinfo/Europe/Paris" or a link to it).
std::optional<std::string> zone_of_file(std::string_view path) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::path(path);
    // read_symlink fails on a regular file, and then the path itself is searched. A link to
    // /usr/share/zoneinfo/Europe/Paris gives Europe/Paris; a plain copy at /etc/localtime has no
    // zone name in its path and gives nothing.
    const std::filesystem::path link = std::filesystem::read_symlink(target, error);
    if (!error) target = link;
    const std::string text = target.string();
    const std::string marker = "zoneinfo/";
    const auto at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at + marker.size());
}

std::optional<std::string> window_start(std::string_view window, std::string_view today) {
    // Today is one of the days, so a week goes back six: for 2026-12-17 it starts on 2026-12-11.
    // Another window name has no start and covers all rows.
    if (window == "7d") return shift_day(today, -6);
    if (window == "30d") return shift_day(today, -29);
    return std::nullopt;
}

// One pass of the loop: a failed pass waits for the next one.
void flush_logged(const db::Pool& pool) {
    try {
        flush_once(pool);
    } catch (const std::exception& e) {
        log::debug(TARGET, "usage flush skipped: {}", full_message(e));
    }
}

}  // namespace

void record(const db::Pool& pool, const LedgerRow& turn) {
    // turn_id is the conflict key, so turns that all came with an empty id or the fixed id "turn"
    // would collapse into the first one. They get a fresh id instead; a real id recorded twice is
    // kept once, with its first figures.
    const std::string turn_id =
        turn.turn_id.empty() || turn.turn_id == "turn" ? wiki::new_ulid() : turn.turn_id;
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? db::param(*value) : db::Param{};
    };
    // A cost that is missing, NaN or infinite is stored as null.
    pool.acquire()->exec(
        R"(insert into agent_usage_outbox (turn_id, thread_id, surface, driver, model, project_id, input_tokens, output_tokens, cache_write_tokens, cache_read_tokens, reported_cost_usd, started_at, ended_at) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) on conflict (turn_id) do nothing)",
        {db::param(turn_id), db::param(turn.thread_id), db::param(turn.surface), db::param(turn.driver),
         optional(turn.model), optional(turn.project_id), db::param(turn.input_tokens),
         db::param(turn.output_tokens), db::param(turn.cache_write_tokens), db::param(turn.cache_read_tokens),
         turn.reported_cost_usd && std::isfinite(*turn.reported_cost_usd)
             ? db::param(fmt::format("{}", *turn.reported_cost_usd))
             : db::Param{},
         db::param(turn.started_at), db::param(turn.ended_at)});
}

LedgerRow LedgerRow::from_row(const db::Result& result, int row) {
    LedgerRow ledger = record::read_row<LedgerRow>(result, row);
    // The cost is a numeric column, whose text is read as a double.
    if (auto cost = result.get(row, "reported_cost_usd")) ledger.reported_cost_usd = std::stod(*cost);
    return ledger;
}

std::string wire_time(std::string_view timestamp) {
    const Instant instant = parse_instant(timestamp);
    std::tm tm{};
    gmtime_r(&instant.seconds, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    // Trailing zeros are dropped, then the fraction is padded to 3, 6 or 9 digits: 120000 becomes
    // 12 and then .120, 1234 becomes .123400, and 000000 disappears along with its point.
    std::string fraction = instant.fraction;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    std::string text = base;
    if (!fraction.empty()) {
        const std::size_t width = fraction.size() <= 3 ? 3 : fraction.size() <= 6 ? 6 : 9;
        fraction.resize(std::min<std::size_t>(width, 9), '0');
        text += "." + fraction;
    }
    return text + "+00:00";
}

std::string local_day(std::string_view timestamp) {
    const Instant instant = parse_instant(timestamp);
    std::tm tm{};
    // The same instant can fall on another day here: 02:10 UTC on 2026-12-17 is still 2026-12-16
    // in New York.
    localtime_r(&instant.seconds, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return day;
}

std::string machine_time_zone() {
    // TZ comes first because localtime_r follows it too, which keeps the days the database
    // computes in line with local_day.
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view name = tz;
        if (name.front() == ':') name.remove_prefix(1);
        // A path names a zone file, which the database does not take; its name under
        // "zoneinfo/" is the zone.
        if (!name.empty() && name.front() != '/') return std::string(name);
        // A lone colon leaves an empty name and falls to /etc/localtime. A path without
        // "zoneinfo/" in it gives nothing, and the search goes on below.
        if (auto zone = zone_of_file(name.empty() ? "/etc/localtime" : name)) return *zone;
    }
    if (auto zone = zone_of_file("/etc/localtime")) return *zone;
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty()) return name;
    return "UTC";
}

OrderedJson wire_turn(const LedgerRow& row) {
    OrderedJson turn = record::write(row);
    // The service takes the times in its own RFC 3339 form, and the day the turn ended here.
    turn["started_at"] = wire_time(row.started_at);
    turn["ended_at"] = wire_time(row.ended_at);
    turn["local_day"] = local_day(row.ended_at);
    return turn;
}

void flush_once(const db::Pool& pool) {
    // One pass takes at most UPLOAD_BATCH rows, those that ended first; a longer backlog needs
    // several passes.
    const db::Result queue = pool.acquire()->exec(
        R"(select turn_id, thread_id, surface, driver, model, project_id, input_tokens, output_tokens, cache_write_tokens, cache_read_tokens, reported_cost_usd, started_at, ended_at from agent_usage_outbox where synced_at is null order by ended_at limit $1)",
        {db::param(UPLOAD_BATCH)});
    if (queue.rows() == 0) {
        // Pruning only in a pass that found nothing unsent, so a backlog is never pruned away.
        try {
            const auto cutoff = std::chrono::system_clock::now() - PRUNE_AGE;
            const std::time_t seconds = std::chrono::system_clock::to_time_t(cutoff);
            std::tm tm{};
            gmtime_r(&seconds, &tm);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
            // synced_at has to be set as well as the age reached, so a turn recorded since the
            // query above is not deleted before it was sent.
            pool.acquire()->exec(
                R"(delete from agent_usage_outbox where synced_at is not null and ended_at < $1)",
                {db::param(text)});
        } catch (const std::exception&) {
            // A failed prune is tried again by the next empty pass.
        }
        return;
    }
    const std::vector<LedgerRow> rows = record::read_rows<LedgerRow>(queue);

    const team::Profile profile = team::get_profile();
    // Opting out ends the pass before anything is sent. The rows keep an empty synced_at and still
    // count in local_stats.
    if (profile.telemetry_opt_out.value_or(false)) return;

    OrderedJson turns = OrderedJson::array();
    std::vector<std::string> ids;
    for (const LedgerRow& row : rows) {
        turns.push_back(wire_turn(row));
        ids.push_back(row.turn_id);
    }
    // If this throws, the update below is not reached, and the rows stay in the queue for the next
    // pass.
    cloud::call_json_body<json::Json>("POST", "/usage/turns", cloud::JsonBody(OrderedJson{{"turns", turns}}));
    // Marks the ids that were sent, not all waiting rows, because more turns may have been
    // recorded during the call.
    pool.acquire()->exec(R"(update agent_usage_outbox set synced_at = now() where turn_id = any($1))",
                         {db::text_array_param(ids)});
}

void run_flusher(const db::Pool& pool, std::stop_token stop) {
    periodic::run(FLUSH_INTERVAL, std::move(stop), [&pool] { flush_logged(pool); });
}

void spawn_flusher(const db::Pool& pool) {
    // The pool is captured by value because the task can run after this function has returned,
    // when the caller's reference may be gone.
    periodic::spawn(FLUSH_INTERVAL, [pool] { flush_logged(pool); });
}

bool is_next_day(std::string_view a, std::string_view b) {
    const auto date = parse_day(a);
    if (!date) return false;
    // sys_days counts days, so month and year ends need no special case: 2026-12-31 is followed by
    // 2027-01-01. b is compared as text and has to be zero-padded.
    const std::chrono::year_month_day next{std::chrono::sys_days(*date) + std::chrono::days(1)};
    if (!next.ok()) return false;
    return format_day(next) == b;
}

std::string shift_day(std::string_view day, int days) {
    const auto date = parse_day(day);
    // An unreadable day comes back unchanged, and so does one whose shifted date is refused below;
    // the caller gets no sign of it.
    if (!date) return std::string(day);
    const std::chrono::year_month_day shifted{std::chrono::sys_days(*date) + std::chrono::days(days)};
    if (!shifted.ok() || static_cast<int>(shifted.year()) < 0 || static_cast<int>(shifted.year()) > 99999)
        return std::string(day);
    return format_day(shifted);
}

std::pair<std::int64_t, std::int64_t> streaks(std::vector<std::string> days, std::string_view today) {
    if (days.empty()) return {0, 0};
    // After this, two consecutive days are neighbours in the list. A day left in twice would break
    // the run, since a day is not its own next day.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    std::int64_t running = 1;
    std::int64_t longest = 1;
    for (std::size_t i = 1; i < days.size(); ++i) {
        running = is_next_day(days[i - 1], days[i]) ? running + 1 : 1;
        longest = std::max(longest, running);
    }
    const std::string& last = days.back();
    // After the loop, running is the length of the run that ends on the last day. It still counts
    // when that day was yesterday, as today may not have had a turn yet. For turns on 14, 15 and
    // 16 December it is 3 on the 17th and 0 on the 18th.
    const std::int64_t current = last == today || is_next_day(last, today) ? running : 0;
    return {current, longest};
}

std::optional<std::string> top_key(const std::map<std::string, std::int64_t>& values) {
    if (values.empty()) return std::nullopt;
    auto best = values.begin();
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Strictly greater, so on a tie the first key in map order stays: with chat at 4 and task
        // at 4 the result is chat.
        if (it->second > best->second) best = it;
    }
    // An empty key that wins gives no answer; the runner-up is not taken in its place.
    if (best->first.empty()) return std::nullopt;
    return best->first;
}

UsageStats local_stats(const db::Pool& pool, std::string_view window, std::string_view today) {
    const std::optional<std::string> start = window_start(window, today);
    // A null bound switches the date filter off in the three queries below, since their condition
    // accepts a row when $1 is null.
    const db::Param bound = start ? db::param(*start) : db::Param{};
    // One connection serves the whole computation: set_config is called with its local flag, so
    // the time zone holds for this transaction and is gone when the connection goes back to the
    // pool.
    db::Lease conn = pool.acquire();

    // The pool's sessions run on UTC; a turn belongs to the day it ended on this machine.
    return db::transaction(*conn, [&](db::Connection& tx) {
        // A statement that may fail runs under a savepoint, so its failure does not abort the
        // transaction the other statements run in.
        const auto degradable = [&](auto&& body) {
            // A failure inside the body is undone back to this point and swallowed, leaving the
            // figures it had not yet written at their defaults. The bucket query is not wrapped,
            // so its failure fails the whole call.
            tx.exec("savepoint usage_figure");
            try {
                body();
                tx.exec("release savepoint usage_figure");
            } catch (const std::exception&) {
                tx.exec("rollback to savepoint usage_figure");
            }
        };
        // A zone the database does not know leaves the days in UTC rather than failing the
        // statistics.
        degradable(
            [&] { tx.exec(R"(select set_config('TimeZone', $1, true))", {db::param(machine_time_zone())}); });
        // Gives one row for each combination of day, model and surface, so the totals and the
        // figures per day, surface and model below come from one result and agree with each other.
        const db::Result buckets_result = tx.exec(
            R"(select to_char(ended_at at time zone current_setting('TimeZone'), 'YYYY-MM-DD') as day, coalesce(model, '') as model, surface, count(*)::bigint as turns, sum(input_tokens)::bigint as input, sum(output_tokens)::bigint as output, sum(cache_write_tokens)::bigint as cache_write, sum(cache_read_tokens)::bigint as cache_read from agent_usage_outbox where $1::text is null or to_char(ended_at at time zone current_setting('TimeZone'), 'YYYY-MM-DD') >= $1 group by 1, 2, 3)",
            {bound});

        UsageStats stats;
        std::map<std::string, std::int64_t> per_day;
        std::map<std::string, std::int64_t> per_surface;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> per_model;  // turns, tokens
        for (const DayBucket& bucket : record::read_rows<DayBucket>(buckets_result)) {
            const std::int64_t tokens = bucket.input + bucket.output + bucket.cache_write + bucket.cache_read;
            stats.turns += bucket.turns;
            stats.total_tokens += tokens;
            stats.kinds.input += bucket.input;
            stats.kinds.output += bucket.output;
            stats.kinds.cache_write += bucket.cache_write;
            stats.kinds.cache_read += bucket.cache_read;
            per_day[bucket.day] += bucket.turns;
            per_surface[bucket.surface] += bucket.turns;
            // Turns without a model count in the totals but not here, so by_model can add up to
            // less than total_tokens.
            if (!bucket.model.empty()) {
                per_model[bucket.model].first += bucket.turns;
                per_model[bucket.model].second += tokens;
            }
        }
        stats.active_days = static_cast<std::int64_t>(per_day.size());
        // Without a fixed window the length is the number of days that had a turn, and at least 1,
        // so it is not zero for an empty ledger.
        stats.window_days = window == "7d"    ? 7
                            : window == "30d" ? 30
                                              : std::max<std::int64_t>(stats.active_days, 1);
        std::vector<std::string> days;
        for (const auto& [day, turns] : per_day) days.push_back(day);
        // The list holds days of the window only, so a run that began earlier is counted from the
        // window's first day.
        std::tie(stats.current_streak, stats.longest_streak) = streaks(days, today);
        stats.most_active_day = top_key(per_day);
        stats.busiest_surface = top_key(per_surface);
        // The favourite is chosen by tokens, not turns: a model with 2 turns and 9000 tokens beats
        // one with 10 turns and 4000.
        std::map<std::string, std::int64_t> model_tokens;
        for (const auto& [model, counts] : per_model) model_tokens[model] = counts.second;
        stats.favorite_model = top_key(model_tokens);
        for (const auto& [day, turns] : per_day) stats.heatmap.push_back(HeatmapDay{day, turns});
        for (const auto& [model, counts] : per_model)
            stats.by_model.push_back(ModelUsage{model, counts.first, 0, counts.second});
        // per_model is ordered by name, and the stable sort keeps that order among equal token
        // counts.
        std::stable_sort(stats.by_model.begin(), stats.by_model.end(),
                         [](const ModelUsage& a, const ModelUsage& b) { return a.tokens > b.tokens; });

        // The session and project figures degrade to zeros and an empty list.
        degradable([&] {
            // A session's length is the sum of its turns' durations, without the pauses between
            // them: turns of 30 and 45 seconds an hour apart make 75. With no rows max is null,
            // which becomes 0 below.
            const db::Result sessions = tx.exec(
                R"(select count(distinct thread_id)::bigint as sessions, max(total) as longest from ( select thread_id, sum(extract(epoch from (ended_at - started_at))) as total from agent_usage_outbox where $1::text is null or to_char(ended_at at time zone current_setting('TimeZone'), 'YYYY-MM-DD') >= $1 group by thread_id) t)",
                {bound});
            const std::int64_t count = sessions.int64(0, "sessions");
            const auto longest = sessions.get(0, "longest");
            stats.sessions = count;
            stats.longest_session_seconds =
                longest ? static_cast<std::int64_t>(std::round(std::stod(*longest))) : 0;
        });
        degradable([&] {
            // Usage without a project forms a group of its own with a null project_id, and the 20
            // largest groups are kept.
            const db::Result projects = tx.exec(
                R"(select project_id, sum(input_tokens + output_tokens + cache_write_tokens + cache_read_tokens)::bigint as tokens from agent_usage_outbox where $1::text is null or to_char(ended_at at time zone current_setting('TimeZone'), 'YYYY-MM-DD') >= $1 group by project_id order by 2 desc nulls last limit 20)",
                {bound});
            stats.by_project = db::map_rows(projects, [](const db::Result& result, int row) {
                const auto tokens = result.get(row, "tokens");
                return ProjectUsage{result.get(row, "project_id"), tokens ? std::stoll(*tokens) : 0};
            });
        });
        stats.source = "local";
        return stats;
    });
}

UsageStats stats(const db::Pool& pool, std::string_view window, std::string_view today) {
    // An exception from the cloud call leads to the local figures, so the caller sees a failure
    // only if the ledger cannot be read either. source tells which of the two was used.
    try {
        // Each value is one query value: an argument cannot add parameters to the request.
        UsageStats cloud_stats = cloud::call_json<UsageStats>(
            "GET", fmt::format("/usage/me/stats?window={}&today={}",
                               percent::encode(window, percent::UNRESERVED_MARKS),
                               percent::encode(today, percent::UNRESERVED_MARKS)));
        cloud_stats.source = "cloud";
        return cloud_stats;
    } catch (const std::exception& e) {
        log::debug(TARGET, "usage: cloud stats unavailable, reading this machine's ledger: {}",
                   full_message(e));
    }
    return local_stats(pool, window, today);
}

}  // namespace pelko::usage
