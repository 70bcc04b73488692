#include "calendar/calendar.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "calendar/events.hpp"
#include "calendar/recurrence_internal.hpp"
#include "core/record_row.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::calendar {

namespace {

using namespace std::chrono;

// The most occurrences of one series that a window considers.
constexpr int MAX_OCCURRENCES = 1000;

// libical keeps its error number and its zone cache in process-wide state.
std::mutex& ical_mutex() {
    static std::mutex mutex;
    return mutex;
}

void quiet_ical_errors() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Called with the libical lock held. libical keeps its built-in zones for the life of the
// process, so a zone found once is remembered by name instead of searched for again.
icaltimezone* ical_zone(const std::string& zone) {
    if (zone == "UTC") return icaltimezone_get_utc_timezone();
    static std::map<std::string, icaltimezone*, std::less<>> found_zones;
    auto cached = found_zones.find(zone);
    if (cached != found_zones.end()) return cached->second;
    icaltimezone* found = icaltimezone_get_builtin_timezone(zone.c_str());
    if (found == nullptr) found = icaltimezone_get_utc_timezone();
    if (found_zones.size() < 512) found_zones.emplace(zone, found);
    return found;
}

// Whether the zone database knows the zone, remembered per name: asking builds a zone object,
// which would cost more than expanding a week of a series.
bool known_zone(const std::string& zone) {
    static std::mutex mutex;
    static std::map<std::string, bool, std::less<>> known;
    std::lock_guard lock(mutex);
    auto found = known.find(zone);
    if (found != known.end()) return found->second;
    // Names come from stored rows; past a few hundred the cache stops growing.
    bool answer = zoned::known_zone(zone);
    if (known.size() < 512) known.emplace(zone, answer);
    return answer;
}

std::string strip_prefix(const std::string& rule) {
    return rule.rfind("RRULE:", 0) == 0 ? rule.substr(6) : rule;
}

std::string rule_error(const std::string& rule, const std::string& reason) {
    return "invalid RRULE '" + rule + "': " + reason;
}

std::string ical_reason() {
    const char* text = icalerror_strerror(icalerrno);
    return text != nullptr && *text != '\0' ? text : "the rule does not build";
}

// The parts of a rule between its ";" separators. An empty part is nothing: libical would stop
// reading the rule there, and a split that kept one would hand that cut rule on.
std::vector<std::string> rule_parts(const std::string& rule) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = rule.find(';', begin);
        std::string part = rule.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty()) parts.push_back(std::move(part));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

bool part_is(const std::string& part, std::string_view name) {
    if (part.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(part[i])) != name[i]) return false;
    }
    return true;
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ';';
        out += parts[i];
    }
    return out;
}

// The largest interval a rule may state; RFC 5545 sets none, and the walk's arithmetic holds to
// this one.
constexpr std::int64_t MAX_INTERVAL = std::numeric_limits<std::int32_t>::max();

// A rule as libical's grammar reads it, with the interval it states read here: libical keeps the
// interval in 16 bits, so that a larger one wraps or is refused.
struct ReadRule {
    icalrecurrencetype parsed;
    std::optional<int> interval;
};

// Called with the libical lock held; the rule error when it does not read.
ReadRule read_rule(const std::string& rule) {
    std::vector<std::string> given = rule_parts(rule);
    std::vector<std::string> kept;
    ReadRule out{};
    for (std::string& part : given) {
        std::string_view value = std::string_view(part).substr(std::min<std::size_t>(part.size(), 9));
        bool digits = part_is(part, "INTERVAL=") && !value.empty() &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            kept.push_back(std::move(part));
            continue;
        }
        std::int64_t interval = 0;
        for (char c : value) {
            interval = interval * 10 + (c - '0');
            if (interval > MAX_INTERVAL)
                throw Error(rule_error(rule, "INTERVAL is more than " + std::to_string(MAX_INTERVAL)));
        }
        if (!out.interval) out.interval = static_cast<int>(std::max<std::int64_t>(interval, 1));
    }
    icalerror_clear_errno();
    out.parsed = icalrecurrencetype_from_string(join_parts(kept).c_str());
    if (out.parsed.freq == ICAL_NO_RECURRENCE) throw Error(rule_error(rule, ical_reason()));
    return out;
}

std::optional<zoned::Instant> optional_time(const db::Result& result, int row, std::string_view column) {
    auto text = result.get(row, column);
    if (!text) return std::nullopt;
    return zoned::parse_timestamptz(*text);
}

