#include <algorithm>
#include <map>

#include "calendar/recurrence_internal.hpp"

namespace pelko::calendar::recurrence {

namespace {

using namespace std::chrono;

// The last day a calendar date can name.
constexpr local_days LAST_DAY{local_days(year(9999) / 12 / 31)};

int weekday_of(local_days day) { return static_cast<int>(weekday(day).iso_encoding()) - 1; }

// libical counts weekdays from Sunday = 1.
int from_ical_weekday(int weekday) { return (weekday + 5) % 7; }

std::vector<int> read_list(const short* values, int size) {
    std::vector<int> out;
    for (int i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(values[i]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool holds(const std::vector<int>& values, int value) {
    return std::binary_search(values.begin(), values.end(), value);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int days_in_year(int y) { return year(y).is_leap() ? 366 : 365; }

int days_in_month(int y, int m) {
    return static_cast<int>(static_cast<unsigned>(year_month_day_last(year(y) / month(m) / last).day()));
}

// The weeks a year has with the week start (0 Monday to 6 Sunday), and the day of the year (from 0)
// on which its week 1 begins, negative when that is in the year before: week 1 is the first week
// with at least four days in the year.
struct WeekYear {
    int weeks = 52;
    int week_one = 0;
};

WeekYear week_year(int y, int week_start) {
    int jan1 = weekday_of(local_days(year(y) / 1 / 1));
    int to_first_start = (7 - jan1 + week_start) % 7;
    int week_one = to_first_start >= 4 ? to_first_start - 7 : to_first_start;
    int days_from_week_one = days_in_year(y) - week_one;
    return {days_from_week_one / 7 + (days_from_week_one % 7 >= 4 ? 1 : 0), week_one};
}

// What a walk keeps between periods.
class Walk {
public:
    Walk(const Rule& rule, Wall start) : rule_(rule) {
        local_days day = floor<days>(start);
        year_month_day date(day);
        hh_mm_ss<seconds> clock(start - day);
        start_year_ = static_cast<int>(date.year());
        start_month_ = static_cast<int>(static_cast<unsigned>(date.month()));
        // A rule without day parts takes them from its start.
        if (rule_.weekdays.empty() && rule_.month_days.empty() && rule_.year_days.empty() &&
            rule_.week_numbers.empty()) {
            if (rule_.frequency == ICAL_YEARLY_RECURRENCE) {
                if (rule_.months.empty()) rule_.months = {start_month_};
                rule_.month_days = {static_cast<int>(static_cast<unsigned>(date.day()))};
            } else if (rule_.frequency == ICAL_MONTHLY_RECURRENCE) {
                rule_.month_days = {static_cast<int>(static_cast<unsigned>(date.day()))};
            } else if (rule_.frequency == ICAL_WEEKLY_RECURRENCE) {
                rule_.weekdays = {{weekday_of(day), 0}};
            }
        }
        // And a coarser rule without time parts takes them from its start.
        // (libical numbers its frequencies from the finest.)
        if (rule_.hours.empty() && rule_.frequency > ICAL_HOURLY_RECURRENCE)
            rule_.hours = {static_cast<int>(clock.hours().count())};
        if (rule_.minutes.empty() && rule_.frequency > ICAL_MINUTELY_RECURRENCE)
            rule_.minutes = {static_cast<int>(clock.minutes().count())};
        if (rule_.seconds.empty() && rule_.frequency > ICAL_SECONDLY_RECURRENCE)
            rule_.seconds = {static_cast<int>(clock.seconds().count())};
        // Ordinals count within a month or a year only.
        ordinals_ = rule_.frequency == ICAL_YEARLY_RECURRENCE || rule_.frequency == ICAL_MONTHLY_RECURRENCE;
    }

    const Rule& rule() const { return rule_; }
    int start_year() const { return start_year_; }
    int start_month() const { return start_month_; }

    // Whether the day passes the day parts.
    bool day_passes(local_days day) {
        year_month_day date(day);
        int y = static_cast<int>(date.year());
        int m = static_cast<int>(static_cast<unsigned>(date.month()));
        int d = static_cast<int>(static_cast<unsigned>(date.day()));
        if (!rule_.months.empty() && !holds(rule_.months, m)) return false;
        if (!rule_.week_numbers.empty() && !in_week_numbers(day, y)) return false;
        if (!rule_.weekdays.empty() && !weekday_passes(day, y, m)) return false;
        if (!rule_.month_days.empty()) {
            int length = days_in_month(y, m);
            if (!holds(rule_.month_days, d) && !holds(rule_.month_days, d - length - 1)) return false;
        }
        if (!rule_.year_days.empty()) {
            int of_year = static_cast<int>((day - local_days(year(y) / 1 / 1)).count()) + 1;
            if (!holds(rule_.year_days, of_year) && !holds(rule_.year_days, of_year - days_in_year(y) - 1))
                return false;
        }
        return true;
    }

    // The times of day of a day-long or longer period, in order.
    std::vector<seconds> day_times() const {
        std::vector<seconds> out;
        for (int h : rule_.hours)
            for (int m : rule_.minutes)
                for (int s : rule_.seconds) out.push_back(hours(h) + minutes(m) + seconds(s));
        return out;
    }

    // The readings of one period, days by times, with the set positions applied.
    void period(const std::vector<local_days>& days_of, const std::vector<seconds>& times,
                std::vector<Wall>& out) {
        out.clear();
        for (local_days day : days_of)
            for (seconds time : times) out.push_back(Wall(day.time_since_epoch()) + time);
        if (rule_.set_positions.empty() || out.empty()) return;
        std::vector<Wall> picked;
        const int size = static_cast<int>(out.size());
        for (int position : rule_.set_positions) {
            int index = position > 0 ? position - 1 : size + position;
            if (index >= 0 && index < size) picked.push_back(out[static_cast<std::size_t>(index)]);
        }
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        out = std::move(picked);
    }

private:
    bool in_week_numbers(local_days day, int y) {
        auto found = week_masks_.find(y);
        if (found == week_masks_.end()) {
            if (week_masks_.size() > 4) week_masks_.clear();
            found = week_masks_.emplace(y, week_mask(y)).first;
        }
        return found->second[static_cast<std::size_t>((day - local_days(year(y) / 1 / 1)).count())];
    }

    // The days of the year that lie in a listed week: the year's own weeks, the days before its
    // week 1 when the last week of the year before is listed, and the days of the next year's
    // week 1 that lie in this one.
    std::vector<bool> week_mask(int y) const {
        const int length = days_in_year(y);
        std::vector<bool> mask(static_cast<std::size_t>(length), false);
        auto mark = [&](int first) {
            for (int i = std::max(first, 0); i < first + 7 && i < length; ++i)
                mask[static_cast<std::size_t>(i)] = true;
        };
        WeekYear this_year = week_year(y, rule_.week_start);
        for (int number : rule_.week_numbers) {
            int week = number < 0 ? this_year.weeks + number + 1 : number;
            if (week < 1 || week > this_year.weeks) continue;
            mark(this_year.week_one + (week - 1) * 7);
        }
        if (holds(rule_.week_numbers, 1)) mark(this_year.week_one + this_year.weeks * 7);
        if (this_year.week_one > 0) {
            WeekYear last_year = week_year(y - 1, rule_.week_start);
            if (holds(rule_.week_numbers, last_year.weeks) || holds(rule_.week_numbers, -1))
                mark(this_year.week_one - 7);
        }
        return mask;
    }

    bool weekday_passes(local_days day, int y, int m) const {
        int of_week = weekday_of(day);
        for (const WeekdayEntry& entry : rule_.weekdays) {
            if (entry.weekday != of_week) continue;
            if (entry.ordinal == 0 || !ordinals_) return true;
            // The nth of the month, or of the year unless the rule names months.
            bool in_month = rule_.frequency == ICAL_MONTHLY_RECURRENCE || !rule_.months.empty();
            local_days first = in_month ? local_days(year(y) / month(m) / 1) : local_days(year(y) / 1 / 1);
            local_days last_day =
                in_month ? local_days(year(y) / month(m) / std::chrono::last) : local_days(year(y) / 12 / 31);
            local_days target;
            if (entry.ordinal > 0) {
                target = first + days((entry.weekday - weekday_of(first) + 7) % 7 + 7 * (entry.ordinal - 1));
            } else {
                target = last_day -
                         days((weekday_of(last_day) - entry.weekday + 7) % 7 + 7 * (-entry.ordinal - 1));
            }
            if (target == day) return true;
        }
        return false;
    }

    Rule rule_;
    int start_year_ = 0;
    int start_month_ = 0;
    bool ordinals_ = false;
    std::map<int, std::vector<bool>> week_masks_;
};

// The days of the k-th period of a rule of days or longer; none past the year 9999.
struct DayPeriod {
    local_days begin;
    local_days end;
};

std::optional<DayPeriod> day_period(const Walk& walk, local_days start_day, local_days week_one,
                                    std::int64_t k) {
    const Rule& rule = walk.rule();
    const std::int64_t interval = rule.interval;
    if (rule.frequency == ICAL_YEARLY_RECURRENCE) {
        std::int64_t y = walk.start_year() + k * interval;
        if (y > 9999) return std::nullopt;
        return DayPeriod{local_days(year(static_cast<int>(y)) / 1 / 1),
                         local_days(year(static_cast<int>(y)) / 12 / 31) + days(1)};
    }
    if (rule.frequency == ICAL_MONTHLY_RECURRENCE) {
        std::int64_t index = walk.start_year() * 12 + (walk.start_month() - 1) + k * interval;
        if (index / 12 > 9999) return std::nullopt;
        year_month month_of =
            year(static_cast<int>(index / 12)) / month(static_cast<unsigned>(index % 12 + 1));
        return DayPeriod{local_days(month_of / 1), local_days(month_of / std::chrono::last) + days(1)};
    }
    if (rule.frequency == ICAL_WEEKLY_RECURRENCE) {
        local_days begin = week_one + days(7 * interval * k);
        return DayPeriod{begin, begin + days(7)};
    }
    local_days begin = start_day + days(interval * k);
    return DayPeriod{begin, begin + days(1)};
}

local_days week_one_of(const Rule& rule, local_days start_day) {
    return start_day - days((weekday_of(start_day) - rule.week_start + 7) % 7);
}

// The clock step of a finer rule: an hour, a minute or a second.
seconds unit_of(const Rule& rule) {
    return rule.frequency == ICAL_HOURLY_RECURRENCE     ? seconds(hours(1))
           : rule.frequency == ICAL_MINUTELY_RECURRENCE ? seconds(minutes(1))
                                                        : seconds(1);
}

// The step of the lattice at or before the start; floored, since a start before 1970 has a
// negative count.
Wall lattice_of(Wall start, seconds unit) {
    seconds into = start.time_since_epoch() % unit;
    if (into < seconds(0)) into += unit;
    return start - into;
}

// How many of a period's `held` readings its set positions keep (all without set positions).
std::int64_t kept_of(const Rule& rule, std::int64_t held) {
    if (rule.set_positions.empty()) return held;
    std::vector<std::int64_t> picked;
    for (int position : rule.set_positions) {
        std::int64_t index = position > 0 ? position - 1 : held + position;
        if (index >= 0 && index < held) picked.push_back(index);
    }
    std::sort(picked.begin(), picked.end());
    return std::unique(picked.begin(), picked.end()) - picked.begin();
}

// How many readings the step of a finer rule at that time of a day the day parts pass gives, as
// the walk makes them.
std::int64_t step_readings(const Rule& rule, seconds unit, seconds time) {
    hh_mm_ss<seconds> clock(time);
    int hour = static_cast<int>(clock.hours().count());
    int minute = static_cast<int>(clock.minutes().count());
    int second = static_cast<int>(clock.seconds().count());
    if (!rule.hours.empty() && !holds(rule.hours, hour)) return 0;
    if (unit < hours(1) && !rule.minutes.empty() && !holds(rule.minutes, minute)) return 0;
    if (unit == seconds(1) && !rule.seconds.empty() && !holds(rule.seconds, second)) return 0;
    std::int64_t held = unit == hours(1)
                            ? static_cast<std::int64_t>(rule.minutes.size() * rule.seconds.size())
                        : unit == minutes(1) ? static_cast<std::int64_t>(rule.seconds.size())
                                             : 1;
    return kept_of(rule, held);
}

// count_readings for a rule of hours, minutes or seconds: the whole days between the start's day
// and the bound's are counted a day at a time, each day by the place of the lattice in it (the
// same place gives the same count), and the two ends by walking them.
std::optional<std::int64_t> count_finer_readings(const Rule& given, Wall start, Wall before) {
    Walk walk(given, start);
    const Rule& rule = walk.rule();
    const seconds unit = unit_of(rule);
    const std::int64_t step = (unit * rule.interval).count();
    const Wall lattice = lattice_of(start, unit);
    auto walked = [&](std::optional<Wall> from, Wall to, Wall low) -> std::optional<std::int64_t> {
        std::int64_t count = 0;
        Walked how = expand(given, start, from, to, [&](Wall reading) {
            if (reading >= to) return false;
            if (reading >= low) ++count;
            return true;
        });
        if (how == Walked::GaveUp) return std::nullopt;
        return count;
    };
    const local_days first_day = floor<days>(start) + days(1);
    const local_days last_day = floor<days>(before);
    if (last_day <= first_day) return walked(std::nullopt, before, start);
    std::optional<std::int64_t> head = walked(std::nullopt, Wall(first_day.time_since_epoch()), start);
    std::optional<std::int64_t> tail =
        walked(Wall(last_day.time_since_epoch()), before, Wall(last_day.time_since_epoch()));
    if (!head || !tail) return std::nullopt;
    std::int64_t count = *head + *tail;
    std::int64_t work = 0;
    std::map<std::int64_t, std::int64_t> by_place;
    constexpr std::int64_t DAY = 86400;
    for (local_days day = first_day; day < last_day; day += days(1)) {
        if (++work > WORK_LIMIT) return std::nullopt;
        if (!walk.day_passes(day)) continue;
        std::int64_t into = (Wall(day.time_since_epoch()) - lattice).count() % step;
        std::int64_t first_step = into == 0 ? 0 : step - into;
        auto found = by_place.find(first_step);
        if (found == by_place.end()) {
            if (by_place.size() > 10'000) by_place.clear();
            std::int64_t readings = 0;
            for (std::int64_t at = first_step; at < DAY; at += step) {
                if (++work > WORK_LIMIT) return std::nullopt;
                readings += step_readings(rule, unit, seconds(at));
            }
            found = by_place.emplace(first_step, readings).first;
        }
        count += found->second;
    }
    return count;
}

}  // namespace

std::optional<std::int64_t> count_readings(const Rule& given, Wall start, Wall before) {
    if (given.frequency > ICAL_YEARLY_RECURRENCE) return std::nullopt;
    if (before <= start) return 0;
    if (given.frequency < ICAL_DAILY_RECURRENCE) return count_finer_readings(given, start, before);
    Walk walk(given, start);
    const Rule& rule = walk.rule();
    const local_days start_day = floor<days>(start);
    const local_days week_one = week_one_of(rule, start_day);
    const std::vector<seconds> times = walk.day_times();
    std::vector<local_days> days_of;
    std::vector<Wall> readings;
    std::int64_t work = 0;
    // The start is the first occurrence whatever the rule says.
    std::int64_t count = 1;
    for (std::int64_t k = 0;; ++k) {
        std::optional<DayPeriod> bounds = day_period(walk, start_day, week_one, k);
        if (!bounds || bounds->begin > LAST_DAY || Wall(bounds->begin.time_since_epoch()) >= before)
            return count;
        work += (bounds->end - bounds->begin).count() + 1;
        if (work > WORK_LIMIT) return std::nullopt;
        days_of.clear();
        for (local_days day = bounds->begin; day < bounds->end; day += days(1))
            if (walk.day_passes(day)) days_of.push_back(day);
        const std::int64_t held = static_cast<std::int64_t>(days_of.size() * times.size());
        // A period wholly between the start and the bound gives its readings, or those its set
        // positions pick, without their being made.
        if (Wall(bounds->begin.time_since_epoch()) > start &&
            Wall(bounds->end.time_since_epoch()) <= before) {
            if (rule.set_positions.empty()) {
                count += held;
                continue;
            }
            std::vector<std::int64_t> picked;
            for (int position : rule.set_positions) {
                std::int64_t index = position > 0 ? position - 1 : held + position;
                if (index >= 0 && index < held) picked.push_back(index);
            }
            std::sort(picked.begin(), picked.end());
            count += std::unique(picked.begin(), picked.end()) - picked.begin();
            continue;
        }
        work += held;
        if (work > WORK_LIMIT) return std::nullopt;
        walk.period(days_of, times, readings);
        for (Wall reading : readings)
            if (reading > start && reading < before) ++count;
    }
}

Rule rule_of(const icalrecurrencetype& parsed) {
    Rule rule;
    rule.frequency = parsed.freq;
    rule.interval = std::max<int>(parsed.interval, 1);
    rule.count = parsed.count;
    rule.week_start = parsed.week_start == ICAL_NO_WEEKDAY ? 0 : from_ical_weekday(parsed.week_start);
    rule.seconds = read_list(parsed.by_second, ICAL_BY_SECOND_SIZE);
    rule.minutes = read_list(parsed.by_minute, ICAL_BY_MINUTE_SIZE);
    rule.hours = read_list(parsed.by_hour, ICAL_BY_HOUR_SIZE);
    for (int i = 0; i < ICAL_BY_DAY_SIZE && parsed.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        rule.weekdays.push_back({from_ical_weekday(icalrecurrencetype_day_day_of_week(parsed.by_day[i])),
                                 icalrecurrencetype_day_position(parsed.by_day[i])});
    }
    rule.month_days = read_list(parsed.by_month_day, ICAL_BY_MONTHDAY_SIZE);
    rule.year_days = read_list(parsed.by_year_day, ICAL_BY_YEARDAY_SIZE);
    rule.week_numbers = read_list(parsed.by_week_no, ICAL_BY_WEEKNO_SIZE);
    for (int month_value : read_list(parsed.by_month, ICAL_BY_MONTH_SIZE))
        rule.months.push_back(icalrecurrencetype_month_month(static_cast<short>(month_value)));
    std::sort(rule.months.begin(), rule.months.end());
    rule.set_positions = read_list(parsed.by_set_pos, ICAL_BY_SETPOS_SIZE);
    return rule;
}

Rule with_start_parts(const Rule& rule, Wall start) { return Walk(rule, start).rule(); }

bool in_step(const Rule& rule, Wall start, Wall at) {
    const std::int64_t interval = rule.interval;
    if (interval <= 1) return true;
    const local_days from_day = floor<days>(start);
    const local_days at_day = floor<days>(at);
    year_month_day from_date(from_day);
    year_month_day at_date(at_day);
    std::int64_t apart = 0;
    switch (rule.frequency) {
        case ICAL_YEARLY_RECURRENCE:
            apart = static_cast<int>(at_date.year()) - static_cast<int>(from_date.year());
            break;
        case ICAL_MONTHLY_RECURRENCE:
            apart = (static_cast<int>(at_date.year()) - static_cast<int>(from_date.year())) * 12 +
                    static_cast<int>(static_cast<unsigned>(at_date.month())) -
                    static_cast<int>(static_cast<unsigned>(from_date.month()));
            break;
        case ICAL_WEEKLY_RECURRENCE:
            apart = (week_one_of(rule, at_day) - week_one_of(rule, from_day)).count() / 7;
            break;
        case ICAL_DAILY_RECURRENCE:
            apart = (at_day - from_day).count();
            break;
        default: {
            const seconds unit = unit_of(rule);
            apart = (lattice_of(at, unit) - lattice_of(start, unit)) / unit;
            break;
        }
    }
    return apart % interval == 0;
}

bool has_by_parts(const Rule& rule) {
    return !(rule.seconds.empty() && rule.minutes.empty() && rule.hours.empty() && rule.weekdays.empty() &&
             rule.month_days.empty() && rule.year_days.empty() && rule.week_numbers.empty() &&
             rule.months.empty() && rule.set_positions.empty());
}

Walked expand(const Rule& given, Wall start, std::optional<Wall> from, std::optional<Wall> to,
              const std::function<bool(Wall)>& take) {
    Walk walk(given, start);
    std::int64_t work = 0;
    const local_days last_day = to ? std::min(LAST_DAY, floor<days>(*to)) : LAST_DAY;
    const Rule& rule = walk.rule();
    const std::int64_t interval = rule.interval;
    const local_days start_day = floor<days>(start);
    // The period index the walk begins at.
    std::int64_t first = 0;
    if (from && *from > start) {
        local_days from_day = floor<days>(*from);
        year_month_day from_date(from_day);
        int from_year = static_cast<int>(from_date.year());
        switch (rule.frequency) {
            case ICAL_YEARLY_RECURRENCE:
                first = floor_div(from_year - 1 - walk.start_year(), interval);
                break;
            case ICAL_MONTHLY_RECURRENCE:
                first =
                    floor_div(from_year * 12 + static_cast<int>(static_cast<unsigned>(from_date.month())) -
                                  2 - (walk.start_year() * 12 + walk.start_month() - 1),
                              interval);
                break;
            case ICAL_WEEKLY_RECURRENCE:
                first = floor_div((from_day - start_day).count() - 14, 7 * interval);
                break;
            case ICAL_DAILY_RECURRENCE:
                first = floor_div((from_day - start_day).count() - 2, interval);
                break;
            default:
                break;
        }
        first = std::max<std::int64_t>(first, 0);
    }
    // The start is the first occurrence whatever the rule says; the rule's own readings follow it.
    if (!(from && *from > start) && !take(start)) return Walked::Ended;
    auto offer = [&](Wall reading) { return reading <= start || take(reading); };
    std::vector<Wall> readings;
    std::vector<local_days> days_of;

    if (rule.frequency >= ICAL_DAILY_RECURRENCE && rule.frequency <= ICAL_YEARLY_RECURRENCE) {
        const std::vector<seconds> times = walk.day_times();
        const local_days week_one = week_one_of(rule, start_day);
        for (std::int64_t k = first;; ++k) {
            std::optional<DayPeriod> bounds = day_period(walk, start_day, week_one, k);
            if (!bounds || bounds->begin > last_day) return Walked::Ended;
            const auto [begin, end] = *bounds;
            work += (end - begin).count() + 1;
            if (work > WORK_LIMIT) return Walked::GaveUp;
            days_of.clear();
            for (local_days day = begin; day < end; day += days(1))
                if (walk.day_passes(day)) days_of.push_back(day);
            // A year of every second is tens of millions of readings, held at once before the set
            // positions pick among them.
            work += static_cast<std::int64_t>(days_of.size() * times.size());
            if (work > WORK_LIMIT) return Walked::GaveUp;
            walk.period(days_of, times, readings);
            for (Wall reading : readings)
                if (!offer(reading)) return Walked::Ended;
        }
    }

    // Finer periods: the lattice of hours, minutes or seconds from the start's own.
    if (rule.frequency != ICAL_HOURLY_RECURRENCE && rule.frequency != ICAL_MINUTELY_RECURRENCE &&
        rule.frequency != ICAL_SECONDLY_RECURRENCE)
        return Walked::Ended;
    const seconds unit = unit_of(rule);
    const Wall lattice = lattice_of(start, unit);
    const seconds step = unit * interval;
    std::int64_t k = 0;
    if (from && *from > start)
        k = std::max<std::int64_t>(floor_div((*from - days(1) - lattice).count(), step.count()), 0);
    // The first step at or after a reading.
    auto step_at = [&](Wall reading) {
        return floor_div((reading - lattice).count() + step.count() - 1, step.count());
    };
    std::optional<local_days> checked_day;
    bool day_ok = false;
    while (true) {
        Wall period = lattice + k * step;
        local_days day = floor<days>(period);
        if (day > last_day) return Walked::Ended;
        if (++work > WORK_LIMIT) return Walked::GaveUp;
        if (checked_day != day) {
            checked_day = day;
            day_ok = walk.day_passes(day);
        }
        if (!day_ok) {
            k = std::max(k + 1, step_at(Wall((day + days(1)).time_since_epoch())));
            continue;
        }
        hh_mm_ss<seconds> clock(period - Wall(day.time_since_epoch()));
        int hour = static_cast<int>(clock.hours().count());
        int minute = static_cast<int>(clock.minutes().count());
        int second = static_cast<int>(clock.seconds().count());
        if (!rule.hours.empty() && !holds(rule.hours, hour)) {
            k = std::max(k + 1, step_at(Wall(day.time_since_epoch()) + hours(hour + 1)));
            continue;
        }
        if (unit < hours(1) && !rule.minutes.empty() && !holds(rule.minutes, minute)) {
            k = std::max(k + 1, step_at(Wall(day.time_since_epoch()) + hours(hour) + minutes(minute + 1)));
            continue;
        }
        if (unit == seconds(1) && !rule.seconds.empty() && !holds(rule.seconds, second)) {
            ++k;
            continue;
        }
        // An hour's readings are its minutes by seconds, a minute's its seconds (the start's own
        // when the rule names none); a second is its own.
        std::vector<seconds> times;
        const seconds base = hours(hour) + (unit < hours(1) ? minutes(minute) : minutes(0));
        if (unit == hours(1)) {
            for (int m : rule.minutes)
                for (int s : rule.seconds) times.push_back(base + minutes(m) + seconds(s));
        } else if (unit == minutes(1)) {
            for (int s : rule.seconds) times.push_back(base + seconds(s));
        } else if (rule.seconds.empty() || holds(rule.seconds, second)) {
            times.push_back(base + seconds(second));
        }
        days_of.assign(1, day);
        walk.period(days_of, times, readings);
        for (Wall reading : readings)
            if (!offer(reading)) return Walked::Ended;
        ++k;
    }
}

}  // namespace pelko::calendar::recurrence
