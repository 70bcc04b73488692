#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "net/http_client.hpp"
#include "sync/sync.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace pelko::sync {

namespace {

constexpr std::size_t LOGGED_BAD_FRAMES = 3;
constexpr std::size_t MAX_BAD_FRAMES = 20;

// The length of the start of `bytes` that holds only whole UTF-8 characters: a character cut
// at the end of a chunk waits for the rest of it in the next one.
std::size_t complete_utf8_prefix(std::string_view bytes) {
    std::size_t end = bytes.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == end) return end;
    auto lead = static_cast<unsigned char>(bytes[end - 1 - back]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > back + 1) return end - 1 - back;
    return end;
}

bool visible_ascii(std::string_view text) {
    for (char c : text) {
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    }
    return true;
}

// Why an answer is not an event stream to read, judged from its status and headers alone.
std::optional<Error> refusal(const http_client::Response& head) {
    if (head.status == 401) return Error("unauthorized");
    if (head.status < 200 || head.status > 299) {
        return Error("repo events connect returned " + http_client::status_text(head.status));
    }
    std::optional<std::string> type = head.header("content-type");
    if (!type || !visible_ascii(*type) || !type->starts_with("text/event-stream")) {
        return Error(fmt::format("repo events: not an event-stream (content-type {})",
                                 type && visible_ascii(*type) ? *type : "(none)"));
    }
    return std::nullopt;
}

}  // namespace

std::string parse_repo_event(std::string_view data) {
    json::Json value = json::parse_strict(data);
    json::Json id;
    if (value.is_object()) {
        auto found = value.find("projectId");
        if (found == value.end()) throw Error("missing field `projectId`");
        id = *found;
    } else if (value.is_array()) {
        if (value.size() != 1) json::invalid_length(value.size(), "tuple struct RepoEvent with 1 element");
        id = value[0];
    } else {
        json::invalid_type(value, "struct RepoEvent");
    }
    return json::read<json::Uuid>(id).text;
}

RepoEventReader::RepoEventReader(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

std::vector<std::string> RepoEventReader::feed(std::string_view chunk) {
    pending_bytes_.append(chunk);
    std::size_t whole = complete_utf8_prefix(pending_bytes_);
    std::string text = unicode::decode_lossy(std::string_view(pending_bytes_).substr(0, whole));
    pending_bytes_.erase(0, whole);
    for (char c : text) {
        if (c != '\r') buffer_ += c;
    }

    std::vector<std::string> announced;
    // Each search starts where the last one ended, so a long frame is not read again with every chunk.
    std::size_t end;
    while ((end = buffer_.find("\n\n", scanned_ == 0 ? 0 : scanned_ - 1)) != std::string::npos) {
        scanned_ = 0;
        std::string frame = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        std::string data;
        std::size_t start = 0;
        while (start < frame.size()) {
            std::size_t stop = frame.find('\n', start);
            if (stop == std::string::npos) stop = frame.size();
            std::string_view line = std::string_view(frame).substr(start, stop - start);
            if (line.starts_with("data:")) data += text::trim(line.substr(5));
            start = stop + 1;
        }
        if (data.empty()) continue;
        try {
            announced.push_back(parse_repo_event(data));
        } catch (const std::exception& e) {
            ++bad_frames_;
            if (bad_frames_ <= LOGGED_BAD_FRAMES)
                log_(fmt::format("sync: repo event ignored ({}): {}", e.what(), data));
            if (bad_frames_ >= MAX_BAD_FRAMES) throw Error("repo events: too many unparseable frames");
        }
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > MAX_REPO_EVENT_FRAME_BYTES) {
        throw Error(fmt::format("repo events: a frame is longer than {} bytes", MAX_REPO_EVENT_FRAME_BYTES));
    }
    return announced;
}

void repo_events_once(const std::string& token, const RepoEventsTiming& timing) {
    http_client::Request request;
    request.method = "GET";
    request.url = config::cloud_base_url() + "/git/events";
    request.headers = {{"authorization", "Bearer " + token, true}, {"accept", "text/event-stream", false}};

    RepoEventReader reader([](const std::string& line) { log::to_stderr(line); });
    std::optional<Error> stream_error;
    // A refused or foreign answer is known from its head: its body is never read.
    std::optional<Error> refused;
    request.on_head = [&](const http_client::Response& head) { refused = refusal(head); };
    // The idle watch: a connection that sends nothing for the idle limit is stale, whatever the
    // socket says.
    struct Watch {
        std::mutex mutex;
        std::condition_variable wake;
        std::chrono::steady_clock::time_point last;
        bool ended = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    watch->last = std::chrono::steady_clock::now();
    request.on_chunk = [&](std::string_view chunk) {
        {
            std::lock_guard guard(watch->mutex);
            watch->last = std::chrono::steady_clock::now();
        }
        if (refused) return false;
        try {
            for (const std::string& project_id : reader.feed(chunk)) remote_changed(project_id);
        } catch (const Error& e) {
            stream_error = e;
            return false;
        }
        return true;
    };
    std::thread watchdog([watch, cancel = request.cancel, idle = timing.idle] {
        std::unique_lock lock(watch->mutex);
        while (!watch->ended) {
            auto deadline = watch->last + idle;
            if (std::chrono::steady_clock::now() >= deadline) {
                watch->fired = true;
                cancel.cancel();
                return;
            }
            watch->wake.wait_until(lock, deadline, [&] { return watch->ended; });
        }
    });
    auto stop_watch = [&] {
        {
            std::lock_guard guard(watch->mutex);
            watch->ended = true;
        }
        watch->wake.notify_all();
        watchdog.join();
    };

    http_client::Response response;
    try {
        response = http_client::client().send(request);
    } catch (const http_client::TransportError&) {
        stop_watch();
        if (refused) throw *refused;
        if (stream_error) throw *stream_error;
        if (watch->fired) throw Error("repo events: idle timeout, connection is stale");
        throw;
    }
    stop_watch();
    if (std::optional<Error> refused_answer = refusal(response)) throw *refused_answer;
    if (stream_error) throw *stream_error;
    if (watch->fired) throw Error("repo events: idle timeout, connection is stale");
    if (response.body_error) throw *response.body_error;
}

void repo_events_loop(const RepoEventsTiming& timing, const std::function<bool()>& keep_going) {
    std::shared_ptr<clock::Clock> clock = clock::current();
    std::mutex mutex;
    std::condition_variable never;
    auto sleep = [&](std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        clock->wait_for(lock, never, duration, [] { return false; });
    };
    ProjectRemote cloud;
    std::chrono::milliseconds backoff = timing.backoff_start;
    while (keep_going()) {
        std::string token;
        try {
            token = current_token(cloud);
        } catch (const std::exception&) {
            sleep(timing.token_wait);
            continue;
        }
        try {
            repo_events_once(token, timing);
            backoff = timing.backoff_start;
            sleep(timing.backoff_start);
            continue;
        } catch (const std::exception& e) {
            if (std::string_view(e.what()).find("unauthorized") != std::string_view::npos) {
                try {
                    refreshed_token(cloud);
                } catch (const std::exception&) {
                    // The next connection fails again with 401, or finds no session and waits.
                }
            }
            log::to_stderr(fmt::format("sync: repo events disconnected ({}); retrying in {}s",
                                       full_message(e),
                                       std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
        }
        sleep(backoff);
        backoff = std::min(backoff * 2, timing.backoff_max);
    }
}

void start_repo_events(RepoEventsTiming timing) {
    std::thread([timing] { repo_events_loop(timing, [] { return true; }); }).detach();
}

}  // namespace pelko::sync
