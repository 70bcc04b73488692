#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "calendar/calendar.hpp"
#include "home/app_query.hpp"

namespace pelko::myspace {

namespace {

using namespace std::chrono;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr double MAX_WINDOW_DAYS = 92;

const json* string_member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found != args.end() && found->is_string() ? &*found : nullptr;
}

struct Row {
    ordered_json value;
    zoned::Instant key;
};

// The members in ascending order of their names.
ordered_json calendar_row(const calendar::OccurrenceDto& occurrence,
                          const std::map<std::string, std::pair<std::string, std::string>>& calendars,
                          const std::string& local) {
    zoned::Instant start = zoned::parse_rfc3339(occurrence.starts_at).value_or(zoned::Instant{});
    std::optional<zoned::Instant> end = zoned::parse_rfc3339(occurrence.ends_at);
    std::string date, start_text, end_text;
    if (occurrence.is_all_day) {
        // An all-day event's date is that of the zone it was made in, so it does not move a day
        // for a reader west of it.
        std::string zone =
            occurrence.timezone && zoned::known_zone(*occurrence.timezone) ? *occurrence.timezone : "UTC";
        date = zoned::read_in(start, zone).date_text();
    } else {
        zoned::Reading reading = zoned::read_in(start, local);
        date = reading.date_text();
        start_text = reading.time_text();
        if (end) end_text = zoned::read_in(*end, local).time_text();
    }
    auto found = calendars.find(occurrence.calendar_id);
    ordered_json row = ordered_json::object();
    row["allDay"] = occurrence.is_all_day;
    row["calendar"] = found != calendars.end() ? found->second.first : "";
    row["color"] = found != calendars.end() ? found->second.second : "";
    row["date"] = date;
    row["end"] = end_text;
    row["endsAt"] = occurrence.ends_at;
    row["id"] = occurrence.occurrence_id;
    row["location"] = occurrence.location;
    row["meetingUrl"] = meeting_url(occurrence.conference_data);
    row["start"] = start_text;
    row["startsAt"] = occurrence.starts_at;
    row["title"] = occurrence.title;
    return row;
}

}  // namespace

WindowBound parse_window_bound(std::string_view text, std::string_view label) {
    if (auto instant = zoned::parse_rfc3339(text)) return WindowBound{*instant, false};
    if (auto date = zoned::parse_date(text)) {
        auto midnight = zoned::local_midnight(*date, zoned::local_zone());
        if (!midnight) {
            throw Error("invalid " + std::string(label) + " '" + std::string(text) +
                        "': not a valid local time");
        }
        return WindowBound{*midnight, true};
    }
    throw Error("invalid " + std::string(label) + " '" + std::string(text) + "': use YYYY-MM-DD or RFC3339");
}

std::string meeting_url(const std::optional<json>& conference_data) {
    if (!conference_data || !conference_data->is_object()) return "";
    auto entries = conference_data->find("entryPoints");
    if (entries == conference_data->end() || !entries->is_array()) return "";
    for (const json& entry : *entries) {
        if (!entry.is_object()) continue;
        auto type = entry.find("entryPointType");
        if (type == entry.end() || !type->is_string() || *type != "video") continue;
        auto uri = entry.find("uri");
        return uri != entry.end() && uri->is_string() ? uri->get<std::string>() : "";
    }
    return "";
}

ordered_json query_calendar_events(const db::Pool& pool, const std::string& organization_id,
                                   const json& args) {
    const std::string local = zoned::local_zone();
    std::string from_text;
    if (const json* from = string_member(args, "from")) {
        from_text = from->get<std::string>();
    } else {
        auto now = time_point_cast<microseconds>(system_clock::now());
        from_text = zoned::read_in(zoned::Instant(now.time_since_epoch()), local).date_text();
    }
    zoned::Instant start = parse_window_bound(from_text, "from").instant;
    zoned::Instant end;
    if (const json* to = string_member(args, "to")) {
        WindowBound bound = parse_window_bound(to->get<std::string>(), "to");
        end = bound.date_only ? bound.instant + hours(24) : bound.instant;
    } else {
        double count = 1;
        if (args.is_object()) {
            auto days_member = args.find("days");
            if (days_member != args.end() && days_member->is_number()) count = days_member->get<double>();
        }
        count = std::trunc(std::clamp(count, 1.0, MAX_WINDOW_DAYS));
        end = start + hours(24) * static_cast<int>(count);
    }
    std::vector<calendar::OccurrenceDto> occurrences =
        calendar::list_events(pool, organization_id, zoned::format_utc(start), zoned::format_utc(end));
    std::map<std::string, std::pair<std::string, std::string>> calendars;
    for (const calendar::CalendarDto& dto : calendar::list_calendars(pool, organization_id)) {
        calendars[dto.id] = {dto.name, dto.color};
    }
    std::vector<Row> rows;
    for (const calendar::OccurrenceDto& occurrence : occurrences) {
        rows.push_back({calendar_row(occurrence, calendars, local),
                        zoned::parse_rfc3339(occurrence.starts_at).value_or(zoned::Instant{})});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    ordered_json out = ordered_json::array();
    for (Row& row : rows) out.push_back(std::move(row.value));
    return out;
}

}  // namespace pelko::myspace
