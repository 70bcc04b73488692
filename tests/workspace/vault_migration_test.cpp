/*
 * Runs the vault migration against a real PostgreSQL database and real temporary folders, then
 * checks what it leaves in both and what it prints. The fixture supplies a database and a home
 * folder, small helpers insert rows and read them back, and run_migration returns the standard
 * error of one run. The large cases follow one path: build folders and rows, run, compare, then
 * run again to see that finished work stays quiet and open conflicts are reported once more.
 * Expected lines are matched to the letter, so a change of wording in the migration has to be made
 * here too. The path encoding and the prefix swap are also called directly, without a database.
 */
#include "workspace/vault_migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Looks one level deep and keeps bare names, so a folder and a file look the same in the result.
// Directory iteration has no fixed order, and the set makes the comparisons independent of it. The
// folder must exist, because the iterator throws otherwise.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

using test::write_file;

// Every case runs with a private home folder and the configuration gate closed, so the
// bases are <home>/Pelko and <home>/Tavlin and nothing touches a real user's files.
class VaultMigration : public ::testing::Test {
protected:
    void SetUp() override {
        // Connecting in SetUp gives every test its own pool, but the cases looped over inside one
        // test share it and its rows.
        pool = db::connect(test::fresh_database_url("vault_migration"));
        use_home(test::temp_dir("vm"));
        env.push_back(std::make_unique<test::ScopedEnv>("PELKO_UNSAFE_ENV", nullptr));
        env.push_back(std::make_unique<test::ScopedEnv>("PELKO_DATA_HOME", nullptr));
    }

    // May be called again within a test. The new override is put on top of the earlier ones, which
    // stay in the vector until the fixture is destroyed. The path helpers below compute from the
    // current home, so paths taken before a second call still point into the former folder.
    void use_home(const fs::path& folder) {
        home = folder;
        env.push_back(std::make_unique<test::ScopedEnv>("HOME", home.c_str()));
    }

    fs::path old_base() const { return home / "Pelko"; }
    fs::path new_base() const { return home / "Tavlin"; }
    fs::path sessions() const { return home / ".claude" / "projects"; }

    // Inserts the row without touching the disk: a test that needs the root folder creates it
    // itself. The lease ends on return, so this helper holds no connection while the migration
    // later runs on the same pool.
    std::string make_workspace(const fs::path& root) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(insert into workspaces (name, root_path) values ('Workspace', $1) returning id)",
                   {db::param(root.string())})
            .text(0, 0);
    }

    // $2 fills both slug and name, so a fresh project reads {"wiki", "wiki"}. That makes the
    // rename visible in both columns, since the migration writes the slug "personal" but the name
    // "Personal". Without a kind, the empty optional is passed on as the third parameter.
    std::string make_project(const std::string& workspace_id, const std::string& slug,
                             const std::optional<std::string>& space_kind = std::nullopt) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(
                R"(insert into projects (workspace_id, name, slug, space_kind) values ($1, $2, $2, $3) returning id)",
                {db::param(workspace_id), db::param(slug), space_kind})
            .text(0, 0);
    }

    // Reads the first row unchecked, so the id must belong to a workspace that has not been
    // deleted.
    std::string root_of(const std::string& workspace_id) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select root_path from workspaces where id = $1)", {db::param(workspace_id)})
            .text(0, 0);
    }

    // slug and name of the project.
    std::pair<std::string, std::string> project(const std::string& id) {
        db::Lease connection = pool.acquire();
        db::Result result =
            connection->exec(R"(select slug, name from projects where id = $1)", {db::param(id)});
        return {result.text(0, 0), result.text(0, 1)};
    }

    std::string run_migration() {
        // Capture starts right before the migration and ends right after it, so output from the
        // setup stays out of the compared text. GoogleTest allows one stderr capture at a time, so
        // callers must not have one open.
        testing::internal::CaptureStderr();
        vault_migration::run(pool);
        return testing::internal::GetCapturedStderr();
    }

    db::Pool pool;
    fs::path home;
    // Declared last and therefore destroyed first, before home and the pool. The overrides are
    // held by pointer, so the vector can grow without moving them.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST(EncodeClaudeDir, EveryCharacterButAsciiLettersAndDigitsBecomesADash) {
    // In these literals a hex escape runs on for as long as hex digits follow. "\xA9t" ends where
    // intended because t is not one, but a letter from a to f in that place would be swallowed and
    // would need a split literal.
    struct Case {
        std::string path;
        std::string encoded;
    } cases[] = {
        {"/Users/me/Pelko/x.y", "-Users-me-Pelko-x-y"},
        {"/Users/Me/a_b c", "-Users-Me-a-b-c"},
        {"/home/\xC3\xA9t\xC3\xA9", "-home--t-"},  // one dash per character, not per byte
        {"/x/\xFF\xE2\x82/y", "-x----y"},          // each ill-formed sequence is one character
        {"/wiki-old", "-wiki-old"},
    };
    for (const Case& c : cases) EXPECT_EQ(vault_migration::encode_claude_dir(c.path), c.encoded) << c.path;
}

