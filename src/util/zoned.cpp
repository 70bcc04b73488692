#include "util/zoned.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "util/error.hpp"

namespace pelko::zoned {

namespace {

using namespace std::chrono;

constexpr std::int64_t MS_PER_DAY = 86'400'000;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A real date of the proleptic calendar, year 0 included.
std::optional<year_month_day> any_date_at(std::string_view text) {
    int y = 0, m = 0, d = 0;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
    year_month_day date{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    if (!date.ok()) return std::nullopt;
    return date;
}

// Neither the database nor Google has a year 0.
std::optional<year_month_day> date_at(std::string_view text) {
    auto date = any_date_at(text);
    if (date && date->year() == year(0)) return std::nullopt;
    return date;
}

// The text of a UTC time of day given as a date and the time since its midnight.
template <class Duration>
std::string format_parts(year_month_day date, hh_mm_ss<Duration> clock, std::int64_t nanos) {
    char head[40];
    std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = head;
    if (nanos != 0) {
        char fraction[16];
        if (nanos % 1'000'000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1000));
        } else {
            std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        }
        out += fraction;
    }
    return out + "+00:00";
}

// The clock time and fraction starting at `at`; gives the position after them.
std::optional<std::size_t> time_at(std::string_view text, std::size_t at, microseconds& of_day) {
    int h = 0, mi = 0, s = 0;
    if (!digits(text, at, 2, h) || at + 2 >= text.size() || text[at + 2] != ':' ||
        !digits(text, at + 3, 2, mi) || at + 5 >= text.size() || text[at + 5] != ':' ||
        !digits(text, at + 6, 2, s))
        return std::nullopt;
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t pos = at + 8;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int kept = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (kept < 6) {
                fraction = fraction * 10 + (text[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; kept < 6; ++kept) fraction *= 10;
    }
    // A leap second is read as the last second of its minute.
    of_day = hours(h) + minutes(mi) + seconds(std::min(s, 59)) + microseconds(fraction);
    return pos;
}

struct ZoneDeleter {
    void operator()(icu::TimeZone* zone) const { delete zone; }
};
using ZonePtr = std::unique_ptr<icu::TimeZone, ZoneDeleter>;

ZonePtr zone_of(std::string_view name) {
    icu::UnicodeString id =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    return ZonePtr(icu::TimeZone::createTimeZone(id));
}

bool is_unknown(const icu::TimeZone& zone) {
    icu::UnicodeString id;
    zone.getID(id);
    return id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID);
}

// The total offset of the zone at a UTC instant, in milliseconds.
std::int64_t offset_at(const icu::TimeZone& zone, std::int64_t utc_ms) {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(static_cast<UDate>(utc_ms), false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return static_cast<std::int64_t>(raw) + dst;
}

ZonePtr usable_zone(std::string_view name) {
    ZonePtr zone = zone_of(name);
    if (!zone || is_unknown(*zone)) zone = zone_of("UTC");
    return zone;
}

std::int64_t floor_ms(Instant time) { return floor<milliseconds>(time.time_since_epoch()).count(); }

std::mutex local_mutex;
std::optional<std::string> local_override;

// Why a text is no RFC 3339 date-time, in the words of the date-time reader the front end's
// messages were written against; empty when its form is right.
std::string rfc3339_form_error(std::string_view text) {
    std::size_t at = 0;
    auto digits = [&](std::size_t count) -> std::string {
        for (std::size_t i = 0; i < count; ++i, ++at) {
            if (at >= text.size()) return "premature end of input";
            if (!std::isdigit(static_cast<unsigned char>(text[at])))
                return "input contains invalid characters";
        }
        return "";
    };
    auto literal = [&](std::string_view accepted) -> std::string {
        if (at >= text.size()) return "premature end of input";
        if (accepted.find(text[at]) == std::string_view::npos) return "input contains invalid characters";
        ++at;
        return "";
    };
    auto number = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    std::string error;
    if (!(error = digits(4)).empty() || !(error = literal("-")).empty()) return error;
    std::size_t month_at = at;
    if (!(error = digits(2)).empty() || !(error = literal("-")).empty()) return error;
    std::size_t day_at = at;
    if (!(error = digits(2)).empty() || !(error = literal("Tt ")).empty()) return error;
    std::size_t hour_at = at;
    if (!(error = digits(2)).empty() || !(error = literal(":")).empty()) return error;
    std::size_t minute_at = at;
    if (!(error = digits(2)).empty() || !(error = literal(":")).empty()) return error;
    std::size_t second_at = at;
    if (!(error = digits(2)).empty()) return error;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!(error = digits(1)).empty()) return error;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    if (at >= text.size()) return "premature end of input";
    std::optional<std::size_t> offset_hour_at;
    std::optional<std::size_t> offset_minute_at;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        ++at;
        offset_hour_at = at;
        if (!(error = digits(2)).empty() || !(error = literal(":")).empty()) return error;
        offset_minute_at = at;
        if (!(error = digits(2)).empty()) return error;
    } else {
        return "input contains invalid characters";
    }
    if (at != text.size()) return "trailing input";
    int month = number(month_at, 2);
    int day = number(day_at, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || number(hour_at, 2) > 23 ||
        number(minute_at, 2) > 59 || number(second_at, 2) > 60 ||
        (offset_hour_at && number(*offset_hour_at, 2) > 23) ||
        (offset_minute_at && number(*offset_minute_at, 2) > 59)) {
        return "input is out of range";
    }
    return "";
}

