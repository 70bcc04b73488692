#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace pelko::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait with a time-out looks at the child again.
constexpr auto WAIT_STEP = std::chrono::milliseconds(10);

// The variable that marks, in the environment of a Session::OwnGroup child, the run of this
// program and the child whose work a process is. Every process the child starts inherits it,
// whatever session or group it moves to, so the work is found in /proc when it is to end; only a
// program that makes up a whole environment of its own for its children sheds it.
constexpr std::string_view WORK_VARIABLE = "PELKO_WORK";
// The marker's value is "key:run:child": the key of the app data folder the run serves (empty
// when it named none), this run's name, and the child's number in it.
constexpr char WORK_SEPARATOR = ':';
// Longer than any value this program writes; a longer one is not a marker of its own.
constexpr std::size_t WORK_VALUE_LIMIT = 96;

// Who this run is. The name is random and per image: a restart in place keeps the pid and
// starts a new run, whose work an old run's guardian must not take for its own.
struct Run {
    char key[17] = {};
    char name[17] = {};
    std::atomic<bool> keyed{false};
    std::atomic<std::uint64_t> children{0};
};

void write_hex(std::uint64_t value, char (&out)[17]) {
    constexpr char DIGITS[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i, value >>= 4) out[i] = DIGITS[value & 0xf];
    out[16] = '\0';
}

Run& this_run() {
    // Never destroyed: a child may be reaped while static destructors run.
    static Run* run = [] {
        auto* made = new Run;
        std::uint64_t name = 0;
        if (::getrandom(&name, sizeof name, 0) != static_cast<ssize_t>(sizeof name))
            name = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(::getpid()) << 40);
        write_hex(name, made->name);
        return made;
    }();
    return *run;
}

// The marker of the next Session::OwnGroup child.
std::string next_work() {
    Run& run = this_run();
    std::string value = run.keyed.load(std::memory_order_acquire) ? run.key : "";
    value += WORK_SEPARATOR;
    value += run.name;
    value += WORK_SEPARATOR;
    value += std::to_string(run.children.fetch_add(1) + 1);
    return value;
}

std::vector<std::string> child_environment(const Spec& spec, std::string_view work) {
    std::vector<std::string> env;
    auto dropped = [&](std::string_view entry) {
        auto key = entry.substr(0, entry.find('='));
        if (!work.empty() && key == WORK_VARIABLE) return true;
        for (const auto& name : spec.unset_env)
            if (key == name) return true;
        for (const auto& [name, value] : spec.set_env)
            if (key == name) return true;
        return false;
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // A child that inherits nothing else still carries the marker of the work it is part of.
        const bool kept =
            spec.inherit_env || (work.empty() && text.substr(0, text.find('=')) == WORK_VARIABLE);
        if (kept && !dropped(text)) env.emplace_back(text);
    }
    for (const auto& [name, value] : spec.set_env) env.push_back(name + "=" + value);
    if (!work.empty()) env.push_back(std::string(WORK_VARIABLE) + "=" + std::string(work));
    return env;
}

// Which marked processes a sweep ends.
enum class Sweep {
    // Those of one child: the marker is `work`.
    Child,
    // Every one of this run.
    Run,
    // Those of earlier runs for the same app data folder, which are over: this run holds the
    // folder's instance lock.
    EarlierRuns,
};

struct Target {
    Sweep sweep;
    std::string_view work;
    std::string_view key;
    std::string_view run;
};

