/*
 * Checks how recurring events become dated occurrences: some tests compare listings with starts
 * written out by hand, others with a Python script that expands the same rules independently.
 * Rules go into the events table as series, are listed back through the calendar, and are matched
 * to the script's answer by the id each row received. Random rules come from a seeded generator
 * whose draws must keep their order for a run to repeat. The last two tests split a series with a
 * "following" update and check that both halves together neither lose nor repeat an occurrence.
 */
#include <cstdint>
#include <map>
#include <random>
#include <set>

#include "calendar/world.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace pelko::test {
namespace {

using calendar::OccurrenceDto;
using Json = nlohmann::json;

// One rule with its start. `wall` is a local reading without an offset, and `zone` says whose
// clock it is. An all-day case must use "UTC" as its zone: add_series reads such a start in UTC
// whatever the zone, while the reference uses the zone given here. `all_day` stands last with a
// default, so a braced case may leave it out.
struct Generated {
    std::string rule;
    std::string wall;
    std::string zone;
    bool all_day = false;
};

// Fixture for all the tests here. Series are told apart by id, so one listing can serve many rules
// at once.
class RecurrenceTest : public CalendarWorld {
protected:
    // A series written straight into the table: its start is a reading of the zone's clock (UTC
    // for an all-day row), which the database turns into the instant.
    std::string add_series(const std::string& rule, const std::string& wall, const std::string& zone,
                           bool all_day) {
        // `at time zone` on a timestamp without zone reads it as that zone's clock:
        // 2025-03-01T09:00:00 in Europe/Madrid is stored as 08:00 UTC. The rule doubles as the
        // title. An all-day row gets a null timezone, so $6 carries the zone for the conversion
        // separately from $4. The 30 minutes must agree with the length the reference script uses
        // when it decides what overlaps the start of the window.
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, rrule, timezone, is_all_day) "
            "select $1::uuid, $2::text, s, s + interval '30 minutes', $2::text, $4::text, $5::boolean from "
            "(select $3::timestamp at time zone $6::text as s) t returning id",
            {db::param(calendar_id), db::param(rule), db::param(wall),
             all_day ? db::Param() : db::param(zone), db::param(all_day), db::param(all_day ? "UTC" : zone)});
    }

    // Groups the starts by series, in the order the listing gives them. An occurrence without a
    // series id is filed under its own event id. A series with nothing in the window has no key,
    // so callers look it up with [] and get an empty list.
    std::map<std::string, std::vector<std::string>> listed(const std::string& from, const std::string& to) {
        std::map<std::string, std::vector<std::string>> out;
        for (const OccurrenceDto& o : list(from, to))
            out[o.series_id.value_or(o.event_id)].push_back(o.starts_at);
        return out;
    }

    // Stores each rule as a series and holds its listing over 2025 and 2026 against the
    // reference's.
    void expect_as_reference(const std::vector<Generated>& rules);
};

