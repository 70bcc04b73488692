#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "util/record.hpp"

// What the program tells about itself: the minimum-version gate that the cloud service
// can declare, and the diagnostics report a user can export.
namespace pelko::diagnostics {

// The answer of GET "/releases/gate": a missing member and null both mean absent.
struct Gate {
    std::optional<std::string> min_version;
    std::optional<std::string> message;

    static constexpr std::string_view NAME = "Gate";
    static constexpr auto FIELDS = std::tuple{
        record::field("min_version", &Gate::min_version),
        record::field("message", &Gate::message),
    };
    static Gate from_json(const nlohmann::json& value) { return record::read<Gate>(value); }
};

// True when version `a` is lower than `b`: dotted decimal parts compared as numbers,
// the text from the first "-" on ignored, unreadable parts counting as 0.
bool version_lt(std::string_view a, std::string_view b);

// What the gate decided: none to run on, or the text of the "Update required" dialog.
// Every failure to reach or understand the service is logged at Warn and lets the
// program run (fail open).
std::optional<std::string> check_min_version();

// Shows the "Update required" dialog and waits until the user dismisses it. Without
// a display the text is printed to standard error and the dialog counts as dismissed.
using UpdateDialog = std::function<void(const std::string& title, const std::string& text)>;
void set_update_dialog(UpdateDialog dialog);

// Spawned once by the setup hook: asks the cloud service for the minimum version and,
// when this build is older, shows the dialog and then ends the program with code 0
// through the normal exit path.
void enforce_min_version(App& app);

// ----- The diagnostics report (export_diagnostics) -----

// The report's file name in the log directory; it is replaced on every export.
inline constexpr std::string_view REPORT_NAME = "tavlin-diagnostics.txt";

// The report: a header about the build and its configuration, then the separator
// "----- logs -----" and one section "\n### {file name}\n" per log file (names ending
// in ".log" or ".log.1") of the log directory and of the crash log folder, sorted by
// full path, each with the file's whole content or "(could not read: {})".
std::string report_text(const std::filesystem::path& log_dir,
                        const std::optional<std::filesystem::path>& crash_logs_dir);

// Writes the report into the log directory, asks the opener to show it in the file
// manager (a failure there is only logged) and gives the report's path. Throws Error
// "no app log dir: {}" or "write failed: {}".
std::string export_diagnostics(App& app);

}  // namespace pelko::diagnostics
