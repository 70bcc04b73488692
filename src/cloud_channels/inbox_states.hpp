#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/app.hpp"
#include "core/db.hpp"

// The signed-in user's inbox at the cloud: the states of its items, the log of the messages that
// mention the user, the threads the user follows and the search of messages. Nothing of it is
// cached here, but for the unread mentions of a channel that reading a thread consumes.
namespace pelko::cloud_channels {

// One value as a segment of a request path: the form encoding with "%20" for a space, and each
// dot as "%2E" in a segment of dots only, so that no value can add, drop or climb a path level.
std::string inbox_path_segment(std::string_view text);

// Every inbox item state of the user (GET "/channels/inbox-state"), in the cloud's order.
std::vector<InboxItemState> inbox_state_list();

// Sets the state of one item (PUT "/channels/inbox-state"); an absent snooze time or snippet is
// sent as null. Answers the state the cloud now holds. An empty or blank reference throws Error
// "item ref must not be empty" before anything is sent, here and in inbox_state_clear.
InboxItemState inbox_state_set(const std::string& item_type, const std::string& item_ref,
                               const std::string& state, const std::optional<std::string>& snooze_until,
                               const std::optional<std::string>& snippet);

// Clears the state of one item (DELETE "/channels/inbox-state/{type}/{ref}"); the answer must be
// JSON and is dropped.
void inbox_state_clear(const std::string& item_type, const std::string& item_ref);

// The page of the user's mention log of `limit` entries (50 when absent) before the paging value
// `before` when given (GET "/channels/mentions"); both are passed on unchecked.
std::vector<MentionLogItem> mention_log(std::optional<std::int64_t> before,
                                        std::optional<std::int64_t> limit);

// The threads the user follows (GET "/channels/threads"), in the cloud's order.
std::vector<ThreadSummary> followed_threads();

// Marks the thread of the root message read up to `last_read_seq` at the cloud, then takes the
// mentions the read consumed off the channel's cached count (never below 0) and emits
// "channels://changed". An answer without a positive count and a channel UUID changes nothing
// here.
void thread_read(App& app, const db::Pool& pool, const std::string& root_message_id,
                 std::int64_t last_read_seq);

// Sets the user's follow policy of the thread, sent as given; the answer must be JSON and is
// dropped.
void thread_follow(const std::string& root_message_id, const std::string& policy);

// The cloud's hits for the query, at most `limit` of them, in its order.
std::vector<MessageSearchHit> search_messages(const std::string& query, std::int64_t limit);

}  // namespace pelko::cloud_channels
