/*
 * Exposes the collection operations as IPC commands. A handler reads its arguments, cleans the
 * paths that need it, fetches the pool and calls one operation, whose result it answers as JSON,
 * or null when there is none. The order of these steps decides which mistake the front end is told
 * when a call has several, so moving a line can change the error. No handler catches anything: a
 * failure leaves it as an exception.
 */
#include "collections/commands.hpp"

#include <string>
#include <vector>

#include "collections/graph.hpp"
#include "collections/operations.hpp"
#include "collections/query.hpp"
#include "core/state.hpp"
#include "formats/relpath.hpp"
#include "util/json.hpp"

namespace pelko::collections {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

// Read first by every command here, so a bad project id is told before a mistake in another
// argument.
std::string project_of(const Call& call) { return call.arg<json::Uuid>("projectId").text; }

// Looked up at each call, not at registration. The pool is returned by value, and the temporary
// lives until the handler's whole expression is done, including a trailing to_json.
db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

// Every path argument is cleaned, once all arguments are read and before the project is looked
// at; none may name the project root.
std::string clean(const std::string& path) { return relpath::sanitize_rel_nonempty(path); }

// A value argument that may be any JSON value, null when it is left out.
Json any_arg(const Call& call, std::string_view key) { return call.opt_arg<Json>(key).value_or(Json()); }

template <class T>
Value array_of(const std::vector<T>& records) {
    return json::array_of(records);
}

// The collection and record of a record command, in the order the front end's mistakes are told.
struct RecordArgs {
    std::string project_id;
    std::string coll_rel;
    std::string rec_id;
};

// Both texts are read before either is cleaned, so a missing recId is told before a collRel that
// cannot be cleaned. Whatever a handler reads after this call comes later still: a rename_record
// with a bad collRel and no newTitle is told about the collRel.
RecordArgs record_args(const Call& call) {
    std::string project_id = project_of(call);
    std::string coll_rel = call.arg<std::string>("collRel");
    std::string rec_id = call.arg<std::string>("recId");
    std::string clean_coll = clean(coll_rel);
    // The record id goes through the rule for a single name, not the one for relative paths that
    // the collection uses.
    return {std::move(project_id), std::move(clean_coll), relpath::sanitize_name(rec_id)};
}

void register_collection_commands(ipc::Registry& registry) {
    registry.add("list_collections", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        return array_of(list_collections(pool_of(call), project_id));
    });
    // ownerDoc and dirRel may be left out; each then reaches create_collection as an empty
    // optional, which differs from an empty text.
    registry.add("create_collection", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto name = call.arg<std::string>("name");
        auto owner_doc = call.opt_arg<std::string>("ownerDoc");
        auto dir_rel = call.opt_arg<std::string>("dirRel");
        return create_collection(pool_of(call), project_id, name, owner_doc, dir_rel).to_json();
    });
    registry.add("set_collection_archived", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto archived = call.arg<bool>("archived");
        // Cleaned only after archived has been read, so a missing flag is told before a bad path.
        // The handlers below that clean a path themselves keep the same order.
        std::string coll_rel = clean(raw_coll_rel);
        return set_collection_archived(pool_of(call), project_id, coll_rel, archived).to_json();
    });
    registry.add("delete_collection", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        std::string coll_rel = clean(raw_coll_rel);
        delete_collection(pool_of(call), project_id, coll_rel);
        // The operation returns nothing, so null stands for success.
        return Value(nullptr);
    });
}

