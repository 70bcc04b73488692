/*
 * Runs the google_list_accounts and google_disconnect commands through call() and checks what they
 * leave in the database, the token file, the fake Google server and the list of emitted events.
 * The fixture adds two helpers to the shared world: one fills the tables for an account, the other
 * counts those rows again as a single string. The disconnect tests together pin down an order of
 * steps: load the token, revoke it, clear it from the file, then delete the account row. A refused
 * or unreachable revocation does not stop that sequence, but a failed clear does.
 */
#include <gtest/gtest.h>

#include "google/google.hpp"
#include "world.hpp"

namespace pelko {
namespace {

class GoogleCommands : public test::GoogleWorld {
protected:
    // An account row with one Google calendar, an event with a fired reminder and a row in each
    // of the six mail tables.
    void add_account(const std::string& email, const std::string& org, const std::string& connected_at) {
        sql("insert into google_accounts (email, organization_id, connected_at) values ($1, $2::uuid, $3)",
            {db::param(email), db::param(org), db::param(connected_at)});
        // The address fills both google_account_email and google_calendar_id, and the returned id
        // ties the event below to this calendar. Likewise the event's id ties the reminder to the
        // event, so the inserts have to run in this order.
        std::string calendar = sql(
            "insert into calendars (organization_id, name, kind, google_account_email, google_calendar_id) "
            "values ($1::uuid, 'G', 'google', $2, $2) returning id",
            {db::param(org), db::param(email)});
        std::string event =
            sql("insert into events (calendar_id, starts_at, ends_at, google_id) values ($1::uuid, now(), "
                "now() + interval '1 hour', 'g1') returning id",
                {db::param(calendar)});
        sql("insert into reminders_fired (event_id, occurrence_start, minutes) values ($1::uuid, now(), 10)",
            {db::param(event)});
        sql("insert into email_labels (account_email, id, name, kind) values ($1, 'INBOX', 'Inbox', "
            "'system')",
            {db::param(email)});
        // The message below names thread 't1', so the thread is inserted first.
        sql("insert into email_threads (account_email, id) values ($1, 't1')", {db::param(email)});
        sql("insert into email_messages (account_email, id, thread_id) values ($1, 'm1', 't1')",
            {db::param(email)});
        sql("insert into email_outbox (account_email, mime_raw, send_after) values ($1, '\\x00', now())",
            {db::param(email)});
        sql("insert into email_views (account_email, name) values ($1, 'v')", {db::param(email)});
        sql("insert into email_folder_filters (account_email, folder) values ($1, 'inbox')",
            {db::param(email)});
    }

    // The rows that belong to the account, table by table.
    std::string rows_of(const std::string& email) {
        // The counts come in a fixed order: accounts, calendars, events, reminders, labels,
        // threads, messages, outbox, views, folder filters. The fourth one has no filter on the
        // account and counts the whole reminders_fired table, so with two accounts added it is 2
        // for either of them.
        return sql(
            "select concat_ws(',', (select count(*) from google_accounts where email = $1), "
            "(select count(*) from calendars where google_account_email = $1), "
            "(select count(*) from events e join calendars c on c.id = e.calendar_id "
            " where c.google_account_email = $1), "
            "(select count(*) from reminders_fired), "
            "(select count(*) from email_labels where account_email = $1), "
            "(select count(*) from email_threads where account_email = $1), "
            "(select count(*) from email_messages where account_email = $1), "
            "(select count(*) from email_outbox where account_email = $1), "
            "(select count(*) from email_views where account_email = $1), "
            "(select count(*) from email_folder_filters where account_email = $1))",
            {db::param(email)});
    }
};

TEST_F(GoogleCommands, ListAnswersTheOrganisationsAccountsOldestFirst) {
    ipc::Answer empty = call("google_list_accounts", {{"organizationId", org_id}});
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value.dump(), "[]");

    // The later connection is inserted first, so a listing in insertion order would fail. The
    // third account is the oldest of all but belongs to the other organisation, so it would head
    // the list if the filter were dropped.
    add_account("bob@example.com", org_id, "2026-02-01T00:00:00Z");
    add_account("ada@example.com", org_id, "2026-01-01T00:00:00Z");
    add_account("eve@example.com", other_org_id, "2025-01-01T00:00:00Z");
    sql("update google_accounts set gmail_enabled = true, sync_error = 'x' where email = 'bob@example.com'");
    ipc::Answer listed = call("google_list_accounts", {{"organizationId", org_id}});
    ASSERT_TRUE(listed.ok) << listed.value;
    // Comparing the dumped text fixes the key order as well, and requires unset times and errors
    // to appear as null instead of being left out.
    EXPECT_EQ(listed.value.dump(),
              R"([{"email":"ada@example.com","connectedAt":"2026-01-01T00:00:00Z","lastSyncAt":null,)"
              R"("syncError":null,"gmailEnabled":false,"gmailLastSyncAt":null,"gmailSyncError":null},)"
              R"({"email":"bob@example.com","connectedAt":"2026-02-01T00:00:00Z","lastSyncAt":null,)"
              R"("syncError":"x","gmailEnabled":true,"gmailLastSyncAt":null,"gmailSyncError":null}])");

