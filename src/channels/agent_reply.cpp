#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "channels/channels.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::channels {
namespace {

constexpr const char* ROW_NOT_FOUND = "no rows returned by a query that expected to return at least one row";
constexpr const char* AGENT_AUTHOR = "project-agent";

// A random (version 4) UUID in its canonical lower-case form.
std::string random_uuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error("the system's random source failed");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

std::int64_t next_seq(db::Connection& transaction, const std::string& channel_id) {
    static constexpr std::string_view SQL =
        R"(update channels set seq = seq + 1 where id = $1 returning seq)";
    db::Result result = transaction.exec(SQL, {db::param(channel_id)});
    if (result.rows() == 0) throw Error(ROW_NOT_FOUND);
    return result.int64(0, 0);
}

std::string agent_begin(const db::Pool& pool, const std::string& channel_id,
                        const std::optional<std::string>& root_message_id) {
    static constexpr std::string_view INSERT =
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id) values ($1, $2, 'agent', $3, $4, '', 'working', $5) returning id)";
    static constexpr std::string_view COUNT_REPLY =
        R"(update messages set reply_count = reply_count + 1, thread_last_seq = $2, updated_at = now() where id = $1)";
    std::string client_msg_id = random_uuid();
    db::Lease connection = pool.acquire();
    return db::transaction(*connection, [&](db::Connection& transaction) {
        std::int64_t seq = next_seq(transaction, channel_id);
        std::string reply_id =
            transaction
                .exec(INSERT, {db::param(channel_id), db::param(seq), db::param(AGENT_AUTHOR),
                               root_message_id, db::param(client_msg_id)})
                .text(0, 0);
        if (root_message_id) transaction.exec(COUNT_REPLY, {root_message_id, db::param(seq)});
        return reply_id;
    });
}

void set_reply_content(const db::Pool& pool, const std::string& message_id, const std::string& content) {
    static constexpr std::string_view SQL =
        R"(update messages set content = $2, updated_at = now() where id = $1)";
    pool.acquire()->exec(SQL, {db::param(message_id), db::param(unicode::replace_nul(content))});
}

void agent_finish(const db::Pool& pool, const std::string& message_id, ReplyState state,
                  const std::optional<std::string>& error) {
    static constexpr std::string_view SQL =
        R"(update messages set state = $2, content = case when $2 = 'failed' and content = '' then $3 else content end, updated_at = now() where id = $1 returning channel_id)";
    std::string fallback = error ? "\u26A0\uFE0F " + unicode::replace_nul(*error) : std::string();
    const char* state_text = state == ReplyState::Done ? "done" : "failed";
    db::Result result =
        pool.acquire()->exec(SQL, {db::param(message_id), db::param(state_text), db::param(fallback)});
    if (result.rows() == 0) throw Error(ROW_NOT_FOUND);
}

}  // namespace pelko::channels
