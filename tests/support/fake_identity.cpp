#include "support/fake_identity.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "core/app.hpp"
#include "core/notify.hpp"
#include "identity/auth.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/percent.hpp"
#include "util/unique_fd.hpp"

namespace pelko::test {
namespace {

constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes six bits at a time and adds no padding. The byte 0x61 gives 011000 (Y), and the two bits
// left over are filled up with zeros to 010000 (Q), so "a" becomes "YQ". Bits already used stay in
// `group`, and the mask with 63 hides them.
std::string base64url(std::string_view bytes) {
    std::string text;
    std::uint32_t group = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        group = (group << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += BASE64URL[(group >> bits) & 63];
        }
    }
    if (bits > 0) text += BASE64URL[(group << (6 - bits)) & 63];
    return text;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its value. "a=1&b" gives a as "1"
// and b as empty; of a repeated name the last value stays.
std::map<std::string, std::string> query_pairs(const std::string& query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            pairs[percent::form_decode(pair.substr(0, equals))] =
                equals == std::string::npos ? "" : percent::form_decode(pair.substr(equals + 1));
        }
        // When no "&" was left, end is the size and this steps past it, which ends the loop; an
        // empty query takes one round and yields no pairs.
        start = end + 1;
    }
    return pairs;
}

FakeResponse invalid_grant(const std::string& why) {
    return FakeResponse::json(400,
                              nlohmann::json{{"error", "invalid_grant"}, {"error_description", why}}.dump());
}

}  // namespace

// Has the three dotted parts of a JWT, but the last is fixed text and no signature, so it serves
// only code that reads the claims without verifying them.
std::string make_access_token(const nlohmann::json& claims) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
           base64url("not-a-real-signature");
}

// The S256 method of PKCE: the 32 raw digest bytes are encoded, not their hex form, which gives 43
// characters.
std::string pkce_challenge_of(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---------------------------------------------------------------------------------
// Events

EventLog::EventLog() {
    // Static, because notify keeps being used for the rest of the run and must not be left with a
    // dead handle.
    static App app;
    notify::set_app(&app);
    // If notify used another App, the listener below would hear nothing and counts would stay at
    // zero, so this fails loudly instead.
    if (notify::app() != &app) throw std::logic_error("the application handle was set elsewhere");
    app.listen([this](const std::string& event, const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    });
}

// One log for the whole process, since its listener holds `this`. It hears events only from the
// first call on, and they pile up across tests until clear().
EventLog& EventLog::instance() {
    static EventLog log;
    return log;
}

std::size_t EventLog::count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, payload] : events_) n += name == event;
    return n;
}

std::vector<std::pair<std::string, nlohmann::json>> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// ---------------------------------------------------------------------------------
// Browser

BrowserAnswer browser_get(const std::string& url) {
    const std::string prefix = "http://";
    if (url.rfind(prefix, 0) != 0) throw std::invalid_argument("not an http URL: " + url);
    auto slash = url.find('/', prefix.size());
    std::string authority = url.substr(prefix.size(), slash - prefix.size());
    std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));

    httplib::Client client(host, port);
    // A browser sends the URL as it stands.
    client.set_url_encode(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    auto result = client.Get(target.c_str());
    // Only a failed transfer throws; an error status such as 404 is an ordinary answer.
    if (!result) throw std::runtime_error("the browser could not load " + url);
    BrowserAnswer answer;
    answer.status = result->status;
    answer.body = result->body;
    // httplib does not follow redirects unless told to, so the caller sees each one and decides on
    // the next step.
    if (result->has_header("Location")) answer.location = result->get_header_value("Location");
    return answer;
}

// ---------------------------------------------------------------------------------
// The provider

