#include "engines/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "platform/environment.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {

namespace {

constexpr std::string_view PATH_START = "__TAVLIN_PATH_START__";
constexpr std::string_view PATH_END = "__TAVLIN_PATH_END__";

// How much a line reader takes from its descriptor at a time.
constexpr std::size_t READ_CHUNK = 8192;

// Lines of the child's output queued ahead of the driver: past this the reader stops taking
// from the pipe, so a driver that falls behind holds the engine back instead of growing a queue.
constexpr std::size_t LINE_BACKLOG = 64;

// How often the command forwarder looks whether its session input is being dropped.
constexpr auto FORWARD_SLICE = std::chrono::milliseconds(50);

// Splits what a descriptor gives into lines (the line feed removed, and a carriage return
// before it), the last one without a line feed included.
class LineReader {
public:
    enum class Kind { Line, End, TooLong, Failed, Stopped };
    struct Outcome {
        Kind kind;
        std::string text{};
    };

    // With `stop_fd`, a read also ends (as Stopped) once that descriptor becomes readable or
    // is closed at its other end.
    explicit LineReader(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}

    // The next line; a line longer than `max_bytes` is TooLong as soon as that is certain.
    Outcome next(std::size_t max_bytes) {
        for (;;) {
            const std::size_t end = buffer_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > max_bytes) return {Kind::TooLong};
                return {Kind::Line, std::move(line)};
            }
            scanned_ = buffer_.size();
            // One byte more than the limit may still be the carriage return of a line that fits.
            if (buffer_.size() > max_bytes && buffer_.size() - max_bytes > 1) return {Kind::TooLong};
            if (ended_) {
                if (buffer_.empty()) return {Kind::End};
                std::string line = std::exchange(buffer_, {});
                scanned_ = 0;
                if (line.size() > max_bytes) return {Kind::TooLong};
                return {Kind::Line, std::move(line)};
            }
            if (auto stopped = fill()) return *std::move(stopped);
        }
    }

private:
    // Reads once more into the buffer; an outcome when reading cannot go on.
    std::optional<Outcome> fill() {
        if (stop_fd_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) return std::nullopt;
                return Outcome{Kind::Failed, std::strerror(errno)};
            }
            if (fds[1].revents != 0) return Outcome{Kind::Stopped};
            if (fds[0].revents == 0) return std::nullopt;
        }
        char chunk[READ_CHUNK];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) return std::nullopt;
            return Outcome{Kind::Failed, std::strerror(errno)};
        }
        if (n == 0) {
            ended_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    int fd_;
    int stop_fd_;
    std::string buffer_;
    // How far the buffer is known to hold no line feed.
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

// An environment variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string compute_agent_path() {
    const auto shell_path = probe_login_shell_path(utf8_env("SHELL"));
    const char* home = std::getenv("HOME");
    return build_agent_path(shell_path, utf8_env("PATH"), home != nullptr ? home : "");
}

}  // namespace

std::string build_agent_path(const std::optional<std::string>& shell_path,
                             const std::optional<std::string>& process_path, const std::string& home) {
    std::vector<std::string> folders;
    std::unordered_set<std::string> taken;
    auto add = [&](std::string_view piece) {
        if (piece.empty() || !taken.emplace(piece).second) return;
        folders.emplace_back(piece);
    };
    auto add_all = [&](std::string_view joined) {
        for (;;) {
            const std::size_t colon = joined.find(':');
            add(joined.substr(0, colon));
            if (colon == std::string_view::npos) return;
            joined.remove_prefix(colon + 1);
        }
    };
    if (shell_path) add_all(*shell_path);
    if (process_path) add_all(*process_path);
    for (const std::string& folder :
         {home + "/.local/bin", std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
          home + "/.npm-global/bin", home + "/Library/pnpm", std::string("/usr/bin"), std::string("/bin"),
          std::string("/usr/sbin"), std::string("/sbin")}) {
        add(folder);
    }
    std::string joined;
    for (const std::string& folder : folders) {
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

std::optional<std::string> probe_login_shell_path(const std::optional<std::string>& shell,
                                                  std::chrono::milliseconds limit) {
    if (!shell) return std::nullopt;
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<process::Result> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string command =
        "printf '" + std::string(PATH_START) + "%s" + std::string(PATH_END) + "' \"$PATH\"";
    // A session of its own: an interactive shell must not take this program's terminal.
    process::Spec spec{.argv = {*shell, "-ilc", command},
                       .stdin_stream = process::Stream::Null,
                       .stdout_stream = process::Stream::Pipe,
                       .stderr_stream = process::Stream::Pipe,
                       .session = process::Session::Own};
    // A shell that never ends keeps this thread, not the caller.
    std::thread([outcome, spec = std::move(spec)] {
        process::Result result;
        try {
            result = process::run(spec);
        } catch (const std::exception&) {
            result.spawn_error = EIO;
        }
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->done.notify_all();
    }).detach();

    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, limit, [&] { return outcome->result.has_value(); }))
        return std::nullopt;
    if (outcome->result->spawn_error != 0) return std::nullopt;
    const std::string output = unicode::decode_lossy(outcome->result->out);
    const std::size_t start = output.find(PATH_START);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t from = start + PATH_START.size();
    const std::size_t end = output.find(PATH_END, from);
    if (end == std::string::npos) return std::nullopt;
    return output.substr(from, end - from);
}

