/*
 * Reports the end of a cloud turn, trying again after outages but not after a refusal, and throws
 * the last error when it gives up. It blocks the calling thread during the pauses.
 */
#include <condition_variable>
#include <mutex>

#include "cloud_channels/cloud_channels.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace pelko::cloud_channels {
namespace {

// Counts the first try as well, so there are at most two retries.
constexpr int FINISH_ATTEMPTS = 3;
constexpr std::chrono::milliseconds FINISH_PAUSE{500};

// Waits through the current clock instead of sleeping, on a condition that is never notified and a
// predicate that is never true, so only the time ends it.
void pause(std::chrono::milliseconds wait) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    clock::current()->wait_for(lock, never, wait, [] { return false; });
}

}  // namespace

void finish_turn(const std::string& turn_id, TurnState state, const std::string& content) {
    nlohmann::ordered_json body_json = nlohmann::ordered_json::object();
    body_json["content"] = content;
    body_json["state"] = state == TurnState::Done ? "done" : "failed";
    const cloud::JsonBody body(body_json);
    const std::string path = "/channels/turns/" + cloud::encode_path_segment(turn_id) + "/finish";
    for (int attempt = 1;; ++attempt) {
        try {
            cloud_call("POST", path, &body);
            return;
        } catch (const std::exception& e) {
            // The service refused the finish: asking again gets the same answer. Only the status
            // says so; a 5xx whose body quotes another call's "returned 4" is still an outage.
            const auto* answer = dynamic_cast<const AnswerError*>(&e);
            const bool refused = answer != nullptr && answer->status() >= 400 && answer->status() < 500;
            if (refused || attempt == FINISH_ATTEMPTS) throw;
            const std::string rendered = full_message(e);
            log::warn("pelko_lib::cloud_channels", "channel turn {}: finish attempt {} failed ({}); retrying",
                      turn_id, attempt, rendered);
            // The pause grows with the attempt: 500 ms after the first, 1000 ms after the second;
            // the third failure is thrown above without a pause.
            pause(FINISH_PAUSE * attempt);
        }
    }
}

}  // namespace pelko::cloud_channels
