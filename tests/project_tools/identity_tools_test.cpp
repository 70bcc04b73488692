#include <gtest/gtest.h>

#include "tools/registrations.hpp"
#include "project_tools/project_tools_world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

class IdentityTool : public ToolsWorld {
protected:
    // The project agent row as "name|driver|model|mode", nulls as "-".
    std::string agent_row() {
        db::Result r = pool.acquire()->exec(
            "select name, default_driver, default_model, default_mode from project_agent_cache where "
            "home_project_id = $1",
            {db::param(home_id)});
        if (r.rows() == 0) return "<none>";
        std::string out;
        // A row with only the name Atlas and the mode autoAccept reads "Atlas|-|-|autoAccept";
        // column 0 gets no separator.
        for (int c = 0; c < r.columns(); ++c) out += (c ? "|" : "") + r.get(0, c).value_or("-");
        return out;
    }
};

TEST_F(IdentityTool, EngineAndModelAreCheckedBeforeAnythingIsStored) {
    const struct {
        Json arguments;
        std::string answer;
    } cases[] = {
        {{{"name", "Atlas"}, {"default_model", "sonnet"}},
         "-32602 default_model requires default_driver (model ids are engine-specific) — omit both to keep "
         "the "
         "user's defaults"},
        {{{"name", "Atlas"}, {"default_driver", "codex"}, {"default_model", "sonnet"}},
         "-32602 model \"sonnet\" does not belong to engine \"codex\" — omit default_model to use the "
         "engine's "
         "own default"},
        {{{"name", "Atlas"}, {"default_driver", "Codex"}},
         "-32602 default_driver must be \"codex\" or \"claudeCode\""},
        {{{"name", "Atlas"}, {"default_mode", "bypass"}}, "-32602 bypass cannot be a default mode"},
        {{{"name", "Atlas"}, {"home_project_id", nullptr}},
         "-32602 failed to deserialize parameters: invalid type: null, expected a string"},
    };
    // The cases share one fixture with no stored agent, so a single case that stored something
    // would show in the two checks after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(call("set_identity", c.arguments), c.answer);
    }
    EXPECT_EQ(agent_row(), "<none>");
    EXPECT_EQ(count_events("project-agent://changed"), 0u);
}

TEST_F(IdentityTool, AMatchingEngineAndModelAreStoredAndTheNameAnsweredAsGiven) {
    EXPECT_EQ(call("set_identity",
                   {{"name", " Atlas "}, {"default_driver", "claudeCode"}, {"default_model", "claude-x"}}),
              R"(ok {"ok":true,"name":" Atlas "})");
    // default_mode was not given, so it stays null and shows as "-". The blanks around the name
    // are stored too.
    EXPECT_EQ(agent_row(), " Atlas |claudeCode|claude-x|-");
    // The home project is named outright here, with blanks around its id. The row of home_id still
    // changes, so the id is trimmed while the name is not.
    EXPECT_EQ(call("set_identity", {{"name", "Atlas"},
                                    {"default_driver", "codex"},
                                    {"default_model", "gpt-5"},
                                    {"home_project_id", "  " + home_id + " "}}),
              R"(ok {"ok":true,"name":"Atlas"})");
    EXPECT_EQ(agent_row(), "Atlas|codex|gpt-5|-");
    // One event for each of the two stored identities.
    EXPECT_EQ(count_events("project-agent://changed"), 2u);
}

TEST_F(IdentityTool, AutoAcceptNeedsASessionThatAlreadyRunsWithoutApprovals) {
    // The thread's stored mode has to be something other than autoAccept for the refusal below.
    exec("update agent_threads set permission_mode = 'plan' where id = $1", {db::param(thread_id)});
    const Json asked = {{"name", "Atlas"}, {"default_mode", "autoAccept"}};
    EXPECT_EQ(
        call("set_identity", asked),
        "-32602 default_mode autoAccept needs a session that already runs in autoAccept — ask the user to "
        "change it in the agent settings");
    EXPECT_EQ(agent_row(), "<none>");
    EXPECT_EQ(call("set_identity", {{"name", "Atlas"}, {"default_mode", "plan"}}),
              R"(ok {"ok":true,"name":"Atlas"})");

    // The mode the session runs in now counts, as a change made during the session sets it.
    mcp_native::set_mode_override(thread_id, "bypass");
    // The stored permission_mode is still 'plan'; the override alone turns the same arguments from
    // refused to accepted, and the new mode replaces the 'plan' default stored just before.
    EXPECT_EQ(call("set_identity", asked), R"(ok {"ok":true,"name":"Atlas"})");
    EXPECT_EQ(agent_row(), "Atlas|-|-|autoAccept");
}

TEST_F(IdentityTool, AHomeProjectOfAnotherWorkspaceIsRefusedWithoutSideEffects) {
    const std::string other_ws = other_workspace();
    const std::string other_storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'X', 'x') returning id",
               {db::param(other_ws)});
    // Storage project and home project both belong to the other workspace, so the id is a real one
    // and only the workspace is wrong.
    const std::string foreign = add_home("Foreign", other_storage, other_ws);
    EXPECT_EQ(call("set_identity", {{"name", "Atlas"}, {"home_project_id", foreign}}),
              "-32602 home project is not in this workspace");
    EXPECT_EQ(
        scalar("select count(*) from project_agent_cache where home_project_id = $1", {db::param(foreign)}),
        "0");
    // A session without a thread has no home project to fall back on, so leaving the id out is
    // refused.
    EXPECT_EQ(call("set_identity", {{"name", "Atlas"}}, session(std::nullopt)),
              "-32602 no homeProjectId given, and this is not a project session");
}

}  // namespace
}  // namespace pelko::test
