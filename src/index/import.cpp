#include "index/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <system_error>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "util/walker.hpp"
#include "workspace/workspace.hpp"

namespace pelko::source {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::import";

constexpr std::string_view ARG_STRUCT = "struct ImportFileArg with 2 elements";

Error os_error(int code) { return Error(std::strerror(code)); }

// The last component of a path as its name, with the rules of a file name: trailing
// separators and "." say nothing, and a path ending in ".." or at the file-system root has
// no name.
std::optional<std::string> name_of(const fs::path& path) {
    std::optional<fs::path> last;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == ".." || *last == last->root_directory()) return std::nullopt;
    return unicode::decode_lossy(last->native());
}

std::string read_bytes(const json::Json& value) {
    if (!value.is_array()) json::invalid_type(value, "a sequence");
    std::string bytes;
    bytes.reserve(value.size());
    for (const json::Json& item : value) bytes.push_back(static_cast<char>(json::read<std::uint8_t>(item)));
    return bytes;
}

// Runs the folder walk on the blocking pool and waits for it; a walk that ends without its
// result is reported as a failure of its worker.
ImportWalk walk_on_blocking_pool(const fs::path& folder) {
    auto promise = std::make_shared<std::promise<ImportWalk>>();
    std::future<ImportWalk> result = promise->get_future();
    runtime::spawn_blocking([promise, folder] {
        try {
            promise->set_value(walk_import(folder));
        } catch (const std::exception& e) {
            promise->set_exception(std::make_exception_ptr(caused_by("join the import walk", e)));
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(Error("join the import walk")));
        }
    });
    try {
        return result.get();
    } catch (const std::future_error& e) {
        throw Error("join the import walk", {e.what()});
    }
}

// Refuses a write whose path below the project root runs through a symbolic link. A link
// inside a project (made by an agent, a sync or the user) may point anywhere, and an import
// writes what the front end or an outside folder supplies: following it would put that
// content outside the project. Components that do not exist yet are made by the import
// itself and cannot be links.
void refuse_links(const fs::path& root, std::string_view project_rel) {
    if (project_rel.empty()) return;
    fs::path current = root;
    std::string walked;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = project_rel.find('/', start);
        std::size_t end = slash == std::string_view::npos ? project_rel.size() : slash;
        std::string_view component = project_rel.substr(start, end - start);
        current /= std::string(component);
        if (!walked.empty()) walked += '/';
        walked += component;
        struct ::stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return;
            throw os_error(errno);
        }
        if (S_ISLNK(info.st_mode)) {
            throw Error("import would write through a symbolic link: " + json::debug_quote(walked));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

void create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error.message());
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw os_error(errno);
        if (written == 0) throw os_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Opens the target for writing, replacing what it holds. The last component is never
// followed, should a link have appeared there since the check.
UniqueFd open_target(const fs::path& target, mode_t mode) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw os_error(errno);
    return fd;
}

void finish(UniqueFd fd) {
    if (::close(fd.release()) != 0) throw os_error(errno);
}

// Copies in pieces, so a large outside file never sits in memory whole. The permission bits
// come along (an imported script stays executable); the special bits do not.
void copy_into(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw os_error(errno);
    struct ::stat info {};
    if (::fstat(in.get(), &info) != 0) throw os_error(errno);
    UniqueFd out = open_target(target, info.st_mode & 0777);
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw os_error(errno);
        if (got == 0) break;
        write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    finish(std::move(out));
}

void write_entry(const EntrySource& source, const fs::path& target) {
    if (const auto* path = std::get_if<EntrySource::Path>(&source.origin)) {
        copy_into(path->path, target);
        return;
    }
    UniqueFd out = open_target(target, 0666);
    write_all(out.get(), std::get<EntrySource::Bytes>(source.origin).bytes);
    finish(std::move(out));
}

