/*
 * Exercises catalog_search, which merges apps, MCP servers, plugins and skills into one list, and
 * suggest_capability, which records an agent's request for one of them. The fixture fills the
 * sources: a scripted cloud answer for apps, database rows for servers, plugins and attachments,
 * and SKILL.md files on disk. Searches then show how the session's scope turns the same data into
 * different states. The suggestion test follows a single attachment row through repeated calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/mcp.hpp"
#include "project_tools/project_tools_world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// Writes the smallest skill the catalog reads here: front matter with name and description, then a
// body. The stream is a temporary, so the file is flushed and closed before the function returns.
void write_skill(const std::filesystem::path& folder, const std::string& name,
                 const std::string& description) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << description << "\n---\nDo it.\n";
}

// Two apps in the cloud's catalog, an enabled and a disabled server, a plugin, attachments in
// the project scope and the person scope, and a skill in each scope.
class CatalogTool : public ToolsWorld {
protected:
    std::string docs_server;
    std::string old_server;
    std::string plugin_id;

    // Runs anew for each test, after the ToolsWorld base has set up the pool, workspace and home
    // project used here. The rows are chosen to cross: GitHub is connected but attached only to
    // the project, Gmail is not connected but attached to the person, and the disabled server has
    // an active attachment.
    CatalogTool() {
        answer_catalog(
            R"({"apps":[{"slug":"github","name":"GitHub","description":"Code hosting","connected":true},
                                    {"slug":"gmail","name":"Gmail","connected":false}]})");
        mcp::McpServerInput docs;
        docs.name = "Docs Server";
        docs.command = "docs-mcp";
        docs_server = mcp::create(pool, workspace_id, docs).id;
        mcp::McpServerInput old;
        old.name = "Old Server";
        old.command = "old-mcp";
        old_server = mcp::create(pool, workspace_id, old, std::nullopt, mcp::Enabled::No).id;
        plugin_id = scalar(
            "insert into plugin (workspace_id, slug, name, description) values ($1, 'research', 'Research "
            "Kit', "
            "'Bundle for research') returning id",
            {db::param(workspace_id)});
        attach("app", "github", home_id, "active");
        attach("plugin", plugin_id, home_id, "pending");
        attach("mcp", old_server, home_id, "active");
        attach("app", "gmail", std::nullopt, "active");
        // The skill under the project's own folder belongs to the project scope, the one directly
        // under root to the person scope. Neither needs an attachment row.
        write_skill(storage_root() / "road-map" / ".agents" / "skills" / "brief-writer", "Brief Writer",
                    "Drafts briefs");
        write_skill(root / ".agents" / "skills" / "inbox-zero", "Inbox Zero", "Clears the inbox");
    }

    void answer_catalog(const std::string& body, int status = 200) {
        world.cloud.http().on("GET", "/composio/catalog", FakeResponse::json(status, body));
    }
    // Without a home the row gets scope kind "person" and a null scope_id. The ref must be what
    // the catalog uses for that kind: a slug for apps, the row id for plugins and servers.
    void attach(const std::string& kind, const std::string& ref, const std::optional<std::string>& home,
                const std::string& state) {
        exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id, "
            "state) values ($1, $2, $3, $4, $5, $6)",
            {db::param(workspace_id), db::param(kind), db::param(ref), db::param(home ? "project" : "person"),
             home, db::param(state)});
    }
    // Each entry as "kind:name=state".
    std::vector<std::string> entries(const Json& answer) {
        // Keeps the answer's order, so the comparisons in the tests also pin the sequence of app,
        // mcp, plugin, skill.
        std::vector<std::string> out;
        for (const Json& item : answer) {
            out.push_back(item["kind"].get<std::string>() + ":" + item["name"].get<std::string>() + "=" +
                          item["state"].get<std::string>());
        }
        return out;
    }
};

TEST_F(CatalogTool, EveryEntryCarriesItsStateInTheSessionsOwnScope) {
    // State follows the attachment, not the cloud's connected flag: GitHub is active here yet only
    // available in the personal list, and Gmail the reverse. Old Server is missing from both
    // lists, as its active attachment does not outweigh being disabled.
    const std::vector<std::string> project = {"app:GitHub=active", "app:Gmail=available",
                                              "mcp:Docs Server=available", "plugin:Research Kit=pending",
                                              "skill:Brief Writer=active"};
    EXPECT_EQ(entries(result("catalog_search", Json::object())), project);
    EXPECT_EQ(entries(result("catalog_search", {{"query", nullptr}})), project);
    EXPECT_EQ(entries(result("catalog_search", {{"query", ""}})), project);

    // Docs Server has no attachment in either scope, yet it is active here and merely available in
    // the project: an enabled server needs no attachment for a personal session.
    const std::vector<std::string> personal = {"app:GitHub=available", "app:Gmail=active",
                                               "mcp:Docs Server=active", "plugin:Research Kit=available",
                                               "skill:Inbox Zero=active"};
    EXPECT_EQ(entries(result("catalog_search", Json::object(), session(new_thread(std::nullopt)))), personal);
    EXPECT_EQ(entries(result("catalog_search", Json::object(), session(std::nullopt))), personal);

    // The members in their wire order, read from the answer's own text.
    const std::string answer = call("catalog_search", Json::object());
    // A parsed Json object sorts its keys, which would hide the order of the members, so the raw
    // text is compared.
    EXPECT_TRUE(answer.starts_with(
        R"(ok [{"kind":"app","ref":"github","name":"GitHub","description":"Code hosting","state":"active"},)"))
        << answer;
}

TEST_F(CatalogTool, TheQueryIsAPlainCaseInsensitiveSubstringOfNameDescriptionOrRef) {
    // "active" and "mcp" find nothing because state, kind and a server's command are not searched.
    // " git" finds nothing because the query is not trimmed, and no field holds a space before
    // "git".
    const struct {
        Json query;
        std::vector<std::string> found;
    } cases[] = {
        {"GIT", {"app:GitHub=active"}},
        {"active", {}},
        {" git", {}},
        {"mcp", {}},
        {"HOSTING", {"app:GitHub=active"}},
        {"brief", {"skill:Brief Writer=active"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.dump());
        EXPECT_EQ(entries(result("catalog_search", {{"query", c.query}})), c.found);
    }
    EXPECT_EQ(entries(result("catalog_search", {{"query", docs_server.substr(0, 13)}})),
              std::vector<std::string>{"mcp:Docs Server=available"})
        << "a server is found by its id";
}

TEST_F(CatalogTool, WithoutTheCloudTheCatalogHasNoApps) {
    // A failing cloud takes away only the app entries; the local kinds are still listed and the
    // call still succeeds.
    answer_catalog(R"({"message":"down"})", 503);
    EXPECT_EQ(entries(result("catalog_search", Json::object())),
              (std::vector<std::string>{"mcp:Docs Server=available", "plugin:Research Kit=pending",
                                        "skill:Brief Writer=active"}));
    world.sign_out();
    // In this fixture only GitHub matches "git", so being signed out gives an empty array rather
    // than an error.
    EXPECT_EQ(result("catalog_search", {{"query", "git"}}), Json::array());
}

TEST_F(CatalogTool, ASuggestionIsRecordedOnceAndAnswersItsStateEveryTime) {
    // Kinds are matched by exact case, so "App" is refused like "skill", and a ref of blanks
    // counts as empty because it is trimmed first.
    const struct {
        Json arguments;
        std::string answer;
    } refusals[] = {
        {{{"kind", "skill"}, {"ref", "x"}, {"rationale", "r"}},
         "-32602 kind must be app, mcp or plugin (you write your own skills directly)"},
        {{{"kind", "App"}, {"ref", "x"}, {"rationale", "r"}},
         "-32602 kind must be app, mcp or plugin (you write your own skills directly)"},
        {{{"kind", "app"}, {"ref", "   "}, {"rationale", "r"}},
         "-32602 ref must not be empty (use a ref from catalog_search)"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(call("suggest_capability", c.arguments), c.answer) << c.arguments.dump();
    // Refused calls must not announce a change. The zero also shows that the fixture's setup
    // raised no such event, which the final count relies on.
    EXPECT_EQ(count_events("capabilities://changed"), 0u);

    // The fixture's catalog has no slack, so a suggestion may name a ref the catalog does not
    // list. Ref and rationale are stored trimmed.
    const Json asked = {{"kind", "app"}, {"ref", " slack "}, {"rationale", "  to post the digest "}};
    EXPECT_EQ(call("suggest_capability", asked), R"(ok {"ok":true,"state":"pending"})");
    EXPECT_EQ(call("suggest_capability", asked), R"(ok {"ok":true,"state":"pending"})");
    // Count and values are read in one string; min() merely allows the columns beside count(*),
    // and with one row it returns that row's value.
    EXPECT_EQ(
        scalar("select count(*) || '|' || min(rationale) || '|' || min(source) from capability_attachment "
               "where capability_ref = 'slack' and scope_id = $1",
               {db::param(home_id)}),
        "1|to post the digest|agent");
    // Sets the decision directly in the table. Asking again must report "denied" and not reopen
    // the request as pending.
    exec("update capability_attachment set state = 'denied' where capability_ref = 'slack'");
    EXPECT_EQ(call("suggest_capability", asked), R"(ok {"ok":true,"state":"denied"})");
    // One event for each of the three accepted calls, including the repeat and the one answered
    // "denied".
    EXPECT_EQ(count_events("capabilities://changed"), 3u);
}

}  // namespace
}  // namespace pelko::test
