#pragma once

#include <cstddef>
#include <string>

// Unsigned integers appended most significant byte first, as git's index and pack files and
// PostgreSQL's binary COPY store them.
namespace pelko::big_endian {

// Writes `value` at `at`, which has room for it.
template <class Unsigned>
inline void store(char* at, Unsigned value) {
    for (std::size_t byte = 0; byte < sizeof(Unsigned); ++byte)
        at[byte] = static_cast<char>(value >> (8 * (sizeof(Unsigned) - 1 - byte)));
}

// The bytes are put in place first and appended in one step, not one capacity check per byte.
template <class Unsigned>
inline void append(std::string& out, Unsigned value) {
    char bytes[sizeof(Unsigned)];
    store(bytes, value);
    out.append(bytes, sizeof(Unsigned));
}

}  // namespace pelko::big_endian
