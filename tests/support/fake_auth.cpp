#include "support/fake_auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/fake_identity.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"

namespace pelko::test {

namespace {

using Json = nlohmann::json;

FakeResponse oauth_error(int status, const std::string& error, const std::string& description = "") {
    Json body = {{"error", error}};
    if (!description.empty()) body["error_description"] = description;
    return FakeResponse::json(status, body.dump());
}

std::string query_value(const std::string& url, const std::string& name) {
    const auto question = url.find('?');
    if (question == std::string::npos) return "";
    auto fields = form_fields(url.substr(question + 1));
    auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

}  // namespace

std::map<std::string, std::string> form_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        fields[percent::form_decode(pair.substr(0, equals))] =
            equals == std::string_view::npos ? "" : percent::form_decode(pair.substr(equals + 1));
    }
    return fields;
}

FakeAuthServer::FakeAuthServer() {
    const auto resource_metadata = [this](bool well_known) {
        std::lock_guard lock(mutex_);
        if (well_known && hide_resource_metadata_) return FakeResponse::json(404, "");
        Json metadata = {{"resource", resource_url()}, {"authorization_servers", {base_url()}}};
        if (!resource_scopes_.empty()) metadata["scopes_supported"] = resource_scopes_;
        return FakeResponse::json(200, metadata.dump());
    };
    route("GET", "/.well-known/oauth-protected-resource/mcp",
          [resource_metadata](const RecordedRequest&) { return resource_metadata(true); });
    route("GET", std::string(CUSTOM_METADATA_PATH),
          [resource_metadata](const RecordedRequest&) { return resource_metadata(false); });
    route("POST", "/mcp", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        if (!challenge_) return FakeResponse::json(404, "");
        std::string value = "Bearer error=\"invalid_token\", resource_metadata=\"" + base_url() +
                            std::string(CUSTOM_METADATA_PATH) + "\"";
        if (challenge_scope_) value += ", scope=\"" + *challenge_scope_ + "\"";
        FakeResponse response = FakeResponse::json(401, R"({"error":"invalid_token"})");
        response.headers.emplace_back("WWW-Authenticate", value);
        return response;
    });
    route("GET", "/.well-known/oauth-authorization-server",
          [this](const RecordedRequest&) { return metadata(); });
    route("POST", "/register", [this](const RecordedRequest& request) { return registration(request); });
    route("GET", "/authorize", [this](const RecordedRequest& request) { return authorize(request); });
    route("POST", "/token", [this](const RecordedRequest& request) { return token(request); });
}

void FakeAuthServer::route(const std::string& method, const std::string& path, FakeHandler handler) {
    http_.on(method, path, [this, handler = std::move(handler)](const RecordedRequest& request) {
        Fault fault;
        {
            std::lock_guard lock(mutex_);
            fault = fault_;
        }
        if (fault)
            if (std::optional<FakeResponse> instead = fault(request, [&] { return handler(request); }))
                return std::move(*instead);
        return handler(request);
    });
}

void FakeAuthServer::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

void FakeAuthServer::set(bool& flag, bool value) {
    std::lock_guard lock(mutex_);
    flag = value;
}

void FakeAuthServer::override_metadata(const std::string& member, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        overrides_[member] = std::move(*value);
    } else {
        overrides_.erase(member);
    }
}

void FakeAuthServer::challenge(bool on, std::optional<std::string> scope) {
    std::lock_guard lock(mutex_);
    challenge_ = on;
    challenge_scope_ = std::move(scope);
}

void FakeAuthServer::set_client_auth(std::string method) {
    std::lock_guard lock(mutex_);
    client_auth_ = std::move(method);
}

void FakeAuthServer::set_expires_in(std::optional<int> seconds) {
    std::lock_guard lock(mutex_);
    expires_in_ = seconds;
}

void FakeAuthServer::set_access_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    fixed_access_ = std::move(token);
}

