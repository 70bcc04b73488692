#include "index/reindex.hpp"

#include <fcntl.h>
#include <git2.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "index/blob_pointer.hpp"
#include "index/key_checks.hpp"
#include "index/reindex_rows.hpp"
#include "index/watcher.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/unique_fd.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// Files go from the repository reader to the indexer in chunks, so the two threads meet once a
// chunk rather than once a file: a chunk is sent once it holds CHUNK_FILES files or CHUNK_BYTES
// bytes of content, and at most CHANNEL_CAPACITY chunks wait between them.
constexpr std::size_t CHUNK_FILES = 64;
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
constexpr std::size_t CHANNEL_CAPACITY = 4;

constexpr const char* READ_TREE_PANICKED = "read-tree task panicked";
constexpr const char* HEAD_RECHECK_PANICKED = "head re-check task panicked";

// The most bytes of documents the rebuild keeps between reading them for their files rows and
// writing their pages rows; a document past it is read again. A second read is a few system calls
// where the file is still cached, and a read from the disk where the tree is larger than the cache
// holds beside the database, and there it cost the most: at 64 MiB, most of a tree of a million
// small documents (400 MB) was read twice. The cost is memory: up to this much more is held from
// the files rows to the pages rows, each document let go as its row is made.
constexpr std::size_t READ_AHEAD_BYTES = 512 * 1024 * 1024;

struct HeadFile {
    std::string path;
    std::string bytes;
    // Whether the bytes were read from the working folder, where they stand exactly as HEAD holds
    // them.
    bool in_folder = false;
};

// What the repository reader hands to the indexer: first the HEAD commit id (or none for a
// repository without commits), then the files of its tree through a bounded queue, then how
// the reader ended. Shared by both sides, so a reader still finishing its last send after the
// indexer gave up holds valid state.
class ReadTreeHandoff {
public:
    void put_head(std::optional<std::string> head) {
        std::lock_guard lock(mutex_);
        head_ = std::move(head);
        head_filled_ = true;
        changed_.notify_all();
    }

    // Reader side: adds the file to the chunk being filled, and sends the chunk once it is full,
    // waiting while the queue is. False once the receiving side is gone: the walk stops.
    bool send(HeadFile file) {
        filling_bytes_ += file.bytes.size();
        filling_.push_back(std::move(file));
        if (filling_.size() < CHUNK_FILES && filling_bytes_ < CHUNK_BYTES) return true;
        return send_filling();
    }

    // The reader's last word, after the files it has not sent yet: null for success, else the
    // error the operation returns.
    void finish(std::exception_ptr failure) {
        if (!filling_.empty()) send_filling();
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        finished_ = true;
        changed_.notify_all();
    }

    // The head slot once filled; nothing when the reader ended without filling it.
    std::optional<std::optional<std::string>> wait_head() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return head_filled_ || finished_; });
        if (!head_filled_) return std::nullopt;
        return head_;
    }

    // Receiver side: the next file in the order sent; none once the reader has ended and
    // everything sent is received.
    std::optional<HeadFile> receive() {
        if (received_ == current_.size()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
            if (queue_.empty()) return std::nullopt;
            current_ = std::move(queue_.front());
            queue_.pop_front();
            received_ = 0;
            changed_.notify_all();
        }
        return std::move(current_[received_++]);
    }

    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        changed_.notify_all();
    }

    // Waits for the reader to end and throws its failure.
    void join() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    bool send_filling() {
        std::vector<HeadFile> chunk;
        chunk.swap(filling_);
        filling_bytes_ = 0;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_gone_ || queue_.size() < CHANNEL_CAPACITY; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(chunk));
        changed_.notify_all();
        return true;
    }

    // The reader's own: the chunk being filled.
    std::vector<HeadFile> filling_;
    std::size_t filling_bytes_ = 0;
    // The receiver's own: the chunk being received, and how many of its files are.
    std::vector<HeadFile> current_;
    std::size_t received_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool head_filled_ = false;
    std::optional<std::string> head_;
    std::deque<std::vector<HeadFile>> queue_;
    bool receiver_gone_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
};

