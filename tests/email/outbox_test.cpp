/*
 * Exercises the delayed-send outbox and the draft commands against a database and a fake mail
 * driver. A queued message is a row in email_outbox; a drain (email::send_due) takes one account's
 * due rows, hands their stored MIME to the driver, and then deletes the row or marks it 'failed'
 * or 'unknown'. The tests reach this through the store functions directly or through named
 * commands, where ok returns the result and fails the error text. They skip the waiting time by
 * rewriting send_after in SQL, so a drain that should send has to come after that update. Results
 * are read back from the table, from the driver's records and from the number of events emitted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "email/store.hpp"
#include "support/errors.hpp"
#include "world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

const char* const TOO_LATE = "too late — the message already left";

class Outbox : public MailWorld {
protected:
    // Returns the id of the new row. The subject ends up in the stored MIME, so rows with
    // different subjects can be told apart once sent. No draft id is passed.
    std::string queue(const std::string& subject, const std::string& account = ANN) {
        return email::queue_send(pool, account,
                                 email::ComposeInput::from_json({{"to", {"x@y.org"}}, {"subject", subject}}),
                                 std::nullopt);
    }
    // Makes every queued row due now.
    void make_due() { sql("update email_outbox set send_after = now() - interval '1 second'"); }
    // Gives an empty string when the id has no row, which the tests below read as "sent, discarded
    // or undone".
    std::string status(const std::string& id) {
        return sql("select coalesce(status, '') from email_outbox where id = $1", {db::param(id)});
    }
};

TEST_F(Outbox, QueuedFifteenSecondsAheadWithItsSnapshotAndUndoneWithinTheWindow) {
    std::string id = email::queue_send(pool, ANN,
                                       email::ComposeInput::from_json({{"to", {"x@y.org"}},
                                                                       {"cc", {"c@y.org"}},
                                                                       {"bcc", {"b@y.org"}},
                                                                       {"subject", "Hello"},
                                                                       {"threadId", "t9"}}),
                                       std::string("d1"));
    // Both times come from the same row, so the result is exactly 15 however slowly the test runs.
    EXPECT_EQ(sql("select extract(epoch from send_after - created_at)::int from email_outbox"), "15");
    // The key order cc, to, subject is that of jsonb, which puts shorter keys first, not that of
    // the input. Neither bcc nor threadId is part of the snapshot; the thread has its own column,
    // checked next.
    EXPECT_EQ(sql("select compose_json::text from email_outbox"),
              R"({"cc": ["c@y.org"], "to": ["x@y.org"], "subject": "Hello"})");
    // In SQL, || with a null operand gives null, so one missing column would fail the whole
    // comparison.
    EXPECT_EQ(sql("select thread_id || '/' || draft_id || '/' || status from email_outbox"), "t9/d1/queued");
    // The MIME is built when the message is queued, before any drain has run.
    EXPECT_NE(sql("select convert_from(mime_raw, 'UTF8') from email_outbox").find("Subject: Hello\r\n"),
              std::string::npos);

    Json list = ok("email_list_outbox", {{"accountEmail", ANN}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["subject"], "Hello");
    EXPECT_EQ(list[0]["status"], "queued");
    EXPECT_TRUE(list[0]["error"].is_null());
    EXPECT_EQ(list[0]["sendAfter"].get<std::string>().back(), 'Z');
    // The list is per account: Bob gets an empty array, not an error.
    EXPECT_EQ(ok("email_list_outbox", {{"accountEmail", BOB}}), Json::array());

    // Not due yet: a drain leaves it, and undo takes it back without an event.
    email::send_due(pool, ANN);
    EXPECT_TRUE(driver->sends().empty());
    EXPECT_TRUE(ok("email_undo_send", {{"outboxId", id}}).is_null());
    EXPECT_EQ(sql("select count(*) from email_outbox"), "0");
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(Outbox, UndoIsTooLateOnceTheRowLeftTheQueue) {
    std::string sending = queue("sending"), failed = queue("failed");
    // The states are set by hand, so no drain runs and the driver plays no part here.
    sql("update email_outbox set status = 'sending' where id = $1", {db::param(sending)});
    sql("update email_outbox set status = 'failed', error = 'x' where id = $1", {db::param(failed)});
    for (const std::string& id : {sending, failed})
        EXPECT_EQ(fails("email_undo_send", {{"outboxId", id}}), TOO_LATE) << id;
    // An id no row ever had is not "too late": nothing of that id was ever queued.
    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(fails("email_undo_send", {{"outboxId", unknown}}), "outbox entry not found: " + unknown);
    EXPECT_EQ(status(sending), "sending");
    // Retry leaves a 'sending' row as it is; discard removes it.
    EXPECT_TRUE(ok("email_outbox_retry", {{"accountEmail", ANN}, {"outboxId", sending}}).is_null());
    EXPECT_EQ(status(sending), "sending");
    EXPECT_TRUE(ok("email_outbox_discard", {{"outboxId", sending}}).is_null());
    EXPECT_EQ(status(sending), "");
    // One event each from the retry and the discard. The refused undos add none.
    EXPECT_EQ(event_count(), 2u);
    // Text that is no UUID fails in some other way; the test fixes just that it isn't reported as
    // too late.
    EXPECT_NE(fails("email_undo_send", {{"outboxId", "not-a-uuid"}}), TOO_LATE);
}

// A command that names a row no one has says so, changes nothing and announces nothing: neither a
// retry's drain nor a discard or delete of nothing passes for done. A view is the account's own, so
// another account's is no view of this one.
TEST_F(Outbox, EveryCommandGivenAnIdNoRowHasAnswersItsNotFoundText) {
    // This row is due on purpose: if the retry of an unknown id went on to drain the account, it
    // would be sent and the checks at the end would fail.
    const std::string waiting = queue("due");
    make_due();
    // A real view id under the wrong account, so the delete and update below must match on the
    // account as well as on the id.
    const std::string bobs_view = sql(
        "insert into email_views (account_email, name) values ($1, 'Bob''s') returning id", {db::param(BOB)});
    const std::string unknown = "00000000-0000-4000-8000-00000000abcd";
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"email_undo_send", {{"outboxId", unknown}}, "outbox entry not found: " + unknown},
        {"email_outbox_retry",
         {{"accountEmail", ANN}, {"outboxId", unknown}},
         "outbox entry not found: " + unknown},
        {"email_outbox_discard", {{"outboxId", unknown}}, "outbox entry not found: " + unknown},
        {"email_delete_view", {{"accountEmail", ANN}, {"viewId", unknown}}, "view not found"},
        {"email_delete_view", {{"accountEmail", ANN}, {"viewId", bobs_view}}, "view not found"},
        {"email_update_view",
         {{"accountEmail", ANN}, {"viewId", bobs_view}, {"name", "Mine"}, {"filters", Json::object()}},
         "view not found"},
    };
    // Fingerprint of both tables. send_after is included so that a mere rescheduling shows too.
    // The queued row and Bob's view keep both aggregates non-null; with either table empty, ||
    // would turn the whole text into null.
    const auto tables = [&] {
        return sql(
            "select (select string_agg(id || status || send_after, ',') from email_outbox) || '|' || "
            "(select string_agg(id || name, ',') from email_views)");
    };
    const std::string before = tables();
    for (const Case& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.command << " " << c.args;
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(status(waiting), "queued");
    EXPECT_TRUE(driver->sends().empty());
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(Outbox, DrainSendsDueRowsDeletesThemAndCleansUpDrafts) {
    std::string reply = email::queue_send(
        pool, ANN, email::ComposeInput::from_json({{"to", {"x@y.org"}}, {"threadId", "t1"}}),
        std::string("d-1"));
    queue("second");
    queue("of bob", BOB);
    make_due();
    // Failing to delete the draft of a sent message must neither keep its row nor stop the drain:
    // both of Ann's rows are still expected to be sent and gone.
    driver->delete_draft_failure = "drafts.delete failed (500 Internal Server Error): boom";
    email::send_due(pool, ANN);
    auto sends = driver->sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].thread_id, "t1");
    // A message queued without a threadId reaches the driver with no thread at all.
    EXPECT_FALSE(sends[1].thread_id);
    EXPECT_EQ(sql("select count(*) from email_outbox where account_email = $1", {db::param(ANN)}), "0");
    // Bob's row is just as due, but the drain was for Ann.
    EXPECT_EQ(sql("select count(*) from email_outbox where account_email = $1", {db::param(BOB)}), "1");
}

TEST_F(Outbox, FailedSendIsStoredCutToThreeHundredCharactersAndRetried) {
    std::string first = queue("first");
    make_due();
    // 299 ASCII characters, then multi-byte ones: the cut falls after the 300th character.
    std::string failure = std::string(299, 'e') + std::string("é") + std::string(700, 'x');
    // The text is 299 + 1 + 700 = 1000 characters, well over the stored limit.
    driver->send_failure = failure;
    email::send_due(pool, ANN);
    EXPECT_EQ(status(first), "failed");
    std::string stored = sql("select error from email_outbox where id = $1", {db::param(first)});
    // This is 300 characters but 301 bytes, since é takes two bytes in UTF-8. A cut at 300 bytes
    // would split it and leave invalid text.
    EXPECT_EQ(stored, std::string(299, 'e') + "é");

    // The next due row is still tried in the same drain.
    std::string second = queue("second");
    std::string third = queue("third");
    make_due();
    driver->send_failure.reset();
    // With first already 'failed' and second made so here, third is the one row left for the drain
    // to take.
    sql("update email_outbox set status = 'failed', error = 'x' where id = $1", {db::param(second)});
    email::send_due(pool, ANN);
    // The earlier failed attempt isn't in the driver's record, so the count is 1, for third.
    EXPECT_EQ(driver->sends().size(), 1u);
    EXPECT_EQ(status(third), "");

    EXPECT_TRUE(ok("email_outbox_retry", {{"accountEmail", ANN}, {"outboxId", first}}).is_null());
    // The retry command both requeues the row and drains before it returns, so the row is gone
    // without a further send_due.
    EXPECT_EQ(status(first), "");
    EXPECT_EQ(driver->sends().size(), 2u);
    // The event comes from the retry command; the direct send_due calls above emitted none.
    EXPECT_EQ(event_count(), 1u);
    // Retry drains the named account, not the row's own.
    EXPECT_TRUE(ok("email_outbox_retry", {{"accountEmail", BOB}, {"outboxId", second}}).is_null());
    // The row was requeued, but Bob's drain doesn't touch Ann's rows, so it waits for one of hers.
    EXPECT_EQ(status(second), "queued");
    EXPECT_EQ(driver->sends().size(), 2u);
}

// A send whose answer never came may have left: it is neither 'failed' nor offered for a retry
// until Gmail is asked, by its Message-ID, whether it holds it. Found, the row goes; not found, it
// is 'failed' and a retry sends it once.
TEST_F(Outbox, ASendWithoutAnAnswerIsLookedUpByItsMessageIdBeforeAnyRetry) {
    const std::string left = queue("left");
    const std::string lost = queue("lost");
    make_due();
    driver->send_unconfirmed = true;
    email::send_due(pool, ANN);
    for (const std::string& id : {left, lost}) {
        EXPECT_EQ(status(id), "unknown");
        EXPECT_EQ(sql("select error from email_outbox where id = $1", {db::param(id)}),
                  "not confirmed, looked up before any retry: messages.send failed: no answer in time");
    }
    // No retry while it is not known whether it left, and no lookup before Gmail can list it.
    driver->send_unconfirmed = false;
    // requeue_failed leaves an 'unknown' row alone, so the following drain has nothing to send.
    email::requeue_failed(pool, left);
    email::send_due(pool, ANN);
    EXPECT_EQ(status(left), "unknown");
    EXPECT_TRUE(driver->sends().empty());
    EXPECT_TRUE(driver->lookups.empty());

    // With a parenthesised group in the pattern, substring returns just that group: the id with
    // its angle brackets, without the header name.
    const auto message_id = [&](const std::string& id) {
        return sql(
            "select substring(convert_from(mime_raw, 'UTF8') from 'Message-ID: (<[^>]+>)') from "
            "email_outbox where id = $1",
            {db::param(id)});
    };
    // Both ids have to be read now, because the drain below deletes the row of the message that is
    // found.
    const std::string left_id = message_id(left), lost_id = message_id(lost);
    ASSERT_FALSE(left_id.empty());
    driver->message_ids.insert(left_id);
    // Moves both rows far enough into the past for the lookup to take place; the drain right after
    // the unanswered send looked nothing up.
    sql("update email_outbox set send_after = now() - interval '2 minutes'");
    email::send_due(pool, ANN);
    EXPECT_EQ(status(left), "") << "Gmail holds it: it left";
    EXPECT_EQ(status(lost), "failed");
    EXPECT_EQ(sql("select error from email_outbox where id = $1", {db::param(lost)}),
              "not sent: Gmail has no message of this send");
    // Compared as sets, so the order of the lookups doesn't matter.
    EXPECT_EQ(std::set<std::string>(driver->lookups.begin(), driver->lookups.end()),
              (std::set<std::string>{left_id, lost_id}));
    // The drain that settles the rows sends nothing itself; the lost message needs an explicit
    // requeue first.
    EXPECT_TRUE(driver->sends().empty());

    email::requeue_failed(pool, lost);
    email::send_due(pool, ANN);
    EXPECT_EQ(status(lost), "");
    ASSERT_EQ(driver->sends().size(), 1u);
    // The retry sends the stored MIME with its old Message-ID, so another unanswered send could
    // still be looked up by the same id.
    EXPECT_NE(driver->sends()[0].raw.find("Message-ID: " + lost_id), std::string::npos);
}

TEST_F(Outbox, ConcurrentDrainsSendEachRowOnceWithoutHoldingALock) {
    // More rows than drains, so each drain can hold one row while three others are still queued.
    constexpr int ROWS = 8, DRAINS = 5;
    for (int i = 0; i < ROWS; ++i) queue("row " + std::to_string(i));
    make_due();
    // Sends now block inside the driver until open_gate, which keeps the claimed rows in 'sending'
    // for the checks below.
    driver->hold_sends = true;
    std::vector<std::thread> drains;
    for (int i = 0; i < DRAINS; ++i) drains.emplace_back([this] { email::send_due(pool, ANN); });
    // Every drain is inside a send at once: no claim waits for another drain's send.
    ASSERT_TRUE(driver->wait_in_flight(DRAINS));
    // Undo cannot meet a claimed row; a discard during the send leaves the drain nothing to write.
    std::string claimed = sql("select id from email_outbox where status = 'sending' limit 1");
    EXPECT_EQ(fails("email_undo_send", {{"outboxId", claimed}}), TOO_LATE);
    EXPECT_TRUE(ok("email_outbox_discard", {{"outboxId", claimed}}).is_null());
    // The gate has to open before the joins, since the drains are blocked in their sends until
    // then.
    driver->open_gate();
    for (std::thread& drain : drains) drain.join();
    auto sends = driver->sends();
    // The discarded row counts as well: its send was already under way when the row was deleted.
    EXPECT_EQ(sends.size(), static_cast<std::size_t>(ROWS));
    std::set<std::string> raws;
    for (const auto& sent : sends) raws.insert(sent.raw);
    // The subjects differ, so a repeated send would show here: row 3 sent twice and row 4 never
    // would still make 8 sends, but 7 distinct messages.
    EXPECT_EQ(raws.size(), static_cast<std::size_t>(ROWS));
    EXPECT_EQ(sql("select count(*) from email_outbox"), "0");
}

TEST_F(Outbox, QueueCommandStartsADispatchThatDrainsAndEmits) {
    // Leaves time to make the row due, or to undo it, between the queue command and the dispatch
    // it starts.
    email::set_dispatch_delay(std::chrono::milliseconds(300));
    Json sent =
        ok("email_queue_send", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}, {"subject", "S"}}}});
    ASSERT_TRUE(sent.is_string());
    // Queueing emits nothing by itself; the event comes with the dispatch.
    EXPECT_EQ(event_count(), 0u);
    // The row is due only 15 s after its insert; the test moves it so the dispatch finds it due.
    make_due();
    ASSERT_TRUE(wait_events(1));
    // Checked straight after the wait, so the event has to follow the drain, not precede it.
    EXPECT_EQ(driver->sends().size(), 1u);
    EXPECT_EQ(sql("select count(*) from email_outbox"), "0");

    // After an undo the dispatch still runs and emits.
    Json undone = ok("email_queue_send", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}}}});
    EXPECT_TRUE(ok("email_undo_send", {{"outboxId", undone}}).is_null());
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(driver->sends().size(), 1u);

    EXPECT_EQ(fails("email_queue_send", {{"accountEmail", ANN}, {"input", {{"subject", "S"}}}}),
              "no recipients");
    // The account is checked by the table's foreign key, so the test looks for those words within
    // the database's error instead of comparing the whole text.
    EXPECT_NE(fails("email_queue_send", {{"accountEmail", "nobody@x.org"}, {"input", {{"to", {"x@y.org"}}}}})
                  .find("foreign key"),
              std::string::npos);
    // Neither refused command left a row behind.
    EXPECT_EQ(sql("select count(*) from email_outbox"), "0");
}

TEST_F(Outbox, Drafts) {
    Json saved =
        ok("email_save_draft", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}, {"threadId", "t1"}}}});
    EXPECT_EQ(saved, "d-new");
    EXPECT_EQ(
        ok("email_save_draft", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}}}, {"draftId", "d7"}}),
        "d-new");
    // The returned id is the driver's answer, even for the save that named d7. What was passed in
    // shows in the driver's record: no draft id for the first save, d7 for the second.
    ASSERT_EQ(driver->drafts_saved.size(), 2u);
    EXPECT_FALSE(driver->drafts_saved[0].draft_id);
    EXPECT_EQ(driver->drafts_saved[0].thread_id, "t1");
    EXPECT_EQ(driver->drafts_saved[1].draft_id, "d7");
    EXPECT_EQ(event_count(), 2u);

    // An empty id from the driver is passed on as it is and still counts as a save, with its
    // event.
    driver->draft_reply_id = "";
    EXPECT_EQ(ok("email_save_draft", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}}}}), "");
    EXPECT_EQ(fails("email_save_draft", {{"accountEmail", ANN}, {"input", {{"subject", "x"}}}}),
              "no recipients");
    driver->draft_failure = "drafts.save failed (403 Forbidden): no";
    EXPECT_EQ(fails("email_save_draft", {{"accountEmail", ANN}, {"input", {{"to", {"x@y.org"}}}}}),
              "drafts.save failed (403 Forbidden): no");
    // Two earlier saves plus the one with the empty id. The save without recipients and the one
    // the driver refused add neither a record nor an event.
    EXPECT_EQ(driver->drafts_saved.size(), 3u);
    EXPECT_EQ(event_count(), 3u);

    // Two drafts share message m2, and the first of them is the expected answer. Ids are compared
    // with case, so M2 matches nothing and gives null, not an error.
    driver->drafts = {{"d1", "m1"}, {"d2", "m2"}, {"d3", "m2"}};
    EXPECT_EQ(ok("email_draft_for_message", {{"accountEmail", ANN}, {"messageId", "m2"}}), "d2");
    EXPECT_TRUE(ok("email_draft_for_message", {{"accountEmail", ANN}, {"messageId", "M2"}}).is_null());
}

}  // namespace
}  // namespace pelko::test
