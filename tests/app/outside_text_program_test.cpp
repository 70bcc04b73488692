/*
 * Starts the real program against a fake cloud, sends it commands through its socket, and checks
 * both the exact refusal text and what did not happen as a result. Each test builds its own world,
 * so neither sees the other's stored rows or recorded requests. The request record is cleared
 * after start-up and before the bad calls, so that what it holds at the end dates from after the
 * start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/home_program.hpp"
#include "support/tavlin_ipc.hpp"

// Texts from outside that would change what the program sends or stores: refused by the real
// program, over its socket, before anything goes out.
namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(OutsideTextProgram, AnArgumentHoldingANulIsRefusedByNameAndNothingIsStoredOrSent) {
    test::HomeProgramWorld world("outside_text_program", "org_text", "Text");
    ASSERT_EQ(world.start(), "");
    const test::Program& program = *world.program;
    // The explicit length keeps both characters, NUL and 'x'; without it the string would end at
    // the NUL and be empty. Code that stopped at the NUL would read "en" + nul as plain "en", a
    // value that looks ordinary.
    const std::string nul = std::string("\0x", 2);
    const auto refused = [](const std::string& argument) {
        return "argument `" + argument + "` holds a NUL character, which no argument may hold\n";
    };
    // Taken before the bad calls and compared whole afterwards, so a patch that was refused yet
    // partly stored would show.
    const test::IpcAnswer meetings_before = test::tavlin_ipc(program, "meetings_get_settings");
    const test::IpcAnswer dictation_before = test::tavlin_ipc(program, "dictation_get_settings");
    ASSERT_TRUE(meetings_before.ok && dictation_before.ok) << program.err();
    const std::string projects = world.scalar("select count(*) from home_projects");
    world.cloud.http().clear_requests();

    const fs::path zip = world.root.parent_path() / "good.zip";
    struct Case {
        const char* command;
        Json args;
        std::string argument;
    };
    // The name expected is that of the top-level argument: a NUL in `language` inside `patch` is
    // reported as `patch`.
    const Case cases[] = {
        {"template_install_local",
         {{"workspaceId", world.workspace_id}, {"sourcePath", zip.string() + nul}, {"kind", "zip"}},
         "sourcePath"},
        {"meetings_set_settings", {{"patch", {{"language", "en" + nul}}}}, "patch"},
        {"publication_publish",
         {{"projectId", world.space}, {"kind", "doc" + nul}, {"sourcePath", "a.md"}, {"html", "<p/>"}},
         "kind"},
        {"publication_publish",
         {{"projectId", world.space}, {"kind", "doc"}, {"sourcePath", "a.md" + nul}, {"html", "<p/>"}},
         "sourcePath"},
        {"dictation_set_settings", {{"patch", {{"hotkey", "Ctrl+" + nul}}}}, "patch"},
    };
    for (const Case& c : cases) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, refused(c.argument)) << c.command;
    }
    EXPECT_TRUE(world.cloud.http().requests().empty());
    EXPECT_EQ(test::tavlin_ipc(program, "meetings_get_settings").value, meetings_before.value);
    EXPECT_EQ(test::tavlin_ipc(program, "dictation_get_settings").value, dictation_before.value);
    EXPECT_EQ(world.scalar("select count(*) from home_projects"), projects);
}

TEST(OutsideTextProgram, AnEmptyIdIsRefusedBeforeItBecomesAnEmptyPathSegment) {
    test::HomeProgramWorld world("empty_id_program", "org_empty", "Empty");
    ASSERT_EQ(world.start(), "");
    const test::Program& program = *world.program;
    world.cloud.http().clear_requests();

    // The argument's name travels with the command because `task_run_get` takes `runId`; its
    // refusal still reads "invalid id".
    const std::pair<const char*, const char*> calls[] = {
        {"task_webhook_rotate", "id"}, {"task_webhook_reveal", "id"}, {"tasks_run_now", "id"},
        {"tasks_delete", "id"},        {"task_run_get", "runId"},
    };
    for (const auto& [command, argument] : calls) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, {{argument, ""}});
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, "invalid id: \"\"\n") << command;
    }
    // Only paths that begin with "/task" count, so an unrelated request made meanwhile does not
    // fail the test.
    for (const test::RecordedRequest& request : world.cloud.http().requests())
        EXPECT_FALSE(request.path.starts_with("/task")) << request.method << " " << request.target;
}

}  // namespace
}  // namespace pelko
