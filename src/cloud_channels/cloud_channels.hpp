#pragma once

#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "net/http_client.hpp"

// Cloud channels: the client of the cloud service's channels interface and the end of the
// channel turns that run on this machine.
namespace pelko::cloud_channels {

// The body text of a 2xx answer: the active organisation's bearer token, one resend with a
// refreshed token after 401, and "cloud {path} returned {status}: {body}" for every other
// status. No wait on 429 and no report to the cloud health.
std::string cloud_call_text(std::string_view method, std::string_view path, const cloud::JsonBody* body,
                            const http_client::CancelToken& cancel = {});

// cloud_call_text with the answer decoded as T; an answer that does not decode (an empty one
// included) fails with "error decoding response body".
template <class T = cloud::Json>
T cloud_call(std::string_view method, std::string_view path, const cloud::JsonBody* body,
             const http_client::CancelToken& cancel = {}) {
    return cloud::decode_body<T>(cloud_call_text(method, path, body, cancel));
}

// The final state of a channel turn.
enum class TurnState { Done, Failed };

// Reports the end of a turn with its reply's final content: up to three attempts, 500 ms
// times the attempt number apart (on clock::current()), and none after a refusal (a 4xx).
// Throws the last attempt's error.
void finish_turn(const std::string& turn_id, TurnState state, const std::string& content);

}  // namespace pelko::cloud_channels
