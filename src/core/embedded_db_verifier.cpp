/*
 * Makes the SCRAM-SHA-256 text that the database stores in place of a password, and replaces the
 * stored one when its round count is not VERIFIER_ROUNDS. settle_verifier reads the current role's
 * text over a leased connection and has verifier_rounds parse the count. On a mismatch it sends a
 * new text from password_verifier through the same lease. A failed cryptographic call throws, so
 * no partly built verifier reaches the database.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>

#include "core/embedded_db.hpp"
#include "util/base64.hpp"

// The password verifier the cluster keeps for its role, and its count of rounds.
namespace pelko::embedded_db {

namespace {

constexpr std::string_view SCRAM_PREFIX = "SCRAM-SHA-256$";
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t KEY_SIZE = SHA256_DIGEST_LENGTH;

using Key = std::array<unsigned char, KEY_SIZE>;

// Wipes the keys derived from the password when the verifier is made, however it ends.
struct Wiped {
    Key salted{};
    Key client{};
    ~Wiped() {
        OPENSSL_cleanse(salted.data(), salted.size());
        OPENSSL_cleanse(client.data(), client.size());
    }
};

Key hmac(const Key& key, std::string_view text) {
    Key out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
             &length) == nullptr ||
        length != out.size())
        throw Error("could not compute the database password verifier");
    return out;
}

std::string_view bytes_of(const Key& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

}  // namespace

// The result reads prefix, rounds, ':', salt, '$', stored key, ':', server key, the last three in
// Base64. The salt is drawn anew on each call, so two verifiers of one password differ and cannot
// be compared as text.
std::string password_verifier(std::string_view password, int rounds) {
    unsigned char salt[SALT_SIZE];
    if (RAND_bytes(salt, sizeof salt) != 1) throw Error("could not generate the password verifier's salt");
    Wiped keys;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, rounds,
                          EVP_sha256(), static_cast<int>(keys.salted.size()), keys.salted.data()) != 1)
        throw Error("could not compute the database password verifier");
    keys.client = hmac(keys.salted, "Client Key");
    // Only the hash of the client key goes into the text; the client key itself would be enough to
    // log in.
    Key stored{};
    if (SHA256(keys.client.data(), keys.client.size(), stored.data()) == nullptr)
        throw Error("could not compute the database password verifier");
    const Key server = hmac(keys.salted, "Server Key");
    return fmt::format("{}{}:{}${}:{}", SCRAM_PREFIX, rounds,
                       base64::encode({reinterpret_cast<const char*>(salt), sizeof salt}),
                       base64::encode(bytes_of(stored)), base64::encode(bytes_of(server)));
}

// For "SCRAM-SHA-256$4096:..." parsing starts after the prefix and stops at the colon, giving
// 4096. A count that is missing, below 1, too large for an int or not followed by a colon gives
// nullopt.
std::optional<int> verifier_rounds(std::string_view verifier) {
    if (!verifier.starts_with(SCRAM_PREFIX)) return std::nullopt;
    verifier.remove_prefix(SCRAM_PREFIX.size());
    int rounds = 0;
    auto [end, error] = std::from_chars(verifier.data(), verifier.data() + verifier.size(), rounds);
    // The comparison with the end of the text must come before the read of *end.
    if (error != std::errc() || end == verifier.data() || end == verifier.data() + verifier.size() ||
        *end != ':' || rounds < 1)
        return std::nullopt;
    return rounds;
}

bool EmbeddedDb::settle_verifier(const db::Pool& pool) const {
    db::Lease lease = pool.acquire();
    const db::Result stored = lease->exec(
        R"(SELECT rolpassword FROM pg_authid WHERE rolname = current_user AND rolpassword IS NOT NULL)");
    // A role without a password yields no row and is left alone. An unreadable verifier gives
    // nullopt, which equals no number, so it is replaced too.
    if (stored.rows() == 0 || verifier_rounds(stored.text(0, 0)) == VERIFIER_ROUNDS) return false;
    // A password cannot be a parameter; the verifier is Base64 between fixed words, which a literal
    // holds as it is.
    lease->exec(fmt::format("ALTER ROLE CURRENT_USER PASSWORD '{}'", password_verifier(password())));
    return true;
}

}  // namespace pelko::embedded_db
