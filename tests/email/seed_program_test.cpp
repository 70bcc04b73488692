#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "core/db.hpp"
#include "google/google.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace {

using test::FakeGmail;
using test::Program;

// The headless program killed while it downloads a new account's mail for the first time: the
// seed is held in memory only, so the next start seeds the account again from the beginning.
TEST(MailSeedProgram, AKillDuringASeedLeavesTheAccountUnseededAndTheNextSyncSeedsIt) {
    constexpr const char* ADA = "ada@example.com";
    test::FakeGoogle google;
    FakeGmail gmail{google};
    gmail.add_message("t1", "m1", test::mail_fixture("plain"));
    gmail.add_message("t2", "m2", test::mail_fixture("alternative"));
    gmail.set_history_id("100");
    // The read of t2 hangs until the program is gone; the next start finds it refused, with a
    // status no retry at once changes, so that seed marks it and goes on.
    auto gate = std::make_shared<test::AnswerGate>();
    test::FakeResponse held = test::FakeResponse::json(500, R"({"error": {"message": "backend"}})");
    held.held = gate;
    gmail.http().on("GET", FakeGmail::path("threads/t2"), held);

    const std::string url = test::fresh_database_url("mail_seed_program");
    db::Pool pool = db::connect(url);
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    const std::string organization =
        scalar("insert into organizations (workos_org_id, name) values ('org_s', 'S') returning id");
    scalar(
        "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true) returning "
        "email",
        {db::param(ADA), db::param(organization)});
    const std::filesystem::path home = test::temp_dir("seed");
    google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
        .save(ADA, google.issue_refresh_token());
    Program::Options options;
    options.env = {{"PELKO_UNSAFE_ENV", "1"},
                   {"DATABASE_URL", url},
                   {"PELKO_SESSION_STORE", "file"},
                   {"GOOGLE_API_URL", google.base_url()},
                   {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
                   {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}};
    options.home = home;
    const auto asked_for_t2 = [&] {
        std::size_t count = 0;
        for (const test::RecordedRequest& request : gmail.requests())
            if (request.path == FakeGmail::path("threads/t2")) ++count;
        return count;
    };

    auto program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    auto syncing = std::async(std::launch::async, [&] {
        return test::tavlin_ipc(*program, "email_sync_now", {{"organizationId", organization}});
    });
    ASSERT_TRUE(test::eventually([&] { return asked_for_t2() == 1; }, std::chrono::seconds(90)))
        << program->err();
    ASSERT_TRUE(test::eventually([&] { return scalar("select count(*) from email_threads") == "1"; },
                                 std::chrono::seconds(30)));
    program->kill_hard();
    gmail.http().on("GET", FakeGmail::path("threads/t2"),
                    test::FakeResponse::json(400, R"({"error": {"message": "bad thread"}})"));
    gate->release();
    EXPECT_FALSE(syncing.get().ok);
    // What the seed wrote stays; the account is still unseeded and no failure is recorded.
    EXPECT_EQ(scalar("select string_agg(id, ',') from email_threads"), "t1");
    EXPECT_EQ(scalar("select coalesce(gmail_history_id, 'none') || coalesce(gmail_sync_error, '') from "
                     "google_accounts"),
              "none");

    program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer synced =
        test::tavlin_ipc(*program, "email_sync_now", {{"organizationId", organization}});
    EXPECT_TRUE(synced.ok) << synced.value.dump() << program->err();
    EXPECT_EQ(asked_for_t2(), 2u) << "the seed ran again from the beginning";
    // The thread Gmail refuses is marked and the account's listing tells of it; the seed is done.
    EXPECT_EQ(
        scalar("select gmail_history_id || ' ' || gmail_sync_error from google_accounts"),
        "100 1 thread not taken; thread t2: threads.get(metadata) failed (400 Bad Request): {\"error\": "
        "{\"message\": \"bad thread\"}}");
    EXPECT_EQ(scalar("select string_agg(id, ',') from email_threads"), "t1");
    EXPECT_EQ(scalar("select string_agg(unit || ' ' || verdict, ',') from unit_marks"), "t2 refused");
}

}  // namespace
}  // namespace pelko
