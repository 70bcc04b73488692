#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The folders an agent session may read.
namespace pelko::read_scope {

struct ReadScope {
    // The session's working folder, normalised; relative paths are resolved against it.
    std::filesystem::path cwd;
    // The readable folders, normalised, sorted and without duplicates; a restricted scope
    // always holds its working folder.
    std::vector<std::filesystem::path> roots;
    // False: every path is in scope and nothing is checked.
    bool restricted = false;

    // A restricted scope of the working folder and the extra roots.
    static ReadScope restricted_to(std::filesystem::path cwd, std::vector<std::filesystem::path> extra_roots);

    // Adds the normalised path to the roots unless it is there.
    void grant_root(const std::filesystem::path& path);
    // The path as a tool gave it, absolute and normalised.
    std::filesystem::path resolve_path(const std::string& path) const;
    enum class Access { InScope, OutOfScope, Secret };
    Access classify(const std::string& path) const;
};

using Access = ReadScope::Access;

// "~" expanded onto the home folder, a relative path joined onto `cwd`.
std::filesystem::path resolve(const std::string& path, const std::filesystem::path& cwd);

// Whether `path` is `root` or lies beneath it, by whole components: /a/bc is not within /a/b.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// A credential file or folder: never readable, whatever the roots.
bool is_secret(const std::filesystem::path& normalized);

// The path with links resolved where it exists: canonical when the whole path exists; else
// the lexical form (".", ".." folded, nothing above the root) placed under the canonical form
// of its nearest existing ancestor. Never fails.
std::filesystem::path normalize(const std::filesystem::path& path);

}  // namespace pelko::read_scope
