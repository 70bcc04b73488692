// Start-up time of the program: from spawning `tavlin --headless` to the first IPC call
// it answers, on a new cluster (cold) and on the cluster of an earlier run (warm), beside
// a bare initdb + pg_ctl start of the same PostgreSQL with the same settings.
//
//   bench_startup [TAVLIN_BINARY] [--runs N]
//
// Each measurement runs once by default, so CI can run it cheaply; PostgreSQL refuses
// root, so as root it only says so.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Environment = std::map<std::string, std::optional<std::string>>;

struct Failure {
    std::string message;
};

std::vector<std::string> merged_environment(const Environment& overrides) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : values) result.push_back(name + "=" + value);
    return result;
}

// Starts a program from an argument vector, its output going to `log` (or nowhere).
pid_t spawn(const std::vector<std::string>& args, const Environment& env = {},
            const std::optional<fs::path>& log = std::nullopt) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env_strings = merged_environment(env);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = log ? log->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Failure{fmt::format("could not run {}: {}", args[0], std::strerror(rc))};
    return pid;
}

std::optional<int> wait_for(pid_t pid, std::optional<Clock::duration> timeout = std::nullopt) {
    auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, timeout ? WNOHANG : 0);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        if (timeout) std::this_thread::sleep_for(5ms);
    }
}

int run(const std::vector<std::string>& args, const Environment& env = {},
        const std::optional<fs::path>& log = std::nullopt) {
    return wait_for(spawn(args, env, log)).value_or(-1);
}

std::string tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/pelko-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw Failure{"could not create a temporary folder"};
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

double milliseconds(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// ---------------------------------------------------------------------------------------
// The bare server

class BareServer {
public:
    explicit BareServer(const fs::path& dir) : dir_(dir), data_(dir / "pgdata") {}
    ~BareServer() {
        if (running_) stop();
    }

    double initdb_and_start() {
        std::ofstream(dir_ / "pw") << "bench-only-password\n";
        fs::permissions(dir_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
        auto begin = Clock::now();
        if (run({program("initdb"), "-D", data_.string(), "-U", "postgres", "-E", "UTF8",
                 "--auth=scram-sha-256", "--pwfile=" + (dir_ / "pw").string()},
                {}, dir_ / "initdb.log") != 0)
            throw Failure{"initdb failed: " + tail(dir_ / "initdb.log")};
        start();
        return milliseconds(Clock::now() - begin);
    }

    double restart() {
        stop();
        auto begin = Clock::now();
        start();
        return milliseconds(Clock::now() - begin);
    }

    void stop() {
        run({program("pg_ctl"), "stop", "-D", data_.string(), "-m", "fast", "-w"});
        running_ = false;
    }

private:
    std::string program(const char* name) const {
        return (fs::path(pelko::build::PG_BINDIR) / name).string();
    }

    void start() {
        // The same settings as the program's own server. pg_ctl hands this text to a
        // shell; it is a constant apart from the port number.
        auto options = fmt::format(
            "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories= -c synchronous_commit=off -c "
            "lc_messages=C",
            free_port());
        if (run({program("pg_ctl"), "start", "-w", "-D", data_.string(), "-l", (data_ / "start.log").string(),
                 "-o", options}) != 0)
            throw Failure{"pg_ctl start failed: " + tail(data_ / "start.log")};
        running_ = true;
    }

    fs::path dir_;
    fs::path data_;
    bool running_ = false;
};

// ---------------------------------------------------------------------------------------
// The program

class Tavlin {
public:
    Tavlin(std::string binary, const fs::path& home) : binary_(std::move(binary)), home_(home) {
        env_ = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "d").string()},
            {"XDG_STATE_HOME", (home / "s").string()},
            {"XDG_CONFIG_HOME", (home / "c").string()},
            {"XDG_CACHE_HOME", (home / "k").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PELKO_UNSAFE_ENV", std::nullopt},
            {"DATABASE_URL", std::nullopt},
        };
    }

    // Starts the program and calls it until it answers; gives the time that took.
    double start_until_answered() {
        auto log = home_ / "tavlin.log";
        auto begin = Clock::now();
        pid_ = spawn({binary_, "--headless"}, env_, log);
        auto deadline = begin + 120s;
        while (Clock::now() < deadline) {
            if (wait_for(*pid_, 0s)) {
                pid_.reset();
                throw Failure{"tavlin --headless ended before it answered: " + tail(log)};
            }
            if (run({binary_, "ipc", "greet", R"({"name":"x"})"}, env_) == 0)
                return milliseconds(Clock::now() - begin);
            std::this_thread::sleep_for(10ms);
        }
        throw Failure{"tavlin --headless did not answer within 120 s: " + tail(log)};
    }

    void stop() {
        if (!pid_) return;
        ::kill(*pid_, SIGTERM);
        if (!wait_for(*pid_, 60s)) {
            ::kill(*pid_, SIGKILL);
            wait_for(*pid_);
        }
        pid_.reset();
    }

    ~Tavlin() { stop(); }

private:
    std::string binary_;
    fs::path home_;
    Environment env_;
    std::optional<pid_t> pid_;
};

