// The mail tools as the router runs them, against the real database and the Gmail driver over a
// fake Gmail: the frame and the account a call works on, the folder page, the search, the sync,
// reading a thread and saving its attachments, labels on threads, labels and saved views.

#include "email/email_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

#include "core/opener.hpp"
#include "email/store.hpp"
#include "gmail/gmail.hpp"
#include "support/fake_gmail.hpp"
#include "tool_listing.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"
#include "workspace_world.hpp"

namespace pelko::mcp_native {
namespace email_tools_test {

using json::Json;

// Records what the desktop was asked to open: an agent's download must ask for nothing.
class RecordingOpener : public opener::Opener {
public:
    // All three overrides append to the same list, so one check that the list is empty covers
    // revealing, opening a file and opening a link together.
    void reveal(const std::filesystem::path& path) override { asked.push_back(path); }
    void open_url(const std::string& url) override { asked.emplace_back(url); }
    void open_path(const std::filesystem::path& path) override { asked.push_back(path); }
    std::vector<std::filesystem::path> asked;
};

// A clock whose waits note how many requests had reached Gmail when each began.
class PauseClock : public clock::ManualClock {
public:
    // Keeps a reference, not a copy, so the fake must outlive the clock; here the fake is a
    // fixture member and the clock a local of the test.
    explicit PauseClock(test::FakeGmail& gmail) : gmail_(gmail) {}
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        // The count is taken before the wait starts, so it holds the requests that came before
        // this pause and none that follow it.
        seen.push_back(gmail_.requests().size());
        // The base clock still does the waiting, so waits() goes on listing the timeouts while
        // this class adds the request counts beside them.
        return ManualClock::wait_for(lock, condition, timeout, done);
    }
    // Counts run from the start of the fake's request log, not from the call under test; a test
    // that makes several calls must subtract the count it started with.
    std::vector<std::size_t> seen;

private:
    test::FakeGmail& gmail_;
};

// Two mail-enabled accounts of the session's organisation (ann connected before bob), one whose
// mail is off, one of another organisation, all served by one fake Gmail.
class EmailTools : public test::WorkspaceWorld {
protected:
    // The running test's name. It goes into the organisation identifiers and the addresses, so
    // rows made by two tests of this fixture never share an account.
    std::string tag;
    std::string org_id, other_org_id;
    std::string ann, bob, off, other;
    // A workspace whose organisation has no Google account at all, for the answers given when
    // there is nothing to choose from.
    std::string empty_workspace_id;
    // Declaration order matters from here on: gmail is built on google, and origin asks google for
    // its address, so google must come first. Members are destroyed in reverse, so the fake server
    // outlives the environment override that points at it.
    test::FakeGoogle google;
    test::FakeGmail gmail{google};
    test::ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv origin{"GOOGLE_API_URL", google.base_url().c_str()};
    // Accounts whose driver cannot be made, as one whose credentials are gone.
    std::shared_ptr<std::set<std::string>> without_credentials = std::make_shared<std::set<std::string>>();

    void SetUp() override {
        // Must run first: the lines below use the workspace, pool and home directory of the base
        // fixture.
        WorkspaceWorld::SetUp();
        tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        org_id = workspace::ensure_organization(pool, "org_mail_a_" + tag, "A").id;
        other_org_id = workspace::ensure_organization(pool, "org_mail_b_" + tag, "B").id;
        const std::string lonely_org = workspace::ensure_organization(pool, "org_mail_c_" + tag, "C").id;
        // Moves the session's workspace into organisation A. The tools reach their accounts
        // through the workspace's organisation, so without this ann and bob would not be found.
        pool.acquire()->exec("update workspaces set organization_id = $2 where id = $1",
                             {db::param(workspace_id), db::param(org_id)});
        empty_workspace_id = scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'C', $2) returning id",
            {db::param(lonely_org), db::param((home / "c").string())});
        ann = "ann." + tag + "@example.com";
        bob = "bob." + tag + "@example.com";
        off = "off." + tag + "@example.com";
        other = "other." + tag + "@example.com";
        // Bob is inserted before ann although he connected a month later, so a choice by insertion
        // order would give a different account from a choice by connection date.
        account(bob, org_id, true, "2026-02-01T00:00:00Z");
        account(ann, org_id, true, "2026-01-01T00:00:00Z");
        // The account with mail off and the foreign one are dated before ann. A lookup that forgot
        // the mail switch or the organisation would pick one of them as the earliest, and the
        // tests would notice.
        account(off, org_id, false, "2025-01-01T00:00:00Z");
        account(other, other_org_id, true, "2024-01-01T00:00:00Z");
        // The factory is a global setting, not part of the fixture, which is why TearDown has to
        // set it again.
        email::set_driver_factory([missing = without_credentials](const std::string& address) {
            // Fails while the driver is being made, so no request reaches the fake Gmail for such
            // an account.
            if (missing->count(address) != 0)
                throw Error("no stored credentials for " + address + " \u2014 reconnect the account");
            // The token is handed over directly, so no account needs stored credentials in these
            // tests.
            return gmail::GmailDriver(address, "tok").handle();
        });
        // Drops whatever events the setup caused, so mail_changes() counts from zero in each test.
        clear_front_events();
    }
    void TearDown() override {
        // Puts a factory back that makes drivers through for_account; the test's lambda would
        // otherwise stay installed for whatever runs next in the process.
        email::set_driver_factory(
            [](const std::string& address) { return gmail::GmailDriver::for_account(address).handle(); });
        WorkspaceWorld::TearDown();
    }

    void account(const std::string& email, const std::string& organization, bool enabled,
                 const std::string& connected_at) {
        pool.acquire()->exec(
            "insert into google_accounts (email, organization_id, gmail_enabled, connected_at) values ($1, "
            "$2, "
            "$3, $4)",
            {db::param(email), db::param(organization), db::param(enabled), db::param(connected_at)});
    }

    // A cached thread with defaults for what a test does not care about. Callers use designated
    // initialisers, which must follow the order of these fields, so moving one breaks them.
    struct Thread {
        std::string id;
        // Written as a Postgres array literal and cast in the insert, so several labels look like
        // {INBOX,UNREAD}.
        std::string labels = "{INBOX}";
        // Without a value latest_at is stored as null, which makes an undated thread.
        std::optional<std::string> at = std::string("2026-03-01T00:00:00Z");
        std::string subject = "Hello";
        bool unread = false;
    };
    // Writes only the cache row. The fake Gmail knows nothing of the thread, and no messages are
    // added, although message_count says 1.
    void thread(const std::string& account_email, const Thread& t) {
        pool.acquire()->exec(
            "insert into email_threads (account_email, id, subject, snippet, latest_at, message_count, "
            "has_unread, has_attachments, label_ids) values ($1, $2, $3, '', $4, 1, $5, false, $6::text[])",
            {db::param(account_email), db::param(t.id), db::param(t.subject), t.at, db::param(t.unread),
             db::param(t.labels)});
    }
    // Attachments decide the body too: left out, the list is stored as [] and body_html as null;
    // given, the list is stored as passed and body_html is an empty string rather than null.
    void message(const std::string& account_email, const std::string& thread_id, const std::string& id,
                 const std::string& labels, const std::optional<std::string>& attachments = std::nullopt) {
        pool.acquire()->exec(
            "insert into email_messages (account_email, id, thread_id, label_ids, headers, snippet, "
            "attachments, body_html) values ($1, $2, $3, $4::text[], '{}', '', coalesce($5::jsonb, '[]'), "
            "case when $5 is null then null else '' end)",
            {db::param(account_email), db::param(id), db::param(thread_id), db::param(labels), attachments});
    }

    // Built anew at each call because workspace_id is only known once SetUp has run.
    SessionCtx session() const { return SessionCtx{"01JTHREAD000000000000MAIL1", workspace_id}; }
    Json ok_call(const std::string& tool, const Json& arguments) {
        return ok(call(tool, session(), arguments));
    }
    // The answer's text exactly as the agent receives it.
    std::string text_call(const std::string& tool, const Json& arguments) {
        // A failure comes back as its text instead of ending the test, so one string comparison
        // can tell an answer from a refusal. The folder test relies on this when it looks for a
        // -32602 at the start.
        const ToolOutcome outcome = call(tool, session(), arguments);
        if (const auto* result = std::get_if<ToolResult>(&outcome)) return result->text;
        return failure(outcome);
    }
    std::string fail_call(const std::string& tool, const Json& arguments) {
        return failure(call(tool, session(), arguments));
    }

    // Counts only this one event among all that reached the front end. The total is cumulative, so
    // tests expect 1, then 2, unless they clear the events in between.
    std::size_t mail_changes() {
        const std::vector<std::string> names = front_events();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), "email://changed"));
    }
    // Gives method and path in order of arrival, without the query, so an expected list need not
    // spell out the parameters a driver adds.
    std::vector<std::string> paths_requested() const {
        std::vector<std::string> out;
        for (const test::RecordedRequest& request : gmail.requests())
            out.push_back(request.method + " " + request.path);
        return out;
    }
    // Sorts the labels but does not drop repeats: {UNREAD,INBOX} reads as "INBOX,UNREAD", and a
    // label stored twice would show twice. The row is found by id alone, so a test must not give
    // the same id to two accounts. A table name cannot be a bound parameter, hence the
    // concatenation.
    std::string labels_of(const std::string& table, const std::string& id) {
        return scalar(
            "select coalesce(array_to_string(array(select unnest(label_ids) order by 1), ','), '') from " +
                table + " where id = $1",
            {db::param(id)});
    }
};

