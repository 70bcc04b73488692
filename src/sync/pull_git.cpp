#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "formats/relpath.hpp"
#include "index/moves.hpp"
#include "index/retry.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/git.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelko::sync {

namespace fs = std::filesystem;

namespace {

using AnnotatedCommit = git::Handle<git_annotated_commit, git_annotated_commit_free>;
using ConflictIterator = git::Handle<git_index_conflict_iterator, git_index_conflict_iterator_free>;

constexpr std::string_view MOVED = "local history moved during the pull; retrying next cycle";

// The index file and the branch follow rows that are already committed, so neither may fail for
// a `git status` or `git commit` of the user or an agent that holds one of git's lock files for a
// moment: each is tried again while a lock is held, as the watcher's commits are.
template <class F>
void after_rows(F&& step) {
    watcher::while_lock_held(std::forward<F>(step));
}

git_oid parse_oid(const std::string& hex) {
    git_oid oid;
    git::check(git_oid_fromstr(&oid, hex.c_str()));
    return oid;
}

git::Commit lookup_commit(git_repository& repo, const git_oid& oid) {
    git_commit* raw = nullptr;
    git::check(git_commit_lookup(&raw, &repo, &oid));
    return git::Commit(raw);
}

git::Tree lookup_tree(git_repository& repo, const git_oid& id) {
    git_tree* raw = nullptr;
    git::check(git_tree_lookup(&raw, &repo, &id));
    return git::Tree(raw);
}

git::Tree tree_of(const git_commit* commit) {
    git_tree* raw = nullptr;
    git::check(git_commit_tree(&raw, commit));
    return git::Tree(raw);
}

std::string blob_bytes(git_repository& repo, const git_oid& oid) {
    git_blob* raw = nullptr;
    git::check(git_blob_lookup(&raw, &repo, &oid));
    git::Blob blob(raw);
    const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// The local head: HEAD's branch name and, when the branch has a commit, that commit.
struct LocalHead {
    std::string branch;
    std::optional<git::Commit> commit;
};

LocalHead resolve_local_head(git_repository& repo) {
    git_reference* raw = nullptr;
    int found = git_repository_head(&raw, &repo);
    if (found == GIT_EUNBORNBRANCH || found == GIT_ENOTFOUND) {
        LocalHead head{"master", std::nullopt};
        git_reference* symbolic_raw = nullptr;
        if (git_reference_lookup(&symbolic_raw, &repo, "HEAD") == 0) {
            git::Reference symbolic(symbolic_raw);
            const char* target = git_reference_symbolic_target(symbolic.get());
            if (target != nullptr && std::strncmp(target, "refs/heads/", 11) == 0) head.branch = target + 11;
        }
        return head;
    }
    if (found < 0) throw Error("resolve local HEAD", {git::last_error_message()});
    git::Reference reference(raw);
    LocalHead head;
    const char* shorthand = git_reference_shorthand(reference.get());
    head.branch = shorthand != nullptr && *shorthand != '\0' ? shorthand : "master";
    git_object* peeled = nullptr;
    git::check(git_reference_peel(&peeled, reference.get(), GIT_OBJECT_COMMIT));
    head.commit.emplace(reinterpret_cast<git_commit*>(peeled));
    return head;
}

// The id the remote advertises for `ref_name`. The remote stays connected when the listing
// succeeds, so that the fetch after it reuses the connection instead of asking for the refs
// (with credentials) a second time.
std::optional<git_oid> advertised_head(git_remote& remote, detail::CredentialGate& gate,
                                       const std::string& ref_name) {
    git_remote_connect_options options;
    git_remote_connect_options_init(&options, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
    options.callbacks = detail::credential_callbacks(gate);
    // The plain connect follows a redirect of its first request to any host, as the fetch and
    // the push would without being told otherwise.
    options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    git::check(git_remote_connect_ext(&remote, GIT_DIRECTION_FETCH, &options));
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    if (git_remote_ls(&heads, &count, &remote) < 0) {
        std::string error = git::last_error_message();
        git_remote_disconnect(&remote);
        throw Error(error);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (ref_name == heads[i]->name) return heads[i]->oid;
    }
    return std::nullopt;
}

// Fetches `ref_name` over the connection advertised_head left open, and closes it.
void fetch(git_remote& remote, detail::CredentialGate& gate, std::string ref_name) {
    git_fetch_options options;
    git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
    options.callbacks = detail::credential_callbacks(gate);
    options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    char* specs[] = {ref_name.data()};
    git_strarray refspecs{specs, 1};
    git::check(git_remote_fetch(&remote, &refspecs, &options, nullptr));
}

std::string lossy_path(const char* path) { return unicode::decode_lossy(path == nullptr ? "" : path); }

// A link whose target, read from the link's folder, leaves the project (or is absolute).
bool link_leaves_project(const std::string& rel_path, const std::string& target) {
    if (target.empty() || target.front() == '/') return true;
    fs::path joined = (fs::path(rel_path).parent_path() / target).lexically_normal();
    for (const fs::path& part : joined) {
        if (part == "..") return true;
    }
    return false;
}

void check_remote_path(const std::string& path) {
    try {
        if (relpath::sanitize_rel(path) == path && !path.empty()) return;
    } catch (const Error&) {
    }
    throw Error(unsafe_path_message(path));
}

// Every path a plan would write, before anything is written: no repository folder, no ".."
// or backslash, no link out of the project, and nothing below a link of the working folder.
void check_plan_paths(const fs::path& folder, const PullPlan& plan) {
    for (const ChangedFile& change : plan.changed) {
        check_remote_path(change.rel_path);
        if (change.link && change.content && link_leaves_project(change.rel_path, *change.content)) {
            throw Error(unsafe_path_message(change.rel_path));
        }
        blobs::check_writable(folder, change.rel_path);
    }
    for (const RawConflict& conflict : plan.conflicts) check_remote_path(conflict.rel_path);
}

git::Signature signature(const std::string& name, const std::string& email) {
    git_signature* raw = nullptr;
    git::check(git_signature_now(&raw, name.c_str(), email.c_str()));
    return git::Signature(raw);
}

git_oid commit_detached(git_repository& repo, const git_oid& tree_id, const std::string& message,
                        const git::Signature& author, std::vector<const git_commit*> parents) {
    git::Tree tree = lookup_tree(repo, tree_id);
    git_oid id;
    git::check(git_commit_create(&id, &repo, nullptr, author.get(), author.get(), nullptr, message.c_str(),
                                 tree.get(), parents.size(), parents.data()));
    return id;
}

// One conflict entry of a merged index, copied out so the index can change under it.
struct Side {
    git_index_entry entry{};
    std::string path;
};

std::optional<Side> copy_side(const git_index_entry* entry) {
    if (entry == nullptr) return std::nullopt;
    Side side{*entry, entry->path == nullptr ? "" : entry->path};
    return side;
}

// The conflicted merge: the real conflicts, and the tree of the local head with every change
// that merged cleanly, every remote restore of a file deleted here, and the local version of
// every conflicting file.
PullPlan plan_conflicts(git_repository& repo, git_index& index, const git_commit& local,
                        const git_oid& remote_id, const std::string& author_name,
                        const std::string& author_email) {
    PullPlan plan;
    plan.kind = PullPlan::Kind::Conflicts;
    plan.remote_head = git::to_hex(remote_id);
    plan.expected_head = git::to_hex(*git_commit_id(&local));

    struct Entry {
        std::string path;
        std::optional<Side> ours;
        std::optional<Side> theirs;
        std::optional<Side> ancestor;
    };
    std::vector<Entry> entries;
    {
        git_index_conflict_iterator* raw = nullptr;
        git::check(git_index_conflict_iterator_new(&raw, &index));
        ConflictIterator iterator(raw);
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        int step = 0;
        while ((step = git_index_conflict_next(&ancestor, &ours, &theirs, iterator.get())) == 0) {
            const git_index_entry* named = ours != nullptr ? ours : theirs != nullptr ? theirs : ancestor;
            Entry entry{lossy_path(named == nullptr ? nullptr : named->path), copy_side(ours),
                        copy_side(theirs), copy_side(ancestor)};
            if (named != nullptr) entry.path = named->path == nullptr ? "" : lossy_path(named->path);
            entries.push_back(std::move(entry));
        }
        if (step != GIT_ITEROVER) git::check(step);
    }

    for (Entry& entry : entries) {
        if (entry.path.empty()) continue;
        const std::string raw_path = entry.ours     ? entry.ours->path
                                     : entry.theirs ? entry.theirs->path
                                                    : entry.ancestor->path;
        git::check(git_index_conflict_remove(&index, raw_path.c_str()));
        std::optional<Side>& kept = entry.ours ? entry.ours : entry.theirs;
        if (kept) {
            kept->entry.path = kept->path.c_str();
            kept->entry.flags = 0;
            git::check(git_index_add(&index, &kept->entry));
        }
        if (entry.ours && entry.theirs) {
            RawConflict conflict{entry.path, std::nullopt, git::to_hex(entry.ours->entry.id),
                                 git::to_hex(entry.theirs->entry.id)};
            if (entry.ancestor) conflict.base_oid = git::to_hex(entry.ancestor->entry.id);
            plan.conflicts.push_back(std::move(conflict));
        }
    }

    git_oid tree_id;
    git::check(git_index_write_tree_to(&tree_id, &index, &repo));
    git::Tree local_tree = tree_of(&local);
    if (git_oid_equal(&tree_id, git_tree_id(local_tree.get()))) return plan;

    git::Signature author = signature(author_name, author_email);
    git_oid interim = commit_detached(repo, tree_id, "pelko: sync", author, {&local});
    plan.target = git::to_hex(interim);
    git::Tree merged = lookup_tree(repo, tree_id);
    plan.changed = changed_between(repo, local_tree.get(), merged.get());
    return plan;
}

PullPlan plan_with_remote(git_repository& repo, LocalHead& head, const git_oid& remote_id,
                          const std::string& author_name, const std::string& author_email) {
    git::Commit remote_commit = lookup_commit(repo, remote_id);
    git::Tree remote_tree = tree_of(remote_commit.get());
    PullPlan plan;
    if (!head.commit) {
        git_treebuilder* builder_raw = nullptr;
        git::check(git_treebuilder_new(&builder_raw, &repo, nullptr));
        git::Handle<git_treebuilder, git_treebuilder_free> builder(builder_raw);
        git_oid empty_id;
        git::check(git_treebuilder_write(&empty_id, builder.get()));
        git::Tree empty = lookup_tree(repo, empty_id);
        plan.kind = PullPlan::Kind::Apply;
        plan.target = git::to_hex(remote_id);
        plan.changed = changed_between(repo, empty.get(), remote_tree.get());
        return plan;
    }

    const git_commit* local = head.commit->get();
    git::Tree local_tree = tree_of(local);
    git_annotated_commit* annotated_raw = nullptr;
    git::check(git_annotated_commit_lookup(&annotated_raw, &repo, &remote_id));
    AnnotatedCommit annotated(annotated_raw);
    git_merge_analysis_t analysis;
    git_merge_preference_t preference;
    const git_annotated_commit* heads[] = {annotated.get()};
    git::check(git_merge_analysis(&analysis, &preference, &repo, heads, 1));
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return plan;

    plan.expected_head = git::to_hex(*git_commit_id(local));
    if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        plan.kind = PullPlan::Kind::Apply;
        plan.target = git::to_hex(remote_id);
        plan.changed = changed_between(repo, local_tree.get(), remote_tree.get());
        return plan;
    }

    git_index* index_raw = nullptr;
    git::check(git_merge_commits(&index_raw, &repo, local, remote_commit.get(), nullptr));
    git::Index index(index_raw);
    if (git_index_has_conflicts(index.get())) {
        return plan_conflicts(repo, *index, *local, remote_id, author_name, author_email);
    }
    git_oid tree_id;
    git::check(git_index_write_tree_to(&tree_id, index.get(), &repo));
    git::Signature author = signature(author_name, author_email);
    git_oid merge = commit_detached(repo, tree_id, "pelko: sync", author, {local, remote_commit.get()});
    git::Tree merged = lookup_tree(repo, tree_id);
    plan.kind = PullPlan::Kind::Apply;
    plan.target = git::to_hex(merge);
    plan.changed = changed_between(repo, local_tree.get(), merged.get());
    return plan;
}

bool is_attributes_file(std::string_view path) {
    constexpr std::string_view NAME = ".gitattributes";
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.size() != NAME.size()) return false;
    for (std::size_t i = 0; i < NAME.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(base[i])) != NAME[i]) return false;
    }
    return true;
}

