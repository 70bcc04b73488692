#include "core/commands.hpp"

#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "core/notify.hpp"

namespace pelko::core {

std::string greeting(const std::string& name) {
    return "Hello, " + name + "! You've been greeted from the Tavlin back end.";
}

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;
    using nlohmann::json;

    registry.add("greet", Mode::Main, [](Call& call) { return json(greeting(call.arg<std::string>("name"))); });

    // The window backdrop the front end asks about is never applied on this platform.
    registry.add("mica_applied", Mode::Main, [](Call&) { return json(false); });

    registry.add("set_do_not_disturb", Mode::Main, [](Call& call) {
        bool enabled = call.arg<bool>("enabled");
        notify::DND.store(enabled, std::memory_order_relaxed);
        return json(nullptr);
    });

    registry.add("cloud_base_url", Mode::Main, [](Call&) { return json(config::cloud_base_url()); });

    // The print panel is shown by the web view after the command has answered.
    registry.add("print_page", Mode::Main, [](Call& call) {
        const std::string& window = call.webview_window();
        call.app().windows().print(window);
        return json(nullptr);
    });

    registry.add("export_diagnostics", Mode::Main,
                 [](Call& call) { return json(diagnostics::export_diagnostics(call.app())); });
}

}  // namespace pelko::core
