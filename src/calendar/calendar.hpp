#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "util/zoned.hpp"

// The calendar store: calendars and events live only in the database. A recurring event is one
// series row with an RFC 5545 rule, expanded when a window is listed; a changed or cancelled
// occurrence is an exception row pointing at its series and the slot it replaces.
namespace pelko::calendar {

// One event row with its calendar's colour and read-only flag.
struct EventRow {
    std::string id;
    std::string calendar_id;
    std::string title;
    std::string description;
    std::string location;
    zoned::Instant starts_at;
    zoned::Instant ends_at;
    bool is_all_day = false;
    std::optional<std::string> timezone;
    std::optional<std::string> color;
    std::string status;
    std::optional<std::string> rrule;
    std::optional<std::string> recurring_event_id;
    std::optional<zoned::Instant> original_starts_at;
    nlohmann::json attendees;
    std::string transparency;
    nlohmann::json reminders;
    std::string event_type;
    std::optional<nlohmann::json> conference_data;
    std::string calendar_color;
    bool read_only = false;

    // Reads the columns of the event column list by name.
    static EventRow from_row(const db::Result& result, int row);
};

// One calendar as the front end and the tools receive it.
struct CalendarDto {
    std::string id;
    std::string name;
    std::string color;
    bool is_default = false;
    bool visible = true;
    bool read_only = false;
    std::string account_label;
    bool supports_event_types = false;

    nlohmann::ordered_json to_json() const;
};

// One occurrence of an event inside a listing window; timestamps in the calendar's text form
// (zoned::format_utc).
struct OccurrenceDto {
    std::string occurrence_id;
    std::string event_id;
    std::optional<std::string> series_id;
    std::optional<std::string> original_starts_at;
    std::string calendar_id;
    std::string title;
    std::string description;
    std::string location;
    std::string starts_at;
    std::string ends_at;
    bool is_all_day = false;
    std::optional<std::string> timezone;
    std::string color;
    bool recurring = false;
    bool read_only = false;
    std::optional<std::string> rrule;
    nlohmann::json attendees;
    std::string transparency;
    nlohmann::json reminders;
    std::string event_type;
    std::optional<nlohmann::json> conference_data;

    // Every key always present, in the order of the fields, camelCase.
    nlohmann::ordered_json to_json() const;
};

// The select list every reader of whole event rows uses, over
// "events e join calendars c on c.id = e.calendar_id".
extern const char* const EVENT_COLUMNS;

// An RFC 5545 recurrence set: the parsed rule and its first start in a zone.
struct RruleSet {
    std::string rule;
    std::string zone;
    zoned::Instant start;
};

// The rule (an "RRULE:" prefix removed) built with its start in the zone (UTC when the zone is
// absent or unknown); "invalid RRULE '{}': {}" when it does not parse or does not build.
RruleSet build_rrule_set_for(const std::string& rule, const std::optional<std::string>& zone,
                             zoned::Instant start);
RruleSet build_rrule_set(const EventRow& series);

// The occurrence of a single event, without a window test.
OccurrenceDto single_occurrence(const EventRow& event);

// Appends the series' occurrences that overlap [from, to) (at most 1000 of them), each replaced
// or removed by the exception row of its slot.
void expand_series(const EventRow& series, const std::vector<const EventRow*>& exceptions,
                   zoned::Instant from, zoned::Instant to, std::vector<OccurrenceDto>& out);

// The organisation's occurrences overlapping the window of two RFC 3339 texts, sorted by start.
// Fails with "invalid {} timestamp '{}': {}" and "'to' must be after 'from'" before any read.
std::vector<OccurrenceDto> list_events(const db::Pool& pool, const std::string& organization_id,
                                       const std::string& from, const std::string& to);

// The organisation's calendars by position, then creation time, hidden ones included.
std::vector<CalendarDto> list_calendars(const db::Pool& pool, const std::string& organization_id);

}  // namespace pelko::calendar
