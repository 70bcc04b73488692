#include "wiki/commands.hpp"

#include "core/state.hpp"
#include "util/json.hpp"
#include "wiki/context.hpp"

namespace pelko::wiki {

void register_commands(ipc::Registry& registry) {
    registry.add("ensure_wiki_context", ipc::Mode::Async, [](ipc::Call& call) {
        auto organization_id = call.arg<json::Uuid>("organizationId");
        auto state = call.state<AppState>("state");
        auto background = call.state<BgPool>("bg");
        return ensure_wiki_context(call.app(), state->pool, background->pool, organization_id.text).to_json();
    });
}

}  // namespace pelko::wiki
