#include "channels/mirror.hpp"

#include <cstring>
#include <string_view>

#include "channels/storage.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/keyed_lock.hpp"
#include "util/unicode.hpp"

namespace pelko::channels::mirror {
namespace {

// Taken last of all ordered locks: nothing inside it takes another.
constexpr int MIRROR_LOCK_RANK = 100;

OrderedMutex& mirror_lock(const std::string& channel_id) {
    static auto* locks = new KeyedLocks<std::string>("channel mirror lock", MIRROR_LOCK_RANK);
    // Every handle of a key is the same entry, and entries are never removed.
    return *locks->get(channel_id);
}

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

std::vector<Message> channel_messages(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL =
        R"(select * from messages where channel_id = $1 order by channel_seq)";
    return Message::from_rows(pool.acquire()->exec(SQL, {db::param(channel_id)}));
}

}  // namespace

std::string render(const std::vector<Message>& messages) {
    static constexpr std::string_view HEADER =
        "# Channel transcript\n\n<!-- Derived from Postgres \u2014 do not edit. Re-materialized by Pelko. "
        "-->\n\n";
    std::size_t size = HEADER.size();
    for (const Message& message : messages) size += 120 + message.content.size();
    std::string text;
    text.reserve(size);
    text += HEADER;
    for (const Message& message : messages) {
        text += "<!-- msg ";
        text += message.id;
        text += " seq=";
        text += std::to_string(message.channel_seq);
        text += " author=";
        text += message.author_type;
        text += " state=";
        text += message.state;
        text += " reply_to=";
        text += message.reply_to ? *message.reply_to : std::string_view("-");
        text += " -->\n";
        text += without_trailing_white_space(message.content);
        text += "\n\n";
    }
    return text;
}

std::filesystem::path mirror_path(const db::Pool& pool, const std::string& channel_id) {
    const WikiProject storage =
        with_context("resolve channel vault", [&] { return wiki_project(pool, channel_id); });
    return storage.root / "channels" / channel_id / "transcript.md";
}

void materialize(const db::Pool& pool, const std::string& channel_id) {
    const std::filesystem::path path = mirror_path(pool, channel_id);
    with_context("create channel mirror dir",
                 [&] { std::filesystem::create_directories(path.parent_path()); });
    std::lock_guard guard(mirror_lock(channel_id));
    const std::string text = render(channel_messages(pool, channel_id));
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(path, text)) {
        const char* step = failure->step == atomic_file::Failure::Step::Install ? "commit channel mirror"
                                                                                : "write channel mirror";
        throw Error(step, {std::strerror(failure->code)}, Error::Origin::Io);
    }
}

}  // namespace pelko::channels::mirror
