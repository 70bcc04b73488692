#include "util/uuid.hpp"

#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include "util/error.hpp"
#include "util/hex.hpp"

namespace pelko::uuid {

namespace {

constexpr std::size_t SIZE = 16;

void random_bytes(unsigned char* bytes, std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_bytes(bytes, static_cast<int>(count)) != 1) {
        throw Error("the system's random source failed");
    }
}

// The canonical text of the UUID whose version and variant bits are set already.
std::string text_of(const unsigned char* bytes) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        hex::append(text, bytes[i]);
    }
    return text;
}

// The version 4 UUID of 16 random bytes.
std::string v4_of(unsigned char* bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return text_of(bytes);
}

}  // namespace

std::string random_v4() {
    std::array<unsigned char, SIZE> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return v4_of(bytes.data());
}

std::vector<std::string> random_v4s(std::size_t count) {
    std::vector<unsigned char> bytes(count * SIZE);
    random_bytes(bytes.data(), bytes.size());
    std::vector<std::string> made;
    made.reserve(count);
    for (std::size_t at = 0; at < count; ++at) made.push_back(v4_of(bytes.data() + at * SIZE));
    return made;
}

std::vector<std::string> time_ordered_v7s(std::size_t count) {
    if (count == 0) return {};
    constexpr std::size_t RANDOM = 8;
    std::vector<unsigned char> bytes(count * RANDOM);
    random_bytes(bytes.data(), bytes.size());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto milliseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    // The twelve bits after the milliseconds hold the fraction of the millisecond, so that ids
    // made one after another within a millisecond still ascend.
    const auto fraction =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(now.tv_nsec) % 1'000'000) * 4096 / 1'000'000);
    std::array<unsigned char, 8> stamp{};
    for (std::size_t i = 0; i < 6; ++i) stamp[i] = static_cast<unsigned char>(milliseconds >> (40 - 8 * i));
    stamp[6] = static_cast<unsigned char>(0x70 | (fraction >> 8));
    stamp[7] = static_cast<unsigned char>(fraction & 0xFF);
    std::vector<std::array<unsigned char, SIZE>> made(count);
    for (std::size_t at = 0; at < count; ++at) {
        std::array<unsigned char, SIZE>& id = made[at];
        std::memcpy(id.data(), stamp.data(), stamp.size());
        std::memcpy(id.data() + stamp.size(), bytes.data() + at * RANDOM, RANDOM);
        id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
    }
    // Ids of one call share their time: in ascending order, a batch of rows fills the last page of
    // the index before it starts the next, as rows of ascending keys do.
    std::sort(made.begin(), made.end());
    std::vector<std::string> texts;
    texts.reserve(count);
    for (const auto& id : made) texts.push_back(text_of(id.data()));
    return texts;
}

std::optional<std::string> parse(std::string_view text) {
    constexpr std::string_view URN = "urn:uuid:";
    const auto same_letter = [](char lower, char given) {
        return lower == std::tolower(static_cast<unsigned char>(given));
    };
    if (text.size() >= URN.size() && std::equal(URN.begin(), URN.end(), text.begin(), same_letter))
        text.remove_prefix(URN.size());
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    for (char& c : digits) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace pelko::uuid