// The base step in each state of the two folders, run through the whole migration: the
// workspace under the old base follows it only when the step moves or has moved the folder.
TEST_F(VaultMigration, BaseStepActsOnlyWhenTheOldBaseAloneExists) {
    // The flags before the call describe the folders and the environment, those after it the
    // expected state. rewritten is separate from new_after because the new base can exist without
    // the rows following: with both bases present, new_after is true and rewritten is false.
    struct Case {
        const char* name;
        bool old_exists;
        bool new_exists;
        bool data_home;
        bool old_after;
        bool new_after;
        bool rewritten;
        // The expected standard error; {old} and {new} stand for the bases.
        std::string output;
    } cases[] = {
        {"old base only", true, false, false, false, true, true,
         "tavlin: vault migration: {old} → {new} (1 workspaces updated)\n"},
        {"both bases", true, true, false, true, true, false,
         "tavlin: vault migration SKIPPED: {new} already exists; staying on {old} (will retry next boot)\n"},
        {"neither base", false, false, false, false, false, false, ""},
        // An earlier start renamed the folder and failed before the rows were rewritten.
        {"renamed at an earlier start", false, true, false, false, true, true,
         "tavlin: vault migration: {old} → {new} (1 workspaces updated)\n"},
        {"PELKO_DATA_HOME set", true, false, true, true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_home(test::temp_dir("vm"));
        // Declared inside the loop body, so the overrides of the data home case end with that
        // case.
        std::optional<test::ScopedEnv> gate, data_home;
        if (c.data_home) {
            gate.emplace("PELKO_UNSAFE_ENV", "1");
            data_home.emplace("PELKO_DATA_HOME", (home / "data").c_str());
        }
        if (c.old_exists) fs::create_directories(old_base() / "org");
        // With both bases present, the new one gets different content, which makes it a separate
        // folder in the way. Alone, it holds org, just as a finished rename would have left it.
        if (c.new_exists) fs::create_directories(new_base() / (c.old_exists ? "other" : "org"));
        // Four roots mark the limits of the rewrite: one below the base, the base itself, a folder
        // whose name merely begins with the same letters, and one outside the home. The first is
        // the single row expected to change, hence "1 workspaces updated".
        std::string below = make_workspace(old_base() / "org");
        std::string equal = make_workspace(old_base());
        std::string lookalike = make_workspace(home / "Pelkovault" / "org");
        std::string elsewhere = make_workspace("/srv/org");

        std::string expected = c.output;
        for (auto [token, value] :
             {std::pair{"{old}", old_base().string()}, {"{new}", new_base().string()}}) {
            // Both tokens are five characters long, which is the 5 in the replace. One replacement
            // per token is enough because no expected text names a base twice; a text without the
            // token is left as it is.
            if (auto at = expected.find(token); at != std::string::npos) expected.replace(at, 5, value);
        }
        EXPECT_EQ(run_migration(), expected);
        EXPECT_EQ(fs::exists(old_base()), c.old_after);
        EXPECT_EQ(fs::exists(new_base()), c.new_after);
        // Holds just for the case with the old base alone. Finding org under the new base shows
        // that the folder was moved with its content and not created empty.
        if (c.old_exists && c.new_after && !c.new_exists) {
            EXPECT_TRUE(fs::is_directory(new_base() / "org"));
        }
        EXPECT_EQ(root_of(below), ((c.rewritten ? new_base() : old_base()) / "org").string());
        // A root equal to the base keeps its old value even when the folder has moved, so the
        // rewrite covers paths below the base and not the base itself.
        EXPECT_EQ(root_of(equal), old_base().string());
        EXPECT_EQ(root_of(lookalike), (home / "Pelkovault" / "org").string());
        EXPECT_EQ(root_of(elsewhere), "/srv/org");

        // Nothing is left to do, or the same obstacle is still in the way.
        std::string again = c.name == std::string("both bases") ? expected : "";
        EXPECT_EQ(run_migration(), again);

        db::Lease connection = pool.acquire();
        // The database outlives the case, so its rows are removed before the next one inserts its
        // own four, among them /srv/org again.
        connection->exec("delete from workspaces");
    }
}

TEST_F(VaultMigration, PersonalRenameMovesRowAndFolderUnlessSomethingIsInTheWay) {
    fs::path roots = test::temp_dir("vm-roots");
    // Creates the root folder, its workspace row and a wiki project, but no wiki folder inside the
    // root. Each scenario adds the folders it needs. The roots lie outside the home, which has
    // neither base, so the base step finds nothing to do and prints nothing.
    auto workspace_with_wiki = [&](const char* name, std::optional<std::string> kind = std::nullopt) {
        fs::path root = roots / name;
        fs::create_directories(root);
        std::string workspace = make_workspace(root);
        return std::tuple{root, workspace, make_project(workspace, "wiki", kind)};
    };

    auto [plain_root, plain_ws, plain] = workspace_with_wiki("plain");
    write_file(plain_root / "wiki" / "note.md", "kept");

    auto [kinded_root, kinded_ws, kinded] = workspace_with_wiki("kinded", "personal");
    fs::create_directories(kinded_root / "wiki");

    // An earlier start renamed the folder and failed before the update.
    auto [half_root, half_ws, half] = workspace_with_wiki("half");
    fs::create_directories(half_root / "personal");

    // The obstacle here is a row: the slug is already used in this workspace, and neither folder
    // exists on disk.
    auto [taken_root, taken_ws, taken] = workspace_with_wiki("taken");
    std::string taken_personal = make_project(taken_ws, "personal");

    // Here the obstacle is on disk: both folders exist, while the workspace has no personal
    // project.
    auto [both_root, both_ws, both] = workspace_with_wiki("both");
    fs::create_directories(both_root / "wiki");
    fs::create_directories(both_root / "personal");

    // A wiki of kind "team" is not a candidate at all, so it is passed over without a message,
    // unlike the two conflicts.
    auto [team_root, team_ws, team] = workspace_with_wiki("team", "team");
    fs::create_directories(team_root / "wiki");

    std::string done_plain =
        "tavlin: vault migration: wiki → personal in workspace " + plain_ws + " (slug+dir+name)\n";
    std::string done_kinded =
        "tavlin: vault migration: wiki → personal in workspace " + kinded_ws + " (slug+dir+name)\n";
    std::string done_half =
        "tavlin: vault migration: wiki → personal in workspace " + half_ws + " (slug+dir+name)\n";
    std::string skip_taken = "tavlin: vault migration SKIPPED: workspace " + taken_ws +
                             " already has a 'personal' project; keeping 'wiki' (will retry next boot)\n";
    std::string skip_both = "tavlin: vault migration SKIPPED: " + (both_root / "personal").string() +
                            " already exists; keeping " + (both_root / "wiki").string() +
                            " (will retry next boot)\n";

    std::string first = run_migration();
    // Searched one by one, so the order in which workspaces are handled does not matter.
    for (const std::string& line : {done_plain, done_kinded, done_half, skip_taken, skip_both}) {
        EXPECT_NE(first.find(line), std::string::npos) << line << "in\n" << first;
    }
    // Three renames and two skips make five lines. The count catches what the searches cannot: a
    // line for the team workspace, or a repeated one.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5) << first;

    using Row = std::pair<std::string, std::string>;
    EXPECT_EQ(project(plain), (Row{"personal", "Personal"}));
    EXPECT_EQ(project(kinded), (Row{"personal", "Personal"}));
    EXPECT_EQ(project(half), (Row{"personal", "Personal"}));
    EXPECT_EQ(project(taken), (Row{"wiki", "wiki"}));
    // Still the lower-case name from the insert, so the project that blocked the rename was not
    // changed either.
    EXPECT_EQ(project(taken_personal), (Row{"personal", "personal"}));
    EXPECT_EQ(project(both), (Row{"wiki", "wiki"}));
    EXPECT_EQ(project(team), (Row{"wiki", "wiki"}));

    EXPECT_FALSE(fs::exists(plain_root / "wiki"));
    // The note inside shows that the folder was renamed with its content.
    EXPECT_TRUE(fs::exists(plain_root / "personal" / "note.md"));
    EXPECT_TRUE(fs::is_directory(half_root / "personal"));
    EXPECT_TRUE(fs::is_directory(both_root / "wiki"));
    EXPECT_TRUE(fs::is_directory(both_root / "personal"));
    EXPECT_TRUE(fs::is_directory(team_root / "wiki"));

    // The conflicts are reported at every start; the finished workspaces stay quiet.
    std::string second = run_migration();
    EXPECT_NE(second.find(skip_taken), std::string::npos) << second;
    EXPECT_NE(second.find(skip_both), std::string::npos) << second;
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 2) << second;
}

