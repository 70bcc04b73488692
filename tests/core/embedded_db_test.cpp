#include "core/embedded_db.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "build_config.hpp"
#include "support/descriptors.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace pelko::embedded_db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Helpers

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) env_strings.emplace_back(*entry);
    for (const auto& entry : extra_env) env_strings.push_back(entry);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("could not run {}", args[0]));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that lives until the test ends it, and whose state says whether anybody
// signalled it.
class SleepChild {
public:
    SleepChild() : pid_(spawn({"/bin/sleep", "600"})) {}
    ~SleepChild() {
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
    }
    pid_t pid() const { return pid_; }
    // True while it runs, unsignalled and unreaped.
    bool untouched() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_;
};

uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> pelko_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto& line : lines_of(text))
        if (line.starts_with("pelko: ")) lines.push_back(line);
    return lines;
}

template <class F>
std::string stderr_of(F&& body) {
    testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

using test::read_file;
using test::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

EmbeddedDb::Settings settings_for(const fs::path& app_dir) {
    EmbeddedDb::Settings settings;
    settings.bin_dir = build::PG_BINDIR;
    settings.data_dir = app_dir / "pgdata";
    settings.password_file = app_dir / "pg-password";
    settings.configuration = server_configuration();
    return settings;
}

bool wait_until_gone(const fs::path& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool table_exists(const db::Pool& pool, const std::string& name) {
    return pool.acquire()->exec(R"(SELECT to_regclass($1) IS NOT NULL)", {db::param(name)}).boolean(0, 0);
}

// Owns a migration set built from sources kept alive beside it.
struct MigrationSet {
    using Files = std::vector<std::pair<std::string, std::string>>;
    explicit MigrationSet(Files files) : texts(std::move(files)) {
        std::vector<migrations::SourceFile> sources;
        for (const auto& [name, sql] : texts) sources.push_back({name, sql});
        set = migrations::from_sources(sources);
    }
    Files texts;
    std::vector<migrations::Migration> set;
};

const MigrationSet& one_table() {
    static const MigrationSet set(
        MigrationSet::Files{{"0001_first.sql", "CREATE TABLE first_table (id BIGINT PRIMARY KEY);"}});
    return set;
}

const MigrationSet& two_tables() {
    static const MigrationSet set(
        MigrationSet::Files{{"0001_first.sql", "CREATE TABLE first_table (id BIGINT PRIMARY KEY);"},
                            {"0002_second.sql", "CREATE TABLE second_table (id BIGINT PRIMARY KEY);"}});
    return set;
}

// Every start of the embedded path runs with the gate shut and a DATABASE_URL that must
// be ignored, so none of these tests can reach an outside server by accident.
class EmbeddedConnect : public ::testing::Test {
protected:
    test::ScopedEnv gate_{"PELKO_UNSAFE_ENV", nullptr};
    test::ScopedEnv url_{"DATABASE_URL", "postgres://nobody:nothing@127.0.0.1:1/elsewhere"};
};

// ---------------------------------------------------------------------------------------
// Start-up

TEST_F(EmbeddedConnect, FirstStartInitialisesTheClusterAndPrintsTheStartUpLinesInOrder) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("first") / "app";
    Bootstrap boot;
    auto output = stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
    ASSERT_NE(boot.server, nullptr);

    auto data_dir = app / "pgdata";
    EXPECT_EQ(pelko_lines(output),
              (std::vector<std::string>{
                  fmt::format("pelko: starting embedded Postgres at {}", data_dir.string()),
                  "pelko: embedded Postgres setup done",
                  fmt::format("pelko: embedded Postgres started on port {}", boot.server->port()),
                  "pelko: embedded Postgres ready (migrations applied)",
              }));
    EXPECT_TRUE(fs::exists(data_dir / "postgresql.conf"));
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(mode_of(app / "pg-password"), 0600u);
    auto password = boot.server->password();
    EXPECT_GE(password.size(), 32u);
    EXPECT_EQ(output.find(password), std::string::npos);
    EXPECT_EQ(read_file(data_dir / "start.log").find(password), std::string::npos);

    // The program's database is the one initdb made, under the program's name.
    EXPECT_TRUE(boot.server->database_exists(DATABASE_NAME));
    EXPECT_FALSE(boot.server->database_exists("postgres"));
    EXPECT_EQ(boot.main.database(), DATABASE_NAME);
    EXPECT_EQ(boot.background.database(), DATABASE_NAME);
    EXPECT_TRUE(table_exists(boot.main, "first_table"));
    EXPECT_FALSE(fs::exists(app / "backups"));

    // The server takes no connection but TCP on loopback, keeps fsync on and answers a commit once
    // it is on the disk.
    auto lease = boot.main.acquire();
    EXPECT_EQ(lease->exec("SHOW listen_addresses").text(0, 0), "127.0.0.1");
    EXPECT_EQ(lease->exec("SHOW unix_socket_directories").text(0, 0), "");
    EXPECT_EQ(lease->exec("SHOW synchronous_commit").text(0, 0), "on");
    EXPECT_EQ(lease->exec("SHOW wal_level").text(0, 0), "minimal");
    // This build of the server compresses with lz4, and takes the checkpoint spacing as given.
    EXPECT_EQ(lease->exec("SHOW wal_compression").text(0, 0), "lz4");
    EXPECT_EQ(lease->exec("SHOW max_wal_size").text(0, 0), "4GB");
    EXPECT_EQ(lease->exec("SHOW fsync").text(0, 0), "on");
    EXPECT_EQ(lease->exec("SHOW lc_messages").text(0, 0), "C");
    EXPECT_EQ(lease->exec("SELECT current_setting('server_version_num')::int / 10000").int64(0, 0),
              std::stoi(build::PG_VERSION));
    // A server that offers no encryption is not asked for it.
    EXPECT_EQ(test::connection_setting(lease->raw(), "sslmode"), "disable");
    EXPECT_EQ(test::connection_setting(lease->raw(), "gssencmode"), "disable");
}

TEST_F(EmbeddedConnect, SecondStartKeepsTheClusterTakesANewPortAndBacksUpBeforeNewMigrations) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("second") / "app";
    uint16_t first_port = 0;
    {
        Bootstrap boot;
        stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
        first_port = boot.server->port();
        boot.main.acquire()->exec("INSERT INTO first_table (id) VALUES (7)");
        boot.main.close();
        boot.background.close();
        stderr_of([&] { boot.server->shutdown_blocking(10s); });
    }
    auto conf_before = fs::last_write_time(app / "pgdata" / "postgresql.conf");
    auto password_before = read_file(app / "pg-password");

    // Holding the first port shows that the second start chose its own.
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first_port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int reuse = 1;
    ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // When the bind fails another process holds the port, which keeps the second start
    // off it just the same.
    (void)::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);

    Bootstrap boot;
    auto output = stderr_of([&] { boot = connect(app, {.migrations = &two_tables().set}); });
    EXPECT_NE(boot.server->port(), first_port);
    EXPECT_EQ(fs::last_write_time(app / "pgdata" / "postgresql.conf"), conf_before);
    EXPECT_EQ(read_file(app / "pg-password"), password_before);
    EXPECT_EQ(boot.main.acquire()->exec("SELECT id FROM first_table").int64(0, 0), 7);
    EXPECT_TRUE(table_exists(boot.main, "second_table"));

    auto lines = pelko_lines(output);
    ASSERT_EQ(lines.size(), 5u) << output;
    EXPECT_TRUE(lines[3].starts_with(
        fmt::format("pelko: backing up database before migrating 1 -> 2 ({}/pre-migrate-1-to-2-",
                    (app / "backups").string())))
        << lines[3];
    EXPECT_EQ(lines[4], "pelko: embedded Postgres ready (migrations applied)");
    auto backups = names_in(app / "backups");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].starts_with("pre-migrate-1-to-2-"));
}

