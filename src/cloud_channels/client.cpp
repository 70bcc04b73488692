#include "cloud_channels/cloud_channels.hpp"
#include "identity/auth.hpp"

namespace pelko::cloud_channels {
namespace {

// "404 Not Found"; a status without a standard phrase reads "599 <unknown status code>".
std::string status_with_phrase(std::uint16_t status) {
    std::string text = http_client::status_text(status);
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

}  // namespace

std::string cloud_call_text(std::string_view method, std::string_view path, const cloud::JsonBody* body,
                            const http_client::CancelToken& cancel) {
    http_client::Response response = cloud::send(method, path, cloud::workos_token(), body, cancel);
    if (response.status == 401)
        response = cloud::send(method, path, cloud::refreshed_workos_token(), body, cancel);
    if (response.status < 200 || response.status > 299) {
        // The whole body: a failed answer is read only up to http_client::MAX_ERROR_BODY_BYTES.
        std::string text = response.body_error ? std::string() : response.body;
        throw AnswerError(
            "cloud " + std::string(path) + " returned " + status_with_phrase(response.status) + ": " + text,
            response);
    }
    if (response.body_error) throw *response.body_error;
    return std::move(response.body);
}

bool is_chain_limit(const std::exception& error) {
    return std::string_view(error.what()).find("chain_limit") != std::string_view::npos;
}

bool is_private_project(const std::exception& error) {
    return std::string_view(error.what()).find("private_project") != std::string_view::npos;
}

std::string active_org() {
    try {
        return auth::session_workos_org_id().value_or("");
    } catch (const std::exception&) {
        // An unreadable store is no organisation: the caches of none are used until it reads.
        return "";
    }
}

}  // namespace pelko::cloud_channels
