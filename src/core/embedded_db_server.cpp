#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/db_internal.hpp"
#include "core/embedded_db.hpp"
#include "core/embedded_db_internal.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

// The server's start, its readiness, its stop, and a server left over from an earlier run.
namespace pelko::embedded_db {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace internal;

namespace {

// The server's main process as this handle started it. A thread of its own owns the child
// and waits for it, so it never lingers as a zombie that signal checks would still find alive.
struct ServerProcess {
    int spawn_error = 0;
    pid_t pid = -1;
    std::atomic<bool> exited{false};
    // Set once it accepted connections: only a server that was up is restarted when it ends.
    std::atomic<bool> accepted{false};
};

using ExitHandler = std::function<void(const std::shared_ptr<ServerProcess>&)>;

// `on_exit` runs on the waiting thread once the process has ended, however it ended.
std::shared_ptr<ServerProcess> spawn_server(const std::vector<std::string>& arguments,
                                            const fs::path& data_dir, ExitHandler on_exit) {
    auto server = std::make_shared<ServerProcess>();
    std::optional<process::Child> child;
    try {
        // A session of its own (as pg_ctl gives it): a Ctrl-C or a signal to this program's
        // process group never reaches the server. When this program dies the server gets the
        // fast shutdown's signal, so it writes its checkpoint instead of leaving its backends
        // and shared memory behind for the next start to trip over.
        child = process::Child::spawn({.argv = arguments,
                                       .unset_env = libpq_overrides(),
                                       .cwd = data_dir,
                                       .output_file = data_dir / "start.log",
                                       .session = process::Session::Own,
                                       .death_signal = SIGINT});
    } catch (const process::SpawnError& e) {
        server->spawn_error = e.code();
        return server;
    }
    server->pid = child->pid();
    std::thread([server, child = std::move(*child), on_exit = std::move(on_exit)]() mutable {
        child.wait();
        server->exited.store(true);
        on_exit(server);
    }).detach();
    return server;
}

// Waits on a thread of its own for a server this process started by other means (see
// start_early), as spawn_server's thread does for its own.
std::shared_ptr<ServerProcess> watch_adopted(pid_t pid, ExitHandler on_exit) {
    auto server = std::make_shared<ServerProcess>();
    server->pid = pid;
    std::thread([server, on_exit = std::move(on_exit)] {
        int status = 0;
        while (::waitpid(server->pid, &status, 0) < 0 && errno == EINTR) {
        }
        server->exited.store(true);
        on_exit(server);
    }).detach();
    return server;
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
    return text::trimmed(unicode::decode_lossy(std::string_view(trimmed).substr(at)));
}

// A start that failed because another process bound the server's port first, between the pick
// of a free port and the server's own bind of it.
class PortTaken : public Error {
public:
    explicit PortTaken(Error error) : Error(std::move(error)) {}
};

// How long a restart keeps trying: the old server's processes hold its shared memory until each
// has noticed that its main process is gone, and until then a new server refuses to start.
constexpr auto RESTART_PATIENCE = std::chrono::minutes(1);
constexpr auto RESTART_DELAY_MAX = std::chrono::milliseconds(5000);

}  // namespace

struct EmbeddedDb::Watch {
    // Held by a start, by each restart attempt and, briefly, by a stop, so a stop never races a
    // restart into leaving a server behind.
    std::mutex mutex;
    std::atomic<bool> stopping{false};
    EmbeddedDb* server = nullptr;
    // The process of the last start that accepted connections.
    std::shared_ptr<ServerProcess> current;

    static void recover(const std::shared_ptr<Watch>& watch, const std::shared_ptr<ServerProcess>& ended) {
        std::unique_lock lock(watch->mutex);
        if (watch->stopping || watch->current != ended || !ended->accepted) return;
        print_line("pelko: embedded Postgres exited unexpectedly; restarting it");
        const db::internal::ServerRestart restart;
        auto deadline = Clock::now() + RESTART_PATIENCE;
        auto delay = std::chrono::milliseconds(100);
        std::string last_error;
        for (;;) {
            try {
                // The same port: the pools hold URLs that name it.
                watch->server->launch();
                print_line(
                    fmt::format("pelko: embedded Postgres restarted on port {}", watch->server->port()));
                return;
            } catch (const std::exception& e) {
                last_error = full_message(e);
            }
            if (Clock::now() >= deadline) break;
            lock.unlock();
            std::this_thread::sleep_for(delay);
            delay =
                std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(RESTART_DELAY_MAX));
            lock.lock();
            if (watch->stopping) return;
        }
        print_line("pelko: embedded Postgres could not be restarted: " + last_error);
    }
};