// True unless the path is plainly absent: a folder that cannot be read counts as holding it.
bool may_exist(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Whether one of the search-path folders libgit2 uses for `level` holds `name`.
bool search_path_holds(int level, const char* name) {
    git_buf paths = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &paths) < 0) return true;
    std::string list(paths.ptr == nullptr ? "" : paths.ptr, paths.size);
    git_buf_dispose(&paths);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, start);
        if (end == std::string::npos) end = list.size();
        if (end > start && may_exist(fs::path(list.substr(start, end - start)) / name)) return true;
        start = end + 1;
    }
    return false;
}

// Whether checking out `written` can skip libgit2's content filters and still write the same
// bytes. Those filters only convert line endings (core.autocrlf, or the text, eol and crlf
// attributes) and expand $Id$ (the ident attribute); this program registers no filter of its
// own. Without autocrlf and without any attributes file that could name a written path, every
// filter passes the content through unchanged, yet libgit2 still resolves the attributes of
// each file (a realpath and two stats per file), which is about half the time of writing a
// large pull.
bool filters_cannot_apply(git_repository& repo, const std::vector<std::string>& written) {
    git_config* config_raw = nullptr;
    if (git_repository_config_snapshot(&config_raw, &repo) < 0) return false;
    git::Config config(config_raw);
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), "core.autocrlf") == 0) {
        git_config_entry_free(entry);
        int autocrlf = 1;
        if (git_config_get_bool(&autocrlf, config.get(), "core.autocrlf") < 0 || autocrlf != 0) return false;
    }
    if (git_config_get_entry(&entry, config.get(), "core.attributesfile") == 0) {
        git_config_entry_free(entry);
        return false;
    }
    if (search_path_holds(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes") ||
        search_path_holds(GIT_CONFIG_LEVEL_XDG, "attributes")) {
        return false;
    }
    if (may_exist(fs::path(git_repository_commondir(&repo)) / "info" / "attributes")) return false;

    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, &repo) < 0) return false;
    git::Index index(index_raw);
    if (git_index_read(index.get(), 0) < 0) return false;
    for (std::size_t i = 0, count = git_index_entrycount(index.get()); i < count; ++i) {
        const git_index_entry* indexed = git_index_get_byindex(index.get(), i);
        if (indexed != nullptr && indexed->path != nullptr && is_attributes_file(indexed->path)) return false;
    }

    // An untracked attributes file counts too: every folder a written path passes through.
    const fs::path workdir = git_repository_workdir(&repo);
    std::set<std::string> folders{""};
    for (const std::string& path : written) {
        if (is_attributes_file(path)) return false;
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            folders.insert(path.substr(0, slash));
        }
    }
    for (const std::string& folder : folders) {
        if (may_exist(workdir / folder / ".gitattributes")) return false;
    }
    return true;
}

