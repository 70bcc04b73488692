// The real program signed in to one of two organisations on one machine: organisation A with two
// workspaces, organisation B with one, each with its projects, home project, channel and thread.
// Every command that names a row of B by id answers as for an unknown id while A is signed in, and
// nothing of B changes; A's second workspace is reached like its first.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/ipc.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/uuid.hpp"
#include "workspace/repo.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The arguments that hold the id of a row, by the names the commands read them under.
const std::set<std::string> ID_KEYS = {
    "workspaceId",
    "organizationId",
    "projectId",
    "wikiProjectId",
    "fromProjectId",
    "toProjectId",
    "homeProjectId",
    "homeProjectIds",
    "agentHomeProjectId",
    "ownerId",
    "channelId",
    "messageId",
    "rootMessageId",
    "threadId",
    "threadIds",
    "pluginId",
    "mcpServerId",
    "sectionId",
    "sessionId",
    "eventId",
    "outboxId",
    "viewId",
    "id",
};

// Every command the sources register whose handler reads one of `id_keys` by name
// (`call.arg<json::Uuid>("channelId")`, `uuid_arg(call, "id")` and the like), with those keys.
// A handler's text runs from its registration to the next one or to the end of the registering
// function.
std::map<std::string, std::set<std::string>> id_keys_of_commands(
    const std::set<std::string>& id_keys = ID_KEYS) {
    // The raw strings use the delimiter `re` because each pattern contains `)"`, which would end a
    // plain raw string. The `\s*` lets the command name stand on the line below `registry.add(`,
    // and the name itself is limited to small letters, digits and underscores.
    const std::regex registration(R"re(registry\.add\(\s*"([a-z0-9_]+)")re");
    // A name counts as read when it is the last argument of a call: `arg("channelId")` matches
    // through the bracket and `uuid_arg(call, "id")` through the comma. A quoted word followed by
    // a further argument does not match. Other quoted words in that position match as well, which
    // is why each hit is looked up in `id_keys` before it is kept.
    const std::regex read(R"re([(,]\s*"([A-Za-z]+)"\s*\))re");
    std::map<std::string, std::set<std::string>> commands;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(PELKO_SOURCE_DIR) / "src")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string text = test::read_file(entry.path());
        // Each `smatch` holds iterators into `text`, so `text` must stay alive and unchanged for
        // as long as `found` is used. Both live for one pass of the file loop. The registrations
        // are collected first because the end of one handler is known only from the start of the
        // next.
        std::vector<std::smatch> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), registration);
             it != std::sregex_iterator(); ++it)
            found.push_back(*it);
        for (std::size_t i = 0; i < found.size(); ++i) {
            // The handler's text starts just past the matched registration. With a match at
            // position 100 and of length 30, the next one at 400 and a closing brace in the first
            // column after position 350, the text runs from 130 to 350, so 220 characters are
            // searched.
            const std::size_t begin = static_cast<std::size_t>(found[i].position(0) + found[i].length(0));
            std::size_t end =
                i + 1 < found.size() ? static_cast<std::size_t>(found[i + 1].position(0)) : text.size();
            // A brace at the very start of a line closes the registering function, so helper
            // functions below the last registration are not counted as part of its handler. When
            // there is no such brace `find` gives `npos`, the largest value of its type, and `min`
            // keeps the end already found.
            end = std::min(end, text.find("\n}", begin));
            const std::string handler = text.substr(begin, end - begin);
            std::set<std::string> keys;
            for (auto it = std::sregex_iterator(handler.begin(), handler.end(), read);
                 it != std::sregex_iterator(); ++it)
                if (id_keys.contains((*it)[1].str())) keys.insert((*it)[1].str());
            // A command that reads none of the wanted keys gets no entry at all, so callers ask
            // with `contains` before they use `at`.
            if (!keys.empty()) commands[found[i][1].str()] = keys;
        }
    }
    return commands;
}

// GoogleTest builds a new fixture object for each test, and the rows and folders are made by the
// member initialisers, which run in the order of declaration. Each member therefore stands below
// those it uses: the pool before the organisations, these before their workspaces, then projects,
// home project, channel and thread. Moving one above something it reads would use a member that is
// not yet constructed.
class OrganisationsProgram : public ::testing::Test {
protected:
    const std::string url = test::fresh_database_url("organisations_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("orgs");
    // The two fakes belong to the fixture while the program under test is a local of the test
    // body, so the program is destroyed first and its servers outlive it.
    test::FakeIdentity identity;
    test::FakeCloud cloud;

    // An organisation goes by two names in these tests. The text "org_a" is the one the identity
    // service and the cloud use, and it is also what the cloud caches store in `org_id`. The
    // member `org_a` is the id of the row in this database, which workspaces, calendars and
    // accounts refer to.
    const std::string org_a = workspace::ensure_organization(pool, "org_a", "Alpha").id;
    const std::string org_b = workspace::ensure_organization(pool, "org_b", "Beta").id;
    const std::string wa = add_workspace(org_a, "a");
    const std::string wa2 = add_workspace(org_a, "a2");
    const std::string wb = add_workspace(org_b, "b");
    const std::string pa = add_project(wa, "notes", "a.md", "A's note\n");
    const std::string pa2 = add_project(wa2, "second", "two.md", "two\n");
    const std::string pb = add_project(wb, "secret", "plan.md", "B's plan\n");
    // The rows from here on are inserted with plain SQL, so they exist whichever organisation the
    // program later signs in to, and no command has to succeed for the fixture to stand. The names
    // and prompts are distinct words, so a leaked row can be recognised in an answer.
    const std::string hb = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Secret', 'uid-secret') "
        "returning id",
        {db::param(wb)});
    const std::string cb = scalar(
        "insert into channels (home_project_id, type, system_prompt) values ($1, 'channel', 'B only') "
        "returning id",
        {db::param(hb)});
    // The thread carries B's project, home project and workspace at once, so a lookup by any of
    // these three columns leads back to B.
    const std::string tb = scalar(
        "insert into agent_threads (id, project_id, home_project_id, workspace_id, title) values "
        "('01JORGSBTHREAD000000000000', $1, $2, $3, 'Secret') returning id",
        {db::param(pb), db::param(hb), db::param(wb)});

    // Gives the first column of the first row as text, with SQL NULL turned into "<null>". The
    // inserts use it with `returning id`, so one call both writes a row and hands back its id.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    // The folder name serves as the workspace's name as well, and the folder is made before the
    // row that points to it. `base / "a"` is thus both a real directory and the `root_path` of
    // workspace `wa`.
    std::string add_workspace(const std::string& organization, const std::string& folder) {
        fs::create_directories(base / folder);
        return scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) returning id",
            {db::param(organization), db::param(folder), db::param((base / folder).string())});
    }
    // A project with one document in its folder, and the folder's repository.
    std::string add_project(const std::string& workspace_id, const std::string& slug, const std::string& doc,
                            const std::string& text) {
        // The folder is read back from the workspace's row, so the workspace must be inserted
        // before its projects. For `pa` the document ends up at `base/a/notes/a.md`.
        const std::string folder =
            scalar("select root_path from workspaces where id = $1", {db::param(workspace_id)});
        test::write_file(fs::path(folder) / slug / doc, text);
        const fs::path root = fs::path(folder) / slug;
        workspace::ensure_git_repo(root);
        // These checks are `EXPECT` and not `ASSERT` because GoogleTest's fatal assertions return
        // without a value and so compile only in functions returning void, while this one returns
        // the project's id.
        EXPECT_EQ(test::run_git({"-C", root.string(), "add", "-A"}).first, 0);
        // The author is given on the command line, so the commit does not depend on a git user
        // being configured on the machine that runs the tests. The commit also gives the folder a
        // history that the tests can compare before and after.
        EXPECT_EQ(test::run_git({"-C", root.string(), "-c", "user.name=Ann", "-c",
                                 "user.email=ann@example.com", "commit", "-q", "-m", "first"})
                      .first,
                  0);
        // `$2` is used twice, so name and slug are the same text. The slug must equal the folder's
        // name, since the document was written to `root_path/slug`.
        return scalar("insert into projects (workspace_id, name, slug) values ($1, $2, $2) returning id",
                      {db::param(workspace_id), db::param(slug)});
    }
    // What of B's the database holds.
    std::string b_rows() {
        // Joins the parts into one line, which for a fresh fixture begins "secret/secret Secret B
        // only:". In SQL, `||` with a NULL operand gives NULL, so if B's project, home project,
        // channel or thread vanished the whole line would become "<null>" and differ from the
        // earlier one. The three counts at the end take in whole tables, so a workspace, message
        // or project context added under any owner shows too.
        return scalar(
            "select (select string_agg(name || '/' || slug, ',') from projects where workspace_id = $1) || ' "
            "' || "
            "(select string_agg(name, ',') from home_projects where workspace_id = $1) || ' ' || "
            "(select system_prompt || ':' || seq from channels where id = $2) || ' ' || "
            "(select title || ':' || status from agent_threads where id = $3) || ' ' || "
            "(select count(*) from messages) || ' ' || (select count(*) from workspaces) || ' ' || "
            "(select count(*) from project_contexts)",
            {db::param(wb), db::param(cb), db::param(tb)});
    }
};

