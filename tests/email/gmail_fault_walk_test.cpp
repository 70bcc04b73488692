#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "email/reading.hpp"
#include "email/store.hpp"
#include "gmail/gmail.hpp"
#include "google/google.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"

// Every request kind of the Gmail driver walked through the table of faults, each fault injected on
// one unit among good ones, once and then lasting: the sync's kinds through the mail store with its
// marks and its history point, the others through the driver as the mail commands call it.
namespace pelko::test {
namespace {

using Json = nlohmann::json;

constexpr const char* ADA = "ada@example.com";
constexpr std::chrono::milliseconds LIMIT{1500};
constexpr std::chrono::milliseconds HANG{4000};

WALKS_KIND("gmail threads.get(metadata)");
WALKS_KIND("gmail history.list");
WALKS_KIND("gmail threads.list");
WALKS_KIND("gmail users.getProfile");
WALKS_KIND("gmail labels.list");
WALKS_KIND("gmail threads.modify");
WALKS_KIND("gmail labels.create");
WALKS_KIND("gmail labels.delete");
WALKS_KIND("gmail messages.send");
WALKS_KIND("gmail messages.list");
WALKS_KIND("gmail drafts.save");
WALKS_KIND("gmail drafts.delete");
WALKS_KIND("gmail drafts.list");
WALKS_KIND("gmail threads.get(full)");
WALKS_KIND("gmail messages.attachments.get");

// What became of the unit the fault was on after the first pass.
enum class Became {
    Taken,   // it arrived: asked again at once, renewed, or read past its one bad field
    Marked,  // marked with its reason; the point went on past it
    Gone,    // Gmail's 404 says the thread is gone: an answer, nothing to ask again
    Held,    // the pass failed and kept its point: nothing after it moved
};

std::string became_name(Became became) {
    switch (became) {
        case Became::Taken:
            return "taken";
        case Became::Marked:
            return "marked";
        case Became::Gone:
            return "gone";
        case Became::Held:
            return "held";
    }
    return "?";
}

// Gmail's metadata answer of thread tN: two messages, "mNa" and "mNb".
FakeResponse metadata_of(const std::string& thread) {
    const std::string n = thread.substr(1);
    Json messages = Json::array();
    for (const char* part : {"a", "b"})
        messages.push_back({{"id", "m" + n + part},
                            {"threadId", thread},
                            {"labelIds", {"INBOX"}},
                            {"snippet", "snip " + n + part},
                            {"internalDate", "1766000000000"},
                            {"payload", {{"headers", {{{"name", "Subject"}, {"value", "s" + n}}}}}}});
    return FakeResponse::json(200, Json{{"id", thread}, {"historyId", "150"}, {"messages", messages}}.dump());
}

// The first occurrence of `from` in the body replaced by `to`.
std::function<std::string(const std::string&)> replacing(std::string from, std::string to) {
    return [from = std::move(from), to = std::move(to)](const std::string& body) {
        std::string out = body;
        const std::size_t at = out.find(from);
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
}

// A fresh fake Gmail (its own port and token endpoint) and the account's refresh token for it.
struct Mailbox {
    FakeGoogle google;
    FakeGmail gmail{google};
    ScopedEnv origin{"GOOGLE_API_URL", google.base_url().c_str()};

    Mailbox() {
        google::drop_cached_access(ADA);
        google::FileTokenStore::dev_default().save(ADA, google.issue_refresh_token());
        for (int i = 1; i <= 4; ++i) {
            const std::string id = "t" + std::to_string(i);
            gmail.add_message(id, "m" + std::to_string(i) + "a", mail_fixture("plain"));
            gmail.http().on("GET", FakeGmail::path("threads/" + id), metadata_of(id));
        }
    }
    std::size_t refreshes() const { return google.grants("refresh_token").size(); }
};

class GmailFaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(fresh_database_url("gmail_walk"));
        organization =
            scalar("insert into organizations (workos_org_id, name) values ('org_w', 'W') returning id");
        scalar(
            "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true) "
            "returning email",
            {db::param(ADA), db::param(organization)});
        email::set_driver_factory(
            [](const std::string& account) { return gmail::GmailDriver::for_account(account).handle(); });
        google::set_exchange_timeout(LIMIT);
        gmail::set_transfer_timeout(LIMIT);
    }
    void TearDown() override {
        email::set_driver_factory(nullptr);
        google::set_exchange_timeout(std::chrono::milliseconds(0));
        gmail::set_transfer_timeout(std::chrono::milliseconds(0));
        google::drop_cached_access(ADA);
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        db::Result result = pool.acquire()->exec(sql, params);
        return result.rows() > 0 ? result.get(0, 0).value_or("<null>") : "<none>";
    }
    // The account as a pass leaves it: its threads, its point, its marks.
    std::string threads() {
        return scalar(
            "select coalesce(string_agg(id, ',' order by id), '') from email_threads where account_email = "
            "$1",
            {db::param(ADA)});
    }
    std::string point() {
        return scalar("select coalesce(gmail_history_id, 'none') from google_accounts where email = $1",
                      {db::param(ADA)});
    }
    std::string marked() {
        return scalar(
            "select coalesce(string_agg(unit, ',' order by unit), '') from unit_marks where owner = $1",
            {db::param(ADA)});
    }
    std::string note() {
        return scalar("select coalesce(gmail_sync_error, '') from google_accounts where email = $1",
                      {db::param(ADA)});
    }
    // A fresh account state: seeded at point 100, or not seeded.
    void reset(bool seeded) {
        pool.acquire()->exec("delete from email_threads");
        pool.acquire()->exec("delete from email_messages");
        pool.acquire()->exec("delete from unit_marks");
        pool.acquire()->exec(
            "update google_accounts set gmail_history_id = $2, gmail_sync_error = null where email = $1",
            {db::param(ADA), seeded ? db::Param(std::string("100")) : db::Param()});
    }
    // One pass of the sync loop over the organisation, as the program runs it.
    void pass() {
        testing::internal::CaptureStderr();
        email::sync_org(pool, organization);
        testing::internal::GetCapturedStderr();
    }
    // Every mark due now, as though its pause were over.
    void pauses_pass() { pool.acquire()->exec("update unit_marks set retry_at = now()"); }

