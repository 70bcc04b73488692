/*
 * Turns a plugin folder or zip archive into a stored plugin. import_native finds the root, reads
 * the manifest, creates the plugin row, then adds skills, servers and apps as members of it, and
 * deletes the plugin again when none was added. A server definition or app that cannot be taken
 * becomes a line of the report's skipped list, while a missing root or an unreadable manifest ends
 * the import before the database is written. The optional files and folders are looked up through
 * confined, and server definitions pass definition_refusal before any input is built from them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "util/error.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"

namespace pelko::plugins {

namespace {

constexpr const char* NO_ROOT = "no .codex-plugin/plugin.json or .claude-plugin/plugin.json found";
// A plugin's name or version, or an app's slug, of more bytes than this is cut or refused.
constexpr std::size_t MAX_LABEL_BYTES = 1000;
constexpr const char* NOTHING_IMPORTABLE =
    "nothing importable — this plugin has no skills, MCP servers or apps";

// The path of `rel` below `root` when it stays inside it and no component on the way is a
// symbolic link: a downloaded manifest names these files, and a link or a climbing path would let
// it read any file of the user into the server rows.
std::optional<fs::path> confined(const fs::path& root, const fs::path& rel) {
    // Appending an absolute path with `/=` would throw away the root on the left, and an empty
    // path would name the root itself.
    if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
    fs::path here = root;
    // Normalising folds inner climbs without touching the disk: "a/../b" is checked as "b" and
    // passes, while "../b" keeps its ".." and is refused. A trailing slash leaves an empty last
    // component, so "a/" is refused too.
    for (const fs::path& component : rel.lexically_normal()) {
        if (component == ".." || component.empty()) return std::nullopt;
        if (component == ".") continue;
        here /= component;
        std::error_code error;
        // symlink_status describes the entry itself; plain status would follow the link and the
        // test below could not see it.
        const fs::file_status own = fs::symlink_status(here, error);
        if (error || fs::is_symlink(own)) return std::nullopt;
    }
    return here;
}

std::optional<fs::path> confined_file(const fs::path& root, const fs::path& rel) {
    std::optional<fs::path> path = confined(root, rel);
    std::error_code error;
    // The test uses a status read without following links, so the last component is judged as
    // itself too. A missing file, a folder and a refused path all give the same empty result.
    if (!path || !fs::is_regular_file(fs::symlink_status(*path, error))) return std::nullopt;
    return path;
}

// The codex manifest is tried first, so a folder holding both is imported as "codex". The kind is
// later used to rebuild the manifest's folder name and is stored as the plugin's source.
std::optional<std::string> root_kind(const fs::path& folder) {
    if (confined_file(folder, ".codex-plugin/plugin.json")) return "codex";
    if (confined_file(folder, ".claude-plugin/plugin.json")) return "claude";
    return std::nullopt;
}

// A JSON file of the plugin, bad bytes and lone surrogates read as U+FFFD.
json::Json read_json(const fs::path& path) {
    // The replacement comes before the parse, which is what lets text_refusal recognise damaged
    // text by its U+FFFD. Exceptions pass through: read_definitions turns them into an empty
    // result, import_native lets them end the import.
    return json::parse_strict(json::readable_text(skills::read_file(path)));
}

// Why a text of a definition cannot be taken, if it cannot.
std::optional<std::string> text_refusal(const std::string& text) {
    // The bound is in bytes and inclusive: with 64 * 1024, a text of 65536 bytes is taken and one
    // of 65537 is refused.
    if (text.size() > MAX_DEFINITION_TEXT_BYTES)
        return fmt::format("a text of {} bytes, more than the {} taken", text.size(),
                           MAX_DEFINITION_TEXT_BYTES);
    if (text.find('\0') != std::string::npos) return std::string("a text holds a NUL");
    // These three bytes are U+FFFD in UTF-8. After read_json a replaced sequence and a U+FFFD
    // written in the file look alike, so both are refused.
    if (text.find("\xEF\xBF\xBD") != std::string::npos)
        return std::string("a text holds a byte sequence that is not UTF-8 or a lone surrogate");
    return std::nullopt;
}

// Walks the value depth first, object keys as well as strings, and stops at the first refusal.
// Numbers, booleans and null hold no text and pass.
std::optional<std::string> texts_refusal(const json::Json& value) {
    if (value.is_string()) return text_refusal(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (auto refusal = text_refusal(key)) return refusal;
            if (auto refusal = texts_refusal(member)) return refusal;
        }
    }
    if (value.is_array())
        for (const json::Json& item : value)
            if (auto refusal = texts_refusal(item)) return refusal;
    return std::nullopt;
}

// Why one server definition of a plugin cannot be taken, if it cannot.
std::optional<std::string> definition_refusal(const std::string& name, const json::Json& definition) {
    if (!definition.is_object())
        return "invalid type: " + json::unexpected(definition) + ", expected a server definition";
    // Must come before texts_refusal, which calls itself once per level and has no bound of its
    // own.
    if (json::depth_of(definition) > MAX_DEFINITION_DEPTH)
        return fmt::format("it nests more than {} levels deep", MAX_DEFINITION_DEPTH);
    // The name is the key in the surrounding map, not part of the definition, so the walk below
    // would not reach it.
    if (auto refusal = text_refusal(name)) return "its name: " + *refusal;
    return texts_refusal(definition);
}

// A label of the manifest (name, version, description), storable and cut at `limit` bytes.
std::optional<std::string> label(const json::Json& manifest, const char* key, std::size_t limit) {
    // find gives end() on a value that is no object, so a manifest that is an array or a string
    // simply has no labels.
    const auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string()) return std::nullopt;
    return unicode::replace_nul(unicode::utf8_prefix(found->get_ref<const std::string&>(), limit));
}

// The document of a definition file, or nothing when it cannot be read, parsed or reached.
std::optional<json::Json> read_definitions(const fs::path& root, const fs::path& rel) {
    const std::optional<fs::path> path = confined_file(root, rel);
    if (!path) return std::nullopt;
    try {
        return read_json(*path);
    } catch (const std::exception&) {
        // A broken file counts as an absent one and adds nothing to the refusals; collect_mcp_defs
        // then goes on to its fallback.
        return std::nullopt;
    }
}

// A value that is no string keeps its name but gets an empty text: {"PORT": 8080} gives PORT with
// "". The closing `true` marks the entry as a secret.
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

// A member of the wrong type counts as absent, so a definition with "command": 5 falls through to
// its url in parse_mcp_map.
std::optional<std::string> string_member(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A link to a folder does not count as a folder here. import_native relies on this before it hands
// the skills folder to the skill import.
bool exists_folder(const fs::path& root, const char* name) {
    const std::optional<fs::path> path = confined(root, name);
    std::error_code error;
    return path && fs::is_directory(fs::symlink_status(*path, error));
}

}  // namespace

std::optional<std::pair<fs::path, std::string>> find_plugin_root(const fs::path& folder) {
    // The folder itself wins over its children. The look one level down serves archives that wrap
    // everything in a top folder, as in "my-plugin/.codex-plugin/plugin.json".
    if (std::optional<std::string> kind = root_kind(folder)) return std::make_pair(folder, *kind);
    std::error_code error;
    // An unreadable folder sets `error` and ends the search as "not found" instead of throwing.
    // When several children qualify, the first in directory order is taken, and that order is
    // unspecified.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code own_error;
        // The entry has its own error code because the loop condition tests `error`: one
        // unreadable entry is passed over without ending the search.
        if (!entry->is_directory(own_error) || own_error) continue;
        if (std::optional<std::string> kind = root_kind(entry->path()))
            return std::make_pair(entry->path(), *kind);
    }
    return std::nullopt;
}

json::Json read_manifest(const fs::path& root, const std::string& kind) {
    // For kind "codex" this is ".codex-plugin/plugin.json". The join checks nothing itself, so
    // root and kind have to come from find_plugin_root, which has looked at the path.
    return read_json(root / ("." + kind + "-plugin") / "plugin.json");
}

std::vector<mcp::McpServerInput> parse_mcp_map(const json::Json& document, int& without_command,
                                               std::vector<std::string>& refused) {
    std::vector<mcp::McpServerInput> inputs;
    const json::Json* map = nullptr;
    if (document.is_object()) {
        const auto servers = document.find("mcpServers");
        // Both {"mcpServers": {"a": {...}}} and the bare {"a": {...}} are read. When mcpServers is
        // there but is no object, the document itself is the map, and the key "mcpServers" is then
        // refused as a definition of the wrong type.
        map = servers != document.end() && servers->is_object() ? &*servers : &document;
    }
    if (map == nullptr) return inputs;
    for (const auto& [key, definition] : map->items()) {
        if (std::optional<std::string> refusal = definition_refusal(key, definition)) {
            // The name itself may be what was refused, overlong or holding a NUL, so it is cut to
            // 200 bytes and its NULs replaced for the message.
            refused.push_back(
                fmt::format("MCP {}: {}", unicode::replace_nul(unicode::utf8_prefix(key, 200)), *refusal));
            continue;
        }
        mcp::McpServerInput input;
        input.name = key;
        // A command wins over a url: a definition with both becomes a Stdio server and its url is
        // not read.
        if (std::optional<std::string> command = string_member(definition, "command")) {
            input.transport = mcp::Transport::Stdio;
            input.command = command;
            // Items that are no strings are dropped and the rest keep their order: ["-p", 80, "x"]
            // gives "-p" and "x".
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
            // Such definitions are only counted, not named; import_native makes a single line of
            // the total.
            ++without_command;
            continue;
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<mcp::McpServerInput> collect_mcp_defs(const fs::path& root, const json::Json& manifest,
                                                  int& without_command, std::vector<std::string>& refused) {
    std::vector<mcp::McpServerInput> inputs;
    if (const auto servers = manifest.find("mcpServers"); servers != manifest.end()) {
        if (servers->is_string()) {
            if (std::optional<json::Json> document = read_definitions(root, servers->get<std::string>()))
                inputs = parse_mcp_map(*document, without_command, refused);
        } else if (servers->is_object()) {
            // The inline object goes through the same parser, so a second mcpServers level inside
            // it is unwrapped as well.
            inputs = parse_mcp_map(*servers, without_command, refused);
        }
    }
    // The test is on the result, not on the manifest's key: when each server of the manifest was
    // refused, `.mcp.json` is still read. Refusals and counts of both sources then add up in the
    // same outputs.
    if (inputs.empty())
        if (std::optional<json::Json> document = read_definitions(root, ".mcp.json"))
            inputs = parse_mcp_map(*document, without_command, refused);
    return inputs;
}

ImportReport import_native(const db::Pool& pool, const std::string& workspace_id, const fs::path& source,
                           bool is_zip) {
    // Declared outside the branch so that it lasts until the function ends: `search`, and later
    // `root`, point into its folder.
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
    // The labels are shown only, so a long one is cut.
    std::string name = label(manifest, "name", MAX_LABEL_BYTES).value_or("");
    // Trimming is for the test only: "   " becomes "Imported plugin", while " Foo " is kept with
    // its spaces.
    if (unicode::trim_white_space(name).empty()) name = "Imported plugin";
    const std::string version = label(manifest, "version", MAX_LABEL_BYTES).value_or("0.1.0");
    const std::string description = label(manifest, "description", MAX_DEFINITION_TEXT_BYTES).value_or("");

    // The first write to the database, placed after the root and the manifest were read so that a
    // failure of either leaves no plugin behind.
    const std::string plugin_id = create_plugin(pool, workspace_id, name);
    pool.acquire()->exec(R"(update plugin set version = $2, description = $3, source = $4 where id = $1)",
                         {db::param(plugin_id), db::param(version), db::param(description), db::param(kind)});
    // The slug is read back because create_plugin returns only the id and may have added a suffix
    // to keep the slug free in the workspace.
    const auto [plugin_workspace, slug] = plugin_ws_slug(pool, plugin_id);
    const fs::path skills_dir = plugin_skills_dir(skills::personal_agents_home(pool, plugin_workspace), slug);

    ImportReport report{plugin_id, name, {}, {}};
    if (exists_folder(root, "skills")) {
        std::vector<skills::ImportedSkill> imported;
        std::optional<std::string> failure;
        try {
            imported = skills::import_skill_tree(root / "skills", skills_dir, std::nullopt);
        } catch (const std::exception& e) {
            // `imported` stays empty when the skill import throws, so no skill rows are added;
            // servers and apps are still tried.
            failure = e.what();
        }
        if (failure) report.skipped.push_back(fmt::format("skills: {}", *failure));
        for (const skills::ImportedSkill& skill : imported) {
            // The folder name is the reference, as member_views joins it to the skills folder; the
            // skill's name serves only as the label.
            add_member_row(pool, plugin_id, "skill", skill.dir);
            report.imported.push_back({"skill", skill.dir, skill.name, false});
        }
    }

    int without_command = 0;
    std::vector<std::string> refused;
    for (const mcp::McpServerInput& input : collect_mcp_defs(root, manifest, without_command, refused)) {
        // A local server of a downloaded plugin is a command that would run at the next agent
        // session; it waits, disabled, until the user has looked at it and enabled it.
        const mcp::Enabled enabled =
            input.transport == mcp::Transport::Stdio ? mcp::Enabled::No : mcp::Enabled::Yes;
        // Held outside the try so that only a failure of mcp::create becomes a skipped line; one
        // of add_member_row ends the import.
        std::optional<mcp::McpServerView> server;
        try {
            server = mcp::create(pool, workspace_id, input, std::nullopt, enabled);
        } catch (const std::exception& e) {
            report.skipped.push_back(fmt::format("MCP {}: {}", input.name, e.what()));
            continue;
        }
        // The member refers to the server's id, which member_views looks up later, and not to its
        // name.
        add_member_row(pool, plugin_id, "mcp", server->id);
        report.imported.push_back({"mcp", server->id, input.name, false});
    }
    report.skipped.insert(report.skipped.end(), refused.begin(), refused.end());
    if (without_command > 0)
        report.skipped.push_back(fmt::format("{} MCP server(s) without a command or url", without_command));

    if (const auto apps = manifest.find("apps"); apps != manifest.end() && apps->is_array()) {
        // Counts from 1 and includes refused apps: ["", "Foo"] reports "app 1: it is empty" and
        // adds "foo".
        std::size_t place = 0;
        for (const json::Json& app : *apps) {
            ++place;
            // An app names a toolkit: one that is no text, or that a changed text would rename, is
            // left out by its place.
            std::optional<std::string> refusal;
            // The type test has to come first, since get_ref to a string throws on any other type.
            if (!app.is_string()) {
                refusal = "invalid type: " + json::unexpected(app) + ", expected a string";
            } else if (unicode::trim_white_space(app.get_ref<const std::string&>()).empty()) {
                refusal = "it is empty";
            } else if (app.get_ref<const std::string&>().size() > MAX_LABEL_BYTES) {
                refusal = fmt::format("it is more than {} bytes long", MAX_LABEL_BYTES);
            } else {
                refusal = text_refusal(app.get_ref<const std::string&>());
            }
            if (refusal) {
                report.skipped.push_back(fmt::format("app {}: {}", place, *refusal));
                continue;
            }
            // add_connector_member stores the same lower-case form, so "Foo" and "foo" are one app
            // whichever way they were added.
            const std::string slug_text = unicode::to_lower(app.get<std::string>());
            add_member_row(pool, plugin_id, "app", slug_text);
            report.imported.push_back({"app", slug_text, slug_text, false});
        }
    }

    // Only their presence is reported. They do not count as imported, so a plugin with nothing but
    // hooks is still rejected below.
    if (manifest.contains("hooks") || exists_folder(root, "hooks"))
        report.skipped.emplace_back("hooks (not supported)");
    if (exists_folder(root, "commands")) report.skipped.emplace_back("commands (not supported)");
    if (exists_folder(root, "agents")) report.skipped.emplace_back("subagents (not supported)");

    // Judged by what was added, not by what the manifest lists: a plugin whose servers all failed
    // to be created ends here too.
    if (report.imported.empty()) {
        try {
            // Takes back the row and store folder made above. A failure here is swallowed so that
            // the caller gets the reason for the rejection and not the cleanup's error.
            delete_plugin(pool, workspace_id, plugin_id);
        } catch (const std::exception&) {
        }
        throw Error(NOTHING_IMPORTABLE);
    }
    return report;
}

}  // namespace pelko::plugins
