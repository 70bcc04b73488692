#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "formats/collections.hpp"
#include "util/keyed_lock.hpp"

// The collection operations behind the IPC commands: collections, their records, views and
// manual orders, as files inside a project. Every file a writer changes is committed and indexed
// through the watcher's write path before the answer is read back from the index. Paths are
// project-relative and already sanitised by the caller; record ids are single names.
//
// Writers refuse, before anything touches the disk, a project that is not a managed folder of its
// workspace ("this project is a referenced folder: its collections are read-only") and any path
// that passes through a symbolic link inside the project.
namespace pelko::collections {

namespace files {
class Undo;
}

// The message of a write refused on a referenced project.
inline constexpr const char* READ_ONLY_PROJECT =
    "this project is a referenced folder: its collections are read-only";

// ---- Collections ----

// The collections row at exactly `coll_rel`.
std::optional<Collection> get_collection_by_rel(const db::Pool& pool, const std::string& project_id,
                                                const std::string& coll_rel);

// Every collection of the project, archived and inline ones included, by name.
std::vector<Collection> list_collections(const db::Pool& pool, const std::string& project_id);

// A new collection named `name`: at `_inline/<slug>` for an owning document, else at `<slug>`
// inside `dir_rel` (the project root when absent). The folder is created exclusively; a taken
// name gets "-" and a fresh suffix.
Collection create_collection(const db::Pool& pool, const std::string& project_id, const std::string& name,
                             const std::optional<std::string>& owner_doc,
                             const std::optional<std::string>& dir_rel);

// Sets or removes `archived: true` in the descriptor (a missing descriptor counts as empty).
Collection set_collection_archived(const db::Pool& pool, const std::string& project_id,
                                   const std::string& coll_rel, bool archived);

// Removes the collection folder with everything in it, and its index rows.
void delete_collection(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel);

// ---- Records ----

// The project-relative file of a record of the collection below the project's `root`: the one its
// index row names when that file is the record's; else the file of the collection's records that
// names the record (a row a crash took back lags its file); else "{coll}/records/{id}.md" when it is
// not indexed. Throws "record {} is no longer in this collection (moved or promoted)" for a record
// indexed elsewhere.
std::string member_rel(const db::Pool& pool, const std::string& project_id, const std::filesystem::path& root,
                       const std::string& coll_rel, const std::string& rec_id);

// Every indexed member, archived ones included, by record id; none without a collection.
std::vector<RecordRow> list_records(const db::Pool& pool, const std::string& project_id,
                                    const std::string& coll_rel);

RecordDetail read_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const std::string& rec_id);

// A new untitled record named after its new id. Throws "collection not found" without a
// collection at `coll_rel`.
RecordRow create_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel);

// Replaces the record's properties with `data`; an absent body or title keeps the file's. A new
// title moves the file to the title's slug, in one commit: when it cannot be made, the record
// stays at its old path as it was. Only a missing file counts as an empty record: any other
// failure to read it, and a file that is not UTF-8 ("record {id} is not valid UTF-8", as
// read_record refuses it), fails before anything is written.
void write_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                  const std::string& rec_id, const Json& data, const std::optional<std::string>& body,
                  const std::optional<std::string>& title);

void rename_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                   const std::string& rec_id, const std::string& new_title);

void delete_record(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                   const std::string& rec_id);

// An absent or blank icon or colour removes it.
void set_record_appearance(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                           const std::string& rec_id, const std::optional<std::string>& icon,
                           const std::optional<std::string>& icon_color);

void set_record_archived(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const std::string& rec_id, bool archived);

// ---- Views ----

// The collection's views in tab order: positioned ones by position, the rest after them, ties by
// name. None without a collection.
std::vector<View> list_views(const db::Pool& pool, const std::string& project_id,
                             const std::string& coll_rel);

std::optional<View> get_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                             const std::string& view_rel);

// A new view file "{slug}.{type}.yaml" (created exclusively, a suffix when taken) with the
// type's default configuration; it becomes the last tab.
View create_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_type, const std::string& name);

// Writes `config` as the whole view file. `view_rel` must lie directly in the collection's
// `_views` folder and end in ".yaml" or ".yml", else "view not found" and nothing is touched;
// the same holds for delete_view and change_view_type.
View update_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_rel, const Json& config);