// The paths a checkout from `from` (none: an unborn branch) to `target` may write or remove.
std::vector<std::string> paths_between(git_repository& repo, const git_commit* from,
                                       const git_commit* target) {
    std::optional<git::Tree> old_tree;
    if (from != nullptr) old_tree.emplace(tree_of(from));
    git::Tree new_tree = tree_of(target);
    git_diff* raw = nullptr;
    git::check(
        git_diff_tree_to_tree(&raw, &repo, old_tree ? old_tree->get() : nullptr, new_tree.get(), nullptr));
    git::Diff diff(raw);
    std::vector<std::string> paths;
    for (std::size_t i = 0, count = git_diff_num_deltas(diff.get()); i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path != nullptr) paths.emplace_back(path);
        }
    }
    return paths;
}

// The entry of `tree` at `path`, none when it holds nothing there.
std::optional<std::pair<git_oid, git_filemode_t>> entry_at(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    const int found = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (found == GIT_ENOTFOUND) return std::nullopt;
    git::check(found);
    git::TreeEntry entry(raw);
    return std::pair{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get())};
}

// One file a direct checkout writes or removes.
struct Written {
    const ChangedFile* change;
    std::optional<git_oid> target;
    // The blob the working file held before, none for a new file.
    std::optional<git_oid> before;
};

