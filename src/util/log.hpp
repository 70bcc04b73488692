#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The log facade: records carry a module-path target ("pelko_lib::crash"). Level Info
// for every target, Warn for the PostgreSQL client, the HTTP protocol library and the
// HTTP client. Records go to standard output and, once install_file_sink() ran, to
// the size-capped file "tavlin.log" in the log directory.
namespace pelko::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The targets of the three library-like modules whose records start at Warn.
inline constexpr std::string_view PG_CLIENT = "pelko_lib::db::client";
inline constexpr std::string_view HTTP_PROTOCOL = "pelko_lib::http";
inline constexpr std::string_view HTTP_CLIENT = "pelko_lib::http_client";

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The file sink's name and its cap: a record that would take the file past the cap
// discards the file and begins a new one; no older generation is kept.
inline constexpr std::string_view FILE_NAME = "tavlin.log";
inline constexpr std::uintmax_t MAX_FILE_BYTES = 5'000'000;

// Adds the file sink in `dir` (created when missing) to every later record. Throws
// Error when the file cannot be opened. Installing again replaces the earlier sink.
void install_file_sink(const std::filesystem::path& dir, std::uintmax_t max_bytes = MAX_FILE_BYTES);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (enabled(Level::Info, target))
        write(Level::Info, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (enabled(Level::Warn, target))
        write(Level::Warn, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (enabled(Level::Error, target))
        write(Level::Error, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (enabled(Level::Debug, target))
        write(Level::Debug, target, fmt::format(format, std::forward<A>(args)...));
}

// The lines users and scripts read on standard error rather than in the log (start-up and
// configuration lines, the prefixed lines of background passes, a command-line client's
// answers): `line` and a line feed, written in one piece and flushed, so lines of
// concurrent tasks never mix.
void to_stderr(std::string_view line);

// Runs `body`, work whose failure must not stop its caller. A failure is logged at Warn
// under `target` as "<what>: <error chain>"; the answer says whether `body` succeeded.
template <class F>
bool best_effort(std::string_view target, std::string_view what, F&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        warn(target, "{}: {}", what, full_message(e));
        return false;
    }
}

}  // namespace pelko::log
