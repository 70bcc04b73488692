/*
 * Reads conversations back out of the messages table: a window of top-level messages around an
 * anchor, or one root with its replies. The anchor text is first turned into a channel_seq, and
 * two queries then walk away from that number in opposite directions. Each asks for one row more
 * than wanted, and whether that row arrives tells if the channel goes on. The last function finds
 * the agent thread that belongs to a root message or to the channel itself.
 */
#include <algorithm>
#include <charconv>
#include <string_view>

#include "channels/channels.hpp"
#include "tools/tool_frame.hpp"
#include "util/error.hpp"

namespace pelko::channels {
namespace {

// The parser reports bad text by throwing; here that only means the anchor is of another kind, so
// anchor_seq can go on to try it as a number.
std::optional<std::string> as_uuid(std::string_view text) {
    try {
        return mcp_native::parse_uuid(text, "anchor");
    } catch (const mcp_native::ToolFailure&) {
        return std::nullopt;
    }
}

// A signed decimal number of at most 64 bits: an optional sign, then digits only.
std::optional<std::int64_t> as_seq(std::string_view text) {
    std::string_view number = text;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::string_view digits = number;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // After a stripped plus no minus may follow: "+-5" leaves number "-5" and digits "5", both
    // shorter than what they came from, and is refused, while "+5" and "-5" pass.
    if (number.size() != text.size() && digits.size() != number.size()) return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes a minus but no plus, hence the stripping above. A value beyond 64 bits
    // comes back as an error and so as no number.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// Tries the two words, then a message id, then a number. An unknown id or unreadable text falls
// back to the newest message instead of failing.
std::int64_t anchor_seq(db::Connection& connection, std::string_view anchor, std::int64_t newest) {
    static constexpr std::string_view BY_ID = R"(select channel_seq from messages where id = $1)";
    if (anchor == "newest") return newest;
    if (anchor == "oldest") return 0;
    if (std::optional<std::string> id = as_uuid(anchor)) {
        db::Result result = connection.exec(BY_ID, {db::param(*id)});
        return result.rows() > 0 ? result.int64(0, 0) : newest;
    }
    return as_seq(anchor).value_or(newest);
}

// A negative count becomes 0. The upper bound also keeps the "+ 1" in fetch from overflowing.
std::int64_t clamped(std::int64_t count) { return std::clamp<std::int64_t>(count, 0, MAX_FETCH_COUNT); }

}  // namespace

FetchPage fetch(const db::Pool& pool, const std::string& channel_id, std::string_view anchor,
                std::int64_t num_before, std::int64_t num_after) {
    static constexpr std::string_view NEWEST =
        R"(select max(channel_seq) from messages where channel_id = $1 and reply_to is null)";
    static constexpr std::string_view OLDER =
        R"(select * from messages where channel_id = $1 and reply_to is null and channel_seq <= $2 order by channel_seq desc limit $3)";
    static constexpr std::string_view NEWER =
        R"(select * from messages where channel_id = $1 and reply_to is null and channel_seq > $2 order by channel_seq asc limit $3)";
    FetchPage page;
    db::Lease connection = pool.acquire();
    db::Result newest = connection->exec(NEWEST, {db::param(channel_id)});
    // max over no rows still yields one row, holding null: the channel has no top-level message,
    // and both ends are reached.
    if (!newest.get(0, 0)) {
        page.found_oldest = page.found_newest = true;
        return page;
    }
    const std::int64_t anchor_number = anchor_seq(*connection, anchor, newest.int64(0, 0));
    const std::int64_t before = clamped(num_before);
    const std::int64_t after = clamped(num_after);

    // The anchor itself counts among num_before, since the query takes numbers up to and including
    // it. With messages 7 to 10, anchor 10 and num_before 2, the rows are 10, 9, 8; the third
    // shows there is more, 8 is dropped, and the page gets 9, 10.
    std::vector<Message> older = Message::from_rows(
        connection->exec(OLDER, {db::param(channel_id), db::param(anchor_number), db::param(before + 1)}));
    page.found_oldest = static_cast<std::int64_t>(older.size()) <= before;
    // The extra row is the last one only while the order is still descending, so it must go before
    // the reversal.
    if (!page.found_oldest) older.pop_back();
    std::reverse(older.begin(), older.end());

    std::vector<Message> newer = Message::from_rows(
        connection->exec(NEWER, {db::param(channel_id), db::param(anchor_number), db::param(after + 1)}));
    page.found_newest = static_cast<std::int64_t>(newer.size()) <= after;
    if (!page.found_newest) newer.pop_back();

    page.messages = std::move(older);
    page.messages.insert(page.messages.end(), std::make_move_iterator(newer.begin()),
                         std::make_move_iterator(newer.end()));
    return page;
}

std::vector<Message> fetch_thread(const db::Pool& pool, const std::string& root_message_id) {
    static constexpr std::string_view SQL =
        R"(select * from messages where id = $1 or reply_to = $1 order by channel_seq)";
    return Message::from_rows(pool.acquire()->exec(SQL, {db::param(root_message_id)}));
}

std::optional<std::string> agent_thread_of(const db::Pool& pool, const std::string& channel_id,
                                           const std::optional<std::string>& root_message_id) {
    static constexpr std::string_view BY_ROOT =
        R"(select id from agent_threads where root_message_id = $1 limit 1)";
    // With a root the channel id is not used, and a database failure reaches the caller; only the
    // channel lookup below turns failures into no thread.
    if (root_message_id) {
        db::Result result = pool.acquire()->exec(BY_ROOT, {root_message_id});
        if (result.rows() == 0) return std::nullopt;
        return result.text(0, 0);
    }
    try {
        return get_channel(pool, channel_id).agent_thread_id;
    } catch (const std::exception&) {
        // A channel that cannot be read serves its conversation with no thread.
        return std::nullopt;
    }
}

}  // namespace pelko::channels
