#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "util/record.hpp"

// Publishing one item of a project (an app, an HTML file, a document, a collection)
// to the public web through the cloud service. The front end renders the page; the
// cloud stores it and chooses its slug and address; the item is named toward the
// cloud by project id, kind and source path.
namespace pelko::publications {

// The largest page that is uploaded: 25 MiB.
inline constexpr std::size_t MAX_PAGE_BYTES = 26'214'400;

struct Publication {
    std::string id;
    std::string slug;
    std::string updated_at;
    std::string url;

    static constexpr std::string_view NAME = "Publication";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Publication::id),
        record::field("slug", &Publication::slug),
        record::field("updatedAt", &Publication::updated_at),
        record::field("url", &Publication::url),
    };
    static Publication from_json(const nlohmann::json& value) { return record::read<Publication>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

struct PublishedPage {
    std::string kind;
    std::string source_path;
    std::string slug;
    std::string url;

    static constexpr std::string_view NAME = "PublishedPage";
    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &PublishedPage::kind),
        record::field("sourcePath", &PublishedPage::source_path),
        record::field("slug", &PublishedPage::slug),
        record::field("url", &PublishedPage::url),
    };
    static PublishedPage from_json(const nlohmann::json& value) { return record::read<PublishedPage>(value); }
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

struct PagesResponse {
    std::vector<PublishedPage> publications;

    static constexpr std::string_view NAME = "PagesResponse";
    static constexpr auto FIELDS = std::tuple{record::field("publications", &PagesResponse::publications)};
    static PagesResponse from_json(const nlohmann::json& value) { return record::read<PagesResponse>(value); }
};

struct StatusResponse {
    std::optional<Publication> publication;

    static constexpr std::string_view NAME = "StatusResponse";
    static constexpr auto FIELDS = std::tuple{record::field("publication", &StatusResponse::publication)};
    static StatusResponse from_json(const nlohmann::json& value) {
        return record::read<StatusResponse>(value);
    }
};

// The window's answer to a compose request.
struct AgentComposeOutcome {
    bool ok = false;
    std::optional<std::string> url;
    std::optional<std::string> updated_at;
    std::optional<std::string> error;
};

// Uploads the page (PUT "/publications/{project}"); fails with "this page is over 25 MB
// and cannot be published" before any request when the HTML is too long.
Publication publish(const std::string& project_id, const std::string& kind, const std::string& source_path,
                    const std::string& html);

// The item's publication, or none when it is not published.
std::optional<Publication> status(const std::string& project_id, const std::string& kind,
                                  const std::string& source_path);

// The project's published pages, in the cloud's order.
std::vector<PublishedPage> pages(const std::string& project_id);

// Takes the page down.
void revoke(const std::string& project_id, const std::string& publication_id);

// An agent's refresh of a page the user already published: asks the main window with
// "publish://agent-update" to render and upload it again, and waits up to 180 s for
// its answer through agent_result. Answers {"status": "updated", "url", "updatedAt"}.
nlohmann::ordered_json agent_update(App& app, const std::string& project_id,
                                    const std::string& owner_project_id, const std::string& kind,
                                    const std::string& item_ref);

// The window's answer: hands the outcome to the refresh waiting under `request_id`;
// an answer nobody waits for any more is dropped.
void agent_result(const std::string& request_id, AgentComposeOutcome outcome);

// How long agent_update waits for the window.
inline constexpr std::chrono::seconds COMPOSE_TIMEOUT{180};

}  // namespace pelko::publications
