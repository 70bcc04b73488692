#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "util/record.hpp"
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
    // Google's EXDATE and RDATE lines of a series, in their order.
    std::vector<std::string> recurrence_extra;
    // Why Google refused the row's last push, or why its last pulled version could not be taken.
    std::optional<std::string> sync_error;

    // The times are instants and the extra lines an array, which the row reader does not read:
    // from_row fills them.
    static constexpr auto FIELDS = std::tuple{
        record::column("id", &EventRow::id),
        record::column("calendar_id", &EventRow::calendar_id),
        record::column("title", &EventRow::title),
        record::column("description", &EventRow::description),
        record::column("location", &EventRow::location),
        record::column("is_all_day", &EventRow::is_all_day),
        record::column("timezone", &EventRow::timezone),
        record::column("color", &EventRow::color),
        record::column("status", &EventRow::status),
        record::column("rrule", &EventRow::rrule),
        record::column("recurring_event_id", &EventRow::recurring_event_id),
        record::column("attendees", &EventRow::attendees),
        record::column("transparency", &EventRow::transparency),
        record::column("reminders", &EventRow::reminders),
        record::column("event_type", &EventRow::event_type),
        record::column("conference_data", &EventRow::conference_data),
        record::column("calendar_color", &EventRow::calendar_color),
        record::column("read_only", &EventRow::read_only),
        record::column("sync_error", &EventRow::sync_error),
    };

    // Reads the columns of the event column list by name.
    static EventRow from_row(const db::Result& result, int row);
    // Every row of the result, each column looked up once.
    static std::vector<EventRow> from_rows(const db::Result& result);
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

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &CalendarDto::id, "id"),
        record::field("name", &CalendarDto::name, "name"),
        record::field("color", &CalendarDto::color, "color"),
        record::field("isDefault", &CalendarDto::is_default, "is_default"),
        record::field("visible", &CalendarDto::visible, "visible"),
        record::field("readOnly", &CalendarDto::read_only, "read_only"),
        record::field("accountLabel", &CalendarDto::account_label, "account_label"),
        record::field("supportsEventTypes", &CalendarDto::supports_event_types, "supports_event_types"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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
    // The mark of the row the occurrence comes from: why it is not in step with Google.
    std::optional<std::string> sync_error;

    // Every key always present, in the order of the fields.
    static constexpr auto FIELDS = std::tuple{
        record::field("occurrenceId", &OccurrenceDto::occurrence_id),
        record::field("eventId", &OccurrenceDto::event_id),
        record::field("seriesId", &OccurrenceDto::series_id),
        record::field("originalStartsAt", &OccurrenceDto::original_starts_at),
        record::field("calendarId", &OccurrenceDto::calendar_id),
        record::field("title", &OccurrenceDto::title),
        record::field("description", &OccurrenceDto::description),
        record::field("location", &OccurrenceDto::location),
        record::field("startsAt", &OccurrenceDto::starts_at),
        record::field("endsAt", &OccurrenceDto::ends_at),
        record::field("isAllDay", &OccurrenceDto::is_all_day),
        record::field("timezone", &OccurrenceDto::timezone),
        record::field("color", &OccurrenceDto::color),
        record::field("recurring", &OccurrenceDto::recurring),
        record::field("readOnly", &OccurrenceDto::read_only),
        record::field("rrule", &OccurrenceDto::rrule),
        record::field("attendees", &OccurrenceDto::attendees),
        record::field("transparency", &OccurrenceDto::transparency),
        record::field("reminders", &OccurrenceDto::reminders),
        record::field("eventType", &OccurrenceDto::event_type),
        record::field("conferenceData", &OccurrenceDto::conference_data),
        record::field("syncError", &OccurrenceDto::sync_error),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The read-only rule over a calendar row "c": reader and free/busy roles at Google may not be
// written; a null role (every local calendar) is writable.
inline constexpr const char* READ_ONLY_SQL =
    "coalesce(c.google_access_role in ('reader', 'freeBusyReader'), false)";
// The same rule on a role read into memory.
bool is_read_only_role(const std::optional<std::string>& access_role);

// The select list every reader of whole event rows uses, over
// "events e join calendars c on c.id = e.calendar_id".
extern const char* const EVENT_COLUMNS;

// Whether a dirty mark reaches the series' exception rows too.
enum class Series : bool { No, Yes };

// Marks the event (with Series::Yes also every exception row of it) dirty when its calendar is
// bound to a Google calendar, so the sync pushes it; rows of local calendars stay as they are. A
// soft-deleted row is marked too: its push is the deletion at Google. Throws the database error.
void mark_dirty(const db::Pool& pool, const std::string& event_id, Series series);
// The same on a connection, inside the caller's transaction.
void mark_dirty(db::Connection& conn, const std::string& event_id, Series series);

// An RFC 5545 recurrence set: the parsed rule and its first start in a zone, with the dates that
// the series' extra recurrence lines (EXDATE, RDATE) exclude and add.
struct RruleSet {
    std::string rule;
    std::string zone;
    zoned::Instant start;
    std::vector<zoned::Instant> added;
    std::vector<zoned::Instant> excluded;
    // Dates an EXDATE names without a time: every occurrence on that day of the zone.
    std::vector<std::chrono::year_month_day> excluded_days;
};

// The rule (an "RRULE:" prefix removed) built with its start in the zone (UTC when the zone is
// absent or unknown); "invalid RRULE '{}': {}" when it does not parse or when the expander the
// listings use cannot walk it to its second start. Extra lines that do not read as EXDATE or
// RDATE are left out.
RruleSet build_rrule_set_for(const std::string& rule, const std::optional<std::string>& zone,
                             zoned::Instant start, const std::vector<std::string>& extra = {});

// The extra recurrence lines of a series split at an instant: the dates before it, and those at
// or after it (a line whose dates lie on both sides becomes one line on each). Lines that do not
// read as EXDATE or RDATE stay on the first side.
std::pair<std::vector<std::string>, std::vector<std::string>> partition_recurrence_extra(
    const std::vector<std::string>& extra, const std::optional<std::string>& zone, zoned::Instant split);
RruleSet build_rrule_set(const EventRow& series);

// The zone a row's rule expands in: an all-day row lies on UTC days, as the Google sync pulls and
// pushes it, so it expands in UTC; any other row in its own zone.
std::optional<std::string> expansion_zone(bool is_all_day, const std::optional<std::string>& timezone);

// The starts of the set from `lower` on (inclusive), at most `limit`, in time order.
std::vector<zoned::Instant> starts_from(const RruleSet& set, zoned::Instant lower, int limit);
// The first `limit` starts of the set up to `upper` (inclusive).
std::vector<zoned::Instant> starts_until(const RruleSet& set, zoned::Instant upper, int limit);

// A rule the user typed, ready to store: none when absent or blank, an "RRULE:" prefix removed,
// the rest parsed without a start; "invalid RRULE '{}': {}" when it does not parse.
std::optional<std::string> normalize_rrule(const std::optional<std::string>& rule);
// The rule without its UNTIL and COUNT parts, ending with UNTIL one second before `before`; for a
// series of whole days the UNTIL is that second's UTC date, since RFC 5545 gives a rule with a
// date start an UNTIL of a date.
std::string truncate_rrule(const std::string& rule, zoned::Instant before, bool all_day = false);
// The rule with COUNT=k rewritten to COUNT=max(k - consumed, 1); other parts unchanged.
std::string remaining_rrule(const std::string& rule, std::uint64_t consumed);

// The rule of a series' rest that begins at `added`, a date an RDATE adds rather than one of the
// rule's own: the parts the rule took from the series' start written in, so that its own dates stay
// where they were, and its count one more for the new start (`consumed` of the rule's own dates
// lie before it). None when `added` lies in a period the rule's interval steps over, since no
// rule from there repeats the rule's own dates.
std::optional<std::string> rule_from_added(const std::string& rule, const std::optional<std::string>& zone,
                                           zoned::Instant series_start, zoned::Instant added,
                                           std::uint64_t consumed);

// The occurrence of a single event, without a window test.
OccurrenceDto single_occurrence(const EventRow& event);

// Appends the series' occurrences that overlap [from, to) (at most 1000 of them), each replaced
// or removed by the exception row of its slot.
void expand_series(const EventRow& series, const std::vector<const EventRow*>& exceptions,
                   zoned::Instant from, zoned::Instant to, std::vector<OccurrenceDto>& out);

// The organisation's occurrences overlapping the window of two RFC 3339 texts, sorted by start.
// Fails with "invalid {} timestamp '{}': {}" and "'to' must be after 'from'" before any read. A
// series whose stored rule cannot be expanded is left out (and logged), not the listing.
std::vector<OccurrenceDto> list_events(const db::Pool& pool, const std::string& organization_id,
                                       const std::string& from, const std::string& to);

// The front-end event that tells it to query calendars and events again.
inline constexpr const char* EVENTS_CHANGED = "calendar://events-changed";
// Emits EVENTS_CHANGED without payload; a failed emission is ignored.
void emit_calendar_changed(App& app);

// The organisation's calendars by position, then creation time, hidden ones included.
std::vector<CalendarDto> list_calendars(const db::Pool& pool, const std::string& organization_id);

// The organisation's calendars, as list_calendars gives them; it creates nothing.
std::vector<CalendarDto> ensure_calendars(const db::Pool& pool, const std::string& organization_id);
// A local calendar with the name trimmed ("calendar name must be 1–200 characters" when it is
// empty or longer than 200 bytes) and the colour unchanged; it becomes the organisation's default
// when the organisation has none. Gives the new id.
std::string create_calendar(const db::Pool& pool, const std::string& organization_id, const std::string& name,
                            const std::string& color);
// Changes the values given; an id that names no calendar changes nothing. Whether a calendar was
// there to change.
bool update_calendar(const db::Pool& pool, const std::string& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& color, std::optional<bool> visible);
// Deletes a local calendar with its events and hands the default mark on (Google calendars
// first, then the oldest); "calendar not found", "Google calendars are removed by disconnecting
// the account".
void delete_calendar(const db::Pool& pool, const std::string& id);

// One event search hit.
struct SearchHitDto {
    std::string event_id;
    std::string title;
    std::string starts_at;
    bool is_all_day = false;
    std::string color;
    std::string calendar_name;

    static constexpr auto FIELDS = std::tuple{
        record::field("eventId", &SearchHitDto::event_id),
        record::field("title", &SearchHitDto::title),
        record::field("startsAt", &SearchHitDto::starts_at),
        record::field("isAllDay", &SearchHitDto::is_all_day),
        record::field("color", &SearchHitDto::color),
        record::field("calendarName", &SearchHitDto::calendar_name),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// At most 8 events whose title, location or description hold the query (at least two
// characters once trimmed), upcoming ones soonest first, then past ones latest first; a series is
// dated by its next occurrence from `now`, else its last one.
std::vector<SearchHitDto> search_events(const db::Pool& pool, const std::string& organization_id,
                                        const std::string& query, zoned::Instant now);
std::vector<SearchHitDto> search_events(const db::Pool& pool, const std::string& organization_id,
                                        const std::string& query);

}  // namespace pelko::calendar