// A start knows there is nothing for it in the database only on a new cluster or on one exactly as
// a recorded clean exit left it: a run that ended without its record, by a kill or by work left, is
// a run on the cluster all the same, and a record of another migration set still has its
// migrations applied.
TEST_F(EmbeddedConnect, OnlyACleanExitsRecordOfTheClusterAsItStandsTellsAStartThereIsNothingForIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("exit-record") / "app";
    auto start = [&](const MigrationSet& set) {
        Bootstrap boot;
        stderr_of([&] { boot = connect(app, {.migrations = &set.set}); });
        return boot;
    };
    auto stop = [&](Bootstrap& boot, bool recorded) {
        boot.main.close();
        boot.background.close();
        stderr_of([&] { boot.server->shutdown_blocking(10s); });
        if (recorded) record_clean_exit(app, boot.schema);
    };
    {
        Bootstrap boot = start(one_table());
        EXPECT_TRUE(boot.nothing_for_the_start);
        EXPECT_EQ(boot.schema, migrations::fingerprint(one_table().set));
        stop(boot, true);
    }
    ASSERT_TRUE(read_exit_record(app));
    {
        Bootstrap boot = start(one_table());
        EXPECT_TRUE(boot.nothing_for_the_start);
        boot.main.acquire()->exec("INSERT INTO first_table (id) VALUES (1)");
        stop(boot, false);
    }
    // The first exit's record is still there, but a server has run on the cluster since.
    ASSERT_TRUE(read_exit_record(app));
    {
        Bootstrap boot = start(one_table());
        EXPECT_FALSE(boot.nothing_for_the_start);
        EXPECT_EQ(boot.main.acquire()->exec("SELECT count(*) FROM first_table").int64(0, 0), 1);
        stop(boot, true);
    }
    {
        Bootstrap boot = start(two_tables());
        EXPECT_TRUE(boot.nothing_for_the_start);
        EXPECT_TRUE(table_exists(boot.main, "second_table"));
        EXPECT_EQ(boot.schema, migrations::fingerprint(two_tables().set));
        stop(boot, false);
    }
}

// A control file as the server lays it out: its state, a four-byte number, after the system
// identifier and the two version numbers; the rest stands for the checkpoint and the times.
std::string control_file_with(int32_t state, char rest) {
    std::string bytes(8192, rest);
    std::memcpy(bytes.data() + 16, &state, sizeof state);
    return bytes;
}

TEST(ExitRecord, OnlyACleanShutdownIsRecordedAndTheRecordHoldsWhileTheControlFileIsItsCopy) {
    const auto app = test::temp_dir("exit-record-file") / "app";
    const auto control = app / "pgdata" / "global" / "pg_control";
    const struct {
        const char* name;
        int32_t state;
        bool recorded;
    } cases[] = {
        {"shut down", 1, true},
        {"in production: the server was killed", 6, false},
        {"shutting down: the stop timed out", 3, false},
        {"in crash recovery", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier exit recorded goes whatever this one finds.
        test::write_file(app / EXIT_RECORD, "schema-0\n" + control_file_with(1, 'z'));
        test::write_file(control, control_file_with(c.state, 'a'));
        record_clean_exit(app, "schema-1");
        const auto record = read_exit_record(app);
        ASSERT_EQ(record.has_value(), c.recorded);
        if (!record) continue;
        EXPECT_EQ(record->schema, "schema-1");
        EXPECT_EQ(mode_of(app / EXIT_RECORD), 0600u);
        EXPECT_TRUE(unchanged_since(*record, app));
        // A server's start rewrites the control file, and so does its next clean shutdown.
        test::write_file(control, control_file_with(6, 'a'));
        EXPECT_FALSE(unchanged_since(*record, app));
        test::write_file(control, control_file_with(1, 'b'));
        EXPECT_FALSE(unchanged_since(*record, app));
        fs::remove(control);
        EXPECT_FALSE(unchanged_since(*record, app));
    }
    test::write_file(control, control_file_with(1, 'a'));
    record_clean_exit(app, "schema-1");
    ASSERT_TRUE(read_exit_record(app));
    forget_clean_exit(app);
    EXPECT_FALSE(fs::exists(app / EXIT_RECORD));
    // A record cut short is none.
    for (const std::string text : {"", "\n", "schema-only", "\nbytes", "schema\n"}) {
        test::write_file(app / EXIT_RECORD, text);
        EXPECT_FALSE(read_exit_record(app)) << text;
    }
}

TEST_F(EmbeddedConnect, ANewClusterWhoseFlushNeverFinishedIsMadeAnew) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("unflushed") / "app";
    auto marker = app / "pgdata.unflushed";
    {
        Bootstrap boot;
        stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
        // By the time the database is handed out the new cluster is on disk.
        EXPECT_FALSE(fs::exists(marker));
        boot.main.acquire()->exec("INSERT INTO first_table (id) VALUES (7)");
        boot.main.close();
        boot.background.close();
        stderr_of([&] { boot.server->shutdown_blocking(10s); });
    }
    auto password_before = read_file(app / "pg-password");

    // What a crash between initdb and the end of its flush leaves: the marker, beside a
    // cluster that may be only partly on disk.
    write_file(marker, "initdb\n");
    Bootstrap boot;
    auto output = stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
    auto lines = pelko_lines(output);
    ASSERT_EQ(lines.size(), 5u) << output;
    EXPECT_EQ(lines[1], fmt::format("pelko: remaking the new database cluster at {}, which may not have "
                                    "reached the disk",
                                    (app / "pgdata").string()));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(read_file(app / "pg-password"), password_before);
    EXPECT_EQ(boot.main.acquire()->exec("SELECT count(*) FROM first_table").int64(0, 0), 0);
}

