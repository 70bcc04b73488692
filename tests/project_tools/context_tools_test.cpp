/*
 * Covers the tools that add, list and remove context refs, the rows that link a home project to a
 * path in another project. Tests go through the tools where a ref is allowed, and insert rows by
 * SQL where the tools would refuse to create them, as with another workspace. Removing a ref can
 * also delete the project it points to and stop that project's watcher, so the removal test checks
 * the table and the watcher registry together.
 */
#include <gtest/gtest.h>

#include "index/source.hpp"
#include "project_tools/project_tools_world.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

class ContextTools : public ToolsWorld {
protected:
    // Names no home project, so the ref lands in the home of the default session.
    Json add(const std::string& project, const std::string& rel_path, const std::string& kind) {
        return result("project_add_context",
                      {{"project_id", project}, {"rel_path", rel_path}, {"kind", kind}});
    }
    bool project_exists(const std::string& id) {
        return scalar("select count(*) from projects where id = $1", {db::param(id)}) == "1";
    }
    // A referenced source folder of the workspace, with its running watcher.
    std::string watched_source(source::SourceWatcherRegistry& registry) {
        const auto folder = temp_dir("t34src") / "docs";
        std::filesystem::create_directories(folder);
        const workspace::Project project = source::ensure_source(pool, workspace_id, folder.string());
        source::ensure_source_watcher(*server.app, pool, workspace::get_workspace(pool, workspace_id),
                                      project);
        EXPECT_TRUE(registry.contains(project.id));
        return project.id;
    }
    // Creates the registry only when the app has none, so repeated calls return the same object
    // and keep its running watchers.
    source::SourceWatcherRegistry& registry() {
        if (!server.app->try_state<source::SourceWatcherRegistry>()) {
            server.app->manage(std::make_shared<source::SourceWatcherRegistry>());
        }
        return *server.app->try_state<source::SourceWatcherRegistry>();
    }
};

TEST_F(ContextTools, AddingTheSameTargetTwiceKeepsOneRefWithTheLatestKind) {
    const Json first = add(storage_id, "notes", "folder");
    // The padded project id is trimmed and meets the existing row, which keeps its id and changes
    // kind from folder to doc.
    const Json second = add(" " + storage_id + " ", "notes", "doc");
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(second["kind"], "doc");
    // The path, unlike the id, keeps its trailing space, so this is a second ref and the list
    // below holds two.
    EXPECT_EQ(add(storage_id, "notes/plan.md ", "file")["rel_path"], "notes/plan.md ") << "stored as sent";
    // An empty home_project_id falls back to the session's own home project.
    const Json listed = result("project_list_context", {{"home_project_id", ""}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].dump(), second.dump());
    // A different home over the same storage project sees none of these refs: they belong to the
    // home, not to the project they point to.
    EXPECT_EQ(
        result("project_list_context", Json::object(), session(new_thread(add_home("Empty", storage_id)))),
        Json::array());
}

TEST_F(ContextTools, RefsThatWouldWidenTheScopeOrBreakTheTableAreRefused) {
    // The paths fail for climbing out, for being absolute and for a .git component in the middle.
    // An explicit null home is refused while parameters are read, before any lookup.
    const struct {
        Json arguments;
        std::string answer;
    } cases[] = {
        {{{"project_id", storage_id}, {"rel_path", "../x"}, {"kind", "folder"}},
         R"(-32602 invalid path: "../x")"},
        {{{"project_id", storage_id}, {"rel_path", "/etc"}, {"kind", "folder"}},
         R"(-32602 invalid path: "/etc")"},
        {{{"project_id", storage_id}, {"rel_path", "a/.git/x"}, {"kind", "file"}},
         R"(-32602 invalid path: "a/.git/x")"},
        {{{"project_id", "nope"}, {"rel_path", "a"}, {"kind", "doc"}},
         "-32602 invalid uuid for projectId: nope"},
        {{{"project_id", storage_id}, {"rel_path", "a"}, {"kind", "doc"}, {"home_project_id", nullptr}},
         "-32602 failed to deserialize parameters: invalid type: null, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("project_add_context", c.arguments), c.answer) << c.arguments.dump();
    const std::string capital =
        call("project_add_context", {{"project_id", storage_id}, {"rel_path", "a"}, {"kind", "Doc"}});
    // An unknown kind gives the internal error code -32603 instead of the -32602 for bad
    // parameters. Only the code is checked, not the wording.
    EXPECT_TRUE(capital.starts_with("-32603 ")) << capital;

    const std::string other_ws = other_workspace();
    // A real row with a valid uuid, so the refusal comes from the workspace check and not from
    // parsing or a missing project.
    const std::string foreign_project =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'X', 'x') returning id",
               {db::param(other_ws)});
    EXPECT_EQ(
        call("project_add_context", {{"project_id", foreign_project}, {"rel_path", "a"}, {"kind", "doc"}}),
        "-32602 no project with id or folder name \"" + foreign_project + "\" in this workspace");
    const std::string foreign_home = add_home("Foreign", foreign_project, other_ws);
    EXPECT_EQ(call("project_list_context", {{"home_project_id", foreign_home}}),
              "-32602 home project is not in this workspace");
    // Checked after all the refusals: none of them may leave a row behind, in either home.
    EXPECT_EQ(scalar("select count(*) from project_contexts where home_project_id in ($1, $2)",
                     {db::param(home_id), db::param(foreign_home)}),
              "0");
}

