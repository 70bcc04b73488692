#pragma once

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db.hpp"
#include "formats/relpath.hpp"
#include "formats/wikilinks.hpp"
#include "index/watcher.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

// The derived index of a project's documents: one committed file turned into its rows in
// `files`, `pages`, `collections`, `views` and `links`. The files on disk and in git stay the
// only home of the content; every row written here can be rebuilt from them. Nothing here
// takes a lock: the change path calls it under the project's repository lock. Each function
// given the pool writes its rows in one transaction of its own; the forms given a connection
// write into whatever transaction the caller holds there. Database errors are thrown as Error
// with the server's message.
namespace pelko::watcher {

// Records one committed file (its bytes and the commit that holds them) and indexes it by
// its kind: a page, a record of a collection, a collection schema (followed by re-linking the
// records that waited for it), a view, or nothing more for any other file. Bytes that are not
// valid UTF-8 are indexed as text with U+FFFD in their place, as is a NUL; the hash covers the
// raw bytes. The files row and every row derived from it are written in one transaction, so a
// failure leaves none of them. Given `repo`, the repository the commit was just made with, the
// history rows up to its HEAD (record_history_beside) go into the same transaction; without it (a
// commit not new, or one whose HEAD moves later) the next recording takes the commit along.
IndexedFile index_file_at(const db::Pool& pool, const workspace::Project& project,
                          const std::filesystem::path& root, const std::string& rel_path,
                          std::string_view bytes, const std::string& commit, git_repository* repo = nullptr);

// One path of a commit for index_committed: its new bytes, the pointer of its offloaded bytes, or
// nothing when the commit removed it.
struct CommittedChange {
    enum class Kind { Content, Pointer, Removed };