// ---- The frame ----

TEST_F(EmailTools, EachToolReadsItsArgumentsThenTheSessionThenItsIds) {
    // The order of the checks is proved by giving each call two things wrong and seeing which is
    // reported. A missing field without a session names the field, so arguments are read first. A
    // view id of "x" without a session names the session, so ids are parsed later.
    const std::string read_failure = "-32602: failed to deserialize parameters: ";
    struct Case {
        const char* tool;
        Json missing;  // lacks a required field (null: the tool has none)
        const char* field;
        Json valid;   // well-formed: fails without a session
        Json bad_id;  // a view id that is not a UUID (null: the tool takes none)
        const char* id_error;
    };
    const Json none = nullptr;
    const Case cases[] = {
        {"email_list_threads", none, "", Json::object(), none, ""},
        {"email_search", Json::object(), "query", {{"query", "hi"}}, none, ""},
        {"email_sync", none, "", Json::object(), none, ""},
        {"email_get_thread", {{"account", ann}}, "thread_id", {{"thread_id", "t"}}, none, ""},
        {"email_download_attachment",
         {{"message_id", "m"}},
         "attachment_id",
         {{"message_id", "m"}, {"attachment_id", "a"}},
         none,
         ""},
        {"email_modify_labels", {{"add", {"X"}}}, "thread_ids", {{"thread_ids", Json::array()}}, none, ""},
        {"email_list_labels", none, "", Json::object(), none, ""},
        {"email_create_label", Json::object(), "name", {{"name", "N"}}, none, ""},
        {"email_delete_label", Json::object(), "label_id", {{"label_id", "L"}}, none, ""},
        {"email_list_views", none, "", Json::object(), none, ""},
        {"email_create_view", {{"filters", nullptr}}, "name", {{"name", "N"}}, none, ""},
        {"email_update_view",
         {{"view_id", "x"}},
         "name",
         {{"view_id", "x"}, {"name", "N"}},
         {{"view_id", " nope "}, {"name", "N"}, {"filters", "also bad"}},
         "-32602: invalid uuid for view_id:  nope "},
        {"email_delete_view",
         Json::object(),
         "view_id",
         {{"view_id", "x"}},
         {{"view_id", "\tnope"}},
         "-32602: invalid uuid for view_id: \tnope"},
    };
    // The workspace id is a well-formed UUID, so the call fails because no such workspace exists
    // and not because the id cannot be parsed.
    const SessionCtx unknown_workspace{"01JTHREAD000000000000MAIL2", "00000000-0000-4000-8000-0000000000ee"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Tools without a required field have null here and skip this step, since an empty object
        // is already valid for them.
        if (!c.missing.is_null()) {
            EXPECT_EQ(failure(call(c.tool, std::nullopt, c.missing)),
                      read_failure + "missing field `" + c.field + "`");
        }
        // For the two view tools the valid arguments hold "x" as view id, which is no UUID; the
        // session error still comes first.
        EXPECT_EQ(failure(call(c.tool, std::nullopt, c.valid)), "-32603: missing session context");
        EXPECT_EQ(failure(call(c.tool, unknown_workspace, c.valid)),
                  "-32603: workspace not found: 00000000-0000-4000-8000-0000000000ee");
        // Run with a working session, as the id is looked at last. The update case also carries
        // unusable filters, so its answer shows that the id is checked before them. The refused id
        // is quoted untrimmed, spaces and tab included.
        if (!c.bad_id.is_null()) {
            EXPECT_EQ(fail_call(c.tool, c.bad_id), c.id_error);
        }
    }
    // A list of the right kind with an element of the wrong type is refused while the arguments
    // are read. Only the start is compared, because the rest is the parser's own wording.
    EXPECT_EQ(failure(call("email_modify_labels", session(), {{"thread_ids", {1}}})).rfind(read_failure, 0),
              0u);
    // Every call above was refused before it did any work, so neither Gmail nor the front end may
    // have heard of it.
    EXPECT_TRUE(gmail.requests().empty());
    EXPECT_EQ(mail_changes(), 0u);
}

