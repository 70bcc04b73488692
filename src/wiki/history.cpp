#include "wiki/history.hpp"

#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <set>
#include <string_view>

#include "formats/wiki.hpp"
#include "index/history_objects.hpp"
#include "index/history_rows.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::history {

namespace {

namespace fs = std::filesystem;

git::Repository open_repo(const fs::path& root) {
    return with_context("open the project repo", [&] { return git::open(root); });
}

std::string valid_or_empty(const char* text) {
    if (text == nullptr) return {};
    std::string_view view(text);
    return unicode::is_valid_utf8(view) ? std::string(view) : std::string();
}

// The first parent's tree; none for a first commit.
git::Tree parent_tree(git_commit& commit) {
    if (git_commit_parentcount(&commit) == 0) return git::Tree();
    git_commit* raw = nullptr;
    git::check(git_commit_parent(&raw, &commit, 0));
    git::Commit parent(raw);
    return git::tree_of(*parent);
}

git::Tree lookup_tree(git_repository& repo, const git_oid& id) {
    git_tree* raw = nullptr;
    git::check(git_tree_lookup(&raw, &repo, &id));
    return git::Tree(raw);
}

// A commit id given as text: 40 hexadecimal digits, nothing shorter or longer.
git_oid parse_sha(const std::string& sha) {
    bool hex = sha.size() == GIT_OID_HEXSZ;
    for (char c : sha) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    git_oid id;
    if (!hex || git_oid_fromstr(&id, sha.c_str()) != 0) throw Error("invalid sha");
    return id;
}

// The commit that `sha` names in the repository. An id of no commit here (one of another
// project's repository, a tree's or a blob's) names no version of the file: the caller hears
// that, not the library's words.
git::Commit commit_named(git_repository& repo, const std::string& sha) {
    const git_oid id = parse_sha(sha);
    git_commit* raw = nullptr;
    const int code = git_commit_lookup(&raw, &repo, &id);
    if (code == GIT_ENOTFOUND) throw Error("version not found");
    git::check(code);
    return git::Commit(raw);
}

// A commit as a walk visits it: its id, its tree, and its first parent's tree (none for a first
// commit), read without building libgit2's parsed commits, which a walk over a long history would
// pay for at every commit.
struct Visited {
    const git_oid& id;
    const git_oid& tree;
    const git_oid* parent_tree;
};

// Visits the commits reachable from HEAD, newest commit time first, until `visit` answers
// false. A repository without HEAD visits nothing.
void walk(git_repository& repo, const watcher::ObjectReader& reader,
          const std::function<bool(const Visited&)>& visit) {
    git_oid head;
    if (git_reference_name_to_id(&head, &repo, "HEAD") != 0) return;
    watcher::CommitLinks current;
    watcher::CommitLinks parent;
    // Up to the first merge the walk is the chain of first parents, followed without reading the
    // whole graph first as the sorted walk must; each commit is read once, as the parent of the one
    // before it.
    std::size_t visited = 0;
    git_oid cursor = head;
    watcher::read_links(reader, cursor, current);
    while (true) {
        const bool first = current.parents.empty();
        if (!first) watcher::read_links(reader, current.parents[0], parent);
        if (!visit(Visited{cursor, current.tree, first ? nullptr : &parent.tree})) return;
        ++visited;
        if (first) return;
        if (current.parents.size() > 1) break;
        cursor = current.parents[0];
        std::swap(current, parent);
    }
    git_revwalk* raw = nullptr;
    git::check(git_revwalk_new(&raw, &repo));
    git::Revwalk walker(raw);
    // Commits of one second (the watcher makes many) keep their order: a child always comes
    // before its parent, and commit time orders the rest.
    git::check(git_revwalk_sorting(walker.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME));
    git::check(git_revwalk_push(walker.get(), &head));
    git_oid id;
    int code = 0;
    while ((code = git_revwalk_next(&id, walker.get())) == 0) {
        // The chain up to the merge, visited already, is where the sorted walk begins too.
        if (visited > 0) {
            --visited;
            continue;
        }
        watcher::read_links(reader, id, current);
        const bool first = current.parents.empty();
        if (!first) watcher::read_links(reader, current.parents[0], parent);
        if (!visit(Visited{id, current.tree, first ? nullptr : &parent.tree})) return;
    }
    if (code != GIT_ITEROVER) git::check(code);
}

// Whether the commit's path-limited diff against its first parent has a delta. Comparing the
// two entries at the path answers the same as the diff (an entry added, removed or changed,
// a folder's tree changing with anything below it) without building the diff, which keeps a
// walk over a long history close to git's own speed.
bool touches(watcher::PathStates& states, const Visited& commit) {
    const watcher::PathState now = states.at(&commit.tree);
    return !(now == states.at(commit.parent_tree));
}

// The blob at the path of the commit named by `sha`; none when the path is absent.
std::optional<std::string> bytes_at(const fs::path& root, const std::string& path, const std::string& sha) {
    git::Repository repo = open_repo(root);
    git::Commit commit = commit_named(*repo, sha);
    git::Tree tree = git::tree_of(*commit);
    git_tree_entry* raw = nullptr;
    int code = git_tree_entry_bypath(&raw, tree.get(), path.c_str());
    if (code == GIT_ENOTFOUND) return std::nullopt;
    git::check(code);
    git::TreeEntry entry(raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) throw Error("path is not a file in the commit");
    git_blob* raw_blob = nullptr;
    git::check(git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(entry.get())));
    git::Blob blob(raw_blob);
    const char* content = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return std::string(content, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Something, even a dangling link, stands at the path.
bool exists_on_disk(const fs::path& path) {
    struct ::stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string blob_text(git_repository& repo, git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    int code = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (code == GIT_ENOTFOUND) return {};
    git::check(code);
    git::TreeEntry entry(raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return {};
    git_blob* raw_blob = nullptr;
    git::check(git_blob_lookup(&raw_blob, &repo, git_tree_entry_id(entry.get())));
    git::Blob blob(raw_blob);
    const char* content = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return unicode::decode_lossy(
        std::string_view(content, static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
}

}  // namespace

HistoryEntry entry_of(git_commit& commit) {
    HistoryEntry entry;
    entry.sha = git::to_hex(*git_commit_id(&commit));
    entry.short_sha = entry.sha.substr(0, 7);
    if (const git_signature* author = git_commit_author(&commit)) {
        entry.author = valid_or_empty(author->name);
        entry.email = valid_or_empty(author->email);
    }
    const char* summary = git_commit_summary(&commit);
    entry.message = summary == nullptr ? std::string() : unicode::decode_lossy(summary);
    entry.timestamp = static_cast<std::int64_t>(git_commit_time(&commit));
    return entry;
}

git::Diff diff_for(git_repository& repo, git_commit& commit, const std::string& path) {
    git::Tree tree = git::tree_of(commit);
    git::Tree parent = parent_tree(commit);
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // The path is a file's name, never a pattern.
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    std::string spec = path;
    char* specs[] = {spec.data()};
    options.pathspec.strings = specs;
    options.pathspec.count = 1;
    git_diff* raw = nullptr;
    git::check(git_diff_tree_to_tree(&raw, &repo, parent.get(), tree.get(), &options));
    return git::Diff(raw);
}

std::vector<HistoryEntry> file_history(const fs::path& root, const std::string& path) {
    git::Repository repo = open_repo(root);
    std::vector<HistoryEntry> entries;
    const watcher::ObjectReader reader(*repo);
    watcher::PathStates states(reader, path);
    walk(*repo, reader, [&](const Visited& commit) {
        if (touches(states, commit)) {
            entries.push_back(entry_of(*git::lookup_commit(*repo, commit.id)));
        }
        return true;
    });
    return entries;
}

std::optional<HistoryEntry> last_editor(const fs::path& root, const std::string& path) {
    git::Repository repo = open_repo(root);
    std::optional<HistoryEntry> found;
    const watcher::ObjectReader reader(*repo);
    watcher::PathStates states(reader, path);
    walk(*repo, reader, [&](const Visited& commit) {
        if (!touches(states, commit)) return true;
        found = entry_of(*git::lookup_commit(*repo, commit.id));
        return false;
    });
    return found;
}

std::string file_diff(const fs::path& root, const std::string& path, const std::string& sha) {
    git::Repository repo = open_repo(root);
    git::Commit commit = commit_named(*repo, sha);
    git::Diff diff = diff_for(*repo, *commit, path);
    std::string patch;
    auto print = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
        auto& out = *static_cast<std::string*>(payload);
        if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
            line->origin == GIT_DIFF_LINE_DELETION) {
            out += line->origin;
        }
        out += unicode::decode_lossy(std::string_view(line->content, line->content_len));
        return 0;
    };
    git::check(git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, print, &patch));
    return patch;
}

std::optional<std::string> file_blob_at(const fs::path& root, const std::string& path,
                                        const std::string& sha) {
    auto bytes = bytes_at(root, path, sha);
    if (!bytes) return std::nullopt;
    return unicode::decode_lossy(*bytes);
}

std::optional<std::string> file_bytes_at(const fs::path& root, const std::string& path,
                                         const std::string& sha) {
    return bytes_at(root, path, sha);
}

std::vector<DeletedEntry> deleted_entries(const fs::path& root, git_repository& repo,
                                          const std::vector<Deletion>& deletions) {
    std::vector<DeletedEntry> entries;
    std::set<std::string> seen;
    // Deletions come grouped by commit: its parent is read once for all of them.
    std::string commit_sha;
    std::int64_t deleted_at = 0;
    std::string restore_sha;
    git::Tree parent;
    for (const Deletion& deletion : deletions) {
        if (!seen.insert(deletion.path).second) continue;
        if (exists_on_disk(root / deletion.path)) continue;
        if (deletion.commit != commit_sha) {
            git_oid id;
            git::check(git_oid_fromstr(&id, deletion.commit.c_str()));
            git::Commit commit = git::lookup_commit(repo, id);
            git_commit* raw_parent = nullptr;
            git::check(git_commit_parent(&raw_parent, commit.get(), 0));
            git::Commit first(raw_parent);
            restore_sha = git::to_hex(*git_commit_id(first.get()));
            parent = git::tree_of(*first);
            deleted_at = static_cast<std::int64_t>(git_commit_time(commit.get()));
            commit_sha = deletion.commit;
        }
        DeletedEntry entry;
        entry.rel_path = deletion.path;
        if (auto frontmatter = wiki::parse_frontmatter(blob_text(repo, parent.get(), deletion.path))) {
            entry.title = frontmatter->title;
            entry.doc_id = frontmatter->id;
        }
        entry.deleted_at = deleted_at;
        entry.restore_sha = restore_sha;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<DeletedEntry> deleted_files(const fs::path& root) {
    git::Repository repo = open_repo(root);
    std::vector<Deletion> deletions;
    const watcher::ObjectReader reader(*repo);
    walk(*repo, reader, [&](const Visited& commit) {
        if (commit.parent_tree == nullptr) return true;
        git::Tree tree = lookup_tree(*repo, commit.tree);
        git::Tree parent = lookup_tree(*repo, *commit.parent_tree);
        git_diff* raw = nullptr;
        git::check(git_diff_tree_to_tree(&raw, repo.get(), parent.get(), tree.get(), nullptr));
        git::Diff diff(raw);
        const std::string sha = git::to_hex(commit.id);
        for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
            const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
            if (delta->status != GIT_DELTA_DELETED || delta->old_file.path == nullptr) continue;
            if (!watcher::listed_deletion(delta->old_file.path)) continue;
            deletions.push_back(Deletion{sha, delta->old_file.path});
        }
        return true;
    });
    return deleted_entries(root, *repo, deletions);
}

}  // namespace pelko::history
