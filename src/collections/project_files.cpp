/*
 * The file layer under the collection operations: it checks paths and text, reads and writes
 * project files, and passes changes to the watcher to be committed and indexed. An operation first
 * obtains a Writer, which proves the project writable and carries the context and author that the
 * commit helpers need. Functions taking a relative path to create or remove a file or folder pass
 * it through writable, which refuses links. Undo remembers earlier file contents so that a failed
 * operation can be put back on disk and then in the history.
 */
#include "collections/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "collections/operations.hpp"
#include "index/changes.hpp"
#include "index/retry.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "workspace/workspace.hpp"

namespace pelko::collections::files {

namespace fs = std::filesystem;

void refuse_nul(std::string_view what, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw Error("invalid " + std::string(what) + ": " + json::debug_quote(text));
    }
}

// Walks the value recursively: in {"a": ["x"]} both the name "a" and the text "x" are checked.
// Numbers, booleans and null hold no text and pass.
void refuse_nul_in_properties(const nlohmann::json& data) {
    if (data.is_string()) {
        refuse_nul("property value", data.get_ref<const std::string&>());
    } else if (data.is_object()) {
        for (const auto& [key, member] : data.items()) {
            refuse_nul("property name", key);
            refuse_nul_in_properties(member);
        }
    } else if (data.is_array()) {
        for (const auto& element : data) refuse_nul_in_properties(element);
    }
}

Writer writer(const db::Pool& pool, const std::string& project_id) {
    wiki::Ctx ctx = wiki::resolve(pool, project_id);
    // Whatever reason require_writable gives, the caller sees the one read-only message. The
    // author is looked up only after this check has passed.
    try {
        wiki::require_writable(ctx);
    } catch (const Error&) {
        throw Error(READ_ONLY_PROJECT);
    }
    identity::User author = wiki::current_author(pool);
    return {std::move(ctx), std::move(author)};
}

fs::path writable(const wiki::Ctx& ctx, const std::string& rel) {
    // A link inside the project leads wherever it points, possibly outside the repository:
    // writing or removing through it would change files the history never sees.
    watcher::check_not_linked(ctx.root, rel);
    return ctx.root / rel;
}

bool exists(const fs::path& path) {
    std::error_code error;
    // The link itself is examined, so a dangling link counts as existing. So does a path whose
    // status cannot be read for another reason, such as a denied permission: only a missing path
    // gives false.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string read(const fs::path& path) {
    try {
        return atomic_file::read_contents(path);
    } catch (const Error& e) {
        // Only the outermost message reaches the caller, and the reason is what it needs.
        throw Error(e.full(), Error::Origin::Io);
    }
}

std::optional<std::string> read_if_present(const fs::path& path) {
    // Because exists is false only for a missing path, an unreadable file makes read throw instead
    // of passing for an absent one.
    if (!files::exists(path)) return std::nullopt;
    return read(path);
}

// process_change takes the path with the project's slug in front: "tasks/a.md" in the project
// "demo" becomes "demo/tasks/a.md". The removal below passes the project and the bare path
// instead.
void commit(const db::Pool& pool, const Writer& writer, const std::string& rel) {
    watcher::retry_while_passing([&] {
        return watcher::process_change(pool, writer.ctx.workspace, writer.author,
                                       writer.ctx.project.slug + "/" + rel);
    });
}

void commit_removal(const db::Pool& pool, const Writer& writer, const std::string& rel) {
    watcher::retry_while_passing(
        [&] { watcher::process_delete(pool, writer.ctx.workspace, writer.ctx.project, writer.author, rel); });
}

void write_and_commit(const db::Pool& pool, const Writer& writer, const std::string& rel,
                      std::string_view text) {
    // Called only for its check; the path it returns is not needed, as the save below works from
    // root and rel.
    writable(writer.ctx, rel);
    watcher::save_file(
        pool, writer.ctx.workspace, writer.ctx.project, writer.author, rel,
        [&] { return watcher::replace_for_save(writer.ctx.root, rel, text); }, watcher::WaitPassing::Yes);
}

bool make_dir_exclusive(const wiki::Ctx& ctx, const std::string& rel) {
    fs::path path = writable(ctx, rel);
    // mkdir tests and creates in one step, so of two callers racing for a name just one gets true.
    // Anything already at the path, a file or a link included, gives false; a missing parent
    // throws.
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    throw Error("create " + path.string(), {std::strerror(errno)});
}

