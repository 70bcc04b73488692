#include "util/git.hpp"

#include <mutex>

#include "util/error.hpp"

namespace pelko::git {

void init() {
    // libgit2 counts its initialisations; one for the life of the process is enough,
    // and never shutting it down keeps handles freed at exit valid.
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error_message() {
    const git_error* error = git_error_last();
    if (error != nullptr && error->message != nullptr) return error->message;
    return "unknown libgit2 error";
}

void check(int code) {
    if (code < 0) throw Error(last_error_message());
}

Repository open(const std::filesystem::path& path) {
    init();
    git_repository* raw = nullptr;
    check(git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
    return Repository(raw);
}

std::string to_hex(const git_oid& oid) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

}  // namespace pelko::git
