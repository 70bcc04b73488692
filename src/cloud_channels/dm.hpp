#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"

// Direct conversations as the front end drives them, and the reactions, edits and deletions of a
// single message of either kind of channel. The cloud is asked first; the caches follow what it
// accepted.
namespace pelko::cloud_channels {

namespace dm {

// Asks the cloud for the conversation with these people (POST "/channels/dm" with the texts as
// given), caches it under the active organisation, starts the background seeding of its newest
// messages and answers the cached row; "dm channel vanished from cache" when it cannot be read
// back.
DmChannel ensure_dm(const db::Pool& pool, App& app, const std::vector<std::string>& peers);

// Sends a message (POST "/channels/{id}/messages"), caches the cloud's copy by its client message
// id and moves the read mark past it; answers the cloud's copy (an absent author type "human",
// an absent state "sent", its metadata left out). Nothing is cached
// when the cloud refuses; a copy without a position fails to cache after the cloud took it.
DmMessage send(const db::Pool& pool, const std::string& channel_id, const std::string& content,
               const std::string& client_msg_id, const std::optional<std::string>& reply_to);

// Tells the cloud the read position (POST "/channels/{id}/read"), then raises the cached mark to
// it; the mark never moves back.
void mark_read_channel(const db::Pool& pool, const std::string& channel_id, std::int64_t last_read_seq);

// Hides the conversation from the list until a message beyond its present head arrives; a view
// preference of this device that the cloud never hears of.
void archive(const db::Pool& pool, const std::string& channel_id);

}  // namespace dm

// The cached reactions of every cached message of the channel, in either cache, in the
// database's order.
std::vector<MessageReaction> reactions_for_channel(const db::Pool& pool, const std::string& channel_id);

// Adds and removes the user's reaction at the cloud; the cache hears of it from the event stream.
void react(const std::string& channel_id, const std::string& message_id, const std::string& emoji);
void unreact(const std::string& channel_id, const std::string& message_id, const std::string& emoji);

// The emoji as the last segment of the reaction's path: ASCII letters and digits as they are,
// every other byte of its UTF-8 form as %XX in upper-case hexadecimal.
std::string emoji_path_segment(std::string_view emoji);

// Edits the message at the cloud (PATCH "/channels/{id}/messages/{messageId}"), then merges the
// edited copy into the row of the cache its channel belongs to: the project channels' when they
// hold the channel, the direct messages' otherwise.
void edit_message(const db::Pool& pool, const std::string& channel_id, const std::string& message_id,
                  const std::string& content);

// Deletes the message at the cloud, then drops it and its direct replies of either cache, with
// their reactions; replies to those replies stay until the event stream names them.
void delete_message(const db::Pool& pool, const std::string& channel_id, const std::string& message_id);

}  // namespace pelko::cloud_channels
