#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace pelko::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait with a time-out looks at the child again.
constexpr auto WAIT_STEP = std::chrono::milliseconds(10);

std::vector<std::string> child_environment(const Spec& spec) {
    std::vector<std::string> env;
    auto dropped = [&](std::string_view entry) {
        auto key = entry.substr(0, entry.find('='));
        for (const auto& name : spec.unset_env)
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

class SpawnAttributes {
public:
    explicit SpawnAttributes(Session session) {
        posix_spawnattr_init(&attributes_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (session != Session::Shared) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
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
void wire(SpawnActions& actions, Stream stream, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (stream) {
        case Stream::Null:
            posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::Pipe:
            if (target == 0) {
                make_pipe(child_end, parent_end);
            } else {
                make_pipe(parent_end, child_end);
            }
            posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
            break;
        case Stream::Inherit:
            break;
    }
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
    SpawnActions actions;
    UniqueFd child_ends[3];
    wire(actions, spec.stdin_stream, 0, child.stdin_, child_ends[0]);
    std::string output_file = spec.output_file ? spec.output_file->string() : std::string();
    if (spec.output_file) {
        posix_spawn_file_actions_addopen(actions.get(), 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    } else {
        wire(actions, spec.stdout_stream, 1, child.stdout_, child_ends[1]);
        wire(actions, spec.stderr_stream, 2, child.stderr_, child_ends[2]);
    }
    std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    SpawnAttributes attributes(spec.session);

    std::vector<char*> argv;
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env_strings = child_environment(spec);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&child.pid_, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) {
        child.pid_ = -1;
        throw SpawnError(rc);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      exit_(std::exchange(other.exit_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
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
        if (rc < 0) return exit_ = Exit{};
        if (info.si_pid == 0) return std::nullopt;
        ::kill(-pid_, SIGKILL);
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
