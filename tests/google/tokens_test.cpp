#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "google/google.hpp"
#include "platform/secret_store.hpp"
#include "util/clock.hpp"
#include "world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class AccessToken : public test::GoogleWorld {
protected:
    void SetUp() override {
        GoogleWorld::SetUp();
        refresh = google.issue_refresh_token();
        google::FileTokenStore::dev_default().save("ada@example.com", refresh);
    }
    std::size_t refreshes() const { return google.grants("refresh_token").size(); }

    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped{manual};
    std::string refresh;
};

TEST_F(AccessToken, IsCachedWhileMoreThanSixtySecondsRemain) {
    google.set_expires_in(3600);
    std::string first = google::access_token("ada@example.com");
    auto grants = google.grants("refresh_token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0], (std::vector<std::pair<std::string, std::string>>{{"client_id", "test-client.apps"},
                                                                           {"client_secret", "test-secret"},
                                                                           {"grant_type", "refresh_token"},
                                                                           {"refresh_token", refresh}}));
    manual->advance(std::chrono::seconds(3600 - 61));
    EXPECT_EQ(google::access_token("ada@example.com"), first) << "61 s left: cached";
    EXPECT_EQ(refreshes(), 1u);
    manual->advance(std::chrono::seconds(1));
    std::string second = google::access_token("ada@example.com");
    EXPECT_NE(second, first) << "60 s left: refreshed";
    EXPECT_EQ(refreshes(), 2u);

    google::drop_cached_access("ada@example.com");
    google::drop_cached_access("nobody@example.com");
    google::access_token("ada@example.com");
    EXPECT_EQ(refreshes(), 3u);
}

TEST_F(AccessToken, AShortOrNegativeLifetimeCountsAsSixtySeconds) {
    for (std::int64_t expires_in : {0, -5, 60}) {
        SCOPED_TRACE(expires_in);
        google.set_expires_in(expires_in);
        google::drop_cached_access("ada@example.com");
        std::size_t before = refreshes();
        google::access_token("ada@example.com");
        google::access_token("ada@example.com");
        EXPECT_EQ(refreshes(), before + 2) << "the very next call refreshes again";
    }
}

TEST_F(AccessToken, AFailedRefreshKeepsTheOldEntryAndTheStoredToken) {
    google.set_expires_in(120);
    std::string cached = google::access_token("ada@example.com");
    manual->advance(std::chrono::seconds(100));
    google.fail_refresh(400, R"({"error":"invalid_grant"})");
    try {
        google::access_token("ada@example.com");
        ADD_FAILURE() << "refreshed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Google token refresh failed for ada@example.com: 400 Bad Request: invalid_grant");
    }
    EXPECT_EQ(google::FileTokenStore::dev_default().load("ada@example.com"), refresh);
    // The expired entry stays in place, so a later refresh replaces it: only a refresh could answer.
    google.fail_refresh(200, R"({"access_token":"fresh","expires_in":3600})");
    EXPECT_EQ(google::access_token("ada@example.com"), "fresh");
}

TEST_F(AccessToken, WithoutAStoredTokenAsksForAReconnect) {
    try {
        google::access_token("bob@example.com");
        ADD_FAILURE() << "got a token";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "no stored credentials for bob@example.com \xE2\x80\x94 reconnect the account");
    }
    EXPECT_EQ(refreshes(), 0u);
}

