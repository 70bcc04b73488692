#include "index/moves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "wiki/docs.hpp"
#include "wiki/tree.hpp"

// Moving one file of a project to another path of the same project.
namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

// Whether anything at all stands at the path: a dangling link counts, an entry whose metadata
// cannot be read does not.
bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string move_doc(const db::Pool& pool, const std::string& project_id, std::string_view from_rel,
                     std::string_view to_rel) {
    const std::string from = require_rel(from_rel);
    const std::string to = require_rel(to_rel);
    if (from == to) return from;

    const Ctx ctx = resolve(pool, project_id);
    require_writable(ctx);
    const fs::path source = writable_path(ctx, from);
    // A link at the source is not moved: whatever it points at is no file of the project.
    if (!is_plain_file(source)) return from;
    writable_path(ctx, to);
    const identity::User author = current_author(pool);

    fs::create_directories((ctx.root / to).parent_path());
    // The target is taken exclusively: a file that appears there between the look and the
    // rename is never replaced, the move draws another suffix instead.
    const std::string target = relpath::claim_free_name(
        to, [&](const std::string&) { return with_suffix(to); },
        [&](const std::string& name) {
            const fs::path candidate = ctx.root / name;
            if (entry_exists(candidate)) return false;
            if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            const int code = errno;
            if (code != EEXIST) throw Error(std::strerror(code), Error::Origin::Io);
            return false;
        });
    watcher::process_move(pool, ctx.workspace, ctx.project, author, from, target);
    return target;
}

std::string move_file(const db::Pool& pool, const std::string& project_id, std::string_view from_rel,
                      std::string_view to_rel) {
    return move_doc(pool, project_id, from_rel, to_rel);
}

Doc rename_doc(App& app, const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
               const std::string& new_title) {
    const std::string rel = require_rel(rel_path);
    const Ctx ctx = resolve(pool, project_id);
    const std::string body = split_body(read_text(ctx.root / rel));
    return write_doc(app, pool, project_id, rel, new_title, body, std::nullopt, std::nullopt);
}

}  // namespace pelko::wiki