// The whole migration of an old installation with session folders: the base move, then the
// personal rename, each carrying the sessions of the moved working directories along.
TEST_F(VaultMigration, SessionFoldersFollowTheMovedWorkingDirectories) {
    // Encoding loses information: org/wiki/old and org/wiki-old both end in "-org-wiki-old". A
    // session folder's name alone therefore cannot tell a subfolder from a sibling, and the
    // directories created below decide which sessions may follow.
    auto old_dir = [&](const fs::path& below) {
        return vault_migration::encode_claude_dir(old_base() / below);
    };
    auto new_dir = [&](const fs::path& below) {
        return vault_migration::encode_claude_dir(new_base() / below);
    };
    std::string base_old = vault_migration::encode_claude_dir(old_base());
    std::string base_new = vault_migration::encode_claude_dir(new_base());

    // All working directories are made under the old base, because the migration itself has to
    // bring them to the new one. personal-x exists beforehand and gives the sessions of wiki-x a
    // place to follow to, whereas wiki-old gets no personal-old.
    fs::create_directories(old_base() / "org" / "wiki" / "src");
    fs::create_directories(old_base() / "org" / "wiki-old");
    fs::create_directories(old_base() / "org" / "wiki-x");
    fs::create_directories(old_base() / "org" / "personal-x");
    fs::create_directories(old_base() / "org" / "app" / "docs");
    fs::create_directories(home / "Pelkovault");
    std::string workspace = make_workspace(old_base() / "org");
    std::string wiki = make_project(workspace, "wiki");

    write_file(sessions() / base_old / "a.jsonl", "base");
    write_file(sessions() / old_dir("org") / "a.jsonl", "org");
    // Working directories that no longer exist: nothing under the new base to follow.
    write_file(sessions() / old_dir("gone") / "a.jsonl", "gone");
    // A sibling of the old base that stayed where it was.
    fs::create_directories(home / "Pelko-old");
    // Pelko-old encodes to the same name as a folder "old" inside the old base would. No such
    // folder exists under the new base, so these sessions must stay.
    write_file(sessions() / (base_old + "-old") / "a.jsonl", "sibling");
    // Shares the letters of the encoded base, but the next character is not a dash, so it is
    // neither the base nor anything below it.
    write_file(sessions() / vault_migration::encode_claude_dir(home / "Pelkovault") / "a.jsonl", "vault");
    write_file(sessions() / old_dir("org/wiki") / "a.jsonl", "wiki");
    write_file(sessions() / old_dir("org/wiki/src") / "a.jsonl", "src");
    // A sibling that shares the prefix but stayed where it was keeps its sessions.
    write_file(sessions() / old_dir("org/wiki-old") / "a.jsonl", "wiki-old");
    // A sibling whose counterpart exists under the new name follows it.
    write_file(sessions() / old_dir("org/wiki-x") / "a.jsonl", "wiki-x");
    // Sessions already written under the new path: the old ones are merged in, one clash stays.
    write_file(sessions() / old_dir("org/app/docs") / "a.jsonl", "old a");
    write_file(sessions() / old_dir("org/app/docs") / "b.jsonl", "old b");
    // The same file name on both sides with different text, so the content read later tells which
    // copy survived.
    write_file(sessions() / new_dir("org/app/docs") / "b.jsonl", "new b");

    std::string output = run_migration();

    fs::path clash = sessions() / new_dir("org/app/docs") / "b.jsonl";
    std::string expected = "tavlin: vault migration: " + old_base().string() + " → " + new_base().string() +
                           " (1 workspaces updated)\n"
                           "tavlin: vault migration: wiki → personal in workspace " +
                           workspace +
                           " (slug+dir+name)\n"
                           "tavlin: vault migration: session file " +
                           clash.string() +
                           " already exists; keeping both copies apart\n"
                           // With the base: the base itself, org, org/wiki-old, org/wiki-x and one file of
                           // org/app/docs; then org/wiki and org/wiki/src straight to personal, and wiki-x on
                           // to personal-x.
                           "tavlin: vault migration: 8 agent session folders relinked\n";
    // Compared as a whole, which also fixes the order of the messages. The total is 5 + 2 + 1 = 8,
    // with wiki-x counted at both of its moves, so it can exceed the number of folders that moved.
    EXPECT_EQ(output, expected);

    std::string personal = vault_migration::encode_claude_dir(new_base() / "org" / "personal");
    std::set<std::string> after = {
        base_new,
        new_dir("org"),
        personal,
        personal + "-src",
        new_dir("org/personal-x"),
        old_dir("gone"),
        base_old + "-old",
        vault_migration::encode_claude_dir(home / "Pelkovault"),
        new_dir("org/wiki-old"),
        old_dir("org/app/docs"),
        new_dir("org/app/docs"),
    };
    // Eleven session folders were written and eleven remain. None is lost, even where a name stays
    // under the old prefix.
    EXPECT_EQ(entries(sessions()), after);
    EXPECT_EQ(entries(sessions() / personal), std::set<std::string>{"a.jsonl"});
    EXPECT_EQ(entries(sessions() / new_dir("org/app/docs")), (std::set<std::string>{"a.jsonl", "b.jsonl"}));
    // a.jsonl was merged into the new folder and b.jsonl was held back by the clash, so the old
    // folder stays with that one file.
    EXPECT_EQ(entries(sessions() / old_dir("org/app/docs")), std::set<std::string>{"b.jsonl"});
    std::ifstream kept(clash);
    // The copy already at the destination keeps its text and is not overwritten by "old b".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "new b");

    // Only the clash is still reported; nothing moves.
    EXPECT_EQ(run_migration(), "tavlin: vault migration: session file " + clash.string() +
                                   " already exists; keeping both copies apart\n");
    EXPECT_EQ(entries(sessions()), after);
}