void register_record_commands(ipc::Registry& registry) {
    registry.add("list_records", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        std::string coll_rel = clean(raw_coll_rel);
        return array_of(list_records(pool_of(call), project_id, coll_rel));
    });
    registry.add("read_record", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        return read_record(pool_of(call), args.project_id, args.coll_rel, args.rec_id).to_json();
    });
    registry.add("create_record", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        std::string coll_rel = clean(raw_coll_rel);
        return create_record(pool_of(call), project_id, coll_rel).to_json();
    });
    // data, body and title may each be left out, and write_record can tell that from an empty
    // value. A call with only the title "Plan" beside the record's own arguments passes a null
    // data, no body and the title "Plan".
    registry.add("write_record", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        Json data = any_arg(call, "data");
        auto body = call.opt_arg<std::string>("body");
        auto title = call.opt_arg<std::string>("title");
        write_record(pool_of(call), args.project_id, args.coll_rel, args.rec_id, data, body, title);
        return Value(nullptr);
    });
    registry.add("rename_record", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        auto new_title = call.arg<std::string>("newTitle");
        rename_record(pool_of(call), args.project_id, args.coll_rel, args.rec_id, new_title);
        return Value(nullptr);
    });
    registry.add("delete_record", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        delete_record(pool_of(call), args.project_id, args.coll_rel, args.rec_id);
        return Value(nullptr);
    });
    // Both values are optional and are passed on separately, so a call can carry an icon without a
    // colour or a colour without an icon.
    registry.add("set_record_appearance", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        auto icon = call.opt_arg<std::string>("icon");
        auto icon_color = call.opt_arg<std::string>("iconColor");
        set_record_appearance(pool_of(call), args.project_id, args.coll_rel, args.rec_id, icon, icon_color);
        return Value(nullptr);
    });
    registry.add("set_record_archived", Mode::Async, [](Call& call) {
        RecordArgs args = record_args(call);
        // Required, unlike the icon arguments above: the caller states the wanted state, and
        // nothing here toggles it.
        auto archived = call.arg<bool>("archived");
        set_record_archived(pool_of(call), args.project_id, args.coll_rel, args.rec_id, archived);
        return Value(nullptr);
    });
}

void register_view_commands(ipc::Registry& registry) {
    registry.add("list_views", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        std::string coll_rel = clean(raw_coll_rel);
        return array_of(list_views(pool_of(call), project_id, coll_rel));
    });
    registry.add("create_view", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto view_type = call.arg<std::string>("viewType");
        auto name = call.arg<std::string>("name");
        std::string coll_rel = clean(raw_coll_rel);
        return create_view(pool_of(call), project_id, coll_rel, view_type, name).to_json();
    });
    // config may be any JSON value and is null when left out, so its absence is no argument error
    // here; update_view receives the null. With two bad paths the collection's is told first,
    // because it is cleaned first.
    registry.add("update_view", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto raw_view_rel = call.arg<std::string>("viewRel");
        Json config = any_arg(call, "config");
        std::string coll_rel = clean(raw_coll_rel);
        std::string view_rel = clean(raw_view_rel);
        return update_view(pool_of(call), project_id, coll_rel, view_rel, config).to_json();
    });
    registry.add("delete_view", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto raw_view_rel = call.arg<std::string>("viewRel");
        std::string coll_rel = clean(raw_coll_rel);
        std::string view_rel = clean(raw_view_rel);
        delete_view(pool_of(call), project_id, coll_rel, view_rel);
        return Value(nullptr);
    });
    // newType is required and is read before either path is cleaned. It is passed on as plain
    // text, so whether such a type exists is for change_view_type to decide.
    registry.add("change_view_type", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto raw_view_rel = call.arg<std::string>("viewRel");
        auto new_type = call.arg<std::string>("newType");
        std::string coll_rel = clean(raw_coll_rel);
        std::string view_rel = clean(raw_view_rel);
        return change_view_type(pool_of(call), project_id, coll_rel, view_rel, new_type).to_json();
    });
    // The list is passed on in the order given, with repeats and an empty list unchanged.
    registry.add("set_view_order", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto view_rels = call.arg<std::vector<std::string>>("viewRels");
        std::string coll_rel = clean(raw_coll_rel);
        set_view_order(pool_of(call), project_id, coll_rel, view_rels);
        return Value(nullptr);
    });
}

void register_order_commands(ipc::Registry& registry) {
    // The ids are passed on exactly as listed; nothing here checks that they name records of the
    // collection or cover all of them.
    registry.add("set_record_order", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto rec_ids = call.arg<std::vector<std::string>>("recIds");
        std::string coll_rel = clean(raw_coll_rel);
        set_record_order(pool_of(call), project_id, coll_rel, rec_ids);
        return Value(nullptr);
    });
    // A filter or sort that is left out reaches query_records as null, the same as one sent as
    // null. Their shape is not checked here.
    registry.add("query_records", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        Json filter = any_arg(call, "filter");
        Json sort = any_arg(call, "sort");
        std::string coll_rel = clean(raw_coll_rel);
        return array_of(query_records(pool_of(call), project_id, coll_rel, filter, sort));
    });
}

