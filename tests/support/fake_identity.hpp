#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/opener.hpp"
#include "identity/auth.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"

// A fake of the identity provider on the fake HTTP server: the authorize page (which
// redirects the browser back with a code), the token endpoint with the code exchange
// (PKCE checked), the plain and the organisation-scoped refresh-token grants, and the
// logout page; it records every request it received. Also the few helpers the tests of
// sign-in and sessions share.
namespace pelko::test {

// An unsigned JWT whose payload is `claims`, the form the provider's access tokens have.
std::string make_access_token(const nlohmann::json& claims);

// base64url(SHA-256(verifier)), the S256 challenge of a PKCE verifier.
std::string pkce_challenge_of(const std::string& verifier);

// Records every event emitted through the process-wide application handle, which it
// sets on first use (the handle can be set once per process).
class EventLog {
public:
    static EventLog& instance();
    std::size_t count(const std::string& event) const;
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    void clear();

private:
    EventLog();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// One GET of `url` as a browser makes it (no redirect followed): status, the Location
// header and the body.
struct BrowserAnswer {
    int status = 0;
    std::optional<std::string> location;
    std::string body;
};
BrowserAnswer browser_get(const std::string& url);

class FakeIdentity {
public:
    FakeIdentity();

    std::string base_url() const { return http_.base_url(); }
    FakeHttp& http() { return http_; }

    // The user of every session handed out.
    void set_user(const nlohmann::json& user);
    // The "org_id" claim of the session the code exchange gives; none: unscoped.
    void set_exchange_org(std::optional<std::string> org_id);
    // Lifetime of the access tokens handed out (their "exp" from auth::unix_now()).
    void set_token_lifetime(std::chrono::seconds lifetime);
    // Every token-endpoint answer waits this long first.
    void set_delay(std::chrono::milliseconds delay);
    // The next `times` plain refresh grants (all of them with -1) are answered with this.
    void fail_refresh(int status, std::string body, int times = -1);
    // The next `times` organisation grants are answered with this.
    void fail_org_grant(int status, std::string body, int times = -1);
    // While set, every token-endpoint request is first given to `fault`: the answer it gives is
    // sent in place of the good one, none sends the good one. `good` makes the good answer (with
    // its effects, a token handed out) for a fault that is made from it.
    using Fault = std::function<std::optional<FakeResponse>(const RecordedRequest&,
                                                            const std::function<FakeResponse()>& good)>;
    void set_fault(Fault fault);
    // The code of the next authorize request (default: a fresh one each time).
    void set_next_code(std::string code);

    // Acts as the browser on the authorize URL: opens it, follows its redirect to the
    // loopback receiver and gives that page's answer.
    BrowserAnswer browse(const std::string& authorize_url);

    // The JSON bodies received at the token endpoint with this grant type; `with_org`
    // picks the organisation grants (true) or the plain ones (false) of "refresh_token".
    std::vector<nlohmann::json> grants(const std::string& grant_type,
                                       std::optional<bool> with_org = {}) const;
    std::size_t refresh_grants() const { return grants("refresh_token", false).size(); }
    std::size_t org_grants() const { return grants("refresh_token", true).size(); }
    std::size_t code_exchanges() const { return grants("authorization_code").size(); }
    std::vector<RecordedRequest> logouts() const;

    // The access token the provider would hand out now for this organisation.
    std::string token_for(std::optional<std::string> org_id);
    // A session the provider hands out (its refresh token is one it accepts).
    auth::Session issue_session(std::optional<std::string> org_id);

private:
    FakeResponse authenticate(const RecordedRequest& request);
    FakeResponse session_answer(const std::optional<std::string>& org_id);

    FakeHttp http_;
    mutable std::mutex mutex_;
    nlohmann::json user_;
    std::optional<std::string> exchange_org_;
    std::chrono::seconds lifetime_{3600};
    std::chrono::milliseconds delay_{0};
    struct Failure {
        int status = 0;
        std::string body;
        int times = 0;
    };
    std::optional<Failure> refresh_failure_;
    std::optional<Failure> org_failure_;
    std::optional<std::string> next_code_;
    Fault fault_;
    int serial_ = 0;
    // Per authorization code: the PKCE challenge and the client id of its authorize request.
    std::map<std::string, std::pair<std::string, std::string>> codes_;
    // Per refresh token handed out: the organisation of its session.
    std::map<std::string, std::optional<std::string>> refresh_tokens_;
};

// The desktop's opener in a test: records every URL and hands it to `browser` on a
// thread of its own, as a browser would load it while the program goes on waiting.
// Installed for its lifetime.
class TestOpener : public opener::Opener {
public:
    explicit TestOpener(std::function<void(const std::string& url)> browser = {});
    ~TestOpener() override;

    void reveal(const std::filesystem::path& path) override;
    void open_url(const std::string& url) override;
    void open_path(const std::filesystem::path& path) override;

    std::vector<std::string> opened() const;
    // Every URL is refused with this text instead.
    void refuse(std::string message);
    // Waits for the browser threads started so far.
    void join();

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> opened;
        std::optional<std::string> refusal;
        std::vector<std::thread> browsers;
    };
    std::shared_ptr<Shared> shared_;
    std::function<void(const std::string&)> browser_;
};

// The setting of a test of sign-in and sessions: private folders for HOME and the app
// data, the file session store beside them, the fake identity provider and a fake cloud
// service, the configuration gate open and every setting pointed at them, and a free
// loopback port behind the redirect URI.
class IdentityWorld {
public:
    IdentityWorld();
    ~IdentityWorld();

    std::filesystem::path dir;
    FakeIdentity identity;
    FakeHttp cloud;
    std::string redirect_uri;

    // The session file of an organisation (none: the unscoped one).
    std::filesystem::path session_file(const std::optional<std::string>& org_id) const;
    // Issues a session at the fake and saves it in the organisation's store.
    auth::Session store_session(const std::optional<std::string>& org_id);

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A port on 127.0.0.1 that was free a moment ago, below the ephemeral range.
std::uint16_t free_port();

}  // namespace pelko::test