void FakeIdentity::set_fault(Fault fault) {
    // An empty function takes the fault away again.
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

FakeIdentity::FakeIdentity() {
    user_ = {{"id", "user_01ADA"},
             {"email", "ada@example.com"},
             {"first_name", "Ada"},
             {"last_name", "Lovelace"},
             {"email_verified", true}};

    // There is no login page: the request is answered at once with a redirect carrying the code.
    http_.on("GET", "/user_management/authorize", [this](const RecordedRequest& request) {
        auto pairs = query_pairs(request.query);
        std::string code;
        {
            std::lock_guard lock(mutex_);
            // A code chosen by the test serves for one authorization; after that the numbered ones
            // resume.
            code = next_code_ ? *next_code_ : "code-" + std::to_string(++serial_);
            next_code_.reset();
            // Keeps what the exchange must prove later: the verifier has to hash to this challenge
            // and the client has to be the same.
            codes_[code] = {pairs["code_challenge"], pairs["client_id"]};
        }
        FakeResponse response;
        response.status = 302;
        response.content_type = "text/html";
        response.body = "redirecting";
        // The pairs were decoded, so code and state are encoded again. "?code=" is simply
        // appended, so the redirect URI must not have a query of its own.
        response.headers.emplace_back("Location", pairs["redirect_uri"] +
                                                      "?code=" + percent::form_encode(code) +
                                                      "&state=" + percent::form_encode(pairs["state"]));
        return response;
    });
    http_.on("POST", "/user_management/authenticate", [this](const RecordedRequest& request) {
        Fault fault;
        {
            std::lock_guard lock(mutex_);
            // Copied so that it can be called with the lock released, because authenticate() takes
            // the lock itself.
            fault = fault_;
        }
        // A fault that gives nothing leaves the request to the normal path. If it asks for the
        // real answer, that has its full effect: the code is spent and a refresh token is issued.
        if (fault)
            if (std::optional<FakeResponse> instead = fault(request, [&] { return authenticate(request); }))
                return std::move(*instead);
        return authenticate(request);
    });
    http_.on("GET", "/user_management/sessions/logout", [](const RecordedRequest&) {
        FakeResponse response;
        response.content_type = "text/html";
        response.body = "signed out";
        return response;
    });
}

void FakeIdentity::set_user(const nlohmann::json& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
}

// Applies to code exchanges only; a refresh takes its organization from the request or from the
// token.
void FakeIdentity::set_exchange_org(std::optional<std::string> org_id) {
    std::lock_guard lock(mutex_);
    exchange_org_ = std::move(org_id);
}

// Counts for tokens made from now on; a negative lifetime makes them expired from the start.
void FakeIdentity::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}

// Delays sessions and scripted failures, but not the refusals of a bad request, code or token.
void FakeIdentity::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

// Hits refreshes that name no organization; those that do are failed by fail_org_grant. A negative
// `times` fails them without end.
void FakeIdentity::fail_refresh(int status, std::string body, int times) {
    std::lock_guard lock(mutex_);
    refresh_failure_ = Failure{status, std::move(body), times};
}

void FakeIdentity::fail_org_grant(int status, std::string body, int times) {
    std::lock_guard lock(mutex_);
    org_failure_ = Failure{status, std::move(body), times};
}

void FakeIdentity::set_next_code(std::string code) {
    std::lock_guard lock(mutex_);
    next_code_ = std::move(code);
}

std::string FakeIdentity::token_for(std::optional<std::string> org_id) {
    std::lock_guard lock(mutex_);
    // Codes, session ids and refresh tokens draw on one counter: a first sign-in gives code-1,
    // session_2 and refresh-3. Every token gets a new session id, also on a refresh.
    nlohmann::json claims = {{"sub", user_.value("id", "")},
                             {"sid", "session_" + std::to_string(++serial_)},
                             {"exp", auth::unix_now() + lifetime_.count()}};
    if (org_id) claims["org_id"] = *org_id;
    return make_access_token(claims);
}

FakeResponse FakeIdentity::session_answer(const std::optional<std::string>& org_id) {
    // Must come before the lock, which token_for() takes itself.
    std::string access_token = token_for(org_id);
    std::lock_guard lock(mutex_);
    std::string refresh_token = "refresh-" + std::to_string(++serial_);
    // Ties the token to its organization, so a later refresh that names none stays in the same
    // one.
    refresh_tokens_[refresh_token] = org_id;
    nlohmann::json body = {{"access_token", access_token},
                           {"refresh_token", refresh_token},
                           {"user", user_},
                           {"authentication_method", "Password"}};
    if (org_id) body["organization_id"] = *org_id;
    FakeResponse response = FakeResponse::json(200, body.dump());
    response.delay = delay_;
    return response;
}

