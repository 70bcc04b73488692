/*
 * Checks how plugins are created, listed, deleted and imported from folders and zip archives, by
 * reading the database rows, the plugin store on disk and the secrets file after each call. The
 * import tests build or borrow a plugin folder, call import_native and compare its report with
 * what was stored. Together they hold two rules: an unusable item is reported as skipped without
 * costing its neighbours, and an import that yields nothing leaves no plugin row. Paths that lead
 * out of the plugin are treated as if they held nothing. Tests that run several cases in one
 * database either clear the rows first or compare counts before and after.
 */
#include "capabilities/plugins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "capability_table/capabilities.hpp"
#include "plugins_world.hpp"
#include "support/errors.hpp"
#include "support/hostile_json.hpp"
#include "zip_writer.hpp"

namespace pelko::plugins {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Plugins : public test::PluginsWorld {
protected:
    std::string slug_of(const std::string& id) { return plugin_ws_slug(pool, id).second; }
    // Takes the text that follows "from", so a caller can add a where clause to the table name.
    std::string count(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return scalar("select count(*) from " + sql, params);
    }
    // The report with server ids replaced by their slugs, so it can be compared whole.
    Json readable(const ImportReport& report) {
        // Works on a copy made through text, so the report itself keeps its real ids for later
        // checks.
        Json value = Json::parse(report.to_json().dump());
        for (Json& member : value["imported"])
            if (member["kind"] == "mcp")
                member["member_ref"] = scalar("select slug from mcp_servers where id = $1",
                                              {db::param(member["member_ref"].get<std::string>())});
        // The plugin id is new on each import and could not match a fixed expected value.
        value.erase("plugin_id");
        return value;
    }
};

TEST_F(Plugins, SlugsComeFromTheNameWithTheFirstVacantSuffix) {
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string slug;
    };
    // The plain slug is tried first, then -2, -3 and so on, and only an exact match counts as
    // taken: "docs-extra" does not block "docs". Characters outside ASCII are dropped, which
    // leaves "and" of "Ñandú". A long name is cut to 64 characters before the suffix is added, so
    // the last slug is 66 long.
    const Case cases[] = {
        {{}, "Weekly Review!", "weekly-review"},
        {{"weekly-review"}, "Weekly Review!", "weekly-review-2"},
        {{"weekly-review", "weekly-review-2"}, "Weekly Review!", "weekly-review-3"},
        {{"weekly-review-2"}, "Weekly Review!", "weekly-review"},
        {{"docs-extra"}, "docs", "docs"},
        {{}, "Ñandú", "and"},
        {{}, std::string(100, 'a'), std::string(64, 'a')},
        {{std::string(64, 'a')}, std::string(100, 'a'), std::string(64, 'a') + "-2"},
    };
    for (const Case& c : cases) {
        // Clears the rows but not the folders of earlier cases. The fourth case still gets
        // "weekly-review", whose folder the first case made, so vacancy is decided by rows and not
        // by the disk.
        exec("delete from plugin");
        for (const std::string& slug : c.taken)
            exec("insert into plugin (workspace_id, slug, name) values ($1, $2, $2)",
                 {db::param(workspace), db::param(slug)});
        const std::string id = create_plugin(pool, workspace, c.name);
        EXPECT_EQ(slug_of(id), c.slug) << c.name;
        EXPECT_TRUE(fs::is_directory(plugin_skills_dir(agents_home(), c.slug))) << c.name;
        // The name is kept as typed, with its punctuation; only the slug is reduced.
        EXPECT_EQ(scalar("select name || ' ' || version || ' ' || source from plugin where id = $1",
                         {db::param(id)}),
                  c.name + " 0.1.0 local");
    }
    EXPECT_EQ(test::error_message([&] { create_plugin(pool, workspace, "???"); }), "invalid plugin name");
}

