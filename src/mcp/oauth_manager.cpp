// The authorization manager of the remote tool servers: RFC 9728 protected-resource metadata
// (announced in the tool server's 401 challenge, else at the well-known paths), RFC 8414
// authorization-server metadata, RFC 7591 dynamic client registration,
// the authorization-code grant with PKCE (RFC 7636) and the resource indicator (RFC 8707), and
// the refresh-token grant.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "identity/auth.hpp"
#include "mcp/oauth.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_oauth {

namespace {

using json::Json;

// An address as an error names it: the tool server's URL may be typed with a password, and the
// metadata's addresses are the server's to choose, so none is echoed with its user info (or its
// query).
std::string shown(const std::string& url) { return http_client::shown_url(url); }

// A sign-in or a session start is one unit, the tool server's: each request of it reads every
// status itself, and any failure ends it with an error that names the endpoint and what it did.
constexpr http_client::RequestKind CHALLENGE{"tool server oauth challenge", "tool server"};
constexpr http_client::RequestKind METADATA{"tool server oauth metadata", "tool server"};
constexpr http_client::RequestKind REGISTRATION{"tool server oauth registration", "tool server"};
constexpr http_client::RequestKind TOKEN{"tool server oauth token", "tool server"};

std::string rendered(AuthError::Kind kind, std::string_view detail) {
    switch (kind) {
        case AuthError::Kind::Internal:
            return fmt::format("Internal error: {}", detail);
        case AuthError::Kind::AuthorizationRequired:
            return detail.empty() ? "Authorization required"
                                  : fmt::format("Authorization required: {}", detail);
        case AuthError::Kind::Metadata:
            return fmt::format("Metadata discovery failed: {}", detail);
        case AuthError::Kind::Registration:
            return fmt::format("Registration failed: {}", detail);
        case AuthError::Kind::TokenExchange:
            return fmt::format("Token exchange failed: {}", detail);
        case AuthError::Kind::Url:
            return fmt::format("Invalid server URL: {}", detail);
        case AuthError::Kind::Insecure:
            return fmt::format("Insecure endpoint: {}", detail);
    }
    return std::string(detail);
}

std::int64_t now_seconds() { return std::max<std::int64_t>(0, clock::current()->unix_seconds()); }

// The scheme and authority of an absolute URL, and its path without query or fragment.
struct OriginAndPath {
    std::string origin;
    std::string path;
};

std::optional<OriginAndPath> split_url(const std::string& url) {
    if (!http_client::url_parts(url)) return std::nullopt;
    const auto authority = url.find("://");
    if (authority == std::string::npos) return std::nullopt;
    const auto path_start = url.find_first_of("/?#", authority + 3);
    if (path_start == std::string::npos) return OriginAndPath{url, ""};
    std::string path = url.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return OriginAndPath{url.substr(0, path_start), path};
}

std::string without_trailing_slash(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The well-known URLs of `suffix` for a URL with a path, the path-inserted form first
// (RFC 9728 section 3.1), then the root one.
std::vector<std::string> well_known(const OriginAndPath& url, std::string_view suffix) {
    const std::string path = without_trailing_slash(url.path) == "/" ? "" : without_trailing_slash(url.path);
    std::vector<std::string> candidates;
    if (!path.empty()) candidates.push_back(fmt::format("{}/.well-known/{}{}", url.origin, suffix, path));
    candidates.push_back(fmt::format("{}/.well-known/{}", url.origin, suffix));
    return candidates;
}

// Whether protected-resource metadata naming `resource` speaks for the tool server at `server`
// (RFC 9728 section 3.3, MCP authorization): the same origin, and a path that is the server's own
// or one of its parents, whole segments only, since servers publish one document at their root for
// every endpoint under it.
bool speaks_for(const std::string& resource, const OriginAndPath& server) {
    const std::optional<OriginAndPath> named = split_url(resource);
    if (!named || resource.find('#') != std::string::npos) return false;
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    if (lower(named->origin) != lower(server.origin)) return false;
    const std::string parent =
        without_trailing_slash(named->path) == "/" ? "" : without_trailing_slash(named->path);
    const std::string own = without_trailing_slash(server.path);
    return own.compare(0, parent.size(), parent) == 0 &&
           (own.size() == parent.size() || own[parent.size()] == '/');
}

// Where an authorization server publishes its metadata, in the order the MCP authorization
// rules ask for them. An issuer with a path is a tenant of its host: the host's root documents
// are another issuer's, so only the forms that carry the path are asked (RFC 8414 section 3.1
// inserted, then OpenID Connect Discovery inserted and appended).
std::vector<std::string> authorization_server_metadata(const OriginAndPath& issuer) {
    const std::string path =
        without_trailing_slash(issuer.path) == "/" ? "" : without_trailing_slash(issuer.path);
    if (path.empty())
        return {issuer.origin + "/.well-known/oauth-authorization-server",
                issuer.origin + "/.well-known/openid-configuration"};
    return {issuer.origin + "/.well-known/oauth-authorization-server" + path,
            issuer.origin + "/.well-known/openid-configuration" + path,
            issuer.origin + path + "/.well-known/openid-configuration"};
}

// ": error" or ": error: description" from an OAuth error answer (RFC 6749 section 5.2); the
// rest of the body is never repeated, so nothing the server echoed back can leak.
std::string oauth_error_suffix(const http_client::Response& response) {
    if (response.body_error) return "";
    const Json body = Json::parse(response.body, nullptr, false);
    if (!body.is_object()) return "";
    std::string out;
    if (auto error = body.find("error"); error != body.end() && error->is_string())
        out += ": " + http_client::body_prefix(error->get<std::string>());
    if (auto description = body.find("error_description");
        description != body.end() && description->is_string() && !description->get<std::string>().empty())
        out += ": " + http_client::body_prefix(description->get<std::string>());
    return out;
}

std::string answered(const std::string& endpoint, const http_client::Response& response) {
    return fmt::format("{} answered {}{}", shown(endpoint), http_client::status_text(response.status),
                       oauth_error_suffix(response));
}

bool success(const http_client::Response& response) {
    return response.status >= 200 && response.status <= 299;
}

std::atomic<std::int64_t> request_timeout_ms{0};

http_client::Response ask(const http_client::RequestKind& kind, http_client::Request request) {
    request.timeout = request_timeout();
    request.headers.push_back({"Accept", "application/json", false});
    return http_client::send(kind, request);
}

// A GET of discovery metadata: the JSON object of a 200 answer, else the reason it is none.
struct Fetched {
    std::optional<Json> object;
    std::string failure;
    // The answer's status; 0 when there was none.
    int status = 0;
};

Fetched fetch_metadata(const std::string& url) {
    http_client::Request request;
    request.url = url;
    request.headers.push_back({"MCP-Protocol-Version", std::string(DISCOVERY_PROTOCOL_VERSION), false});
    http_client::Response response;
    try {
        response = ask(METADATA, std::move(request));
    } catch (const Error& e) {
        return {std::nullopt, fmt::format("{}: {}", shown(url), e.full())};
    }
    if (response.status != 200) return {std::nullopt, answered(url, response), response.status};
    if (response.body_error)
        return {std::nullopt, fmt::format("{}: {}", shown(url), response.body_error->full())};
    Json body = Json::parse(response.body, nullptr, false);
    if (!body.is_object()) return {std::nullopt, fmt::format("{} answered no JSON object", shown(url))};
    return {std::move(body), ""};
}

// What the tool server's answer to a request without a token says of its authorization
// (RFC 6750 section 3, RFC 9728 section 5.1).
struct Challenge {
    std::optional<std::string> resource_metadata;
    std::optional<std::string> scope;
};

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The parameters of the Bearer challenge in a WWW-Authenticate value (RFC 9110 section 11.6.1):
// challenges of other schemes before or after it are passed over.
Challenge bearer_challenge(std::string_view value) {
    Challenge challenge;
    std::size_t at = 0;
    const auto skip = [&](std::string_view set) {
        while (at < value.size() && set.find(value[at]) != std::string_view::npos) ++at;
    };
    const auto token = [&] {
        const std::size_t start = at;
        while (at < value.size() && std::string_view(" \t,=\"").find(value[at]) == std::string_view::npos)
            ++at;
        return value.substr(start, at - start);
    };
    bool in_bearer = false;
    while (at < value.size()) {
        skip(" \t,");
        const std::string_view name = token();
        if (name.empty()) break;
        skip(" \t");
        if (at >= value.size() || value[at] != '=') {
            // A scheme name starts the next challenge.
            in_bearer = same_word(name, "Bearer");
            continue;
        }
        ++at;
        skip(" \t");
        std::string parameter;
        if (at < value.size() && value[at] == '"') {
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\' && at + 1 < value.size()) ++at;
                parameter += value[at];
            }
            ++at;
        } else {
            parameter = std::string(token());
        }
        if (!in_bearer) continue;
        if (same_word(name, "resource_metadata")) challenge.resource_metadata = parameter;
        if (same_word(name, "scope")) challenge.scope = parameter;
    }
    return challenge;
}

// An MCP request without a token, as a client's first one; only the challenge of a 401 answer
// is read. A server that cannot be reached, or does not ask for a token, announces nothing,
// and discovery goes on at the well-known paths.
Challenge probe(const std::string& server_url) {
    http_client::Request request;
    request.method = "POST";
    request.url = server_url;
    request.timeout = request_timeout();
    request.headers.push_back({"Content-Type", "application/json", false});
    request.headers.push_back({"Accept", "application/json, text/event-stream", false});
    request.headers.push_back({"MCP-Protocol-Version", std::string(DISCOVERY_PROTOCOL_VERSION), false});
    request.body = Json{{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", std::string(DISCOVERY_PROTOCOL_VERSION)},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "Tavlin"}, {"version", "1"}}}}}}
                       .dump();
    // Only the head is wanted: the transfer is abandoned at the first piece of the body, so a
    // server that answers with an event stream is not waited on.
    std::optional<std::string> header;
    request.on_head = [&](const http_client::Response& head) {
        if (head.status == 401) header = head.header("www-authenticate");
    };
    request.on_chunk = [](std::string_view) { return false; };
    try {
        http_client::send(CHALLENGE, request);
    } catch (const Error&) {
        // An abandoned body ends the transfer with an error; the head has been read by then.
    }
    return header ? bearer_challenge(*header) : Challenge{};
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
    auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<std::string> string_list(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_array()) return out;
    for (const Json& item : *found)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// True for an https URL, and for an http URL whose host is a loopback address or "localhost":
// the only places a code, a verifier or a token is sent, or a browser is pointed at.
bool secure_endpoint(const std::string& url) {
    const std::optional<http_client::UrlParts> parts = http_client::url_parts(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    std::string host = parts->host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

void require_secure(const std::string& what, const std::string& url) {
    if (!secure_endpoint(url))
        throw AuthError(
            AuthError::Kind::Insecure,
            fmt::format("the {} {} is neither https nor http on a loopback host", what, shown(url)));
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

std::vector<std::string> split_scopes(const json::OrderedJson& token_response) {
    std::vector<std::string> scopes;
    auto scope = token_response.find("scope");
    if (scope == token_response.end() || !scope->is_string()) return scopes;
    return split_words(scope->get<std::string>());
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += "&";
        out += percent::form_encode(name) + "=" + percent::form_encode(value);
    }
    return out;
}

using Failure = std::function<AuthError(const std::string& detail)>;

// A POST whose answer must be a 2xx one; any other outcome is `failure` of a detail that names
// the endpoint.
http_client::Response post(const http_client::RequestKind& kind, const std::string& endpoint,
                           std::string content_type, std::string body, const Failure& failure,
                           std::vector<http_client::Header> headers = {}) {
    http_client::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", std::move(content_type), false});
    request.body = std::move(body);
    http_client::Response response;
    try {
        response = ask(kind, std::move(request));
    } catch (const Error& e) {
        throw failure(fmt::format("{}: {}", shown(endpoint), e.full()));
    }
    if (!success(response)) throw failure(answered(endpoint, response));
    return response;
}

// A grant sent to the token endpoint by `client`, and the token response it was answered with.
// `fields` name the client id whatever the method: servers that authenticate a client in the
// header still look for it in the form.
json::OrderedJson post_grant(const std::string& endpoint,
                             std::vector<std::pair<std::string, std::string>> fields,
                             const RegisteredClient& client, const Failure& failure) {
    require_secure("token endpoint", endpoint);
    std::vector<http_client::Header> headers;
    if (client.auth_method == "client_secret_post")
        fields.emplace_back("client_secret", client.secret.value_or(""));
    if (client.auth_method == "client_secret_basic") {
        // RFC 6749 section 2.3.1: each half form-encoded before the two are joined.
        const std::string pair =
            percent::form_encode(client.id) + ":" + percent::form_encode(client.secret.value_or(""));
        headers.push_back({"Authorization", "Basic " + base64::encode(pair), true});
    }
    const http_client::Response response =
        post(TOKEN, endpoint, "application/x-www-form-urlencoded", form(fields), failure, std::move(headers));
    // Neither the parser's message nor the body goes into the error: both may hold the token.
    if (response.body_error)
        throw failure(fmt::format("the answer of {} could not be read", shown(endpoint)));
    const json::OrderedJson reply = json::OrderedJson::parse(response.body, nullptr, false);
    if (reply.is_discarded()) throw failure(fmt::format("the answer of {} is not JSON", shown(endpoint)));
    try {
        return token_response_from(reply);
    } catch (const Error& e) {
        throw failure(fmt::format("the answer of {} is no token response: {}", shown(endpoint), e.message()));
    }
}

}  // namespace

std::chrono::milliseconds request_timeout() {
    const std::int64_t configured = request_timeout_ms.load();
    if (configured > 0) return std::chrono::milliseconds(configured);
    return std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT);
}

void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ms.store(timeout.count()); }

// The detail may quote what a server sent (an issuer, a URL): any bytes, shown as text.
AuthError::AuthError(Kind kind, std::string_view detail)
    : Error(rendered(kind, unicode::replace_nul(unicode::decode_lossy(detail)))), kind_(kind) {}

Error auth_err(const AuthError& error) { return Error(error.message()); }

AuthorizationManager::AuthorizationManager(std::string server_url) : server_url_(std::move(server_url)) {
    const std::optional<http_client::UrlParts> parts = http_client::url_parts(server_url_);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throw AuthError(AuthError::Kind::Url,
                        fmt::format("{} is not an absolute http(s) URL", shown(server_url_)));
}

void AuthorizationManager::set_credential_store(KeychainCredentialStore store) { store_ = std::move(store); }

ServerMetadata AuthorizationManager::discover() const {
    const std::optional<OriginAndPath> server = split_url(server_url_);
    if (!server) throw AuthError(AuthError::Kind::Url, fmt::format("{} does not parse", shown(server_url_)));

    // The protected resource names its authorization server; a server that publishes no such
    // metadata is taken to be its own authorization server, as servers of the first protocol
    // revision are.
    // The metadata URL the tool server's challenge announces comes first (RFC 9728 section 5.1),
    // the well-known ones after it.
    const Challenge challenge = probe(server_url_);
    std::vector<std::string> resource_candidates;
    if (challenge.resource_metadata && split_url(*challenge.resource_metadata))
        resource_candidates.push_back(*challenge.resource_metadata);
    for (std::string& url : well_known(*server, "oauth-protected-resource"))
        resource_candidates.push_back(std::move(url));
    std::vector<std::string> failures;
    std::optional<std::string> issuer;
    std::vector<std::string> resource_scopes;
    bool refused_resource = false;
    for (const std::string& url : resource_candidates) {
        Fetched fetched = fetch_metadata(url);
        if (!fetched.object) {
            failures.push_back(fetched.failure);
            continue;
        }
        // A document for another resource is not this server's to use, wherever it was found: the
        // sign-in would otherwise hand the server's user to an authorization server it never named.
        const std::optional<std::string> resource = string_member(*fetched.object, "resource");
        if (!resource || !speaks_for(*resource, *server)) {
            refused_resource = true;
            failures.push_back(fmt::format("{} is the metadata of the resource \"{}\", not of {}", shown(url),
                                           shown(resource.value_or("")), shown(server_url_)));
            continue;
        }
        const std::vector<std::string> servers = string_list(*fetched.object, "authorization_servers");
        if (servers.empty()) {
            failures.push_back(fmt::format("{} names no authorization server", shown(url)));
            continue;
        }
        issuer = servers.front();
        resource_scopes = string_list(*fetched.object, "scopes_supported");
        break;
    }
    // A server that does publish resource metadata, though for another resource, is no server of
    // the first revision.
    if (!issuer && refused_resource)
        throw AuthError(AuthError::Kind::Metadata,
                        fmt::format("no usable protected resource metadata ({})", join(failures, "; ")));
    // A server of the 2025-03-26 revision publishes no resource metadata: the authorization
    // server is at its origin, the path dropped, and one that publishes no metadata either
    // serves the default endpoints there.
    const bool own_server = !issuer;
    if (own_server) issuer = server->origin;

    const std::optional<OriginAndPath> as = split_url(*issuer);
    if (!as)
        throw AuthError(AuthError::Kind::Metadata,
                        fmt::format("the authorization server URL {} does not parse", shown(*issuer)));
    // The scope the tool server asks for in its challenge wins over every published one.
    const auto challenged_scopes = [&](ServerMetadata& metadata) {
        if (challenge.scope && !split_words(*challenge.scope).empty())
            metadata.default_scopes = split_words(*challenge.scope);
    };
    bool only_missing = true;
    for (const std::string& url : authorization_server_metadata(*as)) {
        Fetched fetched = fetch_metadata(url);
        if (!fetched.object) {
            if (fetched.status != 404) only_missing = false;
            failures.push_back(fetched.failure);
            continue;
        }
        only_missing = false;
        const Json& object = *fetched.object;
        ServerMetadata metadata;
        metadata.issuer = string_member(object, "issuer").value_or("");
        // RFC 8414 section 3.3: metadata that names another issuer is not the server's; the
        // next place may still hold the server's own. Where no resource metadata named the issuer,
        // the origin it was found at vouches for an issuer under that origin (a server of the
        // 2025-03-26 revision may serve its authorization under a path of its own).
        const std::optional<OriginAndPath> named = split_url(metadata.issuer);
        const bool same_issuer =
            own_server ? named && named->origin == as->origin
                       : without_trailing_slash(metadata.issuer) == without_trailing_slash(*issuer);
        if (!same_issuer) {
            failures.push_back(fmt::format("the metadata at {} names the issuer \"{}\" instead of {}",
                                           shown(url), shown(metadata.issuer), shown(*issuer)));
            continue;
        }
        auto authorization = string_member(object, "authorization_endpoint");
        auto token = string_member(object, "token_endpoint");
        if (!authorization || !token)
            throw AuthError(
                AuthError::Kind::Metadata,
                fmt::format("the metadata at {} lacks the authorization or token endpoint", shown(url)));
        metadata.authorization_endpoint = *authorization;
        metadata.token_endpoint = *token;
        metadata.registration_endpoint = string_member(object, "registration_endpoint");
        const std::vector<std::string> server_scopes = string_list(object, "scopes_supported");
        metadata.default_scopes = server_scopes;
        if (!resource_scopes.empty()) {
            const auto lists = [](const std::vector<std::string>& scopes) {
                return std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end();
            };
            metadata.default_scopes = resource_scopes;
            if (lists(server_scopes) && !lists(resource_scopes))
                metadata.default_scopes.push_back("offline_access");
        }
        challenged_scopes(metadata);
        return metadata;
    }
    // Only where nothing is published at all: a document that is there but unusable, or a
    // server that did not answer, says nothing of where the defaults would be.
    if (own_server && only_missing) {
        ServerMetadata metadata;
        metadata.issuer = as->origin;
        metadata.authorization_endpoint = as->origin + "/authorize";
        metadata.token_endpoint = as->origin + "/token";
        metadata.registration_endpoint = as->origin + "/register";
        challenged_scopes(metadata);
        return metadata;
    }
    throw AuthError(AuthError::Kind::Metadata,
                    fmt::format("no usable authorization server metadata ({})", join(failures, "; ")));
}

std::optional<StoredCredentials> AuthorizationManager::stored_tokens() const {
    if (!store_) throw AuthError(AuthError::Kind::Internal, "no credential store");
    std::optional<StoredCredentials> record;
    try {
        record = store_->load();
    } catch (const Error& e) {
        throw AuthError(AuthError::Kind::Internal, e.message());
    }
    if (!record || !record->token_response) return std::nullopt;
    return record;
}

StoredCredentials AuthorizationManager::load_record() const {
    std::optional<StoredCredentials> record = stored_tokens();
    if (!record) throw AuthError(AuthError::Kind::AuthorizationRequired, "");
    return std::move(*record);
}

void AuthorizationManager::save_record(const StoredCredentials& record) const {
    if (!store_) throw AuthError(AuthError::Kind::Internal, "no credential store");
    try {
        store_->save(record);
    } catch (const Error& e) {
        throw AuthError(AuthError::Kind::Internal, e.message());
    }
}

void AuthorizationManager::start_authorization(const std::vector<std::string>& scopes,
                                               const std::string& redirect_uri,
                                               const std::string& client_name) {
    ServerMetadata metadata = discover();
    // Checked before anything is registered, so a server that would receive the code or the
    // tokens in the clear ends the sign-in before the browser opens.
    require_secure("authorization endpoint", metadata.authorization_endpoint);
    require_secure("token endpoint", metadata.token_endpoint);

    const std::vector<std::string> chosen = scopes.empty() ? metadata.default_scopes : scopes;

    if (!metadata.registration_endpoint)
        throw AuthError(
            AuthError::Kind::Registration,
            "Dynamic registration failed: the authorization server offers no registration endpoint");
    const std::string& endpoint = *metadata.registration_endpoint;
    json::OrderedJson body = json::OrderedJson::object();
    body["client_name"] = client_name;
    body["redirect_uris"] = {redirect_uri};
    body["grant_types"] = {"authorization_code", "refresh_token"};
    body["token_endpoint_auth_method"] = "none";
    body["response_types"] = {"code"};
    if (!chosen.empty()) body["scope"] = join(chosen, " ");
    const auto registration_failed = [](const std::string& detail) {
        return AuthError(AuthError::Kind::Registration, "Dynamic registration failed: " + detail);
    };
    const http_client::Response response =
        post(REGISTRATION, endpoint, "application/json", body.dump(), registration_failed);
    if (response.body_error)
        throw registration_failed(fmt::format("the answer of {} could not be read", shown(endpoint)));
    const Json answer = Json::parse(response.body, nullptr, false);
    std::optional<std::string> client_id =
        answer.is_object() ? string_member(answer, "client_id") : std::nullopt;
    // An id holding NUL is none a browser or a form could carry back.
    if (!client_id || client_id->empty() || client_id->find('\0') != std::string::npos)
        throw registration_failed(fmt::format("the answer of {} holds no client_id", shown(endpoint)));
    // RFC 7591 section 3.2.1: the server may make the client a confidential one whatever was
    // asked, and its answer says how the client then authenticates; an answer that names no
    // method means client_secret_basic when it hands out a secret.
    RegisteredClient client{*client_id, string_member(answer, "client_secret"), "none"};
    if (client.secret && client.secret->empty()) client.secret.reset();
    client.auth_method = string_member(answer, "token_endpoint_auth_method")
                             .value_or(client.secret ? "client_secret_basic" : "none");
    if (client.auth_method == "none") {
        client.secret.reset();
    } else if (client.auth_method != "client_secret_basic" && client.auth_method != "client_secret_post") {
        throw registration_failed(
            fmt::format("the answer of {} asks for the token endpoint authentication method \"{}\", which is "
                        "not supported",
                        shown(endpoint), client.auth_method));
    } else if (!client.secret) {
        throw registration_failed(fmt::format("the answer of {} asks for \"{}\" but holds no client_secret",
                                              shown(endpoint), client.auth_method));
    }

    const auth::Pkce pkce = auth::Pkce::generate();
    Pending pending{auth::random_state(), pkce.verifier, redirect_uri, ""};
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"}, {"client_id", *client_id},          {"redirect_uri", redirect_uri},
        {"state", pending.state},  {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"},
        {"resource", server_url_},
    };
    if (!chosen.empty()) query.emplace_back("scope", join(chosen, " "));
    std::string url = metadata.authorization_endpoint;
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : query) {
        url += separator;
        url += percent::encode(name, percent::UNRESERVED_MARKS) + "=" +
               percent::encode(value, percent::UNRESERVED_MARKS);
        separator = '&';
    }
    pending.url = std::move(url);
    metadata_ = std::move(metadata);
    client_ = std::move(client);
    pending_ = std::move(pending);
}

const std::string& AuthorizationManager::authorization_url() const {
    if (!pending_) throw AuthError(AuthError::Kind::Internal, "no authorization has been started");
    return pending_->url;
}

const std::string& AuthorizationManager::authorization_state() const {
    if (!pending_) throw AuthError(AuthError::Kind::Internal, "no authorization has been started");
    return pending_->state;
}

void AuthorizationManager::handle_callback(const std::string& code, const std::string& state) {
    if (!pending_ || pending_->state != state)
        throw AuthError(AuthError::Kind::Internal, "Authorization state not found");
    const Pending pending = *pending_;
    // A state is good for one exchange only.
    pending_.reset();
    json::OrderedJson reply = post_grant(metadata_->token_endpoint,
                                         {{"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", pending.redirect_uri},
                                          {"client_id", client_->id},
                                          {"code_verifier", pending.verifier},
                                          {"resource", server_url_}},
                                         *client_, [](const std::string& detail) {
                                             return AuthError(AuthError::Kind::TokenExchange, detail);
                                         });
    StoredCredentials record{client_->id, client_->secret, std::nullopt, std::move(reply), {}, now_seconds()};
    if (client_->auth_method != "none") record.token_endpoint_auth_method = client_->auth_method;
    record.granted_scopes = split_scopes(*record.token_response);
    save_record(record);
}

bool AuthorizationManager::initialize_from_store() {
    const std::optional<StoredCredentials> record = stored_tokens();
    if (!record) return false;
    client_ = RegisteredClient{record->client_id, record->client_secret,
                               record->token_endpoint_auth_method.value_or("none")};
    return true;
}

std::string AuthorizationManager::get_access_token() {
    const StoredCredentials record = load_record();
    const json::OrderedJson& reply = *record.token_response;
    auto expires = reply.find("expires_in");
    if (expires != reply.end() && expires->is_number_integer() && record.token_received_at) {
        const std::int64_t elapsed = std::max<std::int64_t>(0, now_seconds() - *record.token_received_at);
        const std::int64_t remaining = std::max<std::int64_t>(0, expires->get<std::int64_t>() - elapsed);
        if (remaining < RENEWAL_MARGIN_SECONDS) return refresh();
    }
    return reply.at("access_token").get<std::string>();
}

std::string AuthorizationManager::refresh() {
    if (!client_) throw AuthError(AuthError::Kind::Internal, "the OAuth client is not configured");
    if (!metadata_) metadata_ = discover();
    const StoredCredentials record = load_record();
    auto refresh_token = record.token_response->find("refresh_token");
    if (refresh_token == record.token_response->end() || !refresh_token->is_string())
        throw AuthError(AuthError::Kind::AuthorizationRequired, "no refresh token is stored");
    std::vector<std::pair<std::string, std::string>> fields = {
        {"grant_type", "refresh_token"},
        {"refresh_token", refresh_token->get<std::string>()},
        {"client_id", client_->id}};
    if (!record.granted_scopes.empty()) fields.emplace_back("scope", join(record.granted_scopes, " "));
    json::OrderedJson reply =
        post_grant(metadata_->token_endpoint, fields, *client_, [](const std::string& detail) {
            return AuthError(AuthError::Kind::AuthorizationRequired, "the refresh failed: " + detail);
        });
    // A server that does not rotate refresh tokens leaves the old one good.
    if (!reply.contains("refresh_token")) {
        reply["refresh_token"] = *refresh_token;
        reply = token_response_from(reply);
    }
    StoredCredentials renewed = record;
    renewed.token_response = reply;
    renewed.granted_scopes = split_scopes(reply);
    renewed.token_received_at = now_seconds();
    save_record(renewed);
    return reply.at("access_token").get<std::string>();
}

}  // namespace pelko::mcp_oauth
