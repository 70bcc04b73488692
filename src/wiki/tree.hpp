#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "wiki/docs.hpp"
#include "wiki/records.hpp"

// The shape of a project's wiki around its documents: the index read as lists, search and
// backlinks; documents and files moved; folders made and removed, documents deleted and
// archived; the appearance of documents and folders; document types; and the sidebar's own
// organisation (order, favourites, bookmarks, sections), which lives only in the database.
// Every change of a file is made on disk first and then committed and indexed by the write path.
namespace pelko::wiki {

// ---- The index read ----

// The project's documents that are no collection members, by path.
std::vector<PageEntry> list_docs(const db::Pool& pool, const std::string& project_id);
// Every indexed page of the project, collection members with their collection's name, by path.
std::vector<PageEntry> list_linkables(const db::Pool& pool, const std::string& project_id);
// At most 200 paths of the documents whose bodies match the query (web-search syntax, no
// stemming), best first and ties by path; a blank query answers nothing without a statement.
std::vector<std::string> search_doc_bodies(const db::Pool& pool, const std::string& project_id,
                                           std::string_view query);
// The links that point at the document: body links first, then property links by key.
std::vector<Backlink> list_backlinks(const db::Pool& pool, const std::string& project_id,
                                     const std::string& doc_id);
// The links leaving and reaching the document at `rel_path` (exactly as given); 0 and 0 when
// no document is indexed there.
MoveLinkWarn doc_move_precheck(const db::Pool& pool, const std::string& project_id,
                               const std::string& rel_path);

// ---- Moves ----

// Moves one file of the project and answers where it now lies: the source itself when the two
// paths are equal (the project is not resolved), or when no regular file stands at the source.
// A taken target gets a suffix drawn afresh from the target each time. The move is committed,
// the index rows follow the file and links naming its old path are rewritten.
std::string move_doc(const db::Pool& pool, const std::string& project_id, std::string_view from_rel,
                     std::string_view to_rel);
// The same operation under the name other callers know it by.
std::string move_file(const db::Pool& pool, const std::string& project_id, std::string_view from_rel,
                      std::string_view to_rel);
// Saves the document at `rel_path` with a new title and its own body, properties and values:
// nothing is written when the title is the current one, and a title with another file name
// moves the file in the same commit.
Doc rename_doc(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
               const std::string& new_title);

// ---- Folders, deletion and archiving ----

void create_folder(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel);
void delete_folder(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel);
// Deletes a document, first promoting its sub-pages to the project folder.
void delete_doc(const db::Pool& pool, const std::string& project_id, std::string_view rel_path);
// The id of the document the index holds at `rel_path`, nothing when no page is indexed there.
std::optional<std::string> indexed_doc_id(const db::Pool& pool, const std::string& project_id,
                                          const std::string& rel_path);
// Keeps the sub-pages of a document that is about to leave the project: each moves from its
// folder to the project folder and loses its parent row; the document's own parent row goes.
void orphan_proof_children(const db::Pool& pool, const std::string& project_id, const std::string& doc_id);
// Archives (or un-archives, removing the key) a document through its front matter.
Doc set_archived(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                 bool archived);
void set_folder_archived(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                         bool archived);

// ---- Appearance ----

// The folder's `.folder.yaml` as read (its `path` the one passed in); none when the file is
// missing, unreadable, empty or invalid. Never fails.
std::optional<FolderMeta> read_folder_meta(const std::filesystem::path& project_root,
                                           std::string_view dir_rel);
// Writes the folder's `.folder.yaml` (and commits it), or deletes it (and commits that) when
// there is nothing left to say.
void write_folder_meta(const db::Pool& pool, const Ctx& ctx, const identity::User& author,
                       std::string_view dir_rel, const std::optional<std::string>& icon,
                       const std::optional<std::string>& icon_color, bool archived);

// Reads the document at the checked path `rel_path` into a Doc (a missing front matter gives a
// new id, type "doc" and an empty title), lets `edit` change it, writes it back with its aliases
// and creation time kept and "updated" set to now, commits it and answers it. A front matter that
// cannot be read fails before anything is written.
Doc rewrite_frontmatter(const db::Pool& pool, const Ctx& ctx, const identity::User& author,
                        const std::string& rel_path, const std::function<void(Doc&)>& edit);

Doc set_doc_appearance(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                       const std::optional<std::string>& icon, const std::optional<std::string>& icon_color);
void set_folder_appearance(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                           const std::optional<std::string>& icon,
                           const std::optional<std::string>& icon_color);
// The appearance of every folder of the project that has one, in the order of the walk.
std::vector<FolderMeta> list_folder_appearance(const db::Pool& pool, const std::string& project_id);

// ---- Document types ----

// The type `.pelko/types/<slug>.md` of the project folder; none for an invalid slug or a file
// that cannot be read. Never fails.
std::optional<NoteType> load_type(const std::filesystem::path& project_root, std::string_view slug);
// The project's types, by lower-cased name; the built-in "doc" is not among them.
std::vector<NoteType> list_types(const db::Pool& pool, const std::string& project_id);
// Writes (and commits) a type's file, keeping the id and creation time of the file it replaces.
NoteType write_type(const db::Pool& pool, const std::string& project_id, const std::string& slug,
                    const std::string& name, const std::optional<std::string>& icon,
                    const std::optional<std::string>& icon_color, const nlohmann::json& props,
                    const std::string& template_body);
// Gives a document another type; a blank body takes the type's template.
Doc change_doc_type(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                    const std::string& type_slug);
// Writes a new type from a document's property definitions and body; the document is unchanged.
NoteType save_doc_as_type(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                          const std::string& slug, const std::string& name,
                          const std::optional<std::string>& icon,
                          const std::optional<std::string>& icon_color);

// ---- Sidebar order, favourites and bookmarks ----

std::vector<TreeOrder> list_tree_order(const db::Pool& pool, const std::string& project_id);
// The key at index i gets position i, in one transaction; other rows and columns stay.
void set_tree_order(const db::Pool& pool, const std::string& project_id,
                    const std::vector<std::string>& keys);
// The key at index i gets favourite place i, in one transaction.
void set_favorites_order(const db::Pool& pool, const std::string& project_id,
                         const std::vector<std::string>& keys);
void set_item_section(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                      const std::optional<std::string>& section_id);
void set_bookmark(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                  bool bookmarked);
void set_item_archived(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                       bool archived);
void set_full_width(const db::Pool& pool, const std::string& project_id, const std::string& item_key,
                    bool full_width);

// ---- Sections ----

std::vector<Section> list_sections(const db::Pool& pool, const std::string& project_id);
// A new section after the project's last one.
Section create_section(const db::Pool& pool, const std::string& project_id, const std::string& name);
void rename_section(const db::Pool& pool, const std::string& project_id, const std::string& id,
                    const std::string& name);
// Deletes the section; its items stay, outside any section.
void delete_section(const db::Pool& pool, const std::string& project_id, const std::string& id);
// The section at index i gets position i, in one transaction.
void reorder_sections(const db::Pool& pool, const std::string& project_id,
                      const std::vector<std::string>& ids);

// ---- Shared steps ----

// A checked path that must name something below the project folder: "path must not be empty:
// {}" (the argument quoted) when it names the folder itself.
std::string require_rel(std::string_view rel_path);

// A resolved, writable project and the author of its commits.
struct WriteCtx {
    Ctx ctx;
    identity::User author;
};
WriteCtx resolve_for_write(const db::Pool& pool, const std::string& project_id);

// The path of a project file relative to the workspace folder, as the write path takes it.
std::string workspace_rel(const Ctx& ctx, std::string_view rel_path);

// Runs `sql` ($1 the project, $2 a value of `values`, $3 its index from 0) for each value in
// order, in one transaction: a failure leaves no change of the call behind.
void number_in_order(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::vector<std::string>& values);

// A file's whole text; a failure throws the system's reason ("No such file or directory") as
// its message, as does text that is not UTF-8.
std::string read_text(const std::filesystem::path& path);
// The text of the document at `rel` (its path in the project) under `path`; a failure names
// the document after the system's reason ("No such file or directory: notes/a.md").
std::string read_doc_text(const std::filesystem::path& path, std::string_view rel);
// Replaces a file's content atomically; a failure (a missing folder among them) throws the
// system's reason as its message.
void replace_text(const std::filesystem::path& path, std::string_view text);

}  // namespace pelko::wiki
