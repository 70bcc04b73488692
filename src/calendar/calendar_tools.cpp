#include "calendar/calendar_tools.hpp"

#include "calendar/calendar.hpp"
#include "calendar/events.hpp"
#include "tools/tool_frame.hpp"
#include "util/record_text.hpp"

namespace pelko::mcp_native {

namespace {

// The tools take their organisation from the session: an id of another organisation's calendar
// or event is answered as one that does not exist, before the operation looks at it.

// The organisation of the calendar; none when no calendar has the id.
std::optional<std::string> calendar_organization(const db::Pool& pool, const std::string& calendar_id) {
    db::Result rows =
        pool.acquire()->exec("select organization_id from calendars where id = $1", {db::param(calendar_id)});
    if (rows.rows() == 0) return std::nullopt;
    return rows.text(0, 0);
}

// The organisation of the event's calendar, soft-deleted rows included; none without a row.
std::optional<std::string> event_organization(const db::Pool& pool, const std::string& event_id) {
    db::Result rows = pool.acquire()->exec(
        "select c.organization_id from events e join calendars c on c.id = e.calendar_id where e.id = $1",
        {db::param(event_id)});
    if (rows.rows() == 0) return std::nullopt;
    return rows.text(0, 0);
}

bool of_other_organization(const std::optional<std::string>& owner, const std::string& organization_id) {
    return owner && *owner != organization_id;
}

void require_event_in(const PelkoTools& tools, const std::string& event_id,
                      const std::string& organization_id) {
    if (of_other_organization(event_organization(tools.pool, event_id), organization_id))
        throw Error("event not found");
}

void announce(const PelkoTools& tools) {
    if (tools.app != nullptr) calendar::emit_calendar_changed(*tools.app);
}

// A field without a description that may be left out, with its default.
SchemaField optional_field(std::string name, json::OrderedJson type, json::OrderedJson fallback,
                           std::optional<std::string> description = std::nullopt) {
    return SchemaField{std::move(name), std::move(type), std::move(description), std::move(fallback)};
}

SchemaField nullable_text_list(std::string name, std::optional<std::string> description) {
    return optional_field(std::move(name), {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}},
                          nullptr, std::move(description));
}

// ---- calendar_list_events ----

struct CalendarRange {
    std::string from;
    std::string to;

    static CalendarRange read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarRange");
        return CalendarRange{reader.field<std::string>("from"), reader.field<std::string>("to")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"CalendarRange",
                         std::nullopt,
                         {required_text("from", "Window start, RFC3339 (e.g. 2026-06-19T00:00:00Z)."),
                          required_text("to", "Window end, RFC3339.")},
                         {}});
        return schema;
    }
};

// A busy month is a thousand occurrences: their text is written straight from the records, in
// the form the answer's message carries it.
ToolResult list_events(const PelkoTools& tools, const ToolCall& call, const CalendarRange& args) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    return ToolResult{record::dump(calendar::list_events(tools.pool, organization_id, args.from, args.to),
                                   json::TextWriter::Form::Quoted),
                      true};
}

// ---- calendar_search_events ----

struct CalendarSearch {
    std::string query;

    static CalendarSearch read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarSearch");
        return CalendarSearch{reader.field<std::string>("query")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"CalendarSearch", std::nullopt, {required_text("query", std::nullopt)}, {}});
        return schema;
    }
};

json::OrderedJson search_events(const PelkoTools& tools, const ToolCall& call, const CalendarSearch& args) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    return json::array_of(calendar::search_events(tools.pool, organization_id, args.query));
}

// ---- calendar_list_calendars ----

json::OrderedJson list_calendars(const PelkoTools& tools, const ToolCall& call) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    return json::array_of(calendar::list_calendars(tools.pool, organization_id));
}

}  // namespace

// ---- calendar_create_event ----

CalendarCreateEvent CalendarCreateEvent::read(const json::Json& arguments) {
    const json::ObjectReader reader(arguments, "CalendarCreateEvent");
    CalendarCreateEvent args;
    args.calendar_id = reader.field<std::string>("calendar_id");
    args.title = reader.field<std::string>("title");
    args.starts_at = reader.field<std::string>("starts_at");
    args.ends_at = reader.field<std::string>("ends_at");
    args.description = reader.optional<std::string>("description");
    args.location = reader.optional<std::string>("location");
    // Absent is false; null is refused like any other value of the wrong type.
    if (const json::Json* all_day = reader.find("is_all_day")) args.is_all_day = json::read<bool>(*all_day);
    args.timezone = reader.optional<std::string>("timezone");
    args.rrule = reader.optional<std::string>("rrule");
    args.attendees = reader.optional<std::vector<std::string>>("attendees");
    return args;
}