FakeResponse FakeIdentity::authenticate(const RecordedRequest& request) {
    // Parsing without exceptions turns broken JSON into a value that is no object, so it gets a
    // 400 as well.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return FakeResponse::json(400, R"({"error":"invalid_request"})");
    const std::string grant_type = body.value("grant_type", "");

    // With `times` at 2 the next two matching grants fail and the third goes through; zero means
    // used up, and a negative count is never lowered.
    auto take_failure = [](std::optional<Failure>& failure) -> std::optional<FakeResponse> {
        if (!failure || failure->times == 0) return std::nullopt;
        if (failure->times > 0) --failure->times;
        return FakeResponse::json(failure->status, failure->body);
    };

    std::optional<std::string> org;
    {
        std::lock_guard lock(mutex_);
        if (grant_type == "authorization_code") {
            auto it = codes_.find(body.value("code", ""));
            if (it == codes_.end()) return invalid_grant("unknown code");
            // Copied out, because the erase on the next step destroys the entry.
            auto [challenge, client_id] = it->second;
            // Spent before the checks, so an attempt with the wrong client or verifier uses up the
            // code too.
            codes_.erase(it);
            if (client_id != body.value("client_id", "")) return invalid_grant("client mismatch");
            if (pkce_challenge_of(body.value("code_verifier", "")) != challenge)
                return invalid_grant("PKCE mismatch");
            org = exchange_org_;
        } else if (grant_type == "refresh_token") {
            // The mere presence of the field makes it an organization grant.
            const bool scoped = body.contains("organization_id");
            // Looked at before the token, so a scripted failure also meets a token the fake does
            // not know.
            if (auto failure = take_failure(scoped ? org_failure_ : refresh_failure_)) {
                failure->delay = delay_;
                return *failure;
            }
            auto it = refresh_tokens_.find(body.value("refresh_token", ""));
            if (it == refresh_tokens_.end()) return invalid_grant("unknown refresh token");
            // A refresh token for one organization, sent with the id of another, gives a session
            // for the other; membership is not checked. The old token is not erased and can be
            // used again.
            org = scoped ? std::optional<std::string>(body.value("organization_id", "")) : it->second;
        } else {
            return FakeResponse::json(400, R"({"error":"unsupported_grant_type"})");
        }
    }
    // Outside the block above, because session_answer() takes the lock again.
    return session_answer(org);
}

auth::Session FakeIdentity::issue_session(std::optional<std::string> org_id) {
    // Bypasses HTTP, so grants() does not show it and the delay has no effect, but the refresh
    // token in it is known to the fake and can be used.
    return auth::parse_authenticate_response(session_answer(org_id).body).into_session();
}

BrowserAnswer FakeIdentity::browse(const std::string& authorize_url) {
    BrowserAnswer page = browser_get(authorize_url);
    if (page.status != 302 || !page.location) throw std::runtime_error("the authorize page did not redirect");
    // Loads the callback, so something must already be listening at the redirect URI; a further
    // redirect from there is not followed.
    return browser_get(*page.location);
}

// Reads the server's record, so refused and faulted requests count too. Without `with_org` both
// kinds are given; true keeps those naming an organization, false the others.
std::vector<nlohmann::json> FakeIdentity::grants(const std::string& grant_type,
                                                 std::optional<bool> with_org) const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : http_.requests("POST", "/user_management/authenticate")) {
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || body.value("grant_type", "") != grant_type) continue;
        if (with_org && body.contains("organization_id") != *with_org) continue;
        bodies.push_back(body);
    }
    return bodies;
}

std::vector<RecordedRequest> FakeIdentity::logouts() const {
    return http_.requests("GET", "/user_management/sessions/logout");
}

// ---------------------------------------------------------------------------------
// Opener

TestOpener::TestOpener(std::function<void(const std::string& url)> browser)
    : shared_(std::make_shared<Shared>()), browser_(std::move(browser)) {
    // The deleter does nothing: the test owns this object, and the shared pointer only lends it to
    // the program.
    opener::set_current(std::shared_ptr<opener::Opener>(this, [](opener::Opener*) {}));
}

