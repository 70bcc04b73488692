#pragma once

// Processor time of a side, not only its wall time: work spread over more threads, child processes or
// the database server finishes sooner on an idle machine yet costs a busy laptop what it adds up to.
// A side's processor time is user + system of this process (every thread), of the children it has
// waited for, and of the process trees named (a database server's postmaster: its live backends plus
// what its reaped backends used).

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace pelko::bench {

inline double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User + system seconds of this process's threads and its waited-for children.
inline double own_cpu_seconds() {
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

namespace cpu_detail {

struct ProcStat {
    pid_t parent = 0;
    double own = 0;     // utime + stime
    double reaped = 0;  // cutime + cstime
};

inline bool read_stat(pid_t pid, ProcStat& out) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // values[0] is field 3 (state); ppid is field 4, utime..cstime fields 14..17.
    if (values.size() < 15) return false;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    out.parent = static_cast<pid_t>(std::stol(values[1]));
    out.own = (std::stod(values[11]) + std::stod(values[12])) / tick;
    out.reaped = (std::stod(values[13]) + std::stod(values[14])) / tick;
    return true;
}

}  // namespace cpu_detail

// User + system seconds so far of the process tree under `root` (0 for none): every live process in it
// and what the children each has reaped used. A child that exited unreaped between two readings is
// missed until its parent reaps it, which a server's postmaster does at once.
inline double tree_cpu_seconds(pid_t root) {
    if (root <= 0) return 0;
    std::vector<std::pair<pid_t, cpu_detail::ProcStat>> all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        cpu_detail::ProcStat stat;
        if (cpu_detail::read_stat(static_cast<pid_t>(std::stol(name)), stat)) {
            all.emplace_back(static_cast<pid_t>(std::stol(name)), stat);
        }
    }
    std::vector<pid_t> tree = {root};
    double total = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, stat] : all) {
            if (pid == tree[i]) total += stat.own + stat.reaped;
            if (stat.parent == tree[i]) tree.push_back(pid);
        }
    }
    return total;
}

// This process's processor seconds plus those of the trees under `roots` (e.g. a database server's
// postmaster, or a program under test that is not our child).
inline double cpu_seconds(std::initializer_list<pid_t> roots = {}) {
    double total = own_cpu_seconds();
    for (pid_t root : roots) total += tree_cpu_seconds(root);
    return total;
}

// The postmaster's pid from a data folder's postmaster.pid (0 when there is none).
inline pid_t postmaster_pid(const std::filesystem::path& data_dir) {
    std::ifstream file(data_dir / "postmaster.pid");
    long pid = 0;
    if (!(file >> pid)) return 0;
    return static_cast<pid_t>(pid);
}

// Wall and processor seconds of one run of a side.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

template <class Body>
Cost cost_of(Body&& body, std::initializer_list<pid_t> roots = {}) {
    const double cpu_start = cpu_seconds(roots);
    const double wall_start = wall_seconds();
    body();
    Cost cost;
    cost.wall = wall_seconds() - wall_start;
    cost.cpu = cpu_seconds(roots) - cpu_start;
    return cost;
}

}  // namespace pelko::bench