// What a first start stopped after the new cluster reached the disk but before its database was
// named leaves: a cluster with initdb's database only. The next start makes the program's.
TEST_F(EmbeddedConnect, AClusterWhoseDatabaseWasNeverNamedGetsItMade) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("unnamed") / "app";
    fs::create_directories(app);
    {
        EmbeddedDb made(settings_for(app));
        made.setup();
        made.wait_until_durable();
    }
    Bootstrap boot;
    auto output = stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
    auto lines = pelko_lines(output);
    ASSERT_EQ(lines.size(), 4u) << output;
    EXPECT_EQ(lines[3], "pelko: embedded Postgres ready (migrations applied)");
    EXPECT_EQ(boot.main.database(), DATABASE_NAME);
    EXPECT_TRUE(table_exists(boot.main, "first_table"));
    EXPECT_TRUE(boot.server->database_exists("postgres"));
}

// ---------------------------------------------------------------------------------------
// The password verifier

std::string stored_verifier(const db::Pool& pool) {
    return pool.acquire()->exec("SELECT rolpassword FROM pg_authid WHERE rolname = current_user").text(0, 0);
}

// A connection of its own, so that the handshake is the one the stored verifier asks for now.
bool connects_with(const EmbeddedDb& server, const std::string& password) {
    const auto port = std::to_string(server.port());
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {server.settings().host.c_str(),
                            port.c_str(),
                            server.settings().user.c_str(),
                            password.c_str(),
                            DATABASE_NAME,
                            "disable",
                            nullptr};
    pg_conn* conn = PQconnectdbParams(keys, values, 0);
    const bool connected = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return connected;
}

TEST(PasswordVerifier, RoundsAreReadOnlyFromAScramVerifier) {
    const struct {
        std::string text;
        std::optional<int> rounds;
    } cases[] = {
        {"SCRAM-SHA-256$4096:c2FsdA==$a2V5:a2V5", 4096},
        {"SCRAM-SHA-256$32:c2FsdA==$a2V5:a2V5", 32},
        {"md5" + std::string(32, 'a'), std::nullopt},
        {"SCRAM-SHA-256$:c2FsdA==$a2V5:a2V5", std::nullopt},
        {"SCRAM-SHA-256$0:c2FsdA==$a2V5:a2V5", std::nullopt},
        {"SCRAM-SHA-256$12", std::nullopt},
        {"SCRAM-SHA-256$99999999999:x$y:z", std::nullopt},
        {"plain password", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(verifier_rounds(c.text), c.rounds) << c.text;
    // A new salt every time, so two clusters never share a verifier for one password.
    EXPECT_NE(password_verifier("same"), password_verifier("same"));
    EXPECT_EQ(verifier_rounds(password_verifier("same")), VERIFIER_ROUNDS);
}

TEST_F(EmbeddedConnect, ANewClusterKeepsTheProgramsRoundsAndTakesItsPassword) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("verifier-new") / "app";
    Bootstrap boot;
    stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
    const auto verifier = stored_verifier(boot.main);
    EXPECT_EQ(verifier_rounds(verifier), VERIFIER_ROUNDS) << verifier;
    // initdb's copy of it went with initdb's run.
    for (const auto& name : names_in(app)) EXPECT_FALSE(name.starts_with("pg-verifier")) << name;
    const auto password = read_file(app / "pg-password").substr(0, boot.server->password().size());
    EXPECT_EQ(password, boot.server->password());
    // The server checks the client's proof against the stored key and the client the server's
    // signature against the server key, so only a verifier of this very password lets it in.
    EXPECT_TRUE(connects_with(*boot.server, password));
    EXPECT_FALSE(connects_with(*boot.server, "not" + password));
    EXPECT_FALSE(boot.server->settle_verifier(boot.background));
    EXPECT_EQ(stored_verifier(boot.main), verifier);
}

TEST_F(EmbeddedConnect, AClusterWithPostgresOwnRoundsIsRewrittenAtTheNextStartAndStillConnects) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("verifier-old") / "app";
    std::string password;
    {
        Bootstrap boot;
        stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
        password = boot.server->password();
        // What a cluster made before the program chose its rounds holds: PostgreSQL's own hashing
        // of the same password.
        boot.main.acquire()->exec_script(fmt::format(
            "SET password_encryption = 'scram-sha-256'; ALTER ROLE CURRENT_USER PASSWORD '{}'", password));
        EXPECT_EQ(verifier_rounds(stored_verifier(boot.main)), 4096);
        boot.main.close();
        boot.background.close();
        stderr_of([&] { boot.server->shutdown_blocking(10s); });
    }
    const auto password_file = read_file(app / "pg-password");
    Bootstrap boot;
    stderr_of([&] { boot = connect(app, {.migrations = &one_table().set}); });
    EXPECT_TRUE(boot.server->settle_verifier(boot.background));
    EXPECT_EQ(verifier_rounds(stored_verifier(boot.main)), VERIFIER_ROUNDS);
    // The password stays: the pools' open connections and new ones alike go on with it.
    EXPECT_EQ(read_file(app / "pg-password"), password_file);
    EXPECT_EQ(boot.main.acquire()->exec("SELECT count(*) FROM first_table").int64(0, 0), 0);
    EXPECT_TRUE(connects_with(*boot.server, password));
    EXPECT_FALSE(boot.server->settle_verifier(boot.background));
}

