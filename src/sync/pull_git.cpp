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
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "formats/relpath.hpp"
#include "index/link_walk.hpp"
#include "index/moves.hpp"
#include "index/retry.hpp"
#include "index/watcher_commit.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/git.hpp"
#include "util/git_filters.hpp"
#include "util/git_index_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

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

// The tree that holds nothing, the one side of an adoption.
git::Tree empty_tree(git_repository& repo) {
    git_treebuilder* builder_raw = nullptr;
    git::check(git_treebuilder_new(&builder_raw, &repo, nullptr));
    git::Handle<git_treebuilder, git_treebuilder_free> builder(builder_raw);
    git_oid empty_id;
    git::check(git_treebuilder_write(&empty_id, builder.get()));
    return lookup_tree(repo, empty_id);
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

// A link whose target, read from the link's folder, leaves the project (or is absolute), or
// reaches into a repository folder: whatever is written through it later would land in ".git",
// where no path of the remote may write.
bool link_leaves_project(const std::string& rel_path, const std::string& target) {
    if (target.empty() || target.front() == '/') return true;
    fs::path joined = (fs::path(rel_path).parent_path() / target).lexically_normal();
    for (const fs::path& part : joined) {
        std::string name = part.string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // In any letter case, as the paths themselves are checked.
        if (name == ".." || name == ".git") return true;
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

// Whether writing a path of the working folder goes through a link, each folder walked once
// however many of the paths it holds: only a path's last part is looked at on its own.
class LinkCheck {
public:
    // `head`: the tree of the local head, none on an unborn branch.
    LinkCheck(const fs::path& root, git_repository& repo, const git_tree* head)
        : root_(root), repo_(repo), head_(head) {}

    void check_writable(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            const watcher::Walk::Kind above = folder(path.substr(0, slash));
            // A missing folder ends the walk as it would end a walk of the whole path.
            if (above == watcher::Walk::Kind::Missing) return;
            if (above == watcher::Walk::Kind::Linked) blobs::check_writable(root_, path);
        }
        struct ::stat info {};
        if (::lstat((root_ / path).c_str(), &info) == 0 && S_ISLNK(info.st_mode) && !tracked_link(path))
            blobs::check_writable(root_, path);
    }

private:
    // Whether the link at `path` is the one the local head holds there, as it holds it: the
    // checkout removes or replaces that link itself, as git's does, and writes nothing through
    // it, so a link the remote brought can be taken away or changed by the remote again.
    bool tracked_link(const std::string& path) const {
        if (head_ == nullptr) return false;
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, head_, path.c_str()) != 0) return false;
        git::TreeEntry entry(raw);
        if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_LINK) return false;
        std::error_code error;
        const fs::path target = fs::read_symlink(root_ / path, error);
        return !error && target.string() == blob_bytes(repo_, *git_tree_entry_id(entry.get()));
    }

    watcher::Walk::Kind folder(const std::string& path) {
        auto found = folders_.find(path);
        if (found == folders_.end())
            found = folders_.emplace(path, watcher::walk_unlinked(root_, path).kind).first;
        return found->second;
    }

    const fs::path& root_;
    git_repository& repo_;
    const git_tree* head_;
    std::unordered_map<std::string, watcher::Walk::Kind> folders_;
};

// Every path a plan would write, before anything is written: no repository folder, no ".."
// or backslash, no link out of the project, and nothing below a link of the working folder.
void check_plan_paths(const fs::path& folder, git_repository& repo, const LocalHead& head,
                      const PullPlan& plan) {
    std::optional<git::Tree> head_tree;
    if (head.commit) head_tree.emplace(tree_of(head.commit->get()));
    LinkCheck links(folder, repo, head_tree ? head_tree->get() : nullptr);
    for (const ChangedFile& change : plan.changed) {
        check_remote_path(change.rel_path);
        if (change.link && change.content && link_leaves_project(change.rel_path, *change.content)) {
            throw Error(unsafe_path_message(change.rel_path));
        }
        links.check_writable(change.rel_path);
    }
    for (const RawConflict& conflict : plan.conflicts) check_remote_path(conflict.rel_path);
}

// Throws for a tree of `target` that names one entry twice, which git calls corrupt and which
// has no one content to write there; only the folders that differ from `from` (none: an unborn
// branch) are read, as the plan's changes come from them alone.
void check_no_entry_twice(git_repository& repo, const git_tree* from, const git_tree* target,
                          const std::string& prefix) {
    std::unordered_set<std::string_view> names;
    names.reserve(git_tree_entrycount(target));
    for (std::size_t i = 0, count = git_tree_entrycount(target); i < count; ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(target, i);
        const std::string_view name = git_tree_entry_name(entry);
        if (!names.insert(name).second) throw Error(unsafe_path_message(prefix + std::string(name)));
        if (git_tree_entry_filemode(entry) != GIT_FILEMODE_TREE) continue;
        const git_tree_entry* before = from == nullptr ? nullptr : git_tree_entry_byname(from, name.data());
        if (before != nullptr && git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(entry))) continue;
        git::Tree below = lookup_tree(repo, *git_tree_entry_id(entry));
        std::optional<git::Tree> below_before;
        if (before != nullptr && git_tree_entry_filemode(before) == GIT_FILEMODE_TREE)
            below_before.emplace(lookup_tree(repo, *git_tree_entry_id(before)));
        check_no_entry_twice(repo, below_before ? below_before->get() : nullptr, below.get(),
                             prefix + std::string(name) + "/");
    }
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
        git::Tree empty = empty_tree(repo);
        plan.kind = PullPlan::Kind::Apply;
        plan.target = git::to_hex(remote_id);
        plan.target_at_remote = true;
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
        plan.target_at_remote = true;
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