// Whether the working file at `file` holds exactly the blob `id`.
bool holds_blob(const fs::path& file, const git_oid& id) {
    git_oid found;
    return git_odb_hashfile(&found, file.c_str(), GIT_OBJECT_BLOB) == 0 && git_oid_equal(&found, &id);
}

// The changes of `changed` as a direct checkout from `from` to `target` writes them, when every
// one is a plain change that a safe checkout would make without a question: a regular file on
// both sides (or absent), staged in the index as `from` holds it, its working copy as `from`
// holds it (absent for a new file, with nothing but folders above it), and one change per path.
// None when any is not: libgit2's checkout then decides, conflicts included.
std::optional<std::vector<Written>> plain_changes(git_repository& repo, git_index& index,
                                                  const git_tree* from, const git_tree* target,
                                                  const std::vector<ChangedFile>& changed) {
    if (git_index_has_conflicts(&index)) return std::nullopt;
    const fs::path workdir = git_repository_workdir(&repo);
    std::vector<Written> written;
    written.reserve(changed.size());
    std::set<std::string_view> seen;
    std::set<std::string> folders;
    for (const ChangedFile& change : changed) {
        if (change.link || !seen.insert(change.rel_path).second) return std::nullopt;
        auto before = entry_at(from, change.rel_path);
        auto after = entry_at(target, change.rel_path);
        if (!change.content && !before) return std::nullopt;
        if (after.has_value() != change.content.has_value()) return std::nullopt;
        for (const auto& side : {before, after}) {
            if (side && side->second != GIT_FILEMODE_BLOB) return std::nullopt;
        }
        const git_index_entry* staged = git_index_get_bypath(&index, change.rel_path.c_str(), 0);
        if (before.has_value() != (staged != nullptr)) return std::nullopt;
        if (staged != nullptr &&
            (!git_oid_equal(&staged->id, &before->first) || staged->mode != GIT_FILEMODE_BLOB))
            return std::nullopt;
        const fs::path file = workdir / change.rel_path;
        struct ::stat info {};
        if (before) {
            if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                !holds_blob(file, before->first))
                return std::nullopt;
        } else {
            if (::lstat(file.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
            // Nothing staged below it either: the path is no folder of the index.
            std::size_t position = 0;
            const std::string below = change.rel_path + "/";
            if (git_index_find_prefix(&position, &index, below.c_str()) == 0) return std::nullopt;
            for (std::size_t slash = change.rel_path.find('/'); slash != std::string::npos;
                 slash = change.rel_path.find('/', slash + 1)) {
                folders.insert(change.rel_path.substr(0, slash));
            }
        }
        written.push_back(Written{&change, after ? std::optional(after->first) : std::nullopt,
                                  before ? std::optional(before->first) : std::nullopt});
    }
    for (const std::string& folder : folders) {
        struct ::stat info {};
        if (::lstat((workdir / folder).c_str(), &info) == 0 ? !S_ISDIR(info.st_mode) : errno != ENOENT)
            return std::nullopt;
    }
    return written;
}

void write_bytes(const fs::path& file, const std::string& bytes, bool existed) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (existed ? O_TRUNC : O_EXCL);
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) throw Error("write " + file.string() + ": " + std::strerror(errno), Error::Origin::Io);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            const int error = errno;
            ::close(fd);
            throw Error("write " + file.string() + ": " + std::strerror(error), Error::Origin::Io);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0)
        throw Error("write " + file.string() + ": " + std::strerror(errno), Error::Origin::Io);
}

