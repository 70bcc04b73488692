#include "index/reindex_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "formats/relpath.hpp"
#include "index/indexer.hpp"
#include "index/watcher.hpp"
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

    DocumentRows documents(connection, project.id);
    std::size_t pages = 0;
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
        if (documents.add(kind, row.rel_path, *text, row.id) && kind.tag == FileKind::Tag::Page) ++pages;
    }
    // Every links row of the project went at the start of this transaction, so the links of the
    // documents are inserted without deleting any first.
    documents.write_links(DocumentRows::EarlierLinks::AlreadyDeleted);
    return pages;
}

}  // namespace pelko::watcher::reindex_rows
