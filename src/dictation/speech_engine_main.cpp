// tavlin-speech: the speech engine's own process. whisper.cpp and ggml read a model file that
// came from outside and abort the process on many a file they do not expect; here an abort, a
// crash or a hang ends this process only, and the program that started it reports it and starts
// another. It reads the model from descriptor 3, which the program opened and handed it, checks
// that descriptor and loads whisper.cpp from the same one, then answers the framed requests of
// its standard input on its standard output until the input ends. It logs to standard error.
//
// Before it reads anything it takes away what it does not need: every socket (it talks only
// through the pipes it was given) and, with --memory-limit-mb, memory past that limit.

#include <fcntl.h>
#include <ggml-backend.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <whisper.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/engine.hpp"
#include "dictation/speech_frames.hpp"

namespace {

namespace speech = pelko::dictation::speech;

constexpr int MODEL_FD = 3;
// The program sends at most this much audio in one request (about four and a half hours).
constexpr std::uint64_t MAX_SAMPLE_BYTES = std::uint64_t{1} << 30;

// One line on standard error, tagged with its level so the program tells a routine note from a
// reason.
void say(std::string_view tag, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.empty()) return;
    std::string line(tag);
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The first error whisper.cpp logged since the last clear: it reports a failed load or run only
// by a null or a number and says why in its log, the cause first.
std::string first_error;

void route_log(ggml_log_level level, const char* text, void*) {
    const std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
    switch (level) {
        case GGML_LOG_LEVEL_ERROR: {
            std::string_view trimmed = line;
            while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' '))
                trimmed.remove_suffix(1);
            if (first_error.empty()) first_error = std::string(trimmed);
            say("error", line);
            break;
        }
        case GGML_LOG_LEVEL_WARN:
            say("warn", line);
            break;
        case GGML_LOG_LEVEL_INFO:
            say("info", line);
            break;
        default:
            break;
    }
}

std::string take_error(std::string fallback) {
    std::string reason = first_error.empty() ? std::move(fallback) : first_error;
    first_error.clear();
    return reason;
}

