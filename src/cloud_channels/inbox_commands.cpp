/*
 * Exposes inbox item states, the mention log, followed threads and message search as IPC commands.
 * The handlers read typed arguments and pass them to functions that ask the cloud on each call.
 * Only channel_thread_read is given the app and the pool, since a read thread can lower a cached
 * mention count.
 */
#include "cloud_channels/commands.hpp"
#include "cloud_channels/inbox_states.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"

namespace pelko::cloud_channels {

namespace {

// Works for a record type with a to_json, and keeps the order of the records. An empty vector
// gives an empty array, not null.
template <class Record>
ipc::Value records_value(const std::vector<Record>& records) {
    ipc::Value list = ipc::Value::array();
    for (const Record& record : records) list.push_back(record.to_json());
    return list;
}

}  // namespace

void register_inbox_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;
    registry.add("inbox_state_list", Mode::Async, [](Call&) { return records_value(inbox_state_list()); });
    registry.add("inbox_state_set", Mode::Async, [](Call& call) {
        const auto item_type = call.arg<std::string>("itemType");
        const auto item_ref = call.arg<std::string>("itemRef");
        // The command's "stateValue" goes to the cloud as "state". Neither it nor the item type is
        // checked against a list of known values on the way.
        const auto state = call.arg<std::string>("stateValue");
        const auto snooze_until = call.opt_arg<std::string>("snoozeUntil");
        const auto snippet = call.opt_arg<std::string>("snippet");
        return inbox_state_set(item_type, item_ref, state, snooze_until, snippet).to_json();
    });
    registry.add("inbox_state_clear", Mode::Async, [](Call& call) {
        const auto item_type = call.arg<std::string>("itemType");
        const auto item_ref = call.arg<std::string>("itemRef");
        inbox_state_clear(item_type, item_ref);
        return ipc::Value(nullptr);
    });
    registry.add("inbox_mentions_history", Mode::Async, [](Call& call) {
        // Without "before" the request leaves that parameter out, and without "limit" it asks for
        // 50. A given limit is passed on unchanged, zero and negative values included.
        const auto before = call.opt_arg<std::int64_t>("before");
        const auto limit = call.opt_arg<std::int64_t>("limit");
        return records_value(mention_log(before, limit));
    });
    registry.add("channel_threads_list", Mode::Async,
                 [](Call&) { return records_value(followed_threads()); });
    registry.add("channel_thread_read", Mode::Async, [](Call& call) {
        // A thread is named by the id of its root message, not by its channel; the cloud's answer
        // supplies the channel.
        const auto root = call.arg<json::Uuid>("rootMessageId");
        const auto last_read_seq = call.arg<std::int64_t>("lastReadSeq");
        thread_read(call.app(), call.state<AppState>("state")->pool, root.text, last_read_seq);
        return ipc::Value(nullptr);
    });
    registry.add("channel_thread_follow", Mode::Async, [](Call& call) {
        const auto root = call.arg<json::Uuid>("rootMessageId");
        const auto policy = call.arg<std::string>("policy");
        thread_follow(root.text, policy);
        return ipc::Value(nullptr);
    });
    registry.add("channels_palette_search", Mode::Async, [](Call& call) {
        const auto query = call.arg<std::string>("query");
        // The number of hits asked for is fixed at 8 here; the caller cannot change it.
        return records_value(search_messages(query, 8));
    });
}

}  // namespace pelko::cloud_channels
