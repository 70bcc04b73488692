#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "support/fault_walk.hpp"
#include "util/percent.hpp"
#include "world.hpp"

// Every request of the Google accounts and the calendar sync walked through the table of faults,
// each fault on one unit among good ones, once and then lasting: the other units arrive, the
// failed one is marked where the account or the event shows it, no sync token passes it, and it
// arrives once the fault is gone and its pause is over.
namespace pelko {
namespace calendar_fault_walk_test {

using Json = nlohmann::json;
using test::FakeResponse;
using test::Fault;
using test::FaultCase;
using test::RecordedRequest;

constexpr const char* ADA = "ada@example.com";
constexpr const char* BOB = "bob@example.com";
constexpr const char* TEAM = "team@group.example.com";
constexpr const char* LATER = "later@group.example.com";
constexpr int LASTING = 1000;

// What a unit comes to while its fault stands.
enum class Now { Taken, Marked, Either };

// A 401 answered once is renewed past within the same sync; a body longer than its announced
// length may be cut at the length the answer announced and read whole.
Now usual(Fault fault, bool lasting) {
    if (fault == Fault::Unauthorized && !lasting) return Now::Taken;
    if (fault == Fault::LargerThanAnnounced) return Now::Either;
    return Now::Marked;
}

// The faults that are Google's answer in place of acting on the request (a status); the others
// spoil the answer of a request Google acted on.
bool answers_instead(Fault fault) {
    switch (fault) {
        case Fault::Unauthorized:
        case Fault::Forbidden:
        case Fault::RateLimited:
        case Fault::NotFound:
        case Fault::TooManyRequests:
        case Fault::InternalError:
        case Fault::Unavailable:
            return true;
        default:
            return false;
    }
}

// A write whose answer is spoiled was made all the same: the pull of the same sync brings the
// event back as Google holds it, which is what was sent. A 404 says the event is gone at Google.
Now write_now(Fault fault, bool lasting, bool gone_on_404) {
    if (fault == Fault::NotFound && gone_on_404) return Now::Taken;
    if (answers_instead(fault)) return usual(fault, lasting);
    return fault == Fault::LargerThanAnnounced ? Now::Either : Now::Taken;
}

// The body's JSON with `change` made to it.
std::function<std::string(const std::string&)> json_edit(std::function<void(Json&)> change) {
    return [change](const std::string& body) {
        Json value = Json::parse(body);
        change(value);
        return value.dump();
    };
}

// One request kind's walk: `arrange` sets up its good units (and syncs once where the kind needs
// units known before), `inject` puts the fault on one unit, `act` runs what sends the request,
// and `check` reads what became of the units.
struct KindWalk {
    std::function<void()> arrange;
    std::function<void(const std::function<FakeResponse(const std::function<FakeResponse()>&)>&, int times)>
        inject;
    std::function<void()> act;
    // Whether the unit is taken by now (else marked); the other units are checked either way.
    std::function<void(bool taken)> check;
    std::function<std::string(const std::string&)> wrong_type;
    std::function<std::string(const std::string&)> nul_in_id;
    std::function<Now(Fault, bool lasting)> now = usual;
};

class FaultWalk : public test::GoogleWorld {
protected:
    void SetUp() override {
        GoogleWorld::SetUp();
        google::set_exchange_timeout(std::chrono::milliseconds(1000));
    }

    void TearDown() override {
        google::set_exchange_timeout(std::chrono::milliseconds(0));
        GoogleWorld::TearDown();
    }

    // A fresh Google and no account.
    void reset() {
        sql("delete from google_accounts");
        sql("delete from unit_marks");
        std::filesystem::remove(token_file());
        for (const char* email : {ADA, BOB}) google::drop_cached_access(email);
        google.clear_faults();
        gcal.clear_faults();
        cal = std::make_unique<test::FakeGoogleCalendar>(google.http());
    }