// Drops the receiving side however the indexer leaves, so a reader waiting on a full queue
// wakes up and ends its walk.
class ReceiverGuard {
public:
    explicit ReceiverGuard(ReadTreeHandoff& handoff) : handoff_(handoff) {}
    ~ReceiverGuard() { handoff_.drop_receiver(); }
    ReceiverGuard(const ReceiverGuard&) = delete;
    ReceiverGuard& operator=(const ReceiverGuard&) = delete;

private:
    ReadTreeHandoff& handoff_;
};

// The commit HEAD points to, or none when HEAD cannot be resolved (a repository without any
// commit) or does not lead to a commit.
std::optional<git::Commit> head_commit(git_repository& repo) {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, &repo) < 0) return std::nullopt;
    git::Reference head(raw_head);
    git_object* raw_commit = nullptr;
    git::check(git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT));
    return git::Commit(reinterpret_cast<git_commit*>(raw_commit));
}

// The bytes of a document of HEAD as the working folder holds them, when they are exactly the
// blob at its path (the same object id); none otherwise. The rebuild reads each document from the
// folder for its pages row anyway, so one read serves its files row too, and the blob is not
// inflated. Only a file the rebuild may read as a document is looked at there.
std::optional<std::string> folder_copy(int root, const std::string& rel_path, const git_tree_entry& entry) {
    const git_filemode_t mode = git_tree_entry_filemode(&entry);
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return std::nullopt;
    if (root < 0 || classify(rel_path, [](const std::string&) { return true; }).tag == FileKind::Tag::Other)
        return std::nullopt;
    std::optional<std::string> bytes = reindex_rows::read_bytes_at(root, rel_path);
    if (!bytes) return std::nullopt;
    git_oid id;
    if (git_odb_hash(&id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB) < 0) return std::nullopt;
    if (git_oid_cmp(&id, git_tree_entry_id(&entry)) != 0) return std::nullopt;
    return bytes;
}

// Sends every blob below `tree` in pre-order (an entry, then everything inside it, then its
// next sibling). False once the receiving side is gone.
bool send_tree(git_repository& repo, int root, const git_tree& tree, const std::string& prefix,
               ReadTreeHandoff& handoff) {
    const std::size_t count = git_tree_entrycount(&tree);
    for (std::size_t index = 0; index < count; ++index) {
        const git_tree_entry* entry = git_tree_entry_byindex(&tree, index);
        const std::string path = prefix + git_tree_entry_name(entry);
        switch (git_tree_entry_type(entry)) {
            case GIT_OBJECT_TREE: {
                git_tree* raw_subtree = nullptr;
                git::check(git_tree_lookup(&raw_subtree, &repo, git_tree_entry_id(entry)));
                git::Tree subtree(raw_subtree);
                if (!send_tree(repo, root, *subtree, path + "/", handoff)) return false;
                break;
            }
            case GIT_OBJECT_BLOB: {
                if (is_junk(path)) break;
                if (std::optional<std::string> bytes = folder_copy(root, path, *entry)) {
                    if (!handoff.send(HeadFile{path, std::move(*bytes), true})) return false;
                    break;
                }
                git_blob* raw_blob = nullptr;
                if (git_blob_lookup(&raw_blob, &repo, git_tree_entry_id(entry)) < 0) break;
                git::Blob blob(raw_blob);
                std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                  static_cast<std::size_t>(git_blob_rawsize(blob.get())));
                if (!handoff.send(HeadFile{path, std::move(bytes), false})) return false;
                break;
            }
            default:
                // Submodule commits and anything else carry no content of this repository.
                break;
        }
    }
    return true;
}