// Whether checking out `written` can skip libgit2's content filters and still write the same
// bytes. Those filters only convert line endings (core.autocrlf, or the text, eol and crlf
// attributes) and expand $Id$ (the ident attribute); this program registers no filter of its
// own. Without autocrlf and without any attributes file that could name a written path, every
// filter passes the content through unchanged, yet libgit2 still resolves the attributes of
// each file (a realpath and two stats per file), which is about half the time of writing a
// large pull.
bool filters_cannot_apply(git_repository& repo, const std::vector<std::string_view>& written) {
    git_config* config_raw = nullptr;
    if (git_repository_config_snapshot(&config_raw, &repo) < 0) return false;
    git::Config config(config_raw);
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, &repo) < 0) return false;
    git::Index index(index_raw);
    if (git_index_read(index.get(), 0) < 0) return false;
    if (!git::filters_pass_through(repo, *config.get(), *index.get())) return false;

    // An untracked attributes file counts too: every folder a written path passes through.
    const fs::path workdir = git_repository_workdir(&repo);
    std::unordered_set<std::string_view> folders{""};
    for (const std::string_view path : written) {
        if (git::is_attributes_file(path)) return false;
        // From the nearest folder up to the first one already listed, whose own folders are.
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!folders.insert(path.substr(0, slash)).second) break;
        }
    }
    for (const std::string_view folder : folders) {
        if (git::may_exist(workdir / folder / ".gitattributes")) return false;
    }
    return true;
}

// An entry of a tree: its id and mode, none where the tree holds nothing.
using EntryAt = std::optional<std::pair<git_oid, git_filemode_t>>;

// The entry of `tree` at `path`, none when it holds nothing there.
EntryAt entry_at(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    const int found = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (found == GIT_ENOTFOUND) return std::nullopt;
    git::check(found);
    git::TreeEntry entry(raw);
    return std::pair{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get())};
}

// What two trees hold at one path where they differ.
struct EntryPair {
    EntryAt before;
    EntryAt after;
    // Whether a change of the plan named this path already (plain_changes): marked in place, where
    // a set of every path of a large pull would be a second table as large as this one.
    mutable bool named = false;
};

// Every path where two trees differ, folders included, with what each holds there.
using TreeChanges = std::unordered_map<std::string, EntryPair>;

EntryAt entry_of(const git_tree_entry* entry) {
    if (entry == nullptr) return std::nullopt;
    return std::pair{*git_tree_entry_id(entry), git_tree_entry_filemode(entry)};
}

void walk_changes(git_repository& repo, const git_tree* from, const git_tree* target,
                  const std::string& prefix, TreeChanges& changes) {
    const auto subtree = [&](const git_tree_entry* entry) {
        std::optional<git::Tree> tree;
        if (entry != nullptr && git_tree_entry_filemode(entry) == GIT_FILEMODE_TREE)
            tree.emplace(lookup_tree(repo, *git_tree_entry_id(entry)));
        return tree;
    };
    const auto differ = [&](const git_tree_entry* before, const git_tree_entry* after) {
        std::string path = prefix + git_tree_entry_name(before != nullptr ? before : after);
        std::optional<git::Tree> below_before = subtree(before);
        std::optional<git::Tree> below_after = subtree(after);
        if (below_before || below_after) {
            walk_changes(repo, below_before ? below_before->get() : nullptr,
                         below_after ? below_after->get() : nullptr, path + "/", changes);
        }
        changes.emplace(std::move(path), EntryPair{entry_of(before), entry_of(after)});
    };
    if (from != nullptr) {
        for (std::size_t i = 0, count = git_tree_entrycount(from); i < count; ++i) {
            const git_tree_entry* before = git_tree_entry_byindex(from, i);
            const git_tree_entry* after =
                target == nullptr ? nullptr : git_tree_entry_byname(target, git_tree_entry_name(before));
            if (after != nullptr && git_tree_entry_filemode(before) == git_tree_entry_filemode(after) &&
                git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(after)))
                continue;
            differ(before, after);
        }
    }
    if (target != nullptr) {
        for (std::size_t i = 0, count = git_tree_entrycount(target); i < count; ++i) {
            const git_tree_entry* after = git_tree_entry_byindex(target, i);
            if (from == nullptr || git_tree_entry_byname(from, git_tree_entry_name(after)) == nullptr)
                differ(nullptr, after);
        }
    }
}

// The paths where the tree `from` (none: an unborn branch) and `target` differ, each with the
// same answer entry_at gives for it on either side. Both trees are walked side by side once and a
// folder with the same id on both sides is skipped, so a large pull reads each changed folder
// once instead of looking every path up again from the root. `expected`: about how many paths
// differ (the plan's changes), so that a large pull's map is sized once rather than grown and
// rehashed over and over as the walk fills it.
TreeChanges tree_changes(git_repository& repo, const git_tree* from, const git_tree* target,
                         std::size_t expected) {
    TreeChanges changes;
    changes.reserve(expected);
    walk_changes(repo, from, target, "", changes);
    return changes;
}

