#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/read_scope.hpp"

// What the approval gate knows of each live engine session, keyed by agent thread id: its read
// scope, its write scope, whether it runs sandboxed, its switched-off tools, its mode override,
// its sandbox-escape grant and the calls the gate refused. Registered when the session starts; the guard
// wipes it at the end.
namespace pelko::mcp_native {

// A thread's scope, shared: a root granted by the gate is seen by later calls, and a call that
// holds the scope keeps it alive after the registration is removed.
struct SharedScope {
    std::shared_mutex lock;
    read_scope::ReadScope scope;
};

// Clears every registration of the thread when dropped (not its waiting cards or questions).
class ReadScopeGuard {
public:
    explicit ReadScopeGuard(std::string thread_id);
    ReadScopeGuard(ReadScopeGuard&& other) noexcept;
    ReadScopeGuard& operator=(ReadScopeGuard&&) = delete;
    ReadScopeGuard(const ReadScopeGuard&) = delete;
    ~ReadScopeGuard();

private:
    std::string thread_id_;
    // False once moved from: only one guard clears the thread.
    bool active_ = true;
};

// `disabled_tools` are "mcp__{server}__{tool}" names; an empty set leaves an earlier one.
ReadScopeGuard register_read_scope(const std::string& thread_id, read_scope::ReadScope scope, bool sandboxed,
                                   std::set<std::string> disabled_tools);

// What a confined session may change without a card (normalised files and folders). A thread
// with none registered has no such limit.
void register_write_scope(const std::string& thread_id, std::vector<std::filesystem::path> paths);
std::optional<std::vector<std::filesystem::path>> write_scope_of(const std::string& thread_id);

std::shared_ptr<SharedScope> read_scope_of(const std::string& thread_id);
bool tool_disabled(const std::string& thread_id, const std::string& tool_name);
bool thread_sandboxed(const std::string& thread_id);

// The permission mode the gate uses for the thread's later calls instead of the hook's; the
// mode is not checked here.
void set_mode_override(const std::string& thread_id, const std::string& mode);
std::optional<std::string> mode_override(const std::string& thread_id);

void grant_sandbox_escape(const std::string& thread_id);
bool sandbox_escape_granted(const std::string& thread_id);

// The tool calls of the thread that the gate refused (by the engine's tool-use id), so that the
// engine's record of the call can say it was declined rather than that it failed.
void note_refused_call(const std::string& thread_id, const std::string& tool_use_id);
bool call_refused(const std::string& thread_id, const std::string& tool_use_id);

}  // namespace pelko::mcp_native
