/*
 * Starts the desktop program against fake identity and cloud servers, drives it through its IPC
 * commands, and checks what it leaves behind: answers, log text, the session file, git history and
 * the file index. The base fixture owns the fakes; the derived one gives them a shared
 * organisation and keeps the session in a file, so that a second run can pick it up. Tests on
 * documents call open_workspace first, which signs in and sets the folder that the git helpers
 * read. Commits and indexing happen in the program's own time, so those results are polled for up
 * to the deadline.
 */
#include "support/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko {
namespace sign_in_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// Counts matches that do not overlap, as the search goes on behind the match just found: "aa"
// occurs twice in "aaaa". The part must not be empty, or the search would stay at one position for
// ever.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The real program as a user starts it from a plain shell, with the sign-in fakes.
class SignInProgram : public ::testing::Test {
protected:
    // Ties a program to this fixture's two fakes, so what a test sets on them, or reads from them,
    // concerns the program it started.
    Program::Options options(std::map<std::string, std::optional<std::string>> extra = {}) {
        return test::shell_options(identity, cloud, std::move(extra));
    }

    // The qualified call is needed: inside the class a plain sign_in finds this member, not the
    // free function.
    test::IpcAnswer sign_in(Program& program) { return test::sign_in(program, identity); }

    // Each test gets a fresh fixture, so exchange counts and recorded requests start anew. A
    // Program held in a test body is destroyed before these members, so the fakes outlive it.
    test::FakeIdentity identity;
    test::FakeCloud cloud;
};

TEST_F(SignInProgram, WithoutASecretServiceItIsSignedOutAndSignInFailsWithTheWayOut) {
    Program program(options());
    ASSERT_TRUE(program.wait_ready()) << program.err();

    // Asked several times because the answers must stay the same, and because repeated questions
    // would show up as repeated log lines in the count at the end.
    for (int round = 0; round < 3; ++round) {
        test::IpcAnswer session = program.ipc("current_session");
        ASSERT_TRUE(session.ok) << session.value.dump();
        // Being signed out is a successful answer of null, not a failed command.
        EXPECT_TRUE(session.value.is_null()) << session.value.dump();
        test::IpcAnswer expired = program.ipc("session_expired");
        ASSERT_TRUE(expired.ok) << expired.value.dump();
        EXPECT_EQ(expired.value, false);
    }

    test::IpcAnswer login = sign_in(program);
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(login.value, std::string(secret_store::NO_SECRET_SERVICE));
    // One exchange shows that the sign-in got as far as trading its code and did not try again
    // after failing.
    EXPECT_EQ(identity.code_exchanges(), 1u);
    // The failed sign-in must leave no half-made session behind.
    test::IpcAnswer after = program.ipc("current_session");
    ASSERT_TRUE(after.ok) << after.value.dump();
    EXPECT_TRUE(after.value.is_null());

    std::string err = program.err();
    EXPECT_EQ(err.find("secret service"), std::string::npos) << err;
    EXPECT_EQ(err.find("boot local identity"), std::string::npos) << err;
    fs::path log_file = program.home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
    // Six questions, a sign-in and one more question came before this, yet the message may stand
    // in the log only once.
    EXPECT_EQ(occurrences(test::read_file(log_file), "no Secret Service is reachable"), 1u)
        << test::read_file(log_file);
}

// Signed in against an organisation of its own, with the session kept in a file, as a
// restart finds it.
class SignedInProgram : public SignInProgram {
protected:
    // Both fakes must name the same organisation. Its id also turns up in the name of the session
    // file that a test below reads.
    SignedInProgram() {
        identity.set_exchange_org("org_e2e");
        cloud.set_orgs({"org_e2e"});
        cloud.set_org_name("E2E");
    }

    // Given the home of an earlier run, the new program finds that run's session and data; without
    // one, result.home is set to none.
    Program::Options stored_session(std::optional<fs::path> home = std::nullopt) {
        Program::Options result = options({{"PELKO_SESSION_STORE", "file"}});
        result.home = std::move(home);
        return result;
    }