TEST(FileTokenStore, KeepsOtherAccountsAndStaysPrivate) {
    fs::path dir = test::temp_dir("gtok");
    google::FileTokenStore store(dir / "sub" / "tokens.json");
    EXPECT_EQ(store.load("a@x"), std::nullopt) << "no file";
    store.clear("a@x");
    EXPECT_EQ(test::read_file(store.path()), "{}") << "clear writes the empty object";
    EXPECT_EQ(mode_of(store.path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(store.path()), 0600u);

    store.save("a@x", "r1");
    store.save("b@x", "r2");
    store.save("a@x", "r3");
    EXPECT_EQ(test::read_file(store.path()), R"({"a@x":"r3","b@x":"r2"})");
    store.clear("a@x");
    EXPECT_EQ(store.load("a@x"), std::nullopt);
    EXPECT_EQ(store.load("b@x"), "r2");

    // A damaged file is never overwritten.
    test::write_file(store.path(), "{\"b@x\":");
    EXPECT_THROW(store.load("b@x"), Error);
    EXPECT_THROW(store.save("c@x", "r4"), Error);
    EXPECT_THROW(store.clear("b@x"), Error);
    EXPECT_EQ(test::read_file(store.path()), "{\"b@x\":");
    test::write_file(store.path(), R"({"b@x":5})");
    EXPECT_THROW(store.load("b@x"), Error);
}

// Every save and clear reads the whole file and writes it back: writers in several threads and
// several processes at once must each see what the others wrote, or the later write drops it.
// Each writer saves its own keys, clears every other one again and keeps the rest: a lost update
// shows as a key left that was cleared or a key missing that was saved.
TEST(FileTokenStore, ConcurrentWritersOfThreadsAndProcessesLoseNoChange) {
    const fs::path dir = test::temp_dir("gtok-race");
    // The folder as another writer left it, open to others: the first change closes it.
    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(0755), fs::perm_options::replace);
    const fs::path file = dir / "shared" / "tokens.json";
    constexpr int WRITERS = 6;
    constexpr int KEYS = 12;
    auto key = [](int writer, int index) { return fmt::format("w{}-{}@x", writer, index); };
    auto write = [&](int writer) {
        google::FileTokenStore store(file);
        for (int index = 0; index < KEYS; ++index) store.save(key(writer, index), "r");
        for (int index = 0; index < KEYS; index += 2) store.clear(key(writer, index));
    };

    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS / 2; ++writer) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                write(writer);
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(child);
    }
    std::vector<std::thread> threads;
    for (int writer = WRITERS / 2; writer < WRITERS; ++writer) threads.emplace_back(write, writer);
    for (auto& thread : threads) thread.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::set<std::string> expected;
    for (int writer = 0; writer < WRITERS; ++writer)
        for (int index = 1; index < KEYS; index += 2) expected.insert(key(writer, index));
    std::set<std::string> left;
    for (const auto& [email, token] : google::FileTokenStore(file).read_map()) left.insert(email);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(mode_of(dir / "shared"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
}

class MemorySecrets : public secret_store::SecretStore {
public:
    std::optional<std::string> load(std::string_view service, std::string_view account) override {
        auto it = items.find(std::string(service) + "|" + std::string(account));
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void save(std::string_view service, std::string_view account, std::string_view secret) override {
        items[std::string(service) + "|" + std::string(account)] = std::string(secret);
    }
    void remove(std::string_view service, std::string_view account) override {
        items.erase(std::string(service) + "|" + std::string(account));
    }
    std::map<std::string, std::string> items;
};

TEST(TokenStoreChoice, OnlyExactlyFileThroughTheGateTakesTheFile) {
    auto secrets = std::make_shared<MemorySecrets>();
    secret_store::set_current(secrets);
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    for (const char* setting : {"File", "files", "file:/tmp/x"}) {
        SCOPED_TRACE(setting);
        test::ScopedEnv store("PELKO_SESSION_STORE", setting);
        EXPECT_NE(dynamic_cast<google::KeychainTokenStore*>(google::token_store().get()), nullptr);
    }
    {
        test::ScopedEnv store("PELKO_SESSION_STORE", " file ");
        EXPECT_NE(dynamic_cast<google::FileTokenStore*>(google::token_store().get()), nullptr);
        test::ScopedEnv closed("PELKO_UNSAFE_ENV", nullptr);
        EXPECT_NE(dynamic_cast<google::KeychainTokenStore*>(google::token_store().get()), nullptr);
    }
    test::ScopedEnv store("PELKO_SESSION_STORE", nullptr);
    auto keychain = google::token_store();
    keychain->clear("a@x");
    keychain->save("a@x", "r1");
    EXPECT_EQ(secrets->items,
              (std::map<std::string, std::string>{{"ai.pelko.desktop|google-oauth:a@x", "r1"}}));
    EXPECT_EQ(keychain->load("a@x"), "r1");
    keychain->clear("a@x");
    EXPECT_EQ(keychain->load("a@x"), std::nullopt);
    secret_store::set_current(nullptr);
}

}  // namespace
}  // namespace pelko
