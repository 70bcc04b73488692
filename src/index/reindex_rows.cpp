#include "index/reindex_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "index/indexer.hpp"
#include "index/key_checks.hpp"
#include "index/watcher.hpp"
#include "util/channel.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::watcher::reindex_rows {

namespace {

namespace fs = std::filesystem;

// Whether anything stands at the path, a dangling symbolic link included. A look-up that fails
// for another reason than absence counts as present, so a row is never dropped on a doubt.
bool present_on_disk(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!error) return fs::exists(status);
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// The bytes a rebuild read already of the file at `rel_path`, handed over once and dropped from
// `read_ahead`; none where it holds none (or there is no read-ahead).
std::optional<std::string> take_read_ahead(ReadAhead* read_ahead, const std::string& rel_path) {
    if (read_ahead == nullptr) return std::nullopt;
    auto found = read_ahead->find(rel_path);
    if (found == read_ahead->end()) return std::nullopt;
    std::string bytes = std::move(found->second);
    read_ahead->erase(found);
    return bytes;
}

// The bytes as read_text gives a file's text: none unless well-formed UTF-8, and each NUL replaced.
std::optional<std::string> text_of_bytes(std::string bytes) {
    if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
    if (bytes.find('\0') == std::string::npos) return bytes;
    return unicode::replace_nul(bytes);
}

// The text of the file at `rel_path` as read_text gives it, taken from `read_ahead` when the rebuild
// has read the file already.
std::optional<std::string> text_at(const fs::path& root, const std::string& rel_path, ReadAhead* read_ahead) {
    if (std::optional<std::string> bytes = take_read_ahead(read_ahead, rel_path))
        return text_of_bytes(std::move(*bytes));
    return read_text(root / rel_path);
}

// A document's text as text_at gives it, with its NUL kept: a front matter that holds one is then
// refused as the reader of a document refuses it, and the index's parameters replace a NUL in any
// text of the document they are given.
std::optional<std::string> document_text_at(const fs::path& root, const std::string& rel_path,
                                            ReadAhead* read_ahead) {
    std::optional<std::string> bytes = take_read_ahead(read_ahead, rel_path);
    if (!bytes) bytes = read_bytes(root / rel_path);
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

void delete_derived_rows(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view DELETE_PAGES_SQL = R"(delete from pages where project_id = $1)";
    // The collections' views go with them by the schema's cascade.
    static constexpr std::string_view DELETE_COLLECTIONS_SQL =
        R"(delete from collections where project_id = $1)";
    static constexpr std::string_view DELETE_LINKS_SQL = R"(delete from links where project_id = $1)";
    // The links go first: deleting a page clears the links that point at it, which for links about
    // to go as well would only be work.
    connection.exec_pipeline({{std::string(DELETE_LINKS_SQL), {db::param(project_id)}},
                              {std::string(DELETE_PAGES_SQL), {db::param(project_id)}},
                              {std::string(DELETE_COLLECTIONS_SQL), {db::param(project_id)}}});
}

struct FileRef {
    std::string id;
    std::string rel_path;
    bool local_only = false;
};

// The project's files rows in the order list_files gives them; with `lock`, each locked as the check
// of a key naming it would lock it, so that none goes before this transaction ends.
std::vector<FileRef> list_file_refs(db::Connection& connection, const std::string& project_id, bool lock) {
    static constexpr std::string_view SQL =
        R"(select id, rel_path, local_only from files where project_id = $1 order by rel_path)";
    static constexpr std::string_view LOCKING_SQL =
        R"(select id, rel_path, local_only from files where project_id = $1 order by rel_path for key share)";
    return db::map_rows(connection.exec(lock ? LOCKING_SQL : SQL, {db::param(project_id)}),
                        [](const db::Result& result, int row) {
                            return FileRef{result.text(row, 0), result.text(row, 1), result.boolean(row, 2)};
                        });
}

// One file of the document pass as the reader hands it over: a view's text, or a document
// prepared for its rows (none when it has no readable front matter or no id).
struct ReadDocument {
    std::size_t at = 0;
    std::string view_text;
    std::optional<PreparedDocument> document;
};

// Reads and prepares the documents and views of the rebuild, in the order of the rows, on the
// blocking pool, so that the reading and parsing of the next files runs while the server writes
// the rows of those before. Files kept on this device only, and files gone, unreadable or not
// UTF-8, are left out as the rebuild leaves them out. Whatever the reader holds stays valid until
// it has ended, which finish() and the destructor wait for.
class DocumentReader {
public:
    DocumentReader(const fs::path& root, const std::string& project_id, const std::vector<FileRef>& rows,
                   const std::vector<FileKind>& kinds,
                   const std::unordered_map<std::string, std::optional<CollectionRef>>& collections,
                   ReadAhead* read_ahead) {
        auto [sender, receiver] = channel::bounded<ReadDocument>(CAPACITY);
        receiver_ = std::move(receiver);
        // One sender, closed as the reader ends however it ends: the task itself may outlive
        // the reading, and the receiving side waits for the last sender to go.
        auto shared = std::make_shared<channel::Sender<ReadDocument>>(std::move(sender));
        done_ =
            runtime::start_blocking([shared, &root, &project_id, &rows, &kinds, &collections, read_ahead] {
                struct Close {
                    channel::Sender<ReadDocument>& sender;
                    ~Close() { sender.close(); }
                } close{*shared};
                read_all(*shared, root, project_id, rows, kinds, collections, read_ahead);
            });
    }
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;
    // A rebuild that fails half-way stops the reader (its next send fails) and waits for it.
    ~DocumentReader() {
        receiver_.reset();
        if (done_.valid()) done_.wait();
    }

    // The next file; none once every one is handed over, or when the reader failed.
    std::optional<ReadDocument> next() { return receiver_->recv(); }

    // Waits for the reader and throws what it threw.
    void finish() { done_.get(); }

private:
    // Two batches of documents: the reader prepares the next one while one is being written.
    static constexpr std::size_t CAPACITY = 512;

    static void read_all(const channel::Sender<ReadDocument>& sender, const fs::path& root,
                         const std::string& project_id, const std::vector<FileRef>& rows,
                         const std::vector<FileKind>& kinds,
                         const std::unordered_map<std::string, std::optional<CollectionRef>>& collections,
                         ReadAhead* read_ahead) {
        static const std::optional<CollectionRef> NO_COLLECTION;
        for (std::size_t at = 0; at < rows.size(); ++at) {
            const FileKind& kind = kinds[at];
            const bool has_text = kind.tag == FileKind::Tag::Page || kind.tag == FileKind::Tag::View ||
                                  kind.tag == FileKind::Tag::Record;
            if (rows[at].local_only || !has_text) continue;
            std::optional<std::string> text = kind.tag == FileKind::Tag::View
                                                  ? text_at(root, rows[at].rel_path, read_ahead)
                                                  : document_text_at(root, rows[at].rel_path, read_ahead);
            if (!text) continue;
            ReadDocument read;
            read.at = at;
            if (kind.tag == FileKind::Tag::View) {
                read.view_text = std::move(*text);
            } else {
                auto found = collections.find(kind.dir);
                read.document = prepare_document(kind, rows[at].rel_path, *text, rows[at].id, project_id,
                                                 found != collections.end() ? found->second : NO_COLLECTION);
            }
            if (!sender.send(std::move(read))) return;
        }
    }

    std::optional<channel::Receiver<ReadDocument>> receiver_;
    std::future<void> done_;
};

}  // namespace

// The text of a regular file that reads whole as well-formed UTF-8, each NUL replaced by U+FFFD
// as the decoding of committed bytes does; none otherwise. A symbolic link is not followed (links
// are never followed into or out of a project), and a FIFO or device is neither opened for
// blocking nor read.
std::optional<std::string> read_text(const fs::path& path) {
    std::optional<std::string> bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    return text_of_bytes(std::move(*bytes));
}

std::optional<std::string> read_bytes(const fs::path& path) { return read_bytes_at(AT_FDCWD, path.string()); }

std::optional<std::string> read_bytes_at(int folder, const std::string& rel_path) {
    UniqueFd fd(::openat(folder, rel_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Read straight into the string, asking for one byte more than the file holds: a read that
    // stops short of that at the size the file had is at its end, which spares every file of a
    // rebuild the read that would only confirm it. A file that grows meanwhile is read on.
    const std::size_t expected = static_cast<std::size_t>(info.st_size);
    std::string bytes(expected + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + std::max<std::size_t>(bytes.size(), 65536));
        const std::size_t wanted = bytes.size() - filled;
        ssize_t got = ::read(fd.get(), bytes.data() + filled, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled == expected && static_cast<std::size_t>(got) < wanted) break;
    }
    bytes.resize(filled);
    return bytes;
}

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

// The derived rows of the project rebuilt from its files rows and the files on disk, inside the
// caller's transaction. Gives the number of pages written.
std::size_t rebuild_derived_rows(db::Connection& connection, const workspace::Workspace& workspace,
                                 const workspace::Project& project, ReadAhead* read_ahead) {
    delete_derived_rows(connection, project.id);
    const fs::path root = workspace::project_root(workspace, project);
    // Every key the files, pages, views and links rows of a rebuild hold names a row its
    // transaction holds as a check would hold it: the project's row, locked here, the files rows,
    // written by the rebuild or locked as they are listed below, and the collections rows, written
    // by the rebuild itself.
    const bool unchecked = hold_keys_for_unchecked_rows(connection, project.id);
    const std::vector<FileRef> rows = list_file_refs(connection, project.id, unchecked);
    std::vector<FileKind> kinds;
    kinds.reserve(rows.size());
    for (const FileRef& row : rows) kinds.push_back(classify(root, row.rel_path));

    // Every schema before any document, so each record finds its collection's row.
    for (std::size_t at = 0; at < rows.size(); ++at) {
        if (rows[at].local_only || kinds[at].tag != FileKind::Tag::CollectionSchema) continue;
        std::optional<std::string> text = text_at(root, rows[at].rel_path, read_ahead);
        if (!text) continue;
        index_collection(connection, kinds[at].dir, *text, project.id);
    }
    // The collections rows as the documents find them: none changes while they are written.
    std::unordered_map<std::string, std::optional<CollectionRef>> collections;
    for (std::size_t at = 0; at < rows.size(); ++at) {
        if (rows[at].local_only || kinds[at].tag != FileKind::Tag::Record) continue;
        if (!collections.contains(kinds[at].dir))
            collections.emplace(kinds[at].dir, get_collection(connection, project.id, kinds[at].dir));
    }

    // Nothing below deletes a row that another table's key names, so no cascade is left out.
    if (unchecked) check_keys(connection, false);
    // Every pages row of the project went at the start of this transaction too.
    DocumentRows documents(connection, project.id, DocumentRows::EarlierPages::AlreadyDeleted);
    std::size_t pages = 0;
    DocumentReader reader(root, project.id, rows, kinds, collections, read_ahead);
    while (std::optional<ReadDocument> read = reader.next()) {
        const std::size_t at = read->at;
        if (kinds[at].tag == FileKind::Tag::View) {
            index_view(connection, kinds[at].dir, rows[at].rel_path, read->view_text, project.id);
            continue;
        }
        if (!read->document) continue;
        documents.add(std::move(*read->document));
        if (kinds[at].tag == FileKind::Tag::Page) ++pages;
    }
    reader.finish();
    // Every links row of the project went at the start of this transaction, so the links of the
    // documents are inserted without deleting any first.
    documents.write_links(DocumentRows::EarlierLinks::AlreadyDeleted);
    if (unchecked) check_keys(connection, true);
    return pages;
}

}  // namespace pelko::watcher::reindex_rows