// The read-tree task: fills the head slot, then streams the blobs of HEAD's tree.
void read_head_tree(const fs::path& root, ReadTreeHandoff& handoff) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(root); });
    std::optional<git::Commit> commit = head_commit(*repo);
    if (!commit) {
        handoff.put_head(std::nullopt);
        return;
    }
    git_tree* raw_tree = nullptr;
    git::check(git_commit_tree(&raw_tree, commit->get()));
    git::Tree tree(raw_tree);
    handoff.put_head(git::to_hex(*git_commit_id(commit->get())));
    // The documents are opened below the project folder, opened once, rather than by a whole path
    // each looked up from the file system's root; where the folder cannot be opened, none of them
    // is read from it, and each is taken from its blob.
    UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    send_tree(*repo, folder.get(), *tree, "", handoff);
}

std::shared_ptr<ReadTreeHandoff> start_read_tree(const fs::path& root) {
    auto handoff = std::make_shared<ReadTreeHandoff>();
    runtime::spawn_blocking([handoff, root] {
        // Errors of the repository are the operation's own failure; anything else means the
        // task broke down and is reported as such rather than by a foreign message.
        try {
            read_head_tree(root, *handoff);
            handoff->finish(nullptr);
        } catch (const Error&) {
            handoff->finish(std::current_exception());
        } catch (...) {
            handoff->finish(std::make_exception_ptr(Error(READ_TREE_PANICKED)));
        }
    });
    return handoff;
}

// The id of HEAD's commit as it stands now, or none on any failure; read on the blocking pool.
std::optional<std::string> recheck_head(const fs::path& root) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> result = promise->get_future();
    runtime::spawn_blocking([promise, root] {
        try {
            std::optional<std::string> id;
            try {
                git::Repository repo = git::open(root);
                if (std::optional<git::Commit> commit = head_commit(*repo))
                    id = git::to_hex(*git_commit_id(commit->get()));
            } catch (const Error&) {
                id.reset();
            }
            promise->set_value(std::move(id));
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(Error(HEAD_RECHECK_PANICKED)));
        }
    });
    return result.get();
}

// A pointer file stands in git for the bytes of an offloaded file. Only a file that the offload
// rules would ever offload is read as one, so a Markdown document, or a small file that merely
// looks like a pointer, is indexed by its content as always.
std::optional<blobs::BlobPointer> offloaded_pointer(std::string_view rel_path, std::string_view bytes) {
    std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(bytes);
    if (!pointer || !in_offload_window(rel_path, pointer->size)) return std::nullopt;
    return pointer;
}

bool holds_files(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select exists (select from files where project_id = $1))";
    return connection.exec(SQL, {db::param(project_id)}).boolean(0, 0);
}

// Writes the files rows of HEAD batch by batch, `gather` filling the next batch while the server
// writes the one before. A project that held no files row as the rebuild began (its first
// indexing, or an index emptied to be re-seeded) has each batch only inserted. A row that another
// writer put in meanwhile fails the batch with a unique violation, inside a savepoint of its own:
// the batch is undone and written again as an upsert, as is every batch after it.
void write_head_files(db::Connection& connection, const std::string& project_id, const std::string& head,
                      FileRows& batch, const std::function<void()>& gather) {
    static constexpr std::string_view SAVEPOINT_SQL = "savepoint head_files";
    static constexpr std::string_view RELEASE_SQL = "release savepoint head_files";
    static constexpr std::string_view ROLLBACK_SQL = "rollback to savepoint head_files";
    const auto ignore = [](std::size_t, const db::Result&) {};
    bool inserting = !holds_files(connection, project_id);
    // A failure of the gathering is thrown as it is, even where the statement beside it failed.
    std::exception_ptr gather_failure;
    const std::function<void()> guarded_gather = [&] {
        try {
            gather();
        } catch (...) {
            gather_failure = std::current_exception();
            throw;
        }
    };
    while (!batch.empty()) {
        if (!inserting) {
            connection.exec_pipeline_each({batch.statement(project_id, head)}, guarded_gather, ignore);
            continue;
        }
        db::Statement rows = batch.statement(project_id, head, FileRows::Existing::None);
        try {
            connection.exec_pipeline_each({db::Statement{std::string(SAVEPOINT_SQL), {}}, rows,
                                           db::Statement{std::string(RELEASE_SQL), {}}},
                                          guarded_gather, ignore);
            continue;
        } catch (const Error& e) {
            if (!FileRows::path_taken(e) || gather_failure) throw;
        }
        connection.exec(ROLLBACK_SQL);
        inserting = false;
        FileRows::upsert(rows);
        connection.exec(rows.sql, rows.params);
    }
}

}  // namespace

