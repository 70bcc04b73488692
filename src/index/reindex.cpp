#include "index/reindex.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "index/indexer.hpp"
#include "index/relpath.hpp"
#include "index/watcher.hpp"
#include "sync/blobs.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "wiki/wiki.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// How many file contents may wait between the repository reader and the indexer.
constexpr std::size_t CHANNEL_CAPACITY = 32;

constexpr const char* READ_TREE_PANICKED = "read-tree task panicked";
constexpr const char* HEAD_RECHECK_PANICKED = "head re-check task panicked";

struct HeadFile {
    std::string path;
    std::string bytes;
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

    // Waits while the queue is full. False once the receiving side is gone: the walk stops.
    bool send(HeadFile file) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_gone_ || queue_.size() < CHANNEL_CAPACITY; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(file));
        changed_.notify_all();
        return true;
    }

    // The reader's last word: null for success, else the error the operation returns.
    void finish(std::exception_ptr failure) {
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

    // The next file in the order sent; none once the reader has ended and the queue is empty.
    std::optional<HeadFile> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
        if (queue_.empty()) return std::nullopt;
        HeadFile file = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return file;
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
    std::mutex mutex_;
    std::condition_variable changed_;
    bool head_filled_ = false;
    std::optional<std::string> head_;
    std::deque<HeadFile> queue_;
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

// Sends every blob below `tree` in pre-order (an entry, then everything inside it, then its
// next sibling). False once the receiving side is gone.
bool send_tree(git_repository& repo, const git_tree& tree, const std::string& prefix,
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
                if (!send_tree(repo, *subtree, path + "/", handoff)) return false;
                break;
            }
            case GIT_OBJECT_BLOB: {
                if (is_junk(path)) break;
                git_blob* raw_blob = nullptr;
                if (git_blob_lookup(&raw_blob, &repo, git_tree_entry_id(entry)) < 0) break;
                git::Blob blob(raw_blob);
                std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                  static_cast<std::size_t>(git_blob_rawsize(blob.get())));
                if (!handoff.send(HeadFile{path, std::move(bytes)})) return false;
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
    send_tree(*repo, *tree, "", handoff);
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

// Whether anything stands at the path, a dangling symbolic link included. A look-up that fails
// for another reason than absence counts as present, so a row is never dropped on a doubt.
bool present_on_disk(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!error) return fs::exists(status);
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// The text of a regular file that reads whole as well-formed UTF-8, each NUL replaced by U+FFFD
// as the decoding of committed bytes does; none otherwise. A symbolic link is not followed (links
// are never followed into or out of a project), and a FIFO or device is neither opened for
// blocking nor read.
std::optional<std::string> read_text(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    return unicode::replace_nul(text);
}

// Replaces the file by way of a unique temporary name beside it, keeping its permission bits:
// a reader never sees half a file, and a symbolic link standing there is replaced, never
// written through.
void replace_file(const fs::path& path, std::string_view text) {
    if (auto failure = atomic_file::try_replace(path, text)) throw Error(std::strerror(failure->code));
}

bool is_skill_file(std::string_view rel_path) {
    return rel_path == "SKILL.md" || rel_path.ends_with("/SKILL.md");
}

void delete_derived_rows(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view DELETE_PAGES_SQL = R"(delete from pages where project_id = $1)";
    // The collections' views go with them by the schema's cascade.
    static constexpr std::string_view DELETE_COLLECTIONS_SQL =
        R"(delete from collections where project_id = $1)";
    static constexpr std::string_view DELETE_LINKS_SQL = R"(delete from links where project_id = $1)";
    connection.exec_pipeline({{std::string(DELETE_PAGES_SQL), {db::param(project_id)}},
                              {std::string(DELETE_COLLECTIONS_SQL), {db::param(project_id)}},
                              {std::string(DELETE_LINKS_SQL), {db::param(project_id)}}});
}

struct PageRef {
    std::string doc_id;
    std::string rel_path;
};

std::vector<PageRef> list_pages(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select doc_id, rel_path from pages where project_id = $1)";
    return db::map_rows(connection.exec(SQL, {db::param(project_id)}), [](const db::Result& result, int row) {
        return PageRef{result.text(row, 0), result.text(row, 1)};
    });
}

struct FileRef {
    std::string id;
    std::string rel_path;
    bool local_only = false;
};