TEST_F(ContextTools, TheLastSourceRefTakesTheReferencedProjectAndItsWatcherWithIt) {
    source::SourceWatcherRegistry& watchers = registry();
    const std::string kept = watched_source(watchers);
    const std::string dropped = watched_source(watchers);
    // The doc ref must exist before the source ref of the same project is removed, since it is
    // what keeps that project alive. The dropped project gets a source ref alone, and removing it
    // takes both project and watcher away.
    const Json doc_ref = add(kept, "guide.md", "doc");
    const Json kept_source = add(kept, "", "source");
    const Json dropped_source = add(dropped, "", "source");

    EXPECT_EQ(call("project_remove_context", {{"context_id", kept_source["id"]}}), R"(ok {"removed":true})");
    EXPECT_TRUE(project_exists(kept)) << "a doc ref still points into it";
    EXPECT_TRUE(watchers.contains(kept));

    EXPECT_EQ(call("project_remove_context", {{"context_id", dropped_source["id"]}}),
              R"(ok {"removed":true})");
    EXPECT_FALSE(project_exists(dropped));
    EXPECT_FALSE(watchers.contains(dropped));

    EXPECT_EQ(call("project_remove_context", {{"context_id", doc_ref["id"]}}), R"(ok {"removed":true})");
    // The project now has no refs left and still stays, because the ref removed last was a doc.
    EXPECT_TRUE(project_exists(kept)) << "only a source ref drops its project";
    // A ref removed already, and an id no ref ever had, are not answered as removed.
    const std::string gone = doc_ref["id"];
    EXPECT_EQ(call("project_remove_context", {{"context_id", gone}}),
              "-32602 context ref not found: " + gone);
    EXPECT_EQ(call("project_remove_context", {{"context_id", "0b7c3e8a-53f0-4c53-9a53-53d1e5e0c053"}}),
              "-32602 context ref not found: 0b7c3e8a-53f0-4c53-9a53-53d1e5e0c053");
    EXPECT_EQ(call("project_remove_context", {{"context_id", "x"}}), "-32602 invalid uuid for contextId: x");
}

TEST_F(ContextTools, ARefOfAnotherWorkspaceIsLeftInPlaceAndAnsweredAsNotFound) {
    const std::string other_ws = other_workspace();
    const std::string other_project =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'X', 'x') returning id",
               {db::param(other_ws)});
    const std::string other_home = add_home("Foreign", other_project, other_ws);
    // Inserted by SQL because project_add_context refuses a project of another workspace.
    const std::string ref = scalar(
        "insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, 'a', "
        "'doc') "
        "returning id",
        {db::param(other_home), db::param(other_project)});
    // The answer has the same wording as for an id that never existed, so the caller cannot tell
    // that the ref exists elsewhere. The count then shows that the row was not deleted despite the
    // error.
    EXPECT_EQ(call("project_remove_context", {{"context_id", ref}}), "-32602 context ref not found: " + ref);
    EXPECT_EQ(scalar("select count(*) from project_contexts where id = $1", {db::param(ref)}), "1");
}

}  // namespace
}  // namespace pelko::test
