#include "sync/sync.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace pelko::sync {

void FlushReply::acknowledge() {
    {
        std::lock_guard guard(mutex);
        acknowledged = true;
    }
    done.notify_all();
}

void acknowledge(const Flush& flush) {
    if (flush.reply) flush.reply->acknowledge();
}

struct SyncQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<SyncMsg> messages;

    void push(SyncMsg message) {
        {
            std::lock_guard guard(mutex);
            messages.push_back(std::move(message));
        }
        arrived.notify_one();
    }
};

namespace {

// SYNC_TX: the sender half of the one channel into the scheduler. Senders copy the pointer
// under the mutex and push outside it, so a send costs two short lock holds and never waits
// for the receiver.
struct SenderCell {
    std::mutex mutex;
    std::shared_ptr<SyncQueue> queue;
};

SenderCell& SYNC_TX() {
    // Never destroyed: a detached change task may still touch a project while the process exits.
    static auto* cell = new SenderCell;
    return *cell;
}

std::shared_ptr<SyncQueue> current_sender() {
    SenderCell& cell = SYNC_TX();
    std::lock_guard guard(cell.mutex);
    return cell.queue;
}

void send(SyncMsg message) {
    if (std::shared_ptr<SyncQueue> queue = current_sender()) queue->push(std::move(message));
}

// A message that cannot be queued (no memory for it) is dropped like one sent before the
// scheduler starts: the next change or turn end of the project asks again.
template <class Make>
void send_or_drop(Make&& make) noexcept {
    try {
        send(make());
    } catch (...) {
        // A message that cannot be queued (no memory for it) is dropped like one sent before
        // the scheduler starts. Logging it would need the memory that just ran out.
    }
}

}  // namespace

SyncReceiver::SyncReceiver(std::shared_ptr<SyncQueue> queue) : queue_(std::move(queue)) {}

std::optional<SyncMsg> SyncReceiver::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->arrived.wait_for(lock, timeout, [&] { return !queue_->messages.empty(); })) {
        return std::nullopt;
    }
    SyncMsg message = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return message;
}

std::optional<SyncReceiver> install_sync_channel() {
    SenderCell& cell = SYNC_TX();
    std::lock_guard guard(cell.mutex);
    if (cell.queue) return std::nullopt;
    cell.queue = std::make_shared<SyncQueue>();
    return SyncReceiver(cell.queue);
}

void uninstall_sync_channel() {
    SenderCell& cell = SYNC_TX();
    std::lock_guard guard(cell.mutex);
    cell.queue.reset();
}

void touch(const std::string& project_id) {
    send_or_drop([&] { return SyncMsg(Touch{project_id}); });
}

void request_sync_now(const std::string& project_id, std::string_view trigger) {
    send_or_drop([&] { return SyncMsg(SyncNow{project_id, std::string(trigger)}); });
}

void remote_changed(const std::string& project_id) {
    send_or_drop([&] { return SyncMsg(RemoteChanged{project_id, std::string(REPO_EVENT)}); });
}

void flush_all_blocking(std::chrono::milliseconds timeout) {
    std::shared_ptr<SyncQueue> queue = current_sender();
    if (!queue) return;
    auto reply = std::make_shared<FlushReply>();
    queue->push(Flush{reply});
    // Real time, not the program's clock: this bounds how long the exit path may hang.
    std::unique_lock lock(reply->mutex);
    reply->done.wait_for(lock, timeout, [&] { return reply->acknowledged; });
}

std::int64_t pending_count(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select count(*) from files where project_id = $1 and synced_commit is distinct from last_commit and not local_only)";
    db::Lease connection = pool.acquire();
    return connection->exec(SQL, {db::param(project_id)}).int64(0, 0);
}

std::vector<std::string> projects_pending_push(const db::Pool& pool) {
    static constexpr std::string_view SQL =
        R"(select p.id from projects p where p.mode = 'managed' and exists (select 1 from files f where f.project_id = p.id and f.synced_commit is distinct from f.last_commit and not f.local_only) order by p.id)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL);
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.text(row, 0));
    return ids;
}

std::int64_t conflict_count(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select count(*) from sync_conflicts where project_id = $1)";
    db::Lease connection = pool.acquire();
    return connection->exec(SQL, {db::param(project_id)}).int64(0, 0);
}

}  // namespace pelko::sync
