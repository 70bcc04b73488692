#include "core/telemetry.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/crash.hpp"
#include "core/paths.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::telemetry {
namespace {

constexpr int MAX_FRAMES = 128;
constexpr std::size_t PATH_BYTES = 4096;
// A dying process waits this long for its report to be taken.
constexpr std::chrono::milliseconds CRASH_SEND_TIMEOUT{3000};
// A report is taken by a 2xx answer only; the panic log keeps it whatever the service does.
constexpr http_client::RequestKind CRASH_UPLOAD{"crash report upload", "crash report"};

std::optional<Dsn> active_dsn;
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> reported{false};
char pending_folder[PATH_BYTES];

std::string release() { return std::string("tavlin@") + build::APP_VERSION; }

std::string new_event_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& byte : bytes) byte = static_cast<unsigned char>(g_random_int());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return hex::encode(bytes, sizeof bytes);
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string demangle(const std::string& name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return out;
}

// "/usr/bin/tavlin(_ZN5pelko3run+0x1a) [0x55d0c0ffee00]" as a stack frame.
nlohmann::ordered_json frame_for(const std::string& line) {
    nlohmann::ordered_json frame;
    auto open = line.find('(');
    auto close = line.find(')', open == std::string::npos ? 0 : open);
    auto bracket = line.rfind('[');
    if (open != std::string::npos) frame["package"] = line.substr(0, open);
    if (open != std::string::npos && close != std::string::npos) {
        std::string symbol = line.substr(open + 1, close - open - 1);
        auto plus = symbol.find('+');
        std::string name = symbol.substr(0, plus);
        if (!name.empty()) frame["function"] = demangle(name);
    }
    if (bracket != std::string::npos) {
        auto end = line.find(']', bracket);
        frame["instruction_addr"] =
            line.substr(bracket + 1, end == std::string::npos ? end : end - bracket - 1);
    }
    if (frame.empty()) frame["function"] = line;
    return frame;
}

std::vector<std::string> current_frames() {
    void* addresses[MAX_FRAMES];
    int count = backtrace(addresses, MAX_FRAMES);
    std::vector<std::string> frames;
    char** symbols = backtrace_symbols(addresses, count);
    if (symbols == nullptr) return frames;
    for (int i = 0; i < count; ++i) frames.emplace_back(symbols[i]);
    std::free(symbols);
    return frames;
}

Crash uncaught_exception() {
    Crash crash;
    crash.mechanism = "panic";
    crash.thread = crash::thread_name();
    crash.frames = current_frames();
    std::exception_ptr current = std::current_exception();
    if (!current) {
        crash.type = "std::terminate";
        crash.value = "terminate called without an active exception";
        return crash;
    }
    std::type_info* type = abi::__cxa_current_exception_type();
    crash.type = type != nullptr ? demangle(type->name()) : "unknown";
    try {
        std::rethrow_exception(current);
    } catch (const Error& e) {
        crash.value = e.full();
    } catch (const std::exception& e) {
        crash.value = e.what();
    } catch (...) {
        crash.value = "an exception that is not a std::exception";
    }
    return crash;
}

