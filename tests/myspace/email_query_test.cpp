#include "email/email.hpp"
#include "myspace/world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// Two Gmail accounts of the organisation (ann connected first) and a disabled one, in the zone
// Europe/Madrid.
class EmailQueryTest : public MySpaceWorld {
protected:
    void SetUp() override {
        MySpaceWorld::SetUp();
        account("ann@example.com", "2025-01-01T00:00:00Z", true);
        account("bob@example.com", "2025-01-02T00:00:00Z", true);
        account("off@example.com", "2024-01-01T00:00:00Z", false);
    }

    void account(const std::string& email, const std::string& connected, bool gmail) {
        sql("insert into google_accounts (email, organization_id, connected_at, gmail_enabled) values ($1, "
            "$2, $3, $4)",
            {db::param(email), db::param(org_id), db::param(connected), db::param(gmail)});
    }

    void thread(const std::string& account, const std::string& id, std::optional<std::string> at,
                const std::string& labels = "{INBOX}", bool unread = false,
                std::optional<std::string> from = R"({"name": "Ann", "email": "ann@x.org"})") {
        sql("insert into email_threads (account_email, id, subject, snippet, latest_from, latest_at, "
            "message_count, "
            "has_unread, label_ids) values ($1, $2, 'S ' || $2, 'snip', $3, $4, 2, $5, $6)",
            {db::param(account), db::param(id), from, at, db::param(unread), db::param(labels)});
    }

    Json query(Json args) {
        return ok("app_query_email", {{"scope", "workspace"}, {"ownerId", workspace_id}, {"args", args}});
    }

    std::vector<std::string> ids(Json args) {
        std::vector<std::string> out;
        for (const Json& row : query(std::move(args))) out.push_back(row["id"]);
        return out;
    }

    std::string refused(Json args) {
        return fails("app_query_email", {{"scope", "project"}, {"ownerId", home_project_id}, {"args", args}});
    }
};

TEST_F(EmailQueryTest, RowsOfTheEarliestAccountNewestFirstWithTimelessThreadsLast) {
    thread("ann@example.com", "t-old", "2025-03-04T08:05:00.25Z");
    thread("ann@example.com", "t-none", std::nullopt, "{INBOX,STARRED}", true, std::nullopt);
    thread("ann@example.com", "t-new", "2025-03-05T23:30:00Z", "{INBOX}", false,
           R"({"name": null, "email": "n@x.org"})");
    thread("ann@example.com", "t-trash", "2025-03-06T00:00:00Z", "{INBOX,TRASH}");
    thread("bob@example.com", "t-bob", "2025-03-07T00:00:00Z");
    Json rows = query(nullptr);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(
        nlohmann::ordered_json(rows[0]).dump(),
        R"({"account":"ann@example.com","at":"2025-03-05T23:30:00+00:00","date":"2025-03-06","from":"n@x.org",)"
        R"("fromEmail":"n@x.org","hasAttachments":false,"id":"t-new","messages":2,"snippet":"snip","starred":false,)"
        R"("subject":"S t-new","time":"00:30","unread":false})");
    EXPECT_EQ(rows[1]["id"], "t-old");
    EXPECT_EQ(rows[1]["at"], "2025-03-04T08:05:00.250+00:00");
    EXPECT_EQ(rows[1]["from"], "Ann");
    EXPECT_EQ(rows[2]["id"], "t-none");
    for (const char* key : {"date", "time", "at", "from", "fromEmail"}) EXPECT_EQ(rows[2][key], "") << key;
    EXPECT_EQ(rows[2]["starred"], true);
    EXPECT_EQ(rows[2]["unread"], true);
}

