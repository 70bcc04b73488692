/*
 * Puts on disk what a Claude session is started with: a JSON config, a file holding the approval
 * hook's authorization header, and a plugin folder of links to skills. Each is named after the
 * thread id, replaces a leftover of the same name, and comes back in a move-only owner whose
 * destructor deletes it. The caller must therefore keep the owner alive for as long as the path is
 * in use. The hook entry names the header file by path, so that file has to exist when the hook
 * runs.
 */
#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "engines/claude.hpp"
#include "util/error.hpp"
#include "util/private_dir.hpp"
#include "util/unicode.hpp"

namespace pelko::claude {

namespace {

namespace fs = std::filesystem;

// Named as the private folder's start-up clearing knows them.
constexpr std::string_view PLUGIN_PREFIX = private_dir::SKILLS_PLUGIN_PREFIX;
constexpr std::string_view HOOK_PREFIX = "tavlin-hook-";
constexpr std::string_view HOOK_SUFFIX = ".header";
constexpr std::string_view PLUGIN_DESCRIPTION = "Tavlin project skills (per session).";
constexpr std::uint16_t HOOK_TIMEOUT_SECONDS = 1800;

struct Skill {
    std::string name;
    fs::path source;
};

// Keeps the order of the given folders and does not drop duplicate names; the linking step settles
// those. A folder that is missing or cannot be read is skipped.
std::vector<Skill> collect_skills(const std::vector<fs::path>& skill_dirs) {
    std::vector<Skill> skills;
    for (const fs::path& folder : skill_dirs) {
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) continue;
        // Stepping with an error code instead of ++ keeps a read failure midway from throwing, and
        // the skills found so far are kept.
        for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
            if (error) break;
            std::error_code file_error;
            if (!fs::is_regular_file(entry->path() / "SKILL.md", file_error)) continue;
            std::string name = entry->path().filename().string();
            if (!unicode::is_valid_utf8(name)) continue;
            skills.push_back({std::move(name), entry->path()});
        }
    }
    return skills;
}

}  // namespace

// The source path must end up empty, since the destructor takes an empty path as owning nothing. A
// plain move of a path would leave the source in an unspecified state.
TempConfig::TempConfig(TempConfig&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempConfig& TempConfig::operator=(TempConfig&& other) noexcept {
    if (this != &other) {
        // The file held so far passes to a local owner, which deletes it when this block ends.
        TempConfig old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempConfig::~TempConfig() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

TempPluginDir::TempPluginDir(TempPluginDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempPluginDir& TempPluginDir::operator=(TempPluginDir&& other) noexcept {
    if (this != &other) {
        TempPluginDir old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempPluginDir::~TempPluginDir() {
    if (path_.empty()) return;
    // The folder holds links: removing them leaves the skills they point at alone.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path session_files_dir() { return private_dir::runtime_dir(paths::app_data_dir() / "run"); }

// Prefix "mcp" and thread "t1" give "mcp-t1.json".
TempConfig write_temp_config(const fs::path& dir, std::string_view prefix, const std::string& thread_id,
                             const json::Json& value) {
    const fs::path path = dir / fmt::format("{}-{}.json", prefix, thread_id);
    // A file left by a crashed run is replaced, never written through: the new one is made
    // exclusively, with its own mode.
    std::error_code ignored;
    fs::remove(path, ignored);
    with_context(fmt::format("creating claude {} config", prefix),
                 [&] { private_dir::write_exclusive(path, value.dump()); });
    return TempConfig(path);
}

TempConfig write_hook_header(const fs::path& dir, const std::string& thread_id, const std::string& token) {
    const fs::path path = dir / fmt::format("{}{}{}", HOOK_PREFIX, thread_id, HOOK_SUFFIX);
    std::error_code ignored;
    fs::remove(path, ignored);
    with_context("creating claude hook header",
                 [&] { private_dir::write_exclusive(path, "Authorization: Bearer " + token + "\n"); });
    return TempConfig(path);
}

// The hook's standard input becomes the POST body unchanged ("--data-binary @-"), and the server's
// answer comes out on curl's standard output. The 1800 seconds limit both curl and the hook around
// it.
json::Json approval_hook_entry(std::uint16_t port, const fs::path& header_file) {
    // Claude Code runs the command with these arguments directly, without a shell; curl reads
    // the token's header from the file, so the token is on no command line.
    return {{"type", "command"},
            {"command", "curl"},
            {"args",
             {"-s", "--max-time", std::to_string(HOOK_TIMEOUT_SECONDS), "-X", "POST", "-H",
              "@" + header_file.string(), "-H", "Content-Type: application/json", "--data-binary", "@-",
              fmt::format("http://127.0.0.1:{}/agent-approve", port)}},
            {"timeout", HOOK_TIMEOUT_SECONDS}};
}

// Returns nullopt when no skill is found, when a folder or the manifest cannot be made, or when no
// link succeeds; the cause is not passed on.
std::optional<TempPluginDir> materialize_skill_plugin(const fs::path& dir, const std::string& thread_id,
                                                      const std::string& plugin_name,
                                                      const std::vector<fs::path>& skill_dirs) {
    if (skill_dirs.empty()) return std::nullopt;
    const std::vector<Skill> skills = collect_skills(skill_dirs);
    if (skills.empty()) return std::nullopt;
    const fs::path plugin = dir / fmt::format("{}{}", PLUGIN_PREFIX, thread_id);
    std::error_code error;
    // A failed clearing is not checked here. Creating folders that already exist is no error, so a
    // manifest left behind first shows at the exclusive write below.
    fs::remove_all(plugin, error);
    error.clear();
    fs::create_directories(plugin / ".claude-plugin", error);
    if (error) return std::nullopt;
    fs::create_directories(plugin / "skills", error);
    if (error) return std::nullopt;
    const json::Json manifest = {{"name", plugin_name.empty() ? "project-skills" : plugin_name},
                                 {"description", PLUGIN_DESCRIPTION}};
    try {
        private_dir::write_exclusive(plugin / ".claude-plugin" / "plugin.json", manifest.dump());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // From here the folder has an owner, so the nullopt return after the loop deletes it again.
    TempPluginDir made(plugin);
    bool linked = false;
    for (const Skill& skill : skills) {
        // A later skill of a name already linked fails here: the first one wins.
        std::error_code link_error;
        fs::create_symlink(skill.source, plugin / "skills" / skill.name, link_error);
        linked = linked || !link_error;
    }
    if (!linked) return std::nullopt;
    return made;
}

// A server "files" that disables "delete" gives "mcp__files__delete". The generic lambda needs a
// name and disabled_tools in every alternative of the server variant.
std::set<std::string> disabled_tool_names(const std::vector<agent::McpServerSpec>& servers) {
    std::set<std::string> names;
    for (const agent::McpServerSpec& server : servers) {
        std::visit(
            [&](const auto& spec) {
                for (const std::string& tool : spec.disabled_tools)
                    names.insert("mcp__" + spec.name + "__" + tool);
            },
            server);
    }
    return names;
}

}  // namespace pelko::claude