    Kind kind = Kind::Content;
    std::string rel_path;
    // Content only: the bytes; those of a symbolic link are its target.
    std::string_view bytes;
    bool link = false;
    // Pointer only: the sha256 of the offloaded bytes.
    std::string sha256;
    // The commit that holds this change, when it is not the one index_committed is given (the
    // commits of a run, one per file, indexed together).
    std::string commit;
};

// Brings many paths of one commit into the index, each as index_file_at, index_pointer_at or
// remove_indexed_file brings one, in one transaction of a few round trips per few hundred files
// (index_file_at is its one-path case). Each path is classified as it will stand once the commit
// is in the working folder, so a collection that arrives with its records and views indexes them
// as such, and links are written once every page of the commit is in, each resolved against the
// complete set of pages. Given `repo`, the history rows are recorded in the same transaction, as by
// index_file_at. With FileRows::AtRemote::Yes (the commits are the remote's own) the files rows are
// written synced.
void index_committed(const db::Pool& pool, const workspace::Project& project,
                     const std::filesystem::path& root, const std::vector<CommittedChange>& changes,
                     const std::string& commit, git_repository* repo = nullptr,
                     FileRows::AtRemote at_remote = FileRows::AtRemote::No);

// Re-indexes as records of `folder` the pages rows without a collection that are records of
// that folder by their path; run right after the folder's schema was indexed.
void relink_orphan_records(const db::Pool& pool, const workspace::Project& project,
                           const std::filesystem::path& root, const std::string& folder);

// The LIKE pattern (escape character backslash) of every path below the records folder of the
// collection at `folder`: "records/%" at the project root, else the folder with backslash, "%"
// and "_" escaped, followed by "/records/%".
std::string orphan_records_pattern(const std::string& folder);

// Indexes a free-standing document. False (nothing written) when it has no readable front
// matter or no id.
bool index_page(const db::Pool& pool, const std::string& rel_path, std::string_view text,
                const std::string& file_id, const std::string& project_id);

// Indexes a member document of the collection at `folder`; without a collections row for
// the folder it is indexed as a page.
void index_record(const db::Pool& pool, const std::string& folder, const std::string& rel_path,
                  std::string_view text, const std::string& project_id, const std::string& file_id);

// One whole pages row as written by index_page and index_record.
struct PageRow {
    std::string file_id;
    std::string project_id;
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> title;
    std::vector<std::string> aliases;
    std::optional<std::string> type;
    bool archived = false;
    bool valid = true;
    json::Json validation_errors = json::Json::array();
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::optional<std::string> doc_updated;
    std::optional<std::string> collection_id;
    json::Json prop_data = json::Json::object();
    // The body text; only its search vector is stored, and only of its first BODY_SEARCH_LIMIT
    // bytes.
    std::string body;
};

// How much of a body goes into its search vector. PostgreSQL refuses a tsvector above 1 MiB,
// which would fail the whole row; a very large document is therefore found by its beginning.
inline constexpr std::size_t BODY_SEARCH_LIMIT = 512 * 1024;

// Writes the row keyed by (project, doc id); a row left by the same file under an earlier id
// is removed first. A NUL in any text or JSON text is written as U+FFFD, which the database can
// hold; the search vector covers the body's first BODY_SEARCH_LIMIT bytes, cut between
// characters.
void upsert_page(const db::Pool& pool, const PageRow& row);
void upsert_page(db::Connection& connection, const PageRow& row);
// The statements of upsert_page in their order, for a caller that sends many rows in one
// pipeline.
std::vector<db::Statement> upsert_page_statements(const PageRow& row);

struct CollectionRef;

// The pages row of a free-standing document; none when it has no readable front matter or no id.
std::optional<PageRow> page_row(const std::string& rel_path, std::string_view text,
                                const std::string& file_id, const std::string& project_id);
// The pages row of a record of `collection`; none without readable front matter or a text id.
std::optional<PageRow> record_row(const CollectionRef& collection, const std::string& rel_path,
                                  std::string_view text, const std::string& project_id,
                                  const std::string& file_id);

// Replaces every links row of the source document with the links of its whole text, each
// resolved against the project's pages as they stand.
void upsert_links(const db::Pool& pool, const std::string& project_id, const std::string& src_doc_id,
                  std::string_view text);

// The project's pages rows as they stand now, prepared for resolving links against them.
LinkCandidates read_link_candidates(const db::Pool& pool, const std::string& project_id);
LinkCandidates read_link_candidates(db::Connection& connection, const std::string& project_id);

// The links of a document's whole text: those of its body, then those of its front matter.
std::vector<ExtractedLink> document_links(std::string_view text);
// The same for a document just turned into `row`, taking the front matter's properties from the
// row instead of reading them again.
std::vector<ExtractedLink> document_links(std::string_view text, const PageRow& row);

// Links rows gathered for one multi-row insert, each link resolved when it is added.
class LinkRows {
public:
    void add(const std::string& src_doc_id, const std::vector<ExtractedLink>& links,
             const LinkCandidates& candidates);
    bool empty() const { return sources_.empty(); }
    std::size_t size() const { return sources_.size(); }
    // The insert of every gathered row, in the order added, into the links of the project.
    db::Statement insert(const std::string& project_id) const;
    void clear();

private:
    std::vector<std::string> sources_;
    std::vector<std::string> targets_;
    std::vector<std::optional<std::string>> resolved_;
    std::vector<std::string> contexts_;
    std::vector<std::optional<std::string>> prop_keys_;
};

// upsert_links with the candidates read beforehand, for a pass that links many documents while
// the pages rows stay as they are.
void upsert_links(const db::Pool& pool, const std::string& project_id, const std::string& src_doc_id,
                  std::string_view text, const LinkCandidates& candidates);

// Indexes the schema file of the collection at `folder` ("" for the project root). An existing
// row keeps its id, so its views and records stay attached.
void index_collection(const db::Pool& pool, const std::string& folder, std::string_view schema_text,
                      const std::string& project_id);
void index_collection(db::Connection& connection, const std::string& folder, std::string_view schema_text,
                      const std::string& project_id);

// Indexes a view file of the collection at `folder`; nothing is written while the folder has
// no collections row.
void index_view(const db::Pool& pool, const std::string& folder, const std::string& rel_path,
                std::string_view view_text, const std::string& project_id);
void index_view(db::Connection& connection, const std::string& folder, const std::string& rel_path,
                std::string_view view_text, const std::string& project_id);

struct CollectionRef {
    std::string id;
    json::Json schema;
};

// The collections row at exactly this folder.
std::optional<CollectionRef> get_collection(const db::Pool& pool, const std::string& project_id,
                                            const std::string& folder);
std::optional<CollectionRef> get_collection(db::Connection& connection, const std::string& project_id,
                                            const std::string& folder);

// A document turned into the statements of its pages row and its links: what DocumentRows::add
// works out before it sends anything, which needs no connection, so a caller may work it out on
// another thread.
struct PreparedDocument {
    std::vector<db::Statement> statements;
    std::string doc_id;
    std::vector<ExtractedLink> links;
};

// The document as DocumentRows::add indexes it: for a Record kind as a record of `collection`
// (the collections row of `kind.dir`; without one, like a page), else as a page. None when it
// has no readable front matter or no id.
std::optional<PreparedDocument> prepare_document(const FileKind& kind, const std::string& rel_path,
                                                 std::string_view text, const std::string& file_id,
                                                 const std::string& project_id,
                                                 const std::optional<CollectionRef>& collection);

// The pages rows of many documents, sent a few hundred at a time in one round trip, and their
// links, written once every page stands so that each resolves against all of them. Everything is
// written on the connection given, inside whatever transaction the caller holds there.
class DocumentRows {
public:
    // Whether the links rows of the documents added are deleted before theirs are written, or were
    // deleted beforehand with every other links row of the project.
    enum class EarlierLinks { Delete, AlreadyDeleted };
    // Whether the project may hold pages rows, or had every one deleted in the caller's transaction
    // before this writer's first row (a rebuild): then a batch of documents whose ids and files no
    // row written before holds is inserted as it is, with no look for a row to replace.
    enum class EarlierPages { May, AlreadyDeleted };