std::shared_ptr<const json::OrderedJson> CalendarCreateEvent::schema() {
    static const auto schema = shared_schema(SchemaRecord{
        "CalendarCreateEvent",
        std::nullopt,
        {
            required_text("calendar_id",
                          "Calendar id to create the event in (from `calendar_list_calendars`)."),
            required_text("title", std::nullopt),
            required_text("starts_at", "Start, RFC3339."),
            required_text("ends_at", "End, RFC3339 (must be after start)."),
            nullable_text("description", std::nullopt),
            nullable_text("location", std::nullopt),
            optional_field("is_all_day", {{"type", "boolean"}}, false),
            nullable_text("timezone", std::nullopt),
            nullable_text("rrule", "RFC5545 RRULE for a recurring event."),
            nullable_text_list("attendees", "Attendee emails — Google emails them an invite."),
        },
        {}});
    return schema;
}

// ---- calendar_update_event ----

CalendarUpdateEvent CalendarUpdateEvent::read(const json::Json& arguments) {
    const json::ObjectReader reader(arguments, "CalendarUpdateEvent");
    CalendarUpdateEvent args;
    args.event_id = reader.field<std::string>("event_id");
    args.scope = reader.optional<std::string>("scope");
    args.occurrence_start = reader.optional<std::string>("occurrence_start");
    args.title = reader.optional<std::string>("title");
    args.description = reader.optional<std::string>("description");
    args.location = reader.optional<std::string>("location");
    args.starts_at = reader.optional<std::string>("starts_at");
    args.ends_at = reader.optional<std::string>("ends_at");
    args.is_all_day = reader.optional<bool>("is_all_day");
    args.timezone = reader.optional<std::string>("timezone");
    args.rrule = reader.optional<std::string>("rrule");
    args.attendees = reader.optional<std::vector<std::string>>("attendees");
    return args;
}

std::shared_ptr<const json::OrderedJson> CalendarUpdateEvent::schema() {
    static const auto schema = shared_schema(SchemaRecord{
        "CalendarUpdateEvent",
        std::nullopt,
        {
            required_text("event_id", std::nullopt),
            nullable_text("scope", "For a recurring series: \"this\", \"following\", or \"all\" (default)."),
            nullable_text("occurrence_start",
                          "For scope \"this\"/\"following\" on a series: the occurrence start (RFC3339)."),
            nullable_text("title", std::nullopt),
            nullable_text("description", std::nullopt),
            nullable_text("location", std::nullopt),
            nullable_text("starts_at", std::nullopt),
            nullable_text("ends_at", std::nullopt),
            nullable_bool("is_all_day", std::nullopt),
            nullable_text("timezone", std::nullopt),
            nullable_text("rrule", "New RFC5545 RRULE (omit to keep the current recurrence)."),
            nullable_text_list("attendees", "Replacement attendee emails (omit to keep current)."),
        },
        {}});
    return schema;
}

calendar::EditScope parse_scope(const std::optional<std::string>& scope) {
    if (!scope || *scope == "all") return calendar::EditScope::All;
    if (*scope == "this") return calendar::EditScope::This;
    if (*scope == "following") return calendar::EditScope::Following;
    throw ToolFailure(ToolError{INVALID_PARAMS, "scope must be this|following|all, got " + *scope});
}

nlohmann::json attendees_json(const std::vector<std::string>& addresses) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& address : addresses) out.push_back({{"email", address}});
    return out;
}

