#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Crash reporting over the Sentry protocol: panics (exceptions nobody caught, fatal
// signals) become events sent as envelopes over the one HTTP client. The DSN is
// TAVLIN_SENTRY_DSN when it is set and not blank, else the built-in one (a build
// setting, empty here); an empty DSN leaves crash reporting off.
namespace pelko::telemetry {

inline constexpr std::string_view TARGET = "pelko_lib::telemetry";

// "{scheme}://{public key}@{host}[:{port}]/{path/}{project id}".
struct Dsn {
    std::string text;  // as given
    std::string scheme;
    std::string public_key;
    std::string host;
    std::string port;  // empty for the scheme's default
    std::string path;  // between the host and the project id, with its slashes
    std::string project_id;

    // Where envelopes go: {scheme}://{host}[:{port}]{path}api/{project id}/envelope/
    std::string envelope_url() const;
    // The X-Sentry-Auth header value.
    std::string auth_header() const;
};

// Nothing when the text is not a DSN.
std::optional<Dsn> parse_dsn(std::string_view text);

// TAVLIN_SENTRY_DSN when present, valid UTF-8 and not blank (unchanged, untrimmed);
// otherwise the built-in DSN.
std::string chosen_dsn();

// What a crash event says: the exception's type and text, the thread, the frames of
// its backtrace (innermost first, as backtrace_symbols gives them).
struct Crash {
    std::string type;
    std::string value;
    std::string mechanism;  // "panic" or "signalhandler"
    std::string thread;
    std::vector<std::string> frames;
};

// The event's JSON: release "tavlin@{version}", environment "production", level
// fatal, the exception with its stack trace (outermost frame first).
nlohmann::json event_for(const Crash& crash, const std::string& event_id,
                         std::chrono::system_clock::time_point when);
// One envelope holding one event.
std::string envelope_for(const Dsn& dsn, const nlohmann::json& event);
// Sends one event; false when it was not accepted. Never throws.
bool send_event(const Dsn& dsn, const nlohmann::json& event, std::chrono::milliseconds timeout);

// Keeps crash reporting on for the life of the process.
class Guard {
public:
    explicit Guard(Dsn dsn) : dsn_(std::move(dsn)) {}
    const Dsn& dsn() const { return dsn_; }

private:
    Dsn dsn_;
};

// Chooses the DSN; when it is blank (or not a DSN) crash reporting stays off and
// nothing is given. Otherwise wraps the panic hook installed before it, so a panic is
// reported first and then recorded and printed as before, sends the reports of fatal
// signals that an earlier run left behind, logs "crash reporting: Sentry ON" and
// gives the guard.
std::optional<Guard> init();

// The folder where a fatal signal leaves its report for the next start.
std::optional<std::filesystem::path> pending_dir();
// How long the upload of one report left behind may take.
inline constexpr std::chrono::milliseconds PENDING_SEND_TIMEOUT{15000};
// A report left behind that the service did not take for now (no answer in time, a lost
// connection, a 408, a 429, a 5xx) waits for the next start, for at most this long after its crash.
inline constexpr std::chrono::hours KEEP_UNSENT{24 * 7};
// Sends every report left in the folder, each on its own: one taken, refused or older than
// KEEP_UNSENT is removed, one not taken for now stays for the next start. Gives how many were
// accepted.
int send_pending(const Dsn& dsn, const std::filesystem::path& folder,
                 std::chrono::milliseconds timeout = PENDING_SEND_TIMEOUT);

}  // namespace pelko::telemetry