    DocumentRows(db::Connection& connection, std::string project_id,
                 EarlierPages earlier = EarlierPages::May);

    // Indexes the document as a page, or for a Record kind as a record of the collection at
    // `kind.dir` (like a page while that folder has no collections row). False, and nothing
    // written, when it has no readable front matter or no id.
    bool add(const FileKind& kind, const std::string& rel_path, std::string_view text,
             const std::string& file_id);
    // Adds a document prepared beforehand, as add does once it has prepared it.
    void add(PreparedDocument document);
    // Sends the rows not sent yet.
    void flush();
    // The schema of the collection at `folder` was indexed: its row is read again when needed.
    void forget_collection(const std::string& folder);
    // Sends the rows not sent yet, then replaces the links of every document added, a document id
    // added twice taking the links of its last text.
    void write_links(EarlierLinks earlier = EarlierLinks::Delete);

private:
    // Given `read`, the candidates this transaction read after its last page was sent.
    void resolve_waiting_links(std::shared_ptr<const LinkCandidates> read = nullptr);
    const std::optional<CollectionRef>& collection_at(const std::string& folder);

    // Whether no row sent so far holds the doc id or the file of a pending document.
    bool pending_are_new() const;
    void note_sent();

    db::Connection& connection_;
    std::string project_id_;
    EarlierPages earlier_pages_;
    // With EarlierPages::AlreadyDeleted, the doc ids and files of the rows sent so far.
    std::unordered_set<std::string> sent_docs_;
    std::unordered_set<std::string> sent_files_;
    std::unordered_map<std::string, std::optional<CollectionRef>> collections_;
    std::vector<db::Statement> pending_;
    std::size_t pending_documents_ = 0;
    // The links of each document id added, and those ids in the order first added.
    std::unordered_map<std::string, std::vector<ExtractedLink>> links_by_doc_;
    std::vector<std::string> doc_order_;
};

}  // namespace pelko::watcher