// Logs a series left out of a listing, once per series and reason in the life of the process:
// the reminder check lists every few seconds.
void note_unlisted(const std::string& id, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> noted;
    std::lock_guard lock(mutex);
    if (noted.size() > 10'000) noted.clear();
    if (!noted.insert(id + "\n" + reason).second) return;
    log::to_stderr("[calendar] series " + id + " left out of listings: " + reason);
}

std::string effective_color(const EventRow& row) { return row.color ? *row.color : row.calendar_color; }

// The fields an occurrence takes from the row that describes it.
void fill_from(OccurrenceDto& out, const EventRow& row) {
    out.calendar_id = row.calendar_id;
    out.title = row.title;
    out.description = row.description;
    out.location = row.location;
    out.is_all_day = row.is_all_day;
    out.timezone = row.timezone;
    out.color = effective_color(row);
    out.read_only = row.read_only;
    out.attendees = row.attendees;
    out.transparency = row.transparency;
    out.reminders = row.reminders;
    out.event_type = row.event_type;
    out.conference_data = row.conference_data;
    out.sync_error = row.sync_error;
}

using recurrence::Wall;

// libical applies the zones' daylight-saving rules only to the end of 2582. The Gregorian calendar repeats
// itself every 400 years to the weekday, and after 2037 every zone keeps one rule for good, so a later
// reading is converted 400-year cycles earlier and moved back.
constexpr int CYCLE_YEARS = 400;
constexpr seconds CYCLE = days(146097);

// The cycles a reading of that year is moved back by.
int cycles_back(int year_number) {
    if (year_number > 2400) return (year_number - 2040) / CYCLE_YEARS;
    return 0;
}

// libical counts the days before 1753 on the Julian calendar's leap years, while the program's
// dates are proleptic Gregorian, as RFC 5545 and every peer have them: UTC is read without libical,
// and before 1900, when every zone of the database kept one offset, a zone's reading is that of the
// first instant of 1900 applied to the instant.
constexpr sys_seconds FIRST_RULED{sys_days(year(1900) / 1 / 1)};

int year_of(Wall wall) { return static_cast<int>(year_month_day(floor<days>(wall)).year()); }

Wall wall_of(const icaltimetype& time) {
    return local_days(year(time.year) / time.month / time.day) + hours(time.hour) + minutes(time.minute) +
           seconds(time.second);
}

// A floating reading, as libical converts it in a zone.
icaltimetype ical_of(Wall wall) {
    auto day = floor<days>(wall);
    year_month_day date(day);
    hh_mm_ss<seconds> clock(wall - day);
    icaltimetype out = icaltime_null_time();
    out.year = static_cast<int>(date.year());
    out.month = static_cast<int>(static_cast<unsigned>(date.month()));
    out.day = static_cast<int>(static_cast<unsigned>(date.day()));
    out.hour = static_cast<int>(clock.hours().count());
    out.minute = static_cast<int>(clock.minutes().count());
    out.second = static_cast<int>(clock.seconds().count());
    return out;
}

Wall libical_wall_at(sys_seconds instant, icaltimezone* zone);

seconds first_offset(icaltimezone* zone) {
    return libical_wall_at(FIRST_RULED, zone).time_since_epoch() - FIRST_RULED.time_since_epoch();
}

// The zone's reading of an instant, and the instant of a reading. Called with the libical lock held.
Wall wall_at(sys_seconds instant, icaltimezone* zone) {
    if (zone == icaltimezone_get_utc_timezone()) return Wall(instant.time_since_epoch());
    if (instant < FIRST_RULED) return Wall(instant.time_since_epoch() + first_offset(zone));
    return libical_wall_at(instant, zone);
}

Wall libical_wall_at(sys_seconds instant, icaltimezone* zone) {
    int cycles = cycles_back(static_cast<int>(year_month_day(floor<days>(instant)).year()));
    sys_seconds moved = instant - cycles * CYCLE;
    icaltimetype time =
        icaltime_from_timet_with_zone(static_cast<time_t>(moved.time_since_epoch().count()), 0, zone);
    return wall_of(time) + cycles * CYCLE;
}

sys_seconds instant_at(Wall wall, icaltimezone* zone) {
    if (zone == icaltimezone_get_utc_timezone()) return sys_seconds(wall.time_since_epoch());
    if (year_of(wall) < 1900) return sys_seconds(wall.time_since_epoch() - first_offset(zone));
    int cycles = cycles_back(year_of(wall));
    icaltimetype time = ical_of(wall - cycles * CYCLE);
    // A reading that the clock shows twice (when it goes back) is the first of the two; libical
    // picks between them by the daylight flag.
    time.is_daylight = 1;
    time_t daylight = icaltime_as_timet_with_zone(time, zone);
    time.is_daylight = 0;
    time_t standard = icaltime_as_timet_with_zone(time, zone);
    return sys_seconds(seconds(std::min(daylight, standard))) + cycles * CYCLE;
}

// One EXDATE or RDATE line: "EXDATE;TZID=Europe/Madrid:20250310T090000,20250317T090000".
struct ExtraLine {
    // Everything before the values' ":".
    std::string head;
    bool exclude = false;
    std::optional<std::string> tzid;
    std::vector<std::string> values;
};

std::optional<ExtraLine> read_extra_line(const std::string& text) {
    // The values follow the first ":" outside a quoted parameter value.
    bool quoted = false;
    std::size_t colon = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) return std::nullopt;
    ExtraLine line;
    line.head = text.substr(0, colon);
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = line.head.find(';', begin);
        parts.push_back(line.head.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    std::string name;
    for (char c : parts.front()) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name != "EXDATE" && name != "RDATE") return std::nullopt;
    line.exclude = name == "EXDATE";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string upper;
        for (char c : parts[i]) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.rfind("TZID=", 0) == 0) {
            std::string zone = parts[i].substr(5);
            if (zone.size() >= 2 && zone.front() == '"' && zone.back() == '"')
                zone = zone.substr(1, zone.size() - 2);
            line.tzid = zone;
        }
    }
    std::string values = text.substr(colon + 1);
    begin = 0;
    while (true) {
        std::size_t end = values.find(',', begin);
        std::string value = values.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!value.empty()) line.values.push_back(value);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return line;
}

