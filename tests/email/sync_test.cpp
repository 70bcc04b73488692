#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "email/reading.hpp"
#include "email/store.hpp"
#include "gmail/gmail.hpp"
#include "google/commands.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/fake_gmail.hpp"
#include "support/files.hpp"
#include "util/clock.hpp"
#include "world.hpp"

namespace pelko::test {
namespace {

using email::DriverMessageMeta;
using email::DriverThreadMeta;
using Json = nlohmann::json;

DriverMessageMeta message(const std::string& id, const std::string& thread, std::vector<std::string> labels,
                          std::optional<std::int64_t> at_seconds, const std::string& subject = "S") {
    DriverMessageMeta m;
    m.id = id;
    m.thread_id = thread;
    m.label_ids = std::move(labels);
    m.snippet = "snip " + id;
    m.headers = {{"from", {{"name", nullptr}, {"email", id + "@x.org"}}}, {"subject", subject + " " + id}};
    if (at_seconds) m.internal_at = zoned::Instant(std::chrono::seconds(*at_seconds));
    return m;
}

DriverThreadMeta thread(const std::string& id, std::vector<DriverMessageMeta> messages) {
    return DriverThreadMeta{id, std::string("h-") + id, std::move(messages)};
}

class MailSync : public MailWorld {
protected:
    // A backfill that succeeded keeps its key for the process; the next test starts without it.
    void TearDown() override {
        for (const char* account : {ANN, BOB})
            for (const char* label : {"SENT", "SPAM", "TRASH"})
                email::end(std::string(account) + "|backfill|" + label);
        MailWorld::TearDown();
    }
    std::string row(const std::string& statement) { return sql(statement, {db::param(ANN)}); }
    void add_inbox(int count) {
        auto& ids = driver->listed["INBOX"];
        for (int i = 0; i < count; ++i) {
            std::string id = "t" + std::to_string(i);
            ids.push_back(id);
            driver->threads[id] = thread(id, {message("m" + std::to_string(i), id, {"INBOX"}, 1000 + i)});
        }
    }
};

TEST_F(MailSync, SummaryTakesTheLatestNonDraftMessageAndTheLabelUnion) {
    // A newer draft, an undated message and a tie: the later of the two dated at 200 gives the summary.
    email::upsert_thread_meta(
        pool, ANN,
        thread("t1",
               {message("a", "t1", {"INBOX", "UNREAD"}, 200), message("b", "t1", {"INBOX", "IMPORTANT"}, 200),
                message("c", "t1", {"INBOX"}, std::nullopt), message("d", "t1", {"DRAFT", "UNREAD"}, 900)}));
    EXPECT_EQ(
        row("select subject || '|' || snippet || '|' || latest_from::text || '|' || message_count || '|' || "
            "has_unread || '|' || label_ids::text from email_threads where account_email = $1"),
        R"(S b|snip b|{"name": null, "email": "b@x.org"}|4|true|{INBOX,UNREAD,IMPORTANT,DRAFT})");
    EXPECT_EQ(row("select extract(epoch from latest_at)::int from email_threads where account_email = $1"),
              "200");

    // Only drafts: the last one; no "from" key gives SQL null, a non-string subject the empty text.
    DriverMessageMeta odd = message("f", "t2", {"DRAFT"}, 5);
    odd.headers = {{"subject", 7}};
    email::upsert_thread_meta(pool, ANN, thread("t2", {message("e", "t2", {"DRAFT"}, 9), odd}));
    EXPECT_EQ(row("select subject || '|' || (latest_from is null) from email_threads where id = 't2' and "
                  "account_email = $1"),
              "|true");
    // A thread without messages writes nothing.
    email::upsert_thread_meta(pool, ANN, thread("t3", {}));
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "2");
}

TEST_F(MailSync, AGroupOfThreadsIsWrittenWholeOrNotAtAll) {
    email::upsert_threads_meta(
        pool, ANN,
        std::vector<DriverThreadMeta>{thread("t1", {message("a", "t1", {"INBOX"}, 1)}),
                                      thread("t2", {message("b", "t2", {"INBOX"}, 2)})});
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t1,t2");

    // A label too long for the database's index refuses t4, and t3 of the same group goes with it.
    std::string long_label;
    for (std::uint32_t i = 0, x = 1; i < 3000; ++i, x = x * 1103515245u + 12345u)
        long_label += static_cast<char>('A' + (x >> 16) % 26);
    EXPECT_ANY_THROW(email::upsert_threads_meta(
        pool, ANN,
        std::vector<DriverThreadMeta>{thread("t3", {message("c", "t3", {"INBOX"}, 3)}),
                                      thread("t4", {message("d", "t4", {"INBOX", long_label}, 4)})}));
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t1,t2");
    EXPECT_EQ(row("select count(*) from email_messages where account_email = $1"), "2");
}

TEST_F(MailSync, RefreshKeepsBodiesAndTheAttachmentFlagAndPrunesDroppedMessages) {
    email::upsert_thread_meta(
        pool, ANN, thread("t1", {message("a", "t1", {"INBOX"}, 1), message("b", "t1", {"DRAFT"}, 2)}));
    sql("update email_messages set body_html = '<p>x</p>', attachments = '[{\"id\":\"1\"}]' where id = 'a'");
    sql("update email_threads set has_attachments = true");
    email::upsert_thread_meta(pool, ANN, thread("t1", {message("a", "t1", {"INBOX", "STARRED"}, 1)}));
    EXPECT_EQ(
        row("select body_html || attachments::text || label_ids::text from email_messages where id = 'a' and "
            "account_email = $1"),
        R"(<p>x</p>[{"id": "1"}]{INBOX,STARRED})");
    EXPECT_EQ(row("select count(*) from email_messages where account_email = $1"), "1");
    EXPECT_EQ(row("select has_attachments from email_threads where account_email = $1"), "t");
}

TEST_F(MailSync, MetadataFetchKeepsSixInFlightAndWritesEachOutcome) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
        std::string id = "t" + std::to_string(i);
        ids.push_back(id);
        driver->threads[id] = thread(id, {message("m" + std::to_string(i), id, {"INBOX"}, i)});
    }
    // t5 is gone at Gmail, t6 fails; both have cached rows.
    email::upsert_thread_meta(pool, ANN, driver->threads["t5"]);
    email::upsert_thread_meta(pool, ANN, driver->threads["t6"]);
    driver->threads.erase("t5");
    driver->failing_threads.insert("t6");
    driver->hold_metadata = true;
    std::thread fetch([&] { email::fetch_threads_meta(pool, ANN, driver, ids); });
    ASSERT_TRUE(driver->wait_metadata_in_flight(6));
    {
        std::lock_guard lock(driver->mutex);
        EXPECT_EQ(driver->metadata_calls, 6);
    }
    driver->release_metadata();
    fetch.join();
    EXPECT_EQ(driver->most_metadata_in_flight, 6);
    EXPECT_EQ(driver->metadata_calls, 7);
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t0,t1,t2,t3,t4,t6");
    EXPECT_EQ(row("select count(*) from email_messages where thread_id = 't5' and account_email = $1"), "0");
    EXPECT_EQ(row("select count(*) from email_messages where thread_id = 't6' and account_email = $1"), "1");

    // A database error on a write ends the fetch with it: an account without a row fails the
    // foreign key.
    driver->failing_threads.clear();
    EXPECT_NE(error_message([&] {
                  email::fetch_threads_meta(pool, "nobody@x.org", driver, {"t0"});
              }).find("foreign key"),
              std::string::npos);
    EXPECT_EQ(error_message([&] { email::fetch_threads_meta(pool, ANN, driver, {}); }), "<no error>");
}