TEST_F(EmbeddedConnect, AFailingMigrationStopsTheServerItStarted) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto app = test::temp_dir("failing") / "app";
    MigrationSet broken(MigrationSet::Files{{"0001_broken.sql", "CREATE TABLE broken (;"}});
    try {
        stderr_of([&] { connect(app, {.migrations = &broken.set}); });
        FAIL() << "connect succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "apply the schema migrations");
        EXPECT_GE(e.chain().size(), 2u);
    }
    EXPECT_FALSE(fs::exists(app / "pgdata" / "postmaster.pid"));
}

// Nothing migrates an outside database: one at the program's set is taken as it stands, and one
// without the set's schema, behind it or ahead of it is refused with what it lacks.
TEST(EmbeddedDbConnect, DatabaseUrlBehindTheOpenGateOpensThePoolsStartsNothingAndRefusesAnotherSchema) {
    static const MigrationSet three_tables(
        MigrationSet::Files{{"0001_first.sql", "CREATE TABLE first_table (id BIGINT PRIMARY KEY);"},
                            {"0002_second.sql", "CREATE TABLE second_table (id BIGINT PRIMARY KEY);"},
                            {"0003_third.sql", "CREATE TABLE third_table (id BIGINT PRIMARY KEY);"}});
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    struct Case {
        const char* name;
        const MigrationSet* applied;
        std::string refusal;  // "{}" for the database; empty: taken
    } cases[] = {
        {"current", &two_tables(), ""},
        {"bare", nullptr, "{} has no schema"},
        {"behind", &one_table(), "the schema of {} is 1 migration behind this program (at 1 of 2)"},
        {"ahead", &three_tables,
         "the schema of {} is 1 migration ahead of this program (at 3 of 2): a newer version of the program "
         "migrated it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = test::empty_database_url(c.name);
        if (c.applied != nullptr) migrations::run(db::Pool::open(url, db::main_options()), c.applied->set);
        test::ScopedEnv database_url("DATABASE_URL", url.c_str());
        auto app = test::temp_dir(c.name) / "app";
        const std::string where = fmt::format("the database \"{}\" at {}:{}", test::database_name(url),
                                              test::cluster().settings().host, test::cluster().port());
        Bootstrap boot;
        std::string output;
        try {
            output = stderr_of([&] { boot = connect(app, {.migrations = &two_tables().set}); });
            EXPECT_EQ(c.refusal, "") << "taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), fmt::format(fmt::runtime(c.refusal), where));
            continue;
        }
        EXPECT_EQ(boot.server, nullptr);
        EXPECT_EQ(boot.main.database(), test::database_name(url));
        EXPECT_EQ(boot.background.database(), test::database_name(url));
        EXPECT_FALSE(table_exists(boot.main, "third_table"));
        EXPECT_FALSE(fs::exists(app));
        EXPECT_TRUE(pelko_lines(output).empty()) << output;
    }
}

TEST_F(EmbeddedConnect, RootIsRefusedOnTheEmbeddedPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "only checkable as root";
    auto app = test::temp_dir("root") / "app";
    try {
        connect(app);
        FAIL() << "connect succeeded as root";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(),
                  "the embedded PostgreSQL server cannot run as root — run Tavlin as a normal user, or point "
                  "DATABASE_URL at a running server");
    }
    EXPECT_FALSE(fs::exists(app / "pgdata"));
}

TEST(EmbeddedDbSetup, MissingProgramsAndAnotherVersionAreClearErrors) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("setup");
    auto empty_bin = dir / "empty-bin";
    fs::create_directory(empty_bin);
    // A folder with the real programs but a postgres that reports another major version.
    auto other_bin = dir / "other-bin";
    fs::create_directory(other_bin);
    for (const char* program : {"initdb", "pg_ctl", "pg_dump"})
        fs::create_symlink(fs::path(build::PG_BINDIR) / program, other_bin / program);
    write_file(other_bin / "postgres", "#!/bin/sh\necho 'postgres (PostgreSQL) 9.6.24'\n");
    fs::permissions(other_bin / "postgres", fs::perms::owner_all);
    // The version is asked while initdb runs (the real one, behind its link), so the cluster it
    // makes has to go again.
    fs::create_directories(dir / "app");

    struct Case {
        fs::path bin_dir;
        std::string message;
    } cases[] = {
        {empty_bin, fmt::format("the PostgreSQL program {} is missing (install the postgresql-{} package)",
                                (empty_bin / "initdb").string(), build::PG_VERSION)},
        {other_bin, fmt::format("PostgreSQL {} is required, but {} is version 9", build::PG_VERSION,
                                (other_bin / "postgres").string())},
    };
    for (const auto& c : cases) {
        auto settings = settings_for(dir / "app");
        settings.bin_dir = c.bin_dir;
        EmbeddedDb server(settings);
        try {
            server.setup();
            ADD_FAILURE() << "setup succeeded with " << c.bin_dir;
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), c.message);
        }
        EXPECT_FALSE(fs::exists(dir / "app" / "pgdata"));
    }
}

// Makes a cluster under `dir`/app with the real programs, and beside it a folder `dir`/bin of the
// real programs but for postgres, whose script answers --version with `answer` (a shell command)
// and runs the real server otherwise; gives the settings of the cluster, still on the real programs.
EmbeddedDb::Settings cluster_with_scripted_postgres(const fs::path& dir) {
    auto settings = settings_for(dir / "app");
    fs::create_directories(dir / "app");
    {
        EmbeddedDb made(settings);
        made.setup();
        made.wait_until_durable();
    }
    fs::create_directory(dir / "bin");
    for (const char* program : {"initdb", "pg_ctl", "pg_dump"})
        fs::create_symlink(fs::path(build::PG_BINDIR) / program, dir / "bin" / program);
    return settings;
}

void write_scripted_postgres(const fs::path& bin, std::string_view answer) {
    write_file(bin / "postgres",
               fmt::format("#!/bin/sh\nif [ \"$1\" = --version ]; then {}; exit 0; fi\nexec {} \"$@\"\n",
                           answer, (fs::path(build::PG_BINDIR) / "postgres").string()));
    fs::permissions(bin / "postgres", fs::perms::owner_all);
}

