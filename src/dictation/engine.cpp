#include "dictation/engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <ggml-backend.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cloud/cloud.hpp"
#include "core/config.hpp"
#include "dictation/history.hpp"
#include "dictation/model_refusals.hpp"
#include "dictation/speech_frames.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::dictation::engine {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation::engine";
constexpr std::string_view PACKAGE = "whisper.cpp";

std::string trimmed(const char* text) {
    std::string_view view = text == nullptr ? std::string_view() : std::string_view(text);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back())) != 0) view.remove_suffix(1);
    return std::string(view);
}

void route_package_log(ggml_log_level level, const char* text, void*) {
    std::string line = trimmed(text);
    if (line.empty()) return;
    switch (level) {
        case GGML_LOG_LEVEL_ERROR:
        case GGML_LOG_LEVEL_WARN:
            log::warn(TARGET, "{}", line);
            break;
        case GGML_LOG_LEVEL_INFO:
            log::debug(TARGET, "{}", line);
            break;
        default:
            break;
    }
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

using Clock = std::chrono::steady_clock;

// The engine's program, beside this one.
constexpr std::string_view ENGINE_PROGRAM = "tavlin-speech";
// A model's load reads the whole file; the largest Whisper models are some 3 GB.
constexpr std::chrono::milliseconds LOAD_LIMIT = std::chrono::minutes(2);
// A run takes a fraction of its audio's length on a processor of today; the limit leaves room for
// a slow machine and a large model, and only ends a process that has stopped making progress.
constexpr std::chrono::milliseconds RUN_LIMIT = std::chrono::minutes(2);
constexpr int RUN_LIMIT_PER_AUDIO_SECOND = 10;
constexpr std::uint64_t SAMPLE_RATE = 16000;
// The engine's memory: its compute buffers for the largest model and ggml's thread arenas, and
// the model's weights a few times over for its copies while it loads.
constexpr std::uint64_t BASE_MEMORY_MB = 2048;
constexpr std::uint64_t MEMORY_PER_MODEL_BYTE = 4;
// A reply is a short header and a transcript's text.
constexpr std::uint64_t MAX_REPLY_BYTES = 64 * 1024 * 1024;
constexpr int REQUEST_PIPE_BYTES = 1 << 20;
// A line of the engine's log kept whole; a longer one is cut.
constexpr std::size_t MAX_LOG_LINE = 4096;
// How long a process that closed its output has to end before it is killed.
constexpr std::chrono::milliseconds EXIT_WAIT = std::chrono::seconds(2);

std::filesystem::path engine_program() {
    if (std::optional<std::string> set = config::config_env("PELKO_SPEECH_ENGINE")) return *set;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path() / ENGINE_PROGRAM;
}

// A gated limit, which tests lower; none when unset or not a positive count.
std::optional<long long> limit_setting(std::string_view name) {
    const std::optional<std::string> set = config::config_env(name);
    if (!set) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(set->c_str(), &end, 10);
    if (end == set->c_str() || *end != '\0' || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> limit_override(std::string_view name) {
    const std::optional<long long> value = limit_setting(name);
    if (!value) return std::nullopt;
    return std::chrono::milliseconds(*value);
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

// The engine's process gets only these of this program's variables: the rest name the program's
// servers, folders and secrets, none of which it needs.
bool kept_variable(std::string_view name) {
    return name == "PATH" || name == "HOME" || name == "LANG" || name.starts_with("LC_");
}

// The engine's log, read on a thread of its own: each line is logged here, and the last one that
// gives a reason (an error, or a line its runtime wrote as it aborted) is kept for the message
// of a process that stopped.
struct EngineLog {
    std::mutex mutex;
    std::string reason;
};

void read_engine_log(UniqueFd fd, std::shared_ptr<EngineLog> log_state, pid_t pid) {
    std::string pending;
    char buffer[4096];
    const auto line_done = [&](std::string line) {
        if (line.size() > MAX_LOG_LINE) line.resize(MAX_LOG_LINE);
        std::string shown = unicode::shown_text(unicode::excerpt(line, MAX_LOG_LINE));
        if (shown.starts_with("info: ")) {
            log::debug(TARGET, "speech engine {}: {}", pid, shown.substr(6));
            return;
        }
        if (shown.starts_with("warn: ")) {
            log::warn(TARGET, "speech engine {}: {}", pid, shown.substr(6));
            return;
        }
        if (shown.starts_with("error: ")) shown.erase(0, 7);
        shown.erase(0, std::min(shown.find_first_not_of(' '), shown.size()));
        if (shown.empty()) return;
        log::warn(TARGET, "speech engine {}: {}", pid, shown);
        // An assertion names the source file by the path it was built at, which tells the user
        // nothing: the reason keeps the file's name and line.
        if (shown.starts_with('/')) {
            const std::size_t colon = shown.find(':');
            const std::size_t slash = shown.rfind('/', colon);
            if (colon != std::string::npos) shown.erase(0, slash + 1);
        }
        std::lock_guard lock(log_state->mutex);
        log_state->reason = std::move(shown);
    };
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            line_done(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // A line without its end so far is kept to its limit.
        if (pending.size() > MAX_LOG_LINE * 2) pending.resize(MAX_LOG_LINE * 2);
    }
    if (!pending.empty()) line_done(std::move(pending));
}

// Why an exchange with the engine's process ended without an answer.
struct Stopped {
    bool timed_out = false;
    std::chrono::milliseconds limit{0};
    // The process wrote what is no frame of ours.
    bool unreadable = false;
};

bool says_out_of_memory(std::string_view reason) {
    for (std::string_view sign : {"bad_alloc", "failed to allocate", "insufficient memory",
                                  "Cannot allocate memory", "out of memory"})
        if (reason.find(sign) != std::string_view::npos) return true;
    return false;
}

std::string signal_text(int signal_number) {
    switch (signal_number) {
        case SIGABRT:
            return "aborted";
        case SIGSEGV:
            return "crashed (segmentation fault)";
        case SIGBUS:
            return "crashed (bus error)";
        case SIGILL:
            return "crashed (illegal instruction)";
        case SIGFPE:
            return "crashed (arithmetic fault)";
        case SIGSYS:
            return "crashed (bad system call)";
        case SIGKILL:
            return "was killed";
        default:
            return fmt::format("ended by signal {}", signal_number);
    }
}

}  // namespace

// The engine's running process with the model it loaded.
struct LocalWhisper::Session {
    process::Child child;
    std::string model_name;
    std::uint64_t memory_limit_mb = 0;
    bool multilingual = false;
    std::vector<std::string> languages;
    speech::FrameReader replies{MAX_REPLY_BYTES};
    std::shared_ptr<EngineLog> log_state = std::make_shared<EngineLog>();
    std::thread log_reader;

    explicit Session(process::Child started) : child(std::move(started)) {}
    ~Session() { end(); }

    // Kills what is left of the process and its group, reaps it and takes the rest of its log.
    process::Exit end() {
        child.kill();
        const process::Exit exit = child.wait();
        if (log_reader.joinable()) log_reader.join();
        return exit;
    }

    // Sends `header` and `payload` and waits for the reply until `limit` has passed.
    speech::Frame exchange(nlohmann::json header, std::string_view payload, std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(log_state->mutex);
            log_state->reason.clear();
        }
        const Clock::time_point deadline = Clock::now() + limit;
        const auto left_ms = [&] {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            return static_cast<int>(std::clamp<long long>(left, 0, 1000));
        };
        header["bytes"] = payload.size();
        const std::string head = header.dump() + "\n";
        // A process that closed its input has ended or is ending, which its output tells.
        if (send(head, deadline, limit, left_ms) && !payload.empty()) send(payload, deadline, limit, left_ms);
        char buffer[65536];
        for (;;) {
            try {
                if (std::optional<speech::Frame> reply = replies.next()) return std::move(*reply);
            } catch (const std::exception&) {
                throw Stopped{.unreadable = true};
            }
            if (Clock::now() >= deadline) throw Stopped{.timed_out = true, .limit = limit};
            pollfd ready{child.stdout_pipe().get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, left_ms());
            if (polled < 0 && errno != EINTR) throw Stopped{};
            if (polled <= 0) continue;
            const ssize_t got = ::read(ready.fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) throw Stopped{};
            replies.feed(buffer, static_cast<std::size_t>(got));
        }
    }

    // Writes all of `data` before the deadline; false when the process closed its input. A
    // process that has gone makes the write fail instead of raising the SIGPIPE that would end
    // this program: the signal is held back for the write and one it raised is taken off again.
    template <typename LeftMs>
    bool send(std::string_view data, Clock::time_point deadline, std::chrono::milliseconds limit,
              const LeftMs& left_ms) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
        bool timed_out = false;
        bool closed = false;
        while (!data.empty()) {
            const ssize_t written = ::write(child.stdin_pipe().get(), data.data(), data.size());
            if (written > 0) {
                data.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) {
                if (Clock::now() >= deadline) {
                    timed_out = true;
                    break;
                }
                pollfd ready{child.stdin_pipe().get(), POLLOUT, 0};
                ::poll(&ready, 1, left_ms());
                continue;
            }
            closed = true;
            break;
        }
        if (closed && !already_pending) {
            const timespec no_wait{0, 0};
            while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (timed_out) throw Stopped{.timed_out = true, .limit = limit};
        return !closed;
    }

    // What happened to a process that gave no answer, once it has been ended.
    std::string what_stopped(const Stopped& stopped) {
        if (stopped.timed_out) {
            end();
            return fmt::format("did not answer within {}", limit_text(stopped.limit));
        }
        if (!stopped.unreadable && !child.wait_for(EXIT_WAIT)) child.kill();
        const process::Exit exit = end();
        std::string reason;
        {
            std::lock_guard lock(log_state->mutex);
            reason = log_state->reason;
        }
        std::string what;
        if (stopped.unreadable) {
            what = "answered with what is no reply";
        } else if (says_out_of_memory(reason)) {
            what = fmt::format("ran out of memory (limit {} MB)", memory_limit_mb);
        } else if (exit.signal != 0) {
            what = signal_text(exit.signal);
        } else if (exit.code > 0) {
            what = fmt::format("exited with code {}", exit.code);
        } else {
            what = "ended without an answer";
        }
        if (!reason.empty()) what += ": " + unicode::excerpt(reason, 512);
        return what;
    }
};

LocalWhisper::LocalWhisper() = default;
LocalWhisper::~LocalWhisper() = default;

bool LocalWhisper::is_loaded() const { return session_ != nullptr; }

std::optional<pid_t> LocalWhisper::engine_process() const {
    if (!session_) return std::nullopt;
    return session_->child.pid();
}

void LocalWhisper::unload() {
    session_.reset();
    loaded_path_.reset();
}

void LocalWhisper::load(const std::filesystem::path& path) {
    if (session_ && loaded_path_ && same_path(*loaded_path_, path)) return;
    // The old process ends before the new one reads, so two models are never in memory at once.
    unload();

    const auto refused = [&](const std::string& message) {
        model::refuse(path, message);
        return Error(message);
    };
    // The one descriptor of the file: what this check reads is what the engine's process checks
    // and loads, whatever is renamed over the path meanwhile. A pipe renamed there would hold the
    // open, and the engine's slot with it, until a writer came: it is opened without waiting and
    // the check refuses what is no regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        throw Error(fmt::format("Failed to load whisper model {}: the file cannot be opened", path.string()));
    // whisper.cpp takes files that it cannot run or has not read whole; they are refused first,
    // here, without a process.
    if (std::optional<std::string> fault = model_file_fault(file.get()))
        throw refused(fmt::format("Failed to load whisper model {}: {}", path.string(), *fault));
    // A file the engine already failed on is not tried again until it changes.
    if (std::optional<std::string> reason = model::refusal_of(path)) throw Error(*reason);

    struct stat info {};
    const std::uint64_t size = ::fstat(file.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    const std::uint64_t memory_limit_mb =
        limit_setting("PELKO_SPEECH_MEMORY_LIMIT_MB")
            ? static_cast<std::uint64_t>(*limit_setting("PELKO_SPEECH_MEMORY_LIMIT_MB"))
            : BASE_MEMORY_MB + (size * MEMORY_PER_MODEL_BYTE + (1 << 20) - 1) / (1 << 20);
    const std::filesystem::path program = engine_program();
    process::Spec spec{
        .argv = {program.string(), fmt::format("--memory-limit-mb={}", memory_limit_mb)},
        .set_env = process::kept_environment(kept_variable),
        .inherit_env = false,
        .stdin_stream = process::Stream::Pipe,
        .stdout_stream = process::Stream::Pipe,
        .stderr_stream = process::Stream::Pipe,
        .descriptors = {file.get()},
        .session = process::Session::OwnGroup,
        .death_signal = SIGKILL,
    };
    std::optional<process::Child> child;
    try {
        child = process::Child::spawn(spec);
    } catch (const process::SpawnError& e) {
        throw Error(
            fmt::format("the speech engine could not be started ({}): {}", program.string(), e.what()));
    }
    file.reset();
    auto session = std::make_unique<Session>(std::move(*child));
    session->model_name = path.filename().string();
    session->memory_limit_mb = memory_limit_mb;
    const int requests = session->child.stdin_pipe().get();
    ::fcntl(requests, F_SETFL, ::fcntl(requests, F_GETFL) | O_NONBLOCK);
    // A dictation's audio goes in a few writes instead of one per default pipe's worth; a pipe
    // the system keeps smaller still works.
    ::fcntl(requests, F_SETPIPE_SZ, REQUEST_PIPE_BYTES);
    session->log_reader = std::thread(read_engine_log, std::move(session->child.stderr_pipe()),
                                      session->log_state, session->child.pid());

    speech::Frame reply;
    try {
        reply = session->exchange({{"op", "load"}}, {},
                                  limit_override("PELKO_SPEECH_LOAD_LIMIT_MS").value_or(LOAD_LIMIT));
    } catch (const Stopped& stopped) {
        throw refused(fmt::format("the speech engine stopped while loading {}: {}", session->model_name,
                                  session->what_stopped(stopped)));
    }
    const nlohmann::json& answer = reply.header;
    if (answer.value("ok", false) != true) {
        const std::string stage = answer.value("stage", std::string());
        const std::string reason =
            unicode::excerpt(answer.value("reason", std::string("no reason given")), 2048);
        throw refused(fmt::format("{} whisper model {}: {}",
                                  stage == "session" ? "Failed to create session for" : "Failed to load",
                                  path.string(), reason));
    }
    session->multilingual = answer.value("multilingual", false) == true;
    if (const auto codes = answer.find("languages"); codes != answer.end() && codes->is_array())
        for (const nlohmann::json& code : *codes)
            if (code.is_string() && code.get_ref<const std::string&>().size() <= 16 &&
                session->languages.size() < 1000)
                session->languages.push_back(code.get<std::string>());
    log::info(TARGET, "Loaded whisper model '{}' (speech engine process {}, supports_language_detect={})",
              path.string(), session->child.pid(), session->multilingual);
    model::forget_refusal(path);
    session_ = std::move(session);
    loaded_path_ = path;
}

std::vector<std::string> LocalWhisper::languages() const {
    if (!session_) return {};
    return session_->languages;
}

std::optional<std::string> LocalWhisper::language_hint(const std::optional<std::string>& language) const {
    if (!language || *language == "auto") return std::nullopt;
    const std::vector<std::string> codes = languages();
    if (std::find(codes.begin(), codes.end(), *language) == codes.end()) return std::nullopt;
    return language;
}

std::string LocalWhisper::transcribe(std::span<const float> samples,
                                     const std::optional<std::string>& language) {
    if (!session_) throw Error("No STT model loaded");
    // A process that ended while it waited (killed from outside, or by the system short of
    // memory) did so in no run of this dictation's: the model is loaded again, which checks its
    // file again, rather than the dictation failed for it.
    if (std::optional<process::Exit> ended = session_->child.try_wait(); ended && loaded_path_) {
        const std::filesystem::path path = *loaded_path_;
        log::warn(
            TARGET,
            "The speech engine's process for {} ended while idle (status {}, signal {}); starting it again",
            session_->model_name, ended->code, ended->signal);
        unload();
        load(path);
    }
    const std::optional<std::string> hint = language_hint(language);
    // Without a language a multilingual model detects it; an English-only one knows no other.
    const std::string code = hint ? *hint : (session_->multilingual ? "auto" : "en");
    log::debug(TARGET, "Transcribing (task transcribe, language {})", hint ? *hint : std::string("none"));
    const auto audio_ms = static_cast<long long>(samples.size() * 1000 / SAMPLE_RATE);
    const std::chrono::milliseconds limit =
        limit_override("PELKO_SPEECH_RUN_LIMIT_MS")
            .value_or(RUN_LIMIT + std::chrono::milliseconds(audio_ms) * RUN_LIMIT_PER_AUDIO_SECOND);
    speech::Frame reply;
    try {
        reply = session_->exchange(
            {{"op", "transcribe"}, {"language", code}},
            std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()), limit);
    } catch (const Stopped& stopped) {
        const std::string what = session_->what_stopped(stopped);
        const std::string name = session_->model_name;
        unload();
        throw Error(fmt::format("the speech engine stopped while transcribing with {}: {}", name, what));
    }
    if (reply.header.value("ok", false) != true)
        throw Error(fmt::format(
            "{} transcription failed: {}", PACKAGE,
            unicode::excerpt(reply.header.value("reason", std::string("no reason given")), 2048)));
    // A crafted vocabulary may hold any bytes; the transcript is stored, pasted and shown.
    return unicode::shown_text(reply.payload, unicode::LineBreaks::Kept);
}

std::string cloud_transcribe_path(const std::optional<std::string>& language) {
    const auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
    if (!language || language->empty() || *language == "auto" ||
        !std::all_of(language->begin(), language->end(), allowed))
        return "/dictation/transcribe";
    return "/dictation/transcribe?language=" + *language;
}

std::string CloudStt::transcribe(std::span<const float> samples, const std::optional<std::string>& language) {
    const std::string wav = history::wav_16k_mono_bytes(samples);
    std::string text;
    try {
        text =
            cloud::call_binary<CloudTranscription>("POST", cloud_transcribe_path(language), "audio/wav", wav)
                .text;
    } catch (const std::exception& e) {
        throw Error(fmt::format("Tavlin Cloud transcription failed: {}", e.what()));
    }
    // The answer is outside text bound for the history, the clipboard and a meeting's note: a NUL
    // would cut it short or fail the write, and a right-to-left override would make it read as
    // other words than it holds.
    return unicode::shown_text(text, unicode::LineBreaks::Kept);
}

std::shared_ptr<EngineSlot> make_slot(std::unique_ptr<SttEngine> engine) {
    auto slot = std::make_shared<EngineSlot>();
    slot->engine = std::move(engine);
    return slot;
}

std::string describe_devices() {
    std::string devices;
    const std::size_t count = ggml_backend_dev_count();
    for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (!devices.empty()) devices += ", ";
        devices += fmt::format("{} ({})", ggml_backend_dev_name(device),
                               ggml_backend_reg_name(ggml_backend_dev_backend_reg(device)));
    }
    return fmt::format("{} devices [{}]", count, devices);
}

void route_transcribe_log() { whisper_log_set(route_package_log, nullptr); }

void init_transcribe_backend() { route_transcribe_log(); }

}  // namespace pelko::dictation::engine
