#include "util/sha256.hpp"

#include <openssl/evp.h>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace pelko::sha256 {

namespace {

[[noreturn]] void fail() { throw Error("sha-256 failed"); }

// The implementation fetched from its provider once: the EVP_sha256() handle is looked up again on
// every use, which is most of the time the hash of a short text takes. Kept for the process.
const EVP_MD* implementation() {
    static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Digest digest(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, implementation(), nullptr) != 1 ||
        length != DIGEST_SIZE) {
        fail();
    }
    return digest;
}

std::string hex_digest(std::string_view bytes) {
    Digest raw = digest(bytes);
    return hex::encode(raw.data(), raw.size());
}

struct Hasher::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> handle{EVP_MD_CTX_new()};
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
    if (!context_->handle || EVP_DigestInit_ex(context_->handle.get(), implementation(), nullptr) != 1)
        fail();
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->handle.get(), bytes.data(), bytes.size()) != 1) fail();
}

std::string Hasher::hex_digest() {
    Digest raw{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->handle.get(), raw.data(), &length) != 1 || length != DIGEST_SIZE) fail();
    return hex::encode(raw.data(), raw.size());
}

}  // namespace pelko::sha256
