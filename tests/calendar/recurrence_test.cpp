#include <cstdint>
#include <map>
#include <random>

#include "calendar/world.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace pelko::test {
namespace {

using calendar::OccurrenceDto;
using Json = nlohmann::json;

class RecurrenceTest : public CalendarWorld {
protected:
    // A series written straight into the table: its start is a reading of the zone's clock (UTC
    // for an all-day row), which the database turns into the instant.
    std::string add_series(const std::string& rule, const std::string& wall, const std::string& zone,
                           bool all_day) {
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, rrule, timezone, is_all_day) "
            "select $1::uuid, $2::text, s, s + interval '30 minutes', $2::text, $4::text, $5::boolean from "
            "(select $3::timestamp at time zone $6::text as s) t returning id",
            {db::param(calendar_id), db::param(rule), db::param(wall),
             all_day ? db::Param() : db::param(zone), db::param(all_day), db::param(all_day ? "UTC" : zone)});
    }

    std::map<std::string, std::vector<std::string>> listed(const std::string& from, const std::string& to) {
        std::map<std::string, std::vector<std::string>> out;
        for (const OccurrenceDto& o : list(from, to))
            out[o.series_id.value_or(o.event_id)].push_back(o.starts_at);
        return out;
    }
};

TEST_F(RecurrenceTest, WeekNumbersNearAYearsEndFollowTheWeekStart) {
    struct Case {
        const char* rule;
        const char* wall;
        std::vector<std::string> starts;
    };
    const std::vector<Case> cases = {
        // With weeks from Sunday 2025 has 53: week 1 began on 29 December 2024, week 52 is 21 to 27
        // December, and the week of Sunday 28 December holds four days of 2025, so it is week 53.
        {"FREQ=YEARLY;BYWEEKNO=52,1;BYDAY=SU;WKST=SU",
         "2025-01-01T09:00:00",
         {"2025-01-01T09:00:00+00:00", "2025-12-21T09:00:00+00:00"}},
        // The same weeks from Monday: week 52 ends on Sunday 28 December, and week 1 of 2026 holds no
        // Sunday of 2025.
        {"FREQ=YEARLY;BYWEEKNO=52,1;BYDAY=SU;WKST=MO",
         "2025-01-01T09:00:00",
         {"2025-01-01T09:00:00+00:00", "2025-01-05T09:00:00+00:00", "2025-12-28T09:00:00+00:00"}},
        // 2025 has 52 weeks (from Monday): week 53 is none, and -1 is the week of 22 December.
        {"FREQ=YEARLY;BYWEEKNO=53,-1;BYDAY=MO,FR",
         "2025-01-01T09:00:00",
         {"2025-01-01T09:00:00+00:00", "2025-12-22T09:00:00+00:00", "2025-12-26T09:00:00+00:00"}},
        // A start outside the weeks is still the first occurrence.
        {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=TH;COUNT=2",
         "2025-03-03T09:00:00",
         {"2025-03-03T09:00:00+00:00", "2025-05-15T09:00:00+00:00"}},
    };
    for (const Case& c : cases) {
        sql("delete from events");
        std::string id = add_series(c.rule, c.wall, "UTC", false);
        EXPECT_EQ(listed("2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z")[id], c.starts) << c.rule;
    }
}

// The program's expansion of a few hundred rules against python-dateutil's, over 2025 and 2026:
// rules of every frequency with intervals, counts and ends, weekdays with ordinals, month days
// from either end, set positions, week numbers and week starts, starting in zones that change
// their clocks, timed and all-day. The reference applies RFC 5545 where dateutil does not: a
// reading the zone's clock skips is no occurrence and is not counted, the first of a reading shown
// twice is the one, and the start is always the first occurrence.
constexpr const char* REFERENCE = R"(
import itertools, json, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr

def own(readings):
    # dateutil refuses a rule whose steps never meet its hours: it has no readings of its own.
    try:
        for reading in readings:
            yield reading
    except ValueError:
        return

cases = json.load(open(sys.argv[1]))
window_start = datetime.fromisoformat(sys.argv[2]).replace(tzinfo=timezone.utc)
window_end = datetime.fromisoformat(sys.argv[3]).replace(tzinfo=timezone.utc)
out = {}
for case in cases:
    zone = ZoneInfo(case["zone"])
    start = datetime.fromisoformat(case["wall"])
    count, until, parts = None, None, []
    for part in case["rule"].split(";"):
        if part.startswith("COUNT="):
            count = int(part[6:])
        elif part.startswith("UNTIL="):
            value = part[6:]
            if len(value) == 8:
                until = datetime.strptime(value, "%Y%m%d").replace(hour=23, minute=59, second=59, tzinfo=zone)
            else:
                until = datetime.strptime(value, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
        else:
            parts.append(part)
    try:
        readings = own(rrulestr(";".join(parts), dtstart=start))
    except ValueError:
        readings = iter(())
    last_reading = window_end.astimezone(zone).replace(tzinfo=None) + timedelta(days=2)
    starts, counted = [], 0
    for wall in itertools.chain([start], (r for r in readings if r != start)):
        if wall > last_reading:
            break
        at = wall.replace(tzinfo=zone, fold=0).astimezone(timezone.utc)
        if at.astimezone(zone).replace(tzinfo=None) != wall:
            continue
        if until is not None and at > until:
            break
        if count is not None and counted >= count:
            break
        counted += 1
        if at >= window_end:
            break
        # Every series lasts half an hour: the listing holds what overlaps the window.
        if at + timedelta(minutes=30) <= window_start:
            continue
        starts.append(at.strftime("%Y-%m-%dT%H:%M:%S+00:00"))
        if len(starts) == 1000:
            break
    out[case["id"]] = starts
print(json.dumps(out))
)";

