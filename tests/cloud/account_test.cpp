/*
 * Checks how the answer to GET /me is reused and how the organisation policy in it is remembered.
 * me_cached keeps one recent answer under a key, while remember_policy holds the last policy in
 * memory and writes it to policy-cache.json under its account key. cached_org_policy then answers
 * for the signed-in account from memory or from that file. The tests observe this from outside, by
 * counting requests at the fake cloud, moving a fake clock and reading the file back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "tools/security.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using cloud::Json;
using test::CloudWorld;
using test::FakeClock;
using test::ScopedClock;

// Equal arguments give equal policies, so a test can build its expected value afresh instead of
// keeping the one it sent.
security::OrgPolicy policy(security::Posture posture, std::vector<std::string> domains = {}) {
    security::OrgPolicy value;
    value.posture = posture;
    value.escalation = security::Escalation::Locked;
    value.require_sandbox = posture == security::Posture::Sandboxed;
    value.allowed_domains = std::move(domains);
    value.allow_write_paths = {"/tmp"};
    return value;
}

// The policy is nested in the same JSON form that to_json gives the cache file.
Json me_with(const security::OrgPolicy& value) {
    return Json{{"id", "user_1"}, {"email", "ada@example.test"}, {"policy", Json(value.to_json())}};
}

using test::read_file;

// The clock is declared before the ScopedClock that is built from it, so the scope also ends
// before the clock and the world are destroyed.
class AccountCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The caches are process-wide: each test signs in as an account of its own.
        user = std::string("user_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The user name is the test's name, so the account key differs from test to test even
        // though the organisation is the same.
        world.sign_in(test::fresh_token("a"), "org_acme", user);
        world.cloud.set_me(me_with(policy(security::Posture::FullAccess)));
    }
    std::size_t me_requests() const { return world.cloud.http().count("GET", "/me"); }
    std::filesystem::path cache_file() const { return world.app_data() / "policy-cache.json"; }

    CloudWorld world;
    std::string user;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScopedClock scoped{clock};
};

// The bound is exclusive: at 4900 ms the entry still serves, and at exactly 5000 ms the next read
// sends the second request.
TEST_F(AccountCache, AnAnswerServesItsKeyForFiveSeconds) {
    // Keys of their own, so no other test's entry can serve them.
    const std::string key = "org_acme:five-seconds";
    cloud::me_cached(key);
    clock->advance(4900ms);
    cloud::me_cached(key);
    EXPECT_EQ(me_requests(), 1u);
    clock->advance(100ms);
    cloud::me_cached(key);
    EXPECT_EQ(me_requests(), 2u);
}

// The answer carries a readable policy, so the missing file shows that an absent key also stops
// the policy from being written.
TEST_F(AccountCache, WithoutAKeyEveryReadAsksAndNothingIsKept) {
    world.cloud.set_me(me_with(policy(security::Posture::Sandboxed, {"no-key.example"})));
    cloud::me_cached(std::nullopt);
    cloud::me_cached(std::nullopt);
    EXPECT_EQ(me_requests(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

// There is room for one entry only. Reading key-b evicts key-a, so the later read of key-a is the
// third request although no time has passed.
TEST_F(AccountCache, AnotherKeyMissesAndReplacesTheEntry) {
    cloud::me_cached("org_acme:key-a");
    cloud::me_cached("org_acme:key-b");
    EXPECT_EQ(me_requests(), 2u);
    cloud::me_cached("org_acme:key-b");
    EXPECT_EQ(me_requests(), 2u);
    cloud::me_cached("org_acme:key-a");
    EXPECT_EQ(me_requests(), 3u);
}

// The failing read needs another key, because the first one would be served from its entry without
// asking. The 503 stays in place, so a third request would throw as well as raise the count.
TEST_F(AccountCache, AFailedReadKeepsTheOldEntry) {
    const std::string key = "org_acme:failed-read";
    cloud::me_cached(key);
    world.cloud.http().on("GET", "/me", test::FakeResponse::json(503, ""));
    testing::internal::CaptureStderr();
    EXPECT_THROW(cloud::me_cached("org_acme:failed-read-other"), Error);
    testing::internal::GetCapturedStderr();
    clock->advance(1s);
    cloud::me_cached(key);
    EXPECT_EQ(me_requests(), 2u);
}

TEST_F(AccountCache, AFreshAnswerRemembersItsPolicyInMemoryAndOnDisk) {
    std::string key = *cloud::active_account_key();
    cloud::me_cached(key);
    EXPECT_EQ(cloud::cached_org_policy(), policy(security::Posture::FullAccess));
    Json file = Json::parse(read_file(cache_file()));
    ASSERT_TRUE(file.contains(key));
    EXPECT_EQ(security::OrgPolicy::from_json(file[key]), policy(security::Posture::FullAccess));
    // Compact, members in their documented order.
    std::string text = read_file(cache_file());
    // The raw text is searched because parsing it would hide both the member order and any added
    // whitespace.
    EXPECT_NE(text.find(R"({"posture":"full_access","escalation":"locked","require_sandbox":false,)"
                        R"("allowed_domains":[],"allow_write_paths":["/tmp"]})"),
              std::string::npos)
        << text;
}

TEST_F(AccountCache, AnAnswerWithoutAReadablePolicyChangesNoPolicy) {
    std::string key = *cloud::active_account_key();
    cloud::remember_policy(key, policy(security::Posture::Sandboxed));
    world.cloud.set_me(Json{{"id", "user_1"}, {"policy", {{"posture", "wide_open"}}}});
    // Ten seconds is past the life of an entry, so the next read has to ask and does meet the
    // unknown posture.
    clock->advance(10s);
    cloud::me_cached(key);
    EXPECT_EQ(cloud::cached_org_policy(), policy(security::Posture::Sandboxed));
}

// The key depends on user and organisation but not on the token: signing in to org_acme again with
// a third token gives the first key back.
TEST_F(AccountCache, AnAccountKeyNamesTheUserWithinTheOrganisation) {
    auto acme = cloud::active_account_key();
    ASSERT_TRUE(acme);
    world.sign_in(test::fresh_token("b"), "org_other", user);
    auto other = cloud::active_account_key();
    ASSERT_TRUE(other);
    EXPECT_NE(*acme, *other);
    world.sign_in(test::fresh_token("c"), "org_acme", user);
    EXPECT_EQ(cloud::active_account_key(), acme);
    world.sign_out();
    EXPECT_EQ(cloud::active_account_key(), std::nullopt);
}

// An unchanged inode rules out a replacement by rename, and an unchanged modification time rules
// out a rewrite in place.
TEST_F(AccountCache, AnUnchangedPolicyLeavesTheFileAlone) {
    std::string key = *cloud::active_account_key();
    cloud::remember_policy(key, policy(security::Posture::MembersChoose));
    struct stat before {};
    ASSERT_EQ(::stat(cache_file().c_str(), &before), 0);
    std::string text = read_file(cache_file());
    // A real pause, since the fake clock does not govern file times; without it a rewrite could
    // land on the same timestamp.
    std::this_thread::sleep_for(20ms);
    cloud::remember_policy(key, policy(security::Posture::MembersChoose));
    struct stat after {};
    ASSERT_EQ(::stat(cache_file().c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(cache_file()), text);
}

// Writing one account merges it into the file, whereas the single policy in memory is overwritten.
TEST_F(AccountCache, TwoAccountsBothStayInTheFileWhileMemoryHoldsTheLast) {
    cloud::remember_policy("org_acme:user_one", policy(security::Posture::Sandboxed));
    cloud::remember_policy("org_acme:user_two", policy(security::Posture::FullAccess));
    Json file = Json::parse(read_file(cache_file()));
    EXPECT_EQ(security::OrgPolicy::from_json(file["org_acme:user_one"]),
              policy(security::Posture::Sandboxed));
    EXPECT_EQ(security::OrgPolicy::from_json(file["org_acme:user_two"]),
              policy(security::Posture::FullAccess));
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(world.app_data())) {
        if (entry.path().filename().string().starts_with("policy-cache")) ++entries;
    }
    EXPECT_EQ(entries, 1u);
    // Signed out, memory answers the last policy remembered, whatever its account.
    world.sign_out();
    EXPECT_EQ(cloud::cached_org_policy(), policy(security::Posture::FullAccess));
}

TEST_F(AccountCache, TheFileAnswersAnAccountThatMemoryDoesNotHold) {
    std::string key = *cloud::active_account_key();
    // Nothing has been remembered yet, so the directory may not exist, and an ofstream does not
    // create it.
    std::filesystem::create_directories(world.app_data());
    nlohmann::ordered_json file = {
        {key, policy(security::Posture::Sandboxed, {"earlier.example"}).to_json()}};
    std::ofstream(cache_file()) << file.dump();
    // This puts a different account into memory, so the expected Sandboxed policy can come only
    // from the file. It also has to keep the member already there.
    cloud::remember_policy("org_elsewhere:user_x", policy(security::Posture::FullAccess));
    EXPECT_EQ(cloud::cached_org_policy(), policy(security::Posture::Sandboxed, {"earlier.example"}));
    // An account neither in memory nor in the file has none.
    world.sign_in(test::fresh_token("d"), "org_new", "user_new");
    EXPECT_EQ(cloud::cached_org_policy(), std::nullopt);
}

// The file is broken twice. The first remember_policy leaves memory holding another account, so
// with the second broken file the signed-in account has no source left. The final write then
// starts from an empty object, and the account held in memory before is not written back, which
// leaves one member.
TEST_F(AccountCache, AFileThatIsNotJsonIsReadAsEmptyAndReplacedByOneMember) {
    std::filesystem::create_directories(world.app_data());
    std::ofstream(cache_file()) << "{not json";
    cloud::remember_policy("org_elsewhere:someone", policy(security::Posture::FullAccess));
    std::ofstream(cache_file()) << "{not json";
    EXPECT_EQ(cloud::cached_org_policy(), std::nullopt);
    cloud::remember_policy(*cloud::active_account_key(), policy(security::Posture::Sandboxed));
    Json file = Json::parse(read_file(cache_file()));
    EXPECT_EQ(file.size(), 1u);
    EXPECT_TRUE(file.contains(*cloud::active_account_key()));
}

}  // namespace
}  // namespace pelko