// Signs in to A, calls commands with ids of B and compares each refusal with the text for an
// unknown id. It then checks that rows, files, git history and cloud traffic show nothing of it,
// and finally switches to B to prove that the same ids do answer there. Without that last part, a
// program that refused everything would pass the first half.
TEST_F(OrganisationsProgram, WhileOneOrganisationIsSignedInNothingOfTheOtherIsReached) {
    // The fakes are told which organisation to answer with before the program starts, since
    // signing in reads from them. Only "org_a" is listed as a membership here, although the
    // database holds rows of both organisations.
    identity.set_exchange_org("org_a");
    cloud.set_orgs({"org_a"});
    cloud.set_org_name("Alpha");
    // The folder belongs to no workspace and serves as the source for `add_source` and
    // `import_external`. It is written before the snapshot of the files is taken, so it counts as
    // part of the unchanged state.
    test::write_file(base / "outside" / "note.md", "outside\n");
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    // The snapshots are taken after the sign-in and just before the calls, so what signing in
    // writes is not mistaken for an effect of a command. The recorded requests are cleared for the
    // same reason.
    const std::string rows_before = b_rows();
    const std::map<std::string, std::string> files_before = test::files_below(base);
    const std::vector<std::string> history_before = test::commit_subjects(base / "b" / "secret");
    cloud.http().clear_requests();
    // Some calls mix the two organisations on purpose. `move_to_space` appears with B's project
    // once as the target and once as the source, and `create_skill` names A's workspace with B's
    // home project. A command that checks only the first id it is given would let these through.
    const std::pair<const char*, Json> calls[] = {
        // Workspaces and their projects.
        {"list_workspaces", {{"organizationId", org_b}}},
        {"create_workspace",
         {{"organizationId", org_b}, {"name", "Mine"}, {"rootPath", (base / "mine").string()}}},
        {"list_projects", {{"workspaceId", wb}}},
        {"create_project", {{"workspaceId", wb}, {"name", "Mine"}, {"slug", "mine"}}},
        {"rescan_workspace_files", {{"workspaceId", wb}}},
        {"list_files", {{"projectId", pb}}},
        // Documents.
        {"ensure_wiki_context", {{"organizationId", org_b}}},
        {"list_docs", {{"projectId", pb}}},
        {"read_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"write_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}, {"content", "mine"}}},
        {"create_doc", {{"projectId", pb}, {"dirRel", ""}, {"title", "Mine"}}},
        {"delete_doc", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"project_root", {{"projectId", pb}}},
        {"file_history", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"move_to_space", {{"fromProjectId", pa}, {"relPath", "a.md"}, {"toProjectId", pb}}},
        {"move_to_space", {{"fromProjectId", pb}, {"relPath", "plan.md"}, {"toProjectId", pa}}},
        {"channel_home_project_folder", {{"homeProjectId", hb}}},
        // Sources and imports.
        {"add_source", {{"workspaceId", wb}, {"path", (base / "outside").string()}}},
        {"reveal_source", {{"projectId", pb}}},
        {"import_external", {{"wikiProjectId", pb}, {"path", (base / "outside" / "note.md").string()}}},
        // Sync.
        {"sync_status", {{"projectId", pb}}},
        {"list_conflicts", {{"projectId", pb}}},
        {"sync_now", {{"projectId", pb}}},
        // Collections.
        {"list_collections", {{"projectId", pb}}},
        {"create_collection", {{"projectId", pb}, {"name", "Mine"}}},
        {"graph_project", {{"projectId", pb}}},
        // Capabilities and tool servers.
        {"list_skill_scopes", {{"workspaceId", wb}}},
        {"create_skill",
         {{"workspaceId", wa}, {"scopeKind", "project"}, {"projectId", hb}, {"name", "leak"}}},
        {"plugins_list", {{"workspaceId", wb}}},
        {"capabilities_suggestions", {{"homeProjectId", hb}}},
        {"mcp_list", {{"workspaceId", wb}}},
        // The cloud.
        {"publication_pages", {{"projectId", pb}}},
        // Home projects, apps, threads, channels and the inbox.
        {"list_home_projects", {{"workspaceId", wb}}},
        {"app_state_get", {{"scope", "project"}, {"ownerId", hb}, {"appSlug", "notes"}, {"namespace", "n"}}},
        {"agent_thread_events", {{"threadId", tb}}},
        {"channels_list_pins", {{"channelId", cb}}},
        {"inbox_attention", {{"workspaceId", wb}}},
    };
    // Each is refused as the lookup of an unknown id of its kind would be, naming a row of B's
    // that the call named.
    const std::map<std::string, std::string> not_found = {
        {wb, workspace::workspace_not_found(wb)}, {org_b, workspace::organization_not_found(org_b)},
        {pb, workspace::project_not_found(pb)},   {hb, workspace::home_project_not_found(hb)},
        {cb, workspace::channel_not_found(cb)},   {tb, workspace::thread_not_found(tb)},
    };
    // The loop uses `EXPECT` throughout, so one command that answers wrongly is reported by name
    // and the remaining ones are still called.
    for (const auto& [command, args] : calls) {
        const test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
        // Two things must hold together: the answer is exactly one of the known refusals, and the
        // id that refusal belongs to occurs in the arguments. For the move from `pa` to `pb` only
        // the refusal naming `pb` passes, because `pa` has no entry in the map. A refusal about
        // some other row of B's fails even though its wording is right.
        const auto named = std::find_if(not_found.begin(), not_found.end(), [&](const auto& entry) {
            return answer.value == entry.second && args.dump().find(entry.first) != std::string::npos;
        });
        EXPECT_NE(named, not_found.end()) << command << ": " << answer.value.dump();
    }
    EXPECT_EQ(b_rows(), rows_before);
    EXPECT_EQ(test::files_below(base), files_before);
    EXPECT_EQ(test::commit_subjects(base / "b" / "secret"), history_before);
    // Nothing of B's went to the cloud with A's session.
    for (const test::RecordedRequest& request : cloud.http().requests()) {
        // Target and body are searched as one string, so an id is found whether it travels in the
        // path, in the query or in the payload.
        for (const std::string& id : {wb, pb, hb, cb, tb})
            EXPECT_EQ((request.target + request.body).find(id), std::string::npos) << request.target;
    }

    // A's second workspace is reached like its first.
    const test::IpcAnswer projects = program.ipc("list_projects", {{"workspaceId", wa2}});
    // `ASSERT` is needed here because the following lines index into the answer, which would be
    // meaningless for a refusal or an empty list.
    ASSERT_TRUE(projects.ok) << projects.value.dump();
    ASSERT_EQ(projects.value.size(), 1u);
    // The project must be the one of the second workspace. Together with the size of one this
    // shows that the projects of `wa` are not mixed into the list.
    EXPECT_EQ(projects.value[0]["id"], pa2);
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pa2}, {"relPath", "two.md"}}).value, "two\n");

    // Switched to B, B's rows answer and A's are the unknown ones.
    const test::IpcAnswer switched = program.ipc("switch_organization", {{"workosOrgId", "org_b"}});
    ASSERT_TRUE(switched.ok) << switched.value.dump() << program.err();
    // The text is still the one the fixture wrote, so this also shows that the earlier
    // `write_doc_raw` with "mine" and the attempted deletion left the document as it was.
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}}).value, "B's plan\n");
    EXPECT_EQ(program.ipc("list_home_projects", {{"workspaceId", wb}}).value.size(), 1u);
    // The check now runs the other way round: both of A's workspaces, which belonged to the
    // session a moment ago, must be refused like unknown ids. A list of permitted workspaces kept
    // from before the switch would fail here.
    for (const std::string& workspace : {wa, wa2})
        EXPECT_EQ(program.ipc("list_projects", {{"workspaceId", workspace}}).value,
                  workspace::workspace_not_found(workspace));
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pa}, {"relPath", "a.md"}}).value,
              workspace::project_not_found(pa));
    EXPECT_EQ(program.terminate(), 0);
}

