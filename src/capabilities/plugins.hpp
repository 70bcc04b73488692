#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "mcp/mcp.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// Plugins: named bundles of skills, tool servers and connector apps attached to scopes as one
// unit. Skill members keep their content in the plugin store (`plugins/<slug>/skills` in the
// personal agent home); server and app members only name what they stand for.
namespace pelko::plugins {

namespace fs = std::filesystem;

struct MemberView {
    std::string kind;
    std::string member_ref;
    std::string label;
    bool missing = false;

    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &MemberView::kind, "member_kind"),
        record::field("member_ref", &MemberView::member_ref, "member_ref"),
        record::field("label", &MemberView::label),
        record::field("missing", &MemberView::missing),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct PluginView {
    std::string id;
    std::string slug;
    std::string name;
    std::string version;
    std::string description;
    std::string source;
    std::vector<MemberView> members;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &PluginView::id, "id"),
        record::field("slug", &PluginView::slug, "slug"),
        record::field("name", &PluginView::name, "name"),
        record::field("version", &PluginView::version, "version"),
        record::field("description", &PluginView::description, "description"),
        record::field("source", &PluginView::source, "source"),
        record::field("members", &PluginView::members),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// What an import added and what it left out.
struct ImportReport {
    std::string plugin_id;
    std::string name;
    std::vector<MemberView> imported;
    std::vector<std::string> skipped;

    static constexpr auto FIELDS = std::tuple{
        record::field("plugin_id", &ImportReport::plugin_id),
        record::field("name", &ImportReport::name),
        record::field("imported", &ImportReport::imported),
        record::field("skipped", &ImportReport::skipped),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// Where a plugin is attached: the personal agent, and the home projects it is granted to.
struct PluginScopes {
    bool brell = false;
    std::vector<std::string> projects;

    static constexpr auto FIELDS = std::tuple{
        record::field("brell", &PluginScopes::brell),
        record::field("projects", &PluginScopes::projects),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// ---- The store ----

fs::path plugin_store(const fs::path& agents_home, std::string_view slug);
fs::path plugin_skills_dir(const fs::path& agents_home, std::string_view slug);

// A new, empty, local plugin under the slug of the name made free in the workspace.
std::string create_plugin(const db::Pool& pool, const std::string& workspace_id, const std::string& name);
std::string vacant_plugin_slug(const db::Pool& pool, const std::string& workspace_id,
                               const std::string& base);
// The plugin's attachments, its row with its members, then its store folder; "plugin {} not
// found", with nothing removed, when the workspace has no plugin of that id.
void delete_plugin(const db::Pool& pool, const std::string& workspace_id, const std::string& plugin_id);
void add_member_row(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                    const std::string& ref);
// The plugin's workspace id and slug; "plugin {} not found".
std::pair<std::string, std::string> plugin_ws_slug(const db::Pool& pool, const std::string& plugin_id);
// The workspace's plugins by name, each with its members.
std::vector<PluginView> list_plugins(const db::Pool& pool, const std::string& workspace_id);
std::vector<MemberView> member_views(const db::Pool& pool, const fs::path& skills_dir,
                                     const std::string& plugin_id);

// ---- Import from the engines' plugin formats ----

// The plugin root at `folder` or one level below it, with its kind "codex" or "claude".
std::optional<std::pair<fs::path, std::string>> find_plugin_root(const fs::path& folder);
json::Json read_manifest(const fs::path& root, const std::string& kind);
// The server definitions of the manifest, else of `.mcp.json`; counts the useless ones and says
// why each refused one is.
std::vector<mcp::McpServerInput> collect_mcp_defs(const fs::path& root, const json::Json& manifest,
                                                  int& without_command, std::vector<std::string>& refused);
// A definition's text of more bytes than this is refused, and so is one nested deeper than
// MAX_DEFINITION_DEPTH.
inline constexpr std::size_t MAX_DEFINITION_TEXT_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_DEFINITION_DEPTH = 32;
// The definitions of one document, in key order; every env and header value a secret. Each
// definition passes one step before anything of it is stored: one that is no object, nests too
// deep, or holds a text past the bound, a NUL or a sequence read as U+FFFD (which would change the
// program it runs, its arguments or the address it reaches) is left out, its reason added to
// `refused` as "MCP {name}: {reason}".
std::vector<mcp::McpServerInput> parse_mcp_map(const json::Json& document, int& without_command,
                                               std::vector<std::string>& refused);
ImportReport import_native(const db::Pool& pool, const std::string& workspace_id, const fs::path& source,
                           bool is_zip);

// ---- Members and scopes ----

// Copies a personal or project skill into the plugin under a free name; gives that name.
std::string add_skill_member(const db::Pool& pool, const std::string& plugin_id, std::string_view scope_kind,
                             const std::optional<std::string>& project_id, std::string_view dir);
void add_connector_member(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                          const std::string& member_ref);
void remove_member(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                   const std::string& member_ref);
PluginScopes plugin_scopes(const db::Pool& pool, const std::string& plugin_id);
void set_brell(const db::Pool& pool, const std::string& plugin_id, bool on);

}  // namespace pelko::plugins
