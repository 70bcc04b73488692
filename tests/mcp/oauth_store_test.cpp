#include "mcp/oauth_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/mcp.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::mcp_oauth {
namespace {

constexpr const char* SERVER = "7d1f6a52-1c8e-4b8e-9a57-3f1f1c2b9e01";

struct Credentials : ::testing::Test {
    std::filesystem::path home = test::temp_dir("mcp-oauth");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    KeychainCredentialStore store{SERVER};
};

TEST_F(Credentials, SaveThenLoadKeepsTheReplyAsReceivedInMemberOrder) {
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();

    // A reply as a token endpoint sends it: members out of order, an extra one, a capital type.
    mcp::oauth_secret_set(
        SERVER,
        R"({"token_received_at": 1700000000, "client_id": "c-1", "granted_scopes": ["read", "write"], "ignored": 1,
            "token_response": {"id_token": "oidc", "scope": "read write", "token_type": "Bearer",
                               "access_token": "at", "refresh_token": "rt", "expires_in": 3600}})");
    const std::optional<StoredCredentials> loaded = store.load();
    ASSERT_TRUE(loaded);
    store.save(*loaded);
    EXPECT_EQ(
        mcp::oauth_secret_get(SERVER),
        R"({"client_id":"c-1","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
        R"("refresh_token":"rt","scope":"read write","id_token":"oidc"},"granted_scopes":["read","write"],)"
        R"("token_received_at":1700000000})");
    EXPECT_EQ(store.load(), loaded);

    // A reply without the optional members is saved without them.
    StoredCredentials bare{"c-2", {}, {}, token_response_from({{"access_token", "a"}, {"token_type", "mac"}}),
                           {},    0};
    store.save(bare);
    EXPECT_EQ(
        mcp::oauth_secret_get(SERVER),
        R"({"client_id":"c-2","token_response":{"access_token":"a","token_type":"mac"},"granted_scopes":[],)"
        R"("token_received_at":0})");
    EXPECT_EQ(store.load(), bare);

    // A confidential client's secret and method stand beside its id; a public client's record
    // names neither.
    StoredCredentials confidential = bare;
    confidential.client_secret = "s-3";
    confidential.token_endpoint_auth_method = "client_secret_post";
    store.save(confidential);
    EXPECT_EQ(mcp::oauth_secret_get(SERVER),
              R"({"client_id":"c-2","client_secret":"s-3","token_endpoint_auth_method":"client_secret_post",)"
              R"("token_response":{"access_token":"a","token_type":"mac"},"granted_scopes":[],)"
              R"("token_received_at":0})");
    EXPECT_EQ(store.load(), confidential);

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(Credentials, StoredTextsThatAreNoRecord) {
    mcp::oauth_secret_set(SERVER, R"({"client_id":"only"})");
    const std::optional<StoredCredentials> minimal = store.load();
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->token_response, std::nullopt);
    EXPECT_TRUE(minimal->granted_scopes.empty());
    EXPECT_EQ(minimal->token_received_at, std::nullopt);

    const std::pair<std::string, std::string> broken[] = {
        {"{}", "client_id"},
        {R"({"client_id":"a","client_id":"b"})", "duplicate"},
        {R"({"client_id":"a","token_response":{"token_type":"bearer"}})", "access_token"},
        {R"({"client_id":"a","client_secret":7})", "client_secret"},
        {R"({"client_id":"a","token_endpoint_auth_method":["client_secret_basic"]})",
         "token_endpoint_auth_method"},
        {"not json", ""},
    };
    for (const auto& [text, named] : broken) {
        mcp::oauth_secret_set(SERVER, text);
        const std::string message = test::error_message([&] { store.load(); });
        EXPECT_TRUE(message.starts_with("stored credentials: ")) << text << " → " << message;
        EXPECT_NE(message.find(named), std::string::npos) << text << " → " << message;
        // A text that does not read is left for the next save or clear to replace.
        EXPECT_EQ(mcp::oauth_secret_get(SERVER), text);
    }
}

// A desktop secret store that refuses every access, as a locked keyring does.
class RefusingStore : public secret_store::SecretStore {
public:
    std::optional<std::string> load(std::string_view, std::string_view) override { refuse(); }
    void save(std::string_view, std::string_view, std::string_view) override { refuse(); }
    void remove(std::string_view, std::string_view) override { refuse(); }

private:
    [[noreturn]] static void refuse() { throw Error("reading the secret", {"the keyring is locked"}); }
};

TEST(CredentialsInTheKeychain, AStoreThatRefusesNamesTheStepAndEveryCause) {
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", nullptr};
    secret_store::set_current(std::make_shared<RefusingStore>());
    const KeychainCredentialStore store{SERVER};
    EXPECT_EQ(test::error_message([&] { store.load(); }),
              "keychain read: reading the secret: the keyring is locked");
    EXPECT_EQ(test::error_message([&] {
                  store.save({"c", std::nullopt, {}, std::nullopt});
              }),
              "keychain write: reading the secret: the keyring is locked");
    EXPECT_EQ(test::error_message([&] { store.clear(); }),
              "keychain delete: reading the secret: the keyring is locked");
    secret_store::set_current(nullptr);
}

}  // namespace
}  // namespace pelko::mcp_oauth
