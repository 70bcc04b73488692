#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "email/email.hpp"
#include "support/files.hpp"
#include "threads.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;
using V = std::vector<std::string>;

email::DriverThreadMeta fetched(const std::string& id, const std::string& subject) {
    email::DriverMessageMeta m;
    m.id = "m-" + id;
    m.thread_id = id;
    m.label_ids = {"INBOX"};
    m.headers = {{"subject", subject}};
    m.internal_at = zoned::Instant(std::chrono::seconds(1'700'000'000));
    return email::DriverThreadMeta{id, std::string("h"), {m}};
}

// Both accounts seeded, a few cached inbox threads of ann.
class MailThreadList : public MailThreads {
protected:
    void SetUp() override {
        MailThreads::SetUp();
        sql("update google_accounts set gmail_history_id = '7'");
        thread({.id = "c1", .at = "2025-02-03T00:00:00Z", .subject = "old"});
        thread({.id = "c2", .at = "2025-02-04T00:00:00Z", .subject = "new", .unread = true});
        thread({.id = "l1", .labels = "{Label_1}", .at = "2025-02-05T00:00:00Z"});
        thread({.id = "l2", .labels = "{Label_1,UNREAD}", .at = "2025-02-06T00:00:00Z", .unread = true});
    }
    void TearDown() override {
        for (const std::string& key : held) email::end(key);
        MailThreads::TearDown();
    }

    Json list(Json args) {
        args["accountEmail"] = args.value("accountEmail", ANN);
        return ok("email_list_threads", args);
    }
    // Whether a thread list of this label or query was asked for.
    bool asked(const std::string& key) {
        std::lock_guard lock(driver->mutex);
        return std::any_of(driver->list_asks.begin(), driver->list_asks.end(),
                           [&](const auto& ask) { return std::get<0>(ask) == key; });
    }
    // The backfill keys that a finished backfill keeps for the rest of the process.
    void holds(const std::string& account, const std::string& label) {
        held.push_back(account + "|backfill|" + label);
    }

    std::vector<std::string> held;
};

TEST_F(MailThreadList, AQuerySearchesInGmailsOrderAndFetchesOnlyWhatIsNotCached) {
    driver->listed["q:from:x"] = {"n1", "c1", "gone", "c2", "c1"};
    driver->threads["n1"] = fetched("n1", "fetched");
    // The folder is not read in search mode, and the filters play no part.
    Json page =
        list({{"folder", "no such folder"}, {"query", "  from:x\n"}, {"filters", {{"read", "read"}}}});
    EXPECT_EQ(ids_of(page), (V{"n1", "c1", "c2"}));
    EXPECT_EQ(page["threads"][0]["subject"], "fetched");
    EXPECT_TRUE(page["nextCursor"].is_null());
    EXPECT_EQ(driver->metadata_calls, 2);
    ASSERT_FALSE(driver->list_asks.empty());
    EXPECT_EQ(driver->list_asks.back(),
              std::make_tuple(std::string("q:from:x"), std::optional<std::string>(), 50u));

    // The cursor is Gmail's page token, and Gmail's next token is the answer's cursor.
    for (int i = 0; i < 60; ++i) driver->listed["q:many"].push_back("c" + std::to_string(i % 2 + 1));
    page = list({{"folder", "inbox"}, {"query", "many"}, {"cursor", "3"}});
    EXPECT_EQ(std::get<1>(driver->list_asks.back()), std::optional<std::string>("3"));
    EXPECT_EQ(page["nextCursor"], "53");
    EXPECT_EQ(ids_of(page), (V{"c2", "c1"}));
    // Every id cached: the fetch has nothing to read.
    EXPECT_EQ(driver->metadata_calls, 2);

    EXPECT_EQ(list({{"folder", "inbox"}, {"query", "nothing"}}),
              Json::parse(R"({"threads":[],"nextCursor":null})"));
    EXPECT_EQ(
        fails("email_list_threads", {{"accountEmail", ANN}, {"folder", "no such folder"}, {"query", " \t"}}),
        "unknown folder 'no such folder'");
    // The search left the thread it fetched in the cache.
    EXPECT_EQ(ids_of(list({{"folder", "inbox"}, {"query", " "}})), (V{"c2", "c1", "n1"}));
    EXPECT_EQ(fails("email_list_threads", {{"accountEmail", ANN}, {"folder", "inbox"}, {"cursor", "x"}}),
              "malformed cursor");
}

TEST_F(MailThreadList, SavedDefaultsApplyToSystemFoldersOnlyAndOlderKeysOnlyWhenStored) {
    for (const char* folder : {"inbox", "label:Label_1"})
        ok("email_set_folder_filter",
           {{"accountEmail", ANN}, {"folder", folder}, {"filters", {{"read", "unread"}}}});
    std::string view = ok("email_create_view",
                          {{"accountEmail", ANN}, {"name", "Unread"}, {"filters", {{"unread", true}}}})["id"];
    ok("email_set_folder_filter",
       {{"accountEmail", ANN}, {"folder", "view:" + view}, {"filters", {{"labelsIn", {"nothing"}}}}});

    EXPECT_EQ(ids_of(list({{"folder", "inbox"}})), V{"c2"});
    EXPECT_EQ(ids_of(list({{"folder", "label:Label_1"}})), (V{"l2", "l1"}));
    EXPECT_EQ(ids_of(list({{"folder", "view:" + view}})), (V{"l2", "c2"}));
    // The older key in the argument has no effect; the default and the argument hold together.
    EXPECT_EQ(ids_of(list({{"folder", "label:Label_1"}, {"filters", {{"unread", true}}}})), (V{"l2", "l1"}));
    EXPECT_EQ(ids_of(list({{"folder", "inbox"}, {"filters", {{"read", "read"}}}})), V{});
    // The function the tools call takes no saved default.
    EXPECT_EQ(ids_of(email::list_threads(pool, ANN, email::Folder::parse("inbox"), std::nullopt, std::nullopt,
                                         std::nullopt)),
              (V{"c2", "c1"}));
    // A stored default that no longer reads fails the list of that folder.
    sql("update email_folder_filters set filters = '{\"labelsNot\": 1}' where folder = 'inbox'");
    EXPECT_NE(fails("email_list_threads", {{"accountEmail", ANN}, {"folder", "inbox"}}).find("invalid type"),
              std::string::npos);
}

TEST_F(MailThreadList, AnUnseededAccountSeedsAndAnEmptyFirstPageBackfills) {
    sql("update google_accounts set gmail_history_id = null where email = $1", {db::param(ANN)});
    // Unseeded: the seed starts, never a backfill, even of an empty Sent.
    EXPECT_EQ(ids_of(list({{"folder", "sent"}})), V{});
    ASSERT_TRUE(wait_events(1));
    EXPECT_TRUE(asked("INBOX"));
    EXPECT_FALSE(asked("SENT"));
    EXPECT_EQ(sql("select gmail_history_id from google_accounts where email = $1", {db::param(ANN)}), "100");

    // Seeded now: the same empty first page backfills its label.
    list({{"folder", "sent"}});
    holds(ANN, "SENT");
    ASSERT_TRUE(wait_events(2));
    EXPECT_TRUE(asked("SENT"));

    // A later page, a folder without a backfill label and a page with threads start nothing; the
    // next backfill shows that none of them did.
    list({{"accountEmail", BOB}, {"folder", "drafts"}, {"cursor", "0|x"}});
    list({{"accountEmail", BOB}, {"folder", "inbox"}});
    list({{"accountEmail", BOB}, {"folder", "starred"}});
    list({{"folder", "label:Label_1"}});
    list({{"accountEmail", BOB}, {"folder", "label:Label_9"}});
    holds(BOB, "Label_9");
    ASSERT_TRUE(wait_events(3));
    EXPECT_TRUE(asked("Label_9"));
    EXPECT_FALSE(asked("DRAFT"));
    EXPECT_FALSE(asked("Label_1"));
    EXPECT_EQ(event_count(), 3u);
}

}  // namespace
}  // namespace pelko::test
