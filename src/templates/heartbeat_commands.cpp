/*
 * Registers three asynchronous commands: one sends the workspace heartbeat's settings to the
 * cloud, the other two read and replace a checklist file on disk. Both checklist commands turn the
 * optional homeProjectId into a path through heartbeat_path, so a read and a write with the same
 * argument reach the same file. Failures leave the handlers as exceptions.
 */
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cloud/cloud.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "project_agents/heartbeat.hpp"
#include "templates/tasks.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelko::tasks {
namespace {

// Tells the cloud service to switch the workspace heartbeat on or off.
nlohmann::json upsert_heartbeat(bool enabled, const std::string& every,
                                const std::optional<std::string>& timezone) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["enabled"] = enabled;
    body["every"] = every;
    // Without a timezone the key is still sent, as an explicit null, so the body has the same
    // three keys on each call.
    body["timezone"] = timezone ? nlohmann::ordered_json(*timezone) : nlohmann::ordered_json(nullptr);
    return cloud::call_json_body("PUT", "/heartbeat", cloud::JsonBody(body));
}

// An empty result makes heartbeat_path choose the personal checklist; an id makes it choose that
// home project's.
std::optional<std::string> home_project_arg(const ipc::Call& call) {
    if (std::optional<json::Uuid> home = call.opt_arg<json::Uuid>("homeProjectId")) return home->text;
    return std::nullopt;
}

}  // namespace

void register_heartbeat_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("heartbeat_set_workspace", Mode::Async, [](Call& call) -> ipc::Value {
        const bool enabled = call.arg<bool>("enabled");
        const std::string every = call.arg<std::string>("every");
        const std::optional<std::string> timezone = call.opt_arg<std::string>("timezone");
        // Seeding comes before the cloud call: if finding the path or seeding throws, for instance
        // without an organization-scoped session, the cloud is not told to switch on. Switching
        // off skips this step.
        if (enabled) {
            const db::Pool& pool = call.state<AppState>("state")->pool;
            heartbeat::seed_checklist(heartbeat_path(pool, std::nullopt), false);
        }
        return upsert_heartbeat(enabled, every, timezone);
    });
    registry.add("heartbeat_checklist_read", Mode::Async, [](Call& call) -> ipc::Value {
        const std::optional<std::string> home_project_id = home_project_arg(call);
        const std::filesystem::path path =
            heartbeat_path(call.state<AppState>("state")->pool, home_project_id);
        heartbeat::seed_checklist(path, home_project_id.has_value());
        std::string content = atomic_file::read_contents(path);
        // Checked here so that the caller gets an error naming the file, not bytes that JSON text
        // cannot carry.
        if (!unicode::is_valid_utf8(content))
            throw Error(fmt::format("{} is not valid UTF-8", path.string()));
        return content;
    });
    registry.add("heartbeat_checklist_write", Mode::Async, [](Call& call) -> ipc::Value {
        const std::optional<std::string> home_project_id = home_project_arg(call);
        const std::string content = call.arg<std::string>("content");
        const std::filesystem::path path =
            heartbeat_path(call.state<AppState>("state")->pool, home_project_id);
        // A folder that already stands is no error for create_directories; a real failure ends the
        // command before the content is written.
        if (path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error)
                throw Error(fmt::format("create {}: {}", path.parent_path().string(), error.message()));
        }
        atomic_file::replace_contents(path, content);
        return nullptr;
    });
}

}  // namespace pelko::tasks
