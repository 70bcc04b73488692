#pragma once

#include <cstddef>
#include <string>

// Unsigned integers appended most significant byte first, as git's index and pack files and
// PostgreSQL's binary COPY store them.
namespace pelko::big_endian {

template <class Unsigned>
void append(std::string& out, Unsigned value) {
    for (std::size_t byte = sizeof(Unsigned); byte-- > 0;) out += static_cast<char>(value >> (8 * byte));
}

}  // namespace pelko::big_endian
