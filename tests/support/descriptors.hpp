#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

// What a child process was handed: its open descriptors read from /proc, and descriptors this
// process opens on purpose without the close-on-exec flag, the kind a library leaves behind.
namespace pelko::test {

// Each open descriptor of `pid` and what it refers to ("pipe:[123]", "socket:[456]", a path);
// empty when the process is gone.
std::map<int, std::string> descriptor_links(pid_t pid);

// A file, both ends of a pipe and a listening socket, all open without the close-on-exec flag,
// for as long as the object lives.
class LeakyDescriptors {
public:
    LeakyDescriptors();

    // What each of them refers to, as descriptor_links() gives it.
    std::vector<std::string> links() const;

private:
    UniqueFd file_;
    UniqueFd pipe_read_;
    UniqueFd pipe_write_;
    UniqueFd socket_;
};

// The descriptors above the three standard streams of `pid` that refer to one of `links`.
std::vector<std::string> inherited(pid_t pid, const std::vector<std::string>& links);

}  // namespace pelko::test