bool targeted(const Target& target, std::string_view value) {
    if (target.sweep == Sweep::Child) return value == target.work;
    const std::size_t first = value.find(WORK_SEPARATOR);
    const std::size_t second =
        value.find(WORK_SEPARATOR, first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view key = value.substr(0, first);
    const std::string_view run = value.substr(first + 1, second - first - 1);
    if (target.sweep == Sweep::Run) return run == target.run;
    return !target.key.empty() && key == target.key && run != target.run;
}

// What a look at a process's environment tells a sweep.
enum class Mark {
    No,
    Yes,
    // Nothing could be read of an environment the process has: it is in the middle of an exec
    // (the new image's environment is not set up yet, or the read met the image the exec has
    // just replaced). A look a moment later reads the new image's.
    Unsure,
};

// "{pid}/{leaf}" into `path`, for openat on /proc.
void proc_path(const char* pid, std::string_view leaf, char (&path)[32]) {
    std::size_t length = 0;
    for (; pid[length] != '\0' && length < 20; ++length) path[length] = pid[length];
    for (std::size_t i = 0; i < leaf.size() && length + 1 < sizeof path; ++i) path[length++] = leaf[i];
    path[length] = '\0';
}

// Why a process's environment read as nothing, from its stat line: a kernel thread, a process
// that has ended or one whose environment is empty has none to read; one whose environment is
// not set up yet, or is there but read as nothing, is amid an exec. System calls only.
Mark without_environment(int proc, const char* pid) {
    char path[32];
    proc_path(pid, "/stat", path);
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Mark::No;
    char line[2048];
    ssize_t got;
    do {
        got = ::read(fd, line, sizeof line - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return Mark::No;
    const std::string_view stat(line, static_cast<std::size_t>(got));
    // The fields after the command's name, which may hold spaces and parentheses itself: field 3
    // is the state, 9 the flags, 53 and 54 where the environment starts and ends.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return Mark::No;
    constexpr unsigned long long KERNEL_THREAD = 0x00200000;
    char state = '\0';
    unsigned long long flags = 0;
    unsigned long long env_start = 0;
    unsigned long long env_end = 0;
    int field = 2;
    for (std::size_t at = close + 1; at < stat.size() && field < 54;) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        if (at >= stat.size()) break;
        ++field;
        unsigned long long number = 0;
        const char first = stat[at];
        for (; at < stat.size() && stat[at] != ' ' && stat[at] != '\n'; ++at)
            number = number * 10 + static_cast<unsigned long long>(stat[at] - '0');
        if (field == 3) state = first;
        if (field == 9) flags = number;
        if (field == 53) env_start = number;
        if (field == 54) env_end = number;
    }
    if (field < 54 || state == 'Z' || state == 'X' || (flags & KERNEL_THREAD) != 0) return Mark::No;
    // An exiting process reads as amid an exec too, until it is a zombie a look later.
    if (env_end == 0 || env_end > env_start) return Mark::Unsure;
    return Mark::No;
}

// Whether the environment a process started with (its /proc entry, as `proc` reads it) holds
// a marker the target takes. System calls only, as every sweep's step: the guardian sweeps too.
Mark marked(int proc, const char* pid, const Target& target) {
    char path[32];
    proc_path(pid, "/environ", path);
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Mark::No;
    // The entries are separated by NULs; each one that starts "PELKO_WORK=" has its value read
    // into `value` as the bytes pass.
    constexpr std::size_t PREFIX = WORK_VARIABLE.size() + 1;
    char value[WORK_VALUE_LIMIT];
    std::size_t seen = 0;
    std::size_t kept = 0;
    bool candidate = true;
    bool found = false;
    char chunk[4096];
    bool read_any = false;
    while (!found) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        read_any = true;
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = chunk[i];
            if (c == '\0') {
                found = candidate && seen >= PREFIX && targeted(target, std::string_view(value, kept));
                seen = kept = 0;
                candidate = true;
                continue;
            }
            if (!candidate) continue;
            if (seen < PREFIX) {
                candidate = c == (seen < WORK_VARIABLE.size() ? WORK_VARIABLE[seen] : '=');
            } else if (kept < sizeof value) {
                value[kept++] = c;
            } else {
                candidate = false;
            }
            ++seen;
        }
    }
    ::close(fd);
    if (found) return Mark::Yes;
    return read_any ? Mark::No : without_environment(proc, pid);
}

