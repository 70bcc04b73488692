#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/git.hpp"
#include "util/record.hpp"

// The history of a project's files as its git repository records it: the commits that changed
// a file, a file as it stood at a commit, the patch a commit made, and the documents deleted
// since. Read only; no repository lock is taken, so a read may run beside the watcher's commits.
// Every operation opens the repository at exactly `root` and fails with "open the project repo"
// when there is none. Paths are project-relative with "/" separators and are matched literally:
// "*", "?" or "[" in a name never stand for other names.
namespace pelko::history {

// One commit that changed a file. Keys in order: "sha", "short_sha", "author", "email",
// "message", "timestamp".
struct HistoryEntry {
    std::string sha;
    std::string short_sha;
    std::string author;
    std::string email;
    std::string message;
    std::int64_t timestamp = 0;

    static constexpr std::string_view NAME = "HistoryEntry";
    static constexpr auto FIELDS = std::tuple{
        record::field("sha", &HistoryEntry::sha),
        record::field("short_sha", &HistoryEntry::short_sha),
        record::field("author", &HistoryEntry::author),
        record::field("email", &HistoryEntry::email),
        record::field("message", &HistoryEntry::message),
        record::field("timestamp", &HistoryEntry::timestamp),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One deleted document that can be brought back from `restore_sha`. Keys in order:
// "rel_path", "title", "doc_id", "deleted_at", "restore_sha".
struct DeletedEntry {
    std::string rel_path;
    std::optional<std::string> title;
    std::optional<std::string> doc_id;
    std::int64_t deleted_at = 0;
    std::string restore_sha;

    static constexpr std::string_view NAME = "DeletedEntry";
    static constexpr auto FIELDS = std::tuple{
        record::field("rel_path", &DeletedEntry::rel_path),
        record::field("title", &DeletedEntry::title),
        record::field("doc_id", &DeletedEntry::doc_id),
        record::field("deleted_at", &DeletedEntry::deleted_at),
        record::field("restore_sha", &DeletedEntry::restore_sha),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Every commit reachable from HEAD that changed `path`, newest commit time first; empty for a
// repository without commits.
std::vector<HistoryEntry> file_history(const std::filesystem::path& root, const std::string& path);

// The newest such commit, or none.
std::optional<HistoryEntry> last_editor(const std::filesystem::path& root, const std::string& path);

// The patch the commit `sha` made to `path` (empty when it did not touch it). "invalid sha" when
// `sha` is no commit id.
std::string file_diff(const std::filesystem::path& root, const std::string& path, const std::string& sha);

// The file's text at commit `sha`, invalid UTF-8 replaced; none when the commit has no entry at
// `path`; "path is not a file in the commit" for a folder; "invalid sha" as above.
std::optional<std::string> file_blob_at(const std::filesystem::path& root, const std::string& path,
                                        const std::string& sha);

// The same as file_blob_at with the blob's exact bytes, for writing a version back.
std::optional<std::string> file_bytes_at(const std::filesystem::path& root, const std::string& path,
                                         const std::string& sha);

// The documents (".md", outside ".pelko/") deleted by some commit and absent from disk now,
// each once at its newest deletion, newest first.
std::vector<DeletedEntry> deleted_files(const std::filesystem::path& root);

// One removal of a document: the commit that removed it (its id in hexadecimal) and the path.
struct Deletion {
    std::string commit;
    std::string path;
};

// The entries of `deletions`, given newest first as deleted_files finds them: each path once, at
// its first (newest) deletion, and only while nothing stands at it on disk; its title and id are
// those of its version in the deleting commit's first parent.
std::vector<DeletedEntry> deleted_entries(const std::filesystem::path& root, git_repository& repo,
                                          const std::vector<Deletion>& deletions);

// The commit's change to `path` against its first parent (the empty tree for a first commit).
git::Diff diff_for(git_repository& repo, git_commit& commit, const std::string& path);

// The entry of a commit.
HistoryEntry entry_of(git_commit& commit);

}  // namespace pelko::history
