#include <gtest/gtest.h>

#include <fstream>

#include "home/project_tools.hpp"
#include "project_tools/project_tools_world.hpp"
#include "wiki/focus.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// A document, a collection, a channel, an app of the home project and two mail accounts of the
// workspace's organisation, one thread found under both.
class UiTools : public ToolsWorld {
protected:
    // Set by the constructor from the inserted row, and used both as a navigation target and to
    // mark a thread as a channel session.
    std::string channel_id;

    UiTools() {
        // A random suffix keeps this row apart from those that earlier fixtures left in the shared
        // database.
        const std::string org =
            scalar("insert into organizations (workos_org_id, name) values ($1, 'Org') returning id",
                   {db::param("org_" + uuid::random_v4())});
        // Ties the workspace to the organisation that owns the mail accounts, so that they count
        // as its own.
        exec("update workspaces set organization_id = $2 where id = $1",
             {db::param(workspace_id), db::param(org)});
        // The page row below refers to this file by id, so the file must be inserted first.
        const std::string file = scalar(
            "insert into files (project_id, rel_path, content_hash) values ($1, 'notes/plan.md', 'h') "
            "returning id",
            {db::param(storage_id)});
        exec(
            "insert into pages (file_id, project_id, doc_id, rel_path) values ($1, $2, 'D1', "
            "'notes/plan.md')",
            {db::param(file), db::param(storage_id)});
        exec("insert into collections (project_id, rel_path, name, schema) values ($1, 'crm', 'CRM', '{}')",
             {db::param(storage_id)});
        channel_id = scalar("insert into channels (home_project_id, type) values ($1, 'dm') returning id",
                            {db::param(home_id)});
        // The accounts are keyed by address alone and the fixtures share one database.
        exec("delete from google_accounts where email in ('first@example.com', 'second@example.com')");
        for (const char* account : {"first@example.com", "second@example.com"}) {
            // The first account was connected ten minutes ago and the second five, so the order by
            // connection time is fixed. The navigation test expects the first when no account is
            // named.
            exec(
                "insert into google_accounts (email, organization_id, gmail_enabled, connected_at) values "
                "($1, $2, "
                "true, now() - ($3 || ' minutes')::interval)",
                {db::param(account), db::param(org),
                 db::param(std::string(account) == "first@example.com" ? "10" : "5")});
            // Both accounts get a thread with the same id, so the id alone does not identify one.
            exec("insert into email_threads (account_email, id) values ($1, 'th-1')", {db::param(account)});
        }
        // Found only under the second account, so asking for it on the first must fail.
        exec("insert into email_threads (account_email, id) values ('second@example.com', 'th-2')");
        const auto app = storage_root() / "road-map" / "apps" / "weekly-report";
        std::filesystem::create_directories(app);
        std::ofstream(app / "app.openui") << "root = Page()";
    }

    // An account that is not given is left out of the arguments altogether, not sent as null.
    std::string navigate(const std::string& kind, const std::string& target,
                         const std::optional<std::string>& account = std::nullopt) {
        Json arguments = {{"kind", kind}, {"target", target}};
        if (account) arguments["account"] = *account;
        return call("ui_navigate", arguments);
    }
};

TEST_F(UiTools, HeadlessSurfacesAreRefusedForEveryKindBeforeTheTargetIsRead) {
    const std::string hint =
        "ui_navigate is not available on this surface — channel and task sessions run headless with no one "
        "watching "
        "the panel. Mention the location (doc path, channel, thread) in your reply instead of navigating.";
    // Any one of these three columns is enough to make a thread headless, so each gets a new
    // thread with only that column set.
    for (const char* column : {"channel_id", "cloud_turn_id", "task_run_id"}) {
        const std::string headless = new_thread(home_id);
        // The channel column gets the id of the fixture's channel. The other two take a plain text
        // value.
        const std::string value = std::string(column) == "channel_id" ? channel_id : "run-1";
        exec(std::string("update agent_threads set ") + column + " = $2 where id = $1",
             {db::param(headless), db::param(value)});
        for (const char* kind :
             {"doc", "collection", "artifact", "section", "channel", "email", "nonsense"}) {
            // The target is blank and one kind does not exist, yet the reply is the same each
            // time, so the session is judged before the arguments.
            EXPECT_EQ(call("ui_navigate", {{"kind", kind}, {"target", "   "}}, session(headless)),
                      "-32603 " + hint)
                << column << " " << kind;
        }
        // Reading the context stays possible on the same headless thread.
        EXPECT_TRUE(call("ui_get_context", Json::object(), session(headless)).starts_with("ok "));
    }
    // With no thread at all the refusal has a wording of its own.
    EXPECT_EQ(call("ui_navigate", {{"kind", "doc"}, {"target", "x"}}, session(std::nullopt)),
              "-32603 ui_navigate is only available inside an interactive agent session");
    EXPECT_EQ(count_events("ui://navigate"), 0u);
}

