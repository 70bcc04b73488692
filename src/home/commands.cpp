#include "home/commands.hpp"

#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/state.hpp"
#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "index/source.hpp"
#include "util/json.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

std::string uuid_arg(const Call& call, std::string_view key) { return call.arg<json::Uuid>(key).text; }

// A home project named by the generic "id" reaches only the signed-in organisation's, as the
// ids that the guard of every call knows by name do.
std::string home_project_id_arg(const Call& call) {
    std::string home_project_id = uuid_arg(call, "id");
    workspace::require_signed_in(pool_of(call), home_project_id);
    return home_project_id;
}

// A push after a local change is the next sync's to make good: the change itself stands.
void push_quietly(const db::Pool& pool, const std::string& home_project_id) {
    try {
        push_context_refs(pool, home_project_id);
    } catch (const std::exception&) {
    }
}

void register_registry_commands(ipc::Registry& registry) {
    registry.add("list_home_projects", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        return Value(json::array_of(list_home_projects(pool_of(call), workspace_id)));
    });
    registry.add("create_home_project", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const std::string name = call.arg<std::string>("name");
        const std::optional<std::string> visibility = call.opt_arg<std::string>("visibility");
        const db::Pool pool = pool_of(call);
        const HomeProject created =
            create_home_project(pool, workspace_id, name, visibility == "private" ? "private" : "public");
        try {
            cloud_channels::ensure_project_channel_for_home(pool, created.id);
        } catch (const std::exception& e) {
            try {
                pool.acquire()->exec(R"(delete from home_projects where id = $1)", {db::param(created.id)});
            } catch (const std::exception&) {
                // The row stays unbound; the answer is the cloud's failure all the same.
            }
            throw Error(
                "Tavlin could not set up the project's shared space. Check your connection and try again. (" +
                std::string(e.what()) + ")");
        }
        return Value(created.to_json());
    });
    registry.add("delete_home_project", Mode::Async, [](Call& call) {
        const std::string id = home_project_id_arg(call);
        delete_home_project(pool_of(call), id);
        return Value(nullptr);
    });
    registry.add("touch_home_project", Mode::Async, [](Call& call) {
        const std::string id = home_project_id_arg(call);
        pool_of(call).acquire()->exec(R"(update home_projects set last_opened_at = now() where id = $1)",
                                      {db::param(id)});
        return Value(nullptr);
    });
    registry.add("rename_home_project", Mode::Async, [](Call& call) {
        const std::string id = home_project_id_arg(call);
        const std::string name = call.arg<std::string>("name");
        return Value(rename_home_project(pool_of(call), id, name).to_json());
    });
}

void register_context_commands(ipc::Registry& registry) {
    registry.add("list_home_contexts", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        return Value(json::array_of(list_contexts(pool_of(call), home_project_id)));
    });
    registry.add("add_home_context", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        const std::string project_id = uuid_arg(call, "projectId");
        const std::string rel_path = call.arg<std::string>("relPath");
        const std::string kind = call.arg<std::string>("kind");
        try {
            check_context_kind(kind);
        } catch (const json::ReadError& e) {
            throw Error(ipc::invalid_args("kind", call.command(), e.message()));
        }
        const db::Pool pool = pool_of(call);
        const ProjectContext added = add_context(pool, home_project_id, project_id, rel_path, kind);
        push_quietly(pool, home_project_id);
        return Value(added.to_json());
    });
    registry.add("bring_home_context", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        const std::string project_id = uuid_arg(call, "projectId");
        const std::string rel_path = call.arg<std::string>("relPath");
        const db::Pool pool = pool_of(call);
        try {
            cloud_channels::ensure_project_channel_for_home(pool, home_project_id);
        } catch (const std::exception&) {
            // The storage lookup of the bring asks again and says what is missing.
        }
        const ProjectContext brought = bring_context(pool, home_project_id, project_id, rel_path);
        push_quietly(pool, home_project_id);
        return Value(brought.to_json());
    });
    registry.add("remove_home_context", Mode::Async, [](Call& call) {
        const std::string context_id = uuid_arg(call, "contextId");
        const db::Pool pool = pool_of(call);
        std::optional<std::string> home_project_id;
        try {
            db::Result owner = pool.acquire()->exec(
                R"(select home_project_id from project_contexts where id = $1)", {db::param(context_id)});
            if (owner.rows() > 0) home_project_id = owner.text(0, 0);
        } catch (const std::exception&) {
            // Without its home project the removal still happens; only the push is left out.
        }
        if (home_project_id) workspace::require_signed_in(pool, *home_project_id);
        if (const std::optional<std::string> orphan = remove_context(pool, context_id)) {
            pool.acquire()->exec(R"(delete from projects where id = $1 and mode = 'referenced')",
                                 {db::param(*orphan)});
            source::stop_source_watcher(call.app(), *orphan);
        }
        if (home_project_id) push_quietly(pool, *home_project_id);
        return Value(nullptr);
    });
}

void register_reconcile_commands(ipc::Registry& registry) {
    registry.add("reconcile_project_channels", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        reconcile_project_channels(pool_of(call), workspace_id);
        return Value(nullptr);
    });
    registry.add("promote_projects", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        return Value(promote_projects(pool_of(call), workspace_id));
    });
}

// The Home sidebar's own arrangement: personal and local, stored as given and never sent.

Value section_of(const db::Result& rows, int row) {
    Value section;
    section["id"] = rows.text(row, 0);
    section["name"] = rows.text(row, 1);
    section["position"] = rows.int64(row, 2);
    return section;
}

