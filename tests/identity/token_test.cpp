/*
 * Checks which claims are read from an access token's payload, how the PKCE pair and state are
 * made, and how environment settings reach the sign-in URLs. Tokens come from make_access_token,
 * or from token_with_payload where the payload has to be malformed in an exact way. The URL and
 * settings tests set variables through ScopedEnv before calling auth, because the overrides take
 * effect only with PELKO_UNSAFE_ENV at "1".
 */
#include <gtest/gtest.h>

#include <set>

#include "identity/auth.hpp"
#include "support/env.hpp"
#include "support/fake_identity.hpp"

namespace pelko {
namespace {

using test::make_access_token;
using test::ScopedEnv;

// A token whose payload segment is exactly `payload`.
std::string token_with_payload(const std::string& payload) {
    return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

// An empty string passes, so callers check the length as well. Padding fails, since '=' is outside
// the alphabet.
bool base64url_text(const std::string& text) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

TEST(TokenClaims, ExpiryHasAThirtySecondMargin) {
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::int64_t exp_from_now;
        bool expired;
    };
    // A token counts as expired once 30 seconds or less remain: exp = now + 30 is already expired,
    // now + 31 is not.
    const Case cases[] = {{31, false}, {30, true}, {0, true}, {-5, true}, {3600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exp_from_now);
        EXPECT_EQ(auth::access_token_expired(make_access_token({{"exp", now + c.exp_from_now}}), now),
                  c.expired);
    }
}

TEST(TokenClaims, UnreadableTokensCountAsExpiredAndCarryNoClaims) {
    const std::int64_t now = 1'700'000'000;
    const std::string cases[] = {
        "no-dot-at-all",
        token_with_payload("bm90IGpzb24"),         // "not json"
        make_access_token({{"org_id", "org_A"}}),  // no exp
        make_access_token({{"exp", 1.7e9 + 3600}}),
        make_access_token({{"exp", "1800000000"}}),
        token_with_payload("eyJleHAiOjE4MDAwMDAwMDB9="),    // padded
        token_with_payload("eyJleHAiOjE4MDAwMDAwMDB9IHg"),  // trailing text after the JSON value
    };
    // The float and string exp values both lie after now (1800000000 > 1700000000), so they would
    // pass as live if the claim were converted instead of having to be an integer.
    for (const auto& token : cases) {
        SCOPED_TRACE(token);
        EXPECT_TRUE(auth::access_token_expired(token, now));
    }
    // These two payloads differ only in the trailing '=', which alone makes the first unreadable.
    EXPECT_EQ(auth::token_org_id(token_with_payload("eyJvcmdfaWQiOiJvcmdfQSJ9=")), std::nullopt);
    EXPECT_EQ(auth::token_org_id(token_with_payload("eyJvcmdfaWQiOiJvcmdfQSJ9")), "org_A");
}

TEST(TokenClaims, StringClaimsAreReadOnlyAsStrings) {
    std::string token = make_access_token({{"org_id", "org_A"}, {"sid", "session_9"}, {"role", "admin"}});
    EXPECT_EQ(auth::token_org_id(token), "org_A");
    EXPECT_EQ(auth::token_session_id(token), "session_9");
    EXPECT_EQ(auth::token_role(token), "admin");
    EXPECT_EQ(auth::token_org_id(make_access_token({{"org_id", 42}})), std::nullopt);
    EXPECT_EQ(auth::token_session_id(make_access_token({{"org_id", "org_A"}})), std::nullopt);
    // Only the payload segment matters: a token with a single dot still has one.
    std::string two_parts = token.substr(0, token.rfind('.'));
    EXPECT_EQ(auth::token_org_id(two_parts), "org_A");
}

TEST(AuthorizationRequest, PkceAndStateAreFreshBase64Url) {
    auth::Pkce first = auth::Pkce::generate();
    auth::Pkce second = auth::Pkce::generate();
    EXPECT_EQ(first.verifier.size(), 43u);
    // A SHA-256 digest is 256 bits, which takes 43 base64url characters at 6 bits each without
    // padding.
    EXPECT_EQ(first.challenge.size(), 43u);
    EXPECT_TRUE(base64url_text(first.verifier));
    EXPECT_TRUE(base64url_text(first.challenge));
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_NE(first.challenge, first.verifier);
    EXPECT_EQ(test::pkce_challenge_of(first.verifier), first.challenge);

    std::set<std::string> states;
    for (int i = 0; i < 5; ++i) {
        std::string state = auth::random_state();
        EXPECT_EQ(state.size(), 22u);
        EXPECT_TRUE(base64url_text(state));
        states.insert(state);
    }
    // The set drops repeats, so five entries mean five different states.
    EXPECT_EQ(states.size(), 5u);
}

TEST(AuthorizationRequest, UrlCarriesTheEightPairsInOrder) {
    ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    ScopedEnv api("WORKOS_API_URL", "http://127.0.0.1:9");
    // Comparing the whole string fixes the parameter order as well as the encoding of the redirect
    // URI.
    EXPECT_EQ(auth::authorize_url("client_X", "http://127.0.0.1:4280/callback", "CHAL", "ST"),
              "http://127.0.0.1:9/user_management/authorize?client_id=client_X"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4280%2Fcallback&response_type=code&provider=authkit"
              "&max_age=0&code_challenge=CHAL&code_challenge_method=S256&state=ST");
    // The space becomes '+' and '&' becomes %26, so the session id stays a single parameter value.
    EXPECT_EQ(auth::logout_url("session a&b"),
              "http://127.0.0.1:9/user_management/sessions/logout?session_id=session+a%26b");
}

TEST(IdentityProviderSettings, OverridesNeedTheOpenGate) {
    ScopedEnv api("WORKOS_API_URL", "http://127.0.0.1:9");
    ScopedEnv redirect("WORKOS_REDIRECT_URI", "http://127.0.0.1:5123/callback");
    ScopedEnv client("WORKOS_CLIENT_ID", "client_TEST");
    {
        // The three overrides stay set throughout and only the gate changes, so the defaults seen
        // here are due to the gate and not to missing variables.
        ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        EXPECT_EQ(auth::workos_api_base(), "https://api.workos.com");
        EXPECT_EQ(auth::redirect_uri(), "http://127.0.0.1:4280/callback");
        EXPECT_EQ(auth::loopback_port(), 4280);
        EXPECT_NE(auth::workos_client_id(), "client_TEST");
    }
    ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    EXPECT_EQ(auth::workos_api_base(), "http://127.0.0.1:9");
    EXPECT_EQ(auth::redirect_uri(), "http://127.0.0.1:5123/callback");
    EXPECT_EQ(auth::loopback_port(), 5123);
    EXPECT_EQ(auth::workos_client_id(), "client_TEST");

    struct Case {
        const char* uri;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5124", 5124},          {"http://127.0.0.1:5125?x=1", 5125},
        {"http://localhost:5126/callback", 4280}, {"http://127.0.0.1:99999/callback", 4280},
        {"http://127.0.0.1:12ab/callback", 4280}, {"https://example.com/callback", 4280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ScopedEnv uri("WORKOS_REDIRECT_URI", c.uri);
        EXPECT_EQ(auth::loopback_port(), c.port);
    }
}

}  // namespace
}  // namespace pelko
