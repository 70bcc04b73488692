#pragma once

// What both start-up benchmarks share: child processes, a private temporary folder and a
// bare PostgreSQL cluster started the plain way (initdb, then pg_ctl start), which is the
// anchor each of them measures a start on a new cluster against.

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/cpu.hpp"
#include "build_config.hpp"
#include "support/program.hpp"

extern char** environ;

namespace pelko::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Environment = std::map<std::string, std::optional<std::string>>;

struct Failure {
    std::string message;
};

using test::merged_environment;

// Starts a program from an argument vector, its output going to `log` (or nowhere).
inline pid_t spawn(const std::vector<std::string>& args, const Environment& env = {},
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

inline std::optional<int> wait_for(pid_t pid, std::optional<Clock::duration> timeout = std::nullopt) {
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

inline int run(const std::vector<std::string>& args, const Environment& env = {},
               const std::optional<fs::path>& log = std::nullopt) {
    return wait_for(spawn(args, env, log)).value_or(-1);
}

inline std::string tail(const fs::path& path) {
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

inline uint16_t free_port() {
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

inline double milliseconds(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// One start: its wall time and the processor time of every process it ran, in milliseconds.
struct StartCost {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// The processor seconds so far of the process trees under `roots`, as tree_cpu_seconds counts them
// (each thread's scheduled time, and what each process reaped), read at once: only the trees' own
// processes are visited, each found in its parent's lists of children, where a reading that first
// scans every process of the machine took some 3 ms. A program goes on working the moment it has
// answered (the connections it holds back until then, the work that waited for its first answer),
// and on four cores those 3 ms counted some 17 ms of that work as its start's. Without the lists
// (a kernel built without them) it is tree_cpu_seconds.
inline double answered_tree_cpu_seconds(const std::vector<pid_t>& roots) {
    std::vector<pid_t> tree;
    for (pid_t root : roots)
        if (root > 0 && std::find(tree.begin(), tree.end(), root) == tree.end()) tree.push_back(root);
    double total = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const pid_t pid = tree[i];
        cpu_detail::ProcStat stat;
        if (!cpu_detail::read_stat(pid, stat)) continue;
        const double scheduled = cpu_detail::scheduled_seconds(pid);
        total += (scheduled >= 0 ? scheduled : stat.own) + stat.reaped;
        std::error_code error;
        bool listed = false;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream children(task.path() / "children");
            if (!children) continue;
            listed = true;
            for (pid_t child = 0; children >> child;)
                if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
        }
        if (!listed) return tree_cpu_seconds(roots);
    }
    return total;
}

// ---------------------------------------------------------------------------------------
// The bare server

class BareServer {
public:
    explicit BareServer(const fs::path& dir) : dir_(dir), data_(dir / "pgdata") {}
    ~BareServer() {
        if (running_) stop();
    }

    double initdb_and_start() { return initdb_and_start_cost().wall_ms; }

    // The same, with the processor time of initdb and pg_ctl (children waited for) and of the
    // server pg_ctl left running, whose tree is new, up to the moment pg_ctl says it is ready.
    StartCost initdb_and_start_cost() {
        std::ofstream(dir_ / "pw") << "bench-only-password\n";
        fs::permissions(dir_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
        const double children_before = children_cpu_seconds();
        auto begin = Clock::now();
        if (run({program("initdb"), "-D", data_.string(), "-U", "postgres", "-E", "UTF8",
                 "--auth=scram-sha-256", "--pwfile=" + (dir_ / "pw").string()},
                {}, dir_ / "initdb.log") != 0)
            throw Failure{"initdb failed: " + tail(dir_ / "initdb.log")};
        start();
        StartCost cost;
        cost.wall_ms = milliseconds(Clock::now() - begin);
        cost.cpu_ms =
            (children_cpu_seconds() - children_before + tree_cpu_seconds(postmaster_pid(data_))) * 1000;
        return cost;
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
            "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories= -c "
            "lc_messages=C -c wal_level=minimal -c max_wal_senders=0",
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

}  // namespace pelko::bench
