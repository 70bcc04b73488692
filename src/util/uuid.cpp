#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <array>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace pelko::uuid {

std::string random_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error("the system's random source failed");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        hex::append(text, bytes[i]);
    }
    return text;
}

}  // namespace pelko::uuid
