// The pull of one Google-backed calendar: its events listed from Google and written into the
// events table, series before their overrides.

#include <fmt/format.h>

#include <map>
#include <set>

#include "google/calendar_intake.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

namespace pelko::google {
namespace {

using namespace std::chrono;

// Marked events asked for again in one pull.
constexpr std::size_t RETRIES_PER_PULL = 50;

// One page of a calendar's listing; its failure costs that calendar's pull (the caller marks it).
constexpr http_client::RequestKind EVENTS_LIST{"google calendar events.list", "calendar"};
// One event asked for again after it could not be taken; its failure keeps the event's mark.
constexpr http_client::RequestKind EVENTS_GET{"google calendar events.get", "event"};

constexpr const char* NOT_LISTED = "its events could not be listed";

// The recurrence lines other than the one pick_rrule takes, in their order.
json::Json recurrence_extra(const std::vector<std::string>& recurrence) {
    json::Json out = json::Json::array();
    bool rule_taken = false;
    for (const std::string& line : recurrence) {
        if (!rule_taken && line.size() >= 6 && line.compare(0, 6, "RRULE:") == 0) {
            rule_taken = true;
            continue;
        }
        out.push_back(line);
    }
    return out;
}

const json::Json& no_attendees() {
    static const json::Json value = json::Json::array();
    return value;
}

const json::Json& default_reminders() {
    static const json::Json value = {{"useDefault", true}};
    return value;
}

// One page of the listing, each item through the intake.
TakenPage<GEvent> list_page(AccountToken& token, const GoogleCalendarRow& calendar,
                            const std::optional<std::string>& sync_token,
                            const std::optional<std::string>& page_token, bool& gone) {
    std::string url = events_address(calendar.google_calendar_id) + "?maxResults=250&showDeleted=true";
    if (sync_token) url += "&syncToken=" + percent::form_encode(*sync_token);
    if (page_token) url += "&pageToken=" + percent::form_encode(*page_token);
    http_client::Response response = token.with_renewal([&](const std::string& bearer) {
        http_client::Request request;
        request.url = url;
        request.headers.push_back({"Authorization", "Bearer " + bearer, true});
        request.timeout = exchange_timeout();
        return http_client::expect_taken(http_client::exchange(EVENTS_LIST, request, {{410}}), NOT_LISTED);
    });
    gone = response.status == 410;
    if (gone) return {};
    try {
        return read_events_page(response.body);
    } catch (const std::exception&) {
        // The reader's words (a line and column of a body nobody sees) say nothing to the user.
        throw http_client::RequestFailed(http_client::Verdict::Refused,
                                         fmt::format("{}: the answer was not a page of events", NOT_LISTED),
                                         std::nullopt);
    }
}

// What became of asking Google again for one event the pull could not take before.
struct Retried {
    std::string id;
    // Google no longer has it.
    bool gone = false;
    // Neither gone nor read: the mark stays as it is, for the next cycle.
    bool unanswered = false;
    TakenEvent taken;
};

Retried ask_again(AccountToken& token, const GoogleCalendarRow& calendar, const std::string& id) {
    Retried out;
    out.id = id;
    const auto ask = [&](const std::string& bearer) {
        http_client::Request request;
        request.url = events_address(calendar.google_calendar_id) + "/" + percent::form_encode(id);
        request.headers.push_back({"Authorization", "Bearer " + bearer, true});
        request.timeout = exchange_timeout();
        return http_client::exchange(EVENTS_GET, request, {{404, 410}});
    };
    http_client::Outcome outcome = ask(token.value());
    // The token died in the middle of the pull: the event is asked again with a new one.
    if (outcome.verdict == http_client::Verdict::Reauthorise && token.renew()) outcome = ask(token.value());
    if (!outcome.taken()) {
        out.unanswered = true;
        return out;
    }
    if (outcome.response.status == 404 || outcome.response.status == 410) {
        out.gone = true;
        return out;
    }
    out.taken = read_event(outcome.response.body);
    // An answer about another event than the one asked for is not this event's answer.
    if (out.taken.id != id) out.unanswered = true;
    return out;
}

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

std::string json_text(const std::optional<json::Json>& value, const json::Json& fallback) {
    return value ? value->dump() : fallback.dump();
}

Cell optional_json_text(const std::optional<json::Json>& value) {
    if (!value) return std::nullopt;
    return value->dump();
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// The last item of each id, in list order: applying them one by one would leave the last one's
// version, and one statement may write each row only once.
std::vector<const GEvent*> last_of_each(const std::vector<const GEvent*>& items) {
    std::map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < items.size(); ++i) last[items[i]->id] = i;
    std::vector<const GEvent*> out;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (last[items[i]->id] == i) out.push_back(items[i]);
    return out;
}

// The statement's parameters: the calendar id, then each column of the rows as one text array.
std::vector<db::Param> batch_params(const std::string& calendar_id, const std::vector<Row>& rows,
                                    std::size_t columns) {
    std::vector<db::Param> params{db::param(calendar_id)};
    for (std::size_t column = 0; column < columns; ++column) {
        std::vector<std::optional<std::string>> values;
        values.reserve(rows.size());
        for (const Row& row : rows) values.push_back(row[column]);
        params.push_back(db::text_array_param(values));
    }
    return params;
}

// A series or single event as the columns of the master statement; none when it cannot be placed.
std::optional<Row> master_row(const GEvent& item) {
    auto placed = place(item);
    if (!placed) return std::nullopt;
    // A whole day is a UTC day both ways, so an all-day row carries no zone.
    Cell timezone = placed->all_day ? std::nullopt : item.start->time_zone;
    json::Json extra = recurrence_extra(item.recurrence);
    return Row{item.id,
               item.summary.value_or(""),
               item.description.value_or(""),
               item.location.value_or(""),
               zoned::format_utc(placed->starts_at),
               zoned::format_utc(placed->ends_at),
               bool_text(placed->all_day),
               timezone,
               pick_rrule(item.recurrence),
               extra.dump(),
               item.etag,
               json_text(item.attendees, no_attendees()),
               item.transparency.value_or("opaque"),
               json_text(item.reminders, default_reminders()),
               item.event_type.value_or("default"),
               optional_json_text(resolve_conference_data(item))};
}

// An override as the columns of the exception statement; none when it cannot be placed.
std::optional<Row> exception_row(const GEvent& item) {
    if (!item.recurring_event_id || !item.original_start_time) return std::nullopt;
    auto original = item.original_start_time->resolve();
    if (!original) return std::nullopt;
    const bool cancelled = item.status && *item.status == "cancelled";
    Placed placed{original->first, original->first + minutes(1), false};
    if (!cancelled) {
        auto own = place(item);
        if (!own) return std::nullopt;
        placed = *own;
    }
    return Row{item.id,
               *item.recurring_event_id,
               item.summary.value_or(""),
               item.description.value_or(""),
               item.location.value_or(""),
               zoned::format_utc(placed.starts_at),
               zoned::format_utc(placed.ends_at),
               bool_text(placed.all_day),
               cancelled ? "cancelled" : "confirmed",
               zoned::format_utc(original->first),
               item.etag,
               json_text(item.attendees, no_attendees()),
               item.transparency.value_or("opaque"),
               json_text(item.reminders, default_reminders()),
               item.event_type.value_or("default"),
               optional_json_text(resolve_conference_data(item))};
}

constexpr std::size_t MASTER_COLUMNS = 16;
constexpr std::size_t EXCEPTION_COLUMNS = 16;

// Series and single events in two statements, whatever their number: the cancelled ones
// soft-deleted, the others upserted by their Google id.
void write_masters(db::Connection& conn, const std::string& calendar_id,
                   const std::vector<const GEvent*>& items) {
    std::vector<std::string> cancelled;
    std::vector<Row> rows;
    for (const GEvent* item : last_of_each(items)) {
        if (item->status && *item->status == "cancelled") {
            cancelled.push_back(item->id);
        } else if (auto row = master_row(*item)) {
            rows.push_back(std::move(*row));
        }
    }
    if (!cancelled.empty())
        conn.exec(
            "update events set deleted_at = now(), dirty = false, sync_error = null, updated_at = now() "
            "where calendar_id = $1 and google_id = any($2::text[])",
            {db::param(calendar_id), db::text_array_param(cancelled)});
    if (rows.empty()) return;
    // The dirty flags are read in the statement's snapshot, before its own upsert.
    db::Result overwritten = conn.exec(
        R"(with input as (
  select * from unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[],
                       $9::text[], $10::text[], $11::text[], $12::text[], $13::text[], $14::text[], $15::text[],
                       $16::text[], $17::text[]) with ordinality
    as t(google_id, title, description, location, starts_at, ends_at, is_all_day, timezone, rrule,
         recurrence_extra, google_etag, attendees, transparency, reminders, event_type, conference_data, n)
), before as (
  select i.google_id, i.n from input i join events e on e.calendar_id = $1 and e.google_id = i.google_id
  where e.dirty
), written as (
  insert into events (calendar_id, title, description, location, starts_at, ends_at, is_all_day, timezone,
                      rrule, recurrence_extra, google_id, google_etag, attendees, transparency, reminders,
                      event_type, conference_data)
  select $1::uuid, title, description, location, starts_at::timestamptz, ends_at::timestamptz, is_all_day::boolean,
         timezone, rrule, array(select jsonb_array_elements_text(recurrence_extra::jsonb)), google_id,
         google_etag, attendees::jsonb, transparency, reminders::jsonb, event_type, conference_data::jsonb
  from input order by n
  on conflict (calendar_id, google_id) where google_id is not null do update set
    title = excluded.title, description = excluded.description, location = excluded.location,
    starts_at = excluded.starts_at, ends_at = excluded.ends_at, is_all_day = excluded.is_all_day,
    timezone = excluded.timezone, rrule = excluded.rrule, recurrence_extra = excluded.recurrence_extra,
    google_etag = excluded.google_etag, attendees = excluded.attendees, transparency = excluded.transparency,
    reminders = excluded.reminders, event_type = excluded.event_type,
    conference_data = excluded.conference_data, status = 'confirmed', deleted_at = null, dirty = false,
    sync_error = null, updated_at = now()
  returning 1
)
select google_id from before order by n)",
        batch_params(calendar_id, rows, MASTER_COLUMNS));
    for (const std::string& google_id : db::first_column_texts(overwritten))
        log::to_stderr(fmt::format(
            "[calendar-sync] conflict on google event {}: remote version kept (local edit lost)", google_id));
}

