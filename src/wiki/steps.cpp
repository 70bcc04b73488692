/*
 * Supplies the checks, numbering and text access that the wiki's write operations build on. Paths
 * and projects are checked before a caller touches the disk, and failures leave as Error. File
 * reads and replacements mark theirs with the Io origin, which read_doc_text passes on when it
 * adds the document's path.
 */
#include <cstring>

#include "formats/relpath.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "wiki/tree.hpp"

// The first steps the folder, move, appearance and type operations share.
namespace pelko::wiki {

std::string require_rel(std::string_view rel_path) {
    std::string clean = relpath::sanitize_rel(rel_path);
    // Tested after cleaning, so input that only becomes empty through sanitize_rel is refused too;
    // the message quotes the original.
    if (clean.empty()) throw Error("path must not be empty: " + json::debug_quote(rel_path));
    return clean;
}

WriteCtx resolve_for_write(const db::Pool& pool, const std::string& project_id) {
    Ctx ctx = resolve(pool, project_id);
    // Comes before the author lookup, so a read-only project is reported even when nobody is
    // signed in.
    require_writable(ctx);
    identity::User author = current_author(pool);
    return WriteCtx{std::move(ctx), std::move(author)};
}

std::string workspace_rel(const Ctx& ctx, std::string_view rel_path) {
    // Slug "docs" and path "a/b.md" give "docs/a/b.md"; the path is not checked here.
    return ctx.project.slug + "/" + std::string(rel_path);
}

void number_in_order(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::vector<std::string>& values) {
    // One leased connection serves the whole loop, because a transaction belongs to a single
    // connection.
    db::Lease connection = pool.acquire();
    db::transaction(*connection, [&](db::Connection& conn) {
        int index = 0;
        for (const std::string& value : values)
            conn.exec(sql, {db::param(project_id), db::param(value), db::param(index++)});
    });
}

std::string read_text(const std::filesystem::path& path) {
    std::string text;
    try {
        text = atomic_file::read_contents(path);
    } catch (const Error& e) {
        // The user is told why the file could not be read; the path is theirs already.
        throw Error(e.chain().back(), Error::Origin::Io);
    }
    // Refused rather than decoded with replacements, so a later write-back cannot alter bytes
    // unnoticed.
    if (!unicode::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8", Error::Origin::Io);
    return text;
}

std::string read_doc_text(const std::filesystem::path& path, std::string_view rel) {
    try {
        return read_text(path);
    } catch (const Error& e) {
        throw Error(e.message() + ": " + std::string(rel), e.origin());
    }
}

void replace_text(const std::filesystem::path& path, std::string_view text) {
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(path, text))
        throw Error(std::strerror(failure->code), Error::Origin::Io);
}

}  // namespace pelko::wiki
