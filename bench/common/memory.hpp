#pragma once

// The memory a side holds at its peak: the resident set of this process, of every process under it
// and of the trees `count_tree` named (the database server), added up at each moment and the largest
// sum kept. The two sides of a benchmark are measured the same way, this process included in both,
// so what the harness itself holds is in both figures alike. Sampled every few milliseconds: a peak
// shorter than that is missed, which at the sizes these figures are printed for (seconds per side) is
// none that matters.

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu.hpp"

namespace pelko::bench {

namespace memory_detail {

inline long page_bytes() {
    static const long bytes = sysconf(_SC_PAGESIZE);
    return bytes;
}

// Resident bytes of one process (statm's second field), 0 for one that has ended.
// A process may end between the listing of /proc and the read of its files, and the stream's read
// then throws: such a process holds no memory any more.
inline double resident_bytes(pid_t pid) {
    try {
        std::ifstream file("/proc/" + std::to_string(pid) + "/statm");
        unsigned long long size = 0;
        unsigned long long resident = 0;
        if (!(file >> size >> resident)) return 0;
        return static_cast<double>(resident) * static_cast<double>(page_bytes());
    } catch (const std::exception&) {
        return 0;
    }
}

// The resident bytes of the trees under `roots`, each process once.
inline double trees_resident_bytes(std::vector<pid_t> tree) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        // cpu.hpp's reading of a process's stat, which passes over one that has ended.
        cpu_detail::ProcStat stat;
        if (cpu_detail::read_stat(pid, stat)) all.emplace_back(pid, stat.parent);
    }
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end())
                tree.push_back(pid);
    double total = 0;
    for (pid_t pid : tree) total += resident_bytes(pid);
    return total;
}

}  // namespace memory_detail

// Samples from its construction to `stop()` (or its end) and gives the largest sum seen.
class PeakMemory {
public:
    PeakMemory() : sampler_([this] { sample(); }) {}
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;
    ~PeakMemory() { stop(); }

    // The processor seconds the sampling thread has used so far, read while it runs: its reading of
    // every process's /proc entry every few milliseconds costs this process a share of a core, which
    // a side's processor time leaves out as it leaves out the harness's other readings (cpu.hpp).
    double sampler_cpu_seconds() {
        clockid_t clock = 0;
        timespec used{};
        if (!sampler_.joinable() || pthread_getcpuclockid(sampler_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &used) != 0)
            return 0;
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }

    double stop() {
        running_ = false;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    // Nothing may leave this thread: an exception there would end the whole benchmark.
    void sample() noexcept {
        do {
            try {
                std::vector<pid_t> roots = {::getpid()};
                for (pid_t tree : counted_trees()) roots.push_back(tree);
                peak_ = std::max(peak_, memory_detail::trees_resident_bytes(roots));
            } catch (const std::exception&) {
                // One sample missed; the next is 5 ms away.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (running_);
    }

    std::atomic<bool> running_{true};
    double peak_ = 0;
    std::thread sampler_;
};

// "memory peak: <ours> MiB, <anchor> MiB (<ratio>x)", for the manual full-size runs' notes.
inline void print_memory_peaks(const char* ours_name, double ours, const char* anchor_name, double anchor) {
    constexpr double MIB = 1024.0 * 1024.0;
    std::printf("memory peak: %s %.0f MiB, %s %.0f MiB (%.2fx)\n", ours_name, ours / MIB, anchor_name,
                anchor / MIB, anchor > 0 ? ours / anchor : 0.0);
}

}  // namespace pelko::bench
