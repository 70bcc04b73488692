#include <cctype>
#include <initializer_list>

#include "cloud/cloud.hpp"
#include "core/config.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"

namespace pelko::sync {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An account or organisation name as GitHub gives them out: letters, digits and hyphens (an
// underscore in managed accounts' names), beginning with a letter or digit and not ending in a
// hyphen. A name beginning with a hyphen would also read as an option to git.
bool is_github_owner(std::string_view owner) {
    if (owner.empty() || !is_ascii_alnum(owner.front()) || owner.back() == '-') return false;
    for (char c : owner) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// A repository name as GitHub allows it: up to 100 letters, digits, hyphens, dots and
// underscores. "." and ".." are names of the folder itself and its parent: as a path segment of
// the clone URL they would move the request to another repository. A name ending in ".git" is
// one GitHub never has, and the clone URL adds the suffix itself.
bool is_github_repository(std::string_view name) {
    constexpr std::size_t LONGEST = 100;
    if (name.empty() || name.size() > LONGEST || name == "." || name == "..") return false;
    if (name.size() >= 4) {
        std::string suffix(name.substr(name.size() - 4));
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".git") return false;
    }
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

std::string outermost_lower(const std::exception& error) {
    std::string message = error.what();
    for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return message;
}

bool mentions_any(const std::exception& error, std::initializer_list<std::string_view> markers) {
    std::string message = outermost_lower(error);
    for (std::string_view marker : markers) {
        if (message.find(marker) != std::string::npos) return true;
    }
    return false;
}

constexpr std::string_view PACK_LIMIT = "pack exceeds maximum allowed size";

GithubTokens& github_tokens() {
    static GithubTokens tokens;
    return tokens;
}

std::string installation_token() {
    const GithubTokens& tokens = github_tokens();
    if (!tokens.installation_token) throw Error("no GitHub connection");
    return tokens.installation_token();
}

}  // namespace

ProjectRemote ProjectRemote::resolve(std::string_view kind, std::optional<std::string> repo) {
    if (kind == "pelko") return ProjectRemote{};
    if (kind != "github") throw Error("unknown remote kind: " + std::string(kind));
    if (!repo) throw Error("github remote without a repo");
    std::size_t slash = repo->find('/');
    if (slash == std::string::npos || !is_github_owner(std::string_view(*repo).substr(0, slash)) ||
        !is_github_repository(std::string_view(*repo).substr(slash + 1))) {
        throw Error("invalid github repo: " + *repo);
    }
    return ProjectRemote{Kind::GitHub, std::move(*repo)};
}

std::string ProjectRemote::url(const std::string& project_id) const {
    if (kind == Kind::Cloud)
        return config::cloud_base_url() + "/git/" + cloud::encode_path_segment(project_id);
    return config::config_env("GITHUB_URL").value_or(BUILTIN_GITHUB_URL) + "/" + repo + ".git";
}

std::string_view ProjectRemote::user_name() const { return kind == Kind::Cloud ? "pelko" : "x-access-token"; }

void set_github_tokens(GithubTokens tokens) { github_tokens() = std::move(tokens); }

std::string current_token(const ProjectRemote& remote) {
    if (remote.kind == ProjectRemote::Kind::GitHub) return installation_token();
    return cloud::workos_token();
}

std::string refreshed_token(const ProjectRemote& remote) {
    if (remote.kind == ProjectRemote::Kind::GitHub) {
        if (const GithubTokens& tokens = github_tokens(); tokens.invalidate_token) tokens.invalidate_token();
        return installation_token();
    }
    return cloud::refreshed_workos_token();
}

bool is_auth_failure(const std::exception& error) {
    return mentions_any(error, {"401", "unauthorized", "authentication", "auth:", cloud::OTHER_ORG});
}

bool is_other_organization(const std::exception& error) { return mentions_any(error, {cloud::OTHER_ORG}); }

bool is_push_rejection(const std::exception& error) {
    return mentions_any(error, {"rejected", "non-fast-forward", "fetch first"});
}

bool is_remote_limit(const std::exception& error) {
    return mentions_any(error,
                        {"gh001", "exceeds github's file size limit", "file size limit of 100", PACK_LIMIT});
}

std::string remote_limit_message(const std::exception& error) {
    if (mentions_any(error, {PACK_LIMIT})) {
        return "The remote rejected the push: it is over the per-push size limit. It will retry on your next "
               "change.";
    }
    return "The remote rejected the push: a file is over its size limit. It will retry on your next change.";
}

}  // namespace pelko::sync
