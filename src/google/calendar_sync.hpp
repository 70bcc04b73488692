#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "google/calendar_records.hpp"
#include "net/outcome.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/zoned.hpp"

// The two-way Google Calendar sync: local edits (the rows the calendar marks dirty) are pushed to
// Google, then each account's calendar list is mirrored and every Google-backed calendar pulled,
// incrementally from its sync token. A background loop runs it for every organisation with a
// Google account; the commands run it on demand.
//
// Every operation here is plain blocking code; callers on the worker pool may block.
namespace pelko::google {

class AccountToken;

// ---------------------------------------------------------------------------------
// Rows

// One dirty event to push, with its calendar's Google id and its series' Google id.
struct DirtyEvent {
    std::string id;
    std::string google_calendar_id;
    std::string title;
    std::string description;
    std::string location;
    zoned::Instant starts_at;
    zoned::Instant ends_at;
    bool is_all_day = false;
    std::optional<std::string> timezone;
    std::optional<std::string> rrule;
    // Google's EXDATE and RDATE lines of a series, sent after its rule.
    std::vector<std::string> recurrence_extra;
    std::string status;
    std::optional<std::string> google_id;
    std::optional<std::string> google_etag;
    json::Json attendees;
    std::string transparency;
    json::Json reminders;
    std::string event_type;
    std::optional<std::string> parent_google_id;
    std::optional<zoned::Instant> original_starts_at;
    bool deleted = false;

    // The instants are read by from_row.
    static constexpr auto FIELDS = std::tuple{
        record::column("id", &DirtyEvent::id),
        record::column("google_calendar_id", &DirtyEvent::google_calendar_id),
        record::column("title", &DirtyEvent::title),
        record::column("description", &DirtyEvent::description),
        record::column("location", &DirtyEvent::location),
        record::column("is_all_day", &DirtyEvent::is_all_day),
        record::column("timezone", &DirtyEvent::timezone),
        record::column("rrule", &DirtyEvent::rrule),
        record::column("recurrence_extra", &DirtyEvent::recurrence_extra),
        record::column("status", &DirtyEvent::status),
        record::column("google_id", &DirtyEvent::google_id),
        record::column("google_etag", &DirtyEvent::google_etag),
        record::column("attendees", &DirtyEvent::attendees),
        record::column("transparency", &DirtyEvent::transparency),
        record::column("reminders", &DirtyEvent::reminders),
        record::column("event_type", &DirtyEvent::event_type),
        record::column("parent_google_id", &DirtyEvent::parent_google_id),
        record::column("deleted", &DirtyEvent::deleted),
    };
    static DirtyEvent from_row(const db::Result& result, int row);
};

// One Google-backed local calendar to pull.
struct GoogleCalendarRow {
    std::string id;
    std::string google_calendar_id;
    std::optional<std::string> google_sync_token;

    static constexpr auto FIELDS = std::tuple{
        record::column("id", &GoogleCalendarRow::id),
        record::column("google_calendar_id", &GoogleCalendarRow::google_calendar_id),
        record::column("google_sync_token", &GoogleCalendarRow::google_sync_token),
    };
};

// An item of Google's that the calendar sync could not take (see calendar_intake.hpp): the
// calendar it came from, its id when it has one a row can be keyed on, and why.
struct IntakeMark {
    std::string calendar;
    std::optional<std::string> id;
    std::string reason;
};

// What became of one pushed event.
struct PushOutcome {
    // Refused: Google answered that it will not take the event as it stands (a 4xx other than
    // an expired token, a timeout or a rate limit); the event, not the account, is at fault.
    enum class Kind { Pushed, Conflict, Gone, Refused };
    Kind kind = Kind::Gone;
    // Pushed only: the event's id and etag at Google (both none for a deletion Google never knew).
    std::optional<std::string> google_id;
    std::optional<std::string> etag;
    // Refused only: the operation, the status and the start of Google's answer.
    std::string error;

