#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::plugins {

namespace {

constexpr const char* NO_ROOT = "no .codex-plugin/plugin.json or .claude-plugin/plugin.json found";
constexpr const char* NOTHING_IMPORTABLE =
    "nothing importable — this plugin has no skills, MCP servers or apps";

// The path of `rel` below `root` when it stays inside it and no component on the way is a
// symbolic link: a downloaded manifest names these files, and a link or a climbing path would let
// it read any file of the user into the server rows.
std::optional<fs::path> confined(const fs::path& root, const fs::path& rel) {
    if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
    fs::path here = root;
    for (const fs::path& component : rel.lexically_normal()) {
        if (component == ".." || component.empty()) return std::nullopt;
        if (component == ".") continue;
        here /= component;
        std::error_code error;
        const fs::file_status own = fs::symlink_status(here, error);
        if (error || fs::is_symlink(own)) return std::nullopt;
    }
    return here;
}

std::optional<fs::path> confined_file(const fs::path& root, const fs::path& rel) {
    std::optional<fs::path> path = confined(root, rel);
    std::error_code error;
    if (!path || !fs::is_regular_file(fs::symlink_status(*path, error))) return std::nullopt;
    return path;
}

std::optional<std::string> root_kind(const fs::path& folder) {
    if (confined_file(folder, ".codex-plugin/plugin.json")) return "codex";
    if (confined_file(folder, ".claude-plugin/plugin.json")) return "claude";
    return std::nullopt;
}

// The document of a definition file, or nothing when it cannot be read, parsed or reached.
std::optional<json::Json> read_definitions(const fs::path& root, const fs::path& rel) {
    const std::optional<fs::path> path = confined_file(root, rel);
    if (!path) return std::nullopt;
    try {
        return json::parse_strict(skills::read_file(*path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<mcp::EnvVarInput> entries_of(const json::Json& definition, const char* key) {
    std::vector<mcp::EnvVarInput> entries;
    const auto found = definition.find(key);
    if (found == definition.end() || !found->is_object()) return entries;
    // Values a plugin carries (tokens, keys) are secrets: they go to the secret store, never
    // into the server row in the clear. nlohmann keeps object keys sorted.
    for (const auto& [name, value] : found->items())
        entries.push_back({name, value.is_string() ? value.get<std::string>() : std::string(), true});
    return entries;
}

std::optional<std::string> string_member(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool exists_folder(const fs::path& root, const char* name) {
    const std::optional<fs::path> path = confined(root, name);
    std::error_code error;
    return path && fs::is_directory(fs::symlink_status(*path, error));
}

}  // namespace

std::optional<std::pair<fs::path, std::string>> find_plugin_root(const fs::path& folder) {
    if (std::optional<std::string> kind = root_kind(folder)) return std::make_pair(folder, *kind);
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code own_error;
        if (!entry->is_directory(own_error) || own_error) continue;
        if (std::optional<std::string> kind = root_kind(entry->path()))
            return std::make_pair(entry->path(), *kind);
    }
    return std::nullopt;
}

json::Json read_manifest(const fs::path& root, const std::string& kind) {
    return json::parse_strict(skills::read_file(root / ("." + kind + "-plugin") / "plugin.json"));
}

std::vector<mcp::McpServerInput> parse_mcp_map(const json::Json& document, int& without_command) {
    std::vector<mcp::McpServerInput> inputs;
    const json::Json* map = nullptr;
    if (document.is_object()) {
        const auto servers = document.find("mcpServers");
        map = servers != document.end() && servers->is_object() ? &*servers : &document;
    }
    if (map == nullptr) return inputs;
    for (const auto& [key, definition] : map->items()) {
        if (!definition.is_object()) continue;
        mcp::McpServerInput input;
        input.name = key;
        if (std::optional<std::string> command = string_member(definition, "command")) {
            input.transport = mcp::Transport::Stdio;
            input.command = command;
            if (const auto args = definition.find("args"); args != definition.end() && args->is_array())
                for (const json::Json& arg : *args)
                    if (arg.is_string()) input.args.push_back(arg.get<std::string>());
            input.env = entries_of(definition, "env");
            input.cwd = string_member(definition, "cwd");
        } else if (std::optional<std::string> url = string_member(definition, "url")) {
            input.transport = mcp::Transport::Http;
            input.url = url;
            input.headers = entries_of(definition, "headers");
        } else {
            ++without_command;
            continue;
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<mcp::McpServerInput> collect_mcp_defs(const fs::path& root, const json::Json& manifest,
                                                  int& without_command) {
    std::vector<mcp::McpServerInput> inputs;
    if (const auto servers = manifest.find("mcpServers"); servers != manifest.end()) {
        if (servers->is_string()) {
            if (std::optional<json::Json> document = read_definitions(root, servers->get<std::string>()))
                inputs = parse_mcp_map(*document, without_command);
        } else if (servers->is_object()) {
            inputs = parse_mcp_map(*servers, without_command);
        }
    }
    if (inputs.empty())
        if (std::optional<json::Json> document = read_definitions(root, ".mcp.json"))
            inputs = parse_mcp_map(*document, without_command);
    return inputs;
}

ImportReport import_native(const db::Pool& pool, const std::string& workspace_id, const fs::path& source,
                           bool is_zip) {
    std::optional<skills::ScratchFolder> unpacked;
    fs::path search = source;
    if (is_zip) {
        unpacked.emplace("plugin-zip");
        skills::unzip_to(source, unpacked->path());
        search = unpacked->path();
    }
    const auto found = find_plugin_root(search);
    if (!found) throw Error(NO_ROOT);
    const auto& [root, kind] = *found;
    const json::Json manifest = read_manifest(root, kind);
    std::string name = string_member(manifest, "name").value_or("");
    if (name.empty()) name = "Imported plugin";
    const std::string version = string_member(manifest, "version").value_or("0.1.0");
    const std::string description = string_member(manifest, "description").value_or("");

    const std::string plugin_id = create_plugin(pool, workspace_id, name);
    pool.acquire()->exec(R"(update plugin set version = $2, description = $3, source = $4 where id = $1)",
                         {db::param(plugin_id), db::param(version), db::param(description), db::param(kind)});
    const auto [plugin_workspace, slug] = plugin_ws_slug(pool, plugin_id);
    const fs::path skills_dir = plugin_skills_dir(skills::personal_agents_home(pool, plugin_workspace), slug);

    ImportReport report{plugin_id, name, {}, {}};
    if (exists_folder(root, "skills")) {
        std::vector<skills::ImportedSkill> imported;
        std::optional<std::string> failure;
        try {
            imported = skills::import_skill_tree(root / "skills", skills_dir, std::nullopt);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) report.skipped.push_back(fmt::format("skills: {}", *failure));
        for (const skills::ImportedSkill& skill : imported) {
            add_member_row(pool, plugin_id, "skill", skill.dir);
            report.imported.push_back({"skill", skill.dir, skill.name, false});
        }
    }

    int without_command = 0;
    for (const mcp::McpServerInput& input : collect_mcp_defs(root, manifest, without_command)) {
        // A local server of a downloaded plugin is a command that would run at the next agent
        // session; it waits, disabled, until the user has looked at it and enabled it.
        const mcp::Enabled enabled =
            input.transport == mcp::Transport::Stdio ? mcp::Enabled::No : mcp::Enabled::Yes;
        std::optional<mcp::McpServerView> server;
        try {
            server = mcp::create(pool, workspace_id, input, std::nullopt, enabled);
        } catch (const std::exception& e) {
            report.skipped.push_back(fmt::format("MCP {}: {}", input.name, e.what()));
            continue;
        }
        add_member_row(pool, plugin_id, "mcp", server->id);
        report.imported.push_back({"mcp", server->id, input.name, false});
    }
    if (without_command > 0)
        report.skipped.push_back(fmt::format("{} MCP server(s) without a command or url", without_command));

    if (const auto apps = manifest.find("apps"); apps != manifest.end() && apps->is_array()) {
        for (const json::Json& app : *apps) {
            if (!app.is_string()) continue;
            const std::string slug_text = unicode::to_lower(app.get<std::string>());
            add_member_row(pool, plugin_id, "app", slug_text);
            report.imported.push_back({"app", slug_text, slug_text, false});
        }
    }

    if (manifest.contains("hooks") || exists_folder(root, "hooks"))
        report.skipped.emplace_back("hooks (not supported)");
    if (exists_folder(root, "commands")) report.skipped.emplace_back("commands (not supported)");
    if (exists_folder(root, "agents")) report.skipped.emplace_back("subagents (not supported)");

    if (report.imported.empty()) {
        try {
            delete_plugin(pool, workspace_id, plugin_id);
        } catch (const std::exception&) {
        }
        throw Error(NOTHING_IMPORTABLE);
    }
    return report;
}

}  // namespace pelko::plugins
