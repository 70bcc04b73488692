#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "build_config.hpp"
#include "core/embedded_db.hpp"
#include "core/embedded_db_internal.hpp"

extern char** environ;

// The server's command line, and the start of an existing cluster's server by the `tavlin`
// command before it hands over to the program. This file uses no database client, so the command
// that links it stays as small as it is.
namespace pelko::embedded_db {

namespace fs = std::filesystem;

std::map<std::string, std::string> server_configuration() {
    return {
        {"lc_messages", "C"},
        {"listen_addresses", HOST},
        {"unix_socket_directories", ""},
        // Nothing reads this server's WAL but its own recovery: no standby, no archive, no base
        // backup (backups are dumps). At the minimal level a table or index made in the
        // transaction that fills it goes to the WAL whole at its commit (or is flushed, when
        // large) instead of change by change, and an index build waits for no fsync of its own:
        // on a new database that is every primary key and index the migrations make. Recovery
        // after a crash is as safe as at the default level.
        {"wal_level", "minimal"},
        {"max_wal_senders", "0"},
        // The first change of a page after each checkpoint goes to the WAL as an image of the whole
        // page. Compressed, those images take a fraction of the WAL's writing and disk, for a little
        // processor time per image and no memory.
        {"wal_compression", "lz4"},
        // A checkpoint is forced once this much WAL has been written since the last one. A rebuild
        // of a large project writes gigabytes in one transaction; at the default of 1 GB it was
        // checkpointed every half gigabyte or so, and after each checkpoint every page of the
        // indexes it adds to in no order went to the WAL whole again. What this costs: while such a
        // burst runs, the WAL folder may hold up to this much on the disk (the checkpoints after it
        // recycle it back down), and a crash in the middle of one replays up to that much WAL at the
        // next start.
        {"max_wal_size", "4GB"},
    };
}

namespace internal {

std::vector<std::string> libpq_overrides() {
    return {"PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE"};
}

fs::path control_file(const fs::path& app_data_dir) { return app_data_dir / "pgdata" / "global" / "pg_control"; }

uint16_t free_port(const std::string& host) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error(fmt::format("could not open a socket: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw Error(fmt::format("the server address {} is not an IPv4 address", host));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw Error(fmt::format("could not find a free port on {}: {}", host, std::strerror(errno)));
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw Error(fmt::format("could not find a free port on {}: {}", host, std::strerror(errno)));
    return ntohs(address.sin_port);
}

namespace {

// The settings reach the server as arguments of its own (no shell reads them), but a key
// or value with a character outside this plain set is still refused: the settings are
// the program's own constants, and this keeps them that way.
bool shell_plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == ',' || c == ':' || c == '-' || c == '/';
    });
}

}  // namespace

std::vector<std::string> server_arguments(const fs::path& bin_dir, const fs::path& data_dir, uint16_t port,
                                          const std::map<std::string, std::string>& configuration) {
    std::vector<std::string> arguments = {(bin_dir / "postgres").string(), "-D", data_dir.string(), "-p",
                                          std::to_string(port)};
    for (const auto& [key, value] : configuration) {
        if (key.empty() || !shell_plain(key) || !shell_plain(value))
            throw Error(fmt::format("the server setting {:?} cannot be passed to the server", key));
        arguments.push_back("-c");
        arguments.push_back(key + "=" + value);
    }
    return arguments;
}

}  // namespace internal

using namespace internal;

