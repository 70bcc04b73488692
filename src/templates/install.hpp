#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "templates/templates.hpp"

// A template package installed as a new home project of a workspace.
namespace pelko::templates {

// What install_into made that lies outside the project's folder, so a failed install removes it.
struct InstallTrail {
    std::vector<std::string> server_ids;
    std::optional<std::string> plugin_id;
};

// Fills the new home project from the loaded package: content, skills, the template plugin with
// its tool servers (local ones switched off) and apps attached to the project, the setup skill
// with its first-conversation section. The files that belong below the project's folder
// `working` are written below `building` instead, which the caller moves into place once the
// whole is there. It undoes nothing itself; what it made outside the folder is noted in `trail`
// and in the install's row.
void install_into(const db::Pool& pool, const TemplatePackage& package, const std::filesystem::path& working,
                  const std::filesystem::path& building, const std::string& workspace_id,
                  const std::string& home_project_id, InstallTrail& trail);

// Keeps the package's starter tasks as the project's tasks still to be created, in order.
void queue_starter_tasks(const db::Pool& pool, const std::string& home_project_id,
                         const std::vector<StarterTask>& tasks);

struct StarterTasks {
    // Created by this pass (on a later pass, also found already created).
    std::uint64_t created = 0;
    // The titles of those still to be created, in order.
    std::vector<std::string> missing;
};

// One pass over the project's starter tasks still to be created: each is one manual cloud task, a
// unit of its own. A created one is no longer kept; one the cloud did not create is marked with
// its reason naming it ("template tasks", the project, "task {position}") and waits for its pause
// before a later pass tries it again. A later pass (`resumed`) first lists the project's tasks,
// and one of the same name counts as created. Throws only the database's errors.
StarterTasks create_starter_tasks(const db::Pool& pool, const std::string& home_project_id, bool resumed);

// A later pass over every project's starter tasks still to be created, but an install's under
// way. Never fails.
void create_pending_starter_tasks(const db::Pool& pool);

// The folder of the workspace's general space; none when there is none or it cannot be read.
std::optional<std::filesystem::path> shared_space_root(const db::Pool& pool, const std::string& workspace_id);

// Best effort: removes the folder the install was built in, the trail's plugin and tool servers
// (rows, secrets, attachments) and the home project with its channel. Never fails.
void rollback(const db::Pool& pool, const std::string& home_project_id, const std::filesystem::path& building,
              const InstallTrail& trail);

// Installs a package folder, or a zip of one (`zip`) unpacked into a private scratch folder, as a new
// home project under a vacant name. The install's mark comes before the project, its channel and
// its files, so that a kill at any point leaves it for settle_interrupted_installs. The project's
// folder is built apart and moved into place whole, then the starter tasks are created; a failure
// after the project exists removes it again (a project that cannot be removed yet keeps its mark).
InstallResult install(const db::Pool& pool, const std::string& workspace_id,
                      const std::filesystem::path& source, bool zip);

// Removes every install that a previous run of the program left unfinished (a kill cut it): the
// folder it was being built in, its plugin and tool servers and its home project with its cloud
// channel, also one the cloud made for a project the kill left unbound. One whose folder was
// already moved into place is whole and stays; a mark without a project only goes. A project that
// cannot be removed yet (its cloud channel, while the cloud is away) is tried again at the next
// start. Reads the installs left before it returns and removes them on a task of its own, which
// then creates the starter tasks that projects still lack. Called once at start-up, before any
// install can begin; throws the database error of the look-up.
void settle_interrupted_installs(const db::Pool& pool);

// A catalog package may take as long as its size and the line need, but not a stall: its
// download ends once no byte has come for this long, the wait for the answer included. Its size
// is bounded by MAX_PACKAGE_BYTES and by a Content-Length that announces more.
inline constexpr std::chrono::seconds PACKAGE_STALL{20};
// The stall in use: PACKAGE_STALL unless a test set a shorter one (zero restores it).
std::chrono::seconds package_stall();
void set_package_stall(std::chrono::seconds stall);

// Downloads the catalog's package of the slug (slug rule first) into a private scratch folder and
// installs it; the download is removed whatever the outcome.
InstallResult install_from_cloud(const db::Pool& pool, const std::string& workspace_id,
                                 const std::string& slug);

}  // namespace pelko::templates
