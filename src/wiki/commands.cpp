#include "wiki/commands.hpp"

#include "core/state.hpp"
#include "util/json.hpp"
#include "wiki/context.hpp"
#include "wiki/docs.hpp"

namespace pelko::wiki {

void register_commands(ipc::Registry& registry) {
    registry.add("ensure_wiki_context", ipc::Mode::Async, [](ipc::Call& call) {
        auto organization_id = call.arg<json::Uuid>("organizationId");
        auto state = call.state<AppState>("state");
        auto background = call.state<BgPool>("bg");
        return ensure_wiki_context(call.app(), state->pool, background->pool, organization_id.text).to_json();
    });

    // Documents created, saved and read, and the folders they live in.
    registry.add("create_doc", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto dir_rel = call.arg<std::string>("dirRel");
        auto title = call.arg<std::string>("title");
        auto state = call.state<AppState>("state");
        return create_doc_with(call.app(), state->pool, project_id.text, dir_rel, title, "doc",
                               nlohmann::json::object(), "")
            .to_json();
    });
    registry.add("write_doc", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto title = call.arg<std::string>("title");
        auto body = call.arg<std::string>("body");
        auto props = call.opt_arg<nlohmann::json>("props");
        auto prop_data = call.opt_arg<nlohmann::json>("propData");
        auto state = call.state<AppState>("state");
        return write_doc(call.app(), state->pool, project_id.text, rel_path, title, body, props, prop_data)
            .to_json();
    });
    registry.add("read_doc", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto state = call.state<AppState>("state");
        return read_doc(call.app(), state->pool, project_id.text, rel_path).to_json();
    });
    registry.add("read_doc_raw", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto state = call.state<AppState>("state");
        return nlohmann::ordered_json(read_doc_raw(state->pool, project_id.text, rel_path));
    });
    registry.add("write_doc_raw", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto content = call.arg<std::string>("content");
        auto state = call.state<AppState>("state");
        write_doc_raw(call.app(), state->pool, project_id.text, rel_path, content);
        return nlohmann::ordered_json();
    });
    registry.add("file_info", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto state = call.state<AppState>("state");
        return file_info(state->pool, project_id.text, rel_path).to_json();
    });
    registry.add("project_root", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        return nlohmann::ordered_json(project_root(state->pool, project_id.text));
    });
    registry.add("vault_root", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        return nlohmann::ordered_json(vault_root(state->pool, project_id.text));
    });
}

}  // namespace pelko::wiki