    db::Pool pool;
    std::string organization;
    ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    std::filesystem::path home = temp_dir("gmail_walk");
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv store{"PELKO_SESSION_STORE", "file"};
    ScopedEnv client{"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"};
    ScopedEnv secret{"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"};
    // The driver's pauses between its own attempts pass at once.
    clock::Scoped paused{std::make_shared<clock::ManualClock>()};
};

// A reason a user reads: no record of this program, no address of the service, no NUL.
void expect_readable(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find("struct "), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find('\0'), std::string::npos) << where;
}

struct Expected {
    Fault fault;
    Became once;
    Became lasting;
};

// The history names t1 to t4 as new; the read of t2 meets the fault. The others arrive whatever
// it is; t2 is taken, marked (the point moving on past it only as a mark) or held (the point
// kept), and arrives once the fault is gone.
TEST_F(GmailFaultWalk, ThreadReadsOfAHistoryPull) {
    const Expected table[] = {
        {Fault::Unauthorized, Became::Taken, Became::Held},
        {Fault::Forbidden, Became::Marked, Became::Marked},
        {Fault::RateLimited, Became::Taken, Became::Marked},
        {Fault::NotFound, Became::Gone, Became::Gone},
        {Fault::TooManyRequests, Became::Marked, Became::Marked},
        {Fault::InternalError, Became::Taken, Became::Marked},
        {Fault::Unavailable, Became::Taken, Became::Marked},
        {Fault::Hang, Became::Marked, Became::Marked},
        {Fault::CutBody, Became::Taken, Became::Marked},
        {Fault::NotJson, Became::Marked, Became::Marked},
        {Fault::WrongType, Became::Taken, Became::Taken},
        {Fault::NulInId, Became::Taken, Became::Taken},
        // The client reads what Content-Length announced and no more: the good body.
        {Fault::LargerThanAnnounced, Became::Taken, Became::Taken},
    };
    ASSERT_EQ(std::size(table), all_faults().size());
    for (const FaultCase& fault : all_faults()) {
        const Expected& expected = *std::find_if(std::begin(table), std::end(table),
                                                 [&](const Expected& e) { return e.fault == fault.fault; });
        for (const bool lasting : {false, true}) {
            const std::string name = std::string(fault.name) + (lasting ? ", lasting" : ", once");
            SCOPED_TRACE(name);
            Mailbox box;
            reset(true);
            Json added = Json::array();
            for (int i = 1; i <= 4; ++i)
                added.push_back(
                    {{"messagesAdded",
                      {{{"message",
                         {{"id", "m" + std::to_string(i) + "a"}, {"threadId", "t" + std::to_string(i)}}}}}}});
            box.gmail.set_history({added});
            box.gmail.set_history_id("200");
            // One message's labels of a wrong type; a NUL in the other's id.
            const auto edit = fault.fault == Fault::WrongType
                                  ? replacing(R"("labelIds":["INBOX"])", R"("labelIds":7)")
                                  : replacing(R"("m2b")", R"("m2\u0000b")");
            const FakeResponse good = metadata_of("t2");
            const FakeResponse bad = fault_answer(fault.fault, good, edit, HANG);
            const std::string path = FakeGmail::path("threads/t2");
            if (lasting)
                box.gmail.http().on("GET", path, bad);
            else
                box.gmail.http().script("GET", path, {bad, good});
            const std::size_t refreshes = box.refreshes();

            pass();
            const Became wanted = lasting ? expected.lasting : expected.once;
            const std::string stored = threads();
            const std::string others = wanted == Became::Taken ? "t1,t2,t3,t4" : "t1,t3,t4";
            EXPECT_EQ(stored, others) << became_name(wanted);
            EXPECT_EQ(point(), wanted == Became::Held ? "100" : "200");
            EXPECT_EQ(marked(), wanted == Became::Marked ? "t2" : "");
            if (wanted == Became::Marked) {
                EXPECT_TRUE(note().starts_with("1 thread not taken; thread t2: threads.get(metadata) failed"))
                    << note();
                expect_readable(note(), name);
            }
            if (wanted == Became::Held) expect_readable(note(), name);
            if (fault.fault == Fault::Unauthorized) {
                EXPECT_GT(box.refreshes(), refreshes) << "the token renewed";
            }
            if (fault.fault == Fault::WrongType && wanted == Became::Taken) {
                EXPECT_EQ(scalar("select count(*) from email_messages where thread_id = 't2'"), "2")
                    << "a wrong-typed field costs that field, not its message";
            }
            if (fault.fault == Fault::NulInId && wanted == Became::Taken) {
                EXPECT_EQ(scalar("select count(*) from email_messages where id = 'm2\xEF\xBF\xBD"
                                 "b'"),
                          "1");
            }

            // The fault gone and the pause over, the next pass takes what was not taken: from its
            // mark, or from the history its point kept.
            box.gmail.http().on("GET", path, good);
            if (wanted != Became::Held) box.gmail.set_history({});
            pauses_pass();
            pass();
            EXPECT_EQ(threads(), wanted == Became::Gone ? "t1,t3,t4" : "t1,t2,t3,t4");
            EXPECT_EQ(point(), "200");
            EXPECT_EQ(marked(), "");
            EXPECT_EQ(note(), "");
        }
    }
}