struct ExtraDate {
    zoned::Instant at;
    // Set for a date without a time.
    std::optional<year_month_day> day;
};

// A value of an extra line as an instant: a UTC time, a wall time of the line's zone (else the
// series' zone), or a date at midnight of that zone. Called with the libical lock held.
std::optional<ExtraDate> extra_date(const ExtraLine& line, const std::string& value,
                                    const std::string& zone) {
    // A period of an RDATE counts by its start.
    std::string start = value.substr(0, value.find('/'));
    bool date_only = start.size() == 8;
    if (!date_only && !(start.size() == 15 || (start.size() == 16 && (start[15] == 'Z' || start[15] == 'z'))))
        return std::nullopt;
    for (std::size_t i = 0; i < start.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(start[i])) != 0;
        if (i == 8 ? start[i] != 'T' && start[i] != 't' : (i < 15 && !digit)) return std::nullopt;
    }
    auto number = [&](std::size_t from, std::size_t count) { return std::stoi(start.substr(from, count)); };
    year_month_day day{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                       std::chrono::day(static_cast<unsigned>(number(6, 2)))};
    if (!day.ok()) return std::nullopt;
    icaltimetype wall = icaltime_null_time();
    wall.year = number(0, 4);
    wall.month = number(4, 2);
    wall.day = number(6, 2);
    if (!date_only) {
        wall.hour = number(9, 2);
        wall.minute = number(11, 2);
        wall.second = number(13, 2);
    }
    bool utc = start.size() == 16;
    const std::string& named = line.tzid && known_zone(*line.tzid) ? *line.tzid : zone;
    sys_seconds at =
        utc ? sys_seconds(wall_of(wall).time_since_epoch()) : instant_at(wall_of(wall), ical_zone(named));
    ExtraDate date{zoned::Instant(at), std::nullopt};
    if (date_only) date.day = day;
    return date;
}

// The wall-clock distance between consecutive starts of a rule whose every step gives exactly one
// start: a frequency of fixed length (weeks or finer) without BY parts. None for any other rule.
std::optional<seconds> fixed_step(const recurrence::Rule& rule) {
    if (recurrence::has_by_parts(rule)) return std::nullopt;
    std::optional<seconds> unit;
    switch (rule.frequency) {
        case ICAL_SECONDLY_RECURRENCE:
            unit = seconds(1);
            break;
        case ICAL_MINUTELY_RECURRENCE:
            unit = minutes(1);
            break;
        case ICAL_HOURLY_RECURRENCE:
            unit = hours(1);
            break;
        case ICAL_DAILY_RECURRENCE:
            unit = days(1);
            break;
        case ICAL_WEEKLY_RECURRENCE:
            unit = weeks(1);
            break;
        default:
            return std::nullopt;
    }
    return rule.interval * *unit;
}

// The readings the zone's clock skips between two instants, as [first, end) ranges. Its offset
// is read a week apart, and each change pinned to its second. Called with the libical lock held.
std::vector<std::pair<Wall, Wall>> skipped_readings(icaltimezone* zone, sys_seconds from, sys_seconds to) {
    std::vector<std::pair<Wall, Wall>> gaps;
    auto offset = [&](sys_seconds at) {
        return wall_at(at, zone).time_since_epoch() - at.time_since_epoch();
    };
    seconds before = offset(from);
    for (sys_seconds at = from; at < to;) {
        sys_seconds next = std::min<sys_seconds>(at + weeks(1), to);
        if (offset(next) == before) {
            at = next;
            continue;
        }
        sys_seconds low = at;
        sys_seconds high = next;
        while (high - low > seconds(1)) {
            sys_seconds middle = low + (high - low) / 2;
            (offset(middle) == before ? low : high) = middle;
        }
        seconds changed = offset(high);
        if (changed > before)
            gaps.emplace_back(Wall(high.time_since_epoch() + before),
                              Wall(high.time_since_epoch() + changed));
        before = changed;
        at = high;
    }
    return gaps;
}

// How far before a window's first reading a walk that skips to it begins: enough for every
// start of the window, whatever the zone's clock does around it, and for a rule of seconds no more
// than a few hours of them.
seconds margin_before(seconds step) { return step < days(1) ? seconds(hours(3)) : seconds(days(2)); }

