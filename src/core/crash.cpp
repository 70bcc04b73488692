#include "core/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "core/opener.hpp"
#include "core/paths.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace pelko::crash {
namespace {

constexpr std::string_view TARGET = "pelko_lib::crash";
constexpr int MAX_FRAMES = 128;
constexpr std::size_t PATH_BYTES = 4096;

std::mutex dialog_mutex;
FatalDialog fatal_dialog;

// Everything the signal path needs is prepared while installing, so the handler only
// copies bytes and makes system calls.
char signal_logs_folder[PATH_BYTES];
char signal_panics_path[PATH_BYTES];
char signal_rotated_path[PATH_BYTES];
// The name a thread inherits from the process when it never names itself.
char process_name[16];
pid_t main_thread = 0;
std::atomic<bool> panicking{false};
std::atomic<SignalCapture> signal_capture{nullptr};
std::terminate_handler previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[NSIG];

// A small text buffer that never allocates.
template <std::size_t N>
struct FixedText {
    char data[N];
    std::size_t size = 0;

    void append(const char* text, std::size_t length) {
        if (length > N - 1 - size) length = N - 1 - size;
        std::memcpy(data + size, text, length);
        size += length;
        data[size] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void append_number(unsigned long long value, int width = 0, int base = 10) {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = hex::LOWER_DIGITS[value % base];
            value /= base;
        } while (value != 0 && count < 32);
        while (count < width && count < 32) digits[count++] = '0';
        while (count > 0) append(&digits[--count], 1);
    }
};

bool copy_path(char* target, const std::string& source) {
    if (source.size() >= PATH_BYTES) return false;
    std::memcpy(target, source.c_str(), source.size() + 1);
    return true;
}

// "%Y-%m-%d %H:%M:%S UTC" without the C library's time zone machinery.
void append_utc(FixedText<512>& text) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
    days += 719468;
    long long era = days / 146097;
    long long day_of_era = days - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long year = year_of_era + era * 400;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    long long month_index = (5 * day_of_year + 2) / 153;
    long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    long long month = month_index < 10 ? month_index + 3 : month_index - 9;
    if (month <= 2) ++year;
    text.append_number(year, 4);
    text.append("-");
    text.append_number(month, 2);
    text.append("-");
    text.append_number(day, 2);
    text.append(" ");
    text.append_number(rest / 3600, 2);
    text.append(":");
    text.append_number(rest / 60 % 60, 2);
    text.append(":");
    text.append_number(rest % 60, 2);
    text.append(" UTC");
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Creates the folder and its missing parents with plain system calls.
void make_folders(const char* folder) {
    char partial[PATH_BYTES];
    std::size_t length = std::strlen(folder);
    if (length >= PATH_BYTES) return;
    for (std::size_t i = 1; i <= length; ++i) {
        if (folder[i] == '/' || folder[i] == '\0') {
            std::memcpy(partial, folder, i);
            partial[i] = '\0';
            ::mkdir(partial, 0777);
        }
    }
}

// Rotates, then appends one record. Only system calls and backtrace_symbols_fd, so
// the signal handler can use it; every failure is ignored.
void append_record(const char* panics, const char* rotated, const char* thread, const char* description,
                   void* const* frames, int frame_count) {
    struct stat info {};
    if (::stat(panics, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > PANIC_LOG_MAX_BYTES) {
        ::rename(panics, rotated);
    }
    int fd = ::open(panics, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    FixedText<512> head;
    head.append("[");
    append_utc(head);
    head.append(" v");
    head.append(build::APP_VERSION);
    head.append(" ");
    head.append(build::TARGET_OS);
    head.append(" ");
    head.append(build::TARGET_ARCH);
    head.append("] panic on thread '");
    head.append(thread);
    head.append("': ");
    write_all(fd, head.data, head.size);
    write_all(fd, description, std::strlen(description));
    write_all(fd, "\n", 1);
    if (frame_count > 0) backtrace_symbols_fd(const_cast<void* const*>(frames), frame_count, fd);
    write_all(fd, "\n", 1);
    ::close(fd);
}

void safe_thread_name(char (&name)[32]) {
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (self == (main_thread != 0 ? main_thread : ::getpid())) {
        std::memcpy(name, "main", 5);
        return;
    }
    char own[17] = {};
    ::prctl(PR_GET_NAME, own, 0, 0, 0);
    // A thread started without a name carries the process's name.
    if (own[0] == '\0' || std::strcmp(own, process_name) == 0) {
        std::memcpy(name, "unnamed", 8);
        return;
    }
    std::memcpy(name, own, sizeof own);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV (segmentation fault)";
        case SIGABRT:
            return "SIGABRT (aborted)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGFPE:
            return "SIGFPE (arithmetic exception)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
    }
    return "fatal signal";
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    if (!panicking.exchange(true)) {
        char thread[32];
        safe_thread_name(thread);
        FixedText<160> description;
        description.append("fatal signal ");
        description.append(signal_name(signal));
        if (signal != SIGABRT && info != nullptr) {
            description.append(" at address 0x");
            description.append_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 0, 16);
        }
        void* frames[MAX_FRAMES];
        int count = backtrace(frames, MAX_FRAMES);
        if (SignalCapture capture = signal_capture.load())
            capture(signal, description.data, thread, frames, count);
        if (signal_panics_path[0] != '\0') {
            make_folders(signal_logs_folder);
            append_record(signal_panics_path, signal_rotated_path, thread, description.data, frames, count);
        }
    }
    // The signal then does what it would have done without the hook: the previous
    // handler runs, or the process ends, once this handler returns.
    ::sigaction(signal, &previous_actions[signal], nullptr);
    ::raise(signal);
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string describe_uncaught_exception() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    std::type_info* type = abi::__cxa_current_exception_type();
    std::string type_name = type != nullptr ? demangle(type->name()) : "unknown";
    try {
        std::rethrow_exception(current);
    } catch (const Error& e) {
        return "uncaught exception of type " + type_name + ": " + e.full();
    } catch (const std::exception& e) {
        return "uncaught exception of type " + type_name + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + type_name;
    }
}

[[noreturn]] void on_terminate() {
    if (!panicking.exchange(true)) {
        std::string description = describe_uncaught_exception();
        record_panic(thread_name(), description);
        if (log::enabled(log::Level::Error, TARGET)) log::error(TARGET, "panic: {}", description);
    }
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// Appends the whole record or reports failure; the file is created 0666 before umask.
bool append_file(const std::filesystem::path& path, const std::string& record) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < record.size()) {
        ssize_t n = ::write(fd, record.data() + written, record.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return written == record.size();
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

std::optional<std::filesystem::path> logs_dir() {
    auto data = paths::try_app_data_dir();
    if (!data) return std::nullopt;
    auto dir = *data / "logs";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::nullopt;
    return dir;
}

void install_panic_hook() {
    main_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    ::prctl(PR_GET_NAME, process_name, 0, 0, 0);

    // An empty panics path means the signal path writes no record.
    signal_panics_path[0] = '\0';
    if (auto data = paths::try_app_data_dir()) {
        auto folder = *data / "logs";
        bool copied = copy_path(signal_logs_folder, folder.string()) &&
                      copy_path(signal_rotated_path, (folder / "panics.log.1").string()) &&
                      copy_path(signal_panics_path, (folder / "panics.log").string());
        if (!copied) signal_panics_path[0] = '\0';
    }

    // backtrace() loads its unwinder on first use, which allocates: do it now, not in
    // a signal handler.
    void* warm[4];
    backtrace(warm, 4);

    // A stack overflow leaves no stack for the handler; the main thread gets one of
    // its own.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    for (int signal : FATAL_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(signal, &action, &previous_actions[signal]);
    }
    previous_terminate = std::set_terminate(on_terminate);
}

void set_signal_capture(SignalCapture capture) { signal_capture.store(capture); }

std::string thread_name() {
    char name[32];
    safe_thread_name(name);
    return name;
}

void record_panic(std::string_view thread, std::string_view description) {
    auto dir = logs_dir();
    if (!dir) return;
    std::string panics = (*dir / "panics.log").string();
    std::string rotated = (*dir / "panics.log.1").string();
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    append_record(panics.c_str(), rotated.c_str(), std::string(thread).c_str(),
                  std::string(description).c_str(), frames, count);
}

std::string boot_failure_record(const std::string& headline, const std::string& detail) {
    return "[" + utc_stamp() + " v" + build::APP_VERSION + " " + build::TARGET_OS + " " + build::TARGET_ARCH +
           "] " + headline + "\n" + detail + "\n\n";
}

void set_fatal_dialog(FatalDialog dialog) {
    std::lock_guard lock(dialog_mutex);
    fatal_dialog = std::move(dialog);
}

void fatal_boot_error(const std::string& headline, const std::string& detail) {
    log::to_stderr(fmt::format("pelko: FATAL: {}\n{}", headline, detail));

    std::optional<std::filesystem::path> report;
    if (auto dir = logs_dir()) {
        auto path = *dir / "boot-failure.log";
        if (append_file(path, boot_failure_record(headline, detail))) report = path;
    }

    FatalDialog dialog;
    {
        std::lock_guard lock(dialog_mutex);
        dialog = fatal_dialog;
    }
    if (dialog) {
        // An unattended dialog must not keep a broken process alive.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(600));
            log::to_stderr("pelko: fatal dialog unattended for 10 minutes \xE2\x80\x94 exiting");
            std::_Exit(1);
        }).detach();
        std::string text = headline + "\n\n" + detail;
        if (report) text += "\n\nA diagnostic report was saved to:\n" + report->string();
        if (dialog(text, report.has_value()) && report) {
            try {
                opener::current().reveal(*report);
            } catch (const std::exception&) {
                // The report stays where the dialog said it is.
            }
        }
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace pelko::crash