TEST_F(Plugins, MembersListAppThenMcpThenSkillWithMissingOnesMarked) {
    const std::string id = create_plugin(pool, workspace, "Kit");
    skill(plugin_skills_dir(agents_home(), "kit") / "present", "Present skill");
    // The fixed id makes the order predictable: members sort by ref, and this one falls between
    // "8d0c..." and "not-a-uuid".
    const std::string server = scalar(
        "insert into mcp_servers (id, workspace_id, name, slug, command) values "
        "('f0000000-0000-4000-8000-000000000001', $1, 'Files', 'files', 'f') "
        "returning id",
        {db::param(workspace)});
    // Covers a present and an absent skill, a known server, an unknown id, a ref that is no uuid
    // and a repeated app. The ref that is no uuid must be listed as missing rather than make the
    // query fail, and the second github adds no row.
    for (const auto& [kind, ref] :
         std::vector<std::pair<std::string, std::string>>{{"skill", "present"},
                                                          {"skill", "gone"},
                                                          {"mcp", server},
                                                          {"mcp", "8d0c5e3a-6f4b-4c1e-9a2d-1b3c4d5e6f70"},
                                                          {"mcp", "not-a-uuid"},
                                                          {"app", "github"},
                                                          {"app", "github"}})
        add_member_row(pool, id, kind, ref);

    const std::vector<PluginView> listed = list_plugins(pool, workspace);
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> members;
    for (const MemberView& member : listed[0].members)
        members.push_back(member.kind + " " + member.label + (member.missing ? " missing" : ""));
    // A member that can't be found shows its ref as its label. "Files" stands second among the
    // servers because the order follows the refs, not the labels.
    EXPECT_EQ(members, (std::vector<std::string>{
                           "app github", "mcp 8d0c5e3a-6f4b-4c1e-9a2d-1b3c4d5e6f70 missing", "mcp Files",
                           "mcp not-a-uuid missing", "skill gone missing", "skill Present skill"}));
}

TEST_F(Plugins, DeletionRemovesRowMembersStoreFolderAndEveryAttachment) {
    const std::string id = create_plugin(pool, workspace, "Kit");
    add_member_row(pool, id, "app", "github");
    const std::string home = home_project("Launch");
    capabilities::attach(pool, workspace, "plugin", id, capabilities::Anchor::person());
    // Adds a project row beside the person row, so the deletion has attachments of both scopes to
    // remove.
    capabilities::set_project_grants(pool, "plugin", id, {home});
    ASSERT_TRUE(fs::is_directory(plugin_store(agents_home(), "kit")));

    delete_plugin(pool, workspace, id);
    EXPECT_EQ(count("plugin"), "0");
    EXPECT_EQ(count("plugin_member"), "0");
    EXPECT_EQ(count("capability_attachment"), "0");
    EXPECT_FALSE(fs::exists(plugin_store(agents_home(), "kit")));

    // An id that names no plugin is named as missing, and no attachment under it is removed.
    capabilities::attach(pool, workspace, "plugin", id, capabilities::Anchor::person());
    try {
        delete_plugin(pool, workspace, id);
        ADD_FAILURE() << "deleting a plugin no row has succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "plugin " + id + " not found");
    }
    // Still one row: the missing plugin is detected before attachments are deleted, or the
    // deletion is undone.
    EXPECT_EQ(count("capability_attachment"), "1");
}