TEST_F(MailSync, TheSeventhReadStartsAfterAWriteAndADatabaseErrorOnTheThirdWriteStops) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
        std::string id = "t" + std::to_string(i);
        ids.push_back(id);
        driver->threads[id] = thread(id, {message("m" + std::to_string(i), id, {"INBOX"}, i)});
    }
    auto written = [&](const std::string& id) {
        return row("select count(*) from email_threads where account_email = $1 and id = '" + id + "'") ==
               "1";
    };
    auto calls = [&] {
        std::lock_guard lock(driver->mutex);
        return driver->metadata_calls;
    };

    // Past a thread started below, a failed wait goes on, so the thread is always released and joined.
    // Six reads are held; the seventh is asked only once one of them has answered and been written.
    driver->hold_metadata = true;
    std::thread first([&] { email::fetch_threads_meta(pool, ANN, driver, ids); });
    EXPECT_TRUE(driver->wait_metadata_in_flight(6));
    EXPECT_EQ(calls(), 6);
    driver->release_metadata_of("t3");
    EXPECT_TRUE(test::eventually([&] { return calls() == 7; }, std::chrono::seconds(30)));
    EXPECT_TRUE(written("t3"));
    driver->release_metadata();
    first.join();
    sql("delete from email_threads");

    // Two writes go through; the third meets a database error, which ends the fetch: the reads
    // still in flight are never written.
    driver->hold_metadata = true;
    driver->released_metadata.clear();
    std::string error;
    std::thread second(
        [&] { error = error_message([&] { email::fetch_threads_meta(pool, ANN, driver, ids); }); });
    EXPECT_TRUE(driver->wait_metadata_in_flight(6));
    for (const std::string id : {"t0", "t1"}) {
        driver->release_metadata_of(id);
        EXPECT_TRUE(test::eventually([&] { return written(id); }, std::chrono::seconds(30)));
    }
    sql("create function refuse_thread() returns trigger language plpgsql as $$ begin raise exception "
        "'refused by the test'; end $$");
    sql("create trigger refuse_thread before insert or update on email_threads for each row execute function "
        "refuse_thread()");
    driver->release_metadata_of("t2");
    second.join();
    EXPECT_NE(error.find("refused by the test"), std::string::npos) << error;
    driver->release_metadata();
    sql("drop trigger refuse_thread on email_threads");
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t0,t1");
}

