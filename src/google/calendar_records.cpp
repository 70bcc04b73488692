/*
 * Reads Calendar API bodies in two steps, strict JSON parsing and then the record reader, and
 * turns parts of an event already read into local values, where an empty optional means there is
 * nothing to use.
 */
#include "google/calendar_records.hpp"

namespace pelko::google {

std::optional<std::pair<zoned::Instant, bool>> GTime::resolve() const {
    if (date_time) {
        auto instant = zoned::parse_rfc3339(*date_time);
        if (!instant) return std::nullopt;
        return std::pair{*instant, false};
    }
    if (date) {
        auto day = zoned::parse_date(*date);
        if (!day) return std::nullopt;
        // "2024-03-05" gives 2024-03-05T00:00Z and true.
        return std::pair{zoned::Instant(std::chrono::sys_days(*day)), true};
    }
    return std::nullopt;
}

GCalendarList GCalendarList::parse(std::string_view text) {
    return record::read<GCalendarList>(json::parse_strict(text));
}

GEvent GEvent::parse(std::string_view text) { return record::read<GEvent>(json::parse_strict(text)); }

GEventsPage GEventsPage::parse(std::string_view text) {
    return record::read<GEventsPage>(json::parse_strict(text));
}

std::optional<std::string> pick_rrule(const std::vector<std::string>& recurrence) {
    constexpr std::string_view PREFIX = "RRULE:";
    for (const std::string& line : recurrence) {
        if (line.size() < PREFIX.size() || line.compare(0, PREFIX.size(), PREFIX) != 0) continue;
        // "RRULE:RRULE:FREQ=DAILY" gives "FREQ=DAILY", while a bare "RRULE:" gives an empty
        // string, not nullopt. The view points into the caller's line, so the result is copied
        // out.
        std::string_view rule = line;
        while (rule.substr(0, PREFIX.size()) == PREFIX) rule.remove_prefix(PREFIX.size());
        return std::string(rule);
    }
    return std::nullopt;
}

std::optional<json::Json> resolve_conference_data(const GEvent& event) {
    if (event.conference_data) return event.conference_data;
    if (!event.hangout_link) return std::nullopt;
    // The return above guarantees that hangout_link holds a value, which the dereference here
    // needs.
    return json::Json{
        {"entryPoints",
         json::Json::array({json::Json{{"entryPointType", "video"}, {"uri", *event.hangout_link}}})},
        {"conferenceSolution", json::Json{{"name", "Google Meet"}}},
    };
}

}  // namespace pelko::google
