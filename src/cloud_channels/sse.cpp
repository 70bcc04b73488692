#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cloud_channels/cloud_channels.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "net/idle_watch.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// The channel event stream: the frames of a connection and the loop that keeps one open.
namespace pelko::cloud_channels {

namespace {

constexpr std::string_view TARGET = "pelko_lib::cloud_channels";

// One connection of the channel event stream: a failure of it costs that connection, which the
// loop opens again after its back-off from the cursor the applied events left.
constexpr http_client::RequestKind CHANNEL_EVENTS{"cloud channel events", "event-stream connection"};

bool event_stream(const http_client::Response& head) {
    std::optional<std::string> type = head.header("content-type");
    return type && type->starts_with("text/event-stream");
}

// The failure of a connection the service refused, or answered with something else than an event
// stream (a proxy's page, which would otherwise end at once and be asked again without a pause),
// with the verdict and the pause of its answer.
http_client::RequestFailed refusal_of(const http_client::Response& head) {
    if (head.status == 401) return cloud::answer_failed("unauthorized", head);
    if (head.status >= 200 && head.status <= 299) {
        std::string type = head.header("content-type").value_or("(none)");
        const bool printable =
            std::all_of(type.begin(), type.end(), [](char c) { return c >= ' ' && c <= '~'; });
        return cloud::answer_failed(
            "sse connect answered no event stream (content-type " + (printable ? type : "?") + ")", head);
    }
    return cloud::answer_failed("sse connect returned " + http_client::status_text(head.status), head);
}

// How the warning of a skipped frame names it, from the frame's first text: its "id:" line, else
// the number of its data's "eventSeq" key, else what says that neither came early enough.
std::string skipped_frame_name(std::string_view head) {
    for (std::size_t start = 0; start < head.size();) {
        std::size_t stop = head.find('\n', start);
        // A last line cut by the head's end may be cut inside its id too.
        if (stop == std::string_view::npos) break;
        std::string_view line = head.substr(start, stop - start);
        if (line.starts_with("id:")) return "id " + std::string(text::trim(line.substr(3)));
        start = stop + 1;
    }
    constexpr std::string_view KEY = "\"eventSeq\"";
    if (std::size_t at = head.find(KEY); at != std::string_view::npos) {
        std::string_view rest = text::trim(head.substr(at + KEY.size()));
        if (rest.starts_with(':')) {
            rest = text::trim(rest.substr(1));
            std::size_t digits = 0;
            while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) ||
                                            (digits == 0 && rest[digits] == '-')))
                ++digits;
            // Digits that run to the head's end may be cut.
            if (digits > 0 && digits < rest.size()) return "eventSeq " + std::string(rest.substr(0, digits));
        }
    }
    return "no id in its first " + std::to_string(sse::SKIPPED_HEAD_BYTES) + " bytes";
}

}  // namespace

std::vector<std::string> EventFrames::feed(std::string_view chunk) {
    std::vector<std::string> data = frames_.feed(chunk);
    for (const sse::SkippedFrame& skipped : frames_.take_skipped())
        log::warn(TARGET, "cloud_channels: sse frame exceeds 8 MiB, skipped ({})",
                  skipped_frame_name(skipped.head));
    return data;
}