// The project's files rows in the order list_files gives them.
std::vector<FileRef> list_file_refs(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select id, rel_path, local_only from files where project_id = $1 order by rel_path)";
    return db::map_rows(connection.exec(SQL, {db::param(project_id)}), [](const db::Result& result, int row) {
        return FileRef{result.text(row, 0), result.text(row, 1), result.boolean(row, 2)};
    });
}

// How many files rows of HEAD go into one statement, and how many documents' statements or
// links rows into one round trip: enough to hide the waits, small enough to keep each message
// and the memory held for it modest.
constexpr std::size_t FILE_BATCH = 1000;
constexpr std::size_t DOCUMENT_BATCH = 250;
constexpr std::size_t LINK_BATCH = 2000;

// The files rows of HEAD gathered for one multi-row upsert. Each row is written as a commit
// leaves it: a plain file with its content hash and no offload markers, an offloaded file by
// its pointer's hash, not yet uploaded.
class HeadFileRows {
public:
    void add(std::string rel_path, std::string content_hash, std::optional<std::string> blob_sha256) {
        paths_.push_back(std::move(rel_path));
        hashes_.push_back(std::move(content_hash));
        blobs_.push_back(std::move(blob_sha256));
    }
    std::size_t size() const { return paths_.size(); }

    void write(db::Connection& connection, const std::string& project_id, const std::string& commit) {
        static constexpr std::string_view SQL =
            R"(insert into files (project_id, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded) select $1::uuid, rel_path, content_hash, $2, blob_sha256, false from unnest($3::text[], $4::text[], $5::text[]) as head (rel_path, content_hash, blob_sha256) on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = excluded.last_commit, local_only = false, local_only_reason = null, blob_sha256 = excluded.blob_sha256, blob_uploaded = false, updated_at = now())";
        if (paths_.empty()) return;
        connection.exec(SQL, {db::param(project_id), db::param(commit), db::text_array_param(paths_),
                              db::text_array_param(hashes_), db::text_array_param(blobs_)});
        paths_.clear();
        hashes_.clear();
        blobs_.clear();
    }

private:
    std::vector<std::string> paths_;
    std::vector<std::string> hashes_;
    std::vector<std::optional<std::string>> blobs_;
};

// Removes the rows of files that HEAD no longer holds and that are gone from disk.
void remove_stale_files(db::Connection& connection, const fs::path& root, const std::string& project_id,
                        const std::unordered_set<std::string>& seen) {
    static constexpr std::string_view LIST_SQL = R"(select rel_path from files where project_id = $1)";
    static constexpr std::string_view DELETE_SQL =
        R"(delete from files where project_id = $1 and rel_path = any($2::text[]))";
    std::vector<std::string> stale;
    db::Result rows = connection.exec(LIST_SQL, {db::param(project_id)});
    for (int row = 0; row < rows.rows(); ++row) {
        std::string rel_path = rows.text(row, 0);
        if (seen.contains(rel_path) || present_on_disk(root / rel_path)) continue;
        stale.emplace_back(std::move(rel_path));
    }
    if (stale.empty()) return;
    connection.exec(DELETE_SQL, {db::param(project_id), db::text_array_param(stale)});
}

void insert_links(db::Connection& connection, const std::string& project_id, LinkRows& links) {
    connection.exec_pipeline({links.insert(project_id)});
    links.clear();
}