TEST_F(EmailQueryTest, SettingsChooseAccountFolderUnreadAndLimit) {
    for (int i = 0; i < 60; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2025-03-01T10:%02d:00Z", i);
        thread("bob@example.com", "b" + std::to_string(100 + i), at, "{INBOX,Label_7}", i % 2 == 0);
    }
    thread("bob@example.com", "sent", "2025-03-02T00:00:00Z", "{SENT}");
    struct Case {
        Json args;
        std::size_t rows;
        std::string first;
    };
    const Case cases[] = {
        {{{"account", "bob@example.com"}}, 25, "b159"},
        {{{"account", "bob@example.com"}, {"limit", 0}}, 1, "b159"},
        {{{"account", "bob@example.com"}, {"limit", 3.7}}, 3, "b159"},
        {{{"account", "bob@example.com"}, {"limit", 100}}, 50, "b159"},
        {{{"account", "bob@example.com"}, {"limit", "9"}}, 25, "b159"},
        {{{"account", "bob@example.com"}, {"unread", true}, {"limit", 50}}, 30, "b158"},
        {{{"account", "bob@example.com"}, {"unread", "yes"}, {"limit", 50}}, 50, "b159"},
        {{{"account", "bob@example.com"}, {"folder", "sent"}}, 1, "sent"},
        {{{"account", "bob@example.com"}, {"folder", "label:Label_7"}, {"limit", 2}}, 2, "b159"},
        {{{"account", 7}}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got = ids(c.args);
        ASSERT_EQ(got.size(), c.rows) << c.args;
        if (!got.empty()) {
            EXPECT_EQ(got[0], c.first) << c.args;
        }
    }
}

TEST_F(EmailQueryTest, ASavedViewAppliesItsFiltersForItsOwnAccountOnly) {
    thread("ann@example.com", "match", "2025-03-01T00:00:00Z", "{Label_1}");
    thread("ann@example.com", "other", "2025-03-02T00:00:00Z", "{Label_2}");
    thread("ann@example.com", "spam", "2025-03-03T00:00:00Z", "{Label_1,SPAM}");
    // The older form's labelIds folds into labelsIn.
    std::string view =
        sql("insert into email_views (account_email, name, filters) values ('ann@example.com', 'V', "
            "'{\"labelIds\": [\"Label_1\"]}') returning id");
    EXPECT_EQ(ids({{"folder", "view:" + view}}), std::vector<std::string>{"match"});
    EXPECT_EQ(refused({{"account", "bob@example.com"}, {"folder", "view:" + view}}), "view not found");
    sql("update email_views set filters = '{\"labelsIn\": null}' where id = $1", {db::param(view)});
    EXPECT_EQ(refused({{"folder", "view:" + view}}).find("invalid type: null"), 0u);
}

TEST_F(EmailQueryTest, AccountsAndFoldersAreMatchedExactly) {
    EXPECT_EQ(refused({{"account", "Ann@example.com"}}), "Google account not connected: Ann@example.com");
    EXPECT_EQ(refused({{"account", "off@example.com"}}), "Google account not connected: off@example.com");
    EXPECT_EQ(refused({{"folder", "Inbox"}}), "unknown folder 'Inbox'");
    EXPECT_EQ(refused({{"folder", "label:"}}), "unknown folder 'label:'");
    EXPECT_EQ(refused({{"folder", "view:nope"}}), "invalid view id 'nope'");
    sql("update google_accounts set gmail_enabled = false");
    EXPECT_EQ(refused(nullptr),
              "no Google account connected to this workspace — connect one in Settings → Email");
}

TEST(EmailFilters, ClausesBindEveryValueAndReadBothForms) {
    email::ViewFilters filters = email::ViewFilters::from_json(Json::parse(
        R"({"labelsIn": ["A", "B"], "labelsNot": ["C"], "categoriesIn": ["social"], "read": {"unread": null},
            "location": "archived", "attachment": false, "from": "  50%_off\\ ", "subject": " ", "ignored": 1})"));
    email::QueryBuilder query;
    email::push_filter_clauses(query, filters);
    EXPECT_EQ(
        query.sql,
        " and (($1 = any(label_ids)) or ($2 = any(label_ids))) and not ($3 = any(label_ids)) and (($4 = "
        "any(label_ids))) and has_unread and not ('INBOX' = any(label_ids)) and not has_attachments and "
        "(latest_from->>'email' ilike $5 or latest_from->>'name' ilike $6)");
    EXPECT_EQ(query.params[3], "CATEGORY_SOCIAL");
    EXPECT_EQ(query.params[4], "%50\\%\\_off\\\\%");

    email::ViewFilters old =
        email::ViewFilters::from_json(Json::parse(R"([[], [], [], [], "read", null, null, null,
        null, null, ["X"], "forums", true, true, true])"))
            .normalize();
    EXPECT_EQ(
        old.to_json().dump(),
        R"({"labelsIn":["X"],"labelsNot":[],"categoriesIn":["forums"],"categoriesNot":[],"read":"read",)"
        R"("location":"inbox","attachment":true,"from":null,"recipient":null,"subject":null})");
    email::ViewFilters bad;
    bad.categories_in = {"Social"};
    email::QueryBuilder discarded;
    EXPECT_THROW(email::push_filter_clauses(discarded, bad), Error);
}

}  // namespace
}  // namespace pelko::test