// The instant of a text of RFC 3339's form and a real date, outside the range too.
std::optional<Instant> any_rfc3339(std::string_view text) {
    auto date = any_date_at(text);
    if (!date || text.size() < 11) return std::nullopt;
    char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    microseconds of_day{};
    auto pos = time_at(text, 11, of_day);
    if (!pos || *pos >= text.size()) return std::nullopt;
    std::string_view zone = text.substr(*pos);
    minutes offset{0};
    if (zone == "Z" || zone == "z") {
    } else {
        int h = 0, m = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !digits(zone, 1, 2, h) || !digits(zone, 4, 2, m) || h > 23 || m > 59)
            return std::nullopt;
        offset = hours(h) + minutes(m);
        if (zone[0] == '-') offset = -offset;
    }
    return Instant(sys_days(*date).time_since_epoch() + of_day - offset);
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
    std::optional<Instant> instant = any_rfc3339(text);
    if (!instant || !in_range(*instant)) return std::nullopt;
    return instant;
}

std::optional<Instant> parse_rfc3339(std::string_view text, std::string& reason) {
    reason = rfc3339_form_error(text);
    if (!reason.empty()) return std::nullopt;
    std::optional<Instant> instant = any_rfc3339(text);
    if (!instant) {
        reason = "input is out of range";
    } else if (!in_range(*instant)) {
        reason = OUT_OF_RANGE;
        instant.reset();
    }
    return instant;
}

Instant parse_timestamptz(std::string_view text) {
    auto date = date_at(text);
    microseconds of_day{};
    std::optional<std::size_t> pos;
    if (date && text.size() > 11 && text[10] == ' ') pos = time_at(text, 11, of_day);
    seconds offset{0};
    bool ok = pos.has_value() && *pos < text.size() && (text[*pos] == '+' || text[*pos] == '-');
    if (ok) {
        std::string_view zone = text.substr(*pos + 1);
        int part = 0;
        std::int64_t total = 0;
        int parts = 0;
        while (ok && !zone.empty()) {
            if (!digits(zone, 0, 2, part)) ok = false;
            total = total * 60 + part;
            ++parts;
            zone.remove_prefix(2);
            if (!zone.empty()) {
                if (zone[0] != ':' || parts == 3) ok = false;
                zone.remove_prefix(1);
            }
        }
        for (; parts < 3; ++parts) total *= 60;
        offset = seconds(text[*pos] == '-' ? -total : total);
    }
    if (!ok) throw Error("unreadable timestamp from the database: " + std::string(text));
    return Instant(sys_days(*date).time_since_epoch() + of_day - offset);
}

std::string format_utc(sys_time<nanoseconds> time) {
    auto day_start = floor<days>(time);
    hh_mm_ss clock{time - day_start};
    return format_parts(year_month_day{day_start}, clock, clock.subseconds().count());
}

std::string format_utc(Instant time) {
    // Microseconds reach far beyond the four-digit years, and a cast to nanoseconds would wrap
    // outside 1677 to 2262; the text is written from the microseconds themselves.
    if (!in_range(time)) throw Error(std::string("cannot write the time: ") + OUT_OF_RANGE);
    auto day_start = floor<days>(time);
    hh_mm_ss clock{time - day_start};
    return format_parts(year_month_day{day_start}, clock, clock.subseconds().count() * 1000);
}

std::optional<year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    return date_at(text);
}

std::string Reading::date_text() const {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return out;
}

std::string Reading::time_text() const {
    char out[8];
    std::snprintf(out, sizeof out, "%02d:%02d", hour, minute);
    return out;
}

bool known_zone(std::string_view zone) {
    ZonePtr found = zone_of(zone);
    return found && !is_unknown(*found);
}

Reading read_in(Instant time, std::string_view zone) {
    ZonePtr tz = usable_zone(zone);
    std::int64_t utc_ms = floor_ms(time);
    std::int64_t local_ms = utc_ms + offset_at(*tz, utc_ms);
    sys_time<milliseconds> local{milliseconds(local_ms)};
    auto day_start = floor<days>(local);
    hh_mm_ss clock{local - day_start};
    return Reading{year_month_day{day_start}, static_cast<int>(clock.hours().count()),
                   static_cast<int>(clock.minutes().count())};
}

std::optional<Instant> local_midnight(year_month_day date, std::string_view zone) {
    ZonePtr tz = usable_zone(zone);
    std::int64_t local_ms = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * MS_PER_DAY;
    // The offsets in force a day either side cover the one transition a midnight can fall into;
    // each gives the midnight's instant when the zone keeps that offset there.
    std::vector<std::int64_t> found;
    for (std::int64_t probe : {local_ms - MS_PER_DAY, local_ms, local_ms + MS_PER_DAY}) {
        std::int64_t offset = offset_at(*tz, probe);
        std::int64_t candidate = local_ms - offset;
        if (offset_at(*tz, candidate) == offset) found.push_back(candidate);
    }
    if (found.empty()) return std::nullopt;
    std::int64_t earliest = *std::min_element(found.begin(), found.end());
    return Instant(duration_cast<microseconds>(milliseconds(earliest)));
}

std::string local_zone() {
    {
        std::lock_guard lock(local_mutex);
        if (local_override) return *local_override;
    }
    ZonePtr host(icu::TimeZone::detectHostTimeZone());
    if (!host || is_unknown(*host)) return "UTC";
    icu::UnicodeString id;
    host->getID(id);
    std::string name;
    id.toUTF8String(name);
    return name;
}

void set_local_zone(std::optional<std::string> zone) {
    std::lock_guard lock(local_mutex);
    local_override = std::move(zone);
}

}  // namespace pelko::zoned
