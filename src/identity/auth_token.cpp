// Settings of the identity provider, the readers of the access token's claims, and the
// pieces of the authorization request (PKCE, state, URLs).

#include <openssl/rand.h>

#include <array>
#include <chrono>

#include "core/config.hpp"
#include "identity/auth.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"
#include "util/sha256.hpp"

namespace pelko::auth {
namespace {

// The identity provider's API base of the deployment.
constexpr const char* BUILTIN_WORKOS_API_URL = "https://api.workos.com";
// redirect_uri returns this when WORKOS_REDIRECT_URI is not set.
constexpr const char* DEFAULT_REDIRECT_URI = "http://127.0.0.1:4280/callback";

// A character's position is its six-bit value; decode_base64url computes the same positions from
// character ranges, so the two must change together.
constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters, and a remainder of one or two bytes becomes two or three
// with no padding. 32 bytes give ten full groups and two bytes over: 40 + 3 = 43 characters, the
// (32 * 4 + 2) / 3 reserved.
std::string base64url(const unsigned char* data, std::size_t size) {
    std::string text;
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text += BASE64URL[(group >> 18) & 63];
        text += BASE64URL[(group >> 12) & 63];
        text += BASE64URL[(group >> 6) & 63];
        text += BASE64URL[group & 63];
    }
    // One byte fills the first character and two bits of the second; the rest stay zero. 0xFF
    // gives the values 63 and 48, "_w".
    if (size - i == 1) {
        std::uint32_t group = data[i] << 16;
        text += BASE64URL[(group >> 18) & 63];
        text += BASE64URL[(group >> 12) & 63];
    } else if (size - i == 2) {
        std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8);
        text += BASE64URL[(group >> 18) & 63];
        text += BASE64URL[(group >> 12) & 63];
        text += BASE64URL[(group >> 6) & 63];
    }
    return text;
}

// Unpadded base64url; "=" and every character outside the alphabet refuse the text.
std::optional<std::string> decode_base64url(std::string_view text) {
    // Four characters carry three bytes, so a single character left over holds six bits, too few
    // for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '-') {
            value = 62;
        } else if (c == '_') {
            value = 63;
        } else {
            return std::nullopt;
        }
        // The group is never cleared: bits already emitted move up and drop off the unsigned
        // value, and the 0xFF mask below keeps them out of the next byte. For "_w", 63 then 48
        // make 4080 with 12 bits; shifted right by 4 that is 255.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return bytes;
}

// The count must not exceed the 64 bytes of the buffer; the callers here ask for 32 and 16.
std::string random_base64url(std::size_t count) {
    std::array<unsigned char, 64> bytes{};
    // RAND_bytes returns 1 only on success. On failure this throws, so the zeroed buffer is never
    // encoded as if it were random.
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw Error("the secure random generator failed");
    return base64url(bytes.data(), count);
}