// socket(2) fails with EACCES for every family, and a call of another architecture's table (the
// 32-bit one, whose socketcall would pass the first check) ends the process.
bool deny_sockets() {
#if defined(__x86_64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the speech engine's system call filter names no architecture for this machine"
#endif
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        // The x32 table shares the architecture's number and sets this bit.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(__NR_socket), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// whisper.cpp's reads of the model, by offset from the start of the handed descriptor.
struct Source {
    int fd;
    std::uint64_t at = 0;
    bool ended = false;
};

std::size_t read_model(void* context, void* output, std::size_t size) {
    auto* source = static_cast<Source*>(context);
    auto* into = static_cast<char*>(output);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(source->fd, into + done, size - done, static_cast<off_t>(source->at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        source->at += static_cast<std::uint64_t>(got);
    }
    // Past the end, as a stream reads: the loader asks at its end of the tensors.
    if (done < size) {
        source->ended = true;
        std::memset(into + done, 0, size - done);
    }
    return size;
}

bool model_ended(void* context) { return static_cast<Source*>(context)->ended; }
void close_model(void*) {}

struct Engine {
    whisper_context* context = nullptr;
    whisper_state* state = nullptr;
};

// The replies' descriptor: standard output as the program gave it. Standard output itself then
// goes to the log, so that nothing the libraries print ever lands among the replies.
int replies_fd = STDOUT_FILENO;

bool write_all(const std::string& bytes) {
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t wrote = ::write(replies_fd, left.data(), left.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

nlohmann::json failure(std::string_view stage, std::string reason) {
    return {{"ok", false}, {"stage", stage}, {"reason", std::move(reason)}};
}

nlohmann::json load(Engine& engine) {
    if (std::optional<std::string> fault = pelko::dictation::engine::model_file_fault(MODEL_FD))
        return failure("check", *fault);
    Source source{MODEL_FD};
    whisper_model_loader loader{&source, read_model, model_ended, close_model};
    first_error.clear();
    engine.context = whisper_init_with_params_no_state(&loader, whisper_context_default_params());
    if (engine.context == nullptr) return failure("model", take_error("the file is not a whisper.cpp model"));
    engine.state = whisper_init_state(engine.context);
    if (engine.state == nullptr) return failure("session", take_error("no session could be made"));
    // Everything is read: the file is the program's again.
    ::close(MODEL_FD);
    const bool multilingual = whisper_is_multilingual(engine.context) != 0;
    std::vector<std::string> languages;
    if (!multilingual) {
        languages.emplace_back("en");
    } else {
        for (int id = 0; id <= whisper_lang_max_id(); ++id) languages.emplace_back(whisper_lang_str(id));
    }
    const std::string backend =
        ggml_backend_dev_count() > 0 ? ggml_backend_dev_name(ggml_backend_dev_get(0)) : std::string("CPU");
    say("info", "Loaded whisper model (bound backend '" + backend +
                    "', supports_language_detect=" + (multilingual ? "true" : "false") + ")");
    return {{"ok", true}, {"multilingual", multilingual}, {"languages", languages}};
}

std::pair<nlohmann::json, std::string> transcribe(Engine& engine, const speech::Frame& request) {
    if (engine.state == nullptr) return {failure("run", "no model is loaded"), {}};
    if (request.payload.size() % sizeof(float) != 0)
        return {failure("run", "the audio is not whole samples"), {}};
    std::vector<float> samples(request.payload.size() / sizeof(float));
    std::memcpy(samples.data(), request.payload.data(), request.payload.size());
    const auto language = request.header.find("language");
    const std::string code =
        language != request.header.end() && language->is_string() ? language->get<std::string>() : "auto";
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.language = code.c_str();
    params.translate = false;
    // Every model supports token timestamps, the finest granularity.
    params.token_timestamps = true;
    first_error.clear();
    const int status = whisper_full_with_state(engine.context, engine.state, params, samples.data(),
                                               static_cast<int>(samples.size()));
    if (status != 0)
        return {failure("run", take_error("the run ended with code " + std::to_string(status))), {}};
    std::string text;
    const int segments = whisper_full_n_segments_from_state(engine.state);
    for (int i = 0; i < segments; ++i) text += whisper_full_get_segment_text_from_state(engine.state, i);
    return {{{"ok", true}}, std::move(text)};
}

std::optional<unsigned long long> memory_limit_mb(int argc, char** argv) {
    constexpr std::string_view FLAG = "--memory-limit-mb=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!arg.starts_with(FLAG)) continue;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[i] + FLAG.size(), &end, 10);
        if (end != nullptr && *end == '\0' && value > 0) return value;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // ggml's abort would otherwise start a debugger to print where it stopped.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    replies_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, MODEL_FD + 1);
    if (replies_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
    if (const auto limit = memory_limit_mb(argc, argv)) {
        const rlim_t bytes = static_cast<rlim_t>(*limit) * 1024 * 1024;
        const rlimit data{bytes, bytes};
        if (::setrlimit(RLIMIT_DATA, &data) != 0)
            say("warn", std::string("no memory limit: ") + std::strerror(errno));
    }
    if (!deny_sockets()) {
        say("error", std::string("the system call filter could not be installed: ") + std::strerror(errno));
        return 2;
    }
    whisper_log_set(route_log, nullptr);

    Engine engine;
    speech::FrameReader reader(MAX_SAMPLE_BYTES);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::optional<speech::Frame> request;
        try {
            request = reader.next();
        } catch (const std::exception& e) {
            say("error", std::string("the program's request is unreadable: ") + e.what());
            return 3;
        }
        if (!request) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            reader.feed(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        const auto op = request->header.find("op");
        const std::string name = op != request->header.end() && op->is_string() ? op->get<std::string>() : "";
        std::string reply;
        if (name == "load") {
            reply = speech::encode_frame(
                engine.context == nullptr ? load(engine) : failure("request", "a model is loaded already"));
        } else if (name == "transcribe") {
            auto [header, text] = transcribe(engine, *request);
            reply = speech::encode_frame(std::move(header), text);
        } else if (name == "socket") {
            // What a network call meets here, for the program's own tests of this process.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int error = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            reply = speech::encode_frame({{"ok", true}, {"errno", error}});
        } else {
            reply = speech::encode_frame(failure("request", "unknown request '" + name + "'"));
        }
        if (!write_all(reply)) break;
    }
    if (engine.state != nullptr) whisper_free_state(engine.state);
    if (engine.context != nullptr) whisper_free(engine.context);
    return 0;
}
