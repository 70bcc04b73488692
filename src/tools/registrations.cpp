#include "tools/registrations.hpp"

#include <map>
#include <mutex>

namespace pelko::mcp_native {

namespace {

struct ModeOverrides {
    std::shared_mutex lock;
    std::map<std::string, std::string> modes;
};

ModeOverrides& mode_overrides() {
    static ModeOverrides overrides;
    return overrides;
}

}  // namespace

void set_mode_override(const std::string& thread_id, const std::string& mode) {
    ModeOverrides& overrides = mode_overrides();
    std::unique_lock guard(overrides.lock);
    overrides.modes[thread_id] = mode;
}

std::optional<std::string> mode_override(const std::string& thread_id) {
    ModeOverrides& overrides = mode_overrides();
    std::shared_lock guard(overrides.lock);
    auto at = overrides.modes.find(thread_id);
    if (at == overrides.modes.end()) return std::nullopt;
    return at->second;
}

}  // namespace pelko::mcp_native
