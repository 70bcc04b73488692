#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "build_config.hpp"
#include "core/embedded_db.hpp"
#include "core/embedded_db_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

// Making a cluster: the server programs and their version, initdb with a new password, and the
// flush of the new cluster once its first start accepts connections.
namespace pelko::embedded_db {

namespace fs = std::filesystem;

// The files and folders of a new cluster, as its flush takes them.
struct ClusterFiles {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

using namespace internal;

namespace {

// Writes a new file of mode 0600 under a temporary name beside `path` and renames it
// into place, so a crash never leaves a half-written file under the real name.
void write_private_file(const fs::path& path, std::string_view content) {
    auto failure = atomic_file::try_replace(path, content,
                                            {.mode = 0600, .durability = atomic_file::Durability::Synced});
    if (!failure) return;
    auto reason = std::strerror(failure->code);
    switch (failure->step) {
        case atomic_file::Failure::Step::Create:
            throw Error(fmt::format("could not create {}: {}", failure->temporary.string(), reason));
        case atomic_file::Failure::Step::Write:
            throw Error(fmt::format("could not write {}: {}", failure->temporary.string(), reason));
        case atomic_file::Failure::Step::Install:
            break;
    }
    throw Error(fmt::format("could not write {}: {}", path.string(), reason));
}

std::string generate_password() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("could not generate the database password");
    std::string password = hex::encode(bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return password;
}

constexpr const char* PROGRAMS[] = {"initdb", "pg_ctl", "postgres", "pg_dump"};

void require_programs(const fs::path& bin_dir) {
    for (const auto* program : PROGRAMS) {
        auto path = bin_dir / program;
        if (::access(path.c_str(), X_OK) != 0)
            throw Error(
                fmt::format("the PostgreSQL program {} is missing (install the postgresql-{} package)",
                            path.string(), build::PG_VERSION));
    }
}

// "postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)" gives "15".
std::optional<std::string> major_version(std::string_view version_line) {
    constexpr std::string_view MARKER = "(PostgreSQL) ";
    auto at = version_line.find(MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = version_line.substr(at + MARKER.size());
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0) return std::nullopt;
    return std::string(rest.substr(0, digits));
}

// What the version check last found, kept beside the data directory: the program it asked, as
// the file system identifies that file, and the major version it answered. Asking is a start of
// postgres, which loads every library of the server (some 17 ms of processor time, while the
// server itself is starting); a program that is the same file as at the last check answers the
// same. Replacing or rewriting the file changes its inode or its change time, so it is asked again.
fs::path version_stamp_path(const fs::path& data_dir) {
    return data_dir.parent_path() / "pg-version-checked";
}

std::optional<std::string> version_stamp(const std::string& postgres) {
    struct stat status {};
    if (::stat(postgres.c_str(), &status) != 0) return std::nullopt;
    return fmt::format("postgres {} of {}\n{} {} {} {}.{:09} {}.{:09}\n", build::PG_VERSION, postgres,
                       status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

bool version_known(const fs::path& bin_dir, const fs::path& data_dir) {
    auto stamp = version_stamp((bin_dir / "postgres").string());
    return stamp && read_text(version_stamp_path(data_dir)) == stamp;
}

// Fails unless `major` is the required version of the program `postgres`, and keeps the answer.
// Only a program seen unchanged since `stamp` was taken (before it answered) is remembered; a
// stamp that cannot be written costs the next start another check.
void accept_version(const std::string& postgres, std::string_view major, const fs::path& data_dir,
                    const std::optional<std::string>& stamp) {
    if (major != build::PG_VERSION)
        throw Error(fmt::format("PostgreSQL {} is required, but {} is version {}", build::PG_VERSION,
                                postgres, major));
    if (stamp && version_stamp(postgres) == stamp)
        atomic_file::try_replace(version_stamp_path(data_dir), *stamp, {.mode = 0600});
}

// Asks the program for its version, fails unless it is the required one, and keeps the answer.
void ask_version(const fs::path& bin_dir, const fs::path& data_dir, std::chrono::seconds timeout) {
    auto postgres = (bin_dir / "postgres").string();
    const auto stamp = version_stamp(postgres);
    auto result = run_child({.argv = {postgres, "--version"}, .timeout = timeout});
    if (!result.succeeded())
        throw Error(fmt::format("could not read the version of {}", postgres), {child_error_text(result)});
    auto line = text::trimmed(result.out);
    auto major = major_version(line);
    if (!major) throw Error(fmt::format("could not read the version of {} from {:?}", postgres, line));
    accept_version(postgres, *major, data_dir, stamp);
}

void require_version(const fs::path& bin_dir, const fs::path& data_dir, std::chrono::seconds timeout) {
    if (!version_known(bin_dir, data_dir)) ask_version(bin_dir, data_dir, timeout);
}

// initdb asks the postgres beside its own file (links resolved) for its version, refuses one that
// is not its own, and writes its major version into the new cluster's PG_VERSION. Where that
// postgres is the very file the program starts, a cluster initdb made answers for its version.
bool initdb_asks_our_postgres(const fs::path& bin_dir) {
    std::error_code error;
    auto initdb = fs::canonical(bin_dir / "initdb", error);
    if (error) return false;
    bool same = fs::equivalent(initdb.parent_path() / "postgres", bin_dir / "postgres", error);
    return !error && same;
}

// The version of the cluster initdb just made, which must be the required one, kept as
// ask_version keeps its answer.
void take_version_from_initdb(const fs::path& bin_dir, const fs::path& data_dir,
                              const std::optional<std::string>& stamp) {
    auto made = read_text(data_dir / "PG_VERSION");
    auto major = made ? std::string(text::trimmed(*made)) : std::string();
    if (major.empty())
        throw Error(fmt::format("could not read the version of the cluster {}", data_dir.string()));
    accept_version((bin_dir / "postgres").string(), major, data_dir, stamp);
}

// ---------------------------------------------------------------------------------------
// Flushing a new cluster

// Beside the data directory: while it exists, the cluster may not be wholly on disk.
fs::path unflushed_marker(const fs::path& data_dir) {
    auto marker = data_dir;
    marker += ".unflushed";
    return marker;
}

void sync_directory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        throw Error(fmt::format("could not flush the folder {}: {}", dir.string(), std::strerror(errno)));
}

// Every file and folder of a new cluster, listed before its server starts, so that the
// listing never races the server's own changes; folders come before their contents.
ClusterFiles list_cluster(const fs::path& root) {
    ClusterFiles listing;
    listing.folders.push_back(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) continue;
        if (it->is_directory()) {
            listing.folders.push_back(it->path());
        } else if (it->is_regular_file()) {
            listing.files.push_back(it->path());
        }
    }
    return listing;
}

// What initdb's own flush does: start the write-back of every file at once, then wait
// for each file and each folder. A file the running server removed in between needs no
// flush; every other failure is an error.
void flush_cluster(const ClusterFiles& listing) {
    auto flush = [](const fs::path& path, bool folder, bool wait) {
        UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return;
            throw Error(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
        }
        if (!wait) {
            ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            return;
        }
        if (::fsync(fd.get()) != 0)
            throw Error(fmt::format("could not flush {}: {}", path.string(), std::strerror(errno)));
    };
    for (const auto& file : listing.files) flush(file, false, false);
    for (const auto& file : listing.files) flush(file, false, true);
    for (auto folder = listing.folders.rbegin(); folder != listing.folders.rend(); ++folder)
        flush(*folder, true, true);
}

// A cluster left with its marker held nothing of the user's yet (the marker goes before
// the first start hands out the database), so remaking it loses nothing. A server still
// named in its lock file keeps it: that start then fails as it would have anyway.
void discard_unflushed_cluster(const fs::path& data_dir) {
    if (fs::exists(data_dir / "postmaster.pid")) return;
    print_line(
        fmt::format("pelko: remaking the new database cluster at {}, which may not have reached the disk",
                    data_dir.string()));
    std::error_code error;
    fs::remove_all(data_dir, error);
    if (error)
        throw Error(fmt::format("could not remove the unfinished cluster {}", data_dir.string()),
                    {error.message()});
}

}  // namespace

void EmbeddedDb::setup() {
    refuse_root();
    require_programs(settings_.bin_dir);
    auto marker = unflushed_marker(settings_.data_dir);
    bool unflushed = fs::exists(marker);
    if (unflushed && fs::exists(settings_.data_dir / "postgresql.conf"))
        discard_unflushed_cluster(settings_.data_dir);
    if (fs::exists(settings_.data_dir / "postgresql.conf")) {
        password_ = read_password(settings_.password_file);
        // The cluster is there, so nothing is made with the wrong programs: their version, unless
        // known from the last check of the same file, is read while the server starts, and start()
        // reports a mismatch in place of what it did.
        if (version_known(settings_.bin_dir, settings_.data_dir)) return;
        version_checked_ =
            std::async(std::launch::async,
                       [bin_dir = settings_.bin_dir, data_dir = settings_.data_dir,
                        timeout = settings_.command_timeout] { ask_version(bin_dir, data_dir, timeout); });
        return;
    }
    // The programs' version is asked (a start of postgres that loads every library of the
    // server) while initdb runs, unless initdb asks the same postgres itself: then the cluster it
    // made says the version, and only a failed initdb has the program asked, for the error. The
    // new cluster is not trusted before its marker goes, and a cluster that programs of another
    // version made is removed before their error is reported; that error also comes before
    // whatever else failed, since it says why.
    const bool initdb_asks = initdb_asks_our_postgres(settings_.bin_dir);
    const auto stamp = version_stamp((settings_.bin_dir / "postgres").string());
    auto version =
        std::async(initdb_asks ? std::launch::deferred : std::launch::async,
                   [bin_dir = settings_.bin_dir, data_dir = settings_.data_dir,
                    timeout = settings_.command_timeout] { require_version(bin_dir, data_dir, timeout); });
    // A cluster configured without fsync gives up crash safety anyway (throw-away test
    // clusters); every other one is flushed before it is trusted with anything.
    auto fsync = settings_.configuration.find("fsync");
    bool durable = fsync == settings_.configuration.end() || fsync->second != "off";
    std::exception_ptr failure;
    process::Result result;
    try {
        // The marker reaches the disk before any file of the cluster does, so a cluster
        // that could be half on disk after a crash is always one the next start remakes.
        if (durable && !unflushed) {
            write_private_file(marker, "initdb\n");
            sync_directory(marker.parent_path());
        }
        // A new cluster takes a new password; it is written before initdb so that the
        // cluster never exists with a password nobody kept.
        write_private_file(settings_.password_file, generate_password() + "\n");
        password_ = read_password(settings_.password_file);
        // initdb sets the password it is given, and the server keeps a text already in verifier
        // form as it is: so the cluster is made with the program's count of rounds, never
        // PostgreSQL's own. The file lives only as long as initdb's run.
        const SecretFile verifier(settings_.password_file.parent_path(), "pg-verifier",
                                  password_verifier(password_));
        // Text sorts by bytes (collation C), as every ordered listing of paths expects, whatever
        // the machine's locale; character classes stay Unicode-aware for lower() and search.
        // initdb's own flush would hold the start up for seconds; the same flush runs once the
        // server accepts connections instead, beside the migrations (see begin_flush).
        result =
            run_child({.argv = {(settings_.bin_dir / "initdb").string(), "-D", settings_.data_dir.string(),
                                "-U", settings_.user, "-E", "UTF8", "--lc-collate=C", "--lc-ctype=C.UTF-8",
                                "--auth=scram-sha-256", "--pwfile=" + verifier.path().string(), "--no-sync"},
                       .timeout = settings_.command_timeout});
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (initdb_asks && !failure && result.succeeded())
            take_version_from_initdb(settings_.bin_dir, settings_.data_dir, stamp);
        else
            version.get();
    } catch (...) {
        // Only a cluster initdb finished is this start's own to remove (a failed initdb
        // removes what it made itself).
        if (!failure && result.succeeded()) {
            std::error_code ignored;
            fs::remove_all(settings_.data_dir, ignored);
        }
        throw;
    }
    if (failure) std::rethrow_exception(failure);
    if (!result.succeeded()) throw Error("initdb failed", {child_error_text(result)});
    created_cluster_ = true;
    if (!durable) {
        ::unlink(marker.c_str());
    } else {
        // Listed before the server starts, which adds files of its own that its own shutdown
        // flushes.
        unflushed_ = std::make_shared<ClusterFiles>(
            with_context("list the new cluster's files", [&] { return list_cluster(settings_.data_dir); }));
    }
}

void EmbeddedDb::begin_flush() {
    if (!unflushed_) return;
    // The server's first start writes and syncs files of its own: beside a write-back of the
    // whole cluster it took a third longer, where the migrations that follow it have the disk
    // to themselves.
    durable_ = std::async(std::launch::async, [listing = std::exchange(unflushed_, nullptr),
                                               marker = unflushed_marker(settings_.data_dir)] {
        flush_cluster(*listing);
        // Only a cluster that is wholly on disk loses its marker.
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
            throw Error(fmt::format("could not remove {}: {}", marker.string(), std::strerror(errno)));
        sync_directory(marker.parent_path());
    });
}

void EmbeddedDb::wait_until_durable() {
    begin_flush();
    if (durable_.valid()) durable_.get();
}

void EmbeddedDb::wait_for_version() {
    if (version_checked_.valid()) version_checked_.get();
}

}  // namespace pelko::embedded_db