// Signed out every project is reached, yet a document moves only between the spaces of one
// organisation: a space of the other organisation's workspace is named as an unknown project,
// and both folders stay as they were.
TEST_F(OrganisationsProgram, SignedOutADocumentMovesOnlyIntoASpaceOfItsOwnOrganisation) {
    // The program starts with the same database and the file session store as in the signed-in
    // test, but `sign_in` is not called, so what limits the move here cannot be a session.
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ASSERT_TRUE(program.ipc("get_or_create_identity", {{"name", "Ann"}, {"email", "ann@example.com"}}).ok);
    // An answer that succeeds and is null is what tells this test there is no session. The
    // assertion guards the meaning of the rest, for with a session the refusals below could come
    // from the session's organisation instead of from comparing the two projects.
    const test::IpcAnswer session = program.ipc("current_session");
    ASSERT_TRUE(session.ok && session.value.is_null()) << session.value.dump();

    // The files and both histories are recorded because a move touches two folders. A half-done
    // one could leave a copy in the target, or a commit in either repository, even when the
    // command reports a refusal.
    const std::map<std::string, std::string> files_before = test::files_below(base);
    const std::vector<std::string> a_history = test::commit_subjects(base / "a" / "notes");
    const std::vector<std::string> b_history = test::commit_subjects(base / "b" / "secret");
    const std::pair<std::string, std::string> moves[] = {{pa, pb}, {pb, pa}};
    // Both directions are tried, so the rule cannot rest on which organisation was created first.
    // In the first pass `a.md` goes from `pa` towards `pb`, in the second `plan.md` goes from `pb`
    // towards `pa`.
    for (const auto& [from, to] : moves) {
        const std::string doc = from == pa ? "a.md" : "plan.md";
        const test::IpcAnswer moved =
            program.ipc("move_to_space", {{"fromProjectId", from}, {"relPath", doc}, {"toProjectId", to}});
        EXPECT_FALSE(moved.ok) << moved.value.dump();
        // The refusal must name the target. The source is a project that this signed-out program
        // can reach, so naming it as unknown would be the wrong answer.
        EXPECT_EQ(moved.value, workspace::project_not_found(to));
    }
    EXPECT_EQ(test::files_below(base), files_before);
    EXPECT_EQ(test::commit_subjects(base / "a" / "notes"), a_history);
    EXPECT_EQ(test::commit_subjects(base / "b" / "secret"), b_history);

    // Between two workspaces of one organisation the document moves.
    const test::IpcAnswer moved =
        program.ipc("move_to_space", {{"fromProjectId", pa}, {"relPath", "a.md"}, {"toProjectId", pa2}});
    // The successful move comes last because it changes A's folders and would upset the
    // comparisons above. It is also the counterpart of the refusals: the two workspaces differ but
    // share an organisation, so the limit is the organisation and not the workspace.
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    EXPECT_EQ(moved.value["project_id"], pa2);
    // The source must be gone and the target must hold the same text, so neither a plain copy nor
    // an empty new file would pass as a move.
    EXPECT_FALSE(fs::exists(base / "a" / "notes" / "a.md"));
    EXPECT_EQ(test::read_file(base / "a2" / "second" / "a.md"), "A's note\n");
    EXPECT_EQ(program.terminate(), 0);
}

