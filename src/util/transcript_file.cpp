#include "util/transcript_file.hpp"

#include <cstring>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::transcript_file {

namespace {

// Taken last of all ordered locks: nothing inside it takes another.
constexpr int TRANSCRIPT_LOCK_RANK = 100;

}  // namespace

std::string_view without_trailing_white_space(std::string_view text) {
    // White space outside ASCII takes several bytes, so the trailing run begins after the last
    // ASCII byte that is not white space, and only what follows it needs decoding.
    std::size_t tail = text.size();
    while (tail > 0) {
        const auto byte = static_cast<unsigned char>(text[tail - 1]);
        if (byte < 0x80 && !unicode::is_white_space(byte)) break;
        --tail;
    }
    std::size_t end = tail;
    unicode::for_each_code_point(text.substr(tail), [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (!unicode::is_white_space(cp)) end = tail + offset + length;
    });
    return text.substr(0, end);
}

void append(std::string& text, const Entry& entry) {
    text += "<!-- msg ";
    text += entry.id;
    text += " seq=";
    text += entry.seq;
    text += " author=";
    text += entry.author_type;
    text += " state=";
    text += entry.state;
    text += " reply_to=";
    text += entry.reply_to ? *entry.reply_to : std::string_view("-");
    text += " -->\n";
    text += without_trailing_white_space(entry.content);
    text += "\n\n";
}

OrderedMutex& lock(const std::filesystem::path& path) {
    static auto* locks = new KeyedLocks<std::string>("channel mirror lock", TRANSCRIPT_LOCK_RANK);
    // Every handle of a key is the same entry, and entries are never removed.
    return *locks->get(path.lexically_normal().string());
}

void install(const std::filesystem::path& path, std::string_view text, const char* write_step,
             const char* install_step) {
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(path, text)) {
        const char* step = failure->step == atomic_file::Failure::Step::Install ? install_step : write_step;
        throw Error(step, {std::strerror(failure->code)}, Error::Origin::Io);
    }
}

}  // namespace pelko::transcript_file