// Overrides in one statement; one whose series has no live row is left out.
void write_exceptions(db::Connection& conn, const std::string& calendar_id,
                      const std::vector<const GEvent*>& items) {
    std::vector<Row> rows;
    for (const GEvent* item : last_of_each(items))
        if (auto row = exception_row(*item)) rows.push_back(std::move(*row));
    if (rows.empty()) return;
    conn.exec(
        R"(insert into events (calendar_id, title, description, location, starts_at, ends_at, is_all_day, status,
                    recurring_event_id, original_starts_at, google_id, google_etag, attendees, transparency,
                    reminders, event_type, conference_data)
select $1::uuid, i.title, i.description, i.location, i.starts_at::timestamptz, i.ends_at::timestamptz,
       i.is_all_day::boolean, i.status, s.id, i.original_starts_at::timestamptz, i.google_id, i.google_etag,
       i.attendees::jsonb, i.transparency, i.reminders::jsonb, i.event_type, i.conference_data::jsonb
from unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[], $9::text[],
            $10::text[], $11::text[], $12::text[], $13::text[], $14::text[], $15::text[], $16::text[],
            $17::text[]) with ordinality
  as i(google_id, series_google_id, title, description, location, starts_at, ends_at, is_all_day, status,
       original_starts_at, google_etag, attendees, transparency, reminders, event_type, conference_data, n)