// The paths a checkout may write or remove: every changed path that holds something other than
// a folder on one side at least, each the key of `changes` itself.
std::vector<std::string_view> paths_between(const TreeChanges& changes) {
    const auto file = [](const EntryAt& side) { return side && side->second != GIT_FILEMODE_TREE; };
    std::vector<std::string_view> paths;
    paths.reserve(changes.size());
    for (const auto& [path, sides] : changes) {
        if (file(sides.before) || file(sides.after)) paths.push_back(path);
    }
    return paths;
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

// The plain changes of a direct checkout, and for each folder above a new file whether the
// working folder lacks it (true) or holds it as a folder (false).
struct PlainChanges {
    std::vector<Written> written;
    std::unordered_map<std::string_view, bool> missing;
};

// The changes of `changed` as a direct checkout from `from` to `target` writes them, when every
// one is a plain change that a safe checkout would make without a question: a regular file on
// both sides (or absent), staged in the index as `from` holds it, its working copy as `from`
// holds it (absent for a new file, with nothing but folders above it), and one change per path.
// None when any is not: libgit2's checkout then decides, conflicts included.
std::optional<PlainChanges> plain_changes(git_repository& repo, git_index& index, const git_tree* from,
                                          const git_tree* target, const TreeChanges& between,
                                          const std::vector<ChangedFile>& changed) {
    if (git_index_has_conflicts(&index)) return std::nullopt;
    // The working folder ending in a slash, as the library gives it: a path of a file joined to
    // it as text, without taking either apart into its parts as a path would.
    const std::string root = git_repository_workdir(&repo);
    const fs::path workdir = root;
    PlainChanges plain;
    std::vector<Written>& written = plain.written;
    written.reserve(changed.size());
    // The paths the walk did not meet that a change named; a walked one is marked in its entry.
    std::unordered_set<std::string_view> named_unwalked;
    // Each folder above a new file looked at once: anything but a folder or nothing there stops
    // the direct checkout.
    std::unordered_map<std::string_view, bool>& missing = plain.missing;
    const auto missing_above = [&](std::string_view path) -> std::optional<bool> {
        const std::size_t last = path.rfind('/');
        if (last == std::string_view::npos) return false;
        // From the nearest folder up to the first one already looked at, whose own folders were
        // looked at with it.
        for (std::size_t slash = last; slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            const std::string_view folder = path.substr(0, slash);
            if (missing.contains(folder)) break;
            struct ::stat info {};
            const bool there = ::lstat((workdir / folder).c_str(), &info) == 0;
            if (there ? !S_ISDIR(info.st_mode) : errno != ENOENT) return std::nullopt;
            missing.emplace(folder, !there);
        }
        return missing.at(path.substr(0, last));
    };
    for (const ChangedFile& change : changed) {
        if (change.link) return std::nullopt;
        // A path the walk did not meet (one whose name is not valid UTF-8 is listed decoded) is
        // looked up as it is.
        const auto walked = between.find(change.rel_path);
        const bool named_before = walked != between.end() ? std::exchange(walked->second.named, true)
                                                          : !named_unwalked.insert(change.rel_path).second;
        if (named_before) return std::nullopt;
        const EntryAt before =
            walked != between.end() ? walked->second.before : entry_at(from, change.rel_path);
        const EntryAt after =
            walked != between.end() ? walked->second.after : entry_at(target, change.rel_path);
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
        struct ::stat info {};
        if (before) {
            const std::string file = root + change.rel_path;
            if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                !holds_blob(file, before->first))
                return std::nullopt;
        } else {
            const std::optional<bool> folder_missing = missing_above(change.rel_path);
            if (!folder_missing) return std::nullopt;
            // Nothing can stand where a missing folder would hold it.
            if (!*folder_missing &&
                (::lstat((root + change.rel_path).c_str(), &info) == 0 || errno != ENOENT))
                return std::nullopt;
            // Nothing staged below it either: the path is no folder of the index.
            std::size_t position = 0;
            const std::string below = change.rel_path + "/";
            if (git_index_find_prefix(&position, &index, below.c_str()) == 0) return std::nullopt;
        }
        written.push_back(Written{&change, after ? std::optional(after->first) : std::nullopt,
                                  before ? std::optional(before->first) : std::nullopt});
    }
    return plain;
}

constexpr std::string_view TARGET = "pelko_lib::sync";

// The record of the pull under way, beside the repository's index: the head it began at, the
// commit it moves the branch to, and every path it writes.
fs::path pull_journal_path(const fs::path& folder) { return folder / ".git" / "pelko-pull.journal"; }

// The mark beside the record that the pull began to write the working folder: until then a file
// of the record's paths that holds other bytes than the old head's is someone's edit, never a
// part of the pull's.
fs::path pull_writing_path(const fs::path& folder) { return folder / ".git" / "pelko-pull.writing"; }

void remove_pull_journal(const fs::path& folder) {
    std::error_code ignored;
    fs::remove(pull_writing_path(folder), ignored);
    fs::remove(pull_journal_path(folder), ignored);
}

// Marks the pull under way as writing the working folder of `repo`, once every check that could
// refuse its writes has passed, and sets `touched`.
void begin_writing(git_repository& repo, bool& touched) {
    const fs::path folder = git_repository_workdir(&repo);
    if (fs::exists(pull_journal_path(folder))) {
        if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(
                pull_writing_path(folder), "", {.durability = atomic_file::Durability::Synced})) {
            throw Error("write " + pull_writing_path(folder).string(), {std::strerror(failure->code)},
                        Error::Origin::Io);
        }
    }
    touched = true;
}

// Puts `bytes` at `file` beside it and renames them into place, so that a kill leaves the old
// bytes or the new ones there, never part of them; a file that did not exist before must still
// be absent. `mode`: the new file's bits, none for those of the file it replaces (else 0644).
// `state`, when given, receives the state of the file put in place.
void write_bytes(const std::string& file, std::string_view bytes, bool existed,
                 struct ::stat* state = nullptr, std::optional<mode_t> mode = std::nullopt,
                 int folder = AT_FDCWD, const char* name = nullptr) {
    atomic_file::Options options;
    options.mode = mode;
    options.keep_existing = !existed;
    options.installed = state;
    // In the open folder, the path is not walked again for each of the steps.
    if (std::optional<atomic_file::Failure> failure =
            name != nullptr ? atomic_file::try_replace_at(folder, name, bytes, options)
                            : atomic_file::try_replace(file, bytes, options))
        throw Error("write " + file + ": " + std::strerror(failure->code), Error::Origin::Io);
}

// Removes the folders above `path` that its removal left empty, the deepest first.
void remove_empty_folders(const fs::path& workdir, const std::string& path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (::rmdir((workdir / path.substr(0, slash)).c_str()) != 0) return;
    }
}

