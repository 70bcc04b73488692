#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 over OpenSSL. Digests written as text are 64 lower-case hexadecimal digits, the form
// every stored hash (content hashes, blob pointers) compares against.
namespace pelko::sha256 {

inline constexpr std::size_t DIGEST_SIZE = 32;
using Digest = std::array<unsigned char, DIGEST_SIZE>;

// The raw digest of the bytes. Throws Error "sha-256 failed" when OpenSSL refuses.
Digest digest(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string hex_digest(std::string_view bytes);

// A digest taken piece by piece, for content read in chunks (a file of any size costs one
// buffer). Throws Error "sha-256 failed" when OpenSSL refuses.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(std::string_view bytes);
    // Ends the digest; the hasher takes no more input afterwards.
    std::string hex_digest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace pelko::sha256