    // An id that is no UUID must give a failed answer, not an empty list that looks like an
    // organisation without accounts.
    ipc::Answer bad = call("google_list_accounts", {{"organizationId", "nope"}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(GoogleCommands, DisconnectRevokesClearsDeletesAndCascades) {
    add_account("ada@example.com", org_id, "2026-01-01T00:00:00Z");
    add_account("bob@example.com", org_id, "2026-01-02T00:00:00Z");
    std::string refresh = google.issue_refresh_token();
    google::FileTokenStore store = google::FileTokenStore::dev_default();
    store.save("ada@example.com", refresh);
    // A second entry in the same file shows that the clear removes one key and does not empty the
    // store.
    store.save("bob@example.com", "bobs");
    EXPECT_EQ(rows_of("ada@example.com"), "1,1,1,2,1,1,1,1,1,1");

    ipc::Answer answer = call("google_disconnect", {{"email", "ada@example.com"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    auto revoked = google.revocations();
    ASSERT_EQ(revoked.size(), 1u);
    // The token has "//" as its second and third characters, and each slash must be form-encoded.
    // A token such as "1//abc" would be sent as "token=1%2F%2Fabc".
    EXPECT_EQ(revoked[0].body, "token=" + refresh.substr(0, 1) + "%2F%2F" + refresh.substr(3));
    EXPECT_EQ(store.load("ada@example.com"), std::nullopt);
    EXPECT_EQ(store.load("bob@example.com"), "bobs");
    // The remaining 1 is the other account's reminder, counted because that column covers the
    // whole table. The zeros after it show that the mail rows went too.
    EXPECT_EQ(rows_of("ada@example.com"), "0,0,0,1,0,0,0,0,0,0");
    EXPECT_EQ(rows_of("bob@example.com"), "1,1,1,1,1,1,1,1,1,1");
    // Comparing the whole vector also rules out a second notification for the same disconnect.
    EXPECT_EQ(events, (std::vector<std::string>{"calendar://events-changed"}));
}

TEST_F(GoogleCommands, DisconnectWithoutATokenSendsNothingAndARefusedRevocationStillRemoves) {
    add_account("ada@example.com", org_id, "2026-01-01T00:00:00Z");
    // No token was saved for this account, so there is nothing to revoke, yet the command succeeds
    // and the row goes.
    ASSERT_TRUE(call("google_disconnect", {{"email", "ada@example.com"}}).ok);
    EXPECT_EQ(google.revocations().size(), 0u);
    EXPECT_EQ(sql("select count(*) from google_accounts"), "0");

    add_account("bob@example.com", org_id, "2026-01-01T00:00:00Z");
    google::FileTokenStore::dev_default().save("bob@example.com", "bobs");
    google.fail_revoke(500, "oops");
    ASSERT_TRUE(call("google_disconnect", {{"email", "bob@example.com"}}).ok);
    // The refused request is still recorded, so the count of 1 proves that the revocation was
    // tried and its failure then passed over.
    EXPECT_EQ(google.revocations().size(), 1u);
    EXPECT_EQ(sql("select count(*) from google_accounts"), "0");
    // Clearing the last entry leaves a file holding an empty object, not an empty or deleted file.
    EXPECT_EQ(test::read_file(token_file()), "{}");

    // Google out of reach does not hold the removal up either.
    add_account("eve@example.com", org_id, "2026-01-01T00:00:00Z");
    google::FileTokenStore::dev_default().save("eve@example.com", "eves");
    google.http().stop();
    ASSERT_TRUE(call("google_disconnect", {{"email", "eve@example.com"}}).ok);
    EXPECT_EQ(sql("select count(*) from google_accounts"), "0");
}

TEST_F(GoogleCommands, AClearThatFailsKeepsTheRowAndTheCachedToken) {
    add_account("ada@example.com", org_id, "2026-01-01T00:00:00Z");
    google::FileTokenStore::dev_default().save("ada@example.com", google.issue_refresh_token());
    // This call puts an access token in the cache while the token file is still readable; the last
    // comparison of the test depends on it.
    std::string cached = google::access_token("ada@example.com");
    // The token file becomes unreadable for the clear, after the load has read it.
    google.http().on("POST", "/revoke", [this](const test::RecordedRequest&) {
        // The handler runs while the revocation request is in progress, which places the damage
        // exactly between the load and the clear. Damaging the file before the command would make
        // the load fail instead.
        test::write_file(token_file(), "not json");
        return test::FakeResponse::json(200, "{}");
    });
    ipc::Answer answer = call("google_disconnect", {{"email", "ada@example.com"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(sql("select count(*) from google_accounts"), "1");
    EXPECT_EQ(rows_of("ada@example.com"), "1,1,1,1,1,1,1,1,1,1");
    // The token file now holds "not json", so this lookup can only be answered from the cache. Had
    // the failed disconnect dropped the entry, there would be no readable refresh token to get a
    // new one with.
    EXPECT_EQ(google::access_token("ada@example.com"), cached) << "the cache entry stays";
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace pelko