// Each account gets exactly one label, with an id of its own, so the answer of the label list
// tells which account the call worked on.
TEST_F(EmailTools, TheAccountIsTheEarliestConnectedOrTheOneNamedExactly) {
    pool.acquire()->exec(
        "insert into email_labels (account_email, id, name, kind) values ($1, 'LA', 'ann''s', 'user'), ($2, "
        "'LB', 'bob''s', 'user'), ($3, 'LO', 'off', 'user'), ($4, 'LX', 'other', 'user')",
        {db::param(ann), db::param(bob), db::param(off), db::param(other)});
    // The same address in capitals. It must be refused, since an account is matched letter for
    // letter.
    std::string upper_ann = ann;
    std::transform(upper_ann.begin(), upper_ann.end(), upper_ann.begin(), ::toupper);
    struct Case {
        const char* name;
        Json arguments;
        std::string answer;  // the one label's id, or the failure
    };
    // Null counts as not given and falls back to the earliest account, while an empty string
    // counts as given and is refused. An account that is off or foreign gets the same words as one
    // that does not exist.
    const Case cases[] = {
        {"none given: the earlier connected", Json::object(), "LA"},
        {"null is none", {{"account", nullptr}}, "LA"},
        {"the later one named", {{"account", bob}}, "LB"},
        {"other letter case", {{"account", upper_ann}}, "-32602: Google account not connected: " + upper_ann},
        {"mail switched off", {{"account", off}}, "-32602: Google account not connected: " + off},
        {"another organisation's", {{"account", other}}, "-32602: Google account not connected: " + other},
        {"empty is given", {{"account", ""}}, "-32602: Google account not connected: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolOutcome outcome = call("email_list_labels", session(), c.arguments);
        // Failure texts start with the error code and label ids do not, so this prefix tells which
        // kind of answer the case expects.
        if (c.answer.rfind("-326", 0) == 0) {
            EXPECT_EQ(failure(outcome), c.answer);
        } else {
            const Json labels = ok(outcome);
            // Stops here if the list is not of one entry, because the next line indexes into it.
            ASSERT_EQ(labels.size(), 1u) << labels;
            EXPECT_EQ(labels[0]["id"], c.answer);
        }
    }
    // Having no account at all is answered differently from naming a wrong one: the text tells the
    // agent what to ask the user for.
    EXPECT_EQ(failure(call("email_list_labels", SessionCtx{"T", empty_workspace_id}, Json::object())),
              "-32602: No Google account connected to this workspace \u2014 ask the user to connect one in "
              "Settings \u2192 Email.");
}

// ---- Listing, search, sync ----

TEST_F(EmailTools, FoldersAreTheSelectorsWordsAndNothingElse) {
    // "trashed" carries IMPORTANT as well as TRASH, so the label folder below has something it
    // must leave out. Bob's thread must not appear in any page of ann's.
    thread(ann, {.id = "in"});
    thread(ann, {.id = "imp", .labels = "{IMPORTANT}"});
    thread(ann, {.id = "trashed", .labels = "{IMPORTANT,TRASH}"});
    thread(bob, {.id = "bobs"});
    const auto ids = [](const Json& page) {
        std::vector<std::string> out;
        for (const Json& t : page["threads"]) out.push_back(t["id"]);
        return out;
    };
    // With neither folder nor account given the call lists the inbox of ann, the earliest
    // connected.
    EXPECT_EQ(ids(ok_call("email_list_threads", Json::object())), std::vector<std::string>{"in"});
    EXPECT_EQ(ids(ok_call("email_list_threads", {{"folder", "label:IMPORTANT"}})),
              std::vector<std::string>{"imp"});
    EXPECT_EQ(ids(ok_call("email_list_threads", {{"folder", "inbox"}, {"account", bob}})),
              std::vector<std::string>{"bobs"});
    // Words are matched exactly: "Inbox" is not "inbox", a bare label id is not a folder, and the
    // label: prefix needs something after it. A view id that cannot be parsed has an error of its
    // own.
    const std::pair<const char*, const char*> refused[] = {
        {"archive", "unknown folder 'archive'"}, {"IMPORTANT", "unknown folder 'IMPORTANT'"},
        {"label:", "unknown folder 'label:'"},   {"Inbox", "unknown folder 'Inbox'"},
        {"view:nope", "invalid view id 'nope'"},
    };
    for (const auto& [folder, error] : refused)
        EXPECT_EQ(fail_call("email_list_threads", {{"folder", folder}}), std::string("-32602: ") + error);

    // A view is looked up in the account the call works on.
    const std::string bobs_view = scalar(
        "insert into email_views (account_email, name, filters) values ($1, 'V', "
        "'{\"labelIds\":[\"INBOX\"]}') "
        "returning id",
        {db::param(bob)});
    // The view exists, but the call works on ann by default and it is bob's, so the answer is the
    // same as for a view that is not there.
    EXPECT_EQ(fail_call("email_list_threads", {{"folder", "view:" + bobs_view}}), "-32602: view not found");
    EXPECT_EQ(ids(ok_call("email_list_threads", {{"folder", "view:" + bobs_view}, {"account", bob}})),
              std::vector<std::string>{"bobs"});

    // Every value the folder's description offers an agent is one the tool takes, its
    // placeholders filled in.
    const mcp_native::Route* route = mcp_native::tool_router().find("email_list_threads");
    // The pointer is followed on the next line, so a tool that is not registered has to end the
    // test here.
    ASSERT_NE(route, nullptr);
    const std::string offered =
        (*route->descriptor.input_schema)["properties"]["folder"]["description"].get<std::string>();
    std::vector<std::string> values;
    // Takes the text between each pair of quotes. For a "b" c "d" the first quote is at 2 and its
    // partner at 4, giving b; the search goes on from 5 and finds the pair at 8 and 10, giving d.
    // A quote without a partner ends the test.
    for (std::size_t open = offered.find('"'); open != std::string::npos;) {
        const std::size_t close = offered.find('"', open + 1);
        ASSERT_NE(close, std::string::npos) << offered;
        values.push_back(offered.substr(open + 1, close - open - 1));
        open = offered.find('"', close + 1);
    }
    // Keeps the loop below from passing on an empty list if the description stops quoting its
    // values.
    EXPECT_GE(values.size(), 9u) << offered;
    for (std::string value : values) {
        // The 10 is the length of "<label id>", and the 9 below that of "<view id>"; both must
        // change with the placeholders.
        if (const std::size_t at = value.find("<label id>"); at != std::string::npos)
            value.replace(at, 10, "IMPORTANT");
        if (const std::size_t at = value.find("<view id>"); at != std::string::npos)
            value.replace(at, 9, bobs_view);
        // An empty page is fine here; only an answer that begins with -32602 means the offered
        // value was refused. The account is bob because the view put in for the placeholder is
        // his.
        EXPECT_EQ(text_call("email_list_threads", {{"folder", value}, {"account", bob}}).rfind("-32602", 0),
                  std::string::npos)
            << value;
    }
}

TEST_F(EmailTools, PagesHoldFiftyThreadsAndTheCursorGoesOn) {
    // One thread a minute, from t00 to t49, so t49 is the newest and the order of the page is
    // fixed.
    for (int i = 0; i < 50; ++i)
        thread(ann, {.id = fmt::format("t{:02}", i), .at = fmt::format("2026-03-01T00:{:02}:00Z", i)});
    Json page = ok_call("email_list_threads", Json::object());
    EXPECT_EQ(page["threads"].size(), 50u);
    // Exactly fifty threads fill the page and yet give no cursor. A cursor therefore means that
    // more threads follow, not that the page is full.
    EXPECT_EQ(page["nextCursor"], nullptr);

    // The fifty-first thread has no date and sorts behind all dated ones, so it falls to the
    // second page.
    thread(ann, {.id = "undated", .at = std::nullopt});
    page = ok_call("email_list_threads", Json::object());
    ASSERT_EQ(page["threads"].size(), 50u);
    EXPECT_EQ(page["threads"][0]["id"], "t49");
    ASSERT_TRUE(page["nextCursor"].is_string()) << page;
    // The cursor has to carry on from a dated row to one whose date is null; a plain comparison of
    // dates would lose that row, since null compares as neither earlier nor later.
    const Json rest = ok_call("email_list_threads", {{"cursor", page["nextCursor"]}});
    ASSERT_EQ(rest["threads"].size(), 1u);
    EXPECT_EQ(rest["threads"][0]["id"], "undated");
    EXPECT_EQ(rest["nextCursor"], nullptr);

    // In turn: nothing at all, an instant that is not a number, a sign without digits, and a
    // number without the separator and id.
    for (const char* cursor : {"", "x|t00", "+|t00", "12"})
        EXPECT_EQ(fail_call("email_list_threads", {{"cursor", cursor}}), "-32602: malformed cursor")
            << cursor;
    // An instant before the epoch is a cursor too: every thread, the undated included, lies after it.
    EXPECT_EQ(ok_call("email_list_threads", {{"cursor", "-5|zz"}})["threads"], Json::array());
}

// Seven threads match in the accounts that count: five of ann's and two of bob's. With room for
// six, the oldest of them, b-old from 2025, has to drop out.
TEST_F(EmailTools, SearchFindsAtMostSixAcrossTheAccountsOutsideTrashAndSpam) {
    for (int i = 0; i < 5; ++i)
        thread(ann, {.id = fmt::format("a{}", i),
                     .at = fmt::format("2026-03-0{}T00:00:00Z", i + 1),
                     .subject = "Quarterly report"});
    thread(bob, {.id = "b", .at = "2026-03-09T00:00:00Z", .subject = "report from bob"});
    thread(bob, {.id = "b-old", .at = "2025-01-01T00:00:00Z", .subject = "old report"});
    // Trash and spam are dated after every other match, so if they were not filtered out they
    // would head the list.
    thread(ann, {.id = "trash", .labels = "{TRASH}", .at = "2026-04-01T00:00:00Z", .subject = "report"});
    thread(ann, {.id = "spam", .labels = "{SPAM}", .at = "2026-04-01T00:00:00Z", .subject = "report"});
    thread(off, {.id = "off", .subject = "report"});
    thread(other, {.id = "other", .subject = "report"});
    // The query has spaces around it and is in capitals, while the subjects are in small letters;
    // it must be trimmed and matched regardless of case.
    const Json hits = ok_call("email_search", {{"query", "  REPORT "}});
    ASSERT_EQ(hits.size(), 6u) << hits;
    EXPECT_EQ(hits[0]["threadId"], "b");
    EXPECT_EQ(hits[0]["accountEmail"], bob);
    for (const Json& hit : hits) EXPECT_NE(hit["threadId"], "b-old");
    // Every subject here has an r in it, so a plain substring search for the trimmed query would
    // find threads; a single character gives an empty answer instead of an error.
    EXPECT_EQ(ok_call("email_search", {{"query", " r "}}), Json::array());
    // Percent signs stand for themselves. Taken as SQL wildcards they would match every subject.
    EXPECT_EQ(ok_call("email_search", {{"query", "%%"}}), Json::array());
}

TEST_F(EmailTools, SyncGoesOnPastAnAccountThatFails) {
    // Ann's driver can no longer be made, so her sync fails before any request while bob's still
    // has to run.
    without_credentials->insert(ann);
    // The tool takes no arguments, and one it does not know is ignored, not refused. The answer
    // says synced even though one account failed.
    const Json answer = ok_call("email_sync", {{"ignored", 1}});
    EXPECT_EQ(answer.dump(), R"({"synced":true})");
    // The failure is not part of the answer; it is kept on the account's row, in the words of the
    // error that was thrown.
    EXPECT_EQ(scalar("select gmail_sync_error from google_accounts where email = $1", {db::param(ann)}),
              "no stored credentials for " + ann + " \u2014 reconnect the account");
    // Bob was seeded from the mailbox and has no error.
    EXPECT_EQ(
        scalar("select coalesce(gmail_sync_error, 'none') || ' ' || coalesce(gmail_history_id, '') from "
               "google_accounts where email = $1",
               {db::param(bob)}),
        "none 5000");
    // Requests carry the account in quotaUser, so this shows that each one was sent for bob and
    // none for ann.
    for (const test::RecordedRequest& request : gmail.requests())
        EXPECT_NE(request.query.find("quotaUser=bob."), std::string::npos) << request.target;
    // One event for the whole sync, not one for each account.
    EXPECT_EQ(mail_changes(), 1u);

    // An organisation without mail still answers and tells the front end.
    EXPECT_EQ(ok(call("email_sync", SessionCtx{"T", empty_workspace_id}, Json::object())).dump(),
              R"({"synced":true})");
    // The total over both calls: the sync with nothing to do has added its own event.
    EXPECT_EQ(mail_changes(), 2u);
}

// ---- Reading ----

TEST_F(EmailTools, AThreadIsFetchedOnceThenServedFromTheCache) {
    // The thread is put only in the fake Gmail, with no cache row, so the first read has to fetch
    // it.
    gmail.add_message("t1", "m1", test::mail_fixture("alternative"), {"INBOX", "UNREAD"});
    gmail.add_message("t1", "m2", test::mail_fixture("attachments"), {"INBOX"}, "1766000060000");
    const Json first = ok_call("email_get_thread", {{"thread_id", "t1"}});
    ASSERT_EQ(first["messages"].size(), 2u) << first;
    EXPECT_EQ(first["id"], "t1");
    EXPECT_EQ(first["messages"][0]["id"], "m1");
    // Both messages come back with a body that is a string, never null, whatever the shape of the
    // mail they were made from.
    for (const Json& m : first["messages"]) EXPECT_TRUE(m["bodyHtml"].is_string()) << m;
    EXPECT_FALSE(first["messages"][1]["attachments"].empty());
    // Kept to compare with the log after the second read, which must not have grown by a single
    // request of any kind.
    const std::vector<std::string> fetched = paths_requested();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET " + test::FakeGmail::path("threads/t1")), 1);

    const Json again = ok_call("email_get_thread", {{"thread_id", "t1"}});
    // The cached answer must equal the fetched one in full, so nothing the first reply held may be
    // lost on the way into the database and back.
    EXPECT_EQ(again, first);
    EXPECT_EQ(paths_requested(), fetched);
    // No thread row was inserted by the test, so the fetch itself wrote it and set the flag
    // because m2 has attachments.
    EXPECT_EQ(scalar("select has_attachments::text from email_threads where account_email = $1 and id = 't1'",
                     {db::param(ann)}),
              "true");
    // Reading changes nothing the front end shows as a change.
    EXPECT_EQ(mail_changes(), 0u);

    // A refusal from Gmail reaches the agent as -32602 with the name of the request and the
    // status. Only the start is compared because the fake's reply body follows.
    EXPECT_EQ(fail_call("email_get_thread", {{"thread_id", "nope"}})
                  .rfind("-32602: threads.get(full) failed (404 Not Found): ", 0),
              0u);
}

TEST_F(EmailTools, AttachmentsAreSavedUnderNamesThatReplaceNothingAndAreNotOpened) {
    const std::filesystem::path downloads = home / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(home / ".config");
    // The XDG user directories file names the download folder relative to the home directory, here
    // the test's own, so nothing lands in a real one.
    test::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // Without XDG_CONFIG_HOME the configuration is looked for in .config under the home directory,
    // where the file was just written. A value set on the machine would lead elsewhere.
    test::ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    // Two names in a row are taken for a.txt, so trying only one number would not be enough.
    for (const char* taken : {"a.txt", "a (1).txt", "archive.tar.gz"})
        test::write_file(downloads / taken, "old");
    auto desktop = std::make_shared<RecordingOpener>();
    // The opener is global to the process; the old one is kept so that it can be put back at the
    // end.
    const auto previous_opener = opener::current_ptr();
    opener::set_current(desktop);

    // The cached message supplies the file names, and they are as hostile to a file system as a
    // sender can make them: one with a path in it and one that is a bare parent directory.
    message(ann, "t9", "m9", "{INBOX}",
            R"([{"id":"A1","filename":"a.txt","mime":"text/plain","size":2},
                {"id":"A2","filename":"../x","mime":"text/plain","size":2},
                {"id":"A3","filename":"..","mime":"text/plain","size":2},
                {"id":"A4","filename":"archive.tar.gz","mime":"application/gzip","size":2}])");
    // The wildcard answers for any attachment of m9, so a later refusal for m9 cannot come from
    // Gmail. The data is base64 without padding and stands for the two bytes "hi".
    gmail.http().on("GET", test::FakeGmail::path("messages/m9/attachments/*"),
                    test::FakeResponse::json(200, R"({"size":2,"data":"aGk"})"));
    // a.txt and a (1).txt exist, so A1 becomes a (2).txt. The slash of "../x" turns into an
    // underscore, which keeps the file inside the folder. ".." is no usable name and gives way to
    // one made from "attachment". For archive.tar.gz the number goes before the last extension
    // only.
    const std::pair<const char*, const char*> saved[] = {
        {"A1", "a (2).txt"}, {"A2", ".._x"}, {"A3", "attachment (1)"}, {"A4", "archive.tar (1).gz"}};
    for (const auto& [id, name] : saved) {
        const Json answer =
            ok_call("email_download_attachment", {{"message_id", "m9"}, {"attachment_id", id}});
        EXPECT_EQ(answer, Json({{"path", (downloads / name).string()}})) << id;
        EXPECT_EQ(test::read_file(downloads / name), "hi") << id;
    }
    // The file that already had the name keeps its old content.
    EXPECT_EQ(test::read_file(downloads / "a.txt"), "old");
    EXPECT_TRUE(desktop->asked.empty());

    // Only what the cache lists for that message can be saved.
    message(ann, "t9", "m10", "{INBOX}");
    // m10 is cached with no attachments, so an id that is valid for m9 does not carry over to it.
    EXPECT_EQ(fail_call("email_download_attachment", {{"message_id", "m10"}, {"attachment_id", "A1"}}),
              "-32602: attachment not found in cache");
    // Differs from A1 only in case, and the fake would have served it; attachment ids are compared
    // exactly against the cached list.
    EXPECT_EQ(fail_call("email_download_attachment", {{"message_id", "m9"}, {"attachment_id", "a1"}}),
              "-32602: attachment not found in cache");
    opener::set_current(previous_opener);
}

