#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What makes failures visible without a window: the panic log (uncaught exceptions
// and fatal signals of any thread appended to logs/panics.log) and the fatal start-up
// error (standard error, logs/boot-failure.log, a dialog, exit code 1).
namespace pelko::crash {

// <per-user data dir>/ai.pelko.desktop/logs, created on every call; nothing when it
// cannot be.
std::optional<std::filesystem::path> logs_dir();

// panics.log is moved to panics.log.1 before an append once it is larger than this.
inline constexpr std::uintmax_t PANIC_LOG_MAX_BYTES = 1'000'000;

// Installs the process-wide panic hook: std::terminate (an exception nobody caught)
// and the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL append one record
// "[{UTC time} v{version} {os} {arch}] panic on thread '{name}': {description}\n{backtrace}\n"
// to panics.log, rotating it first; then the previous handler runs (the standard
// terminate handler prints the exception; a signal ends the process as it would
// have). Threads without a name of their own are recorded as 'unnamed'. The signal
// path only makes async-signal-safe calls.
void install_panic_hook();

// Something that wants to see a fatal signal before the panic record is written
// (crash reporting). It runs inside the signal handler: it must be async-signal-safe.
using SignalCapture = void (*)(int signal, const char* description, const char* thread, void* const* frames,
                               int frame_count);
void set_signal_capture(SignalCapture capture);

// The calling thread's name for panic records: "main" on the main thread, "unnamed"
// for a thread that never named itself.
std::string thread_name();

// Appends one panic record to panics.log as the hook does (rotation included), with a
// backtrace of the calling thread.
void record_panic(std::string_view thread, std::string_view description);

// The record appended to logs/boot-failure.log.
std::string boot_failure_record(const std::string& headline, const std::string& detail);

// Shows the fatal start-up error to the user and waits for the answer; given the
// dialog's text and whether a report exists, gives true when the user asked to see the
// report. Without a display there is none: the error is printed and the process ends.
using FatalDialog = std::function<bool(const std::string& text, bool has_report)>;
void set_fatal_dialog(FatalDialog dialog);

// Writes "pelko: FATAL: {headline}\n{detail}" to standard error, appends the report to
// logs/boot-failure.log, shows the dialog when one is set (a watchdog ends an
// unattended dialog after 600 s), reveals the report when asked to, and exits the
// process with code 1.
[[noreturn]] void fatal_boot_error(const std::string& headline, const std::string& detail);

}  // namespace pelko::crash
