#pragma once

#include <optional>
#include <string>

// The pictures of users and project agents, kept by the cloud service and shown as data URLs
// ("data:{type};base64,{bytes}"), so the web view needs no further request.
namespace pelko::team {

// GET `path` (which may carry a query) under the token rule: a 2xx answer as a data URL whose
// type is the answer's Content-Type when that is visible ASCII (tabs allowed), else
// "image/png"; none on 404; any other status fails "cloud {path} returned {status}" without
// the body.
std::optional<std::string> fetch_avatar_data_url(const std::string& path);

// The user's own avatar: POST "/me/avatar" with the bytes and their MIME type as Content-Type.
// A status outside 2xx fails "cloud /me/avatar returned {status}: {body}".
void upload_avatar(const std::string& bytes, const std::string& content_type);
// DELETE "/me/avatar".
void remove_avatar();

// "/users/{id}/avatar" and "/users/by-email/{email}/avatar" as data URLs.
std::optional<std::string> avatar_data_url(const std::string& workos_user_id);
std::optional<std::string> avatar_data_url_by_email(const std::string& email);

// A project agent's avatar, named by its Space project id and its project's uid:
// "/project-agents/{id}/avatar?projectUid={uid}". An upload outside 2xx fails "cloud agent
// avatar upload returned {status}: {body}".
void upload_agent_avatar(const std::string& space_project_id, const std::string& project_uid,
                         const std::string& bytes, const std::string& content_type);
std::optional<std::string> agent_avatar_data_url(const std::string& space_project_id,
                                                 const std::string& project_uid);
void remove_agent_avatar(const std::string& space_project_id, const std::string& project_uid);

}  // namespace pelko::team
