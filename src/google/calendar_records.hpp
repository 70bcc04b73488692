#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"
#include "util/zoned.hpp"

// The records the calendar sync reads from the Google Calendar API, and the three small readings
// of an event's parts into local values. Read by the strict rules: unknown keys ignored, a
// repeated key, a missing required key or a value of the wrong kind fails the whole body.
namespace pelko::google {

// The start, end or original start of an event.
struct GTime {
    std::optional<std::string> date;
    std::optional<std::string> date_time;
    std::optional<std::string> time_zone;

    static constexpr std::string_view NAME = "GTime";
    static constexpr auto FIELDS = std::tuple{
        record::field("date", &GTime::date),
        record::field("dateTime", &GTime::date_time),
        record::field("timeZone", &GTime::time_zone),
    };
    static GTime from_json(const json::Json& value) { return record::read<GTime>(value); }

    // The instant in UTC and whether it is a whole day. A `dateTime` is read alone (a broken
    // one gives nothing, whatever `date` holds); a `date` is 00:00 UTC of that day whatever
    // `timeZone` says, so that an all-day event keeps its day both ways.
    std::optional<std::pair<zoned::Instant, bool>> resolve() const;
};

struct GCalendarEntry {
    std::string id;
    std::optional<std::string> summary;
    std::optional<std::string> access_role;
    bool primary = false;
    bool deleted = false;
    std::optional<json::Json> default_reminders;

    static constexpr std::string_view NAME = "GCalendarEntry";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GCalendarEntry::id),
        record::field("summary", &GCalendarEntry::summary),
        record::field("accessRole", &GCalendarEntry::access_role),
        record::field("primary", &GCalendarEntry::primary).or_default(),
        record::field("deleted", &GCalendarEntry::deleted).or_default(),
        record::field("defaultReminders", &GCalendarEntry::default_reminders),
    };
    static GCalendarEntry from_json(const json::Json& value) { return record::read<GCalendarEntry>(value); }
};

struct GCalendarList {
    std::vector<GCalendarEntry> items;
    std::optional<std::string> next_page_token;

    static constexpr std::string_view NAME = "GCalendarList";
    static constexpr auto FIELDS = std::tuple{
        record::field("items", &GCalendarList::items).or_default(),
        record::field("nextPageToken", &GCalendarList::next_page_token),
    };
    // One JSON value, then only white space.
    static GCalendarList parse(std::string_view text);
};

struct GEvent {
    std::string id;
    std::optional<std::string> status;
    std::optional<std::string> etag;
    std::optional<std::string> summary;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<GTime> start;
    std::optional<GTime> end;
    std::vector<std::string> recurrence;
    std::optional<std::string> recurring_event_id;
    std::optional<GTime> original_start_time;
    std::optional<json::Json> attendees;
    std::optional<std::string> transparency;
    std::optional<json::Json> reminders;
    std::optional<std::string> event_type;
    std::optional<std::string> hangout_link;
    std::optional<json::Json> conference_data;

    static constexpr std::string_view NAME = "GEvent";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &GEvent::id),
        record::field("status", &GEvent::status),
        record::field("etag", &GEvent::etag),
        record::field("summary", &GEvent::summary),
        record::field("description", &GEvent::description),
        record::field("location", &GEvent::location),
        record::field("start", &GEvent::start),
        record::field("end", &GEvent::end),
        record::field("recurrence", &GEvent::recurrence).or_default(),
        record::field("recurringEventId", &GEvent::recurring_event_id),
        record::field("originalStartTime", &GEvent::original_start_time),
        record::field("attendees", &GEvent::attendees),
        record::field("transparency", &GEvent::transparency),
        record::field("reminders", &GEvent::reminders),
        record::field("eventType", &GEvent::event_type),
        record::field("hangoutLink", &GEvent::hangout_link),
        record::field("conferenceData", &GEvent::conference_data),
    };
    static GEvent from_json(const json::Json& value) { return record::read<GEvent>(value); }
    static GEvent parse(std::string_view text);
};

struct GEventsPage {
    std::vector<GEvent> items;
    std::optional<std::string> next_page_token;
    std::optional<std::string> next_sync_token;

    static constexpr std::string_view NAME = "GEventsPage";
    static constexpr auto FIELDS = std::tuple{
        record::field("items", &GEventsPage::items).or_default(),
        record::field("nextPageToken", &GEventsPage::next_page_token),
        record::field("nextSyncToken", &GEventsPage::next_sync_token),
    };
    static GEventsPage parse(std::string_view text);
};

// The first line beginning with exactly "RRULE:", every leading "RRULE:" taken off; nothing
// when no line does.
std::optional<std::string> pick_rrule(const std::vector<std::string>& recurrence);

// The event's conferenceData as received, else a Google Meet entry built from its hangoutLink,
// else nothing.
std::optional<json::Json> resolve_conference_data(const GEvent& event);

}  // namespace pelko::google
