/*
 * Holds a long-lived connection to the cloud's repository events and passes each announced project
 * to remote_changed. The loop fetches a token, runs one connection until it ends, then pauses and
 * connects again, with growing pauses after failures and a token refresh after a refused one.
 * Within a connection, the callbacks only note why it must end, and the reason is thrown once the
 * request is over.
 */
#include <fmt/format.h>

#include <thread>

#include "cloud/cloud.hpp"
#include "core/config.hpp"
#include "net/http_client.hpp"
#include "net/idle_watch.hpp"
#include "sync/sync.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace pelko::sync {

namespace {

// One connection of the repository event stream: a failure of it costs that connection, which the
// loop opens again after its back-off.
constexpr http_client::RequestKind REPO_EVENTS{"cloud repo events", "event-stream connection"};

// Allows tab and the range from space to tilde. Bytes above 127 fail whether char is signed or
// not, being either below space or above tilde.
bool visible_ascii(std::string_view text) {
    for (char c : text) {
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    }
    return true;
}

// Why an answer is not an event stream to read, judged from its status and headers alone.
// The verdict and the pause of the answer travel with it.
std::optional<http_client::RequestFailed> refusal(const http_client::Response& head) {
    if (head.status == 401) return cloud::answer_failed("unauthorized", head);
    if (head.status < 200 || head.status > 299) {
        return cloud::answer_failed("repo events connect returned " + http_client::status_text(head.status),
                                    head);
    }
    std::optional<std::string> type = head.header("content-type");
    // A prefix match, so that parameters such as "; charset=utf-8" are accepted.
    if (!type || !visible_ascii(*type) || !type->starts_with("text/event-stream")) {
        return cloud::answer_failed(fmt::format("repo events: not an event-stream (content-type {})",
                                                type && visible_ascii(*type) ? *type : "(none)"),
                                    head);
    }
    return std::nullopt;
}

}  // namespace

// Returns normally only when the stream ended without an error, and throws for every other ending.
// Ids from earlier chunks have been reported by then, even if a later chunk fails.
void repo_events_once(const std::string& token, const RepoEventsTiming& timing) {
    http_client::Request request;
    request.method = "GET";
    request.url = config::cloud_base_url() + "/git/events";
    request.headers = {{"authorization", "Bearer " + token, true}, {"accept", "text/event-stream", false}};

    RepoEventReader reader([](const std::string& line) { log::to_stderr(line); });
    // An error in the chunk callback is kept here and the transfer stopped by returning false, so
    // that it is thrown from this function and not through the transport.
    std::optional<Error> stream_error;
    // A refused or foreign answer is known from its head: its body is never read.
    std::optional<http_client::RequestFailed> refused;
    request.on_head = [&](const http_client::Response& head) { refused = refusal(head); };
    http_client::IdleWatch watch(request.cancel, timing.idle);
    request.on_chunk = [&](std::string_view chunk) {
        // Bytes of any kind count as a sign of life, even when they complete no frame.
        watch.touch();
        if (refused) return false;
        try {
            for (const std::string& project_id : reader.feed(chunk)) remote_changed(project_id);
        } catch (const Error& e) {
            stream_error = e;
            return false;
        }
        return true;
    };

    http_client::Response response;
    try {
        response = cloud::send_request(REPO_EVENTS, request, "/git/events");
    } catch (const http_client::TransportError&) {
        watch.stop();
        // Our own reasons for stopping come before the transport's error, which would otherwise
        // hide a refusal, a bad frame or the idle timeout behind a broken connection.
        if (refused) throw *refused;
        if (stream_error) throw *stream_error;
        if (watch.fired()) throw Error("repo events: idle timeout, connection is stale");
        throw;
    }
    watch.stop();
    if (std::optional<http_client::RequestFailed> refused_answer = refusal(response)) throw *refused_answer;
    if (stream_error) throw *stream_error;
    if (watch.fired()) throw Error("repo events: idle timeout, connection is stale");
    if (response.body_error) throw *response.body_error;
}

// keep_going is asked only before each round, so a running connection or pause is finished first.
// With a start of 1 s and a most of 60 s, failures in a row pause for 1, 2, 4, 8, 16, 32 and then
// 60 s.
void repo_events_loop(const RepoEventsTiming& timing, const std::function<bool()>& keep_going) {
    std::shared_ptr<clock::Clock> clock = clock::current();
    auto sleep = [&](std::chrono::milliseconds duration) { pelko::clock::sleep_for(*clock, duration); };
    ProjectRemote cloud;
    std::chrono::milliseconds backoff = timing.backoff_start;
    while (keep_going()) {
        std::string token;
        try {
            token = current_token(cloud);
        } catch (const std::exception&) {
            // Having no token is not a failed connection, so the back-off stays as it is.
            sleep(timing.token_wait);
            continue;
        }
        std::chrono::milliseconds pause = backoff;
        try {
            repo_events_once(token, timing);
            // A connection that ended normally forgets earlier failures, but still waits the
            // shortest pause so that a server closing at once is not hammered.
            backoff = timing.backoff_start;
            sleep(timing.backoff_start);
            continue;
        } catch (const std::exception& e) {
            // A service that asks for a longer pause gets it, up to the back-off's most.
            if (std::optional<std::chrono::seconds> asked = http_client::retry_after_of(e))
                pause = std::max(pause, std::min<std::chrono::milliseconds>(*asked, timing.backoff_max));
            if (http_client::verdict_of(e) == http_client::Verdict::Reauthorise ||
                std::string_view(e.what()).find("unauthorized") != std::string_view::npos) {
                try {
                    // The result is not used here, since the next round asks current_token again.
                    refreshed_token(cloud);
                } catch (const std::exception&) {
                    // The next connection fails again with 401, or finds no session and waits.
                }
            }
            log::to_stderr(fmt::format("sync: repo events disconnected ({}); retrying in {}s",
                                       full_message(e),
                                       std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
        }
        sleep(pause);
        backoff = std::min(backoff * 2, timing.backoff_max);
    }
}

void start_repo_events(RepoEventsTiming timing) {
    // Detached and never told to stop, so it runs until the process ends; the timing is copied
    // because the caller's own is gone by then.
    std::thread([timing] { repo_events_loop(timing, [] { return true; }); }).detach();
}

}  // namespace pelko::sync