join lateral (
  select id from events s where s.calendar_id = $1 and s.google_id = i.series_google_id and s.deleted_at is null
  limit 1
) s on true
order by i.n
on conflict (calendar_id, google_id) where google_id is not null do update set
  title = excluded.title, description = excluded.description, location = excluded.location,
  starts_at = excluded.starts_at, ends_at = excluded.ends_at, is_all_day = excluded.is_all_day,
  status = excluded.status, recurring_event_id = excluded.recurring_event_id,
  original_starts_at = excluded.original_starts_at, google_etag = excluded.google_etag,
  attendees = excluded.attendees, transparency = excluded.transparency, reminders = excluded.reminders,
  event_type = excluded.event_type, conference_data = excluded.conference_data, deleted_at = null,
  dirty = false, sync_error = null, updated_at = now())",
        batch_params(calendar_id, rows, EXCEPTION_COLUMNS));
}

}  // namespace

void apply_master(db::Connection& conn, const std::string& calendar_id, const GEvent& item) {
    write_masters(conn, calendar_id, {&item});
}

void apply_exception(db::Connection& conn, const std::string& calendar_id, const GEvent& item) {
    write_exceptions(conn, calendar_id, {&item});
}

void apply_events(db::Connection& conn, const std::string& calendar_id, const std::vector<GEvent>& items) {
    std::vector<const GEvent*> masters;
    std::vector<const GEvent*> exceptions;
    for (const GEvent& item : items) (item.recurring_event_id ? exceptions : masters).push_back(&item);
    write_masters(conn, calendar_id, masters);
    write_exceptions(conn, calendar_id, exceptions);
}

