/*
 * Registers the commands that read and change the security posture of the active workspace. Both
 * answer through `posture_info`, so a caller handles one shape. The setter refuses a managed
 * workspace, then parses the name, and stores the posture only when both steps pass.
 */
#include "tools/commands.hpp"

#include <string>

#include "core/state.hpp"
#include "tools/security.hpp"
#include "workspace/workspace.hpp"

namespace pelko::tools {

namespace {

ipc::Value posture_info(security::SecurityPosture posture, bool managed) {
    ipc::Value info = ipc::Value::object();
    info["posture"] = security::to_string(posture);
    info["managed"] = managed;
    info["kernel_sandbox_supported"] = security::kernel_sandbox_supported();
    return info;
}

// Names must match exactly; an unknown one, such as "Sandboxed" or an empty string, throws instead
// of falling back to some posture, so nothing is stored for it.
security::SecurityPosture posture_named(const std::string& name) {
    if (name == "full_access") return security::SecurityPosture::FullAccess;
    if (name == "sandboxed") return security::SecurityPosture::Sandboxed;
    throw Error("unknown security posture: " + name);
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("security_posture_get", Mode::Async, [](Call& call) {
        auto state = call.state<AppState>("state");
        const std::string workspace_id = workspace::active_workspace_id(state->pool);
        const security::EffectivePosture effective = security::effective_for_workspace(workspace_id);
        return posture_info(effective.posture, effective.managed);
    });

    registry.add("security_posture_set", Mode::Async, [](Call& call) {
        const auto name = call.arg<std::string>("posture");
        auto state = call.state<AppState>("state");
        const std::string workspace_id = workspace::active_workspace_id(state->pool);
        // The organisation's word comes before the name is even looked at.
        if (security::effective_for_workspace(workspace_id).managed) {
            throw Error("this workspace's security posture is managed by your organization");
        }
        const security::SecurityPosture posture = posture_named(name);
        security::set_posture(workspace_id, posture);
        // `managed` can be a plain false because a managed workspace was refused above; the
        // posture is the one just stored, not read back.
        return posture_info(posture, false);
    });
}

}  // namespace pelko::tools