std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
    return a / b + ((a % b != 0) && ((a > 0) == (b > 0)));
}

// Walks the set's starts in time order from `lower` on (inclusive), handing each to `take`
// until it answers false or the set ends; with `upper`, the walk need go no further than the
// starts up to it. A rule the expander gives up on fails as a rule that does not build.
template <class Take>
void walk_starts(const RruleSet& set, std::optional<zoned::Instant> lower,
                 std::optional<zoned::Instant> upper, Take&& take) {
    std::lock_guard lock(ical_mutex());
    quiet_ical_errors();
    icaltimezone* zone = ical_zone(set.zone);
    ReadRule read = read_rule(set.rule);
    const icalrecurrencetype& parsed = read.parsed;
    recurrence::Rule rule = recurrence::rule_of(parsed);
    if (read.interval) rule.interval = *read.interval;
    // The expander reads a clock of 00:00:00 to 23:59:59: a leap second (BYSECOND=60) never comes,
    // and a rule of nothing else would be walked to the year 9999.
    if (!rule.seconds.empty() && rule.seconds.back() > 59)
        throw Error(rule_error(set.rule, "BYSECOND=60 names a leap second, which no clock here shows"));
    if ((!rule.minutes.empty() && rule.minutes.back() > 59) ||
        (!rule.hours.empty() && rule.hours.back() > 23))
        throw Error(rule_error(set.rule, "BYHOUR and BYMINUTE name the hours 0 to 23 and minutes 0 to 59"));
    auto whole = floor<seconds>(set.start);
    microseconds sub_second = set.start - whole;
    Wall first = wall_at(whole, zone);
    // A UTC UNTIL is an instant and a floating one a reading of the zone; both are applied here as
    // instants.
    std::optional<zoned::Instant> until;
    if (!icaltime_is_null_time(parsed.until)) {
        icaltimetype bound = parsed.until;
        bool utc = icaltime_is_utc(bound) != 0;
        if (bound.is_date) {
            // A date bound takes in the whole of that day.
            bound.is_date = 0;
            bound.hour = 23;
            bound.minute = 59;
            bound.second = 59;
        }
        Wall bound_wall = wall_of(bound);
        until = utc ? sys_seconds(bound_wall.time_since_epoch()) : instant_at(bound_wall, zone);
    }
    // A counted rule is walked from its start, so that the count is right, unless its steps are
    // fixed: then the occurrences before the window are its steps before it, less those that fall
    // on readings the zone's clock skips, and the walk starts near the window with the rest.
    std::int64_t remaining = rule.count;
    const bool counted = remaining > 0;
    std::optional<Wall> from;
    std::optional<Wall> counted_from;
    if (lower && *lower > set.start) {
        Wall lower_wall = wall_at(floor<seconds>(*lower - sub_second), zone);
        std::optional<seconds> step = counted ? fixed_step(rule) : std::nullopt;
        if (!counted) {
            from = lower_wall;
        } else if (step && lower_wall - margin_before(*step) > first) {
            const Wall jump = lower_wall - margin_before(*step);
            auto steps_before = [&](Wall reading) {
                return std::max<std::int64_t>(ceil_div((reading - first).count(), step->count()), 0);
            };
            std::int64_t before = steps_before(jump);
            if (set.zone != "UTC") {
                for (const auto& [gap_first, gap_end] :
                     skipped_readings(zone, whole, floor<seconds>(*lower) + days(1))) {
                    Wall low = std::max(gap_first, first);
                    Wall high = std::min(gap_end, jump);
                    if (high > low) before -= steps_before(high) - steps_before(low);
                }
            }
            remaining = std::max<std::int64_t>(remaining - before, -1);
            if (remaining == 0) remaining = -1;
            from = jump;
            counted_from = jump;
        } else if (!step && lower_wall - days(2) > first) {
            // A rule of days or longer with BY parts: its readings before the window are counted a
            // period at a time, less those on readings the zone's clock skips, so that how long ago
            // the series began costs days, not occurrences.
            const Wall jump = lower_wall - days(2);
            if (std::optional<std::int64_t> counted_before = recurrence::count_readings(rule, first, jump)) {
                std::int64_t before = *counted_before;
                if (set.zone != "UTC") {
                    for (const auto& [gap_first, gap_end] :
                         skipped_readings(zone, whole, floor<seconds>(*lower) + days(1))) {
                        Wall low = std::max(gap_first, first + seconds(1));
                        Wall high = std::min(gap_end, jump);
                        if (high <= low) continue;
                        recurrence::expand(rule, first, low, high, [&](Wall wall) {
                            if (wall >= high) return false;
                            if (wall >= low) --before;
                            return true;
                        });
                    }
                }
                remaining = std::max<std::int64_t>(remaining - before, -1);
                if (remaining == 0) remaining = -1;
                from = jump;
                counted_from = jump;
            }
        }
    }
    // The dates an EXDATE removes and those an RDATE adds, merged into the rule's in time order.
    auto excluded = [&](zoned::Instant start) {
        if (std::binary_search(set.excluded.begin(), set.excluded.end(), start)) return true;
        if (set.excluded_days.empty()) return false;
        year_month_day day = zoned::read_in(start, set.zone).date;
        return std::find(set.excluded_days.begin(), set.excluded_days.end(), day) != set.excluded_days.end();
    };
    auto offer = [&](zoned::Instant start) {
        if (lower && start < *lower) return true;
        if (excluded(start)) return true;
        return take(start);
    };
    std::size_t added = 0;
    bool open = true;
    // A counted rule that never reaches the window (a hundred million seconds in a zone) must
    // still end; the walk gives up long after any real calendar would.
    int steps = 0;
    // A rule whose count was used up before the window gives nothing more; its added dates may.
    // The walk's own end: the periods past `upper`, read on the zone's clock with room for any
    // change of it.
    std::optional<Wall> to;
    if (upper && *upper < zoned::LATEST - days(3)) to = wall_at(floor<seconds>(*upper), zone) + days(2);
    recurrence::Walked walked = recurrence::Walked::Ended;
    if (remaining >= 0)
        walked = recurrence::expand(rule, first, from, to, [&](Wall wall) {
            if (++steps > 1'000'000) return false;
            // The steps before the window were counted already.
            if (counted_from && wall < *counted_from) return true;
            sys_seconds at = instant_at(wall, zone);
            // A reading the zone's clock skips is no occurrence, and is not counted.
            if (wall_at(at, zone) != wall) return true;
            zoned::Instant start = zoned::Instant(at) + sub_second;
            // The start is the first occurrence even when the rule's UNTIL lies before it.
            if (until && start > *until && wall != first) return false;
            // The calendar ends with the year 9999.
            if (start > zoned::LATEST) return false;
            if (counted && remaining-- == 0) return false;
            while (open && added < set.added.size() && set.added[added] < start)
                open = offer(set.added[added++]);
            if (!open) return false;
            if (added < set.added.size() && set.added[added] == start) ++added;
            if (lower && start < *lower) return true;
            open = offer(start);
            return open;
        });
    if (walked == recurrence::Walked::GaveUp)
        throw Error(rule_error(set.rule, "its occurrences lie too far apart to list"));
    while (open && added < set.added.size()) open = offer(set.added[added++]);
}

