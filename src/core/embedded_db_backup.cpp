#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/embedded_db.hpp"
#include "core/embedded_db_internal.hpp"
#include "util/unicode.hpp"

// The dump taken before pending migrations, and the pruning of older ones.
namespace pelko::embedded_db {

namespace fs = std::filesystem;
using namespace internal;

namespace {

// A field of a libpq password file, where ':' and '\\' are escaped.
std::string passfile_field(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

constexpr std::string_view BACKUP_PREFIX = "pre-migrate-";
constexpr std::string_view BACKUP_SUFFIX = ".sql";

bool is_backup_name(std::string_view name) {
    return name.size() >= 12 && unicode::is_valid_utf8(name) && name.starts_with(BACKUP_PREFIX) &&
           name.ends_with(BACKUP_SUFFIX);
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

}  // namespace

void backup_before_migrations(const db::Pool& pool, const EmbeddedDb& server, const fs::path& app_data_dir,
                              std::string_view database, int64_t to_version) {
    std::optional<int64_t> applied;
    try {
        applied = migrations::applied_version(pool);
    } catch (...) {
        return;
    }
    // Without the bookkeeping table the database is new: there is nothing to keep.
    if (!applied) return;
    int64_t from_version = *applied;
    if (from_version >= to_version) return;

    auto backups_dir = app_data_dir / "backups";
    std::error_code error;
    fs::create_directories(backups_dir, error);
    if (error) {
        print_line(fmt::format("pelko: pre-migration backup skipped (cannot create {:?}): {}",
                               backups_dir.string(), error.message()));
        return;
    }
    auto name = fmt::format("pre-migrate-{}-to-{}-{}.sql", from_version, to_version, utc_stamp());
    auto path = backups_dir / name;
    // The dump is written under a name that is not a backup's and renamed once it is
    // complete, so a failed dump never passes for a good one.
    auto partial = path;
    partial += ".partial";
    print_line(fmt::format("pelko: backing up database before migrating {} -> {} ({})", from_version,
                           to_version, path.string()));

    const auto& settings = server.settings();
    process::Result result;
    try {
        SecretFile passfile(app_data_dir, "pgpass",
                            fmt::format("{}:{}:*:{}:{}", passfile_field(settings.host), settings.port,
                                        passfile_field(settings.user), passfile_field(server.password())));
        result =
            run_child({.argv = {(settings.bin_dir / "pg_dump").string(), "--host", settings.host, "--port",
                                std::to_string(settings.port), "--username", settings.user, "--dbname",
                                std::string(database), "--file", partial.string(), "--no-password"},
                       .set_env = {{"PGPASSFILE", passfile.path().string()}}});
    } catch (const std::exception& e) {
        print_line(fmt::format("pelko: pre-migration backup failed (continuing): {}", full_message(e)));
        return;
    }
    if (result.succeeded() && ::rename(partial.c_str(), path.c_str()) != 0) {
        result.exit_code = -1;
        result.err = std::strerror(errno);
    }
    if (!result.succeeded()) {
        fs::remove(partial, error);
        print_line(
            fmt::format("pelko: pre-migration backup failed (continuing): {}", child_error_text(result)));
        return;
    }
    prune_backups(backups_dir);
}

void prune_backups(const fs::path& backups_dir) {
    struct Entry {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(backups_dir, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        auto name = it->path().filename().string();
        if (!is_backup_name(name)) continue;
        std::error_code time_error;
        auto modified = it->last_write_time(time_error);
        entries.push_back({it->path(), time_error ? std::nullopt : std::optional(modified)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!a.modified || !b.modified) return !a.modified && b.modified;
        return *a.modified < *b.modified;
    });
    for (size_t i = 0; i + 2 < entries.size(); ++i) fs::remove(entries[i].path, error);
}

}  // namespace pelko::embedded_db
