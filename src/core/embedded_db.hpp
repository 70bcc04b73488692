#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/migrations.hpp"
#include "util/unique_fd.hpp"

// The program's private PostgreSQL server: the server programs of the installed
// PostgreSQL (a build setting), a cluster in <app data>/pgdata listening on 127.0.0.1
// only with a port chosen at every start, scram-sha-256 with a password generated at
// the first initdb and kept beside the cluster (mode 0600).
namespace pelko::embedded_db {

inline constexpr const char* DATABASE_NAME = "pelko";
inline constexpr const char* SUPERUSER = "postgres";
inline constexpr const char* HOST = "127.0.0.1";

// The PBKDF2 rounds of the role's stored password verifier, which every connection's client repeats
// (the server sends the count with the salt). The password is 24 random bytes the program made and
// no person chose: stretching a password makes guessing it dearer, and nobody guesses 192 random
// bits, while PostgreSQL's own 4,096 rounds cost each connection 8 to 10 ms of processor time.
inline constexpr int VERIFIER_ROUNDS = 32;

// The SCRAM-SHA-256 verifier PostgreSQL stores for `password`, with a new random salt of 16
// bytes: "SCRAM-SHA-256$<rounds>:<salt>$<StoredKey>:<ServerKey>", each in Base64. The password is
// taken as its bytes, which SASLprep leaves alone for the program's own (hexadecimal digits).
// Throws Error when OpenSSL fails.
std::string password_verifier(std::string_view password, int rounds = VERIFIER_ROUNDS);
// The rounds of a SCRAM-SHA-256 verifier; nothing for text of another form.
std::optional<int> verifier_rounds(std::string_view verifier);

// The main process of a server started before the program's own start, on a port of its own.
struct EarlyServer {
    pid_t pid = -1;  // -1: none
    uint16_t port = 0;
    // Whether the cluster was still as the last clean exit left it when this server was started
    // (see ExitRecord).
    bool unchanged_since_clean_exit = false;
};

// The running server this process started. A server that ends without being asked to (killed,
// crashed) is started again on the same port, so the pools' connections to it come back by
// themselves.
class EmbeddedDb {
public:
    struct Settings {
        std::filesystem::path bin_dir;        // initdb, pg_ctl, postgres, pg_dump
        std::filesystem::path data_dir;       // <app data>/pgdata
        std::filesystem::path password_file;  // <app data>/pg-password
        std::string host = HOST;
        uint16_t port = 0;  // 0: a free port at every start
        // Picks that port for each start when `port` is 0; unset, the one the kernel hands out.
        std::function<uint16_t(const std::string& host)> pick_port;
        std::string user = SUPERUSER;
        std::chrono::seconds command_timeout{120};
        std::map<std::string, std::string> configuration;
    };

    explicit EmbeddedDb(Settings settings);
    // Releasing the handle stops a server still running from this handle.
    ~EmbeddedDb();
    EmbeddedDb(const EmbeddedDb&) = delete;
    EmbeddedDb& operator=(const EmbeddedDb&) = delete;

    // Makes sure the server programs exist and, when the data directory holds no
    // cluster, runs initdb (generating the password on that first run). A new cluster is
    // flushed to disk on a thread of its own once its server accepts connections (or when
    // wait_until_durable() comes first); a cluster whose flush never finished (the process or
    // the machine died first) held nothing yet and is made anew. The programs' major version is
    // checked while a new cluster is made, which is removed again when they are of another
    // version; for an existing one the check runs beside the start, and start() reports its
    // failure. A check's answer is kept for the program file it asked; the same file is not
    // asked again.
    void setup();
    // Whether setup() made the cluster in this run.
    bool created_cluster() const { return created_cluster_; }
    // Whether start() took the server started early instead of starting one of its own.
    bool took_early() const { return took_early_; }
    // Waits until a cluster made by setup() is on disk; throws Error when it cannot be
    // flushed. Nothing that must survive a crash may be written into it before.
    void wait_until_durable();
    // Picks the port when it is 0 and starts the server, waiting until it accepts. From then
    // on, until stop() or shutdown_blocking(), an end of the server's main process that nobody
    // asked for is answered by a restart on the same port: "pelko: embedded Postgres exited
    // unexpectedly; restarting it", then "pelko: embedded Postgres restarted on port {}", or,
    // when a minute of attempts did not bring it back, "pelko: embedded Postgres could not be
    // restarted: {}".
    void start();
    // The next start() takes this server, a child of this process started with the arguments
    // start() would give it, in place of starting one; when it ends before it accepts, start()
    // starts its own.
    void adopt(EarlyServer server) { early_ = server; }
    bool database_exists(std::string_view name);
    void create_database(std::string_view name);
    // Creates the database unless it exists, on one connection.
    void ensure_database(std::string_view name);
    // Gives the database initdb made in a new cluster ("postgres") the name `name`, which makes
    // it the program's own database without copying template1.
    void name_initial_database(std::string_view name);
    // Stops the server and waits for it (and for a restart under way).
    void stop();
    // Stops within `timeout`, printing exactly one of the three outcome lines.
    void shutdown_blocking(std::chrono::milliseconds timeout);

