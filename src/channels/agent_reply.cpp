/*
 * Carries an agent's reply through its life in `messages`: it is opened as 'working', its content
 * is overwritten as the turn proceeds, and it is closed as 'done' or 'failed'. The id returned at
 * the opening is the handle for the later steps. Replies still 'working' at start-up go through
 * the same closing step, so their channels' transcripts are rewritten too.
 */
#include <cstdio>
#include <string_view>

#include "agent/sinks.hpp"
#include "channels/channels.hpp"
#include "channels/mirror.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {

std::int64_t next_seq(db::Connection& transaction, const std::string& channel_id) {
    static constexpr std::string_view SQL =
        R"(update channels set seq = seq + 1 where id = $1 returning seq)";
    // The update increments and reads in one statement: a stored seq of 41 becomes 42 and 42 is
    // returned. No row back means no such channel.
    db::Result result = transaction.exec(SQL, {db::param(channel_id)});
    if (result.rows() == 0) throw Error(workspace::channel_not_found(channel_id));
    return result.int64(0, 0);
}

std::string agent_begin(const db::Pool& pool, const std::string& channel_id,
                        const std::optional<std::string>& root_message_id) {
    static constexpr std::string_view INSERT =
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id) values ($1, $2, 'agent', $3, $4, '', 'working', $5) returning id)";
    static constexpr std::string_view COUNT_REPLY =
        R"(update messages set reply_count = reply_count + 1, thread_last_seq = $2, updated_at = now() where id = $1)";
    // Each call makes its own id, so beginning twice opens two replies.
    std::string client_msg_id = uuid::random_v4();
    db::Lease connection = pool.acquire();
    return db::transaction(*connection, [&](db::Connection& transaction) {
        // The number is drawn first, which locks the channel row until commit; if a later
        // statement fails, the increment is rolled back with it.
        std::int64_t seq = next_seq(transaction, channel_id);
        std::string reply_id =
            transaction
                .exec(INSERT, {db::param(channel_id), db::param(seq), db::param(AGENT_AUTHOR),
                               root_message_id, db::param(client_msg_id)})
                .text(0, 0);
        // The root's `thread_last_seq` takes the reply's own number, so both must come from the
        // same draw.
        if (root_message_id) transaction.exec(COUNT_REPLY, {root_message_id, db::param(seq)});
        return reply_id;
    });
}

void set_reply_content(const db::Pool& pool, const std::string& message_id, const std::string& content) {
    static constexpr std::string_view SQL =
        R"(update messages set content = $2, updated_at = now() where id = $1)";
    // PostgreSQL text cannot hold a NUL character, so it is replaced before the write. An unknown
    // id updates nothing and raises no error.
    pool.acquire()->exec(SQL, {db::param(message_id), db::param(unicode::replace_nul(content))});
}

void agent_finish(const db::Pool& pool, const std::string& message_id, ReplyState state,
                  const std::optional<std::string>& error) {
    static constexpr std::string_view SQL =
        R"(update messages set state = $2, content = case when $2 = 'failed' and content = '' then $3 else content end, updated_at = now() where id = $1 returning channel_id)";
    // Without an error text the fallback is empty, so a failed reply with no content stays blank.
    std::string fallback = error ? "\u26A0\uFE0F " + unicode::replace_nul(*error) : std::string();
    const char* state_text = state == ReplyState::Done ? "done" : "failed";
    db::Result result =
        pool.acquire()->exec(SQL, {db::param(message_id), db::param(state_text), db::param(fallback)});
    if (result.rows() == 0) throw Error("message not found: " + message_id);
    // The state is already committed here, so a failed rewrite must not make the finish look
    // failed.
    try {
        mirror::materialize(pool, result.text(0, 0));
    } catch (const std::exception&) {
        // The transcript lags until the channel's next rewrite succeeds.
    }
}

void settle_interrupted_replies(const db::Pool& pool, const agent::ShellCallbacks& callbacks) {
    static constexpr std::string_view SQL = R"(select id from messages where state = 'working')";
    db::Result working = pool.acquire()->exec(SQL);
    for (int row = 0; row < working.rows(); ++row) {
        agent_finish(pool, working.text(row, 0), ReplyState::Failed, agent::INTERRUPTED_BY_RESTART);
    }
    // One announcement covers all the replies, and the callback may be unset.
    if (working.rows() > 0 && callbacks.channels_changed) callbacks.channels_changed();
}

}  // namespace pelko::channels