// Beside the rows above, what the cloud's caches hold of each organisation and the other rows of
// B's that commands name by id: A's home project with its cached channel and a message in it;
// B's home project bound to its cached channel, a message there, a direct conversation with a
// message, a local channel message, a plugin, a tool server, a suggestion, two sections, a
// meeting, a calendar and an event.
class OrganisationsCaches : public OrganisationsProgram {
protected:
    // The base class is constructed completely before these members, so `wa`, `hb`, `pb` and the
    // rest can be used here. The same rule of declaration order holds within this class: channels
    // come before the messages and home projects that name them, and the tool server before the
    // suggestion that refers to it.
    const std::string cca = cache_channel("org_a");
    const std::string ha = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Mine', "
        "'uid-mine', $2) returning id",
        {db::param(wa), db::param(cca)});
    const std::string cma = cache_message(cca, "A's word");
    const std::string ccb = cache_channel("org_b");
    // The member exists for the sake of its initialiser: the update ties B's home project, made by
    // the base class without a channel, to B's cached channel. It has to stand after `ccb`, whose
    // id it stores. The value it keeps is the id of that same home project.
    const std::string bound = scalar("update home_projects set channel_id = $2 where id = $1 returning id",
                                     {db::param(hb), db::param(ccb)});
    const std::string cmb = cache_message(ccb, "B's secret word");
    // A direct conversation is a third kind of channel, in a table of its own beside `channels`
    // and `channel_cache`. A check that looked a channel id up in only one of them would miss the
    // other two, so each kind gets its own row and message here. `last_seq` is 1 because exactly
    // one message with sequence 1 follows.
    const std::string dmb =
        scalar("insert into dm_channels (id, org_id, last_seq) values ($1, 'org_b', 1) returning id",
               {db::param(uuid::random_v4())});
    const std::string dmmb = scalar(
        "insert into dm_messages (id, org_id, channel_id, channel_seq, author_id, content, client_msg_id, "
        "created_at) values ($1, 'org_b', $2, 1, 'user_b', 'B''s whisper', $3, '2026-01-02T03:04:05.000Z') "
        "returning id",
        {db::param(uuid::random_v4()), db::param(dmb), db::param(uuid::random_v4())});
    const std::string mb = scalar(
        "insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) "
        "values ($1, 1, 'human', 'user_b', 'B''s note', $2) returning id",
        {db::param(cb), db::param(uuid::random_v4())});
    const std::string plugin_b =
        scalar("insert into plugin (workspace_id, slug, name) values ($1, 'secret', 'Secret') returning id",
               {db::param(wb)});
    const std::string server_b = scalar(
        "insert into mcp_servers (workspace_id, name, slug, command) values ($1, 'Secret', 'secret', 'true') "
        "returning id",
        {db::param(wb)});
    // The suggestion points at two rows of B's, the tool server as what is proposed and the home
    // project as where it would apply. It is inserted as pending, so accepting or dismissing it
    // would change a column that `b_state` compares.
    const std::string suggestion_b = scalar(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "scope_id, state, source) values ($1, 'mcp', $2, 'project', $3, 'pending', 'agent') returning id",
        {db::param(wb), db::param(server_b), db::param(hb)});
    const std::string home_section_b = scalar(
        "insert into home_sections (workspace_id, name) values ($1, 'Secret') returning id", {db::param(wb)});
    const std::string section_b =
        scalar("insert into sections (project_id, name) values ($1, 'Secret') returning id", {db::param(pb)});
    // The row only names an audio folder below `base`. The fixture does not create it, so the
    // folder takes no part in the comparison of files.
    const std::string meeting_b = scalar(
        "insert into meeting_sessions (project_id, title, audio_dir, status) values ($1, 'Secret', $2, "
        "'done') returning id",
        {db::param(pb), db::param((base / "b-audio").string())});
    const std::string calendar_b =
        scalar("insert into calendars (organization_id, name) values ($1, 'Secret') returning id",
               {db::param(org_b)});
    // Start and end both come from `now()`, which in PostgreSQL is fixed for the transaction, so
    // the event lasts exactly one hour and its end is after its start.
    const std::string event_b = scalar(
        "insert into events (calendar_id, title, starts_at, ends_at) values ($1, 'Secret', now(), now() + "
        "interval '1 hour') returning id",
        {db::param(calendar_b)});

    // A Google account of each organisation, and B's saved mail view, outbox entry and thread.
    const std::string account_a = add_account("ann@alpha.example", org_a);
    const std::string account_b = add_account("bea@beta.example", org_b);
    // The sending time lies a day ahead, so the entry is not due while a test runs, and a change
    // to the outbox would have to come from a command.
    const std::string outbox_b = scalar(
        "insert into email_outbox (account_email, mime_raw, send_after) values ($1, 'Secret'::bytea, now() + "
        "interval '1 day') returning id",
        {db::param(account_b)});
    const std::string view_b =
        scalar("insert into email_views (account_email, name) values ($1, 'Secret') returning id",
               {db::param(account_b)});
    // The id is a chosen text and not a generated one. The subject contains "Secret", one of the
    // words the last test looks for in each answer to an id of B's.
    const std::string mail_thread_b = scalar(
        "insert into email_threads (account_email, id, subject) values ($1, 't-secret', 'B''s Secret mail') "
        "returning id",
        {db::param(account_b)});

    std::string add_account(const std::string& email, const std::string& organization) {
        return scalar(
            "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true) "
            "returning "
            "email",
            {db::param(email), db::param(organization)});
    }
    // The stored uid is built from the organisation's name, giving "uid-org_a" for A, and the
    // cloud's channel list in the first caches test repeats that value. `last_seq` is 1 to agree
    // with the single message that `cache_message` adds.
    std::string cache_channel(const std::string& org) {
        return scalar(
            "insert into channel_cache (id, org_id, title, last_seq, project_uid) values ($1, $2, 'Chat', 1, "
            "$3) returning id",
            {db::param(uuid::random_v4()), db::param(org), db::param("uid-" + org)});
    }
    // The sequence number is fixed at 1, so this is meant to be called once for each channel. A
    // second message would need a number of its own and a higher `last_seq` on the channel.
    std::string cache_message(const std::string& channel, const std::string& content) {
        return scalar(
            "insert into channel_messages_cache (id, channel_id, channel_seq, author_id, content, "
            "client_msg_id, created_at) values ($1, $2, 1, 'user', $3, $4, '2026-01-02T03:04:05.000Z') "
            "returning id",
            {db::param(uuid::random_v4()), db::param(channel), db::param(content),
             db::param(uuid::random_v4())});
    }
    // Every row of B's that a command could change, the caches' included.
    std::string b_state() {
        // Two different values stand for B here. The cache tables and direct messages keep the
        // text "org_b", while calendars and accounts refer to the id of the organisation's row, so
        // the two must not be exchanged in the list below.
        const db::Param workspace = db::param(wb);
        const db::Param org = db::param(std::string("org_b"));
        const db::Param home = db::param(hb);
        // Each entry is the rest of a `from` clause, and the table of interest has to carry the
        // alias `t` because the query selects `t::text`. Entries without a `where` are compared as
        // whole tables. In those a row added for A shows as a change as well, so a test must make
        // such rows before it takes its first snapshot.
        const std::pair<const char*, std::vector<db::Param>> tables[] = {
            {"projects t where workspace_id = $1", {workspace}},
            {"home_projects t where workspace_id = $1", {workspace}},
            {"channels t where home_project_id = $1", {home}},
            {"messages t join channels c on c.id = t.channel_id where c.home_project_id = $1", {home}},
            {"agent_threads t where workspace_id = $1", {workspace}},
            {"home_session_order t where home_project_id = $1", {home}},
            {"channel_cache t where org_id = $1", {org}},
            {"channel_messages_cache t join channel_cache c on c.id = t.channel_id where c.org_id = $1",
             {org}},
            {"dm_channels t where org_id = $1", {org}},
            {"dm_messages t where org_id = $1", {org}},
            {"message_reactions_cache t", {}},
            {"plugin t where workspace_id = $1", {workspace}},
            {"mcp_servers t where workspace_id = $1", {workspace}},
            {"capability_attachment t where workspace_id = $1", {workspace}},
            {"home_sections t where workspace_id = $1", {workspace}},
            {"sections t join projects p on p.id = t.project_id where p.workspace_id = $1", {workspace}},
            {"meeting_sessions t", {}},
            {"calendars t where organization_id = $1", {db::param(org_b)}},
            {"events t", {}},
            {"app_state t", {}},
            {"channel_pins t", {}},
            {"google_accounts t where organization_id = $1", {db::param(org_b)}},
            {"email_outbox t where account_email = $1", {db::param(account_b)}},
            {"email_views t where account_email = $1", {db::param(account_b)}},
            {"email_threads t where account_email = $1", {db::param(account_b)}},
            {"tree_order t join projects p on p.id = t.project_id where p.workspace_id = $1", {workspace}},
            {"home_sidebar_order t where workspace_id = $1", {workspace}},
        };
        std::string state;
        for (const auto& [rows, params] : tables) {
            // `t::text` turns the whole row into text, so a change in any column is noticed
            // without listing the columns. The `order by` makes the result independent of the
            // order in which the database happens to return rows, which an update can alter.
            const std::string sql =
                std::string("select string_agg(t::text, '|' order by t::text) from ") + rows;
            state += std::string(rows) + ": " +
                     pool.acquire()->exec(sql, params).get(0, 0).value_or("<none>") + "\n";
        }
        return state;
    }
};