// ---------------------------------------------------------------------------------------

struct Row {
    std::string name;
    std::vector<double> samples;
    std::string failure;
};

void print_table(const std::vector<Row>& rows) {
    std::printf("%-34s %5s %10s %10s %10s\n", "measurement", "runs", "min ms", "median ms", "max ms");
    for (const auto& row : rows) {
        if (!row.failure.empty()) {
            std::printf("%-34s failed: %s\n", row.name.c_str(), row.failure.c_str());
            continue;
        }
        if (row.samples.empty()) {
            std::printf("%-34s not run\n", row.name.c_str());
            continue;
        }
        auto sorted = row.samples;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-34s %5zu %10.1f %10.1f %10.1f\n", row.name.c_str(), sorted.size(), sorted.front(),
                    sorted[sorted.size() / 2], sorted.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary;
#ifdef PELKO_TAVLIN_BINARY
    binary = PELKO_TAVLIN_BINARY;
#endif
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg.starts_with("--runs=")) {
            runs = std::max(1, std::atoi(arg.c_str() + 7));
        } else {
            binary = arg;
        }
    }
    if (binary.empty()) {
        std::fprintf(stderr, "usage: %s TAVLIN_BINARY [--runs N]\n", argv[0]);
        return 2;
    }
    if (::geteuid() == 0) {
        std::puts("bench_startup: skipped, PostgreSQL does not run as root (run it as an unprivileged user)");
        return 0;
    }

    std::vector<Row> rows = {{"bare initdb + pg_ctl start", {}, {}},
                             {"bare pg_ctl start (existing)", {}, {}},
                             {"tavlin cold: first answered IPC", {}, {}},
                             {"tavlin warm: first answered IPC", {}, {}}};
    auto record = [&](Row& row, auto&& measure) {
        if (!row.failure.empty()) return;
        try {
            row.samples.push_back(measure());
        } catch (const Failure& failure) {
            row.failure = failure.message;
        } catch (const std::exception& e) {
            row.failure = e.what();
        }
    };
    for (int run_index = 0; run_index < runs; ++run_index) {
        {
            TempDir dir;
            BareServer server(dir.path());
            record(rows[0], [&] { return server.initdb_and_start(); });
            if (rows[0].failure.empty()) record(rows[1], [&] { return server.restart(); });
        }
        {
            TempDir home;
            {
                Tavlin program(binary, home.path());
                record(rows[2], [&] { return program.start_until_answered(); });
            }
            if (rows[2].failure.empty()) {
                Tavlin program(binary, home.path());
                record(rows[3], [&] { return program.start_until_answered(); });
            }
        }
    }
    print_table(rows);
    bool failed = std::any_of(rows.begin(), rows.end(), [](const Row& row) { return !row.failure.empty(); });
    return failed ? 1 : 0;
}