    static PushOutcome pushed(std::optional<std::string> id, std::optional<std::string> etag) {
        return {Kind::Pushed, std::move(id), std::move(etag), {}};
    }
    static PushOutcome conflict() { return {Kind::Conflict, std::nullopt, std::nullopt, {}}; }
    static PushOutcome gone() { return {Kind::Gone, std::nullopt, std::nullopt, {}}; }
    static PushOutcome refused(std::string error) {
        return {Kind::Refused, std::nullopt, std::nullopt, std::move(error)};
    }
};

// ---------------------------------------------------------------------------------
// Push

// The Calendar API's address of a calendar's events ("…/calendars/{id}/events", the id
// form-encoded).
std::string events_address(const std::string& google_calendar_id);

// The id a new event is inserted under: its local id's hexadecimal digits, which Google's ids
// (base32hex, 5 to 1024 characters) take as they are.
std::string insert_id(const std::string& event_id);

// The event resource sent for the row.
json::Json event_body(const DirtyEvent& event);
// A start or end as Google takes it: an all-day time is its UTC date (an end one second later, so
// a last second of a day becomes Google's exclusive next day), a timed one its RFC 3339 instant
// with the zone when there is one.
json::Json gtime_json(zoned::Instant instant, bool all_day, const std::optional<std::string>& time_zone,
                      bool end);
// The first 300 characters of a body on one line.
std::string excerpt(std::string_view text);

// Sends the one change the row stands for (at most two requests). A new event goes out under
// insert_id, and Google's 409 for it (an earlier insert whose answer was lost) counts as pushed.
// Every other request not taken throws http_client::RequestFailed with its verdict (a 401 among
// them, so the caller renews the token), as does an answer that does not read.
PushOutcome push_one(const DirtyEvent& event, const std::string& token);

// ---------------------------------------------------------------------------------
// Pull

// Lists the calendar's events (from its sync token, or in full) and applies them, series first,
// then stores the next sync token, the writes in one transaction. A page that is not taken throws
// http_client::RequestFailed and stores nothing, so the token never passes it; a listing that held
// an item without a usable id keeps the token it started from, so the item is listed again. A 410 lists in
// full and then deletes only the calendar's Google rows that are not dirty and that the listing did not name.
// Each item passes the intake; one it cannot take is skipped, its reason kept in `sync_error` of its row (a
// hidden row when it had none), and asked for again by the next pulls until it is taken or gone. Gives the
// items not taken. Each request goes out with the account's token, renewed where Google answers 401: the
// listing goes on from the page it stopped at.
std::vector<IntakeMark> pull_calendar_events(const db::Pool& pool, AccountToken& token,
                                             const GoogleCalendarRow& calendar);
// Every item without recurringEventId, then every one with it, in list order.
void apply_events(const db::Pool& pool, const std::string& calendar_id, const std::vector<GEvent>& items);
void apply_master(const db::Pool& pool, const std::string& calendar_id, const GEvent& item);
void apply_exception(const db::Pool& pool, const std::string& calendar_id, const GEvent& item);
// The same on a connection, inside the caller's transaction.
void apply_events(db::Connection& conn, const std::string& calendar_id, const std::vector<GEvent>& items);
void apply_master(db::Connection& conn, const std::string& calendar_id, const GEvent& item);
void apply_exception(db::Connection& conn, const std::string& calendar_id, const GEvent& item);

// ---------------------------------------------------------------------------------
// Account and organisation sync

// The colour of a new Google calendar: "blue" for the primary one, else a palette entry chosen
// by a hash of its id.
std::string calendar_color(const std::string& google_calendar_id, bool primary);

// The units of an account's sync whose failure is kept as a mark (core/unit_marks.hpp), owned by
// the account's address: its calendars by their Google id, its calendar list and its Workspace
// domain, and its pushed events by their local id.
inline constexpr const char* CALENDAR_UNITS = "google calendar";
inline constexpr const char* ACCOUNT_UNITS = "google calendar account";
inline constexpr const char* PUSH_UNITS = "google calendar push";

// The access token of one account's sync. Google's 401 in the middle of it asks for a new one
// (the cached one dropped), a bounded number of times a sync; a refresh that fails throws, which
// ends the account's sync where it is.
class AccountToken {
public:
    explicit AccountToken(std::string email);
    // A token already in hand, renewed from the account's store like any other.
    AccountToken(std::string email, std::string token) : email_(std::move(email)), token_(std::move(token)) {}
    const std::string& value() const { return token_; }
    // False once this sync renewed the token as often as it may.
    bool renew();

    // `work` with the token, and once more with a new one when it throws a 401.
    template <class Work>
    auto with_renewal(Work&& work) -> decltype(work(std::string())) {
        try {
            return work(token_);
        } catch (const http_client::RequestFailed& e) {
            if (e.verdict() != http_client::Verdict::Reauthorise || !renew()) throw;
        }
        return work(token_);
    }

private:
    std::string email_;
    std::string token_;
    int renewals_ = 0;
};

// Each of these takes its units one by one: a unit whose request fails is marked with the reason
// and asked again after its pause (honouring Retry-After), and the others go on.
// The Workspace domain, when it is not known yet.
void backfill_workspace_domain(const db::Pool& pool, const std::string& email, AccountToken& token);
// Every dirty event of the account's writable calendars whose pause is over; one Google did not
// take stays dirty with the reason in its `sync_error`.
void push_dirty_events(const db::Pool& pool, const std::string& email, AccountToken& token);
// The calendar list, each entry through the intake; an entry it cannot take is left out and
// added to `marks`. Throws http_client::RequestFailed for a page that was not taken.
std::vector<GCalendarEntry> fetch_calendar_list(const std::string& token, std::vector<IntakeMark>& marks);
// The list mirrored into the account's calendars; read whole, a calendar it no longer names is
// removed. Gives the entries not taken.
std::vector<IntakeMark> sync_calendar_list(const db::Pool& pool, const std::string& email,
                                           AccountToken& token);

// One account: token, Workspace domain, push, calendar list, pull of each calendar. Runs of one
// account never overlap in this process: a second waits for the first, then syncs. Gives the
// items of Google's not taken. Throws only when the account's token cannot be had or a mark
// cannot be written.
std::vector<IntakeMark> sync_account(const db::Pool& pool, const std::string& email);
// How many items were not taken and the first of them; none without.
std::optional<std::string> marks_summary(const std::vector<IntakeMark>& marks);
// The account's `sync_error` after a sync that went through, so that the account list shows it:
// none, or its marked calendars (the first named with its reason), its other marked units and
// the items not taken.
std::optional<std::string> account_summary(const db::Pool& pool, const std::string& email,
                                           const std::vector<IntakeMark>& marks);
// Every account of the organisation, oldest first, each result written on its row. Throws only
// for a failure to list the accounts or to write a result.
void sync_org(const db::Pool& pool, const std::string& organization_id);

struct SyncLoopTiming {
    std::chrono::milliseconds period{std::chrono::seconds(300)};
};

// Forever (while keep_going holds, when given): waits the period on the installed clock, syncs
// every organisation with a Google account, then emits "calendar://events-changed".
void sync_loop(App& app, const db::Pool& pool, const SyncLoopTiming& timing = {},
               const std::function<bool()>& keep_going = {});
// sync_loop for the life of the process on the worker pool.
void start_sync_loop(App& app, db::Pool pool, SyncLoopTiming timing = {});

}  // namespace pelko::google