TEST_F(RecurrenceTest, WeekNumbersNearAYearsEndFollowTheWeekStart) {
    struct Case {
        const char* rule;
        const char* wall;
        std::vector<std::string> starts;
    };
    // 2025-01-01 is a Wednesday, so none of the first three rules yields it: it is listed only
    // because it is the start. In the last case the start uses up one of COUNT=2, leaving one date
    // for the rule. Week 1 from Monday begins on 30 December 2024, so week 20 begins 133 days
    // later, on 12 May, and its Thursday is 15 May.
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
// twice is the one, the start is always the first occurrence (an UNTIL before it included), and an
// empty part of a rule is nothing.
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
        elif part:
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
        if until is not None and at > until and wall != start:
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

// Draws random rules from one stream of numbers. Each helper consumes draws, so adding, removing
// or reordering one changes the rules that come after it for the same seed.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // A whole number from `low` to `high`, the same on every platform.
    int pick(int low, int high) {
        // The standard fixes the output of std::mt19937 but not how its distributions map that
        // output, hence the plain remainder. `high` must not be below `low`: a span of zero would
        // divide by zero. With low -5 and high 28 the span is 34, and a remainder of 0 gives -5
        // while 33 gives 28.
        return low + static_cast<int>(random_() % static_cast<std::uint32_t>(high - low + 1));
    }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <class T>
    const T& one_of(const std::vector<T>& values) {
        // `values` must not be empty, or pick gets a range from 0 to -1. The result refers into
        // the vector, so when a temporary is passed it has to be used up within the same
        // expression, as the callers in next() do.
        return values[static_cast<std::size_t>(pick(0, static_cast<int>(values.size()) - 1))];
    }

    // Up to `most` distinct days in the order drawn, not the order of the week. A repeated day is
    // dropped without another draw: MO, FR, MO gives "MO,FR".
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

    // An ordinal of zero names no weekday, so zero is drawn again rather than replaced. `most`
    // must be at least 1, or the loop would not end.
    std::string ordinal_weekday(int most) {
        static const std::vector<std::string> names = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        int ordinal = 0;
        while (ordinal == 0) ordinal = pick(-most, most);
        return std::to_string(ordinal) + one_of(names);
    }

    // Makes a list of at most `count` distinct values; repeats are dropped, so it may be shorter.
    // Month days, year days and set positions have no zero, so by default a drawn 0 becomes 1:
    // draws of 0, 1 and -2 give "1,-2". Hours and minutes pass false, since 0 is a real value
    // there.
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

    // Builds one rule in steps: the start, a frequency with its BY parts, an interval, then an
    // end. FREQ has to be the first part pushed, because the interval is inserted right behind it.
    Generated next() {
        static const std::vector<std::string> zones = {"Europe/Madrid", "America/New_York",
                                                       "Australia/Sydney", "Asia/Tokyo", "UTC"};
        static const std::vector<std::string> times = {"08:00:00", "09:30:00", "13:15:00", "18:45:00",
                                                       "23:10:00"};
        static const std::vector<std::string> week_starts = {"MO", "SU", "SA", "WE"};
        Generated out;
        out.all_day = chance(20);
        // All-day cases take UTC so that the stored row and the reference read the start the same
        // way.
        out.zone = out.all_day ? "UTC" : one_of(zones);
        char day[16];
        // Days stop at 28 so that the date exists in February too.
        std::snprintf(day, sizeof day, "%d-%02d-%02d", pick(2025, 2026), pick(1, 3), pick(1, 28));
        out.wall = std::string(day) + "T" + (out.all_day ? std::string("00:00:00") : one_of(times));
        std::vector<std::string> parts;
        // All-day rules stop at kind 3, since hourly and minutely steps would give several
        // readings within one day.
        int kind = pick(0, out.all_day ? 3 : 5);
        switch (kind) {
            case 0: {
                parts.push_back("FREQ=YEARLY");
                switch (pick(0, 5)) {
                    case 0:
                        parts.push_back("BYMONTH=" + numbers(pick(1, 3), 1, 12));
                        // With BYMONTH the ordinal counts within the month, and 4 or -4 exists in
                        // every month.
                        parts.push_back("BYDAY=" + (chance(50) ? ordinal_weekday(4) : weekdays(2)));
                        break;
                    case 1:
                        if (chance(50)) parts.push_back("BYMONTH=" + numbers(pick(1, 2), 1, 12));
                        parts.push_back("BYMONTHDAY=" + numbers(pick(1, 3), -5, 28));
                        break;
                    case 2:
                        // Week 53 is there on purpose: counted from Monday, 2025 has no such week
                        // while 2026, which begins on a Thursday, has one. The list also pairs
                        // weeks out of order, such as "52,1".
                        parts.push_back("BYWEEKNO=" +
                                        one_of(std::vector<std::string>{"1", "52", "53", "-1", "52,1",
                                                                        "53,-1", "1,2,-2", "26"}));
                        parts.push_back("BYDAY=" + weekdays(3));
                        parts.push_back("WKST=" + one_of(week_starts));
                        break;
                    case 3:
                        if (chance(50)) {
                            // Without BYMONTH the ordinal of a yearly rule counts through the
                            // whole year, so it may go far past 5: 30MO is the thirtieth Monday of
                            // the year.
                            parts.push_back("BYDAY=" + ordinal_weekday(30));
                        } else {
                            parts.push_back("BYYEARDAY=" + numbers(pick(1, 3), -60, 200));
                        }
                        break;
                    case 4:
                        parts.push_back("BYMONTH=" + numbers(pick(1, 3), 1, 12));
                        parts.push_back("BYDAY=" + weekdays(5));
                        // BYSETPOS picks from the whole set that the other parts give for a year.
                        // With BYMONTH=3 and BYDAY=MO, -1 is the last Monday of March.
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
                        // A fifth weekday is missing from many months, and those months must yield
                        // nothing.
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
                // The week start matters to a weekly rule when the interval is above 1, as it
                // decides which days share a week and so which are skipped.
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
                // Daily and slower rules with a time stay between 05:00 and 23:10 on the local
                // clock. Hourly and minutely ones also step through the night, where some of the
                // zones skip or repeat an hour.
                parts.push_back("FREQ=HOURLY");
                if (chance(50)) parts.push_back("BYHOUR=" + numbers(pick(1, 4), 0, 23, false));
                if (chance(30)) parts.push_back("BYDAY=" + weekdays(3));
                break;
            }
            default: {
                parts.push_back("FREQ=MINUTELY");
                // Steps of 7 and 37 do not divide the hour, so the minutes drift: from 08:00 by 7
                // comes 08:56, then 09:03. A step of 90 can pass over a whole hour that BYHOUR
                // names.
                parts.push_back("INTERVAL=" + std::to_string(one_of(std::vector<int>{7, 15, 37, 90})));
                if (chance(50)) parts.push_back("BYHOUR=" + numbers(pick(1, 3), 0, 23, false));
                break;
            }
        }
        // Minutely rules already have their interval, and a second one must not be added.
        if (kind != 5 && chance(40))
            parts.insert(parts.begin() + 1, "INTERVAL=" + std::to_string(pick(2, 4)));
        // The three outcomes are a count, an end date and no end at all; COUNT and UNTIL may not
        // stand in one rule. A start in 2026 can meet an UNTIL in 2025, which leaves the start as
        // the only occurrence.
        int end = pick(0, 2);
        if (end == 0) parts.push_back("COUNT=" + std::to_string(pick(1, 60)));
        if (end == 1) {
            // The longest text, such as UNTIL=20250401T000000Z, has 22 characters and its
            // terminator, which fits in 24.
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
    // Shared by all the draws, so the rules depend on the order of the calls as well as on the
    // seed.
    std::mt19937 random_;
};

// Stores all the rules first, runs the script once over all of them, then takes one listing and
// compares series by series. It returns void because ASSERT_TRUE needs that; a failed assertion
// leaves this function but not the test that called it.
void RecurrenceTest::expect_as_reference(const std::vector<Generated>& rules) {
    const std::string from = "2025-01-01T00:00:00Z";
    const std::string to = "2027-01-01T00:00:00Z";
    std::vector<std::string> ids;
    Json cases = Json::array();
    for (const Generated& rule : rules) {
        std::string id = add_series(rule.rule, rule.wall, rule.zone, rule.all_day);
        ids.push_back(id);
        cases.push_back({{"id", id}, {"rule", rule.rule}, {"wall", rule.wall}, {"zone", rule.zone}});
    }
    std::filesystem::path dir = temp_dir("recurrence");
    write_file(dir / "reference.py", REFERENCE);
    write_file(dir / "cases.json", cases.dump());
    // The window is the same as `from` and `to`, written without Z because the script attaches UTC
    // itself. The script stops a series at 1000 starts, so a longer one, such as an endless rule
    // of every 7 minutes, is compared on its first 1000.
    process::Result reference =
        process::run({.argv = {"/usr/bin/python3", (dir / "reference.py").string(),
                               (dir / "cases.json").string(), "2025-01-01T00:00:00", "2027-01-01T00:00:00"}},
                     std::chrono::minutes(5));
    // Parsing makes sense only after a clean exit, and the script's error text is shown here.
    ASSERT_TRUE(reference.succeeded()) << reference.out << reference.err;
    Json expected = Json::parse(reference.out);
    std::map<std::string, std::vector<std::string>> ours = listed(from, to);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // A missing id throws here, while on our side [] turns a series with no listing into an
        // empty list that can equal an empty answer.
        const std::vector<std::string> theirs = expected.at(ids[i]).get<std::vector<std::string>>();
        const std::vector<std::string>& mine = ours[ids[i]];
        if (mine == theirs) continue;
        // When one list is the start of the other, `at` ends at the shorter length and that side
        // prints "(none)". With 3 against 5 starts that is position 3. The failure is not fatal,
        // so every rule that differs is reported.
        std::size_t at = 0;
        while (at < mine.size() && at < theirs.size() && mine[at] == theirs[at]) ++at;
        ADD_FAILURE() << "rule " << i << ": " << rules[i].rule << " from " << rules[i].wall << " in "
                      << rules[i].zone << (rules[i].all_day ? " (all day)" : "")
                      << "\n  first difference at occurrence " << at << ": ours "
                      << (at < mine.size() ? mine[at] : "(none)") << ", reference "
                      << (at < theirs.size() ? theirs[at] : "(none)") << " (" << mine.size() << " against "
                      << theirs.size() << ")";
    }
}

TEST_F(RecurrenceTest, AFewHundredRulesExpandAsTheReferenceExpanderDoes) {
    // The fixed seed lets a failing rule come back at the same index when the same build runs
    // again.
    Generator generator(20250101);
    std::vector<Generated> rules;
    for (int i = 0; i < 400; ++i) rules.push_back(generator.next());
    expect_as_reference(rules);
}

// Rules past what libical's reader holds, and starts far before the window.
TEST_F(RecurrenceTest, RulesLibicalReadsWronglyExpandAsTheReferenceExpanderDoes) {
    // The wraps follow from 16 bits: 86400 - 65536 is 20864 seconds, or 5 h 47 min, and 65560 -
    // 65536 is 24 hours. The large counts are chosen to reach the window: 1272000 hourly starts
    // fill 53000 days from 1880, so that series ends on 8 February 2025 at 23:00.
    expect_as_reference({
        // Intervals beyond 16 bits, read from the rule's text: libical wraps them (every 5 h 47 min,
        // every day, every 24 h) or refuses 32768 to 65535.
        {"FREQ=SECONDLY;INTERVAL=86400", "2025-09-01T09:00:00", "UTC"},
        {"FREQ=SECONDLY;INTERVAL=86400;COUNT=40", "2025-09-01T09:00:00", "Europe/Madrid"},
        {"FREQ=DAILY;INTERVAL=65537", "2025-03-01T09:00:00", "UTC"},
        {"FREQ=HOURLY;INTERVAL=65560", "2025-03-01T09:00:00", "America/New_York"},
        {"FREQ=MINUTELY;INTERVAL=40000", "2025-01-03T08:00:00", "Europe/Madrid"},
        {"FREQ=WEEKLY;INTERVAL=32768;BYDAY=MO,FR", "2025-01-03T08:00:00", "UTC"},
        {"FREQ=SECONDLY;INTERVAL=2147483647", "2025-01-03T08:00:00", "UTC"},
        {"FREQ=MONTHLY;INTERVAL=2147483647;BYMONTHDAY=1,-1", "2025-01-03T08:00:00", "UTC"},
        // An empty part is nothing, wherever it stands.
        {"FREQ=WEEKLY;;BYDAY=TU;COUNT=3", "2025-03-03T09:00:00", "UTC"},
        {"FREQ=DAILY;COUNT=10;", "2025-03-03T09:00:00", "Europe/Madrid"},
        {";FREQ=MONTHLY;;BYMONTHDAY=-1;;UNTIL=20250801T000000Z", "2025-03-03T09:00:00", "UTC"},
        // The start is the first occurrence though the rule's UNTIL lies before it.
        {"FREQ=DAILY;UNTIL=20240101T000000Z", "2025-03-01T09:00:00", "UTC"},
        {"FREQ=WEEKLY;BYDAY=MO;UNTIL=20250301", "2025-03-04T00:00:00", "UTC", true},
        // Counted rules of hours and minutes with BY parts whose millions of steps lie before the
        // window: counted a day at a time, they end where their counts say, less the readings a
        // zone's clock skips.
        {"FREQ=HOURLY;BYMINUTE=0;COUNT=1272000", "1880-01-01T00:00:00", "UTC"},
        {"FREQ=HOURLY;INTERVAL=5;BYMINUTE=30;COUNT=115000", "1960-01-01T09:30:00", "UTC"},
        {"FREQ=HOURLY;BYMINUTE=0,20,40;BYSETPOS=-1;COUNT=220000", "2000-01-01T00:00:00", "UTC"},
        {"FREQ=MINUTELY;INTERVAL=20;BYHOUR=1,2,3;COUNT=85000", "2000-01-01T01:00:00", "Europe/Madrid"},
        {"FREQ=MINUTELY;INTERVAL=7;BYDAY=SA,SU;COUNT=250000", "2015-01-03T00:00:00", "UTC"},
    });
}

// "This and following" at a date an RDATE adds: the new half starts at that date, on its own day,
// and the rule's own dates keep their times; a rule that had ended keeps its count.
TEST_F(RecurrenceTest, ASplitAtAnAddedDateStartsTheNewHalfThere) {
    struct Case {
        const char* name;
        const char* rule;
        const char* split;
        // "title@MM-DDTHH:MM" of each occurrence of October afterwards.
        std::vector<std::string> listed;
    };
    // Each list holds the rule's own starts plus the three added dates, so a split neither drops
    // nor doubles one: 5 + 3 is 8 for "daily", then 7, 7 and 6. Counts are shared between the
    // halves: with COUNT=5 split on the first day, the old half keeps one 09:00 and the new half
    // has the other four.
    const std::vector<Case> cases = {
        {"daily",
         "FREQ=DAILY;COUNT=5",
         "2025-10-06T15:00:00Z",
         {"Daily@10-06T09:00", "New@10-06T15:00", "New@10-07T09:00", "New@10-08T09:00", "New@10-08T15:00",
          "New@10-09T09:00", "New@10-10T09:00", "New@10-12T15:00"}},
        {"every second day, in step",
         "FREQ=DAILY;INTERVAL=2;COUNT=4",
         "2025-10-08T15:00:00Z",
         {"Daily@10-06T09:00", "Daily@10-06T15:00", "Daily@10-08T09:00", "New@10-08T15:00", "New@10-10T09:00",
          "New@10-12T09:00", "New@10-12T15:00"}},
        {"weekly without days",
         "FREQ=WEEKLY;UNTIL=20251101T000000Z",
         "2025-10-08T15:00:00Z",
         {"Daily@10-06T09:00", "Daily@10-06T15:00", "New@10-08T15:00", "New@10-12T15:00", "New@10-13T09:00",
          "New@10-20T09:00", "New@10-27T09:00"}},
        {"after the count ended",
         "FREQ=DAILY;COUNT=3",
         "2025-10-12T15:00:00Z",
         {"Daily@10-06T09:00", "Daily@10-06T15:00", "Daily@10-07T09:00", "Daily@10-08T09:00",
          "Daily@10-08T15:00", "New@10-12T15:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The listings below are not filtered by id and the titles repeat, so a series left from
        // the case before would mix in.
        sql("delete from events");
        std::string id = add({"Daily", "2025-10-06T09:00:00Z", "2025-10-06T10:00:00Z", c.rule});
        // The added dates are at 15:00 and the rule's at 09:00, so the two kinds never coincide
        // and can be told apart in the lists.
        sql("update events set recurrence_extra = array['RDATE:20251006T150000Z,20251008T150000Z,"
            "20251012T150000Z'] where id = $1",
            {db::param(id)});
        // `occurrenceStart` names the added date to split at. The new title marks which half an
        // occurrence belongs to afterwards.
        ok("calendar_update_event",
           {{"id", id}, {"patch", {{"title", "New"}}}, {"scope", "following"}, {"occurrenceStart", c.split}});
        // From 2025-10-06T09:00:00+00:00, substr(5, 11) keeps 10-06T09:00. The comparison includes
        // the order, so the halves must come back merged by start.
        std::vector<std::string> october;
        for (const OccurrenceDto& o : list("2025-10-01T00:00:00Z", "2025-11-01T00:00:00Z"))
            october.push_back(o.title + "@" + o.starts_at.substr(5, 11));
        EXPECT_EQ(october, c.listed);
        // The day of the split alone lists the occurrence split at.
        std::string day = std::string(c.split).substr(0, 10);
        std::vector<std::string> that_day;
        for (const OccurrenceDto& o : list(day + "T00:00:00Z", day + "T23:59:59Z"))
            that_day.push_back(o.title + "@" + o.starts_at.substr(11, 5));
        EXPECT_NE(std::find(that_day.begin(), that_day.end(), "New@15:00"), that_day.end());
    }
}

// A split of a rule with empty parts writes none, so the old half keeps its end.
TEST_F(RecurrenceTest, ASplitOfARuleWithEmptyPartsWritesNone) {
    std::string id = add({"Daily", "2025-03-01T09:00:00Z", "2025-03-01T10:00:00Z", "FREQ=DAILY;COUNT=10;"});
    ok("calendar_update_event", {{"id", id},
                                 {"patch", {{"title", "New"}}},
                                 {"scope", "following"},
                                 {"occurrenceStart", "2025-03-05T09:00:00Z"}});
    // Ten days from 1 March split on the 5th leave four in the old half and six in the new. The
    // old rule swaps its COUNT for an UNTIL one second before the split, 08:59:59, so that the
    // occurrence at 09:00 belongs to the new half alone.
    EXPECT_EQ(sql("select rrule from events where id = $1", {db::param(id)}),
              "FREQ=DAILY;UNTIL=20250305T085959Z");
    EXPECT_EQ(sql("select rrule from events where title = 'New'"), "FREQ=DAILY;COUNT=6");
    std::vector<std::string> march = starts(list("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"));
    EXPECT_EQ(march.size(), 10u);
    // The size alone would not notice one start listed twice and another lost; the set does.
    EXPECT_EQ(std::set<std::string>(march.begin(), march.end()).size(), 10u);
}

}  // namespace
}  // namespace pelko::test
