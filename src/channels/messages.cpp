#include <string_view>

#include "channels/channels.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {
namespace {

constexpr const char* FOREIGN_REPLY = "reply_to is not a message of this channel";

// Thrown inside the writer's transaction when a concurrent send stored the same client id
// first, so the transaction gives its number back before the stored row is answered.
struct AlreadySent {};

std::optional<Message> stored_send(db::Connection& connection, const std::string& channel_id,
                                   const std::string& client_msg_id) {
    static constexpr std::string_view SQL =
        R"(select * from messages where channel_id = $1 and client_msg_id = $2)";
    db::Result result = connection.exec(SQL, {db::param(channel_id), db::param(client_msg_id)});
    if (result.rows() == 0) return std::nullopt;
    return Message::from_row(result, 0);
}

// A reply may name a message of its own channel only. One naming no message is left to the
// insert, whose reference check refuses it.
void refuse_foreign_reply(db::Connection& transaction, const std::string& channel_id,
                          const std::string& reply_to) {
    static constexpr std::string_view SQL = R"(select channel_id from messages where id = $1)";
    db::Result result = transaction.exec(SQL, {db::param(reply_to)});
    if (result.rows() > 0 && result.text(0, 0) != channel_id) throw Error(FOREIGN_REPLY);
}

// The idempotent insert of a 'sent' message by the author; see post_message.
Message store_sent(const db::Pool& pool, const std::string& channel_id, std::string_view author_type,
                   const std::string& author_id, const std::optional<std::string>& reply_to,
                   const std::string& content, const std::string& client_msg_id) {
    // A concurrent send of the same client id waits at next_seq for the first to commit and
    // then finds its row here instead of inserting a second one.
    static constexpr std::string_view INSERT =
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id) values ($1, $2, $7, $3, $4, $5, 'sent', $6) on conflict (channel_id, client_msg_id) do nothing returning *)";
    static constexpr std::string_view COUNT_REPLY =
        R"(update messages set reply_count = reply_count + 1, thread_last_seq = $2, updated_at = now() where id = $1)";
    if (content.size() > MAX_MESSAGE_BYTES) {
        throw Error("message too long (" + std::to_string(content.size()) + " bytes; max " +
                    std::to_string(MAX_MESSAGE_BYTES) + ")");
    }
    // No text of the database holds a NUL: a post keeps the place of one as U+FFFD, as an agent's
    // streamed reply does.
    const std::string stored_content = unicode::replace_nul(content);
    db::Lease connection = pool.acquire();
    try {
        return db::transaction(*connection, [&](db::Connection& transaction) {
            if (std::optional<Message> stored = stored_send(transaction, channel_id, client_msg_id))
                return *stored;
            if (reply_to) refuse_foreign_reply(transaction, channel_id, *reply_to);
            const std::int64_t seq = next_seq(transaction, channel_id);
            db::Result inserted = db::naming_violations(
                {{"messages_reply_to_fkey", "message not found: " + reply_to.value_or("")}}, [&] {
                    return transaction.exec(
                        INSERT,
                        {db::param(channel_id), db::param(seq), db::param(author_id), reply_to,
                         db::param(stored_content), db::param(client_msg_id), db::param(author_type)});
                });
            if (inserted.rows() == 0) throw AlreadySent{};
            if (reply_to) transaction.exec(COUNT_REPLY, {reply_to, db::param(seq)});
            return Message::from_row(inserted, 0);
        });
    } catch (const AlreadySent&) {
        std::optional<Message> stored = stored_send(*connection, channel_id, client_msg_id);
        // The stored send goes only with its channel.
        if (!stored) throw Error(workspace::channel_not_found(channel_id));
        return *stored;
    }
}

}  // namespace

Message post_message(const db::Pool& pool, const std::string& channel_id, const std::string& author_id,
                     const std::optional<std::string>& reply_to, const std::string& content,
                     const std::string& client_msg_id) {
    return store_sent(pool, channel_id, "human", author_id, reply_to, content, client_msg_id);
}

Message agent_post(const db::Pool& pool, const std::string& channel_id, const std::string& content,
                   const std::optional<std::string>& reply_to, const std::string& client_msg_id) {
    return store_sent(pool, channel_id, "agent", AGENT_AUTHOR, reply_to, content, client_msg_id);
}

std::optional<Channel> get_channel_in_workspace(const db::Pool& pool, const std::string& channel_id,
                                                const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select c.* from channels c join home_projects hp on hp.id = c.home_project_id where c.id = $1 and hp.workspace_id = $2)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(channel_id), db::param(workspace_id)});
    if (result.rows() == 0) return std::nullopt;
    return Channel::from_row(result, 0);
}

Channel get_channel(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL = R"(select * from channels where id = $1)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(channel_id)});
    if (result.rows() == 0) throw Error(workspace::channel_not_found(channel_id));
    return Channel::from_row(result, 0);
}

}  // namespace pelko::channels