// The walks of the reads that carry a pass: a history page, the seed's page of inbox threads, the
// profile and the labels. A failed page, profile or label list fails its pass where it is, keeping
// its point (the account's listing says why), and the pass after the fault takes every thread; one
// entry of a page that names no thread costs that entry, told on the listing, and the page's other
// threads arrive. A 401 is renewed and the pass goes on.
TEST_F(GmailFaultWalk, PagesProfileAndLabelsOfAPass) {
    struct Walk {
        const char* kind;
        bool seeded;  // a history pull; else the seed
        std::string method, path;
        std::function<FakeResponse(Mailbox&)> good;
        std::function<std::string(const std::string&)> wrong_type, nul_in_id;
        // An entry that names no thread under this edit: its thread does not arrive.
        bool edits_cost_an_entry;
    };
    const Json history_page = [] {
        Json added = Json::array();
        for (int i = 1; i <= 4; ++i)
            added.push_back(
                {{"messagesAdded",
                  {{{"message",
                     {{"id", "m" + std::to_string(i) + "a"}, {"threadId", "t" + std::to_string(i)}}}}}}});
        return Json{{"history", added}, {"historyId", "200"}};
    }();
    const Json inbox_page = {{"threads", {{{"id", "t1"}}, {{"id", "t2"}}, {{"id", "t3"}}, {{"id", "t4"}}}}};
    const Walk walks[] = {
        {"gmail history.list", true, "GET", FakeGmail::path("history"),
         [&](Mailbox&) { return FakeResponse::json(200, history_page.dump()); },
         replacing(R"("threadId":"t2")", R"("threadId":2)"),
         replacing(R"("threadId":"t2")", R"("threadId":"t\u00002")"), true},
        {"gmail threads.list", false, "GET", FakeGmail::path("threads"),
         [&](Mailbox&) { return FakeResponse::json(200, inbox_page.dump()); },
         replacing(R"({"id":"t2"})", R"({"id":["t2"]})"), replacing(R"({"id":"t2"})", R"({"id":"t\u00002"})"),
         true},
        {"gmail users.getProfile", false, "GET", FakeGmail::path("profile"),
         [](Mailbox&) {
             return FakeResponse::json(200, R"({"emailAddress":"ada@example.com","historyId":"200"})");
         },
         replacing(R"("historyId":"200")", R"("historyId":200)"), replacing(R"("200")", R"("2\u000000")"),
         false},
        {"gmail labels.list", false, "GET", FakeGmail::path("labels"),
         [](Mailbox&) {
             return FakeResponse::json(200, R"({"labels":[{"id":"Label_1","name":"One","type":"user"}]})");
         },
         replacing(R"("name":"One")", R"("name":1)"), replacing(R"("Label_1")", R"("Label\u00001")"), false},
    };
    for (const Walk& walk : walks) {
        for (const FaultCase& fault : all_faults()) {
            for (const bool lasting : {false, true}) {
                const std::string name =
                    std::string(walk.kind) + ", " + fault.name + (lasting ? ", lasting" : ", once");
                SCOPED_TRACE(name);
                Mailbox box;
                box.gmail.set_history_id("200");
                reset(walk.seeded);
                if (walk.seeded) box.gmail.set_history({history_page["history"]});
                const FakeResponse good = walk.good(box);
                const auto edit = fault.fault == Fault::WrongType ? walk.wrong_type : walk.nul_in_id;
                const FakeResponse bad = fault_answer(fault.fault, good, edit, HANG);
                if (lasting)
                    box.gmail.http().on(walk.method, walk.path, bad);
                else
                    box.gmail.http().script(walk.method, walk.path, {bad, good});
                pass();

                const bool edited = fault.fault == Fault::WrongType || fault.fault == Fault::NulInId;
                const std::string after = threads();
                if (edited && walk.edits_cost_an_entry) {
                    // The entry costs itself; the page's other threads and its point are taken.
                    EXPECT_EQ(after, "t1,t3,t4");
                    EXPECT_EQ(point(), "200");
                    EXPECT_TRUE(note().starts_with("1 entry of Gmail's lists passed over: ")) << note();
                    expect_readable(note(), name);
                    continue;
                }
                if (after == "t1,t2,t3,t4") {
                    EXPECT_EQ(point(), "200");
                } else {
                    // The pass failed where it was: its point kept, the reason on the listing.
                    EXPECT_EQ(point(), walk.seeded ? "100" : "none") << "threads " << after;
                    EXPECT_NE(note(), "");
                    expect_readable(note(), name);
                    box.gmail.http().on(walk.method, walk.path, good);
                    pass();
                    // An expired history (404) seeds the account again from the inbox.
                    EXPECT_EQ(threads(), "t1,t2,t3,t4");
                    EXPECT_EQ(point(), "200");
                }
                EXPECT_EQ(marked(), "");
                // Faults a pause cures were asked again at once and taken, as was a refused token.
                const bool cured =
                    !lasting && (fault.fault == Fault::Unauthorized || fault.fault == Fault::RateLimited ||
                                 fault.fault == Fault::InternalError || fault.fault == Fault::Unavailable ||
                                 fault.fault == Fault::CutBody);
                if (cured) {
                    EXPECT_EQ(after, "t1,t2,t3,t4");
                }
            }
        }
    }
}

