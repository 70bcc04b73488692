#include "core/embedded_db.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "core/config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace pelko::embedded_db {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------
// Child processes

struct ChildSpec {
    std::vector<std::string> argv{};
    std::vector<std::pair<std::string, std::string>> set_env{};
    std::optional<fs::path> cwd{};
    std::optional<Clock::duration> timeout{};
};

struct ChildResult {
    // errno of a child that could not be started; 0 when it ran.
    int spawn_error = 0;
    bool timed_out = false;
    // The exit status, or -1 when it ended by a signal (or was killed at the time-out).
    int exit_code = -1;
    std::string out;
    std::string err;

    bool succeeded() const { return spawn_error == 0 && !timed_out && exit_code == 0; }
};

// Every variable that could change where libpq connects or which password it sends is
// dropped from a child's environment, so our own arguments and password file decide.
constexpr const char* LIBPQ_OVERRIDES[] = {"PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE"};

std::vector<std::string> child_environment(const ChildSpec& spec) {
    std::vector<std::string> env;
    auto dropped = [&](std::string_view entry) {
        auto key = entry.substr(0, entry.find('='));
        for (const auto* name : LIBPQ_OVERRIDES)
            if (key == name) return true;
        for (const auto& [name, value] : spec.set_env)
            if (key == name) return true;
        return false;
    };
    for (char** entry = environ; entry && *entry; ++entry)
        if (!dropped(*entry)) env.emplace_back(*entry);
    for (const auto& [name, value] : spec.set_env) env.push_back(name + "=" + value);
    return env;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A child starts with default signal handlers and an empty mask, whatever this process
// ignores or blocks in its threads; `extra_flags` add to that.
class SpawnAttributes {
public:
    explicit SpawnAttributes(short extra_flags = 0) {
        posix_spawnattr_init(&attributes_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Runs a program from an argument vector (never a shell), standard input from
// /dev/null, capturing both outputs. At the time-out the child is killed.
ChildResult run_child(const ChildSpec& spec) {
    ChildResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.spawn_error = errno;
        return result;
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.spawn_error = errno;
        return result;
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
    std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());

    SpawnAttributes attributes;

    std::vector<char*> argv;
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env_strings = child_environment(spec);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
        result.spawn_error = rc;
        return result;
    }

    std::optional<Clock::time_point> deadline;
    if (spec.timeout) deadline = Clock::now() + *spec.timeout;
    auto remaining_ms = [&]() -> int {
        if (!deadline) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
    };

    char buffer[4096];
    while ((out_read || err_read) && !result.timed_out) {
        pollfd fds[2] = {{out_read ? out_read.get() : -1, POLLIN, 0},
                         {err_read ? err_read.get() : -1, POLLIN, 0}};
        int wait = remaining_ms();
        if (deadline && wait == 0) {
            result.timed_out = true;
            break;
        }
        int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        UniqueFd* owners[2] = {&out_read, &err_read};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                owners[i]->reset();
            }
        }
    }
    out_read.reset();
    err_read.reset();

    int status = 0;
    for (;;) {
        if (result.timed_out) ::kill(pid, SIGKILL);
        pid_t done = ::waitpid(pid, &status, result.timed_out || !deadline ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return result;
        if (done == 0) {
            if (remaining_ms() == 0) {
                result.timed_out = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// ---------------------------------------------------------------------------------------
// Text helpers

// Decodes bytes as UTF-8, putting U+FFFD in place of every invalid sequence.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            uint32_t code = c & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr uint32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= MINIMUM[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

std::string child_error_text(const ChildResult& result) {
    if (result.spawn_error != 0) return std::strerror(result.spawn_error);
    if (result.timed_out) return "timed out";
    auto text = text::trimmed(utf8_lossy(result.err));
    if (text.empty()) text = text::trimmed(utf8_lossy(result.out));
    if (text.empty()) text = fmt::format("exited with status {}", result.exit_code);
    return text;
}

// Percent-encodes everything but the unreserved characters of a URL.
std::string url_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// A field of a libpq password file, where ':' and '\' are escaped.
std::string passfile_field(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

constexpr auto& print_line = log::to_stderr;

// ---------------------------------------------------------------------------------------
// Files

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Writes a new file of mode 0600 under a temporary name beside `path` and renames it
// into place, so a crash never leaves a half-written file under the real name.
void write_private_file(const fs::path& path, std::string_view content) {
    auto temporary = path;
    temporary += fmt::format(".tmp-{}", ::getpid());
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw Error(fmt::format("could not create {}: {}", temporary.string(), std::strerror(errno)));
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            throw Error(fmt::format("could not write {}: {}", temporary.string(), std::strerror(error)));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw Error(fmt::format("could not write {}: {}", path.string(), std::strerror(error)));
    }
}

std::string generate_password() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("could not generate the database password");
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return hex;
}

std::string read_password(const fs::path& path) {
    auto text = read_text(path);
    if (!text) throw Error(fmt::format("the database password file {} cannot be read", path.string()));
    auto password = text::trimmed(text->substr(0, text->find('\n')));
    if (password.empty()) throw Error(fmt::format("the database password file {} is empty", path.string()));
    return password;
}

// A libpq password file for one child process, removed when this goes.
class PasswordFile {
public:
    PasswordFile(const fs::path& folder, const std::string& line) {
        auto pattern = (folder / "pgpass-XXXXXX").string();
        UniqueFd fd(::mkstemp(pattern.data()));
        if (!fd)
            throw Error(fmt::format("could not create a password file in {}: {}", folder.string(),
                                    std::strerror(errno)));
        std::string content = line + "\n";
        if (::fchmod(fd.get(), 0600) != 0 ||
            ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            int error = errno;
            ::unlink(pattern.c_str());
            throw Error(
                fmt::format("could not write the password file {}: {}", pattern, std::strerror(error)));
        }
        path_ = pattern;
    }
    ~PasswordFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PasswordFile(const PasswordFile&) = delete;
    PasswordFile& operator=(const PasswordFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---------------------------------------------------------------------------------------
// The server

void refuse_root() {
    if (::geteuid() == 0) throw Error(ROOT_REFUSED);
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

void require_version(const fs::path& bin_dir, std::chrono::seconds timeout) {
    auto postgres = (bin_dir / "postgres").string();
    auto result = run_child({.argv = {postgres, "--version"}, .timeout = timeout});
    if (!result.succeeded())
        throw Error(fmt::format("could not read the version of {}", postgres), {child_error_text(result)});
    auto line = text::trimmed(result.out);
    auto major = major_version(line);
    if (!major) throw Error(fmt::format("could not read the version of {} from {:?}", postgres, line));
    if (*major != build::PG_VERSION)
        throw Error(fmt::format("PostgreSQL {} is required, but {} is version {}", build::PG_VERSION,
                                postgres, *major));
}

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

// The settings reach the server as arguments of its own (no shell reads them), but a key
// or value with a character outside this plain set is still refused: the settings are
// the program's own constants, and this keeps them that way.
bool shell_plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == ',' || c == ':' || c == '-' || c == '/';
    });
}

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

// The server's main process as this handle started it. A thread of its own waits for
// it, so it never lingers as a zombie that signal checks would still find alive.
struct ServerProcess {
    int spawn_error = 0;
    pid_t pid = -1;
    std::atomic<bool> exited{false};
};

std::shared_ptr<ServerProcess> spawn_server(const std::vector<std::string>& arguments,
                                            const fs::path& data_dir) {
    auto process = std::make_shared<ServerProcess>();
    SpawnActions actions;
    auto log = (data_dir / "start.log").string();
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    auto cwd = data_dir.string();
    posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());

    // A session of its own (as pg_ctl gives it): a Ctrl-C or a signal to this program's
    // process group never reaches the server.
    SpawnAttributes attributes(POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env_strings = child_environment({});
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) {
        process->spawn_error = rc;
        return process;
    }
    process->pid = pid;
    std::thread([process] {
        int status = 0;
        while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
        }
        process->exited.store(true);
    }).detach();
    return process;
}

// Whether the lock file names `pid` and says that it accepts connections: its eighth
// line is the server's status, "ready" once it does.
bool server_ready(const fs::path& pid_file, pid_t pid) {
    auto text = read_text(pid_file);
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (number == 1 && text::trimmed(line) != std::to_string(pid)) return false;
        if (number == 8) return text::trimmed(line) == "ready";
    }
    return false;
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
struct ClusterFiles {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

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

std::string tail_of_file(const fs::path& path, size_t lines) {
    auto text = read_text(path);
    if (!text) return {};
    auto trimmed = text::trimmed(*text);
    size_t at = trimmed.size();
    for (size_t found = 0; found < lines && at > 0; ++found) {
        auto newline = trimmed.rfind('\n', at - 1);
        if (newline == std::string::npos) {
            at = 0;
            break;
        }
        at = newline;
    }
    return text::trimmed(utf8_lossy(std::string_view(trimmed).substr(at)));
}

// One libpq connection to a maintenance database of the server, for the checks that
// run before the pools exist.
std::unique_ptr<db::Connection> admin_connection(const EmbeddedDb& server) {
    const auto& settings = server.settings();
    auto port = std::to_string(settings.port);
    auto password = server.password();
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {settings.host.c_str(),
                            port.c_str(),
                            settings.user.c_str(),
                            password.c_str(),
                            "postgres",
                            "10",
                            nullptr};
    pg_conn* conn = PQconnectdbParams(keys, values, 0);
    if (conn == nullptr) throw Error("could not connect to the embedded server: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        auto message = text::trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        throw Error(fmt::format("could not connect to the embedded server on port {}", settings.port),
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

// ---------------------------------------------------------------------------------------
// Backups

constexpr std::string_view BACKUP_PREFIX = "pre-migrate-";
constexpr std::string_view BACKUP_SUFFIX = ".sql";

bool is_backup_name(std::string_view name) {
    return name.size() >= 12 && valid_utf8(name) && name.starts_with(BACKUP_PREFIX) &&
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

// ---------------------------------------------------------------------------------------
// EmbeddedDb

EmbeddedDb::EmbeddedDb(Settings settings) : settings_(std::move(settings)), auto_port_(settings_.port == 0) {}

EmbeddedDb::~EmbeddedDb() {
    if (!running_) return;
    try {
        stop();
    } catch (...) {
        // Releasing the handle is quiet: the next start finds a server that did not stop
        // through its lock file.
    }
}

void EmbeddedDb::setup() {
    refuse_root();
    require_programs(settings_.bin_dir);
    require_version(settings_.bin_dir, settings_.command_timeout);
    auto marker = unflushed_marker(settings_.data_dir);
    bool unflushed = fs::exists(marker);
    if (unflushed && fs::exists(settings_.data_dir / "postgresql.conf"))
        discard_unflushed_cluster(settings_.data_dir);
    if (fs::exists(settings_.data_dir / "postgresql.conf")) {
        password_ = read_password(settings_.password_file);
        return;
    }
    // A cluster configured without fsync gives up crash safety anyway (throw-away test
    // clusters); every other one is flushed before it is trusted with anything.
    auto fsync = settings_.configuration.find("fsync");
    bool durable = fsync == settings_.configuration.end() || fsync->second != "off";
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
    // Text sorts by bytes (collation C), as every ordered listing of paths expects, whatever
    // the machine's locale; character classes stay Unicode-aware for lower() and search.
    // initdb's own flush would hold the start up for seconds; the same flush runs beside
    // the server's start instead (see wait_until_durable).
    auto result = run_child(
        {.argv = {(settings_.bin_dir / "initdb").string(), "-D", settings_.data_dir.string(), "-U",
                  settings_.user, "-E", "UTF8", "--lc-collate=C", "--lc-ctype=C.UTF-8",
                  "--auth=scram-sha-256", "--pwfile=" + settings_.password_file.string(), "--no-sync"},
         .timeout = settings_.command_timeout});
    if (!result.succeeded()) throw Error("initdb failed", {child_error_text(result)});
    created_cluster_ = true;
    if (!durable) {
        ::unlink(marker.c_str());
    } else {
        auto listing =
            with_context("list the new cluster's files", [&] { return list_cluster(settings_.data_dir); });
        durable_ = std::async(std::launch::async, [listing = std::move(listing), marker] {
            flush_cluster(listing);
            // Only a cluster that is wholly on disk loses its marker.
            if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
                throw Error(fmt::format("could not remove {}: {}", marker.string(), std::strerror(errno)));
            sync_directory(marker.parent_path());
        });
    }
}

void EmbeddedDb::wait_until_durable() {
    if (durable_.valid()) durable_.get();
}

void EmbeddedDb::start() {
    if (auto_port_) settings_.port = free_port(settings_.host);
    auto arguments =
        server_arguments(settings_.bin_dir, settings_.data_dir, settings_.port, settings_.configuration);
    auto pid_file = settings_.data_dir / "postmaster.pid";
    bool had_pid_file = fs::exists(pid_file);
    auto failed = [&](std::string cause) {
        // A server that came up after all belongs to this handle, so releasing it stops
        // it; a lock file that was there before names someone else's server.
        running_ = running_ || (!had_pid_file && fs::exists(pid_file));
        std::vector<std::string> causes = {std::move(cause)};
        auto log = tail_of_file(settings_.data_dir / "start.log", 5);
        if (!log.empty()) causes.push_back(log);
        return Error(fmt::format("pg_ctl start failed on port {}", settings_.port), causes);
    };
    auto server = spawn_server(arguments, settings_.data_dir);
    if (server->spawn_error != 0) throw failed(std::strerror(server->spawn_error));
    // The server says it accepts connections in its lock file; a short poll of that
    // file answers within milliseconds of the server's ready, where pg_ctl would look
    // only every tenth of a second and first start a shell and a version check.
    auto deadline = Clock::now() + settings_.command_timeout;
    for (;;) {
        if (server_ready(pid_file, server->pid)) break;
        if (server->exited.load()) {
            // The lock file may have gone up and come down again; the log says why.
            throw failed("the server exited before it accepted connections");
        }
        if (Clock::now() >= deadline) throw failed("timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running_ = true;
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

void EmbeddedDb::stop() {
    auto wait_seconds = std::to_string(std::max<long long>(1, settings_.command_timeout.count()));
    auto result = run_child({.argv = {(settings_.bin_dir / "pg_ctl").string(), "stop", "-D",
                                      settings_.data_dir.string(), "-m", "fast", "-w", "-t", wait_seconds},
                             .timeout = settings_.command_timeout + std::chrono::seconds(5)});
    if (!result.succeeded()) throw Error("pg_ctl stop failed", {child_error_text(result)});
    running_ = false;
}

void EmbeddedDb::shutdown_blocking(std::chrono::milliseconds timeout) {
    // pg_ctl runs on a thread of its own: when the time-out passes first, it is left to
    // finish signalling and waiting for the server (bounded by its own -t), so the
    // server still goes down even though this thread stopped waiting for it.
    auto seconds = std::max<long long>(1, settings_.command_timeout.count());
    ChildSpec spec{.argv = {(settings_.bin_dir / "pg_ctl").string(), "stop", "-D",
                            settings_.data_dir.string(), "-m", "fast", "-w", "-t", std::to_string(seconds)},
                   .timeout = settings_.command_timeout + std::chrono::seconds(5)};
    auto outcome = std::make_shared<std::promise<ChildResult>>();
    auto finished = outcome->get_future();
    std::thread([spec = std::move(spec), outcome] { outcome->set_value(run_child(spec)); }).detach();
    // This is the handle's one stop; the destructor does not wait a second time.
    running_ = false;
    if (finished.wait_for(timeout) != std::future_status::ready) {
        print_line("pelko: embedded Postgres stop timed out");
        return;
    }
    auto result = finished.get();
    if (result.succeeded()) {
        print_line("pelko: embedded Postgres stopped");
    } else if (result.timed_out) {
        print_line("pelko: embedded Postgres stop timed out");
    } else {
        print_line(fmt::format("pelko: embedded Postgres stop failed: {}", child_error_text(result)));
    }
}

std::string EmbeddedDb::password() const {
    if (!password_.empty()) return password_;
    return read_password(settings_.password_file);
}

std::string EmbeddedDb::url(std::string_view database) const {
    return fmt::format("postgres://{}:{}@{}:{}/{}", url_component(settings_.user), url_component(password()),
                       settings_.host, settings_.port, url_component(database));
}

// ---------------------------------------------------------------------------------------
// Bootstrap

std::map<std::string, std::string> server_configuration() {
    return {
        {"lc_messages", "C"},
        {"listen_addresses", HOST},
        {"unix_socket_directories", ""},
        {"synchronous_commit", "off"},
    };
}

namespace {

// Opens the main and the background pool side by side; on a failure neither stays open
// and the main pool's error, when it has one, is the one reported.
void open_pools(const std::string& url, std::optional<db::Pool>& main, std::optional<db::Pool>& background) {
    auto opening_background = std::async(std::launch::async, [&url] {
        return with_context("open the background connection pool",
                            [&] { return db::connect_background(url); });
    });
    std::exception_ptr main_error;
    try {
        main = with_context("open the main connection pool", [&] { return db::connect(url); });
    } catch (...) {
        main_error = std::current_exception();
    }
    try {
        background = opening_background.get();
    } catch (...) {
        if (main) main->close();
        main.reset();
        if (main_error) std::rethrow_exception(main_error);
        throw;
    }
    if (main_error) {
        background->close();
        background.reset();
        std::rethrow_exception(main_error);
    }
}

}  // namespace

Bootstrap connect(const fs::path& app_data_dir, const ConnectOptions& options) {
    if (auto url = config::config_env("DATABASE_URL")) {
        std::optional<db::Pool> main;
        std::optional<db::Pool> background;
        open_pools(*url, main, background);
        return Bootstrap{std::move(*main), std::move(*background), nullptr};
    }

    refuse_root();
    with_context(fmt::format("create the app data directory {}", app_data_dir.string()), [&] {
        fs::create_directories(app_data_dir);
        fs::permissions(app_data_dir, fs::perms::owner_all, fs::perm_options::replace);
    });
    auto data_dir = app_data_dir / "pgdata";
    stop_orphan_postgres(data_dir);
    print_line(fmt::format("pelko: starting embedded Postgres at {}", data_dir.string()));

    EmbeddedDb::Settings settings;
    settings.bin_dir = build::PG_BINDIR;
    settings.data_dir = data_dir;
    settings.password_file = app_data_dir / "pg-password";
    settings.configuration = server_configuration();
    // Declared before the pools, so on a failure the pools close first and the server
    // is stopped after them.
    auto server = std::make_shared<EmbeddedDb>(std::move(settings));
    std::optional<db::Pool> main;
    std::optional<db::Pool> background;
    try {
        with_context("set up the embedded PostgreSQL server", [&] { server->setup(); });
        print_line("pelko: embedded Postgres setup done");
        with_context("start the embedded PostgreSQL server", [&] { server->start(); });
        print_line(fmt::format("pelko: embedded Postgres started on port {}", server->port()));
        auto url = server->url(DATABASE_NAME);
        auto ensure_database = [&] {
            with_context(fmt::format("create the database \"{}\"", DATABASE_NAME),
                         [&] { server->ensure_database(DATABASE_NAME); });
        };
        if (server->created_cluster()) {
            ensure_database();
            open_pools(url, main, background);
        } else {
            // A cluster of an earlier run almost always has the database: the pools are
            // opened first, and only when they fail is the database looked for (and made),
            // so the usual start spends no connection on the check.
            try {
                open_pools(url, main, background);
            } catch (...) {
                ensure_database();
                open_pools(url, main, background);
            }
        }
        const auto& set = options.migrations ? *options.migrations : migrations::embedded();
        // Only what this run applies counts as pending, so a run held below the top of the
        // set does not dump the database at every start.
        auto to_version = migrations::highest(set);
        if (options.stop_at) to_version = std::min(to_version, *options.stop_at);
        // The usual start has nothing pending: one read tells so, where the backup check
        // and the locked run would take a round trip per step.
        if (server->created_cluster() || !migrations::up_to_date(*main, set, options.stop_at)) {
            backup_before_migrations(*main, *server, app_data_dir, DATABASE_NAME, to_version);
            with_context("apply the schema migrations",
                         [&] { migrations::run(*main, set, options.stop_at); });
        }
        with_context("flush the new database cluster to disk", [&] { server->wait_until_durable(); });
        print_line("pelko: embedded Postgres ready (migrations applied)");
        return Bootstrap{std::move(*main), std::move(*background), server};
    } catch (...) {
        if (background) background->close();
        if (main) main->close();
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// Leftover servers

bool signal(int32_t pid, std::string_view signal_arg) {
    if (pid <= 1) throw Error(fmt::format("refusing to signal pid {}", pid));
    auto result = run_child({.argv = {"/bin/kill", std::string(signal_arg), std::to_string(pid)}});
    if (result.spawn_error != 0) throw Error("could not run /bin/kill", {std::strerror(result.spawn_error)});
    return result.exit_code == 0;
}

bool alive(int32_t pid) {
    try {
        return signal(pid, "-0");
    } catch (...) {
        return false;
    }
}

std::optional<bool> is_postgres(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto comm = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!comm) {
        if (!alive(pid)) return false;
        return std::nullopt;
    }
    auto name = text::trimmed(utf8_lossy(*comm));
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return name.starts_with("postgres");
}

void stop_orphan_postgres(const fs::path& data_dir) {
    auto pid_file = data_dir / "postmaster.pid";
    auto text = read_text(pid_file);
    if (!text) return;
    auto line = text::trimmed(std::string_view(*text).substr(0, text->find('\n')));
    std::string_view digits = line;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int32_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // A pid below 2 would make kill address a process group or every process.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 1) return;

    std::error_code ignored;
    if (!alive(pid)) {
        fs::remove(pid_file, ignored);
        return;
    }
    auto postgres = is_postgres(pid);
    if (!postgres) return;
    if (!*postgres) {
        fs::remove(pid_file, ignored);
        return;
    }

    print_line(fmt::format("pelko: stopping orphaned embedded Postgres (pid {})", pid));
    try {
        signal(pid, "-TERM");
    } catch (...) {
        // The polls below tell whether the server went; a failed signal only means it may not.
    }
    bool gone = false;
    for (int attempt = 0; attempt < 36 && !gone; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            gone = !signal(pid, "-0");
        } catch (...) {
            gone = true;
        }
    }
    if (!gone) {
        try {
            signal(pid, "-KILL");
        } catch (...) {
            // Whether it is gone is checked next, and a survivor keeps its lock file.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (alive(pid)) {
        print_line(fmt::format(
            "pelko: orphaned embedded Postgres (pid {}) is still alive; keeping its lock file", pid));
        return;
    }
    fs::remove(pid_file, ignored);
}

// ---------------------------------------------------------------------------------------
// Backups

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
    ChildResult result;
    try {
        PasswordFile passfile(app_data_dir,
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
