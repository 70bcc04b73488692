/*
 * Builds a plain-text report from build facts and the log files, writes it into the log directory
 * and asks the file manager to show it. Trouble with a single folder or log never stops the
 * report: an unlisted folder adds nothing, and an unreadable file gets a note in place of its
 * content. Only a missing log directory or a failed write is raised as an Error by the export.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/crash.hpp"
#include "core/diagnostics.hpp"
#include "core/opener.hpp"
#include "core/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::diagnostics {
namespace {

constexpr std::string_view TARGET = "pelko_lib::diagnostics";

bool ends_with(std::string_view text, std::string_view tail) {
    // The size is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_log_name(const std::string& name) {
    // The name becomes a heading in the report, so one that is not valid UTF-8 is left out.
    // "app.log.1" is taken, "app.log.2" is not.
    return unicode::is_valid_utf8(name) && (ends_with(name, ".log") || ends_with(name, ".log.1"));
}

// The log files of a folder; a folder that cannot be listed gives none.
void collect_logs(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    // increment with an error code does not throw; if listing breaks off midway, the files found
    // so far are kept.
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) return;
        if (is_log_name(entries->path().filename().string())) found.push_back(entries->path());
    }
}

// The whole file as UTF-8 text, or why it could not be read.
std::string section_body(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "(could not read: " + std::string(std::strerror(errno)) + ")\n";
    std::ostringstream content;
    // An empty file sets the fail state of the string stream, not of the file, so it passes the
    // check below and gives an empty body.
    content << file.rdbuf();
    if (file.bad()) return "(could not read: " + std::string(std::strerror(errno)) + ")\n";
    std::string text = content.str();
    // A NUL byte is refused too: a log holding one is not text a reader can be shown.
    if (text.find('\0') != std::string::npos || !unicode::is_valid_utf8(text)) {
        return "(could not read: stream did not contain valid UTF-8)\n";
    }
    return text;
}

// Replaces the file by way of a unique temporary name beside it.
void write_replacing(const std::filesystem::path& target, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) throw Error(error.message());
    // Mode 0600 lets only the owner read the report, which carries the full content of the logs.
    if (auto failure = atomic_file::try_replace(target, text, {.mode = 0600}))
        throw Error(std::strerror(failure->code));
}

}  // namespace

std::string report_text(const std::filesystem::path& log_dir,
                        const std::optional<std::filesystem::path>& crash_logs_dir) {
    std::string report;
    report += "Tavlin diagnostics\n";
    report += std::string("app version : ") + build::APP_VERSION + "\n";
    report += std::string("os          : ") + build::TARGET_OS + " " + build::TARGET_ARCH + "\n";
    report += "cloud       : " + config::cloud_base_url() + "\n";
    report += "log dir     : " + log_dir.string() + "\n";
    report += "----- logs -----\n";

    std::vector<std::filesystem::path> logs;
    collect_logs(log_dir, logs);
    if (crash_logs_dir) collect_logs(*crash_logs_dir, logs);
    // Sorted by the whole path, so the files of one folder stay in order and equal names from the
    // two folders each keep a section.
    std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    for (const auto& path : logs) {
        // The leading line break also ends a log whose last line has none, so the heading starts
        // on its own line.
        report += "\n### " + path.filename().string() + "\n";
        report += section_body(path);
    }
    return report;
}

std::string export_diagnostics(App&) {
    auto log_dir = paths::log_dir();
    if (!log_dir) throw Error("no app log dir: neither XDG_STATE_HOME nor HOME names a folder");
    // The logs are read before the report is written, and the report's ".txt" name keeps an
    // earlier export from being collected as a log.
    std::string report = report_text(*log_dir, crash::logs_dir());
    auto target = *log_dir / REPORT_NAME;
    try {
        write_replacing(target, report);
    } catch (const Error& e) {
        throw Error("write failed: " + e.message());
    }
    try {
        // The report is already on disk, so a file manager that fails to open costs only a warning
        // and the path is still returned.
        opener::current().reveal(target);
    } catch (const std::exception& e) {
        log::warn(TARGET, "reveal diagnostics failed: {}", full_message(e));
    }
    // A path may hold bytes that are not UTF-8, so it is decoded leniently for the returned text.
    return unicode::decode_lossy(target.native());
}

}  // namespace pelko::diagnostics
