/*
 * Exposes the cloud health flag and the publication functions as named commands. Each publication
 * handler reads its arguments by name, calls the matching function in publications and turns the
 * result into JSON; nothing is caught here, so exceptions pass on to the registry's caller.
 */
#include "cloud/commands.hpp"

#include "cloud/cloud.hpp"
#include "cloud/publications.hpp"

namespace pelko::cloud {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;
    using nlohmann::json;

    // Reads the flag that note_cloud_result keeps, so a window that missed the health event can
    // still learn the state.
    registry.add("cloud_degraded", Mode::Main,
                 [](Call&) { return json(CLOUD_DEGRADED.load(std::memory_order_relaxed)); });

    registry.add("publication_publish", Mode::Async, [](Call& call) {
        auto project_id = call.arg<std::string>("projectId");
        auto kind = call.arg<std::string>("kind");
        auto source_path = call.arg<std::string>("sourcePath");
        auto html = call.arg<std::string>("html");
        return publications::publish(project_id, kind, source_path, html).to_json();
    });

    registry.add("publication_status", Mode::Async, [](Call& call) {
        auto project_id = call.arg<std::string>("projectId");
        auto kind = call.arg<std::string>("kind");
        auto source_path = call.arg<std::string>("sourcePath");
        auto publication = publications::status(project_id, kind, source_path);
        // Null tells the caller that this content has no publication, which is not an error.
        return publication ? ipc::Value(publication->to_json()) : ipc::Value(nullptr);
    });

    registry.add("publication_pages", Mode::Async, [](Call& call) {
        auto project_id = call.arg<std::string>("projectId");
        // Starting from an explicit array makes a project without pages answer [] instead of null.
        ipc::Value pages = ipc::Value::array();
        for (const auto& page : publications::pages(project_id)) pages.push_back(page.to_json());
        return pages;
    });

    registry.add("publication_revoke", Mode::Async, [](Call& call) {
        auto project_id = call.arg<std::string>("projectId");
        auto publication_id = call.arg<std::string>("publicationId");
        publications::revoke(project_id, publication_id);
        return json(nullptr);
    });

    registry.add("publication_agent_result", Mode::Async, [](Call& call) {
        auto request_id = call.arg<std::string>("requestId");
        publications::AgentComposeOutcome outcome;
        outcome.ok = call.arg<bool>("ok");
        // These are optional because a success and a failure fill different fields.
        outcome.url = call.opt_arg<std::string>("url");
        outcome.updated_at = call.opt_arg<std::string>("updatedAt");
        outcome.error = call.opt_arg<std::string>("error");
        publications::agent_result(request_id, std::move(outcome));
        return json(nullptr);
    });
}

}  // namespace pelko::cloud
