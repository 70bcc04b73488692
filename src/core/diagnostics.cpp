/*
 * Asks the cloud service for a minimum version and, when this build is below it, shows a dialog
 * and then quits the main loop. enforce_min_version starts the work and check_min_version decides,
 * turning any exception from the request or the parsing into permission to run. The dialog
 * function is the state shared between threads, guarded by a mutex; one that is to be used must be
 * set before the check finishes, or the text goes to standard error.
 */
#include "core/diagnostics.hpp"

#include <cstdio>
#include <mutex>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::diagnostics {

namespace {

constexpr std::string_view TARGET = "pelko_lib::diagnostics";
constexpr std::chrono::seconds GATE_TIMEOUT{4};
// Every failure of the gate opens it: the start-up goes on, and the next start asks again.
constexpr http_client::RequestKind RELEASE_GATE{"cloud release gate", "version gate"};

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// One dotted part: an optional "+" and digits only; anything else, or an overflow, is 0.
std::uint64_t version_part(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: value * 10 + digit fits exactly when value is at
        // most (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// "1.2.3-rc.1" gives 1, 2, 3. There is at least one part, since an empty text gives a single 0.
std::vector<std::uint64_t> version_parts(std::string_view version) {
    version = version.substr(0, version.find('-'));
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = version.find('.');
        parts.push_back(version_part(version.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

std::mutex dialog_mutex;
UpdateDialog update_dialog;

void show_update_dialog(const std::string& title, const std::string& text) {
    UpdateDialog dialog;
    {
        // The function is copied under the lock and called after its release. It may wait long for
        // the user, and set_update_dialog would block all that time if the lock were held.
        std::lock_guard lock(dialog_mutex);
        dialog = update_dialog;
    }
    if (dialog) {
        dialog(title, text);
        return;
    }
    log::to_stderr(fmt::format("pelko: {}: {}", title, text));
}

Gate fetch_gate() {
    http_client::Request request;
    request.method = "GET";
    request.url = config::cloud_base_url() + "/releases/gate";
    request.timeout = GATE_TIMEOUT;
    http_client::Response response = http_client::send(RELEASE_GATE, request);
    if (response.status < 200 || response.status > 299) {
        throw Error("gate HTTP " + http_client::status_text(response.status));
    }
    // A good status can still come with a body that failed to arrive; it is reported before the
    // parser sees it.
    if (response.body_error) throw *response.body_error;
    return Gate::from_json(json::parse_strict(response.body));
}

}  // namespace

bool version_lt(std::string_view a, std::string_view b) {
    std::vector<std::uint64_t> left = version_parts(a);
    std::vector<std::uint64_t> right = version_parts(b);
    std::size_t length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0". Comparing numbers puts "1.9" below
        // "1.10", which a text comparison would not.
        std::uint64_t x = i < left.size() ? left[i] : 0;
        std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

std::optional<std::string> check_min_version() {
    Gate gate;
    try {
        gate = fetch_gate();
    } catch (const std::exception& e) {
        log::warn(TARGET, "min-version gate skipped (fail-open): {}", full_message(e));
        return std::nullopt;
    }
    // A blank minimum counts as none, so an empty field in the answer blocks nobody.
    if (!gate.min_version || is_blank(*gate.min_version)) return std::nullopt;
    const std::string& minimum = *gate.min_version;
    if (!version_lt(build::APP_VERSION, minimum)) return std::nullopt;
    log::error(TARGET, "build {} is below the required minimum {} \xE2\x80\x94 blocking startup",
               build::APP_VERSION, minimum);
    // The service's own message wins; a blank one falls back to the built-in text.
    if (gate.message && !is_blank(*gate.message)) return *gate.message;
    return "This version of Tavlin (" + std::string(build::APP_VERSION) + ") is out of date. Version " +
           minimum + " or newer is required to continue. Please update to the latest version.";
}

void set_update_dialog(UpdateDialog dialog) {
    std::lock_guard lock(dialog_mutex);
    update_dialog = std::move(dialog);
}

void enforce_min_version(App&) {
    runtime::spawn([] {
        std::optional<std::string> text = check_min_version();
        // Without a text the program simply goes on; the quit below is posted only after the
        // dialog has returned.
        if (!text) return;
        show_update_dialog("Update required", *text);
        // Quitting from inside the loop, not before it runs, so the exit path (sync
        // flush, database stop) always follows the dismissal.
        runtime::post_main([] { runtime::quit_main_loop(); });
    });
}

}  // namespace pelko::diagnostics