void register_schema_commands(ipc::Registry& registry) {
    registry.add("update_collection_schema", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        // A schema that is left out becomes null and goes on to update_schema, instead of failing
        // here as a missing argument.
        Json schema = any_arg(call, "schema");
        std::string coll_rel = clean(raw_coll_rel);
        return update_schema(pool_of(call), project_id, coll_rel, schema).to_json();
    });
    registry.add("rename_field", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto old_name = call.arg<std::string>("oldName");
        auto new_name = call.arg<std::string>("newName");
        std::string coll_rel = clean(raw_coll_rel);
        return rename_field(pool_of(call), project_id, coll_rel, old_name, new_name).to_json();
    });
    // newColor alone is optional: without it the operation receives an empty optional, so a rename
    // without a colour can be told from one that sets it. The field and both option values are
    // passed on as the texts they came as.
    registry.add("rename_field_option", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        auto raw_coll_rel = call.arg<std::string>("collRel");
        auto field = call.arg<std::string>("field");
        auto old_value = call.arg<std::string>("oldValue");
        auto new_value = call.arg<std::string>("newValue");
        auto new_color = call.opt_arg<std::string>("newColor");
        std::string coll_rel = clean(raw_coll_rel);
        return rename_field_option(pool_of(call), project_id, coll_rel, field, old_value, new_value,
                                   new_color)
            .to_json();
    });
}

// The arguments of a promotion, all read before the first of them is cleaned; `extra` is the
// destination folder or the owning document, left to the caller.
struct PromotionArgs {
    // The project, the cleaned collection and the sanitized record name, in the form the other
    // record commands use.
    RecordArgs record;
    std::string extra;
};

// Unlike record_args followed by a further read, this reads the extra argument before cleaning
// anything. With a missing destDir and a collRel that cannot be cleaned, the caller is told about
// destDir; going through record_args would tell about collRel. A new promotion argument belongs
// before the clean as well.
PromotionArgs promotion_args(const Call& call, std::string_view extra_key) {
    std::string project_id = project_of(call);
    auto coll_rel = call.arg<std::string>("collRel");
    auto rec_id = call.arg<std::string>("recId");
    auto extra = call.arg<std::string>(extra_key);
    std::string clean_coll = clean(coll_rel);
    return {{std::move(project_id), std::move(clean_coll), relpath::sanitize_name(rec_id)}, std::move(extra)};
}

void register_promotion_commands(ipc::Registry& registry) {
    // destDir goes on as it came, because clean would refuse a path that names the project root.
    // The answer is only the relative path text of the result, not an object as for the
    // subdocument below.
    registry.add("promote_member_to_doc", Mode::Async, [](Call& call) {
        PromotionArgs args = promotion_args(call, "destDir");
        const RecordArgs& record = args.record;
        return Value(
            promote_inner(pool_of(call), record.project_id, record.coll_rel, record.rec_id, args.extra)
                .rel_path);
    });
    registry.add("promote_member_to_subdoc", Mode::Async, [](Call& call) {
        PromotionArgs args = promotion_args(call, "ownerDoc");
        const RecordArgs& record = args.record;
        // The owning document must be a real path below the root, so it is cleaned here, after the
        // collection and the record have passed.
        std::string owner_doc = clean(args.extra);
        return promote_member_to_subdoc(pool_of(call), record.project_id, record.coll_rel, record.rec_id,
                                        owner_doc)
            .to_json();
    });
}

// Both commands take a project id and no path, so there is nothing to clean. graph_space also
// starts from a project id, although its name speaks of a space.
void register_graph_commands(ipc::Registry& registry) {
    registry.add("graph_project", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        return graph::graph_project(pool_of(call), project_id).to_json();
    });
    registry.add("graph_space", Mode::Async, [](Call& call) {
        std::string project_id = project_of(call);
        return graph::graph_space(pool_of(call), project_id).to_json();
    });
}

}  // namespace

// The groups share no command name, so none relies on another having been registered before it.
// The handlers capture nothing and find their state through the call, so registering needs no
// pool. A new group has to be called here, or its commands stay unknown to the registry.
void register_commands(ipc::Registry& registry) {
    register_collection_commands(registry);
    register_record_commands(registry);
    register_view_commands(registry);
    register_order_commands(registry);
    register_schema_commands(registry);
    register_promotion_commands(registry);
    register_graph_commands(registry);
}

}  // namespace pelko::collections