std::string retained_reason(const db::Pool& pool, const std::string& project_id,
                            const std::string& rel_path) {
    static constexpr std::string_view SQL =
        R"(select local_only_reason from files where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
    if (result.rows() == 0) return "retained";
    return result.get(0, 0).value_or("retained");
}

void emit_progress(App& app, std::uint64_t done, std::uint64_t total) {
    log::best_effort(TARGET, "emit import-progress", [&] {
        app.emit("import-progress", ImportProgressEvent{done, total}.to_json());
    });
}

// What both commands load before they prepare their entries.
struct Target {
    workspace::Workspace workspace;
    workspace::Project project;
    identity::User author;
};

Target load_target(const db::Pool& pool, const std::string& project_id) {
    workspace::Project project = workspace::get_project(pool, project_id);
    workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) throw Error("no identity");
    return Target{std::move(workspace), std::move(project), std::move(*author)};
}

// The steps both commands share, from the checks to the report.
ImportReport run_import(App& app, const db::Pool& pool, const Target& target, const std::string& name,
                        std::vector<ImportEntry> entries, const std::optional<std::string>& dest_dir,
                        std::uint64_t junk_skipped) {
    const workspace::Project& project = target.project;
    if (project.mode != workspace::ProjectMode::Managed)
        throw Error("import target must be a managed project");
    const fs::path root = workspace::project_root(target.workspace, project);
    const fs::path destination = resolve_dest_dir(root, dest_dir);
    const std::string dest_folder = relpath::sanitize_rel(dest_dir.value_or(""));
    std::string top_name = relpath::sanitize_name(name);
    entries = import_entries(std::move(entries));

    refuse_links(root, dest_folder);
    create_folder(destination);
    top_name = vacant_name(destination, top_name);

    ImportReport report;
    report.dest_rel = dest_folder.empty() ? top_name : dest_folder + "/" + top_name;
    report.junk_skipped = junk_skipped;
    const std::uint64_t total = entries.size();

    for (const ImportEntry& entry : entries) {
        const std::string project_rel =
            entry.rel.empty() ? report.dest_rel : report.dest_rel + "/" + entry.rel;
        const fs::path file = root / project_rel;
        refuse_links(root, project_rel);
        create_folder(file.parent_path());
        write_entry(entry.source, file);

        watcher::ChangeOutcome outcome =
            watcher::process_change(pool, target.workspace, target.author, project.slug + "/" + project_rel);
        using Kind = watcher::ChangeOutcome::Kind;
        if (outcome.kind == Kind::Skipped) {
            // Change processing took no notice of the file (a junk name), so it is no copy.
        } else if (outcome.kind == Kind::LocalOnly ||
                   (outcome.kind == Kind::Unchanged && outcome.file.local_only)) {
            // The watcher sees the written file too and may have processed it first: the row it
            // left is then unchanged, but the file stayed local-only all the same.
            report.retained.push_back(
                RetainedFile{project_rel, retained_reason(pool, project.id, project_rel)});
            ++report.copied;
        } else {
            ++report.copied;
        }
        emit_progress(app, report.copied, total);
    }
    return report;
}

}  // namespace

ImportFileArg ImportFileArg::read(const nlohmann::json& value) {
    ImportFileArg arg;
    if (value.is_array()) {
        if (value.empty()) json::invalid_length(0, ARG_STRUCT);
        arg.rel = json::read<std::string>(value[0]);
        if (value.size() < 2) json::invalid_length(1, ARG_STRUCT);
        arg.bytes = read_bytes(value[1]);
        if (value.size() > 2) json::invalid_length(value.size(), "fewer elements in array");
        return arg;
    }
    // The object's own checks: the wrong shape names the struct, each present field is read in
    // key order, and a missing one is reported in the order the fields are declared.
    json::ObjectReader reader(value, "ImportFileArg");
    const json::Json* bytes = reader.find("bytes");
    const json::Json* rel = reader.find("rel");
    if (bytes != nullptr) arg.bytes = read_bytes(*bytes);
    if (rel != nullptr) arg.rel = json::read<std::string>(*rel);
    if (rel == nullptr) throw json::ReadError("missing field `rel`");
    if (bytes == nullptr) throw json::ReadError("missing field `bytes`");
    return arg;
}

