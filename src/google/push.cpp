// The push of one locally changed event to Google Calendar and the event resource it sends.

#include <fmt/format.h>

#include "core/record_row.hpp"
#include "google/calendar_intake.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::google {
namespace {

using namespace std::chrono;

// Each request of one event's push costs that event alone when it fails: the event stays dirty
// with the reason and is pushed again after its pause.
constexpr http_client::RequestKind EVENTS_INSERT{"google calendar events.insert", "event"};
constexpr http_client::RequestKind EVENTS_PATCH{"google calendar events.patch", "event"};
constexpr http_client::RequestKind EVENTS_DELETE{"google calendar events.delete", "event"};
constexpr http_client::RequestKind EVENTS_INSTANCES{"google calendar events.instances", "event"};

// The answers of a write that are the event's own: gone at Google, or changed there since.
const http_client::Rules WRITE_RULES{{404, 410, 412}};

http_client::Outcome send(const http_client::RequestKind& kind, const std::string& method,
                          const std::string& url, const std::string& token,
                          std::optional<std::string> body = std::nullopt,
                          const std::optional<std::string>& if_match = std::nullopt,
                          const http_client::Rules& rules = {}) {
    http_client::Request request;
    request.method = method;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    if (if_match) request.headers.push_back({"If-Match", *if_match});
    request.body = std::move(body);
    request.timeout = exchange_timeout();
    return http_client::exchange(kind, request, rules);
}

// The event resource of a taken answer.
// An id or etag a row can keep and send back.
bool storable_key(std::string_view text) {
    return !text.empty() && text.size() <= MAX_ID_BYTES && unicode::is_valid_utf8(text) &&
           text.find('\0') == std::string_view::npos;
}

// The event resource of a taken answer.
GEvent answered_event(const http_client::Response& response, std::string_view operation) {
    const auto not_an_event = [&] {
        return http_client::RequestFailed(http_client::Verdict::Refused,
                                          fmt::format("{} failed: the answer was not an event", operation),
                                          std::nullopt);
    };
    GEvent event;
    try {
        event = GEvent::parse(response.body);
    } catch (const std::exception&) {
        throw not_an_event();
    }
    if (!storable_key(event.id) || (event.etag && !storable_key(*event.etag))) throw not_an_event();
    return event;
}

// Google notifies the attendees of every change it is told of this way; without it they would
// hear nothing of an invitation, a move or a cancellation.
std::string item_address(const std::string& google_calendar_id, const std::string& event_id) {
    return events_address(google_calendar_id) + "/" + percent::form_encode(event_id) + "?sendUpdates=all";
}

// A request not taken. Google's refusal of the event as sent (a 4xx but an expired token, a
// timeout or a rate limit) is answered with Google's words; every other failure is thrown with
// its verdict, so the caller renews the token after a 401 and pauses the event otherwise.
PushOutcome not_taken(const http_client::Outcome& outcome, std::string_view operation) {
    const std::uint16_t status = outcome.response.status;
    if (outcome.verdict == http_client::Verdict::Refused && status >= 400 && status <= 499) {
        std::string body = outcome.response.body_error ? std::string() : outcome.response.body;
        return PushOutcome::refused(
            fmt::format("{} failed ({}): {}", operation, http_client::status_text(status), excerpt(body)));
    }
    throw http_client::RequestFailed(outcome.verdict, fmt::format("{} failed: {}", operation, outcome.reason),
                                     outcome.retry_after);
}

PushOutcome patched(const http_client::Outcome& outcome, std::string_view operation) {
    if (!outcome.taken()) return not_taken(outcome, operation);
    const std::uint16_t status = outcome.response.status;
    if (status == 404 || status == 410) return PushOutcome::gone();
    if (status == 412) return PushOutcome::conflict();
    GEvent event = answered_event(outcome.response, operation);
    return PushOutcome::pushed(event.id, event.etag);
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

std::string insert_id(const std::string& event_id) {
    std::string out;
    for (char c : event_id)
        if (c != '-') out += c;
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
        http_client::Outcome deleted =
            send(EVENTS_DELETE, "DELETE", item_address(event.google_calendar_id, *event.google_id), token,
                 std::nullopt, std::nullopt, WRITE_RULES);
        if (!deleted.taken()) return not_taken(deleted, "events.delete");
        if (deleted.response.status == 412) return PushOutcome::conflict();
        return PushOutcome::gone();
    }
    const std::string body = event_body(event).dump();
    if (event.google_id) {
        return patched(send(EVENTS_PATCH, "PATCH", item_address(event.google_calendar_id, *event.google_id),
                            token, body, event.google_etag, WRITE_RULES),
                       "events.patch");
    }
    if (event.parent_google_id && event.original_starts_at) {
        const std::string url =
            events_address(event.google_calendar_id) + "/" + percent::form_encode(*event.parent_google_id) +
            "/instances?originalStart=" + percent::form_encode(zoned::format_utc(*event.original_starts_at));
        http_client::Outcome instances = send(EVENTS_INSTANCES, "GET", url, token);
        if (!instances.taken()) return not_taken(instances, "events.instances");
        GEventsPage page;
        try {
            page = GEventsPage::parse(instances.response.body);
        } catch (const std::exception&) {
            throw http_client::RequestFailed(http_client::Verdict::Refused,
                                             "events.instances failed: the answer was not a page of events",
                                             std::nullopt);
        }
        if (page.items.empty()) return PushOutcome::gone();
        if (!storable_key(page.items.front().id))
            throw http_client::RequestFailed(http_client::Verdict::Refused,
                                             "events.instances failed: the answer named no usable instance",
                                             std::nullopt);
        return patched(
            send(EVENTS_PATCH, "PATCH", item_address(event.google_calendar_id, page.items.front().id), token,
                 body, std::nullopt, WRITE_RULES),
            "instance patch");
    }
    // The event goes out under an id of its own, so an insert whose answer was lost and is sent
    // again meets the event it made (409) instead of making a second one.
    json::Json sent = event_body(event);
    const std::string id = insert_id(event.id);
    sent["id"] = id;
    http_client::Outcome inserted =
        send(EVENTS_INSERT, "POST", events_address(event.google_calendar_id) + "?sendUpdates=all", token,
             sent.dump(), std::nullopt, {{409}});
    if (!inserted.taken()) return not_taken(inserted, "events.insert");
    if (inserted.response.status == 409) return PushOutcome::pushed(id, std::nullopt);
    GEvent created = answered_event(inserted.response, "events.insert");
    return PushOutcome::pushed(created.id, created.etag);
}

}  // namespace pelko::google