namespace {

json::OrderedJson create_event(const PelkoTools& tools, const ToolCall& call,
                               const CalendarCreateEvent& args) {
    const SessionCtx& session = require_session(call);
    calendar::EventInput input;
    input.calendar_id = parse_uuid(args.calendar_id, "calendarId");
    if (of_other_organization(calendar_organization(tools.pool, input.calendar_id),
                              resolve_org(tools, session)))
        throw Error("calendar not found");
    input.title = args.title;
    input.description = args.description.value_or("");
    input.location = args.location.value_or("");
    input.starts_at = args.starts_at;
    input.ends_at = args.ends_at;
    input.is_all_day = args.is_all_day;
    input.timezone = args.timezone;
    input.rrule = args.rrule;
    if (args.attendees) input.attendees = attendees_json(*args.attendees);
    const std::string id = calendar::create_event(tools.pool, input);
    announce(tools);
    return {{"eventId", id}};
}

calendar::EventPatch patch_of(const CalendarUpdateEvent& args) {
    calendar::EventPatch patch;
    patch.title = args.title;
    patch.description = args.description;
    patch.location = args.location;
    patch.starts_at = args.starts_at;
    patch.ends_at = args.ends_at;
    patch.is_all_day = args.is_all_day;
    patch.timezone = args.timezone;
    if (args.rrule) patch.rrule = std::optional<std::string>(*args.rrule);
    if (args.attendees) patch.attendees = attendees_json(*args.attendees);
    return patch;
}

json::OrderedJson update_event(const PelkoTools& tools, const ToolCall& call,
                               const CalendarUpdateEvent& args) {
    const SessionCtx& session = require_session(call);
    const std::string id = parse_uuid(args.event_id, "eventId");
    const calendar::EditScope scope = parse_scope(args.scope);
    require_event_in(tools, id, resolve_org(tools, session));
    calendar::update_event(tools.pool, id, patch_of(args), scope, args.occurrence_start);
    announce(tools);
    return {{"updated", true}};
}

// ---- calendar_delete_event ----

struct CalendarDeleteEvent {
    std::string event_id;
    std::optional<std::string> scope;
    std::optional<std::string> occurrence_start;

    static CalendarDeleteEvent read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarDeleteEvent");
        return CalendarDeleteEvent{reader.field<std::string>("event_id"),
                                   reader.optional<std::string>("scope"),
                                   reader.optional<std::string>("occurrence_start")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"CalendarDeleteEvent",
                         std::nullopt,
                         {required_text("event_id", std::nullopt), nullable_text("scope", std::nullopt),
                          nullable_text("occurrence_start", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson delete_event(const PelkoTools& tools, const ToolCall& call,
                               const CalendarDeleteEvent& args) {
    const SessionCtx& session = require_session(call);
    const std::string id = parse_uuid(args.event_id, "eventId");
    const calendar::EditScope scope = parse_scope(args.scope);
    require_event_in(tools, id, resolve_org(tools, session));
    calendar::delete_event(tools.pool, id, scope, args.occurrence_start);
    announce(tools);
    return {{"deleted", true}};
}

// ---- calendar_create_calendar ----

struct CalendarCreateCalendar {
    std::string name;
    std::string color;

    static CalendarCreateCalendar read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarCreateCalendar");
        return CalendarCreateCalendar{reader.field<std::string>("name"), reader.field<std::string>("color")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "CalendarCreateCalendar",
            std::nullopt,
            {required_text("name", std::nullopt), required_text("color", "Hex color, e.g. \"#347BFA\".")},
            {}});
        return schema;
    }
};

json::OrderedJson create_calendar(const PelkoTools& tools, const ToolCall& call,
                                  const CalendarCreateCalendar& args) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    const std::string id = calendar::create_calendar(tools.pool, organization_id, args.name, args.color);
    announce(tools);
    return {{"calendarId", id}};
}

// ---- calendar_update_calendar ----

struct CalendarUpdateCalendar {
    std::string calendar_id;
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::optional<bool> visible;