// The starts of the set between `lower` and `upper` (both inclusive), at most MAX_OCCURRENCES.
std::vector<zoned::Instant> starts_between(const RruleSet& set, zoned::Instant lower, zoned::Instant upper) {
    std::vector<zoned::Instant> starts;
    walk_starts(set, lower, upper, [&](zoned::Instant start) {
        if (start > upper) return false;
        starts.push_back(start);
        return static_cast<int>(starts.size()) < MAX_OCCURRENCES;
    });
    return starts;
}

constexpr std::string_view EVENT_COLUMNS_TEXT =
    "e.id, e.calendar_id, e.title, e.description, e.location, e.starts_at, e.ends_at, e.is_all_day, "
    "e.timezone, "
    "e.color, e.status, e.rrule, e.recurring_event_id, e.original_starts_at, e.attendees, e.transparency, "
    "e.reminders, e.event_type, e.conference_data, c.color as calendar_color, "
    "coalesce(c.google_access_role in ('reader', 'freeBusyReader'), false) as read_only, e.recurrence_extra, "
    "e.sync_error";
// The statements spell the read-only rule out so that each stays one literal; this keeps them
// on the one rule.
constexpr bool uses_read_only_rule(std::string_view sql) {
    return sql.find(READ_ONLY_SQL) != std::string_view::npos;
}
static_assert(uses_read_only_rule(EVENT_COLUMNS_TEXT));

constexpr std::string_view LIST_CALENDARS_SQL =
    R"(select c.id, c.name, c.color, c.is_default, c.visible, coalesce(c.google_access_role in ('reader', 'freeBusyReader'), false) as read_only, coalesce(c.google_account_email, 'Local') as account_label, coalesce(c.kind = 'google' and c.google_calendar_id = c.google_account_email and coalesce(ga.workspace_domain, '') <> '', false) as supports_event_types from calendars c left join google_accounts ga on ga.email = c.google_account_email where c.organization_id = $1 order by c.position, c.created_at)";
static_assert(uses_read_only_rule(LIST_CALENDARS_SQL));

}  // namespace

const char* const EVENT_COLUMNS = EVENT_COLUMNS_TEXT.data();

bool is_read_only_role(const std::optional<std::string>& access_role) {
    return access_role && (*access_role == "reader" || *access_role == "freeBusyReader");
}

void mark_dirty(db::Connection& conn, const std::string& event_id, Series series) {
    if (series == Series::Yes) {
        conn.exec(
            R"(update events e set dirty = true from calendars c where (e.id = $1 or e.recurring_event_id = $1) and c.id = e.calendar_id and c.google_calendar_id is not null)",
            {db::param(event_id)});
    } else {
        conn.exec(
            R"(update events e set dirty = true from calendars c where e.id = $1 and c.id = e.calendar_id and c.google_calendar_id is not null)",
            {db::param(event_id)});
    }
}