// ---- Labels on threads ----

TEST_F(EmailTools, LabelsChangeInGmailFifteenAtATimeThenInTheCache) {
    // pauses_after holds, for each expected pause, how many requests of this call had been sent
    // when it began.
    struct Case {
        std::size_t ids;
        std::vector<std::size_t> pauses_after;
    };
    // A pause falls between two batches and not after the last one: 15 ids fit in one batch and
    // need none, 16 need one after the 15th, 31 need two.
    for (const Case& c : {Case{15, {}}, Case{16, {15}}, Case{31, {15, 30}}}) {
        SCOPED_TRACE(c.ids);
        // The fake's log runs on through the cases, so each case measures from its own start.
        const std::size_t before = gmail.requests().size();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(fmt::format("p{}-{}", c.ids, i));
        auto pauses = std::make_shared<PauseClock>(gmail);
        {
            // The pausing clock is installed for this one call and removed at the end of the
            // block.
            clock::Scoped scoped{pauses};
            // None of these ids has a row in the cache, so "modified" counts the ids given, not
            // the rows changed.
            EXPECT_EQ(ok_call("email_modify_labels", {{"thread_ids", ids}, {"add", {"STARRED"}}}),
                      Json({{"modified", c.ids}}));
        }
        // One request for each thread; a batch sets the pace and does not merge requests.
        EXPECT_EQ(gmail.requests().size() - before, c.ids);
        std::vector<std::size_t> pauses_after;
        // Turns counts of the whole log into counts of this call. In the second case 15 requests
        // came before, so a pause seen at 30 is one after 15.
        for (std::size_t seen : pauses->seen) pauses_after.push_back(seen - before);
        EXPECT_EQ(pauses_after, c.pauses_after);
        // Compares the length as well as the number of the waits: 100 milliseconds for each pause.
        EXPECT_EQ(pauses->waits(), std::vector<std::chrono::milliseconds>(c.pauses_after.size(),
                                                                          std::chrono::milliseconds(100)));
    }
}