// Builds its calls from the sources: each command whose handler reads an id is given B's ids.
// Beyond the refusal itself the test demands that no request reaches the cloud, so the ownership
// check has to come before the network call and not rest on the cloud's own answer.
TEST_F(OrganisationsCaches, EveryCommandGivenAnIdOfTheOtherOrganisationIsRefusedBeforeAnyRequest) {
    identity.set_exchange_org("org_a");
    cloud.set_orgs({"org_a"});
    cloud.set_org_name("Alpha");
    // The cloud lists A's channel with the id, project uid and sequence number that its cached row
    // already has, so both sides describe the same channel.
    cloud.set_channel_list(
        Json::array({{{"id", cca}, {"projectUid", "uid-org_a"}, {"title", "Chat"}, {"seq", 1}}}));
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    // The commands are found in the sources, so a new one that names a row by id is walked too;
    // the ones the scan must find keep it honest.
    const std::map<std::string, std::set<std::string>> commands = id_keys_of_commands();
    const std::pair<const char*, std::set<std::string>> known[] = {
        {"project_channel_messages", {"channelId"}},
        {"project_channel_agent_turn", {"homeProjectId", "channelId", "rootMessageId"}},
        {"message_edit", {"channelId", "messageId"}},
        {"channel_thread_follow", {"rootMessageId"}},
        {"plugin_scopes", {"pluginId"}},
        {"mcp_scopes", {"mcpServerId"}},
        {"capabilities_accept", {"id"}},
        {"set_home_session_order", {"homeProjectId", "threadIds"}},
        {"list_projects", {"workspaceId"}},
        {"meetings_move_to_project", {"sessionId", "homeProjectId"}},
        {"set_home_item_section", {"workspaceId", "sectionId"}},
        {"email_outbox_discard", {"outboxId"}},
        {"email_delete_view", {"viewId"}},
    };
    for (const auto& [command, keys] : known) {
        // This is an `ASSERT` because `at` on the next line throws for a missing command.
        // Comparing the key sets for equality also catches a scan that reads too much: if the text
        // of one handler ran on into the next, its set would gain foreign keys. A listed command
        // that takes a further id needs its entry extended.
        ASSERT_TRUE(commands.contains(command)) << command;
        EXPECT_EQ(commands.at(command), keys) << command;
    }

    // What each generic "id" names: a row of B's, or nothing this machine places in an
    // organisation (the machine's own dictations, the cloud's tasks and attachments).
    const std::map<std::string, std::string> id_of = {
        {"capabilities_accept", suggestion_b},
        {"capabilities_dismiss", suggestion_b},
        {"mcp_update", server_b},
        {"mcp_delete", server_b},
        {"mcp_set_enabled", server_b},
        {"mcp_discover", server_b},
        {"mcp_set_tools", server_b},
        {"mcp_oauth_connect", server_b},
        {"mcp_oauth_disconnect", server_b},
        {"rename_section", section_b},
        {"delete_section", section_b},
        {"rename_home_section", home_section_b},
        {"delete_home_section", home_section_b},
        {"meetings_session_audio", meeting_b},
        {"meetings_delete_session", meeting_b},
        {"meetings_get_transcript", meeting_b},
        {"meetings_retry_transcription", meeting_b},
        {"meetings_retry_enhance", meeting_b},
        {"meetings_note_path", meeting_b},
        {"calendar_update_calendar", calendar_b},
        {"calendar_delete_calendar", calendar_b},
        {"calendar_update_event", event_b},
        {"calendar_delete_event", event_b},
    };
    // These commands get no "id" from the test. A command that reads "id" and stands neither here
    // nor in `id_of` is reported below with the question of what its id names, so whoever adds one
    // has to decide which list it belongs to.
    const std::set<std::string> unplaced = {
        "dictation_history_audio",
        "dictation_history_delete",
        "dictation_history_retry",
        "tasks_update",
        "tasks_delete",
        "tasks_run_now",
        "task_webhook_reveal",
        "task_webhook_rotate",
        "message_attachment_data_url",
        "message_attachment_download",
    };
    // The channel and message of each kind: local, cached from the cloud's project channels, and
    // a direct conversation's.
    const std::pair<std::string, std::string> channels[] = {{cb, mb}, {ccb, cmb}, {dmb, dmmb}};
    // Holds one row of B's for each key in `ID_KEYS` except "channelId", "messageId",
    // "rootMessageId" and "id", which the loop below treats on its own. A key added to `ID_KEYS`
    // needs an entry here, or `at` throws as soon as a command reads it. The keys in the plural
    // take an array, so their values are wrapped in one.
    const std::map<std::string, Json> b_ids = {
        {"workspaceId", wb},        {"organizationId", org_b},
        {"projectId", pb},          {"wikiProjectId", pb},
        {"fromProjectId", pb},      {"toProjectId", pb},
        {"homeProjectId", hb},      {"homeProjectIds", Json::array({hb})},
        {"agentHomeProjectId", hb}, {"ownerId", hb},
        {"threadId", tb},           {"threadIds", Json::array({tb})},
        {"pluginId", plugin_b},     {"mcpServerId", server_b},
        {"sectionId", section_b},   {"sessionId", meeting_b},
        {"eventId", event_b},       {"outboxId", outbox_b},
        {"viewId", view_b},
    };

    // The rest of what the commands that would reach the cloud with B's ids take, so that only
    // the guard stands between them and the request.
    const std::map<std::string, Json> rest = {
        {"project_channel_mark_read", {{"lastReadSeq", 1}}},
        {"dm_mark_read", {{"lastReadSeq", 1}}},
        {"channel_thread_read", {{"lastReadSeq", 1}}},
        {"channel_thread_follow", {{"policy", "all"}}},
        {"message_edit", {{"content", "mine"}}},
        {"message_react", {{"emoji", "ok"}}},
        {"message_unreact", {{"emoji", "ok"}}},
    };

    std::vector<std::pair<std::string, Json>> calls;
    for (const auto& [command, keys] : commands) {
        // The scan works on source text, so this confirms that what it found is also a command the
        // program's vocabulary knows.
        EXPECT_NE(ipc::find_in_vocabulary(command), nullptr) << command;
        // Only a command that takes a channel or a message is worth calling once for each kind of
        // channel. `message_edit` gets three calls, with the local, the cached and the direct
        // channel, while `list_projects` leaves the loop after the first pass, since its arguments
        // would be the same each time.
        const bool names_channel =
            keys.contains("channelId") || keys.contains("messageId") || keys.contains("rootMessageId");
        for (const auto& [channel, message] : channels) {
            Json args = Json::object();
            for (const std::string& key : keys) {
                if (key == "channelId") {
                    // Channel and message come from the same pair, so they fit each other. The
                    // refusal then has to come from the ownership of the rows and not from a
                    // message that is missing in the channel.
                    args[key] = channel;
                } else if (key == "messageId" || key == "rootMessageId") {
                    args[key] = message;
                } else if (key == "id") {
                    if (id_of.contains(command)) {
                        args[key] = id_of.at(command);
                    } else {
                        EXPECT_TRUE(unplaced.contains(command)) << command << ": what does its id name?";
                    }
                } else {
                    args[key] = b_ids.at(key);
                }
            }
            // A command whose only id is an unplaced one ends up with no arguments and is not
            // called. It names nothing of B's, so there would be no refusal to compare.
            if (!args.empty()) {
                if (rest.contains(command)) args.update(rest.at(command));
                calls.emplace_back(command, args);
            }
            if (!names_channel) break;
        }
    }
    // A's own home project or channel beside B's channel or message.
    calls.emplace_back("project_channel_agent_turn",
                       Json{{"homeProjectId", ha}, {"channelId", ccb}, {"rootMessageId", cmb}});
    // Home project and channel are A's own here and only the message is B's. Since `cmb` is the
    // only id in these arguments with an entry in `not_found`, the call passes only if the message
    // itself is checked, and not just the channel it is said to be in.
    calls.emplace_back("project_channel_agent_turn",
                       Json{{"homeProjectId", ha}, {"channelId", cca}, {"rootMessageId", cmb}});
    calls.emplace_back("circle_note_create",
                       Json{{"homeProjectId", ha}, {"channelId", ccb}, {"rootMessageId", cmb}});
    // The same gap is tried for a reaction: a channel A may use together with a message from B's
    // channel. The emoji is supplied so that the call is complete apart from the foreign message.
    calls.emplace_back("message_react", Json{{"channelId", cca}, {"messageId", cmb}, {"emoji", "ok"}});
    // The channel and the message replied to are both B's, so either refusal is accepted.
    // `clientMsgId` is a new UUID and the content is given, which leaves the ids as the reason to
    // refuse.
    calls.emplace_back(
        "project_channel_send",
        Json{{"channelId", ccb}, {"content", "hi"}, {"clientMsgId", uuid::random_v4()}, {"replyTo", cmb}});

    // Each is refused with what the lookup of one of B's ids it names says of an unknown id.
    const std::map<std::string, std::string> not_found = {
        {wb, workspace::workspace_not_found(wb)},
        {org_b, workspace::organization_not_found(org_b)},
        {pb, workspace::project_not_found(pb)},
        {hb, workspace::home_project_not_found(hb)},
        {tb, workspace::thread_not_found(tb)},
        {cb, workspace::channel_not_found(cb)},
        {ccb, workspace::channel_not_found(ccb)},
        {dmb, workspace::channel_not_found(dmb)},
        {mb, "message not found: " + mb},
        {cmb, "message not found: " + cmb},
        {dmmb, "message not found: " + dmmb},
        {plugin_b, "plugin " + plugin_b + " not found"},
        {server_b, "MCP server not found: " + server_b},
        {suggestion_b, "suggestion not found: " + suggestion_b},
        {section_b, "section not found: " + section_b},
        {home_section_b, "section not found: " + home_section_b},
        {meeting_b, "Meeting session not found"},
        {calendar_b, "calendar not found"},
        {event_b, "event not found"},
        {outbox_b, "outbox entry not found: " + outbox_b},
        {view_b, "view not found"},
    };
    // State, files and requests are fixed after the sign-in and after all the calls have been put
    // together, so the differences measured below come from the commands alone.
    const std::string state_before = b_state();
    const std::map<std::string, std::string> files_before = test::files_below(base);
    cloud.http().clear_requests();
    for (const auto& [command, args] : calls) {
        const test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_FALSE(answer.ok) << command << " " << args.dump() << ": " << answer.value.dump();
        // The command that places both of its ids within the signed-in organisation itself keeps
        // its own refusal.
        if (command == "reconcile_spaces") continue;
        // Some refusals, such as "calendar not found", do not contain the id. Looking for the id
        // in the arguments is what ties them to the right kind of row, so a command given only a
        // project of B's cannot pass by answering about a calendar.
        const auto named = std::find_if(not_found.begin(), not_found.end(), [&](const auto& entry) {
            return answer.value == entry.second && args.dump().find(entry.first) != std::string::npos;
        });
        EXPECT_NE(named, not_found.end()) << command << " " << args.dump() << ": " << answer.value.dump();
    }
    // Every spelling of B's channel that a command reads as its UUID is B's channel too, named as
    // it was given.
    std::string upper = ccb;
    // The cast to `unsigned char` is required because `toupper` is undefined for negative values,
    // and plain `char` may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = ccb;
    std::erase(bare, '-');
    // The four spellings are capitals, braces, the `urn:uuid:` prefix, and the 32 digits without
    // hyphens. Compared as plain text none of them equals the id in the cache, so B's channel
    // would look like one this machine has not seen. The home project and the message are A's own,
    // which leaves the channel as the only id to refuse. The expected text carries the spelling as
    // it was given, not the normal form.
    for (const std::string& spelling : {upper, "{" + ccb + "}", "urn:uuid:" + ccb, bare}) {
        const test::IpcAnswer answer = program.ipc(
            "circle_note_create", {{"homeProjectId", ha}, {"channelId", spelling}, {"rootMessageId", cma}});
        EXPECT_EQ(answer.value, workspace::channel_not_found(spelling)) << spelling;
    }
    // The requests are gathered as method and target and compared with an empty list, so a failure
    // prints what was sent and not just a number. The list covers both the walk and the four
    // spellings, since the records were last cleared before either.
    std::vector<std::string> sent;
    for (const test::RecordedRequest& request : cloud.http().requests())
        sent.push_back(request.method + " " + request.target);
    EXPECT_EQ(sent, std::vector<std::string>{});
    EXPECT_EQ(b_state(), state_before);
    EXPECT_EQ(test::files_below(base), files_before);

    // A's own channel answers its messages, and a channel of A's this machine has never cached
    // still goes to the cloud.
    const test::IpcAnswer own = program.ipc("project_channel_messages", {{"channelId", cca}});
    // Shows that the refusals above are not general: with A's own channel the same kind of command
    // answers. The size is asserted before the first element is read.
    ASSERT_TRUE(own.ok) << own.value.dump();
    ASSERT_EQ(own.value.size(), 1u) << own.value.dump();
    EXPECT_EQ(own.value[0]["content"], "A's word");
    // No table holds this id, so the machine cannot say whose channel it is. Such an id must still
    // be passed on to the cloud, which sets the limit of the check: it refuses what is known to be
    // B's, not whatever is unknown here.
    const std::string unseen = uuid::random_v4();
    // The answer is scripted before the command is called, because the request is made while `ipc`
    // waits for its result.
    cloud.script_channels("POST", "/channels/{id}/read", {test::FakeResponse::json(200, "{}")});
    const test::IpcAnswer marked =
        program.ipc("project_channel_mark_read", {{"channelId", unseen}, {"lastReadSeq", 3}});
    EXPECT_TRUE(marked.ok) << marked.value.dump();
    const std::vector<std::string> targets = cloud.channel_targets();
    // An accepted answer alone would not prove that the cloud was asked, so the recorded target is
    // checked with the new id in its path.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "POST /channels/" + unseen + "/read"), targets.end());
    EXPECT_EQ(program.terminate(), 0);
}

