// The account and organisation sync of Google Calendar and the loop that runs it.

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "calendar/calendar.hpp"
#include "core/record_row.hpp"
#include "core/runtime.hpp"
#include "core/unit_marks.hpp"
#include "google/calendar_intake.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/clock.hpp"
#include "util/keyed_lock.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::google {
namespace {

constexpr const char* PALETTE[] = {"blue", "green", "red", "yellow", "purple", "orange", "gray"};

// The Workspace domain of the account, looked up once; a failure leaves it to the next sync.
constexpr http_client::RequestKind DOMAIN_USERINFO{"google userinfo of the workspace domain", "account"};
// One page of the account's calendar list; a failure costs the list's changes this cycle, the
// calendars already known are pulled all the same.
constexpr http_client::RequestKind CALENDAR_LIST{"google calendar calendarList.list", "calendar list"};

// The units of the account kept apart from its calendars.
constexpr const char* LIST_UNIT = "calendar list";
constexpr const char* DOMAIN_UNIT = "workspace domain";

// How often one account's sync asks for a new token after a 401: a token that expired in the
// middle of a sync is renewed, one Google keeps refusing costs the units it was refused for.
constexpr int MOST_RENEWALS = 3;

http_client::Outcome get(const http_client::RequestKind& kind, const std::string& url,
                         const std::string& token) {
    http_client::Request request;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    request.timeout = exchange_timeout();
    return http_client::exchange(kind, request);
}

std::string failure_words(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

// The account's token could not be renewed: nothing more of the account can be asked for.
class AccountStopped : public Error {
public:
    using Error::Error;
};

// The units of the service and account that are marked and whose pause is not over.
std::set<std::string> paused_units(const db::Pool& pool, const std::string& service,
                                   const std::string& email) {
    std::set<std::string> paused;
    for (const units::Mark& mark : units::marks(pool, service, email)) paused.insert(mark.unit);
    for (const std::string& due : units::due(pool, service, email, paused.size() + 1)) paused.erase(due);
    return paused;
}

// Takes one unit of the account's sync: its mark cleared when taken; marked with `label` and the
// failure's words (asked again after its pause, honouring Retry-After) when not, and false. Only
// a token that cannot be renewed, or a mark that cannot be written, ends the account's sync.
bool take_unit(const db::Pool& pool, const units::UnitKey& key, const std::string& label,
               const std::function<void()>& work) {
    try {
        work();
    } catch (const AccountStopped&) {
        throw;
    } catch (const std::exception& e) {
        const std::string reason = label + failure_words(e);
        log::to_stderr(fmt::format("[calendar-sync] {} not taken: {}", key.owner, reason));
        units::mark(pool, key, http_client::verdict_of(e), reason, http_client::retry_after_of(e));
        return false;
    }
    units::clear(pool, key);
    return true;
}

// Drops the push marks that no longer hold: of an event no longer dirty (pushed, or overwritten
// by Google's version, which a write whose answer was lost brings back), and of one edited since
// its mark, since the edit may be the mend and goes out at once.
void forget_settled_pushes(const db::Pool& pool, const std::string& email) {
    pool.acquire()->exec(
        R"(delete from unit_marks m where m.service = $2 and m.owner = $1
and not exists (select 1 from events e where e.id::text = m.unit and e.dirty and e.updated_at <= m.marked_at))",
        {db::param(email), db::param(std::string(PUSH_UNITS))});
}

// "calendar Team (team@group.calendar.google.com): " as a mark names it.
std::string calendar_label(const std::string& name, const std::string& google_calendar_id) {
    if (name.empty() || name == google_calendar_id) return fmt::format("calendar {}: ", google_calendar_id);
    return fmt::format("calendar {} ({}): ", name, google_calendar_id);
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

AccountToken::AccountToken(std::string email) : email_(std::move(email)), token_(access_token(email_)) {}

bool AccountToken::renew() {
    if (renewals_ >= MOST_RENEWALS) return false;
    ++renewals_;
    drop_cached_access(email_);
    try {
        token_ = access_token(email_);
    } catch (const std::exception& e) {
        throw AccountStopped(failure_words(e), Error::Origin::Http);
    }
    return true;
}

void backfill_workspace_domain(const db::Pool& pool, const std::string& email, AccountToken& token) {
    db::Result found = pool.acquire()->exec(
        "select workspace_domain from google_accounts where email = $1 limit 1", {db::param(email)});
    if (found.rows() == 0 || found.get(0, "workspace_domain")) return;
    if (paused_units(pool, ACCOUNT_UNITS, email).count(DOMAIN_UNIT)) return;
    constexpr const char* WHAT = "the Workspace domain could not be looked up";
    take_unit(pool, {ACCOUNT_UNITS, email, DOMAIN_UNIT}, "", [&] {
        http_client::Response answer = token.with_renewal([&](const std::string& bearer) {
            return http_client::expect_taken(
                get(DOMAIN_USERINFO, endpoint(USERINFO_ORIGIN, "/v1/userinfo"), bearer), WHAT);
        });
        const auto not_userinfo = [&] {
            return http_client::RequestFailed(
                http_client::Verdict::Refused,
                fmt::format("{}: the answer was not the account's details", WHAT), std::nullopt);
        };
        json::Json reply;
        try {
            reply = json::parse_strict(answer.body);
        } catch (const std::exception&) {
            throw not_userinfo();
        }
        if (!reply.is_object()) throw not_userinfo();
        // An object without `hd` is a personal account.
        std::string domain;
        if (auto hd = reply.find("hd"); hd != reply.end() && !hd->is_null()) {
            if (!hd->is_string()) throw not_userinfo();
            domain = unicode::replace_nul(unicode::decode_lossy(hd->get<std::string>()));
        }
        pool.acquire()->exec("update google_accounts set workspace_domain = $2 where email = $1",
                             {db::param(email), db::param(domain)});
    });
}

void push_dirty_events(const db::Pool& pool, const std::string& email, AccountToken& token) {
    forget_settled_pushes(pool, email);
    const std::set<std::string> paused = paused_units(pool, PUSH_UNITS, email);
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
        if (paused.count(event.id)) continue;
        const units::UnitKey key{PUSH_UNITS, email, event.id};
        PushOutcome outcome;
        std::optional<std::string> failure;
        http_client::Verdict verdict = http_client::Verdict::Refused;
        std::optional<std::chrono::seconds> pause;
        try {
            outcome = token.with_renewal([&](const std::string& bearer) { return push_one(event, bearer); });
            if (outcome.kind == PushOutcome::Kind::Refused) failure = outcome.error;
        } catch (const AccountStopped&) {
            throw;
        } catch (const std::exception& e) {
            failure = failure_words(e);
            verdict = http_client::verdict_of(e);
            pause = http_client::retry_after_of(e);
        }
        if (failure) {
            // One event Google did not take must not hold back the account's other pushes and
            // pulls; it stays dirty with the reason, shown where it is listed, and goes out again
            // after its pause or with the edit that mends it.
            log::to_stderr(fmt::format("[calendar-sync] push of event {} refused: {}", event.id, *failure));
            pool.acquire()->exec("update events set sync_error = $2 where id = $1",
                                 {db::param(event.id), db::param(*failure)});
            units::mark(pool, key, verdict, *failure, pause);
            continue;
        }
        units::clear(pool, key);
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
    constexpr const char* WHAT = "the calendar list could not be read";
    std::vector<GCalendarEntry> entries;
    std::optional<std::string> page_token;
    while (true) {
        std::string url = endpoint(API_ORIGIN, "/calendar/v3/users/me/calendarList") + "?showDeleted=true";
        if (page_token) url += "&pageToken=" + percent::form_encode(*page_token);
        http_client::Response response = http_client::expect_taken(get(CALENDAR_LIST, url, token), WHAT);
        TakenPage<GCalendarEntry> page;
        try {
            page = read_calendar_list_page(response.body);
        } catch (const std::exception&) {
            throw http_client::RequestFailed(http_client::Verdict::Refused,
                                             fmt::format("{}: the answer was not a page of calendars", WHAT),
                                             std::nullopt);
        }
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
                                           AccountToken& token) {
    std::vector<IntakeMark> marks;
    if (paused_units(pool, ACCOUNT_UNITS, email).count(LIST_UNIT)) return marks;
    std::vector<GCalendarEntry> entries;
    const bool read = take_unit(pool, {ACCOUNT_UNITS, email, LIST_UNIT}, "", [&] {
        token.with_renewal([&](const std::string& bearer) {
            marks.clear();
            entries = fetch_calendar_list(bearer, marks);
        });
    });
    // A list not read whole changes nothing: the calendars known are pulled as they are.
    if (!read) return marks;
    // Every calendar the list names, taken or not; an entry without an id could be any of them.
    std::vector<std::string> named;
    bool every_entry_named = true;
    for (const IntakeMark& mark : marks) {
        if (mark.calendar.empty()) every_entry_named = false;
        named.push_back(mark.calendar);
    }
    const auto forget_calendar = [&](const std::string& google_calendar_id) {
        units::clear(pool, {CALENDAR_UNITS, email, google_calendar_id});
    };
    for (const GCalendarEntry& entry : entries) {
        if (entry.deleted) {
            pool.acquire()->exec(
                "delete from calendars where google_account_email = $1 and google_calendar_id = $2",
                {db::param(email), db::param(entry.id)});
            forget_calendar(entry.id);
            continue;
        }
        named.push_back(entry.id);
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
    // A calendar the whole list no longer names is gone for this account (unsubscribed, or its
    // access taken away) as one listed deleted is. An empty list is no such word: the account's
    // own calendar is always in it.
    if (every_entry_named && !named.empty()) {
        db::Result removed = pool.acquire()->exec(
            "delete from calendars where google_account_email = $1 and google_calendar_id is not null "
            "and not (google_calendar_id = any($2::text[])) returning google_calendar_id",
            {db::param(email), db::text_array_param(named)});
        for (const std::string& id : db::first_column_texts(removed)) {
            log::to_stderr(
                fmt::format("[calendar-sync] calendar {} of {} is no longer listed; removed", id, email));
            forget_calendar(id);
        }
    }
    return marks;
}

std::vector<IntakeMark> sync_account(const db::Pool& pool, const std::string& email) {
    KeyedLocks<std::string>::Handle lock = account_sync_lock(email);
    std::lock_guard guard(*lock);
    AccountToken token(email);
    backfill_workspace_domain(pool, email, token);
    push_dirty_events(pool, email, token);
    std::vector<IntakeMark> marks = sync_calendar_list(pool, email, token);
    db::Result result = pool.acquire()->exec(
        "select id, google_calendar_id, google_sync_token, name from calendars "
        "where google_account_email = $1 and google_calendar_id is not null",
        {db::param(email)});
    const std::set<std::string> paused = paused_units(pool, CALENDAR_UNITS, email);
    std::vector<GoogleCalendarRow> calendars = record::read_rows<GoogleCalendarRow>(result);
    // Each calendar is a unit of its own: one that fails is marked and asked again after its
    // pause, and the ones after it are pulled all the same.
    for (std::size_t i = 0; i < calendars.size(); ++i) {
        const GoogleCalendarRow& calendar = calendars[i];
        if (paused.count(calendar.google_calendar_id)) continue;
        std::vector<IntakeMark> pulled;
        const bool taken =
            take_unit(pool, {CALENDAR_UNITS, email, calendar.google_calendar_id},
                      calendar_label(result.text(static_cast<int>(i), "name"), calendar.google_calendar_id),
                      [&] { pulled = pull_calendar_events(pool, token, calendar); });
        if (taken) marks.insert(marks.end(), pulled.begin(), pulled.end());
    }
    forget_settled_pushes(pool, email);
    return marks;
}

std::optional<std::string> account_summary(const db::Pool& pool, const std::string& email,
                                           const std::vector<IntakeMark>& marks) {
    std::vector<std::string> parts;
    const std::vector<units::Mark> calendars = units::marks(pool, CALENDAR_UNITS, email);
    if (calendars.size() == 1) parts.push_back(calendars.front().reason);
    if (calendars.size() > 1)
        parts.push_back(
            fmt::format("{} calendars not pulled; {}", calendars.size(), calendars.front().reason));
    for (const units::Mark& mark : units::marks(pool, ACCOUNT_UNITS, email)) parts.push_back(mark.reason);
    // The items of this sync, then those marked on their rows by earlier ones and not taken since
    // (an event asked for again that did not answer keeps its mark there).
    std::vector<IntakeMark> items = marks;
    std::set<std::pair<std::string, std::string>> named;
    for (const IntakeMark& mark : marks)
        if (mark.id) named.emplace(mark.calendar, *mark.id);
    db::Result kept = pool.acquire()->exec(
        R"(select c.google_calendar_id, e.google_id, e.sync_error from events e join calendars c on c.id = e.calendar_id
where c.google_account_email = $1 and e.google_id is not null and not e.dirty and e.sync_error is not null
order by e.updated_at, e.google_id)",
        {db::param(email)});
    for (int i = 0; i < kept.rows(); ++i)
        if (!named.count({kept.text(i, 0), kept.text(i, 1)}))
            items.push_back({kept.text(i, 0), kept.text(i, 1), kept.text(i, 2)});
    if (auto summary = marks_summary(items)) parts.push_back(*summary);
    if (parts.empty()) return std::nullopt;
    std::string out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
    return out;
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
            not_taken = account_summary(pool, account.email, sync_account(pool, account.email));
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
