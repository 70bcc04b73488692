#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "channels/channels.hpp"
#include "core/db.hpp"

// The read-only transcript of a channel, `channels/<channel id>/transcript.md` in the storage
// project of its home project. The database holds the conversation; this file is rebuilt from
// it after every change, stays on this machine (the watcher keeps `channels/` out of the
// project's history) and lets an agent read the whole channel with its file tools.
namespace pelko::channels::mirror {

// The file's text for these messages, in the order given.
std::string render(const std::vector<Message>& messages);

// Where the channel's transcript lies. Fails with the context "resolve channel vault" when
// the channel or the storage project of its home project cannot be found.
std::filesystem::path mirror_path(const db::Pool& pool, const std::string& channel_id);

// Rewrites the channel's transcript from all of its messages. Rewrites of one channel take
// turns from the read of the messages to the rename, so the file ends as the render of the
// newest read; readers see the old file or the new one whole.
void materialize(const db::Pool& pool, const std::string& channel_id);

}  // namespace pelko::channels::mirror
