/*
 * Serves a calendar API from memory, holding calendars and events as raw JSON. A request enters
 * through handle(), where a matching fault may answer or wrap it, and answer() then picks the
 * operation from the method and the path segments. Event writes go through store(), which stamps a
 * new change number and etag; sync tokens are such change numbers, so list_events() can pick out
 * what changed after one. instances() hands out ids that become stored events only when
 * patch_event() changes them. Tests reach the same state through the public methods, with one
 * mutex guarding it.
 */
#include "support/fake_google_calendar.hpp"

#include <algorithm>

#include "support/fake_google.hpp"
#include "util/percent.hpp"

namespace pelko::test {
namespace {

constexpr std::string_view PREFIX = "/calendar/v3";

FakeResponse error(int status, const std::string& reason) {
    return FakeResponse::json(status,
                              nlohmann::json{{"error", {{"code", status}, {"message", reason}}}}.dump());
}

// Google answers 400 to an event whose attendee is not an address, whatever else it holds.
bool has_unaddressable_attendee(const nlohmann::json& body) {
    auto attendees = body.find("attendees");
    // A missing or non-array attendee list passes; an attendee that is no object, or has no email,
    // counts as an empty address and is refused.
    if (attendees == body.end() || !attendees->is_array()) return false;
    for (const nlohmann::json& attendee : *attendees) {
        std::string email = attendee.is_object() ? attendee.value("email", "") : "";
        if (email.find('@') == std::string::npos) return true;
    }
    return false;
}

// Unlike an empty text, nullopt tells the caller that the parameter was not sent at all.
std::optional<std::string> query_value(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : form_pairs(request.query))
        if (key == name) return value;
    return std::nullopt;
}

// The path's segments below /calendar/v3, decoded.
std::vector<std::string> segments(std::string_view path) {
    // Splits first and decodes each piece after, so an encoded slash stays inside its segment:
    // "/calendars/a%40b/events" gives "calendars", "a@b", "events". Empty pieces are dropped.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(percent::form_decode(path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// "2024-05-06T09:00:00+00:00" -> "20240506T090000Z", the suffix Google gives instance ids.
std::string compact(const std::string& instant) {
    std::string out;
    // The first 19 characters end at the seconds. The offset is cut off without conversion, so the
    // "Z" holds for an instant given in UTC.
    for (char c : instant.substr(0, 19))
        if (c != '-' && c != ':') out += c;
    return out + "Z";
}

}  // namespace

// The handlers capture `this`, so this object has to live as long as `http` may call them. PUT has
// no operation in answer() and ends in its 404, but a fault can still match it.
FakeGoogleCalendar::FakeGoogleCalendar(FakeHttp& http) {
    for (const char* method : {"GET", "POST", "PATCH", "DELETE", "PUT"})
        http.on(method, std::string(PREFIX) + "/*",
                [this](const RecordedRequest& request) { return handle(request); });
}

// An entry with a known id is replaced where it stands, which keeps the list order and so the
// offsets used as page tokens.
void FakeGoogleCalendar::set_calendar(const nlohmann::json& entry) {
    std::lock_guard lock(mutex_);
    for (nlohmann::json& existing : calendars_) {
        if (existing["id"] == entry["id"]) {
            existing = entry;
            return;
        }
    }
    calendars_.push_back(entry);
}

// Takes only the list entry away; the events stored under the id stay.
void FakeGoogleCalendar::remove_calendar(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(calendars_, [&](const nlohmann::json& entry) { return entry["id"] == id; });
}

void FakeGoogleCalendar::set_calendar_page_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    calendar_page_size_ = size;
}

void FakeGoogleCalendar::set_event_page_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    event_page_size_ = size;
}

// The caller must hold mutex_, since nothing is locked here. The given event replaces a stored one
// of the same id as a whole, so callers that change a few keys pass a full copy.
void FakeGoogleCalendar::store(const std::string& calendar_id, nlohmann::json event) {
    if (!event.contains("id")) event["id"] = "gev" + std::to_string(++serial_);
    // One counter serves all calendars: the third write overall gets etag "etag-3" and change
    // number 3, whichever calendar it goes to.
    ++changes_;
    event["etag"] = "\"etag-" + std::to_string(changes_) + "\"";
    std::vector<Stored>& stored = events_[calendar_id];
    for (Stored& existing : stored) {
        if (existing.event["id"] == event["id"]) {
            existing.event = std::move(event);
            existing.changed = changes_;
            return;
        }
    }
    stored.push_back({std::move(event), changes_});
}

