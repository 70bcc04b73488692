/*
 * Runs the real program beside fake cloud services and a fresh database, and asks it for a
 * workspace's security posture through the command line. The database rows and the signed-in
 * session are in place before the program starts. A table of steps then gets and sets the posture
 * under changing organisation policies, comparing the exit code, both output streams and the exact
 * settings file. The steps share one program and one settings file, so their order matters. At the
 * end the same commands are tried signed out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cloud/cloud.hpp"
#include "core/db.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "tools/security.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

TEST(PostureProgram, BothCommandsAnswerOverTavlinIpcOnTheRealProgram) {
    // The program shares the signed-in world's session file and fake services; its app data
    // (policy cache, settings) is its own.
    test::CloudWorld world;
    const std::string org = "org_posture";
    world.sign_in(test::fresh_token("posture", org), org, "user_posture");
    // Has to be read after sign_in, and serves below as the key of the policy cache.
    const std::string account = *cloud::active_account_key();

    const std::string url = test::fresh_database_url("posture_program");
    db::Pool pool = db::connect(url);
    const std::string organization_id = workspace::ensure_organization(pool, org, "Posture").id;
    const std::string workspace_id =
        pool.acquire()
            ->exec(
                "insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
                {db::param(organization_id), db::param((world.home() / "ws").string())})
            .text(0, 0);

    const fs::path home = world.home();
    test::Program program(
        {.env = {{"DATABASE_URL", url},
                 {"PELKO_UNSAFE_ENV", "1"},
                 {"PELKO_SESSION_STORE", "file:" + (home / "sessions" / "session.json").string()},
                 {"CLOUD_URL", world.cloud.base_url()},
                 {"WORKOS_API_URL", world.identity.base_url()}},
         .home = home});
    ASSERT_TRUE(program.wait_ready()) << program.err();

    // The value depends on the machine the test runs on, so it is asked for rather than fixed.
    const std::string supported = security::kernel_sandbox_supported() ? "true" : "false";
    // Builds the whole line expected on stdout, key order and final newline included.
    const auto info = [&](const char* posture, bool managed) {
        return std::string(R"({"posture":")") + posture + R"(","managed":)" + (managed ? "true" : "false") +
               R"(,"kernel_sandbox_supported":)" + supported + "}\n";
    };
    const std::string settings = (program.app_data() / "security" / "settings.json").string();
    const std::string sandboxed_file =
        std::string("{\n  \"schema_version\": 1,\n  \"workspace_postures\": {\n    \"") + workspace_id +
        "\": \"sandboxed\"\n  }\n}";
    // Going back to full_access takes the workspace's entry out but leaves the file in place with
    // an empty map.
    const std::string empty_file = "{\n  \"schema_version\": 1,\n  \"workspace_postures\": {}\n}";

    // Each step may first put an organisation posture in the program's policy cache.
    struct Step {
        // None leaves the cache as the steps before left it.
        std::optional<security::Posture> organisation;
        std::string command;
        std::string args;
        int exit_code;
        std::string out;
        std::string err;
        // The settings file afterwards; none: not there.
        std::optional<std::string> file;
    };
    const std::string managed = "this workspace's security posture is managed by your organization\n";
    // Before any policy the answer is full_access and no file exists; a refused set does not
    // create one. Setting sandboxed writes the file. A FullAccess policy then overrides the answer
    // while the file keeps sandboxed, and a set is refused. Under the Sandboxed policy the
    // capitalised word gets the managed error, not the unknown-posture one, so the policy is
    // checked before the word. MembersChoose hands the choice back: managed turns false and
    // full_access can be set.
    const Step steps[] = {
        {std::nullopt, "security_posture_get", "{}", 0, info("full_access", false), "", std::nullopt},
        {std::nullopt, "security_posture_set", R"({"posture":"Sandboxed"})", 1, "",
         "unknown security posture: Sandboxed\n", std::nullopt},
        {std::nullopt, "security_posture_set", "{}", 1, "",
         "invalid args `posture` for command `security_posture_set`: command security_posture_set missing "
         "required key posture\n",
         std::nullopt},
        {std::nullopt, "security_posture_set", R"({"posture":"sandboxed"})", 0, info("sandboxed", false), "",
         sandboxed_file},
        {std::nullopt, "security_posture_get", "{}", 0, info("sandboxed", false), "", sandboxed_file},
        {security::Posture::FullAccess, "security_posture_get", "{}", 0, info("full_access", true), "",
         sandboxed_file},
        {security::Posture::FullAccess, "security_posture_set", R"({"posture":"full_access"})", 1, "",
         managed, sandboxed_file},
        {security::Posture::Sandboxed, "security_posture_set", R"({"posture":"Sandboxed"})", 1, "", managed,
         sandboxed_file},
        {security::Posture::Sandboxed, "security_posture_get", "{}", 0, info("sandboxed", true), "",
         sandboxed_file},
        {security::Posture::MembersChoose, "security_posture_set", R"({"posture":"full_access"})", 0,
         info("full_access", false), "", empty_file},
        {security::Posture::MembersChoose, "security_posture_get", "{}", 0, info("full_access", false), "",
         empty_file},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command + " " + step.args);
        if (step.organisation) {
            security::OrgPolicy policy;
            policy.posture = *step.organisation;
            // Written while the program runs, so a step passes only if the new policy is taken up
            // without a restart.
            test::write_file(program.app_data() / "policy-cache.json",
                             nlohmann::ordered_json{{account, policy.to_json()}}.dump());
        }
        const test::Finished finished =
            test::run_tavlin({"ipc", step.command, step.args}, program.environment());
        EXPECT_EQ(finished.exit_code, step.exit_code);
        EXPECT_EQ(finished.out, step.out);
        EXPECT_EQ(finished.err, step.err);
        if (step.file) {
            EXPECT_EQ(test::read_file(settings), *step.file);
        } else {
            EXPECT_FALSE(fs::exists(settings));
        }
    }

    // Without a session there is no active workspace to answer for.
    world.sign_out();
    // Both commands get the same arguments. The posture is a valid one, so the set fails for want
    // of an organisation alone, and the last check shows that it left the file as it was.
    for (const char* command : {"security_posture_get", "security_posture_set"}) {
        const test::Finished finished =
            test::run_tavlin({"ipc", command, R"({"posture":"sandboxed"})"}, program.environment());
        EXPECT_EQ(finished.exit_code, 1) << command;
        EXPECT_EQ(finished.err, "no active organization\n") << command;
    }
    EXPECT_EQ(test::read_file(settings), empty_file);
}

}  // namespace
}  // namespace pelko