TEST_F(MailSync, SeedReadsLabelsUpToFiveHundredInboxThreadsAndTheHistoryIdFirst) {
    sql("insert into email_labels (account_email, id, name, kind) values ($1, 'old', 'Old', 'user'), ($1, "
        "'L1', "
        "'Before', 'user')",
        {db::param(ANN)});
    driver->labels = {{"INBOX", "Inbox", "system", std::nullopt, {{"id", "INBOX"}}},
                      {"L1", "Renamed", "user", Json{{"backgroundColor", "#fff"}}, {{"id", "L1"}}}};
    add_inbox(1000);
    driver->listed["q:in:inbox has:attachment"] = {"t3", "t999", "t700"};
    EXPECT_EQ(email::seed_account(pool, ANN), email::SeedOutcome::Done);
    EXPECT_EQ(
        row("select string_agg(id || '=' || name || '/' || coalesce(color->>'backgroundColor', 'null'), ',' "
            "order by id) from email_labels where account_email = $1"),
        "INBOX=Inbox/null,L1=Renamed/#fff");
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "500");
    EXPECT_EQ(
        row("select string_agg(id, ',') from email_threads where has_attachments and account_email = $1"),
        "t3");
    EXPECT_EQ(row("select gmail_history_id || (gmail_last_sync_at is not null) from google_accounts where "
                  "email = $1"),
              "100true");
    std::vector<std::string> inbox_pages;
    for (const auto& [key, token, most] : driver->list_asks)
        if (key == "INBOX") inbox_pages.push_back(token.value_or("-") + "/" + std::to_string(most));
    EXPECT_EQ(inbox_pages, (std::vector<std::string>{"-/100", "100/100", "200/100", "300/100", "400/100"}));

    // 230 threads: three pages.
    driver->listed["INBOX"].resize(230);
    driver->list_asks.clear();
    email::seed_account(pool, BOB);
    EXPECT_EQ(sql("select count(*) from email_threads where account_email = $1", {db::param(BOB)}), "230");
}

TEST_F(MailSync, SeedFailureIsStoredAndTwoSeedsAtOnceRunOne) {
    driver->profile_failure = "users.getProfile failed (401 Unauthorized): no";
    EXPECT_EQ(error_message([&] { email::seed_account(pool, ANN); }), *driver->profile_failure);
    EXPECT_EQ(
        row("select gmail_sync_error || (gmail_history_id is null) from google_accounts where email = $1"),
        *driver->profile_failure + "true");
    driver->profile_failure.reset();

    add_inbox(3);
    driver->hold_metadata = true;
    std::thread first([&] { email::seed_account(pool, ANN); });
    ASSERT_TRUE(driver->wait_metadata_in_flight(1));
    EXPECT_EQ(email::seed_account(pool, ANN), email::SeedOutcome::Skipped);
    driver->release_metadata();
    first.join();
    EXPECT_EQ(row("select gmail_sync_error is null from google_accounts where email = $1"), "t");

    // A profile without a history id leaves the account unseeded, and the seed reports it skipped.
    driver->history_id.reset();
    EXPECT_EQ(email::seed_account(pool, BOB), email::SeedOutcome::Skipped);
}

// Gmail may answer fewer ids than were asked for and still name a next page.
class ShortPages : public ScriptedDriver {
public:
    email::ThreadIdPage list_thread_ids(const std::optional<std::string>& label,
                                        const std::optional<std::string>& query,
                                        const std::optional<std::string>& token,
                                        std::uint32_t most) const override {
        email::ThreadIdPage page = ScriptedDriver::list_thread_ids(label, query, token, std::min(most, 30u));
        std::lock_guard lock(mutex);
        std::get<2>(list_asks.back()) = most;
        return page;
    }
};

TEST_F(MailSync, SeedFollowsShortPagesWithATokenUpToFiveHundredThreads) {
    auto short_pages = std::make_shared<ShortPages>();
    email::set_driver_factory([short_pages](const std::string&) { return short_pages; });
    for (const auto& [inbox, pages, fetched] :
         std::vector<std::tuple<int, std::size_t, std::string>>{{70, 3, "70"}, {1000, 17, "500"}}) {
        SCOPED_TRACE(inbox);
        sql("delete from email_threads");
        short_pages->listed["INBOX"].clear();
        short_pages->list_asks.clear();
        for (int i = 0; i < inbox; ++i) {
            std::string id = "t" + std::to_string(i);
            short_pages->listed["INBOX"].push_back(id);
            short_pages->threads[id] = thread(id, {message("m" + std::to_string(i), id, {"INBOX"}, i)});
        }
        EXPECT_EQ(email::seed_account(pool, ANN), email::SeedOutcome::Done);
        std::size_t asked = 0;
        for (const auto& [key, token, most] : short_pages->list_asks) {
            if (key != "INBOX") continue;
            ++asked;
            EXPECT_EQ(most, 100u);
        }
        EXPECT_EQ(asked, pages);
        EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), fetched);
    }
    // The first 500 listed, in Gmail's order.
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1 and id "
                  "in ('t0', 't499', 't500')"),
              "t0,t499");
}