ImportWalk walk_import(const fs::path& folder) {
    ImportWalk walk;
    walker::Options options;
    options.git_ignore = false;
    options.dot_ignore = true;
    options.parents = true;
    options.filter = [&walk](const walker::Entry& entry) {
        if (entry.name == ".git") return false;
        if (watcher::is_junk_name(entry.name)) {
            ++walk.junk_skipped;
            return false;
        }
        return true;
    };
    walker::walk(folder, options, [&walk](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::File) return;
        std::string rel = entry.rel_path;
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        if (watcher::is_junk(rel)) {
            ++walk.junk_skipped;
            return;
        }
        walk.files.emplace_back(std::move(rel), entry.path);
    });
    return walk;
}

std::string vacant_name(const fs::path& folder, std::string_view name) {
    auto taken = [&folder](std::string_view candidate) {
        std::error_code error;
        return fs::exists(fs::status(folder / std::string(candidate), error));
    };
    const std::size_t dot = name.rfind('.');
    const bool split = dot != std::string_view::npos && dot > 0;
    std::uint64_t n = 1;
    return relpath::claim_free_name(
        std::string(name),
        [&](const std::string&) {
            const std::string counter = std::to_string(++n);
            return split ? std::string(name.substr(0, dot)) + "-" + counter + "." +
                               std::string(name.substr(dot + 1))
                         : std::string(name) + "-" + counter;
        },
        [&](const std::string& candidate) { return !taken(candidate); });
}

fs::path resolve_dest_dir(const fs::path& project_root, const std::optional<std::string>& dest_dir) {
    std::string cleaned = relpath::sanitize_rel(dest_dir.value_or(""));
    if (cleaned.empty()) return project_root;
    return project_root / cleaned;
}

std::vector<ImportEntry> import_entries(std::vector<ImportEntry> entries) {
    for (ImportEntry& entry : entries) entry.rel = relpath::sanitize_rel(entry.rel);
    return entries;
}

ImportReport import_external(App& app, const db::Pool& pool, const std::string& project_id,
                             const std::string& path, const std::optional<std::string>& dest_dir) {
    Target target = load_target(pool, project_id);
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0) throw os_error(errno);
    std::optional<std::string> name = name_of(path);
    if (!name) throw Error("import path has no name: " + unicode::decode_lossy(path));

    std::vector<ImportEntry> entries;
    std::uint64_t junk_skipped = 0;
    if (S_ISREG(info.st_mode)) {
        std::error_code error;
        fs::path absolute = fs::absolute(path, error);
        if (error) throw Error(error.message());
        entries.push_back(ImportEntry{"", EntrySource::from_path(std::move(absolute))});
    } else {
        ImportWalk walk = walk_on_blocking_pool(path);
        for (auto& [rel, absolute] : walk.files) {
            entries.push_back(ImportEntry{std::move(rel), EntrySource::from_path(std::move(absolute))});
        }
        junk_skipped = walk.junk_skipped;
    }
    return run_import(app, pool, target, *name, std::move(entries), dest_dir, junk_skipped);
}

ImportReport import_external_bytes(App& app, const db::Pool& pool, const std::string& project_id,
                                   const std::optional<std::string>& dest_dir, const std::string& name,
                                   std::vector<ImportFile> files) {
    Target target = load_target(pool, project_id);
    std::vector<ImportEntry> entries;
    entries.reserve(files.size());
    for (ImportFile& file : files) {
        entries.push_back(ImportEntry{std::move(file.rel), EntrySource::from_bytes(std::move(file.bytes))});
    }
    return run_import(app, pool, target, name, std::move(entries), dest_dir, 0);
}

}  // namespace pelko::source
