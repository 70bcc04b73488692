#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "mcp/client.hpp"
#include "sync/sync.hpp"

// The event streams read from outside: the cloud's repository announcements and a tool server's
// messages. The first byte chooses how the rest is cut into chunks, as the network may cut it;
// what a reader finds must not depend on that, so the stream is read once whole and once in
// those chunks and both readings must agree. An announced project is always a UUID in lower case,
// and the repository reader fails only with the library's error.
namespace {

using namespace pelko;

std::vector<std::string_view> chunks_of(std::string_view stream, std::size_t length) {
    std::vector<std::string_view> chunks;
    while (!stream.empty()) {
        chunks.push_back(stream.substr(0, length));
        stream.remove_prefix(std::min(length, stream.size()));
    }
    return chunks;
}

// The announcements of the whole stream, or none when the reader refused it.
std::optional<std::vector<std::string>> announcements(const std::vector<std::string_view>& chunks) {
    sync::RepoEventReader reader([](const std::string&) {});
    std::vector<std::string> all;
    try {
        for (auto chunk : chunks)
            for (auto& project : reader.feed(chunk)) all.push_back(std::move(project));
    } catch (const Error&) {
        return std::nullopt;
    }
    for (const auto& project : all) {
        if (!json::is_hyphenated_uuid(project)) __builtin_trap();
        for (char c : project)
            if (c >= 'A' && c <= 'F') __builtin_trap();
    }
    return all;
}

std::vector<std::string> messages(const std::vector<std::string_view>& chunks) {
    mcp_client::EventStreamReader reader;
    std::vector<std::string> all;
    for (auto chunk : chunks)
        for (const auto& message : reader.feed(chunk)) all.push_back(message.dump());
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t length = 1 + data[0] % 32;
    const auto stream = fuzz::text(data + 1, size - 1);
    const std::vector<std::string_view> whole{stream};
    const auto cut = chunks_of(stream, length);

    const auto at_once = announcements(whole);
    const auto in_chunks = announcements(cut);
    // A frame that grows past the bound between chunks is refused even when a later chunk would
    // have ended it, so only streams within the bound must read alike.
    if (stream.size() <= sync::MAX_REPO_EVENT_FRAME_BYTES && at_once != in_chunks) __builtin_trap();

    if (messages(whole) != messages(cut)) __builtin_trap();
    return 0;
}
