#include "channels/mirror.hpp"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr std::string_view HEADER =
    "# Channel transcript\n\n<!-- Derived from Postgres \u2014 do not edit. Re-materialized by Pelko. "
    "-->\n\n";

// What each message adds to the file: a comment line with its id, number, author kind, state
// and the message it answers, then its text without trailing white space.
struct Entry {
    std::string_view id;
    std::string_view seq;
    std::string_view author_type;
    std::string_view state;
    std::optional<std::string_view> reply_to;
    std::string_view content;
};

// An entry's bytes besides its id and content, with room for long numbers and states.
constexpr std::size_t ENTRY_OVERHEAD = 120;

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

// Only the columns the file shows: the messages are rendered straight from the result, whose
// bigint text is the same decimal form std::to_string gives.
constexpr std::string_view MESSAGES_SQL =
    R"(select id, channel_seq, author_type, state, reply_to, content from messages
       where channel_id = $1 order by channel_seq)";

std::string render_rows(const db::Result& rows) {
    // A NULL where the file needs a value fails with the database layer's own error, as when
    // the row is read as a Message. The entries are views into the result: nothing is copied
    // until the text itself is written.
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(rows.rows()));
    std::size_t size = HEADER.size();
    for (int row = 0; row < rows.rows(); ++row) {
        Entry entry;
        entry.id = rows.text_view(row, 0);
        entry.seq = rows.text_view(row, 1);
        entry.author_type = rows.text_view(row, 2);
        entry.state = rows.text_view(row, 3);
        entry.content = rows.text_view(row, 5);
        entry.reply_to = rows.get_view(row, 4);
        size += ENTRY_OVERHEAD + entry.content.size();
        entries.push_back(entry);
    }
    std::string text;
    text.reserve(size);
    text += HEADER;
    for (const Entry& entry : entries) append(text, entry);
    return text;
}

}  // namespace

std::string render(const std::vector<Message>& messages) {
    std::size_t size = HEADER.size();
    for (const Message& message : messages) size += ENTRY_OVERHEAD + message.content.size();
    std::string text;
    text.reserve(size);
    text += HEADER;
    for (const Message& message : messages) {
        const std::string seq = std::to_string(message.channel_seq);
        append(text,
               Entry{message.id, seq, message.author_type, message.state,
                     message.reply_to ? std::optional<std::string_view>(*message.reply_to) : std::nullopt,
                     message.content});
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
    const db::Result rows = pool.acquire()->exec(MESSAGES_SQL, {db::param(channel_id)});
    const std::string text = render_rows(rows);
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(path, text)) {
        const char* step = failure->step == atomic_file::Failure::Step::Install ? "commit channel mirror"
                                                                                : "write channel mirror";
        throw Error(step, {std::strerror(failure->code)}, Error::Origin::Io);
    }
}

}  // namespace pelko::channels::mirror
