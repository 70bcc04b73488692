/*
 * Brings paths to one comparable form and builds a restricted read scope from them. A path that
 * exists is resolved through the file system; for one that does not, the nearest existing ancestor
 * is resolved and the rest appended.
 */
#include "tools/read_scope.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace pelko::read_scope {

namespace {

std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return result;
}

// Works on the text alone: "/a/./b/../c" becomes "/a/c", and a ".." with nothing left to remove is
// dropped, so "/../a" becomes "/a".
std::filesystem::path lexical(const std::filesystem::path& path) {
    std::filesystem::path kept = path.root_path();
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : path.relative_path()) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (const std::filesystem::path& part : parts) kept /= part;
    return kept;
}

}  // namespace

std::filesystem::path normalize(const std::filesystem::path& path) {
    if (auto whole = canonical_form(path)) return *whole;
    const std::filesystem::path folded = lexical(path);
    std::filesystem::path ancestor = folded;
    std::vector<std::filesystem::path> remembered;
    // Climbs until an ancestor exists. If "/w/link" points to "/data" and "new" is missing,
    // "/w/link/new/x.txt" gives "/data/new/x.txt"; the names were gathered deepest first, hence
    // the reverse walk.
    while (ancestor.has_filename()) {
        remembered.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
        if (auto found = canonical_form(ancestor)) {
            std::filesystem::path result = *found;
            for (auto part = remembered.rbegin(); part != remembered.rend(); ++part) result /= *part;
            return result;
        }
    }
    return folded;
}

ReadScope ReadScope::restricted_to(std::filesystem::path cwd,
                                   std::vector<std::filesystem::path> extra_roots) {
    ReadScope scope;
    scope.cwd = normalize(cwd);
    scope.roots.push_back(scope.cwd);
    for (const std::filesystem::path& root : extra_roots) scope.roots.push_back(normalize(root));
    // std::unique removes only neighbouring duplicates, so the sort must come first. The working
    // folder may therefore not be the first root.
    std::sort(scope.roots.begin(), scope.roots.end());
    scope.roots.erase(std::unique(scope.roots.begin(), scope.roots.end()), scope.roots.end());
    scope.restricted = true;
    return scope;
}

}  // namespace pelko::read_scope