TEST_F(MailSync, AFailedThreadFetchSkipsOnlyThatThreadAndADatabaseFailureLeavesTheAccountUnseeded) {
    add_inbox(3);
    driver->listed["q:in:inbox has:attachment"] = {"t0"};
    sql("update google_accounts set gmail_sync_error = 'earlier' where email = $1", {db::param(ANN)});

    // Gmail failing one thread is no failure of the seed: the others and the history point land,
    // and the thread is marked, the account's listing telling of it.
    driver->failing_threads.insert("t1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(email::seed_account(pool, ANN), email::SeedOutcome::Done);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("thread t1 metadata failed"), std::string::npos);
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t0,t2");
    EXPECT_EQ(
        row("select gmail_history_id || ' ' || gmail_sync_error || ' ' || (gmail_last_sync_at is not "
            "null)::text from google_accounts where email = $1"),
        "100 1 thread not taken; thread t1: threads.get(metadata) failed (500 Internal Server Error): no "
        "true");
    EXPECT_EQ(row("select string_agg(unit, ',') from unit_marks where owner = $1"), "t1");

    // A database failure part-way keeps what was written and writes no account column but the error.
    driver->failing_threads.clear();
    sql("delete from email_threads");
    sql("update google_accounts set gmail_history_id = null, gmail_last_sync_at = null");
    add_inbox(200);
    sql("create function refuse_t150() returns trigger language plpgsql as $$ begin if new.id = 't150' then "
        "raise exception 'thread t150 refused'; end if; return new; end $$");
    sql("create trigger refuse_t150 before insert on email_threads for each row execute function "
        "refuse_t150()");
    const std::string error = error_message([&] { email::seed_account(pool, ANN); });
    EXPECT_NE(error.find("thread t150 refused"), std::string::npos) << error;
    EXPECT_NE(row("select count(*) from email_threads where account_email = $1"), "0");
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1 and has_attachments"), "0");
    EXPECT_EQ(row("select (gmail_history_id is null)::text || (gmail_last_sync_at is null)::text || "
                  "gmail_sync_error from google_accounts where email = $1"),
              "truetrue" + error);
    // The seed's key is free again: the next one runs.
    sql("drop trigger refuse_t150 on email_threads");
    EXPECT_EQ(email::seed_account(pool, ANN), email::SeedOutcome::Done);
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "200");
}

TEST_F(MailSync, BackfillFetchesAHundredThreadsOnceAndAFailureLetsTheNextOneTry) {
    auto& spam = driver->listed["SPAM"];
    for (int i = 0; i < 150; ++i) {
        std::string id = "s" + std::to_string(i);
        spam.push_back(id);
        driver->threads[id] = thread(id, {message("ms" + std::to_string(i), id, {"SPAM"}, i)});
    }
    // No driver for the account (its credentials are gone): the backfill fails and keeps nothing.
    email::set_driver_factory([](const std::string& account) -> email::MailDriverHandle {
        throw Error("no stored credentials for " + account + " — reconnect the account");
    });
    EXPECT_EQ(error_message([&] { email::backfill_folder(pool, ANN, "SPAM"); }),
              "no stored credentials for ann@example.com — reconnect the account");
    email::set_driver_factory(
        [driver = driver](const std::string&) -> email::MailDriverHandle { return driver; });

    EXPECT_EQ(email::backfill_folder(pool, ANN, "SPAM"), email::SeedOutcome::Done);
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "100");
    const std::size_t asked = driver->list_asks.size();
    EXPECT_EQ(email::backfill_folder(pool, ANN, "SPAM"), email::SeedOutcome::Skipped);
    EXPECT_EQ(driver->list_asks.size(), asked) << "a folder is backfilled once per run";
    // Another account's folder of the same label is its own.
    EXPECT_EQ(email::backfill_folder(pool, BOB, "SPAM"), email::SeedOutcome::Done);
}

// A thread of a folder's backfill whose read fails is marked and shown on the account's listing;
// the backfill is done, and the next pull after the mark's pause takes the thread.
TEST_F(MailSync, AFailedThreadOfABackfillIsMarkedAndTakenByALaterPull) {
    sql("update google_accounts set gmail_history_id = '100' where email = $1", {db::param(ANN)});
    auto& sent = driver->listed["SENT"];
    for (int i = 0; i < 3; ++i) {
        std::string id = "s" + std::to_string(i);
        sent.push_back(id);
        driver->threads[id] = thread(id, {message("ms" + std::to_string(i), id, {"SENT"}, i)});
    }
    driver->failing_threads.insert("s1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(email::backfill_folder(pool, ANN, "SENT"), email::SeedOutcome::Done);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "s0,s2");
    EXPECT_EQ(row("select gmail_sync_error from google_accounts where email = $1"),
              "1 thread not taken; thread s1: threads.get(metadata) failed (500 Internal Server Error): no");

    driver->failing_threads.clear();
    sql("update unit_marks set retry_at = now()");
    email::pull_history(pool, ANN);
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "s0,s1,s2");
    EXPECT_EQ(row("select coalesce(gmail_sync_error, 'clear') from google_accounts where email = $1"),
              "clear");
    EXPECT_EQ(row("select count(*) from unit_marks where owner = $1"), "0");
}

