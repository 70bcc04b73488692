#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/db.hpp"
#include "google/google.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/base64.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeGmail;
using test::Program;

constexpr const char* ADA = "ada@example.com";

// The headless program with Gmail faked on 127.0.0.1 and the account's refresh token in the
// development store, driven as a script drives it: one `tavlin ipc` per call.
class MailProgram : public ::testing::Test {
protected:
    void SetUp() override {
        url = test::fresh_database_url("mail_program");
        pool = db::connect(url);
        organization =
            scalar("insert into organizations (workos_org_id, name) values ('org_m', 'M') returning id");
        scalar(
            "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true) "
            "returning email",
            {db::param(ADA), db::param(organization)});
        home = test::temp_dir("mp");
        google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
            .save(ADA, fake.issue_refresh_token());
    }

    Program::Options options() {
        Program::Options made;
        made.env = {{"PELKO_UNSAFE_ENV", "1"},
                    {"DATABASE_URL", url},
                    {"PELKO_SESSION_STORE", "file"},
                    {"GOOGLE_API_URL", fake.base_url()},
                    {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
                    {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}};
        made.home = home;
        return made;
    }

    // Downloads inside the program's home, and no desktop application to open a saved file with.
    Program::Options options_with_downloads() {
        test::write_file(home / "c" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        fs::create_directories(home / "Downloads");
        Program::Options made = options();
        made.env["XDG_DATA_DIRS"] = (home / "no-applications").string();
        return made;
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    Json ok(const Program& program, const std::string& command, const Json& args) {
        test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }

    std::vector<test::RecordedRequest> sends() const {
        std::vector<test::RecordedRequest> out;
        for (const auto& request : gmail.requests())
            if (request.method == "POST" && request.path == FakeGmail::path("messages/send"))
                out.push_back(request);
        return out;
    }

    test::FakeGoogle fake;
    FakeGmail gmail{fake};
    std::string url;
    db::Pool pool;
    std::string organization;
    fs::path home;
};

TEST_F(MailProgram, SyncsSendsWithUndoAndSavesDrafts) {
    gmail.add_message("t1", "m1", test::mail_fixture("plain"));
    gmail.set_history_id("100");
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::EventsClient events(program.environment(), home / "events.jsonl");

    // The first sync seeds the account; a message added later arrives with the next one.
    EXPECT_TRUE(ok(program, "email_sync_now", {{"organizationId", organization}}).is_null());
    EXPECT_EQ(scalar("select string_agg(id, ',') from email_threads"), "t1") << program.err();
    EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "100");
    gmail.add_message("t2", "m2", test::mail_fixture("alternative"));
    gmail.set_history({{{{"messagesAdded", {{{"message", {{"id", "m2"}, {"threadId", "t2"}}}}}}}}});
    gmail.set_history_id("120");
    ok(program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(scalar("select string_agg(id, ',' order by id) from email_threads"), "t1,t2") << program.err();
    EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "120");

    // Queued and taken back: nothing is left.
    Json undone =
        ok(program, "email_queue_send", {{"accountEmail", ADA}, {"input", {{"to", {"bo@example.com"}}}}});
    EXPECT_TRUE(ok(program, "email_undo_send", {{"outboxId", undone}}).is_null());
    EXPECT_EQ(ok(program, "email_list_outbox", {{"accountEmail", ADA}}), Json::array());
    const std::string unknown = "5b0c1f0e-0000-4000-8000-000000000001";
    test::IpcAnswer never = test::tavlin_ipc(program, "email_undo_send", {{"outboxId", unknown}});
    EXPECT_FALSE(never.ok);
    EXPECT_EQ(never.value, "outbox entry not found: " + unknown + "\n");
    // Nor is a retry, a discard or a view's delete of nothing taken for done.
    struct Nothing {
        const char* command;
        Json args;
        std::string error;
    };
    const Nothing nothing[] = {
        {"email_outbox_retry",
         {{"accountEmail", ADA}, {"outboxId", unknown}},
         "outbox entry not found: " + unknown + "\n"},
        {"email_outbox_discard", {{"outboxId", unknown}}, "outbox entry not found: " + unknown + "\n"},
        {"email_delete_view", {{"accountEmail", ADA}, {"viewId", unknown}}, "view not found\n"},
    };
    for (const Nothing& c : nothing) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.error) << c.command;
    }

