#include "calendar/events.hpp"

#include "calendar/events_internal.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::calendar {

namespace {

using namespace std::chrono;

constexpr std::size_t MAX_TITLE_BYTES = 1000;
constexpr std::size_t MAX_DESCRIPTION_BYTES = 8000;
constexpr std::size_t MAX_LOCATION_BYTES = 1000;
constexpr std::size_t MAX_ATTENDEES = 100;
constexpr std::size_t MAX_REMINDER_OVERRIDES = 5;

const std::vector<std::string_view>& input_keys() {
    static const std::vector<std::string_view> keys = {
        "calendarId", "title", "description", "location",  "startsAt",     "endsAt",    "isAllDay",
        "timezone",   "color", "rrule",       "attendees", "transparency", "reminders", "eventType"};
    return keys;
}

const std::vector<std::string_view>& patch_keys() {
    static const std::vector<std::string_view> keys = {
        "calendarId", "title", "description", "location",  "startsAt",     "endsAt",   "isAllDay",
        "timezone",   "color", "rrule",       "attendees", "transparency", "reminders"};
    return keys;
}

std::string read_calendar_id(const json::Json& value) {
    if (!value.is_string()) json::invalid_type(value, "a formatted UUID string");
    std::string text = value.get<std::string>();
    if (!json::is_hyphenated_uuid(text)) json::invalid_value(value, "a formatted UUID string");
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

template <class T>
std::optional<T> optional_member(const json::RecordReader& reader, std::string_view key) {
    const json::Json* value = reader.find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return json::read<T>(*value);
}

std::optional<json::Json> optional_json(const json::RecordReader& reader, std::string_view key) {
    const json::Json* value = reader.find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return *value;
}

// Absent: keep; null: clear; a text: set.
std::optional<std::optional<std::string>> three_state(const json::RecordReader& reader,
                                                      std::string_view key) {
    const json::Json* value = reader.find(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(json::read<std::string>(*value));
}

}  // namespace

EventInput EventInput::from_json(const json::Json& value) {
    const json::RecordReader reader(value, "EventInput", input_keys());
    if (value.is_object()) json::refuse_repeated(value, input_keys());
    EventInput input;
    input.calendar_id = read_calendar_id(reader.require("calendarId"));
    input.title = reader.field<std::string>("title");
    if (const json::Json* description = reader.find("description"))
        input.description = json::read<std::string>(*description);
    if (const json::Json* location = reader.find("location"))
        input.location = json::read<std::string>(*location);
    input.starts_at = reader.field<std::string>("startsAt");
    input.ends_at = reader.field<std::string>("endsAt");
    if (const json::Json* all_day = reader.find("isAllDay")) input.is_all_day = json::read<bool>(*all_day);
    input.timezone = optional_member<std::string>(reader, "timezone");
    input.color = optional_member<std::string>(reader, "color");
    input.rrule = optional_member<std::string>(reader, "rrule");
    input.attendees = optional_json(reader, "attendees");
    input.transparency = optional_member<std::string>(reader, "transparency");
    input.reminders = optional_json(reader, "reminders");
    input.event_type = optional_member<std::string>(reader, "eventType");
    return input;
}

EventPatch EventPatch::from_json(const json::Json& value) {
    const json::RecordReader reader(value, "EventPatch", patch_keys());
    if (value.is_object()) json::refuse_repeated(value, patch_keys());
    EventPatch patch;
    if (const json::Json* id = reader.find("calendarId"); id != nullptr && !id->is_null())
        patch.calendar_id = read_calendar_id(*id);
    patch.title = optional_member<std::string>(reader, "title");
    patch.description = optional_member<std::string>(reader, "description");
    patch.location = optional_member<std::string>(reader, "location");
    patch.starts_at = optional_member<std::string>(reader, "startsAt");
    patch.ends_at = optional_member<std::string>(reader, "endsAt");
    patch.is_all_day = optional_member<bool>(reader, "isAllDay");
    patch.timezone = optional_member<std::string>(reader, "timezone");
    patch.color = three_state(reader, "color");
    patch.rrule = three_state(reader, "rrule");
    patch.attendees = optional_json(reader, "attendees");
    patch.transparency = optional_member<std::string>(reader, "transparency");
    patch.reminders = optional_json(reader, "reminders");
    return patch;
}

zoned::Instant parse_rfc3339(const std::string& text, const std::string& label) {
    std::string reason;
    std::optional<zoned::Instant> instant = zoned::parse_rfc3339(text, reason);
    if (!instant) throw Error("invalid " + label + " timestamp '" + text + "': " + reason);
    return *instant;
}

zoned::Instant event_time(const std::string& text, const std::string& label, bool is_all_day) {
    zoned::Instant instant = parse_rfc3339(text, label);
    if (!is_all_day) return instant;
    // The date the text names, whatever its offset, at 00:00 UTC: all-day rows lie on UTC days.
    std::optional<year_month_day> date = zoned::parse_date(std::string_view(text).substr(0, 10));
    if (!date) return instant;
    return zoned::Instant(sys_days(*date));
}

void validate_text(const std::string& title, const std::string& description, const std::string& location) {
    if (title.size() > MAX_TITLE_BYTES)
        throw Error("title too long (max " + std::to_string(MAX_TITLE_BYTES) + " chars)");
    if (description.size() > MAX_DESCRIPTION_BYTES)
        throw Error("description too long (max " + std::to_string(MAX_DESCRIPTION_BYTES) + " chars)");
    if (location.size() > MAX_LOCATION_BYTES)
        throw Error("location too long (max " + std::to_string(MAX_LOCATION_BYTES) + " chars)");
}

namespace {

// Whether the text, blanks around it aside, reads as an address: one "@" with text on both sides
// and nothing that cannot stand in an address (blanks, controls, the separators of address
// lists). Google refuses an event with any other attendee, and a refusal at the sync would reach
// the user long after the text was typed.
bool is_address(std::string_view text) {
    text = text::trim(text);
    std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    if (text.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
        if (std::string_view("<>(),;:\"[]\\").find(c) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

void validate_attendees(const nlohmann::json& attendees) {
    if (!attendees.is_array()) throw Error("attendees must be an array");
    if (attendees.size() > MAX_ATTENDEES) throw Error("too many attendees (max 100)");
    for (const nlohmann::json& attendee : attendees) {
        if (!attendee.is_object()) throw Error("every attendee needs an email");
        auto email = attendee.find("email");
        if (email == attendee.end() || !email->is_string() || email->get_ref<const std::string&>().empty())
            throw Error("every attendee needs an email");
        const std::string& address = email->get_ref<const std::string&>();
        if (!is_address(address)) throw Error("attendee '" + address + "' is not an email address");
    }
}

void validate_timezone(const std::optional<std::string>& timezone) {
    // A zone the database does not know would be read as UTC everywhere, silently.
    if (timezone && !timezone->empty() && !zoned::known_zone(*timezone))
        throw Error("unknown time zone '" + unicode::excerpt(*timezone) + "'");
}

void validate_reminders(const nlohmann::json& reminders) {
    if (!reminders.is_object()) throw Error("reminders must be an object");
    auto overrides = reminders.find("overrides");
    if (overrides == reminders.end()) return;
    if (!overrides->is_array()) throw Error("reminders.overrides must be an array");
    if (overrides->size() > MAX_REMINDER_OVERRIDES) throw Error("too many reminder overrides (max 5)");
}

void validate_transparency(const std::string& transparency) {
    if (transparency != "opaque" && transparency != "transparent")
        throw Error("transparency must be 'opaque' (busy) or 'transparent' (free)");
}

void check_rule_builds(const std::optional<std::string>& rule, bool is_all_day,
                       const std::optional<std::string>& timezone, zoned::Instant start,
                       const std::vector<std::string>& extra) {
    if (rule) build_rrule_set_for(*rule, expansion_zone(is_all_day, timezone), start, extra);
}

void check_target_calendar(db::Connection& conn, const std::string& calendar_id) {
    db::Result found = conn.exec(std::string("select ") + READ_ONLY_SQL + " from calendars c where c.id = $1",
                                 {db::param(calendar_id)});
    if (found.rows() == 0) throw Error("calendar not found");
    if (found.boolean(0, 0)) throw Error("this calendar is read-only");
}

std::string create_event(const db::Pool& pool, const EventInput& input) {
    auto conn = pool.acquire();
    check_target_calendar(*conn, input.calendar_id);
    zoned::Instant start = event_time(input.starts_at, "startsAt", input.is_all_day);
    zoned::Instant end = event_time(input.ends_at, "endsAt", input.is_all_day);
    if (!(end > start)) throw Error("event end must be after its start");
    validate_text(input.title, input.description, input.location);
    std::optional<std::string> rule = normalize_rrule(input.rrule);
    std::optional<std::string> timezone = input.timezone;
    if (timezone && timezone->empty()) timezone.reset();
    validate_timezone(timezone);
    check_rule_builds(rule, input.is_all_day, timezone, start, {});
    nlohmann::json attendees = input.attendees.value_or(nlohmann::json::array());
    validate_attendees(attendees);
    std::string transparency = input.transparency.value_or("opaque");
    validate_transparency(transparency);
    nlohmann::json reminders = input.reminders.value_or(nlohmann::json{{"useDefault", true}});
    validate_reminders(reminders);
    std::string event_type = input.event_type.value_or("default");
    if (event_type != "default" && event_type != "outOfOffice" && event_type != "focusTime")
        throw Error("eventType must be default, outOfOffice or focusTime");
    std::optional<std::string> color = input.color;
    if (color && color->empty()) color.reset();

    return db::transaction(*conn, [&](db::Connection& tx) {
        db::Result inserted = tx.exec(
            "insert into events (calendar_id, title, description, location, starts_at, ends_at, is_all_day, "
            "timezone, color, rrule, attendees, transparency, reminders, event_type) values ($1, $2, $3, $4, "
            "$5, "
            "$6, $7, $8, $9, $10, $11, $12, $13, $14) returning id",
            {db::param(input.calendar_id), db::param(unicode::trim_white_space(input.title)),
             db::param(input.description), db::param(input.location), db::param(zoned::format_utc(start)),
             db::param(zoned::format_utc(end)), db::param(input.is_all_day), timezone, color, rule,
             db::param(attendees.dump()), db::param(transparency), db::param(reminders.dump()),
             db::param(event_type)});
        std::string id = inserted.text(0, 0);
        mark_dirty(tx, id, Series::No);
        return id;
    });
}

EditScope read_edit_scope(const json::Json& value) {
    switch (json::read_variant(value, {"this", "following", "all"})) {
        case 0:
            return EditScope::This;
        case 1:
            return EditScope::Following;
        default:
            return EditScope::All;
    }
}

}  // namespace pelko::calendar