// Kills every process of this user whose environment holds a marker the target takes, and looks
// again while a look found one, or one amid an exec: a process may have started another between
// the read of /proc and its end, and a tool that took a session of its own may still be
// replacing its image. A process found is read again through a descriptor of its own before it
// is killed, so a pid reused meanwhile is never killed for what its former holder was. System
// calls only.
void end_marked(const Target& target) {
    // Bounds a sweep that keeps finding a process that does not end (one stopped in the kernel).
    constexpr int LOOKS = 100;
    const pid_t self = ::getpid();
    for (int look = 0; look < LOOKS; ++look) {
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) return;
        bool found = false;
        alignas(dirent64) char entries[8192];
        for (;;) {
            const ssize_t got = ::getdents64(proc, entries, sizeof entries);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                pid_t pid = 0;
                const char* digit = entry->d_name;
                for (; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + (*digit - '0');
                if (*digit != '\0' || pid <= 0 || pid == self) continue;
                const Mark mark = marked(proc, entry->d_name, target);
                if (mark == Mark::Unsure) found = true;
                if (mark != Mark::Yes) continue;
                const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (handle >= 0) {
                    const Mark again = marked(proc, entry->d_name, target);
                    if (again == Mark::Yes)
                        found = ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0 || found;
                    if (again == Mark::Unsure) found = true;
                    ::close(handle);
                } else if (errno == ENOSYS) {
                    found = ::kill(pid, SIGKILL) == 0 || found;
                }
            }
        }
        ::close(proc);
        if (!found) return;
        // A killed process reads as marked until its memory is gone; the next look waits for that.
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Where the child takes one standard stream from: a descriptor of this process (a pipe end), a
// file it opens itself, or this process's own stream.
struct StreamSource {
    int fd = -1;
    const char* path = nullptr;
    int flags = 0;
};

// Everything the child needs, prepared before the fork: between fork and exec the child may
// only make system calls, since another thread may have held the allocator's lock when the
// process was copied.
struct Launch {
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    StreamSource streams[3];
    // The descriptors the child gets as 3, 4, …
    std::vector<int> descriptors;
    // Standard error goes where standard output goes.
    bool error_to_output = false;
    Session session = Session::Shared;
    int death_signal = SIGKILL;
    pid_t parent = -1;
};

// Marks every descriptor from `first` up close-on-exec, whatever flag its opener gave it: a
// library's socket or a file opened without the flag still never reaches the program the child
// runs.
void close_inherited_on_exec(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Tells the parent why the program could not be run, as an errno, and ends the child.
[[noreturn]] void report_and_exit(int report, int code) {
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The forked child: it reports why it could not run the program on `report` (closed by the exec
// itself when it succeeds) and never returns.
[[noreturn]] void become_child(const Launch& launch, int report) {
    auto fail = [&report](int code) { report_and_exit(report, code); };
    // Handlers first, while every signal is still blocked, so none of this process's handlers
    // runs in the copy.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &standard, nullptr);
    if (launch.session != Session::Shared && ::setsid() < 0) fail(errno);
    // The kernel sends the signal when the forking thread ends; the spawner thread lives as long
    // as the process, so it comes when this program dies, a kill -9 included. A parent that died
    // before the request took effect is caught by the parent's pid having changed.
    if (::prctl(PR_SET_PDEATHSIG, launch.death_signal) != 0) fail(errno);
    if (::getppid() != launch.parent) ::_exit(127);
    // The numbers below `floor` are the child's: every source, the handed descriptors and the
    // report's pipe move above them first, so none is a number another has already been given.
    const int floor = 3 + static_cast<int>(launch.descriptors.size());
    if (report < floor) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, floor);
        if (report < 0) ::_exit(127);
    }
    constexpr std::size_t MOST_HANDED = 16;
    int handed[MOST_HANDED];
    if (launch.descriptors.size() > MOST_HANDED) fail(EMFILE);
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
        handed[i] = ::fcntl(launch.descriptors[i], F_DUPFD_CLOEXEC, floor);
        if (handed[i] < 0) fail(errno);
    }
    int moved[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        const StreamSource& source = launch.streams[target];
        int fd = source.fd;
        if (source.path != nullptr) fd = ::open(source.path, source.flags | O_CLOEXEC, 0600);
        if (source.path == nullptr && fd < 0) continue;
        if (fd < 0) fail(errno);
        moved[target] = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
        if (moved[target] < 0) fail(errno);
    }
    for (int target = 0; target < 3; ++target)
        if (moved[target] >= 0 && ::dup2(moved[target], target) < 0) fail(errno);
    if (launch.error_to_output && ::dup2(1, 2) < 0) fail(errno);
    // dup2 leaves the copy open across the exec.
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i)
        if (::dup2(handed[i], 3 + static_cast<int>(i)) < 0) fail(errno);
    close_inherited_on_exec(floor);
    if (launch.cwd != nullptr && ::chdir(launch.cwd) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    report_and_exit(report, errno);
}

// This process's end of the group guardian's socket; -1 without a guardian.
std::atomic<int> guardian_socket{-1};
// The guardian, a child of this image; -1 without one, or once it has been stopped.
std::atomic<pid_t> guardian_pid{-1};

// The most groups the guardian keeps; a group beyond them is only ended by its own child.
constexpr std::size_t GUARDED_GROUPS = 4096;

// Tells the guardian that a group has started (the leader's pid) or is gone (its negation). Each
// message goes whole and in order; the send waits while the guardian reads, so none is dropped,
// and a guardian that has gone makes it fail instead of raising SIGPIPE.
void tell_guardian(pid_t message) {
    const int socket = guardian_socket.load();
    if (socket < 0) return;
    const std::int32_t word = message;
    while (::send(socket, &word, sizeof word, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The guardian: it first ends what earlier runs for this app data folder left (their own
// guardians may have died with them), then keeps the groups it is told of until its socket ends,
// which happens only when the process that started it is gone or stops it, and then kills every
// group it still keeps and every process marked as this run's work. A copy of a process that may
// have had other threads, it makes system calls only and allocates nothing.
[[noreturn]] void guard_groups(int socket, const Run& run) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // A Ctrl-C or hang-up reaches the program's whole process group; the guardian stays to clean
    // up after the program.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::sigaction(signal_number, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
    // Nothing of the program stays open here (its streams, its lock, its listening socket).
    if (socket > 3) ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
    ::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
    ::prctl(PR_SET_NAME, "tavlin-guardian");
    const std::string_view key = run.keyed.load() ? std::string_view(run.key) : std::string_view();
    if (!key.empty()) end_marked({.sweep = Sweep::EarlierRuns, .key = key, .run = run.name});
    static pid_t groups[GUARDED_GROUPS];
    std::size_t count = 0;
    for (;;) {
        std::int32_t word = 0;
        const ssize_t got = ::recv(socket, &word, sizeof word, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (word > 0) {
            if (count < GUARDED_GROUPS) groups[count++] = word;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (groups[i] != -word) continue;
            groups[i] = groups[--count];
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    end_marked({.sweep = Sweep::Run, .run = run.name});
    ::_exit(0);
}

// Forks `launch` and waits for its exec; throws SpawnError with the child's errno when the
// program could not be started.
pid_t fork_and_exec(const Launch& launch) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SpawnError(errno);
    UniqueFd report_read(ends[0]);
    UniqueFd report_write(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw SpawnError(errno);
    if (pid == 0) become_child(launch, report_write.get());
    // The group is the guardian's from the start: the child may already run the program.
    const bool guarded = launch.session == Session::OwnGroup;
    if (guarded) tell_guardian(pid);
    report_write.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;
    // Told while the unreaped child still holds its pid, so the number cannot name another group.
    if (guarded) tell_guardian(-pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(code);
}

// The one thread that forks every child. The kernel sends a child its parent-death signal when
// the thread that forked it ends, not the process, so a child forked by a pool thread or a
// short-lived worker would be killed as soon as that thread finished; this thread lives as long
// as the process and blocks every signal, so a child starts with them all blocked until it has
// reset their handlers.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread waits on these members until the process ends, after
        // static destructors have run.
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    pid_t spawn(const Launch& launch) {
        std::packaged_task<pid_t()> task([&launch] { return fork_and_exec(launch); });
        auto started = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return started.get();
    }

private:
    Spawner() {
        std::thread([this] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
            for (;;) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> tasks_;
};

// Both ends close on exec; the child's end reaches it through dup2, which clears the flag on
// the copy only.
void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SpawnError(errno);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
}

// Wires one standard stream; `parent_end` receives this process's end of a pipe.
StreamSource wire(Stream stream, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (stream) {
        case Stream::Null:
            return {.path = "/dev/null", .flags = target == 0 ? O_RDONLY : O_WRONLY};
        case Stream::Pipe:
            if (target == 0) {
                make_pipe(child_end, parent_end);
            } else {
                make_pipe(parent_end, child_end);
            }
            return {.fd = child_end.get()};
        case Stream::Inherit:
            break;
    }
    return {};
}

Exit exit_of(int status) {
    Exit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

}  // namespace

SpawnError::SpawnError(int code) : Error(std::strerror(code)), code_(code) {}

Child Child::spawn(const Spec& spec) {
    if (spec.argv.empty()) throw SpawnError(EINVAL);
    Child child;
    child.group_ = spec.session == Session::OwnGroup;
    Launch launch;
    UniqueFd child_ends[3];
    launch.streams[0] = wire(spec.stdin_stream, 0, child.stdin_, child_ends[0]);
    std::string output_file = spec.output_file ? spec.output_file->string() : std::string();
    if (spec.output_file) {
        launch.streams[1] = {.path = output_file.c_str(), .flags = O_WRONLY | O_CREAT | O_APPEND};
        launch.error_to_output = true;
    } else {
        launch.streams[1] = wire(spec.stdout_stream, 1, child.stdout_, child_ends[1]);
        launch.streams[2] = wire(spec.stderr_stream, 2, child.stderr_, child_ends[2]);
    }
    std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    if (spec.cwd) launch.cwd = cwd.c_str();
    launch.session = spec.session;
    launch.descriptors = spec.descriptors;
    launch.death_signal = spec.death_signal;
    launch.parent = ::getpid();

    for (const auto& arg : spec.argv) launch.argv.push_back(const_cast<char*>(arg.c_str()));
    launch.argv.push_back(nullptr);
    if (child.group_) child.work_ = next_work();
    auto env_strings = child_environment(spec, child.work_);
    for (auto& entry : env_strings) launch.envp.push_back(entry.data());
    launch.envp.push_back(nullptr);

    child.pid_ = Spawner::instance().spawn(launch);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      work_(std::move(other.work_)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        work_ = std::move(other.work_);
        exit_ = std::exchange(other.exit_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !exit_) {
        kill();
        wait();
    }
    pid_ = -1;
}

std::optional<Exit> Child::reap(int wait_flags) {
    if (exit_ || pid_ <= 0) return exit_;
    if (group_) {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | wait_flags);
        } while (rc < 0 && errno == EINTR);
        // Reaped by someone else (or never ours): it has ended, how is unknown.
        if (rc < 0) {
            end_marked({.sweep = Sweep::Child, .work = work_});
            tell_guardian(-pid_);
            return exit_ = Exit{};
        }
        if (info.si_pid == 0) return std::nullopt;
        ::kill(-pid_, SIGKILL);
        // What left the group (a tool that took a session of its own) still carries the marker.
        end_marked({.sweep = Sweep::Child, .work = work_});
        // While the ended leader is unreaped its pid names no other group.
        tell_guardian(-pid_);
        wait_flags = 0;
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, wait_flags);
    } while (done < 0 && errno == EINTR);
    if (done < 0) exit_ = Exit{};
    if (done == pid_) exit_ = exit_of(status);
    return exit_;
}

std::optional<Exit> Child::try_wait() { return reap(WNOHANG); }

Exit Child::wait() {
    if (exit_ || pid_ <= 0) return exit_.value_or(Exit{});
    return reap(0).value_or(Exit{});
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (auto exit = try_wait()) return exit;
        auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return std::nullopt;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, WAIT_STEP));
    }
}

void Child::kill(int signal_number) {
    if (pid_ > 0 && !exit_) ::kill(group_ ? -pid_ : pid_, signal_number);
}

void start_group_guardian(const std::filesystem::path& app_data) {
    if (guardian_socket.load() >= 0) return;
    Run& run = this_run();
    if (!app_data.empty() && !run.keyed.load()) {
        // FNV-1a of the folder's path: the key only has to tell this folder's runs from others'.
        std::uint64_t hash = 14695981039346656037ULL;
        for (const unsigned char c : app_data.string()) hash = (hash ^ c) * 1099511628211ULL;
        write_hex(hash, run.key);
        run.keyed.store(true, std::memory_order_release);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        guard_groups(ends[1], run);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return;
    }
    guardian_socket = ends[0];
    guardian_pid = pid;
}

void stop_group_guardian() {
    const pid_t pid = guardian_pid.exchange(-1);
    if (pid <= 0) return;
    // A shutdown, not a close: a thread telling of a group may still hold the number, which a
    // close would let another descriptor take. What it sends now fails.
    ::shutdown(guardian_socket.load(), SHUT_RDWR);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::filesystem::path> find_on_path(std::string_view program, std::string_view path) {
    for (;;) {
        const std::size_t colon = path.find(':');
        const std::string_view folder = path.substr(0, colon);
        if (!folder.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / program;
            std::error_code error;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, error))
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> on_process_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return find_on_path(program, path);
}

Result run(const Spec& spec, std::optional<SteadyClock::duration> timeout) {
    Result result;
    std::optional<Child> started;
    try {
        started = Child::spawn(spec);
    } catch (const SpawnError& e) {
        result.spawn_error = e.code();
        return result;
    }
    Child& child = *started;
    child.stdin_pipe().reset();

    std::optional<SteadyClock::time_point> deadline;
    if (timeout) deadline = SteadyClock::now() + *timeout;
    auto remaining_ms = [&]() -> int {
        if (!deadline) return -1;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
    };

    UniqueFd* owners[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[4096];
    while ((*owners[0] || *owners[1]) && !result.timed_out) {
        pollfd fds[2] = {{*owners[0] ? owners[0]->get() : -1, POLLIN, 0},
                         {*owners[1] ? owners[1]->get() : -1, POLLIN, 0}};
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
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                owners[i]->reset();
            }
        }
    }
    owners[0]->reset();
    owners[1]->reset();

    std::optional<Exit> exit;
    if (!result.timed_out) {
        if (!deadline) {
            exit = child.wait();
        } else {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            exit = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
            if (!exit) result.timed_out = true;
        }
    }
    if (result.timed_out) {
        child.kill();
        child.wait();
        return result;
    }
    result.exit_code = exit->code;
    return result;
}

}  // namespace pelko::process
