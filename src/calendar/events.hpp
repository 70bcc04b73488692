#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "calendar/calendar.hpp"
#include "core/db.hpp"
#include "util/json.hpp"
#include "util/zoned.hpp"

// Writing events: the records of a new event and of a change to one, the checks that creation
// and edits share, creation, and edits by scope (this occurrence, this and the following ones,
// the whole series). Each operation makes all its checks before its first write and runs its
// writes in one transaction, so a refused or failed change leaves the tables as they were.
namespace pelko::calendar {

// A new event as the front end and the tools describe it; the timestamps still as text.
struct EventInput {
    std::string calendar_id;
    std::string title;
    std::string description;
    std::string location;
    std::string starts_at;
    std::string ends_at;
    bool is_all_day = false;
    std::optional<std::string> timezone;
    std::optional<std::string> color;
    std::optional<std::string> rrule;
    std::optional<nlohmann::json> attendees;
    std::optional<std::string> transparency;
    std::optional<nlohmann::json> reminders;
    std::optional<std::string> event_type;

    // From an object with camelCase keys, or an array of the fourteen values in order.
    static EventInput from_json(const json::Json& value);
};

// A change to a stored event: every member may be absent. `color` and `rrule` also tell a clear
// (an inner none) from keeping the stored value (an outer none).
struct EventPatch {
    std::optional<std::string> calendar_id;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::string> starts_at;
    std::optional<std::string> ends_at;
    std::optional<bool> is_all_day;
    std::optional<std::string> timezone;
    std::optional<std::optional<std::string>> color;
    std::optional<std::optional<std::string>> rrule;
    std::optional<nlohmann::json> attendees;
    std::optional<std::string> transparency;
    std::optional<nlohmann::json> reminders;

    // From an object with camelCase keys, or an array of the thirteen values in order.
    static EventPatch from_json(const json::Json& value);
};

// RFC 3339 with its offset, as UTC; "invalid {label} timestamp '{text}': {reason}".
zoned::Instant parse_rfc3339(const std::string& text, const std::string& label);
// Title 1000, description 8000 and location 1000 bytes at most.
void validate_text(const std::string& title, const std::string& description, const std::string& location);
// An array of at most 100 objects, each with a non-empty "email" text.
void validate_attendees(const nlohmann::json& attendees);
// "unknown time zone '{}'" for a zone the zone database does not name; none or "" passes.
void validate_timezone(const std::optional<std::string>& timezone);
// An object whose "overrides", when present, is an array of at most 5 entries.
void validate_reminders(const nlohmann::json& reminders);
// "opaque" or "transparent".
void validate_transparency(const std::string& transparency);

// Creates the event (a series when it has a rule) and marks it for the push when its calendar is
// bound to Google; gives the new id.
std::string create_event(const db::Pool& pool, const EventInput& input);

enum class EditScope { This, Following, All };
// "this", "following" or "all"; any other value fails as the strict reader does.
EditScope read_edit_scope(const json::Json& value);

// The live row; "event not found".
EventRow fetch_event(const db::Pool& pool, const std::string& id);

// Changes the event within the scope; for a series "this" and "following" need the occurrence's
// original start.
void update_event(const db::Pool& pool, const std::string& id, const EventPatch& patch, EditScope scope,
                  const std::optional<std::string>& occurrence_start);
void delete_event(const db::Pool& pool, const std::string& id, EditScope scope,
                  const std::optional<std::string>& occurrence_start);

// The single operations of an edit, each on its own transaction.
void apply_patch(const db::Pool& pool, const std::string& id, const EventPatch& patch);
std::string materialize_override(const db::Pool& pool, const EventRow& series, const EventPatch& patch,
                                 zoned::Instant occurrence_start, const std::string& status);
void split_series(const db::Pool& pool, const std::string& series_id, const std::optional<EventPatch>& patch,
                  zoned::Instant split);

}  // namespace pelko::calendar

namespace pelko::json::detail {

template <>
struct Reader<calendar::EventInput> {
    static calendar::EventInput read(const Json& value) { return calendar::EventInput::from_json(value); }
};
template <>
struct Reader<calendar::EventPatch> {
    static calendar::EventPatch read(const Json& value) { return calendar::EventPatch::from_json(value); }
};
template <>
struct Reader<calendar::EditScope> {
    static calendar::EditScope read(const Json& value) { return calendar::read_edit_scope(value); }
};

}  // namespace pelko::json::detail
