/*
 * Wraps libgit2 handles and parses raw object bytes. open starts the library and gives an owning
 * Repository; lookup_commit and tree_of continue from it, and all three pass libgit2's return code
 * through check, which turns a negative one into an Error. The take_ functions consume a
 * string_view from its front and leave it unmoved on failure, so a caller can go on from where the
 * last call ended. held_open reads only /proc.
 */
#include "util/git.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "util/error.hpp"
#include "util/memory_trim.hpp"

namespace pelko::git {

void init() {
    // libgit2 counts its initialisations; one for the life of the process is enough,
    // and never shutting it down keeps handles freed at exit valid.
    static std::once_flag once;
    // The options are process-wide, and a thread arriving while another runs this waits until they
    // are set.
    std::call_once(once, [] {
        git_libgit2_init();
        git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, OBJECT_CACHE_BYTES);
        // Every object read would otherwise have its id computed again from its bytes, which
        // doubles the cost of a walk over a long history; git reads objects unchecked too and
        // leaves the check to fsck.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    });
}

void close_repository(git_repository* repo) {
    // Freed first, so that the memory given up here is there to be trimmed.
    git_repository_free(repo);
    memory::trim_when_quiet();
}

std::string last_error_message() {
    const git_error* error = git_error_last();
    if (error != nullptr && error->message != nullptr) return error->message;
    return "unknown libgit2 error";
}

void check(int code) {
    // Call this straight after the failing call and on the same thread: the message is kept per
    // thread, and a later library call may replace it.
    if (code < 0) throw Error(last_error_message());
}

git_index_entry entry_from_stat(const struct ::stat& info, const git_oid& id, git_filemode_t mode,
                                const char* path) {
    // Zeroed flags mean stage 0 and not marked up to date.
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(info.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(info.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(info.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    entry.dev = static_cast<std::uint32_t>(info.st_rdev);
    entry.ino = static_cast<std::uint32_t>(info.st_ino);
    entry.mode = mode;
    entry.uid = info.st_uid;
    entry.gid = info.st_gid;
    // The index keeps 32 bits of the size: a file of 5 GiB is stored as 1 GiB.
    entry.file_size = static_cast<std::uint32_t>(info.st_size);
    entry.id = id;
    entry.path = path;
    return entry;
}

Repository open(const std::filesystem::path& path) {
    init();
    git_repository* raw = nullptr;
    check(git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
    return Repository(raw);
}

Commit lookup_commit(git_repository& repo, const git_oid& id) {
    git_commit* raw = nullptr;
    check(git_commit_lookup(&raw, &repo, &id));
    return Commit(raw);
}

Tree tree_of(git_commit& commit) {
    git_tree* raw = nullptr;
    check(git_commit_tree(&raw, &commit));
    return Tree(raw);
}

bool held_open(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The links under /proc show resolved paths, so symlinks in the given one are resolved too;
    // the weak form accepts a file that does not exist.
    const fs::path target = fs::weakly_canonical(file, error);
    for (auto process = fs::directory_iterator("/proc", error); !error && process != fs::directory_iterator();
         process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Kept apart from the outer error, so a process that has ended or cannot be read is
        // skipped without ending the scan.
        std::error_code fd_error;
        for (auto fd = fs::directory_iterator(process->path() / "fd", fd_error);
             !fd_error && fd != fs::directory_iterator(); fd.increment(fd_error)) {
            std::error_code link_error;
            fs::path opened = fs::read_symlink(fd->path(), link_error);
            if (!link_error && (opened == target || opened == file)) return true;
        }
    }
    return false;
}

std::string to_hex(const git_oid& oid) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

bool take_stored_entry(std::string_view& bytes, StoredEntry& entry) {
    std::uint32_t mode = 0;
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '7') {
        mode = mode * 8 + static_cast<std::uint32_t>(bytes[at] - '0');
        // Checked at each digit, so a long run of digits cannot overflow the 32 bits.
        if (mode > 0xFFFFU) return false;
        ++at;
    }
    if (at == 0 || at >= bytes.size() || bytes[at] != ' ') return false;
    const std::size_t nul = bytes.find('\0', at + 1);
    // The subtraction cannot wrap, as nul lies inside bytes. For "100644 a.txt", a NUL and 20 id
    // bytes, at is 6 and nul is 12, and 33 bytes are taken.
    if (nul == std::string_view::npos || nul == at + 1 || bytes.size() - (nul + 1) < GIT_OID_RAWSZ)
        return false;
    entry.mode = mode;
    entry.name = bytes.substr(at + 1, nul - at - 1);
    entry.id = reinterpret_cast<const unsigned char*>(bytes.data() + nul + 1);
    bytes.remove_prefix(nul + 1 + GIT_OID_RAWSZ);
    return true;
}

int stored_entry_order(std::string_view a, bool a_folder, std::string_view b, bool b_folder) {
    const std::size_t common = std::min(a.size(), b.size());
    if (int order = a.substr(0, common).compare(b.substr(0, common)); order != 0) return order < 0 ? -1 : 1;
    // The byte that decides once the common part is equal. File "lib.c" comes before folder "lib"
    // ('.' is below '/') but after a file "lib" ('.' is above NUL). Unsigned, so bytes from 0x80
    // sort after ASCII.
    const auto after = [common](std::string_view name, bool folder) -> unsigned char {
        if (name.size() > common) return static_cast<unsigned char>(name[common]);
        return folder ? '/' : '\0';
    };
    const unsigned char first = after(a, a_folder);
    const unsigned char second = after(b, b_folder);
    return first < second ? -1 : (first > second ? 1 : 0);
}

bool take_id_line(std::string_view& text, std::string_view header, git_oid& id) {
    // The length is tested before the newline is indexed: with "tree " at least 46 bytes are
    // needed.
    if (!text.starts_with(header) || text.size() < header.size() + GIT_OID_HEXSZ + 1) return false;
    if (text[header.size() + GIT_OID_HEXSZ] != '\n') return false;
    if (git_oid_fromstrn(&id, text.data() + header.size(), GIT_OID_HEXSZ) != 0) return false;
    text.remove_prefix(header.size() + GIT_OID_HEXSZ + 1);
    return true;
}

}  // namespace pelko::git
