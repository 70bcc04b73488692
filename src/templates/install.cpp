#include "templates/install.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>

#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"
#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/runtime.hpp"
#include "formats/wiki.hpp"
#include "home/home_projects.hpp"
#include "home/myspace.hpp"
#include "mcp/mcp.hpp"
#include "net/http_client.hpp"
#include "templates/tasks.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/private_dir.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

// Appended to the project's agent context file when the package brings a setup pass.
constexpr std::string_view FIRST_CONVERSATION =
    "\n## First conversation\n\nThis project was created from a template. In your FIRST interaction here, "
    "invoke the `setup` skill and walk the user through personalizing the project (accounts to connect, "
    "names, goals). The template's skills are already installed under `.agents/skills/` \u2014 never "
    "reinstall or recreate them. To connect an account, call `suggest_capability` (kind \"app\") and ask the "
    "user to accept the card it drops \u2014 never send them hunting through settings. Once setup is done, "
    "remove this section from AGENTS.md.\n";

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

bool folder_at(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

std::string read_utf8(const fs::path& path, std::string_view shown) {
    std::string text = atomic_file::read_contents(path);
    if (!unicode::is_valid_utf8(text))
        throw Error(std::string(shown) + ": stream did not contain valid UTF-8");
    return text;
}

// What the install made outside its folder, kept with its row as it grows, so that the start
// after a kill removes it too.
void note_trail(const db::Pool& pool, const std::string& home_project_id, const InstallTrail& trail) {
    static constexpr std::string_view SQL =
        R"(update template_installs set plugin_id = $2::uuid, server_ids = $3::text[] where home_project_id = $1)";
    pool.acquire()->exec(
        SQL, {db::param(home_project_id), trail.plugin_id, db::text_array_param(trail.server_ids)});
}

// The path below `building` that stands for `path` below the project's folder `working`; a path
// outside that folder stays as it is.
fs::path built_at(const fs::path& path, const fs::path& working, const fs::path& building) {
    const fs::path relative = path.lexically_normal().lexically_relative(working.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return path;
    if (relative == ".") return building;
    return building / relative;
}

// The template plugin with the package's tool servers and apps, attached to the home project.
void install_plugin(const db::Pool& pool, const TemplatePackage& package, const std::string& workspace_id,
                    const std::string& home_project_id, InstallTrail& trail) {
    const TemplateManifest& manifest = package.manifest;
    const fs::path servers_file = package.root / "capabilities" / "mcp.json";
    const bool has_servers = regular_file_at(servers_file);
    if (!has_servers && manifest.apps.empty()) return;
    const std::string plugin_id = plugins::create_plugin(pool, workspace_id, manifest.name);
    trail.plugin_id = plugin_id;
    note_trail(pool, home_project_id, trail);
    pool.acquire()->exec("update plugin set version = $2, description = $3, source = $4 where id = $1",
                         {db::param(plugin_id), db::param(manifest.version), db::param(manifest.description),
                          db::param(fmt::format("template:{}@{}", manifest.slug, manifest.version))});
    if (has_servers) {
        const std::string text = read_utf8(servers_file, "mcp.json");
        json::Json document;
        try {
            document = json::Json::parse(text);
        } catch (const std::exception& e) {
            throw Error(fmt::format("mcp.json: {}", e.what()));
        }
        int without_command = 0;
        std::vector<std::string> refused;
        const std::vector<mcp::McpServerInput> inputs =
            plugins::parse_mcp_map(document, without_command, refused);
        // The package is the item: a server it cannot take refuses it by name.
        if (!refused.empty()) throw Error("mcp.json: " + refused.front());
        for (const mcp::McpServerInput& input : inputs) {
            // A package's local server is a program this machine would run: it waits for the user
            // to switch it on. A remote one only receives requests.
            const mcp::Enabled enabled = input.command ? mcp::Enabled::No : mcp::Enabled::Yes;
            const std::string server_id = mcp::create(pool, workspace_id, input, std::nullopt, enabled).id;
            trail.server_ids.push_back(server_id);
            note_trail(pool, home_project_id, trail);
            plugins::add_member_row(pool, plugin_id, "mcp", server_id);
        }
    }
    for (const std::string& app : manifest.apps)
        plugins::add_member_row(pool, plugin_id, "app", unicode::to_lower(app));
    capabilities::set_project_grants(pool, "plugin", plugin_id, {home_project_id});
}

// The setup pass: the project's skill "setup" and the first-conversation section of AGENTS.md.
void install_setup(const db::Pool& pool, const TemplatePackage& package, const fs::path& working,
                   const fs::path& building, const std::string& workspace_id,
                   const std::string& home_project_id) {
    const fs::path setup = package.root / "setup" / "SETUP.md";
    if (!regular_file_at(setup)) return;
    const fs::path skills_folder =
        built_at(skills::anchor_for(pool, workspace_id, "project", home_project_id), working, building);
    fs::create_directories(skills_folder / "setup");
    atomic_file::replace_contents(skills_folder / "setup" / "SKILL.md", atomic_file::read_contents(setup));
    fs::create_directories(building / ".agents");
    const fs::path agents = building / ".agents" / "AGENTS.md";
    std::string text;
    try {
        text = atomic_file::read_contents(agents);
    } catch (const std::exception&) {
        text.clear();
    }
    if (text.find("## First conversation") != std::string::npos) return;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += FIRST_CONVERSATION;
    atomic_file::replace_contents(agents, text);
}

// The folder the new project's folder must not collide with at naming time.
fs::path space_root(const db::Pool& pool, const std::string& workspace_id) {
    const wiki::WikiProject personal = channels::wiki_project_for_workspace(pool, workspace_id);
    if (std::optional<fs::path> shared = shared_space_root(pool, workspace_id)) return *shared;
    return personal.root;
}

void warn(const std::string& line) { std::cerr << line << std::endl; }

// Where the project's folder is built before it appears: inside the storage project's repository
// folder, which the watcher never looks into and which lies on the same file system, so that the
// finished folder moves into place in one rename. A storage folder without one builds beside it
// under a hidden name.
fs::path building_folder(const fs::path& working) {
    const fs::path storage = working.parent_path();
    const std::string name = "pelko-install-" + unicode::to_lower(wiki::new_ulid());
    if (folder_at(storage / ".git")) return storage / ".git" / name;
    return storage / ("." + name);
}

// The mark of an install, made before its project: a kill at any later point leaves the mark for
// the next start, which removes the install or keeps it whole. The folder it is built in is noted
// once the project's own folder is known to be free.
void begin_install(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view SQL =
        R"(insert into template_installs (home_project_id, building_path) values ($1, ''))";
    pool.acquire()->exec(SQL, {db::param(home_project_id)});
}

void note_building(const db::Pool& pool, const std::string& home_project_id, const fs::path& building) {
    static constexpr std::string_view SQL =
        R"(update template_installs set building_path = $2 where home_project_id = $1)";
    pool.acquire()->exec(SQL, {db::param(home_project_id), db::param(building.string())});
}

void end_install(const db::Pool& pool, const std::string& home_project_id) {
    try {
        pool.acquire()->exec(R"(delete from template_installs where home_project_id = $1)",
                             {db::param(home_project_id)});
    } catch (const std::exception& e) {
        warn(fmt::format("warning: template install could not clear its mark: {}", e.what()));
    }
}

// Whether the install moved its finished folder into place: what it was built in is gone and the
// project's folder stands (it was free when the install began).
bool built_whole(const db::Pool& pool, const std::string& home_project_id, const fs::path& building) {
    // No folder noted: the kill came before the project's folder was found free.
    if (building.empty()) return false;
    std::error_code error;
    if (fs::exists(fs::symlink_status(building, error))) return false;
    try {
        return folder_at(myspace::resolve_home_project_folder(pool, home_project_id));
    } catch (const std::exception&) {
        return false;
    }
}

bool home_project_exists(const db::Pool& pool, const std::string& home_project_id) {
    try {
        return pool.acquire()
            ->exec(R"(select exists (select 1 from home_projects where id = $1))",
                   {db::param(home_project_id)})
            .boolean(0, 0);
    } catch (const std::exception&) {
        return true;
    }
}

// The mark goes once the project is gone; a project that could not be removed yet (its cloud
// channel, while the cloud is away) keeps it, so that the next start tries again.
void end_install_unless_left(const db::Pool& pool, const std::string& home_project_id) {
    if (!home_project_exists(pool, home_project_id)) end_install(pool, home_project_id);
}

// A project a kill left unbound may have a channel that the cloud made before its answer came
// back, from which a later reconcile would bring the project back: it is bound now, so that the
// removal deletes it too. False while the cloud cannot be reached; the install then waits for the
// next start. A project outside the cloud, or one the cloud refuses a channel, has none.
bool bind_left_channel(const db::Pool& pool, const std::string& home_project_id) {
    try {
        if (pool.acquire()
                ->exec(R"(select channel_id is not null from home_projects where id = $1)",
                       {db::param(home_project_id)})
                .boolean(0, 0))
            return true;
        cloud_channels::require_cloud_org_of_home_project(pool, home_project_id);
    } catch (const std::exception&) {
        return true;
    }
    try {
        cloud_channels::ensure_project_channel_for_home(pool, home_project_id);
    } catch (const http_client::TransportError& e) {
        warn(fmt::format("warning: template install left by a kill waits for the cloud: {}", e.what()));
        return false;
    } catch (const std::exception&) {
        // Refused: the install went on without a channel.
    }
    return true;
}

// The package's zip unpacked into a private scratch folder; at most 5,000 entries and 200 MiB.
const skills::UnzipLimits PACKAGE_LIMITS{5'000, 209'715'200, "template package too large to unpack"};

}  // namespace

std::uint64_t create_starter_tasks(const db::Pool& pool, const std::vector<StarterTask>& tasks,
                                   const std::string& home_project_id) {
    if (tasks.empty()) return 0;
    std::string storage_id;
    std::string project_uid;
    std::string name;
    try {
        storage_id = channels::wiki_project_for_home_project(pool, home_project_id).id;
        db::Result row = pool.acquire()->exec("select project_uid, name from home_projects where id = $1",
                                              {db::param(home_project_id)});
        if (row.rows() == 0) return 0;
        project_uid = row.text(0, 0);
        name = row.text(0, 1);
    } catch (const std::exception&) {
        return 0;
    }
    std::uint64_t created = 0;
    for (const StarterTask& task : tasks) {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["name"] = task.title;
        body["prompt"] = task.title;
        body["triggerMode"] = "manual";
        body["projectUid"] = project_uid;
        body["projectId"] = storage_id;
        body["projectName"] = name;
        try {
            tasks::create(body);
            ++created;
        } catch (const std::exception&) {
            // A refused starter task is left out of the count; the project stands without it.
        }
    }
    return created;
}

void install_into(const db::Pool& pool, const TemplatePackage& package, const fs::path& working,
                  const fs::path& building, const std::string& workspace_id,
                  const std::string& home_project_id, InstallTrail& trail) {
    const wiki::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    const workspace::Project storage_row = workspace::get_project(pool, storage.id);
    db::Result name =
        pool.acquire()->exec("select name from home_projects where id = $1", {db::param(home_project_id)});
    if (name.rows() == 0)
        throw Error(workspace::home_project_not_found(home_project_id), Error::Origin::Database);
    write_content(
        package.root / "content", building,
        {{"__TAVLIN_PROJECT__", storage_row.slug}, {"__TAVLIN_FOLDER__", wiki::slugify(name.text(0, 0))}});
    if (folder_at(package.root / "capabilities" / "skills")) {
        const fs::path skills_folder =
            built_at(skills::anchor_for(pool, workspace_id, "project", home_project_id), working, building);
        skills::import_skill_tree(package.root / "capabilities" / "skills", skills_folder, std::nullopt);
    }
    install_plugin(pool, package, workspace_id, home_project_id, trail);
    install_setup(pool, package, working, building, workspace_id, home_project_id);
}

std::optional<fs::path> shared_space_root(const db::Pool& pool, const std::string& workspace_id) {
    try {
        const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
        for (const workspace::Project& project : workspace::list_projects(pool, workspace_id)) {
            if (project.space_kind == "general") return workspace::project_root(workspace, project);
        }
    } catch (const std::exception&) {
        // No general space to be found: the Personal project's folder serves.
    }
    return std::nullopt;
}

void rollback(const db::Pool& pool, const std::string& home_project_id, const fs::path& building,
              const InstallTrail& trail) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(building, error))) fs::remove_all(building, error);
    if (trail.plugin_id) {
        try {
            const std::string workspace_id = plugins::plugin_ws_slug(pool, *trail.plugin_id).first;
            plugins::delete_plugin(pool, workspace_id, *trail.plugin_id);
        } catch (const std::exception& e) {
            warn(fmt::format("warning: rollback of template install could not delete its plugin: {}",
                             e.what()));
        }
    }
    for (const std::string& server_id : trail.server_ids) {
        try {
            mcp::delete_server(pool, server_id);
        } catch (const std::exception& e) {
            warn(fmt::format("warning: rollback of template install could not delete a tool server: {}",
                             e.what()));
        }
    }
    try {
        home::delete_home_project(pool, home_project_id);
    } catch (const std::exception& e) {
        warn(fmt::format("warning: rollback of template install could not delete project: {}", e.what()));
    }
}