TEST_F(Plugins, ACodexFolderImportsSkillsServersAndAppsWithSecretsKeptOutOfTheRows) {
    // The last argument is false for a folder and true for a zip archive.
    const ImportReport report = import_native(pool, workspace, fixture("codex-weather"), false);
    // The report keeps the order of import, skills, servers and then apps, unlike the listing,
    // which sorts by kind. Server refs appear as slugs because readable() has replaced the ids.
    const Json expected1 = Json::parse(R"x({
        "name": "Weather Tools",
        "imported": [
            {"kind": "skill", "member_ref": "forecast-reading", "label": "Forecast reading", "missing": false},
            {"kind": "mcp", "member_ref": "forecast", "label": "forecast", "missing": false},
            {"kind": "mcp", "member_ref": "radar", "label": "radar", "missing": false},
            {"kind": "app", "member_ref": "github", "label": "github", "missing": false}
        ],
        "skipped": ["MCP text: invalid type: string \"just a string\", expected a server definition",
                    "1 MCP server(s) without a command or url",
                    "app 2: invalid type: integer `5`, expected a string", "hooks (not supported)",
                    "commands (not supported)"]
})x");
    EXPECT_EQ(readable(report), expected1);
    EXPECT_EQ(scalar("select version || ' ' || description || ' ' || source from plugin"),
              "1.2.0 Forecasts and radar codex");
    EXPECT_TRUE(fs::is_regular_file(plugin_skills_dir(agents_home(), "weather-tools") / "forecast-reading" /
                                    "SKILL.md"));

    // The downloaded command waits for the user; the remote server does not run anything here.
    EXPECT_EQ(scalar("select string_agg(slug || ' ' || type || ' ' || enabled, ', ' order by slug) from "
                     "mcp_servers"),
              "forecast local_stdio false, radar remote_http true");
    EXPECT_EQ(scalar("select args::text from mcp_servers where slug = 'forecast'"),
              R"(["-y", "forecast-mcp"])");
    // "forecast" sorts before "radar", so the row whose environment value is searched for comes
    // first.
    const std::string rows = scalar("select env::text || headers::text from mcp_servers order by slug");
    EXPECT_EQ(rows.find("k-123"), std::string::npos);
    const std::string forecast = scalar("select id from mcp_servers where slug = 'forecast'");
    const std::string radar = scalar("select id from mcp_servers where slug = 'radar'");
    const Json stored = secrets();
    // Environment secrets are keyed by server id and variable name, headers by server id, "hdr"
    // and header name. The id keeps servers with the same variable name apart, and a variable with
    // an empty value gets an entry too.
    EXPECT_EQ(stored.at(forecast + ":API_KEY"), "k-123");
    EXPECT_EQ(stored.at(forecast + ":DEBUG"), "");
    EXPECT_EQ(stored.at(radar + ":hdr:Authorization"), "Bearer r-456");
    // The development file holds secrets: owner only, in an owner-only folder.
    struct stat file_info {
    }, folder_info{};
    ASSERT_EQ(::stat(secrets_file().c_str(), &file_info), 0);
    ASSERT_EQ(::stat(secrets_file().parent_path().c_str(), &folder_info), 0);
    // The mask drops the file type bits of st_mode, leaving just the permissions to compare.
    EXPECT_EQ(file_info.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
    // Every server is attached for the personal agent.
    EXPECT_EQ(count("capability_attachment where capability_kind = 'mcp' and scope_kind = 'person'"), "2");
}

TEST_F(Plugins, AClaudeZipWithItsRootOneLevelDownReadsMcpJsonWhenTheManifestPathEscapes) {
    // The manifest names a file outside the plugin: it reads as nothing, so `.mcp.json` is used.
    write(base / "outside-servers.json", R"({"stolen": {"command": "cat"}})");
    std::vector<test::ZipEntry> entries;
    // Folders are left out and each file is stored under "docs/", so the plugin's root is one
    // level below the top of the archive.
    for (const auto& entry : fs::recursive_directory_iterator(fixture("claude-docs")))
        if (entry.is_regular_file())
            entries.push_back(
                {"docs/" + fs::relative(entry.path(), fixture("claude-docs")).string(), read(entry.path())});
    const fs::path archive = base / "docs.zip";
    write(archive, test::make_zip(entries));

    const ImportReport report = import_native(pool, workspace, archive, true);
    const Json expected2 = Json::parse(R"x({
        "name": "Docs Helper",
        "imported": [
            {"kind": "skill", "member_ref": "writer", "label": "Writer", "missing": false},
            {"kind": "mcp", "member_ref": "lint", "label": "lint", "missing": false},
            {"kind": "mcp", "member_ref": "search", "label": "search", "missing": false}
        ],
        "skipped": ["subagents (not supported)"]
})x");
    EXPECT_EQ(readable(report), expected2);
    EXPECT_EQ(scalar("select version || '|' || source from plugin"), "0.1.0|claude");
    // The outside file exists and defines a valid server, so the zero shows that the path was
    // refused and not merely empty.
    EXPECT_EQ(scalar("select count(*) from mcp_servers where slug = 'stolen'"), "0");
    // No working directory is stored for this server; coalesce makes the null visible as "none".
    EXPECT_EQ(scalar("select coalesce(cwd, 'none') from mcp_servers where slug = 'lint'"), "none");
}

