#include "team/attachments.hpp"

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "team/team.hpp"
#include "util/error.hpp"

namespace pelko::team {

namespace {

constexpr const char* OCTET_STREAM = "application/octet-stream";

bool visible_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

}  // namespace

DownloadedAttachment download_message_attachment(const std::string& attachment_id) {
    const std::string path = "/attachments/" + cloud::encode_path_segment(attachment_id);
    http_client::Response response = send("GET", path, workos_token(), std::nullopt);
    if (response.status == 401) response = send("GET", path, refreshed_workos_token(), std::nullopt);
    if (response.status < 200 || response.status > 299) {
        throw Error(fmt::format("cloud {} returned {}", path, http_client::status_text(response.status)));
    }
    if (response.body_error) throw *response.body_error;
    const std::optional<std::string> type = response.header("content-type");
    return {std::move(response.body), type && visible_ascii(*type) ? *type : OCTET_STREAM};
}

}  // namespace pelko::team