const std::string& agent_path_env() {
    static const std::string path = compute_agent_path();
    return path;
}

void prewarm_agent_path() { agent_path_env(); }

bool engine_variable(std::string_view name) {
    // CODEX_HOME and CLAUDE_CONFIG_DIR are the engines' own folders, where each keeps its sign-in
    // and configuration.
    static constexpr std::string_view NAMED[] = {
        "HOME",
        "USER",
        "LOGNAME",
        "SHELL",
        "LANG",
        "LANGUAGE",
        "TERM",
        "TMPDIR",
        "XDG_CONFIG_HOME",
        "XDG_DATA_HOME",
        "XDG_CACHE_HOME",
        "XDG_STATE_HOME",
        "XDG_RUNTIME_DIR",
        "XDG_CONFIG_DIRS",
        "XDG_DATA_DIRS",
        "CODEX_HOME",
        "CLAUDE_CONFIG_DIR",
        // How the machine reaches the model services: an engine behind a proxy or a company's
        // certificate authority cannot connect without them.
        "HTTP_PROXY",
        "HTTPS_PROXY",
        "NO_PROXY",
        "ALL_PROXY",
        "http_proxy",
        "https_proxy",
        "no_proxy",
        "all_proxy",
        "SSL_CERT_FILE",
        "SSL_CERT_DIR",
        "NODE_EXTRA_CA_CERTS",
    };
    if (name.starts_with("LC_")) return true;
    return std::find(std::begin(NAMED), std::end(NAMED), name) != std::end(NAMED);
}

process::Spec agent_command(const std::filesystem::path& program) {
    std::vector<std::pair<std::string, std::string>> env{{"PATH", agent_path_env()},
                                                         {"DISABLE_AUTOUPDATER", "1"}};
    for (auto& variable : process::kept_environment(engine_variable)) env.push_back(std::move(variable));
    return process::Spec{.argv = {program.string()},
                         .set_env = std::move(env),
                         .inherit_env = false,
                         .stdin_stream = process::Stream::Pipe,
                         .stdout_stream = process::Stream::Pipe,
                         .stderr_stream = process::Stream::Pipe,
                         .session = process::Session::OwnGroup};
}

void write_to_child(int fd, std::string_view data, std::string_view what) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    int failure = 0;
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    if (failure == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure != 0) throw Error(std::string(what), {std::strerror(failure)}, Error::Origin::Io);
}

std::string truncate(std::string text) {
    if (text.size() <= TRUNCATE_BYTES) return text;
    text.resize(unicode::utf8_prefix(text, TRUNCATE_BYTES).size());
    text += "\n\u2026 [truncated]";
    return text;
}

