#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "util/walker.hpp"
#include "wiki/tree.hpp"

// Icons and colours of documents (in their front matter) and folders (in `.folder.yaml`), the
// archive flag of folders, and the rewrite of a document's front matter that archiving shares.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

constexpr const char* FOLDER_META = ".folder.yaml";

}  // namespace

std::optional<FolderMeta> read_folder_meta(const fs::path& project_root, std::string_view dir_rel) {
    try {
        const fs::path dir = dir_rel.empty() ? project_root : project_root / std::string(dir_rel);
        FolderMeta meta = read_folder_meta_yaml(read_text(dir / FOLDER_META));
        meta.path = std::string(dir_rel);
        return meta;
    } catch (const std::exception&) {
        // A file that is missing, unreadable or not the record says nothing about the folder;
        // the next write of its metadata replaces it.
        return std::nullopt;
    }
}

void write_folder_meta(const db::Pool& pool, const Ctx& ctx, const identity::User& author,
                       std::string_view dir_rel, const std::optional<std::string>& icon,
                       const std::optional<std::string>& icon_color, bool archived) {
    require_writable(ctx);
    const std::string meta_rel = join_rel(dir_rel, FOLDER_META);
    const fs::path path = writable_path(ctx, meta_rel);
    if (icon || icon_color || archived) {
        FolderMetaOut out;
        out.icon = icon;
        out.icon_color = icon_color;
        if (archived) out.archived = true;
        replace_text(path, write_folder_meta_yaml(out));
        watcher::process_change(pool, ctx.workspace, author, workspace_rel(ctx, meta_rel));
        return;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(std::strerror(errno), Error::Origin::Io);
    watcher::process_delete(pool, ctx.workspace, ctx.project, author, meta_rel);
}

Doc rewrite_frontmatter(const db::Pool& pool, const Ctx& ctx, const identity::User& author,
                        const std::string& rel_path, const std::function<void(Doc&)>& edit) {
    const fs::path path = writable_path(ctx, rel_path);
    const std::string text = read_doc_text(path, rel_path);
    const Frontmatter stored = parse_frontmatter_strict(text).value_or(Frontmatter{});
    const Props props = extract_props(text);
    const std::string now = now_rfc3339();

    Doc doc;
    doc.doc_id = stored.id.value_or(new_ulid());
    doc.rel_path = rel_path;
    doc.type = stored.type.value_or("doc");
    doc.title = stored.title.value_or("");
    doc.body = split_doc(text).body;
    doc.archived = stored.archived.value_or(false);
    doc.icon = stored.icon;
    doc.icon_color = stored.icon_color;
    doc.props = props.props;
    doc.prop_data = props.prop_data;
    edit(doc);

    replace_text(path, assemble(doc.doc_id, doc.type, doc.title, stored.aliases, doc.archived, doc.icon,
                                doc.icon_color, stored.created.value_or(now), now, doc.props, doc.prop_data,
                                doc.body));
    watcher::process_change(pool, ctx.workspace, author, workspace_rel(ctx, rel_path));
    return doc;
}

Doc set_doc_appearance(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                       const std::optional<std::string>& icon, const std::optional<std::string>& icon_color) {
    const std::string rel = require_rel(rel_path);
    const WriteCtx write = resolve_for_write(pool, project_id);
    return rewrite_frontmatter(pool, write.ctx, write.author, rel, [&](Doc& doc) {
        doc.icon = icon;
        doc.icon_color = icon_color;
    });
}

void set_folder_appearance(const db::Pool& pool, const std::string& project_id, std::string_view dir_rel,
                           const std::optional<std::string>& icon,
                           const std::optional<std::string>& icon_color) {
    const std::string dir = relpath::sanitize_rel(dir_rel);
    if (dir.empty()) throw Error("cannot style the root");
    const WriteCtx write = resolve_for_write(pool, project_id);
    const std::optional<FolderMeta> meta = read_folder_meta(write.ctx.root, dir);
    const bool archived = meta && meta->archived.value_or(false);
    write_folder_meta(pool, write.ctx, write.author, dir, icon, icon_color, archived);
}

std::vector<FolderMeta> list_folder_appearance(const db::Pool& pool, const std::string& project_id) {
    const Ctx ctx = resolve(pool, project_id);
    walker::Options options;
    options.git_ignore = false;
    options.dot_ignore = false;
    options.parents = false;
    options.filter = [](const walker::Entry& entry) { return entry.name != ".git"; };
    std::vector<FolderMeta> found;
    // Links are never entered, which also ends any cycle they could form.
    walker::walk(ctx.root, options, [&](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::Dir) return;
        if (std::optional<FolderMeta> meta = read_folder_meta(ctx.root, entry.rel_path))
            found.push_back(std::move(*meta));
    });
    return found;
}

}  // namespace pelko::wiki
