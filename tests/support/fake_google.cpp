/*
 * Plays the OAuth side of a sign-in from memory: the authorization route mints a code and keeps
 * its PKCE challenge and redirect URI, the token route spends that code for tokens, and userinfo
 * accepts only access tokens the token route has recorded. The constructor installs the four
 * routes through route(), which looks for a scripted fault before it runs the real handler.
 * Handlers and setters share their fields under mutex_, so a test can change the script while the
 * server answers. browse() drives the flow from outside with the two requests a browser would
 * make.
 */
#include "support/fake_google.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/fake_identity.hpp"
#include "util/percent.hpp"

namespace pelko::test {
namespace {

FakeResponse oauth_error(int status, const std::string& error) {
    return FakeResponse::json(status, nlohmann::json{{"error", error}}.dump());
}

// The first pair of that name wins, and an absent name gives the same empty text as an empty
// value.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return value;
    return "";
}

}  // namespace

// Keeps order and duplicates, and skips empty pieces: "a=1&&b" gives {"a", "1"} and {"b", ""}.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            // Only the first "=" splits, so "x=a=b" keeps "a=b" as its value. Decoding comes after
            // the split, so an encoded "&" or "=" stays part of its text.
            auto equals = pair.find('=');
            pairs.emplace_back(
                percent::form_decode(pair.substr(0, equals)),
                equals == std::string::npos ? "" : percent::form_decode(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

FakeGoogle::FakeGoogle() {
    user_ = {{"sub", "1001"}, {"email", "ada@example.com"}, {"email_verified", true}, {"hd", "example.com"}};
    scope_ = "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/calendar";

    route("GET", "/o/oauth2/v2/auth", [this](const RecordedRequest& request) {
        auto pairs = form_pairs(request.query);
        const std::string redirect = value_of(pairs, "redirect_uri");
        std::string query;
        {
            std::lock_guard lock(mutex_);
            if (authorize_error_) {
                query = "error=" + percent::form_encode(*authorize_error_);
            } else {
                std::string code = "4/code-" + std::to_string(++serial_);
                // Keyed by the plain code, while the query carries it encoded; token() looks it up
                // after form_pairs() has decoded it again.
                codes_[code] = {value_of(pairs, "code_challenge"), redirect};
                query = "code=" + percent::form_encode(code);
            }
            // The override also applies to error redirects. An empty override, like a request
            // without a state, leaves the pair out.
            std::string state = redirect_state_.value_or(value_of(pairs, "state"));
            if (!state.empty()) query += "&state=" + percent::form_encode(state);
        }
        FakeResponse response;
        response.status = 302;
        response.content_type = "text/html";
        response.body = "redirecting";
        response.headers.emplace_back("Location", redirect + "?" + query);
        return response;
    });
    route("POST", "/token", [this](const RecordedRequest& request) { return token(request); });
    route("POST", "/revoke", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        if (revoke_failure_) return *revoke_failure_;
        return FakeResponse::json(200, "{}");
    });
    route("GET", "/v1/userinfo", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        auto bearer = request.bearer();
        if (!bearer ||
            std::find(access_tokens_.begin(), access_tokens_.end(), *bearer) == access_tokens_.end())
            return oauth_error(401, "invalid_token");
        // A JSON string goes out without quotes, which lets a test send a body that is not JSON at
        // all.
        return FakeResponse::json(200, user_.is_string() ? user_.get<std::string>() : user_.dump());
    });
}

// The first fault in script order that matches and has uses left is taken. `match` runs while
// mutex_ is held, so it must not call a method of this class that locks it.
void FakeGoogle::route(const std::string& method, const std::string& path, FakeHandler handler) {
    http_.on(method, path,
             [this, method, path, handler = std::move(handler)](const RecordedRequest& request) {
                 Edit edit;
                 {
                     std::lock_guard lock(mutex_);
                     for (Fault& fault : faults_)
                         if (fault.times > 0 && fault.method == method && fault.path == path &&
                             (!fault.match || fault.match(request))) {
                             --fault.times;
                             // Copied out so that it can run after the lock is gone: the handlers
                             // lock mutex_ themselves, and a std::mutex cannot be locked twice by
                             // one thread.
                             edit = fault.edit;
                             break;
                         }
                 }
                 // The real handler runs only if the edit calls it. An edit that never does leaves
                 // codes and tokens as they were.
                 if (edit) return edit([&] { return handler(request); });
                 return handler(request);
             });
}

void FakeGoogle::fault_answer(const std::string& method, const std::string& path, Edit edit, int times,
                              std::function<bool(const RecordedRequest&)> match) {
    std::lock_guard lock(mutex_);
    faults_.push_back({method, path, std::move(edit), times, std::move(match)});
}

void FakeGoogle::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

