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
    std::optional<std::uint16_t> refused;
    request.on_head = [&](const http_client::Response& head) {
        if (head.status < 200 || head.status > 299) {
            refused = head.status;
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
        response = http_client::client().send(request);
    } catch (const http_client::TransportError&) {
        if (refused) {
            watch.stop();
            if (*refused == 401) throw Error("unauthorized");
            throw Error("sse connect returned " + http_client::status_text(*refused));
        }
        if (ended_by_us()) return;
        throw;
    }
    if (response.status == 401) throw Error("unauthorized");
    if (response.status < 200 || response.status > 299)
        throw Error("sse connect returned " + http_client::status_text(response.status));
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
        try {
            connect_once(app, pool, org_id, token, generation, timing.idle);
            backoff = timing.backoff_start;
            continue;
        } catch (const std::exception& e) {
            if (std::string_view(e.what()).find("unauthorized") != std::string_view::npos) {
                try {
                    cloud::refreshed_workos_token();
                } catch (const std::exception&) {
                    // The next pass reads the stored token afresh, or finds none and waits.
                }
            }
            if (backoff > timing.backoff_start) clear_presence_and_rooms(app);
            log::warn(TARGET, "cloud_channels: sse disconnected ({}); retrying in {}s", full_message(e),
                      std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
        }
        sleep(backoff);
        backoff = std::min(backoff * 2, timing.backoff_max);
    }
}

void start_sse_loop(App& app, db::Pool pool) {
    runtime::spawn([&app, pool = std::move(pool)] { sse_loop(app, pool); });
}

}  // namespace pelko::cloud_channels
