#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db.hpp"

// Project sync: the one channel into the sync scheduler, through which everything that wants
// a project synced sends its message, and the per-project counts that sync reports.
namespace pelko::sync {

// A local change of the project was committed; the scheduler syncs it 30 s after the latest
// such mark, under the trigger "local-change".
struct Touch {
    static constexpr std::string_view TRIGGER = "local-change";
    std::string project_id;

    bool operator==(const Touch&) const = default;
};

// A request to sync the project at once, under `trigger` (a fixed text such as
// AGENT_TURN_END).
struct SyncNow {
    std::string project_id;
    std::string trigger;

    bool operator==(const SyncNow&) const = default;
};

// The trigger of the sync asked for when an agent turn in the project has ended.
inline constexpr std::string_view AGENT_TURN_END = "agent-turn-end";

// One message into the scheduler. The scheduler's other kinds join this variant.
using SyncMsg = std::variant<Touch, SyncNow>;

struct SyncQueue;

// The receiving end of the channel into the scheduler: unbounded, any number of senders, one
// receiver.
class SyncReceiver {
public:
    explicit SyncReceiver(std::shared_ptr<SyncQueue> queue);

    // The oldest message not yet received, waiting at most `timeout` for one; none when none
    // came in that time.
    std::optional<SyncMsg> recv_for(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<SyncQueue> queue_;
};

// Installs the process-wide sender SYNC_TX and gives its receiver. Until a sender is
// installed every send is dropped: changes made before the scheduler starts are not
// remembered. None when a sender is installed already; its receiver keeps the messages.
std::optional<SyncReceiver> install_sync_channel();

// Removes the installed sender, so later sends are dropped again; nothing happens without one.
void uninstall_sync_channel();

// Marks the project for a sync (a Touch message). Does nothing while no sender is installed.
// Never waits and never fails.
void touch(const std::string& project_id);

// Asks for a sync of the project now (a SyncNow message). Does nothing while no sender is
// installed. Never waits and never fails.
void sync_now(const std::string& project_id, std::string_view trigger);

// The number of the project's files rows kept on this machine only. Throws the database error.
std::int64_t local_only_count(const db::Pool& pool, const std::string& project_id);

}  // namespace pelko::sync
