#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"

// A home project's project channel as the other areas reach it, and the messages people and the
// program itself post into project channels.
namespace pelko::cloud_channels {

// The channel the home project is bound to; none when its row has none or there is no row.
// Throws the database error; asks the cloud nothing.
std::optional<std::string> bound_channel_id(const db::Pool& pool, const std::string& home_project_id);

// The home project's channel id: the bound one without asking the cloud, else the id that
// ensure_project_channel_for_home answers (its failure thrown as it stands).
std::string channel_id_for_home(const db::Pool& pool, const std::string& home_project_id);

// Posts the user's message (POST "/channels/{id}/messages" with `clientMsgId`, `content` and
// `replyTo`, null without a thread root) and caches the cloud's copy, raising the channel's read
// mark over it. Nothing is written before the cloud accepts; a copy that cannot be cached fails
// although the cloud holds the message, which the event stream then delivers.
ChannelMessage send_to_channel(const db::Pool& pool, const std::string& channel_id,
                               const std::string& content, const std::string& client_msg_id,
                               const std::optional<std::string>& reply_to);

// Tells the cloud the user read up to `last_read_seq` (POST "/channels/{id}/read"), then raises the
// cached read mark to it and clears the cached mentions; a refusal leaves the cache as it was.
void mark_read_channel(const db::Pool& pool, const std::string& channel_id, std::int64_t last_read_seq);

// Caches a message the cloud has just accepted from this machine and answers its cached form. A
// copy that cannot be cached is only the warning "channels: {kind} {id} posted but not cached
// locally: {chain}": the post stands, and the event stream delivers the message later.
ChannelMessage cache_posted_message(const db::Pool& pool, const CloudMessage& posted, std::string_view kind);

// Posts a note of the system into the channel (POST "/channels/{id}/system-note") and answers the
// cloud's copy. A copy that cannot be cached is only a warning: the note is posted. Emits nothing;
// a caller that wants the front end to read again announces it.
ChannelMessage post_system_note(const db::Pool& pool, const std::string& channel_id, const std::string& text);

// Posts one line of a live room's transcript as a reply to the room's root message, marked in
// its metadata with `transcript` and `spokeAt` (passed on as given), under a new client message
// id each time. A plain blocking call for a thread of its own: it takes no database connection,
// writes nothing locally (the event stream caches the line) and throws every failure.
void post_transcript_line(const std::string& text, const std::string& spoke_at, const std::string& channel_id,
                          const std::string& root_message_id);

}  // namespace pelko::cloud_channels