InstallResult install(const db::Pool& pool, const std::string& workspace_id, const fs::path& source,
                      bool zip) {
    std::optional<skills::ScratchFolder> unpacked;
    fs::path search = source;
    if (zip) {
        // No cap on the zip's own size: what it unpacks to meets the same content limits
        // (load_package) as a folder, so a package installs alike from either; the unpack caps
        // only stop a zip that expands past anything a package may hold.
        unpacked.emplace("template");
        skills::unzip_to(source, unpacked->path(), PACKAGE_LIMITS);
        search = unpacked->path();
    }
    const std::optional<fs::path> root = find_package_root(search);
    if (!root) throw Error("no template.json found");
    const TemplatePackage package = load_package(*root);

    const fs::path names_folder = space_root(pool, workspace_id);
    std::vector<std::string> taken;
    for (const home::HomeProject& project : home::list_home_projects(pool, workspace_id))
        taken.push_back(project.name);
    const std::string name = vacant_project_name(package.manifest.name, taken, names_folder);
    const std::string project_id = uuid::random_v4();
    begin_install(pool, project_id);
    try {
        home::create_home_project(pool, workspace_id, name, "public", project_id);
    } catch (...) {
        end_install(pool, project_id);
        throw;
    }
    try {
        cloud_channels::ensure_project_channel_for_home(pool, project_id);
    } catch (const std::exception& e) {
        warn(
            fmt::format("template install: project channel not ensured ({}); using local storage", e.what()));
    }
    fs::path working;
    try {
        working = myspace::resolve_home_project_folder(pool, project_id);
    } catch (...) {
        // A project without a folder would stand empty in the sidebar: it goes again.
        rollback(pool, project_id, {}, {});
        end_install_unless_left(pool, project_id);
        throw;
    }
    struct stat info {};
    if (::lstat(working.c_str(), &info) == 0) {
        try {
            home::delete_home_project(pool, project_id);
        } catch (const std::exception& e) {
            warn(fmt::format("warning: template install could not undo project after folder collision: {}",
                             e.what()));
        }
        end_install_unless_left(pool, project_id);
        throw Error(fmt::format("a folder named '{}' already exists in the project's space", name));
    }
    const fs::path building = building_folder(working);
    InstallTrail trail;
    try {
        note_building(pool, project_id, building);
        fs::create_directories(building);
        install_into(pool, package, working, building, workspace_id, project_id, trail);
        // The project's folder appears whole, in one step, or not at all.
        fs::rename(building, working);
    } catch (...) {
        rollback(pool, project_id, building, trail);
        end_install_unless_left(pool, project_id);
        throw;
    }
    end_install(pool, project_id);
    const std::uint64_t tasks_created = create_starter_tasks(pool, package.manifest.tasks, project_id);
    return InstallResult{project_id, name, tasks_created,
                         regular_file_at(root->string() + "/setup/SETUP.md")};
}