namespace {

// The variable that carries the start across the exec: "pid:port:lock descriptor:unchanged", the
// last 1 when the cluster was as the last clean exit left it, else 0.
constexpr const char* HANDED_OVER = "PELKO_EARLY_SERVER";

// Starts the server from the calling thread, which must be the process's only one: the server is
// sent its shutdown signal when that thread ends, and an exec does not end it, so the server
// stays with the program the exec becomes. Between fork and exec the child makes system calls
// only. Nothing but the three standard streams reaches the server, the instance lock included.
pid_t spawn_server_here(const std::vector<std::string>& arguments, const fs::path& data_dir) {
    std::vector<std::string> environment;
    const auto dropped = libpq_overrides();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) environment.emplace_back(text);
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string log = (data_dir / "start.log").string();
    const std::string directory = data_dir.string();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A session of its own, as the program's own start gives it.
    if (::setsid() < 0 || ::prctl(PR_SET_PDEATHSIG, SIGINT) != 0 || ::getppid() != parent) ::_exit(127);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
        ::_exit(127);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ::_exit(127);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Whether `fd` is open on the file at `path`.
bool same_file(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Whether `pid` is a child of this process that has not been reaped (it may have ended).
bool own_child(pid_t pid) {
    siginfo_t info{};
    return pid > 1 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A file of the app data directory, whole, when it is a regular file no larger than a control
// file's few kilobytes and a record of them.
std::optional<std::string> read_small_file(const fs::path& path) {
    constexpr std::size_t LIMIT = 64 * 1024;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || bytes.size() > LIMIT) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<EarlyStart> start_early(const fs::path& app_data_dir, const fs::path& lock_path) {
    if (::geteuid() == 0 || std::getenv("DATABASE_URL") != nullptr) return std::nullopt;
    const fs::path data_dir = app_data_dir / "pgdata";
    fs::path unflushed = data_dir;
    unflushed += ".unflushed";
    if (!present(data_dir / "postgresql.conf") || !present(app_data_dir / "pg-password")) return std::nullopt;
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    // Under the lock: a lock file names a server the program must look at first, and a cluster
    // whose flush never finished is remade by it.
    if (present(data_dir / "postmaster.pid") || present(unflushed)) return std::nullopt;
    try {
        EarlyStart start;
        // Asked before the server rewrites the control file.
        const auto record = read_exit_record(app_data_dir);
        start.server.unchanged_since_clean_exit = record && unchanged_since(*record, app_data_dir);
        start.server.port = free_port(HOST);
        start.server.pid = spawn_server_here(
            server_arguments(build::PG_BINDIR, data_dir, start.server.port, server_configuration()),
            data_dir);
        if (start.server.pid < 0) return std::nullopt;
        start.lock = std::move(lock);
        return start;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void stop_early(const EarlyServer& server) {
    if (server.pid < 0) return;
    ::kill(server.pid, SIGINT);
    int status = 0;
    while (::waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool hand_over_early(const EarlyStart& start) {
    const int flags = ::fcntl(start.lock.get(), F_GETFD);
    if (flags < 0 || ::fcntl(start.lock.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
    const auto text = fmt::format("{}:{}:{}:{}", start.server.pid, start.server.port, start.lock.get(),
                                  start.server.unchanged_since_clean_exit ? 1 : 0);
    return ::setenv(HANDED_OVER, text.c_str(), 1) == 0;
}

std::optional<std::string> take_handed_over() {
    const char* text = std::getenv(HANDED_OVER);
    if (text == nullptr) return std::nullopt;
    std::string value = text;
    ::unsetenv(HANDED_OVER);
    return value;
}

std::optional<EarlyStart> adopt_early(std::string_view handed_over, const fs::path& lock_path) {
    auto first = handed_over.find(':');
    auto second = first == std::string_view::npos ? first : handed_over.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto third = handed_over.find(':', second + 1);
    auto pid = number<pid_t>(handed_over.substr(0, first));
    auto port = number<uint16_t>(handed_over.substr(first + 1, second - first - 1));
    auto fd = number<int>(handed_over.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
    const bool unchanged = third != std::string_view::npos && handed_over.substr(third + 1) == "1";
    // Only a descriptor on this instance lock that holds it, and a server that is this process's
    // own child, are taken: a variable set by hand gets nothing else.
    if (!pid || !port || !fd || *fd < 3 || !same_file(*fd, lock_path) ||
        ::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        // A server the command started for another lock than this one has nobody to use it.
        if (pid && own_child(*pid)) stop_early({*pid, 0});
        return std::nullopt;
    }
    EarlyStart start;
    start.lock.reset(*fd);
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    if (own_child(*pid)) start.server = {*pid, *port, unchanged};
    return start;
}

std::optional<ExitRecord> read_exit_record(const fs::path& app_data_dir) {
    auto bytes = read_small_file(app_data_dir / EXIT_RECORD);
    if (!bytes) return std::nullopt;
    const auto end_of_schema = bytes->find('\n');
    if (end_of_schema == std::string::npos || end_of_schema == 0 || end_of_schema + 1 == bytes->size())
        return std::nullopt;
    return ExitRecord{bytes->substr(0, end_of_schema), bytes->substr(end_of_schema + 1)};
}

bool unchanged_since(const ExitRecord& record, const fs::path& app_data_dir) {
    auto control = read_small_file(internal::control_file(app_data_dir));
    return control && !control->empty() && *control == record.control;
}

}  // namespace pelko::embedded_db
