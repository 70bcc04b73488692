#pragma once

// The anchor's way of putting a file in place: open a fixed temporary name beside it, write the
// bytes, close and rename, with none of the program's care (no private name, no mode, no lock).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pelko::bench {

inline void plain_write_and_rename(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temporary = path.string() + ".anchor";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("open the anchor's file");
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) {
            ::close(fd);
            throw Error("write the anchor's file");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
        throw Error("put the anchor's file in place");
}

}  // namespace pelko::bench