// Removes the folders above `path` that its removal left empty, the deepest first.
void remove_empty_folders(const fs::path& workdir, const std::string& path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (::rmdir((workdir / path.substr(0, slash)).c_str()) != 0) return;
    }
}

// How many threads write the files of a direct checkout: file creation is the kernel's work,
// which several threads spread over the cores.
constexpr std::size_t WRITERS = 8;
constexpr std::size_t FILES_PER_WRITER = 64;

// Puts back what checkout_plain wrote or removed: each file as `from` held it, or gone when it
// was new, so that the folder matches the index and the branch that did not move.
void put_back(git_repository& repo, const fs::path& workdir, const std::vector<Written>& plain) {
    for (const Written& file : plain) {
        const std::string& path = file.change->rel_path;
        if (!file.before) {
            if (::unlink((workdir / path).c_str()) == 0) remove_empty_folders(workdir, path);
            continue;
        }
        fs::path folder = (workdir / path).parent_path();
        std::error_code error;
        fs::create_directories(folder, error);
        write_bytes(workdir / path, blob_bytes(repo, *file.before), true);
    }
}

// Checks out `target` over `from` by writing the changed files straight from the plan's bytes, on
// several threads, and staging each in the index with the state of the file written; gives false,
// having written nothing, when the changes are not all plain (plain_changes). `ready`, when given,
// runs once the files are written and before the index file is; what it throws is thrown once
// the files are put back.
bool checkout_plain(git_repository& repo, const git_commit* from, const git_commit* target,
                    const std::vector<ChangedFile>& changed, const std::function<void()>& ready) {
    git_index* index_raw = nullptr;
    git::check(git_repository_index(&index_raw, &repo));
    git::Index index(index_raw);
    git::check(git_index_read(index.get(), 0));
    git::Tree from_tree = tree_of(from);
    git::Tree target_tree = tree_of(target);
    std::optional<std::vector<Written>> plain =
        plain_changes(repo, *index, from_tree.get(), target_tree.get(), changed);
    if (!plain) return false;
    const fs::path workdir = git_repository_workdir(&repo);

    // Removals first, so that a folder they empty is gone before anything is written.
    std::set<std::string> folders;
    for (const Written& file : *plain) {
        const std::string& path = file.change->rel_path;
        if (!file.target) {
            if (::unlink((workdir / path).c_str()) != 0 && errno != ENOENT)
                throw Error("remove " + path + ": " + std::strerror(errno), Error::Origin::Io);
            remove_empty_folders(workdir, path);
            continue;
        }
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) folders.insert(path.substr(0, slash));
    }
    for (const std::string& folder : folders) {
        std::error_code error;
        fs::create_directories(workdir / folder, error);
        if (error) throw Error("create " + folder + ": " + error.message(), Error::Origin::Io);
    }

    // The files by folder, and each thread takes a whole folder at a time: creating files in one
    // folder takes that folder's lock, so threads in the same folder mostly wait for each other.
    std::vector<const Written*> writes;
    for (const Written& file : *plain) {
        if (file.target) writes.push_back(&file);
    }
    auto folder_of = [](const Written* file) {
        const std::string_view path = file->change->rel_path;
        const std::size_t slash = path.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    };
    std::stable_sort(writes.begin(), writes.end(),
                     [&](const Written* a, const Written* b) { return folder_of(a) < folder_of(b); });
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < writes.size(); ++at) {
        if (at == 0 || folder_of(writes[at]) != folder_of(writes[at - 1])) starts.push_back(at);
    }
    starts.push_back(writes.size());
    std::vector<struct ::stat> states(writes.size());
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (std::size_t group = next.fetch_add(1); group + 1 < starts.size(); group = next.fetch_add(1)) {
            for (std::size_t at = starts[group]; at < starts[group + 1]; ++at) {
                try {
                    const fs::path file = workdir / writes[at]->change->rel_path;
                    write_bytes(file, *writes[at]->change->content, writes[at]->before.has_value());
                    if (::lstat(file.c_str(), &states[at]) != 0)
                        throw Error("stat " + file.string() + ": " + std::strerror(errno), Error::Origin::Io);
                } catch (...) {
                    std::lock_guard guard(failure_mutex);
                    if (!failure) failure = std::current_exception();
                    next = starts.size();
                    return;
                }
            }
        }
    };
    {
        const std::size_t count = std::min(WRITERS, writes.size() / FILES_PER_WRITER);
        std::vector<std::jthread> writers;
        writers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) writers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);

    // Staged in memory while `ready` may still wait, since staging the entries of a large pull
    // takes a while; nothing reaches the index file before `ready` returned.
    for (std::size_t at = 0; at < writes.size(); ++at) {
        const struct ::stat& info = states[at];
        git_index_entry entry{};
        entry.ctime.seconds = static_cast<std::int32_t>(info.st_ctim.tv_sec);
        entry.ctime.nanoseconds = static_cast<std::uint32_t>(info.st_ctim.tv_nsec);
        entry.mtime.seconds = static_cast<std::int32_t>(info.st_mtim.tv_sec);
        entry.mtime.nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
        entry.dev = static_cast<std::uint32_t>(info.st_dev);
        entry.ino = static_cast<std::uint32_t>(info.st_ino);
        entry.mode = GIT_FILEMODE_BLOB;
        entry.uid = info.st_uid;
        entry.gid = info.st_gid;
        entry.file_size = static_cast<std::uint32_t>(info.st_size);
        entry.id = *writes[at]->target;
        entry.path = writes[at]->change->rel_path.c_str();
        git::check(git_index_add(index.get(), &entry));
    }
    for (const Written& file : *plain) {
        if (!file.target) git::check(git_index_remove(index.get(), file.change->rel_path.c_str(), 0));
    }
    if (ready) {
        try {
            ready();
        } catch (...) {
            put_back(repo, workdir, *plain);
            throw;
        }
    }

    after_rows([&] { git::check(git_index_write(index.get())); });
    return true;
}