void mark_dirty(const db::Pool& pool, const std::string& event_id, Series series) {
    mark_dirty(*pool.acquire(), event_id, series);
}

std::vector<EventRow> EventRow::from_rows(const db::Result& result) {
    std::vector<EventRow> rows = record::read_rows<EventRow>(result);
    int starts_at = result.column("starts_at");
    int ends_at = result.column("ends_at");
    int original = result.column("original_starts_at");
    std::optional<int> extra = result.find_column("recurrence_extra");
    for (int row = 0; row < result.rows(); ++row) {
        EventRow& out = rows[static_cast<std::size_t>(row)];
        out.starts_at = zoned::parse_timestamptz(result.text_view(row, starts_at));
        out.ends_at = zoned::parse_timestamptz(result.text_view(row, ends_at));
        if (auto text = result.get_view(row, original))
            out.original_starts_at = zoned::parse_timestamptz(*text);
        if (extra) out.recurrence_extra = result.text_array(row, *extra);
    }
    return rows;
}

EventRow EventRow::from_row(const db::Result& result, int row) {
    EventRow out = record::read_row<EventRow>(result, row);
    out.starts_at = zoned::parse_timestamptz(result.text(row, "starts_at"));
    out.ends_at = zoned::parse_timestamptz(result.text(row, "ends_at"));
    out.original_starts_at = optional_time(result, row, "original_starts_at");
    if (result.find_column("recurrence_extra"))
        out.recurrence_extra = result.text_array(row, "recurrence_extra");
    return out;
}

namespace {

// The set without a look at its rule: the walk over it fails as building does.
RruleSet unchecked_set(const std::string& rule, const std::optional<std::string>& zone, zoned::Instant start,
                       const std::vector<std::string>& extra) {
    RruleSet set{strip_prefix(rule), zone && known_zone(*zone) ? *zone : "UTC", start, {}, {}, {}};
    if (extra.empty()) return set;
    std::lock_guard lock(ical_mutex());
    quiet_ical_errors();
    for (const std::string& text : extra) {
        std::optional<ExtraLine> line = read_extra_line(text);
        if (!line) continue;
        for (const std::string& value : line->values) {
            std::optional<ExtraDate> date = extra_date(*line, value, set.zone);
            if (!date) continue;
            if (!line->exclude) {
                set.added.push_back(date->at);
            } else if (date->day) {
                set.excluded_days.push_back(*date->day);
            } else {
                set.excluded.push_back(date->at);
            }
        }
    }
    std::sort(set.added.begin(), set.added.end());
    set.added.erase(std::unique(set.added.begin(), set.added.end()), set.added.end());
    std::sort(set.excluded.begin(), set.excluded.end());
    return set;
}

}  // namespace

