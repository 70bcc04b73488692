#include <cctype>
#include <initializer_list>

#include "cloud/cloud.hpp"
#include "core/config.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"

namespace pelko::sync {

namespace {

// "." and ".." are names of the folder itself and its parent: as a path segment of the clone
// URL they would move the request to another repository, so neither is a valid part.
bool is_github_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum && c != '-' && c != '.' && c != '_') return false;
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
    if (slash == std::string::npos || !is_github_part(std::string_view(*repo).substr(0, slash)) ||
        !is_github_part(std::string_view(*repo).substr(slash + 1))) {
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
    return mentions_any(error, {"401", "unauthorized", "authentication", "auth:"});
}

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
