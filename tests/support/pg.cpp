#include "support/pg.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "build_config.hpp"
#include "core/migrations.hpp"
#include "util/error.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

namespace {

// Lower-case letters, digits and underscores only, so the text fits a database name
// or a folder name as it is.
std::string plain_name(std::string_view name, size_t limit) {
    std::string out;
    for (unsigned char c : name) {
        if (out.size() >= limit) break;
        out.push_back(std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_');
    }
    return out.empty() ? "x" : out;
}

// A process that outlives a test binary killed or crashed before its static objects
// are destroyed: it waits for the end of a pipe that only this process holds, then
// stops the cluster and removes the scratch folder, so neither a server nor a folder
// is left behind. Between fork and exec it makes only async-signal-safe calls.
void start_watchdog(const fs::path& root, const fs::path& data_dir) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::string pg_ctl = (fs::path(build::PG_BINDIR) / "pg_ctl").string();
    std::string data = data_dir.string();
    std::string folder = root.string();
    const char* stop_argv[] = {pg_ctl.c_str(), "stop", "-D", data.c_str(), "-m", "immediate", "-w", nullptr};
    const char* remove_argv[] = {"/bin/rm", "-rf", folder.c_str(), nullptr};
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::dup2(ends[0], 3);
        ::close_range(4, ~0U, 0);
        char byte;
        while (::read(3, &byte, 1) != 0) {
        }
        pid_t stopper = ::fork();
        if (stopper == 0) {
            ::execv(stop_argv[0], const_cast<char* const*>(stop_argv));
            ::_exit(127);
        }
        if (stopper > 0) {
            int status;
            ::waitpid(stopper, &status, 0);
        }
        ::execv(remove_argv[0], const_cast<char* const*>(remove_argv));
        ::_exit(127);
    }
    ::close(ends[0]);
    if (null_fd >= 0) ::close(null_fd);
    // The write end stays open, unused, for the life of this process.
    if (pid < 0) ::close(ends[1]);
}

// The process's private folder under /tmp (mode 0700): the cluster and every temporary
// folder live in it. A normal exit removes it; the watchdog removes it otherwise.
class Scratch {
public:
    Scratch() {
        std::string pattern = "/tmp/pelko-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Error("could not create the test scratch folder", {std::strerror(errno)});
        root_ = pattern;
        start_watchdog(root_, cluster_dir() / "pgdata");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }
    fs::path cluster_dir() const { return root_ / "cluster"; }

private:
    fs::path root_;
};

Scratch& scratch() {
    static Scratch folder;
    return folder;
}

struct Cluster {
    fs::path app_dir;
    std::unique_ptr<embedded_db::EmbeddedDb> server;
    std::once_flag template_ready;
    std::mutex create_mutex;
    std::atomic<int> next_database{1};

    static constexpr const char* TEMPLATE = "pelko_template";

    Cluster() {
        app_dir = scratch().cluster_dir();
        try {
            fs::create_directory(app_dir);
            embedded_db::EmbeddedDb::Settings settings;
            settings.bin_dir = build::PG_BINDIR;
            settings.data_dir = app_dir / "pgdata";
            settings.password_file = app_dir / "pg-password";
            settings.configuration = embedded_db::server_configuration();
            // The cluster is thrown away with the process; flushing it to disk would only
            // slow every CREATE DATABASE and the shutdown checkpoint.
            settings.configuration["fsync"] = "off";
            server = std::make_unique<embedded_db::EmbeddedDb>(std::move(settings));
            server->setup();
            server->start();
        } catch (...) {
            server.reset();
            std::error_code ignored;
            fs::remove_all(app_dir, ignored);
            throw;
        }
    }

    ~Cluster() {
        try {
            server->stop();
        } catch (...) {
            // The watchdog stops it once the process is gone; the scratch folder goes
            // with the Scratch object.
        }
        server.reset();
    }

    // Runs one statement on the maintenance database.
    void admin_exec(const std::string& sql) {
        auto port = std::to_string(server->port());
        auto password = server->password();
        const auto& settings = server->settings();
        const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char* values[] = {settings.host.c_str(), port.c_str(), settings.user.c_str(),
                                password.c_str(),      "postgres",   nullptr};
        pg_conn* raw = PQconnectdbParams(keys, values, 0);
        if (PQstatus(raw) != CONNECTION_OK) {
            std::string message = PQerrorMessage(raw);
            PQfinish(raw);
            throw Error("could not connect to the test cluster", {message});
        }
        db::Connection conn(raw);
        conn.exec(sql);
    }

    std::string new_name(char kind, std::string_view name) {
        return fmt::format("{}{}_{}", kind, next_database++, plain_name(name, 40));
    }

    void ensure_template() {
        std::call_once(template_ready, [&] {
            server->create_database(TEMPLATE);
            auto pool = db::connect(server->url(TEMPLATE));
            migrations::run(pool, migrations::embedded());
            pool.close();
        });
    }
};

Cluster& the_cluster() {
    static Cluster cluster;
    return cluster;
}

}  // namespace

embedded_db::EmbeddedDb& cluster() { return *the_cluster().server; }

std::string fresh_database_url(std::string_view name) {
    auto& cluster = the_cluster();
    cluster.ensure_template();
    auto database = cluster.new_name('t', name);
    std::lock_guard lock(cluster.create_mutex);
    // Both names are made here of letters, digits and underscores; the statement cannot
    // take them as parameters.
    cluster.admin_exec(fmt::format(R"(CREATE DATABASE "{}" TEMPLATE "{}")", database, Cluster::TEMPLATE));
    return cluster.server->url(database);
}

std::string empty_database_url(std::string_view name) {
    auto& cluster = the_cluster();
    auto database = cluster.new_name('e', name);
    std::lock_guard lock(cluster.create_mutex);
    cluster.server->create_database(database);
    return cluster.server->url(database);
}

std::string database_name(const std::string& url) {
    auto slash = url.rfind('/');
    if (slash == std::string::npos) return {};
    auto name = url.substr(slash + 1);
    return name.substr(0, name.find('?'));
}

fs::path temp_dir(std::string_view name) {
    auto pattern = (scratch().root() / fmt::format("{}-XXXXXX", plain_name(name, 16))).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error(fmt::format("could not create a temporary folder {}", pattern), {std::strerror(errno)});
    return pattern;
}

std::string connection_setting(pg_conn* connection, const char* keyword) {
    std::string value;
    PQconninfoOption* options = PQconninfo(connection);
    for (auto* option = options; option != nullptr && option->keyword != nullptr; ++option)
        if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) value = option->val;
    PQconninfoFree(options);
    return value;
}

}  // namespace pelko::test
