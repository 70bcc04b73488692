#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "util/record.hpp"

// Import of outside files into a managed project: a file or folder on disk, or files dropped
// into the window and sent as bytes, copied below a destination folder under a name that is
// still free, and handed one by one to the write path, which commits and indexes each of them
// or keeps it on this machine only. Unlike a referenced source, an import is a copy: later
// changes of the outside files are not followed.
namespace pelko::source {

// Where the bytes of one import entry come from: a file on disk (copied) or bytes in memory
// (written).
struct EntrySource {
    struct Path {
        std::filesystem::path path;  // absolute
    };
    struct Bytes {
        std::string bytes;
    };
    std::variant<Path, Bytes> origin;

    static EntrySource from_path(std::filesystem::path path) { return {Path{std::move(path)}}; }
    static EntrySource from_bytes(std::string bytes) { return {Bytes{std::move(bytes)}}; }
};

// One file to import: its path below the imported top item ("/" separators, empty for a single
// file) and where its bytes come from.
struct ImportEntry {
    std::string rel;
    EntrySource source;
};

// One dropped file as the front end sends it: {"rel": text, "bytes": [0-255, ...]} (other keys
// ignored) or the array [rel, bytes]. The argument reader fails with the strict reader's texts,
// naming "struct ImportFileArg".
struct ImportFileArg {
    std::string rel;
    std::string bytes;

    static ImportFileArg read(const nlohmann::json& value);
};

// One dropped file as the import takes it.
struct ImportFile {
    std::string rel;
    std::string bytes;
};

// One imported file that stayed on this machine only, with its files row's reason.
struct RetainedFile {
    std::string rel_path;
    std::string reason;

    static constexpr auto FIELDS = std::tuple{
        record::field("rel_path", &RetainedFile::rel_path),
        record::field("reason", &RetainedFile::reason),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    bool operator==(const RetainedFile&) const = default;
};

// The answer of both import commands.
struct ImportReport {
    // Project-relative path of the imported top item.
    std::string dest_rel;
    // Files written and taken up by the write path, local-only ones included.
    std::uint64_t copied = 0;
    std::vector<RetainedFile> retained;
    // Junk-named files and folders left out by the folder walk.
    std::uint64_t junk_skipped = 0;

    static constexpr auto FIELDS = std::tuple{
        record::field("dest_rel", &ImportReport::dest_rel),
        record::field("copied", &ImportReport::copied),
        record::field("retained", &ImportReport::retained),
        record::field("junk_skipped", &ImportReport::junk_skipped),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Payload of "import-progress": `done` is the running count of copied files, `total` the
// number of entries of the import.
struct ImportProgressEvent {
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    static constexpr auto FIELDS = std::tuple{
        record::field("done", &ImportProgressEvent::done),
        record::field("total", &ImportProgressEvent::total),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// What the walk of a folder to import found: (path below the folder, absolute path) of each
// regular file, and how many junk-named entries it left out.
struct ImportWalk {
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::uint64_t junk_skipped = 0;
};

// Walks `folder` recursively without following links: hidden files included, no git ignore
// rules, ".ignore" files (also those of the parent folders) honoured. An entry named ".git" is
// left out uncounted; a junk-named entry is left out (a folder with all it holds) and counted
// once. Blocking; unreadable entries are left out and the walk never fails.
ImportWalk walk_import(const std::filesystem::path& folder);

// `name` when nothing exists at folder/name (links followed, any failure to look counts as
// nothing), else the first free "stem-N.ext" (or "name-N" for a name without a "." after its
// first character) for N = 2, 3, ..., as far as `relpath::claim_free_name` searches.
std::string vacant_name(const std::filesystem::path& folder, std::string_view name);

// The absolute destination folder: the project root for a missing, empty or "/" destination,
// else the root joined with the checked destination. Throws Error "invalid path: {}".
std::filesystem::path resolve_dest_dir(const std::filesystem::path& project_root,
                                       const std::optional<std::string>& dest_dir);

// Checks every entry's relative path and replaces it by its cleaned form; the first invalid
// one throws Error "invalid path: {}".
std::vector<ImportEntry> import_entries(std::vector<ImportEntry> entries);

// Copies the outside file or folder `path` into the project below `dest_dir`, emitting
// "import-progress" after each file. Throws Error with the first failure's message; files
// processed before it stay in the project.
ImportReport import_external(App& app, const db::Pool& pool, const std::string& project_id,
                             const std::string& path, const std::optional<std::string>& dest_dir);

// Writes the dropped files into the project below `dest_dir` under the top name `name`, as
// import_external does.
ImportReport import_external_bytes(App& app, const db::Pool& pool, const std::string& project_id,
                                   const std::optional<std::string>& dest_dir, const std::string& name,
                                   std::vector<ImportFile> files);

}  // namespace pelko::source
