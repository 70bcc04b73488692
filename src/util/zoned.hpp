#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Instants and their text forms, and the wall-clock reading of an instant in an IANA zone. The
// calendar and mail answers are written in the machine's local zone, which a test replaces, so
// the zone is always named rather than taken from the process environment.
namespace pelko::zoned {

// An instant in microseconds since the Unix epoch (the database's precision).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The instants a calendar date can name: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z, what
// the database and Google hold and what the four-digit year of the text forms can write.
inline constexpr Instant EARLIEST{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr Instant LATEST{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} -
                                std::chrono::microseconds(1)};
inline constexpr const char* OUT_OF_RANGE = "the date lies outside 0001-01-01 to 9999-12-31";
inline bool in_range(Instant time) { return time >= EARLIEST && time <= LATEST; }

// RFC 3339 with any offset ("Z", "z" or ±HH:MM), "T", "t" or a blank between date and time and
// any number of fraction digits; none for anything else (an impossible date and an instant
// outside EARLIEST to LATEST included).
std::optional<Instant> parse_rfc3339(std::string_view text);
// The same, with `reason` set, when there is no instant, to why the text is none ("premature end
// of input", "input contains invalid characters", "trailing input", "input is out of range",
// OUT_OF_RANGE).
std::optional<Instant> parse_rfc3339(std::string_view text, std::string& reason);

// A timestamptz in the database's text output ("2025-03-04 09:15:00.25+00", offsets of
// hours, minutes or seconds); throws Error for anything else.
Instant parse_timestamptz(std::string_view text);

// RFC 3339 in UTC with the offset "+00:00" (never "Z") and a fraction only when it is not zero,
// with 3, 6 or 9 digits, the fewest that hold it exactly. An Instant outside EARLIEST to LATEST
// throws Error with OUT_OF_RANGE.
std::string format_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string format_utc(Instant time);

// A date without a time; none unless the text is exactly "%Y-%m-%d" of a real date from year 1 on.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// The reading of an instant on a wall clock of a zone.
struct Reading {
    std::chrono::year_month_day date;
    int hour = 0;
    int minute = 0;
    // "%Y-%m-%d" and "%H:%M".
    std::string date_text() const;
    std::string time_text() const;
};

// Whether the IANA time-zone database knows the zone ("UTC" included).
bool known_zone(std::string_view zone);

// The instant read in the zone; an unknown zone reads as UTC.
Reading read_in(Instant time, std::string_view zone);

// The earliest instant whose reading in the zone is midnight of the date; none when the clock
// of the zone skips that midnight.
std::optional<Instant> local_midnight(std::chrono::year_month_day date, std::string_view zone);

// The machine's zone: the one set_local_zone installed, else the host's own ("UTC" when the
// host names none).
std::string local_zone();
// Replaces the machine's zone for the whole process; none restores the host's.
void set_local_zone(std::optional<std::string> zone);

}  // namespace pelko::zoned
