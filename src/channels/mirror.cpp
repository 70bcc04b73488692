#include "channels/mirror.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "channels/storage.hpp"
#include "util/error.hpp"
#include "util/transcript_file.hpp"

namespace pelko::channels::mirror {
namespace {

using transcript_file::Entry;
using transcript_file::ENTRY_OVERHEAD;

constexpr std::string_view HEADER =
    "# Channel transcript\n\n<!-- Derived from Postgres \u2014 do not edit. Re-materialized by Pelko. "
    "-->\n\n";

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
    for (const Entry& entry : entries) transcript_file::append(text, entry);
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
        transcript_file::append(
            text, Entry{message.id, seq, message.author_type, message.state,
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
    std::lock_guard guard(transcript_file::lock(path));
    const db::Result rows = pool.acquire()->exec(MESSAGES_SQL, {db::param(channel_id)});
    transcript_file::install(path, render_rows(rows), "write channel mirror", "commit channel mirror");
}

}  // namespace pelko::channels::mirror