TEST_F(EmailTools, ARefusedThreadLeavesTheCacheAndTellsNobody) {
    std::vector<std::string> ids;
    // Five threads with one message each, so that the third can be refused with accepted ones
    // before it and untried ones after it.
    for (int i = 1; i <= 5; ++i) {
        ids.push_back(fmt::format("r{}", i));
        thread(ann, {.id = ids.back()});
        message(ann, ids.back(), "m" + ids.back(), "{INBOX}");
    }
    gmail.http().on("POST", test::FakeGmail::path("threads/r3/modify"),
                    test::FakeResponse::json(500, "nope"));
    EXPECT_EQ(fail_call("email_modify_labels", {{"thread_ids", ids}, {"remove", {"INBOX"}}}),
              "-32602: threads.modify failed (500 Internal Server Error): nope");
    // The threads are sent one by one in the order given and the first refusal ends the call, so
    // r4 and r5 are never asked for.
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"POST " + test::FakeGmail::path("threads/r1/modify"),
                                        "POST " + test::FakeGmail::path("threads/r2/modify"),
                                        "POST " + test::FakeGmail::path("threads/r3/modify")}));
    // Even r1 and r2, which Gmail had accepted, keep their old labels here. The cache is written
    // only after every request has gone through.
    for (const std::string& id : ids) EXPECT_EQ(labels_of("email_threads", id), "INBOX") << id;
    EXPECT_EQ(mail_changes(), 0u);

    // Nothing to change asks Gmail for nothing, and still answers the count.
    EXPECT_EQ(ok_call("email_modify_labels", {{"thread_ids", Json::array()}, {"add", {"X"}}}),
              Json({{"modified", 0}}));
    // The same id twice counts as two, and with neither add nor remove there is nothing to send.
    EXPECT_EQ(ok_call("email_modify_labels", {{"thread_ids", {"r1", "r1"}}}), Json({{"modified", 2}}));
    // Still the three requests of the refused call.
    EXPECT_EQ(gmail.requests().size(), 3u);
    // Unlike the refused call, the two calls without a change each tell the front end.
    EXPECT_EQ(mail_changes(), 2u);
}