// An existing cluster's start does not wait for the version check, so the server may be up by
// the time a mismatch is known: the start still fails with the version's error, and the server
// goes with the handle.
TEST(EmbeddedDbSetup, AnotherVersionFailsTheStartOfAnExistingCluster) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("version");
    auto settings = cluster_with_scripted_postgres(dir);
    write_scripted_postgres(dir / "bin", "echo 'postgres (PostgreSQL) 9.6.24'");
    settings.bin_dir = dir / "bin";
    {
        EmbeddedDb server(settings);
        server.setup();
        try {
            server.start();
            ADD_FAILURE() << "the start succeeded with another version";
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), fmt::format("PostgreSQL {} is required, but {} is version 9",
                                            build::PG_VERSION, (settings.bin_dir / "postgres").string()));
        }
    }
    EXPECT_TRUE(wait_until_gone(settings.data_dir / "postmaster.pid", 60s));
}

// The version check starts postgres once for a program, and again only when that file changes:
// each start of an existing cluster with a program seen before takes the remembered answer.
TEST(EmbeddedDbSetup, TheVersionIsAskedOnceOfAnUnchangedProgramAndAgainWhenItChanges) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("version-stamp");
    auto settings = cluster_with_scripted_postgres(dir);
    settings.bin_dir = dir / "bin";
    // The script notes each time it is asked for its version.
    const auto asked = dir / "asked";
    auto answer = [&](std::string_view command) {
        return fmt::format("echo asked >> {}; {}", asked.string(), command);
    };
    auto times_asked = [&] { return lines_of(test::read_file(asked)).size(); };
    const std::string real_answer =
        fmt::format("{} --version", (fs::path(build::PG_BINDIR) / "postgres").string());
    auto start_and_stop = [&] {
        EmbeddedDb server(settings);
        server.setup();
        server.start();
        server.shutdown_blocking(std::chrono::seconds(30));
    };

    write_scripted_postgres(settings.bin_dir, answer(real_answer));
    start_and_stop();
    EXPECT_EQ(times_asked(), 1u);
    start_and_stop();
    start_and_stop();
    EXPECT_EQ(times_asked(), 1u);

    // The same answer from a rewritten file is asked for again, once.
    write_scripted_postgres(settings.bin_dir, answer(": rewritten; " + real_answer));
    start_and_stop();
    start_and_stop();
    EXPECT_EQ(times_asked(), 2u);

    // A program that now answers another version fails the start, remembered or not.
    write_scripted_postgres(settings.bin_dir, answer("echo 'postgres (PostgreSQL) 9.6.24'"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EmbeddedDb server(settings);
        server.setup();
        EXPECT_THROW(server.start(), Error);
    }
    EXPECT_EQ(times_asked(), 4u);
    EXPECT_TRUE(wait_until_gone(settings.data_dir / "postmaster.pid", 60s));
}

// initdb refuses a postgres of another version than its own and writes that version into the
// cluster it makes, so a new cluster of the real programs needs no question of its own: the
// answer is remembered from the cluster for the starts that follow.
TEST(EmbeddedDbSetup, ANewClusterOfTheRealProgramsRemembersTheirVersionFromInitdb) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("version-initdb");
    fs::create_directories(dir / "app");
    auto settings = settings_for(dir / "app");
    EmbeddedDb server(settings);
    server.setup();
    const auto postgres = (settings.bin_dir / "postgres").string();
    const auto stamp = test::read_file(settings.data_dir.parent_path() / "pg-version-checked");
    EXPECT_TRUE(stamp.starts_with(fmt::format("postgres {} of {}\n", build::PG_VERSION, postgres))) << stamp;
    server.start();
    server.shutdown_blocking(std::chrono::seconds(30));
}

TEST(EmbeddedDbSettings, ServerConfigurationKeepsTheServerOnLoopback) {
    EXPECT_EQ(server_configuration(), (std::map<std::string, std::string>{
                                          {"lc_messages", "C"},
                                          {"listen_addresses", "127.0.0.1"},
                                          {"max_wal_senders", "0"},
                                          {"max_wal_size", "4GB"},
                                          {"unix_socket_directories", ""},
                                          {"wal_compression", "lz4"},
                                          {"wal_level", "minimal"},
                                      }));
}

TEST(EmbeddedDbSettings, UrlCarriesUserPasswordHostPortAndName) {
    auto& server = test::cluster();
    EXPECT_EQ(server.url("pelko"),
              fmt::format("postgres://postgres:{}@127.0.0.1:{}/pelko", server.password(), server.port()));
}