FakeResponse FakeGoogle::token(const RecordedRequest& request) {
    auto pairs = form_pairs(request.body);
    const std::string grant = value_of(pairs, "grant_type");
    std::lock_guard lock(mutex_);
    // The number is taken before the grant is checked, so a refused request uses one up too. On a
    // new fake the code gets 1, the access token of its exchange 2 and the refresh token 3.
    nlohmann::json answer = {{"access_token", "ya29.access-" + std::to_string(++serial_)},
                             {"expires_in", expires_in_},
                             {"token_type", "Bearer"}};
    if (grant == "authorization_code") {
        // Comes before the lookup, so a scripted failure does not spend the code.
        if (exchange_failure_) return *exchange_failure_;
        auto it = codes_.find(value_of(pairs, "code"));
        if (it == codes_.end()) return oauth_error(400, "invalid_grant");
        // This is a copy of the pair, so both names stay valid after the erase below. Erasing
        // before the check means that a wrong verifier or redirect URI spends the code as well.
        auto [challenge, redirect] = it->second;
        codes_.erase(it);
        if (pkce_challenge_of(value_of(pairs, "code_verifier")) != challenge ||
            value_of(pairs, "redirect_uri") != redirect)
            return oauth_error(400, "invalid_grant");
        if (refresh_given_) {
            refresh_tokens_.push_back("1//refresh-" + std::to_string(++serial_));
            answer["refresh_token"] = refresh_tokens_.back();
        }
        if (scope_) answer["scope"] = *scope_;
    } else if (grant == "refresh_token") {
        if (refresh_failure_) return *refresh_failure_;
        const std::string token = value_of(pairs, "refresh_token");
        // A refresh token is not used up here, and the answer brings no new one, so the same token
        // works again.
        if (std::find(refresh_tokens_.begin(), refresh_tokens_.end(), token) == refresh_tokens_.end())
            return oauth_error(400, "invalid_grant");
        if (scope_) answer["scope"] = *scope_;
    } else {
        return oauth_error(400, "unsupported_grant_type");
    }
    // Reached only on success; userinfo refuses the token of any answer that returned earlier.
    access_tokens_.push_back(answer["access_token"].get<std::string>());
    return FakeResponse::json(200, answer.dump());
}

void FakeGoogle::set_user(const nlohmann::json& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
}

void FakeGoogle::set_granted_scope(std::optional<std::string> scope) {
    std::lock_guard lock(mutex_);
    scope_ = std::move(scope);
}

void FakeGoogle::set_refresh_token_given(bool given) {
    std::lock_guard lock(mutex_);
    refresh_given_ = given;
}

void FakeGoogle::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    expires_in_ = seconds;
}

void FakeGoogle::set_authorize_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    authorize_error_ = std::move(error);
}

void FakeGoogle::set_redirect_state(std::optional<std::string> state) {
    std::lock_guard lock(mutex_);
    redirect_state_ = std::move(state);
}

// The stored answer outlives one request: token() returns it for each later code exchange, and
// clear_faults() does not remove it.
void FakeGoogle::fail_exchange(int status, std::string body) {
    std::lock_guard lock(mutex_);
    exchange_failure_ = FakeResponse::json(status, std::move(body));
}

void FakeGoogle::fail_refresh(int status, std::string body) {
    std::lock_guard lock(mutex_);
    refresh_failure_ = FakeResponse::json(status, std::move(body));
}

void FakeGoogle::fail_revoke(int status, std::string body) {
    std::lock_guard lock(mutex_);
    revoke_failure_ = FakeResponse::json(status, std::move(body));
}

void FakeGoogle::browse(const std::string& authorize_url) {
    BrowserAnswer page = browser_get(authorize_url);
    if (page.status != 302 || !page.location)
        throw std::runtime_error("the authorization page did not redirect");
    // The redirect URI has no path; a browser asks for "/" with the query.
    std::string location = *page.location;
    auto question = location.find('?');
    if (question != std::string::npos && location.find('/', 7) > question) location.insert(question, "/");
    browser_get(location);
}

// Reads the server's record, not the token state, so requests that were refused or answered by a
// fault count too.
std::vector<std::vector<std::pair<std::string, std::string>>> FakeGoogle::grants(
    const std::string& grant_type) const {
    std::vector<std::vector<std::pair<std::string, std::string>>> bodies;
    for (const auto& request : http_.requests("POST", "/token")) {
        auto pairs = form_pairs(request.body);
        if (value_of(pairs, "grant_type") == grant_type) bodies.push_back(std::move(pairs));
    }
    return bodies;
}

// Includes tokens made by issue_refresh_token(), and is empty while there are none.
std::string FakeGoogle::last_refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.empty() ? "" : refresh_tokens_.back();
}

// Draws on the same serial as token(), so the two never hand out the same text.
std::string FakeGoogle::issue_refresh_token() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.push_back("1//refresh-" + std::to_string(++serial_));
    return refresh_tokens_.back();
}

}  // namespace pelko::test