[[noreturn]] void on_terminate() {
    if (!reported.exchange(true) && active_dsn) {
        try {
            auto event = event_for(uncaught_exception(), new_event_id(), std::chrono::system_clock::now());
            send_event(*active_dsn, event, CRASH_SEND_TIMEOUT);
        } catch (...) {
            // The panic record and the standard message still follow.
        }
    }
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

void append(char* buffer, std::size_t& size, const char* text) {
    std::size_t length = std::strlen(text);
    if (length > PATH_BYTES - 1 - size) length = PATH_BYTES - 1 - size;
    std::memcpy(buffer + size, text, length);
    size += length;
    buffer[size] = '\0';
}

void append_number(char* buffer, std::size_t& size, unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = '\0';
    append(buffer, size, text);
}

void write_text(int fd, const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Runs inside the fatal-signal handler: leaves the report for the next start, with
// system calls only.
void leave_signal_report(int, const char* description, const char* thread, void* const* frames, int count) {
    if (pending_folder[0] == '\0') return;
    char path[PATH_BYTES];
    std::size_t size = 0;
    path[0] = '\0';
    append(path, size, pending_folder);
    append(path, size, "/signal-");
    append_number(path, size, static_cast<unsigned long long>(::getpid()));
    append(path, size, "-");
    append_number(path, size, static_cast<unsigned long long>(::time(nullptr)));
    append(path, size, ".crash");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_text(fd, description);
    write_text(fd, "\n");
    write_text(fd, thread);
    write_text(fd, "\n");
    if (count > 0) backtrace_symbols_fd(const_cast<void* const*>(frames), count, fd);
    ::close(fd);
}

std::string signal_type(const std::string& description) {
    constexpr std::string_view PREFIX = "fatal signal ";
    if (description.rfind(PREFIX, 0) != 0) return "signal";
    std::string rest = description.substr(PREFIX.size());
    return rest.substr(0, rest.find(' '));
}

}  // namespace

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path + "api/" + project_id +
           "/envelope/";
}

std::string Dsn::auth_header() const {
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=tavlin/" +
           build::APP_VERSION;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
    Dsn dsn;
    dsn.text = std::string(text);
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    auto at = rest.find('@');
    auto first_slash = rest.find('/');
    if (at == std::string_view::npos || (first_slash != std::string_view::npos && first_slash < at))
        return std::nullopt;
    std::string_view credentials = rest.substr(0, at);
    dsn.public_key = std::string(credentials.substr(0, credentials.find(':')));
    if (dsn.public_key.empty()) return std::nullopt;
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        dsn.host = std::string(authority.substr(0, colon));
        dsn.port = std::string(authority.substr(colon + 1));
        if (dsn.port.empty() || dsn.port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
    } else {
        dsn.host = std::string(authority);
    }
    if (dsn.host.empty()) return std::nullopt;
    std::string_view path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto last = path.rfind('/');
    dsn.path = std::string(path.substr(0, last + 1));
    dsn.project_id = std::string(path.substr(last + 1));
    if (dsn.project_id.empty() || dsn.project_id.find_first_of("?#") != std::string::npos)
        return std::nullopt;
    return dsn;
}

std::string chosen_dsn() {
    // Crash reports sent to another service redirect the program: honoured only through the gate.
    return config::config_env("TAVLIN_SENTRY_DSN").value_or(build::BUILTIN_SENTRY_DSN);
}

nlohmann::json event_for(const Crash& crash, const std::string& event_id,
                         std::chrono::system_clock::time_point when) {
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    // Sentry lists the outermost call first; a backtrace starts with the innermost.
    for (auto it = crash.frames.rbegin(); it != crash.frames.rend(); ++it) frames.push_back(frame_for(*it));
    nlohmann::ordered_json exception;
    exception["type"] = crash.type;
    exception["value"] = crash.value;
    exception["thread_id"] = crash.thread;
    exception["mechanism"] = {{"type", crash.mechanism}, {"handled", false}};
    if (!frames.empty()) exception["stacktrace"] = {{"frames", frames}};

    nlohmann::ordered_json event;
    event["event_id"] = event_id;
    event["timestamp"] = rfc3339(when);
    event["platform"] = "native";
    event["level"] = "fatal";
    event["release"] = release();
    event["environment"] = "production";
    event["exception"] = {{"values", nlohmann::ordered_json::array({exception})}};
    event["tags"] = {{"thread", crash.thread}};
    event["contexts"] = {{"os", {{"name", build::TARGET_OS}}}, {"device", {{"arch", build::TARGET_ARCH}}}};
    return nlohmann::json(event);
}