// How many threads write the files of a direct checkout beside the calling one: file creation
// is the kernel's work, and one more thread nearly halves the time it takes. Every further one
// shortens it little, as the threads mostly contend for the file system's locks and the cache
// lines of its allocation maps, and each costs a tenth more processor time for the same files.
constexpr std::size_t WRITERS = 1;
constexpr std::size_t FILES_PER_WRITER = 64;

// The mode of a file a pull brings new, as a file it replaces without a mode of its own gets.
constexpr mode_t NEW_FILE_MODE = 0644;

// Whether a file created with `mode` gets exactly those bits: the process's umask, read from
// /proc since setting it to learn it would change it for every thread meanwhile, takes none of
// them. Where it cannot be read, the mode is set after the creation.
bool umask_keeps(mode_t mode) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return (std::stoul(line.substr(6), nullptr, 8) & mode) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

// The stage of a direct checkout, beside the pull's record: the folders it brings that the
// working folder lacks are written there and moved in whole.
fs::path pull_stage_path(const fs::path& folder) { return folder / ".git" / "pelko-pull.stage"; }

// Writes the new file `name` of the open folder `folder` (in the stage, where nothing else
// writes) with `bytes` and the new file's mode, set after the creation unless `exact_mode`;
// `state` receives its state. `file` is the path it stands for, which a failure names.
void write_staged(int folder, const char* name, const std::string& file, std::string_view bytes,
                  bool exact_mode, struct ::stat& state) {
    UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_FILE_MODE));
    if (!fd) throw Error("write " + file + ": " + std::strerror(errno), Error::Origin::Io);
    int code = 0;
    if (!exact_mode && ::fchmod(fd.get(), NEW_FILE_MODE) != 0) code = errno;
    while (code == 0 && !bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            code = written < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (code == 0 && ::fstat(fd.get(), &state) != 0) code = errno;
    // A file system may report a failed write only at close.
    if (code == 0 && ::close(fd.release()) != 0) code = errno;
    if (code != 0) {
        fd.reset();
        ::unlinkat(folder, name, 0);
        throw Error("write " + file + ": " + std::strerror(code), Error::Origin::Io);
    }
}

// Moves the whole file `staged` to `file`, never over anything that stands there, its folders
// made as needed; `state` receives its state there.
void move_staged(const std::string& staged, const std::string& file, struct ::stat& state) {
    std::error_code error;
    fs::create_directories(fs::path(file).parent_path(), error);
    if (error) throw Error("write " + file + ": " + error.message(), Error::Origin::Io);
    if (::link(staged.c_str(), file.c_str()) != 0)
        throw Error("write " + file + ": " + std::strerror(errno), Error::Origin::Io);
    ::unlink(staged.c_str());
    // The link moved the file's change time.
    if (::lstat(file.c_str(), &state) != 0)
        throw Error("stat " + file + ": " + std::strerror(errno), Error::Origin::Io);
}

// The folders a direct checkout brings where the working folder has nothing: each is written
// whole in the stage and moved in by one rename, so that none of its files is ever seen
// half-written, without each being written unnamed and linked in on its own, which makes the
// kernel search and lock its folder twice and costs more than the writing. A kill leaves the
// stage with the folders not yet moved in, which the next pull sweeps away.
class NewFolders {
public:
    // `missing`: for each folder above a new file, whether the working folder lacks it.
    NewFolders(const fs::path& workdir, const std::unordered_map<std::string_view, bool>& missing)
        : workdir_(workdir), missing_(missing) {}
    ~NewFolders() { clear(); }
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // Where the folder `folder` of new files, the checkout's writes `first` up to `end`, is written
    // in the stage; empty when the working folder has it, or there can be no stage. Each file of it
    // goes there under its own name.
    std::string place(std::string_view folder, std::size_t first, std::size_t end) {
        if (folder.empty() || !lacks(folder)) return {};
        std::string_view top = folder;
        for (std::size_t up = top.rfind('/'); up != std::string_view::npos && lacks(top.substr(0, up));
             up = top.rfind('/'))
            top = top.substr(0, up);
        if (!open_stage()) return {};
        const auto [entry, added] = numbers_.try_emplace(std::string(top), tops_.size());
        if (added) {
            tops_.emplace_back(top);
            files_.emplace_back();
        }
        for (std::size_t at = first; at < end; ++at) files_[entry->second].push_back(at);
        return stage_ + "/" + std::to_string(entry->second) + std::string(folder.substr(top.size()));
    }

    // Moves each folder in under the working folder `root` (ending in a slash); where one cannot
    // move whole (something came to stand there meanwhile), `move_file(at)` for each of its files.
    void move_in(const std::string& root, const std::function<void(std::size_t)>& move_file) {
        for (std::size_t number = 0; number < tops_.size(); ++number) {
            const std::string target = root + tops_[number];
            // The folder above may have gone with the removals that emptied it.
            if (const std::size_t slash = tops_[number].rfind('/'); slash != std::string::npos) {
                std::error_code error;
                fs::create_directories(root + tops_[number].substr(0, slash), error);
                if (error) throw Error("create " + tops_[number] + ": " + error.message(), Error::Origin::Io);
            }
            const std::string staged = stage_ + "/" + std::to_string(number);
            if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
                continue;
            for (const std::size_t at : files_[number]) move_file(at);
        }
    }

    // Removes the stage with whatever it still holds.
    void clear() {
        if (!made_) return;
        made_ = false;
        std::error_code ignored;
        fs::remove_all(stage_, ignored);
    }

private:
    bool lacks(std::string_view folder) const {
        const auto found = missing_.find(folder);
        return found != missing_.end() && found->second;
    }

