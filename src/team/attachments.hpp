#pragma once

#include <string>

// Files attached to chat messages, kept by the cloud service under an attachment id.
namespace pelko::team {

struct DownloadedAttachment {
    std::string bytes;
    // The answer's Content-Type when it is visible ASCII (tabs allowed), else
    // "application/octet-stream".
    std::string content_type;
};

// GET "/attachments/{id}" with the organisation's bearer token (one resend with a refreshed
// token after 401). A status outside 2xx fails "cloud {path} returned {status}"; a transport
// failure fails with the client's error.
DownloadedAttachment download_message_attachment(const std::string& attachment_id);

}  // namespace pelko::team