// The reads and writes the mail commands make, each a unit of its own that the command answers:
// a failure answers the command with a reason the user reads, a refused token is dropped so the
// next command asks for a fresh one, and the next call after the fault is taken. A send whose
// answer never came whole is told apart, since Gmail may have sent it.
TEST_F(GmailFaultWalk, RequestsOfTheMailCommands) {
    struct Walk {
        const char* kind;
        std::string method, path;
        FakeResponse good;
        std::function<void(const gmail::GmailDriver&)> call;
        std::function<std::string(const std::string&)> wrong_type, nul_in_id;
    };
    std::string message = mail_fixture("attachments");
    const Json full = [&] {
        Json payload = gmail_payload(message, "m1");
        return Json{{"id", "t1"},
                    {"historyId", "7"},
                    {"messages",
                     {{{"id", "m1"},
                       {"threadId", "t1"},
                       {"labelIds", {"INBOX"}},
                       {"snippet", "s"},
                       {"payload", payload}},
                      {{"id", "m2"},
                       {"threadId", "t1"},
                       {"labelIds", {"INBOX"}},
                       {"snippet", "t"},
                       {"payload", payload}}}}};
    }();
    const Walk walks[] = {
        {"gmail threads.modify", "POST", FakeGmail::path("threads/t1/modify"),
         FakeResponse::json(200, R"({"id":"t1"})"),
         [](const gmail::GmailDriver& d) { d.modify_threads({"t1"}, {"STARRED"}, {}); },
         replacing(R"("t1")", "1"), replacing(R"("t1")", R"("t\u00001")")},
        {"gmail labels.create", "POST", FakeGmail::path("labels"),
         FakeResponse::json(200, R"({"id":"Label_1","name":"L","type":"user"})"),
         [](const gmail::GmailDriver& d) { d.create_label("L"); }, replacing(R"("name":"L")", R"("name":1)"),
         replacing(R"("Label_1")", R"("Label\u00001")")},
        {"gmail labels.delete",
         "DELETE",
         FakeGmail::path("labels/Label_1"),
         FakeResponse::json(204, ""),
         [](const gmail::GmailDriver& d) { d.delete_label("Label_1"); },
         {},
         {}},
        {"gmail messages.send", "POST", FakeGmail::path("messages/send"),
         FakeResponse::json(200, R"({"id":"sent-1","threadId":"t9","labelIds":["SENT"]})"),
         [](const gmail::GmailDriver& d) { d.send_raw("Subject: x\r\n\r\nhi\r\n", std::nullopt); },
         replacing(R"("id":"sent-1")", R"("id":1)"), replacing(R"("sent-1")", R"("sent\u00001")")},
        {"gmail messages.list", "GET", FakeGmail::path("messages"),
         FakeResponse::json(200, R"({"messages":[{"id":"sent-1","threadId":"t9"}],"resultSizeEstimate":1})"),
         [](const gmail::GmailDriver& d) { d.has_message_id("<a@example.com>"); },
         replacing(R"("id":"sent-1")", R"("id":1)"), replacing(R"("sent-1")", R"("sent\u00001")")},
        {"gmail drafts.save", "POST", FakeGmail::path("drafts"),
         FakeResponse::json(200, R"({"id":"r-1","message":{"id":"m-1"}})"),
         [](const gmail::GmailDriver& d) {
             d.save_draft("Subject: x\r\n\r\nhi\r\n", std::nullopt, std::nullopt);
         },
         replacing(R"("id":"r-1")", R"("id":1)"), replacing(R"("r-1")", R"("r\u00001")")},
        {"gmail drafts.delete",
         "DELETE",
         FakeGmail::path("drafts/r-1"),
         FakeResponse::json(204, ""),
         [](const gmail::GmailDriver& d) { d.delete_draft("r-1"); },
         {},
         {}},
        {"gmail drafts.list", "GET", FakeGmail::path("drafts"),
         FakeResponse::json(
             200, R"({"drafts":[{"id":"r-1","message":{"id":"m-1"}},{"id":"r-2","message":{"id":"m-2"}}]})"),
         [](const gmail::GmailDriver& d) { d.list_drafts(); }, replacing(R"("id":"r-1")", R"("id":1)"),
         replacing(R"("r-1")", R"("r\u00001")")},
        {"gmail threads.get(full)", "GET", FakeGmail::path("threads/t1"),
         FakeResponse::json(200, full.dump()), [](const gmail::GmailDriver& d) { d.get_thread_full("t1"); },
         replacing(R"("labelIds":["INBOX"])", R"("labelIds":"INBOX")"),
         replacing(R"("m2")", R"("m\u00002")")},
        {"gmail messages.attachments.get", "GET", FakeGmail::path("messages/m1/attachments/a1"),
         FakeResponse::json(200, R"({"size":2,"data":"aGk"})"),
         [](const gmail::GmailDriver& d) { d.get_attachment("m1", "a1"); },
         replacing(R"("size":2)", R"("size":"2")"), replacing(R"("aGk")", R"("aG\u0000k")")},
    };
    for (const Walk& walk : walks) {
        for (const FaultCase& fault : all_faults()) {
            const std::string name = std::string(walk.kind) + ", " + fault.name;
            SCOPED_TRACE(name);
            Mailbox box;
            const auto edit = fault.fault == Fault::WrongType ? walk.wrong_type : walk.nul_in_id;
            box.gmail.http().on(walk.method, walk.path, fault_answer(fault.fault, walk.good, edit, HANG));
            const std::size_t refreshes = box.refreshes();
            std::string failure = "<no error>";
            bool unconfirmed = false;
            try {
                walk.call(gmail::GmailDriver::for_account(ADA));
            } catch (const email::SendUnconfirmed& e) {
                unconfirmed = true;
                failure = e.message();
            } catch (const Error& e) {
                failure = e.message();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            expect_readable(failure, name);
            if (fault.fault == Fault::Unauthorized) {
                EXPECT_NE(failure, "<no error>");
                // The next command's driver asks for a fresh token.
                gmail::GmailDriver::for_account(ADA);
                EXPECT_GT(box.refreshes(), refreshes);
            }
            if (std::string(walk.kind) == "gmail messages.send") {
                const bool maybe_sent = fault.fault == Fault::Hang || fault.fault == Fault::CutBody ||
                                        fault.fault == Fault::InternalError ||
                                        fault.fault == Fault::Unavailable;
                EXPECT_EQ(unconfirmed, maybe_sent) << failure;
                // A 2xx is a message Gmail took, whatever its body says.
                if (fault.fault == Fault::NotJson || fault.fault == Fault::WrongType ||
                    fault.fault == Fault::NulInId) {
                    EXPECT_EQ(failure, "<no error>");
                }
            }
            if (std::string(walk.kind) == "gmail threads.get(full)" &&
                (fault.fault == Fault::WrongType || fault.fault == Fault::NulInId)) {
                // One message's bad field costs that field: the conversation opens.
                EXPECT_EQ(failure, "<no error>");
                box.gmail.http().on(walk.method, walk.path, fault_answer(fault.fault, walk.good, edit, HANG));
                EXPECT_EQ(gmail::GmailDriver::for_account(ADA).get_thread_full("t1").messages.size(), 2u);
            }
            box.gmail.http().on(walk.method, walk.path, walk.good);
            EXPECT_EQ(error_message([&] { walk.call(gmail::GmailDriver::for_account(ADA)); }), "<no error>");
        }
    }
}

}  // namespace
}  // namespace pelko::test
