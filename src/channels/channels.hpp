#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db.hpp"

// Local agent channels: the messages of a channel or direct conversation, numbered in the
// order their writers commit, and the agent's replies in them.
namespace pelko::channels {

// The final state of an agent reply.
enum class ReplyState { Done, Failed };

// Draws the channel's next sequence number on `transaction`, which must be inside an open
// transaction: the channel row stays locked until it ends, so every writer of the channel
// takes its number in commit order. Fails with the row-not-found error for a missing channel.
std::int64_t next_seq(db::Connection& transaction, const std::string& channel_id);

// Opens the agent's reply in the channel (author "project-agent", state 'working', empty
// content) under the next sequence number, counting it on the thread root when there is one;
// one transaction. Gives the reply's id.
std::string agent_begin(const db::Pool& pool, const std::string& channel_id,
                        const std::optional<std::string>& root_message_id);

// Replaces the reply's content with the latest completed agent message.
void set_reply_content(const db::Pool& pool, const std::string& message_id, const std::string& content);

// Sets the reply's final state. A failed reply without content shows "⚠️ " and the error
// text instead; content the turn produced stays. Fails for a missing message.
void agent_finish(const db::Pool& pool, const std::string& message_id, ReplyState state,
                  const std::optional<std::string>& error);

}  // namespace pelko::channels