bool write_exclusive(const wiki::Ctx& ctx, const std::string& rel, std::string_view text) {
    fs::path path = writable(ctx, rel);
    // O_EXCL makes creation the claim on the name: an existing file is never opened or
    // overwritten, and false lets the caller try another name.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw Error("create " + path.string(), {std::strerror(errno)});
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        // One write may take only part of the text: if 4 of 10 bytes go out, the next round sends
        // the remaining 6. An interrupted call is repeated with nothing skipped.
        ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            // errno is saved first because closing and unlinking may change it. The partial file
            // is removed so that it does not keep the name taken.
            int code = errno;
            fd.reset();
            ::unlink(path.c_str());
            throw Error("write " + path.string(), {std::strerror(code)});
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void remove_file(const wiki::Ctx& ctx, const std::string& rel) {
    fs::path path = writable(ctx, rel);
    // A file that is already gone counts as removed, so a repeated call succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    throw Error("remove " + path.string(), {std::strerror(errno)});
}

void Undo::keep(const std::string& rel) {
    // Only the first call for a path counts; a later one could record content the operation has
    // already changed.
    if (paths_.contains(rel)) return;
    kept_.push_back({rel, read_if_present(writable(writer_.ctx, rel))});
    // The path is marked after the read succeeded, so a failed read leaves it unmarked and a later
    // call tries again. A missing file is kept without bytes, which tells restore to remove it.
    paths_.insert(rel);
}

void Undo::created(const std::string& rel) {
    // The disk is not read, since the new file may be there already. A path recorded earlier keeps
    // its first state.
    if (paths_.insert(rel).second) kept_.push_back({rel, std::nullopt});
}

// Works in two passes: first the files go back on disk, latest recorded first, then the ones put
// back are committed. A file that cannot be put back does not stop the others and gets no commit.
void Undo::restore() noexcept {
    constexpr const char* TARGET = "pelko_lib::collections";
    std::vector<const Kept*> restored;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        const bool done = log::best_effort(TARGET, "put back " + it->rel, [&] {
            // A file the operation never came to write is left untouched.
            if (read_if_present(writable(writer_.ctx, it->rel)) == it->bytes) return;
            if (it->bytes) {
                atomic_file::replace_contents(writable(writer_.ctx, it->rel), *it->bytes);
            } else {
                remove_file(writer_.ctx, it->rel);
            }
        });
        // The pointers lead into kept_, which must not change until the second pass is over.
        if (done) restored.push_back(&*it);
    }
    for (const Kept* kept : restored) {
        try {
            if (kept->bytes) {
                // The operation may have committed a move or removal of the file before it
                // failed, while its row kept the old content: only a commit puts it back in the
                // history.
                watcher::retry_transient([&] {
                    return watcher::process_change(pool_, writer_.ctx.workspace, writer_.author,
                                                   writer_.ctx.project.slug + "/" + kept->rel,
                                                   watcher::Unchanged::Commit);
                });
            } else if (watcher::get_indexed_file(pool_, writer_.ctx.project.id, kept->rel)) {
                // A file that did not exist before needs its removal recorded only if the index
                // came to know it.
                watcher::retry_transient([&] {
                    watcher::process_delete(pool_, writer_.ctx.workspace, writer_.ctx.project, writer_.author,
                                            kept->rel);
                });
            }
        } catch (const std::exception& e) {
            log::warn(TARGET, "commit of {} put back failed: {}", kept->rel, full_message(e));
            // The remaining commits would meet the same lock, so the pass ends here; the files
            // already put back on disk stay so.
            if (watcher::lock_held(e)) return;
        }
    }
}

void store_positions(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::string& coll_rel, const std::vector<std::string>& names,
                     std::string_view project_key) {
    db::Lease connection = pool.acquire();
    // A violation of the constraint named by project_key is reported as the project not being
    // found.
    db::naming_violations({{project_key, workspace::project_not_found(project_id)}}, [&] {
        // The names b, a get the positions 0 and 1. A failed insert rolls back the whole list, so
        // no mix of old and new positions remains.
        db::transaction(*connection, [&](db::Connection& tx) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                tx.exec(sql, {db::param(project_id), db::param(coll_rel), db::param(names[i]),
                              db::param(static_cast<int>(i))});
            }
        });
    });
}

}  // namespace pelko::collections::files