// Commands the walk of every command leaves alone: each waits for a browser, a download or the
// user, restarts the program, or moves the session itself.
const std::set<std::string> NOT_WALKED = {
    "login",
    "logout",
    "agent_login",
    "mcp_oauth_connect",
    "google_connect",
    "gmail_enable",
    "engines_install",
    "install_system_git",
    "dictation_relaunch",
    "switch_organization",
    "create_personal_organization",
};

// The arguments a command asks for, learnt from its own refusals one key at a time, each filled
// from `own` where it names it.
Json required_arguments(test::Program& program, const std::string& command,
                        const std::map<std::string, Json>& own) {
    // The patterns are static so that they are compiled once, although the function runs for each
    // walked command. This one splits a refusal into the argument it complains about and the
    // reason, and the reason then decides what is put in that argument.
    static const std::regex INVALID_ARGS(R"(^invalid args `([^`]+)` for command `[^`]+`: (.*)$)");
    // The first `.*` is greedy, so the capture starts after the last ", expected " in the reason.
    // From "invalid type: null, expected a string" it takes "a string".
    static const std::regex INVALID_VALUE(R"(^invalid (?:type|value): .*, expected (.*)$)");
    static const std::regex UNKNOWN_VARIANT(R"(^unknown variant `.*`, expected (.*)$)");
    Json args = Json::object();
    // Asking means really calling. Once the arguments suffice the command runs with A's rows or
    // with made-up values and may take effect, so a caller must have taken its snapshots before.
    // For a command that wants only `workspaceId`, the first round sends an empty object and
    // learns the key, and the second sends A's workspace. The limit of 24 ends the exchange with a
    // command that keeps asking for something else.
    for (int round = 0; round < 24; ++round) {
        const test::IpcAnswer answer = program.ipc(command, args);
        if (answer.ok || !answer.value.is_string()) break;
        const std::string error = answer.value.get<std::string>();
        std::smatch match;
        // A refusal that does not complain about an argument means the arguments were understood
        // and the command objected to something else, so there is nothing more to learn.
        if (!std::regex_match(error, match, INVALID_ARGS)) break;
        // Key and reason are copied into strings of their own because `match` is used again by the
        // later patterns, which would overwrite what it holds.
        const std::string key = match[1];
        const std::string reason = match[2];
        std::optional<Json> next;
        if (reason.ends_with("missing required key " + key)) {
            // The key was already supplied and is still called missing, so setting it again would
            // bring the same refusal in each remaining round.
            if (args.contains(key)) break;
            if (own.contains(key)) {
                next = own.at(key);
            } else {
                // Names that are "id" or end in "Id" get a new UUID, which has the right form but
                // belongs to no row. Other names get the word "probe", and if a different kind is
                // wanted the next refusal says so and the branch below replaces it.
                next = key == "id" || key.ends_with("Id") ? Json(uuid::random_v4()) : Json("probe");
            }
        } else if (std::regex_match(reason, match, INVALID_VALUE) ||
                   std::regex_match(reason, match, UNKNOWN_VARIANT)) {
            next = test::value_of_expected_kind(match[1], Json(uuid::random_v4()));
        } else if (reason.starts_with("missing field `") && args.contains(key) && args[key].is_object()) {
            // An argument that is an object is completed one field at a time. The text "missing
            // field `" is 15 characters long, so the name begins at index 15 and ends before the
            // next backtick: for "missing field `title`" that backtick is at 20, and 20 - 15 = 5
            // characters give "title".
            Json inner = args[key];
            inner[reason.substr(15, reason.find('`', 15) - 15)] = "probe";
            next = inner;
        }
        // Ends when no value could be derived or when it equals the one just refused, since
        // repeating the same call would teach nothing.
        if (!next || (args.contains(key) && args[key] == *next)) break;
        args[key] = *next;
    }
    return args;
}

