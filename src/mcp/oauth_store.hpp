#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

// What the program keeps of a tool server's OAuth sign-in, and the store the OAuth layer reads
// and writes it through.
namespace pelko::mcp_oauth {

// The client registered for the server and the last token reply, kept as received.
struct StoredCredentials {
    std::string client_id;
    // A confidential client's secret and how it authenticates at the token endpoint
    // ("client_secret_basic" or "client_secret_post"), as its registration answer gave them; a
    // public client has neither.
    std::optional<std::string> client_secret;
    std::optional<std::string> token_endpoint_auth_method;
    // Members in the order access_token, token_type (lower case), expires_in, refresh_token,
    // scope, then every other member as received.
    std::optional<json::OrderedJson> token_response;
    std::vector<std::string> granted_scopes;
    // Whole seconds since the epoch.
    std::optional<std::int64_t> token_received_at;

    // Its reader is by hand, as its failures have texts of their own.
    static constexpr auto FIELDS = std::tuple{
        record::field("client_id", &StoredCredentials::client_id),
        record::field("client_secret", &StoredCredentials::client_secret).omit_empty(),
        record::field("token_endpoint_auth_method", &StoredCredentials::token_endpoint_auth_method)
            .omit_empty(),
        record::field("token_response", &StoredCredentials::token_response),
        record::field("granted_scopes", &StoredCredentials::granted_scopes),
        record::field("token_received_at", &StoredCredentials::token_received_at),
    };
    // Compact JSON in member order.
    std::string to_text() const;
    // Throws Error with the parser's message; "client_id" is required and no member may repeat.
    static StoredCredentials from_text(const std::string& text);
    bool operator==(const StoredCredentials&) const = default;
};

// Reads a token endpoint reply into the member order above, its "token_type" lower-cased.
json::OrderedJson token_response_from(const json::OrderedJson& reply);

// The record of one server under "oauth:credentials" in the tool servers' secret store. It
// caches nothing: each operation is one access to that store.
class KeychainCredentialStore {
public:
    explicit KeychainCredentialStore(std::string server_id) : server_id_(std::move(server_id)) {}
    // Nothing stored is no record, not an error.
    std::optional<StoredCredentials> load() const;
    void save(const StoredCredentials& credentials) const;
    void clear() const;

private:
    std::string server_id_;
};

}  // namespace pelko::mcp_oauth
