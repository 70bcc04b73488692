#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "core/record_row.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/yaml.hpp"

namespace pelko::collections {

namespace {

constexpr std::array<std::string_view, 3> VIEW_TYPES = {"table", "kanban", "gallery"};

void require_view_type(const std::string& type) {
    if (std::find(VIEW_TYPES.begin(), VIEW_TYPES.end(), type) == VIEW_TYPES.end()) {
        throw Error("unknown view type: " + json::debug_quote(type));
    }
}

// A view path names a file directly in the collection's `_views` folder, as the index counts
// views; any other path would let a view command overwrite or remove an arbitrary project file.
void require_view_path(const std::string& coll_rel, const std::string& view_rel) {
    const std::string folder = coll_rel + "/_views/";
    std::string_view name = view_rel;
    bool inside = name.starts_with(folder) && name.substr(folder.size()).find('/') == std::string_view::npos;
    name.remove_prefix(std::min(name.size(), folder.size()));
    if (!inside || !(name.ends_with(".yaml") || name.ends_with(".yml"))) throw Error("view not found");
}

Collection require_collection(const db::Pool& pool, const std::string& project_id,
                              const std::string& coll_rel) {
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) throw Error("collection not found");
    return std::move(*collection);
}

// Writes the configuration into a new file of the collection's `_views` folder named after the
// view and its type, created exclusively so that two new views never share a file.
std::string write_new_view_file(const files::Writer& writer, const std::string& coll_rel,
                                const std::string& name, const std::string& type, const Json& config) {
    const std::string folder = coll_rel + "/_views";
    std::filesystem::create_directories(files::writable(writer.ctx, folder));
    const std::string slug = wiki::slugify(name);
    const std::string text = yaml::emit(config);
    return relpath::claim_free_name(
        folder + "/" + slug + "." + type + ".yaml",
        [&](const std::string&) {
            return folder + "/" + slug + "-" + wiki::short_suffix() + "." + type + ".yaml";
        },
        [&](const std::string& candidate) { return files::write_exclusive(writer.ctx, candidate, text); });
}

View require_indexed(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                     const std::string& view_rel) {
    std::optional<View> view = get_view(pool, project_id, coll_rel, view_rel);
    if (!view) throw Error("view not indexed");
    return std::move(*view);
}

void delete_view_row(const db::Pool& pool, const std::string& collection_id, const std::string& view_rel) {
    static constexpr std::string_view SQL = R"(delete from views where collection_id = $1 and rel_path = $2)";
    db::Lease(pool.acquire())->exec(SQL, {db::param(collection_id), db::param(view_rel)});
}

void delete_view_position(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                          const std::string& view_rel) {
    static constexpr std::string_view SQL =
        R"(delete from view_order where project_id = $1 and coll_rel = $2 and view_rel = $3)";
    db::Lease(pool.acquire())->exec(SQL, {db::param(project_id), db::param(coll_rel), db::param(view_rel)});
}

std::vector<std::string> view_paths(const db::Pool& pool, const std::string& project_id,
                                    const std::string& coll_rel) {
    std::vector<std::string> paths;
    for (View& view : list_views(pool, project_id, coll_rel)) paths.push_back(std::move(view.rel_path));
    return paths;
}

}  // namespace

std::vector<View> list_views(const db::Pool& pool, const std::string& project_id,
                             const std::string& coll_rel) {
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) return {};
    static constexpr std::string_view SQL =
        R"(select v.rel_path, v.name, v.type, v.config from views v
           left join view_order o on o.project_id = $1 and o.coll_rel = $2 and o.view_rel = v.rel_path
           where v.collection_id = $3
           order by coalesce(o.position, 2147483647), v.name)";
    db::Lease connection = pool.acquire();
    return record::read_rows<View>(
        connection->exec(SQL, {db::param(project_id), db::param(coll_rel), db::param(collection->id)}));
}