    // Makes the stage, empty, at its first use: none where it would be on another file system
    // than the working folder, which a rename cannot cross.
    bool open_stage() {
        if (tried_) return made_;
        tried_ = true;
        const fs::path stage = pull_stage_path(workdir_);
        std::error_code ignored;
        fs::remove_all(stage, ignored);
        if (::mkdir(stage.c_str(), 0700) != 0) return false;
        stage_ = stage.string();
        made_ = true;
        struct ::stat at_stage {};
        struct ::stat at_workdir {};
        if (::stat(stage.c_str(), &at_stage) != 0 || ::stat(workdir_.c_str(), &at_workdir) != 0 ||
            at_stage.st_dev != at_workdir.st_dev)
            clear();
        return made_;
    }

    const fs::path& workdir_;
    const std::unordered_map<std::string_view, bool>& missing_;
    bool tried_ = false;
    bool made_ = false;
    std::string stage_;
    std::vector<std::string> tops_;
    std::map<std::string, std::size_t> numbers_;
    std::vector<std::vector<std::size_t>> files_;
};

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
        write_bytes((workdir / path).string(), blob_bytes(repo, *file.before), true);
    }
}

// Whether libgit2 would stage each of `entries` (the files a direct checkout wrote) into `index`
// as it stands, refusing none and changing no other entry, so that the index file can be written
// with them without the library staging each (write_index_file). The plan's paths are already
// clear of "." and ".." parts, of ".git" in any case and of backslashes (check_remote_path), and
// none is a folder of the index (plain_changes); left to the library are a path it may refuse as
// another name of ".git" on the file systems it guards (a "~" part, ".git" followed by other than
// a letter or a digit, any path where the repository guards HFS+ names), and a file of the index
// standing where a new file needs a folder, which the library's staging would remove.
bool stages_as_written(git_repository& repo, git_index& index, const std::vector<git_index_entry>& entries,
                       const std::unordered_map<std::string_view, bool>& folders) {
    git_config* config_raw = nullptr;
    if (git_repository_config_snapshot(&config_raw, &repo) < 0) return false;
    git::Config config(config_raw);
    int hfs = 0;
    if (git_config_get_bool(&hfs, config.get(), "core.protecthfs") == 0 && hfs != 0) return false;
    for (const git_index_entry& entry : entries) {
        const std::string_view path = entry.path;
        if (path.find('~') != std::string_view::npos) return false;
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view part = path.substr(start, end - start);
            if (part.size() >= 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
                (part[3] | 0x20) == 't' &&
                (part.size() == 4 || !std::isalnum(static_cast<unsigned char>(part[4]))))
                return false;
            start = end + 1;
        }
    }
    for (const auto& [folder, missing] : folders) {
        if (git_index_get_bypath(&index, std::string(folder).c_str(), 0) != nullptr) return false;
    }
    return true;
}