void connect_once(App& app, const db::Pool& pool, const std::string& org_id, const std::string& token,
                  std::uint64_t generation, std::chrono::milliseconds idle) {
    const std::int64_t cursor = last_event_seq(pool, org_id);
    http_client::Request request;
    request.method = "GET";
    request.url = fmt::format("{}/channels/events?after={}&presence=1", config::cloud_base_url(), cursor);
    request.headers = {{"Authorization", "Bearer " + token, true}, {"Accept", "text/event-stream", false}};

    const StreamHooks hooks = stream_hooks();
    std::optional<http_client::Response> refused;
    request.on_head = [&](const http_client::Response& head) {
        if (head.status < 200 || head.status > 299 || !event_stream(head)) {
            refused = head;
            return;
        }
        runtime::spawn([&app, generation] { load_snapshots(app, generation); });
        if (hooks.maybe_sweep_pending_runs) hooks.maybe_sweep_pending_runs(app, pool);
    };

    EventFrames frames;
    std::size_t chunks = 0;
    bool org_changed = false;
    std::optional<Error> stream_error;
    http_client::IdleWatch watch(request.cancel, idle);
    request.on_chunk = [&](std::string_view chunk) {
        watch.touch();
        if (refused) return false;
        ++chunks;
        if (auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed) != generation) {
            log::info(TARGET, "cloud_channels: active org changed — recycling the SSE stream");
            clear_presence_and_rooms(app);
            org_changed = true;
            return false;
        }
        if (hooks.maybe_sweep_pending_runs) hooks.maybe_sweep_pending_runs(app, pool);
        std::vector<std::string> data;
        try {
            data = frames.feed(chunk);
        } catch (const Error& e) {
            stream_error = e;
            return false;
        }
        for (const std::string& text : data) {
            try {
                apply_event(app, pool, org_id, text);
            } catch (const std::exception& e) {
                log::warn(TARGET, "cloud_channels: apply event failed: {}", full_message(e));
            }
        }
        return true;
    };

    // What ended the body, once the transfer is over: the reasons of this side first, since a
    // transfer given up by them reads as the transport's failure.
    auto ended_by_us = [&]() -> bool {
        watch.stop();
        if (org_changed) return true;
        if (stream_error) throw *stream_error;
        if (watch.fired()) throw Error("sse idle timeout, connection is stale");
        return false;
    };
    http_client::Response response;
    try {
        response = cloud::send_request(CHANNEL_EVENTS, request, "/channels/events");
    } catch (const http_client::TransportError&) {
        if (refused) {
            watch.stop();
            throw refusal_of(*refused);
        }
        if (ended_by_us()) return;
        throw;
    }
    if (refused || response.status < 200 || response.status > 299) {
        watch.stop();
        throw refusal_of(refused ? *refused : response);
    }
    if (ended_by_us()) return;
    if (response.body_error) throw *response.body_error;
    // An answer that ends before sending anything is no working connection: reconnecting at once
    // would make a server that answers and closes drive the loop without pause.
    if (chunks == 0) throw Error("sse stream ended before sending anything");
}

void sse_loop(App& app, const db::Pool& pool, const StreamTiming& timing,
              const std::function<bool()>& keep_going) {
    std::shared_ptr<clock::Clock> clock = clock::current();
    auto sleep = [&](std::chrono::milliseconds duration) { pelko::clock::sleep_for(*clock, duration); };
    std::chrono::milliseconds backoff = timing.backoff_start;
    while (!keep_going || keep_going()) {
        const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
        // Read once for the connection: its cursor and its direct-message writes stay with the
        // organisation it was opened for, whatever is signed in meanwhile.
        const std::string org_id = active_org();
        std::string token;
        try {
            token = cloud::workos_token();
        } catch (const std::exception&) {
            clear_presence_and_rooms(app);
            sleep(timing.signed_out_wait);
            continue;
        }
        std::chrono::milliseconds pause = backoff;
        try {
            connect_once(app, pool, org_id, token, generation, timing.idle);
            backoff = timing.backoff_start;
            continue;
        } catch (const std::exception& e) {
            // A service that asks for a longer pause gets it, up to the back-off's most.
            if (std::optional<std::chrono::seconds> asked = http_client::retry_after_of(e))
                pause = std::max(pause, std::min<std::chrono::milliseconds>(*asked, timing.backoff_max));
            if (http_client::verdict_of(e) == http_client::Verdict::Reauthorise ||
                std::string_view(e.what()).find("unauthorized") != std::string_view::npos) {
                try {
                    cloud::refreshed_workos_token();
                } catch (const std::exception&) {
                    // The next pass reads the stored token afresh, or finds none and waits.
                }
            }
            if (backoff > timing.backoff_start) clear_presence_and_rooms(app);
            log::warn(TARGET, "cloud_channels: sse disconnected ({}); retrying in {}s", full_message(e),
                      std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        }
        sleep(pause);
        backoff = std::min(backoff * 2, timing.backoff_max);
    }
}

void start_sse_loop(App& app, db::Pool pool) {
    runtime::spawn([&app, pool = std::move(pool)] { sse_loop(app, pool); });
}

}  // namespace pelko::cloud_channels
