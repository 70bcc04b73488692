#include "home/home_projects.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "agent/manager.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/record_row.hpp"
#include "formats/wiki.hpp"
#include "home/contexts.hpp"
#include "util/log.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

// The server's ISO text of a timestamptz in the session's UTC zone ("2026-01-02 03:04:05.12+00")
// in RFC 3339 form ("2026-01-02T03:04:05.120Z"). The server drops trailing zeros of the
// fraction; the written form pads it to 3, 6 or 9 digits, the fewest that hold it.
std::string rfc3339_from_server(std::string_view text) {
    std::size_t zone = text.find_last_of("+-");
    // The date's own hyphens come before the time; an offset only follows the time part.
    if (zone == std::string_view::npos || zone < text.find(':')) zone = text.size();
    std::string_view stamp = text.substr(0, zone);
    std::string out(stamp.substr(0, stamp.find('.')));
    for (char& c : out) {
        if (c == ' ') c = 'T';
    }
    if (std::size_t dot = stamp.find('.'); dot != std::string_view::npos) {
        std::string digits(stamp.substr(dot + 1));
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty()) {
            std::size_t width = digits.size() <= 3 ? 3 : digits.size() <= 6 ? 6 : 9;
            digits.resize(width, '0');
            out += "." + digits;
        }
    }
    return out + "Z";
}

}  // namespace

HomeProject HomeProject::from_row(const db::Result& result, int row) {
    HomeProject project = record::read_row<HomeProject>(result, row);
    if (std::optional<std::string> stamp = result.get(row, "last_opened_at"))
        project.last_opened_at = rfc3339_from_server(*stamp);
    return project;
}

namespace {

std::vector<HomeProject> list_home_projects_on(db::Connection& connection, const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select p.id, p.workspace_id, p.name, p.project_uid, p.channel_id, p.last_opened_at, p.visibility, coalesce(c.project_uid = 'org-general', false) as is_org_general from home_projects p left join channel_cache c on c.id = p.channel_id where p.workspace_id = $1 order by p.created_at)";
    return db::map_rows(connection.exec(SQL, {db::param(workspace_id)}), HomeProject::from_row);
}

std::vector<std::string> taken_folder_names_on(db::Connection& connection, const std::string& workspace_id,
                                               const std::optional<std::string>& except) {
    std::vector<std::string> taken;
    for (const HomeProject& project : list_home_projects_on(connection, workspace_id)) {
        if (project.id != except)
            taken.push_back(wiki::home_project_slug(project.name, project.project_uid, project.id));
    }
    return taken;
}

std::string vacant_name_on(db::Connection& connection, const std::string& workspace_id,
                           const std::string& name) {
    const std::vector<std::string> taken = taken_folder_names_on(connection, workspace_id, std::nullopt);
    const auto is_taken = [&](const std::string& candidate) {
        // A name without a letter or digit takes its folder from the new project's own uid.
        const std::string slug = wiki::slugify(candidate);
        if (slug != wiki::home_project_slug(candidate, "-", "-")) return false;
        return std::find(taken.begin(), taken.end(), slug) != taken.end();
    };
    // A second "general" is the workspace's one general project asked for again: its own index
    // refuses it, and no other name stands in for it.
    if (name == "general" || !is_taken(name)) return name;
    // A name written as its own folder name takes the suffix as the folder does.
    const std::string separator = wiki::slugify(name) == name ? "-" : " ";
    for (int number = 2;; ++number) {
        std::string candidate = name + separator + std::to_string(number);
        if (!is_taken(candidate)) return candidate;
    }
}

}  // namespace

std::vector<HomeProject> list_home_projects(const db::Pool& pool, const std::string& workspace_id) {
    return list_home_projects_on(*pool.acquire(), workspace_id);
}

std::vector<std::string> taken_folder_names(const db::Pool& pool, const std::string& workspace_id,
                                            const std::optional<std::string>& except) {
    return taken_folder_names_on(*pool.acquire(), workspace_id, except);
}

std::string vacant_home_project_name(const db::Pool& pool, const std::string& workspace_id,
                                     const std::string& name) {
    return vacant_name_on(*pool.acquire(), workspace_id, name);
}

HomeProject create_home_project(const db::Pool& pool, const std::string& workspace_id,
                                const std::string& name, const std::string& visibility,
                                const std::optional<std::string>& id) {
    static constexpr std::string_view SQL =
        R"(insert into home_projects (id, workspace_id, name, project_uid, visibility) values (coalesce($5::uuid, gen_random_uuid()), $1, $2, $3, $4) returning id, workspace_id, name, project_uid, channel_id, last_opened_at, visibility, false as is_org_general)";
    // The pick of the name and the insert are one step per workspace: two creates of one name
    // at once would each find the same name free. The transaction's lock on the workspace's
    // names holds the next create until this one's row is committed, and the pick reads on the
    // same connection, so a create waiting for the lock holds no second connection of the pool.
    db::Lease connection = pool.acquire();
    db::Result row = db::naming_violations(
        {{"home_projects_workspace_id_fkey", workspace::workspace_not_found(workspace_id)}}, [&] {
            return db::transaction(*connection, [&](db::Connection& tx) {
                tx.exec("select pg_advisory_xact_lock(hashtextextended('home project names ' || $1, 0))",
                        {db::param(workspace_id)});
                return tx.exec(SQL, {db::param(workspace_id), db::param(vacant_name_on(tx, workspace_id, name)),
                                     db::param(wiki::new_ulid()), db::param(visibility), id});
            });
        });
    return HomeProject::from_row(row, 0);
}

void delete_home_project(const db::Pool& pool, const std::string& home_project_id) {
    if (const std::optional<std::string> channel = channel_id(pool, home_project_id))
        cloud_channels::delete_project_channel(pool, *channel);
    agent::shutdown_project_sessions(pool, home_project_id);
    db::Lease connection = pool.acquire();
    connection->exec(R"(delete from home_sidebar_order where item_key = $1)",
                     {db::param("proj:" + home_project_id)});
    connection->exec(R"(delete from home_projects where id = $1)", {db::param(home_project_id)});
}

void ensure_general_home_project(const db::Pool& pool, const std::string& workspace_id) {
    // Listing and inserting are two statements; concurrent seeds meet at the partial unique
    // index on the workspace's "general" row, where the later one does nothing.
    static constexpr std::string_view SQL =
        R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'general', $2) on conflict (workspace_id) where name = 'general' do nothing)";
    try {
        if (!list_home_projects(pool, workspace_id).empty()) return;
    } catch (const std::exception& e) {
        log::to_stderr("warning: list home projects for #general seed failed: " + full_message(e));
        return;
    }
    try {
        db::Lease connection = pool.acquire();
        connection->exec(SQL, {db::param(workspace_id), db::param(wiki::new_ulid())});
    } catch (const std::exception& e) {
        log::to_stderr("warning: seed #general home project failed: " + full_message(e));
    }
}

}  // namespace pelko::home