// `text` with every spelling of `id` in it replaced by a placeholder.
std::string without(std::string text, const std::string& id) {
    // `find` reports an empty text at any position, so without this check the loop would insert
    // placeholders without end.
    if (id.empty()) return text;
    // Replacing the id lets two answers be compared that differ only in the id they repeat: with
    // the id "abc", "project not found: abc" becomes "project not found: <id>", as does the answer
    // for any other id.
    for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), "<id>");
    return text;
}

// What each call with an id of B's answered beside the same call with an unknown id.
struct Tried {
    std::string command;
    // The argument that was exchanged, used as a label in the report. For a value nested in an
    // object it is a path such as "patch.calendarId".
    std::string key;
    Json args;
    bool unknown_ok;
    std::string unknown;  // the answer, the id given replaced by "<id>"
    bool other_ok;
    std::string other;
};

// Whether the call answered B's id as nothing: as the unknown id, or refused with the not-found
// text of what it names.
bool held(const Tried& t) {
    // Equal outcomes count even when both calls succeed, as with an empty list for either id,
    // because then nothing tells B's row from one that does not exist.
    if (t.other_ok == t.unknown_ok && t.other == t.unknown) return true;
    // The two answers may also differ and still be right. An id this machine has not seen can be
    // passed on to the cloud and come back with the cloud's answer, while B's known row is refused
    // here as not found. What is not accepted is a success that differs from the one for the
    // unknown id, or a refusal for some other reason.
    return !t.other_ok && (t.other.find("not found") != std::string::npos ||
                           t.other.find("not connected") != std::string::npos);
}