// Checks out `target` over `from`; `ready`, when given, runs before the index or the working
// folder is left changed, and what it throws leaves both as they were.
void checkout_tree(git_repository& repo, const git_commit* from, const git_commit* target,
                   const std::vector<ChangedFile>* changed, const std::function<void()>& ready) {
    const bool unfiltered = filters_cannot_apply(repo, paths_between(repo, from, target));
    if (unfiltered && changed != nullptr && from != nullptr &&
        checkout_plain(repo, from, target, *changed, ready))
        return;
    if (ready) ready();
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    // The checkout stages into the repository's index in memory and the file is written after
    // it, so only that write waits out a held lock: the checkout tried again would find the
    // files it added untracked in its way.
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_WRITE_INDEX;
    if (unfiltered) options.disable_filters = 1;
    git::check(git_checkout_tree(&repo, reinterpret_cast<const git_object*>(target), &options));
    git_index* index_raw = nullptr;
    git::check(git_repository_index(&index_raw, &repo));
    git::Index index(index_raw);
    after_rows([&] { git::check(git_index_write(index.get())); });
}

}  // namespace

std::string unsafe_path_message(std::string_view path) {
    return "sync paused: the remote holds an unsafe path " + json::debug_quote(path) +
           " — fix it on the remote to let sync continue";
}