void apply_master(const db::Pool& pool, const std::string& calendar_id, const GEvent& item) {
    apply_master(*pool.acquire(), calendar_id, item);
}

void apply_exception(const db::Pool& pool, const std::string& calendar_id, const GEvent& item) {
    apply_exception(*pool.acquire(), calendar_id, item);
}

void apply_events(const db::Pool& pool, const std::string& calendar_id, const std::vector<GEvent>& items) {
    apply_events(*pool.acquire(), calendar_id, items);
}

std::vector<IntakeMark> pull_calendar_events(const db::Pool& pool, AccountToken& token,
                                             const GoogleCalendarRow& calendar) {
    std::optional<std::string> sync_token = calendar.google_sync_token;
    std::optional<std::string> page_token;
    std::vector<TakenEvent> listed;
    std::optional<std::string> next_sync_token;
    bool resynced = false;
    while (true) {
        bool gone = false;
        TakenPage<GEvent> page = list_page(token, calendar, sync_token, page_token, gone);
        if (gone) {
            // A full listing answered 410 would start itself again without end.
            if (!sync_token)
                throw http_client::RequestFailed(
                    http_client::Verdict::RetryLater,
                    fmt::format("{}: {}", NOT_LISTED, http_client::status_text(410)), std::nullopt);
            sync_token.reset();
            page_token.reset();
            listed.clear();
            resynced = true;
            continue;
        }
        for (TakenEvent& item : page.items) listed.push_back(std::move(item));
        if (page.next_page_token) {
            page_token = std::move(page.next_page_token);
            continue;
        }
        next_sync_token = std::move(page.next_sync_token);
        break;
    }
    std::set<std::string> named;
    for (const TakenEvent& item : listed)
        if (item.id) named.insert(*item.id);

    // The items marked by earlier pulls and not listed now are asked for again, a bounded number a
    // pull, so that one Google mended since is taken without waiting for its next change.
    std::vector<Retried> retried;
    db::Result marked = pool.acquire()->exec(
        "select google_id from events where calendar_id = $1 and google_id is not null and not dirty "
        "and sync_error is not null order by updated_at limit $2",
        {db::param(calendar.id), db::param(static_cast<int>(RETRIES_PER_PULL))});
    for (const std::string& id : db::first_column_texts(marked))
        if (!named.count(id)) retried.push_back(ask_again(token, calendar, id));

    // The last version of each id decides, taken or not.
    std::vector<const TakenEvent*> in_order;
    for (const TakenEvent& item : listed) in_order.push_back(&item);
    for (const Retried& again : retried)
        if (!again.gone && !again.unanswered) in_order.push_back(&again.taken);
    std::map<std::string_view, const TakenEvent*> last;
    for (const TakenEvent* item : in_order)
        if (item->id) last[*item->id] = item;
    std::vector<GEvent> items;
    std::vector<std::string> taken_ids;
    std::vector<IntakeMark> marks;
    std::vector<std::optional<std::string>> mark_ids;
    std::vector<std::optional<std::string>> mark_reasons;
    // An item without an id a row could hold cannot be asked for again by itself, so the listing
    // that holds it is made again from the same point until the item reads.
    bool unkeyed = false;
    for (const TakenEvent* item : in_order) {
        if (item->id && last[*item->id] != item) continue;
        if (item->record) {
            items.push_back(*item->record);
            taken_ids.push_back(*item->id);
            continue;
        }
        marks.push_back({calendar.google_calendar_id, item->id, item->refusal});
        log::to_stderr(fmt::format("[calendar-sync] event {} of calendar {} not taken: {}",
                                   item->id.value_or("(without a usable id)"), calendar.google_calendar_id,
                                   item->refusal));
        if (!item->id) {
            unkeyed = true;
            continue;
        }
        mark_ids.push_back(*item->id);
        mark_reasons.push_back(item->refusal);
    }
    std::vector<std::string> gone_ids;
    for (const Retried& again : retried)
        if (again.gone) gone_ids.push_back(again.id);

    // One transaction for the listing's writes: a pull that fails part way leaves the calendar as
    // it was (its token unchanged, so the next pull lists the same changes), and the writes of
    // thousands of rows wait for one commit instead of one each.
    db::Lease connection = pool.acquire();
    // A new local event whose insert went through at Google but whose answer was lost comes back
    // under the id it was sent with: it is that row, not another.
    std::vector<std::string> inserted;
    for (const GEvent& item : items)
        if (item.id.size() == 32 && !item.recurring_event_id) inserted.push_back(item.id);
    db::transaction(*connection, [&](db::Connection& tx) {
        if (!inserted.empty())
            tx.exec(
                "update events set google_id = replace(id::text, '-', '') where calendar_id = $1 and "
                "google_id is "
                "null and recurring_event_id is null and replace(id::text, '-', '') = any($2::text[])",
                {db::param(calendar.id), db::text_array_param(inserted)});
        apply_events(tx, calendar.id, items);
        // A taken item no row took (an occurrence whose series is not here) leaves no mark behind;
        // nor does one Google no longer has.
        taken_ids.insert(taken_ids.end(), gone_ids.begin(), gone_ids.end());
        if (!taken_ids.empty()) {
            tx.exec(
                "delete from events where calendar_id = $1 and google_id = any($2::text[]) and not dirty "
                "and sync_error is not null and deleted_at is not null",
                {db::param(calendar.id), db::text_array_param(taken_ids)});
            tx.exec(
                "update events set sync_error = null where calendar_id = $1 and google_id = any($2::text[]) "
                "and not dirty and sync_error is not null",
                {db::param(calendar.id), db::text_array_param(taken_ids)});
        }
        // An item that cannot be taken keeps its reason on its row: a row pulled before keeps its
        // last good version, and one never taken gets a hidden row that holds the mark, so that
        // the next pulls ask Google for it again.
        if (!mark_ids.empty())
            tx.exec(
                R"(insert into events (calendar_id, starts_at, ends_at, google_id, deleted_at, sync_error)
select $1::uuid, now(), now() + interval '1 minute', google_id, now(), reason
from unnest($2::text[], $3::text[]) as t(google_id, reason)
on conflict (calendar_id, google_id) where google_id is not null do update set
  sync_error = excluded.sync_error, updated_at = now())",
                {db::param(calendar.id), db::text_array_param(mark_ids), db::text_array_param(mark_reasons)});
        if (resynced) {
            // Rows the full listing did not name are gone at Google; a local edit still waiting for
            // its push stays, and the named rows kept their ids, colours and fired reminders.
            std::vector<std::string> kept(named.begin(), named.end());
            for (const Retried& again : retried)
                if (!again.gone) kept.push_back(again.id);
            tx.exec(
                "delete from events where calendar_id = $1 and google_id is not null and not dirty "
                "and not (google_id = any($2::text[]))",
                {db::param(calendar.id), db::text_array_param(kept)});
        }
        if (unkeyed) next_sync_token = resynced ? std::nullopt : calendar.google_sync_token;
        tx.exec("update calendars set google_sync_token = $2, updated_at = now() where id = $1",
                {db::param(calendar.id), next_sync_token});
    });
    return marks;
}

}  // namespace pelko::google
