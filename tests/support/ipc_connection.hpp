#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

// One connection to an instance socket kept open across requests, as a front end keeps it, so
// a table of requests shows that the connection goes on serving after each.
namespace pelko::test {

class IpcConnection {
public:
    explicit IpcConnection(const std::filesystem::path& socket);

    bool connected() const { return connected_; }
    // Sends every byte; false once the server takes no more.
    bool send(std::string_view data);
    // The next line without its line end; none at the end of the stream or when the time runs out.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    UniqueFd fd_;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace pelko::test
