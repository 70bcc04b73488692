/*
 * Runs the label commands against the cache tables and the real Gmail driver, which talks to a
 * fake Gmail over HTTP. A test seeds rows in the cache, and mail or labels in the fake where Gmail
 * must know them too, then calls a command through ok or fails. It compares three results: the
 * command's answer, the requests that reached Gmail, and the rows and event count left behind.
 * Requests and events add up over a test body, so later counts include what earlier steps caused,
 * and steps can't be reordered without changing the numbers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gmail/gmail.hpp"
#include "support/env.hpp"
#include "support/fake_gmail.hpp"
#include "threads.hpp"
#include "util/clock.hpp"

namespace pelko::test {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The Gmail driver itself over the fake Gmail, so that statuses and bodies are Gmail's own.
class MailLabels : public MailThreads {
protected:
    // The factory is set for the whole process, and the last test swaps in one that throws.
    // Setting it here before each test puts the working driver back, so the order of tests doesn't
    // matter.
    void SetUp() override {
        MailThreads::SetUp();
        email::set_driver_factory(
            [](const std::string& account) { return gmail::GmailDriver(account, "tok").handle(); });
    }

    // Writes the cache row alone. The fake Gmail doesn't learn of the label, so a test that needs
    // it on both sides also calls add_label. The color is JSON text; left out, the column is SQL
    // null, which differs from passing the JSON text "null".
    void label(const std::string& id, const std::string& name, const std::string& kind,
               std::optional<std::string> color = std::nullopt) {
        sql("insert into email_labels (account_email, id, name, kind, color, payload) values ($1, $2, $3, "
            "$4, $5, "
            "'{}')",
            {db::param(ANN), db::param(id), db::param(name), db::param(kind), color});
    }
    // Keeps whatever isn't a GET, so label deletions count here as well as creations and thread
    // changes. The result is a copy of the requests since the test began, and sizes taken later in
    // a test grow from the earlier ones.
    std::vector<test::RecordedRequest> posts() const {
        std::vector<test::RecordedRequest> out;
        for (const auto& request : gmail.requests())
            if (request.method != "GET") out.push_back(request);
        return out;
    }
    // Looks up by thread id without the account, so a test must not use one id for two accounts if
    // it reads the flag this way. The answer is the text "true" or "false".
    std::string unread(const std::string& id) {
        return sql("select has_unread::text from email_threads where id = $1", {db::param(id)});
    }

    // Members are built in the order declared: the fake Gmail and the GOOGLE_API_URL value both
    // take from google, so it has to stay first. All four exist before SetUp runs.
    FakeGoogle google;
    FakeGmail gmail{google};
    ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    ScopedEnv origin{"GOOGLE_API_URL", google.base_url().c_str()};
};

TEST_F(MailLabels, ListingComesFromTheCacheUserLabelsFirst) {
    EXPECT_EQ(ok("email_list_labels", {{"accountEmail", ANN}}), OrderedJson::array());
    label("INBOX", "INBOX", "system");
    label("L2", "beta", "user", R"({"backgroundColor": "#fb4c2f", "textColor": "#fff"})");
    // Only a backgroundColor that is a string comes out as the color. The number here, the missing
    // key of L3, the JSON null of L4 and the SQL null of INBOX all list as null, without an error.
    label("L1", "Alpha", "user", R"({"backgroundColor": 7})");
    label("L3", "gamma", "user", R"({"textColor": "#000"})");
    label("L4", "delta", "user", "null");
    // The user rows come in name order: delta (L4) stands before gamma (L3), which neither the ids
    // nor the order of insertion would give. Comparing the dumped text also fixes the order of the
    // keys.
    EXPECT_EQ(ok("email_list_labels", {{"accountEmail", ANN}}).dump(),
              R"([{"id":"L1","name":"Alpha","kind":"user","color":null},)"
              R"({"id":"L2","name":"beta","kind":"user","color":"#fb4c2f"},)"
              R"({"id":"L4","name":"delta","kind":"user","color":null},)"
              R"({"id":"L3","name":"gamma","kind":"user","color":null},)"
              R"({"id":"INBOX","name":"INBOX","kind":"system","color":null}])");
    EXPECT_TRUE(gmail.requests().empty());
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(MailLabels, CreatingAsksGmailThenCachesWhatItAnswered) {
    OrderedJson made = ok("email_create_label", {{"accountEmail", ANN}, {"name", " Work "}});
    EXPECT_EQ(made.dump(), R"({"id":"Label_1","name":" Work ","kind":"user","color":null})");
    ASSERT_EQ(posts().size(), 1u);
    // Both sides are parsed, so the order of keys in the request body is free. The blanks around
    // the name are not: they must reach Gmail, the answer and the cache as typed.
    EXPECT_EQ(nlohmann::json::parse(posts()[0].body),
              nlohmann::json::parse(
                  R"({"labelListVisibility":"labelShow","messageListVisibility":"show","name":" Work "})"));
    EXPECT_EQ(sql("select name || '|' || kind from email_labels where id = 'Label_1'"), " Work |user");
    EXPECT_EQ(event_count(), 1u);

    // An answer without a name keeps the asked one; a cached row of that id keeps its kind.
    label("L7", "old", "system");
    // From here a canned reply stands in for the fake's own handling of label creation, so the
    // test chooses the id L7 that is already cached.
    gmail.http().on("POST", FakeGmail::path("labels"),
                    FakeResponse::json(200, R"({"id": "L7", "color": {"backgroundColor": "#000"}})"));
    made = ok("email_create_label", {{"accountEmail", ANN}, {"name", "Asked"}});
    // The answer says user although the stored row stays system, so the two are checked
    // separately.
    EXPECT_EQ(made.dump(), R"({"id":"L7","name":"Asked","kind":"user","color":"#000"})");
    EXPECT_EQ(
        sql("select name || '|' || kind || '|' || (color->>'backgroundColor') from email_labels where id = "
            "'L7'"),
        "Asked|system|#000");
    EXPECT_EQ(event_count(), 2u);

    // A 200 without an id is a failure too, since there is nothing to cache the label under. In
    // the second reply the line break of the body becomes a space, which keeps the error on one
    // line.
    const std::pair<FakeResponse, std::string> refusals[] = {
        {FakeResponse::json(200, R"({"name": "x"})"), "labels.create returned no id"},
        {FakeResponse::json(409, "Label name exists\nor conflicts"),
         "labels.create failed (409 Conflict): Label name exists or conflicts"},
    };
    for (const auto& [reply, error] : refusals) {
        gmail.http().on("POST", FakeGmail::path("labels"), reply);
        EXPECT_EQ(fails("email_create_label", {{"accountEmail", ANN}, {"name", "x"}}), error);
    }
    // The two rows are Label_1 and L7; the refused creations added no row and no event.
    EXPECT_EQ(sql("select count(*) from email_labels"), "2");
    EXPECT_EQ(event_count(), 2u);
}

TEST_F(MailLabels, DeletingRemovesTheIdEverywhereOnlyWhenGmailDid) {
    // Gmail is given L1 alone, while the cache gets L1 and L2. That difference makes the second
    // deletion below end in a 404.
    gmail.add_label({{"id", "L1"}, {"name", "one"}, {"type", "user"}});
    label("L1", "one", "user");
    label("L2", "two", "user");
    // The thread is flagged unread without carrying the UNREAD label, so the check further down
    // shows that deleting a label leaves the flag alone instead of working it out again from the
    // labels.
    thread({.id = "t1", .labels = "{INBOX,L1,L2}", .unread = true});
    message("t1", "m1", OrderedJson::object(), "{L1,UNREAD}");
    // Bob's thread carries the same label id. Label ids belong to one account, so Ann's deletion
    // must not reach it.
    thread({.id = "b1", .labels = "{L1}", .account = BOB});
    EXPECT_TRUE(ok("email_delete_label", {{"accountEmail", ANN}, {"labelId", "L1"}}).is_null());
    EXPECT_EQ(posts().back().path, FakeGmail::path("labels/L1"));
    EXPECT_EQ(labels_of("email_threads", "t1"), "INBOX,L2");
    EXPECT_EQ(labels_of("email_messages", "m1"), "UNREAD");
    EXPECT_EQ(unread("t1"), "true");
    EXPECT_EQ(labels_of("email_threads", "b1"), "L1");
    EXPECT_EQ(sql("select string_agg(id, ',') from email_labels"), "L2");
    EXPECT_EQ(event_count(), 1u);

    // Gmail no longer has L2: its 404 is a failure and the cache keeps the label.
    EXPECT_EQ(fails("email_delete_label", {{"accountEmail", ANN}, {"labelId", "L2"}}),
              "labels.delete failed (404 Not Found): "
              R"({"error":{"code":404,"message":"Requested entity was not found."}})");
    EXPECT_EQ(labels_of("email_threads", "t1"), "INBOX,L2");
    EXPECT_EQ(sql("select string_agg(id, ',') from email_labels"), "L2");
    EXPECT_EQ(event_count(), 1u);
}

TEST_F(MailLabels, ThreadChangesFollowTheRequestAndTheUnreadRule) {
    struct Case {
        std::vector<std::string> add, remove;
        std::string labels;  // of both threads, which carried INBOX and STARRED
        std::string unread;  // of the thread that was unread, and of the one that was read
        std::string unread_from_read;
        std::string message;  // of a message that carried INBOX alone
    };
    // Additions apply first and removals last. With UNREAD in both lists the removal wins, and
    // both threads end up read. Without UNREAD in either list the flag keeps its value, so t1
    // stays unread and t2 read. Removing SPAM, which nothing carries, changes no labels, and TRASH
    // added twice is stored once: INBOX,STARRED becomes STARRED,TRASH.
    const Case cases[] = {
        {{"UNREAD"}, {}, "INBOX,STARRED,UNREAD", "true", "true", "INBOX,UNREAD"},
        {{}, {"UNREAD"}, "INBOX,STARRED", "false", "false", "INBOX"},
        {{"UNREAD"}, {"UNREAD"}, "INBOX,STARRED", "false", "false", "INBOX"},
        {{"STARRED"}, {}, "INBOX,STARRED", "true", "false", "INBOX,STARRED"},
        {{}, {"SPAM"}, "INBOX,STARRED", "true", "false", "INBOX"},
        {{"TRASH", "TRASH"}, {"INBOX"}, "STARRED,TRASH", "true", "false", "TRASH"},
    };
    // The mail is added to the fake once and keeps the changes of earlier cases, while the cached
    // rows are rebuilt for each case. The expected labels therefore follow from the cached rows
    // and the request, not from the state at Gmail.
    for (const char* id : {"t1", "t2"}) gmail.add_message(id, std::string("g") + id, mail_fixture("plain"));
    for (const Case& c : cases) {
        sql("delete from email_threads");
        sql("delete from email_messages");
        thread({.id = "t1", .labels = "{INBOX,STARRED}", .unread = true});
        thread({.id = "t2", .labels = "{INBOX,STARRED}", .unread = false});
        message("t1", "m1", OrderedJson::object(), "{INBOX}");
        message("t2", "m2", OrderedJson::object(), "{INBOX,STARRED}");
        // Puts both threads a day back, so one that the command doesn't touch would still be older
        // than the hour checked below.
        sql("update email_threads set updated_at = now() - interval '1 day'");
        ok("email_modify_threads",
           {{"accountEmail", ANN}, {"threadIds", {"t1", "t2"}}, {"add", c.add}, {"remove", c.remove}});
        const std::string label = OrderedJson(c.add).dump() + OrderedJson(c.remove).dump();
        EXPECT_EQ(labels_of("email_threads", "t1"), c.labels) << label;
        EXPECT_EQ(labels_of("email_threads", "t2"), c.labels) << label;
        EXPECT_EQ(unread("t1"), c.unread) << label;
        EXPECT_EQ(unread("t2"), c.unread_from_read) << label;
        EXPECT_EQ(labels_of("email_messages", "m1"), c.message) << label;
        // m2 starts with the same labels as the threads, so it must end with the same ones.
        EXPECT_EQ(labels_of("email_messages", "m2"), c.labels) << label;
        // Every named thread is touched, also when its labels stayed as they were.
        EXPECT_EQ(sql("select count(*) from email_threads where updated_at < now() - interval '1 hour'"), "0")
            << label;
    }
    // Looks at the last request of the last case: the repeated TRASH goes to Gmail as given,
    // though the cache holds it once.
    EXPECT_EQ(OrderedJson::parse(posts().back().body).dump(),
              R"({"addLabelIds":["TRASH","TRASH"],"removeLabelIds":["INBOX"]})");
}

// The provider takes one paced request per thread, so a thread named again is asked for once, in
// the order it was first named, and changed once in the cache.
TEST_F(MailLabels, AThreadNamedManyTimesIsAskedForOnce) {
    for (const char* id : {"t1", "t2"}) {
        thread({.id = id, .labels = "{INBOX}", .unread = true});
        gmail.add_message(id, std::string("g") + id, mail_fixture("plain"));
    }
    std::vector<std::string> named;
    // Makes 5000 names of two threads, with t2 first, so the expected order of requests differs
    // from the order of the ids.
    for (int i = 0; i < 2500; ++i) named.insert(named.end(), {"t2", "t1"});
    auto paced = std::make_shared<clock::ManualClock>();
    {
        clock::Scoped scoped{paced};
        EXPECT_TRUE(
            ok("email_modify_threads",
               {{"accountEmail", ANN}, {"threadIds", named}, {"add", {"STARRED"}}, {"remove", {"UNREAD"}}})
                .is_null());
    }
    std::vector<std::string> asked;
    for (const auto& request : posts()) asked.push_back(request.path);
    EXPECT_EQ(asked, (std::vector<std::string>{FakeGmail::path("threads/t2/modify"),
                                               FakeGmail::path("threads/t1/modify")}));
    // Two requests stay below the fifteen after which a pause is due. Asking once per name would
    // have left waits on this clock.
    EXPECT_TRUE(paced->waits().empty());
    for (const char* id : {"t1", "t2"}) {
        EXPECT_EQ(labels_of("email_threads", id), "INBOX,STARRED") << id;
        EXPECT_EQ(unread(id), "false") << id;
    }
    // The event belongs to the command, not to the thread: two changed threads still give one.
    EXPECT_EQ(event_count(), 1u);
}

TEST_F(MailLabels, AThreadGmailRefusesLeavesTheCacheAsItWas) {
    for (int i = 1; i <= 5; ++i) {
        std::string id = "t" + std::to_string(i);
        thread({.id = id, .labels = "{INBOX}"});
        gmail.add_message(id, "g" + id, mail_fixture("plain"));
    }
    const std::vector<std::string> five = {"t1", "t2", "t3", "t4", "t5"};
    gmail.http().on("POST", FakeGmail::path("threads/t3/modify"), FakeResponse::json(403, "Forbidden\nhere"));
    EXPECT_EQ(fails("email_modify_threads", {{"accountEmail", ANN},
                                             {"threadIds", five},
                                             {"add", OrderedJson::array()},
                                             {"remove", {"INBOX"}}}),
              "threads.modify failed (403 Forbidden): Forbidden here");
    // The requests were t1, t2 and t3. The refusal ends the run, so t4 and t5 are not asked for.
    ASSERT_EQ(posts().size(), 3u);
    EXPECT_EQ(posts()[2].path, FakeGmail::path("threads/t3/modify"));
    // Gmail had already changed t1 when t3 was refused, yet the cache still shows INBOX on all
    // five threads. The cache is written only after the requests are through, so a failure partway
    // leaves Gmail ahead of it.
    EXPECT_EQ(gmail.thread_labels("t1"), std::vector<std::string>{});
    EXPECT_EQ(sql("select count(*) from email_threads where 'INBOX' = any(label_ids)"), "5");
    EXPECT_EQ(event_count(), 0u);

    // Gmail no longer has t9, not cached either: the others still change, at Gmail and here.
    EXPECT_TRUE(ok("email_modify_threads", {{"accountEmail", ANN},
                                            {"threadIds", {"t4", "t9", "t5"}},
                                            {"add", OrderedJson::array()},
                                            {"remove", {"INBOX"}}})
                    .is_null());
    // Three earlier requests and three new ones: t9 is asked for as well, and its absence at Gmail
    // doesn't stop t5 after it.
    EXPECT_EQ(posts().size(), 6u);
    EXPECT_EQ(sql("select string_agg(id, ',' order by id) from email_threads where 'INBOX' = any(label_ids)"),
              "t1,t2,t3");
    EXPECT_EQ(event_count(), 1u);

    // No threads: no request, nothing changed, and still the event.
    EXPECT_TRUE(ok("email_modify_threads", {{"accountEmail", ANN},
                                            {"threadIds", OrderedJson::array()},
                                            {"add", {"STARRED"}},
                                            {"remove", OrderedJson::array()}})
                    .is_null());
    EXPECT_EQ(posts().size(), 6u);
    EXPECT_EQ(event_count(), 2u);

    // Sixteen threads: fifteen requests, one pause of 100 ms, the sixteenth, then the cache.
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i) {
        sixteen.push_back("s" + std::to_string(i));
        thread({.id = sixteen.back(), .labels = "{INBOX}"});
        gmail.add_message(sixteen.back(), "gs" + std::to_string(i), mail_fixture("plain"));
    }
    auto paced = std::make_shared<clock::ManualClock>();
    {
        clock::Scoped scoped{paced};
        ok("email_modify_threads", {{"accountEmail", ANN},
                                    {"threadIds", sixteen},
                                    {"add", {"STARRED"}},
                                    {"remove", OrderedJson::array()}});
    }
    EXPECT_EQ(paced->waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
    // Six requests from before plus sixteen.
    EXPECT_EQ(posts().size(), 22u);
    // Just the sixteen new threads carry STARRED, so the earlier call with an empty list starred
    // nothing.
    EXPECT_EQ(sql("select count(*) from email_threads where 'STARRED' = any(label_ids)"), "16");
    EXPECT_EQ(event_count(), 3u);

    // An account without credentials sends nothing.
    email::set_driver_factory([](const std::string& account) -> email::MailDriverHandle {
        throw Error("no stored credentials for " + account + " — reconnect the account");
    });
    // The factory's error comes back word for word, before any request, and the counts below stay
    // at 22 requests and 3 events.
    EXPECT_EQ(fails("email_modify_threads", {{"accountEmail", ANN},
                                             {"threadIds", {"t1"}},
                                             {"add", OrderedJson::array()},
                                             {"remove", {"INBOX"}}}),
              "no stored credentials for ann@example.com — reconnect the account");
    EXPECT_EQ(posts().size(), 22u);
    EXPECT_EQ(event_count(), 3u);
}

}  // namespace
}  // namespace pelko::test