void EmbeddedDb::start() {
    if (!watch_) {
        watch_ = std::make_shared<Watch>();
        watch_->server = this;
    }
    std::lock_guard guard(watch_->mutex);
    watch_->stopping = false;
    // A server started by programs of another version fails or is of no use: the version's
    // error is the one that says why.
    try {
        auto early = std::exchange(early_, std::nullopt);
        if (!early || early->pid < 0 || !take_early(*early)) {
            // A port picked free can be taken before the server binds it, most of all beside other
            // servers starting at once: a start that lost its port this way picks another.
            for (int attempt = 1;; ++attempt) {
                if (auto_port_)
                    settings_.port =
                        settings_.pick_port ? settings_.pick_port(settings_.host) : free_port(settings_.host);
                try {
                    launch();
                    break;
                } catch (const PortTaken&) {
                    if (!auto_port_ || attempt == 3) throw;
                }
            }
        }
    } catch (...) {
        wait_for_version();
        throw;
    }
    begin_flush();
    wait_for_version();
}

void EmbeddedDb::end_watch() {
    if (!watch_) return;
    watch_->stopping = true;
    std::lock_guard guard(watch_->mutex);
}

namespace {

enum class Readiness { Ready, Exited, TimedOut };

// The server says it accepts connections in its lock file; a poll of that file every half
// millisecond (a read of a few hundred bytes) answers within a fraction of a millisecond of the
// server's ready, where pg_ctl would look only every tenth of a second and first start a shell and
// a version check. Not a watch of the folder: closing an inotify instance waits for the kernel's
// grace period, 10 to 20 ms, just when the server has come up.
Readiness wait_until_ready(const ServerProcess& server, const fs::path& pid_file, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (server_ready(pid_file, server.pid)) return Readiness::Ready;
        // The lock file may have gone up and come down again; the log says why.
        if (server.exited.load()) return Readiness::Exited;
        if (Clock::now() >= deadline) return Readiness::TimedOut;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace

bool EmbeddedDb::take_early(EarlyServer early) {
    settings_.port = early.port;
    auto server = watch_adopted(early.pid, [watch = watch_](const std::shared_ptr<ServerProcess>& ended) {
        Watch::recover(watch, ended);
    });
    auto pid_file = settings_.data_dir / "postmaster.pid";
    auto readiness = wait_until_ready(*server, pid_file, settings_.command_timeout);
    if (readiness == Readiness::Ready) {
        server->accepted = true;
        watch_->current = server;
        running_ = true;
        took_early_ = true;
        return true;
    }
    if (readiness == Readiness::TimedOut) {
        // Stopped and waited for, so the start that follows has the data directory to itself.
        ::kill(early.pid, SIGINT);
        for (int waited = 0; !server->exited.load() && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void EmbeddedDb::launch() {
    auto arguments =
        server_arguments(settings_.bin_dir, settings_.data_dir, settings_.port, settings_.configuration);
    auto pid_file = settings_.data_dir / "postmaster.pid";
    bool had_pid_file = fs::exists(pid_file);
    const fs::path log_file = settings_.data_dir / "start.log";
    std::error_code size_error;
    const auto log_before = fs::file_size(log_file, size_error);
    // What this start's server wrote to the log, which it appends to.
    const auto logged_now = [&] {
        const std::optional<std::string> text = read_text(log_file);
        if (!text) return std::string();
        return size_error || log_before > text->size() ? *text : text->substr(log_before);
    };
    auto failed = [&](std::string cause) {
        // A server that came up after all belongs to this handle, so releasing it stops
        // it; a lock file that was there before names someone else's server.
        running_ = running_ || (!had_pid_file && fs::exists(pid_file));
        std::vector<std::string> causes = {std::move(cause)};
        auto log = tail_of_file(settings_.data_dir / "start.log", 5);
        if (!log.empty()) causes.push_back(log);
        return Error(fmt::format("pg_ctl start failed on port {}", settings_.port), causes);
    };
    auto server = spawn_server(
        arguments, settings_.data_dir,
        [watch = watch_](const std::shared_ptr<ServerProcess>& ended) { Watch::recover(watch, ended); });
    if (server->spawn_error != 0) throw failed(std::strerror(server->spawn_error));
    switch (wait_until_ready(*server, pid_file, settings_.command_timeout)) {
        case Readiness::Ready:
            break;
        case Readiness::Exited: {
            Error error = failed("the server exited before it accepted connections");
            if (logged_now().find("Address already in use") != std::string::npos)
                throw PortTaken(std::move(error));
            throw error;
        }
        case Readiness::TimedOut:
            throw failed("timed out");
    }
    server->accepted = true;
    watch_->current = server;
    running_ = true;
}

void EmbeddedDb::stop() {
    end_watch();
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
    auto outcome = std::make_shared<std::promise<process::Result>>();
    auto finished = outcome->get_future();
    // No restart begins from here on; one under way is waited for on the stopping thread, so a
    // server it brings up is the one pg_ctl stops.
    if (watch_) watch_->stopping = true;
    std::thread([spec = std::move(spec), outcome, watch = watch_] {
        if (watch) {
            std::lock_guard guard(watch->mutex);
        }
        outcome->set_value(run_child(spec));
    }).detach();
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
    auto name = text::trimmed(unicode::decode_lossy(*comm));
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

}  // namespace pelko::embedded_db