TEST(EmbeddedDbSettings, SettingsThatTheShellCouldReadAreRefusedAndOnesTheServerRejectsAreReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        // The message expected for the port the start picked, and a text its causes carry.
        std::function<std::string(uint16_t)> message;
        std::vector<std::string> in_causes;
    };
    auto dir = test::temp_dir("settings");
    const Case cases[] = {
        {"shell text",
         "application_name",
         "x' $(touch " + (dir / "ran").string() + ") '",
         [](uint16_t) {
             return std::string("the server setting \"application_name\" cannot be passed to the server");
         },
         {}},
        {"a value the server rejects",
         "shared_buffers",
         "plenty",
         [](uint16_t port) { return fmt::format("pg_ctl start failed on port {}", port); },
         {"the server exited before it accepted connections", "shared_buffers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir / c.key);
        auto settings = settings_for(dir / c.key);
        settings.configuration[c.key] = c.value;
        EmbeddedDb server(settings);
        server.setup();
        try {
            server.start();
            ADD_FAILURE() << "start succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message(server.port()));
            auto text = full_message(e);
            for (const auto& part : c.in_causes) EXPECT_NE(text.find(part), std::string::npos) << text;
        }
        EXPECT_FALSE(fs::exists(dir / "ran"));
        EXPECT_FALSE(fs::exists(dir / c.key / "pgdata" / "postmaster.pid"));
    }
}

TEST(TestCluster, FreshDatabasesAreMigratedCopiesAndEmptyOnesAreBare) {
    auto first = test::fresh_database_url("copy one");
    auto second = test::fresh_database_url("copy one");
    auto empty = test::empty_database_url("bare");
    EXPECT_NE(test::database_name(first), test::database_name(second));
    auto first_pool = db::connect(first);
    auto second_pool = db::connect(second);
    auto empty_pool = db::connect(empty);
    EXPECT_EQ(migrations::applied_version(first_pool), migrations::highest(migrations::embedded()));
    EXPECT_EQ(migrations::applied_version(second_pool), migrations::highest(migrations::embedded()));
    EXPECT_EQ(migrations::applied_version(empty_pool), std::nullopt);

    first_pool.acquire()->exec("CREATE TABLE only_in_first (id INT)");
    EXPECT_TRUE(table_exists(first_pool, "only_in_first"));
    EXPECT_FALSE(table_exists(second_pool, "only_in_first"));
    EXPECT_FALSE(table_exists(empty_pool, "only_in_first"));
}

// ---------------------------------------------------------------------------------------
// Stopping

TEST(EmbeddedDbStop, ShutdownBlockingStopsTheServerAndSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("shutdown");
    EmbeddedDb server(settings_for(dir));
    server.setup();
    server.start();
    auto pid_file = dir / "pgdata" / "postmaster.pid";
    ASSERT_TRUE(fs::exists(pid_file));

    EXPECT_EQ(stderr_of([&] { server.shutdown_blocking(10s); }), "pelko: embedded Postgres stopped\n");
    EXPECT_FALSE(fs::exists(pid_file));

    // A server that is not running cannot be stopped: the failure line carries pg_ctl's words.
    auto output = stderr_of([&] { server.shutdown_blocking(10s); });
    EXPECT_TRUE(output.starts_with("pelko: embedded Postgres stop failed: pg_ctl: PID file")) << output;
    EXPECT_EQ(pelko_lines(output).size(), 1u) << output;

    // Too short a wait gives the time-out line; the server still goes down on its own.
    server.start();
    EXPECT_EQ(stderr_of([&] { server.shutdown_blocking(1ms); }), "pelko: embedded Postgres stop timed out\n");
    EXPECT_TRUE(wait_until_gone(pid_file, 60s));
}

TEST(EmbeddedDbStop, ReleasingTheHandleStopsItsServer) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("release");
    auto pid_file = dir / "pgdata" / "postmaster.pid";
    {
        EmbeddedDb server(settings_for(dir));
        server.setup();
        server.start();
        ASSERT_TRUE(fs::exists(pid_file));
    }
    EXPECT_FALSE(fs::exists(pid_file));
}

pid_t postmaster_of(const fs::path& pid_file) {
    auto text = read_file(pid_file);
    return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

TEST(EmbeddedDbRestart, AKilledServerComesBackOnItsPortAndThePoolReconnectsButAStopIsFinal) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("killed");
    EmbeddedDb server(settings_for(dir));
    server.setup();
    server.start();
    const uint16_t port = server.port();
    auto pid_file = dir / "pgdata" / "postmaster.pid";
    const pid_t killed = postmaster_of(pid_file);
    db::Pool pool = db::connect(server.url("postgres"));
    // This row must survive the kill.
    pool.acquire()->exec_script("CREATE TABLE kept (id INT); INSERT INTO kept VALUES (7)");
    const std::string STARTED = "SELECT pg_postmaster_start_time()::text, (SELECT id FROM kept)";
    const std::string first_start = pool.acquire()->exec(STARTED).text(0, 0);

    bool answered = false;
    auto output = stderr_of([&] {
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        // A backend of the killed server may still answer for a moment; only the new server's
        // answer counts.
        answered = test::eventually(
            [&] {
                try {
                    db::Result row = pool.acquire()->exec(STARTED);
                    return row.text(0, 0) != first_start && row.int64(0, 1) == 7;
                } catch (const Error&) {
                    return false;
                }
            },
            60s);
    });

    EXPECT_TRUE(answered) << output;
    EXPECT_EQ(server.port(), port);
    EXPECT_NE(postmaster_of(pid_file), killed);
    EXPECT_EQ(pelko_lines(output), (std::vector<std::string>{
                                       "pelko: embedded Postgres exited unexpectedly; restarting it",
                                       fmt::format("pelko: embedded Postgres restarted on port {}", port),
                                   }));

    pool.close();
    EXPECT_EQ(stderr_of([&] {
                  server.shutdown_blocking(10s);
                  // Long enough for a restart to have shown itself had the stop started one.
                  std::this_thread::sleep_for(1s);
              }),
              "pelko: embedded Postgres stopped\n");
    EXPECT_FALSE(fs::exists(pid_file));
}

// One client backend killed, as the OOM killer picks one: the server ends every other session and
// recovers. What was committed before stays; a connection lent between statements and one idle in
// the pool carry on with their next statement once the server is back; one inside a transaction
// fails.
TEST(EmbeddedDbRestart, AKilledBackendEndsEverySessionAndThePoolCarriesOnOutsideATransaction) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("backend");
    EmbeddedDb server(settings_for(dir));
    server.setup();
    server.start();
    std::atomic<int> lost{0};
    db::on_sessions_lost([&lost] { ++lost; });
    db::PoolOptions options = db::main_options();
    // Recovery on a loaded machine may outlast the program's 5 s.
    options.acquire_timeout = 60s;
    db::Pool pool = db::Pool::open(server.url("postgres"), options);
    pool.acquire()->exec("CREATE TABLE kept (id INT)");
    for (int row = 0; row < 20; ++row) pool.acquire()->exec("INSERT INTO kept VALUES ($1)", {db::param(row)});
    std::optional<db::Lease> idle = pool.acquire();
    const int64_t idle_pid = (*idle)->exec("SELECT pg_backend_pid()").int64(0, 0);
    idle.reset();
    db::Lease between = pool.acquire();
    db::Lease inside = pool.acquire();
    inside->exec("BEGIN");
    inside->exec("INSERT INTO kept VALUES (100)");
    db::Lease victim = pool.acquire();
    const std::vector<int64_t> ended = {between->exec("SELECT pg_backend_pid()").int64(0, 0),
                                        inside->exec("SELECT pg_backend_pid()").int64(0, 0), idle_pid};

    ASSERT_EQ(::kill(static_cast<pid_t>(victim->exec("SELECT pg_backend_pid()").int64(0, 0)), SIGKILL), 0);
    // The other sessions are ended by the server itself; the next statements come after that.
    ASSERT_TRUE(test::eventually(
        [&] {
            return std::all_of(ended.begin(), ended.end(),
                               [](int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; });
        },
        60s));
    EXPECT_EQ(between->exec("SELECT count(*) FROM kept").int64(0, 0), 20);
    EXPECT_THROW(inside->exec("COMMIT"), Error);
    EXPECT_TRUE(inside->broken());
    EXPECT_EQ(pool.acquire()->exec("SELECT count(*) FROM kept").int64(0, 0), 20);
    EXPECT_GE(lost, 1);
    db::on_sessions_lost(nullptr);
}

