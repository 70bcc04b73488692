#include "index/reindex_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "index/indexer.hpp"
#include "index/relpath.hpp"
#include "index/watcher.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::watcher::reindex_rows {

namespace {

namespace fs = std::filesystem;

// How many documents' statements or links rows go into one round trip: enough to hide the
// waits, small enough to keep each message and the memory held for it modest.
constexpr std::size_t DOCUMENT_BATCH = 250;
constexpr std::size_t LINK_BATCH = 2000;

// Whether anything stands at the path, a dangling symbolic link included. A look-up that fails
// for another reason than absence counts as present, so a row is never dropped on a doubt.
bool present_on_disk(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!error) return fs::exists(status);
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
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

void insert_links(db::Connection& connection, const std::string& project_id, LinkRows& links) {
    connection.exec_pipeline({links.insert(project_id)});
    links.clear();
}

}  // namespace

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

void HeadFileRows::write(db::Connection& connection, const std::string& project_id,
                         const std::string& commit) {
    static constexpr std::string_view SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded) select $1::uuid, rel_path, content_hash, $2, blob_sha256, false from unnest($3::text[], $4::text[], $5::text[]) as head (rel_path, content_hash, blob_sha256) on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = excluded.last_commit, local_only = false, local_only_reason = null, blob_sha256 = excluded.blob_sha256, blob_uploaded = false, updated_at = now())";
    if (paths_.empty()) return;
    connection.exec(SQL, {db::param(project_id), db::param(commit), db::text_array_param(paths_),
                          db::text_array_param(hashes_), db::text_array_param(blobs_)});
    paths_.clear();
    hashes_.clear();
    blobs_.clear();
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

}  // namespace pelko::watcher::reindex_rows