// Checks out `target` over `from` by writing the changed files straight from the plan's bytes, on
// several threads (a folder the working folder lacks written aside and moved in whole: NewFolders),
// and staging each in the index with the state of the file written; gives false,
// having written nothing, when the changes are not all plain (plain_changes). `ready`, when given,
// runs once the files are written and before the index file is, and `still_from` before each try
// of that write; what either throws, or a write that fails, is thrown once the files are put back.
// `touched` is set while the working folder may differ from `from`: from the first removal until
// the files are put back.
bool checkout_plain(git_repository& repo, const git_tree* from, const git_tree* target,
                    const TreeChanges& between, const std::vector<ChangedFile>& changed,
                    const std::function<void()>& ready, const std::function<void()>& still_from,
                    bool& touched) {
    git_index* index_raw = nullptr;
    git::check(git_repository_index(&index_raw, &repo));
    git::Index index(index_raw);
    git::check(git_index_read(index.get(), 0));
    std::optional<PlainChanges> plain = plain_changes(repo, *index, from, target, between, changed);
    if (!plain) return false;
    const std::string root = git_repository_workdir(&repo);
    const fs::path workdir = root;

    // Removals first, so that a folder they empty is gone before anything is written.
    begin_writing(repo, touched);
    for (const Written& file : plain->written) {
        const std::string& path = file.change->rel_path;
        if (file.target) continue;
        if (::unlink((workdir / path).c_str()) != 0 && errno != ENOENT)
            throw Error("remove " + path + ": " + std::strerror(errno), Error::Origin::Io);
        remove_empty_folders(workdir, path);
    }

    // The files by folder, and each thread takes a whole folder at a time: creating files in one
    // folder takes that folder's lock, so threads in the same folder mostly wait for each other.
    // Each file's folder is found once, not again at every comparison of the sort.
    struct ByFolder {
        const Written* file;
        std::string_view folder;
    };
    std::vector<ByFolder> by_folder;
    by_folder.reserve(plain->written.size());
    for (const Written& file : plain->written) {
        if (!file.target) continue;
        const std::string_view path = file.change->rel_path;
        const std::size_t slash = path.rfind('/');
        by_folder.push_back(
            {&file, slash == std::string_view::npos ? std::string_view() : path.substr(0, slash)});
    }
    std::stable_sort(by_folder.begin(), by_folder.end(),
                     [](const ByFolder& a, const ByFolder& b) { return a.folder < b.folder; });
    std::vector<const Written*> writes;
    writes.reserve(by_folder.size());
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < by_folder.size(); ++at) {
        writes.push_back(by_folder[at].file);
        if (at == 0 || by_folder[at].folder != by_folder[at - 1].folder) starts.push_back(at);
    }
    starts.push_back(writes.size());

    // Where each folder's files are written: beside the others of a folder the working folder lacks,
    // in the stage, or else in the folder itself. A folder the working folder lacks holds only new
    // files, and is placed once for all of them. Each file keeps its own name there, so only the
    // folders are named, not every file of a large pull again.
    NewFolders staged(workdir, plain->missing);
    const std::size_t groups = starts.size() - 1;
    std::vector<std::string> written_in(groups);
    std::vector<char> in_stage(groups, 0);
    for (std::size_t group = 0; group < groups; ++group) {
        const std::size_t first = starts[group];
        const std::string_view folder = by_folder[first].folder;
        std::string place = staged.place(folder, first, starts[group + 1]);
        in_stage[group] = !place.empty();
        written_in[group] = in_stage[group]  ? std::move(place)
                            : folder.empty() ? root.substr(0, root.size() - 1)
                                             : root + std::string(folder);
        std::error_code error;
        fs::create_directories(written_in[group], error);
        if (error) throw Error("create " + written_in[group] + ": " + error.message(), Error::Origin::Io);
    }
    // The name of the file of write `at` in its folder.
    const auto name_of = [&](std::size_t at) {
        const std::string& path = writes[at]->change->rel_path;
        const std::size_t slash = path.rfind('/');
        return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    };

    // Each written file's index entry, made from its state as it was written: half the size of
    // that state, which a large pull would otherwise hold for every file until all are written.
    std::vector<git_index_entry> entries(writes.size());
    const auto enter = [&](std::size_t at, const struct ::stat& state) {
        entries[at] = git::entry_from_stat(state, *writes[at]->target, GIT_FILEMODE_BLOB,
                                           writes[at]->change->rel_path.c_str());
    };
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const bool exact_mode = umask_keeps(NEW_FILE_MODE);
    auto work = [&] {
        for (std::size_t group = next.fetch_add(1); group + 1 < starts.size(); group = next.fetch_add(1)) {
            try {
                // Every file of the group is written in one folder, opened once.
                const std::string& path = written_in[group];
                UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!folder) throw Error("open " + path + ": " + std::strerror(errno), Error::Origin::Io);
                for (std::size_t at = starts[group]; at < starts[group + 1]; ++at) {
                    const char* name = name_of(at);
                    const std::string file = root + writes[at]->change->rel_path;
                    struct ::stat state {};
                    if (in_stage[group]) {
                        write_staged(folder.get(), name, file, *writes[at]->change->content, exact_mode,
                                     state);
                    } else {
                        write_bytes(file, *writes[at]->change->content, writes[at]->before.has_value(),
                                    &state, std::nullopt, folder.get(), name);
                    }
                    enter(at, state);
                }
            } catch (...) {
                std::lock_guard guard(failure_mutex);
                if (!failure) failure = std::current_exception();
                next = starts.size();
                return;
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
    if (!failure) {
        try {
            staged.move_in(root, [&](std::size_t at) {
                const std::size_t group =
                    static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                             starts.begin()) -
                    1;
                struct ::stat state {};
                move_staged(written_in[group] + "/" + name_of(at), root + writes[at]->change->rel_path,
                            state);
                enter(at, state);
            });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    staged.clear();
    if (failure) {
        put_back(repo, workdir, plain->written);
        touched = false;
        std::rethrow_exception(failure);
    }

    std::vector<std::string_view> removed;
    for (const Written& file : plain->written) {
        if (!file.target) removed.emplace_back(file.change->rel_path);
    }
    bool staged_in_memory = false;
    const auto stage_in_memory = [&] {
        if (std::exchange(staged_in_memory, true)) return;
        for (const git_index_entry& entry : entries) git::check(git_index_add(index.get(), &entry));
        for (const std::string_view path : removed) git::check(git_index_remove(index.get(), path.data(), 0));
    };
    // Staged in memory while `ready` may still wait, where the library stages them, since staging
    // the entries of a large pull takes a while; nothing reaches the index file before `ready`
    // returned.
    const bool direct = stages_as_written(repo, *index, entries, plain->missing);
    try {
        if (!direct) stage_in_memory();
        if (ready) ready();
        // The index read above is written whole: were the branch moved meanwhile (a `git commit`
        // of the user's), it would drop what that commit staged, and the files would stand in the
        // folder of a branch that never got them.
        after_rows([&] {
            still_from();
            if (!staged_in_memory && git::write_index_file(*index, entries, removed)) return;
            stage_in_memory();
            if (!git::write_index_file(*index)) git::check(git_index_write(index.get()));
        });
    } catch (...) {
        put_back(repo, workdir, plain->written);
        touched = false;
        throw;
    }
    return true;
}

// Checks out `target` over `from`; `ready`, when given, runs before the index or the working
// folder is left changed, and what it throws leaves both as they were. `still_from` throws when
// the branch no longer holds `from`; it is asked again right before the index file is written.
// `touched` is set while the working folder may differ from `from` (checkout_plain).
void checkout_tree(git_repository& repo, const git_commit* from, const git_commit* target,
                   const std::vector<ChangedFile>* changed, const std::function<void()>& ready,
                   const std::function<void()>& still_from, bool& touched) {
    std::optional<git::Tree> from_tree;
    if (from != nullptr) from_tree.emplace(tree_of(from));
    git::Tree target_tree = tree_of(target);
    const git_tree* old_tree = from_tree ? from_tree->get() : nullptr;
    const TreeChanges between =
        tree_changes(repo, old_tree, target_tree.get(), changed != nullptr ? changed->size() : 0);
    const bool unfiltered = filters_cannot_apply(repo, paths_between(between));
    if (unfiltered && changed != nullptr && from != nullptr &&
        checkout_plain(repo, old_tree, target_tree.get(), between, *changed, ready, still_from, touched))
        return;
    if (ready) ready();
    still_from();
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    // The checkout stages into the repository's index in memory and the file is written after
    // it, so only that write waits out a held lock: the checkout tried again would find the
    // files it added untracked in its way.
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_WRITE_INDEX;
    if (unfiltered) options.disable_filters = 1;
    // The library refuses a checkout that would overwrite local work before it writes anything,
    // and then writes each file in place: its refusal is asked for first, without writing, so that
    // the record's mark of writing (begin_writing) stands only once nothing can refuse, and a kill
    // or a failure part-way leaves cut files that the next pull or start puts right.
    git_checkout_options dry_run = options;
    dry_run.checkout_strategy |= GIT_CHECKOUT_DRY_RUN;
    git::check(git_checkout_tree(&repo, reinterpret_cast<const git_object*>(target), &dry_run));
    begin_writing(repo, touched);
    git::check(git_checkout_tree(&repo, reinterpret_cast<const git_object*>(target), &options));
    git_index* index_raw = nullptr;
    git::check(git_repository_index(&index_raw, &repo));
    git::Index index(index_raw);
    after_rows([&] { git::check(git_index_write(index.get())); });
}
// Runs `apply`, and removes the pull's journal once it is over, or once it failed with the
// working folder left as it stood before (`touched` false): a failure that may have left files
// cut keeps it, for the next pull or start to put right.
template <class F>
void keep_journal_if_touched(const fs::path& folder, const bool& touched, F&& apply) {
    try {
        apply();
    } catch (...) {
        if (!touched) remove_pull_journal(folder);
        throw;
    }
    remove_pull_journal(folder);
}

// The bytes the working folder holds for the blob `id` at `path`: the blob through the content
// filters that the path's attributes and the configuration name, as a checkout writes them.
std::string working_bytes(git_repository& repo, const git_oid& id, const std::string& path) {
    git_blob* raw = nullptr;
    git::check(git_blob_lookup(&raw, &repo, &id));
    git::Blob blob(raw);
    git_buf out = GIT_BUF_INIT;
    git_blob_filter_options options;
    git_blob_filter_options_init(&options, GIT_BLOB_FILTER_OPTIONS_VERSION);
    git::check(git_blob_filter(&out, blob.get(), path.c_str(), &options));
    std::string bytes(out.ptr == nullptr ? "" : out.ptr, out.size);
    git_buf_dispose(&out);
    return bytes;
}

// Whether the regular file at `file` holds `bytes`, or the real bytes of the pointer `bytes`
// are (the blob cache brought them in place of the pointer text); `info` receives its state.
bool holds_old_bytes(const std::string& file, const std::string& bytes, struct ::stat& info) {
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(bytes)) {
        if (!blobs::read_pointer(file)) return blobs::sha256_file(file).sha256 == pointer->sha256;
    }
    if (static_cast<std::size_t>(info.st_size) != bytes.size()) return false;
    try {
        return atomic_file::read_contents(file) == bytes;
    } catch (const Error&) {
        return false;
    }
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
    if (!plan.target.empty()) {
        git::Tree target = tree_of(lookup_commit(*repo, parse_oid(plan.target)).get());
        std::optional<git::Tree> local;
        if (head.commit) local.emplace(tree_of(head.commit->get()));
        check_no_entry_twice(*repo, local ? local->get() : nullptr, target.get(), "");
    }
    check_plan_paths(folder, *repo, head, plan);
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
        write_bytes(file.string(), *committed, true);
    }
}