    // Signs in and opens the organisation's workspace the way the front end does; gives the
    // Personal project's id and sets `root` to its folder.
    std::string open_workspace(Program& program) {
        test::IpcAnswer login = sign_in(program);
        EXPECT_TRUE(login.ok) << login.value.dump() << program.err();
        test::IpcAnswer organizations = program.ipc("list_organizations");
        EXPECT_TRUE(organizations.ok && organizations.value.size() == 1u) << organizations.value.dump();
        // A gtest ASSERT can only be used in a function returning void, so failures are recorded
        // with EXPECT and passed on as an empty id, which callers assert on. Returning here also
        // guards the [0] below.
        if (!organizations.ok || organizations.value.size() != 1u) return "";

        // No ensure_local_identity first: the opening itself must give the watcher its author.
        test::IpcAnswer context =
            program.ipc("ensure_wiki_context", {{"organizationId", organizations.value[0]["id"]}});
        EXPECT_TRUE(context.ok) << context.value.dump();
        test::IpcAnswer workspaces =
            program.ipc("list_workspaces", {{"organizationId", organizations.value[0]["id"]}});
        EXPECT_TRUE(workspaces.ok && workspaces.value.size() == 1u) << workspaces.value.dump();
        if (!context.ok || !workspaces.ok || workspaces.value.size() != 1u) return "";
        // The project folder is a git repository itself, which is why the git helpers run in root
        // and use paths relative to it.
        root = fs::path(workspaces.value[0]["root_path"].get<std::string>()) / "personal";
        EXPECT_TRUE(fs::is_directory(root / ".git")) << root;
        return context.value["project_id"].get<std::string>();
    }

    // The file's last commit as the index holds it; none while it is not committed.
    static std::optional<std::string> indexed_commit(Program& program, const std::string& project_id,
                                                     const std::string& rel_path) {
        // A refused listing counts as not committed yet, so a poll simply asks again.
        test::IpcAnswer files = program.ipc("list_files", {{"projectId", project_id}});
        if (!files.ok) return std::nullopt;
        for (const Json& file : files.value) {
            if (file["rel_path"] == rel_path && !file["last_commit"].is_null())
                return file["last_commit"].get<std::string>();
        }
        return std::nullopt;
    }

    // The file as HEAD holds it; none when HEAD has no such file.
    std::optional<std::string> committed(const std::string& rel_path) const {
        // Needs root, so open_workspace must have run. The text comes back whole, with its final
        // newline, and comparisons must include that.
        auto [status, text] = test::run_git({"-C", root.string(), "show", "HEAD:" + rel_path});
        if (status != 0) return std::nullopt;
        return text;
    }

    // Belongs to the fixture, not to a program, so it still holds after a program is killed and
    // replaced.
    fs::path root;
};

