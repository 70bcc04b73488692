// The account and organisation sync of Google Calendar and the loop that runs it.

#include <fmt/format.h>

#include <mutex>

#include "calendar/calendar.hpp"
#include "core/record_row.hpp"
#include "core/runtime.hpp"
#include "google/calendar_intake.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/keyed_lock.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

namespace pelko::google {
namespace {

constexpr const char* PALETTE[] = {"blue", "green", "red", "yellow", "purple", "orange", "gray"};

http_client::Response get(const std::string& url, const std::string& token) {
    http_client::Request request;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    request.timeout = exchange_timeout();
    return http_client::client().send(request);
}

// Taken before anything else a sync holds.
constexpr int ACCOUNT_SYNC_LOCK_RANK = 1;

// The one lock of each account's sync in this process. Two runs of one account (the loop, a
// command, a connect) would both push its dirty rows and post a new event twice.
KeyedLocks<std::string>::Handle account_sync_lock(const std::string& email) {
    static auto* locks = new KeyedLocks<std::string>("calendar sync lock", ACCOUNT_SYNC_LOCK_RANK);
    return locks->get(email);
}

struct DomainRow {
    std::optional<std::string> workspace_domain;
    static constexpr auto FIELDS = std::tuple{
        record::column("workspace_domain", &DomainRow::workspace_domain),
    };
};

}  // namespace

std::string calendar_color(const std::string& google_calendar_id, bool primary) {
    if (primary) return PALETTE[0];
    std::uint32_t hash = 0;
    for (unsigned char byte : google_calendar_id) hash = hash * 31u + byte;
    return PALETTE[hash % 7];
}

void backfill_workspace_domain(const db::Pool& pool, const std::string& email, const std::string& token) {
    db::Result found = pool.acquire()->exec(
        "select workspace_domain from google_accounts where email = $1 limit 1", {db::param(email)});
    if (found.rows() == 0 || found.get(0, "workspace_domain")) return;
    http_client::Response answer = get(endpoint(USERINFO_ORIGIN, "/v1/userinfo"), token);
    if (answer.body_error) throw *answer.body_error;
    // Any object will do, whatever the status: one without `hd` is a personal account.
    json::Json reply = json::parse_strict(answer.body);
    if (!reply.is_object()) throw Error("userinfo: expected a JSON object", Error::Origin::Json);
    std::string domain;
    if (auto hd = reply.find("hd"); hd != reply.end() && !hd->is_null()) {
        if (!hd->is_string()) throw Error("userinfo: hd: expected a string", Error::Origin::Json);
        domain = hd->get<std::string>();
    }
    pool.acquire()->exec("update google_accounts set workspace_domain = $2 where email = $1",
                         {db::param(email), db::param(domain)});
}

void push_dirty_events(const db::Pool& pool, const std::string& email, const std::string& token) {
    // Series and single events come before every override, so an override's series is known
    // at Google when it can be.
    db::Result result = pool.acquire()->exec(
        fmt::format(
            R"(select e.id, c.google_calendar_id, e.title, e.description, e.location, e.starts_at, e.ends_at,
       e.is_all_day, e.timezone, e.rrule, e.recurrence_extra, e.status, e.google_id, e.google_etag, e.attendees,
       e.transparency, e.reminders, e.event_type, s.google_id as parent_google_id, e.original_starts_at,
       e.deleted_at is not null as deleted
from events e
join calendars c on c.id = e.calendar_id
left join events s on s.id = e.recurring_event_id
where e.dirty and c.google_account_email = $1 and c.google_calendar_id is not null
  and not {}
order by e.recurring_event_id nulls first)",
            calendar::READ_ONLY_SQL),
        {db::param(email)});
    for (const DirtyEvent& event : db::map_rows(result, DirtyEvent::from_row)) {
        PushOutcome outcome = push_one(event, token);
        if (outcome.kind == PushOutcome::Kind::Refused) {
            // One event Google will not take must not hold back the account's other pushes and
            // pulls; it stays dirty with the reason, so an edit that mends it goes out.
            log::to_stderr(
                fmt::format("[calendar-sync] push of event {} refused: {}", event.id, outcome.error));
            pool.acquire()->exec("update events set sync_error = $2 where id = $1",
                                 {db::param(event.id), db::param(outcome.error)});
            continue;
        }
        if (outcome.kind == PushOutcome::Kind::Pushed) {
            pool.acquire()->exec(
                "update events set dirty = false, sync_error = null, google_id = $2, google_etag = $3, "
                "updated_at = now() where id = $1",
                {db::param(event.id), outcome.google_id, outcome.etag});
            continue;
        }
        if (outcome.kind == PushOutcome::Kind::Conflict)
            log::to_stderr(fmt::format(
                "[calendar-sync] push conflict on event {} \xE2\x80\x94 remote wins, local edit lost",
                event.id));
        pool.acquire()->exec(
            "update events set dirty = false, sync_error = null, updated_at = now() where id = $1",
            {db::param(event.id)});
    }
}