// Beside the rows of OrganisationsCaches, what B's session made through the program itself.
// Every command of the vocabulary is called as A with each argument that names a row given B's
// id instead, and again with an unknown id in its place.
TEST_F(OrganisationsCaches, EveryCommandAnswersAnIdOfTheOtherOrganisationAsNothingAndChangesNothingOfIt) {
    // The test starts as B, unlike the others, so that some of B's objects are created through the
    // program's own commands and not only by the fixture's SQL.
    identity.set_exchange_org("org_b");
    cloud.set_orgs({"org_b"});
    cloud.set_org_name("Beta");
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    ASSERT_TRUE(program.ipc("ensure_local_identity").ok);

    // B's own objects, made as B.
    const auto made = [&](const std::string& command, const Json& args) {
        // The helper reports a failure with the command's name and still returns the value,
        // because a lambda that returns something cannot use `ASSERT`.
        const test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    };
    // The new text contains "Secret" and "B's", two of the markers searched for at the end, so a
    // command that returned this document to A would be noticed by its content.
    made("write_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}, {"content", "B's Secret plan\n"}});
    made("create_collection", {{"projectId", pb}, {"name", "Secret"}, {"ownerDoc", ""}, {"dirRel", ""}});
    const Json calendar = made("calendar_create_calendar",
                               {{"organizationId", org_b}, {"name", "Secret plans"}, {"color", "#123456"}});
    // The command may answer with the bare id or with an object holding it, and both forms are
    // accepted. If the object has no "id" the result is an empty string.
    const std::string calendar_made =
        calendar.is_string() ? calendar.get<std::string>() : calendar.value("id", "");
    made("calendar_create_event", {{"input",
                                    {{"calendarId", calendar_made},
                                     {"title", "Secret meeting"},
                                     {"startsAt", "2026-03-01T10:00:00Z"},
                                     {"endsAt", "2026-03-01T11:00:00Z"}}}});
    made("email_create_view",
         {{"accountEmail", account_b}, {"name", "Secret view"}, {"filters", Json::object()}});

    // The switch happens within the running program, so whatever it holds in memory from B's
    // session is put to the test as well. A new process signed in to A would not show such
    // remains.
    const test::IpcAnswer switched = program.ipc("switch_organization", {{"workosOrgId", "org_a"}});
    ASSERT_TRUE(switched.ok) << switched.value.dump() << program.err();
    // A's own calendar and event, for the calls that would move A's event into B's calendar.
    const Json own_calendar =
        made("calendar_create_calendar", {{"organizationId", org_a}, {"name", "Mine"}, {"color", "#654321"}});
    const std::string calendar_a =
        own_calendar.is_string() ? own_calendar.get<std::string>() : own_calendar.value("id", "");
    const Json own_event = made("calendar_create_event", {{"input",
                                                           {{"calendarId", calendar_a},
                                                            {"title", "Mine"},
                                                            {"startsAt", "2026-03-02T10:00:00Z"},
                                                            {"endsAt", "2026-03-02T11:00:00Z"}}}});
    // The event is needed as a row A may change, so that in the patch call further down B's
    // calendar is the only foreign thing.
    const std::string event_a =
        own_event.is_string() ? own_event.get<std::string>() : own_event.value("id", "");

    // What names a row of A's, so a call gets past it to the argument that names B's.
    const std::map<std::string, Json> own = {
        {"workspaceId", wa},        {"organizationId", org_a},
        {"projectId", pa},          {"wikiProjectId", pa},
        {"fromProjectId", pa},      {"toProjectId", pa2},
        {"homeProjectId", ha},      {"homeProjectIds", Json::array({ha})},
        {"agentHomeProjectId", ha}, {"ownerId", ha},
        {"channelId", cca},         {"messageId", cma},
        {"rootMessageId", cma},     {"accountEmail", account_a},
        {"email", account_a},       {"relPath", "a.md"},
    };
    // B's rows, by the argument that names one.
    const std::map<std::string, Json> foreign = {
        {"workspaceId", wb},
        {"organizationId", org_b},
        {"projectId", pb},
        {"wikiProjectId", pb},
        {"fromProjectId", pb},
        {"toProjectId", pb},
        {"homeProjectId", hb},
        {"homeProjectIds", Json::array({hb})},
        {"agentHomeProjectId", hb},
        {"ownerId", hb},
        {"channelId", cb},
        {"messageId", mb},
        {"rootMessageId", mb},
        {"threadId", tb},
        {"threadIds", Json::array({tb})},
        {"pluginId", plugin_b},
        {"mcpServerId", server_b},
        {"sectionId", section_b},
        {"sessionId", meeting_b},
        {"eventId", event_b},
        {"calendarId", calendar_b},
        {"accountEmail", account_b},
        {"email", account_b},
        {"outboxId", outbox_b},
        {"viewId", view_b},
    };
    // This set is wider than `ID_KEYS`: `calendarId`, `accountEmail` and `email` come in from
    // `foreign`. Building it from that map makes sure that each key the scan reports, apart from
    // "id", has a row of B's to put in its place.
    std::set<std::string> keys_read = {"id"};
    for (const auto& entry : foreign) keys_read.insert(entry.first);
    const std::map<std::string, std::set<std::string>> read_by = id_keys_of_commands(keys_read);
    // What a generic "id" names, where it names a row of B's.
    const std::map<std::string, std::string> id_of = {
        {"capabilities_accept", suggestion_b},
        {"capabilities_dismiss", suggestion_b},
        {"mcp_update", server_b},
        {"mcp_delete", server_b},
        {"mcp_set_enabled", server_b},
        {"mcp_discover", server_b},
        {"mcp_set_tools", server_b},
        {"mcp_oauth_disconnect", server_b},
        {"rename_section", section_b},
        {"delete_section", section_b},
        {"rename_home_section", home_section_b},
        {"delete_home_section", home_section_b},
        {"meetings_session_audio", meeting_b},
        {"meetings_delete_session", meeting_b},
        {"meetings_get_transcript", meeting_b},
        {"meetings_retry_transcription", meeting_b},
        {"meetings_retry_enhance", meeting_b},
        {"meetings_note_path", meeting_b},
        {"calendar_update_calendar", calendar_b},
        {"calendar_delete_calendar", calendar_b},
        {"calendar_update_event", event_b},
        {"calendar_delete_event", event_b},
    };

    // The commands that would end B's account for every later call are walked last.
    std::vector<std::string> commands;
    std::vector<std::string> last;
    // The walk follows the vocabulary and not the scan of the sources, so it also reaches commands
    // whose handlers read their ids in a way the pattern does not see. For those the arguments
    // come from `required_arguments` alone.
    for (const ipc::VocabularyEntry& entry : ipc::vocabulary()) {
        const std::string name(entry.name);
        if (NOT_WALKED.contains(name)) continue;
        (name == "google_disconnect" || name == "gmail_disable" ? last : commands).push_back(name);
    }
    commands.insert(commands.end(), last.begin(), last.end());

    // The table of events is compared as a whole, A's included, so A's own event must exist before
    // this point. It must also come before the walk, because learning the arguments already calls
    // the commands.
    const std::string state_before = b_state();
    // Only B's folder is compared here. The walk uses A's real projects for the other arguments,
    // so A's files may change legitimately.
    const std::map<std::string, std::string> files_before = test::files_below(base / "b");
    std::vector<Tried> tried;
    // The two calls differ in a single argument. The one with the unknown id goes first, so its
    // answer cannot be coloured by something the call with B's id might have changed. Each answer
    // has its own id replaced before it is kept, which makes the two comparable as text.
    const auto try_both = [&](const std::string& command, const std::string& key, const Json& with_unknown,
                              const std::string& unknown_id, const Json& with_other,
                              const std::string& other_id) {
        const test::IpcAnswer unknown = program.ipc(command, with_unknown);
        const test::IpcAnswer answer = program.ipc(command, with_other);
        tried.push_back({command, key, with_other, unknown.ok, without(unknown.value.dump(), unknown_id),
                         answer.ok, without(answer.value.dump(), other_id)});
    };
    for (const std::string& command : commands) {
        Json args = required_arguments(program, command, own);
        // A refusal reveals only the arguments a command insists on. Optional ones are added from
        // the scan, so an ownership check missing for an optional `homeProjectId`, for example, is
        // found too. They are filled with A's row where `own` has one and with a new UUID
        // otherwise, and "id" is left out unless the command asked for it.
        if (read_by.contains(command)) {
            for (const std::string& key : read_by.at(command)) {
                if (args.contains(key) || key == "id") continue;
                args[key] = own.contains(key) ? own.at(key) : Json(uuid::random_v4());
            }
        }
        // One argument at a time is exchanged while the others stay A's. Arguments holding a home
        // project, a channel and a message thus give three pairs of calls, and a check made for
        // only one of them cannot hide that another is missing. The changes are made on copies, so
        // `args` stays as it is while it is iterated.
        for (const auto& [key, value] : args.items()) {
            std::string other;
            if (key == "id") {
                if (!id_of.contains(command)) continue;
                other = id_of.at(command);
            } else if (foreign.contains(key)) {
                // The plural keys hold an array with one id. The bare id is taken out because it
                // is needed as text for the replacement in the answers, and the array is built
                // again for the call itself.
                const Json& named = foreign.at(key);
                other = named.is_array() ? named[0].get<std::string>() : named.get<std::string>();
            } else {
                continue;
            }
            // Sections live in two tables, `sections` for projects and `home_sections` for
            // workspaces. Commands with `home_section` in their name are given the row from the
            // second.
            if (command.find("home_section") != std::string::npos && key == "sectionId")
                other = home_section_b;
            const bool listed = foreign.contains(key) && foreign.at(key).is_array();
            const bool address = key == "accountEmail" || key == "email";
            // An account is named by its address, so the unknown value must look like one. A UUID
            // could be refused for its form, and the comparison would then say nothing about
            // ownership.
            const std::string unknown_id = address ? "nobody@nowhere.example" : uuid::random_v4();
            Json with_unknown = args;
            with_unknown[key] = listed ? Json::array({unknown_id}) : Json(unknown_id);
            Json with_other = args;
            with_other[key] = listed ? Json::array({other}) : Json(other);
            try_both(command, key, with_unknown, unknown_id, with_other, other);
        }
    }
    // B's calendar named inside an event's input or patch.
    const auto event_input = [&](const std::string& calendar_id) {
        // The walk exchanges arguments at the top level only, so a calendar inside `input` or
        // `patch` needs calls written by hand. The input is complete except for whose calendar it
        // names.
        return Json{{"input",
                     {{"calendarId", calendar_id},
                      {"title", "Into B"},
                      {"startsAt", "2026-03-03T10:00:00Z"},
                      {"endsAt", "2026-03-03T11:00:00Z"}}}};
    };
    const std::string unknown_calendar = uuid::random_v4();
    try_both("calendar_create_event", "input.calendarId", event_input(unknown_calendar), unknown_calendar,
             event_input(calendar_b), calendar_b);
    const auto event_patch = [&](const std::string& calendar_id) {
        // The event is A's own and may be edited, which leaves the target calendar as the only
        // reason to refuse. Without a check there, an event of A's could be moved into B's
        // calendar.
        return Json{{"id", event_a}, {"patch", {{"calendarId", calendar_id}}}, {"scope", "all"}};
    };
    try_both("calendar_update_event", "patch.calendarId", event_patch(unknown_calendar), unknown_calendar,
             event_patch(calendar_b), calendar_b);

    // The commands that keep their own refusal of B's id, and the ones whose argument names
    // something no organisation holds apart on this machine.
    const std::map<std::string, std::string> own_refusal = {
        {"reconcile_spaces",
         "places both of its ids within the signed-in organisation's personal project itself"},
        {"skill_slash_commands", "refuses a home project outside the workspace it names"},
        {"add_home_context", "looks the project up within the home project's workspace"},
        {"bring_home_context", "looks the project up within the home project's workspace"},
        {"get_or_create_identity", "its email is the local user's own"},
        {"invite_member", "its email is a person's, for the cloud to invite"},
        {"add_team_member", "its email is a person's, for the cloud to add"},
        {"project_invite", "its email is a person's, for the cloud to invite"},
        {"avatar_data_url_by_email", "its email is a person's, whose avatar the cloud keeps"},
    };
    std::string report;
    std::string faults;
    // The outcomes are judged only after the walk, so a failure prints the whole report with both
    // answers side by side. The texts are cut to 160 characters for that report, while `held`
    // compares them in full.
    for (const Tried& t : tried) {
        const std::string line = t.command + " " + t.key + ": unknown " +
                                 (t.unknown_ok ? "ok " : "refused ") + t.unknown.substr(0, 160) + " | B's " +
                                 (t.other_ok ? "ok " : "refused ") + t.other.substr(0, 160) + "\n";
        report += line;
        // The exemption goes by command and so covers all of its arguments. It lifts only the
        // comparison with the unknown id: the search for markers below and the comparisons of
        // state and files still apply to those commands.
        if (!held(t) && !own_refusal.contains(t.command)) faults += line;
        // The words occur in B's titles, subjects, prompt and documents, and they are searched for
        // even in answers that passed as held. A refusal with the right wording would still fail
        // if it quoted a title of B's. The search is sensitive to case, so the slug "secret" does
        // not count.
        for (const char* marker : {"Secret", "B's", "B only"})
            EXPECT_EQ(t.other.find(marker), std::string::npos) << line;
    }
    EXPECT_EQ(faults, "") << tried.size() << " calls:\n" << report;
    EXPECT_EQ(b_state(), state_before);
    EXPECT_EQ(test::files_below(base / "b"), files_before);
    // Checked before the program is ended, to show that it survived the whole walk, made-up
    // arguments included. Its error output is printed if it did not.
    EXPECT_TRUE(program.running()) << program.err();
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