std::string FakeGoogleCalendar::put_event(const std::string& calendar_id, nlohmann::json event) {
    std::lock_guard lock(mutex_);
    // The id is settled here and not left to store(), because the event is moved away and the
    // caller needs its id.
    if (!event.contains("id")) event["id"] = "gev" + std::to_string(++serial_);
    std::string id = event["id"];
    store(calendar_id, std::move(event));
    return id;
}

void FakeGoogleCalendar::cancel_event(const std::string& calendar_id, const std::string& event_id) {
    std::lock_guard lock(mutex_);
    for (Stored& existing : events_[calendar_id]) {
        if (existing.event["id"] == event_id) {
            // Works on a copy and stores it, so that the cancellation gets its own change number.
            // The event stays in the list, and that is how the next incremental sync learns of it.
            // An unknown id changes nothing.
            nlohmann::json event = existing.event;
            event["status"] = "cancelled";
            store(calendar_id, std::move(event));
            return;
        }
    }
}

// Leaves no trace: unlike a cancellation it keeps no entry and raises no change number, so an
// incremental sync does not report the event as gone.
void FakeGoogleCalendar::forget_event(const std::string& calendar_id, const std::string& event_id) {
    std::lock_guard lock(mutex_);
    auto& stored = events_[calendar_id];
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [&](const Stored& s) { return s.event["id"] == event_id; }),
                 stored.end());
}

std::optional<nlohmann::json> FakeGoogleCalendar::event(const std::string& calendar_id,
                                                        const std::string& event_id) const {
    std::lock_guard lock(mutex_);
    // Looks up with find, since operator[] would insert a calendar and cannot be used in a const
    // method.
    auto found = events_.find(calendar_id);
    if (found == events_.end()) return std::nullopt;
    for (const Stored& existing : found->second)
        if (existing.event["id"] == event_id) return existing.event;
    return std::nullopt;
}

std::vector<nlohmann::json> FakeGoogleCalendar::events(const std::string& calendar_id) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    auto found = events_.find(calendar_id);
    if (found == events_.end()) return out;
    for (const Stored& existing : found->second) out.push_back(existing.event);
    return out;
}

void FakeGoogleCalendar::expire_sync_tokens() {
    std::lock_guard lock(mutex_);
    // No token handed out so far exceeds changes_, so all of them fall below the limit. With 7
    // changes the limit is 8: "s7" gets a 410, and the "s8" given after the next change passes.
    oldest_valid_token_ = changes_ + 1;
}

void FakeGoogleCalendar::fault(const std::string& method, const std::string& path_prefix,
                               FakeResponse response, int times) {
    std::lock_guard lock(mutex_);
    faults_.push_back({method, path_prefix, std::move(response), times});
}

void FakeGoogleCalendar::fault_answer(const std::string& method, const std::string& path_prefix, Edit edit,
                                      int times, std::function<bool(const RecordedRequest&)> match) {
    std::lock_guard lock(mutex_);
    // The empty response is never sent, because handle() uses it only for a fault without an edit.
    faults_.push_back({method, path_prefix, {}, times, std::move(edit), std::move(match)});
}

void FakeGoogleCalendar::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Changes an event behind the sync's back: the change number stays, so a client with a current
// sync token is not told. The old etag is kept unless the new event brings its own, so an If-Match
// on it still holds. An unknown id does nothing.
void FakeGoogleCalendar::mend_event(const std::string& calendar_id, nlohmann::json event) {
    std::lock_guard lock(mutex_);
    for (Stored& stored : events_[calendar_id])
        if (stored.event["id"] == event["id"]) {
            if (!event.contains("etag")) event["etag"] = stored.event.value("etag", "\"0\"");
            stored.event = std::move(event);
            return;
        }
}

// Faults are compared with the path below PREFIX before segments() decodes it, and they come
// before the bearer check in answer().
FakeResponse FakeGoogleCalendar::handle(const RecordedRequest& request) {
    const std::string path = request.path.substr(PREFIX.size());
    Edit edit;
    {
        std::lock_guard lock(mutex_);
        for (Fault& fault : faults_) {
            // rfind with position 0 tests only the start of the path. Faults whose uses are spent
            // stay in the list and are passed over.
            if (fault.times > 0 && fault.method == request.method && path.rfind(fault.path_prefix, 0) == 0 &&
                (!fault.match || fault.match(request))) {
                --fault.times;
                // A fixed response returns at once and leaves calendars and events untouched; an
                // edit is run further down and decides itself whether the request takes effect.
                if (!fault.edit) return fault.response;
                edit = fault.edit;
                break;
            }
        }
    }
    // Runs without the lock, which answer() and the operations below it take themselves.
    if (edit) return edit([&] { return answer(request); });
    return answer(request);
}

