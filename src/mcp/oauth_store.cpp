/*
 * Turns a server's OAuth credentials into text held in the secret store under one shared key per
 * server id, and back again. On save, the record is serialized first and then written. On load,
 * the text is parsed into a record, and any nested token reply passes through the same normalizing
 * function that accepts a raw reply. Failures in the store or in parsing are rethrown as Error
 * with a prefix naming the step that failed.
 */
#include "mcp/oauth_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mcp/mcp.hpp"
#include "util/error.hpp"

namespace pelko::mcp {

namespace {}  // namespace

// The text passes through uninterpreted; an empty optional from the store reaches the caller as it
// is.
std::optional<std::string> oauth_secret_get(const std::string& server_id) {
    return secret_store()->get(server_id, OAUTH_CREDENTIALS_KEY);
}

void oauth_secret_set(const std::string& server_id, const std::string& text) {
    secret_store()->set(server_id, OAUTH_CREDENTIALS_KEY, text);
}

void oauth_secret_delete(const std::string& server_id) {
    secret_store()->remove(server_id, OAUTH_CREDENTIALS_KEY);
}

void oauth_secret_check_writable() { secret_store()->check_writable(); }

}  // namespace pelko::mcp

namespace pelko::mcp_oauth {

namespace {

// Keep this in step with the members token_response_from handles by name. One missing here would
// be copied raw by its last loop, undoing the lowercased token_type or bringing back a dropped
// null.
constexpr std::string_view KNOWN_TOKEN_MEMBERS[] = {"access_token", "token_type", "expires_in",
                                                    "refresh_token", "scope"};

// The pointer refers into the object, so it must not outlive it. Null means the key is absent; a
// JSON null still gives a non-null pointer, which is why callers test is_null() as well.
const json::OrderedJson* member(const json::OrderedJson& object, std::string_view key) {
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// A JSON null fails here as "not a string", so callers with optional members rule out null first.
std::string required_string(const json::OrderedJson& object, std::string_view key, std::string_view what) {
    const json::OrderedJson* value = member(object, key);
    if (value == nullptr) throw Error(fmt::format("missing field `{}` in {}", key, what));
    if (!value->is_string()) throw Error(fmt::format("`{}` in {} is not a string", key, what));
    return value->get<std::string>();
}

}  // namespace

// Builds a fresh object instead of editing the reply: checked members first, then the unknown ones
// in reply order. For example, {"scope":null,"token_type":"Bearer","access_token":"a","x":1}
// becomes {"access_token":"a","token_type":"bearer","x":1}. Running it on its own output changes
// nothing, so stored replies can go through it again.
json::OrderedJson token_response_from(const json::OrderedJson& reply) {
    if (!reply.is_object()) throw Error("the token response is not an object");
    json::OrderedJson out = json::OrderedJson::object();
    out["access_token"] = required_string(reply, "access_token", "the token response");
    std::string type = required_string(reply, "token_type", "the token response");
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out["token_type"] = type;
    // Absent and null both leave the member out. A quoted "3600" or a fractional 3600.5 is
    // refused.
    if (const json::OrderedJson* expires = member(reply, "expires_in"); expires && !expires->is_null()) {
        if (!expires->is_number_integer())
            throw Error("`expires_in` in the token response is not an integer");
        out["expires_in"] = *expires;
    }
    for (std::string_view key : {"refresh_token", "scope"})
        if (const json::OrderedJson* value = member(reply, key); value && !value->is_null())
            out[std::string(key)] = required_string(reply, key, "the token response");
    // A token goes into a header (and an engine's environment): one holding a control character
    // would end or split it there.
    for (std::string_view key : {"access_token", "refresh_token"})
        if (auto value = out.find(std::string(key)); value != out.end()) {
            const std::string& text = value->get_ref<const std::string&>();
            // The casts matter where char is signed: a byte such as 0xC3 would be -61, compare
            // below 0x20 and be refused by mistake.
            if (std::any_of(text.begin(), text.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
                }))
                throw Error(fmt::format("`{}` in the token response holds a control character", key));
        }
    // Unknown members are kept with their values unchanged, so provider extensions survive a save
    // and load.
    for (const auto& [key, value] : reply.items())
        if (std::find(std::begin(KNOWN_TOKEN_MEMBERS), std::end(KNOWN_TOKEN_MEMBERS), key) ==
            std::end(KNOWN_TOKEN_MEMBERS))
            out[key] = value;
    return out;
}

std::string StoredCredentials::to_text() const { return record::write(*this).dump(); }

StoredCredentials StoredCredentials::from_text(const std::string& text) {
    // The strict parse refuses repeated members; the ordered one keeps the reply's order.
    json::parse_strict(text);
    const json::OrderedJson value = json::OrderedJson::parse(text);
    if (!value.is_object()) throw Error("the credentials are not an object");
    StoredCredentials record;
    record.client_id = required_string(value, "client_id", "the credentials");
    // Each key is paired with the field it fills; an absent or null member leaves that field at
    // its default.
    for (auto [key, out] : {std::pair{"client_secret", &record.client_secret},
                            std::pair{"token_endpoint_auth_method", &record.token_endpoint_auth_method}})
        if (const json::OrderedJson* found = member(value, key); found && !found->is_null())
            *out = required_string(value, key, "the credentials");
    if (const json::OrderedJson* reply = member(value, "token_response"); reply && !reply->is_null())
        record.token_response = token_response_from(*reply);
    // Absent, null and an empty list all add no scopes. Otherwise order and duplicates are kept as
    // stored.
    if (const json::OrderedJson* scopes = member(value, "granted_scopes"); scopes && !scopes->is_null()) {
        if (!scopes->is_array()) throw Error("`granted_scopes` is not a list");
        for (const json::OrderedJson& scope : *scopes) {
            if (!scope.is_string()) throw Error("`granted_scopes` holds a value that is not a string");
            record.granted_scopes.push_back(scope.get<std::string>());
        }
    }
    if (const json::OrderedJson* at = member(value, "token_received_at"); at && !at->is_null()) {
        if (!at->is_number_integer()) throw Error("`token_received_at` is not an integer");
        record.token_received_at = at->get<std::int64_t>();
    }
    return record;
}

// An empty result means only that nothing is stored; an unreadable store or malformed text throws
// instead.
std::optional<StoredCredentials> KeychainCredentialStore::load() const {
    std::optional<std::string> text;
    try {
        text = mcp::oauth_secret_get(server_id_);
    } catch (const Error& e) {
        throw Error(fmt::format("keychain read: {}", e.full()));
    }
    if (!text) return std::nullopt;
    // Catches std::exception, wider than the Error caught around the store read, because the JSON
    // library throws its own exception types.
    try {
        return StoredCredentials::from_text(*text);
    } catch (const std::exception& e) {
        throw Error(fmt::format("stored credentials: {}", e.what()));
    }
}

void KeychainCredentialStore::save(const StoredCredentials& credentials) const {
    std::string text;
    // Serializing finishes before the store is touched, so a failure here leaves the existing
    // entry as it was.
    try {
        text = credentials.to_text();
    } catch (const std::exception& e) {
        throw Error(fmt::format("serializing credentials: {}", e.what()));
    }
    try {
        mcp::oauth_secret_set(server_id_, text);
    } catch (const Error& e) {
        throw Error(fmt::format("keychain write: {}", e.full()));
    }
}

// Removes the whole entry, so the client id and any client secret go along with the tokens.
void KeychainCredentialStore::clear() const {
    try {
        mcp::oauth_secret_delete(server_id_);
    } catch (const Error& e) {
        throw Error(fmt::format("keychain delete: {}", e.full()));
    }
}

}  // namespace pelko::mcp_oauth
