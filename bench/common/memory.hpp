#pragma once

// The memory a side holds at its peak: the resident set of this process, of every process under it
// and of the trees `count_tree` named (the database server), added up at each moment and the largest
// sum kept. The two sides of a benchmark are measured the same way, this process included in both,
// so what the harness itself holds is in both figures alike. Sampled every 20 ms: a peak
// shorter than that is missed, which at the sizes these figures are printed for (seconds per side) is
// none that matters.

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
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

// The text of a small /proc file, empty when it cannot be read (a process that has ended).
inline std::string proc_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Resident bytes of one process (statm's second field), 0 for one that has ended.
inline double resident_bytes(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(page_bytes());
}

// The processes any thread of `pid` started, from each thread's children list: only the measured
// trees are read, where a look at every process on the machine each few milliseconds cost a share
// of a core beside the side it measured.
inline void add_children(pid_t pid, std::vector<pid_t>& tree) {
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string text = proc_text(entry.path().string() + "/children");
        const char* at = text.c_str();
        char* end = nullptr;
        for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
            at = end;
            const auto found = static_cast<pid_t>(child);
            if (std::find(tree.begin(), tree.end(), found) == tree.end()) tree.push_back(found);
        }
    }
}

// The resident bytes of the trees under `roots`, each process once.
inline double trees_resident_bytes(std::vector<pid_t> tree) {
    for (std::size_t i = 0; i < tree.size(); ++i) add_children(tree[i], tree);
    double total = 0;
    for (pid_t pid : tree) total += resident_bytes(pid);
    return total;
}

}  // namespace memory_detail

// Samples from its construction to `stop()` (or its end) and gives the largest sum seen.
class PeakMemory {
    // Each sample reads a file of every process and thread of the measured trees, tens of them for
    // a benchmark with a pool of threads: every 5 ms, that took a fifth of a core beside the side.
    static constexpr std::chrono::milliseconds SAMPLE_EVERY{20};

public:
    PeakMemory() : sampler_([this] { sample(); }) {}
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;
    ~PeakMemory() { stop(); }

    double stop() {
        running_ = false;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

    // The processor seconds the sampling has used so far (0 once stopped). Each sample reads the
    // files of every process of the measured trees; that work is the harness's, not a side's, so a
    // side's processor time leaves out what the sampler used over the same window.
    double processor_seconds() {
        if (!sampler_.joinable()) return 0;
        clockid_t clock{};
        timespec used{};
        if (pthread_getcpuclockid(sampler_.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
            return 0;
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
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
                // One sample missed; the next is SAMPLE_EVERY away.
            }
            std::this_thread::sleep_for(SAMPLE_EVERY);
        } while (running_);
    }

    std::atomic<bool> running_{true};
    double peak_ = 0;
    std::thread sampler_;
};

// The cost of one run of `body` (cpu.hpp's cost_of, over this process and the trees of `roots`)
// but for the processor time `memory`'s sampler used over it, which is the harness's work, not the
// side's; `sampled`, when given, is added what was left out.
template <class Body>
Cost cost_beside(PeakMemory& memory, Body&& body, std::initializer_list<pid_t> roots,
                 double* sampled = nullptr) {
    const double sampler_before = memory.processor_seconds();
    Cost cost = cost_of(body, roots);
    const double used = memory.processor_seconds() - sampler_before;
    cost.cpu -= used;
    if (sampled != nullptr) *sampled += used;
    return cost;
}

// "memory peak: <ours> MiB, <anchor> MiB (<ratio>x)", for the manual full-size runs' notes.
inline void print_memory_peaks(const char* ours_name, double ours, const char* anchor_name, double anchor) {
    constexpr double MIB = 1024.0 * 1024.0;
    std::printf("memory peak: %s %.0f MiB, %s %.0f MiB (%.2fx)\n", ours_name, ours / MIB, anchor_name,
                anchor / MIB, anchor > 0 ? ours / anchor : 0.0);
}

}  // namespace pelko::bench