TEST_F(MailSync, TheSeedAndBackfillTasksTellTheFrontEndOnlyWhatChanged) {
    // The statement's answer for the account once it is `value`, or at the deadline.
    const auto wait_for_row = [&](const std::string& statement, const std::string& value,
                                  const std::string& account = ANN) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto read = [&] { return sql(statement, {db::param(account)}); };
        while (read() != value && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read();
    };
    const std::string error_of =
        "select coalesce(gmail_sync_error, '') from google_accounts where email = $1";

    // A failed seed-if-needed stays silent; the enable seed tells of its failure all the same.
    driver->profile_failure = "users.getProfile failed (500 Internal Server Error): no";
    email::start_seed_if_needed(app, pool, ANN);
    EXPECT_EQ(wait_for_row(error_of, *driver->profile_failure), *driver->profile_failure);
    email::start_enable_seed(app, pool, ANN);
    ASSERT_TRUE(wait_events(1));

    // A seed-if-needed that seeds tells of it.
    driver->profile_failure.reset();
    add_inbox(2);
    email::start_seed_if_needed(app, pool, ANN);
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "2");
    EXPECT_EQ(row(error_of), "");

    // A backfill tells of its run once; the skipped second run and a failed one stay silent, and the
    // failed one's folder is tried again by the next task.
    driver->listed["TRASH"] = {"t0"};
    email::start_backfill(app, pool, ANN, "TRASH");
    ASSERT_TRUE(wait_events(3));
    email::start_backfill(app, pool, ANN, "TRASH");
    auto refused = std::make_shared<std::atomic<bool>>(false);
    email::set_driver_factory([refused](const std::string&) -> email::MailDriverHandle {
        refused->store(true);
        throw Error("no driver");
    });
    email::start_backfill(app, pool, ANN, "SENT");
    // The failed run has released its key once the key can be taken again after its refusal.
    const std::string sent_key = std::string(ANN) + "|backfill|SENT";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(refused->load() && email::try_begin(sent_key)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    email::end(sent_key);
    email::set_driver_factory(
        [driver = driver](const std::string&) -> email::MailDriverHandle { return driver; });
    driver->listed["SENT"] = {"t1"};
    email::start_backfill(app, pool, ANN, "SENT");
    ASSERT_TRUE(wait_events(4));
    // A seed without a history point in the profile is skipped and stays silent as well.
    driver->history_id.reset();
    email::start_seed_if_needed(app, pool, BOB);
    EXPECT_EQ(
        wait_for_row("select (gmail_last_sync_at is not null)::text from google_accounts where email = $1",
                     "true", BOB),
        "true");
    driver->history_id = "200";
    email::start_backfill(app, pool, BOB, "TRASH");
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(event_count(), 5u);
    std::lock_guard lock(events_mutex);
    for (const std::string& event : events) EXPECT_EQ(event, "email://changed");
}

TEST_F(MailSync, HistoryPagesFromOneStartIdFoldTheirThreads) {
    sql("update google_accounts set gmail_history_id = '50'");
    add_inbox(3);
    driver->history = {{{"t1", "t0", "t1"}, std::string("60"), std::string("1")},
                       {{"t2", "t0"}, std::nullopt, std::string("2")},
                       {{}, std::nullopt, std::nullopt}};
    email::pull_history(pool, ANN);
    EXPECT_EQ(driver->history_asks,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{
                  {"50", std::nullopt}, {"50", std::string("1")}, {"50", std::string("2")}}));
    EXPECT_EQ(driver->metadata_calls, 3);
    EXPECT_EQ(row("select gmail_history_id from google_accounts where email = $1"), "60");
    EXPECT_EQ(email::fold_touched_threads({"b", "a", "b", "c", "a"}),
              (std::vector<std::string>{"b", "a", "c"}));

    // No page with a history id keeps the stored one.
    driver->history = {{{}, std::nullopt, std::nullopt}};
    email::pull_history(pool, ANN);
    EXPECT_EQ(row("select gmail_history_id from google_accounts where email = $1"), "60");
}

TEST_F(MailSync, ExpiredHistoryWipesThreadsKeepsBodiesAndSeedsAgain) {
    sql("update google_accounts set gmail_history_id = '50'");
    email::upsert_thread_meta(pool, ANN, thread("gone", {message("g", "gone", {"INBOX"}, 1)}));
    sql("update email_messages set body_html = 'kept'");
    ASSERT_TRUE(email::try_begin(std::string(ANN) + "|backfill|SENT"));
    add_inbox(2);
    driver->history_expired = true;
    email::pull_history(pool, ANN);
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t0,t1");
    EXPECT_EQ(row("select body_html from email_messages where id = 'g' and account_email = $1"), "kept");
    EXPECT_EQ(row("select gmail_history_id from google_accounts where email = $1"), "100");
    // The backfill keys went with the threads.
    EXPECT_TRUE(email::try_begin(std::string(ANN) + "|backfill|SENT"));
    email::end(std::string(ANN) + "|backfill|SENT");
}