void FakeAuthServer::set_scopes(std::vector<std::string> scopes, std::vector<std::string> resource_scopes) {
    std::lock_guard lock(mutex_);
    scopes_ = std::move(scopes);
    resource_scopes_ = std::move(resource_scopes);
}

FakeResponse FakeAuthServer::metadata() const {
    std::lock_guard lock(mutex_);
    const std::string base = base_url();
    Json metadata = {{"issuer", base},
                     {"authorization_endpoint", base + "/authorize"},
                     {"token_endpoint", base + "/token"},
                     {"registration_endpoint", base + "/register"},
                     {"response_types_supported", {"code"}},
                     {"grant_types_supported", {"authorization_code", "refresh_token"}},
                     {"code_challenge_methods_supported", {"S256"}},
                     {"token_endpoint_auth_methods_supported", {client_auth_}},
                     {"scopes_supported", scopes_}};
    for (const auto& [member, value] : overrides_) metadata[member] = value;
    return FakeResponse::json(200, metadata.dump());
}

FakeResponse FakeAuthServer::registration(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (refuse_registration_) return oauth_error(400, "invalid_client_metadata", "registration is closed");
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
        body["redirect_uris"].empty())
        return oauth_error(400, "invalid_redirect_uri");
    const std::string client_id = "client-" + std::to_string(++serial_);
    clients_[client_id] = body["redirect_uris"][0].get<std::string>();
    Json answer = body;
    answer["client_id"] = client_id;
    answer["client_id_issued_at"] = 1700000000;
    answer["token_endpoint_auth_method"] = client_auth_;
    if (client_auth_ != "none") {
        secrets_[client_id] = "secret-" + std::to_string(++serial_) + "+/:&";
        answer["client_secret"] = secrets_[client_id];
        answer["client_secret_expires_at"] = 0;
    }
    return FakeResponse::json(201, answer.dump());
}

FakeResponse FakeAuthServer::authorize(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto query = form_fields(request.query);
    const auto client = clients_.find(query["client_id"]);
    if (client == clients_.end() || client->second != query["redirect_uri"])
        return FakeResponse::json(400, "");
    std::string location = query["redirect_uri"] + "?";
    if (deny_) {
        location += "error=access_denied&state=" + percent::form_encode(query["state"]);
    } else {
        const std::string code = "code-" + std::to_string(++serial_);
        codes_[code] = {query["client_id"], query["code_challenge"], query["redirect_uri"],
                        query["resource"]};
        const std::string state = garble_state_ ? "not-" + query["state"] : query["state"];
        location += "code=" + code + "&state=" + percent::form_encode(state);
    }
    FakeResponse response;
    response.status = 302;
    response.content_type = "text/plain";
    response.headers.emplace_back("Location", location);
    return response;
}

FakeResponse FakeAuthServer::tokens(const std::string& client_id, bool with_refresh) {
    const std::string serial = std::to_string(++serial_);
    last_access_ = fixed_access_.value_or("access-" + serial);
    Json answer = {{"access_token", last_access_}, {"token_type", "Bearer"}};
    if (expires_in_) answer["expires_in"] = *expires_in_;
    if (with_refresh) {
        last_refresh_ = "refresh-" + serial;
        refresh_tokens_[last_refresh_] = client_id;
        answer["refresh_token"] = last_refresh_;
    }
    answer["scope"] = "tools offline_access";
    return FakeResponse::json(200, answer.dump());
}

