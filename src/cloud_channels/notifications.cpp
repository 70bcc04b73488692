#include <deque>
#include <mutex>
#include <set>

#include "cloud_channels/cloud_channels.hpp"
#include "core/notify.hpp"
#include "identity/auth.hpp"

// The desktop notifications of the stream's new messages: every direct message, and a project
// channel's message when it mentions the signed-in user.
namespace pelko::cloud_channels {

namespace {

// A message the stream delivers again (a replay after a reconnect or a restart, a duplicated
// frame) is announced once: the ids of the latest announced messages are kept in memory, and every
// announced one in the database for a month, which outlives any replay of a restart.
constexpr std::size_t REMEMBERED_NOTIFIED = 1024;
std::mutex notified_mutex;
std::deque<std::string> notified_order;
std::set<std::string> notified;

// Whether the id was not yet in memory; remembers it.
bool first_in_memory(const std::string& message_id) {
    std::lock_guard lock(notified_mutex);
    if (!notified.insert(message_id).second) return false;
    notified_order.push_back(message_id);
    if (notified_order.size() > REMEMBERED_NOTIFIED) {
        notified.erase(notified_order.front());
        notified_order.pop_front();
    }
    return true;
}

// Whether the message is announced now for the first time, by this run or an earlier one;
// remembers it. Without the database, memory alone decides.
bool first_notification(const db::Pool& pool, const std::string& message_id) {
    if (!first_in_memory(message_id)) return false;
    static constexpr std::string_view REMEMBER =
        R"(insert into notified_messages (message_id) values ($1) on conflict (message_id) do nothing)";
    static constexpr std::string_view FORGET_OLD =
        R"(delete from notified_messages where notified_at < now() - interval '30 days')";
    try {
        db::Lease connection = pool.acquire();
        const bool first = connection->exec(REMEMBER, {db::param(message_id)}).affected() == 1;
        if (first) connection->exec(FORGET_OLD);
        return first;
    } catch (const std::exception&) {
        return true;
    }
}

std::string label_of(const DmPeer& peer) {
    if (peer.name && !peer.name->empty()) return *peer.name;
    if (peer.email) return *peer.email;
    return "Teammate";
}

std::vector<DmPeer> peers_of(const db::Pool& pool, const std::string& channel_id) {
    try {
        db::Result result = pool.acquire()->exec("select peers from dm_channels where id = $1::uuid",
                                                 {db::param(channel_id)});
        if (result.rows() == 0) return {};
        const std::optional<std::string> text = result.get(0, 0);
        if (!text) return {};
        return json::records_of<DmPeer>(nlohmann::json::parse(*text));
    } catch (const std::exception&) {
        return {};
    }
}

std::string direct_body(const db::Pool& pool, const CloudMessage& message) {
    const std::vector<DmPeer> peers = peers_of(pool, message.channel_id);
    if (peers.empty()) return "Direct message";
    if (peers.size() == 1) return label_of(peers.front());
    std::string joined;
    for (const DmPeer& peer : peers) {
        if (!joined.empty()) joined += ", ";
        joined += label_of(peer);
    }
    for (const DmPeer& peer : peers) {
        if (peer.id == message.author_id) return label_of(peer) + " \u00B7 " + joined;
    }
    return joined;
}

std::string project_body(const db::Pool& pool, const CloudMessage& message) {
    try {
        db::Result result = pool.acquire()->exec("select title from channel_cache where id = $1::uuid",
                                                 {db::param(message.channel_id)});
        if (result.rows() > 0) {
            if (std::optional<std::string> title = result.get(0, 0)) return "#" + *title;
        }
    } catch (const std::exception&) {
    }
    return "a project channel";
}

}  // namespace

void notify_chat_message(App& app, const db::Pool& pool, const CloudMessage& message, bool is_dm) {
    std::optional<std::string> me;
    try {
        me = auth::active_workos_user_id();
    } catch (const std::exception&) {
    }
    if (me && *me == message.author_id) return;
    if (message.author_type && *message.author_type == "agent" &&
        !(message.state && (*message.state == "done" || *message.state == "sent")))
        return;
    std::string title;
    std::string body;
    if (is_dm) {
        title = "New direct message";
        body = direct_body(pool, message);
    } else {
        if (!me) return;
        if (message.content.find("(mention:" + *me + ")") == std::string::npos) return;
        title = "You were mentioned";
        body = project_body(pool, message);
    }
    if (!first_notification(pool, message.id)) return;
    notify::notify_if_unfocused(app, title, body);
}

}  // namespace pelko::cloud_channels
