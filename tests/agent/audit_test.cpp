/*
 * Checks how an agent's permission decisions are reduced to a target, queued in the
 * agent_audit_outbox table and sent to the cloud service, using a Postgres database and a fake
 * HTTP service. record() adds a row, flush_once() sends one batch and deletes the rows it carried
 * if the answer is good, and run_flusher() repeats such passes until it is stopped. The
 * AuditFlushTest fixture signs in, fills the table and reads back both ends: the bodies the
 * service received and the rows still waiting. A test that needs another answer or no session
 * changes the fake world before it flushes.
 */
#include "agent/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace pelko::audit {
namespace {

// Leading whitespace is skipped, Unicode spaces included, and then leading NAME=value words. With
// two assignments before curl the target is "curl"; with an assignment alone only the name and its
// equals sign remain, so the value never reaches the audit row. "=x" has an empty name and "1A=b"
// starts with a digit, so neither counts as an assignment and each is taken as the program itself.
TEST(CommandTarget, IsTheProgramWithoutInlineAssignments) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"ls -la /tmp", "ls"},
        {"  /usr/bin/git status", "/usr/bin/git"},
        {"\u00a0curl\u2003https://x", "curl"},
        {"API_KEY=s3cret TOKEN=t curl https://x", "curl"},
        {"API_KEY=s3cret", "API_KEY="},
        {"=x ls", "=x"},
        {"1A=b ls", "1A=b"},
    };
    for (const auto& [command, target] : cases) EXPECT_EQ(command_target(command), target) << command;
}

TEST(AuditRecord, WritesTheRowAndNeverFails) {
    db::Pool pool = db::connect(test::fresh_database_url("audit"));
    record(pool, "01JTHREAD0000000000000000A", "sandboxEscalation", "curl", "deny", "org");
    // The column order here fixes the indexes below: 2 is target, 4 is decided_by and 5 is the
    // null check, which Postgres returns as the text "t".
    db::Result rows = pool.acquire()->exec(
        "select thread_id, request_type, target, decision, decided_by, occurred_at is not null from "
        "agent_audit_outbox");
    ASSERT_EQ(rows.rows(), 1);
    EXPECT_EQ(rows.text(0, 2), "curl");
    EXPECT_EQ(rows.text(0, 4), "org");
    EXPECT_EQ(rows.text(0, 5), "t");
    // Without its table the insert has to fail in the database, so the next call shows that
    // record() keeps such an error to itself.
    pool.acquire()->exec("drop table agent_audit_outbox");
    EXPECT_NO_THROW(record(pool, "t", "secret", "/p/.ssh/id_rsa", "deny", "policy"));
}

// The outbox against the fake cloud service, signed in unless a test says otherwise.
class AuditFlushTest : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("audit_flush"));

    // Runs after both members are built, so a test body starts with a session and has to call
    // world.sign_out() to be without one.
    AuditFlushTest() { world.sign_in(test::fresh_token("audit")); }

    // `count` rows for thread "T", targets "p0", "p1", ... one second apart from 10:00 on,
    // written newest first so that the table's own order is not the one to send.
    void add_rows(int count) {
        // The series counts down from count - 1 to 0. With a count of 3, p2 is inserted first and
        // p0 last, while the times still rise with the number: p0 at 10:00:00 and p2 at 10:00:02.
        // Sending in insertion order would therefore reverse the targets. A count of 0 gives an
        // empty series and no rows.
        pool.acquire()->exec(
            R"(insert into agent_audit_outbox (thread_id, request_type, target, decision, decided_by, occurred_at) select 'T', 'secret', 'p' || n, 'deny', 'policy', timestamptz '2026-03-01 10:00:00+00' + n * interval '1 second' from generate_series($1::int - 1, 0, -1) n)",
            {db::param(count)});
    }
    std::int64_t rows_left() {
        return pool.acquire()->exec("select count(*) from agent_audit_outbox").int64(0, 0);
    }
    // The received bodies add up over a test, so a later call returns the earlier batches as well,
    // oldest first.
    std::vector<json::Json> batches() {
        std::vector<json::Json> parsed;
        for (const std::string& body : world.cloud.audit_batches())
            parsed.push_back(json::parse_strict(body));
        return parsed;
    }
    static std::vector<std::string> targets(const json::Json& batch) {
        std::vector<std::string> sent;
        for (const json::Json& event : batch.at("events")) sent.push_back(event.at("target"));
        return sent;
    }
    // The range is half open: from 200 to 250 gives p200 up to p249.
    static std::vector<std::string> numbered_targets(int from, int to) {
        std::vector<std::string> expected;
        for (int n = from; n < to; ++n) expected.push_back("p" + std::to_string(n));
        return expected;
    }
};

TEST_F(AuditFlushTest, ABacklogGoesOldestFirstAHundredAPass) {
    add_rows(250);
    // The 250 rows take three passes of 100, 100 and 50; the fourth runs on an empty table.
    for (int pass = 0; pass < 4; ++pass) flush_once(pool);
    const auto sent = batches();
    ASSERT_EQ(sent.size(), 3u) << "a pass that finds no rows sends nothing";
    EXPECT_EQ(targets(sent[0]), numbered_targets(0, 100));
    EXPECT_EQ(targets(sent[1]), numbered_targets(100, 200));
    EXPECT_EQ(targets(sent[2]), numbered_targets(200, 250));
    EXPECT_EQ(rows_left(), 0);
}