std::size_t reindex_from_head(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project) {
    RepoLock rescan = head_rescan_lock(project.id);
    std::lock_guard hold(*rescan);
    // The rebuild rewrites every files row of the project from what it read: a commit of the
    // change path between that read and the write would have its newer row overwritten with
    // the older content, so the commits of this process wait until the rebuild is done.
    RepoLock repository = repo_lock(project.id);
    std::lock_guard hold_repository(*repository);
    const fs::path root = workspace::project_root(workspace, project);

    std::shared_ptr<ReadTreeHandoff> handoff = start_read_tree(root);
    db::Lease connection = pool.acquire();
    // The whole rebuild is one transaction: a run that fails or is killed half-way leaves the
    // index as it stood before, never a files row without its page or a page set half rebuilt,
    // and an index that was empty stays empty, so the next opening re-seeds it.
    return db::transaction(*connection, [&](db::Connection& transaction) -> std::size_t {
        std::unordered_set<std::string> seen;
        reindex_rows::ReadAhead read_ahead;
        std::size_t read_ahead_bytes = 0;
        {
            ReceiverGuard receiver(*handoff);
            std::optional<std::optional<std::string>> slot = handoff->wait_head();
            if (!slot) {
                handoff->join();
                // A reader that ends without a word and without a failure has broken down.
                throw Error(READ_TREE_PANICKED);
            }
            if (!*slot) {
                handoff->join();
                return 0;
            }
            const std::string& head = **slot;
            // Only the files rows are written from HEAD's blobs: every derived row is rebuilt
            // below from the files on disk, so indexing the blobs as documents here would only
            // be thrown away.
            FileRows batch;
            bool reading = true;
            // The next batch is received and hashed while the server writes the one before, so
            // the reader is not held back by the writes.
            auto gather_batch = [&] {
                while (reading && batch.size() < FILE_BATCH) {
                    std::optional<HeadFile> file = handoff->receive();
                    if (!file) {
                        reading = false;
                        break;
                    }
                    if (!seen.insert(file->path).second) continue;
                    if (std::optional<blobs::BlobPointer> pointer =
                            offloaded_pointer(file->path, file->bytes)) {
                        batch.add(file->path, pointer->sha256, pointer->sha256);
                    } else {
                        batch.add(file->path, hash_content(file->bytes), std::nullopt);
                        if (file->in_folder && read_ahead_bytes + file->bytes.size() <= READ_AHEAD_BYTES) {
                            read_ahead_bytes += file->bytes.size();
                            read_ahead.emplace(std::move(file->path), std::move(file->bytes));
                        }
                    }
                }
            };
            gather_batch();
            // The files rows name only the project; its row is held from here to the commit.
            const bool unchecked = hold_keys_for_unchecked_rows(transaction, project.id);
            if (unchecked) check_keys(transaction, false);
            write_head_files(transaction, project.id, head, batch, gather_batch);
            if (unchecked) check_keys(transaction, true);
            handoff->join();

            // A commit made during the read may have added files that this run never saw; their
            // rows are not stale, so nothing is removed unless HEAD stayed where the read began.
            if (recheck_head(root) == head)
                reindex_rows::remove_stale_files(transaction, root, project.id, seen);
        }
        reindex_rows::rebuild_derived_rows(transaction, workspace, project, &read_ahead);
        return seen.size();
    });
}

std::size_t reindex_project(const db::Pool& pool, const workspace::Workspace& workspace,
                            const workspace::Project& project) {
    db::Lease connection = pool.acquire();
    return db::transaction(*connection, [&](db::Connection& transaction) {
        return reindex_rows::rebuild_derived_rows(transaction, workspace, project);
    });
}

}  // namespace pelko::watcher
