/*
 * Starts the whole program against a fake release host and follows engine installs both through
 * the engines_install command and through the one that runs by itself at start. The first test
 * restarts the program on the same home, and the runs build on each other through the stored
 * default engine and the copies on disk, so their order matters. A start-up install sends no
 * reply, so its result is awaited in the log or on disk. The second test uses release addresses
 * that hold a password and checks that nothing is fetched and the password does not show.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engines/installs.hpp"
#include "support/fake_release.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "util/sha256.hpp"

namespace pelko::engines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(InstallsProgram, TheInstallCommandAndTheStartUpInstallFetchFromTheReleaseHosts) {
    test::FakeRelease release;
    auto env = release.environment();
    env["DATABASE_URL"] = test::fresh_database_url("installs_program");
    // No value at all, because "0" would switch the managed copies off.
    env["PELKO_MANAGED_ENGINES"] = std::nullopt;
    // The manifest still names the checksum of the sound binary, so this one downloads well and
    // fails only when it is checked.
    const std::string tampered = "#!/bin/sh\necho tampered\n";
    release.serve_claude_binary(tampered);

    // Empty for the first start, which brings its own home; start keeps that home here and hands
    // it to the later ones.
    std::optional<fs::path> home;
    const auto start = [&](const std::map<std::string, std::optional<std::string>>& extra = {}) {
        // Works on a copy, so that `extra` holds for this one start and does not carry over to the
        // next.
        auto options_env = env;
        for (const auto& [name, value] : extra) options_env[name] = value;
        auto program =
            std::make_unique<test::Program>(test::Program::Options{.env = options_env, .home = home});
        EXPECT_TRUE(program->wait_ready()) << program->err();
        home = program->home();
        return program;
    };
    // Reads the file anew on each call, as the polling below needs. It must not be called before
    // start has filled in home.
    const auto log_text = [&] {
        return test::read_file(*home / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log");
    };

    {
        auto program = start();
        const fs::path engines = program->app_data() / "engines";

        const test::IpcAnswer unknown = program->ipc("engines_install", {{"kind", "cursor"}});
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.value, "unknown engine: cursor");

        const test::IpcAnswer codex = program->ipc("engines_install", {{"kind", "codex"}});
        EXPECT_TRUE(codex.ok) << codex.value;
        // What lands in the version folder is the program taken out of the archive, not the
        // archive.
        EXPECT_EQ(test::read_file(engines / "codex" / "0.144.1" / "codex"), release.codex_binary());
        // The answer is the overview, the installed engine managed.
        ASSERT_TRUE(codex.value.is_array()) << codex.value;
        // Stays false when the list has no codex entry, so a missing entry fails the test too.
        bool codex_managed = false;
        for (const auto& entry : codex.value) {
            if (entry.at("kind") == "codex") codex_managed = entry.at("managed") == true;
        }
        EXPECT_TRUE(codex_managed) << codex.value;
        const test::IpcAnswer overview = program->ipc("engines_overview");
        ASSERT_TRUE(overview.ok) << overview.value;
        EXPECT_EQ(overview.value, codex.value);

        // Only the outermost message of a failed install reaches the caller.
        const test::IpcAnswer claude = program->ipc("engines_install", {{"kind", "claudeCode"}});
        EXPECT_FALSE(claude.ok);
        EXPECT_EQ(claude.value, "claude binary checksum mismatch");
        // A version folder left behind by a failed install could later pass for an installed copy.
        EXPECT_FALSE(fs::exists(engines / "claude" / "2.1.224"));

        // The choice is kept in the home and decides which engine the later starts fetch by
        // themselves.
        EXPECT_TRUE(program->ipc("set_agent_defaults", {{"defaults", {{"driver", "claudeCode"}}}}).ok);
        program->terminate();
    }

    // The start-up install of the default engine fails with the whole chain in the log.
    const std::string warning =
        "managed engine install failed for claude 2.1.224 (falling back to the user's binary): claude binary "
        "checksum mismatch: sha256 mismatch: expected " +
        release.claude_sha256() + ", got " + sha256::hex_digest(tampered);
    {
        auto program = start();
        // No command is sent in this run, the start alone sets off the install. It may end after
        // the program is ready, so the log is polled for up to 60 seconds.
        EXPECT_TRUE(test::eventually([&] { return log_text().find(warning) != std::string::npos; },
                                     std::chrono::seconds(60)))
            << log_text();
        program->terminate();
    }

    // Once the release is sound the start-up install puts the default engine in place.
    release.serve_claude_binary(release.claude_binary());
    // Forgets the downloads of the earlier runs, so that the count below covers this start alone.
    release.http().clear_requests();
    {
        auto program = start();
        const fs::path claude = program->app_data() / "engines" / "claude" / "2.1.224" / "claude";
        // Compares the whole content, so a file that is only partly written does not count as
        // done.
        EXPECT_TRUE(test::eventually([&] { return test::read_file(claude) == release.claude_binary(); },
                                     std::chrono::seconds(60)));
        // The command then finds the copy in place.
        EXPECT_TRUE(program->ipc("engines_install", {{"kind", "claudeCode"}}).ok);
        // The one request is that of the start-up install; a second would mean that the command
        // fetched the binary again.
        EXPECT_EQ(release.http().count("GET", release.claude_binary_path()), 1u);
        program->terminate();
    }

    // Switched off, the managed copies are not offered even though they are on disk.
    {
        // Both copies are on disk from the earlier runs, so the refusals below come from the
        // switch and not from a missing file.
        auto program = start({{"PELKO_MANAGED_ENGINES", "0"}});
        const test::IpcAnswer codex = program->ipc("engines_install", {{"kind", "codex"}});
        EXPECT_FALSE(codex.ok);
        EXPECT_EQ(codex.value, "managed engines are disabled (PELKO_MANAGED_ENGINES=0)");
        EXPECT_TRUE(test::eventually(
            [&] {
                return log_text().find(
                           "managed engine install failed for claude 2.1.224 (falling back to the "
                           "user's binary): managed engines are disabled (PELKO_MANAGED_ENGINES=0)") !=
                       std::string::npos;
            },
            std::chrono::seconds(60)));
        program->terminate();
    }
}

// An address with a user and password is refused by both engines before anything is sent, and the
// refusal must not repeat either of them.
TEST(InstallsProgram, AReleaseAddressWithAPasswordIsRefusedAndNeverShown) {
    test::FakeRelease release;
    auto env = release.environment();
    env["DATABASE_URL"] = test::fresh_database_url("installs_password");
    env["PELKO_MANAGED_ENGINES"] = std::nullopt;
    const std::string with_password = "http://ann53:hunter53@" + release.http().base_url().substr(7);
    env["PELKO_CLAUDE_RELEASES_URL"] = with_password + "/claude-code-releases";
    env["PELKO_GITHUB_API_URL"] = with_password;
    env["PELKO_GITHUB_DOWNLOAD_URL"] = with_password;
    test::Program program(test::Program::Options{.env = env});
    ASSERT_TRUE(program.wait_ready()) << program.err();

    for (const char* kind : {"codex", "claudeCode"}) {
        const test::IpcAnswer answer = program.ipc("engines_install", {{"kind", kind}});
        EXPECT_FALSE(answer.ok) << kind;
        const std::string text = answer.value.dump();
        EXPECT_NE(text.find("refusing to fetch url (http://127.0.0.1:"), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter53"), std::string::npos) << text;
        EXPECT_EQ(text.find("ann53"), std::string::npos) << text;
    }
    // Not one request arrived, so the refusal comes before any connection and not as a reaction to
    // an answer.
    EXPECT_TRUE(release.http().requests().empty());
    const std::string log =
        test::read_file(program.home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log");
    EXPECT_EQ(log.find("hunter53"), std::string::npos) << log;
    program.terminate();
    // Looked at after terminate, so that what the program writes while shutting down is covered as
    // well.
    EXPECT_EQ(program.err().find("hunter53"), std::string::npos);
}

}  // namespace
}  // namespace pelko::engines