std::vector<GCalendarEntry> fetch_calendar_list(const std::string& token, std::vector<IntakeMark>& marks) {
    std::vector<GCalendarEntry> entries;
    std::optional<std::string> page_token;
    while (true) {
        std::string url = endpoint(API_ORIGIN, "/calendar/v3/users/me/calendarList") + "?showDeleted=true";
        if (page_token) url += "&pageToken=" + percent::form_encode(*page_token);
        http_client::Response response = get(url, token);
        if (response.status < 200 || response.status > 299) {
            std::string body = response.body_error ? std::string() : response.body;
            throw Error(fmt::format("calendarList.list failed ({}): {}",
                                    http_client::status_text(response.status), excerpt(body)),
                        Error::Origin::Http);
        }
        if (response.body_error) throw *response.body_error;
        TakenPage<GCalendarEntry> page = read_calendar_list_page(response.body);
        for (TakenCalendar& entry : page.items) {
            if (entry.record) {
                entries.push_back(std::move(*entry.record));
                continue;
            }
            log::to_stderr(fmt::format("[calendar-sync] calendar {} not taken: {}",
                                       entry.id.value_or("(without a usable id)"), entry.refusal));
            marks.push_back({entry.id.value_or(""), std::nullopt, entry.refusal});
        }
        if (!page.next_page_token) return entries;
        page_token = std::move(page.next_page_token);
    }
}

std::vector<IntakeMark> sync_calendar_list(const db::Pool& pool, const std::string& email,
                                           const std::string& token) {
    std::vector<IntakeMark> marks;
    for (const GCalendarEntry& entry : fetch_calendar_list(token, marks)) {
        if (entry.deleted) {
            pool.acquire()->exec(
                "delete from calendars where google_account_email = $1 and google_calendar_id = $2",
                {db::param(email), db::param(entry.id)});
            continue;
        }
        db::Param reminders = std::nullopt;
        if (entry.default_reminders) reminders = db::param(entry.default_reminders->dump());
        pool.acquire()->exec(
            R"(insert into calendars (organization_id, name, color, kind, google_account_email, google_calendar_id,
                       google_access_role, is_default, google_default_reminders)
select a.organization_id, $3, $4, 'google', a.email, $2, $5,
       $6::boolean and not exists (select 1 from calendars d where d.organization_id = a.organization_id and d.is_default),
       $7::jsonb
from google_accounts a where a.email = $1
on conflict (google_account_email, google_calendar_id) where google_calendar_id is not null do update set
  name = excluded.name, google_access_role = excluded.google_access_role,
  google_default_reminders = excluded.google_default_reminders, updated_at = now())",
            {db::param(email), db::param(entry.id), db::param(entry.summary.value_or(entry.id)),
             db::param(calendar_color(entry.id, entry.primary)),
             db::param(entry.access_role.value_or("reader")), db::param(entry.primary), reminders});
    }
    return marks;
}

std::vector<IntakeMark> sync_account(const db::Pool& pool, const std::string& email) {
    KeyedLocks<std::string>::Handle lock = account_sync_lock(email);
    std::lock_guard guard(*lock);
    const std::string token = access_token(email);
    backfill_workspace_domain(pool, email, token);
    push_dirty_events(pool, email, token);
    std::vector<IntakeMark> marks = sync_calendar_list(pool, email, token);
    db::Result result = pool.acquire()->exec(
        "select id, google_calendar_id, google_sync_token from calendars "
        "where google_account_email = $1 and google_calendar_id is not null",
        {db::param(email)});
    for (const GoogleCalendarRow& calendar : record::read_rows<GoogleCalendarRow>(result)) {
        std::vector<IntakeMark> pulled = pull_calendar_events(pool, token, calendar);
        marks.insert(marks.end(), pulled.begin(), pulled.end());
    }
    return marks;
}

std::optional<std::string> marks_summary(const std::vector<IntakeMark>& marks) {
    if (marks.empty()) return std::nullopt;
    const IntakeMark& first = marks.front();
    std::string item = first.id
                           ? fmt::format("event {} of calendar {}", *first.id, first.calendar)
                           : (first.calendar.empty() ? std::string("an item")
                                                     : fmt::format("an item of calendar {}", first.calendar));
    return fmt::format("{} {} from Google not taken; {}: {}", marks.size(),
                       marks.size() == 1 ? "item" : "items", item, first.reason);
}

void sync_org(const db::Pool& pool, const std::string& organization_id) {
    for (const GoogleAccountDto& account : list_accounts(pool, organization_id)) {
        std::optional<std::string> not_taken;
        try {
            not_taken = marks_summary(sync_account(pool, account.email));
        } catch (const std::exception& e) {
            const std::string message = e.what();
            log::to_stderr(fmt::format("[calendar-sync] {} failed: {}", account.email, message));
            pool.acquire()->exec("update google_accounts set sync_error = $2 where email = $1",
                                 {db::param(account.email), db::param(message)});
            continue;
        }
        // A sync that went through clears the error, unless some of Google's items were not taken:
        // they are named there, as the account list shows it.
        pool.acquire()->exec(
            "update google_accounts set last_sync_at = now(), sync_error = $2 where email = $1",
            {db::param(account.email), not_taken});
    }
}

void sync_loop(App& app, const db::Pool& pool, const SyncLoopTiming& timing,
               const std::function<bool()>& keep_going) {
    while (!keep_going || keep_going()) {
        clock::sleep_for(*clock::current(), timing.period);
        std::vector<std::string> organizations;
        try {
            organizations = db::first_column_texts(
                pool.acquire()->exec("select distinct organization_id from google_accounts"));
        } catch (const std::exception&) {
            // The next cycle asks again; nothing was synced, so nothing is announced.
            continue;
        }
        for (const std::string& organization : organizations) {
            try {
                sync_org(pool, organization);
            } catch (const std::exception&) {
                // Each account's failure is on its row already; the next organisation goes on.
            }
        }
        calendar::emit_calendar_changed(app);
    }
}

void start_sync_loop(App& app, db::Pool pool, SyncLoopTiming timing) {
    runtime::spawn([&app, pool = std::move(pool), timing] { sync_loop(app, pool, timing); });
}

}  // namespace pelko::google