// Writes each key's index in the list as its position in one transaction: all or nothing.
// Stores the keys' positions under their owner; `owner_key` is the owner's foreign key, whose
// violation says that no owner has the id (`not_found`).
void store_positions(const db::Pool& pool, std::string_view sql, const std::string& owner,
                     const std::vector<std::string>& keys, std::string_view owner_key,
                     std::string not_found) {
    db::Lease connection = pool.acquire();
    db::naming_violations({{owner_key, std::move(not_found)}}, [&] {
        db::transaction(*connection, [&](db::Connection& tx) {
            for (std::size_t index = 0; index < keys.size(); ++index)
                tx.exec(sql, {db::param(owner), db::param(keys[index]),
                              db::param(static_cast<std::int64_t>(index))});
        });
    });
}

void register_sidebar_commands(ipc::Registry& registry) {
    registry.add("list_home_sections", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        db::Result rows = pool_of(call).acquire()->exec(
            R"(select id, name, position from home_sections where workspace_id = $1 order by position, name)",
            {db::param(workspace_id)});
        Value sections = Value::array();
        for (int row = 0; row < rows.rows(); ++row) sections.push_back(section_of(rows, row));
        return sections;
    });
    registry.add("create_home_section", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const std::string name = call.arg<std::string>("name");
        db::Result row = db::naming_violations(
            {{"home_sections_workspace_id_fkey", workspace::workspace_not_found(workspace_id)}}, [&] {
                return pool_of(call).acquire()->exec(
                    R"(insert into home_sections (workspace_id, name, position) values ($1, $2, coalesce((select max(position) + 1 from home_sections where workspace_id = $1), 0)) returning id, name, position)",
                    {db::param(workspace_id), db::param(name)});
            });
        return section_of(row, 0);
    });
    registry.add("rename_home_section", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const std::string id = uuid_arg(call, "id");
        const std::string name = call.arg<std::string>("name");
        pool_of(call).acquire()->exec(
            R"(update home_sections set name = $3 where workspace_id = $1 and id = $2)",
            {db::param(workspace_id), db::param(id), db::param(name)});
        return Value(nullptr);
    });
    registry.add("delete_home_section", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const std::string id = uuid_arg(call, "id");
        pool_of(call).acquire()->exec(R"(delete from home_sections where workspace_id = $1 and id = $2)",
                                      {db::param(workspace_id), db::param(id)});
        return Value(nullptr);
    });
    registry.add("list_home_sidebar_order", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        db::Result rows = pool_of(call).acquire()->exec(
            R"(select item_key, section_id, position from home_sidebar_order where workspace_id = $1)",
            {db::param(workspace_id)});
        Value placements = Value::array();
        for (int row = 0; row < rows.rows(); ++row) {
            Value placement;
            placement["item_key"] = rows.text(row, 0);
            const std::optional<std::string> section = rows.get(row, 1);
            placement["section_id"] = section ? Value(*section) : Value(nullptr);
            placement["position"] = rows.int64(row, 2);
            placements.push_back(std::move(placement));
        }
        return placements;
    });
    registry.add("set_home_item_section", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const std::string item_key = call.arg<std::string>("itemKey");
        const std::optional<json::Uuid> section = call.opt_arg<json::Uuid>("sectionId");
        db::naming_violations(
            {{"home_sidebar_order_workspace_id_fkey", workspace::workspace_not_found(workspace_id)},
             {"home_sidebar_order_section_id_fkey", "section not found: " + (section ? section->text : "")}},
            [&] {
                pool_of(call).acquire()->exec(
                    R"(insert into home_sidebar_order (workspace_id, item_key, position, section_id) values ($1, $2, 0, $3) on conflict (workspace_id, item_key) do update set section_id = excluded.section_id)",
                    {db::param(workspace_id), db::param(item_key),
                     section ? db::param(section->text) : db::Param{}});
            });
        return Value(nullptr);
    });
    registry.add("set_home_sidebar_order", Mode::Async, [](Call& call) {
        const std::string workspace_id = uuid_arg(call, "workspaceId");
        const auto keys = call.arg<std::vector<std::string>>("keys");
        store_positions(
            pool_of(call),
            R"(insert into home_sidebar_order (workspace_id, item_key, position) values ($1, $2, $3) on conflict (workspace_id, item_key) do update set position = excluded.position)",
            workspace_id, keys, "home_sidebar_order_workspace_id_fkey",
            workspace::workspace_not_found(workspace_id));
        return Value(nullptr);
    });
    registry.add("list_home_session_order", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        db::Result rows = pool_of(call).acquire()->exec(
            R"(select thread_id, position from home_session_order where home_project_id = $1)",
            {db::param(home_project_id)});
        Value orders = Value::array();
        for (int row = 0; row < rows.rows(); ++row) {
            Value order;
            order["thread_id"] = rows.text(row, 0);
            order["position"] = rows.int64(row, 1);
            orders.push_back(std::move(order));
        }
        return orders;
    });
    registry.add("set_home_session_order", Mode::Async, [](Call& call) {
        const std::string home_project_id = uuid_arg(call, "homeProjectId");
        const auto thread_ids = call.arg<std::vector<std::string>>("threadIds");
        store_positions(
            pool_of(call),
            R"(insert into home_session_order (home_project_id, thread_id, position) values ($1, $2, $3) on conflict (home_project_id, thread_id) do update set position = excluded.position)",
            home_project_id, thread_ids, "home_session_order_home_project_id_fkey",
            workspace::home_project_not_found(home_project_id));
        return Value(nullptr);
    });
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    register_registry_commands(registry);
    register_context_commands(registry);
    register_reconcile_commands(registry);
    register_sidebar_commands(registry);
}

}  // namespace pelko::home