std::optional<View> get_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                             const std::string& view_rel) {
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) return std::nullopt;
    static constexpr std::string_view SQL =
        R"(select rel_path, name, type, config from views where collection_id = $1 and rel_path = $2)";
    db::Result result =
        db::Lease(pool.acquire())->exec(SQL, {db::param(collection->id), db::param(view_rel)});
    if (result.rows() == 0) return std::nullopt;
    return View::from_row(result, 0);
}

View create_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_type, const std::string& name) {
    require_view_type(view_type);
    files::Writer writer = files::writer(pool, project_id);
    Collection collection = require_collection(pool, project_id, coll_rel);
    const std::string view_rel = write_new_view_file(writer, coll_rel, name, view_type,
                                                     default_view_config(view_type, name, collection.schema));
    files::commit(pool, writer, view_rel);

    std::vector<std::string> order;
    for (std::string& path : view_paths(pool, project_id, coll_rel)) {
        if (path != view_rel) order.push_back(std::move(path));
    }
    order.push_back(view_rel);
    set_view_order(pool, project_id, coll_rel, order);
    return require_indexed(pool, project_id, coll_rel, view_rel);
}

View update_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_rel, const Json& config) {
    require_view_path(coll_rel, view_rel);
    files::Writer writer = files::writer(pool, project_id);
    files::write_and_commit(pool, writer, view_rel, yaml::emit(config));
    std::optional<View> view = get_view(pool, project_id, coll_rel, view_rel);
    if (!view) throw Error("view not found");
    return std::move(*view);
}

void delete_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_rel) {
    require_view_path(coll_rel, view_rel);
    files::Writer writer = files::writer(pool, project_id);
    if (std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel)) {
        delete_view_row(pool, collection->id, view_rel);
    }
    delete_view_position(pool, project_id, coll_rel, view_rel);
    files::remove_file(writer.ctx, view_rel);
    files::commit_removal(pool, writer, view_rel);
}

View change_view_type(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                      const std::string& view_rel, const std::string& new_type) {
    require_view_path(coll_rel, view_rel);
    require_view_type(new_type);
    files::Writer writer = files::writer(pool, project_id);
    Collection collection = require_collection(pool, project_id, coll_rel);
    std::optional<View> view = get_view(pool, project_id, coll_rel, view_rel);
    if (!view) throw Error("view not found");
    if (view->type == new_type) return std::move(*view);

    Json config = default_view_config(new_type, view->name, collection.schema);
    if (view->config.is_object()) {
        for (const char* kept : {"filters", "sort"}) {
            auto value = view->config.find(kept);
            if (value != view->config.end()) config[kept] = *value;
        }
    }
    std::vector<std::string> order = view_paths(pool, project_id, coll_rel);
    // The old file must not be removed through a link either, so the check comes before the new
    // file is written.
    files::writable(writer.ctx, view_rel);
    // Both files change as one: when a commit cannot be made, the old view stays as it was.
    const std::string new_rel = files::all_or_nothing(pool, writer, [&](files::Undo& undo) {
        undo.keep(view_rel);
        std::string created = write_new_view_file(writer, coll_rel, view->name, new_type, config);
        undo.created(created);
        try {
            files::remove_file(writer.ctx, view_rel);
        } catch (const Error&) {
            // The old file's history ends with its removal below either way.
        }
        files::commit_removal(pool, writer, view_rel);
        delete_view_row(pool, collection.id, view_rel);
        files::commit(pool, writer, created);
        return created;
    });

    std::replace(order.begin(), order.end(), view_rel, new_rel);
    set_view_order(pool, project_id, coll_rel, order);
    delete_view_position(pool, project_id, coll_rel, view_rel);
    return require_indexed(pool, project_id, coll_rel, new_rel);
}

void set_view_order(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                    const std::vector<std::string>& view_rels) {
    static constexpr std::string_view SQL =
        R"(insert into view_order (project_id, coll_rel, view_rel, position) values ($1, $2, $3, $4)
           on conflict (project_id, coll_rel, view_rel) do update set position = excluded.position)";
    files::store_positions(pool, SQL, project_id, coll_rel, view_rels, "view_order_project_id_fkey");
}

}  // namespace pelko::collections
