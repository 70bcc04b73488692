/*
 * Checks project_rename by its reply, the stored name, the folder on disk and the events sent. A
 * normal rename changes name and folder together and sends one change event. A thread listed as a
 * launch thread gets only a pending event, and a refused rename leaves everything as it was.
 */
#include <gtest/gtest.h>

#include "agent/manager.hpp"
#include "identity/identity.hpp"
#include "project_tools/project_tools_world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class RenameTool : public ToolsWorld {
protected:
    // The folder moves as a commit of the storage project, which needs its author.
    RenameTool() { identity::get_or_create_identity(pool, "Ann", "ann@example.com"); }

    // Reads the database rather than the tool's reply, so a reply that claims a rename without
    // storing it would be noticed.
    std::string name_of(const std::string& id) {
        return scalar("select name from home_projects where id = $1", {db::param(id)});
    }
    // Takes a string as the piece because "é" is more than one byte in UTF-8 and cannot be
    // repeated as a single char.
    static std::string repeated(const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    }
};

TEST_F(RenameTool, TheNameBecomesASlugAndTheFolderMoves) {
    // The inner folder shows that the contents move along, and that the target is not just created
    // empty.
    fs::create_directories(storage_root() / "road-map" / "notes");
    // Outer blanks are dropped, letters are lowered and the inner blank becomes a hyphen: "  Beta
    // Launch  " gives "beta-launch".
    EXPECT_EQ(call("project_rename", {{"name", "  Beta Launch  "}}),
              R"(ok {"ok":true,"name":"beta-launch"})");
    EXPECT_EQ(name_of(home_id), "beta-launch");
    EXPECT_TRUE(fs::is_directory(storage_root() / "beta-launch" / "notes"));
    EXPECT_FALSE(fs::exists(storage_root() / "road-map"));
    EXPECT_EQ(count_events("home://projects-changed"), 1u);

    // Without a thread there is no project to infer, so the id must be given. The same call with
    // the id succeeds, and the accented letters stay in the slug.
    EXPECT_EQ(call("project_rename", {{"name", "Gestão de Tráfego"}}, session(std::nullopt)),
              "-32602 no homeProjectId given, and this is not a project session");
    EXPECT_EQ(call("project_rename", {{"name", "Gestão de Tráfego"}, {"home_project_id", home_id}},
                   session(std::nullopt)),
              R"(ok {"ok":true,"name":"gestão-de-tráfego"})")
        << "a session without a thread renames at once";
}

TEST_F(RenameTool, NamesThatCannotBeASlugAreRefusedWithoutAnySideEffect) {
    const std::string other_ws = other_workspace();
    const std::string foreign = add_home("Foreign", storage_id, other_ws);
    // The rows also fix the order of the checks: a blank name is reported even when the project is
    // foreign. A null id is refused as a wrong type, and a malformed one is quoted back with its
    // blanks.
    const struct {
        Json arguments;
        std::string answer;
    } cases[] = {
        {{{"name", "   "}}, "-32602 name must not be empty"},
        {{{"name", " -- !? "}}, "-32602 name must contain at least one letter or number"},
        {{{"name", repeated("é", 121)}}, "-32602 name must be at most 120 characters"},
        {{{"name", "   "}, {"home_project_id", foreign}}, "-32602 name must not be empty"},
        {{{"name", "Beta"}, {"home_project_id", foreign}}, "-32602 home project is not in this workspace"},
        {{{"name", "Beta"}, {"home_project_id", nullptr}},
         "-32602 failed to deserialize parameters: invalid type: null, expected a string"},
        {{{"name", "Beta"}, {"home_project_id", " nope "}}, "-32602 invalid uuid for homeProjectId:  nope "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("project_rename", c.arguments), c.answer) << c.arguments.dump();
    EXPECT_EQ(name_of(home_id), "Road Map");
    EXPECT_EQ(name_of(foreign), "Foreign");
    EXPECT_EQ(count_events("home://projects-changed"), 0u);

    // Comes last because it does rename the project. The name is 240 bytes long in UTF-8 and
    // passes, while 121 characters were refused above.
    EXPECT_EQ(call("project_rename", {{"name", repeated("é", 120)}}),
              "ok " + nlohmann::ordered_json({{"ok", true}, {"name", repeated("é", 120)}}).dump())
        << "the limit counts characters, not bytes";
}

TEST_F(RenameTool, ALaunchSessionOnlyRegistersTheSlug) {
    agent::AgentManager manager{pool, agent::DriverRegistry(std::nullopt, std::nullopt),
                                agent::ShellCallbacks{}};
    {
        // The set is changed under its lock, and the block releases that lock before the tool is
        // called.
        std::lock_guard guard(manager.launch_threads()->lock);
        manager.launch_threads()->ids.insert(thread_id);
    }
    fs::create_directories(storage_root() / "road-map");
    const std::string deferred =
        R"(ok {"ok":true,"name":"beta-launch","deferred":true,"note":"Rename registered. In this launch session the folder move is applied by the app after your turn ends — it is safe to keep working now. Do not call project_rename again."})";
    EXPECT_EQ(call("project_rename", {{"name", " Beta  Launch!"}}), deferred);
    // A repeated call gets the same reply, yet it sends its own pending event, which is why two
    // are expected below.
    EXPECT_EQ(call("project_rename", {{"name", " Beta  Launch!"}}), deferred);
    // Name and folder are both untouched, and no change event goes out, because the move is left
    // for later.
    EXPECT_EQ(name_of(home_id), "Road Map");
    EXPECT_TRUE(fs::is_directory(storage_root() / "road-map"));
    const std::vector<Json> pending = payloads("launch://rename-pending");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], Json({{"homeProjectId", home_id}, {"name", "beta-launch"}}));
    EXPECT_EQ(count_events("home://projects-changed"), 0u);
}

TEST_F(RenameTool, ACollisionWithAnotherFolderFailsAndKeepsTheName) {
    fs::create_directories(storage_root() / "road-map");
    fs::create_directories(storage_root() / "taken");
    // The clash is on the slug, not the typed name: "Taken" becomes "taken", which exists on disk
    // although no project was added for it here.
    const std::string answer = call("project_rename", {{"name", "Taken"}});
    EXPECT_EQ(answer, "-32602 a folder named \"taken\" already exists in this space");
    EXPECT_EQ(name_of(home_id), "Road Map");
    EXPECT_TRUE(fs::is_directory(storage_root() / "road-map"));
    EXPECT_EQ(count_events("home://projects-changed"), 0u);
}

}  // namespace
}  // namespace pelko::test
