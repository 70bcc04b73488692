#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

// A fake of Google's OAuth 2.0 and OpenID Connect endpoints on the fake HTTP server, all on one
// origin (the program's GOOGLE_API_URL): the authorization page, which redirects the browser to
// the loopback address with a code and the state, the token endpoint with the code exchange
// (PKCE and redirect URI checked) and the refresh grant, the revocation endpoint and userinfo
// (which takes only the access tokens it handed out). Every request is recorded.
namespace pelko::test {

// The pairs of a query or a form body, in their order, decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& text);

class FakeGoogle {
public:
    FakeGoogle();

    std::string base_url() const { return http_.base_url(); }
    FakeHttp& http() { return http_; }

    // The userinfo answer for the tokens of the next exchanges ({"email":…, "hd":…} or any
    // object; a string is sent as it stands).
    void set_user(const nlohmann::json& user);
    // The `scope` of the exchange answers; none leaves the key out.
    void set_granted_scope(std::optional<std::string> scope);
    // Whether the exchange answers carry a refresh token.
    void set_refresh_token_given(bool given);
    // `expires_in` of every token answer.
    void set_expires_in(std::int64_t seconds);
    // The authorization page redirects with `error` instead of a code.
    void set_authorize_error(std::optional<std::string> error);
    // The authorization page redirects with this state instead of the one it was given
    // (an empty text leaves the pair out).
    void set_redirect_state(std::optional<std::string> state);
    // The next exchanges / refresh grants / revocations are answered with this.
    void fail_exchange(int status, std::string body);
    void fail_refresh(int status, std::string body);
    void fail_revoke(int status, std::string body);

    // The next `times` requests of this method and path (the token endpoint, revocation,
    // userinfo) that `match` takes (all when none) are answered with what `edit` makes; it calls `good` for
    // the answer the fake would have given, which the fake then acts on as well.
    using Edit = std::function<FakeResponse(const std::function<FakeResponse()>& good)>;
    void fault_answer(const std::string& method, const std::string& path, Edit edit, int times,
                      std::function<bool(const RecordedRequest&)> match = {});
    void clear_faults();

    // Acts as the browser on the authorization URL: loads it and follows its redirect to the
    // loopback receiver.
    void browse(const std::string& authorize_url);

    // The decoded form bodies of the token endpoint with this grant type, in order.
    std::vector<std::vector<std::pair<std::string, std::string>>> grants(const std::string& grant_type) const;
    std::vector<RecordedRequest> revocations() const { return http_.requests("POST", "/revoke"); }
    // The refresh token handed out by the last exchange.
    std::string last_refresh_token() const;
    // A refresh token the fake accepts, as if an earlier connect had stored it.
    std::string issue_refresh_token();

private:
    struct Fault {
        std::string method;
        std::string path;
        Edit edit;
        int times = 0;
        std::function<bool(const RecordedRequest&)> match;
    };

    FakeResponse token(const RecordedRequest& request);
    // Installs the route with the faults before it.
    void route(const std::string& method, const std::string& path, FakeHandler handler);

    FakeHttp http_;
    mutable std::mutex mutex_;
    nlohmann::json user_;
    std::optional<std::string> scope_;
    bool refresh_given_ = true;
    std::int64_t expires_in_ = 3600;
    std::optional<std::string> authorize_error_;
    std::optional<std::string> redirect_state_;
    std::optional<FakeResponse> exchange_failure_;
    std::optional<FakeResponse> refresh_failure_;
    std::optional<FakeResponse> revoke_failure_;
    int serial_ = 0;
    // Per code: the PKCE challenge and the redirect URI of its authorization request.
    std::map<std::string, std::pair<std::string, std::string>> codes_;
    std::vector<std::string> refresh_tokens_;
    std::vector<std::string> access_tokens_;
    std::vector<Fault> faults_;
};

}  // namespace pelko::test
