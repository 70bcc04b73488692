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

#include <algorithm>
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

namespace cpu_detail {

inline double rusage_seconds(int who) {
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace cpu_detail

// User + system seconds of the children this process has waited for (and of theirs).
inline double children_cpu_seconds() { return cpu_detail::rusage_seconds(RUSAGE_CHILDREN); }

// User + system seconds of this process's threads and its waited-for children.
inline double own_cpu_seconds() { return cpu_detail::rusage_seconds(RUSAGE_SELF) + children_cpu_seconds(); }

namespace cpu_detail {

struct ProcStat {
    pid_t parent = 0;
    double own = 0;     // utime + stime
    double reaped = 0;  // cutime + cstime
};

inline bool read_stat(pid_t pid, ProcStat& out) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // The process ended between the listing and this read (the stream's read then throws):
        // it is one of no tree still running.
        return false;
    }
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

// The processor time of every thread of `pid` as the scheduler counts it, in nanoseconds (the
// first field of each thread's schedstat); negative where the kernel keeps no such count. The
// stat file's user and system times come in whole clock ticks (10 ms), coarser than a database
// server's part of a read of a few tens of milliseconds, so that the least of several runs would
// be the one whose ticks fell luckiest.
inline double scheduled_seconds(pid_t pid) {
    std::error_code error;
    double total = 0;
    bool counted = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (file >> nanoseconds) {
            total += static_cast<double>(nanoseconds) / 1e9;
            counted = true;
        }
    }
    return counted ? total : -1;
}

}  // namespace cpu_detail

// User + system seconds so far of the process trees under `roots` (0 for none), each process counted
// once where one tree holds another: every live process in them and what the children each has
// reaped used. A child that exited unreaped between two readings is missed until its parent reaps
// it, which a server's postmaster does at once.
inline double tree_cpu_seconds(const std::vector<pid_t>& roots) {
    std::vector<pid_t> tree;
    for (pid_t root : roots)
        if (root > 0 && std::find(tree.begin(), tree.end(), root) == tree.end()) tree.push_back(root);
    if (tree.empty()) return 0;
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
    double total = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, stat] : all) {
            if (pid == tree[i]) {
                const double scheduled = cpu_detail::scheduled_seconds(pid);
                total += (scheduled >= 0 ? scheduled : stat.own) + stat.reaped;
            }
            if (stat.parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end())
                tree.push_back(pid);
        }
    }
    return total;
}

inline double tree_cpu_seconds(pid_t root) { return tree_cpu_seconds(std::vector<pid_t>{root}); }

// Trees counted in every reading of cpu_seconds besides those it is given: the database server
// a benchmark's sides share, named once where it starts, so that the harness's timed loops count
// it for every side without each call naming it.
inline std::vector<pid_t>& counted_trees() {
    static std::vector<pid_t> trees;
    return trees;
}

inline void count_tree(pid_t root) {
    if (root <= 0) return;
    for (pid_t counted : counted_trees())
        if (counted == root) return;
    counted_trees().push_back(root);
}

// The processor seconds so far of the trees under `roots` and of the counted trees.
inline double trees_cpu_seconds(std::initializer_list<pid_t> roots) {
    std::vector<pid_t> all(roots);
    all.insert(all.end(), counted_trees().begin(), counted_trees().end());
    return tree_cpu_seconds(all);
}

// This process's processor seconds plus those of the trees under `roots` (e.g. a database server's
// postmaster, or a program under test that is not our child) and of the counted trees.
inline double cpu_seconds(std::initializer_list<pid_t> roots = {}) {
    return own_cpu_seconds() + trees_cpu_seconds(roots);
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
    // Kept by keep_fastest: the wall and processor seconds of each run so far.
    std::vector<double> wall_runs;
    std::vector<double> cpu_runs;
};

// The processor seconds so far of one process, of every thread it ran, from its stat line: a
// program that starts and joins threads for each piece of work (whisper.cpp does, for each run)
// keeps an ended thread's time only in its process's own figures, which the per-thread counts of
// tree_cpu_seconds no longer list. Whole clock ticks; 0 once the process is gone.
inline double process_cpu_seconds(pid_t pid) {
    cpu_detail::ProcStat stat;
    if (!cpu_detail::read_stat(pid, stat)) return 0;
    return stat.own;
}

// The trees are read outside the window of this process's own reading, before it at the start and
// after it at the end: reading every process's /proc entry costs this process milliseconds, which
// must not count as the side's.
template <class Body>
Cost cost_of(Body&& body, std::initializer_list<pid_t> roots = {}) {
    const double trees_start = trees_cpu_seconds(roots);
    const double own_start = own_cpu_seconds();
    const double wall_start = wall_seconds();
    body();
    Cost cost;
    cost.wall = wall_seconds() - wall_start;
    const double own_end = own_cpu_seconds();
    cost.cpu = own_end - own_start + trees_cpu_seconds(roots) - trees_start;
    return cost;
}

// Takes `run` into a side's figures: the wall time of its fastest run (0: none yet), since a busy
// spell of the machine only lengthens a run, and the mean processor time of its middle runs (the
// quarter of the cheapest and the quarter of the dearest left out). The dearest runs are left out
// because a server's own upkeep (autovacuum after a side's writes, a checkpoint) lands in whichever
// run it falls in; what a reaped process used is still read in whole clock ticks (10 ms), whose
// errors over the middle runs cancel.
inline void keep_fastest(Cost& fastest, const Cost& run) {
    if (fastest.wall == 0 || run.wall < fastest.wall) fastest.wall = run.wall;
    fastest.wall_runs.push_back(run.wall);
    fastest.cpu_runs.push_back(run.cpu);
    std::vector<double> sorted = fastest.cpu_runs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t trim = sorted.size() / 4;
    double total = 0;
    for (std::size_t i = trim; i < sorted.size() - trim; ++i) total += sorted[i];
    fastest.cpu = total / static_cast<double>(sorted.size() - 2 * trim);
}

namespace cpu_detail {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace cpu_detail

// A side as a user's machine runs it, not at its luckiest: the median wall time and the median
// processor time of the runs keep_fastest kept (0 for none), each side's runs alternated with its
// anchor's so that a busy spell of the machine falls on both alike.
inline Cost medians(const Cost& runs) {
    Cost middle;
    middle.wall = cpu_detail::median(runs.wall_runs);
    middle.cpu = cpu_detail::median(runs.cpu_runs);
    return middle;
}

}  // namespace pelko::bench
