#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "wiki/docs.hpp"

// The steps every collection writer shares: the project resolved and checked for writing, files
// read, written and removed inside it without passing through a link, and each change handed to
// the watcher's write path. Private to the collection operations.
namespace pelko::collections::files {

// A project resolved for a write, with the author of its commits.
struct Writer {
    wiki::Ctx ctx;
    identity::User author;
};

// Refuses a text argument that holds a NUL before anything is touched: no file name, database
// text or JSON value of the index can hold one, so a write would fail half-way, after its file
// had changed. Throws "invalid {what}: {quoted text}".
void refuse_nul(std::string_view what, std::string_view text);

// The same for a record's properties: every key ("invalid property name") and every text inside
// them ("invalid property value").
void refuse_nul_in_properties(const nlohmann::json& data);

// Resolves the project, refuses one that is not a managed folder of its workspace, then finds the
// author; nothing is written before all three succeed.
Writer writer(const db::Pool& pool, const std::string& project_id);

// The absolute path of `rel` for a write or removal; throws the watcher's refusal when `rel` is
// or lies below a symbolic link.
std::filesystem::path writable(const wiki::Ctx& ctx, const std::string& rel);

// Whether anything (a dangling link included) stands at the path.
bool exists(const std::filesystem::path& path);

// The whole file as text; throws "read {path}" with the system's reason.
std::string read(const std::filesystem::path& path);
// The same, none when nothing stands at the path.
std::optional<std::string> read_if_present(const std::filesystem::path& path);

// Replaces the file at `rel` whole (never half-written) and commits and indexes it, as one save
// that stands or leaves the file as it was (watcher::save_file). Like every commit below, it waits
// while another process holds git's lock or the database is busy, and fails only once the cause
// outlasts the wait.
void write_and_commit(const db::Pool& pool, const Writer& writer, const std::string& rel,
                      std::string_view text);

// Commits and indexes the file at `rel` as it stands.
void commit(const db::Pool& pool, const Writer& writer, const std::string& rel);

// Commits the removal of the file at `rel`, already gone from disk, and drops its row.
void commit_removal(const db::Pool& pool, const Writer& writer, const std::string& rel);

// Creates the folder `rel`; false when something already stands there.
bool make_dir_exclusive(const wiki::Ctx& ctx, const std::string& rel);

// Creates the file `rel` holding `text`; false when something already stands there.
bool write_exclusive(const wiki::Ctx& ctx, const std::string& rel, std::string_view text);

// Removes the file at `rel`; a file already gone is fine.
void remove_file(const wiki::Ctx& ctx, const std::string& rel);

// The files an operation of many files changes, each as it stood before the operation first wrote
// it. An operation that fails part-way puts them all back, so that it either completes or leaves
// every file as it was: a schema committed without the records it renames would otherwise have
// the watcher's orphan repair strip every value the rename was to carry over.
class Undo {
public:
    Undo(const db::Pool& pool, const Writer& writer) : pool_(pool), writer_(writer) {}

    // Remembers the file at `rel` as it stands now, absent included; a path kept already keeps
    // the state it had first. Throws when the file is there but cannot be read, before anything
    // is written to it.
    void keep(const std::string& rel);

    // Remembers `rel` as absent: the operation has just created it exclusively.
    void created(const std::string& rel);

    // Puts every kept file back, the last kept first: the old bytes written whole, a file that
    // was absent removed, then each committed through the write path. A commit that still meets
    // git's lock ends the committing (the next would wait as long): the watcher commits the files
    // put back once the lock is gone. Failures are logged; nothing is thrown.
    void restore() noexcept;

private:
    struct Kept {
        std::string rel;
        std::optional<std::string> bytes;
    };

    const db::Pool& pool_;
    const Writer& writer_;
    std::vector<Kept> kept_;
    std::set<std::string> paths_;
};

// Runs `body` with an Undo; when it throws, every file it kept is put back before the error goes
// on to the caller.
template <class Body>
auto all_or_nothing(const db::Pool& pool, const Writer& writer, Body&& body)
    -> decltype(body(std::declval<Undo&>())) {
    Undo undo(pool, writer);
    try {
        return body(undo);
    } catch (...) {
        undo.restore();
        throw;
    }
}

// Runs the upsert `sql` ($1 project, $2 collection folder, $3 name, $4 position) for each name at
// its index, all in one transaction: a manual order is stored whole or not at all. `project_key`
// is the table's foreign key to its project, whose violation answers "project not found: {}".
void store_positions(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::string& coll_rel, const std::vector<std::string>& names,
                     std::string_view project_key);

}  // namespace pelko::collections::files
