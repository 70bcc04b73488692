#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"

// A fake OAuth 2.1 authorization server for remote tool servers, on the fake HTTP server: the
// protected-resource metadata of the tool server it guards ("/mcp" on the same fake), its own
// metadata, dynamic client registration, the authorize page (which redirects the browser back
// with a code), and the token endpoint with the code exchange (PKCE, client, redirect URI and
// resource checked) and the refresh grant. Fault modes break one step each.
namespace pelko::test {

class FakeAuthServer {
public:
    FakeAuthServer();

    FakeHttp& http() { return http_; }
    std::string base_url() const { return http_.base_url(); }
    // The guarded tool server's URL, whose protected-resource metadata names this server.
    std::string resource_url() const { return http_.base_url() + "/mcp"; }

    // Registration is refused with 400 and this RFC 7591 error.
    void refuse_registration(bool refuse) { set(refuse_registration_, refuse); }
    // The authorize page redirects with "error=access_denied" and no description.
    void deny_authorization(bool deny) { set(deny_, deny); }
    // The authorize page sends back a state other than the one it was given.
    void garble_state(bool garble) { set(garble_state_, garble); }
    // The server's metadata gives this value for the member ("issuer", "token_endpoint", …)
    // instead of its own; none restores it.
    void override_metadata(const std::string& member, std::optional<std::string> value);
    // Protected-resource metadata at the well-known path answers 404 (that at CUSTOM_METADATA_PATH
    // is always served).
    void hide_resource_metadata(bool hide) { set(hide_resource_metadata_, hide); }
    // The guarded tool server answers every POST with 401 and a Bearer challenge naming
    // CUSTOM_METADATA_PATH as its metadata (RFC 9728 section 5.1), and this scope when one is
    // given; off: the tool server is not there (404).
    void challenge(bool on, std::optional<std::string> scope = std::nullopt);
    static constexpr std::string_view CUSTOM_METADATA_PATH = "/custom/metadata/location.json";
    // How registered clients authenticate at the token endpoint: "none" (public clients, the
    // default), "client_secret_basic" or "client_secret_post", whatever the registration asked.
    // The metadata lists only that method; registration answers carry it and a client_secret.
    void set_client_auth(std::string method);
    // Lifetime of the tokens handed out; none: no "expires_in".
    void set_expires_in(std::optional<int> seconds);
    // Every access token handed out is this one (a tool server that accepts one fixed token);
    // none: a fresh one each time.
    void set_access_token(std::optional<std::string> token);
    // Refresh answers carry no new refresh token.
    void keep_refresh_token(bool keep) { set(keep_refresh_token_, keep); }
    // Refresh grants are refused with 400 invalid_grant.
    void refuse_refresh(bool refuse) { set(refuse_refresh_, refuse); }
    // The scopes the authorization server's metadata lists, and those of the resource's.
    void set_scopes(std::vector<std::string> scopes, std::vector<std::string> resource_scopes = {});

    // While set, every request is first given to `fault`: the answer it gives is sent in place of
    // the good one, none sends the good one. `good` makes the good answer (with its effects, a
    // code spent or a token handed out) for a fault that is made from it.
    using Fault = std::function<std::optional<FakeResponse>(const RecordedRequest&,
                                                            const std::function<FakeResponse()>& good)>;
    void set_fault(Fault fault);

    // The authorize requests' query parameters, in order.
    std::vector<std::map<std::string, std::string>> authorizations() const;
    // The form fields of the token requests with this grant type, in order.
    std::vector<std::map<std::string, std::string>> grants(const std::string& grant_type) const;
    // Why the token endpoint refused each refused request, in order ("PKCE mismatch", …).
    std::vector<std::string> refusals() const;
    // The access token most recently handed out, and the refresh token that goes with it.
    std::string last_access_token() const;
    std::string last_refresh_token() const;

private:
    void set(bool& flag, bool value);
    void route(const std::string& method, const std::string& path, FakeHandler handler);
    FakeResponse metadata() const;
    FakeResponse registration(const RecordedRequest& request);
    FakeResponse authorize(const RecordedRequest& request);
    FakeResponse token(const RecordedRequest& request);
    FakeResponse tokens(const std::string& client_id, bool with_refresh);

    FakeHttp http_;
    mutable std::mutex mutex_;
    bool refuse_registration_ = false;
    bool deny_ = false;
    bool garble_state_ = false;
    bool hide_resource_metadata_ = false;
    bool keep_refresh_token_ = false;
    bool refuse_refresh_ = false;
    bool challenge_ = false;
    Fault fault_;
    std::optional<std::string> challenge_scope_;
    std::string client_auth_ = "none";
    std::map<std::string, std::string> overrides_;
    std::optional<int> expires_in_ = 3600;
    std::optional<std::string> fixed_access_;
    std::vector<std::string> scopes_{"tools", "offline_access"};
    std::vector<std::string> resource_scopes_;
    int serial_ = 0;
    std::map<std::string, std::string> clients_;  // client id → redirect URI
    std::map<std::string, std::string> secrets_;  // client id → secret
    // Why the request fails the client authentication in force, or nothing.
    std::optional<std::string> unauthenticated(const RecordedRequest& request,
                                               const std::map<std::string, std::string>& fields) const;
    struct Grant {
        std::string client_id;
        std::string challenge;
        std::string redirect_uri;
        std::string resource;
    };
    std::map<std::string, Grant> codes_;
    std::map<std::string, std::string> refresh_tokens_;  // refresh token → client id
    std::vector<std::string> refusals_;
    std::string last_access_;
    std::string last_refresh_;
};

// The three answers of the sign-in's redirect receiver, byte for byte: the page of a redirect
// with a code (145 bytes of body), that of a declined authorization, and every other request's.
inline constexpr std::string_view CALLBACK_SUCCESS_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 145\r\nConnection: close\r\n\r\n"
    "<html><body style=\"font-family: sans-serif; padding: 40px\"><h3>Connected</h3>"
    "<p>You can close this window and return to Tavlin.</p></body></html>";
inline constexpr std::string_view CALLBACK_DECLINED_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\nAuthorization declined";
inline constexpr std::string_view CALLBACK_NOT_FOUND_REPLY =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The form fields or query parameters of `text`, decoded.
std::map<std::string, std::string> form_fields(const std::string& text);

// What the test browser saw: the answer to "/favicon.ico" on the redirect's host, the
// authorize page's redirect, and the page the redirect was answered with.
// Answers are kept whole, status line and headers included.
struct BrowserVisit {
    std::string favicon;
    int authorize_status = 0;
    std::optional<std::string> location;
    std::string callback;
};

// Plays the browser on an authorization URL as a desktop browser does: first asks the host of
// the URL's redirect_uri for "/favicon.ico", then loads the URL and follows its redirect.
BrowserVisit browse_authorization(const std::string& authorization_url);

// One raw HTTP/1.1 GET of `target` on 127.0.0.1:`port`: the whole answer as received.
std::string raw_get(int port, const std::string& target);

}  // namespace pelko::test
