/*
 * Decides whether a path a tool names may be read in a session, by comparing resolved paths with a
 * list of root folders. A path given as text first goes through resolve, which makes it absolute
 * against the working folder, then through normalize, which follows links; classify tests the
 * result for secrets and then for containment in a root. Roots pass through normalize as well,
 * because is_within compares spelled components and knows nothing of links or "..".
 */
#include "agent/read_scope.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"
#include "util/unicode.hpp"

namespace pelko::read_scope {

namespace {

// Any filesystem error, such as a missing component, a link loop or a folder that may not be
// searched, comes back as nullopt, so normalize treats them alike and falls back to an ancestor.
std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return result;
}

// "." dropped, ".." taking off the last component kept (nothing above the root). The empty
// component a trailing separator leaves is no component either, so "/a/b/" and "/a/b" agree.
std::filesystem::path lexical(const std::filesystem::path& path) {
    std::filesystem::path kept = path.root_path();
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // With nothing left to take off, ".." is dropped: "/a/../../b" becomes "/b".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (const std::filesystem::path& part : parts) kept /= part;
    return kept;
}

void sort_roots(std::vector<std::filesystem::path>& roots) {
    std::sort(roots.begin(), roots.end());
    // unique drops only equal neighbours, so the sort has to come first.
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto at = path.begin();
    for (const std::filesystem::path& part : root) {
        // A root spelled with a trailing separator ends in an empty component, which would match
        // no real one.
        if (part.empty()) continue;
        if (at == path.end() || *at != part) return false;
        ++at;
    }
    return true;
}

std::filesystem::path normalize(const std::filesystem::path& path) {
    if (auto whole = canonical_form(path)) return *whole;
    const std::filesystem::path folded = lexical(path);
    // The folded form may name an existing link even where the given spelling did not (a
    // ".." past a missing folder), so it is tried whole before its ancestors.
    std::filesystem::path ancestor = folded;
    std::vector<std::filesystem::path> remembered;
    while (true) {
        if (auto found = canonical_form(ancestor)) {
            std::filesystem::path result = *found;
            // The names were collected leaf first, so they go back in reverse. If "/w/a/b.txt" is
            // asked for and only "/w" exists, as a link to "/data", remembered holds "b.txt", "a"
            // and the result is "/data/a/b.txt".
            for (auto part = remembered.rbegin(); part != remembered.rend(); ++part) result /= *part;
            return result;
        }
        // Stops at the root or at a lone relative name, where parent_path would give no further
        // ancestor to try.
        if (!ancestor.has_filename() || !ancestor.has_parent_path()) return folded;
        remembered.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
}

std::filesystem::path resolve(const std::string& path, const std::filesystem::path& cwd) {
    const std::string text = unicode::decode_lossy(path);
    if (text.starts_with('~')) {
        if (std::optional<std::filesystem::path> home = paths::home_dir()) {
            // "~other" is no other user's home: it lands in this user's, as "~/other" does.
            const std::size_t rest = text.find_first_not_of("/\\", 1);
            if (rest == std::string::npos) return *home;
            // The separators after "~" must be gone here: appending an absolute path replaces the
            // left side, so "~//etc" would otherwise become "/etc". Without a known home folder,
            // "~" is treated as an ordinary relative name.
            return *home / text.substr(rest);
        }
    }
    const std::filesystem::path given(text);
    if (given.is_absolute()) return given;
    return cwd / given;
}

bool is_secret(const std::filesystem::path& normalized) {
    std::string name;
    if (normalized.has_filename()) {
        std::string last = normalized.filename().string();
        if (last != "." && last != ".." && unicode::is_valid_utf8(last)) name = std::move(last);
    }
    const std::string lower = ascii_lower(name);

    std::vector<std::string> components;
    // The last component is included, so the folder ".ssh" itself counts as secret, as do the
    // files beneath it.
    for (const std::filesystem::path& part : normalized.relative_path()) {
        std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || !unicode::is_valid_utf8(text)) continue;
        components.push_back(std::move(text));
    }
    const auto has = [&](std::string_view component) {
        return std::find(components.begin(), components.end(), component) != components.end();
    };

    if (has(".gnupg") || has(".ssh")) return true;
    if (has(".aws") && name == "credentials") return true;
    if (has(".docker") && name == "config.json") return true;
    if (has(".kube") && name == "config") return true;
    if (has("gcloud")) return true;
    if (lower.size() >= 4) {
        for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx"}) {
            if (lower.ends_with(suffix)) return true;
        }
    }
    // Matched anywhere in the name, so "login.keychain-db" counts too.
    if (lower.find(".keychain") != std::string::npos) return true;
    if (lower == ".netrc" || lower == "_netrc") return true;
    // A project's environment file holds its keys: ".env", ".env.local", ".env.production".
    if (lower == ".env" || lower.starts_with(".env.")) return true;
    // A prefix match also takes in "id_rsa.pub" and "id_rsa_work".
    for (std::string_view prefix : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

ReadScope ReadScope::restricted_to(std::filesystem::path cwd,
                                   std::vector<std::filesystem::path> extra_roots) {
    ReadScope scope;
    scope.cwd = normalize(cwd);
    scope.roots.push_back(scope.cwd);
    // Extra roots bypass resolve, so a leading "~" is not expanded here.
    for (const std::filesystem::path& root : extra_roots) scope.roots.push_back(normalize(root));
    sort_roots(scope.roots);
    scope.restricted = true;
    return scope;
}

void ReadScope::grant_root(const std::filesystem::path& path) {
    std::filesystem::path root = normalize(path);
    // Compared after normalising, so a link to a folder already granted adds nothing.
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) return;
    roots.push_back(std::move(root));
    sort_roots(roots);
}

std::filesystem::path ReadScope::resolve_path(const std::string& path) const {
    return normalize(resolve(path, cwd));
}

Access ReadScope::classify(const std::string& path) const {
    if (!restricted) return Access::InScope;
    const std::filesystem::path resolved = resolve_path(path);
    // Tested before the roots: with "/w" as a root, "/w/.env" is still Secret. Because links are
    // already resolved, a harmlessly named link to a key file is judged by its target.
    if (is_secret(resolved)) return Access::Secret;
    for (const std::filesystem::path& root : roots) {
        if (is_within(resolved, root)) return Access::InScope;
    }
    return Access::OutOfScope;
}

}  // namespace pelko::read_scope