std::vector<ChangedFile> changed_between(git_repository& repo, const git_tree* old_tree,
                                         const git_tree* new_tree) {
    git_diff* raw = nullptr;
    git::check(git_diff_tree_to_tree(&raw, &repo, const_cast<git_tree*>(old_tree),
                                     const_cast<git_tree*>(new_tree), nullptr));
    git::Diff diff(raw);
    std::vector<ChangedFile> changes;
    std::size_t count = git_diff_num_deltas(diff.get());
    changes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status == GIT_DELTA_DELETED) {
            if (delta->old_file.path == nullptr) continue;
            changes.push_back(ChangedFile{lossy_path(delta->old_file.path), std::nullopt, false});
            continue;
        }
        if (delta->new_file.path == nullptr) continue;
        std::string path = lossy_path(delta->new_file.path);
        // A submodule entry names a commit of another repository: nothing the sync can write.
        if (delta->new_file.mode == GIT_FILEMODE_COMMIT) throw Error(unsafe_path_message(path));
        changes.push_back(ChangedFile{std::move(path), blob_bytes(repo, delta->new_file.id),
                                      delta->new_file.mode == GIT_FILEMODE_LINK});
    }
    return changes;
}

PullPlan pull_compute(const fs::path& folder, const std::string& url, std::string_view user_name,
                      const std::string& token, const std::string& author_name,
                      const std::string& author_email, const std::function<void()>& behind) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(folder); });
    LocalHead head = resolve_local_head(*repo);
    std::string ref_name = "refs/heads/" + head.branch;

    git_remote* remote_raw = nullptr;
    git::check(git_remote_create_anonymous(&remote_raw, repo.get(), url.c_str()));
    git::Remote remote(remote_raw);
    detail::CredentialGate gate(url, user_name, token);
    const detail::OriginOnly origin(url);

    std::optional<git_oid> remote_id = advertised_head(*remote, gate, ref_name);
    PullPlan plan;
    if (!remote_id) {
        plan.kind = head.commit ? PullPlan::Kind::NoRemoteBranch : PullPlan::Kind::UpToDate;
        return plan;
    }
    if (head.commit && git_oid_equal(&*remote_id, git_commit_id(head.commit->get()))) return plan;

    if (behind) behind();
    fetch(*remote, gate, ref_name);
    plan = plan_with_remote(*repo, head, *remote_id, author_name, author_email);
    check_plan_paths(folder, plan);
    return plan;
}

