/*
 * Checks the mail badge counts and the palette search by calling both by command name over thread
 * rows inserted beforehand. Results are mostly compared as dumped JSON, so key order, nulls and
 * time format are part of what is checked. The rows are chosen so that each one left out fails a
 * condition, such as folder, account, organisation or the result limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "threads.hpp"

namespace pelko::test {
namespace {

using OrderedJson = nlohmann::ordered_json;
using V = std::vector<std::string>;

class MailCounts : public MailThreads {};

TEST_F(MailCounts, BadgesCountThreadsOfTheirFolderOnly) {
    EXPECT_EQ(ok("email_counts", {{"accountEmail", "nobody@x.org"}}).dump(),
              R"({"inboxUnread":0,"drafts":0})");
    // For ANN, u1, u2 and d2 are unread in the inbox, which makes 3; d1 and d2 are drafts, which
    // makes 2. Spam and Trash take a thread out of both counts. u2 lacks the UNREAD label, so the
    // unread flag decides, not the label.
    thread({.id = "u1", .labels = "{INBOX,UNREAD}", .unread = true});
    thread({.id = "u2", .labels = "{INBOX}", .unread = true});
    thread({.id = "spam", .labels = "{INBOX,SPAM}", .unread = true});
    thread({.id = "trash", .labels = "{INBOX,TRASH}", .unread = true});
    thread({.id = "read", .labels = "{INBOX}"});
    thread({.id = "archived", .labels = "{}", .unread = true});
    thread({.id = "d1", .labels = "{DRAFT}"});
    thread({.id = "d2", .labels = "{DRAFT,INBOX}", .unread = true});
    thread({.id = "d3", .labels = "{DRAFT,TRASH}"});
    // One thread can count in both badges: this one gives BOB 1 and 1.
    thread({.id = "b1", .labels = "{INBOX,DRAFT}", .unread = true, .account = BOB});
    EXPECT_EQ(ok("email_counts", {{"accountEmail", ANN}}).dump(), R"({"inboxUnread":3,"drafts":2})");
    EXPECT_EQ(ok("email_counts", {{"accountEmail", BOB}}).dump(), R"({"inboxUnread":1,"drafts":1})");
    // Reading the counts must not emit events.
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(MailCounts, PaletteSearchFindsSixNewestOfTheOrganisationsEnabledAccounts) {
    const std::string ann = R"({"name": "Ann Lee", "email": "ann@a.org"})";
    thread({.id = "s0", .at = "2025-02-01T00:00:00Z", .subject = "invoice 0"});
    thread({.id = "s1", .at = "2025-03-01T00:00:00Z", .subject = "Invoice March", .unread = true});
    thread({.id = "s2", .at = "2025-03-02T00:00:00.25Z", .subject = "x", .from = ann, .account = BOB});
    thread({.id = "s3", .at = "2025-03-03T00:00:00Z", .subject = "y", .snippet = "your INVoice"});
    thread({.id = "s4", .at = std::nullopt, .subject = "invoice without a time"});
    // The sender here is a JSON string, not an object with name and email. The thread must still
    // be found, with a null sender.
    thread({.id = "s5", .at = "2025-03-05T00:00:00Z", .subject = "invoice", .from = R"("not an address")"});
    thread({.id = "s6", .at = "2025-03-06T00:00:00Z", .subject = "invoice 6"});
    thread({.id = "s7", .at = "2025-03-07T00:00:00Z", .subject = "invoice 7"});
    thread({.id = "trash", .labels = "{TRASH}", .at = "2025-04-01T00:00:00Z", .subject = "invoice"});
    thread({.id = "spam", .labels = "{INBOX,SPAM}", .at = "2025-04-01T00:00:00Z", .subject = "invoice"});
    thread({.id = "pct", .at = "2024-01-01T00:00:00Z", .subject = "50%_off"});
    thread({.id = "pct2", .at = "2024-01-02T00:00:00Z", .subject = "500 off"});
    // An account of another organisation, and one of this organisation without mail.
    std::string other =
        sql("insert into organizations (workos_org_id, name) values ('org_2', 'P') returning id");
    // Both accounts get a matching thread newer than the expected hits, so either would come first
    // if the organisation or the enabled flag were ignored.
    sql("insert into google_accounts (email, organization_id, gmail_enabled) values ('o@x.org', $1, true), "
        "('off@x.org', $2, false)",
        {db::param(other), db::param(org_id)});
    thread({.id = "o1", .at = "2025-05-01T00:00:00Z", .subject = "invoice", .account = "o@x.org"});
    thread({.id = "off1", .at = "2025-05-01T00:00:00Z", .subject = "invoice", .account = "off@x.org"});

    auto search = [&](const std::string& query) {
        return ok("email_palette_search", {{"organizationId", org_id}, {"query", query}});
    };
    auto ids = [&](const std::string& query) {
        V out;
        for (const auto& hit : search(query)) out.push_back(hit["threadId"]);
        return out;
    };
    // Seven match: the timeless one is the seventh.
    EXPECT_EQ(ids("inv"), (V{"s7", "s6", "s5", "s3", "s1", "s0"}));
    // The query is trimmed and matches the sender's name or address. The hit belongs to BOB, so
    // the search covers the organisation's accounts, not just one.
    EXPECT_EQ(ids("  Ann  "), V{"s2"});
    EXPECT_EQ(ids("a.org"), V{"s2"});
    // Wildcard characters match only themselves. As a wildcard, "0%" would also find "500 off",
    // and "0_" would find both that and "50%_off".
    EXPECT_EQ(ids("0%"), V{"pct"});
    EXPECT_EQ(ids("0_"), V{});
    EXPECT_EQ(ids("nothing like it"), V{});
    // After trimming, a query needs at least two characters. Shorter ones give an empty array, not
    // an error, even though "i" occurs in many of the subjects.
    for (const char* short_text : {"", "i", "  i  ", "é", " \u00e9\t"})
        EXPECT_EQ(search(short_text), OrderedJson::array());

    OrderedJson hits = search("invoice 7");
    EXPECT_EQ(hits.dump(),
              R"([{"accountEmail":"ann@example.com","threadId":"s7","subject":"invoice 7","from":null,)"
              R"("at":"2025-03-07T00:00:00Z","unread":false}])");
    // A fraction of a second is written with three digits, .25 as .250, while whole seconds carry
    // no fraction.
    EXPECT_EQ(search("  Ann Lee").dump(),
              R"([{"accountEmail":"bob@example.com","threadId":"s2","subject":"x","from":{"name":"Ann Lee",)"
              R"("email":"ann@a.org"},"at":"2025-03-02T00:00:00.250Z","unread":false}])");
    EXPECT_TRUE(search("invoice without")[0]["at"].is_null());
    // Index 2 is s5, after s7 and s6.
    EXPECT_TRUE(search("invoice")[2]["from"].is_null());
    EXPECT_EQ(search("March")[0]["unread"], true);
    // A bad organisation id is an error that names the argument, not an empty result.
    EXPECT_NE(fails("email_palette_search", {{"organizationId", "org"}, {"query", "invoice"}})
                  .find("organizationId"),
              std::string::npos);
}

}  // namespace
}  // namespace pelko::test