TEST(EmbeddedDbStart, TheServerHoldsNoDescriptorOfThisProcessButItsStreams) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    test::LeakyDescriptors leaky;
    auto dir = test::temp_dir("server-fds");
    EmbeddedDb server(settings_for(dir));
    server.setup();
    server.start();
    const pid_t postmaster = std::stoi(test::read_file(dir / "pgdata" / "postmaster.pid"));
    EXPECT_EQ(test::inherited(postmaster, leaky.links()), std::vector<std::string>{});
    const std::map<int, std::string> streams = test::descriptor_links(postmaster);
    EXPECT_EQ(streams.at(0), "/dev/null");
    EXPECT_EQ(streams.at(1), (dir / "pgdata" / "start.log").string());
    EXPECT_EQ(streams.at(2), streams.at(1));
}

// A port picked free can be bound by another process before the server binds it. The start then
// picks again, up to three times, and a start that lost every port it picked names the last one.
TEST(EmbeddedDbStart, APortTakenBeforeTheServerBindsItIsPickedAgain) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    // A listener of this test on the port stands for the process that took it first.
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t taken = ntohs(address.sin_port);

    auto dir = test::temp_dir("port-taken");
    EmbeddedDb::Settings settings = settings_for(dir);
    std::vector<uint16_t> picked;
    settings.pick_port = [&](const std::string&) {
        picked.push_back(picked.empty() ? taken : free_port());
        return picked.back();
    };
    {
        EmbeddedDb server(settings);
        server.setup();
        server.start();
        ASSERT_EQ(picked.size(), 2u);
        EXPECT_EQ(server.port(), picked[1]);
        EXPECT_NE(server.port(), taken);
    }
    EXPECT_TRUE(wait_until_gone(dir / "pgdata" / "postmaster.pid", 60s));

    picked.clear();
    settings.pick_port = [&](const std::string&) {
        picked.push_back(taken);
        return taken;
    };
    EmbeddedDb server(settings);
    server.setup();
    const std::string error = test::error_message([&] { server.start(); });
    EXPECT_EQ(picked.size(), 3u);
    EXPECT_TRUE(error.starts_with("pg_ctl start failed on port " + std::to_string(taken))) << error;
}
// ---------------------------------------------------------------------------------------
// Leftover servers

TEST(OrphanPostgres, PidFilesThatNameNoServerOfOursAreHandledWithoutSignals) {
    SleepChild sleeper;
    pid_t dead = spawn({"/bin/true"});
    wait_for(dead);

    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no pid file at all
        bool kept;
    } cases[] = {
        {"no pid file", std::nullopt, false},
        {"empty file", "", true},
        {"empty first line", "\n12345\n", true},
        {"not a number", "postgres\n", true},
        {"number with trailing text", "123abc\n", true},
        {"beyond 32 bits", "99999999999\n", true},
        {"pid 1", "1\n", true},
        {"pid 0", "0\n", true},
        {"negative pid", "-5\n", true},
        {"a process that is gone", fmt::format("  +{}\r\n/tmp/data\n", dead), false},
        {"a live process that is not postgres", fmt::format("{}\n", sleeper.pid()), false},
    };
    auto dir = test::temp_dir("orphans");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pid_file = dir / "postmaster.pid";
        fs::remove(pid_file);
        if (c.content) write_file(pid_file, *c.content);
        auto output = stderr_of([&] { stop_orphan_postgres(dir); });
        EXPECT_EQ(output, "");
        EXPECT_EQ(fs::exists(pid_file), c.content && c.kept);
        EXPECT_TRUE(sleeper.untouched());
    }
}

TEST(OrphanPostgres, ALeftoverServerIsStoppedAndItsLockFileRemoved) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL does not run as root";
    auto dir = test::temp_dir("leftover");
    auto settings = settings_for(dir);
    EmbeddedDb server(settings);
    server.setup();

    // Started behind the handle's back, as by a process that died without stopping it.
    auto pg_ctl = (fs::path(build::PG_BINDIR) / "pg_ctl").string();
    pid_t starter =
        spawn({pg_ctl, "start", "-w", "-D", settings.data_dir.string(), "-l",
               (settings.data_dir / "start.log").string(), "-o",
               fmt::format("-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories=", free_port())});
    ASSERT_EQ(wait_for(starter), 0);
    auto pid_file = settings.data_dir / "postmaster.pid";
    auto pid = std::stoi(lines_of(read_file(pid_file)).at(0));
    ASSERT_TRUE(alive(pid));
    ASSERT_EQ(is_postgres(pid), true);

    auto output = stderr_of([&] { stop_orphan_postgres(settings.data_dir); });
    EXPECT_EQ(output, fmt::format("pelko: stopping orphaned embedded Postgres (pid {})\n", pid));
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(alive(pid));

    // The data directory is free for the next start.
    server.start();
    EXPECT_TRUE(server.database_exists("postgres"));
}

TEST(OrphanPostgres, ProcessChecksTellPostgresFromOthers) {
    auto pid_file = test::cluster().settings().data_dir / "postmaster.pid";
    auto server_pid = std::stoi(lines_of(read_file(pid_file)).at(0));
    EXPECT_TRUE(alive(server_pid));
    EXPECT_EQ(is_postgres(server_pid), true);

    EXPECT_TRUE(alive(::getpid()));
    EXPECT_EQ(is_postgres(::getpid()), false);

    pid_t dead = spawn({"/bin/true"});
    wait_for(dead);
    EXPECT_FALSE(alive(dead));
    EXPECT_EQ(is_postgres(dead), false);

    // kill reads these as process groups or every process: never run.
    for (int32_t pid : {1, 0, -1, -100}) {
        EXPECT_THROW(signal(pid, "-0"), Error);
        EXPECT_FALSE(alive(pid));
    }
}

