#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "util/error.hpp"
#include "util/transcript_file.hpp"
#include "util/uuid.hpp"

namespace pelko::cloud_channels {
namespace {

constexpr std::string_view HEADER =
    "# Channel transcript\n\n<!-- Derived from the cloud \u2014 do not edit. -->\n\n";

std::string render(const std::vector<ChannelMessage>& messages) {
    // The positions are rendered first, so that the entries can be views into them.
    std::vector<std::string> seqs;
    seqs.reserve(messages.size());
    std::size_t size = HEADER.size();
    for (const ChannelMessage& message : messages) {
        seqs.push_back(message.channel_seq ? std::to_string(*message.channel_seq) : "-");
        size += transcript_file::ENTRY_OVERHEAD + message.content.size();
    }
    std::string text;
    text.reserve(size);
    text += HEADER;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ChannelMessage& message = messages[i];
        transcript_file::append(
            text, transcript_file::Entry{
                      message.id, seqs[i], message.author_type, message.state,
                      message.reply_to ? std::optional<std::string_view>(*message.reply_to) : std::nullopt,
                      message.content});
    }
    return text;
}

}  // namespace

std::filesystem::path cloud_mirror_path(const std::filesystem::path& project_root,
                                        const std::string& channel_id) {
    // The id names a folder: only a UUID, in its one spelling, may do so.
    const std::optional<std::string> canonical = uuid::parse(channel_id);
    if (!canonical) throw Error("not a channel id: " + channel_id);
    return project_root / "channels" / *canonical / "transcript.md";
}

void materialize_cloud_mirror(const db::Pool& pool, const std::filesystem::path& project_root,
                              const std::string& channel_id) {
    const std::filesystem::path path = cloud_mirror_path(project_root, channel_id);
    std::lock_guard guard(transcript_file::lock(path));
    const std::string text = render(cached_channel_messages(pool, channel_id));
    with_context("create cloud channel mirror dir",
                 [&] { std::filesystem::create_directories(path.parent_path()); });
    transcript_file::install(path, text, "write cloud channel mirror", "commit cloud channel mirror");
}

}  // namespace pelko::cloud_channels