struct Generated {
    std::string rule;
    std::string wall;
    std::string zone;
    bool all_day = false;
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // A whole number from `low` to `high`, the same on every platform.
    int pick(int low, int high) {
        return low + static_cast<int>(random_() % static_cast<std::uint32_t>(high - low + 1));
    }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <class T>
    const T& one_of(const std::vector<T>& values) {
        return values[static_cast<std::size_t>(pick(0, static_cast<int>(values.size()) - 1))];
    }

    std::string weekdays(int most) {
        static const std::vector<std::string> names = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        std::vector<std::string> chosen;
        int count = pick(1, most);
        for (int i = 0; i < count; ++i) {
            const std::string& name = one_of(names);
            if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
        }
        return join(chosen);
    }

    std::string ordinal_weekday(int most) {
        static const std::vector<std::string> names = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        int ordinal = 0;
        while (ordinal == 0) ordinal = pick(-most, most);
        return std::to_string(ordinal) + one_of(names);
    }

    std::string numbers(int count, int low, int high, bool no_zero = true) {
        std::vector<std::string> chosen;
        for (int i = 0; i < count; ++i) {
            int value = pick(low, high);
            if (no_zero && value == 0) value = 1;
            std::string text = std::to_string(value);
            if (std::find(chosen.begin(), chosen.end(), text) == chosen.end()) chosen.push_back(text);
        }
        return join(chosen);
    }

    static std::string join(const std::vector<std::string>& parts, const char* separator = ",") {
        std::string out;
        for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
        return out;
    }

    Generated next() {
        static const std::vector<std::string> zones = {"Europe/Madrid", "America/New_York",
                                                       "Australia/Sydney", "Asia/Tokyo", "UTC"};
        static const std::vector<std::string> times = {"08:00:00", "09:30:00", "13:15:00", "18:45:00",
                                                       "23:10:00"};
        static const std::vector<std::string> week_starts = {"MO", "SU", "SA", "WE"};
        Generated out;
        out.all_day = chance(20);
        out.zone = out.all_day ? "UTC" : one_of(zones);
        char day[16];
        std::snprintf(day, sizeof day, "%d-%02d-%02d", pick(2025, 2026), pick(1, 3), pick(1, 28));
        out.wall = std::string(day) + "T" + (out.all_day ? std::string("00:00:00") : one_of(times));
        std::vector<std::string> parts;
        int kind = pick(0, out.all_day ? 3 : 5);
        switch (kind) {
            case 0: {
                parts.push_back("FREQ=YEARLY");
                switch (pick(0, 5)) {
                    case 0:
                        parts.push_back("BYMONTH=" + numbers(pick(1, 3), 1, 12));
                        parts.push_back("BYDAY=" + (chance(50) ? ordinal_weekday(4) : weekdays(2)));
                        break;
                    case 1:
                        if (chance(50)) parts.push_back("BYMONTH=" + numbers(pick(1, 2), 1, 12));
                        parts.push_back("BYMONTHDAY=" + numbers(pick(1, 3), -5, 28));
                        break;
                    case 2:
                        parts.push_back("BYWEEKNO=" +
                                        one_of(std::vector<std::string>{"1", "52", "53", "-1", "52,1",
                                                                        "53,-1", "1,2,-2", "26"}));
                        parts.push_back("BYDAY=" + weekdays(3));
                        parts.push_back("WKST=" + one_of(week_starts));
                        break;
                    case 3:
                        if (chance(50)) {
                            parts.push_back("BYDAY=" + ordinal_weekday(30));
                        } else {
                            parts.push_back("BYYEARDAY=" + numbers(pick(1, 3), -60, 200));
                        }
                        break;
                    case 4:
                        parts.push_back("BYMONTH=" + numbers(pick(1, 3), 1, 12));
                        parts.push_back("BYDAY=" + weekdays(5));
                        parts.push_back("BYSETPOS=" + numbers(pick(1, 2), -3, 3));
                        break;
                    default:
                        break;
                }
                break;
            }
            case 1: {
                parts.push_back("FREQ=MONTHLY");
                switch (pick(0, 3)) {
                    case 0:
                        parts.push_back("BYDAY=" + ordinal_weekday(5));
                        break;
                    case 1:
                        parts.push_back("BYMONTHDAY=" + numbers(pick(1, 3), -10, 31));
                        if (chance(30)) parts.push_back("BYDAY=" + weekdays(4));
                        break;
                    case 2:
                        parts.push_back("BYDAY=" + weekdays(5));
                        parts.push_back("BYSETPOS=" + numbers(pick(1, 2), -4, 4));
                        break;
                    default:
                        if (chance(50)) parts.push_back("BYMONTH=" + numbers(pick(2, 5), 1, 12));
                        break;
                }
                break;
            }
            case 2: {
                parts.push_back("FREQ=WEEKLY");
                if (chance(70)) parts.push_back("BYDAY=" + weekdays(4));
                if (chance(50)) parts.push_back("WKST=" + one_of(week_starts));
                break;
            }
            case 3: {
                parts.push_back("FREQ=DAILY");
                if (!out.all_day && chance(30)) {
                    parts.push_back("BYHOUR=" + numbers(pick(1, 3), 5, 22, false));
                    if (chance(50)) parts.push_back("BYMINUTE=" + numbers(pick(1, 2), 0, 59, false));
                }
                switch (pick(0, 3)) {
                    case 0:
                        parts.push_back("BYDAY=" + weekdays(3));
                        break;
                    case 1:
                        parts.push_back("BYMONTHDAY=" + numbers(pick(1, 4), -7, 31));
                        break;
                    case 2:
                        parts.push_back("BYMONTH=" + numbers(pick(1, 4), 1, 12));
                        break;
                    default:
                        break;
                }
                break;
            }
            case 4: {
                parts.push_back("FREQ=HOURLY");
                if (chance(50)) parts.push_back("BYHOUR=" + numbers(pick(1, 4), 0, 23, false));
                if (chance(30)) parts.push_back("BYDAY=" + weekdays(3));
                break;
            }
            default: {
                parts.push_back("FREQ=MINUTELY");
                parts.push_back("INTERVAL=" + std::to_string(one_of(std::vector<int>{7, 15, 37, 90})));
                if (chance(50)) parts.push_back("BYHOUR=" + numbers(pick(1, 3), 0, 23, false));
                break;
            }
        }
        if (kind != 5 && chance(40))
            parts.insert(parts.begin() + 1, "INTERVAL=" + std::to_string(pick(2, 4)));
        int end = pick(0, 2);
        if (end == 0) parts.push_back("COUNT=" + std::to_string(pick(1, 60)));
        if (end == 1) {
            char until[24];
            if (out.all_day) {
                std::snprintf(until, sizeof until, "UNTIL=%d%02d%02d", pick(2025, 2026), pick(4, 12),
                              pick(1, 28));
            } else {
                std::snprintf(until, sizeof until, "UNTIL=%d%02d%02dT%02d0000Z", pick(2025, 2026),
                              pick(4, 12), pick(1, 28), pick(0, 23));
            }
            parts.push_back(until);
        }
        // Interval before the parts that follow the frequency, as the rules people write.
        std::string rule = join(parts, ";");
        out.rule = rule;
        return out;
    }

private:
    std::mt19937 random_;
};