TEST_F(Plugins, PathsThroughALinkOrAboveTheRootReadNothing) {
    struct Case {
        std::string name;
        std::string servers;
    };
    write(base / "elsewhere.json", R"({"stolen": {"command": "cat"}})");
    // Three ways to the same outside file: a link inside the plugin, a relative path that climbs,
    // and an absolute path. The file is real and readable, so a server row would appear if one of
    // them were followed.
    const Case cases[] = {{"linked", "servers.json"},
                          {"climbing", "../elsewhere.json"},
                          {"absolute", (base / "elsewhere.json").string()}};
    for (const Case& c : cases) {
        const fs::path plugin = base / c.name;
        write(plugin / ".codex-plugin" / "plugin.json",
              Json{{"name", c.name}, {"mcpServers", c.servers}, {"apps", {"slack"}}}.dump());
        // The link is made in each folder, but only the "linked" case names it in its manifest.
        fs::create_symlink(base / "elsewhere.json", plugin / "servers.json");
        const ImportReport report = import_native(pool, workspace, plugin, false);
        ASSERT_EQ(report.imported.size(), 1u) << c.name;
        EXPECT_EQ(report.imported[0].kind, "app") << c.name;
    }
    EXPECT_EQ(scalar("select count(*) from mcp_servers"), "0");
    // A linked manifest makes no root at all.
    const fs::path linked = base / "linked-manifest";
    fs::create_directories(linked / ".claude-plugin");
    // The target is the valid manifest written by the "linked" case above, so being a link is the
    // reason it is not accepted.
    fs::create_symlink(base / "linked" / ".codex-plugin" / "plugin.json",
                       linked / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(test::error_message([&] { import_native(pool, workspace, linked, false); }),
              "no .codex-plugin/plugin.json or .claude-plugin/plugin.json found");
}

// Each hostile value in each field of a plugin's manifest costs only its own item: the good
// server and app beside it arrive, the bad one is imported storable or named among the skipped.
TEST_F(Plugins, EachHostileValueInEachFieldCostsOnlyItsOwnItem) {
    // "good" and "slack" are left untouched in each run and act as the control; the edited fields
    // belong to the plugin itself, "target", "remote" or the second app.
    const Json manifest = {
        {"name", "Hostile"},
        {"version", "1.0.0"},
        {"description", "About"},
        {"apps", {"slack", "github"}},
        {"mcpServers",
         {{"good", {{"command", "good-mcp"}}},
          {"target",
           {{"command", "npx"},
            {"args", {"-y", "target-mcp"}},
            {"env", {{"API_KEY", "k-1"}}},
            {"cwd", "/tmp"}}},
          {"remote", {{"url", "https://example.com/mcp"}, {"headers", {{"Authorization", "Bearer x"}}}}}}}};
    const std::vector<test::HostileValue> values = test::hostile_values(MAX_DEFINITION_TEXT_BYTES, 40);
    // JSON pointers into the manifest. Array positions count from zero, so "/apps/1" is "github",
    // which the messages call "app 2".
    const char* fields[] = {"/name",
                            "/version",
                            "/description",
                            "/apps/1",
                            "/mcpServers/target",
                            "/mcpServers/target/command",
                            "/mcpServers/target/args/1",
                            "/mcpServers/target/env/API_KEY",
                            "/mcpServers/target/cwd",
                            "/mcpServers/remote/url",
                            "/mcpServers/remote/headers/Authorization"};
    int plugin = 0;
    for (const char* field : fields) {
        for (const test::HostileValue& value : values) {
            SCOPED_TRACE(std::string(field) + " <- " + value.name);
            Json edited = manifest;
            // The slot is a marker that is exchanged for the raw text after dump(), so the hostile
            // value reaches the importer exactly as written instead of being rewritten by the JSON
            // library.
            edited[Json::json_pointer(field)] = test::HOSTILE_SLOT;
            const std::string text = test::with_raw_value(edited.dump(), value.json);
            // The counter gives each run its own folder and is also the number of plugins expected
            // at the end.
            const fs::path folder = base / ("hostile-" + std::to_string(++plugin));
            write(folder / ".codex-plugin" / "plugin.json", text);
            const std::string servers_before = count("mcp_servers");
            ImportReport report;
            // An exception would mean that one bad value had cost the whole plugin; the test stops
            // there because the report would be empty.
            ASSERT_NO_THROW(report = import_native(pool, workspace, folder, false));
            std::set<std::string> labels;
            for (const MemberView& member : report.imported) labels.insert(member.kind + ":" + member.label);
            // The good items all arrived.
            EXPECT_TRUE(labels.contains("mcp:good"));
            EXPECT_TRUE(labels.contains("app:slack"));
            // False as soon as one of the three editable items is absent under its usual label,
            // which then requires a reason in the skipped list.
            const bool taken_whole = labels.contains("mcp:target") && labels.contains("mcp:remote") &&
                                     labels.contains("app:github");
            // The bad item is taken, its labels made storable, or named among the skipped.
            if (!taken_whole) {
                bool named = false;
                // A server with neither command nor url is counted in a summary line without its
                // name, so that line is accepted beside the ones that name the item.
                for (const std::string& skipped : report.skipped)
                    named = named || skipped.starts_with("MCP target: ") ||
                            skipped.starts_with("MCP remote: ") || skipped.starts_with("app 2: ") ||
                            skipped == "1 MCP server(s) without a command or url";
                EXPECT_TRUE(named) << Json(report.skipped).dump();
            }
            // Ties the rows to the report: when "target" is skipped, "good" and "remote" arrive
            // and the table must grow by exactly two. A skipped server that left a row would break
            // this.
            EXPECT_EQ(std::stoi(count("mcp_servers")) - std::stoi(servers_before),
                      static_cast<int>(std::count_if(report.imported.begin(), report.imported.end(),
                                                     [](const MemberView& m) { return m.kind == "mcp"; })));
        }
    }
    // Every plugin was made: no label of one stopped its import.
    EXPECT_EQ(count("plugin"), std::to_string(plugin));
}

TEST_F(Plugins, ImportsWithNothingUsableFailAndLeaveNoPlugin) {
    struct Case {
        std::string name;
        std::string manifest;
        std::vector<std::string> folders;
        std::string message;
    };
    const std::string nothing = "nothing importable — this plugin has no skills, MCP servers or apps";
    // The cases are an unsupported folder alone, a server whose url is ftp, a skill folder without
    // a SKILL.md, and a manifest that is not JSON. For the last the message is empty, which means
    // that its text is not compared.
    const Case cases[] = {
        {"hooks-only", R"({"name": "Hooks"})", {"hooks"}, nothing},
        {"bad-server", R"({"mcpServers": {"x": {"url": "ftp://nope"}}})", {}, nothing},
        {"empty-skills", R"({"name": "Empty"})", {"skills/nothing"}, nothing},
        {"not-json", "{", {}, ""},
    };
    for (const Case& c : cases) {
        const fs::path plugin = base / c.name;
        write(plugin / ".codex-plugin" / "plugin.json", c.manifest);
        for (const std::string& folder : c.folders) fs::create_directories(plugin / folder);
        try {
            import_native(pool, workspace, plugin, false);
            ADD_FAILURE() << c.name << " imported";
        } catch (const Error& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message) << c.name;
            }
        }
        // Checked after each case, so a row left behind is blamed on the import that left it.
        EXPECT_EQ(count("plugin"), "0") << c.name;
    }
    // "hooks" is the slug the first case would have received, so its store folder must be absent
    // as well as its row.
    EXPECT_FALSE(fs::exists(plugin_store(agents_home(), "hooks")));
    // Two levels down is not searched.
    write(base / "deep" / "a" / "b" / ".codex-plugin" / "plugin.json", "{}");
    EXPECT_EQ(test::error_message([&] { import_native(pool, workspace, base / "deep", false); }),
              "no .codex-plugin/plugin.json or .claude-plugin/plugin.json found");
}

}  // namespace
}  // namespace pelko::plugins
