#include "home/app_query.hpp"

#include <nlohmann/json.hpp>

#include "channels/storage.hpp"
#include "collections/operations.hpp"
#include "collections/query.hpp"
#include "home/myspace.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko::myspace {

namespace {

// A project and the path of a collection inside it.
struct Target {
    std::string project_id;
    std::string coll_rel;
};

Error not_found(const std::string& project) {
    return Error(
        "no project or Space with id or folder name " + json::debug_quote(project) +
        " in this workspace. Pass either the project's own folder name with `collection` relative to that "
        "folder, or the Space's folder name (the project folder's PARENT) with `collection` prefixed by the "
        "project folder, e.g. project: \"general-1a2b3c4d\", collection: \"my-project/Agent "
        "Assets/my-collection\". If the project was created seconds ago its Space may not be available "
        "locally yet; it appears after the next spaces sync.");
}

Error foreign(const std::string& project) {
    return Error("a project artifact can only query its own project's collections (asked for " +
                 json::debug_quote(project) + ")");
}

// The home project named by `project`; any failure of the lookup is the long not-found message,
// which tells an agent writing the app how references are meant.
std::string home_project_of(const db::Pool& pool, const std::string& project,
                            const std::string& workspace_id) {
    try {
        return resolve_home_project_id(pool, project, workspace_id);
    } catch (const std::exception&) {
        throw not_found(project);
    }
}

std::string inside_home_folder(const db::Pool& pool, const std::string& home_project_id,
                               const std::string& coll_rel) {
    return home_folder_slug(pool, home_project_id) + "/" + coll_rel;
}

Target resolve_target(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                      const std::string& project, const std::string& coll_rel) {
    if (scope == "workspace") {
        if (auto found = try_resolve_project_id(pool, project, owner_id)) return {*found, coll_rel};
        std::string home = home_project_of(pool, project, owner_id);
        std::string storage = channels::wiki_project_for_home_project(pool, home).id;
        return {storage, inside_home_folder(pool, home, coll_rel)};
    }
    // An app of a home project reads only its own storage project, whether it names that project
    // or its home project.
    std::string storage = channels::wiki_project_for_home_project(pool, owner_id).id;
    std::string workspace_id = workspace::get_project(pool, storage).workspace_id;
    if (auto found = try_resolve_project_id(pool, project, workspace_id)) {
        if (*found != storage) throw foreign(project);
        return {storage, coll_rel};
    }
    std::string home = home_project_of(pool, project, workspace_id);
    if (home != owner_id) throw foreign(project);
    return {storage, inside_home_folder(pool, home, coll_rel)};
}

// The record's values with its id, and its title unless the values name one; members in byte
// order.
nlohmann::json answer_row(const collections::RecordRow& record) {
    nlohmann::json row = record.data.is_object() ? record.data : nlohmann::json::object();
    row["id"] = record.rec_id;
    if (record.title && !row.contains("title")) row["title"] = *record.title;
    return row;
}

}  // namespace

nlohmann::ordered_json query_collection(const db::Pool& pool, std::string_view scope,
                                        const std::string& owner_id, const std::string& project,
                                        const std::string& coll_rel, const nlohmann::json& filter,
                                        const nlohmann::json& sort) {
    check_scope(scope);
    Target target = resolve_target(pool, scope, owner_id, project, coll_rel);
    // The path is the app's own text, not cleaned: a path that names no collection simply has no
    // members.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const collections::RecordRow& record :
         collections::query_records(pool, target.project_id, target.coll_rel, filter, sort)) {
        out.push_back(nlohmann::ordered_json(answer_row(record)));
    }
    return out;
}

}  // namespace pelko::myspace
