/*
 * Looks at a project-relative path one component at a time with lstat, which reports a link
 * instead of following it; the other two functions turn that result into a bool or an exception.
 */
#include "index/link_walk.hpp"

#include "util/error.hpp"

namespace pelko::watcher {

Walk walk_unlinked(const std::filesystem::path& root, const std::string& path) {
    std::string current = root.string();
    if (!current.empty() && current.back() != '/') current += '/';
    Walk walk{Walk::Kind::Found};
    std::string::size_type start = 0;
    // With root "/p" and path "a/b" this checks "/p/a", then "/p/a/b", whose metadata stays in the
    // result.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        current.append(path, start, end - start);
        if (::lstat(current.c_str(), &walk.info) != 0) return {Walk::Kind::Missing};
        if (S_ISLNK(walk.info.st_mode)) return {Walk::Kind::Linked};
        // Added only after the check, since lstat follows a link named with a trailing slash.
        current += '/';
        start = end + 1;
    }
    return walk;
}

bool passes_through_link(const std::filesystem::path& root, const std::string& path) {
    return walk_unlinked(root, path).kind == Walk::Kind::Linked;
}

void check_not_linked(const std::filesystem::path& root, const std::string& path) {
    if (passes_through_link(root, path)) throw Error("refusing to commit symbolic link " + path);
}

}  // namespace pelko::watcher
