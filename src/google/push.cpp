// The push of one locally changed event to Google Calendar and the event resource it sends.

#include <fmt/format.h>

#include "core/record_row.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::google {
namespace {

using namespace std::chrono;

bool success(int status) { return status >= 200 && status <= 299; }

http_client::Response send(const std::string& method, const std::string& url, const std::string& token,
                           std::optional<std::string> body = std::nullopt,
                           const std::optional<std::string>& if_match = std::nullopt) {
    http_client::Request request;
    request.method = method;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    if (if_match) request.headers.push_back({"If-Match", *if_match});
    request.body = std::move(body);
    request.timeout = exchange_timeout();
    return http_client::client().send(request);
}

// The event resource of a 2xx answer.
GEvent answered_event(const http_client::Response& response) {
    if (response.body_error) throw *response.body_error;
    return GEvent::parse(response.body);
}

// Google notifies the attendees of every change it is told of this way; without it they would
// hear nothing of an invitation, a move or a cancellation.
std::string item_address(const std::string& google_calendar_id, const std::string& event_id) {
    return events_address(google_calendar_id) + "/" + percent::form_encode(event_id) + "?sendUpdates=all";
}

// Google's answer that it will not take this event as sent. An expired token, a timeout and a
// rate limit say nothing about the event and end the account's sync as any other failure.
bool refused(int status) {
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

PushOutcome refusal(const http_client::Response& response, std::string_view operation) {
    std::string body = response.body_error ? std::string() : response.body;
    return PushOutcome::refused(fmt::format("{} failed ({}): {}", operation,
                                            http_client::status_text(response.status), excerpt(body)));
}

PushOutcome patched(const http_client::Response& response, std::string_view operation) {
    if (success(response.status)) {
        GEvent event = answered_event(response);
        return PushOutcome::pushed(event.id, event.etag);
    }
    if (response.status == 404 || response.status == 410) return PushOutcome::gone();
    if (response.status == 412) return PushOutcome::conflict();
    if (refused(response.status)) return refusal(response, operation);
    throw Error(fmt::format("{} failed ({})", operation, response.status), Error::Origin::Http);
}

}  // namespace

DirtyEvent DirtyEvent::from_row(const db::Result& result, int row) {
    DirtyEvent out = record::read_row<DirtyEvent>(result, row);
    out.starts_at = zoned::parse_timestamptz(result.text(row, "starts_at"));
    out.ends_at = zoned::parse_timestamptz(result.text(row, "ends_at"));
    if (auto original = result.get(row, "original_starts_at"))
        out.original_starts_at = zoned::parse_timestamptz(*original);
    return out;
}

std::string events_address(const std::string& google_calendar_id) {
    return endpoint(API_ORIGIN, "/calendar/v3/calendars/") + percent::form_encode(google_calendar_id) +
           "/events";
}

json::Json gtime_json(zoned::Instant instant, bool all_day, const std::optional<std::string>& time_zone,
                      bool end) {
    if (all_day) {
        if (end) instant += seconds(1);
        year_month_day day{floor<days>(instant)};
        return json::Json{
            {"date", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                 static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()))}};
    }
    json::Json out{{"dateTime", zoned::format_utc(instant)}};
    if (time_zone) out["timeZone"] = *time_zone;
    return out;
}

json::Json event_body(const DirtyEvent& event) {
    json::Json body{
        {"summary", event.title},
        {"description", event.description},
        {"location", event.location},
        {"start", gtime_json(event.starts_at, event.is_all_day, event.timezone, false)},
        {"end", gtime_json(event.ends_at, event.is_all_day, event.timezone, true)},
    };
    if (event.rrule) {
        json::Json recurrence = json::Json::array({"RRULE:" + *event.rrule});
        for (const std::string& line : event.recurrence_extra) recurrence.push_back(line);
        body["recurrence"] = std::move(recurrence);
    }
    if (event.status == "cancelled") body["status"] = "cancelled";
    const bool typed_creation = !event.google_id && !event.parent_google_id && event.event_type != "default";
    if (!typed_creation) {
        if (event.attendees.is_array()) body["attendees"] = event.attendees;
    } else {
        body["eventType"] = event.event_type;
        if (event.event_type == "outOfOffice")
            body["outOfOfficeProperties"] = {{"autoDeclineMode", "declineOnlyNewConflictingInvitations"}};
        if (event.event_type == "focusTime")
            body["focusTimeProperties"] = {{"autoDeclineMode", "declineNone"},
                                           {"chatStatus", "doNotDisturb"}};
    }
    body["transparency"] = event.transparency;
    if (event.reminders.is_object()) body["reminders"] = event.reminders;
    return body;
}

std::string excerpt(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    unicode::for_each_code_point(text, [&](char32_t code_point, std::size_t offset, std::size_t length) {
        if (characters++ >= 300) return;
        if (code_point == U'\n') {
            out += ' ';
        } else {
            out += text.substr(offset, length);
        }
    });
    return out;
}

PushOutcome push_one(const DirtyEvent& event, const std::string& token) {
    if (event.deleted) {
        if (!event.google_id) return PushOutcome::pushed(std::nullopt, std::nullopt);
        http_client::Response response =
            send("DELETE", item_address(event.google_calendar_id, *event.google_id), token);
        if (success(response.status) || response.status == 404 || response.status == 410)
            return PushOutcome::gone();
        if (response.status == 412) return PushOutcome::conflict();
        if (refused(response.status)) return refusal(response, "events.delete");
        throw Error(fmt::format("events.delete failed ({})", response.status), Error::Origin::Http);
    }
    const std::string body = event_body(event).dump();
    if (event.google_id) {
        return patched(send("PATCH", item_address(event.google_calendar_id, *event.google_id), token, body,
                            event.google_etag),
                       "events.patch");
    }
    if (event.parent_google_id && event.original_starts_at) {
        const std::string url =
            events_address(event.google_calendar_id) + "/" + percent::form_encode(*event.parent_google_id) +
            "/instances?originalStart=" + percent::form_encode(zoned::format_utc(*event.original_starts_at));
        http_client::Response instances = send("GET", url, token);
        if (refused(instances.status)) return refusal(instances, "events.instances");
        if (!success(instances.status))
            throw Error(
                fmt::format("events.instances failed ({})", http_client::status_text(instances.status)),
                Error::Origin::Http);
        if (instances.body_error) throw *instances.body_error;
        GEventsPage page = GEventsPage::parse(instances.body);
        if (page.items.empty()) return PushOutcome::gone();
        return patched(
            send("PATCH", item_address(event.google_calendar_id, page.items.front().id), token, body),
            "instance patch");
    }
    http_client::Response inserted =
        send("POST", events_address(event.google_calendar_id) + "?sendUpdates=all", token, body);
    if (refused(inserted.status)) return refusal(inserted, "events.insert");
    if (!success(inserted.status))
        throw Error(fmt::format("events.insert failed ({})", http_client::status_text(inserted.status)),
                    Error::Origin::Http);
    GEvent created = answered_event(inserted);
    return PushOutcome::pushed(created.id, created.etag);
}

}  // namespace pelko::google
