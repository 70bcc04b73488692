/*
 * Connects the managed installs to the program at two points: a command that installs an engine on
 * request, and the install of the default engine at start. Both go through ensure_one and then
 * have the manager refresh its registry, so that a new copy is picked up. The command passes a
 * failed install on to its caller, while the start-up path logs it and carries on.
 */
#include "engines/install_commands.hpp"

#include "engines/commands.hpp"
#include "engines/installs.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace pelko::engines {

namespace {

constexpr std::string_view TARGET = "pelko_lib::engines";

}  // namespace

void register_install_commands(ipc::Registry& registry) {
    registry.add("engines_install", ipc::Mode::Async, [](ipc::Call& call) {
        const auto engine_kind = call.arg<std::string>("kind");
        const std::optional<Engine> engine = engine_of_kind(engine_kind);
        if (!engine) throw Error("unknown engine: " + engine_kind);
        // Waits while the start-up install runs, then finds its copy in place.
        ensure_one(*engine);
        call.state<agent::AgentManager>("manager")->refresh_registry();
        return overview_answer();
    });
}

void startup_install(agent::AgentManager& manager) {
    const std::optional<std::string> driver = manager.agent_defaults().driver;
    const std::optional<Engine> engine = driver ? engine_of_kind(*driver) : std::nullopt;
    if (engine) {
        try {
            ensure_one(*engine);
        } catch (const std::exception& e) {
            log::warn(TARGET,
                      "managed engine install failed for {} {} (falling back to the user's binary): {}",
                      name(*engine), pinned_version(*engine), full_message(e));
        }
    }
    // Outside the try block, so it also runs after a failed install or when no engine is set.
    manager.refresh_registry();
}

}  // namespace pelko::engines
