/*
 * Checks the project tools as a real MCP client sees them: their listing, their input schemas and
 * their answers over the wire. Each test mints a token for the fixture's project session and hands
 * run_mcp_client a list of operations; the client gives back one JSON line per operation, in the
 * same order, so lines[n] answers operation n. listed() wraps the connect and list steps for the
 * tests that only look at the listing. The other tests script their own operations and also look
 * at the database and the recorded events of ToolsWorld.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "project_tools/project_tools_world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// Adds the client's view of the tools to ToolsWorld, whose server, session and event log the tests
// keep using.
class ToolListing : public ToolsWorld {
protected:
    // The tools as the standard client lists them, by name.
    std::map<std::string, Json> listed() {
        const std::string token = server.registry->mint(project_session());
        const std::vector<Json> lines =
            run_mcp_client(token, Json::parse(R"([{"op":"connect"},{"op":"list"}])"));
        // An EXPECT does not stop the function, so the size is tested again below before lines[1]
        // is read; a failed run yields an empty map.
        EXPECT_EQ(lines.size(), 2u);
        std::map<std::string, Json> tools;
        if (lines.size() < 2) return tools;
        // lines[1] answers the "list" operation. Keying by name lets the tests look tools up
        // without depending on the order of the listing.
        for (const Json& tool : lines[1]["result"]["tools"]) tools[tool["name"]] = tool;
        return tools;
    }
};

TEST_F(ToolListing, TheGroupsToolsAreListedWithReadOnlyHintsExactlyWhereTheyRead) {
    const std::map<std::string, Json> tools = listed();
    // Must stay a subset of `group`: the loop below walks `group`, so a name found only here would
    // never be checked.
    const std::set<std::string> read_only = {"project_list_context", "catalog_search",
                                             "composio_trigger_types", "composio_trigger_config",
                                             "ui_get_context"};
    // The server may list further tools; only these names are looked up, and extra ones do not
    // fail the test.
    const std::set<std::string> group = {"project_rename",
                                         "set_identity",
                                         "project_add_context",
                                         "project_list_context",
                                         "project_remove_context",
                                         "catalog_search",
                                         "suggest_capability",
                                         "list_external_tools",
                                         "composio_trigger_types",
                                         "composio_trigger_config",
                                         "template_export",
                                         "template_publish",
                                         "ui_navigate",
                                         "ui_get_context",
                                         "publication_update"};
    for (const std::string& name : group) {
        SCOPED_TRACE(name);
        // Stops the test here, since at() below would throw on a missing name.
        ASSERT_TRUE(tools.contains(name));
        const Json& tool = tools.at(name);
        if (read_only.contains(name)) {
            EXPECT_EQ(tool["annotations"], Json({{"readOnlyHint", true}}));
        } else {
            // A tool that writes carries no annotations member at all, not one with readOnlyHint
            // set to false.
            EXPECT_FALSE(tool.contains("annotations")) << tool.dump();
        }
    }
    // A tool without parameters still publishes an object schema, with empty properties and
    // neither "$schema" nor "title".
    EXPECT_EQ(tools.at("list_external_tools")["inputSchema"],
              Json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(tools.at("ui_get_context")["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(ToolListing, RecordSchemasMarkFixedDefaultsAsOptionalAndNullableFieldsAsSuch) {
    const std::map<std::string, Json> tools = listed();
    // The whole schema is compared, descriptions included, so rewording a description means
    // changing this text too. The order of object members does not matter to the comparison. The
    // \n inside the raw string is a JSON escape and becomes a line break when parsed.
    EXPECT_EQ(tools.at("project_rename")["inputSchema"], Json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "ProjectRename",
        "type": "object",
        "properties": {
            "home_project_id": {"type": "string", "default": "",
                "description": "The Home project to rename. Optional — OMIT it to rename the CURRENT session's project. If\ngiven, it must be the Home project's `id`, NOT the channel id."},
            "name": {"type": "string",
                "description": "The new name — normalized to a lowercase-dash slug, so propose a slug-shaped name directly\n(e.g. \"beta-launch\"). Short and concrete."}
        },
        "required": ["name"]})"));

    const Json schema = tools.at("template_export")["inputSchema"];
    EXPECT_EQ(schema["title"], "TemplateExportParams");
    // Arrays compare in order, so the required fields must come out as slug, name, version. Fields
    // with a default are not among them.
    EXPECT_EQ(schema["required"], Json({"slug", "name", "version"}));
    // Expected property schemas without their descriptions. Only setup_from_skill accepts null;
    // the other fields may be left out but not sent as null.
    const std::map<std::string, std::string> defaults = {
        {"home_project_id", R"({"type":"string","default":""})"},
        {"description", R"({"type":"string","default":""})"},
        {"apps", R"({"type":"array","items":{"type":"string"},"default":[]})"},
        {"include", R"({"type":"array","items":{"type":"string"},"default":[]})"},
        {"setup_from_skill", R"({"type":["string","null"],"default":null})"},
        {"featured", R"({"type":"boolean","default":false})"},
        {"images", R"({"type":"array","items":{"type":"string"},"default":[]})"},
    };
    for (const auto& [field, expected] : defaults) {
        // A copy, so erasing the description leaves `schema` as it was for the remaining fields.
        Json property = schema["properties"][field];
        property.erase("description");
        EXPECT_EQ(property, Json::parse(expected)) << field;
    }
    // Three required fields and the seven compared above make ten; the count also covers the five
    // that are not compared one by one, so adding or dropping a parameter fails here.
    EXPECT_EQ(schema["properties"].size(), 15u);
}

TEST_F(ToolListing, TheStandardClientGetsEachAnswerAndRefusalOverTheWire) {
    const std::string token = server.registry->mint(project_session());
    // The middle four operations alternate between accepted and refused calls within one
    // connection, so a refusal must not end the session for the calls after it.
    const std::vector<Json> lines = run_mcp_client(token, Json::parse(R"([
        {"op":"connect"},
        {"op":"call","name":"ui_navigate","arguments":{"kind":"section","target":"wiki"}},
        {"op":"call","name":"set_identity","arguments":{"name":"Atlas","default_mode":"autoAccept"}},
        {"op":"call","name":"set_identity","arguments":{"name":"Atlas","default_driver":"codex"}},
        {"op":"call","name":"project_rename","arguments":{"name":" -- "}},
        {"op":"close"}
    ])"));
    // Six operations, six lines; the tests below index up to lines[4].
    ASSERT_EQ(lines.size(), 6u);
    ASSERT_EQ(lines[1]["ok"], true) << lines[1];
    // A tool's answer travels as text content that itself holds JSON, hence the second parse.
    EXPECT_EQ(Json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>())["status"],
              "dispatched");
    // The answer only says "dispatched"; the recorded event shows that the panel was really told
    // where to go.
    const std::vector<Json> moves = payloads("ui://navigate");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]["kind"], "section");
    EXPECT_EQ(moves[0]["target"], "wiki");

    // Refusals reach the client as an error code and a message, without the "-32602 " prefix that
    // call() of ToolsWorld puts in front.
    EXPECT_EQ(lines[2]["ok"], false);
    EXPECT_EQ(lines[2]["code"], -32602);
    EXPECT_EQ(
        lines[2]["message"],
        "default_mode autoAccept needs a session that already runs in autoAccept — ask the user to change it "
        "in the agent settings");
    ASSERT_EQ(lines[3]["ok"], true) << lines[3];
    EXPECT_EQ(lines[3]["result"]["content"][0]["text"], R"({"ok":true,"name":"Atlas"})");
    // The engine is stored without a model: a model needs an engine, but not the other way round.
    EXPECT_EQ(scalar("select name || '|' || coalesce(default_driver, '-') from project_agent_cache where "
                     "home_project_id = $1",
                     {db::param(home_id)}),
              "Atlas|codex");
    // Of the two set_identity calls only the accepted one emits the event.
    EXPECT_EQ(count_events("project-agent://changed"), 1u);

    // " -- " holds no letter or digit, so no slug can be made from it.
    EXPECT_EQ(lines[4]["ok"], false);
    EXPECT_EQ(lines[4]["code"], -32602);
    EXPECT_EQ(lines[4]["message"], "name must contain at least one letter or number");
}

TEST_F(ToolListing, EverySchemaCompilesUnderAStrictValidatorAndSortsSampleArgumentsRightly) {
    const std::string token = server.registry->mint(project_session());
    // Argument lists by tool. Those under "valid" must pass the tool's schema and those under
    // "invalid" must fail it. The pairs probe the edges: setup_from_skill may be null but featured
    // may not, account may be null but not 5, and apps must be an array even for one entry.
    const Json samples = Json::parse(R"({
        "valid": {
            "project_rename": [{"name": "beta"}, {"name": "beta", "home_project_id": "h"}],
            "set_identity": [{"name": "Atlas", "default_driver": null, "default_mode": "plan"}],
            "project_add_context": [{"project_id": "p", "rel_path": "a.md", "kind": "doc"}],
            "template_export": [{"slug": "s", "name": "n", "version": "1.0.0", "apps": ["a"], "featured": true,
                                 "setup_from_skill": null}],
            "ui_navigate": [{"kind": "doc", "target": "a.md", "account": null}],
            "list_external_tools": [{}]
        },
        "invalid": {
            "project_rename": [{}, {"name": 5}],
            "set_identity": [{"name": "Atlas", "default_mode": 3}],
            "project_remove_context": [{"context_id": null}],
            "template_export": [{"slug": "s", "name": "n", "version": "1", "featured": null},
                                {"slug": "s", "name": "n", "version": "1", "apps": "a"}],
            "ui_navigate": [{"target": "a.md"}, {"kind": "doc", "target": "a.md", "account": 5}]
        }
    })");
    const std::vector<Json> lines = run_mcp_client(
        token,
        Json::array({Json{{"op", "connect"}},
                     Json{{"op", "schemas"}, {"valid", samples["valid"]}, {"invalid", samples["invalid"]}},
                     Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[1]["ok"], true) << lines[1];
    // All the group's tools are walked, also those without samples, such as catalog_search: their
    // schemas still have to compile.
    for (const std::string name :
         {"project_rename", "set_identity", "project_add_context", "project_list_context",
          "project_remove_context", "catalog_search", "suggest_capability", "list_external_tools",
          "composio_trigger_types", "composio_trigger_config", "template_export", "template_publish",
          "ui_navigate", "ui_get_context", "publication_update"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(lines[1]["checked"].contains(name));
        const Json& checked = lines[1]["checked"][name];
        EXPECT_EQ(checked["compileError"], nullptr);
        // Lists the samples that were sorted the wrong way; an empty array means that each one
        // came out as expected.
        EXPECT_EQ(checked["unexpected"], Json::array()) << checked["unexpected"];
    }
}

}  // namespace
}  // namespace pelko::test