void apply_pull(const fs::path& folder, const std::string& expected_head, const std::string& target,
                const std::vector<std::string>& pointer_paths, const std::vector<ChangedFile>& changed,
                const std::function<void()>& before_move) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(folder); });
    // The index file and the branch are written under git's lock files: marked as ours, those a
    // kill leaves are cleared at the next start, where unmarked they would hold every later
    // commit of the project back for good.
    const watcher::CommitMark mark(*repo);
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
        bool touched = false;
        keep_journal_if_touched(folder, touched, [&] {
            checkout_tree(
                *repo, nullptr, target_commit.get(), nullptr, before_move, [] {}, touched);
            after_rows([&] {
                git_reference* created = nullptr;
                git::check(git_reference_create(&created, repo.get(), branch.c_str(), &target_id, 0,
                                                "pelko: sync (adopt)"));
                git_reference_free(created);
            });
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
    const auto still_current = [&] {
        git_oid now;
        if (git_reference_name_to_id(&now, repo.get(), name.c_str()) != 0 || !git_oid_equal(&now, &current))
            throw Error(std::string(MOVED));
    };

    bool touched = false;
    keep_journal_if_touched(folder, touched, [&] {
        prepare_pointer_swaps(*repo, folder, pointer_paths);
        checkout_tree(*repo, reinterpret_cast<const git_commit*>(peeled.get()), target_commit.get(), &changed,
                      before_move, still_current, touched);
        after_rows([&] {
            git_reference* moved = nullptr;
            git::check(git_reference_create_matching(&moved, repo.get(), name.c_str(), &target_id, 1,
                                                     &current, "pelko: sync"));
            git_reference_free(moved);
        });
    });
}

void write_pull_journal(const fs::path& folder, const std::string& expected_head, const std::string& target,
                        const std::vector<ChangedFile>& changed, bool target_at_remote) {
    // A mark of writing that a pull left without its record belongs to no pull.
    std::error_code ignored;
    fs::remove(pull_writing_path(folder), ignored);
    // The text dump() writes of {"at_remote" (only when true), "expected", "paths", "target"}, its
    // keys in their order, made without first building a JSON value for each of the paths of a
    // large pull.
    std::string journal = target_at_remote ? R"({"at_remote":true,"expected":)" : R"({"expected":)";
    json::append_quoted(journal, expected_head);
    journal += R"(,"paths":[)";
    for (std::size_t at = 0; at < changed.size(); ++at) {
        if (at > 0) journal += ',';
        json::append_quoted(journal, changed[at].rel_path);
    }
    journal += R"(],"target":)";
    json::append_quoted(journal, target);
    journal += '}';
    // Synced, so that a journal the next start finds is whole; the files follow it.
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(
            pull_journal_path(folder), journal, {.durability = atomic_file::Durability::Synced})) {
        throw Error("write " + pull_journal_path(folder).string(), {std::strerror(failure->code)},
                    Error::Origin::Io);
    }
}