FakeResponse FakeGoogleCalendar::answer(const RecordedRequest& request) {
    const std::string path = request.path.substr(PREFIX.size());
    // Only the presence of a bearer token counts, not its value.
    if (!request.bearer()) return error(401, "Login Required");
    std::vector<std::string> parts = segments(path);
    if (request.method == "GET" && parts == std::vector<std::string>{"users", "me", "calendarList"})
        return calendar_list(request);
    if (parts.size() < 3 || parts[0] != "calendars" || parts[2] != "events") return error(404, "Not Found");
    const std::string& calendar_id = parts[1];
    if (parts.size() == 3 && request.method == "GET") return list_events(calendar_id, request);
    if (parts.size() == 3 && request.method == "POST") return insert_event(calendar_id, request);
    if (parts.size() == 4 && request.method == "GET") {
        std::lock_guard lock(mutex_);
        // operator[] makes an empty list for an unknown calendar, so that case ends in the 404 for
        // the event. A cancelled event is still found and answered with 200.
        for (const Stored& stored : events_[calendar_id])
            if (stored.event["id"] == parts[3]) return FakeResponse::json(200, stored.event.dump());
        return error(404, "Not Found");
    }
    if (parts.size() == 4 && request.method == "PATCH") return patch_event(calendar_id, parts[3], request);
    if (parts.size() == 4 && request.method == "DELETE") return delete_event(calendar_id, parts[3]);
    if (parts.size() == 5 && parts[4] == "instances" && request.method == "GET")
        return instances(calendar_id, parts[3], request);
    return error(404, "Not Found");
}

FakeResponse FakeGoogleCalendar::calendar_list(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::size_t offset = 0;
    // The page token is the offset of the next entry as a decimal number. With 5 calendars and a
    // page size of 2, the tokens are "2" and "4", and the third page carries none.
    if (auto token = query_value(request, "pageToken")) offset = std::stoul(*token);
    nlohmann::json page = {{"kind", "calendar#calendarList"}, {"items", nlohmann::json::array()}};
    std::size_t end = std::min(calendars_.size(), offset + calendar_page_size_);
    for (std::size_t i = offset; i < end; ++i) page["items"].push_back(calendars_[i]);
    if (end < calendars_.size()) page["nextPageToken"] = std::to_string(end);
    return FakeResponse::json(200, page.dump());
}

FakeResponse FakeGoogleCalendar::list_events(const std::string& calendar_id, const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Change numbers start at 1, so 0 takes in every stored event: the full sync.
    std::uint64_t since = 0;
    if (auto token = query_value(request, "syncToken")) {
        // Drops the "s" that nextSyncToken puts before the number.
        since = std::stoull(token->substr(1));
        if (since < oldest_valid_token_)
            return error(410, "Sync token is no longer valid, a full sync is required.");
    }
    std::size_t offset = 0;
    if (auto token = query_value(request, "pageToken")) offset = std::stoul(*token);
    std::vector<const nlohmann::json*> listed;
    // The filter runs before paging, so offsets count the filtered events and a client must repeat
    // its syncToken on each further page. Cancelled events are listed as well. The pointers hold
    // because the lock is kept until the page is built.
    for (const Stored& stored : events_[calendar_id])
        if (stored.changed > since) listed.push_back(&stored.event);
    nlohmann::json page = {{"kind", "calendar#events"}, {"items", nlohmann::json::array()}};
    std::size_t end = std::min(listed.size(), offset + event_page_size_);
    for (std::size_t i = offset; i < end; ++i) page["items"].push_back(*listed[i]);
    if (end < listed.size()) {
        page["nextPageToken"] = std::to_string(end);
    } else {
        // Only the last page carries the sync token, so a client has one only after reading them
        // all. At 9 changes it is "s9", and the next sync lists events numbered 10 and up.
        page["nextSyncToken"] = "s" + std::to_string(changes_);
    }
    return FakeResponse::json(200, page.dump());
}