std::optional<std::string> str_field(const json::Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto member = value.find(std::string(key));
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// ---- StderrTail ----

struct StderrTail::Task::State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

StderrTail::Task::Task(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

StderrTail::Task& StderrTail::Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// The reading ends with the stream; a child that keeps it open must not hold its owner's
// clean-up, so the thread is left to finish on its own.
StderrTail::Task::~Task() {
    if (thread_.joinable()) thread_.detach();
}

bool StderrTail::Task::wait_for(std::chrono::milliseconds limit) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->finished.wait_for(lock, limit, [&] { return state_->done; });
}

StderrTail::StderrTail() : state_(std::make_shared<State>()) {}

std::pair<StderrTail, StderrTail::Task> StderrTail::drain(UniqueFd stream, bool echo) {
    StderrTail tail;
    auto task_state = std::make_shared<Task::State>();
    std::thread thread([tail, task_state, stream = std::move(stream), echo] {
        LineReader reader(stream.get());
        for (;;) {
            auto outcome = reader.next(std::numeric_limits<std::size_t>::max());
            if (outcome.kind != LineReader::Kind::Line) break;
            // Engines colour their logs for a terminal; what is echoed or kept for an error text
            // holds only what a reader should see.
            std::string line = text::strip_terminal_controls(unicode::decode_lossy(outcome.text));
            if (echo) log::to_stderr(line);
            tail.push(std::move(line));
        }
        std::lock_guard lock(task_state->mutex);
        task_state->done = true;
        task_state->finished.notify_all();
    });
    return {std::move(tail), Task(std::move(task_state), std::move(thread))};
}

void StderrTail::push(std::string line) const {
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(std::move(line));
    while (state_->lines.size() > STDERR_TAIL_LINES) state_->lines.pop_front();
}

std::deque<std::string> StderrTail::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

Error StderrTail::closed_stdout_err() const {
    std::string joined;
    for (const std::string& line : lines()) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    const std::string tail = text::trimmed(joined);
    if (tail.empty()) return Error("agent process closed its stdout");
    return Error("agent process exited:\n" + tail);
}

// ---- SessionInput ----

struct SessionInput::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<LoopInput> queue;
    // Output lines in the queue, and whether a command is (back-pressure for both readers).
    std::size_t queued_lines = 0;
    bool command_queued = false;
    bool stopping = false;

    std::shared_ptr<clock::Clock> clock;
    std::chrono::milliseconds tick{};
    clock::Clock::TimePoint next_tick{};

    // Closing the write end wakes the output reader out of its wait on the pipe.
    UniqueFd stop_read;
    UniqueFd stop_write;
    std::thread reader;
    std::thread forwarder;

    // Queues one item unless the input is being dropped; `room` says when it may go in.
    template <class Room>
    bool put(LoopInput item, Room room) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || room(); });
        if (stopping) return false;
        if (std::holds_alternative<loop_input::Command>(item)) command_queued = true;
        if (!std::holds_alternative<loop_input::Command>(item) &&
            !std::holds_alternative<loop_input::CommandsClosed>(item)) {
            ++queued_lines;
        }
        queue.push_back(std::move(item));
        changed.notify_all();
        return true;
    }

    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void read_output(UniqueFd output, std::size_t max_line_bytes) {
        LineReader lines(output.get(), stop_read.get());
        auto room = [this] { return queued_lines < LINE_BACKLOG; };
        for (;;) {
            auto outcome = lines.next(max_line_bytes);
            switch (outcome.kind) {
                case LineReader::Kind::Line:
                    if (!put(loop_input::Line{std::move(outcome.text)}, room)) return;
                    break;
                case LineReader::Kind::End:
                    put(loop_input::OutputEnd{}, room);
                    return;
                case LineReader::Kind::Failed:
                    put(loop_input::OutputEnd{std::move(outcome.text)}, room);
                    return;
                case LineReader::Kind::TooLong:
                    put(loop_input::Oversized{}, room);
                    return;
                case LineReader::Kind::Stopped:
                    return;
            }
        }
    }

    void forward_commands(CommandReceiver commands) {
        auto room = [this] { return !command_queued; };
        while (!stopped()) {
            if (auto command = commands.recv_until(std::chrono::steady_clock::now() + FORWARD_SLICE)) {
                if (!put(loop_input::Command{std::move(*command)}, room)) return;
            } else if (commands.closed()) {
                put(loop_input::CommandsClosed{}, room);
                return;
            }
        }
    }
};

SessionInput::SessionInput(UniqueFd child_stdout, CommandReceiver commands, std::chrono::milliseconds tick,
                           std::size_t max_line_bytes)
    : state_(std::make_shared<State>()) {
    state_->clock = clock::current();
    state_->tick = tick;
    state_->next_tick = state_->clock->now() + tick;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw Error("create the session input's stop pipe", {std::strerror(errno)});
    state_->stop_read.reset(ends[0]);
    state_->stop_write.reset(ends[1]);
    State* state = state_.get();
    state_->reader = std::thread([state, output = std::move(child_stdout), max_line_bytes]() mutable {
        state->read_output(std::move(output), max_line_bytes);
    });
    state_->forwarder = std::thread(
        [state, commands = std::move(commands)]() mutable { state->forward_commands(std::move(commands)); });
}

SessionInput::~SessionInput() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->stop_write.reset();
    state_->reader.join();
    state_->forwarder.join();
}

LoopInput SessionInput::next() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    for (;;) {
        const auto now = state.clock->now();
        // A due tick goes first, so a flood of output never starves the driver's timers; a
        // late one is not made up for.
        if (now >= state.next_tick) {
            state.next_tick = now + state.tick;
            return loop_input::Tick{};
        }
        if (!state.queue.empty()) {
            LoopInput item = std::move(state.queue.front());
            state.queue.pop_front();
            if (std::holds_alternative<loop_input::Command>(item)) {
                state.command_queued = false;
            } else if (!std::holds_alternative<loop_input::CommandsClosed>(item)) {
                --state.queued_lines;
            }
            state.changed.notify_all();
            return item;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.next_tick - now);
        state.clock->wait_for(lock, state.changed, left, [&] { return !state.queue.empty(); });
    }
}

}  // namespace pelko::agent
