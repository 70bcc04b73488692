/*
 * Lists a process's open descriptors through Linux's /proc and opens four known ones, so that a
 * test can tell which of them another process holds. They are matched by link target, not by
 * number.
 */
#include "support/descriptors.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/pg.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

std::map<int, std::string> descriptor_links(pid_t pid) {
    std::map<int, std::string> links;
    std::error_code error;
    // With the error_code overload, a process whose fd directory cannot be opened gives an empty
    // map instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(entry.path(), unreadable);
        // A descriptor can be closed between the listing and this read; it is then skipped.
        if (unreadable) continue;
        links[std::stoi(entry.path().filename().string())] = target.string();
    }
    return links;
}

LeakyDescriptors::LeakyDescriptors() {
    const fs::path path = temp_dir("leaky") / "held-open";
    // Opened without O_CLOEXEC, as are the pipe and socket, so a child keeps them across exec
    // unless something closes them.
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pipe_read_.reset(ends[0]);
    pipe_write_.reset(ends[1]);
    socket_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!file_ || !socket_ ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "open the leaky descriptors");
    }
}

std::vector<std::string> LeakyDescriptors::links() const {
    const std::map<int, std::string> mine = descriptor_links(::getpid());
    std::vector<std::string> links;
    for (int fd : {file_.get(), pipe_read_.get(), pipe_write_.get(), socket_.get()})
        links.push_back(mine.at(fd));
    return links;
}

std::vector<std::string> inherited(pid_t pid, const std::vector<std::string>& links) {
    std::vector<std::string> found;
    for (const auto& [fd, link] : descriptor_links(pid)) {
        // Numbers 0 to 2 are the standard streams and are not counted.
        if (fd > 2 && std::find(links.begin(), links.end(), link) != links.end())
            found.push_back(std::to_string(fd) + " -> " + link);
    }
    return found;
}

}  // namespace pelko::test