TEST_F(SignedInProgram, SigningInAgainAfterTheCloudForgotItsTokensSendsTheNewToken) {
    Program program(stored_session());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // None means that no such request came or that the last one carried no token.
    const auto last_bearer = [&](const std::string& method, const std::string& path) {
        const auto sent = cloud.http().requests(method, path);
        return sent.empty() ? std::nullopt : sent.back().bearer();
    };
    test::IpcAnswer first = sign_in(program);
    ASSERT_TRUE(first.ok) << first.value.dump() << program.err();
    test::IpcAnswer teams = program.ipc("list_teams");
    ASSERT_TRUE(teams.ok) << teams.value.dump() << program.err();
    // Taken before the second sign-in, since later calls to the same path would take its place as
    // the last request.
    const std::optional<std::string> earlier = last_bearer("GET", "/teams");
    ASSERT_TRUE(earlier);

    // The cloud forgets every token: the stored one is refused, refreshed or not.
    cloud.forget_tokens();
    teams = program.ipc("list_teams");
    EXPECT_FALSE(teams.ok) << teams.value.dump();

    // The same process signs in again, so a token still held in memory from the first sign-in
    // would show in the requests below.
    test::IpcAnswer again = sign_in(program);
    ASSERT_TRUE(again.ok) << again.value.dump() << program.err();
    const auto stored = Json::parse(test::read_file(program.home() / ".pelko" / "dev-session.org_e2e.json"));
    // The tokens in plain text lie in a folder of the user's alone.
    EXPECT_EQ(fs::status(program.home() / ".pelko").permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string renewed = stored["access_token"].get<std::string>();
    // If both tokens were equal, the comparisons below could not tell the new one from the old.
    EXPECT_NE(renewed, *earlier);
    // The sign-in's own calls and the next call of the front end all carry the new token.
    EXPECT_EQ(last_bearer("POST", "/me/ensure-org"), renewed);
    EXPECT_EQ(last_bearer("POST", "/me"), renewed);
    teams = program.ipc("list_teams");
    EXPECT_TRUE(teams.ok) << teams.value.dump() << program.err();
    EXPECT_EQ(last_bearer("GET", "/teams"), renewed);
    // The second sign-in must not list the organisation twice.
    test::IpcAnswer organizations = program.ipc("list_organizations");
    ASSERT_TRUE(organizations.ok) << organizations.value.dump();
    EXPECT_EQ(organizations.value.size(), 1u) << organizations.value.dump();
}

TEST_F(SignedInProgram, AWorkspaceOpenedRightAfterSignInCommitsAndIndexesItsDocuments) {
    Program program(stored_session());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const std::string project = open_workspace(program);
    ASSERT_FALSE(project.empty()) << program.err();

    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // No command announces it; the program has to notice the file itself.
    std::ofstream(root / "first.md") << "---\nid: 01J00000000000000000FIRST1\ntitle: First\n---\n\nOne.\n";
    EXPECT_TRUE(
        test::eventually([&] { return indexed_commit(program, project, "first.md").has_value(); }, DEADLINE))
        << program.err();
    // No polling is needed here: the index already names a commit for the file, so the commit
    // exists.
    auto [status, log] = test::run_git({"-C", root.string(), "log", "--format=%s|%an <%ae>"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("pelko: update first.md|Ada Lovelace <ada@example.com>"), std::string::npos) << log;
    test::IpcAnswer user = program.ipc("current_identity");
    ASSERT_TRUE(user.ok) << user.value.dump();
    EXPECT_EQ(user.value["workos_user_id"], "user_01ADA");
}

TEST_F(SignedInProgram, AfterAKillTheNextStartCommitsWhatChangedMeanwhileWithoutAnyClient) {
    // Held by pointer so that a second run can take the first one's place within the test.
    auto program = std::make_unique<Program>(stored_session());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const std::string project = open_workspace(*program);
    ASSERT_FALSE(project.empty()) << program->err();
    test::write_file(root / "kept.txt", "kept, before\n");
    test::write_file(root / "gone.txt", "gone\n");
    // Both files must be in HEAD before the kill; otherwise the absence of gone.txt later would
    // not prove that its removal was committed.
    ASSERT_TRUE(test::eventually([&] { return committed("kept.txt") && committed("gone.txt"); }, DEADLINE))
        << program->err();

    const fs::path home = program->home();
    // The kill comes before the edits so that no running program sees them. The assignment further
    // down also builds the new Program before it destroys the old object, so the old process has
    // to be gone by then.
    program->kill_hard();
    test::write_file(root / "kept.txt", "kept, after\n");
    test::write_file(root / "new.txt", "new\n");
    fs::remove(root / "gone.txt");

    // Nothing but the readiness probe reaches the new run: no client opens the workspace.
    program = std::make_unique<Program>(stored_session(home));
    ASSERT_TRUE(program->wait_ready()) << program->err();
    EXPECT_TRUE(test::eventually(
        [&] {
            // A missing file gives none, which equals no text, so the poll goes on until all three
            // changes are in HEAD.
            return committed("kept.txt") == "kept, after\n" && committed("new.txt") == "new\n" &&
                   !committed("gone.txt");
        },
        DEADLINE))
        << program->err();
    EXPECT_TRUE(test::eventually(
        [&] {
            // Asks for the last commit that touched kept.txt, as the changes need not share one
            // commit. Git ends the hash with a newline; substr keeps the 40 hex digits and also
            // copes with empty output.
            const std::string last_change =
                test::run_git({"-C", root.string(), "log", "-1", "--format=%H", "--", "kept.txt"}).second;
            return indexed_commit(*program, project, "new.txt") &&
                   indexed_commit(*program, project, "kept.txt") == last_change.substr(0, 40) &&
                   !indexed_commit(*program, project, "gone.txt");
        },
        DEADLINE))
        << program->err();
    // After recovering from the kill, the program must still stop in an orderly way with status 0.
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace sign_in_test
}  // namespace pelko