    std::string add_account(const std::string& email,
                            const std::optional<std::string>& domain = std::string()) {
        sql("insert into google_accounts (email, organization_id, workspace_domain, connected_at) "
            "values ($1, $2::uuid, $3, now() + (select count(*) from google_accounts) * interval '1 second')",
            {db::param(email), db::param(org_id), domain});
        const std::string refresh = google.issue_refresh_token();
        google::FileTokenStore::dev_default().save(email, refresh);
        return refresh;
    }

    void put(const std::string& calendar, const std::string& id, const std::string& title) {
        cal->put_event(calendar, {{"id", id},
                                  {"summary", title},
                                  {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                                  {"end", {{"dateTime", "2026-03-02T09:30:00Z"}}}});
    }

    void sync() {
        testing::internal::CaptureStderr();
        google::sync_org(pool, org_id);
        testing::internal::GetCapturedStderr();
    }

    // Every mark's pause is over.
    void pauses_over() { sql("update unit_marks set retry_at = now() - interval '1 second'"); }

    std::string account_error(const std::string& email = ADA) {
        return sql("select coalesce(sync_error, '-') from google_accounts where email = $1",
                   {db::param(email)});
    }

    std::string count(const std::string& statement, const std::vector<db::Param>& params = {}) {
        return sql("select count(*) from (" + statement + ") t", params);
    }

    std::string title_of(const std::string& google_id) {
        return sql("select coalesce(max(title), '-') from events where google_id = $1 and deleted_at is null",
                   {db::param(google_id)});
    }

    std::string marks_of(const std::string& service) {
        return count("select 1 from unit_marks where service = $1", {db::param(service)});
    }

    void walk(const KindWalk& kind) {
        for (const FaultCase& fault : test::all_faults()) {
            for (bool lasting : {false, true}) {
                SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
                current = fault.fault;
                reset();
                kind.arrange();
                const auto edit = fault.fault == Fault::WrongType ? kind.wrong_type
                                  : fault.fault == Fault::NulInId ? kind.nul_in_id
                                                                  : nullptr;
                kind.inject(
                    [fault, edit](const std::function<FakeResponse()>& good) {
                        // A status is Google's answer instead of acting on the request; the other
                        // faults spoil the answer of a request it acted on.
                        return test::fault_answer(fault.fault,
                                                  answers_instead(fault.fault) ? FakeResponse{} : good(),
                                                  edit, std::chrono::seconds(3));
                    },
                    lasting ? LASTING : 1);
                kind.act();
                const Now now = kind.now(fault.fault, lasting);
                if (now != Now::Either) kind.check(now == Now::Taken);
                if (lasting) {
                    // Asked again after its pause, it meets the same fault.
                    pauses_over();
                    kind.act();
                    if (now != Now::Either) kind.check(now == Now::Taken);
                }
                google.clear_faults();
                cal->clear_faults();
                pauses_over();
                kind.act();
                kind.check(true);
            }
        }
    }

    std::unique_ptr<test::FakeGoogleCalendar> cal;
    // The fault being walked.
    Fault current = Fault::Unauthorized;
};

WALKS_KIND("google calendar events.list");
WALKS_KIND("google calendar calendarList.list");
WALKS_KIND("google calendar events.get");
WALKS_KIND("google userinfo of the workspace domain");
WALKS_KIND("google oauth token refresh");
WALKS_KIND("google calendar events.insert");
WALKS_KIND("google calendar events.patch");
WALKS_KIND("google calendar events.delete");
WALKS_KIND("google calendar events.instances");
WALKS_KIND("google oauth code exchange");
WALKS_KIND("google userinfo of a connect");
WALKS_KIND("google oauth revoke");

// The unit is a calendar: the one between two others lists its new event only once the fault is
// gone, and its sync token stays where it was until then.
TEST_F(FaultWalk, EventsListCostsOnlyItsCalendar) {
    std::string token_before;
    walk({
        .arrange =
            [&] {
                add_account(ADA);
                cal->set_calendar(
                    {{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
                cal->set_calendar({{"id", TEAM}, {"summary", "Team"}, {"accessRole", "owner"}});
                cal->set_calendar({{"id", LATER}, {"summary", "Later"}, {"accessRole", "owner"}});
                for (const char* calendar : {ADA, TEAM, LATER})
                    put(calendar, std::string("old-") + calendar, "Old");
                sync();
                ASSERT_EQ(count("select 1 from events where title = 'Old'"), "3");
                token_before = sql("select google_sync_token from calendars where google_calendar_id = $1",
                                   {db::param(TEAM)});
                for (const char* calendar : {ADA, TEAM, LATER})
                    put(calendar, std::string("new-") + calendar, "New");
            },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer("GET", "/calendars/team%40group.example.com/events", answer, times);
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                EXPECT_EQ(title_of(std::string("new-") + ADA), "New");
                EXPECT_EQ(title_of(std::string("new-") + LATER), "New");
                const std::string token =
                    sql("select google_sync_token from calendars where google_calendar_id = $1",
                        {db::param(TEAM)});
                if (taken) {
                    EXPECT_EQ(title_of(std::string("new-") + TEAM), "New");
                    EXPECT_NE(token, token_before);
                    EXPECT_EQ(marks_of(google::CALENDAR_UNITS), "0");
                    EXPECT_EQ(account_error(), "-");
                    return;
                }
                EXPECT_EQ(title_of(std::string("new-") + TEAM), "-");
                EXPECT_EQ(token, token_before);
                const std::string error = account_error();
                if (marks_of(google::CALENDAR_UNITS) == "1") {
                    EXPECT_EQ(
                        error.rfind(
                            "calendar Team (team@group.example.com): its events could not be listed: ", 0),
                        0u)
                        << error;
                } else {
                    // An item whose id keys no row: the item is named, the listing made again.
                    EXPECT_NE(error.find(
                                  "1 item from Google not taken; an item of calendar team@group.example.com"),
                              std::string::npos)
                        << error;
                }
                EXPECT_EQ(error.find("127.0.0.1"), std::string::npos) << error;
            },
        .wrong_type = json_edit([](Json& page) { page["items"] = "not a list"; }),
        .nul_in_id = json_edit([](Json& page) { page["items"][0]["id"] = std::string("new-\0x", 6); }),
    });
}

// The unit is the list: while it cannot be read the known calendars are pulled all the same, and
// none is added or removed; read whole again, a new calendar arrives and one no longer listed goes.
TEST_F(FaultWalk, CalendarListCostsOnlyTheListsChanges) {
    walk({
        .arrange =
            [&] {
                add_account(ADA);
                cal->set_calendar_page_size(2);
                cal->set_calendar(
                    {{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
                cal->set_calendar({{"id", TEAM}, {"summary", "Team"}, {"accessRole", "owner"}});
                cal->set_calendar({{"id", LATER}, {"summary", "Later"}, {"accessRole", "owner"}});
                sync();
                ASSERT_EQ(count("select 1 from calendars"), "3");
                cal->remove_calendar(LATER);
                cal->set_calendar(
                    {{"id", "new@group.example.com"}, {"summary", "New"}, {"accessRole", "owner"}});
                put(ADA, "ada-new", "New");
                put(TEAM, "team-new", "New");
            },
        .inject = [&](const auto& answer,
                      int times) { cal->fault_answer("GET", "/users/me/calendarList", answer, times); },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                EXPECT_EQ(title_of("ada-new"), "New");
                EXPECT_EQ(title_of("team-new"), "New");
                const std::string calendars = sql(
                    "select string_agg(google_calendar_id, ',' order by google_calendar_id) from calendars");
                if (taken) {
                    EXPECT_EQ(calendars, "ada@example.com,new@group.example.com,team@group.example.com");
                    EXPECT_EQ(marks_of(google::ACCOUNT_UNITS), "0");
                    EXPECT_EQ(account_error(), "-");
                    return;
                }
                // Ada's own calendar is never taken away, not even when its entry's id did not read.
                EXPECT_NE(calendars.find("ada@example.com"), std::string::npos);
                EXPECT_NE(calendars.find(LATER), std::string::npos) << "removed on a list not read whole";
                EXPECT_NE(account_error(), "-");
            },
        .wrong_type = json_edit([](Json& page) {
            page["items"] = {{"id", 5}};
        }),
        // A wrong-typed entry, or one whose id holds a NUL, costs that entry and so the list's
        // removals; the page reads.
        .nul_in_id =
            json_edit([](Json& page) { page["items"][0]["id"] = std::string("ada\0", 4) + "@example.com"; }),
    });
}

// The unit is one marked event asked for again: the others asked with it are taken, it keeps its
// mark (on its row, named in the account's error) until it reads.
TEST_F(FaultWalk, EventsGetCostsOnlyItsEvent) {
    const auto bad = [](const std::string& id, const std::string& rule) {
        return Json{{"id", id},
                    {"summary", "Series"},
                    {"recurrence", {rule}},
                    {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                    {"end", {{"dateTime", "2026-03-02T09:30:00Z"}}}};
    };
    walk({
        .arrange =
            [&] {
                add_account(ADA);
                cal->set_calendar(
                    {{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
                for (const char* id : {"r1", "r2", "r3"}) cal->put_event(ADA, bad(id, "RRULE:FREQ=FOO"));
                sync();
                ASSERT_EQ(count("select 1 from events where sync_error is not null"), "3");
                // Google now answers each so that it reads, without listing it as changed.
                for (const char* id : {"r1", "r2", "r3"}) cal->mend_event(ADA, bad(id, "RRULE:FREQ=WEEKLY"));
            },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer("GET", "/calendars/ada%40example.com/events/r2", answer, times);
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                EXPECT_EQ(title_of("r1"), "Series");
                EXPECT_EQ(title_of("r3"), "Series");
                if (current == Fault::NotFound) {
                    // Google's word that the event is gone: its mark goes with it.
                    EXPECT_EQ(count("select 1 from events where google_id = 'r2'"), "0");
                    EXPECT_EQ(account_error(), "-");
                    return;
                }
                if (taken) {
                    EXPECT_EQ(title_of("r2"), "Series");
                    EXPECT_EQ(account_error(), "-");
                    return;
                }
                EXPECT_EQ(count("select 1 from events where google_id = 'r2' and sync_error is not null"),
                          "1");
                EXPECT_NE(account_error().find("event r2 of calendar ada@example.com"), std::string::npos)
                    << account_error();
            },
        .wrong_type = json_edit([](Json& event) { event["start"] = 5; }),
        .nul_in_id = json_edit([](Json& event) {
            event["id"] = std::string(
                "r\0"
                "2",
                3);
        }),
    });
}

// The unit is the account's Workspace domain, looked up once: the sync goes on without it.
TEST_F(FaultWalk, TheDomainLookupCostsOnlyTheDomain) {
    walk({
        .arrange =
            [&] {
                add_account(ADA, std::nullopt);
                cal->set_calendar(
                    {{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
                put(ADA, "e1", "Event");
            },
        .inject = [&](const auto& answer,
                      int times) { google.fault_answer("GET", "/v1/userinfo", answer, times); },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                EXPECT_EQ(title_of("e1"), "Event");
                const std::string domain = sql("select coalesce(workspace_domain, '-') from google_accounts");
                if (taken) {
                    EXPECT_NE(domain, "-");
                    EXPECT_EQ(account_error(), "-");
                    return;
                }
                EXPECT_EQ(domain, "-");
                EXPECT_EQ(account_error().rfind("the Workspace domain could not be looked up: ", 0), 0u)
                    << account_error();
            },
        .wrong_type = json_edit([](Json& user) { user["hd"] = 5; }),
        // The domain is a text of the account, not a key: made storable, it is taken.
        .nul_in_id = json_edit([](Json& user) { user["hd"] = std::string("exa\0mple.com", 12); }),
        .now = [](Fault fault,
                  bool lasting) { return fault == Fault::NulInId ? Now::Taken : usual(fault, lasting); },
    });
}

// The unit is the account: a refresh that fails ends its sync (no calendar of it is asked for)
// and the next account is synced.
TEST_F(FaultWalk, ATokenRefreshCostsOnlyItsAccount) {
    std::string ada_refresh;
    walk({
        .arrange =
            [&] {
                ada_refresh = add_account(ADA);
                add_account(BOB);
                cal->set_calendar(
                    {{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
                put(ADA, "e1", "Event");
            },
        .inject =
            [&](const auto& answer, int times) {
                google.fault_answer("POST", "/token", answer, times, [&](const RecordedRequest& request) {
                    return request.body.find(percent::form_encode(ada_refresh)) != std::string::npos;
                });
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                EXPECT_EQ(account_error(BOB), "-");
                EXPECT_EQ(count("select 1 from calendars where google_account_email = $1", {db::param(BOB)}),
                          "1");
                if (taken) {
                    EXPECT_EQ(account_error(), "-");
                    EXPECT_EQ(
                        count("select 1 from calendars where google_account_email = $1", {db::param(ADA)}),
                        "1");
                    return;
                }
                EXPECT_EQ(account_error().rfind("Google token refresh failed for ada@example.com: ", 0), 0u)
                    << account_error();
                EXPECT_EQ(account_error().find("127.0.0.1"), std::string::npos) << account_error();
                EXPECT_EQ(count("select 1 from calendars where google_account_email = $1", {db::param(ADA)}),
                          "0");
            },
        .wrong_type = json_edit([](Json& reply) { reply["expires_in"] = "soon"; }),
        .nul_in_id = json_edit([](Json& reply) { reply["access_token"] = std::string("ya29\0x", 6); }),
        // The token endpoint's own 401 refuses the grant: nothing to renew it with.
        .now =
            [](Fault fault, bool lasting) {
                return fault == Fault::Unauthorized ? Now::Marked : usual(fault, lasting);
            },
    });
}

// One push kind: three dirty events of one calendar, the fault on the second one's request.
class PushWalk : public FaultWalk {
protected:
    std::string calendar;

    void arrange_calendar() {
        add_account(ADA);
        cal->set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    }

    // Google's events g1 to g3, pulled once, then changed locally by `change` as p1 to p3.
    void arrange_pulled(const std::string& change) {
        arrange_calendar();
        for (int i = 1; i <= 3; ++i)
            cal->put_event(ADA, {{"id", "g" + std::to_string(i)},
                                 {"summary", "Old"},
                                 {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                                 {"end", {{"dateTime", "2026-03-02T09:30:00Z"}}}});
        sync();
        for (int i = 1; i <= 3; ++i)
            sql("update events set title = $2, dirty = true, updated_at = now()" + change +
                    " where google_id = $1",
                {db::param("g" + std::to_string(i)), db::param("p" + std::to_string(i))});
    }

    std::string state(const std::string& title) {
        return sql(
            "select coalesce(max(dirty::text || '|' || coalesce(sync_error, '-')), 'none') from events "
            "where title = $1",
            {db::param(title)});
    }

    void check(bool taken) {
        EXPECT_EQ(state("p1"), "false|-");
        EXPECT_EQ(state("p3"), "false|-");
        EXPECT_EQ(account_error(), "-");
        if (taken) {
            EXPECT_EQ(state("p2"), "false|-");
            EXPECT_EQ(marks_of(google::PUSH_UNITS), "0");
            return;
        }
        const std::string p2 = state("p2");
        EXPECT_EQ(p2.rfind("true|", 0), 0u) << p2;
        EXPECT_NE(p2, "true|-");
        EXPECT_EQ(p2.find("127.0.0.1"), std::string::npos) << p2;
        EXPECT_EQ(marks_of(google::PUSH_UNITS), "1");
    }
};

TEST_F(PushWalk, EventsInsertCostsOnlyItsEvent) {
    walk({
        .arrange =
            [&] {
                arrange_calendar();
                sync();
                const std::string id = sql("select id from calendars");
                for (const char* title : {"p1", "p2", "p3"})
                    sql("insert into events (calendar_id, title, starts_at, ends_at, dirty) values ($1, $2, "
                        "'2026-03-02T09:00:00Z', '2026-03-02T10:00:00Z', true)",
                        {db::param(id), db::param(std::string(title))});
            },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer("POST", "/calendars/ada%40example.com/events", answer, times,
                                  [](const RecordedRequest& r) {
                                      return Json::parse(r.body).value("summary", "") == "p2";
                                  });
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                check(taken);
                // An insert whose answer was lost and that went out again made no second event.
                std::size_t copies = 0;
                for (const Json& event : cal->events(ADA)) copies += event.value("summary", "") == "p2";
                EXPECT_EQ(copies, taken ? 1u : answers_instead(current) ? 0u : 1u);
                EXPECT_EQ(count("select 1 from events where title = 'p2'"), "1");
            },
        .wrong_type = json_edit([](Json& event) { event["id"] = 5; }),
        .nul_in_id = json_edit([](Json& event) { event["id"] = std::string("g\0x", 3); }),
        .now = [](Fault fault, bool lasting) { return write_now(fault, lasting, false); },
    });
}

TEST_F(PushWalk, EventsPatchCostsOnlyItsEvent) {
    walk({
        .arrange = [&] { arrange_pulled(""); },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer("PATCH", "/calendars/ada%40example.com/events/g2", answer, times);
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                check(taken);
                if (taken) {
                    EXPECT_NE(sql("select title from events where google_id = 'g2'"), "");
                }
            },
        .wrong_type = json_edit([](Json& event) { event["etag"] = 5; }),
        .nul_in_id = json_edit([](Json& event) {
            event["id"] = std::string(
                "g\0"
                "2",
                3);
        }),
        .now = [](Fault fault, bool lasting) { return write_now(fault, lasting, true); },
    });
}

TEST_F(PushWalk, EventsDeleteCostsOnlyItsEvent) {
    walk({
        .arrange = [&] { arrange_pulled(", deleted_at = now()"); },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer("DELETE", "/calendars/ada%40example.com/events/g2", answer, times);
            },
        .act = [&] { sync(); },
        .check =
            [&](bool taken) {
                check(taken);
                if (taken && current != Fault::NotFound) {
                    EXPECT_EQ(cal->event(ADA, "g2")->value("status", ""), "cancelled");
                }
            },
        // A deletion reads no body: a taken status is enough.
        .wrong_type = [](const std::string&) { return std::string(R"({"id":5})"); },
        .nul_in_id = [](const std::string&) { return std::string(R"({"id":"g\u00002"})"); },
        .now = [](Fault fault, bool lasting) { return write_now(fault, lasting, true); },
    });
}

TEST_F(PushWalk, EventsInstancesCostsOnlyItsEvent) {
    const std::string starts[] = {"2026-03-09T09:00:00Z", "2026-03-16T09:00:00Z", "2026-03-23T09:00:00Z"};
    walk({
        .arrange =
            [&] {
                arrange_calendar();
                cal->put_event(ADA, {{"id", "s"},
                                     {"summary", "Series"},
                                     {"recurrence", {"RRULE:FREQ=WEEKLY"}},
                                     {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                                     {"end", {{"dateTime", "2026-03-02T09:30:00Z"}}}});
                sync();
                const std::string series = sql("select id from events where google_id = 's'");
                ASSERT_NE(series, "");
                for (int i = 0; i < 3; ++i)
                    sql("insert into events (calendar_id, title, starts_at, ends_at, recurring_event_id, "
                        "original_starts_at, dirty) select calendar_id, $2, $3::timestamptz, "
                        "$3::timestamptz + interval '1 hour', id, $3::timestamptz, true from events where id "
                        "= $1",
                        {db::param(series), db::param("p" + std::to_string(i + 1)), db::param(starts[i])});
            },
        .inject =
            [&](const auto& answer, int times) {
                cal->fault_answer(
                    "GET", "/calendars/ada%40example.com/events/s/instances", answer, times,
                    [](const RecordedRequest& r) { return r.query.find("2026-03-16") != std::string::npos; });
            },
        .act = [&] { sync(); },
        .check = [&](bool taken) { check(taken); },
        .wrong_type = json_edit([](Json& page) { page["items"] = "none"; }),
        .nul_in_id = json_edit([](Json& page) { page["items"][0]["id"] = std::string("s\0x", 3); }),
    });
}

// The unit is the connect the user asked for: it fails with a reason the user can read and
// stores nothing, and the next connect goes through.
class ConnectWalk : public FaultWalk {
protected:
    std::string connect_failure() {
        try {
            google::connect(pool, org_id, false, std::nullopt, std::chrono::seconds(20));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    KindWalk connect_walk(const std::string& method, const std::string& path) {
        auto failure = std::make_shared<std::string>();
        return {
            .arrange = [] {},
            .inject = [this, method, path](const auto& answer,
                                           int times) { google.fault_answer(method, path, answer, times); },
            .act = [this, failure] { *failure = connect_failure(); },
            .check =
                [this, failure](bool taken) {
                    if (taken) {
                        EXPECT_EQ(*failure, "");
                        EXPECT_EQ(count("select 1 from google_accounts"), "1");
                        return;
                    }
                    EXPECT_NE(*failure, "");
                    EXPECT_EQ(failure->find("127.0.0.1"), std::string::npos) << *failure;
                    EXPECT_EQ(count("select 1 from google_accounts"), "0");
                    EXPECT_FALSE(std::filesystem::exists(token_file()));
                },
            .now = [](Fault fault,
                      bool) { return fault == Fault::LargerThanAnnounced ? Now::Either : Now::Marked; },
        };
    }
};

TEST_F(ConnectWalk, TheCodeExchangeFailsTheConnectWithItsReason) {
    KindWalk walk_of = connect_walk("POST", "/token");
    walk_of.wrong_type = json_edit([](Json& reply) { reply["expires_in"] = "soon"; });
    walk_of.nul_in_id = json_edit([](Json& reply) { reply["access_token"] = std::string("ya29\0x", 6); });
    walk(walk_of);
}

TEST_F(ConnectWalk, TheUserinfoFailsTheConnectWithItsReason) {
    KindWalk walk_of = connect_walk("GET", "/v1/userinfo");
    walk_of.wrong_type = json_edit([](Json& user) { user["email"] = 5; });
    walk_of.nul_in_id = json_edit([](Json& user) { user["email"] = std::string("ada\0@example.com", 16); });
    walk(walk_of);
}

// The revocation is a courtesy: whatever it meets, the account goes, and the next one too.
TEST_F(FaultWalk, TheRevocationNeverKeepsAnAccount) {
    std::string ada_refresh;
    walk({
        .arrange =
            [&] {
                ada_refresh = add_account(ADA);
                add_account(BOB);
            },
        .inject =
            [&](const auto& answer, int times) {
                google.fault_answer("POST", "/revoke", answer, times, [&](const RecordedRequest& request) {
                    return request.body.find(percent::form_encode(ada_refresh)) != std::string::npos;
                });
            },
        .act =
            [&] {
                for (const char* email : {ADA, BOB})
                    if (count("select 1 from google_accounts where email = $1",
                              {db::param(std::string(email))}) == "1")
                        google::disconnect(pool, email);
            },
        .check =
            [&](bool) {
                EXPECT_EQ(count("select 1 from google_accounts"), "0");
                EXPECT_EQ(test::read_file(token_file()), "{}");
            },
        .now = [](Fault, bool) { return Now::Taken; },
    });
}

}  // namespace calendar_fault_walk_test
}  // namespace pelko
