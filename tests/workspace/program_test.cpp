/*
 * Runs the program against a fresh database and a temporary data folder, sends it commands over
 * its socket, and then judges the result from outside, with the git command line and the file
 * system. The ids link the calls: the organization is put into the database directly, its id goes
 * into create_workspace, and the workspace id in that answer goes into create_project. Each test
 * has its own database and folder, so neither sees the other's projects.
 */
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::run_git;

TEST(WorkspaceProgram, CommandsAnswerOverTheSocketAndMakeRepositoriesOnMaster) {
    std::string url = test::fresh_database_url("workspace_program");
    fs::path data = test::temp_dir("wsp");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"PELKO_DATA_HOME", data.string()}}});
    ASSERT_TRUE(program.wait_ready());
    test::IpcAnswer probe =
        program.ipc("list_projects", {{"workspaceId", "00000000-0000-0000-0000-000000000000"}});
    // Only this exact answer skips the test; with another error the expectation below fails, since
    // the error value is not an empty array.
    if (!probe.ok && probe.value == "Command list_projects not found") {
        GTEST_SKIP() << "the workspace commands are not registered in this program yet";
    }
    EXPECT_EQ(probe.value, Json::array());

    db::Pool pool = db::connect(url);
    std::string org = workspace::ensure_organization(pool, "org_e2e", "E2E").id;
    fs::path ws_root = data / org;
    test::IpcAnswer ws = program.ipc("create_workspace",
                                     {{"organizationId", org}, {"name", "Workspace"}, {"rootPath", ws_root}});
    ASSERT_TRUE(ws.ok) << ws.value;
    test::IpcAnswer project = program.ipc(
        "create_project", {{"workspaceId", ws.value["id"]}, {"name", "Notes"}, {"slug", "notes"}});
    ASSERT_TRUE(project.ok) << project.value;
    EXPECT_EQ(project.value["mode"], "managed");
    // git prints the bare ".git" only at the top folder of a repository, so a project that merely
    // sat inside some outer repository would fail here.
    EXPECT_EQ(run_git({"-C", (ws_root / "notes").string(), "rev-parse", "--git-dir"}),
              std::make_pair(0, std::string(".git\n")));
    EXPECT_EQ(run_git({"-C", (ws_root / "notes").string(), "symbolic-ref", "HEAD"}),
              std::make_pair(0, std::string("refs/heads/master\n")));

    // The workspace root is data/<org>, so the slug "../x" would resolve to data/x, the path
    // checked below.
    test::IpcAnswer escape =
        program.ipc("create_project", {{"workspaceId", ws.value["id"]}, {"name", "X"}, {"slug", "../x"}});
    EXPECT_FALSE(escape.ok);
    EXPECT_FALSE(fs::exists(data / "x"));

    test::IpcAnswer listed = program.ipc("list_projects", {{"workspaceId", ws.value["id"]}});
    // One entry also shows that the refused project was not recorded. The assertion stops the test
    // before listed.value[0] could read from an empty list.
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["slug"], "notes");
    EXPECT_EQ(program.ipc("list_files", {{"projectId", project.value["id"]}}).value, Json::array());
    EXPECT_EQ(program.ipc("list_workspaces", {{"organizationId", org}}).value.size(), 1u);
}

// What the program keeps on this machine is excluded in the repository itself, so the user's own
// `git add -A` in a project folder leaves the channels' transcripts and the secrets out as the
// program does; a repository that was already there keeps its own exclude lines.
TEST(WorkspaceProgram, WhatStaysOnThisMachineIsExcludedFromTheUsersOwnGitAdd) {
    std::string url = test::fresh_database_url("workspace_exclude");
    fs::path data = test::temp_dir("wsx");
    test::Program program(
        {.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}, {"PELKO_DATA_HOME", data.string()}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    db::Pool pool = db::connect(url);
    std::string org = workspace::ensure_organization(pool, "org_exclude", "Exclude").id;
    fs::path ws_root = data / org;
    test::IpcAnswer ws = program.ipc("create_workspace",
                                     {{"organizationId", org}, {"name", "Workspace"}, {"rootPath", ws_root}});
    ASSERT_TRUE(ws.ok) << ws.value;
    ASSERT_EQ(run_git({"init", "-q", (ws_root / "kept").string()}).first, 0);
    // The line has no newline at its end, so appended rules must start on a line of their own;
    // otherwise "*.log/channels/" would break both patterns.
    test::write_file(ws_root / "kept" / ".git" / "info" / "exclude", "*.log");

    for (const char* slug : {"fresh", "kept"}) {
        SCOPED_TRACE(slug);
        test::IpcAnswer project =
            program.ipc("create_project", {{"workspaceId", ws.value["id"]}, {"name", slug}, {"slug", slug}});
        ASSERT_TRUE(project.ok) << project.value;
        const fs::path folder = ws_root / slug;
        for (const char* file : {"channels/0b7c/transcript.md", ".env", "app/.env.local", "notes.md",
                                 "docs/channels/plan.md", "debug.log"})
            test::write_file(folder / file, "text\n");
        ASSERT_EQ(run_git({"-C", folder.string(), "add", "-A"}).first, 0);
        // Of the six files, .env and app/.env.local are excluded in both repositories.
        // "/channels/" is anchored at the top, so docs/channels/plan.md is still staged. Only
        // "kept" has "*.log", so debug.log is staged in "fresh" alone.
        const std::string kept_log = std::string(slug) == "kept" ? "" : "debug.log\n";
        EXPECT_EQ(run_git({"-C", folder.string(), "diff", "--cached", "--name-only"}).second,
                  kept_log + "docs/channels/plan.md\nnotes.md\n");
    }
    EXPECT_EQ(test::read_file(ws_root / "kept" / ".git" / "info" / "exclude"),
              "*.log\n/channels/\n.env\n.env.*\n");
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

}  // namespace
}  // namespace pelko
