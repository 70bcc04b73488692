#include "util/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace pelko::disk_space {

namespace fs = std::filesystem;

namespace {

bool names_full_disk(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos ||
           text.find(std::strerror(EDQUOT)) != std::string::npos;
}

// The chain of an Error, or a foreign exception's one message.
std::vector<std::string> chain_of(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->chain();
    return {error.what()};
}

}  // namespace

bool is_low(const fs::path& folder) {
    // A save that creates a folder fails before the folder is there; the file system is the one
    // that would have held it.
    fs::path probe = folder;
    std::error_code error;
    while (!probe.empty() && !fs::exists(probe, error) && probe.has_parent_path() &&
           probe != probe.parent_path())
        probe = probe.parent_path();
    struct ::statvfs info {};
    if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return false;
    const std::uintmax_t room = static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
    // A file system that keeps no count of its entries reports none at all.
    const bool no_entries = info.f_files > 0 && info.f_favail == 0;
    return room < LOW_SPACE_BYTES || no_entries;
}

bool is_full(const std::exception& error, const fs::path& folder) {
    for (const std::string& message : chain_of(error)) {
        if (message.starts_with(FULL_DISK) || names_full_disk(message)) return true;
    }
    return is_low(folder);
}

std::optional<Error> full_disk_error(const std::exception& error, const fs::path& folder,
                                     std::string_view step) {
    if (!is_full(error, folder)) return std::nullopt;
    const auto* own = dynamic_cast<const Error*>(&error);
    if (own != nullptr && own->message().starts_with(FULL_DISK)) return *own;
    std::vector<std::string> chain = chain_of(error);
    return Error(std::string(FULL_DISK) + folder.string() + " is full (" + std::string(step) + ")",
                 std::move(chain), Error::Origin::Io);
}

}  // namespace pelko::disk_space