// ---------------------------------------------------------------------------------------
// Backups

class Backups : public ::testing::Test {
protected:
    void SetUp() override { use_new_database(); }
    void TearDown() override { pool_->close(); }

    // A new database and app data folder, for each case of a table.
    void use_new_database() {
        if (pool_) pool_->close();
        url_ = test::empty_database_url("backups");
        pool_.emplace(db::connect(url_));
        app_ = test::temp_dir("backups");
    }

    std::string backup(const EmbeddedDb& server, int64_t to_version) {
        return stderr_of(
            [&] { backup_before_migrations(*pool_, server, app_, test::database_name(url_), to_version); });
    }

    std::string url_;
    std::optional<db::Pool> pool_;
    fs::path app_;
};

TEST_F(Backups, PendingMigrationsAreDumpedUnderTheirVersionsAndTheUtcStamp) {
    const std::regex name_form(R"(pre-migrate-(\d+)-to-(\d+)-(\d{8}-\d{6})\.sql)");
    struct Case {
        const char* what;
        std::optional<int64_t> applied;  // nullopt: the bookkeeping table is missing
        std::optional<int64_t> from;     // nullopt: no backup
    } cases[] = {
        {"new database", std::nullopt, std::nullopt},
        {"empty bookkeeping table", 0, 0},
        {"one behind", 1, 1},
        {"up to date", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_new_database();
        if (c.applied) migrations::run(*pool_, two_tables().set, *c.applied);
        auto before = std::time(nullptr);
        auto output = backup(test::cluster(), 2);
        auto after = std::time(nullptr);
        auto backups = app_ / "backups";
        if (!c.from) {
            EXPECT_EQ(output, "");
            EXPECT_FALSE(fs::exists(backups));
            continue;
        }
        auto names = names_in(backups);
        ASSERT_EQ(names.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(names[0], match, name_form)) << names[0];
        EXPECT_EQ(match[1], std::to_string(*c.from));
        EXPECT_EQ(match[2], "2");
        std::tm parts{};
        ASSERT_NE(::strptime(match[3].str().c_str(), "%Y%m%d-%H%M%S", &parts), nullptr);
        auto stamp = ::timegm(&parts);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);

        EXPECT_EQ(output, fmt::format("pelko: backing up database before migrating {} -> 2 ({})\n", *c.from,
                                      (backups / names[0]).string()));
        auto dump = read_file(backups / names[0]);
        EXPECT_NE(dump.find("PostgreSQL database dump complete"), std::string::npos);
        EXPECT_NE(dump.find("_schema_migrations"), std::string::npos);
        // The password file handed to pg_dump is gone, and nothing else was left beside it.
        EXPECT_EQ(names_in(app_), std::vector<std::string>{"backups"});
    }
}

TEST_F(Backups, AFailedDumpLeavesNoBackupAndPrunesNothing) {
    migrations::run(*pool_, two_tables().set, 1);
    auto backups = app_ / "backups";
    fs::create_directory(backups);
    std::vector<std::string> older = {"pre-migrate-0-to-1-20240101-000000.sql",
                                      "pre-migrate-0-to-1-20240102-000000.sql",
                                      "pre-migrate-0-to-1-20240103-000000.sql"};
    for (const auto& name : older) write_file(backups / name, "-- old\n");

    // The same server's settings, but a port where nothing listens.
    auto settings = test::cluster().settings();
    settings.port = 1;
    EmbeddedDb unreachable(settings);
    auto output = backup(unreachable, 2);

    auto lines = pelko_lines(output);
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_TRUE(lines[0].starts_with("pelko: backing up database before migrating 1 -> 2 ("));
    EXPECT_TRUE(
        lines[1].starts_with("pelko: pre-migration backup failed (continuing): pg_dump: error: connection to "
                             "server at \"127.0.0.1\", port 1 failed"))
        << lines[1];
    EXPECT_EQ(names_in(backups), older);
    EXPECT_EQ(names_in(app_), std::vector<std::string>{"backups"});
}

TEST_F(Backups, AFolderThatCannotBeCreatedSkipsTheBackup) {
    migrations::run(*pool_, two_tables().set, 1);
    write_file(app_ / "backups", "in the way");
    auto output = backup(test::cluster(), 2);
    EXPECT_EQ(output, fmt::format("pelko: pre-migration backup skipped (cannot create \"{}\"): {}\n",
                                  (app_ / "backups").string(), std::strerror(ENOTDIR)));
}

TEST(PruneBackups, KeepsTheTwoNewestBackupsAndNeverTouchesOtherFiles) {
    auto dir = test::temp_dir("prune");
    auto now = fs::file_time_type::clock::now();
    struct File {
        std::string name;
        int age_hours;
        bool kept;
    } files[] = {
        {"pre-migrate-1-to-2-20240101-000000.sql", 50, false},
        // Names do not order backups; their times do.
        {"pre-migrate-9-to-10-20990101-000000.sql", 40, false},
        {"pre-migrate-2-to-3-20240102-000000.sql", 3, true},
        {"pre-migrate-3-to-4-20240103-000000.sql", 30, false},
        {"pre-migrate-4-to-5-20240104-000000.sql", 1, true},
        {"pre-migrate-.sql", 60, false},
        {"pre-migrate-5-to-6.sql.partial", 100, true},
        {"pre-migrate-6-to-7.txt", 100, true},
        {"backup-pre-migrate-7.sql", 100, true},
        {"notes.sql", 100, true},
    };
    for (const auto& file : files) {
        write_file(dir / file.name, "--\n");
        fs::last_write_time(dir / file.name, now - std::chrono::hours(file.age_hours));
    }
    prune_backups(dir);
    for (const auto& file : files) EXPECT_EQ(fs::exists(dir / file.name), file.kept) << file.name;

    // A folder that cannot be listed is left alone without complaint.
    EXPECT_NO_THROW(prune_backups(dir / "missing"));
}

}  // namespace
}  // namespace pelko::embedded_db