TEST_F(MailSync, SyncOrgStoresEachFailureAndGoesOn) {
    sql("update google_accounts set connected_at = now() - interval '1 day' where email = $1",
        {db::param(ANN)});
    sql("update google_accounts set gmail_history_id = '50'");
    driver->history_failure = "history.list failed (401 Unauthorized): bad token";
    testing::internal::CaptureStderr();
    email::sync_org(pool, org_id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[email-sync] ann@example.com failed: history.list failed (401"), std::string::npos);
    EXPECT_EQ(row("select gmail_sync_error from google_accounts where email = $1"), *driver->history_failure);
    EXPECT_EQ(driver->history_asks.size(), 2u);
    EXPECT_EQ(
        row("select gmail_history_id || (gmail_last_sync_at is null) from google_accounts where email = $1"),
        "50true");

    driver->history_failure.reset();
    EXPECT_TRUE(ok("email_sync_now", {{"organizationId", org_id}}).is_null());
    EXPECT_EQ(row("select gmail_sync_error is null from google_accounts where email = $1"), "t");
    EXPECT_EQ(event_count(), 1u);

    // A switched-off account is not pulled, and switching off keeps its rows.
    google::register_commands(registry);
    email::upsert_thread_meta(pool, ANN, thread("t9", {message("m9", "t9", {"INBOX"}, 1)}));
    EXPECT_TRUE(ok("gmail_disable", {{"email", ANN}}).is_null());
    EXPECT_EQ(event_count(), 2u);
    driver->history_asks.clear();
    email::pull_history(pool, ANN);
    EXPECT_TRUE(driver->history_asks.empty());
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "1");
    EXPECT_EQ(row("select count(*) from email_messages where account_email = $1"), "1");
}

// Ten syncs of one organisation at once: the pulls that come while one runs wait for it and share
// its outcome, so each touched thread is read once, not ten times.
TEST_F(MailSync, TenSyncsAtOnceShareOnePullAndReadEachThreadOnce) {
    sql("update google_accounts set gmail_enabled = false where email = $1", {db::param(BOB)});
    sql("update google_accounts set gmail_history_id = '50' where email = $1", {db::param(ANN)});
    add_inbox(30);
    email::DriverHistoryPage page;
    page.thread_ids = driver->listed["INBOX"];
    page.history_id = "60";
    driver->history = {page};
    driver->hold_metadata = true;
    std::vector<std::thread> syncs;
    std::vector<ipc::Answer> answers(10);
    for (std::size_t i = 0; i < answers.size(); ++i)
        syncs.emplace_back([&, i] { answers[i] = call("email_sync_now", {{"organizationId", org_id}}); });
    ASSERT_TRUE(driver->wait_metadata_in_flight(6));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (email::pulls_waiting(ANN) < answers.size() - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(email::pulls_waiting(ANN), answers.size() - 1);
    driver->release_metadata();
    for (std::thread& sync : syncs) sync.join();
    for (const ipc::Answer& answer : answers) EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(driver->metadata_calls, 30);
    EXPECT_EQ(driver->history_asks.size(), 1u);
    EXPECT_EQ(
        row("select gmail_history_id || count(t.id) from google_accounts a left join email_threads t on "
            "t.account_email = a.email where a.email = $1 group by a.gmail_history_id"),
        "6030");
    EXPECT_EQ(email::pulls_waiting(ANN), 0u);
}

// The Gmail driver itself over the fake Gmail, whose history page a route of the test replaces.
class MailSyncOverGmail : public MailSync {
protected:
    void SetUp() override {
        MailSync::SetUp();
        email::set_driver_factory(
            [](const std::string& account) { return gmail::GmailDriver(account, "tok").handle(); });
    }
    FakeGoogle google;
    FakeGmail gmail{google};
    ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    ScopedEnv origin{"GOOGLE_API_URL", google.base_url().c_str()};
};

TEST_F(MailSyncOverGmail, AnUnreadableHistoryPageIsStoredAndChangesNoThread) {
    gmail.add_message("t1", "m1", mail_fixture("plain"));
    email::sync_org(pool, org_id);
    ASSERT_EQ(row("select count(*) from email_threads where account_email = $1"), "1");
    std::string before = row("select updated_at::text from email_threads where account_email = $1");
    const FakeResponse faults[] = {
        FakeResponse::json(200, "this is not json"),
        FakeResponse::json(200, "{\"history\": \"" + std::string(40 << 20, 'x') + "\"}")};
    for (const FakeResponse& fault : faults) {
        gmail.http().on("GET", FakeGmail::path("history"), fault);
        testing::internal::CaptureStderr();
        email::sync_org(pool, org_id);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(row("select coalesce(gmail_sync_error, '') from google_accounts where email = $1"), "");
        EXPECT_EQ(row("select gmail_history_id from google_accounts where email = $1"), "5000");
        EXPECT_EQ(row("select updated_at::text from email_threads where account_email = $1"), before);
    }
}

// A history page in which each thread gained one message, named "m" and the thread's number.
Json messages_added(const std::vector<std::string>& threads) {
    Json records = Json::array();
    for (const std::string& id : threads)
        records.push_back(
            {{"messagesAdded", {{{"message", {{"id", "m" + id.substr(1)}, {"threadId", id}}}}}}});
    return records;
}

// The part of a payload whose file name is `name`, at any depth.
Json* part_named(Json& part, const std::string& name) {
    if (part.value("filename", "") == name) return &part;
    if (part.contains("parts"))
        for (Json& child : part["parts"])
            if (Json* found = part_named(child, name)) return found;
    return nullptr;
}

TEST_F(MailSyncOverGmail, ANulFromGmailIsStoredAsAReplacementAndTheThreadsAfterItArrive) {
    const std::string with_nul("a\0b", 3);
    // A label named with a NUL does not stop the first sync; the name shows the NUL's picture, as
    // every control of a name does.
    gmail.add_label({{"id", "Label_1"}, {"name", with_nul}, {"type", "user"}});
    gmail.add_label({{"id", "Label_2"}, {"name", "Later"}, {"type", "user"}});
    gmail.add_message("t1", "m1", mail_fixture("plain"));
    email::sync_org(pool, org_id);
    EXPECT_EQ(row("select string_agg(name, ',' order by id) from email_labels where account_email = $1"),
              "a\u2400b,Later");
    EXPECT_EQ(
        row("select gmail_history_id || coalesce(gmail_sync_error, '') from google_accounts where email = "
            "$1"),
        "5000");

    // A subject whose encoded word holds a NUL, as Gmail hands it over decoded (shown as the NUL's
    // picture, as every control of a subject is); an attachment
    // named with a NUL; a thread whose label id is too long for the database's index; a plain one.
    gmail.add_message("t2", "m2", "From: x@example.com\r\nSubject: =?utf-8?b?YQBi?=\r\n\r\nhi\r\n");
    gmail.edit_payload("m2", [&](Json& payload) {
        for (Json& header : payload["headers"])
            if (header["name"] == "Subject") header["value"] = with_nul;
    });
    gmail.add_message("t3", "m3", mail_fixture("attachments"));
    gmail.edit_payload("m3", [&](Json& payload) {
        Json* report = part_named(payload, "report.pdf");
        ASSERT_NE(report, nullptr);
        (*report)["filename"] = "rep" + with_nul + ".pdf";
    });
    // Letters that do not repeat in a pattern, so the index cannot compress them below its limit.
    std::string long_label;
    for (std::uint32_t i = 0, x = 1; i < 3000; ++i, x = x * 1103515245u + 12345u)
        long_label += static_cast<char>('A' + (x >> 16) % 26);
    gmail.add_message("t4", "m4", mail_fixture("plain"), {"INBOX", long_label});
    gmail.add_message("t5", "m5", mail_fixture("plain"));
    gmail.set_history({messages_added({"t2", "t3", "t4", "t5"})});
    gmail.set_history_id("5100");
    testing::internal::CaptureStderr();
    email::sync_org(pool, org_id);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[email-sync] thread t4 not stored: "), std::string::npos) << log;
    EXPECT_EQ(row("select string_agg(id, ',' order by id) from email_threads where account_email = $1"),
              "t1,t2,t3,t5");
    EXPECT_EQ(row("select subject || '|' || (select headers->>'subject' from email_messages where id = 'm2' "
                  "and account_email = $1) from email_threads where id = 't2' and account_email = $1"),
              "a\u2400b|a\u2400b");
    // The thread the database refuses is marked, as a failed read is, and the point goes on.
    EXPECT_EQ(row("select gmail_history_id || ' ' || left(gmail_sync_error, 43) from google_accounts where "
                  "email = $1"),
              "5100 1 thread not taken; thread t4: not stored: ");

    // The thread with the attachment opens; the file name keeps the NUL's picture in its place.
    email::ThreadDto opened = email::get_thread(pool, ANN, "t3");
    ASSERT_EQ(opened.messages.size(), 1u);
    std::vector<std::string> names;
    for (const email::DriverAttachment& attachment : opened.messages[0].attachments)
        names.push_back(attachment.filename);
    EXPECT_NE(std::find(names.begin(), names.end(), "repa\u2400b.pdf"), names.end());
}

TEST_F(MailSyncOverGmail, AMessageNestedPastTheBoundOpensAndTheMessageAfterItToo) {
    std::string deep =
        "From: x@example.com\r\nSubject: deep\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    for (int i = 0; i < 200000; ++i) deep += "<div>";
    deep += "bottom";
    gmail.add_message("t1", "m1", deep, {"INBOX"}, std::string("1766000000000"));
    gmail.add_message("t1", "m2", mail_fixture("plain"), {"INBOX"}, std::string("1766000001000"));
    email::sync_org(pool, org_id);
    email::ThreadDto opened = email::get_thread(pool, ANN, "t1");
    ASSERT_EQ(opened.messages.size(), 2u);
    const std::string body = opened.messages[0].body_html.value_or("");
    std::size_t divs = 0;
    for (std::size_t at = body.find("<div>"); at != std::string::npos; at = body.find("<div>", at + 1))
        ++divs;
    EXPECT_EQ(divs, 512u);
    EXPECT_NE(body.find("bottom"), std::string::npos);
    EXPECT_EQ(opened.messages[1].body_html, "<div>Just text.<br></div>");
}

// The pull runs without a command for every organisation with mail, whichever is signed in: one
// organisation's pull opens only its own accounts' drivers (each with that account's own Google
// credentials) and writes only their rows; an account of another organisation is neither opened
// nor changed.
TEST_F(MailSync, APullOfOneOrganisationOpensOnlyItsOwnAccounts) {
    const std::string other =
        sql("insert into organizations (workos_org_id, name) values ('org_2', 'P') returning id");
    sql("update google_accounts set organization_id = $2 where email = $1",
        {db::param(BOB), db::param(other)});
    sql("update google_accounts set gmail_history_id = '100'");
    email::upsert_thread_meta(pool, BOB, thread("b1", {message("bm", "b1", {"INBOX"}, 300)}));
    std::mutex mutex;
    std::vector<std::string> opened;
    email::set_driver_factory([&, driver = driver](const std::string& account) -> email::MailDriverHandle {
        std::lock_guard lock(mutex);
        opened.push_back(account);
        return driver;
    });
    const auto bob_rows = [&] {
        return sql(
            "select concat_ws('|', (select string_agg(id || ':' || subject, ',') from email_threads where "
            "account_email = $1), (select concat_ws(',', gmail_history_id, gmail_last_sync_at, "
            "gmail_sync_error) "
            "from google_accounts where email = $1))",
            {db::param(BOB)});
    };
    const std::string bob_before = bob_rows();

    email::sync_org(pool, org_id);

    std::lock_guard lock(mutex);
    ASSERT_FALSE(opened.empty());
    for (const std::string& account : opened) EXPECT_EQ(account, ANN);
    EXPECT_EQ(bob_rows(), bob_before);
    EXPECT_NE(sql("select gmail_last_sync_at from google_accounts where email = $1", {db::param(ANN)}), "");
}

// Gmail's metadata answer of one thread, as a route of the test gives it in place of the mailbox's.
FakeResponse metadata_answer(const std::string& thread) {
    return FakeResponse::json(
        200,
        Json{{"id", thread},
             {"historyId", "1"},
             {"messages",
              {{{"id", "m" + thread.substr(1)},
                {"labelIds", {"INBOX"}},
                {"internalDate", "1766000000000"},
                {"payload", {{"headers", {{{"name", "Subject"}, {"value", "s" + thread.substr(1)}}}}}}}}}}
            .dump());
}

// One 503, one 429 and one answer cut short among twenty threads of a first sync, then a thread that
// stays busy in a later one: every thread arrives, and the history point never passes one not taken.
TEST_F(MailSyncOverGmail, BusyAnswersAreAskedAgainAndTheHistoryPointNeverPassesAThreadNotTaken) {
    sql("update google_accounts set gmail_enabled = false where email = $1", {db::param(BOB)});
    // The pauses between attempts pass at once.
    clock::Scoped paused(std::make_shared<clock::ManualClock>());
    FakeResponse cut;
    cut.chunks = {R"({"id":"t7","mess)"};
    cut.cut = true;
    const std::map<std::string, FakeResponse> first_answers = {
        {"t3", FakeResponse::json(503, "busy")}, {"t5", FakeResponse::json(429, "slow down")}, {"t7", cut}};
    for (int i = 1; i <= 20; ++i) {
        const std::string id = "t" + std::to_string(i);
        gmail.add_message(id, "m" + std::to_string(i), mail_fixture("plain"));
        if (auto fault = first_answers.find(id); fault != first_answers.end())
            gmail.http().script("GET", FakeGmail::path("threads/" + id),
                                {fault->second, metadata_answer(id)});
    }
    testing::internal::CaptureStderr();
    email::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "20");
    EXPECT_EQ(row("select subject from email_threads where account_email = $1 and id = 't5'"), "s5");
    EXPECT_EQ(row("select gmail_history_id || coalesce(gmail_sync_error, '') from google_accounts where "
                  "email = $1"),
              "5000");

    // A thread that stays busy through every attempt is marked before the history point moves past
    // it; the other threads of the history land, and a pull after its pause takes it.
    std::vector<std::string> touched;
    for (int i = 1; i <= 21; ++i) touched.push_back("t" + std::to_string(i));
    gmail.add_message("t21", "m21", mail_fixture("plain"));
    gmail.set_history({messages_added(touched)});
    gmail.set_history_id("5100");
    gmail.http().on("GET", FakeGmail::path("threads/t9"), FakeResponse::json(503, "busy"));
    testing::internal::CaptureStderr();
    email::sync_org(pool, org_id);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string error = "threads.get(metadata) failed (503 Service Unavailable): busy";
    EXPECT_NE(log.find("[email-sync] thread t9 metadata failed: " + error), std::string::npos) << log;
    EXPECT_EQ(row("select gmail_history_id || ' ' || gmail_sync_error from google_accounts where email = $1"),
              "5100 1 thread not taken; thread t9: " + error);
    EXPECT_EQ(row("select count(*) from email_threads where account_email = $1"), "21");
    EXPECT_EQ(row("select verdict || ' ' || attempts from unit_marks where owner = $1 and unit = 't9'"),
              "retry later 1");

    // Before its pause is over the mark is left alone; once it is, the pull asks again.
    gmail.http().on("GET", FakeGmail::path("threads/t9"), metadata_answer("t9"));
    gmail.set_history({});
    email::sync_org(pool, org_id);
    EXPECT_EQ(row("select count(*) from unit_marks where owner = $1"), "1");
    sql("update unit_marks set retry_at = now() where owner = $1", {db::param(ANN)});
    email::sync_org(pool, org_id);
    EXPECT_EQ(row("select gmail_history_id || coalesce(gmail_sync_error, '') from google_accounts where "
                  "email = $1"),
              "5100");
    EXPECT_EQ(row("select subject from email_threads where account_email = $1 and id = 't9'"), "s9");
    EXPECT_EQ(row("select count(*) from unit_marks where owner = $1"), "0");
}

// A reply whose parts nest past the bound opens, the note telling that it is cut, and so do the
// earlier messages of its conversation.
TEST_F(MailSyncOverGmail, AReplyNested130PartsDeepLeavesItsConversationOpenable) {
    gmail.add_message("t1", "m1", mail_fixture("plain"), {"INBOX"}, std::string("1766000000000"));
    gmail.add_message("t1", "m2", mail_fixture("plain"), {"INBOX"}, std::string("1766000001000"));
    gmail.edit_payload("m2", [](Json& payload) {
        Json leaf = payload;
        for (int level = 0; level < 130; ++level)
            leaf = Json{{"mimeType", "multipart/mixed"}, {"headers", Json::array()}, {"parts", {leaf}}};
        payload = leaf;
    });
    email::sync_org(pool, org_id);
    EXPECT_EQ(row("select count(*) from email_messages where account_email = $1 and thread_id = 't1'"), "2");
    email::ThreadDto opened = email::get_thread(pool, ANN, "t1");
    ASSERT_EQ(opened.messages.size(), 2u);
    EXPECT_EQ(opened.messages[0].body_html, "<div>Just text.<br></div>");
    EXPECT_EQ(opened.messages[1].body_html, std::string(email::TRUNCATION_NOTE));
}

}  // namespace
}  // namespace pelko::test
