#include "agent/commands.hpp"

#include "agent/usage.hpp"
#include "core/state.hpp"

namespace pelko::agent {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("usage_stats", Mode::Async, [](Call& call) {
        const auto window = call.arg<std::string>("window");
        const auto today = call.arg<std::string>("today");
        const auto state = call.state<AppState>("state");
        return usage::stats(state->pool, window, today).to_json();
    });
}

}  // namespace pelko::agent