std::string envelope_for(const Dsn& dsn, const nlohmann::json& event) {
    std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::ordered_json header;
    header["event_id"] = event.value("event_id", "");
    header["dsn"] = dsn.text;
    header["sent_at"] = rfc3339(std::chrono::system_clock::now());
    nlohmann::ordered_json item;
    item["type"] = "event";
    item["length"] = payload.size();
    item["content_type"] = "application/json";
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

namespace {

http_client::Outcome upload(const Dsn& dsn, const nlohmann::json& event, std::chrono::milliseconds timeout) {
    try {
        http_client::Request request;
        request.method = "POST";
        request.url = dsn.envelope_url();
        request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                           {"X-Sentry-Auth", dsn.auth_header(), true}};
        request.body = envelope_for(dsn, event);
        request.timeout = timeout;
        return http_client::exchange(CRASH_UPLOAD, request);
    } catch (const std::exception& e) {
        http_client::Outcome refused;
        refused.verdict = http_client::Verdict::Refused;
        refused.reason = e.what();
        return refused;
    }
}

}  // namespace

bool send_event(const Dsn& dsn, const nlohmann::json& event, std::chrono::milliseconds timeout) {
    try {
        return upload(dsn, event, timeout).taken();
    } catch (...) {
        return false;
    }
}

std::optional<std::filesystem::path> pending_dir() {
    auto data = paths::try_app_data_dir();
    if (!data) return std::nullopt;
    return *data / "crash-reports";
}

namespace {

std::vector<std::filesystem::path> pending_reports(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".crash") reports.push_back(entry.path());
    }
    return reports;
}

int send_reports(const Dsn& dsn, const std::vector<std::filesystem::path>& reports,
                 std::chrono::milliseconds timeout) {
    int accepted = 0;
    for (const auto& report : reports) {
        std::ifstream file(report);
        Crash crash;
        crash.mechanism = "signalhandler";
        std::getline(file, crash.value);
        std::getline(file, crash.thread);
        crash.type = signal_type(crash.value);
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) crash.frames.push_back(line);
        }
        std::error_code ignored;
        auto written = std::filesystem::last_write_time(report, ignored);
        auto when = ignored ? std::chrono::system_clock::now()
                            : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                  std::chrono::file_clock::to_sys(written));
        const http_client::Outcome outcome = upload(dsn, event_for(crash, new_event_id(), when), timeout);
        const std::string shown = report.filename().string();
        if (outcome.taken()) {
            ++accepted;
        } else if (outcome.verdict == http_client::Verdict::RetryLater &&
                   std::chrono::system_clock::now() - when < KEEP_UNSENT) {
            log::warn(TARGET, "crash report {} not sent, kept for the next start: {}", shown, outcome.reason);
            continue;
        } else {
            // The panic log keeps the record either way.
            log::warn(TARGET, "crash report {} not sent, dropped: {}", shown, outcome.reason);
        }
        std::filesystem::remove(report, ignored);
    }
    return accepted;
}

}  // namespace

int send_pending(const Dsn& dsn, const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
    return send_reports(dsn, pending_reports(folder), timeout);
}

std::optional<Guard> init() {
    std::string text = chosen_dsn();
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    auto dsn = parse_dsn(text);
    if (!dsn) {
        log::warn(TARGET, "crash reporting off: the DSN is not valid");
        return std::nullopt;
    }
    active_dsn = *dsn;

    pending_folder[0] = '\0';
    if (auto folder = pending_dir()) {
        std::error_code error;
        std::filesystem::create_directories(*folder, error);
        if (!error && folder->string().size() < PATH_BYTES - 64) {
            std::strcpy(pending_folder, folder->c_str());
            // Reports a fatal signal left behind go out beside the start-up. They are
            // listed here, before the signal capture is installed, so a crash in this
            // run's first moments keeps its report for the next start instead of the
            // sender taking it while the process dies.
            std::thread([dsn = *dsn, reports = pending_reports(*folder)] {
                try {
                    send_reports(dsn, reports, PENDING_SEND_TIMEOUT);
                } catch (const std::exception& e) {
                    log::warn(TARGET, "crash reports not sent: {}", e.what());
                }
            }).detach();
        }
    }
    crash::set_signal_capture(leave_signal_report);
    previous_terminate = std::set_terminate(on_terminate);

    log::info(TARGET, "crash reporting: Sentry ON");
    return Guard(*dsn);
}

}  // namespace pelko::telemetry
