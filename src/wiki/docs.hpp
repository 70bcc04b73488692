#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

// Documents of a project's wiki: the project resolved to its folder, and documents created,
// saved and read there. Every write goes through the write path, which commits and indexes it.
namespace pelko::wiki {

// A resolved project; the caller owns it for one operation.
struct Ctx {
    workspace::Workspace workspace;
    workspace::Project project;
    // The project's `root_path` when set, else the workspace folder joined with the slug.
    std::filesystem::path root;
};

// The project and its workspace (a missing project fails before the workspace is read, with
// "project not found: {id}").
Ctx resolve(const db::Pool& pool, const std::string& project_id);
// The folder of resolve() as text (invalid UTF-8 replaced). Blocking; safe on any thread.
std::string project_root(const db::Pool& pool, const std::string& project_id);

// The local user writes are recorded under; throws Error "no local identity — log in /
// complete onboarding first" when there is none.
identity::User current_author(const db::Pool& pool);

// Appends the `root`-relative path ("/" separators) of every file below `dir`, skipping
// ".git" at any depth and never entering a linked folder. Never fails.
void collect_files(const std::filesystem::path& dir, const std::filesystem::path& root,
                   std::vector<std::string>& out);

// 1 to 64 characters, each a-z, 0-9 or "-".
bool is_valid_type_slug(std::string_view slug);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Refuses, before anything touches the disk, a write to a project that is not a managed
// folder of its workspace: "this project is a referenced folder and is read-only".
void require_writable(const Ctx& ctx);
// The absolute path of `rel` inside the project for a write, move or delete: refuses with
// "invalid path: {rel}" when a folder on the way is a symbolic link.
std::filesystem::path writable_path(const Ctx& ctx, std::string_view rel);

// A document as the front end reads it. Keys in order: "doc_id", "rel_path", "type",
// "title", "body", "archived", "icon", "icon_color", "props", "prop_data".
struct Doc {
    std::string doc_id;
    std::string rel_path;
    std::string type = "doc";
    std::string title;
    std::string body;
    bool archived = false;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    nlohmann::json props = nlohmann::json::array();
    nlohmann::json prop_data = nlohmann::json::object();

    static constexpr std::string_view NAME = "Doc";
    static constexpr auto FIELDS = std::tuple{
        record::field("doc_id", &Doc::doc_id), record::field("rel_path", &Doc::rel_path),
        record::field("type", &Doc::type),     record::field("title", &Doc::title),
        record::field("body", &Doc::body),     record::field("archived", &Doc::archived),
        record::field("icon", &Doc::icon),     record::field("icon_color", &Doc::icon_color),
        record::field("props", &Doc::props),   record::field("prop_data", &Doc::prop_data),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// "size" and "modified" (RFC 3339 ending in "+00:00", null when the file system gives none).
struct FileInfo {
    std::uint64_t size = 0;
    std::optional<std::string> modified;

    static constexpr std::string_view NAME = "FileInfo";
    static constexpr auto FIELDS = std::tuple{
        record::field("size", &FileInfo::size),
        record::field("modified", &FileInfo::modified),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Claims the first free rel path of `candidate`, next(candidate), next(next(candidate)), …
// below `root` by putting `text` there exclusively (no entry of any kind may hold the name,
// a dangling link included), so a file made by someone else meanwhile is never written over;
// the text goes in whole under a temporary name first, so a name is never claimed empty.
// `keep`, once reached, is answered without a claim: the file already stands there. The
// folder must exist; a failure other than a taken name throws the system's text, and a search
// that finds every name taken ends as `relpath::claim_free_name` ends it.
std::string claim_free_path(const std::filesystem::path& root, std::string candidate,
                            const std::function<std::string(const std::string&)>& next, std::string_view text,
                            const std::optional<std::string>& keep = std::nullopt);

// A new document in the folder `dir_rel` of the project, named after the slug of its title
// and never replacing an entry made meanwhile. A save that cannot be committed leaves no file
// (nor a folder it made) behind, and fails, on a full disk with a text that names the project
// folder (watcher::save_file); so do write_doc and write_doc_raw, which put the file back as it
// was.
Doc create_doc_with(App& app, const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                    const std::string& title, const std::string& type_slug, const nlohmann::json& prop_data,
                    const std::string& body);

// Saves a document's title, body and properties (an absent or null props / prop_data keeps
// the stored one); a new title moves the file in the same commit.
Doc write_doc(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
              const std::string& title, const std::string& body, const std::optional<nlohmann::json>& props,
              const std::optional<nlohmann::json>& prop_data);

// Reads a document; a vanished one has its deletion processed, "file-changed" then
// "doc-deleted" emitted, and fails with "pelko:doc-deleted".
Doc read_doc(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path);

// The file's text as it stands / written as given (the file must exist).
std::string read_doc_raw(const db::Pool& pool, const std::string& project_id, std::string_view rel_path);
void write_doc_raw(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                   const std::string& content);

// The file's size and modification time, following links; the project folder itself is refused
// ("path must not be empty: {}").
FileInfo file_info(const db::Pool& pool, const std::string& project_id, std::string_view rel_path);

// The `root_path` of the project's workspace, as stored.
std::string vault_root(const db::Pool& pool, const std::string& project_id);

}  // namespace pelko::wiki