// The derived rows of the project rebuilt from its files rows and the files on disk, inside the
// caller's transaction. Gives the number of pages written.
std::size_t rebuild_derived_rows(db::Connection& connection, const workspace::Workspace& workspace,
                                 const workspace::Project& project) {
    delete_derived_rows(connection, project.id);
    const fs::path root = workspace::project_root(workspace, project);
    const std::vector<FileRef> rows = list_file_refs(connection, project.id);

    // Every schema before any document, so each record finds its collection's row.
    for (const FileRef& row : rows) {
        if (row.local_only) continue;
        const FileKind kind = classify(root, row.rel_path);
        if (kind.tag != FileKind::Tag::CollectionSchema) continue;
        std::optional<std::string> text = read_text(root / row.rel_path);
        if (!text) continue;
        index_collection(connection, kind.dir, *text, project.id);
    }

    // The collections stay as written above for the rest of the pass, so each folder's row is
    // looked up once.
    std::unordered_map<std::string, std::optional<CollectionRef>> collections;
    auto collection_at = [&](const std::string& folder) -> const std::optional<CollectionRef>& {
        auto found = collections.find(folder);
        if (found == collections.end())
            found = collections.emplace(folder, get_collection(connection, project.id, folder)).first;
        return found->second;
    };
    // Each document's links, taken from the text read for its page, so no file is read twice.
    std::unordered_map<std::string, std::vector<ExtractedLink>> links_by_path;
    std::vector<db::Statement> pending;
    auto send_pending = [&] {
        connection.exec_pipeline(pending);
        pending.clear();
    };
    std::size_t pages = 0;
    std::size_t documents = 0;
    for (const FileRef& row : rows) {
        if (row.local_only) continue;
        const FileKind kind = classify(root, row.rel_path);
        const bool has_text = kind.tag == FileKind::Tag::Page || kind.tag == FileKind::Tag::View ||
                              kind.tag == FileKind::Tag::Record;
        if (!has_text) continue;
        std::optional<std::string> text = read_text(root / row.rel_path);
        if (!text) continue;
        if (kind.tag == FileKind::Tag::View) {
            index_view(connection, kind.dir, row.rel_path, *text, project.id);
            continue;
        }
        std::optional<PageRow> page;
        if (kind.tag == FileKind::Tag::Page) {
            page = page_row(row.rel_path, *text, row.id, project.id);
            if (page) ++pages;
        } else if (const std::optional<CollectionRef>& collection = collection_at(kind.dir)) {
            page = record_row(*collection, row.rel_path, *text, project.id, row.id);
        } else {
            // Without its collection row a record is indexed like any document.
            page = page_row(row.rel_path, *text, row.id, project.id);
        }
        if (!page) continue;
        for (db::Statement& statement : upsert_page_statements(*page))
            pending.push_back(std::move(statement));
        links_by_path[row.rel_path] = document_links(*text, *page);
        if (++documents % DOCUMENT_BATCH == 0) send_pending();
    }
    send_pending();

    // Links once every page exists, so each resolves against the complete set of pages. Every
    // links row of the project went at the start of this transaction and each pages row has
    // its own doc id, so the rows are inserted without deleting any first.
    const std::vector<PageRef> linked = list_pages(connection, project.id);
    if (linked.empty()) return pages;
    const LinkCandidates candidates = read_link_candidates(connection, project.id);
    LinkRows links;
    for (const PageRef& page : linked) {
        auto found = links_by_path.find(page.rel_path);
        if (found == links_by_path.end()) continue;
        links.add(page.doc_id, found->second, candidates);
        if (links.size() >= LINK_BATCH) insert_links(connection, project.id, links);
    }
    if (!links.empty()) insert_links(connection, project.id, links);
    return pages;
}

std::vector<PageRef> list_agent_folder_pages(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path, doc_id from pages where project_id = $1 and (rel_path like '.agents/%' or rel_path like '%/.agents/%' or rel_path like '.pelko/%' or rel_path like '%/.pelko/%'))";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(project_id)}),
                        [](const db::Result& result, int row) {
                            return PageRef{result.text(row, 1), result.text(row, 0)};
                        });
}

// Removes what points at a document: its links both ways, its parent and child entries and
// its place in the manual sidebar order.
void delete_organisation_rows(const db::Pool& pool, const std::string& project_id,
                              const std::string& doc_id) {
    static constexpr std::string_view DELETE_LINKS_SQL =
        R"(delete from links where project_id = $1 and (src_doc_id = $2 or dst_doc_id = $2))";
    static constexpr std::string_view DELETE_PARENTS_SQL =
        R"(delete from doc_parent where project_id = $1 and (child_doc_id = $2 or parent_doc_id = $2))";
    static constexpr std::string_view DELETE_ORDER_SQL =
        R"(delete from tree_order where project_id = $1 and item_key = $2)";
    db::Lease connection = pool.acquire();
    connection->exec(DELETE_LINKS_SQL, {db::param(project_id), db::param(doc_id)});
    connection->exec(DELETE_PARENTS_SQL, {db::param(project_id), db::param(doc_id)});
    connection->exec(DELETE_ORDER_SQL, {db::param(project_id), db::param("doc:" + doc_id)});
}

void delete_agent_folder_pages(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(delete from pages where project_id = $1 and (rel_path like '.agents/%' or rel_path like '%/.agents/%' or rel_path like '.pelko/%' or rel_path like '%/.pelko/%'))";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id)});
}

std::vector<std::string> list_pages_without_body(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path from pages where project_id = $1 and body_tsv is null)";
    db::Lease connection = pool.acquire();
    return db::map_rows(connection->exec(SQL, {db::param(project_id)}),
                        [](const db::Result& result, int row) { return result.text(row, 0); });
}