TEST_F(VaultMigration, SessionsFollowToTheConfiguredDataHome) {
    // The fixture cleared both variables, so this test sets the gate together with the data home.
    // Both are locals and end with the test, before the fixture's own overrides.
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    fs::path data = home / "data";
    test::ScopedEnv data_home("PELKO_DATA_HOME", data.c_str());
    fs::create_directories(data / "org");
    std::string base_old = vault_migration::encode_claude_dir(old_base());
    // Written as the encoded base plus "-org", which equals the encoding of org below the old
    // base. The old base itself is never created.
    write_file(sessions() / (base_old + "-org") / "a.jsonl", "org");

    // There is no line about a base move, yet the sessions are relinked: they follow to the
    // configured folder because org exists there.
    EXPECT_EQ(run_migration(), "tavlin: vault migration: 1 agent session folders relinked\n");
    EXPECT_EQ(entries(sessions()), std::set<std::string>{vault_migration::encode_claude_dir(data / "org")});
}

TEST(SwapClaudePrefix, MissingSessionFolderCountsNothing) {
    // The parent folder exists but projects inside it does not, as on a machine without any
    // sessions. The swap must return zero instead of throwing. The two prefixes are plain strings
    // here and need no folders behind them.
    fs::path folder = test::temp_dir("vm-swap");
    EXPECT_EQ(vault_migration::swap_claude_prefix(folder / "projects", "/a/wiki", "/a/personal"), 0u);
}

}  // namespace
}  // namespace pelko