RruleSet build_rrule_set_for(const std::string& rule, const std::optional<std::string>& zone,
                             zoned::Instant start, const std::vector<std::string>& extra) {
    RruleSet set = unchecked_set(rule, zone, start, extra);
    // The rule is checked by walking it as a listing will, to its second start: a rule the
    // expander cannot read, or whose readings it gives up on, is refused before it is stored. The
    // expander, not libical's iterator, is the judge: the iterator refuses rules the expander
    // lists right.
    int seen = 0;
    walk_starts(set, std::nullopt, std::nullopt, [&](zoned::Instant) { return ++seen < 2; });
    return set;
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_recurrence_extra(
    const std::vector<std::string>& extra, const std::optional<std::string>& zone, zoned::Instant split) {
    std::string named = zone && known_zone(*zone) ? *zone : "UTC";
    std::pair<std::vector<std::string>, std::vector<std::string>> sides;
    std::lock_guard lock(ical_mutex());
    quiet_ical_errors();
    for (const std::string& text : extra) {
        std::optional<ExtraLine> line = read_extra_line(text);
        if (!line) {
            sides.first.push_back(text);
            continue;
        }
        std::vector<std::string> before;
        std::vector<std::string> after;
        for (const std::string& value : line->values) {
            std::optional<ExtraDate> date = extra_date(*line, value, named);
            (date && date->at >= split ? after : before).push_back(value);
        }
        auto join = [&](const std::vector<std::string>& values) {
            std::string out = line->head + ":";
            for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
            return out;
        };
        if (after.empty()) {
            sides.first.push_back(text);
        } else if (before.empty()) {
            sides.second.push_back(text);
        } else {
            sides.first.push_back(join(before));
            sides.second.push_back(join(after));
        }
    }
    return sides;
}

RruleSet build_rrule_set(const EventRow& series) {
    return build_rrule_set_for(series.rrule.value_or(""), expansion_zone(series.is_all_day, series.timezone),
                               series.starts_at, series.recurrence_extra);
}

std::optional<std::string> expansion_zone(bool is_all_day, const std::optional<std::string>& timezone) {
    if (is_all_day) return std::nullopt;
    return timezone;
}

std::vector<zoned::Instant> starts_from(const RruleSet& set, zoned::Instant lower, int limit) {
    std::vector<zoned::Instant> starts;
    if (limit <= 0) return starts;
    walk_starts(set, lower, std::nullopt, [&](zoned::Instant start) {
        starts.push_back(start);
        return static_cast<int>(starts.size()) < limit;
    });
    return starts;
}

std::vector<zoned::Instant> starts_until(const RruleSet& set, zoned::Instant upper, int limit) {
    std::vector<zoned::Instant> starts;
    if (limit <= 0) return starts;
    walk_starts(set, std::nullopt, upper, [&](zoned::Instant start) {
        if (start > upper) return false;
        starts.push_back(start);
        return static_cast<int>(starts.size()) < limit;
    });
    return starts;
}

std::optional<std::string> normalize_rrule(const std::optional<std::string>& rule) {
    if (!rule) return std::nullopt;
    std::string text(unicode::trim_white_space(*rule));
    if (text.empty()) return std::nullopt;
    if (text.rfind("RRULE:", 0) == 0) text.erase(0, 6);
    std::lock_guard lock(ical_mutex());
    quiet_ical_errors();
    read_rule(text);
    return join_parts(rule_parts(text));
}

namespace {

// The count a COUNT part holds: an unsigned decimal with an optional "+", anything else 0.
std::uint64_t stated_count(std::string_view value) {
    value = text::trim(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    std::uint64_t count = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        count = count * 10 + digit;
    }
    return count;
}

}  // namespace

std::string truncate_rrule(const std::string& rule, zoned::Instant before, bool all_day) {
    std::vector<std::string> kept;
    for (std::string& part : rule_parts(rule)) {
        if (part_is(part, "UNTIL=") || part_is(part, "COUNT=")) continue;
        kept.push_back(std::move(part));
    }
    auto last = floor<seconds>(before - seconds(1));
    auto day = floor<days>(last);
    year_month_day date(day);
    hh_mm_ss<seconds> time(last - day);
    char until[32];
    std::snprintf(until, sizeof until, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    if (all_day) until[8] = '\0';
    return join_parts(kept) + ";UNTIL=" + until;
}

std::string remaining_rrule(const std::string& rule, std::uint64_t consumed) {
    std::vector<std::string> parts = rule_parts(rule);
    for (std::string& part : parts) {
        if (!part_is(part, "COUNT=")) continue;
        std::uint64_t count = stated_count(std::string_view(part).substr(6));
        count = count > consumed ? count - consumed : 0;
        part = "COUNT=" + std::to_string(std::max<std::uint64_t>(count, 1));
    }
    return join_parts(parts);
}

std::optional<std::string> rule_from_added(const std::string& rule, const std::optional<std::string>& zone,
                                           zoned::Instant series_start, zoned::Instant added,
                                           std::uint64_t consumed) {
    const std::string text = strip_prefix(rule);
    const std::string named = zone && known_zone(*zone) ? *zone : "UTC";
    std::lock_guard lock(ical_mutex());
    quiet_ical_errors();
    icaltimezone* ical = ical_zone(named);
    ReadRule read = read_rule(text);
    recurrence::Rule given = recurrence::rule_of(read.parsed);
    if (read.interval) given.interval = *read.interval;
    const Wall first = wall_at(floor<seconds>(series_start), ical);
    if (!recurrence::in_step(given, first, wall_at(floor<seconds>(added), ical))) return std::nullopt;
    const recurrence::Rule filled = recurrence::with_start_parts(given, first);
    // The new start counts as one of the count's occurrences, as the added date did not.
    std::vector<std::string> parts = rule_parts(remaining_rrule(text, consumed > 0 ? consumed - 1 : 0));
    auto write = [&](const char* name, const std::vector<int>& had, const std::vector<int>& has) {
        if (!had.empty() || has.empty()) return;
        std::string part = name;
        for (std::size_t i = 0; i < has.size(); ++i) part += (i > 0 ? "," : "") + std::to_string(has[i]);
        parts.push_back(std::move(part));
    };
    write("BYMONTH=", given.months, filled.months);
    write("BYMONTHDAY=", given.month_days, filled.month_days);
    if (given.weekdays.empty() && !filled.weekdays.empty()) {
        static const char* const NAMES[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        std::string part = "BYDAY=";
        for (std::size_t i = 0; i < filled.weekdays.size(); ++i)
            part += std::string(i > 0 ? "," : "") + NAMES[filled.weekdays[i].weekday];
        parts.push_back(std::move(part));
    }
    write("BYHOUR=", given.hours, filled.hours);
    write("BYMINUTE=", given.minutes, filled.minutes);
    write("BYSECOND=", given.seconds, filled.seconds);
    return join_parts(parts);
}

OccurrenceDto single_occurrence(const EventRow& event) {
    OccurrenceDto out;
    std::string start = zoned::format_utc(event.starts_at);
    out.occurrence_id = event.id + "@" + start;
    out.event_id = event.id;
    fill_from(out, event);
    out.starts_at = start;
    out.ends_at = zoned::format_utc(event.ends_at);
    return out;
}

void expand_series(const EventRow& series, const std::vector<const EventRow*>& exceptions,
                   zoned::Instant from, zoned::Instant to, std::vector<OccurrenceDto>& out) {
    // The walk builds the rule and fails as building it would; building it first as well would
    // cost the listing a second parse and iterator per series.
    RruleSet set =
        unchecked_set(series.rrule.value_or(""), expansion_zone(series.is_all_day, series.timezone),
                      series.starts_at, series.recurrence_extra);
    microseconds duration = series.ends_at - series.starts_at;
    for (zoned::Instant start : starts_between(set, from - duration, to)) {
        zoned::Instant end = start + duration;
        // An occurrence that would end after the calendar's last day has no end to write.
        if (end > zoned::LATEST) break;
        if (!(end > from && start < to)) continue;
        const EventRow* match = nullptr;
        for (const EventRow* exception : exceptions) {
            if (exception->original_starts_at && *exception->original_starts_at == start) {
                match = exception;
                break;
            }
        }
        if (match != nullptr && match->status == "cancelled") continue;
        std::string slot = zoned::format_utc(start);
        OccurrenceDto occurrence;
        occurrence.occurrence_id = series.id + "@" + slot;
        occurrence.series_id = series.id;
        occurrence.original_starts_at = slot;
        occurrence.recurring = true;
        if (match != nullptr) {
            occurrence.event_id = match->id;
            fill_from(occurrence, *match);
            occurrence.starts_at = zoned::format_utc(match->starts_at);
            occurrence.ends_at = zoned::format_utc(match->ends_at);
        } else {
            occurrence.event_id = series.id;
            fill_from(occurrence, series);
            occurrence.starts_at = slot;
            occurrence.ends_at = zoned::format_utc(end);
            occurrence.rrule = series.rrule;
        }
        out.push_back(std::move(occurrence));
    }
}

std::vector<OccurrenceDto> list_events(const db::Pool& pool, const std::string& organization_id,
                                       const std::string& from, const std::string& to) {
    zoned::Instant start = parse_rfc3339(from, "from");
    zoned::Instant end = parse_rfc3339(to, "to");
    if (end <= start) throw Error("'to' must be after 'from'");

    auto conn = pool.acquire();
    const std::string base_sql =
        std::string("select ") + EVENT_COLUMNS +
        " from events e join calendars c on c.id = e.calendar_id where c.organization_id = $1 "
        "and e.deleted_at is null and e.recurring_event_id is null and ((e.rrule is null and "
        "e.ends_at > $2 and e.starts_at < $3) or (e.rrule is not null and e.starts_at < $3))";
    db::Result base = conn->exec(base_sql, {db::param(organization_id), db::param(zoned::format_utc(start)),
                                            db::param(zoned::format_utc(end))});
    std::vector<EventRow> rows = EventRow::from_rows(base);
    std::vector<std::string> series_ids;
    for (const EventRow& row : rows) {
        if (row.rrule) series_ids.push_back(row.id);
    }
    const std::string exceptions_sql =
        std::string("select ") + EVENT_COLUMNS +
        " from events e join calendars c on c.id = e.calendar_id where e.recurring_event_id = any($1) and "
        "e.deleted_at is null";
    db::Result exception_result = conn->exec(exceptions_sql, {db::text_array_param(series_ids)});
    std::vector<EventRow> exception_rows = EventRow::from_rows(exception_result);
    std::map<std::string, std::vector<const EventRow*>> by_series;
    for (const EventRow& exception : exception_rows)
        by_series[*exception.recurring_event_id].push_back(&exception);

    std::vector<OccurrenceDto> out;
    for (const EventRow& row : rows) {
        if (row.status == "cancelled") continue;
        if (!row.rrule) {
            out.push_back(single_occurrence(row));
            continue;
        }
        // One series whose stored rule cannot be listed (stored before the rule was checked, or
        // by an older build) is left out with its reason, never the organisation's listing.
        std::size_t listed = out.size();
        try {
            expand_series(row, by_series[row.id], start, end, out);
        } catch (const Error& e) {
            out.resize(listed);
            note_unlisted(row.id, e.what());
        }
    }
    // Sorting positions moves each occurrence once rather than at every step of the merge.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return out[a].starts_at < out[b].starts_at; });
    std::vector<OccurrenceDto> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

void emit_calendar_changed(App& app) {
    try {
        app.emit(EVENTS_CHANGED);
    } catch (const std::exception&) {
        // The front end queries again at its next look; nothing else hangs on the event.
    }
}

std::vector<CalendarDto> list_calendars(const db::Pool& pool, const std::string& organization_id) {
    db::Result result = pool.acquire()->exec(LIST_CALENDARS_SQL, {db::param(organization_id)});
    return record::read_rows<CalendarDto>(result);
}

}  // namespace pelko::calendar