TestOpener::~TestOpener() {
    // Withdrawn before the join, so the program does not start another browser through it while
    // the running ones are awaited.
    opener::set_current(nullptr);
    join();
}

void TestOpener::reveal(const std::filesystem::path&) { throw Error("not in tests"); }
void TestOpener::open_path(const std::filesystem::path&) { throw Error("not in tests"); }

void TestOpener::open_url(const std::string& url) {
    std::lock_guard lock(shared_->mutex);
    // Noted before the refusal, so opened() also lists URLs that were refused.
    shared_->opened.push_back(url);
    if (shared_->refusal) throw Error(*shared_->refusal);
    if (!browser_) return;
    // Runs on its own thread, so the program gets control back at once and can serve the callback
    // that the browser is about to load.
    shared_->browsers.emplace_back([browser = browser_, url] {
        try {
            browser(url);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the browser failed: " << e.what();
        }
    });
}

std::vector<std::string> TestOpener::opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
}

void TestOpener::refuse(std::string message) {
    std::lock_guard lock(shared_->mutex);
    shared_->refusal = std::move(message);
}

void TestOpener::join() {
    std::vector<std::thread> browsers;
    {
        std::lock_guard lock(shared_->mutex);
        // Taken out under the lock and joined without it, since a browser that calls open_url()
        // needs the lock to finish.
        browsers.swap(shared_->browsers);
    }
    for (auto& browser : browsers) browser.join();
}

// ---------------------------------------------------------------------------------
// The setting of a test

std::uint16_t free_port() {
    // A port handed back by bind(0) comes from the ephemeral range, which every outgoing
    // connection of the tests running beside this one draws from too: by the time the program
    // binds it, one of them may hold it. Ports below that range are given only to a bind that
    // names them, so one found free here stays free unless another test picks the same number.
    constexpr int LOW = 20000;
    // Exclusive, so 31999 is the highest pick; the usual Linux ephemeral range begins at 32768.
    constexpr int HIGH = 32000;
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(LOW, HIGH - 1);
    // A taken port and a socket that could not be made both cost one attempt.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
    }
    throw std::runtime_error("no free port");
}

IdentityWorld::IdentityWorld() : dir(temp_dir("identity")) {
    // Chosen before the environment is set, because WORKOS_REDIRECT_URI has to carry the same
    // port.
    redirect_uri = "http://127.0.0.1:" + std::to_string(free_port()) + "/callback";
    auto set = [this](const char* name, const std::string& value) {
        // Kept in a member so that the settings last as long as this object and not just for the
        // constructor.
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    };
    std::filesystem::create_directories(dir / "sessions");
    set("HOME", dir.string());
    set("XDG_DATA_HOME", (dir / "data").string());
    set("PELKO_UNSAFE_ENV", "1");
    set("PELKO_SESSION_STORE", "file:" + (dir / "sessions" / "session.json").string());
    set("WORKOS_API_URL", identity.base_url());
    set("WORKOS_CLIENT_ID", "client_TEST");
    set("WORKOS_REDIRECT_URI", redirect_uri);
    set("CLOUD_URL", cloud.base_url());
    // Every test starts signed in nowhere, with the session-expired state off.
    auth::SESSION_EXPIRED.store(false);
    // The call also creates the log if no test has yet, and with it the application handle that
    // notify needs.
    EventLog::instance().clear();
}

IdentityWorld::~IdentityWorld() {
    // Both settings are global to the process, so they are put back for the next test.
    auth::SESSION_EXPIRED.store(false);
    auth::set_grant_timeout(std::chrono::milliseconds(0));
}

std::filesystem::path IdentityWorld::session_file(const std::optional<std::string>& org_id) const {
    // Starts from the same file that PELKO_SESSION_STORE names; the two must change together.
    return auth::FileStore::for_org(dir / "sessions" / "session.json", org_id);
}

auth::Session IdentityWorld::store_session(const std::optional<std::string>& org_id) {
    // Issued by the fake, so a refresh of the stored session finds its token there.
    auth::Session session = identity.issue_session(org_id);
    auth::session_store_for(org_id)->save(session);
    return session;
}

}  // namespace pelko::test