TEST_F(AuditFlushTest, AnAnswerThatIsNotA2xxWithJsonDeletesNothing) {
    struct Case {
        const char* name;
        int status;
        const char* body;
    };
    // A 2xx status alone is not enough: the two empty answers and the plain-text 202 have to keep
    // the rows just as the 500 and the 400 do.
    const Case cases[] = {
        {"server error", 500, R"({"message":"down"})"},
        {"empty 200", 200, ""},
        {"empty 204", 204, ""},
        {"2xx that is not JSON", 202, "accepted"},
        {"refused", 400, R"({"message":"bad batch"})"},
    };
    add_rows(3);
    std::size_t sent = 0;
    for (const Case& test : cases) {
        world.cloud.set_audit_answer(test.status, test.body);
        EXPECT_NO_THROW(flush_once(pool)) << test.name;
        const auto received = batches();
        // Exactly one more batch per case, so a failed pass neither skips its request nor repeats
        // it at once. It is an ASSERT because front() and back() below need a batch to look at.
        ASSERT_EQ(received.size(), ++sent) << test.name;
        // Compares the whole parsed body and not just the targets, so the ids and times of the
        // events must also stay the same when they are sent again.
        EXPECT_EQ(received.back(), received.front()) << test.name << ": the same events go out again";
        EXPECT_EQ(rows_left(), 3) << test.name;
    }
    // The same three rows are still in the table, and one good answer is enough to remove them.
    world.cloud.set_audit_answer(200, R"({"accepted":3})");
    flush_once(pool);
    EXPECT_EQ(rows_left(), 0);
}

TEST_F(AuditFlushTest, ARowWrittenDuringThePassStaysForTheNext) {
    add_rows(2);
    // The gate writes a row while the batch is on its way.
    world.cloud.http().on("POST", "/agent-audit/events", [&](const test::RecordedRequest&) {
        record(pool, "T", "secret", "late", "deny", "policy");
        return test::FakeResponse::json(200, "{}");
    });
    flush_once(pool);
    // The handler ran after the batch was read and before its rows were deleted. The delete must
    // therefore go by the rows that were sent; emptying the table would lose "late", and this
    // aggregate would then be null.
    EXPECT_EQ(pool.acquire()->exec("select string_agg(target, ',') from agent_audit_outbox").text(0, 0),
              "late");
}

TEST_F(AuditFlushTest, NothingLeavesWithoutASession) {
    world.sign_out();
    add_rows(2);
    EXPECT_NO_THROW(flush_once(pool));
    // Zero requests means the pass stopped before the network, not that the service turned it
    // away.
    EXPECT_EQ(world.cloud.http().count("POST", "/agent-audit/events"), 0u);
    EXPECT_EQ(rows_left(), 2);
}

// Four threads cover the label's cases: a title that is cut, a title that fits, a workspace thread
// whose own title "Weekly review" is not used, and a thread deleted before the pass, whose event
// still goes out with an empty label.
TEST_F(AuditFlushTest, AgentLabelFollowsTheThread) {
    const std::string workspace_id = "5a3c1e2b-7d4f-4b8e-9a6c-0f1e2d3c4b5a";
    const std::string project_id = "8c2e4a6b-1d3f-4e5a-b7c9-d0e1f2a3b4c5";
    // 60 characters, some of them two bytes long: the label counts characters.
    const std::string long_title = "Réécrire " + std::string(51, 'x');
    agent::create_thread(pool, "01JLONG0000000000000000000", project_id, "codex", long_title);
    agent::create_thread(pool, "01JSHORT000000000000000000", project_id, "codex", "Plan");
    agent::create_copelko_thread(pool, "01JCOPELKO0000000000000000", workspace_id, "codex", "Weekly review");
    agent::create_thread(pool, "01JGONE0000000000000000000", project_id, "codex", "Gone");
    pool.acquire()->exec("delete from agent_threads where id = '01JGONE0000000000000000000'");
    // The label keeps 48 characters: the 9 of the first word with its space, and 39 of the 51 x.
    // The two accented letters take two bytes each, so a cut at 48 bytes would leave only 37 x.
    const std::string expected_long = "Réécrire " + std::string(39, 'x');
    const std::pair<const char*, std::string> cases[] = {
        {"01JLONG0000000000000000000", expected_long},
        {"01JSHORT000000000000000000", "Plan"},
        {"01JCOPELKO0000000000000000", "Brell"},
        {"01JGONE0000000000000000000", ""},
    };
    for (const auto& [thread_id, label] : cases)
        record(pool, thread_id, "secret", "/p/.env", "deny", "policy");
    flush_once(pool);
    const auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    std::map<std::string, std::string> labels;
    // Keyed by thread, so the check does not depend on the order of the events within the batch.
    for (const json::Json& event : sent[0].at("events"))
        labels[event.at("thread_id")] = event.at("agent_label");
    for (const auto& [thread_id, label] : cases) EXPECT_EQ(labels[thread_id], label) << thread_id;
}

