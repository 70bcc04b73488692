/*
 * Lists, creates, overwrites and deletes apps kept as folders under a root's "apps" directory;
 * get_app first takes that root from the workspace. Overwriting and deleting validate the slug
 * before it becomes part of a path and then refuse links, while creating derives the slug from the
 * title. Nothing is remembered between calls, so each one looks at the disk anew.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "formats/relpath.hpp"
#include "home/myspace.hpp"
#include "home/myspace_apps.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"
#include "util/zoned.hpp"
#include "workspace/workspace.hpp"

namespace pelko::myspace {

namespace {

namespace fs = std::filesystem;

// symlink_status looks at the path itself, not its target. A path that is missing or cannot be
// examined counts as no link, so callers test for existence on their own.
bool is_link(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

Error app_not_found(std::string_view slug) { return Error("app not found: " + std::string(slug)); }

// list_apps_in sorts by this text, so its format has to order the same way as the times do.
std::string modified_text(const struct stat& info) {
    using namespace std::chrono;
    sys_time<nanoseconds> time{seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec)};
    return zoned::format_utc(time);
}

Error system_error(const std::string& what, int code) {
    return Error(what + ": " + std::generic_category().message(code), Error::Origin::Io);
}

}  // namespace

// lstat spares only the last part of a path from being followed, so a link higher up would go
// unnoticed; hence each of the three levels is tested.
bool through_link(const fs::path& root, std::string_view slug) {
    fs::path folder = root / "apps" / std::string(slug);
    return is_link(root / "apps") || is_link(folder) || is_link(folder / "app.openui");
}

std::vector<AppSummary> list_apps_in(const fs::path& root) {
    const fs::path apps = root / "apps";
    std::error_code error;
    fs::directory_iterator entries(apps, error);
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) throw Error("read apps dir");
    std::vector<AppSummary> out;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) throw system_error("read " + apps.string(), error.value());
        const fs::directory_entry& entry = *entries;
        fs::file_status own = entry.symlink_status(error);
        if (error) throw system_error("read " + entry.path().string(), error.value());
        if (own.type() != fs::file_type::directory) continue;
        // The decoded name is for the answer only. The link check and the lstat below use the raw
        // name, which a lossy decoding may no longer match on disk.
        std::string name = unicode::decode_lossy(entry.path().filename().string());
        // An app reached through a link is one that get, write and delete refuse; listing it
        // would show a file outside the project, with that file's time.
        if (through_link(root, entry.path().filename().string())) continue;
        struct stat info {};
        if (::lstat((entry.path() / "app.openui").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        out.push_back(AppSummary{name, title_from_slug(name), modified_text(info)});
    }
    // A failed increment turns the iterator into the end iterator and the loop just stops; without
    // this check a partial listing would pass for a full one.
    if (error) throw system_error("read " + apps.string(), error.value());
    std::stable_sort(out.begin(), out.end(),
                     [](const AppSummary& a, const AppSummary& b) { return a.updated_at > b.updated_at; });
    return out;
}

void write_app_in(const fs::path& root, std::string_view slug, const std::string& content) {
    validate_slug(slug);
    struct stat info {};
    if (through_link(root, slug) || ::stat(app_path_at(root, slug).c_str(), &info) != 0)
        throw app_not_found(slug);
    atomic_file::replace_contents(app_path_at(root, slug), content);
}

std::string create_app_in(const fs::path& root, std::string_view title, const std::string& content) {
    const std::string base = slugify(title);
    const fs::path apps = root / "apps";
    std::error_code error;
    fs::create_directories(apps, error);
    if (error) throw system_error("create " + apps.string(), error.value());
    // create_directories accepts a link to an existing folder, so the link is looked for
    // afterwards.
    if (is_link(apps)) throw Error("the apps folder " + apps.string() + " is a symbolic link");
    // Raised before use, so the first numbered name ends in 2: "Weekly Report" tries
    // weekly-report, then weekly-report-2.
    std::int32_t counter = 1;
    const std::string candidate = relpath::claim_free_name(
        base, [&](const std::string&) { return base + "-" + std::to_string(++counter); },
        [&](const std::string& name) {
            // A name taken by anything, folder or file, is passed over; the folder is made
            // exclusively, so two creates of one title at once get two slugs.
            const fs::path folder = apps / name;
            struct stat info {};
            if (::lstat(folder.c_str(), &info) == 0) return false;
            if (::mkdir(folder.c_str(), 0777) == 0) return true;
            // EEXIST here means the name was taken between the lstat and the mkdir; the search
            // goes on with the next one.
            if (errno != EEXIST) throw system_error("create " + folder.string(), errno);
            return false;
        });
    // Until this write the folder holds no app.openui, so list_apps_in passes it over.
    atomic_file::replace_contents(app_path_at(root, candidate), content);
    return candidate;
}

void delete_app_in(const fs::path& root, std::string_view slug) {
    validate_slug(slug);
    const fs::path folder = root / "apps" / std::string(slug);
    struct stat info {};
    // lstat, not stat, so that a link whose target is gone still reaches the refusal below.
    if (::lstat(folder.c_str(), &info) != 0) return;
    if (through_link(root, slug)) throw app_not_found(slug);
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) throw system_error("remove " + folder.string(), error.value());
}

AppFile get_app(const db::Pool& pool, const std::string& workspace_id, std::string_view slug) {
    return read_app_in(workspace::get_workspace(pool, workspace_id).root_path, slug);
}

}  // namespace pelko::myspace
