#include <optional>
#include <utility>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/watcher_commit.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "util/walker.hpp"
#include "wiki/docs.hpp"

// The first steps every document, folder and file command shares: the project resolved to its
// folder, the author of the write, and the checks a write must pass before it touches the disk.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

constexpr const char* NO_AUTHOR = "no local identity — log in / complete onboarding first";
constexpr const char* READ_ONLY = "this project is a referenced folder and is read-only";

// The "/"-joined text of a path's components below `root`; none outside it (or for the root).
std::optional<std::string> rel_below(const fs::path& path, const fs::path& root) {
    std::optional<std::vector<fs::path>> parts = relpath::below(path, root);
    if (!parts) return std::nullopt;
    std::string rel;
    for (const fs::path& part : *parts) {
        if (!rel.empty()) rel += '/';
        rel += part.string();
    }
    return unicode::decode_lossy(rel);
}

}  // namespace

Ctx resolve(const db::Pool& pool, const std::string& project_id) {
    workspace::ProjectRepoRoot found = workspace::project_repo_root(pool, project_id);
    return Ctx{std::move(found.workspace), std::move(found.project), std::move(found.folder)};
}

std::string project_root(const db::Pool& pool, const std::string& project_id) {
    return unicode::decode_lossy(resolve(pool, project_id).root.string());
}

identity::User current_author(const db::Pool& pool) {
    std::optional<identity::User> user = identity::current_user(pool);
    if (!user) throw Error(NO_AUTHOR);
    return std::move(*user);
}

void collect_files(const fs::path& dir, const fs::path& root, std::vector<std::string>& out) {
    walker::Options options;
    options.git_ignore = false;
    options.dot_ignore = false;
    options.parents = false;
    // No rel path may name ".git" (a repository's folder, or a linked worktree's pointer file).
    options.filter = [](const walker::Entry& entry) { return entry.name != ".git"; };
    // Links are listed by no walk: a linked file would be read through the link, and a linked
    // folder could lead outside the project or back into itself.
    walker::walk(dir, options, [&](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::File) return;
        if (std::optional<std::string> rel = rel_below(entry.path, root)) out.push_back(std::move(*rel));
    });
}

bool is_valid_type_slug(std::string_view slug) {
    if (slug.empty() || slug.size() > 64) return false;
    for (char c : slug) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::string sha256_hex(std::string_view bytes) { return sha256::hex_digest(bytes); }

void require_writable(const Ctx& ctx) {
    // A referenced folder lies outside the workspace: a write there would change the user's own
    // files and be neither committed nor indexed. A project whose folder was set elsewhere is
    // treated the same, whatever its mode says.
    const fs::path managed = fs::path(ctx.workspace.root_path) / ctx.project.slug;
    if (ctx.project.mode == workspace::ProjectMode::Referenced ||
        relpath::components_of(ctx.root) != relpath::components_of(managed)) {
        throw Error(READ_ONLY);
    }
}

fs::path writable_path(const Ctx& ctx, std::string_view rel) {
    const std::string clean = relpath::sanitize_rel(rel);
    // A write below a linked folder lands wherever the link points, outside the repository
    // that would commit it; the file itself may be a link, which a rename replaces.
    const std::string dir = dir_of(clean);
    if (!dir.empty() && watcher::passes_through_link(ctx.root, dir)) {
        throw Error("invalid path: " + json::debug_quote(rel));
    }
    return clean.empty() ? ctx.root : ctx.root / clean;
}

}  // namespace pelko::wiki
