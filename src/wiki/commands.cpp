#include "wiki/commands.hpp"

#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "util/json.hpp"
#include "wiki/context.hpp"
#include "wiki/docs.hpp"
#include "wiki/focus.hpp"
#include "wiki/history_commands.hpp"
#include "wiki/reindex.hpp"
#include "wiki/relocate.hpp"
#include "wiki/tree.hpp"
#include "wiki/uploads.hpp"

namespace pelko::wiki {

namespace {

// ---- Listing, moves, folders, appearance, types, sidebar order and sections ----

// A handle of the main pool (copies share the one pool).
db::Pool main_pool(ipc::Call& call) { return call.state<AppState>("state")->pool; }
std::string project_of(ipc::Call& call) { return call.arg<json::Uuid>("projectId").text; }

void register_tree_commands(ipc::Registry& registry) {
    registry.add("list_docs", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_docs(main_pool(call), project));
    });
    registry.add("list_linkables", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_linkables(main_pool(call), project));
    });
    registry.add("search_doc_bodies", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto query = call.arg<std::string>("query");
        return json::array_of(search_doc_bodies(main_pool(call), project, query));
    });
    registry.add("list_backlinks", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto doc_id = call.arg<std::string>("docId");
        return json::array_of(list_backlinks(main_pool(call), project, doc_id));
    });

    // One operation under the two names the front end calls it by.
    const auto move = [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto from = call.arg<std::string>("fromRel");
        const auto to = call.arg<std::string>("toRel");
        return ipc::Value(move_doc(main_pool(call), project, from, to));
    };
    registry.add("move_doc", ipc::Mode::Async, move);
    registry.add("move_file", ipc::Mode::Async, move);
    registry.add("doc_move_precheck", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        return doc_move_precheck(main_pool(call), project, rel_path).to_json();
    });

    registry.add("create_folder", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto dir = call.arg<std::string>("dirRel");
        create_folder(main_pool(call), project, dir);
        return ipc::Value();
    });
    registry.add("delete_folder", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto dir = call.arg<std::string>("dirRel");
        delete_folder(main_pool(call), project, dir);
        return ipc::Value();
    });
    registry.add("delete_doc", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        delete_doc(main_pool(call), project, rel_path);
        return ipc::Value();
    });
    registry.add("set_archived", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const bool archived = call.arg<bool>("archived");
        return set_archived(main_pool(call), project, rel_path, archived).to_json();
    });
    registry.add("set_folder_archived", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto dir = call.arg<std::string>("dirRel");
        const bool archived = call.arg<bool>("archived");
        set_folder_archived(main_pool(call), project, dir, archived);
        return ipc::Value();
    });

    registry.add("set_doc_appearance", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto icon = call.opt_arg<std::string>("icon");
        const auto icon_color = call.opt_arg<std::string>("iconColor");
        return set_doc_appearance(main_pool(call), project, rel_path, icon, icon_color).to_json();
    });
    registry.add("set_folder_appearance", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto dir = call.arg<std::string>("dirRel");
        const auto icon = call.opt_arg<std::string>("icon");
        const auto icon_color = call.opt_arg<std::string>("iconColor");
        set_folder_appearance(main_pool(call), project, dir, icon, icon_color);
        return ipc::Value();
    });
    registry.add("list_folder_appearance", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_folder_appearance(main_pool(call), project));
    });

    registry.add("list_types", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_types(main_pool(call), project));
    });
    registry.add("write_type", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto slug = call.arg<std::string>("slug");
        const auto name = call.arg<std::string>("name");
        const auto icon = call.opt_arg<std::string>("icon");
        const auto icon_color = call.opt_arg<std::string>("iconColor");
        const auto props = call.arg<nlohmann::json>("props");
        const auto template_body = call.arg<std::string>("template");
        return write_type(main_pool(call), project, slug, name, icon, icon_color, props, template_body)
            .to_json();
    });
    registry.add("change_doc_type", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto type_slug = call.arg<std::string>("typeSlug");
        return change_doc_type(main_pool(call), project, rel_path, type_slug).to_json();
    });
    registry.add("save_doc_as_type", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto slug = call.arg<std::string>("slug");
        const auto name = call.arg<std::string>("name");
        const auto icon = call.opt_arg<std::string>("icon");
        const auto icon_color = call.opt_arg<std::string>("iconColor");
        return save_doc_as_type(main_pool(call), project, rel_path, slug, name, icon, icon_color).to_json();
    });

    registry.add("list_tree_order", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_tree_order(main_pool(call), project));
    });
    registry.add("set_tree_order", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto keys = call.arg<std::vector<std::string>>("keys");
        set_tree_order(main_pool(call), project, keys);
        return ipc::Value();
    });
    registry.add("set_favorites_order", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto keys = call.arg<std::vector<std::string>>("keys");
        set_favorites_order(main_pool(call), project, keys);
        return ipc::Value();
    });
    registry.add("set_item_section", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto item_key = call.arg<std::string>("itemKey");
        const auto section = call.opt_arg<json::Uuid>("sectionId");
        set_item_section(main_pool(call), project, item_key,
                         section ? std::optional<std::string>(section->text) : std::nullopt);
        return ipc::Value();
    });
    registry.add("set_bookmark", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto item_key = call.arg<std::string>("itemKey");
        const bool bookmarked = call.arg<bool>("bookmarked");
        set_bookmark(main_pool(call), project, item_key, bookmarked);
        return ipc::Value();
    });
    registry.add("set_item_archived", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto item_key = call.arg<std::string>("itemKey");
        const bool archived = call.arg<bool>("archived");
        set_item_archived(main_pool(call), project, item_key, archived);
        return ipc::Value();
    });
    registry.add("set_full_width", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto item_key = call.arg<std::string>("itemKey");
        const bool full_width = call.arg<bool>("fullWidth");
        set_full_width(main_pool(call), project, item_key, full_width);
        return ipc::Value();
    });

    registry.add("list_sections", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_sections(main_pool(call), project));
    });
    registry.add("create_section", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto name = call.arg<std::string>("name");
        return create_section(main_pool(call), project, name).to_json();
    });
    registry.add("rename_section", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto id = call.arg<json::Uuid>("id");
        const auto name = call.arg<std::string>("name");
        rename_section(main_pool(call), project, id.text, name);
        return ipc::Value();
    });
    registry.add("delete_section", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto id = call.arg<json::Uuid>("id");
        delete_section(main_pool(call), project, id.text);
        return ipc::Value();
    });
    registry.add("reorder_sections", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        std::vector<std::string> ids;
        for (const json::Uuid& id : call.arg<std::vector<json::Uuid>>("ids")) ids.push_back(id.text);
        reorder_sections(main_pool(call), project, ids);
        return ipc::Value();
    });
}