TEST_F(UiTools, EachKindIsCheckedAgainstTheWorkspaceAndNamesItsTargetAsGiven) {
    // Kinds and sections must match exactly, including blanks and capitals. Document and artifact
    // targets are trimmed for the lookup but quoted back as given. An account, when named, must be
    // connected and must hold the thread itself.
    const struct {
        std::string kind;
        std::string target;
        std::optional<std::string> account;
        std::string answer;
    } cases[] = {
        {"doc", "  notes/plan.md ", std::nullopt, "ok"},
        {"doc", "notes/other.md", std::nullopt,
         "-32602 doc not found in this workspace: notes/other.md (pass the rel_path exactly as indexed)"},
        {"collection", "crm", std::nullopt, "ok"},
        {"collection", "notes/plan.md", std::nullopt,
         "-32602 collection not found in this workspace: notes/plan.md (pass the rel_path exactly as "
         "indexed)"},
        {"Doc", "notes/plan.md", std::nullopt, "-32602 unknown navigation kind: Doc"},
        {" doc", "notes/plan.md", std::nullopt, "-32602 unknown navigation kind:  doc"},
        {"doc", " \t ", std::nullopt, "-32602 navigation target must not be empty"},
        {"section", "wiki", std::nullopt, "ok"},
        {"section", " wiki", std::nullopt,
         "-32602 unknown section:  wiki (expected home, wiki, email, or calendar)"},
        {"section", "Wiki", std::nullopt,
         "-32602 unknown section: Wiki (expected home, wiki, email, or calendar)"},
        {"channel", "not-a-uuid", std::nullopt, "-32602 invalid uuid for channel target: not-a-uuid"},
        {"channel", "67e55044-10b1-426f-9247-bb680e5fe0c8", std::nullopt,
         "-32602 channel not found in this workspace: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"email", "th-1", "second@example.com", "ok"},
        {"email", "th-2", "first@example.com", "-32602 email thread not found on first@example.com: th-2"},
        {"email", "th-1", "stranger@example.com",
         "-32602 Google account not connected: stranger@example.com"},
        {"email", "th-9", std::nullopt, "-32602 email thread not found in this workspace: th-9"},
        {"artifact", "apps/weekly-report/app.openui", std::nullopt, "ok"},
        {"artifact", "apps/weekly-report", std::nullopt, "ok"},
        {"artifact", " weekly-report ", std::nullopt, "ok"},
        {"artifact", "Weekly-Report", std::nullopt,
         "-32602 artifact not found in this project: Weekly-Report (pass the app slug exactly as created)"},
        {"artifact", "apps/missing", std::nullopt,
         "-32602 artifact not found in this project: missing (pass the app slug exactly as created)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " [" + c.target + "]");
        const std::string answer = navigate(c.kind, c.target, c.account);
        // Here "ok" stands for the full success reply, which is built from the row's kind and
        // untrimmed target.
        if (c.answer == "ok") {
            EXPECT_EQ(answer,
                      "ok " + nlohmann::ordered_json(
                                  {{"status", "dispatched"},
                                   {"kind", c.kind},
                                   {"target", c.target},
                                   {"note",
                                    "Dispatched to the UI, not a confirmation it rendered — a user mid-edit "
                                    "gets a 'Follow' notice instead of being navigated."}})
                                  .dump());
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
    // Seven of the rows expect "ok": one doc, one collection, one section, one email and three
    // artifacts.
    EXPECT_EQ(count_events("ui://navigate"), 7u) << "only checked targets reach the window";
}

TEST_F(UiTools, TheNavCommandCarriesWhatTheCheckFound) {
    navigate("channel", " " + channel_id);
    navigate("email", "th-1");
    navigate("artifact", "apps/weekly-report/app.openui");
    navigate("doc", " notes/plan.md", "kept@example.com");
    const std::vector<Json> sent = payloads("ui://navigate");
    ASSERT_EQ(sent.size(), 4u);
    // The leading blank stays in the target although the channel was found, and the channel's type
    // and home project are added from the lookup.
    EXPECT_EQ(sent[0].dump(),
              Json::parse(R"({"kind":"channel","target":" )" + channel_id +
                          R"(","account":null,"channelType":"dm","homeProjectId":")" + home_id + R"("})")
                  .dump());
    EXPECT_EQ(sent[1]["account"], "first@example.com") << "the first account the query returns";
    // An artifact's target is sent as its slug, not as the path that was given.
    EXPECT_EQ(sent[2]["target"], "weekly-report");
    EXPECT_EQ(sent[2]["homeProjectId"], home_id);
    // For a doc the account is passed along unchecked: this address is not one of the connected
    // accounts.
    EXPECT_EQ(sent[3]["account"], "kept@example.com");
    EXPECT_EQ(sent[3]["channelType"], nullptr);
}

TEST_F(UiTools, ARefusedEventFailsTheCall) {
    // The listener throws while the event is being sent, and the error has to come back as the
    // tool's own failure with its message.
    const int refusing = server.app->listen([](const std::string& event, const nlohmann::ordered_json&) {
        if (event == "ui://navigate") throw Error("the window is gone");
    });
    EXPECT_EQ(navigate("section", "home"), "-32603 the window is gone");
    // Removed again so that this listener does not refuse later events.
    server.app->unlisten(refusing);
}

TEST_F(UiTools, TheContextIsTheMainWindowsSnapshotKeptToItsSection) {
    // A store may already be managed by the app. A new one is registered only if none is found,
    // and it is then fetched back so that the test and the tool use the same one.
    auto store = server.app->try_state<focus::FocusStore>();
    if (!store) {
        server.app->manage(std::make_shared<focus::FocusStore>());
        store = server.app->try_state<focus::FocusStore>();
    }
    // An empty snapshot gives an empty section and null for every other field, rather than an
    // error.
    store->set("main", focus::FocusSnapshot{});
    EXPECT_EQ(
        call("ui_get_context", Json::object()),
        R"(ok {"section":"","docRelPath":null,"docTitle":null,"docMode":null,"collectionRelPath":null,"channelId":null,"emailThreadId":null,"calendarEventId":null,"breadcrumb":null,"selection":null})");
    focus::FocusSnapshot snapshot;
    snapshot.section = "email";
    // Set although the section is "email", so the reply must drop it. The thread id belongs to the
    // section and stays, and so does the selection.
    snapshot.doc_rel_path = "notes/plan.md";
    snapshot.email_thread_id = "th-1";
    snapshot.selection = "Hello";
    store->set("main", snapshot);
    // Written after the main window's snapshot, to show that the reply follows the window's name
    // and not the latest write.
    store->set("other", focus::FocusSnapshot{"wiki"});
    EXPECT_EQ(
        result("ui_get_context", Json::object(), session(std::nullopt)),
        Json::parse(
            R"({"section":"email","docRelPath":null,"docTitle":null,"docMode":null,"collectionRelPath":null,"channelId":null,"emailThreadId":"th-1","calendarEventId":null,"breadcrumb":null,"selection":"Hello"})"));
}

// The slug is the piece after the last "apps" that has one: "x/apps/a/apps/b" gives "b". In
// "notes/apps" nothing follows, so the whole target is returned. Blanks around the target are
// trimmed, but those inside a piece are kept, as in " spaced ".
TEST(ArtifactSlug, TheSlugFollowsTheLastAppsPiece) {
    const std::pair<const char*, const char*> cases[] = {
        {"apps/plan/app.openui", "plan"},
        {"apps/plan", "plan"},
        {" plan ", "plan"},
        {"x/apps/a/apps/b", "b"},
        {"notes/apps", "notes/apps"},
        {"apps/ spaced /app.openui", " spaced "},
    };
    for (const auto& [target, slug] : cases) EXPECT_EQ(mcp_native::artifact_slug(target), slug) << target;
}

}  // namespace
}  // namespace pelko::test
