/*
 * Decides whether a stored message wakes the project agent and, if so, builds the turn that the
 * AgentManager runs. dispatch_channel_agent asks wakes_agent first, then run_dispatch gathers
 * instructions, conversation text and agent thread. A direct conversation continues the thread
 * kept on its channel row, while any other channel uses the thread of the message's root. The text
 * is read from the database, so the message must be stored before the dispatch.
 */
#include <algorithm>
#include <string_view>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "channels/channels.hpp"
#include "channels/storage.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::channels {
namespace {

// The number of top-level messages a direct conversation's turn is shown.
constexpr std::int64_t DM_WINDOW = 12;

// Joins header, blank line, one entry per message, blank line and closing. A human "Hi" answered
// by "Hello" becomes "User: Hi" and "Project Agent: Hello" on two lines. Messages must come oldest
// first, since the closing speaks of the latest one.
std::string render_prompt(std::string_view header, const std::vector<Message>& messages,
                          std::string_view closing) {
    std::string prompt(header);
    prompt += "\n\n";
    for (const Message& message : messages) {
        // A reply still being written has no text yet and is no line of the conversation.
        const std::string_view content = unicode::trim_white_space(message.content);
        if (content.empty()) continue;
        // Every author type other than "agent" becomes "User", so different people are not told
        // apart here.
        prompt += message.author_type == "agent" ? "Project Agent" : "User";
        prompt += ": ";
        prompt += content;
        prompt += '\n';
    }
    prompt += '\n';
    prompt += closing;
    return prompt;
}

// Gives nullopt when no agent thread is recorded for the root; the turn then goes out without a
// thread id.
std::optional<std::string> thread_of_root(const db::Pool& pool, const std::string& root_message_id) {
    static constexpr std::string_view SQL =
        R"(select id from agent_threads where root_message_id = $1 limit 1)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(root_message_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

void store_dm_thread(const db::Pool& pool, const std::string& channel_id, const std::string& thread_id) {
    static constexpr std::string_view SQL =
        R"(update channels set agent_thread_id = $2, updated_at = now() where id = $1)";
    pool.acquire()->exec(SQL, {db::param(channel_id), db::param(thread_id)});
}

void run_dispatch(const db::Pool& pool, agent::AgentManager& manager, const Channel& channel,
                  const Message& message) {
    const WikiProject storage = wiki_project(pool, channel.id);
    agent::ChannelTurn turn;
    // The channel block begins with its own blank line, so the two texts are joined without a
    // separator.
    turn.instructions = agent::base_developer_instructions(storage.name, storage.root) +
                        channel_block_as(channel.id, storage.root, Humans::One, std::nullopt, std::nullopt);
    turn.channel_id = channel.id;
    turn.storage_project_id = storage.id;
    if (channel.type == "dm") {
        turn.text = recent_window(pool, channel.id, DM_WINDOW);
        turn.thread_id = channel.agent_thread_id;
        // The id is stored after the turn call returns; if that throws, the row keeps its earlier
        // thread.
        const std::string thread_id = manager.agent_turn(turn);
        store_dm_thread(pool, channel.id, thread_id);
        return;
    }
    // Each top-level message that wakes the agent opens a conversation of its own.
    const std::string root = message.reply_to.value_or(message.id);
    // A top-level message m1 is its own root, and a reply to m1 has m1 as root too, so both look
    // up the same thread.
    turn.thread_id = thread_of_root(pool, root);
    turn.text = thread_window(pool, root);
    // Nothing is written back here as for a direct conversation. The root travels with the turn,
    // and a later lookup depends on an agent_threads row that carries it.
    turn.root_message_id = root;
    manager.agent_turn(turn);
}

}  // namespace

// In a channel, "[@Bot](agent:7)" wakes the agent but a plain "@Bot" does not. A reply or a direct
// message needs no mention.
bool wakes_agent(const Channel& channel, const Message& message, std::string_view content) {
    return channel.type == "dm" || message.reply_to.has_value() ||
           content.find("](agent:") != std::string_view::npos;
}

std::string recent_window(const db::Pool& pool, const std::string& channel_id, std::int64_t count) {
    static constexpr std::string_view SQL =
        R"(select * from messages where channel_id = $1 and reply_to is null order by channel_seq desc limit $2)";
    // Descending order makes the limit keep the newest rows, and the reversal restores reading
    // order: of top-level messages 1 to 20, a count of 12 reads 20 down to 9 and shows 9 to 20.
    // Blank messages are dropped after the limit, so fewer lines may appear.
    std::vector<Message> messages =
        Message::from_rows(pool.acquire()->exec(SQL, {db::param(channel_id), db::param(count)}));
    std::reverse(messages.begin(), messages.end());
    return render_prompt("Recent channel messages:", messages,
                         "Reply to the latest message addressed to you.");
}

std::string thread_window(const db::Pool& pool, const std::string& root_message_id) {
    return render_prompt("Thread (reply in this thread):", fetch_thread(pool, root_message_id),
                         "Reply to the latest message in this thread.");
}

void dispatch_channel_agent(const db::Pool& pool, agent::AgentManager& manager, const Channel& channel,
                            const Message& message, std::string_view content) {
    if (!wakes_agent(channel, message, content)) return;
    try {
        // The storage lookup and the reading of the window are inside the try as well, so their
        // failures are logged like those of the turn.
        run_dispatch(pool, manager, channel, message);
    } catch (const std::exception& e) {
        // The post stands either way; the user sees no reply and may send again.
        log::to_stderr("channels: agent dispatch failed: " + full_message(e));
    }
}

}  // namespace pelko::channels
