#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Replaces the file at `rel` whole (never half-written) and commits and indexes it.
void write_and_commit(const db::Pool& pool, const Writer& writer, const std::string& rel,
                      std::string_view text);

// Commits and indexes the file at `rel` as it stands.
void commit(const db::Pool& pool, const Writer& writer, const std::string& rel);

// Creates the folder `rel`; false when something already stands there.
bool make_dir_exclusive(const wiki::Ctx& ctx, const std::string& rel);

// Creates the file `rel` holding `text`; false when something already stands there.
bool write_exclusive(const wiki::Ctx& ctx, const std::string& rel, std::string_view text);

// Removes the file at `rel`; a file already gone is fine.
void remove_file(const wiki::Ctx& ctx, const std::string& rel);

// Runs the upsert `sql` ($1 project, $2 collection folder, $3 name, $4 position) for each name at
// its index, all in one transaction: a manual order is stored whole or not at all.
void store_positions(const db::Pool& pool, std::string_view sql, const std::string& project_id,
                     const std::string& coll_rel, const std::vector<std::string>& names);

}  // namespace pelko::collections::files
