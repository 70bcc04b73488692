/*
 * Holds the per-thread state of live sessions in seven process-wide tables keyed by thread id.
 * Registering a read scope yields a guard, and the other setters add to the same thread's state
 * while the session runs. Dropping the guard erases the thread from all seven tables, so a table
 * added here must be added to the guard's destructor too. Lookups take the shared lock and return
 * a copy, a flag or a shared pointer, so no reference into a table outlives its lock.
 */
#include "tools/registrations.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pelko::mcp_native {

namespace {

// One per-thread table behind its own reader-writer lock. The tables are never locked two at
// a time, so no order between them can deadlock.
template <class Items>
struct Table {
    std::shared_mutex lock;
    Items items;
};

Table<std::map<std::string, std::shared_ptr<SharedScope>>> READ_SCOPES;
Table<std::map<std::string, std::string>> MODE_OVERRIDES;
Table<std::set<std::string>> SANDBOX_ESCAPES;
Table<std::set<std::string>> SANDBOXED_THREADS;
Table<std::map<std::string, std::set<std::string>>> DISABLED_TOOLS;
Table<std::map<std::string, std::vector<std::filesystem::path>>> WRITE_SCOPES;
Table<std::map<std::string, std::set<std::string>>> REFUSED_CALLS;

template <class Items>
void erase_thread(Table<Items>& table, const std::string& thread_id) {
    // Erasing a thread that has no entry does nothing, so the guard need not know which tables
    // were filled.
    std::unique_lock guard(table.lock);
    table.items.erase(thread_id);
}

bool holds_thread(Table<std::set<std::string>>& table, const std::string& thread_id) {
    std::shared_lock guard(table.lock);
    return table.items.contains(thread_id);
}

}  // namespace

ReadScopeGuard::ReadScopeGuard(std::string thread_id) : thread_id_(std::move(thread_id)) {}

// Takes over the duty to clear and switches the source off; without the exchange, the moved-from
// guard would clear tables as well when it is destroyed.
ReadScopeGuard::ReadScopeGuard(ReadScopeGuard&& other) noexcept
    : thread_id_(std::move(other.thread_id_)), active_(std::exchange(other.active_, false)) {}

// The tables are wiped one by one, so a concurrent reader may find some of the thread's state gone
// and some still there. The wipe goes by thread id, not by registration: it also removes anything
// registered for the same thread after this guard was made.
ReadScopeGuard::~ReadScopeGuard() {
    if (!active_) return;
    erase_thread(READ_SCOPES, thread_id_);
    erase_thread(MODE_OVERRIDES, thread_id_);
    erase_thread(SANDBOX_ESCAPES, thread_id_);
    erase_thread(SANDBOXED_THREADS, thread_id_);
    erase_thread(DISABLED_TOOLS, thread_id_);
    erase_thread(WRITE_SCOPES, thread_id_);
    erase_thread(REFUSED_CALLS, thread_id_);
}

ReadScopeGuard register_read_scope(const std::string& thread_id, read_scope::ReadScope scope, bool sandboxed,
                                   std::set<std::string> disabled_tools) {
    // A new object is made for each registration, so a call still holding the thread's earlier
    // scope goes on with that one and does not see the new roots.
    auto shared = std::make_shared<SharedScope>();
    shared->scope = std::move(scope);
    {
        auto& table = READ_SCOPES;
        std::unique_lock guard(table.lock);
        table.items[thread_id] = std::move(shared);
    }
    // A session that is not sandboxed clears nothing: only the guard's drop does.
    if (sandboxed) {
        auto& table = SANDBOXED_THREADS;
        std::unique_lock guard(table.lock);
        table.items.insert(thread_id);
    }
    if (!disabled_tools.empty()) {
        auto& table = DISABLED_TOOLS;
        std::unique_lock guard(table.lock);
        table.items[thread_id] = std::move(disabled_tools);
    }
    // The caller must keep the guard for as long as the session runs: ignoring the result destroys
    // it at once and undoes the registration.
    return ReadScopeGuard(thread_id);
}

void register_write_scope(const std::string& thread_id, std::vector<std::filesystem::path> paths) {
    auto& table = WRITE_SCOPES;
    std::unique_lock guard(table.lock);
    table.items[thread_id] = std::move(paths);
}

// An empty list and none are different results: an empty one was registered and names no path,
// while none means that nothing was registered for the thread.
std::optional<std::vector<std::filesystem::path>> write_scope_of(const std::string& thread_id) {
    auto& table = WRITE_SCOPES;
    std::shared_lock guard(table.lock);
    auto at = table.items.find(thread_id);
    if (at == table.items.end()) return std::nullopt;
    return at->second;
}

// The table's lock covers only the lookup. The scope behind the pointer is shared with other calls
// and has its own lock, to be taken by whoever reads or changes it.
std::shared_ptr<SharedScope> read_scope_of(const std::string& thread_id) {
    auto& table = READ_SCOPES;
    std::shared_lock guard(table.lock);
    auto at = table.items.find(thread_id);
    if (at == table.items.end()) return nullptr;
    return at->second;
}

bool tool_disabled(const std::string& thread_id, const std::string& tool_name) {
    auto& table = DISABLED_TOOLS;
    std::shared_lock guard(table.lock);
    auto at = table.items.find(thread_id);
    return at != table.items.end() && at->second.contains(tool_name);
}

bool thread_sandboxed(const std::string& thread_id) { return holds_thread(SANDBOXED_THREADS, thread_id); }

// A later mode replaces the earlier one; there is no call to remove it before the guard is
// dropped.
void set_mode_override(const std::string& thread_id, const std::string& mode) {
    auto& table = MODE_OVERRIDES;
    std::unique_lock guard(table.lock);
    table.items[thread_id] = mode;
}

std::optional<std::string> mode_override(const std::string& thread_id) {
    auto& table = MODE_OVERRIDES;
    std::shared_lock guard(table.lock);
    auto at = table.items.find(thread_id);
    if (at == table.items.end()) return std::nullopt;
    return at->second;
}

// Granting twice is the same as once, and the grant lasts until the guard is dropped.
void grant_sandbox_escape(const std::string& thread_id) {
    auto& table = SANDBOX_ESCAPES;
    std::unique_lock guard(table.lock);
    table.items.insert(thread_id);
}

bool sandbox_escape_granted(const std::string& thread_id) { return holds_thread(SANDBOX_ESCAPES, thread_id); }

void note_refused_call(const std::string& thread_id, const std::string& tool_use_id) {
    auto& table = REFUSED_CALLS;
    std::unique_lock guard(table.lock);
    // The first refusal of a thread creates its set, and noting the same call again changes
    // nothing. The ids pile up until the guard clears them.
    table.items[thread_id].insert(tool_use_id);
}

bool call_refused(const std::string& thread_id, const std::string& tool_use_id) {
    auto& table = REFUSED_CALLS;
    std::shared_lock guard(table.lock);
    auto at = table.items.find(thread_id);
    return at != table.items.end() && at->second.contains(tool_use_id);
}

}  // namespace pelko::mcp_native