void settle_interrupted_installs(const db::Pool& pool) {
    struct Left {
        std::string home_project_id;
        fs::path building;
        InstallTrail trail;
    };
    static constexpr std::string_view SQL =
        R"(select home_project_id::text, building_path, plugin_id::text, server_ids from template_installs order by started_at)";
    const db::Result rows = pool.acquire()->exec(SQL);
    std::vector<Left> left;
    for (int row = 0; row < rows.rows(); ++row) {
        Left install{rows.text(row, 0), rows.text(row, 1), {}};
        install.trail.plugin_id = rows.get(row, 2);
        install.trail.server_ids = rows.text_array(row, 3);
        left.push_back(std::move(install));
    }
    if (left.empty()) return;
    runtime::spawn([pool, left = std::move(left)] {
        for (const Left& install : left) {
            if (home_project_exists(pool, install.home_project_id) &&
                !built_whole(pool, install.home_project_id, install.building)) {
                if (!bind_left_channel(pool, install.home_project_id)) continue;
                rollback(pool, install.home_project_id, install.building, install.trail);
                // A project that could not be removed (its channel, while the cloud is away) is
                // tried again at the next start.
                if (home_project_exists(pool, install.home_project_id)) continue;
            }
            end_install(pool, install.home_project_id);
        }
    });
}

InstallResult install_from_cloud(const db::Pool& pool, const std::string& workspace_id,
                                 const std::string& slug) {
    check_template_slug(slug);
    std::string bytes;
    try {
        bytes = cloud::fetch_bytes("/templates/" + slug + "/package", {}, MAX_PACKAGE_BYTES);
    } catch (const http_client::TransportError& e) {
        // The client's own text names the cloud's internal address; the user is told the limit.
        if (e.message().ends_with(" is larger than " + std::to_string(MAX_PACKAGE_BYTES) + " bytes"))
            throw Error(PACKAGE_TOO_LARGE);
        // A time-out is told with the limit that ended it ("timed out after 60 s").
        const std::size_t limit = e.message().find(" timed out after ");
        if (e.kind() == http_client::TransportError::Kind::Timeout && limit != std::string::npos)
            throw Error("downloading the template package" + e.message().substr(limit), Error::Origin::Http);
        throw;
    }
    const skills::ScratchFolder download("template-download");
    const fs::path zip = download.path() / (slug + ".zip");
    private_dir::write_exclusive(zip, bytes);
    return install(pool, workspace_id, zip, true);
}

}  // namespace pelko::templates
