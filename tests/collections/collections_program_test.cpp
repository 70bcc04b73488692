/*
 * Starts the program on a fresh database and a temporary data folder, then drives one collection
 * from creation to queries through `tavlin ipc` commands. Each answer feeds the next step: the
 * workspace's id goes into the project, the project's id into the collection calls, and the record
 * ids lead back to titles. The identity and the organization are written straight to the database
 * before the first command. At the end the project's git log and files are checked, so the
 * commands' effects on disk count as well as their answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace collections_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// One `tavlin ipc COMMAND JSON` run against the program; its answer, parsed.
Json tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    test::Finished run = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    // A failed run is recorded above but does not stop the test. The caller gets JSON null, which
    // a later check such as is_object() refuses.
    if (run.exit_code != 0) return nullptr;
    return Json::parse(run.out);
}

TEST(CollectionsProgram, CollectionRecordsViewsOrderAndQueryOverTheSocket) {
    std::string url = test::fresh_database_url("collections_program");
    fs::path data = test::temp_dir("colp");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"PELKO_DATA_HOME", data.string()}}});
    ASSERT_TRUE(program.wait_ready());

    db::Pool pool = db::connect(url);
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    std::string org = workspace::ensure_organization(pool, "org_coll", "Coll").id;
    fs::path ws_root = data / org;
    Json ws = tavlin_ipc(program, "create_workspace",
                         {{"organizationId", org}, {"name", "Workspace"}, {"rootPath", ws_root}});
    Json project = tavlin_ipc(program, "create_project",
                              {{"workspaceId", ws["id"]}, {"name", "Plans"}, {"slug", "plans"}});
    ASSERT_TRUE(project.is_object()) << project;
    const fs::path root = ws_root / "plans";
    // Takes its arguments by value, so each call adds the project id to its own copy. An empty
    // coll({}) starts as JSON null, which the first key assignment turns into an object.
    auto in_project = [&](Json args) {
        args["projectId"] = project["id"];
        return args;
    };

    Json collection = tavlin_ipc(program, "create_collection", in_project({{"name", "Launch Tasks"}}));
    ASSERT_EQ(collection["rel_path"], "launch-tasks");
    auto coll = [&](Json args) {
        args["collRel"] = "launch-tasks";
        return in_project(std::move(args));
    };
    std::map<std::string, std::string> titles;
    for (auto [title, effort, status] : std::vector<std::tuple<std::string, int, std::string>>{
             {"Write copy", 3, "open"}, {"Ship build", 5, "open"}, {"Book venue", 2, "done"}}) {
        std::string id = tavlin_ipc(program, "create_record", coll({}))["rec_id"];
        // Writing the title also moves the file from its id to a name made from the title, which
        // the log checks below rely on.
        EXPECT_TRUE(
            tavlin_ipc(
                program, "write_record",
                coll({{"recId", id}, {"data", {{"effort", effort}, {"status", status}}}, {"title", title}}))
                .is_null());
        titles[id] = title;
    }
    Json board = tavlin_ipc(program, "create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    EXPECT_EQ(board["rel_path"], "launch-tasks/_views/board.kanban.yaml");
    EXPECT_EQ(tavlin_ipc(program, "list_views", coll({})).size(), 1u);

    std::vector<std::string> ids;
    for (const Json& row : tavlin_ipc(program, "list_records", coll({}))) ids.push_back(row["rec_id"]);
    // Must stop the test on a wrong count, because ids[2] is read next.
    ASSERT_EQ(ids.size(), 3u);
    // Names two of the three records, so a partial order has to be accepted. The unsorted query
    // below still expects title order.
    tavlin_ipc(program, "set_record_order", coll({{"recIds", {ids[2], ids[0]}}}));

    auto query_titles = [&](Json filter, Json sort) {
        Strings out;
        for (const Json& row :
             tavlin_ipc(program, "query_records", coll({{"filter", filter}, {"sort", sort}})))
            out.push_back(titles[row["rec_id"]]);
        return out;
    };
    EXPECT_EQ(query_titles(nullptr, nullptr), (Strings{"Book venue", "Ship build", "Write copy"}));
    EXPECT_EQ(query_titles({{"status", "open"}}, {{"effort", "desc"}}),
              (Strings{"Ship build", "Write copy"}));
    // Efforts are 3, 5 and 2, so "$lt" 4 drops only Ship build.
    EXPECT_EQ(query_titles({{"effort", {{"$lt", 4}}}}, nullptr), (Strings{"Book venue", "Write copy"}));

    // One commit per file change: the descriptor, each record's creation and its move to its
    // title, and the view.
    auto [status, out] = test::run_git({"-C", root.string(), "log", "--format=%s"});
    ASSERT_EQ(status, 0);
    Strings subjects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) subjects.push_back(line);
    std::map<std::string, int> counts;
    for (const std::string& subject : subjects) ++counts[subject];
    EXPECT_EQ(counts["pelko: update launch-tasks/_collection.yaml"], 1);
    EXPECT_EQ(counts["pelko: update launch-tasks/_views/board.kanban.yaml"], 1);
    for (const std::string& id : ids) {
        EXPECT_EQ(counts["pelko: update launch-tasks/records/" + id + ".md"], 1) << id;
    }
    const std::map<std::string, std::string> slugs = {
        {"Write copy", "write-copy"}, {"Ship build", "ship-build"}, {"Book venue", "book-venue"}};
    for (const std::string& id : ids) {
        std::string moved = "launch-tasks/records/" + slugs.at(titles[id]) + ".md";
        EXPECT_TRUE(fs::exists(root / moved)) << moved;
        EXPECT_EQ(counts["pelko: move launch-tasks/records/" + id + ".md -> " + moved], 1) << moved;
    }
    // Catches a repeated commit under any subject, also one not named above. Looking up an absent
    // subject in counts adds it with 0, so a missing commit is reported here too.
    for (const auto& [subject, count] : counts) EXPECT_EQ(count, 1) << subject;
}

}  // namespace collections_program_test
}  // namespace pelko
