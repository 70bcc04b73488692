/*
 * Answers whether libgit2's filters can be skipped for a repository. filters_pass_through asks the
 * configuration and the fixed attribute locations first and scans the index last, stopping at the
 * first thing that could make a filter apply. An unreadable search path or a value that is no
 * boolean counts as such a thing, which costs only speed.
 */
#include "util/git_filters.hpp"

#include <cctype>
#include <string>
#include <system_error>

namespace pelko::git {
namespace {

// Whether one of the search-path folders libgit2 uses for `level` holds `name`.
bool search_path_holds(int level, const char* name) {
    git_buf paths = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &paths) < 0) return true;
    // Copied out so that the library's buffer can be released before the loop and its early
    // return.
    std::string list(paths.ptr == nullptr ? "" : paths.ptr, paths.size);
    git_buf_dispose(&paths);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, start);
        if (end == std::string::npos) end = list.size();
        // An empty piece is skipped, since joining it with the name would test a file in the
        // current directory.
        if (end > start && may_exist(std::filesystem::path(list.substr(start, end - start)) / name))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool is_attributes_file(std::string_view path) {
    constexpr std::string_view NAME = ".gitattributes";
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.size() != NAME.size()) return false;
    for (std::size_t i = 0; i < NAME.size(); ++i) {
        // The cast matters: tolower is undefined for a negative char.
        if (std::tolower(static_cast<unsigned char>(base[i])) != NAME[i]) return false;
    }
    return true;
}

bool may_exist(const std::filesystem::path& path) {
    std::error_code error;
    // The link itself is examined, so a dangling one counts as existing; a failure other than
    // absence gives a type other than not_found.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

bool config_set_true(git_config& config, const char* name) {
    git_config_entry* entry = nullptr;
    // This lookup only tells unset from set; the value is read below, where "input" for
    // core.autocrlf fails to parse as a boolean and so counts as true.
    if (git_config_get_entry(&entry, &config, name) != 0) return false;
    git_config_entry_free(entry);
    int value = 1;
    return git_config_get_bool(&value, &config, name) < 0 || value != 0;
}

bool filters_pass_through(git_repository& repo, git_config& config, git_index& index) {
    if (config_set_true(config, "core.autocrlf")) return false;
    git_config_entry* entry = nullptr;
    // Being set is enough, whether or not the file it names exists.
    if (git_config_get_entry(&entry, &config, "core.attributesfile") == 0) {
        git_config_entry_free(entry);
        return false;
    }
    if (search_path_holds(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes") ||
        search_path_holds(GIT_CONFIG_LEVEL_XDG, "attributes")) {
        return false;
    }
    // The common folder, because linked worktrees share one info/attributes.
    if (may_exist(std::filesystem::path(git_repository_commondir(&repo)) / "info" / "attributes"))
        return false;
    for (std::size_t i = 0, count = git_index_entrycount(&index); i < count; ++i) {
        const git_index_entry* indexed = git_index_get_byindex(&index, i);
        if (indexed != nullptr && indexed->path != nullptr && is_attributes_file(indexed->path)) return false;
    }
    return true;
}

}  // namespace pelko::git