void prepare_pointer_swaps(git_repository& repo, const fs::path& folder,
                           const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::optional<std::string> committed = watcher::pointer_blob_at(repo, path);
        if (!committed) continue;
        fs::path file = folder / path;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error))) continue;
        if (blobs::read_pointer(file)) continue;
        std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(*committed);
        if (!pointer) continue;
        blobs::BlobPointer real = blobs::sha256_file(file);
        if (real.sha256 != pointer->sha256) {
            throw Error(
                "sync paused: " + path +
                " changed locally while a teammate's version arrived — retrying after the local change is "
                "committed");
        }
        blobs::park_real_bytes(folder, file, pointer->sha256);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(committed->data(), static_cast<std::streamsize>(committed->size()));
        out.close();
        if (!out) throw Error("write the pointer of " + path, Error::Origin::Io);
    }
}

void apply_pull(const fs::path& folder, const std::string& expected_head, const std::string& target,
                const std::vector<std::string>& pointer_paths, const std::vector<ChangedFile>& changed,
                const std::function<void()>& before_move) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(folder); });
    git::Commit target_commit = lookup_commit(*repo, parse_oid(target));
    git_oid target_id = *git_commit_id(target_commit.get());

    if (expected_head.empty()) {
        git_reference* head_raw = nullptr;
        if (git_repository_head(&head_raw, repo.get()) == 0) {
            git_reference_free(head_raw);
            throw Error(std::string(MOVED));
        }
        std::string branch = "refs/heads/master";
        git_reference* symbolic_raw = nullptr;
        if (git_reference_lookup(&symbolic_raw, repo.get(), "HEAD") == 0) {
            git::Reference symbolic(symbolic_raw);
            const char* name = git_reference_symbolic_target(symbolic.get());
            if (name != nullptr) branch = name;
        }
        checkout_tree(*repo, nullptr, target_commit.get(), nullptr, before_move);
        after_rows([&] {
            git_reference* created = nullptr;
            git::check(git_reference_create(&created, repo.get(), branch.c_str(), &target_id, 0,
                                            "pelko: sync (adopt)"));
            git_reference_free(created);
        });
        return;
    }

    git_reference* head_raw = nullptr;
    git::check(git_repository_head(&head_raw, repo.get()));
    git::Reference head(head_raw);
    std::string name = git_reference_name(head.get());
    if (!unicode::is_valid_utf8(name)) throw Error("unnamed HEAD");
    git_object* peeled_raw = nullptr;
    git::check(git_reference_peel(&peeled_raw, head.get(), GIT_OBJECT_COMMIT));
    git::Object peeled(peeled_raw);
    git_oid current = *git_object_id(peeled.get());
    if (git::to_hex(current) != expected_head) throw Error(std::string(MOVED));

    prepare_pointer_swaps(*repo, folder, pointer_paths);
    checkout_tree(*repo, reinterpret_cast<const git_commit*>(peeled.get()), target_commit.get(), &changed,
                  before_move);
    after_rows([&] {
        git_reference* moved = nullptr;
        git::check(git_reference_create_matching(&moved, repo.get(), name.c_str(), &target_id, 1, &current,
                                                 "pelko: sync"));
        git_reference_free(moved);
    });
}

}  // namespace pelko::sync