TEST_F(AuditFlushTest, WireFormGolden) {
    // The rows vary what the wire form must normalise. 12:00:00+02 is 10:00:00 in UTC, and the
    // upper-case id has to come out in lower case. The fractions are absent, .5, .1234 and
    // .000001, which are sent as nothing, .500, .123400 and .000001: no digits, three or six.
    pool.acquire()->exec(
        R"(insert into agent_audit_outbox (id, thread_id, request_type, target, decision, decided_by, occurred_at) values
        ('0b7e6a52-3c1d-4f8e-9a2b-5c6d7e8f9a01', '01JWIRE0000000000000000000', 'fileChange', 'Write /p/notes.md', 'allow', 'user', '2026-03-01 12:00:00+02'),
        ('0b7e6a52-3c1d-4f8e-9a2b-5c6d7e8f9a02', '01JWIRE0000000000000000000', 'readOutsideScope', '/etc/hosts', 'deny', 'org', '2026-03-01 10:00:01.5+00'),
        ('0B7E6A52-3C1D-4F8E-9A2B-5C6D7E8F9A03', '01JWIRE0000000000000000000', 'sandboxEscalation', 'curl', 'allow', 'session_grant', '2026-03-01 10:00:02.1234+00'),
        ('0b7e6a52-3c1d-4f8e-9a2b-5c6d7e8f9a04', '01JWIRE0000000000000000000', 'command', '', 'deny', 'user', '2026-03-01 10:00:03.000001+00'))");
    agent::create_thread(pool, "01JWIRE0000000000000000000", "8c2e4a6b-1d3f-4e5a-b7c9-d0e1f2a3b4c5", "codex",
                         "Tidy \"notes\"");
    flush_once(pool);
    const auto sent = world.cloud.audit_batches();
    ASSERT_EQ(sent.size(), 1u);
    const auto event = [](const char* id, const char* request_type, const char* target, const char* decision,
                          const char* decided_by, const char* occurred_at) {
        // Doubled braces stand for literal ones in fmt. The id argument is only the last two
        // digits, since the four ids differ nowhere else.
        return fmt::format(
            R"({{"agent_label":"Tidy \"notes\"","decided_by":"{}","decision":"{}","id":"0b7e6a52-3c1d-4f8e-9a2b-5c6d7e8f9a{}","occurred_at":"{}","request_type":"{}","target":"{}","thread_id":"01JWIRE0000000000000000000"}})",
            decided_by, decision, id, occurred_at, request_type, target);
    };
    const std::string expected =
        R"({"events":[)" +
        event("01", "fileChange", "Write /p/notes.md", "allow", "user", "2026-03-01T10:00:00+00:00") + "," +
        event("02", "readOutsideScope", "/etc/hosts", "deny", "org", "2026-03-01T10:00:01.500+00:00") + "," +
        event("03", "sandboxEscalation", "curl", "allow", "session_grant",
              "2026-03-01T10:00:02.123400+00:00") +
        "," + event("04", "command", "", "deny", "user", "2026-03-01T10:00:03.000001+00:00") + "]}";
    // Compares the raw text and not parsed JSON, so key order, spacing and the escaped quotes in
    // the label are fixed too.
    EXPECT_EQ(sent[0], expected);
}

TEST_F(AuditFlushTest, TheLoopWaitsTwoMinutesBeforeEachPass) {
    auto clock = std::make_shared<clock::ManualClock>(std::chrono::milliseconds(10));
    clock::Scoped scoped(clock);
    add_rows(250);
    // Each batch notes how many waits came before it.
    std::mutex mutex;
    std::vector<std::size_t> waits_before;
    world.cloud.http().on("POST", "/agent-audit/events", [&](const test::RecordedRequest&) {
        // The service's handler and the test body run on different threads, so both take this
        // mutex before they touch waits_before.
        std::lock_guard lock(mutex);
        waits_before.push_back(clock->waits().size());
        return test::FakeResponse::json(200, "{}");
    });
    std::jthread flusher([&](std::stop_token stop) { run_flusher(pool, stop); });
    // Polls in real time for at most 3000 sleeps of 10 ms, about 30 seconds, so a loop that never
    // sends fails the test instead of hanging it.
    for (int tries = 0; tries < 3000 && rows_left() != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flusher.request_stop();
    flusher.join();
    EXPECT_EQ(rows_left(), 0);
    {
        std::lock_guard lock(mutex);
        // The first batch already has one wait before it, so the loop waits before its first pass
        // too and not only between passes.
        EXPECT_EQ(waits_before, (std::vector<std::size_t>{1, 2, 3}));
    }
    // The loop may have begun further waits before the stop reached it, so the length of each is
    // checked and not their number.
    for (const auto wait : clock->waits()) EXPECT_EQ(wait, std::chrono::milliseconds(120'000));
}

}  // namespace
}  // namespace pelko::audit
