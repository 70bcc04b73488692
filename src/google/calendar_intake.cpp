#include "google/calendar_intake.hpp"

#include <fmt/format.h>

#include "calendar/calendar.hpp"
#include "util/json_nul.hpp"
#include "util/record.hpp"
#include "util/unicode.hpp"
#include "util/zoned.hpp"

namespace pelko::google {

namespace {

using namespace std::chrono;

// Why an item is refused; the first check that fails says it.
class Refusal : public std::exception {
public:
    explicit Refusal(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// Texts a NUL reached only as the escape \u0000 (raw bytes were decoded before the parse).
std::string storable(const std::string& text) { return unicode::replace_nul(text); }

void bound_text(std::string_view name, const std::string& text, std::size_t limit) {
    if (text.size() > limit)
        throw Refusal(
            fmt::format("its {} is {} bytes long, more than the {} taken", name, text.size(), limit));
}

void make_storable(std::string_view name, std::optional<std::string>& text, std::size_t limit) {
    if (!text) return;
    bound_text(name, *text, limit);
    *text = storable(*text);
}

void make_storable(std::string_view name, std::optional<json::Json>& value) {
    if (!value) return;
    if (json::depth_of(*value) > MAX_ITEM_DEPTH)
        throw Refusal(fmt::format("its {} nests more than {} levels deep", name, MAX_ITEM_DEPTH));
    *value = json::without_nul(*value);
    bound_text(name, value->dump(), MAX_TEXT_BYTES);
}

void make_storable(std::string_view name, std::optional<GTime>& time) {
    if (!time) return;
    make_storable(std::string(name) + " date", time->date, MAX_ID_BYTES);
    make_storable(std::string(name) + " dateTime", time->date_time, MAX_ID_BYTES);
    make_storable(std::string(name) + " timeZone", time->time_zone, MAX_ID_BYTES);
}

// An id a row can be keyed on and Google asked by again: a text of 1 to MAX_ID_BYTES bytes with
// neither a NUL nor a byte sequence that had to be replaced, since a changed id would name
// another event at Google.
bool keyable(const std::string& id) {
    return !id.empty() && id.size() <= MAX_ID_BYTES && id.find('\0') == std::string::npos &&
           id.find("\xEF\xBF\xBD") == std::string::npos;
}

std::optional<std::string> usable_id(const json::Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto found = item.find("id");
    if (found == item.end() || !found->is_string()) return std::nullopt;
    const std::string& id = found->get_ref<const std::string&>();
    if (!keyable(id)) return std::nullopt;
    return id;
}

void check_id(bool usable, std::string_view what) {
    if (!usable)
        throw Refusal(fmt::format("its {} is no text of 1 to {} bytes Google could be asked by again", what,
                                  MAX_ID_BYTES));
}

// Google lists attendees as objects, each with its address as text; any other shape would be
// stored and listed as given and pushed back to Google.
void check_attendees(const json::Json& attendees) {
    if (!attendees.is_array()) throw Refusal("its attendees are no list");
    for (const json::Json& attendee : attendees) {
        if (!attendee.is_object()) throw Refusal("an attendee of it is no object");
        auto email = attendee.find("email");
        if (email != attendee.end() && !email->is_string()) throw Refusal("an attendee's email is no text");
    }
}

// The checks of an event, in the order of its fields; the rule is walked last, once the start is
// known.
void check_event(GEvent& event, const std::optional<std::string>& id) {
    check_id(id.has_value(), "id");
    make_storable("status", event.status, MAX_ID_BYTES);
    make_storable("etag", event.etag, MAX_ID_BYTES);
    make_storable("summary", event.summary, MAX_TEXT_BYTES);
    // The title is shown as the event's name wherever it is listed; anyone who invites the user
    // writes it, overrides and escapes included.
    if (event.summary) event.summary = unicode::shown_text(*event.summary);
    make_storable("description", event.description, MAX_TEXT_BYTES);
    make_storable("location", event.location, MAX_TEXT_BYTES);
    make_storable("start", event.start);
    make_storable("end", event.end);
    if (event.recurrence.size() > MAX_RECURRENCE_LINES)
        throw Refusal(fmt::format("it has {} recurrence lines, more than the {} taken",
                                  event.recurrence.size(), MAX_RECURRENCE_LINES));
    for (std::string& line : event.recurrence) {
        bound_text("recurrence line", line, MAX_TEXT_BYTES);
        line = storable(line);
    }
    if (event.recurring_event_id) check_id(keyable(*event.recurring_event_id), "recurringEventId");
    make_storable("originalStartTime", event.original_start_time);
    make_storable("attendees", event.attendees);
    if (event.attendees) check_attendees(*event.attendees);
    make_storable("transparency", event.transparency, MAX_ID_BYTES);
    make_storable("reminders", event.reminders);
    make_storable("eventType", event.event_type, MAX_ID_BYTES);
    make_storable("hangoutLink", event.hangout_link, MAX_TEXT_BYTES);
    make_storable("conferenceData", event.conference_data);

    const bool cancelled = event.status && *event.status == "cancelled";
    // A cancelled series needs nothing more; a cancelled occurrence only its slot.
    if (cancelled && !event.recurring_event_id) return;
    if (cancelled) {
        if (!event.original_start_time || !event.original_start_time->resolve())
            throw Refusal("its originalStartTime gives no time");
        return;
    }
    if (!event.start || !event.start->resolve() || !event.end || !event.end->resolve())
        throw Refusal("its start or end gives no time");
    // An end not after the start is Google's own (an event of no length), which the pull leaves out.
    std::optional<Placed> placed = place(event);
    if (!placed) return;
    // A zone the database does not know would be read as UTC, silently.
    if (const std::optional<std::string>& named = event.start->time_zone;
        !placed->all_day && named && !named->empty() && !zoned::known_zone(*named))
        throw Refusal("its time zone '" + unicode::excerpt(*named) + "' is unknown");
    if (event.recurring_event_id) {
        if (!event.original_start_time || !event.original_start_time->resolve())
            throw Refusal("its originalStartTime gives no time");
        return;
    }
    std::optional<std::string> rule = pick_rrule(event.recurrence);
    if (!rule) return;
    // The rule is walked as every listing will walk it, with the lines stored beside it.
    std::vector<std::string> extra;
    bool rule_taken = false;
    for (const std::string& line : event.recurrence) {
        if (!rule_taken && line.rfind("RRULE:", 0) == 0) {
            rule_taken = true;
            continue;
        }
        extra.push_back(line);
    }
    std::optional<std::string> zone = placed->all_day ? std::nullopt : event.start->time_zone;
    try {
        calendar::build_rrule_set_for(*rule, calendar::expansion_zone(placed->all_day, zone),
                                      placed->starts_at, extra);
    } catch (const Error& e) {
        throw Refusal(e.message());
    }
}

void check_calendar(GCalendarEntry& entry, const std::optional<std::string>& id) {
    check_id(id.has_value(), "id");
    if (entry.summary) {
        // The name is the user's label here and is never sent back, so a long one is cut.
        // It is shown as a name too, so it is made fit to show as a title is.
        entry.summary = unicode::shown_text(
            storable(std::string(unicode::utf8_prefix(*entry.summary, MAX_CALENDAR_NAME_BYTES))));
    }
    make_storable("accessRole", entry.access_role, MAX_ID_BYTES);
    make_storable("defaultReminders", entry.default_reminders);
}

// A reason as a mark keeps it: storable, and no longer than a line the account list can show (a
// rule's text is quoted in it whole).
std::string reason_text(std::string_view reason) {
    constexpr std::size_t MAX_REASON_BYTES = 1000;
    std::string text = storable(std::string(unicode::utf8_prefix(reason, MAX_REASON_BYTES)));
    if (text.size() < reason.size()) text += "\u2026";
    return text;
}

template <class Record, class Check>
Taken<Record> take(const json::Json& item, Check&& check) {
    Taken<Record> out;
    out.id = usable_id(item);
    try {
        Record record = record::read<Record>(item);
        check(record, out.id);
        out.record = std::move(record);
    } catch (const Refusal& refusal) {
        out.refusal = reason_text(refusal.what());
    } catch (const Error& e) {
        // The reader's words (a wrong type, a missing id, a repeated key), made storable.
        out.refusal = reason_text(e.message());
    }
    return out;
}

// The body as text the parser takes whole (bad bytes and lone surrogates as U+FFFD), so that one
// item's bad text costs that item's text, not the page.
std::string readable(std::string_view body) { return json::readable_text(body); }

// Where the elements of a page's top-level "items" array lie in its text, found by a scan that
// builds no value: the parser refuses a text nested deeper than json::MAX_DEPTH whole, and one
// element that deep must cost only itself. Also the top-level string members of each element that
// is an object, for the id of one that does not parse.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct ItemSpans {
    Span array;
    std::vector<Span> items;
};

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The page's items, or none when the scan finds no array under a top-level "items" key (the parse
// of the whole page then says what is wrong).
std::optional<ItemSpans> find_items(std::string_view text) {
    ItemSpans out;
    std::size_t depth = 0;
    bool in_items = false;
    bool found = false;
    std::size_t string_begin = 0;
    std::string_view last_string;
    std::string_view key;
    std::size_t element = std::string_view::npos;
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (in_items && depth == 2 && element == std::string_view::npos) element = i;
            string_begin = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (i >= text.size()) return std::nullopt;
            last_string = text.substr(string_begin + 1, i - string_begin - 1);
            last_end = i + 1;
            continue;
        }
        if (white(c)) continue;
        if (c == ':' && depth == 1) {
            key = last_string;
        } else if (c == '[' || c == '{') {
            if (depth == 1 && c == '[' && key == "items" && !found) {
                in_items = true;
                out.array.begin = i;
            } else if (in_items && depth == 2 && element == std::string_view::npos) {
                element = i;
            }
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return std::nullopt;
            --depth;
            if (in_items && depth == 1) {
                if (element != std::string_view::npos) out.items.push_back({element, last_end});
                element = std::string_view::npos;
                in_items = false;
                found = true;
                out.array.end = i + 1;
            }
        } else if (c == ',' && in_items && depth == 2) {
            if (element != std::string_view::npos) out.items.push_back({element, last_end});
            element = std::string_view::npos;
            continue;
        } else if (in_items && depth == 2 && element == std::string_view::npos) {
            element = i;
        }
        last_end = i + 1;
    }
    if (!found) return std::nullopt;
    return out;
}

// The top-level "id" of an element's text, when it is a plain string, for an element that does not
// parse.
std::optional<std::string> shallow_id(std::string_view item) {
    std::size_t depth = 0;
    std::string_view last_string;
    bool after_id_key = false;
    for (std::size_t i = 0; i < item.size(); ++i) {
        const char c = item[i];
        if (c == '"') {
            std::size_t begin = i;
            bool escaped = false;
            for (++i; i < item.size() && item[i] != '"'; ++i) {
                if (item[i] != '\\') continue;
                escaped = true;
                ++i;
            }
            if (i >= item.size()) return std::nullopt;
            std::string_view text = item.substr(begin + 1, i - begin - 1);
            if (after_id_key) {
                if (escaped || !keyable(std::string(text))) return std::nullopt;
                return std::string(text);
            }
            last_string = text;
            continue;
        }
        if (white(c)) continue;
        if (after_id_key) return std::nullopt;
        if (c == ':' && depth == 1 && last_string == "id") after_id_key = true;
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return std::nullopt;
}

template <class Record, class Check>
Taken<Record> take_text(std::string_view item, Check&& check) {
    try {
        json::ParsedText parsed(item);
        json::RepeatedKeysScope scope(parsed);
        return take<Record>(parsed.value(), check);
    } catch (const Error& e) {
        Taken<Record> out;
        out.id = shallow_id(item);
        out.refusal = reason_text(e.message());
        return out;
    }
}

template <class Record, class Check>
TakenPage<Record> read_page(std::string_view body, std::string_view name, Check&& check) {
    std::string text = readable(body);
    // Each element is parsed on its own, and the page around them with an empty list in their
    // place.
    std::optional<ItemSpans> spans = find_items(text);
    std::vector<std::string> items;
    if (spans) {
        for (const Span& span : spans->items) items.emplace_back(text, span.begin, span.end - span.begin);
        text.replace(spans->array.begin, spans->array.end - spans->array.begin, "[]");
    }
    json::ParsedText parsed(text);
    json::RepeatedKeysScope scope(parsed);
    const json::Json& page = parsed.value();
    if (!page.is_object())
        throw json::ReadError(
            fmt::format("invalid type: {}, expected struct {}", json::unexpected(page), name));
    json::refuse_repeated(page, {"items", "nextPageToken", "nextSyncToken"});
    json::RecordReader reader(page, name, {"items", "nextPageToken", "nextSyncToken"});
    TakenPage<Record> out;
    out.next_page_token = reader.optional<std::string>("nextPageToken");
    out.next_sync_token = reader.optional<std::string>("nextSyncToken");
    // A token the database cannot keep, or Google could not have meant, is no token: the next pull
    // lists in full instead of failing to store it on every cycle.
    if (out.next_sync_token && !keyable(*out.next_sync_token)) out.next_sync_token.reset();
    if (const json::Json* listed = reader.find("items")) {
        if (!listed->is_array())
            throw json::ReadError(
                fmt::format("items: invalid type: {}, expected a sequence", json::unexpected(*listed)));
        for (const json::Json& item : *listed) out.items.push_back(take<Record>(item, check));
    }
    for (const std::string& item : items) out.items.push_back(take_text<Record>(item, check));
    return out;
}

}  // namespace

std::optional<Placed> place(const GEvent& item) {
    if (!item.start || !item.end) return std::nullopt;
    auto start = item.start->resolve();
    auto end = item.end->resolve();
    if (!start || !end) return std::nullopt;
    Placed out{start->first, end->first, start->second};
    if (out.all_day) out.ends_at -= seconds(1);
    if (out.ends_at <= out.starts_at) return std::nullopt;
    return out;
}

TakenEvent take_event(const json::Json& item) { return take<GEvent>(item, check_event); }

TakenCalendar take_calendar(const json::Json& item) { return take<GCalendarEntry>(item, check_calendar); }

TakenPage<GEvent> read_events_page(std::string_view body) {
    return read_page<GEvent>(body, GEventsPage::NAME, check_event);
}

TakenPage<GCalendarEntry> read_calendar_list_page(std::string_view body) {
    return read_page<GCalendarEntry>(body, GCalendarList::NAME, check_calendar);
}

TakenEvent read_event(std::string_view body) { return take_text<GEvent>(readable(body), check_event); }

}  // namespace pelko::google