    static CalendarUpdateCalendar read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarUpdateCalendar");
        return CalendarUpdateCalendar{
            reader.field<std::string>("calendar_id"), reader.optional<std::string>("name"),
            reader.optional<std::string>("color"), reader.optional<bool>("visible")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"CalendarUpdateCalendar",
                         std::nullopt,
                         {required_text("calendar_id", std::nullopt), nullable_text("name", std::nullopt),
                          nullable_text("color", std::nullopt), nullable_bool("visible", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson update_calendar(const PelkoTools& tools, const ToolCall& call,
                                  const CalendarUpdateCalendar& args) {
    const SessionCtx& session = require_session(call);
    const std::string id = parse_uuid(args.calendar_id, "calendarId");
    // Another organisation's calendar answers as a missing one does, and is left as it is: an
    // answer of a change that was not made would tell the agent it had done its work.
    if (of_other_organization(calendar_organization(tools.pool, id), resolve_org(tools, session)) ||
        !calendar::update_calendar(tools.pool, id, args.name, args.color, args.visible))
        throw Error("calendar not found");
    announce(tools);
    return {{"updated", true}};
}

// ---- calendar_delete_calendar ----

struct CalendarDeleteCalendar {
    std::string calendar_id;

    static CalendarDeleteCalendar read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "CalendarDeleteCalendar");
        return CalendarDeleteCalendar{reader.field<std::string>("calendar_id")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "CalendarDeleteCalendar", std::nullopt, {required_text("calendar_id", std::nullopt)}, {}});
        return schema;
    }
};

json::OrderedJson delete_calendar(const PelkoTools& tools, const ToolCall& call,
                                  const CalendarDeleteCalendar& args) {
    const SessionCtx& session = require_session(call);
    const std::string id = parse_uuid(args.calendar_id, "calendarId");
    if (of_other_organization(calendar_organization(tools.pool, id), resolve_org(tools, session)))
        throw Error("calendar not found");
    calendar::delete_calendar(tools.pool, id);
    announce(tools);
    return {{"deleted", true}};
}

ToolDescriptor calendar_list_events_tool_attr() {
    return ToolDescriptor{
        "calendar_list_events",
        "List calendar events occurring in a time window (RFC3339); recurrences are expanded.",
        CalendarRange::schema(), true};
}

ToolDescriptor calendar_search_events_tool_attr() {
    return ToolDescriptor{"calendar_search_events", "Search calendar events.", CalendarSearch::schema(),
                          true};
}

ToolDescriptor calendar_create_event_tool_attr() {
    return ToolDescriptor{"calendar_create_event",
                          "Create a calendar event. If attendees are given, Google emails them an invite.",
                          CalendarCreateEvent::schema(), false};
}

ToolDescriptor calendar_update_event_tool_attr() {
    return ToolDescriptor{"calendar_update_event",
                          "Update a calendar event. For a recurring series set scope (this|following|all).",
                          CalendarUpdateEvent::schema(), false};
}

ToolDescriptor calendar_delete_event_tool_attr() {
    return ToolDescriptor{"calendar_delete_event",
                          "Delete a calendar event. For a recurring series set scope (this|following|all).",
                          CalendarDeleteEvent::schema(), false};
}

ToolDescriptor calendar_create_calendar_tool_attr() {
    return ToolDescriptor{"calendar_create_calendar", "Create a calendar.", CalendarCreateCalendar::schema(),
                          false};
}

ToolDescriptor calendar_update_calendar_tool_attr() {
    return ToolDescriptor{"calendar_update_calendar", "Update a calendar's name, color, or visibility.",
                          CalendarUpdateCalendar::schema(), false};
}

ToolDescriptor calendar_delete_calendar_tool_attr() {
    return ToolDescriptor{"calendar_delete_calendar", "Delete a calendar.", CalendarDeleteCalendar::schema(),
                          false};
}

}  // namespace
}  // namespace pelko::mcp_native

namespace pelko::calendar {

void register_tools() {
    using namespace mcp_native;
    mcp_native::register_tools([](ToolRouter& router) {
        router.add(Route{calendar_list_events_tool_attr(),
                         typed_blocking_result<CalendarRange>(mcp_native::list_events)});
        router.add(Route{calendar_search_events_tool_attr(),
                         typed_blocking<CalendarSearch>(mcp_native::search_events)});
        router.add(Route{
            ToolDescriptor{"calendar_list_calendars", "List the workspace's calendars (with their ids).",
                           empty_input_schema(), true},
            blocking_tool(mcp_native::list_calendars)});
        router.add(Route{calendar_create_event_tool_attr(),
                         typed_blocking<CalendarCreateEvent>(mcp_native::create_event)});
        router.add(Route{calendar_update_event_tool_attr(),
                         typed_blocking<CalendarUpdateEvent>(mcp_native::update_event)});
        router.add(Route{calendar_delete_event_tool_attr(),
                         typed_blocking<CalendarDeleteEvent>(mcp_native::delete_event)});
        router.add(Route{calendar_create_calendar_tool_attr(),
                         typed_blocking<CalendarCreateCalendar>(mcp_native::create_calendar)});
        router.add(Route{calendar_update_calendar_tool_attr(),
                         typed_blocking<CalendarUpdateCalendar>(mcp_native::update_calendar)});
        router.add(Route{calendar_delete_calendar_tool_attr(),
                         typed_blocking<CalendarDeleteCalendar>(mcp_native::delete_calendar)});
    });
}

}  // namespace pelko::calendar
