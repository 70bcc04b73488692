/*
 * Checks the wiki tree from end to end: files written straight into the workspace, commands sent
 * over IPC, and the state a second process finds once the first has ended. Each test prepares the
 * fakes, starts the program, signs in, opens the wiki context and takes the personal folder from
 * the workspace's root path. Files written from outside reach the index some time later, so the
 * tests poll before relying on it, while the effects of a command are mostly checked as soon as it
 * answers. A restart reuses the home directory and the same fakes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"

namespace pelko {
namespace tree_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{90};

// The real headless program, signed in against the fakes, with its personal wiki open.
class TreeProgram : public ::testing::Test {
protected:
    // Both the first start and the restart use these options. The tests do not sign in again after
    // a restart, so the session has to outlive the process.
    Program::Options options() {
        return test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}});
    }

    void sign_in(Program& program) {
        // A failed ASSERT_TRUE leaves this helper only; the calling test carries on with its next
        // step.
        test::IpcAnswer login = test::sign_in(program, identity);
        ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    }

    // The command's answer, failing the test when it is a message.
    Json call(Program& program, const std::string& command, const Json& args) {
        // Polling conditions call program.ipc themselves instead of this helper, since an attempt
        // that comes too early should be tried again and not fail the test.
        test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }

    // Keeps the order of the answer, so comparing the result with a list checks the sorting as
    // well as the contents.
    std::vector<std::string> paths(const Json& pages) {
        std::vector<std::string> found;
        for (const Json& page : pages) found.push_back(page["rel_path"]);
        return found;
    }

    // The fakes belong to the fixture and the Program is a local of the test body, so they outlive
    // it and serve the restarted process too.
    test::FakeIdentity identity;
    test::FakeCloud cloud;
};

TEST_F(TreeProgram, DocumentsAreListedSearchedMovedStyledAndOrderedAndTheOrderOutlivesARestart) {
    // The identity and the cloud are given the same organisation before sign-in; the list read
    // below must then hold exactly that one.
    identity.set_exchange_org("org_tree");
    cloud.set_orgs({"org_tree"});
    cloud.set_org_name("Tree");
    auto program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    sign_in(*program);
    const Json organizations = call(*program, "list_organizations", Json::object());
    ASSERT_EQ(organizations.size(), 1u);
    const Json context = call(*program, "ensure_wiki_context", {{"organizationId", organizations[0]["id"]}});
    const std::string project = context["project_id"];
    const std::string workspace = context["workspace_id"];
    const Json workspaces = call(*program, "list_workspaces", {{"organizationId", organizations[0]["id"]}});
    const fs::path root = fs::path(workspaces[0]["root_path"].get<std::string>()) / "personal";
    const Json p = {{"projectId", project}};
    // Takes the arguments by value and returns them with the project id added; p above serves the
    // commands that need nothing else.
    const auto with = [&](Json extra) {
        extra["projectId"] = project;
        return extra;
    };

    // A link resolves when its document is indexed, so the target goes first.
    test::write_file(root / "plan.md",
                     "---\nid: 01JPLAN0000000000000000000\ntitle: Plan\n---\n\nThe launch plan.\n");
    ASSERT_TRUE(test::eventually([&] { return program->ipc("list_docs", p).value.size() == 1; }, DEADLINE))
        << program->err();
    test::write_file(root / "notes.md",
                     "---\nid: 01JNOTE0000000000000000000\ntitle: Notes\n---\n\nSee [[Plan]].\n");
    test::write_file(
        root / "ideas.md",
        "---\nid: 01JIDEA0000000000000000000\ntitle: Ideas\n---\n\nA launch party, after [[Plan]].\n");
    ASSERT_TRUE(test::eventually(
        [&] {
            // Three listed pages alone would not show that the links are in the index, so the wait
            // also asks for both backlinks to Plan.
            const Json backlinks =
                program->ipc("list_backlinks", with({{"docId", "01JPLAN0000000000000000000"}})).value;
            return program->ipc("list_docs", p).value.size() == 3 && backlinks.size() == 2;
        },
        DEADLINE))
        << program->err();
    EXPECT_EQ(paths(call(*program, "list_docs", p)),
              (std::vector<std::string>{"ideas.md", "notes.md", "plan.md"}));
    // The minus sign excludes a word: plan.md and ideas.md both contain "launch", but ideas.md
    // also has "party" and drops out.
    Json found = call(*program, "search_doc_bodies", with({{"query", "launch -party"}}));
    EXPECT_EQ(found, Json::array({"plan.md"}));

    // Moved into a new folder, the document keeps its backlinks.
    EXPECT_EQ(call(*program, "move_doc", with({{"fromRel", "plan.md"}, {"toRel", "2024/q1/plan.md"}})),
              "2024/q1/plan.md");
    EXPECT_TRUE(fs::exists(root / "2024/q1/plan.md"));
    const Json backlinks = call(*program, "list_backlinks", with({{"docId", "01JPLAN0000000000000000000"}}));
    EXPECT_EQ(paths(backlinks), (std::vector<std::string>{"ideas.md", "notes.md"}));
    // Only commit subjects are printed, and the move is searched for anywhere among them because
    // other changes may have commits of their own.
    auto [status, log] = test::run_git({"-C", root.string(), "log", "--format=%s"});
    EXPECT_NE(log.find("pelko: move plan.md -> 2024/q1/plan.md"), std::string::npos) << log;

    // Archive, restyle and retype.
    const Json archived = call(*program, "set_archived", with({{"relPath", "notes.md"}, {"archived", true}}));
    EXPECT_EQ(archived["archived"], true);
    call(*program, "set_doc_appearance",
         with({{"relPath", "notes.md"}, {"icon", "star"}, {"iconColor", nullptr}}));
    call(*program, "set_folder_appearance",
         with({{"dirRel", "2024"}, {"icon", "calendar"}, {"iconColor", "red"}}));
    // The folder was styled but never archived, so archived is null and not false.
    EXPECT_EQ(call(*program, "list_folder_appearance", p),
              Json::array(
                  {{{"path", "2024"}, {"icon", "calendar"}, {"icon_color", "red"}, {"archived", nullptr}}}));
    call(
        *program, "write_type",
        with(
            {{"slug", "meeting"}, {"name", "Meeting"}, {"props", Json::array()}, {"template", "## Agenda"}}));
    EXPECT_EQ(call(*program, "list_types", p).at(0)["slug"], "meeting");
    // There is no text below the front matter, so the type's template can become the body. The
    // command follows without a wait, so it must not depend on the page having been indexed.
    test::write_file(root / "empty.md", "---\nid: 01JEMPTY000000000000000000\ntitle: Empty\n---\n");
    const Json retyped =
        call(*program, "change_doc_type", with({{"relPath", "empty.md"}, {"typeSlug", "meeting"}}));
    EXPECT_EQ(retyped["body"], "## Agenda");
    ASSERT_TRUE(test::eventually(
        [&] {
            // Answers as soon as notes.md turns up; while it is absent from the list, the false
            // below keeps the polling going.
            for (const Json& page : program->ipc("list_docs", p).value)
                if (page["rel_path"] == "notes.md") return page["archived"] == true && page["icon"] == "star";
            return false;
        },
        DEADLINE));

    // Sidebar order, bookmarks and sections.
    call(*program, "set_tree_order",
         with({{"keys", {"doc:01JNOTE0000000000000000000", "dir:2024", "doc:01JIDEA0000000000000000000"}}}));
    // The bookmark and the section go to items that already have a place in the order, which is
    // why three rows are still expected below.
    call(*program, "set_bookmark",
         with({{"itemKey", "doc:01JIDEA0000000000000000000"}, {"bookmarked", true}}));
    const Json work = call(*program, "create_section", with({{"name", "Work"}}));
    call(*program, "create_section", with({{"name", "Later"}}));
    call(*program, "set_item_section", with({{"itemKey", "dir:2024"}, {"sectionId", work["id"]}}));
    // Sorting the dumped rows makes the comparison independent of the order in which they are
    // answered, while the fields of each row still have to match exactly.
    const auto sorted_order = [&](Program& running) {
        std::vector<std::string> rows;
        for (const Json& row : call(running, "list_tree_order", p)) rows.push_back(row.dump());
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::vector<std::string> order = sorted_order(*program);
    const Json sections = call(*program, "list_sections", p);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(sections.size(), 2u);

    // A rescan must leave the stored order, bookmark and section membership as they were.
    call(*program, "rescan_workspace_files", {{"workspaceId", workspace}});
    EXPECT_EQ(sorted_order(*program), order);
    const fs::path home = program->home();
    Program::Options again = options();
    again.home = home;
    // The first process is ended explicitly because make_unique builds the second Program before
    // the assignment destroys the first, and both would otherwise run on one home.
    program->terminate();
    program = std::make_unique<Program>(again);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    EXPECT_EQ(sorted_order(*program), order);
    EXPECT_EQ(call(*program, "list_sections", p), sections);
    EXPECT_EQ(paths(call(*program, "list_backlinks", with({{"docId", "01JPLAN0000000000000000000"}}))),
              (std::vector<std::string>{"ideas.md", "notes.md"}));
}

// A link names the page of its name as the page stands: one deleted and created again takes the
// links to it, and a title written decomposed (as some tools write it) is found by the composed
// name a user types, both still so after a restart.
TEST_F(TreeProgram, LinksFindAPageCreatedAgainAndATitleInAnotherNormalisationFormAfterARestart) {
    identity.set_exchange_org("org_links");
    cloud.set_orgs({"org_links"});
    cloud.set_org_name("Links");
    auto program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    sign_in(*program);
    const Json organizations = call(*program, "list_organizations", Json::object());
    ASSERT_EQ(organizations.size(), 1u);
    const Json context = call(*program, "ensure_wiki_context", {{"organizationId", organizations[0]["id"]}});
    const std::string project = context["project_id"];
    const Json workspaces = call(*program, "list_workspaces", {{"organizationId", organizations[0]["id"]}});
    const fs::path root = fs::path(workspaces[0]["root_path"].get<std::string>()) / "personal";
    const auto with = [&](Json extra) {
        extra["projectId"] = project;
        return extra;
    };
    // Takes the program as a parameter, so the same question can be put to the process before and
    // after the restart.
    const auto backlinks = [&](Program& running, const std::string& doc_id) {
        return paths(running.ipc("list_backlinks", with({{"docId", doc_id}})).value);
    };
    const std::vector<std::string> from_notes = {"notes.md"};
    const std::string cafe = "01JCAFE0000000000000000000";

    // This title ends in a plain e followed by the combining accent U+0301, while the link in
    // notes.md uses the single character U+00E9. They look alike but differ in bytes, so a plain
    // comparison would not match them.
    test::write_file(root / "cafe.md", "---\nid: " + cafe + "\ntitle: Cafe\u0301\n---\n\nOpen daily.\n");
    test::write_file(root / "notes.md",
                     "---\nid: 01JNOTE0000000000000000000\ntitle: Notes\n---\n\nSee [[Risks]] at the "
                     "[[Caf\u00E9]].\n");
    // notes.md is written before Risks exists, so its link may be read while it has no target.
    // Creating the page has to give it one in either case.
    const Json risks = call(*program, "create_doc", with({{"dirRel", ""}, {"title", "Risks"}}));
    const std::string first = risks["doc_id"];
    ASSERT_TRUE(test::eventually(
        [&] { return backlinks(*program, first) == from_notes && backlinks(*program, cafe) == from_notes; },
        DEADLINE))
        << program->err();

    // The page is deleted by the path that create_doc answered, so the test need not know how a
    // title becomes a file name.
    call(*program, "delete_doc", with({{"relPath", risks["rel_path"]}}));
    EXPECT_TRUE(backlinks(*program, first).empty());
    const std::string again =
        call(*program, "create_doc", with({{"dirRel", ""}, {"title", "Risks"}}))["doc_id"];
    // The new page must have an id of its own; otherwise the next check could pass on links still
    // held under the old one.
    ASSERT_NE(again, first);
    // There is no wait here: the link in the untouched notes.md must point to the new page by the
    // time create_doc has answered.
    EXPECT_EQ(backlinks(*program, again), from_notes);

    Program::Options restart = options();
    restart.home = program->home();
    program->terminate();
    program = std::make_unique<Program>(restart);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // Asked once, without polling, so the links have to be in place as soon as the program reports
    // itself ready.
    EXPECT_EQ(backlinks(*program, again), from_notes);
    EXPECT_EQ(backlinks(*program, cafe), from_notes);
}
}  // namespace tree_program_test
}  // namespace pelko