std::optional<std::string> FakeAuthServer::unauthenticated(
    const RecordedRequest& request, const std::map<std::string, std::string>& fields) const {
    const std::optional<std::string> authorization = request.header("authorization");
    const auto field = [&](const std::string& name) {
        auto found = fields.find(name);
        return found == fields.end() ? std::optional<std::string>() : std::optional(found->second);
    };
    if (client_auth_ == "none") {
        if (authorization || field("client_secret")) return "a public client sent credentials";
        return std::nullopt;
    }
    const auto secret = secrets_.find(field("client_id").value_or(""));
    if (secret == secrets_.end()) return "unknown client";
    if (client_auth_ == "client_secret_post") {
        if (authorization) return "an Authorization header beside client_secret_post";
        if (field("client_secret") != secret->second) return "wrong client_secret";
        return std::nullopt;
    }
    if (field("client_secret")) return "a client_secret in the form beside client_secret_basic";
    const std::string expected = "Basic " + base64::encode(percent::form_encode(secret->first) + ":" +
                                                           percent::form_encode(secret->second));
    if (authorization != expected) return "wrong Basic credentials";
    return std::nullopt;
}

FakeResponse FakeAuthServer::token(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto fields = form_fields(request.body);
    const auto refuse = [&](const std::string& why) {
        refusals_.push_back(why);
        return oauth_error(400, "invalid_grant", why);
    };
    if (const std::optional<std::string> why = unauthenticated(request, fields)) {
        refusals_.push_back(*why);
        return oauth_error(401, "invalid_client", *why);
    }
    if (fields["grant_type"] == "authorization_code") {
        auto grant = codes_.find(fields["code"]);
        if (grant == codes_.end()) return refuse("unknown code");
        const Grant expected = grant->second;
        codes_.erase(grant);
        if (pkce_challenge_of(fields["code_verifier"]) != expected.challenge) return refuse("PKCE mismatch");
        if (fields["client_id"] != expected.client_id) return refuse("client mismatch");
        if (fields["redirect_uri"] != expected.redirect_uri) return refuse("redirect URI mismatch");
        if (fields["resource"] != expected.resource) return refuse("resource mismatch");
        return tokens(expected.client_id, true);
    }
    if (fields["grant_type"] == "refresh_token") {
        if (refuse_refresh_) return refuse("refresh refused");
        auto client = refresh_tokens_.find(fields["refresh_token"]);
        if (client == refresh_tokens_.end()) return refuse("unknown refresh token");
        if (client->second != fields["client_id"]) return refuse("client mismatch");
        const std::string client_id = client->second;
        return tokens(client_id, !keep_refresh_token_);
    }
    return oauth_error(400, "unsupported_grant_type");
}

std::vector<std::map<std::string, std::string>> FakeAuthServer::authorizations() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const RecordedRequest& request : http_.requests("GET", "/authorize"))
        out.push_back(form_fields(request.query));
    return out;
}

std::vector<std::map<std::string, std::string>> FakeAuthServer::grants(const std::string& grant_type) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const RecordedRequest& request : http_.requests("POST", "/token")) {
        auto fields = form_fields(request.body);
        if (fields["grant_type"] == grant_type) out.push_back(std::move(fields));
    }
    return out;
}

std::vector<std::string> FakeAuthServer::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

std::string FakeAuthServer::last_access_token() const {
    std::lock_guard lock(mutex_);
    return last_access_;
}

std::string FakeAuthServer::last_refresh_token() const {
    std::lock_guard lock(mutex_);
    return last_refresh_;
}

std::string raw_get(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " refused");
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUser-Agent: test-browser\r\nAccept: */*\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

BrowserVisit browse_authorization(const std::string& authorization_url) {
    BrowserVisit visit;
    const std::string redirect = query_value(authorization_url, "redirect_uri");
    const std::string prefix = "http://127.0.0.1:";
    if (redirect.rfind(prefix, 0) != 0)
        throw std::runtime_error("no loopback redirect in " + authorization_url);
    const int port = std::stoi(redirect.substr(prefix.size()));

    visit.favicon = raw_get(port, "/favicon.ico");

    BrowserAnswer page = browser_get(authorization_url);
    visit.authorize_status = page.status;
    visit.location = page.location;
    if (!page.location || page.location->rfind(prefix, 0) != 0) return visit;
    const std::string target = page.location->substr(page.location->find('/', prefix.size()));
    visit.callback = raw_get(port, target);
    return visit;
}

}  // namespace pelko::test
