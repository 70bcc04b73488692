#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/calendar_records.hpp"
#include "util/json.hpp"
#include "util/zoned.hpp"

// The one step every item the calendar sync reads from Google passes before anything of it is
// stored: each listed event and each calendar-list entry is read on its own, its texts made
// storable (a NUL or an invalid UTF-8 sequence becomes U+FFFD), its sizes and depths bounded, and
// an event's recurrence rule walked by the expander the listings use. An item it cannot take is
// answered with the reason instead, so that the caller marks that one item and goes on with the
// rest of the page, the calendar and the cycle.
namespace pelko::google {

// An id or a short word (status, etag, zone, event type) of more bytes than this is refused: the
// ids key the rows' unique index, which takes no more than a few kilobytes.
inline constexpr std::size_t MAX_ID_BYTES = 1024;
// A title, description or location, a recurrence line, or a JSON part (attendees, reminders,
// conference details) of more bytes than this is refused.
inline constexpr std::size_t MAX_TEXT_BYTES = 1 << 20;
// Recurrence lines of one event.
inline constexpr std::size_t MAX_RECURRENCE_LINES = 1000;
// How deep a JSON part of one item may nest.
inline constexpr std::size_t MAX_ITEM_DEPTH = 32;
// A calendar's name is the user's label only (it is never sent back), so a longer one is cut.
inline constexpr std::size_t MAX_CALENDAR_NAME_BYTES = 1000;

// One listed item as the intake leaves it: taken, or refused with the reason. `id` is the item's
// id when it is one a row can be keyed on (taken or not), so a refusal can be marked on that row.
template <class Record>
struct Taken {
    std::optional<Record> record;
    std::optional<std::string> id;
    std::string refusal;
};

using TakenEvent = Taken<GEvent>;
using TakenCalendar = Taken<GCalendarEntry>;

// One page of a listing with its items taken one by one. The page itself must read (one JSON
// value, `items` an array, the tokens texts); a page that does not fails with the reader's error.
template <class Record>
struct TakenPage {
    std::vector<Taken<Record>> items;
    std::optional<std::string> next_page_token;
    std::optional<std::string> next_sync_token;
};

// A body of events.list, and of calendarList.list.
TakenPage<GEvent> read_events_page(std::string_view body);
TakenPage<GCalendarEntry> read_calendar_list_page(std::string_view body);
// A body of events.get: the one event, or why it cannot be taken (a body that does not read too).
TakenEvent read_event(std::string_view body);

// An event's start and end, Google's exclusive end of a whole day made its last second; none
// when either is missing or unreadable or the end is not after the start.
struct Placed {
    zoned::Instant starts_at;
    zoned::Instant ends_at;
    bool all_day = false;
};
std::optional<Placed> place(const GEvent& item);

// One event or calendar-list entry as JSON, read and checked as above.
TakenEvent take_event(const json::Json& item);
TakenCalendar take_calendar(const json::Json& item);

}  // namespace pelko::google
