#include <algorithm>

#include "calendar/events.hpp"
#include "calendar/events_internal.hpp"
#include "util/unicode.hpp"

namespace pelko::calendar {

namespace {

using namespace std::chrono;

// The occurrences counted before a split stop here, whatever the age of the series.
constexpr int MAX_COUNTED = 1000;

const char* const READ_ONLY_EVENT = "this event belongs to a read-only calendar";

EventRow fetch_on(db::Connection& conn, const std::string& id) {
    db::Result result =
        conn.exec(std::string("select ") + EVENT_COLUMNS +
                      " from events e join calendars c on c.id = e.calendar_id where e.id = $1 "
                      "and e.deleted_at is null",
                  {db::param(id)});
    if (result.rows() == 0) throw Error("event not found");
    return EventRow::from_row(result, 0);
}

EventRow fetch_writable(db::Connection& conn, const std::string& id) {
    EventRow row = fetch_on(conn, id);
    if (row.read_only) throw Error(READ_ONLY_EVENT);
    return row;
}

zoned::Instant occurrence_instant(const std::optional<std::string>& text, const char* scope) {
    if (!text) throw Error(std::string("occurrenceStart is required for scope '") + scope + "'");
    return parse_rfc3339(*text, "occurrenceStart");
}

// The values a patch leaves for a row written from it, each member falling back to `base`.
struct Written {
    std::string calendar_id;
    std::string title;
    std::string description;
    std::string location;
    zoned::Instant starts_at;
    zoned::Instant ends_at;
    bool is_all_day = false;
    std::optional<std::string> color;
    nlohmann::json attendees;
    std::string transparency;
    nlohmann::json reminders;
};

// Start and end: the patch's texts, else `start` and `end` (an end that follows the start
// by `duration` when none is given and `duration` is set).
Written patched(db::Connection& conn, const EventRow& base, const EventPatch& patch, zoned::Instant start,
                std::optional<zoned::Instant> end, microseconds duration) {
    Written out;
    out.is_all_day = patch.is_all_day.value_or(base.is_all_day);
    out.starts_at = patch.starts_at ? event_time(*patch.starts_at, "startsAt", out.is_all_day) : start;
    if (patch.ends_at) {
        out.ends_at = event_time(*patch.ends_at, "endsAt", out.is_all_day);
    } else {
        out.ends_at = end ? *end : out.starts_at + duration;
    }
    if (!(out.ends_at > out.starts_at)) throw Error("event end must be after its start");
    out.title = patch.title.value_or(base.title);
    out.description = patch.description.value_or(base.description);
    out.location = patch.location.value_or(base.location);
    validate_text(out.title, out.description, out.location);
    out.title = std::string(unicode::trim_white_space(out.title));
    out.color = patch.color ? *patch.color : base.color;
    out.attendees = base.attendees;
    if (patch.attendees) {
        validate_attendees(*patch.attendees);
        out.attendees = *patch.attendees;
    }
    out.transparency = base.transparency;
    if (patch.transparency) {
        validate_transparency(*patch.transparency);
        out.transparency = *patch.transparency;
    }
    out.reminders = base.reminders;
    if (patch.reminders) {
        validate_reminders(*patch.reminders);
        out.reminders = *patch.reminders;
    }
    out.calendar_id = base.calendar_id;
    if (patch.calendar_id) {
        check_target_calendar(conn, *patch.calendar_id);
        out.calendar_id = *patch.calendar_id;
    }
    return out;
}

void soft_delete(db::Connection& conn, const std::string& id, Series series) {
    if (series == Series::Yes) {
        conn.exec(
            "update events set deleted_at = now(), updated_at = now() where id = $1 or recurring_event_id = "
            "$1",
            {db::param(id)});
    } else {
        conn.exec("update events set deleted_at = now(), updated_at = now() where id = $1", {db::param(id)});
    }
    mark_dirty(conn, id, series);
}

void cancel_override(db::Connection& conn, const std::string& id) {
    conn.exec("update events set status = 'cancelled', updated_at = now() where id = $1", {db::param(id)});
    mark_dirty(conn, id, Series::No);
}

void apply_patch_on(db::Connection& conn, const std::string& id, const EventPatch& patch) {
    EventRow row = fetch_writable(conn, id);
    bool is_override = row.recurring_event_id.has_value();
    Written out = patched(conn, row, patch, row.starts_at, row.ends_at, microseconds(0));
    std::optional<std::string> rule = row.rrule;
    if (patch.rrule) rule = normalize_rrule(*patch.rrule);
    std::optional<std::string> timezone = patch.timezone ? patch.timezone : row.timezone;
    if (patch.timezone) validate_timezone(patch.timezone);
    check_rule_builds(rule, out.is_all_day, timezone, out.starts_at, row.recurrence_extra);
    bool rule_changed = rule != row.rrule;
    conn.exec(
        "update events set calendar_id = $2, title = $3, description = $4, location = $5, starts_at = $6, "
        "ends_at = $7, is_all_day = $8, timezone = $9, color = $10, rrule = $11, attendees = $12, "
        "transparency = "
        "$13, reminders = $14, updated_at = now() where id = $1",
        {db::param(id), db::param(out.calendar_id), db::param(out.title), db::param(out.description),
         db::param(out.location), db::param(zoned::format_utc(out.starts_at)),
         db::param(zoned::format_utc(out.ends_at)), db::param(out.is_all_day), timezone, out.color, rule,
         db::param(out.attendees.dump()), db::param(out.transparency), db::param(out.reminders.dump())});
    if (rule_changed && !is_override)
        conn.exec("delete from events where recurring_event_id = $1", {db::param(id)});
    mark_dirty(conn, id, Series::No);
}

std::string materialize_on(db::Connection& conn, const EventRow& series, const EventPatch& patch,
                           zoned::Instant occurrence_start, const std::string& status) {
    // An occurrence keeps at most one live override: a second would make the listing show
    // either of the two.
    db::Result existing = conn.exec(
        "select id from events where recurring_event_id = $1 and original_starts_at = $2 and deleted_at is "
        "null "
        "order by created_at limit 1",
        {db::param(series.id), db::param(zoned::format_utc(occurrence_start))});
    if (existing.rows() > 0) {
        std::string id = existing.text(0, 0);
        if (status == "cancelled") {
            fetch_writable(conn, id);
            cancel_override(conn, id);
        } else {
            // An override has no rule of its own.
            EventPatch without_rule = patch;
            without_rule.rrule.reset();
            apply_patch_on(conn, id, without_rule);
        }
        return id;
    }
    microseconds duration = series.ends_at - series.starts_at;
    Written out = patched(conn, series, patch, occurrence_start, std::nullopt, duration);
    db::Result inserted = conn.exec(
        "insert into events (calendar_id, title, description, location, starts_at, ends_at, is_all_day, "
        "timezone, color, status, recurring_event_id, original_starts_at, attendees, transparency, "
        "reminders) "
        "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) returning id",
        {db::param(out.calendar_id), db::param(out.title), db::param(out.description),
         db::param(out.location), db::param(zoned::format_utc(out.starts_at)),
         db::param(zoned::format_utc(out.ends_at)), db::param(out.is_all_day), series.timezone, out.color,
         db::param(status), db::param(series.id), db::param(zoned::format_utc(occurrence_start)),
         db::param(out.attendees.dump()), db::param(out.transparency), db::param(out.reminders.dump())});
    std::string id = inserted.text(0, 0);
    mark_dirty(conn, id, Series::No);
    return id;
}

void delete_on(db::Connection& conn, const std::string& id, EditScope scope,
               const std::optional<std::string>& occurrence_start);

void split_on(db::Connection& conn, const std::string& series_id, const std::optional<EventPatch>& patch,
              zoned::Instant split) {
    // Two splits of one series at once would each read it whole and each write its own rest: the
    // second waits for the first here, then reads the series the first left.
    conn.exec("select id from events where id = $1 for update", {db::param(series_id)});
    EventRow series = fetch_writable(conn, series_id);
    if (!series.rrule) throw Error("'this and following' needs a recurring series");
    RruleSet set = build_rrule_set(series);
    // A split the series no longer reaches (another split ended it first) has nothing to take.
    if (starts_from(set, split, 1).empty()) throw Error("this occurrence is no longer part of the series");
    if (starts_until(set, split - seconds(1), 1).empty()) {
        if (patch) {
            apply_patch_on(conn, series_id, *patch);
        } else {
            delete_on(conn, series_id, EditScope::All, std::nullopt);
        }
        return;
    }
    std::optional<std::string> zone = expansion_zone(series.is_all_day, series.timezone);
    // COUNT counts the rule's own starts: the dates Google's EXDATE lines take out still count,
    // and those its RDATE lines add do not.
    RruleSet own = build_rrule_set_for(*series.rrule, zone, series.starts_at);
    std::size_t consumed = starts_until(own, split - seconds(1), MAX_COUNTED).size();
    std::vector<zoned::Instant> own_next = starts_from(own, split, 1);
    const bool at_own = !own_next.empty() && own_next.front() == split;
    auto [extra_before, extra_after] = partition_recurrence_extra(series.recurrence_extra, zone, split);
    if (patch) {
        microseconds duration = series.ends_at - series.starts_at;
        Written out = patched(conn, series, *patch, split, std::nullopt, duration);
        std::optional<std::string> rule;
        if (!patch->rrule && at_own) {
            rule = normalize_rrule(remaining_rrule(*series.rrule, consumed));
        } else if (!patch->rrule && own_next.empty()) {
            // The rule has no dates left: the new half is its start and the added dates after it.
            rule = normalize_rrule(remaining_rrule(*series.rrule, consumed > 0 ? consumed - 1 : 0));
        } else if (!patch->rrule) {
            // The new half starts at the added date split at, so that it stays on its day.
            std::optional<std::string> from_added =
                rule_from_added(*series.rrule, zone, series.starts_at, split, consumed);
            if (!from_added)
                throw Error("this added date lies between the series' own steps: edit it on its own");
            rule = normalize_rrule(*from_added);
        } else {
            rule = normalize_rrule(*patch->rrule);
        }
        std::optional<std::string> timezone = patch->timezone ? patch->timezone : series.timezone;
        if (patch->timezone) validate_timezone(patch->timezone);
        std::vector<std::string> extra = rule ? extra_after : std::vector<std::string>{};
        check_rule_builds(rule, out.is_all_day, timezone, out.starts_at, extra);
        db::Result inserted = conn.exec(
            "insert into events (calendar_id, title, description, location, starts_at, ends_at, is_all_day, "
            "timezone, color, rrule, attendees, transparency, reminders, event_type, recurrence_extra) "
            "values ($1, "
            "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) returning id",
            {db::param(out.calendar_id), db::param(out.title), db::param(out.description),
             db::param(out.location), db::param(zoned::format_utc(out.starts_at)),
             db::param(zoned::format_utc(out.ends_at)), db::param(out.is_all_day), timezone, out.color, rule,
             db::param(out.attendees.dump()), db::param(out.transparency), db::param(out.reminders.dump()),
             db::param(series.event_type), db::text_array_param(extra)});
        mark_dirty(conn, inserted.text(0, 0), Series::No);
    }
    // A rule whose own dates all lie before the split keeps its end: cut at the split instead, a
    // counted one would run up to it.
    std::optional<std::string> shortened =
        own_next.empty() ? normalize_rrule(*series.rrule)
                         : normalize_rrule(truncate_rrule(*series.rrule, split, series.is_all_day));
    conn.exec("update events set rrule = $2, recurrence_extra = $3, updated_at = now() where id = $1",
              {db::param(series_id), shortened, db::text_array_param(extra_before)});
    mark_dirty(conn, series_id, Series::No);
    conn.exec(
        "update events set deleted_at = now(), dirty = false, updated_at = now() where recurring_event_id = "
        "$1 "
        "and original_starts_at >= $2",
        {db::param(series_id), db::param(zoned::format_utc(split))});
}

void update_on(db::Connection& conn, const std::string& id, const EventPatch& patch, EditScope scope,
               const std::optional<std::string>& occurrence_start) {
    EventRow row = fetch_writable(conn, id);
    if (row.recurring_event_id) {
        switch (scope) {
            case EditScope::This:
                return apply_patch_on(conn, id, patch);
            case EditScope::Following:
                if (!row.original_starts_at) throw Error("override row is missing originalStartsAt");
                return split_on(conn, *row.recurring_event_id, patch, *row.original_starts_at);
            case EditScope::All:
                return update_on(conn, *row.recurring_event_id, patch, EditScope::All, std::nullopt);
        }
    }
    if (row.rrule) {
        switch (scope) {
            case EditScope::This:
                materialize_on(conn, row, patch, occurrence_instant(occurrence_start, "this"), "confirmed");
                return;
            case EditScope::Following:
                return split_on(conn, id, patch, occurrence_instant(occurrence_start, "following"));
            case EditScope::All:
                return apply_patch_on(conn, id, patch);
        }
    }
    apply_patch_on(conn, id, patch);
}

void delete_on(db::Connection& conn, const std::string& id, EditScope scope,
               const std::optional<std::string>& occurrence_start) {
    EventRow row = fetch_writable(conn, id);
    if (row.recurring_event_id) {
        switch (scope) {
            case EditScope::This:
                return cancel_override(conn, id);
            case EditScope::Following:
                if (!row.original_starts_at) throw Error("override row is missing originalStartsAt");
                return split_on(conn, *row.recurring_event_id, std::nullopt, *row.original_starts_at);
            case EditScope::All:
                return delete_on(conn, *row.recurring_event_id, EditScope::All, std::nullopt);
        }
    }
    if (row.rrule) {
        switch (scope) {
            case EditScope::This:
                materialize_on(conn, row, EventPatch{}, occurrence_instant(occurrence_start, "this"),
                               "cancelled");
                return;
            case EditScope::Following:
                return split_on(conn, id, std::nullopt, occurrence_instant(occurrence_start, "following"));
            case EditScope::All:
                return soft_delete(conn, id, Series::Yes);
        }
    }
    soft_delete(conn, id, scope == EditScope::All ? Series::Yes : Series::No);
}

// Runs one edit on a connection of the pool inside one transaction.
template <class F>
auto in_transaction(const db::Pool& pool, F&& body) {
    auto conn = pool.acquire();
    return db::transaction(*conn, std::forward<F>(body));
}

}  // namespace

EventRow fetch_event(const db::Pool& pool, const std::string& id) { return fetch_on(*pool.acquire(), id); }

void update_event(const db::Pool& pool, const std::string& id, const EventPatch& patch, EditScope scope,
                  const std::optional<std::string>& occurrence_start) {
    in_transaction(pool, [&](db::Connection& conn) { update_on(conn, id, patch, scope, occurrence_start); });
}

void delete_event(const db::Pool& pool, const std::string& id, EditScope scope,
                  const std::optional<std::string>& occurrence_start) {
    in_transaction(pool, [&](db::Connection& conn) { delete_on(conn, id, scope, occurrence_start); });
}

void apply_patch(const db::Pool& pool, const std::string& id, const EventPatch& patch) {
    in_transaction(pool, [&](db::Connection& conn) { apply_patch_on(conn, id, patch); });
}

std::string materialize_override(const db::Pool& pool, const EventRow& series, const EventPatch& patch,
                                 zoned::Instant occurrence_start, const std::string& status) {
    return in_transaction(pool, [&](db::Connection& conn) {
        return materialize_on(conn, series, patch, occurrence_start, status);
    });
}

void split_series(const db::Pool& pool, const std::string& series_id, const std::optional<EventPatch>& patch,
                  zoned::Instant split) {
    in_transaction(pool, [&](db::Connection& conn) { split_on(conn, series_id, patch, split); });
}

}  // namespace pelko::calendar
