#include "support/hostile_http.hpp"

#include <fstream>
#include <stdexcept>

namespace pelko::test {

FakeResponse oversized_answer(int status, std::uint64_t bytes,
                              std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    FakeResponse response;
    response.status = status;
    auto filler = std::make_shared<const std::string>(64 * 1024, 'x');
    response.stream = [filler, sent, left = bytes]() mutable -> std::optional<std::string> {
        if (left == 0) return std::nullopt;
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler->size()));
        left -= size;
        if (sent) sent->fetch_add(size);
        return filler->substr(0, size);
    };
    return response;
}

FakeResponse dripping_answer(std::chrono::milliseconds every) {
    FakeResponse response;
    response.chunk_delay = every;
    response.stream = []() -> std::optional<std::string> { return std::string(" "); };
    return response;
}

std::string deeply_nested(const std::string& key, std::size_t levels) {
    std::string text = "{\"" + key + "\":";
    text.append(levels, '[');
    text.append(levels, ']');
    text += '}';
    return text;
}

std::uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

}  // namespace pelko::test