bool pull_journal_left(const fs::path& folder) {
    struct ::stat info {};
    return ::lstat(pull_journal_path(folder).c_str(), &info) == 0;
}

std::optional<PullPlan> undo_left_pull(const fs::path& folder) {
    if (!pull_journal_left(folder)) return std::nullopt;
    // What a direct checkout staged and never moved in is no file of the working folder.
    std::error_code unstaged;
    fs::remove_all(pull_stage_path(folder), unstaged);
    const fs::path journal_path = pull_journal_path(folder);
    const json::Json journal = json::Json::parse(atomic_file::read_contents(journal_path), nullptr, false);
    const auto text = [&](const char* key) -> const json::Json& {
        static const json::Json none;
        return journal.is_object() && journal.contains(key) && journal[key].is_string() ? journal[key] : none;
    };
    if (text("expected").is_null() || text("target").is_null() || !journal.contains("paths") ||
        !journal["paths"].is_array()) {
        log::warn(TARGET, "{}: not a journal of a pull; removed", journal_path.string());
        remove_pull_journal(folder);
        return std::nullopt;
    }
    PullPlan plan;
    plan.kind = PullPlan::Kind::Apply;
    plan.expected_head = text("expected");
    plan.target = text("target");
    plan.target_at_remote = journal.contains("at_remote") && journal["at_remote"] == true;

    git::Repository repo = with_context("open the project repo", [&] { return git::open(folder); });
    // This writes the index file too (see apply_pull), and first clears what the killed run left.
    const watcher::CommitMark mark(*repo);
    LocalHead head = resolve_local_head(*repo);
    const std::string current = head.commit ? git::to_hex(*git_commit_id(head.commit->get())) : "";
    // The branch moves only once every file is written: the pull was over.
    if (current == plan.target) {
        remove_pull_journal(folder);
        return std::nullopt;
    }
    git_oid target_id;
    git_commit* target_raw = nullptr;
    if (current != plan.expected_head || git_oid_fromstr(&target_id, plan.target.c_str()) != 0 ||
        git_commit_lookup(&target_raw, repo.get(), &target_id) != 0) {
        log::warn(TARGET,
                  "{}: the branch holds neither end of the pull it names, or its commit is gone; removed",
                  journal_path.string());
        remove_pull_journal(folder);
        return std::nullopt;
    }
    git::Commit target_commit(target_raw);
    std::optional<git::Tree> from;
    if (head.commit) from.emplace(tree_of(head.commit->get()));
    if (!from) from.emplace(empty_tree(*repo));
    const git::Tree target_tree = tree_of(target_commit.get());
    plan.changed = changed_between(*repo, from->get(), target_tree.get());
    // Cut off before it wrote to the working folder: its files are as they were, and what stands
    // there otherwise is someone's work, which the pull applied again refuses to overwrite.
    if (!fs::exists(pull_writing_path(folder))) return plan;

    // Each path the pull was writing goes back to what the old head holds there, in the working
    // folder and in the index, as though the pull had never begun. Every one of them held the old
    // bytes when the writing began, so a file that holds neither the old bytes nor the new ones may
    // have been cut by the kill: it is never taken for an edit.
    // What stands where the old head had nothing goes first, so that a folder can be made again
    // where the pull had put a file.
    git_index* index_raw = nullptr;
    git::check(git_repository_index(&index_raw, repo.get()));
    git::Index index(index_raw);
    git::check(git_index_read(index.get(), 0));
    const std::string workdir = git_repository_workdir(repo.get());
    std::vector<std::pair<std::string, std::pair<git_oid, git_filemode_t>>> restored;
    for (const json::Json& entry : journal["paths"]) {
        if (!entry.is_string()) continue;
        const std::string path = entry;
        if (watcher::passes_through_link(folder, path)) continue;
        const EntryAt before = entry_at(from->get(), path);
        if (before && before->second != GIT_FILEMODE_TREE) {
            restored.emplace_back(path, *before);
            continue;
        }
        struct ::stat info {};
        if (::lstat((workdir + path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            if (::unlink((workdir + path).c_str()) != 0 && errno != ENOENT)
                throw Error("remove " + path + ": " + std::strerror(errno), Error::Origin::Io);
            remove_empty_folders(workdir, path);
        }
        if (git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr)
            git::check(git_index_remove(index.get(), path.c_str(), 0));
    }
    for (const auto& [path, before] : restored) {
        const auto& [id, mode] = before;
        const std::string file = workdir + path;
        std::error_code error;
        fs::create_directories(fs::path(file).parent_path(), error);
        if (error) throw Error("create the folder of " + path + ": " + error.message(), Error::Origin::Io);
        struct ::stat info {};
        if (mode == GIT_FILEMODE_LINK) {
            const std::string link_target = blob_bytes(*repo, id);
            std::error_code unread;
            if (fs::read_symlink(file, unread) != link_target || unread) {
                if (std::optional<atomic_file::Failure> failure =
                        atomic_file::try_replace_with_link(file, link_target))
                    throw Error("write " + file + ": " + std::strerror(failure->code), Error::Origin::Io);
            }
            if (::lstat(file.c_str(), &info) != 0)
                throw Error("stat " + path + ": " + std::strerror(errno), Error::Origin::Io);
        } else {
            const std::string bytes = working_bytes(*repo, id, path);
            if (!holds_old_bytes(file, bytes, info)) {
                // With the old head's mode, whatever a cut file was left with.
                write_bytes(file, bytes, true, &info, mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644);
            }
        }
        const git_index_entry staged = git::entry_from_stat(info, id, mode, path.c_str());
        git::check(git_index_add(index.get(), &staged));
    }
    after_rows([&] { git::check(git_index_write(index.get())); });
    log::info(TARGET, "{}: a pull cut off by a kill is taken again from the head it began at ({} paths)",
              folder.string(), journal["paths"].size());
    return plan;
}

}  // namespace pelko::sync