void delete_view(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                 const std::string& view_rel);

// Replaces the view by a new file of the new type (filters and sort kept) at the same tab.
View change_view_type(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                      const std::string& view_rel, const std::string& new_type);

// Stores the positions 0, 1, ... of the given view paths in one transaction.
void set_view_order(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                    const std::vector<std::string>& view_rels);

// ---- Manual record order ----

// The members' record ids in manual order.
std::vector<std::string> current_full_order(const db::Pool& pool, const std::string& project_id,
                                            const std::string& coll_rel, const std::string& collection_id);

// The merge of a manual order and the ids the user placed: named members take the slots named
// members held, in the given order; others keep theirs; ids of no member go last. Repeated ids
// count at their first place.
std::vector<std::string> merge_record_order(const std::vector<std::string>& current,
                                            const std::vector<std::string>& placed);

// Writes a position for every member (and every given id) in one transaction.
void set_record_order(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                      const std::vector<std::string>& rec_ids);

// ---- Schema edits ----

// The lock of one collection (project id, collection folder), held for a whole schema edit and a
// whole orphan repair. An edit reads the records it carries over before it writes the new
// descriptor; without the lock a repair could rewrite them in between, or, once the watcher has
// indexed a descriptor of its own, strip as orphans the values the edit is about to move. It is
// taken before the repository lock, which the edit takes inside it for its commit, and while no
// other per-project lock is held.
inline constexpr int COLLECTION_LOCK_RANK = 2;
using CollectionLock = std::shared_ptr<OrderedMutex>;
CollectionLock collection_lock(const std::string& project_id, const std::string& coll_rel);

// The edits below change the descriptor, views and records as one operation: one commit, which
// waits while another process holds git's lock, and when it still fails, every file is put back
// as it was before the error is thrown. A process killed part-way leaves the edit to be finished
// at the next start.

// Replaces the descriptor with `schema` as given, then prunes the removed fields from the views
// and strips them from the records. Refuses reserved field names, then a schema that the index
// would judge invalid or that has a field without a name, before anything is looked at.
Collection update_schema(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const Json& schema);

// Renames one field (the new name trimmed) and moves every record's value to the new name.
Collection rename_field(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                        const std::string& old_name, const std::string& new_name);

// Renames one option of a field (the new value trimmed), sets or removes its colour, and rewrites
// the records holding the old value; repeats a rename leaves in a list are dropped.
Collection rename_field_option(const db::Pool& pool, const std::string& project_id,
                               const std::string& coll_rel, const std::string& field,
                               const std::string& old_value, const std::string& new_value,
                               const std::optional<std::string>& new_color);

// The steps below, for one member at a time, keep every file they rewrite in `undo` first, when
// one is given.

// Rewrites one member without the property keys `selects` picks; a member holding none of them,
// or one that cannot be read (or lies behind a link), is left as it is.
void strip_record_keys(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                       const RecordRow& member, const std::function<bool(const std::string&)>& selects,
                       files::Undo* undo = nullptr);

// Applies `edit` to one member's property values and writes the member back (body, title and
// appearance kept) only when the edit reports a change. A member that cannot be read, or lies
// behind a link, is passed over.
void migrate_record_data(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const RecordRow& member, const std::function<bool(Json&)>& edit,
                         files::Undo* undo = nullptr);

// ---- Promotion ----

// The document a member became: its project-relative path and the title it shows ("untitled" for
// a member without a display name).
struct Promoted {
    std::string rel_path;
    std::string title;
};

// Turns a member into an ordinary document of type "doc" in `dest_dir` (the project root when
// empty): same id, body and values, the collection's fields as its property definitions, never
// archived. The file is created exclusively as "<slug>.md", "<slug>-<suffix>.md" once taken; the
// move is one commit and the links to the record follow it.
Promoted promote_inner(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                       const std::string& rec_id, const std::string& dest_dir);

// promote_inner into "_inline", then the owner recorded as the new document's parent.
PromotedSubdoc promote_member_to_subdoc(const db::Pool& pool, const std::string& project_id,
                                        const std::string& coll_rel, const std::string& rec_id,
                                        const std::string& owner_doc);

}  // namespace pelko::collections
