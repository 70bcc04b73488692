/*
 * Drives GmailDriver over HTTP against a fake Gmail, and checks both what the driver returns or
 * throws and the exact requests it sent. Mailbox ties the two together: it points GOOGLE_API_URL
 * at the fake server, builds a driver and exposes the recorded requests. Tests either fill the
 * fake with messages, labels, history and drafts, or replace its answers for a path, then call the
 * driver. Failures are compared as text through test::error_message, which gives "<no error>" when
 * the call did not throw. Tests of pauses install a manual clock, so they can read the waits
 * without sitting through them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gmail/gmail.hpp"
#include "google/google.hpp"
#include "net/http_client.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/fake_gmail.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeGmail;
using test::FakeResponse;

// The "+" and "@" are there to show the escaping: QUOTA holds the same address as it must appear
// in a query.
constexpr const char* ACCOUNT = "a+b@x.com";
constexpr const char* QUOTA = "quotaUser=a%2Bb%40x.com";

// The fake Gmail behind GOOGLE_API_URL, and a driver of the account with a fixed token.
struct Mailbox {
    // The order of the members matters: gmail and url need google to exist, and both variables are
    // set before the driver is built. Destruction runs backwards, so the driver goes first and the
    // server last.
    test::FakeGoogle google;
    FakeGmail gmail{google};
    test::ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv url{"GOOGLE_API_URL", google.base_url().c_str()};
    gmail::GmailDriver driver{ACCOUNT, "tok-1"};

    // Every request below the mailbox answers this, whatever it asks.
    void answer_all(const FakeResponse& response) {
        // A later call replaces the answer of an earlier one, which lets one test go through
        // several replies with the same mailbox.
        for (const char* method : {"GET", "POST", "PUT", "DELETE"})
            google.http().on(method, std::string(FakeGmail::PREFIX) + "*", response);
    }
    std::vector<test::RecordedRequest> requests() const { return gmail.requests(); }
};

class GmailDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        box.gmail.add_message("t1", "m1", test::mail_fixture("alternative"), {"INBOX", "UNREAD"});
        // The last argument is the message's internal date in milliseconds, here one and a half
        // seconds before 1970.
        box.gmail.add_message("t1", "m2", test::mail_fixture("plain"), {"INBOX"}, "-1500");
        box.gmail.add_message("t2", "m3", test::mail_fixture("attachments"), {"STARRED"});
    }
    void TearDown() override {
        google::set_exchange_timeout(std::chrono::milliseconds(0));
        gmail::set_transfer_timeout(std::chrono::milliseconds(0));
    }
    Mailbox box;
    // Const, so the tests can use only what the driver offers to callers that cannot change it.
    const gmail::GmailDriver& driver = box.driver;
};

TEST_F(GmailDriverTest, ReadsTheMailbox) {
    EXPECT_EQ(driver.current_history_id(), "5000");

    // With one thread per page the first page ends with a token, and the second, fetched with it,
    // has none: an absent token marks the last page.
    auto page = driver.list_thread_ids(std::nullopt, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(page.thread_ids, std::vector<std::string>{"t1"});
    ASSERT_TRUE(page.next_page_token);
    page = driver.list_thread_ids(std::nullopt, std::nullopt, page.next_page_token, 1);
    EXPECT_EQ(page.thread_ids, std::vector<std::string>{"t2"});
    EXPECT_FALSE(page.next_page_token);
    EXPECT_EQ(driver.list_thread_ids(std::string("STARRED"), std::nullopt, std::nullopt, 10).thread_ids,
              std::vector<std::string>{"t2"});

    auto meta = driver.get_thread_metadata("t1");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->id, "t1");
    EXPECT_EQ(meta->history_id, "5000");
    ASSERT_EQ(meta->messages.size(), 2u);
    EXPECT_EQ(meta->messages[0].thread_id, "t1");
    EXPECT_EQ(meta->messages[0].label_ids, (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(meta->messages[0].headers["subject"], "Engine notes");
    EXPECT_EQ(Json(meta->messages[0].headers["to"]).size(), 2u);
    // -1500 ms is 1.5 s before the epoch, so 23:59:58.500. Truncating toward zero instead of
    // rounding down would give a wrong second or a negative fraction.
    EXPECT_EQ(zoned::format_utc(*meta->messages[1].internal_at), "1969-12-31T23:59:58.500+00:00");
    EXPECT_FALSE(driver.get_thread_metadata("gone")) << "a thread deleted at Gmail is absent";

    auto full = driver.get_thread_full("t2");
    EXPECT_EQ(full.meta.id, "t2");
    ASSERT_EQ(full.messages.size(), 1u);
    EXPECT_EQ(full.meta.messages[0].headers["subject"], "Pictures and files");
    ASSERT_EQ(full.messages[0].attachments.size(), 3u);
    const auto& report = full.messages[0].attachments[1];
    EXPECT_EQ(report.filename, "report.pdf");
    // The attachment id comes from the full read just made, so the two calls are tested as a
    // caller would chain them. The size Gmail declares must match the decoded bytes.
    const std::string bytes = driver.get_attachment("m3", report.id);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), report.size);
    EXPECT_TRUE(bytes.starts_with("%PDF-1.4\n"));
    // The same missing thread that is an empty result for the metadata read is an error for the
    // full read. The first 42 characters are the whole fixed part, up to and including ": "; the
    // body after it is left open.
    EXPECT_EQ(test::error_message([&] { driver.get_thread_full("gone"); }).substr(0, 42),
              "threads.get(full) failed (404 Not Found): ");
}

TEST_F(GmailDriverTest, UrlsCarryQuotaUserFirstAndIdsAsOneSegment) {
    struct Case {
        const char* id;
        const char* segment;
    };
    // An id must stay one segment of the path. "/", "?" and "#" would otherwise end it, and a
    // segment of only "." or ".." would be taken as a step within the path, so its dots are
    // escaped too, while the dots inside "a..b" stay. The last case is one letter of two UTF-8
    // bytes, each escaped separately.
    const Case cases[] = {
        {"a b", "a%20b"}, {"a+b", "a%2Bb"}, {"a/b", "a%2Fb"}, {"a?b", "a%3Fb"},       {"a#b", "a%23b"},
        {"..", "%2E%2E"}, {".", "%2E"},     {"a..b", "a..b"}, {"x*y-z_.", "x*y-z_."}, {"\xC3\xA9", "%C3%A9"},
    };
    for (const Case& c : cases) {
        // Drops the requests of the case before, so that `paths` below holds just the seven of
        // this one.
        box.google.http().clear_requests();
        // None of these ids exists in the fake. The metadata read, modify_threads() and
        // delete_draft() take the 404 as an answer and do not throw; the other four do, but their
        // requests are recorded all the same.
        driver.get_thread_metadata(c.id);
        EXPECT_NE(test::error_message([&] { driver.get_thread_full(c.id); }), "<no error>");
        driver.modify_threads({c.id}, {}, {});
        EXPECT_NE(test::error_message([&] { driver.delete_label(c.id); }), "<no error>");
        driver.delete_draft(c.id);
        EXPECT_NE(test::error_message([&] { driver.save_draft("raw", std::nullopt, std::string(c.id)); }),
                  "<no error>");
        EXPECT_NE(test::error_message([&] { driver.get_attachment(c.id, c.id); }), "<no error>");
        std::vector<std::string> paths;
        for (const auto& request : box.requests()) paths.push_back(request.method + " " + request.path);
        const std::string s = c.segment;
        const std::string p = FakeGmail::PREFIX;
        // One request per call, in the order of the calls above. The id is used twice in the last,
        // as message id and as attachment id, and both places must be escaped.
        EXPECT_EQ(paths, (std::vector<std::string>{"GET " + p + "threads/" + s, "GET " + p + "threads/" + s,
                                                   "POST " + p + "threads/" + s + "/modify",
                                                   "DELETE " + p + "labels/" + s,
                                                   "DELETE " + p + "drafts/" + s, "PUT " + p + "drafts/" + s,
                                                   "GET " + p + "messages/" + s + "/attachments/" + s}))
            << c.id;
    }
}

// An empty id, or one of white space alone, would name the collection instead of one of its
// items ("GET threads/" lists, "DELETE labels/" answers as if done): each is refused before a
// request goes out.
TEST_F(GmailDriverTest, AnEmptyOrBlankIdIsRefusedBeforeAnyRequest) {
    for (const char* id : {"", "  ", "\t\n"}) {
        box.google.http().clear_requests();
        // The id is quoted in the message, so that white space such as a tab can be seen in it.
        const std::string refused = "invalid id: " + json::debug_quote(id);
        EXPECT_EQ(test::error_message([&] { driver.get_thread_metadata(id); }), refused);
        EXPECT_EQ(test::error_message([&] { driver.get_thread_full(id); }), refused);
        EXPECT_EQ(test::error_message([&] { driver.modify_threads({id}, {}, {"UNREAD"}); }), refused);
        EXPECT_EQ(test::error_message([&] { driver.delete_label(id); }), refused);
        EXPECT_EQ(test::error_message([&] { driver.delete_draft(id); }), refused);
        EXPECT_EQ(test::error_message([&] { driver.save_draft("raw", std::nullopt, std::string(id)); }),
                  refused);
        // Here the message id is a good one and only the attachment id is blank, so the second id
        // has to be checked as well.
        EXPECT_EQ(test::error_message([&] { driver.get_attachment("m1", id); }), refused);
        EXPECT_TRUE(box.requests().empty()) << json::debug_quote(id);
    }
}

// Compares the full query text and not parsed pairs, so the order counts, with quotaUser first
// each time. The mailbox is empty: the reads of t1 find nothing, but what matters is the request
// they sent.
TEST(GmailDriverUrls, QueryPairsInOrder) {
    Mailbox box;
    const auto& driver = box.driver;
    driver.current_history_id();
    driver.list_labels();
    driver.list_thread_ids(std::nullopt, std::nullopt, std::nullopt, 10);
    // A space becomes "+" in a query, whereas in a path segment it is "%20". The optional label,
    // search and page token follow maxResults in that order, and an absent one leaves no trace.
    driver.list_thread_ids(std::string("Label 1"), std::string("from:ada is:unread"), std::string("20"), 500);
    driver.get_thread_metadata("t1");
    driver.list_history("42", std::nullopt);
    driver.list_history("42", std::string("1"));
    driver.list_drafts();
    EXPECT_NE(test::error_message([&] { driver.get_thread_full("t1"); }), "<no error>");
    const std::vector<std::string> expected = {
        "profile?" + std::string(QUOTA),
        "labels?" + std::string(QUOTA),
        "threads?" + std::string(QUOTA) + "&maxResults=10",
        "threads?" + std::string(QUOTA) +
            "&maxResults=500&labelIds=Label+1&q=from%3Aada+is%3Aunread&pageToken=20",
        "threads/t1?" + std::string(QUOTA) +
            "&format=metadata&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Cc&metadataHeaders=Bcc"
            "&metadataHeaders=Subject&metadataHeaders=Date&metadataHeaders=Message-ID"
            "&metadataHeaders=In-Reply-To&metadataHeaders=References",
        "history?" + std::string(QUOTA) + "&startHistoryId=42&maxResults=100",
        "history?" + std::string(QUOTA) + "&startHistoryId=42&maxResults=100&pageToken=1",
        "drafts?" + std::string(QUOTA) + "&maxResults=100",
        "threads/t1?" + std::string(QUOTA) + "&format=full",
    };
    std::vector<std::string> got;
    for (const auto& request : box.requests()) {
        // Cuts off the common prefix and keeps the query, since `target` holds both path and
        // query.
        got.push_back(request.target.substr(std::string(FakeGmail::PREFIX).size()));
        EXPECT_EQ(request.bearer(), "tok-1");
    }
    EXPECT_EQ(got, expected);
}

// One row per operation: its call, and its outcome on 404.
struct Operation {
    // Must be the very name the driver puts at the start of its error messages, as the tests
    // compare the text.
    const char* name;
    std::function<void(const gmail::GmailDriver&)> call;
    // On 404: "absent", "ok" or "error".
    const char* on_404;
    // A read, asked again when Gmail is busy; a write is asked once.
    bool read = true;
};

// The table behind EveryOperationOnEveryStatus: a new driver operation is covered by adding a row.
// `read` is true unless a row says otherwise, so a write must end with false.
std::vector<Operation> operations() {
    using D = const gmail::GmailDriver&;
    // Turns a returned value into an exception, so that a single text comparison serves all rows:
    // "<no error>" means the result was absent and "present" that it was there. The rows capture
    // it by copy because they run after this function has returned.
    auto expect_absent = [](bool present) {
        if (present) throw Error("present");
    };
    return {
        {"users.getProfile", [](D d) { d.current_history_id(); }, "error"},
        {"labels.list", [](D d) { d.list_labels(); }, "error"},
        {"threads.list", [](D d) { d.list_thread_ids(std::nullopt, std::nullopt, std::nullopt, 5); },
         "error"},
        {"threads.get(metadata)", [=](D d) { expect_absent(d.get_thread_metadata("t1").has_value()); },
         "absent"},
        {"history.list", [=](D d) { expect_absent(d.list_history("1", std::nullopt).has_value()); },
         "absent"},
        {"threads.modify", [](D d) { d.modify_threads({"t1"}, {"A"}, {}); }, "ok", false},
        {"labels.create", [](D d) { d.create_label("L"); }, "error", false},
        {"labels.delete", [](D d) { d.delete_label("L"); }, "error", false},
        {"messages.send", [](D d) { d.send_raw("raw", std::nullopt); }, "error", false},
        {"drafts.save", [](D d) { d.save_draft("raw", std::nullopt, std::nullopt); }, "error", false},
        {"drafts.delete", [](D d) { d.delete_draft("r1"); }, "ok", false},
        {"drafts.list", [](D d) { d.list_drafts(); }, "error"},
        {"threads.get(full)", [](D d) { d.get_thread_full("t1"); }, "error"},
        {"messages.attachments.get", [](D d) { d.get_attachment("m1", "a1"); }, "error"},
    };
}

TEST(GmailDriverStatuses, EveryOperationOnEveryStatus) {
    std::string long_body;
    // Builds numbered lines and cuts them at 1000 characters, well over what an error may quote.
    // `one_line` is the part expected in the message: the first 300 characters, with each line
    // break turned into a space.
    for (int line = 0; long_body.size() < 1000; ++line)
        long_body += "line " + std::to_string(line) + " of the error\n";
    long_body.resize(1000);
    std::string one_line = long_body.substr(0, 300);
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');

    // 403 is a final refusal; 429 and 500 mean busy, which is what the checks below tell apart by
    // comparing with 403.
    const std::pair<int, const char*> statuses[] = {
        {403, "403 Forbidden"}, {429, "429 Too Many Requests"}, {500, "500 Internal Server Error"}};
    // The pauses between the attempts of a read pass at once.
    auto paused = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(paused);
    for (const Operation& op : operations()) {
        {
            Mailbox box;
            box.answer_all(FakeResponse::json(404, "{\"error\":\"gone\"}"));
            const std::string failure = test::error_message([&] { op.call(box.driver); });
            if (std::string(op.on_404) == "error") {
                EXPECT_EQ(failure, std::string(op.name) + " failed (404 Not Found): {\"error\":\"gone\"}")
                    << op.name;
            } else {
                EXPECT_EQ(failure, "<no error>") << op.name << " on 404";
            }
        }
        for (const auto& [status, text] : statuses) {
            Mailbox box;
            box.answer_all(FakeResponse::json(status, long_body));
            bool busy = false;
            // The operation is called twice per status: here to learn the type of the exception,
            // and below to read its text. The request count therefore covers both calls.
            try {
                op.call(box.driver);
            } catch (const email::ProviderBusy&) {
                busy = true;
            } catch (const std::exception&) {
            }
            EXPECT_EQ(test::error_message([&] { op.call(box.driver); }),
                      std::string(op.name) + " failed (" + text + "): " + one_line)
                << op.name;
            // A busy Gmail is asked a read four times in all, and says so when it stays busy.
            EXPECT_EQ(busy, status != 403) << op.name << " " << status;
            // Two calls of four attempts each make 8 for a read that meets a busy Gmail. A write,
            // or any operation refused with 403, is sent once per call, which makes 2.
            const std::size_t asked = status != 403 && op.read ? 8 : 2;
            EXPECT_EQ(box.requests().size(), asked) << op.name << " " << status;
        }
        {
            Mailbox box;
            // One reply with every field that some operation looks for, so the same body suits
            // them all. The status is 201, so success must not depend on exactly 200.
            box.answer_all(FakeResponse::json(
                201, R"({"id":"x","historyId":"9","data":"","messages":[],"labels":[],"threads":[]})"));
            const std::string failure = test::error_message([&] { op.call(box.driver); });
            // The two absent results read a present reply as present.
            if (std::string(op.on_404) == "absent") {
                EXPECT_EQ(failure, "present") << op.name;
            } else {
                EXPECT_EQ(failure, "<no error>") << op.name << " on 2xx";
            }
        }
    }
}

// A clock whose waits note how many modify requests had arrived when each began.
class PauseClock : public clock::ManualClock {
public:
    explicit PauseClock(FakeGmail& gmail) : gmail_(gmail) {}
    // Counts the POST requests on entry and leaves the wait itself to ManualClock, so `seen` shows
    // where in the series each pause fell.
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        std::size_t count = 0;
        for (const auto& request : gmail_.requests()) count += request.method == "POST";
        seen.push_back(count);
        return ManualClock::wait_for(lock, condition, timeout, done);
    }
    // One entry per wait, in order; {15, 30} means a pause after the 15th request and one after
    // the 30th.
    std::vector<std::size_t> seen;

private:
    FakeGmail& gmail_;
};

TEST(GmailDriverModify, FifteenAtATimeWithAPauseBetween) {
    struct Case {
        const char* name;
        std::optional<std::size_t> missing;  // an index the mailbox lacks (answered 404)
        std::optional<std::size_t> failing;  // an index answered 500
        std::size_t sent;
        std::vector<std::size_t> pauses_after;
    };
    // 31 ids make groups of 15, 15 and 1, so there are two pauses and none after the last group. A
    // 404 changes nothing, because a thread that is gone needs no change. A 500 at index 2 ends
    // the series after three requests, before any pause.
    const Case cases[] = {
        {"all 31", std::nullopt, std::nullopt, 31, {15, 30}},
        {"404 on the second", 1, std::nullopt, 31, {15, 30}},
        {"500 on the third", std::nullopt, 2, 3, {}},
    };
    for (const Case& c : cases) {
        Mailbox box;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < 31; ++i) {
            ids.push_back("t" + std::to_string(i));
            // An empty optional is unequal to every index, so without a missing thread all 31 are
            // added.
            if (c.missing != i)
                box.gmail.add_message(ids.back(), "m" + std::to_string(i), test::mail_fixture("plain"));
        }
        // Set on one thread's path only, so the others still get the fake's normal answers.
        if (c.failing)
            box.google.http().on("POST", FakeGmail::path("threads/" + ids[*c.failing] + "/modify"),
                                 FakeResponse::json(500, "boom"));
        auto pauses = std::make_shared<PauseClock>(box.gmail);
        clock::Scoped scoped{pauses};
        const std::string failure =
            test::error_message([&] { box.driver.modify_threads(ids, {"STARRED"}, {"INBOX"}); });
        EXPECT_EQ(failure,
                  c.failing ? "threads.modify failed (500 Internal Server Error): boom" : "<no error>")
            << c.name;
        const auto requests = box.requests();
        // An ASSERT, since the loop below uses the position of each request as an index into
        // `ids`. The comparison also fixes the order: threads are changed in the order given.
        ASSERT_EQ(requests.size(), c.sent) << c.name;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].path, FakeGmail::path("threads/" + ids[i] + "/modify")) << c.name;
            EXPECT_EQ(requests[i].body, R"({"addLabelIds":["STARRED"],"removeLabelIds":["INBOX"]})");
        }
        EXPECT_EQ(pauses->seen, c.pauses_after) << c.name;
        EXPECT_EQ(pauses->waits(), std::vector<std::chrono::milliseconds>(c.pauses_after.size(),
                                                                          std::chrono::milliseconds(100)));
        // No two requests may overlap at the fake: the group of 15 sets where the pauses go, not
        // how many requests run together.
        EXPECT_EQ(box.gmail.most_in_flight(), 1) << c.name;
        // Changes made before a failure stay: t0 keeps its new label even in the case that stops
        // at the third thread.
        EXPECT_EQ(box.gmail.thread_labels("t0"), std::vector<std::string>{"STARRED"}) << c.name;
        if (c.failing) {
            // t3 comes right after the failing thread and still has its first label, so nothing
            // was sent past the failure.
            EXPECT_EQ(box.gmail.thread_labels("t3"), std::vector<std::string>{"INBOX"});
        }
    }
    Mailbox box;
    box.driver.modify_threads({}, {"A"}, {"B"});
    EXPECT_TRUE(box.requests().empty()) << "no thread, no request";
}

TEST(GmailDriverWrites, BodiesAreExact) {
    Mailbox box;
    const auto& driver = box.driver;
    // Bytes whose standard base64 would hold "+" and "/", and a length that needs padding there.
    const std::string raw = "Subject: x\r\n\r\n\xFB\xEF\xFF\xFE";
    const std::string encoded = gmail::encode_base64url(raw);
    // The last three bytes, EF FF FE, are the sextets 59, 63, 63 and 62: "7//+" in standard base64
    // and "7__-" in the URL form. The check makes sure that the expected bodies below contain none
    // of the standard-only characters.
    ASSERT_EQ(encoded.find_first_of("=+/"), std::string::npos);

    // The fake numbers what it creates with one counter, so the ids show how much was created: two
    // sends, then draft 3. Saving that draft again replaces it and takes no number, which is why
    // the label gets 4.
    EXPECT_EQ(driver.send_raw(raw, std::nullopt), "sent-1");
    EXPECT_EQ(driver.send_raw(raw, std::string("t1")), "sent-2");
    const std::string draft = driver.save_draft(raw, std::nullopt, std::nullopt);
    EXPECT_EQ(draft, "r-3");
    EXPECT_EQ(driver.save_draft(raw, std::string("t1"), draft), "r-3");
    const auto label = driver.create_label("Projects/Q1");
    EXPECT_EQ(label.id, "Label_4");
    EXPECT_EQ(label.name, "Projects/Q1");
    EXPECT_EQ(label.kind, "user");
    EXPECT_FALSE(label.color);
    EXPECT_EQ(label.payload["labelListVisibility"], "labelShow");
    driver.delete_label(label.id);
    driver.delete_draft(draft);
    // The second deletion finds nothing and must still pass, so a caller may repeat it without
    // harm.
    driver.delete_draft(draft);

    std::vector<std::string> got;
    for (const auto& request : box.requests()) {
        // A request without a body leaves a space at the end of the text, which the expected
        // DELETE lines carry too.
        got.push_back(request.method + " " + request.path.substr(std::string(FakeGmail::PREFIX).size()) +
                      " " + request.body);
        if (!request.body.empty()) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            "POST messages/send {\"raw\":\"" + encoded + "\"}",
            "POST messages/send {\"raw\":\"" + encoded + "\",\"threadId\":\"t1\"}",
            "POST drafts {\"message\":{\"raw\":\"" + encoded + "\"}}",
            "PUT drafts/r-3 {\"message\":{\"raw\":\"" + encoded + "\",\"threadId\":\"t1\"}}",
            R"(POST labels {"name":"Projects/Q1","labelListVisibility":"labelShow","messageListVisibility":"show"})",
            "DELETE labels/Label_4 ",
            "DELETE drafts/r-3 ",
            "DELETE drafts/r-3 ",
        }));
    EXPECT_EQ(box.gmail.most_in_flight(), 1);
}

TEST(GmailDriverWrites, RepliesWithoutAnId) {
    Mailbox box;
    const auto& driver = box.driver;
    box.answer_all(FakeResponse::json(200, R"({"threadId":"t"})"));
    // A missing id is treated by what the caller loses. A sent message or saved draft exists
    // already, so the result is an empty id and no error; a label cannot be used without its id,
    // so creating one fails.
    EXPECT_EQ(driver.send_raw("raw", std::nullopt), "");
    EXPECT_EQ(driver.save_draft("raw", std::nullopt, std::nullopt), "");
    EXPECT_EQ(test::error_message([&] { driver.create_label("L"); }), "labels.create returned no id");
    // A numeric id counts as no id at all; it is not converted to text.
    box.answer_all(FakeResponse::json(200, R"({"id":5,"name":"L"})"));
    EXPECT_EQ(test::error_message([&] { driver.create_label("L"); }), "labels.create returned no id");
    EXPECT_EQ(driver.send_raw("raw", std::nullopt), "");
    // A name of the wrong type falls back to the name that was asked for. A color given as null is
    // kept as a present null, unlike a missing one, which leaves the optional empty.
    box.answer_all(FakeResponse::json(200, R"({"id":"Label_9","color":null,"name":7})"));
    const auto label = driver.create_label("Asked");
    EXPECT_EQ(label.name, "Asked");
    ASSERT_TRUE(label.color);
    EXPECT_TRUE(label.color->is_null());
    // A 2xx means Gmail took the message, whatever the body says: failing it would send it twice.
    box.answer_all(FakeResponse::json(200, "not json"));
    EXPECT_EQ(driver.send_raw("raw", std::nullopt), "");
}

TEST(GmailDriverReads, LabelsHistoryAndDrafts) {
    Mailbox box;
    const auto& driver = box.driver;
    // Seven entries go in and three come out: an entry needs an id and a name that are both text.
    // The last four lack the name, lack the id, have a number for an id, or are no object, and
    // each is skipped without failing the list.
    box.gmail.add_label({{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}});
    box.gmail.add_label(
        {{"id", "Label_1"}, {"name", "Work"}, {"type", "user"}, {"color", {{"textColor", "#000"}}}});
    box.gmail.add_label({{"id", "Label_2"}, {"name", "Odd"}, {"type", "USER"}, {"color", nullptr}});
    box.gmail.add_label({{"id", "Label_3"}});
    box.gmail.add_label({{"name", "No id"}});
    box.gmail.add_label({{"id", 4}, {"name", "Numeric id"}});
    box.gmail.add_label("not an object");
    const auto labels = driver.list_labels();
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].kind, "system");
    EXPECT_FALSE(labels[0].color);
    EXPECT_EQ(labels[1].kind, "user");
    EXPECT_EQ(*labels[1].color, (Json{{"textColor", "#000"}}));
    EXPECT_EQ(labels[1].payload["name"], "Work");
    // Only the exact text "user" makes a user label; "USER" falls to "system".
    EXPECT_EQ(labels[2].kind, "system");
    EXPECT_TRUE(labels[2].color && labels[2].color->is_null());

    // Two pages, the second holding no records at all, which must read as an empty list and not as
    // a failure. The last argument is the oldest point the fake still knows: 150 is answered, and
    // 99 is too old.
    box.gmail.set_history({Json::parse(R"([
            {"id":"101","messagesAdded":[{"message":{"id":"m1","threadId":"t1"}}],
             "labelsAdded":[{"message":{"id":"m1","threadId":"t1"}},{"message":{"id":"m9"}}]},
            {"id":"102","labelsRemoved":[{"message":{"threadId":"t2"}}]},
            {"id":"103","messagesDeleted":[{"message":{"threadId":"t1"}}]}])"),
                           nullptr},
                          100);
    auto first = driver.list_history("150", std::nullopt);
    ASSERT_TRUE(first);
    // One entry per change, in the order of the records and with repeats kept. Record 101 gives t1
    // twice, for the added message and the label change, and its m9 names no thread and is
    // skipped; 102 gives t2 and 103 gives t1.
    EXPECT_EQ(first->thread_ids, (std::vector<std::string>{"t1", "t1", "t2", "t1"}));
    EXPECT_EQ(first->history_id, "5000");
    EXPECT_EQ(first->next_page_token, "1");
    // The caller passes the token on for the next page. list_drafts() below works differently and
    // follows the pages itself.
    auto second = driver.list_history("150", first->next_page_token);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->thread_ids.empty());
    EXPECT_FALSE(second->next_page_token);
    EXPECT_FALSE(driver.list_history("99", std::nullopt)) << "too old: absent";

    // Six drafts at two per page make three pages, hence the requests with tokens 2 and 4. d2 and
    // d6 have no message and are left out of the result, although they still take up places on
    // their pages.
    box.gmail.set_drafts_per_page(2);
    for (const auto& [id, message] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"d1", "x1"},
                                                                         {"d2", std::nullopt},
                                                                         {"d3", "x3"},
                                                                         {"d4", "x4"},
                                                                         {"d5", "x5"},
                                                                         {"d6", std::nullopt}})
        box.gmail.add_draft(id, message);
    // The label and history reads above are dropped, so `queries` holds only the pages of drafts.
    box.google.http().clear_requests();
    EXPECT_EQ(driver.list_drafts(),
              (std::vector<email::DraftRef>{{"d1", "x1"}, {"d3", "x3"}, {"d4", "x4"}, {"d5", "x5"}}));
    std::vector<std::string> queries;
    for (const auto& request : box.requests()) queries.push_back(request.query);
    EXPECT_EQ(queries, (std::vector<std::string>{std::string(QUOTA) + "&maxResults=100",
                                                 std::string(QUOTA) + "&maxResults=100&pageToken=2",
                                                 std::string(QUOTA) + "&maxResults=100&pageToken=4"}));
}

TEST(GmailDriverReads, AttachmentData) {
    Mailbox box;
    const auto& driver = box.driver;
    const std::string path = FakeGmail::path("messages/m1/attachments/a1");
    struct Case {
        const char* reply;
        std::string expected;  // the bytes, or the failure
    };
    // Padding may be there or not. Data of zero length is an empty attachment, while missing or
    // null data is a failure. "YW+I" uses a character outside the URL alphabet, and "YWJjZ" has
    // five characters, one more than a full group, which cannot encode any bytes.
    const Case cases[] = {
        {R"({"size":2,"data":"YWI"})", "ab"},
        {R"({"size":2,"data":"YWI="})", "ab"},
        {R"({"size":0,"data":""})", ""},
        {R"({"size":2})", "attachment has no data"},
        {R"({"data":null})", "attachment has no data"},
        {R"({"data":"YW+I"})", "base64url decode failed: "},
        {R"({"data":"YWJjZ"})", "base64url decode failed: "},
    };
    for (const Case& c : cases) {
        box.google.http().on("GET", path, FakeResponse::json(200, c.reply));
        std::string got;
        const std::string failure = test::error_message([&] { got = driver.get_attachment("m1", "a1"); });
        // A failure is compared only as far as the expected text goes, so the decoder's own detail
        // after "failed: " is not fixed here.
        EXPECT_EQ(failure == "<no error>" ? got : failure.substr(0, c.expected.size()), c.expected)
            << c.reply;
    }
}

// A reply sent in pieces of a megabyte: `head`, `count` copies of `filler`, `tail`.
FakeResponse streamed(std::string head, std::size_t count, char filler, std::string tail) {
    struct State {
        int stage = 0;
        std::size_t left = 0;
    };
    // The lambda's captures are copies it cannot change, so its progress is kept behind a shared
    // pointer.
    auto state = std::make_shared<State>(State{0, count});
    FakeResponse response;
    response.stream = [=]() -> std::optional<std::string> {
        switch (state->stage) {
            case 0:
                state->stage = 1;
                return head;
            case 1: {
                // 70,000,000 characters go out as 66 pieces of 1,048,576 and a last one of
                // 793,984; when none are left the next call gives the tail.
                const std::size_t piece = std::min<std::size_t>(1 << 20, state->left);
                state->left -= piece;
                if (state->left == 0) state->stage = 2;
                return std::string(piece, filler);
            }
            case 2:
                state->stage = 3;
                return tail;
            default:
                // An empty optional tells the fake server that the reply is complete.
                return std::nullopt;
        }
    };
    return response;
}

// A read that meets a busy Gmail, or an answer that broke off, is asked again after a growing
// pause, up to four attempts; other refusals are final at once.
TEST(GmailDriverRetries, BusyAndCutAnswersAreAskedAgainWithBackOff) {
    using Waits = std::vector<std::chrono::milliseconds>;
    using std::chrono::milliseconds;
    const FakeResponse good = FakeResponse::json(
        200,
        R"({"id":"t1","historyId":"7","messages":[{"id":"m1","payload":{"headers":[{"name":"Subject","value":"Hi"}]}}]})");
    // Sends the beginning of a good reply and then breaks the connection off, so the status is 200
    // but the JSON is not whole.
    FakeResponse cut;
    cut.chunks = {R"({"id":"t1","mess)"};
    cut.cut = true;
    const FakeResponse busy = FakeResponse::json(503, "busy");
    // The 429 carries a Retry-After header, which can replace the driver's own pause.
    const auto with_retry_after = [](int seconds) {
        FakeResponse response = FakeResponse::json(429, "");
        response.headers.emplace_back("Retry-After", std::to_string(seconds));
        return response;
    };
    // The pauses double: 250, 500 and 1000 ms between four attempts. A Retry-After of 1 s is
    // waited out in place of the first 250 ms. One of 7 s is not waited for: the call fails at
    // once and hands the 7 s to its caller. In the rows that must not retry, a good answer stands
    // ready behind the refusal, so a wrong retry would show as "Hi".
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        std::string outcome;  // "Hi", "gone", or the failure; "busy: " before a ProviderBusy one
        Waits waits;
    } cases[] = {
        {"a 503", {busy, good}, "Hi", {milliseconds(250)}},
        {"a 429", {FakeResponse::json(429, ""), good}, "Hi", {milliseconds(250)}},
        {"a 429 asking for a second", {with_retry_after(1), good}, "Hi", {milliseconds(1000)}},
        {"a 429 asking for 7 s",
         {with_retry_after(7), good},
         "busy, 7 s: threads.get(metadata) failed (429 Too Many Requests)",
         {}},
        {"a cut body", {cut, good}, "Hi", {milliseconds(250)}},
        {"three 5xx",
         {FakeResponse::json(500, ""), FakeResponse::json(502, ""), busy, good},
         "Hi",
         {milliseconds(250), milliseconds(500), milliseconds(1000)}},
        {"busy throughout",
         {busy},
         "busy: threads.get(metadata) failed (503 Service Unavailable): busy",
         {milliseconds(250), milliseconds(500), milliseconds(1000)}},
        {"cut throughout",
         {cut},
         "busy: threads.get(metadata) failed: the answer broke off before its end",
         {milliseconds(250), milliseconds(500), milliseconds(1000)}},
        {"a 400",
         {FakeResponse::json(400, "no"), good},
         "threads.get(metadata) failed (400 Bad Request): no",
         {}},
        {"a 404", {FakeResponse::json(404, ""), good}, "gone", {}},
    };
    for (const Case& c : cases) {
        Mailbox box;
        auto paused = std::make_shared<clock::ManualClock>();
        clock::Scoped scoped(paused);
        // The answers are given in order and the last one repeats, which is how a single answer
        // serves the "throughout" rows for all four attempts.
        box.google.http().script("GET", FakeGmail::path("threads/t1"), c.answers);
        std::string outcome;
        try {
            auto meta = box.driver.get_thread_metadata("t1");
            outcome = meta ? meta->messages.at(0).headers.value("subject", "") : "gone";
        } catch (const email::ProviderBusy& e) {
            // Tells apart a busy failure that names a time to come back from one that does not, as
            // a caller would have to.
            outcome = e.retry_after() ? fmt::format("busy, {} s: {}", e.retry_after()->count(), e.message())
                                      : "busy: " + e.message();
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << outcome;
        EXPECT_EQ(paused->waits(), c.waits) << c.name;
        // Each pause leads to exactly one more request, so there is one request more than there
        // are pauses, and a final refusal means a single request.
        EXPECT_EQ(box.requests().size(), c.waits.size() + 1) << c.name;
    }
}

TEST(GmailDriverHostile, RepliesThatFailTheOperation) {
    Mailbox box;
    const auto& driver = box.driver;
    const std::string thread = FakeGmail::path("threads/t1");
    // Nesting past the reader's bound outside the part tree, where Gmail never nests.
    std::string nested = R"({"id":"t1","messages":[{"id":"m","payload":{"headers":)";
    // 300 arrays inside each other, over the 256 levels that the expected message names. They sit
    // under "headers" and not in nested parts.
    for (int i = 0; i < 300; ++i) nested += "[";
    for (int i = 0; i < 300; ++i) nested += "]";
    nested += "}}]}";
    struct Case {
        const char* name;
        FakeResponse reply;
        std::string failure;
    };
    // The failures must name what was wrong. The last row leaves its text empty, which find()
    // matches in any message, so there only the failure itself counts.
    const Case cases[] = {
        {"a duplicate key", FakeResponse::json(200, R"({"id":"t1","messages":[{"id":"m","id":"n"}]})"),
         "duplicate field `id`"},
        {"trailing text", FakeResponse::json(200, R"({"id":"t1"} {})"), "expected end of input"},
        {"a wrong kind", FakeResponse::json(200, R"({"id":"t1","messages":{"id":"m"}})"),
         "the thread's messages are not a list"},
        {"nested past 256 levels", FakeResponse::json(200, nested), "nested more than 256 levels deep"},
        {"70 MB", streamed(R"({"id":"t1","messages":[{"id":"m","snippet":")", 70'000'000, 'a', R"("}]})"),
         ""},
    };
    for (const Case& c : cases) {
        box.google.http().on("GET", thread, c.reply);
        const std::string failure = test::error_message([&] { driver.get_thread_full("t1"); });
        EXPECT_NE(failure, "<no error>") << c.name;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
        // The metadata read gets a bad reply as well and has to fail too, not return a thread or
        // an absent one.
        box.google.http().on("GET", thread, c.reply);
        EXPECT_NE(test::error_message([&] { driver.get_thread_metadata("t1"); }), "<no error>") << c.name;
    }

    // 25 MiB of content is some 35 MB of base64url, past the client's usual cap.
    const std::size_t bytes = 26'214'402;
    box.google.http().on("GET", FakeGmail::path("messages/m1/attachments/big"),
                         streamed(R"({"size":26214402,"data":")", bytes / 3 * 4, 'A', R"("})"));
    const std::string content = driver.get_attachment("m1", "big");
    EXPECT_EQ(content.size(), bytes);
    // "A" stands for six zero bits, so the whole content must be zero bytes; any other byte would
    // mean that a piece was lost or decoded out of step.
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
}

TEST(GmailDriverHostile, ALoneSurrogateCostsOnlyItsTextNotTheThreadOrThePage) {
    Mailbox box;
    const auto& driver = box.driver;
    // The first snippet ends in the high half of a pair, and the second begins with a low half and
    // ends with a full pair. Each lone half becomes U+FFFD (EF BF BD), while the full pair still
    // becomes its one character (F0 9F 98 80).
    box.google.http().on(
        "GET", FakeGmail::path("threads/t1"),
        FakeResponse::json(200, R"({"id":"t1","historyId":"7","messages":[)"
                                R"({"id":"m1","threadId":"t1","snippet":"cut \uD83D","labelIds":["INBOX"]},)"
                                R"({"id":"m2","threadId":"t1","snippet":"\uDE00 and \uD83D\uDE00"}]})"));
    const auto meta = driver.get_thread_metadata("t1");
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->messages.size(), 2u);
    EXPECT_EQ(meta->messages[0].snippet, "cut \xEF\xBF\xBD");
    EXPECT_EQ(meta->messages[1].snippet, "\xEF\xBF\xBD and \xF0\x9F\x98\x80");

    // The damaged snippet belongs to t1, but the page must still list both ids.
    box.google.http().on(
        "GET", FakeGmail::path("threads"),
        FakeResponse::json(200, R"({"threads":[{"id":"t1","snippet":"\uDBFF"},{"id":"t2"}]})"));
    EXPECT_EQ(driver.list_thread_ids(std::nullopt, std::nullopt, std::nullopt, 10).thread_ids,
              (std::vector<std::string>{"t1", "t2"}));
}

TEST(GmailDriverHostile, SilentAndDrippingRepliesTimeOut) {
    Mailbox box;
    const auto& driver = box.driver;
    google::set_exchange_timeout(std::chrono::milliseconds(800));
    gmail::set_transfer_timeout(std::chrono::milliseconds(800));
    // Holds the silent reply back until release(), so the driver gets no answer at all.
    auto never = std::make_shared<test::AnswerGate>();
    FakeResponse silent = FakeResponse::json(200, "{}");
    silent.held = never;
    FakeResponse drip;
    // Thirty pieces a second apart take about 30 s in all. Each gap is longer than the 800 ms
    // limit, so the transfer has to be given up during a gap.
    drip.chunks = std::vector<std::string>(30, " ");
    drip.chunk_delay = std::chrono::milliseconds(1000);

    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"profile", "GET", "profile", [&] { driver.current_history_id(); }},
        {"metadata", "GET", "threads/t1", [&] { driver.get_thread_metadata("t1"); }},
        {"modify", "POST", "threads/t1/modify", [&] { driver.modify_threads({"t1"}, {}, {}); }},
        {"send", "POST", "messages/send", [&] { driver.send_raw("raw", std::nullopt); }},
        {"attachment", "GET", "messages/m/attachments/a", [&] { driver.get_attachment("m", "a"); }},
    };
    for (const Case& c : cases) {
        // Every call must meet both kinds of silence: no answer at all, and an answer that begins
        // and then stalls.
        for (const FakeResponse& reply : {silent, drip}) {
            box.google.http().on(c.method, FakeGmail::path(c.path), reply);
            const auto start = std::chrono::steady_clock::now();
            try {
                c.call();
                // Reached only if the call came back without an exception. An exception of another
                // type is not caught here and fails the test as well.
                ADD_FAILURE() << c.name << " returned";
            } catch (const email::ProviderBusy& e) {
                // Asked again later, after its pause, not at once: it waited its whole limit.
                EXPECT_TRUE(e.message().ends_with("no answer in time") ||
                            e.message().ends_with("the answer stalled before its end"))
                    << c.name << ": " << e.message();
            }
            // Far above the 800 ms limits to allow for a busy machine, but below the 30 s of the
            // full drip, so reading that to its end would fail.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
        }
    }
    // Lets the held replies go before the mailbox and its server are destroyed.
    never->release();
}

// A send whose answer never came is looked up by its Message-ID, in Gmail's search form (without
// the angle brackets), across every label.
TEST(GmailDriverWrites, AMessageIsLookedUpByItsMessageId) {
    Mailbox box;
    box.google.http().on("GET", FakeGmail::path("messages"),
                         FakeResponse::json(200, R"({"messages":[{"id":"s1","threadId":"t1"}]})"));
    // The id is passed with its angle brackets, and the query must hold it without them. The pairs
    // are compared decoded and in any position, since their order does not matter here.
    EXPECT_TRUE(box.driver.has_message_id("<a.1@example.com>"));
    const auto query = test::form_pairs(box.requests().back().query);
    EXPECT_NE(std::find(query.begin(), query.end(),
                        std::pair<std::string, std::string>{"q", "rfc822msgid:a.1@example.com"}),
              query.end());
    EXPECT_NE(std::find(query.begin(), query.end(),
                        std::pair<std::string, std::string>{"includeSpamTrash", "true"}),
              query.end());
    // When nothing matches, the reply has no "messages" list at all; that must read as not found
    // and not as a malformed answer.
    box.google.http().on("GET", FakeGmail::path("messages"),
                         FakeResponse::json(200, R"({"resultSizeEstimate":0})"));
    EXPECT_FALSE(box.driver.has_message_id("<a.1@example.com>"));
}

TEST(GmailDriverConcurrency, CopiesReadFromManyTasksAtOnce) {
    Mailbox box;
    for (int i = 0; i < 12; ++i)
        box.gmail.add_message("t" + std::to_string(i), "m" + std::to_string(i),
                              test::mail_fixture("alternative"));
    // Sized before the threads start, so each one writes only its own slot and no lock is needed;
    // growing a vector meanwhile would move the slots under the other threads.
    std::vector<std::optional<email::DriverThreadMeta>> results(12);
    std::vector<std::string> failures(12);
    std::vector<std::thread> tasks;
    for (int i = 0; i < 12; ++i) {
        // The handle is made here on the test's thread and moved into the task, so each thread
        // works with one of its own.
        tasks.emplace_back([copy = box.driver.handle(), i, &results, &failures] {
            failures[i] =
                test::error_message([&] { results[i] = copy->get_thread_metadata("t" + std::to_string(i)); });
        });
    }
    // All threads are joined before any result is read, which also makes their writes visible
    // here.
    for (auto& task : tasks) task.join();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(failures[i], "<no error>");
        ASSERT_TRUE(results[i]);
        // Each result must belong to the thread asked for: a reply handed to the wrong caller
        // would show as another number.
        EXPECT_EQ(results[i]->id, "t" + std::to_string(i));
        EXPECT_EQ(results[i]->messages.at(0).id, "m" + std::to_string(i));
        EXPECT_EQ(results[i]->messages.at(0).thread_id, "t" + std::to_string(i));
    }
}

TEST(GmailDriverAccount, ForAccountTakesTheAccessToken) {
    Mailbox box;
    const auto home = test::temp_dir("gmail");
    // A fresh home folder keeps the file store away from the real one and makes sure that it
    // begins with no entry for the account.
    test::ScopedEnv home_env("HOME", home.c_str());
    test::ScopedEnv store("PELKO_SESSION_STORE", "file");
    test::ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "test-client.apps");
    test::ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "test-secret");

    EXPECT_EQ(test::error_message([] { gmail::GmailDriver::for_account(ACCOUNT); }),
              "no stored credentials for a+b@x.com \xE2\x80\x94 reconnect the account");

    // Only a refresh token is stored, so for_account() has to trade it for an access token at the
    // fake before it can return a driver.
    google::FileTokenStore::dev_default().save(ACCOUNT, box.google.issue_refresh_token());
    const auto driver = gmail::GmailDriver::for_account(ACCOUNT);
    EXPECT_EQ(driver.account, ACCOUNT);
    EXPECT_FALSE(driver.token.empty());
    driver.current_history_id();
    // The token the driver holds is the one it sends with its requests.
    EXPECT_EQ(box.requests().back().bearer(), driver.token);
    // ACCOUNT is shared with other tests, so the access token cached for it here must not outlive
    // this one.
    google::drop_cached_access(ACCOUNT);
}

}  // namespace
}  // namespace pelko
