#include "support/program_events.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelko::test {

ProgramEvents::ProgramEvents(Program& program) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, program.socket_path().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("connect to " + program.socket_path().string() + ": " +
                                 std::strerror(error));
    }
    const std::string request = R"({"id":1,"subscribe":true})"
                                "\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    // The answer to the subscription comes before any event pushed to it.
    std::string answer;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    if (nlohmann::json::parse(answer, nullptr, false).value("ok", false) != true) {
        ::close(fd_);
        throw std::runtime_error("the program refused the subscription: " + answer);
    }
    reader_ = std::thread([this] {
        std::string line;
        char buffer[8192];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
                line.clear();
                if (!message.is_object() || !message.contains("event")) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(message));
                changed_.notify_all();
            }
        }
    });
}

ProgramEvents::~ProgramEvents() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

std::vector<nlohmann::json> ProgramEvents::named(const std::string& name) const {
    std::vector<nlohmann::json> payloads;
    for (const nlohmann::json& message : events_) {
        if (message.value("event", "") == name)
            payloads.push_back(message.value("payload", nlohmann::json()));
    }
    return payloads;
}

std::vector<nlohmann::json> ProgramEvents::payloads(const std::string& name) {
    std::lock_guard lock(mutex_);
    return named(name);
}

bool ProgramEvents::wait_until(const std::string& name,
                               const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                               std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!condition(named(name))) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return condition(named(name));
    }
    return true;
}

}  // namespace pelko::test