void set_page_body(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                   const std::string& body) {
    static constexpr std::string_view SQL =
        R"(update pages set body_tsv = to_tsvector('simple', $3) where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    // The same cut as the indexer's, for the same limit of the search vector.
    connection->exec(SQL, {db::param(project_id), db::param(rel_path),
                           db::param(unicode::utf8_prefix(body, BODY_SEARCH_LIMIT))});
}

}  // namespace

std::size_t reindex_from_head(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project) {
    RepoLock rescan = head_rescan_lock(project.id);
    std::lock_guard hold(*rescan);
    const fs::path root = workspace::project_root(workspace, project);

    std::shared_ptr<ReadTreeHandoff> handoff = start_read_tree(root);
    db::Lease connection = pool.acquire();
    // The whole rebuild is one transaction: a run that fails or is killed half-way leaves the
    // index as it stood before, never a files row without its page or a page set half rebuilt,
    // and an index that was empty stays empty, so the next opening re-seeds it.
    return db::transaction(*connection, [&](db::Connection& transaction) -> std::size_t {
        std::unordered_set<std::string> seen;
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
            HeadFileRows batch;
            while (std::optional<HeadFile> file = handoff->receive()) {
                if (!seen.insert(file->path).second) continue;
                if (std::optional<blobs::BlobPointer> pointer = offloaded_pointer(file->path, file->bytes)) {
                    batch.add(file->path, pointer->sha256, pointer->sha256);
                } else {
                    batch.add(file->path, hash_content(file->bytes), std::nullopt);
                }
                if (batch.size() >= FILE_BATCH) batch.write(transaction, project.id, head);
            }
            batch.write(transaction, project.id, head);
            handoff->join();

            // A commit made during the read may have added files that this run never saw; their
            // rows are not stale, so nothing is removed unless HEAD stayed where the read began.
            if (recheck_head(root) == head) remove_stale_files(transaction, root, project.id, seen);
        }
        rebuild_derived_rows(transaction, workspace, project);
        return seen.size();
    });
}

std::size_t reindex_project(const db::Pool& pool, const workspace::Workspace& workspace,
                            const workspace::Project& project) {
    db::Lease connection = pool.acquire();
    return db::transaction(*connection, [&](db::Connection& transaction) {
        return rebuild_derived_rows(transaction, workspace, project);
    });
}

void scrub_workspace_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log::to_stderr(
            fmt::format("scrub: failed to list projects of {}: {}", workspace.id, full_message(e)));
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != "managed") continue;
        try {
            scrub_adopted_agent_docs(pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr(fmt::format("scrub: project {} failed: {}", project.id, full_message(e)));
        }
    }
}

void scrub_adopted_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project) {
    const std::vector<PageRef> pages = list_agent_folder_pages(pool, project.id);
    if (pages.empty()) return;
    const fs::path root = workspace::project_root(workspace, project);
    for (const PageRef& page : pages) {
        if (is_skill_file(page.rel_path)) {
            if (std::optional<std::string> text = read_text(root / page.rel_path)) {
                if (std::optional<std::string> pristine = wiki::restore_pristine_skill(*text)) {
                    // The running watcher sees the write and commits it as the plain file it is.
                    try {
                        replace_file(root / page.rel_path, *pristine);
                    } catch (const std::exception& e) {
                        log::to_stderr(
                            fmt::format("scrub: restore {} failed: {}", page.rel_path, full_message(e)));
                    }
                }
            }
        }
        delete_organisation_rows(pool, project.id, page.doc_id);
    }
    delete_agent_folder_pages(pool, project.id);
}

void backfill_workspace_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log::to_stderr(
            fmt::format("body backfill: failed to list projects of {}: {}", workspace.id, full_message(e)));
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != "managed") continue;
        try {
            backfill_page_bodies(pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr(fmt::format("body backfill: project {} failed: {}", project.id, full_message(e)));
        }
    }
}

void backfill_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project) {
    const std::vector<std::string> paths = list_pages_without_body(pool, project.id);
    if (paths.empty()) return;
    const fs::path root = workspace::project_root(workspace, project);
    std::size_t filled = 0;
    for (const std::string& rel_path : paths) {
        std::optional<std::string> text = read_text(root / rel_path);
        if (!text) continue;
        set_page_body(pool, project.id, rel_path, wiki::split_doc(*text).body);
        ++filled;
    }
    fmt::print(stdout, "body backfill: filled {} page bodies in project {}\n", filled, project.id);
    std::fflush(stdout);
}

}  // namespace pelko::watcher
