#pragma once

#include <libical/ical.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The expansion of a recurrence rule on the wall clock of its series' zone, inside the calendar
// module. libical reads the rule's grammar; the expansion is the module's own, because libical's
// goes wrong near a year's end with week numbers, drops the week start, reads a yearly rule with
// month days as one month's and stops at the year 2582.
namespace pelko::calendar::recurrence {

// A reading of a zone's wall clock.
using Wall = std::chrono::local_seconds;

// One BYDAY entry: a weekday (0 Monday to 6 Sunday) and its ordinal (0 for every one).
struct WeekdayEntry {
    int weekday = 0;
    int ordinal = 0;
};

// A rule in the form the expansion walks; the BY lists sorted, ordinals and signs as written.
struct Rule {
    icalrecurrencetype_frequency frequency = ICAL_NO_RECURRENCE;
    int interval = 1;
    int count = 0;
    // 0 Monday to 6 Sunday.
    int week_start = 0;
    std::vector<int> seconds;
    std::vector<int> minutes;
    std::vector<int> hours;
    std::vector<WeekdayEntry> weekdays;
    std::vector<int> month_days;
    std::vector<int> year_days;
    std::vector<int> week_numbers;
    std::vector<int> months;
    std::vector<int> set_positions;
};

// The rule libical's grammar read.
Rule rule_of(const icalrecurrencetype& parsed);

// The rule with the parts a walk from `start` takes from it (the day, the weekday, the month and
// the time of day of a rule that names none) written in.
Rule with_start_parts(const Rule& rule, Wall start);

// Whether `at` lies in a period the rule's interval steps on from `start`'s.
bool in_step(const Rule& rule, Wall start, Wall at);

// Whether the rule has any BY part.
bool has_by_parts(const Rule& rule);

// The most days, periods and clock steps one walk looks at. A rule whose readings lie further
// apart than that (FREQ=SECONDLY;BYSECOND=60 never gives one, and would walk every second to the
// year 9999) gives up instead, so that no rule can keep a listing or the reminder check busy: a
// walk of the whole limit takes about a tenth of a second.
inline constexpr std::int64_t WORK_LIMIT = 1'000'000;

// How a walk ended: the rule or the taker ended it, or it gave up at WORK_LIMIT.
enum class Walked { Ended, GaveUp };

// Hands `take` each wall reading the rule gives from `start` on, in order, the start itself first
// whether or not the rule gives it (it always counts as the first occurrence). With `from`, the
// walk begins at the period before the one that holds it instead, and the start is not handed
// over unless the walk reaches it. The readings end with the year 9999, with the first period
// that begins after `to` when given, or when `take` answers false; a reading a clock change skips
// is handed over too (the caller leaves it out).
Walked expand(const Rule& rule, Wall start, std::optional<Wall> from, std::optional<Wall> to,
              const std::function<bool(Wall)>& take);

// How many readings `expand` would hand over before `before` (the start counted as the first),
// counted a period at a time without making them (a rule of hours or finer a day at a time): none
// when the count would take more than WORK_LIMIT.
std::optional<std::int64_t> count_readings(const Rule& rule, Wall start, Wall before);

}  // namespace pelko::calendar::recurrence