FakeResponse FakeGoogleCalendar::insert_event(const std::string& calendar_id,
                                              const RecordedRequest& request) {
    // With exceptions switched off, broken JSON becomes a discarded value, which is no object and
    // gets the 400.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error(400, "Parse Error");
    if (has_unaddressable_attendee(body)) return error(400, "Invalid attendee email.");
    std::lock_guard lock(mutex_);
    if (body.contains("id")) {
        if (!body["id"].is_string()) return error(400, "Invalid resource id value.");
        // Cancelled events still hold their ids, so inserting one of those again is a conflict
        // too.
        for (const Stored& stored : events_[calendar_id])
            if (stored.event["id"] == body["id"])
                return error(409, "The requested identifier already exists.");
    } else {
        body["id"] = "gev" + std::to_string(++serial_);
    }
    if (!body.contains("status")) body["status"] = "confirmed";
    std::string id = body["id"];
    store(calendar_id, body);
    // Reads the event back because store() put the etag on its own copy, and the answer has to
    // show it.
    for (const Stored& stored : events_[calendar_id])
        if (stored.event["id"] == id) return FakeResponse::json(200, stored.event.dump());
    return error(500, "lost");
}

FakeResponse FakeGoogleCalendar::patch_event(const std::string& calendar_id, const std::string& event_id,
                                             const RecordedRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error(400, "Parse Error");
    if (has_unaddressable_attendee(body)) return error(400, "Invalid attendee email.");
    std::lock_guard lock(mutex_);
    nlohmann::json* current = nullptr;
    for (Stored& stored : events_[calendar_id])
        if (stored.event["id"] == event_id) current = &stored.event;
    nlohmann::json event;
    if (current) {
        // Without the header no check is made. The client's copy is current only if its etag
        // equals the one from the last store().
        if (auto match = request.header("If-Match"); match && *match != current->value("etag", ""))
            return error(412, "Precondition Failed");
        // A copy, so the stored event stays as it is if the request is refused below.
        event = *current;
    } else if (auto instance = instances_.find(event_id); instance != instances_.end()) {
        // First change to an occurrence that instances() handed out: it is not stored yet, so it
        // starts from its id, its series and its original start, and store() then adds it as an
        // event of its own.
        event = {{"id", event_id},
                 {"recurringEventId", instance->second.first},
                 {"originalStartTime", {{"dateTime", instance->second.second}}}};
    } else {
        return error(404, "Not Found");
    }
    // A patch that sets a status gets through, so a cancelled event can be brought back with
    // "confirmed".
    if (event.value("status", "") == "cancelled" && !body.contains("status")) return error(410, "Deleted");
    // Merges top-level keys only: a nested object such as "start" replaces the old one whole, and
    // keys missing from the body keep their value.
    for (auto& [key, value] : body.items()) event[key] = value;
    store(calendar_id, event);
    for (const Stored& stored : events_[calendar_id])
        if (stored.event["id"] == event_id) return FakeResponse::json(200, stored.event.dump());
    return error(500, "lost");
}

FakeResponse FakeGoogleCalendar::delete_event(const std::string& calendar_id, const std::string& event_id) {
    std::lock_guard lock(mutex_);
    for (Stored& stored : events_[calendar_id]) {
        if (stored.event["id"] != event_id) continue;
        // Deleting keeps the event with status "cancelled", so a second delete finds it and gets
        // 410, while an id never stored gets 404.
        if (stored.event.value("status", "") == "cancelled") return error(410, "Resource has been deleted");
        nlohmann::json event = stored.event;
        event["status"] = "cancelled";
        // The loop must not go on after this call, as store() writes to the very list being
        // walked; the return below sees to it.
        store(calendar_id, std::move(event));
        FakeResponse response;
        response.status = 204;
        return response;
    }
    return error(404, "Not Found");
}

FakeResponse FakeGoogleCalendar::instances(const std::string& calendar_id, const std::string& event_id,
                                           const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const nlohmann::json* series = nullptr;
    for (const Stored& stored : events_[calendar_id])
        if (stored.event["id"] == event_id) series = &stored.event;
    if (!series) return error(404, "Not Found");
    nlohmann::json page = {{"kind", "calendar#events"}, {"items", nlohmann::json::array()}};
    // Without this parameter, or for an event with no recurrence, the answer is a 200 with an
    // empty list.
    auto original = query_value(request, "originalStart");
    // Only a series has instances; the fake has one at every start asked for.
    if (original && series->contains("recurrence")) {
        // For series "gev1" and start "2024-05-06T09:00:00+00:00" the id is
        // "gev1_20240506T090000Z". The same start gives the same id each time.
        std::string id = event_id + "_" + compact(*original);
        // Remembered for patch_event(), which knows an occurrence by this id alone. Nothing goes
        // into events_, so listings do not show the occurrence until it is patched.
        instances_[id] = {event_id, *original};
        page["items"].push_back({{"id", id},
                                 {"status", "confirmed"},
                                 {"recurringEventId", event_id},
                                 {"originalStartTime", {{"dateTime", *original}}}});
    }
    return FakeResponse::json(200, page.dump());
}

}  // namespace pelko::test
