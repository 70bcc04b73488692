/*
 * Moves pictures between the app and the cloud service: raw bytes go up, data URLs come back.
 * Uploads share one helper that turns a status outside 2xx into an error, and reads share one
 * fetch that treats 404 as "no picture". Removals go through the team area's general cloud call.
 * Nothing is cached here, so each read asks the cloud again.
 */
#include "team/avatars.hpp"

#include "cloud/cloud.hpp"
#include "team/team.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace pelko::team {

namespace {

// The upload, the read and the removal of an agent's picture take their path from here, so they
// cannot drift apart. Both ids are encoded one by one, which keeps a "/" or "&" inside an id from
// changing the path or the query.
std::string agent_avatar_path(const std::string& space_project_id, const std::string& project_uid) {
    return "/project-agents/" + enc_segment(space_project_id) +
           "/avatar?projectUid=" + enc_segment(project_uid);
}

// A raw picture upload; `failure` names the request in the error of a status outside 2xx.
void upload_picture(const std::string& path, const std::string& bytes, const std::string& content_type,
                    const std::string& failure) {
    const http_client::Response response = post_bytes(path, {{"Content-Type", content_type, false}}, bytes);
    if (success(response.status)) return;
    // A body that could not be read is left out, so the status still reaches the caller and the
    // message ends after the colon.
    const std::string body = response.body_error ? std::string() : http_client::body_prefix(response.body);
    throw cloud::answer_failed(failure + " returned " + status_line(response.status) + ": " + body, response);
}

}  // namespace

std::optional<std::string> fetch_avatar_data_url(const std::string& path) {
    http_client::Response response =
        with_token_refresh([&](const std::string& token) { return send("GET", path, token, std::nullopt); });
    // Tested before the general status check, which would otherwise turn a missing picture into an
    // error.
    if (response.status == 404) return std::nullopt;
    if (!success(response.status))
        throw cloud::answer_failed("cloud " + path + " returned " + status_line(response.status), response);
    // Without this a body that broke off would be encoded as if it were the whole picture.
    if (response.body_error) throw *response.body_error;
    const std::optional<std::string> type = response.header("content-type");
    // The bytes "abc" with type "image/jpeg" give "data:image/jpeg;base64,YWJj".
    return "data:" + (type && header_text(*type) ? *type : std::string("image/png")) + ";base64," +
           base64::encode(response.body);
}

void upload_avatar(const std::string& bytes, const std::string& content_type) {
    upload_picture("/me/avatar", bytes, content_type, "cloud /me/avatar");
}

void remove_avatar() { cloud_call_value("DELETE", "/me/avatar", std::nullopt); }

std::optional<std::string> avatar_data_url(const std::string& workos_user_id) {
    return fetch_avatar_data_url("/users/" + enc_segment(workos_user_id) + "/avatar");
}

std::optional<std::string> avatar_data_url_by_email(const std::string& email) {
    return fetch_avatar_data_url("/users/by-email/" + enc_segment(email) + "/avatar");
}

void upload_agent_avatar(const std::string& space_project_id, const std::string& project_uid,
                         const std::string& bytes, const std::string& content_type) {
    upload_picture(agent_avatar_path(space_project_id, project_uid), bytes, content_type,
                   "cloud agent avatar upload");
}

std::optional<std::string> agent_avatar_data_url(const std::string& space_project_id,
                                                 const std::string& project_uid) {
    return fetch_avatar_data_url(agent_avatar_path(space_project_id, project_uid));
}

void remove_agent_avatar(const std::string& space_project_id, const std::string& project_uid) {
    cloud_call_value("DELETE", agent_avatar_path(space_project_id, project_uid), std::nullopt);
}

}  // namespace pelko::team
