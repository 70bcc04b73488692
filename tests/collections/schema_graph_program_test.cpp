/*
 * Runs the program end to end against a fresh database and drives it through its ipc command line,
 * from an empty workspace to a finished project graph. Only the identity and the organization are
 * made directly through a database pool; the later steps send JSON arguments and read JSON
 * replies. Each step feeds on ids, paths or schemas returned by earlier ones, so the order
 * matters: the schema comes before the records, the rename before the drop, and the promotion
 * before the graph is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace schema_graph_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// A non-zero exit is recorded as a non-fatal failure and gives a null Json, so the test goes on.
// Callers that cannot work with null assert on the reply themselves, as is done for the project
// and the brief.
Json tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    test::Finished run = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    if (run.exit_code != 0) return nullptr;
    return Json::parse(run.out);
}

// Every command of collections and graphs, as the front end names them.
const Strings COMMANDS = {
    "list_collections",
    "create_collection",
    "set_collection_archived",
    "delete_collection",
    "update_collection_schema",
    "rename_field",
    "rename_field_option",
    "list_records",
    "read_record",
    "create_record",
    "write_record",
    "rename_record",
    "delete_record",
    "set_record_appearance",
    "set_record_archived",
    "promote_member_to_doc",
    "promote_member_to_subdoc",
    "list_views",
    "create_view",
    "update_view",
    "delete_view",
    "change_view_type",
    "set_view_order",
    "set_record_order",
    "query_records",
    "graph_project",
    "graph_space",
};

TEST(SchemaGraphProgram, RenameDropPromoteThenTheGraphShowsTheNewDocument) {
    std::string url = test::fresh_database_url("schema_graph_program");
    fs::path data = test::temp_dir("sgp");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"PELKO_DATA_HOME", data.string()}}});
    ASSERT_TRUE(program.wait_ready());

    // The dispatcher knows every name: a call with no arguments fails on its arguments, never on its name.
    ASSERT_EQ(COMMANDS.size(), 27u);
    // Only the error text is checked, not the exit code, so a command that accepts empty arguments
    // passes as well. The loop runs before the test has made any workspace or project.
    for (const std::string& command : COMMANDS) {
        test::Finished run = test::run_tavlin({"ipc", command, "{}"}, program.environment());
        EXPECT_EQ(run.err.find("not found"), std::string::npos) << command << ": " << run.err;
    }

    // The pool opens the same database as the running program, so the organization made here is
    // the one create_workspace refers to by id.
    db::Pool pool = db::connect(url);
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    std::string org = workspace::ensure_organization(pool, "org_sgp", "Sgp").id;
    fs::path ws_root = data / org;
    Json ws = tavlin_ipc(program, "create_workspace",
                         {{"organizationId", org}, {"name", "Workspace"}, {"rootPath", ws_root}});
    Json project = tavlin_ipc(program, "create_project",
                              {{"workspaceId", ws["id"]}, {"name", "Plans"}, {"slug", "plans"}});
    ASSERT_TRUE(project.is_object()) << project;
    // Takes the arguments by value and adds the project id, so each call site lists only what is
    // particular to it.
    auto in_project = [&](Json args) {
        args["projectId"] = project["id"];
        return args;
    };
    // The path is fixed here, and the assertion on create_collection below confirms that "Tasks"
    // really becomes "tasks".
    auto coll = [&](Json args) {
        args["collRel"] = "tasks";
        return in_project(std::move(args));
    };

    // The document the record links to exists first, so that the link resolves when it is indexed.
    Json brief = tavlin_ipc(program, "create_doc", in_project({{"dirRel", "docs"}, {"title", "Brief"}}));
    ASSERT_TRUE(brief.is_object()) << brief;
    ASSERT_EQ(tavlin_ipc(program, "create_collection", in_project({{"name", "Tasks"}}))["rel_path"], "tasks");
    // Field order counts: Status is index 0 and Notes index 1, and the checks and the erase
    // further down address them by position.
    Json schema = {
        {"name", "Tasks"},
        {"fields",
         {{{"name", "Status"}, {"type", "select"}, {"options", {{{"value", "Open"}}, {{"value", "Done"}}}}},
          {{"name", "Notes"}, {"type", "string"}}}}};
    tavlin_ipc(program, "update_collection_schema", coll({{"schema", schema}}));
    Strings ids;
    for (auto [title, status] :
         std::vector<std::pair<std::string, std::string>>{{"Launch", "Open"}, {"Venue", "Done"}}) {
        // A record is created empty and gets its title, data and body in a second call. ids[0] is
        // therefore Launch (Open) and ids[1] is Venue (Done).
        std::string id = tavlin_ipc(program, "create_record", coll({}))["rec_id"];
        tavlin_ipc(program, "write_record",
                   coll({{"recId", id},
                         {"data", {{"Status", status}, {"Notes", "n"}}},
                         {"title", title},
                         {"body", "See [[Brief]]."}}));
        ids.push_back(id);
    }
    // No grouping field is passed; the view picks Status, the one select field in the schema.
    Json board = tavlin_ipc(program, "create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    EXPECT_EQ(board["config"]["groupBy"], "Status");

    Json renamed = tavlin_ipc(program, "rename_field", coll({{"oldName", "Status"}, {"newName", "State"}}));
    EXPECT_EQ(renamed["schema"]["fields"][0]["name"], "State");
    // The drop starts from the schema returned by the rename. The local schema still says Status,
    // so sending that one would bring the old name back.
    Json dropped_schema = renamed["schema"];
    dropped_schema["fields"].erase(1);
    tavlin_ipc(program, "update_collection_schema", coll({{"schema", dropped_schema}}));
    // Both schema changes must reach the stored records: the key Status has become State, and
    // Notes is gone.
    for (const std::string& id : ids) {
        Json data_now = tavlin_ipc(program, "read_record", coll({{"recId", id}}))["data"];
        EXPECT_TRUE(data_now.contains("State")) << data_now;
        EXPECT_FALSE(data_now.contains("Status")) << data_now;
        EXPECT_FALSE(data_now.contains("Notes")) << data_now;
    }

    // The file name comes from the title, Launch giving launch.md, and the record leaves the
    // collection, whose count falls from two to one.
    Json promoted =
        tavlin_ipc(program, "promote_member_to_doc", coll({{"recId", ids[0]}, {"destDir", "notes"}}));
    EXPECT_EQ(promoted, "notes/launch.md");
    EXPECT_TRUE(fs::exists(ws_root / "plans/notes/launch.md"));
    EXPECT_EQ(tavlin_ipc(program, "list_records", coll({})).size(), 1u);

    Json graph = tavlin_ipc(program, "graph_project", in_project({}));
    std::set<std::string> node_ids;
    for (const Json& n : graph["nodes"]) node_ids.insert(n["id"]);
    // The new document keeps the id it had as a record, which is why ids[0] can be looked up among
    // the nodes.
    EXPECT_TRUE(node_ids.contains(ids[0])) << graph;
    EXPECT_FALSE(node_ids.contains(ids[1])) << "a member is no document of the graph";
    bool linked = false;
    for (const Json& e : graph["edges"]) {
        // One single edge must match on source, target and kind. It stems from the [[Brief]] link
        // written into the record's body before the promotion.
        linked = linked || (e["src"] == ids[0] && e["dst"] == brief["doc_id"] && e["kind"] == "body");
    }
    EXPECT_TRUE(linked) << graph;
}

}  // namespace schema_graph_program_test
}  // namespace pelko