TEST_F(RecurrenceTest, AFewHundredRulesExpandAsTheReferenceExpanderDoes) {
    constexpr int RULES = 400;
    const std::string from = "2025-01-01T00:00:00Z";
    const std::string to = "2027-01-01T00:00:00Z";
    Generator generator(20250101);
    std::vector<Generated> rules;
    std::vector<std::string> ids;
    Json cases = Json::array();
    for (int i = 0; i < RULES; ++i) {
        Generated rule = generator.next();
        std::string id = add_series(rule.rule, rule.wall, rule.zone, rule.all_day);
        rules.push_back(rule);
        ids.push_back(id);
        cases.push_back({{"id", id}, {"rule", rule.rule}, {"wall", rule.wall}, {"zone", rule.zone}});
    }
    std::filesystem::path dir = temp_dir("recurrence");
    write_file(dir / "reference.py", REFERENCE);
    write_file(dir / "cases.json", cases.dump());
    process::Result reference =
        process::run({.argv = {"/usr/bin/python3", (dir / "reference.py").string(),
                               (dir / "cases.json").string(), "2025-01-01T00:00:00", "2027-01-01T00:00:00"}},
                     std::chrono::minutes(5));
    ASSERT_TRUE(reference.succeeded()) << reference.out << reference.err;
    Json expected = Json::parse(reference.out);
    std::map<std::string, std::vector<std::string>> ours = listed(from, to);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::vector<std::string> theirs = expected.at(ids[i]).get<std::vector<std::string>>();
        const std::vector<std::string>& mine = ours[ids[i]];
        if (mine == theirs) continue;
        std::size_t at = 0;
        while (at < mine.size() && at < theirs.size() && mine[at] == theirs[at]) ++at;
        FAIL() << "rule " << i << ": " << rules[i].rule << " from " << rules[i].wall << " in "
               << rules[i].zone << (rules[i].all_day ? " (all day)" : "")
               << "\n  first difference at occurrence " << at << ": ours "
               << (at < mine.size() ? mine[at] : "(none)") << ", reference "
               << (at < theirs.size() ? theirs[at] : "(none)") << " (" << mine.size() << " against "
               << theirs.size() << ")";
    }
}

}  // namespace
}  // namespace pelko::test
