/*
 * Reads and writes document types, each a Markdown file whose frontmatter gives name, icon and
 * properties and whose body is the template for new documents. load_type is the single reader,
 * used both by list_types and by change_doc_type when it fills an empty document. write_type is
 * the single writer, and save_doc_as_type feeds it the properties and body of an existing
 * document. Writes resolve the project first, then replace the file, then report the change to the
 * watcher.
 */
#include <algorithm>

#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "util/unicode.hpp"
#include "wiki/tree.hpp"

// Document types: the files `.pelko/types/<slug>.md` of a project, and documents given a type.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

// Serves both as the fallback for documents and as the type stored in the type files themselves.
// Its slug is reserved, so write_type refuses it.
constexpr const char* DEFAULT_TYPE = "doc";

std::string type_rel(std::string_view slug) { return ".pelko/types/" + std::string(slug) + ".md"; }

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

}  // namespace

// Gives nothing for an invalid slug or an unreadable file, so callers treat both as "no such
// type". The slug is checked before it becomes part of a path.
std::optional<NoteType> load_type(const fs::path& project_root, std::string_view slug) {
    if (!is_valid_type_slug(slug)) return std::nullopt;
    std::string text;
    try {
        text = read_text(project_root / type_rel(slug));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A file without frontmatter still loads as a type, with its slug as the name.
    const Frontmatter frontmatter = parse_frontmatter(text).value_or(Frontmatter{});
    NoteType type;
    type.slug = std::string(slug);
    type.name = frontmatter.title.value_or(type.slug);
    type.icon = frontmatter.icon;
    type.icon_color = frontmatter.icon_color;
    type.props = extract_props(text).props;
    type.template_body = split_doc(text).body;
    return type;
}

std::vector<NoteType> list_types(const db::Pool& pool, const std::string& project_id) {
    const Ctx ctx = resolve(pool, project_id);
    std::vector<NoteType> types;
    std::error_code error;
    fs::directory_iterator entries(ctx.root / ".pelko/types", error);
    // A project without a types folder has no types, which is not an error.
    if (error) return types;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = unicode::decode_lossy(it->path().filename().string());
        if (!name.ends_with(".md")) continue;
        // The slug is the file name without its last three characters, so "book.md" gives "book".
        // Files whose stem is no valid slug are skipped, because load_type returns nothing for
        // them.
        if (std::optional<NoteType> type =
                load_type(ctx.root, std::string_view(name).substr(0, name.size() - 3)))
            types.push_back(std::move(*type));
    }
    // Sorting ignores case. Types whose lowered names are equal keep the order in which the
    // directory listed them.
    std::stable_sort(types.begin(), types.end(), [](const NoteType& a, const NoteType& b) {
        return unicode::to_lower(a.name) < unicode::to_lower(b.name);
    });
    return types;
}

NoteType write_type(const db::Pool& pool, const std::string& project_id, const std::string& slug,
                    const std::string& name, const std::optional<std::string>& icon,
                    const std::optional<std::string>& icon_color, const nlohmann::json& props,
                    const std::string& template_body) {
    if (!is_valid_type_slug(slug)) throw Error("invalid type slug: " + slug);
    if (slug == DEFAULT_TYPE) throw Error("'" + slug + "' is the built-in default type");
    const WriteCtx write = resolve_for_write(pool, project_id);
    const std::string rel = type_rel(slug);
    const fs::path path = writable_path(write.ctx, rel);
    fs::create_directories(path.parent_path());

    // Rewriting a type keeps its id and creation time, which are read from the old file before it
    // is replaced. The remaining fields come from the arguments.
    Frontmatter stored;
    try {
        stored = parse_frontmatter(read_text(path)).value_or(Frontmatter{});
    } catch (const std::exception&) {
        // A type written for the first time.
    }
    const std::string now = now_rfc3339();
    replace_text(path,
                 assemble(stored.id.value_or(new_ulid()), DEFAULT_TYPE, name, {}, false, icon, icon_color,
                          stored.created.value_or(now), now, props, nlohmann::json::object(), template_body));
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, rel));
    return NoteType{slug, name, icon, icon_color, props, template_body};
}

Doc change_doc_type(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                    const std::string& type_slug) {
    const std::string rel = require_rel(rel_path);
    const WriteCtx write = resolve_for_write(pool, project_id);
    // An invalid slug falls back to the default type instead of failing.
    const std::string type =
        is_valid_type_slug(type_slug) && type_slug != DEFAULT_TYPE ? type_slug : DEFAULT_TYPE;
    return rewrite_frontmatter(pool, write.ctx, write.author, rel, [&](Doc& doc) {
        doc.type = type;
        // Only a document with nothing written yet takes the type's template; the type's
        // property definitions stay the type's.
        if (type == DEFAULT_TYPE || !is_blank(doc.body)) return;
        // The type set above stays even if its file cannot be loaded; the body is then left blank.
        if (std::optional<NoteType> loaded = load_type(write.ctx.root, type);
            loaded && !is_blank(loaded->template_body))
            doc.body = loaded->template_body;
    });
}

NoteType save_doc_as_type(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                          const std::string& slug, const std::string& name,
                          const std::optional<std::string>& icon,
                          const std::optional<std::string>& icon_color) {
    const std::string rel = require_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    const std::string text = read_text(ctx.root / rel);
    // The source document is only read. The slug is checked inside write_type, so a bad one fails
    // before anything is written.
    return write_type(pool, project_id, slug, name, icon, icon_color, extract_props(text).props,
                      split_doc(text).body);
}

}  // namespace pelko::wiki