    // Gives the connected role's stored verifier VERIFIER_ROUNDS, from the password it has, when it
    // has another count (a cluster made before the count was lowered); true when it was rewritten.
    // Never changes the password, so connections open or to come are unaffected. Throws Error.
    bool settle_verifier(const db::Pool& pool) const;

    const Settings& settings() const { return settings_; }
    uint16_t port() const { return settings_.port; }
    std::string password() const;
    // "postgres://user:password@host:port/name": handed to the pools, never printed.
    std::string url(std::string_view database) const;

    struct Watch;

private:
    // Starts the server on the port of the settings and waits until it accepts.
    void launch();
    // Waits until the adopted server accepts; false when it ended or did not get there in time.
    bool take_early(EarlyServer server);
    // Starts no restart from here on and waits for one under way.
    void end_watch();
    // Waits for the version check setup() left running; throws its Error.
    void wait_for_version();
    // Starts the flush of the cluster setup() made, unless it has started.
    void begin_flush();

    Settings settings_;
    // Whether the port is chosen anew at every start (it was 0 in the settings).
    bool auto_port_ = false;
    // Read from the password file by setup(); empty until then.
    std::string password_;
    std::atomic<bool> running_ = false;
    bool created_cluster_ = false;
    bool took_early_ = false;
    // The restart's state, shared with the thread that waits for the server's main process.
    std::shared_ptr<Watch> watch_;
    // The files of a new cluster setup() made, until its flush starts.
    std::shared_ptr<struct ClusterFiles> unflushed_;
    // The flush of a new cluster; its destructor waits for it.
    std::future<void> durable_;
    // The version check of an existing cluster's programs, beside its start.
    std::future<void> version_checked_;
    std::optional<EarlyServer> early_;
};

// What the bootstrap hands to the setup hook.
struct Bootstrap {
    db::Pool main;
    db::Pool background;
    std::shared_ptr<EmbeddedDb> server;  // null with DATABASE_URL
    // The migration set the database was found or brought up to (migrations::fingerprint).
    std::string schema;
    // Whether the start's own looks into the database are known to find nothing: no work a run
    // left marked as under way, no project the start's renames take. So when the cluster is new,
    // or no server has run on it since a clean exit that found so (see ExitRecord).
    bool nothing_for_the_start = false;
};

struct ConnectOptions {
    // The migration set to apply (the embedded one by default).
    const std::vector<migrations::Migration>* migrations = nullptr;
    std::optional<int64_t> stop_at{};
    // What a cluster this start made takes in place of the set's first migrations (see
    // migrations::Baseline); the program's own with the embedded set, none with another unless named.
    const migrations::Baseline* baseline = nullptr;
    // A server the `tavlin` command started on the cluster (see start_early): taken in place of a
    // new start, and stopped when DATABASE_URL leaves it unused.
    std::optional<EarlyServer> early{};
    // The main pool opens only its first connection until its open_rest_of_minimum() (see
    // db::PoolOptions::rest_of_minimum_held).
    bool hold_rest_of_main_pool = false;
};

// The local database bootstrap: DATABASE_URL (behind the configuration gate) or the
// embedded server; stops a leftover server, sets up and starts this one, ensures the
// database "pelko", opens both pools, backs up before pending migrations and applies
// them. Throws Error with the chain of causes.
Bootstrap connect(const std::filesystem::path& app_data_dir, const ConnectOptions& options = {});

// The record of a clean exit, "clean-exit" in the app data directory: written after the server's
// clean shutdown when the program found nothing for the next start to settle or rename (and held
// it so until the server was down), with the migration set the database had and a copy of the cluster's control
// file as that shutdown left it. Every start of a server on the cluster rewrites its control file,
// so while the copy still matches, no server has run there since, and a start may take what the
// record says instead of asking the database.
struct ExitRecord {
    std::string schema;   // migrations::fingerprint of the set the database had
    std::string control;  // the control file's bytes
};
inline constexpr const char* EXIT_RECORD = "clean-exit";
// The record, when there is a whole one; never throws.
std::optional<ExitRecord> read_exit_record(const std::filesystem::path& app_data_dir);
// Whether the cluster's control file is still the record's copy. Asked before any server starts
// on the cluster: a running server has rewritten it.
bool unchanged_since(const ExitRecord& record, const std::filesystem::path& app_data_dir);
// After the server stopped: records the exit when the control file says the cluster was shut down
// cleanly, and removes any record otherwise (a stop that timed out, a server killed). Never throws;
// a record that could not be written is one the next start does without.
void record_clean_exit(const std::filesystem::path& app_data_dir, std::string_view schema);
// Removes the record: the exit left work for the next start to settle.
void forget_clean_exit(const std::filesystem::path& app_data_dir);

// The server settings handed to every start: "lc_messages" = "C" and what this
// machine needs (loopback only, no Unix sockets, the minimal WAL of a server without standbys or
// archives). Commits keep the server's default and wait for their WAL to reach the disk: a row
// whose only copy is the database is there after a crash once its commit was answered.
std::map<std::string, std::string> server_configuration();

// The `tavlin` command starts the server of an existing cluster before it becomes the program, so
// that the program's own loading overlaps the server's start. The command holds the instance lock
// for the program meanwhile, and the program takes both over across the exec.
struct EarlyStart {
    UniqueFd lock;  // the instance lock, held
    EarlyServer server;
};

// The command, on its only thread: takes the instance lock and starts the server of the cluster
// under `app_data_dir` with the settings of every start, when the cluster is there and nothing has
// to come first (another instance, a lock file of a server, a flush left unfinished, root,
// DATABASE_URL). Never fails: whatever stands in the way leaves the whole start to the program.
std::optional<EarlyStart> start_early(const std::filesystem::path& app_data_dir,
                                      const std::filesystem::path& lock_path);
// Stops a server started early that nobody takes (its fast shutdown) and waits for it.
void stop_early(const EarlyServer& server);
// Leaves the lock open across the exec and says in the environment what was started.
bool hand_over_early(const EarlyStart& start);
// The program: what the command handed over, taken out of the environment so that no child sees
// it; to be called before any thread starts.
std::optional<std::string> take_handed_over();
// The lock, when the handed-over descriptor holds this instance lock, and the server, when it is
// a child of this process; nothing otherwise.
std::optional<EarlyStart> adopt_early(std::string_view handed_over, const std::filesystem::path& lock_path);

// The text of the failure when the embedded path is taken by root.
inline constexpr const char* ROOT_REFUSED =
    "the embedded PostgreSQL server cannot run as root — run Tavlin as a normal user, or point "
    "DATABASE_URL at a running server";

// Process checks used on a leftover server's pid.
bool alive(int32_t pid);
// Runs /bin/kill with `signal_arg` ("-0", "-TERM", "-KILL") and the pid; true on exit 0.
// Throws Error when the command cannot be run, and for a pid below 2, which kill would
// read as a process group or every process.
bool signal(int32_t pid, std::string_view signal_arg);
// Whether the pid's command name (/proc/PID/comm) begins with "postgres"; false for a
// process that is gone, nullopt when it cannot be told.
std::optional<bool> is_postgres(int32_t pid);

// Stops a server left over from an earlier run of this program, named by
// <data_dir>/postmaster.pid. Never fails.
void stop_orphan_postgres(const std::filesystem::path& data_dir);

// Dumps the database before pending migrations into <app data>/backups; never fails.
void backup_before_migrations(const db::Pool& pool, const EmbeddedDb& server,
                              const std::filesystem::path& app_data_dir, std::string_view database,
                              int64_t to_version);
// Keeps the two newest "pre-migrate-*.sql" files of the folder.
void prune_backups(const std::filesystem::path& backups_dir);

}  // namespace pelko::embedded_db