    // A reply reaches Gmail after its window, in the parent's thread: the dispatch behind the
    // queue waits 15.5 s, so nothing leaves while the undo is still offered.
    const auto queued_at = std::chrono::steady_clock::now();
    Json queued =
        ok(program, "email_queue_send",
           {{"accountEmail", ADA},
            {"input", {{"to", {"bo@example.com"}}, {"subject", "Re: notes"}, {"replyToMessageId", "m1"}}}});
    ASSERT_TRUE(queued.is_string());
    EXPECT_EQ(ok(program, "email_list_outbox", {{"accountEmail", ADA}})[0]["status"], "queued");
    ASSERT_TRUE(test::eventually([&] { return !sends().empty(); }, std::chrono::seconds(90)))
        << program.err();
    EXPECT_GE(std::chrono::steady_clock::now() - queued_at, std::chrono::seconds(15));
    Json sent = Json::parse(sends().front().body);
    EXPECT_EQ(sent["threadId"], "t1");
    std::string raw = base64::decode_symbols(sent["raw"].get<std::string>(), base64::Alphabet::UrlSafe);
    EXPECT_NE(raw.find("Subject: Re: notes\r\n"), std::string::npos);
    EXPECT_NE(raw.find("In-Reply-To: <"), std::string::npos);
    ASSERT_TRUE(test::eventually([&] { return scalar("select count(*) from email_outbox") == "0"; },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(sends().size(), 1u);

    Json draft =
        ok(program, "email_save_draft", {{"accountEmail", ADA}, {"input", {{"to", {"bo@example.com"}}}}});
    ASSERT_TRUE(draft.is_string());
    gmail.add_draft("d-other", std::string("m-other"));
    EXPECT_EQ(ok(program, "email_draft_for_message", {{"accountEmail", ADA}, {"messageId", "m-other"}}),
              "d-other");
    EXPECT_TRUE(test::eventually([&] { return !events.payloads_of("email://changed").empty(); },
                                 std::chrono::seconds(60)));
    EXPECT_TRUE(events.payloads_of("email://changed").front().is_null());
}

// The mail surface as the front end drives it: folders, reading a thread and saving an attachment,
// label changes, a saved view, badges, the palette and a search, each a `tavlin ipc` call, and the
// changes heard on `tavlin ipc --events`.
TEST_F(MailProgram, ListsReadsChangesLabelsKeepsViewsCountsAndSearches) {
    gmail.add_message("t1", "m1", test::mail_fixture("plain"), {"INBOX", "UNREAD"}, "1766000000000");
    gmail.add_message("t2", "m2", test::mail_fixture("attachments"), {"INBOX"}, "1766000100000");
    gmail.set_history_id("100");
    Program program(options_with_downloads());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::EventsClient events(program.environment(), home / "events.jsonl");
    auto ids = [](const Json& page) {
        std::vector<std::string> out;
        for (const Json& thread : page["threads"]) out.push_back(thread["id"]);
        return out;
    };
    auto list = [&](Json args) {
        args["accountEmail"] = ADA;
        return ok(program, "email_list_threads", args);
    };
    auto changed = [&] { return events.payloads_of("email://changed").size(); };

    ok(program, "email_sync_now", {{"organizationId", organization}});
    Json inbox = list({{"folder", "inbox"}});
    EXPECT_EQ(ids(inbox), (std::vector<std::string>{"t2", "t1"})) << program.err();
    EXPECT_EQ(inbox["threads"][1]["subject"], "Plain only");
    EXPECT_EQ(inbox["threads"][1]["unread"], true);
    EXPECT_TRUE(inbox["nextCursor"].is_null());
    EXPECT_EQ(ok(program, "email_counts", {{"accountEmail", ADA}}),
              Json::parse(R"({"inboxUnread":1,"drafts":0})"));

    // Opened once from Gmail, then from the cache alone; an attachment saved into Downloads.
    auto full_reads = [&] {
        std::size_t count = 0;
        for (const auto& request : gmail.requests())
            count += request.path == FakeGmail::path("threads/t2") &&
                     request.query.find("format=full") != std::string::npos;
        return count;
    };
    Json opened = ok(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t2"}});
    ASSERT_EQ(opened["messages"].size(), 1u) << program.err();
    const Json& message = opened["messages"][0];
    ASSERT_TRUE(message["bodyHtml"].is_string());
    // The inline chart is embedded in the stored body.
    EXPECT_NE(message["bodyHtml"].get<std::string>().find("<img src=\"data:image/png;base64,"),
              std::string::npos)
        << message["bodyHtml"];
    EXPECT_EQ(full_reads(), 1u);
    EXPECT_EQ(ok(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t2"}}), opened);
    EXPECT_EQ(full_reads(), 1u);
    std::string report;
    for (const Json& attachment : message["attachments"])
        if (attachment["filename"] == "report.pdf") report = attachment["id"];
    ASSERT_FALSE(report.empty()) << message.dump();
    Json saved = ok(program, "email_download_attachment",
                    {{"accountEmail", ADA}, {"messageId", message["id"]}, {"attachmentId", report}});
    EXPECT_EQ(saved, (home / "Downloads" / "report.pdf").string());
    EXPECT_TRUE(fs::is_regular_file(home / "Downloads" / "report.pdf"));
    // The file names the mail it came from by its Message-ID as the header wrote it.
    char origin[256] = {};
    const ssize_t length = ::getxattr((home / "Downloads" / "report.pdf").c_str(),
                                      "user.xdg.origin.email.message-id", origin, sizeof origin);
    if (length >= 0 || errno != ENOTSUP) {
        EXPECT_EQ(std::string(origin, static_cast<std::size_t>(std::max<ssize_t>(length, 0))),
                  "<pictures-1@example.com>");
    }
    EXPECT_EQ(ok(program, "email_download_attachment",
                 {{"accountEmail", ADA}, {"messageId", message["id"]}, {"attachmentId", report}}),
              (home / "Downloads" / "report (1).pdf").string());

    // Archived at Gmail first, then in the cache, and announced.
    ASSERT_TRUE(test::eventually([&] { return changed() >= 1; }, std::chrono::seconds(60)));
    const std::size_t before = changed();
    EXPECT_TRUE(
        ok(program, "email_modify_threads",
           {{"accountEmail", ADA}, {"threadIds", {"t1"}}, {"add", Json::array()}, {"remove", {"INBOX"}}})
            .is_null());
    EXPECT_EQ(gmail.thread_labels("t1"), std::vector<std::string>{"UNREAD"});
    EXPECT_EQ(ids(list({{"folder", "inbox"}})), std::vector<std::string>{"t2"});
    EXPECT_EQ(ids(list({{"folder", "archived"}})), std::vector<std::string>{"t1"});
    EXPECT_EQ(ok(program, "email_counts", {{"accountEmail", ADA}}),
              Json::parse(R"({"inboxUnread":0,"drafts":0})"));
    EXPECT_TRUE(test::eventually([&] { return changed() > before; }, std::chrono::seconds(60)));
    const std::size_t after_modify = changed();

    // A saved view lists what its filters select.
    Json view = ok(program, "email_create_view",
                   {{"accountEmail", ADA}, {"name", " Unread "}, {"filters", {{"read", "unread"}}}});
    EXPECT_EQ(view["name"], "Unread");
    EXPECT_EQ(ids(list({{"folder", "view:" + view["id"].get<std::string>()}})),
              std::vector<std::string>{"t1"});
    EXPECT_EQ(ok(program, "email_list_views", {{"accountEmail", ADA}}), Json::array({view}));
    EXPECT_TRUE(test::eventually([&] { return changed() > after_modify; }, std::chrono::seconds(60)));

    Json hits =
        ok(program, "email_palette_search", {{"organizationId", organization}, {"query", " pictures "}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["threadId"], "t2");
    EXPECT_EQ(hits[0]["accountEmail"], ADA);

    // A search asks Gmail, fetches the thread the cache lacks and keeps Gmail's order.
    gmail.add_message("t3", "m3", test::mail_fixture("alternative"), {"INBOX"}, "1766000200000");
    gmail.http().on("GET", FakeGmail::path("threads"),
                    test::FakeResponse::json(200, R"({"threads": [{"id": "t1"}, {"id": "t3"}]})"));
    Json found = list({{"folder", "inbox"}, {"query", "from:ada"}});
    EXPECT_EQ(ids(found), (std::vector<std::string>{"t1", "t3"}));
    EXPECT_EQ(found["threads"][1]["subject"], "Engine notes");
    bool asked = false;
    for (const auto& request : gmail.requests())
        asked = asked || (request.path == FakeGmail::path("threads") &&
                          request.query.find("ada") != std::string::npos);
    EXPECT_TRUE(asked);
}

// Ten opens at once of a thread nobody read yet: one full fetch from Gmail serves them all, and
// a sender written "address (Name)" reads as that address and name.
TEST_F(MailProgram, TenFirstOpensAtOnceShareOneFetchAndReadTheSendersCommentAsItsName) {
    gmail.add_message("t9", "m9",
                      "From: ada@example.com (Ada Lovelace)\r\nTo: bo@example.com\r\nSubject: Old form\r\n"
                      "Message-ID: <old-form-1@example.com>\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n");
    auto gate = std::make_shared<test::AnswerGate>();
    gmail.hold_full_threads(gate);
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    auto full_reads = [&] {
        std::size_t count = 0;
        for (const auto& request : gmail.requests())
            count += request.path == FakeGmail::path("threads/t9") &&
                     request.query.find("format=full") != std::string::npos;
        return count;
    };

    std::vector<std::future<test::IpcAnswer>> opens;
    for (int i = 0; i < 10; ++i)
        opens.push_back(std::async(std::launch::async, [&] {
            return test::tavlin_ipc(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t9"}});
        }));
    ASSERT_TRUE(test::eventually([&] { return full_reads() >= 1; }, std::chrono::seconds(60)))
        << program.err();
    // While the first fetch is held, the other opens reach the program; none may start a second.
    EXPECT_FALSE(test::eventually([&] { return full_reads() >= 2; }, std::chrono::seconds(5)));
    gate->release();
    std::vector<Json> answers;
    for (auto& open : opens) {
        test::IpcAnswer answer = open.get();
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        answers.push_back(answer.value);
    }
    EXPECT_EQ(full_reads(), 1u);
    for (const Json& answer : answers) EXPECT_EQ(answer, answers.front());
    ASSERT_EQ(answers.front()["messages"].size(), 1u) << answers.front();
    EXPECT_EQ(answers.front()["messages"][0]["from"],
              Json::parse(R"({"name":"Ada Lovelace","email":"ada@example.com"})"));
}

// A mail as its sender wrote it and as the user reads it: a From of two authors is its first, a
// group lists its members and an empty one nobody, and the controls and direction overrides of a
// subject and a name show as marks instead of turning the text around.
TEST_F(MailProgram, AddressListsAndGroupsAreTheirAddressesAndControlsShowAsMarks) {
    gmail.add_message("t7", "m7",
                      "From: Ada <ada@example.com>, Bo <bo@example.com>\r\nTo: undisclosed-recipients:;\r\n"
                      "Cc: Team: cy@example.com, \"Di\" <di@example.com>;\r\nSubject: x\r\n"
                      "Message-ID: <groups-1@example.com>\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n");
    // Gmail hands the texts over decoded, controls and all, as an encoded word can carry them.
    gmail.edit_payload("m7", [](Json& payload) {
        for (Json& header : payload["headers"]) {
            if (header["name"] == "Subject")
                header["value"] = "Invoice \u202Egpj.exe\u202C paid\x1b[2J\r\nok\tfolded";
            if (header["name"] == "From")
                header["value"] = "\"Ada \u2067Admin\u2069\x07\" <ada@example.com>, Bo <bo@example.com>";
        }
    });
    gmail.set_history_id("100");
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ok(program, "email_sync_now", {{"organizationId", organization}});

    const std::string subject = "Invoice [U+202E]gpj.exe[U+202C] paid\u241b[2J\u240d\u240aok folded";
    const Json ada = {{"name", "Ada [U+2067]Admin[U+2069]\u2407"}, {"email", "ada@example.com"}};
    Json listed = ok(program, "email_list_threads", {{"accountEmail", ADA}, {"folder", "inbox"}});
    ASSERT_EQ(listed["threads"].size(), 1u) << program.err();
    EXPECT_EQ(listed["threads"][0]["subject"], subject);
    EXPECT_EQ(listed["threads"][0]["from"], ada);

    Json opened = ok(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t7"}});
    EXPECT_EQ(opened["subject"], subject);
    ASSERT_EQ(opened["messages"].size(), 1u) << program.err();
    const Json& message = opened["messages"][0];
    EXPECT_EQ(message["from"], ada);
    EXPECT_EQ(message["to"], Json::array());
    EXPECT_EQ(message["cc"], Json::parse(R"([{"name":null,"email":"cy@example.com"},)"
                                         R"({"name":"Di","email":"di@example.com"}])"));
}

// What anyone but the user wrote and the user sees as a name: a recipient whose encoded name holds
// a comma, or whose quoted name an escaped quote, stays one recipient, one after a semicolon (as
// many mail programs separate them) stays in the list, and an attachment's file name
// (listed and saved), a snippet, a label, an address and a subject's line separators show their
// overrides and controls as marks.
TEST_F(MailProgram, RecipientsStayWholeAndEveryNameFromGmailShowsItsControlsAsMarks) {
    gmail.add_message(
        "t8", "m8",
        "From: Ada <ada@example.com>\r\n"
        "To: =?UTF-8?Q?Lovelace=2C_Ada?= <ada@example.com>, \"Bo \\\"the\\\" Smith\" <bo@example.com>;\r\n"
        " cy@example.com\r\nCc: Di <di@example.com>\r\nSubject: x\r\n"
        "Message-ID: <names-1@example.com>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
        "filename=\"invoice.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nUERG\r\n--b--\r\n",
        {"INBOX", "Label_9"}, "1766000000000", "Pay now\x1b[31m\x07 \u202Eevil");
    // Gmail hands the texts over decoded, controls and all, as an encoded word can carry them.
    gmail.edit_payload("m8", [](Json& payload) {
        for (Json& header : payload["headers"]) {
            if (header["name"] == "Subject") header["value"] = "Line\u2028two\u2029three";
            if (header["name"] == "Cc") header["value"] = "Di <di\u202E@example.com>";
        }
        payload["parts"][1]["filename"] = "invoice_\u202Efdp.exe";
    });
    gmail.add_label({{"id", "Label_9"}, {"name", "Pay\u202Eroll\x07"}, {"type", "user"}});
    gmail.set_history_id("100");
    Program program(options_with_downloads());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ok(program, "email_sync_now", {{"organizationId", organization}});

    const std::string subject = "Line[U+2028]two[U+2029]three";
    const std::string snippet = "Pay now\u241B[31m\u2407 [U+202E]evil";
    Json listed = ok(program, "email_list_threads", {{"accountEmail", ADA}, {"folder", "inbox"}});
    ASSERT_EQ(listed["threads"].size(), 1u) << program.err();
    EXPECT_EQ(listed["threads"][0]["subject"], subject);
    EXPECT_EQ(listed["threads"][0]["snippet"], snippet);

    Json labels = ok(program, "email_list_labels", {{"accountEmail", ADA}});
    std::vector<std::string> names;
    for (const Json& label : labels) names.push_back(label["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "Pay[U+202E]roll\u2407"), names.end()) << labels;

    Json opened = ok(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t8"}});
    ASSERT_EQ(opened["messages"].size(), 1u) << program.err();
    const Json& message = opened["messages"][0];
    EXPECT_EQ(message["to"], Json::parse(R"([{"name":"Lovelace, Ada","email":"ada@example.com"},)"
                                         R"({"name":"Bo \"the\" Smith","email":"bo@example.com"},)"
                                         R"({"name":null,"email":"cy@example.com"}])"));
    EXPECT_EQ(message["cc"], (Json::array({{{"name", "Di"}, {"email", "di[U+202E]@example.com"}}})));
    ASSERT_EQ(message["attachments"].size(), 1u) << message;
    const Json& attachment = message["attachments"][0];
    EXPECT_EQ(attachment["filename"], "invoice_[U+202E]fdp.exe");
    EXPECT_EQ(ok(program, "email_download_attachment",
                 {{"accountEmail", ADA}, {"messageId", "m8"}, {"attachmentId", attachment["id"]}}),
              (home / "Downloads" / "invoice_[U+202E]fdp.exe").string());
}

TEST_F(MailProgram, TwoHundredSendsAtOnceLeaveOnceEach) {
    constexpr int COUNT = 200;
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    std::vector<std::future<test::IpcAnswer>> calls;
    for (int i = 0; i < COUNT; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            return test::tavlin_ipc(
                program, "email_queue_send",
                {{"accountEmail", ADA},
                 {"input", {{"to", {"bo@example.com"}}, {"subject", "load " + std::to_string(i)}}}});
        }));
    std::set<std::string> ids;
    for (auto& call : calls) {
        test::IpcAnswer answer = call.get();
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        ids.insert(answer.value.get<std::string>());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(scalar("select count(*) from email_outbox"), std::to_string(COUNT));
    ASSERT_TRUE(test::eventually([&] { return scalar("select count(*) from email_outbox") == "0"; },
                                 std::chrono::seconds(180)))
        << program.err();
    std::set<std::string> raws;
    for (const auto& request : sends()) raws.insert(Json::parse(request.body)["raw"].get<std::string>());
    EXPECT_EQ(sends().size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(raws.size(), static_cast<std::size_t>(COUNT));
}

TEST_F(MailProgram, AKillDuringASendLeavesTheRowSendingAndNeverSendsItTwice) {
    auto program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    auto gate = std::make_shared<test::AnswerGate>();
    test::FakeResponse held = test::FakeResponse::json(200, R"({"id": "sent-1"})");
    held.held = gate;
    gmail.http().on("POST", FakeGmail::path("messages/send"), held);
    ok(*program, "email_queue_send", {{"accountEmail", ADA}, {"input", {{"to", {"bo@example.com"}}}}});
    ASSERT_TRUE(test::eventually([&] { return sends().size() == 1; }, std::chrono::seconds(90)))
        << program->err();
    program->kill_hard();
    gate->release();
    EXPECT_EQ(scalar("select status from email_outbox"), "sending");

    program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    ok(*program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(scalar("select status from email_outbox"), "sending");
    EXPECT_EQ(ok(*program, "email_list_outbox", {{"accountEmail", ADA}})[0]["status"], "sending");
    EXPECT_EQ(sends().size(), 1u);
}

// Gmail's metadata answer of one thread of the program's tests: one message, "m" and its number.
Json thread_metadata(const std::string& thread) {
    const std::string n = thread.substr(1);
    return {{"id", thread},
            {"historyId", "150"},
            {"messages",
             {{{"id", "m" + n},
               {"threadId", thread},
               {"labelIds", {"INBOX"}},
               {"snippet", "snip " + n},
               {"internalDate", "1766000000000"},
               {"payload", {{"headers", {{{"name", "Subject"}, {"value", "s" + n}}}}}}}}}};
}

// A token that Gmail stops taking in the middle of a pull, and thread reads that fail each in
// its own way among fifty new threads: the token is renewed and the pull goes on, every thread
// not taken is marked and shown on the account's listing, the history point moves on only past
// marks, and once the faults are gone and their pauses over every thread arrives.
TEST_F(MailProgram, EveryFailedThreadReadIsMarkedShownAndTakenOnceItsFaultIsGone) {
    gmail.add_message("t0", "m0", test::mail_fixture("plain"));
    gmail.set_history_id("100");
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ok(program, "email_sync_now", {{"organizationId", organization}});
    ASSERT_EQ(scalar("select gmail_history_id from google_accounts"), "100") << program.err();

    // The token the program holds when the thread reads begin is refused from then on.
    auto state = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
    const std::map<int, test::FakeResponse> lasting = {
        {3, test::FakeResponse::json(403, R"({"error":{"code":403,"message":"User Rate Limit Exceeded",)"
                                          R"("errors":[{"reason":"userRateLimitExceeded"}]}})")},
        {4, test::FakeResponse::json(200, "<html>Service temporarily unavailable</html>")},
        {5, test::FakeResponse::json(200, R"({"id":"t5","messages":{"id":"m5"}})")},
        {6,
         test::FakeResponse::json(
             200,
             R"({"id":"t6","messages":[{"id":"m\u00006","labelIds":["INBOX"],"payload":{"headers":[]}}]})")},
    };
    Json added = Json::array();
    for (int i = 1; i <= 50; ++i) {
        const std::string id = "t" + std::to_string(i);
        added.push_back(
            {{"messagesAdded", {{{"message", {{"id", "m" + std::to_string(i)}, {"threadId", id}}}}}}});
        const auto fault = lasting.find(i);
        const std::optional<test::FakeResponse> bad =
            fault == lasting.end() ? std::nullopt : std::optional(fault->second);
        gmail.http().on("GET", FakeGmail::path("threads/" + id),
                        [state, id, bad](const test::RecordedRequest& request) {
                            {
                                std::lock_guard lock(state->first);
                                if (!state->second) state->second = request.bearer();
                                if (request.bearer() == state->second)
                                    return test::FakeResponse::json(
                                        401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
                            }
                            return bad ? *bad : test::FakeResponse::json(200, thread_metadata(id).dump());
                        });
    }
    gmail.set_history({added});
    gmail.set_history_id("200");
    const std::size_t refreshes = fake.grants("refresh_token").size();
    ok(program, "email_sync_now", {{"organizationId", organization}});

    EXPECT_GT(fake.grants("refresh_token").size(), refreshes) << "the refused token was renewed";
    EXPECT_EQ(scalar("select count(*) from email_threads"), "48") << program.err();
    EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "200");
    EXPECT_EQ(scalar("select string_agg(unit || ' ' || verdict, ',' order by unit) from unit_marks"),
              "t3 retry later,t4 refused,t5 refused");
    // The message whose id held a NUL arrived under U+FFFD in its place.
    EXPECT_EQ(scalar("select id from email_messages where thread_id = 't6'"),
              "m\xEF\xBF\xBD"
              "6");
    const Json accounts = ok(program, "google_list_accounts", {{"organizationId", organization}});
    ASSERT_EQ(accounts.size(), 1u);
    const std::string shown = accounts[0]["gmailSyncError"].get<std::string>();
    EXPECT_TRUE(shown.starts_with("3 threads not taken; thread t")) << shown;
    EXPECT_EQ(shown.find("struct"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("127.0.0.1"), std::string::npos) << shown;

    // A pull before their pauses are over leaves the marks alone.
    gmail.set_history({});
    ok(program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(scalar("select count(*) from unit_marks"), "3");

    // The faults gone and the pauses over: every thread arrives and the listing is clear.
    for (const auto& [i, fault] : lasting)
        gmail.http().on("GET", FakeGmail::path("threads/t" + std::to_string(i)),
                        test::FakeResponse::json(200, thread_metadata("t" + std::to_string(i)).dump()));
    scalar("update unit_marks set retry_at = now() returning unit");
    ok(program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(scalar("select count(*) from email_threads"), "51") << program.err();
    EXPECT_EQ(scalar("select count(*) from unit_marks"), "0");
    EXPECT_TRUE(ok(program, "google_list_accounts", {{"organizationId", organization}})[0]["gmailSyncError"]
                    .is_null());
    EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "200");
}

// Entries that do not read among good ones, in the seed's thread list and in a history page, and
// a wrong-typed field in one message: each costs itself, told on the account's listing in words
// that name no record of the program; the good threads arrive, every later pull goes on, and the
// conversation with the bad field opens with both its messages.
TEST_F(MailProgram, OneMalformedEntryCostsThatEntryAlone) {
    gmail.add_message("t1", "m1", test::mail_fixture("plain"));
    gmail.add_message("t3", "m3a", test::mail_fixture("plain"), {"INBOX"}, "1766000000000");
    gmail.add_message("t3", "m3b", test::mail_fixture("alternative"), {"INBOX"}, "1766000100000");
    gmail.edit_payload("m3b", [](Json& payload) {
        payload["filename"] = 12;
        for (Json& header : payload["headers"])
            if (header["name"] == "Date") header["value"] = 5;
    });
    gmail.set_history_id("100");
    gmail.http().on(
        "GET", FakeGmail::path("threads"),
        test::FakeResponse::json(200, R"({"threads":[{"id":"t1"},{"id":7},{"id":"t\u00002"},{"id":"t3"}]})"));
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ok(program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(scalar("select string_agg(id, ',' order by id) from email_threads"), "t1,t3") << program.err();
    EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "100");
    auto shown = [&] {
        const Json accounts = ok(program, "google_list_accounts", {{"organizationId", organization}});
        return accounts.at(0)["gmailSyncError"].is_string() ? accounts[0]["gmailSyncError"].get<std::string>()
                                                            : std::string();
    };
    const std::string seeded = shown();
    EXPECT_TRUE(seeded.starts_with("2 entries of Gmail's lists passed over: an entry names no thread id"))
        << seeded;

    // A history page with a wrong-typed entry and a NUL in a thread id between good ones.
    gmail.add_message("t4", "m4", test::mail_fixture("plain"));
    gmail.add_message("t5", "m5", test::mail_fixture("plain"));
    const std::string nul_id(
        "t\0"
        "9",
        3);
    gmail.set_history({Json::array({
        {{"messagesAdded", {{{"message", {{"id", "m4"}, {"threadId", "t4"}}}}}}},
        {{"messagesAdded", {{{"message", {{"id", "m8"}, {"threadId", 8}}}}}}},
        {{"messagesAdded", {{{"message", {{"id", "m9"}, {"threadId", nul_id}}}}}}},
        {{"labelsAdded", "not a list"}},
        {{"messagesAdded", {{{"message", {{"id", "m5"}, {"threadId", "t5"}}}}}}},
    })});
    gmail.set_history_id("120");
    for (int pull = 0; pull < 2; ++pull) {
        ok(program, "email_sync_now", {{"organizationId", organization}});
        EXPECT_EQ(scalar("select string_agg(id, ',' order by id) from email_threads"), "t1,t3,t4,t5")
            << program.err();
        EXPECT_EQ(scalar("select gmail_history_id from google_accounts"), "120");
        const std::string text = shown();
        EXPECT_TRUE(text.starts_with("3 entries of Gmail's lists passed over: ")) << text;
        for (const char* internal : {"struct", "GHistory", "NUL byte", "query parameter"})
            EXPECT_EQ(text.find(internal), std::string::npos) << text;
    }

    // The message with the wrong-typed fields lost those fields, not its conversation.
    const Json opened = ok(program, "email_get_thread", {{"accountEmail", ADA}, {"threadId", "t3"}});
    ASSERT_EQ(opened["messages"].size(), 2u) << opened.dump();
    EXPECT_TRUE(opened["messages"][1]["bodyHtml"].is_string()) << opened.dump();
}

}  // namespace
}  // namespace pelko
