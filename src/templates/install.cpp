#include "templates/install.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>

#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"
#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/runtime.hpp"
#include "core/unit_marks.hpp"
#include "formats/wiki.hpp"
#include "home/home_projects.hpp"
#include "home/myspace.hpp"
#include "mcp/mcp.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "templates/tasks.hpp"
#include "templates/tasks_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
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

// The names of the servers of an mcp.json that have neither a command nor an address given as
// text (a number as command, say), which parse_mcp_map leaves out and counts, as it reads them.
std::vector<std::string> servers_without_command(const json::Json& document) {
    std::vector<std::string> names;
    if (!document.is_object()) return names;
    const auto servers = document.find("mcpServers");
    const json::Json& map = servers != document.end() && servers->is_object() ? *servers : document;
    const auto text_at = [](const json::Json& definition, const char* key) {
        const auto found = definition.find(key);
        return found != definition.end() && found->is_string();
    };
    for (const auto& [key, definition] : map.items()) {
        if (!definition.is_object() || text_at(definition, "command") || text_at(definition, "url")) continue;
        names.push_back(json::debug_quote(unicode::replace_nul(unicode::utf8_prefix(key, 200))));
    }
    return names;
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
        if (without_command > 0) {
            const std::vector<std::string> names = servers_without_command(document);
            throw Error(fmt::format("mcp.json: {} MCP server(s) without a command or url: {}",
                                    without_command, fmt::join(names, ", ")));
        }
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

// The catalog's package of a template, downloaded for its install: the unit a failure of it costs
// is that one install, which answers why and can be asked again.
constexpr http_client::RequestKind PACKAGE_DOWNLOAD{"cloud templates.package", "download"};

std::atomic<std::int64_t> STALL_SECONDS{0};

// The most of a failed answer kept: only its message is read.
constexpr std::size_t PACKAGE_ERROR_BODY_BYTES = 64 * 1024;

struct Downloaded {
    http_client::Outcome outcome;
    std::string body;
};

// One GET of the package with `token`, its body kept as it arrives: at most MAX_PACKAGE_BYTES in
// all, and none past a Content-Length that announces more, so that an oversized package is
// refused before its bytes are read.
Downloaded download_once(const std::string& path, const std::string& token) {
    Downloaded out;
    std::uint16_t status = 0;
    // A Content-Length past the cap, and the length announced at all.
    std::optional<std::uint64_t> announced;
    std::optional<std::uint64_t> length_announced;
    bool past_announced = false;
    http_client::Request request;
    request.url = cloud::base_url() + path;
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    request.max_streamed = MAX_PACKAGE_BYTES;
    request.low_speed = http_client::LowSpeed{1, package_stall()};
    request.on_head = [&](const http_client::Response& head) {
        status = head.status;
        const std::optional<std::string> length = head.header("content-length");
        if (!length || length->empty() || length->size() > 19 ||
            length->find_first_not_of("0123456789") != std::string::npos)
            return;
        const std::uint64_t value = std::stoull(*length);
        if (status < 200 || status > 299) return;
        length_announced = value;
        if (value > MAX_PACKAGE_BYTES) announced = value;
    };
    request.on_chunk = [&](std::string_view chunk) {
        if (announced) return false;
        const bool success = status >= 200 && status <= 299;
        if (!success) {
            if (out.body.size() < PACKAGE_ERROR_BODY_BYTES) out.body.append(chunk);
            return true;
        }
        if (length_announced && chunk.size() > *length_announced - out.body.size()) {
            past_announced = true;
            return false;
        }
        out.body.append(chunk);
        return true;
    };
    cloud::require_own_ids(request);
    http_client::Response response;
    try {
        response = http_client::send(PACKAGE_DOWNLOAD, request);
    } catch (const http_client::TransportError& error) {
        if (announced) {
            out.outcome.verdict = http_client::Verdict::Refused;
            out.outcome.reason = PACKAGE_TOO_LARGE;
            return out;
        }
        if (past_announced) {
            out.outcome.verdict = http_client::Verdict::Refused;
            out.outcome.reason =
                fmt::format("the package went on past its announced {} bytes", *length_announced);
            return out;
        }
        if (error.kind() == http_client::TransportError::Kind::Build ||
            error.kind() == http_client::TransportError::Kind::Cancelled)
            throw;
        out.outcome = http_client::classify(error);
        return out;
    }
    if (announced) {
        out.outcome.verdict = http_client::Verdict::Refused;
        out.outcome.reason = PACKAGE_TOO_LARGE;
        return out;
    }
    if (response.status < 200 || response.status > 299) response.body = out.body;
    out.outcome = http_client::classify(std::move(response));
    if (out.outcome.taken()) return out;
    // A body past the cap is the package's size, told as every other path tells it.
    if (out.outcome.reason.starts_with("the answer was larger than")) out.outcome.reason = PACKAGE_TOO_LARGE;
    return out;
}

// The package's bytes, with one resend under a refreshed token after a 401. A refusal by the
// cloud is told in its own words (cloud_error); a download that stalled, broke off or was
// larger than the cap is told without the cloud's address.
std::string download_package(const std::string& slug) {
    const std::string path = "/templates/" + slug + "/package";
    Downloaded downloaded = download_once(path, cloud::workos_token());
    if (downloaded.outcome.verdict == http_client::Verdict::Reauthorise)
        downloaded = download_once(path, cloud::refreshed_workos_token());
    const http_client::Outcome& outcome = downloaded.outcome;
    if (outcome.taken()) return std::move(downloaded.body);
    if (outcome.reason == PACKAGE_TOO_LARGE) throw Error(PACKAGE_TOO_LARGE);
    const std::uint16_t status = outcome.response.status;
    if (status != 0 && (status < 200 || status > 299))
        throw cloud::cloud_error(path, status, outcome.response.body);
    throw http_client::RequestFailed(outcome.verdict, "downloading the template package: " + outcome.reason,
                                     outcome.retry_after);
}

constexpr std::string_view TARGET = "pelko_lib::templates";

// The marks of a package's starter tasks the cloud has not created yet, under their project.
constexpr std::string_view STARTER_TASKS = "template tasks";

// A failure as a mark's reason.
std::string unit_reason(const std::exception& e) { return tasks::failure_reason(e); }

// The package's zip unpacked into a private scratch folder; at most 5,000 entries and 200 MiB.
const skills::UnzipLimits PACKAGE_LIMITS{5'000, 209'715'200, "template package too large to unpack"};

}  // namespace

std::chrono::seconds package_stall() {
    const std::int64_t set = STALL_SECONDS.load();
    return set > 0 ? std::chrono::seconds(set) : PACKAGE_STALL;
}

void set_package_stall(std::chrono::seconds stall) { STALL_SECONDS.store(stall.count()); }

void queue_starter_tasks(const db::Pool& pool, const std::string& home_project_id,
                         const std::vector<StarterTask>& tasks) {
    if (tasks.empty()) return;
    std::vector<std::string> titles;
    for (const StarterTask& task : tasks) titles.push_back(task.title);
    static constexpr std::string_view SQL =
        R"(insert into template_starter_tasks (home_project_id, position, title) select $1::uuid, (t.ord - 1)::integer, t.title from unnest($2::text[]) with ordinality as t(title, ord))";
    pool.acquire()->exec(SQL, {db::param(home_project_id), db::text_array_param(titles)});
}

StarterTasks create_starter_tasks(const db::Pool& pool, const std::string& home_project_id, bool resumed) {
    // One pass at a time: the install's own, the start's and the sweep's could otherwise send one
    // task twice.
    static std::mutex passing;
    std::lock_guard lock(passing);
    StarterTasks out;
    struct Pending {
        std::string position;
        std::string title;
    };
    std::vector<Pending> pending;
    {
        const db::Result rows = pool.acquire()->exec(
            R"(select position::text, title from template_starter_tasks where home_project_id = $1 order by position)",
            {db::param(home_project_id)});
        for (int row = 0; row < rows.rows(); ++row) pending.push_back({rows.text(row, 0), rows.text(row, 1)});
    }
    if (pending.empty()) return out;
    const auto unit_of = [](const Pending& task) { return "task " + task.position; };
    const auto shown = [](const Pending& task) {
        return json::debug_quote(unicode::utf8_prefix(task.title, 80));
    };
    const auto done = [&](const Pending& task) {
        pool.acquire()->exec(
            R"(delete from template_starter_tasks where home_project_id = $1 and position = $2::integer)",
            {db::param(home_project_id), db::param(task.position)});
    };
    const auto missing = [&] {
        const db::Result rows = pool.acquire()->exec(
            R"(select title from template_starter_tasks where home_project_id = $1 order by position)",
            {db::param(home_project_id)});
        for (int row = 0; row < rows.rows(); ++row) out.missing.push_back(rows.text(row, 0));
    };

    std::string storage_id;
    std::string project_uid;
    std::string name;
    try {
        storage_id = channels::wiki_project_for_home_project(pool, home_project_id).id;
        db::Result row = pool.acquire()->exec("select project_uid, name from home_projects where id = $1",
                                              {db::param(home_project_id)});
        if (row.rows() == 0) return out;
        project_uid = row.text(0, 0);
        name = row.text(0, 1);
    } catch (const std::exception& e) {
        // Without its project's context no task is sent; each waits, marked, for a later pass.
        for (const Pending& task : pending)
            units::mark(pool, {std::string(STARTER_TASKS), home_project_id, unit_of(task)},
                        http_client::Verdict::RetryLater,
                        fmt::format("starter task {}: {}", shown(task), unit_reason(e)), std::nullopt);
        missing();
        return out;
    }

    // A later pass may follow a kill that came after the cloud created a task and before its row
    // went: a task of the project already named so counts as that one.
    std::multiset<std::string> listed;
    if (resumed) {
        try {
            const nlohmann::json tasks = tasks::list(project_uid);
            if (tasks.is_array())
                for (const nlohmann::json& task : tasks)
                    if (task.is_object() && task.contains("name") && task["name"].is_string())
                        listed.insert(task["name"].get<std::string>());
        } catch (const std::exception& e) {
            log::warn(
                TARGET,
                "template install: the tasks of project {} could not be listed; its starter tasks wait: {}",
                home_project_id, e.what());
            missing();
            return out;
        }
    }

    std::set<std::string> due;
    for (const std::string& unit :
         units::due(pool, std::string(STARTER_TASKS), home_project_id, pending.size()))
        due.insert(unit);
    std::set<std::string> marked;
    for (const units::Mark& mark : units::marks(pool, std::string(STARTER_TASKS), home_project_id))
        marked.insert(mark.unit);

    for (const Pending& task : pending) {
        const units::UnitKey key{std::string(STARTER_TASKS), home_project_id, unit_of(task)};
        if (const auto found = listed.find(task.title); found != listed.end()) {
            listed.erase(found);
            done(task);
            units::clear(pool, key);
            ++out.created;
            continue;
        }
        // A task marked earlier waits for its pause.
        if (marked.contains(key.unit) && !due.contains(key.unit)) continue;
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["name"] = task.title;
        body["prompt"] = task.title;
        body["triggerMode"] = "manual";
        body["projectUid"] = project_uid;
        body["projectId"] = storage_id;
        body["projectName"] = name;
        const units::Attempted attempted = units::attempt(pool, key, [&] {
            try {
                tasks::create(body);
            } catch (const std::exception& e) {
                throw http_client::RequestFailed(
                    http_client::verdict_of(e),
                    fmt::format("starter task {}: {}", shown(task), unit_reason(e)),
                    http_client::retry_after_of(e));
            }
            done(task);
        });
        if (attempted.taken) ++out.created;
    }
    missing();
    return out;
}

void create_pending_starter_tasks(const db::Pool& pool) {
    // An install still under way creates its own, and one a kill cut is removed by the start.
    static constexpr std::string_view SQL =
        R"(select distinct s.home_project_id::text from template_starter_tasks s where not exists (select 1 from template_installs i where i.home_project_id = s.home_project_id) order by 1)";
    std::vector<std::string> projects;
    try {
        const db::Result rows = pool.acquire()->exec(SQL);
        for (int row = 0; row < rows.rows(); ++row) projects.push_back(rows.text(row, 0));
    } catch (const std::exception& e) {
        log::warn(TARGET, "template install: the starter tasks left could not be read: {}", e.what());
        return;
    }
    for (const std::string& project : projects) {
        log::best_effort(TARGET, "template install: the starter tasks left of " + project,
                         [&] { create_starter_tasks(pool, project, true); });
    }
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
    std::string name = vacant_project_name(package.manifest.name, taken, names_folder);
    const std::string project_id = uuid::random_v4();
    begin_install(pool, project_id);
    try {
        // An install beside this one may have taken the vacant name meanwhile: the row's own name,
        // as it was stored, is the project's from here on.
        name = home::create_home_project(pool, workspace_id, name, "public", project_id).name;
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
        // Kept before the project stands whole, so that no kill leaves it without the tasks it
        // is still to have.
        queue_starter_tasks(pool, project_id, package.manifest.tasks);
        // The project's folder appears whole, in one step, or not at all.
        fs::rename(building, working);
    } catch (...) {
        rollback(pool, project_id, building, trail);
        end_install_unless_left(pool, project_id);
        throw;
    }
    end_install(pool, project_id);
    StarterTasks tasks;
    try {
        tasks = create_starter_tasks(pool, project_id, false);
    } catch (const std::exception& e) {
        // The project stands; its tasks are created by a later pass.
        warn(fmt::format("warning: template install could not create its starter tasks yet: {}", e.what()));
        for (const StarterTask& task : package.manifest.tasks) tasks.missing.push_back(task.title);
    }
    return InstallResult{project_id, name, tasks.created, regular_file_at(root->string() + "/setup/SETUP.md"),
                         std::move(tasks.missing)};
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
        create_pending_starter_tasks(pool);
    });
}

InstallResult install_from_cloud(const db::Pool& pool, const std::string& workspace_id,
                                 const std::string& slug) {
    check_template_slug(slug);
    const std::string bytes = download_package(slug);
    const skills::ScratchFolder download("template-download");
    const fs::path zip = download.path() / (slug + ".zip");
    private_dir::write_exclusive(zip, bytes);
    return install(pool, workspace_id, zip, true);
}

}  // namespace pelko::templates