TEST_F(EmailTools, UnreadFollowsTheChangeOnThreadsAndTheirMessages) {
    struct Case {
        const char* name;
        bool unread_before;
        // Braces around a single string make a JSON array of one element here, which is the form
        // the tool expects.
        Json add, remove;
        const char* unread_after;
        const char* labels_after;
    };
    // UNREAD both added and removed ends up removed. Adding UNREAD to a thread that already has it
    // must not store it twice, which labels_of would show. Archiving takes away INBOX alone, so
    // the thread stays unread.
    const Case cases[] = {
        {"mark read", true, Json::array(), {"UNREAD"}, "false", "INBOX"},
        {"mark unread", false, {"UNREAD"}, Json::array(), "true", "INBOX,UNREAD"},
        {"both: removed wins", true, {"UNREAD"}, {"UNREAD"}, "false", "INBOX"},
        {"archive keeps the rest", true, Json::array(), {"INBOX"}, "true", "UNREAD"},
        {"trash once", true, {"TRASH", "UNREAD"}, Json::array(), "true", "INBOX,TRASH,UNREAD"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, u1 to u5, so no case starts from labels another has changed.
        const std::string id = fmt::format("u{}", ++n);
        gmail.add_message(id, "m" + id, test::mail_fixture("plain"));
        thread(
            ann,
            {.id = id, .labels = c.unread_before ? "{INBOX,UNREAD}" : "{INBOX}", .unread = c.unread_before});
        message(ann, id, "m" + id, c.unread_before ? "{INBOX,UNREAD}" : "{INBOX}");
        ok_call("email_modify_labels", {{"thread_ids", {id}}, {"add", c.add}, {"remove", c.remove}});
        // has_unread is a column of its own beside the label list, so the two have to be changed
        // together, and the messages of the thread with them.
        EXPECT_EQ(scalar("select has_unread::text from email_threads where id = $1", {db::param(id)}),
                  c.unread_after);
        EXPECT_EQ(labels_of("email_threads", id), c.labels_after);
        EXPECT_EQ(labels_of("email_messages", "m" + id), c.labels_after);
    }
    // Gmail is sent the lists as given, UNREAD included although the thread had it, and the empty
    // list is written out too. Repeats are dropped only in the cache.
    EXPECT_EQ(gmail.requests().back().body, R"({"addLabelIds":["TRASH","UNREAD"],"removeLabelIds":[]})");
}

// ---- Labels ----

TEST_F(EmailTools, LabelsAreListedMadeAndDeletedTellingTheFrontEndOnlyOfChanges) {
    // Inserted in an order unlike the expected one: the list puts user labels before system ones,
    // and Alpha before zeta.
    pool.acquire()->exec(
        "insert into email_labels (account_email, id, name, kind) values ($1, 'Z', 'zeta', 'user'), ($1, "
        "'A', "
        "'Alpha', 'user'), ($1, 'INBOX', 'INBOX', 'system')",
        {db::param(ann)});
    // Compared as text and not as parsed JSON, so the order of the keys and the explicit null
    // colour are fixed as well.
    EXPECT_EQ(
        text_call("email_list_labels", Json::object()),
        R"([{"id":"A","name":"Alpha","kind":"user","color":null},{"id":"Z","name":"zeta","kind":"user","color":null},)"
        R"({"id":"INBOX","name":"INBOX","kind":"system","color":null}])");
    EXPECT_EQ(mail_changes(), 0u);

    const Json made = ok_call("email_create_label", {{"name", " Work"}});
    EXPECT_EQ(made["kind"], "user");
    // The leading space is kept. A label's name is passed on as given, whereas the name of a view
    // is trimmed.
    EXPECT_EQ(made["name"], " Work");
    EXPECT_EQ(mail_changes(), 1u);
    EXPECT_EQ(ok_call("email_list_labels", Json::object()).size(), 4u);

    // A thread that carries the label about to be deleted, to see that it disappears from cached
    // threads too and not only from the list of labels.
    thread(ann, {.id = "l1", .labels = "{INBOX,Z}"});
    gmail.http().on("DELETE", test::FakeGmail::path("labels/Z"), test::FakeResponse::json(204, ""));
    EXPECT_EQ(text_call("email_delete_label", {{"label_id", "Z"}}), R"({"deleted":true})");
    EXPECT_EQ(labels_of("email_threads", "l1"), "INBOX");
    EXPECT_EQ(mail_changes(), 2u);

    // The refusal to delete a system label comes from Gmail's reply; the tool passes status and
    // text on to the agent.
    gmail.http().on("DELETE", test::FakeGmail::path("labels/INBOX"),
                    test::FakeResponse::json(400, "Invalid delete request"));
    EXPECT_EQ(fail_call("email_delete_label", {{"label_id", "INBOX"}}),
              "-32602: labels.delete failed (400 Bad Request): Invalid delete request");
    gmail.http().on("POST", test::FakeGmail::path("labels"), test::FakeResponse::json(409, "exists"));
    EXPECT_EQ(fail_call("email_create_label", {{"name", "Work"}}),
              "-32602: labels.create failed (409 Conflict): exists");
    // Alpha, INBOX and the new label remain: zeta went with the successful delete, and the refused
    // calls neither removed nor added a row.
    EXPECT_EQ(ok_call("email_list_labels", Json::object()).size(), 3u);
    EXPECT_EQ(mail_changes(), 2u);

    // Takes effect at once because the factory shares this set. The error raised while making the
    // driver reaches the agent word for word.
    without_credentials->insert(ann);
    EXPECT_EQ(fail_call("email_create_label", {{"name", "Work"}}),
              "-32602: no stored credentials for " + ann + " \u2014 reconnect the account");
}

// ---- Saved views ----

TEST_F(EmailTools, ViewsAreStoredNormalisedAndAnsweredInTheCurrentForm) {
    EXPECT_EQ(text_call("email_list_views", Json::object()), "[]");
    // The full text of a filter set in which nothing is chosen: every key is present, lists are
    // empty and single values are null. Any change to the keys or their order shows up here.
    const std::string empty_filters =
        R"({"labelsIn":[],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,"location":null,)"
        R"("attachment":null,"from":null,"recipient":null,"subject":null})";
    const std::string plain_text = text_call("email_create_view", {{"name", "  Plain  "}});
    const Json plain = Json::parse(plain_text);
    const std::string plain_id = plain["id"];
    // The name comes back trimmed, and a view made without filters is answered with the complete
    // empty set instead of null.
    EXPECT_EQ(plain_text, R"({"id":")" + plain_id + R"(","name":"Plain","filters":)" + empty_filters +
                              R"(,"icon":null,"color":null})");
    // Compared as jsonb inside the database, where spacing and key order do not count, to show
    // that the complete set is also what is stored.
    EXPECT_EQ(scalar("select (filters = $2::jsonb)::text from email_views where id = $1",
                     {db::param(plain_id), db::param(empty_filters)}),
              "true");

    // The older keys fold into the current ones; a current value set wins, the lists are merged.
    const std::string older_text = text_call("email_create_view", {{"name", "Old"},
                                                                   {"filters",
                                                                    {{"labelsIn", {"A"}},
                                                                     {"labelIds", {"B"}},
                                                                     {"unread", true},
                                                                     {"read", "read"},
                                                                     {"inboxOnly", true},
                                                                     {"category", "social"}}},
                                                                   {"icon", "star"},
                                                                   {"color", "#fff"}});
    const std::string older_id = Json::parse(older_text)["id"];
    // labelsIn A and the older labelIds B merge to A, B. The older unread flag would ask for
    // unread mail, but read is set and wins. inboxOnly becomes the location "inbox", and category
    // becomes the one entry of categoriesIn.
    EXPECT_EQ(older_text,
              R"({"id":")" + older_id + R"(","name":"Old","filters":)" +
                  R"({"labelsIn":["A","B"],"labelsNot":[],"categoriesIn":["social"],"categoriesNot":[],)"
                  R"("read":"read","location":"inbox","attachment":null,"from":null,"recipient":null,)"
                  R"("subject":null},"icon":"star","color":"#fff"})");
    EXPECT_EQ(mail_changes(), 2u);

    // A row still in the older form is listed in the current one and stays as it is.
    const std::string legacy_id = scalar(
        "insert into email_views (account_email, name, filters, created_at) values ($1, 'Legacy', "
        "'{\"labelIds\":[\"X\"],\"hasAttachment\":true}', now() + interval '1 hour') returning id",
        {db::param(ann)});
    // The legacy row is dated an hour ahead, so it comes last and the whole list can be compared
    // as one text.
    EXPECT_EQ(text_call("email_list_views", Json::object()),
              "[" + plain_text + "," + older_text + R"(,{"id":")" + legacy_id +
                  R"(","name":"Legacy","filters":{"labelsIn":["X"],"labelsNot":[],"categoriesIn":[],)"
                  R"("categoriesNot":[],"read":null,"location":null,"attachment":true,"from":null,)"
                  R"("recipient":null,"subject":null},"icon":null,"color":null}])");
    // Read back in the older form, so listing converts a copy for the answer and does not rewrite
    // the row. The spacing is that of jsonb printed as text.
    EXPECT_EQ(scalar("select filters::text from email_views where id = $1", {db::param(legacy_id)}),
              R"({"labelIds": ["X"], "hasAttachment": true})");

    // Every column is replaced: no icon, colour or filters given clears them.
    EXPECT_EQ(text_call("email_update_view", {{"view_id", " " + older_id + " "}, {"name", " New "}}),
              R"({"id":")" + older_id + R"(","name":"New","filters":)" + empty_filters +
                  R"(,"icon":null,"color":null})");
    // Reads three columns as one string, with a dash for null: "New--" means the name was trimmed
    // and both icon and colour are gone. The view id was accepted with spaces around it.
    EXPECT_EQ(
        scalar("select name || coalesce(icon, '-') || coalesce(color, '-') from email_views where id = $1",
               {db::param(older_id)}),
        "New--");
    // Two creates and one update; the listings in between added nothing.
    EXPECT_EQ(mail_changes(), 3u);
}

TEST_F(EmailTools, ViewRefusalsStoreNothingAndTellNobody) {
    const std::string bobs = scalar(
        "insert into email_views (account_email, name) values ($1, 'B') returning id", {db::param(bob)});
    const std::string id = ok_call("email_create_view", {{"name", "Mine"}})["id"];
    // Forgets the event of the view just made, so the count at the end covers only the refusals
    // and the deletes.
    clear_front_events();
    // Whole rows of both accounts as one ordered JSON text, so a change to any column, an added
    // row or a missing one makes the texts differ.
    const std::string snapshot_sql =
        "select coalesce(json_agg(to_jsonb(v) order by v.id), '[]')::text from email_views v where "
        "account_email in ($1, "
        "$2)";
    const std::string before = scalar(snapshot_sql, {db::param(ann), db::param(bob)});
    struct Case {
        const char* tool;
        Json arguments;
        std::string error;
    };
    // Categories are checked in the current key and in the older one, and by exact case. The older
    // unread key does not take null. Bob's view is refused as not found for both update and
    // delete, and bad filters refuse an update even when the view is the caller's own.
    const Case cases[] = {
        {"email_create_view", {{"name", "  "}}, "-32602: view name is empty"},
        {"email_create_view",
         {{"name", "X"}, {"filters", {{"categoriesIn", {"Social"}}}}},
         "-32602: unknown category 'Social'"},
        {"email_create_view",
         {{"name", "X"}, {"filters", {{"category", "news"}}}},
         "-32602: unknown category 'news'"},
        {"email_create_view", {{"name", "X"}, {"filters", {{"read", "seen"}}}}, "invalid filters"},
        {"email_create_view", {{"name", "X"}, {"filters", {{"labelsIn", "INBOX"}}}}, "invalid filters"},
        {"email_create_view", {{"name", "X"}, {"filters", "inbox"}}, "invalid filters"},
        {"email_create_view", {{"name", "X"}, {"filters", 3}}, "invalid filters"},
        {"email_create_view", {{"name", "X"}, {"filters", {{"unread", nullptr}}}}, "invalid filters"},
        {"email_update_view", {{"view_id", bobs}, {"name", "Taken"}}, "-32602: view not found"},
        {"email_delete_view", {{"view_id", bobs}}, "-32602: view not found"},
        {"email_update_view",
         {{"view_id", id}, {"name", "Y"}, {"filters", {{"read", 1}}}},
         "invalid filters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const std::string error = fail_call(c.tool, c.arguments);
        // These cases stand for a family of messages: the start is fixed, and what follows is
        // detail about the value that could not be read.
        if (c.error == "invalid filters") {
            EXPECT_EQ(error.rfind("-32602: invalid filters: ", 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_EQ(scalar(snapshot_sql, {db::param(ann), db::param(bob)}), before);
    EXPECT_EQ(ok_call("email_delete_view", {{"view_id", id}}).dump(), R"({"deleted":true})");
    EXPECT_EQ(ok_call("email_list_views", Json::object()), Json::array());
    // Deleting the same view again is a refusal, not a silent success.
    EXPECT_EQ(fail_call("email_delete_view", {{"view_id", id}}), "-32602: view not found");
    // Only the one delete that worked has told the front end.
    EXPECT_EQ(mail_changes(), 1u);

    // A stored filter set that no longer reads is the store's fault, not the agent's.
    scalar(
        "insert into email_views (account_email, name, filters) values ($1, 'Broken', '{\"read\":\"seen\"}') "
        "returning id",
        {db::param(ann)});
    // The code is -32603 here, where the same filters sent by an agent gave -32602. One stored set
    // that cannot be read fails the whole list.
    EXPECT_EQ(fail_call("email_list_views", Json::object()).rfind("-32603: ", 0), 0u);
}

// ---- Over the wire ----

namespace sdk {

// The complete list of the group's tools; adding, renaming or dropping one means changing it here
// as well.
const std::set<std::string> MAIL_TOOLS{
    "email_create_label",        "email_create_view",   "email_delete_label", "email_delete_view",
    "email_download_attachment", "email_get_thread",    "email_list_labels",  "email_list_threads",
    "email_list_views",          "email_modify_labels", "email_search",       "email_sync",
    "email_update_view"};
// Which tools are listed as read-only cannot be told from their names: saving an attachment is
// among them, while listing the views is not.
const std::set<std::string> READ_ONLY{"email_download_attachment", "email_get_thread", "email_list_labels",
                                      "email_list_threads", "email_search"};

}  // namespace sdk

TEST_F(EmailTools, TheSdkListsTheToolsWithSchemasAValidatorTakes) {
    auto loopback = mint_loopback(workspace_id, "01JTHREAD000000000000MAIL3");
    // Stops here without a connection, since its token is used below.
    ASSERT_TRUE(loopback);
    // Samples for a schema validator, not calls to the tools. They fix that cursor and account may
    // be null or left out, while add may be left out but not null. Filters of any type pass the
    // schema; the tool itself refuses the wrong shapes, as the test of view refusals shows.
    const Json samples = Json::parse(R"({
        "valid": {
            "email_list_threads": [{}, {"folder": "inbox", "cursor": null, "account": "a@x"}],
            "email_search": [{"query": "q"}],
            "email_sync": [{}],
            "email_get_thread": [{"thread_id": "t", "account": null}],
            "email_download_attachment": [{"message_id": "m", "attachment_id": "a"}],
            "email_modify_labels": [{"thread_ids": []}, {"thread_ids": ["t"], "add": ["A"], "remove": [], "account": null}],
            "email_list_labels": [{}, {"account": "a@x"}],
            "email_create_label": [{"name": "n"}],
            "email_delete_label": [{"label_id": "l"}],
            "email_list_views": [{"account": null}],
            "email_create_view": [{"name": "n"}, {"name": "n", "filters": {"read": "unread"}, "icon": null},
                                  {"name": "n", "filters": "anything"}],
            "email_update_view": [{"view_id": "v", "name": "n", "filters": null, "color": "#fff"}],
            "email_delete_view": [{"view_id": "v"}]
        },
        "invalid": {
            "email_list_threads": [{"folder": 1}],
            "email_search": [{}, {"query": null}],
            "email_get_thread": [{"account": "a"}],
            "email_download_attachment": [{"message_id": "m"}],
            "email_modify_labels": [{}, {"thread_ids": [1]}, {"thread_ids": [], "add": null}],
            "email_list_labels": [{"account": 1}],
            "email_create_label": [{}],
            "email_delete_label": [{"label_id": 2}],
            "email_create_view": [{"filters": {}}, {"name": "n", "icon": 1}],
            "email_update_view": [{"name": "n"}, {"view_id": "v"}],
            "email_delete_view": [{}]
        }
    })");
    // Each operation answers with one line in the same order, so lines[1] is the tool list and
    // lines[2] the verdicts on the samples.
    auto lines = test::run_mcp_client(
        loopback->token,
        Json::array({Json{{"op", "connect"}}, Json{{"op", "list"}},
                     Json{{"op", "schemas"}, {"valid", samples["valid"]}, {"invalid", samples["invalid"]}},
                     Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 4u);
    test::expect_group_listed(lines[1], lines[2], sdk::MAIL_TOOLS, sdk::READ_ONLY);
    // A reference into lines, so lines must stay alive and unchanged for the comparisons below.
    const Json& tools = lines[1]["result"]["tools"];

    const std::string draft = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
    // Filters carry no "type" in the schema, which is why the sample with a plain string counts as
    // valid. Only the name is required; the rest default to null.
    EXPECT_EQ(test::tool_named(tools, "email_create_view")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"EmailCreateView","type":"object","properties":{
        "name":{"type":"string","description":"Name shown in the sidebar."},
        "filters":{"description":"Filter set — see the tool description for the object shape.","default":null},
        "icon":{"type":["string","null"],"description":"Lucide icon name or an emoji literal (optional).","default":null},
        "color":{"type":["string","null"],"description":"Palette token or #hex (optional).","default":null},
        "account":{"type":["string","null"],"default":null}},
        "required":["name"]})"));
    EXPECT_EQ(test::tool_named(tools, "email_list_labels")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"EmailAccountOnly",
        "description":"Tools that only need an optional account override (list_labels, list_outbox).",
        "type":"object","properties":{"account":{"type":["string","null"],"default":null}}})"));
    // add and remove are plain arrays with an empty default, unlike account, whose type allows
    // null. This is what makes a null add invalid while a missing one is fine.
    EXPECT_EQ(test::tool_named(tools, "email_modify_labels")["inputSchema"]["properties"], Json::parse(R"({
        "thread_ids":{"type":"array","items":{"type":"string"},"description":"Gmail thread ids to modify."},
        "add":{"type":"array","items":{"type":"string"},"description":"Label ids to add (e.g. archive = remove \"INBOX\"; trash = add \"TRASH\").","default":[]},
        "remove":{"type":"array","items":{"type":"string"},"description":"Label ids to remove.","default":[]},
        "account":{"type":["string","null"],"default":null}})"));
    // The whole schema, not an excerpt: a tool without arguments has neither a title nor a $schema
    // entry.
    EXPECT_EQ(test::tool_named(tools, "email_sync")["inputSchema"],
              Json::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(EmailTools, TheSdkSessionOutlivesAThreadTooLargeToRead) {
    auto loopback = mint_loopback(workspace_id, "01JTHREAD000000000000MAIL4");
    ASSERT_TRUE(loopback);
    // Past the most a full thread's reply may hold: the read stops there, whatever follows.
    gmail.http().on("GET", test::FakeGmail::path("threads/huge"),
                    test::FakeResponse::json(200, std::string(gmail::LARGE_BODY_BYTES + 1, ' ')));
    // An ordinary thread to be read after the oversized one over the same connection.
    gmail.add_message("small", "m1", test::mail_fixture("plain"));
    // The calls go through one session in this order, so each line after the second also shows
    // that the failure did not end the connection.
    auto lines = test::run_mcp_client(
        loopback->token,
        Json::array(
            {Json{{"op", "connect"}},
             Json{{"op", "call"}, {"name", "email_get_thread"}, {"arguments", {{"thread_id", "huge"}}}},
             Json{{"op", "call"}, {"name", "email_get_thread"}, {"arguments", {{"thread_id", "small"}}}},
             Json{{"op", "call"}, {"name", "email_get_thread"}, {"arguments", Json::object()}},
             Json{{"op", "call"}, {"name", "email_list_threads"}, {"arguments", {{"folder", "archive"}}}},
             Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1]["ok"], false) << lines[1];
    // A reply that is too large is reported as an internal error, while a refusal by Gmail, such
    // as a thread that does not exist, is -32602.
    EXPECT_EQ(lines[1]["code"], -32603) << lines[1];
    const std::string message = lines[1].value("message", "");
    // The reply is just one byte longer than the limit, and the message has to name the limit
    // itself.
    EXPECT_NE(message.find("larger than " + std::to_string(gmail::LARGE_BODY_BYTES) + " bytes"),
              std::string::npos)
        << message;
    // Nothing of the failed read may be kept, or a later read could take the cached row for the
    // real thread.
    EXPECT_EQ(scalar("select count(*) from email_threads where account_email = $1 and id = 'huge'",
                     {db::param(ann)}),
              "0");
    ASSERT_EQ(lines[2]["ok"], true) << lines[2];
    // The answer is JSON carried as text inside the result, so it needs parsing a second time.
    const Json small = Json::parse(lines[2]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(small["messages"].size(), 1u);
    // On the wire the code and the message are separate fields; the calls made inside the process
    // show them joined as "-32602: ...".
    EXPECT_EQ(lines[3]["code"], -32602);
    EXPECT_EQ(lines[3]["message"], "failed to deserialize parameters: missing field `thread_id`");
    EXPECT_EQ(lines[4]["code"], -32602);
    EXPECT_EQ(lines[4]["message"], "unknown folder 'archive'");
    // The session was still there to be closed in the normal way after three failed calls.
    EXPECT_EQ(lines[5]["ok"], true);
}

}  // namespace email_tools_test
}  // namespace pelko::mcp_native