// The claims object of a token, or nothing when the token cannot be read.
std::optional<json::Json> claims(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = token.substr(first + 1);
    // The text between the first two dots: "a.b.c" gives "b". Without a second dot, find returns
    // npos and substr takes everything that remains.
    std::string_view payload = rest.substr(0, rest.find('.'));
    auto bytes = decode_base64url(payload);
    if (!bytes) return std::nullopt;
    try {
        json::Json value = json::parse_strict(*bytes);
        // The callers look claims up by name, so an array or a bare value counts as unreadable.
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An unreadable token, a missing claim and a claim that is not a string all give the same empty
// result.
std::optional<std::string> string_claim(std::string_view token, const char* name) {
    auto object = claims(token);
    if (!object) return std::nullopt;
    auto it = object->find(name);
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Settings

std::string workos_client_id() { return config::workos_client_id(); }

// loopback_port reads the same setting, so an override of the address can move the port with it.
std::string redirect_uri() {
    return config::config_env("WORKOS_REDIRECT_URI").value_or(DEFAULT_REDIRECT_URI);
}

// authorize_url and logout_url append paths that begin with a slash, so an override is given
// without a trailing one.
std::string workos_api_base() {
    return config::config_env("WORKOS_API_URL").value_or(BUILTIN_WORKOS_API_URL);
}

std::uint16_t loopback_port() {
    // The port is fixed; only a redirect URI overridden through the configuration gate
    // (tests running side by side) may name another port on 127.0.0.1.
    auto overridden = config::config_env("WORKOS_REDIRECT_URI");
    if (!overridden) return LOOPBACK_PORT;
    constexpr std::string_view PREFIX = "http://127.0.0.1:";
    if (overridden->rfind(PREFIX, 0) != 0) return LOOPBACK_PORT;
    std::string_view rest = std::string_view(*overridden).substr(PREFIX.size());
    std::uint32_t port = 0;
    std::size_t digits = 0;
    // Five digits at most keep the sum within 99999, far from overflow; a sixth digit then fails
    // the test of what follows. "4281/callback" stops at the slash with 4281.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 5) {
        port = port * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
        ++digits;
    }
    bool ends = digits == rest.size() || rest[digits] == '/' || rest[digits] == '?';
    if (digits == 0 || !ends || port == 0 || port > 65535) return LOOPBACK_PORT;
    return static_cast<std::uint16_t>(port);
}

// ---------------------------------------------------------------------------------
// Claims

std::int64_t unix_now() { return clock::current()->unix_seconds(); }

bool access_token_expired(std::string_view access_token) {
    return access_token_expired(access_token, unix_now());
}

// Whatever cannot be read as a time counts as expired: a broken token, no "exp", a fraction, a
// string or a number beyond int64.
bool access_token_expired(std::string_view access_token, std::int64_t now) {
    auto object = claims(access_token);
    if (!object) return true;
    auto it = object->find("exp");
    if (it == object->end()) return true;
    std::int64_t exp;
    // Tested first because is_number_integer also holds for unsigned values, and those above
    // INT64_MAX would not survive the conversion.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return true;
        exp = static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
        exp = it->get<std::int64_t>();
    } else {
        return true;
    }
    // exp - 30 without overflow for the smallest values.
    if (exp < INT64_MIN + 30) return true;
    // A token counts as expired 30 seconds early: with exp 1000, from 970 on.
    return now >= exp - 30;
}

// The claim as it stands in the token; ensure_local_identity_in passes it through checked_org_id
// before using it.
std::optional<std::string> token_org_id(std::string_view access_token) {
    return string_claim(access_token, "org_id");
}

std::optional<std::string> token_session_id(std::string_view access_token) {
    return string_claim(access_token, "sid");
}

std::optional<std::string> token_role(std::string_view access_token) {
    return string_claim(access_token, "role");
}

// ---------------------------------------------------------------------------------
// Authorization request

Pkce Pkce::generate() {
    Pkce pkce;
    pkce.verifier = random_base64url(32);
    // The hash runs over the verifier's 43 characters, not the 32 random bytes behind them,
    // because PKCE has the server hash the text it is sent.
    sha256::Digest digest = sha256::digest(pkce.verifier);
    pkce.challenge = base64url(digest.data(), digest.size());
    return pkce;
}

// 16 random bytes, 22 characters.
std::string random_state() { return random_base64url(16); }

// The redirect_uri parameter hides the function of that name, so the address sent is the caller's.
// Only the challenge goes into the URL; the caller keeps the verifier for the code exchange.
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri,
                          const std::string& code_challenge, const std::string& state) {
    const std::pair<const char*, std::string> pairs[] = {
        {"client_id", client_id},
        {"redirect_uri", redirect_uri},
        {"response_type", "code"},
        {"provider", "authkit"},
        {"max_age", "0"},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
        {"state", state},
    };
    std::string url = workos_api_base() + "/user_management/authorize";
    // The first pair opens the query, unless the configured base already brought a "?"; the later
    // ones are joined with "&".
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : pairs) {
        url += separator;
        url += percent::form_encode(name);
        url += '=';
        // Encoded so that an "&" or "=" inside a value cannot start another parameter.
        url += percent::form_encode(value);
        separator = '&';
    }
    return url;
}

std::string logout_url(const std::string& session_id) {
    return workos_api_base() +
           "/user_management/sessions/logout?session_id=" + percent::form_encode(session_id);
}

}  // namespace pelko::auth
