#include "core/embedded_db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/embedded_db_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::embedded_db {

namespace fs = std::filesystem;

namespace internal {

process::Result run_child(const ChildSpec& spec) {
    return process::run({.argv = spec.argv, .set_env = spec.set_env, .unset_env = libpq_overrides()},
                        spec.timeout);
}

std::string child_error_text(const process::Result& result) {
    if (result.spawn_error != 0) return std::strerror(result.spawn_error);
    if (result.timed_out) return "timed out";
    auto text = text::trimmed(unicode::decode_lossy(result.err));
    if (text.empty()) text = text::trimmed(unicode::decode_lossy(result.out));
    if (text.empty()) text = fmt::format("exited with status {}", result.exit_code);
    return text;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string read_password(const fs::path& path) {
    auto text = read_text(path);
    if (!text) throw Error(fmt::format("the database password file {} cannot be read", path.string()));
    auto password = text::trimmed(text->substr(0, text->find('\n')));
    if (password.empty()) throw Error(fmt::format("the database password file {} is empty", path.string()));
    return password;
}

SecretFile::SecretFile(const fs::path& folder, std::string_view prefix, std::string_view line) {
    auto pattern = (folder / fmt::format("{}-XXXXXX", prefix)).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        throw Error(
            fmt::format("could not create a password file in {}: {}", folder.string(), std::strerror(errno)));
    std::string content = std::string(line) + "\n";
    if (::fchmod(fd.get(), 0600) != 0 ||
        ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        int error = errno;
        ::unlink(pattern.c_str());
        throw Error(fmt::format("could not write the password file {}: {}", pattern, std::strerror(error)));
    }
    path_ = pattern;
}

SecretFile::~SecretFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void print_line(const std::string& line) { log::to_stderr(line); }

void refuse_root() {
    if (::geteuid() == 0) throw Error(ROOT_REFUSED);
}

}  // namespace internal

using namespace internal;

namespace {

// initdb's own database, and the template every database is copied from; the second is there in
// every cluster (initdb's database is the program's own in a cluster the program made).
constexpr const char* INITIAL_DATABASE = "postgres";
constexpr const char* TEMPLATE_DATABASE = "template1";

pg_conn* connect_to(const EmbeddedDb& server, const char* database) {
    const auto& settings = server.settings();
    auto port = std::to_string(settings.port);
    auto password = server.password();
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {settings.host.c_str(),
                            port.c_str(),
                            settings.user.c_str(),
                            password.c_str(),
                            database,
                            "10",
                            nullptr};
    return PQconnectdbParams(keys, values, 0);
}

// One libpq connection to a maintenance database of the server, for the checks that run before
// the pools exist: "postgres" or, where there is none, "template1", as PostgreSQL's own tools
// choose; `database` names the one to take instead.
std::unique_ptr<db::Connection> admin_connection(const EmbeddedDb& server, const char* database = nullptr) {
    pg_conn* conn = connect_to(server, database ? database : INITIAL_DATABASE);
    if (database == nullptr && conn != nullptr && PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = connect_to(server, TEMPLATE_DATABASE);
    }
    if (conn == nullptr) throw Error("could not connect to the embedded server: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        auto message = text::trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        throw Error(fmt::format("could not connect to the embedded server on port {}", server.port()),
                    {message});
    }
    return std::make_unique<db::Connection>(conn);
}

std::string quoted_identifier(db::Connection& conn, std::string_view name) {
    char* escaped = PQescapeIdentifier(conn.raw(), name.data(), name.size());
    if (escaped == nullptr)
        throw Error(fmt::format("invalid database name {:?}", name),
                    {text::trimmed(PQerrorMessage(conn.raw()))});
    std::string quoted(escaped);
    PQfreemem(escaped);
    return quoted;
}

bool database_exists_on(db::Connection& conn, std::string_view name) {
    auto result = conn.exec(R"(SELECT COUNT(*) FROM pg_database WHERE datname = $1)", {db::param(name)});
    return result.int64(0, 0) > 0;
}

void create_database_on(db::Connection& conn, std::string_view name) {
    // A database name cannot be a parameter; it goes in as a quoted identifier.
    conn.exec(R"(CREATE DATABASE )" + quoted_identifier(conn, name));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// EmbeddedDb

EmbeddedDb::EmbeddedDb(Settings settings) : settings_(std::move(settings)), auto_port_(settings_.port == 0) {}

EmbeddedDb::~EmbeddedDb() {
    end_watch();
    if (!running_) return;
    try {
        stop();
    } catch (...) {
        // Releasing the handle is quiet: the next start finds a server that did not stop
        // through its lock file.
    }
}

bool EmbeddedDb::database_exists(std::string_view name) {
    auto conn = admin_connection(*this);
    return database_exists_on(*conn, name);
}

void EmbeddedDb::create_database(std::string_view name) {
    auto conn = admin_connection(*this);
    create_database_on(*conn, name);
}

void EmbeddedDb::ensure_database(std::string_view name) {
    auto conn = admin_connection(*this);
    if (!database_exists_on(*conn, name)) create_database_on(*conn, name);
}

void EmbeddedDb::name_initial_database(std::string_view name) {
    // A database cannot be renamed from a session of its own.
    auto conn = admin_connection(*this, TEMPLATE_DATABASE);
    auto quoted = quoted_identifier(*conn, name);
    // One message, one transaction: the database has its new name and no longer initdb's
    // description of it, or neither.
    conn->exec_script(fmt::format("ALTER DATABASE {} RENAME TO {}; COMMENT ON DATABASE {} IS NULL",
                                  INITIAL_DATABASE, quoted, quoted));
}

std::string EmbeddedDb::password() const {
    if (!password_.empty()) return password_;
    return read_password(settings_.password_file);
}

std::string EmbeddedDb::url(std::string_view database) const {
    return fmt::format("postgres://{}:{}@{}:{}/{}",
                       percent::encode(settings_.user, percent::UNRESERVED_MARKS),
                       percent::encode(password(), percent::UNRESERVED_MARKS), settings_.host, settings_.port,
                       percent::encode(database, percent::UNRESERVED_MARKS));
}

// ---------------------------------------------------------------------------------------
// Bootstrap

namespace {

// Opens the main pool, then the background pool without a connection of its own: the main
// pool's first connection has just shown that the URL works, so the start waits for one
// connection, and the background loops open theirs when they first need one. On a failure
// neither stays open.
void open_pools(const std::string& url, std::optional<db::Pool>& main, std::optional<db::Pool>& background,
                bool hold_rest_of_main,
                const std::vector<std::pair<std::string, std::string>>& defaults = {}) {
    auto main_options = db::main_options();
    main_options.defaults = defaults;
    main_options.rest_of_minimum_held = hold_rest_of_main;
    auto background_options = db::background_options();
    background_options.defaults = defaults;
    main = with_context("open the main connection pool", [&] { return db::Pool::open(url, main_options); });
    try {
        background = with_context("open the background connection pool",
                                  [&] { return db::Pool::open_unconnected(url, background_options); });
    } catch (...) {
        main->close();
        main.reset();
        throw;
    }
}

}  // namespace

void record_clean_exit(const fs::path& app_data_dir, std::string_view schema) {
    // The server's state in its control file: a four-byte number after the system identifier and
    // the two version numbers, 1 once the checkpoint of a clean shutdown is written.
    constexpr std::size_t STATE_OFFSET = 16;
    constexpr int32_t SHUT_DOWN = 1;
    try {
        const std::string control = atomic_file::read_contents(control_file(app_data_dir));
        int32_t state = -1;
        if (control.size() >= STATE_OFFSET + sizeof state)
            std::memcpy(&state, control.data() + STATE_OFFSET, sizeof state);
        if (state == SHUT_DOWN && !schema.empty() && schema.find('\n') == std::string_view::npos) {
            atomic_file::Options options;
            options.mode = 0600;
            options.durability = atomic_file::Durability::Synced;
            if (!atomic_file::try_replace(app_data_dir / EXIT_RECORD, std::string(schema) + "\n" + control, options))
                return;
        }
    } catch (const std::exception&) {
        // No record: the next start settles what it finds.
    }
    forget_clean_exit(app_data_dir);
}

void forget_clean_exit(const fs::path& app_data_dir) {
    std::error_code ignored;
    fs::remove(app_data_dir / EXIT_RECORD, ignored);
}

Bootstrap connect(const fs::path& app_data_dir, const ConnectOptions& options) {
    if (auto url = config::config_env("DATABASE_URL")) {
        if (options.early) stop_early(*options.early);
        std::optional<db::Pool> main;
        std::optional<db::Pool> background;
        open_pools(*url, main, background, options.hold_rest_of_main_pool);
        // Nothing migrates a database the program does not run; one that lacks this program's
        // schema is refused here rather than served with every command failing on its tables.
        try {
            migrations::require_schema(*main,
                                       options.migrations ? *options.migrations : migrations::embedded());
        } catch (...) {
            background->close();
            main->close();
            throw;
        }
        return Bootstrap{std::move(*main), std::move(*background), nullptr};
    }

    refuse_root();
    with_context(fmt::format("create the app data directory {}", app_data_dir.string()), [&] {
        fs::create_directories(app_data_dir);
        fs::permissions(app_data_dir, fs::perms::owner_all, fs::perm_options::replace);
    });
    auto data_dir = app_data_dir / "pgdata";
    // The lock file of a server started early is that server's own.
    if (!options.early || options.early->pid < 0) stop_orphan_postgres(data_dir);
    print_line(fmt::format("pelko: starting embedded Postgres at {}", data_dir.string()));

    EmbeddedDb::Settings settings;
    settings.bin_dir = build::PG_BINDIR;
    settings.data_dir = data_dir;
    settings.password_file = app_data_dir / "pg-password";
    settings.configuration = server_configuration();
    // Declared before the pools, so on a failure the pools close first and the server
    // is stopped after them.
    auto server = std::make_shared<EmbeddedDb>(std::move(settings));
    const bool early = options.early && options.early->pid >= 0;
    if (early) server->adopt(*options.early);
    // Asked before this start's server rewrites the control file; the command that started one
    // early asked before it did.
    const auto exit_record = read_exit_record(app_data_dir);
    bool unchanged = exit_record && (early ? options.early->unchanged_since_clean_exit
                                           : unchanged_since(*exit_record, app_data_dir));
    std::optional<db::Pool> main;
    std::optional<db::Pool> background;
    try {
        with_context("set up the embedded PostgreSQL server", [&] { server->setup(); });
        print_line("pelko: embedded Postgres setup done");
        with_context("start the embedded PostgreSQL server", [&] { server->start(); });
        print_line(fmt::format("pelko: embedded Postgres started on port {}", server->port()));
        // A server started early that could not be taken may have run on the cluster.
        if (early && !server->took_early()) unchanged = false;
        auto url = server->url(DATABASE_NAME);
        // The server offers neither TLS nor GSS encryption and listens on loopback only; libpq's
        // default of asking for each before it starts costs every connection an exchange that
        // can only be refused.
        const std::vector<std::pair<std::string, std::string>> unencrypted = {{"sslmode", "disable"},
                                                                              {"gssencmode", "disable"}};
        auto ensure_database = [&] {
            with_context(fmt::format("create the database \"{}\"", DATABASE_NAME),
                         [&] { server->ensure_database(DATABASE_NAME); });
        };
        if (server->created_cluster()) {
            // The database initdb made is as new as a copy of template1 would be, and naming it
            // writes one catalog row where CREATE DATABASE would write a few hundred files. A start
            // stopped before the name is given finds initdb's database beside no "pelko" and takes
            // the other branch: its pools fail, so the database is made.
            with_context(fmt::format("create the database \"{}\"", DATABASE_NAME),
                         [&] { server->name_initial_database(DATABASE_NAME); });
            open_pools(url, main, background, options.hold_rest_of_main_pool, unencrypted);
        } else {
            // A cluster of an earlier run almost always has the database: the pools are
            // opened first, and only when they fail is the database looked for (and made),
            // so the usual start spends no connection on the check.
            try {
                open_pools(url, main, background, options.hold_rest_of_main_pool, unencrypted);
            } catch (...) {
                ensure_database();
                open_pools(url, main, background, options.hold_rest_of_main_pool, unencrypted);
            }
        }
        const auto& set = options.migrations ? *options.migrations : migrations::embedded();
        // Only what this run applies counts as pending, so a run held below the top of the
        // set does not dump the database at every start.
        auto to_version = migrations::highest(set);
        if (options.stop_at) to_version = std::min(to_version, *options.stop_at);
        // The usual start has nothing pending: one read tells so, where the backup check
        // and the locked run would take a round trip per step. A cluster as the last clean exit
        // left it, by a program of this set, needs not even that read.
        const std::string schema = migrations::fingerprint(set, options.stop_at);
        const bool schema_recorded = unchanged && exit_record->schema == schema;
        if (server->created_cluster() ||
            (!schema_recorded && !migrations::up_to_date(*main, set, options.stop_at))) {
            backup_before_migrations(*main, *server, app_data_dir, DATABASE_NAME, to_version);
            // Only a cluster this start made is known to hold nothing of its own, so only it takes the
            // schema at once; every other database goes the way its history went.
            const migrations::Baseline* baseline = options.baseline;
            if (!baseline && !options.migrations) baseline = &migrations::schema_baseline();
            with_context("apply the schema migrations", [&] {
                migrations::run(*main, set, options.stop_at, server->created_cluster() ? baseline : nullptr);
            });
        }
        with_context("flush the new database cluster to disk", [&] { server->wait_until_durable(); });
        print_line("pelko: embedded Postgres ready (migrations applied)");
        return Bootstrap{std::move(*main), std::move(*background), server, schema,
                         server->created_cluster() || unchanged};
    } catch (...) {
        if (background) background->close();
        if (main) main->close();
        throw;
    }
}

}  // namespace pelko::embedded_db
