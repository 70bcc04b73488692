/*
 * Sends raw bodies, fetches raw bytes and makes the JSON call whose caller judges the status. Each
 * call wraps its request in a lambda taking a token, and with_one_refresh runs it once or twice.
 * The final answer then goes through success_body, which returns the text or throws, or, for
 * call_json_body_http_text, becomes a variant. Nothing is shared between calls.
 */
#include "cloud/cloud.hpp"

namespace pelko::cloud {

namespace {

// A raw body (a page, a package, a recording) sent to the cloud: a failure costs the one upload
// its caller made.
constexpr http_client::RequestKind CLOUD_UPLOAD{"cloud upload", "upload"};

// One request, sent again once with a refreshed token when the first is answered 401.
template <class Send>
http_client::Response with_one_refresh(Send send_with) {
    http_client::Response response = send_with(workos_token());
    // The second answer replaces the first whatever its status, so a repeated 401 goes on to the
    // caller's status check. If the refresh itself throws, that error leaves here instead of the
    // 401.
    if (response.status == 401) response = send_with(refreshed_workos_token());
    return response;
}

// The body of a 2xx answer; any other status fails with cloud_error.
std::string success_body(std::string_view path, http_client::Response& response) {
    if (response.status >= 200 && response.status <= 299) {
        // A 2xx body that arrived incomplete or over the size limit must not pass as a result, so
        // its error is thrown.
        if (response.body_error) throw *response.body_error;
        return std::move(response.body);
    }
    // A partial error body is dropped, but the status still decides the failure: a 503 cut short
    // is reported as a 503 with empty text.
    std::string text = response.body_error ? std::string() : std::move(response.body);
    throw cloud_error(path, response.status, text, http_client::retry_after(response));
}

}  // namespace

http_client::Response send_binary(std::string_view method, std::string_view path,
                                  const std::string& access_token, std::string_view content_type,
                                  const std::vector<http_client::Header>& headers, const std::string& body,
                                  const http_client::CancelToken& cancel) {
    http_client::Request request;
    request.method = std::string(method);
    request.url = base_url() + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + access_token, true});
    request.headers.push_back({"Content-Type", std::string(content_type), false});
    // Appended, not merged: a caller's own Content-Type would stand beside the one above.
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = body;
    request.timeout = time_limits().upload;
    request.cancel = cancel;
    return send_request(CLOUD_UPLOAD, request, path);
}

std::string call_binary_text(std::string_view method, std::string_view path, std::string_view content_type,
                             const std::string& body, const std::vector<http_client::Header>& headers,
                             const http_client::CancelToken& cancel) {
    http_client::Response response = with_one_refresh([&](const std::string& token) {
        return send_binary(method, path, token, content_type, headers, body, cancel);
    });
    return success_body(path, response);
}

std::string fetch_bytes(std::string_view path, const http_client::CancelToken& cancel, std::size_t max_body) {
    // The null body means no Content-Type is sent, and going through send applies its shorter time
    // limit, not the upload one.
    http_client::Response response = with_one_refresh(
        [&](const std::string& token) { return send("GET", path, token, nullptr, cancel, max_body); });
    return success_body(path, response);
}

std::variant<std::string, FailedAnswer> call_json_body_http_text(std::string_view method,
                                                                 std::string_view path, const JsonBody& body,
                                                                 const http_client::CancelToken& cancel) {
    http_client::Response response =
        with_one_refresh([&](const std::string& token) { return send(method, path, token, &body, cancel); });
    if (response.status >= 200 && response.status <= 299) {
        if (response.body_error) throw *response.body_error;
        return std::move(response.body);
    }
    // An empty body here can also mean one that did not arrive whole; body_error is not passed on.
    return FailedAnswer{response.status, response.body_error ? std::string() : std::move(response.body)};
}

}  // namespace pelko::cloud