// ---- Reindexing, folder renames, moves between spaces, uploads, history and focus ----

void register_history_commands(ipc::Registry& registry) {
    registry.add("reindex_wiki", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return ipc::Value(reindex(main_pool(call), project));
    });
    registry.add("rename_folder", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto from_dir = call.arg<std::string>("fromDir");
        const auto to_dir = call.arg<std::string>("toDir");
        rename_folder(main_pool(call), project, from_dir, to_dir);
        return ipc::Value();
    });
    registry.add("move_to_space", ipc::Mode::Async, [](ipc::Call& call) {
        const auto from_project = call.arg<json::Uuid>("fromProjectId");
        const auto rel_path = call.arg<std::string>("relPath");
        const auto to_project = call.arg<json::Uuid>("toProjectId");
        return move_to_space(main_pool(call), from_project.text, rel_path, to_project.text).to_json();
    });
    registry.add("write_asset", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto bytes = call.arg<std::vector<std::uint8_t>>("bytes");
        const auto ext = call.arg<std::string>("ext");
        const std::string data(bytes.begin(), bytes.end());
        return ipc::Value(write_asset(main_pool(call), project, data, ext));
    });
    registry.add("agent_save_upload", ipc::Mode::Async, [](ipc::Call& call) {
        const auto data_url = call.arg<std::string>("dataUrl");
        const auto filename = call.arg<std::string>("filename");
        const auto home_project = call.opt_arg<json::Uuid>("homeProjectId");
        const auto workspace = call.opt_arg<json::Uuid>("workspaceId");
        const auto text = [](const std::optional<json::Uuid>& id) {
            return id ? std::optional<std::string>(id->text) : std::nullopt;
        };
        return ipc::Value(agent_save_upload(call.app(), main_pool(call), data_url, filename,
                                            text(home_project), text(workspace))
                              .string());
    });
    registry.add("channel_home_project_folder", ipc::Mode::Async, [](ipc::Call& call) {
        const auto home_project = call.arg<json::Uuid>("homeProjectId");
        return ipc::Value(home_project_folder(main_pool(call), home_project.text).string());
    });
    registry.add("upload_locate", ipc::Mode::Async, [](ipc::Call& call) {
        const auto path = call.arg<std::string>("path");
        std::optional<LocatedProjectFile> found = upload_locate(main_pool(call), path);
        return found ? found->to_json() : ipc::Value();
    });
    registry.add("file_history", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        return json::array_of(file_history(main_pool(call), project, rel_path));
    });
    registry.add("doc_last_editor", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        auto entry = doc_last_editor(main_pool(call), project, rel_path);
        return entry ? entry->to_json() : ipc::Value();
    });
    registry.add("file_diff", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto sha = call.arg<std::string>("sha");
        return ipc::Value(file_diff(main_pool(call), project, rel_path, sha));
    });
    registry.add("file_content_at", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto sha = call.arg<std::string>("sha");
        auto text = file_content_at(main_pool(call), project, rel_path, sha);
        return text ? ipc::Value(*text) : ipc::Value();
    });
    registry.add("file_restore", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        const auto rel_path = call.arg<std::string>("relPath");
        const auto sha = call.arg<std::string>("sha");
        file_restore(main_pool(call), project, rel_path, sha);
        return ipc::Value();
    });
    registry.add("list_deleted_docs", ipc::Mode::Async, [](ipc::Call& call) {
        const std::string project = project_of(call);
        return json::array_of(list_deleted_docs(main_pool(call), project));
    });
    registry.add("ui_set_focus", ipc::Mode::Main, [](ipc::Call& call) {
        const auto value = call.arg<nlohmann::json>("snapshot");
        focus::FocusSnapshot snapshot;
        try {
            snapshot = focus::FocusSnapshot::from_json(value);
        } catch (const json::ReadError& e) {
            throw Error(ipc::invalid_args("snapshot", call.command(), e.message()));
        }
        // Over the headless socket no window made the call; the main window's entry is the one
        // agents read.
        call.state<focus::FocusStore>("focus")->set(call.window().value_or("main"), snapshot);
        return ipc::Value();
    });
}

}  // namespace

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
    registry.add("rename_doc", ipc::Mode::Async, [](ipc::Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto new_title = call.arg<std::string>("newTitle");
        auto state = call.state<AppState>("state");
        return rename_doc(call.app(), state->pool, project_id.text, rel_path, new_title).to_json();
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
    register_tree_commands(registry);
    register_history_commands(registry);
}

}  // namespace pelko::wiki
