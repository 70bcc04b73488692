#include <gtest/gtest.h>

#include "cloud/commands.hpp"
#include "core/ipc.hpp"
#include "project_tools/project_tools_world.hpp"
#include "util/clock.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// The app window as far as a page refresh needs it: it answers each "publish://agent-update"
// through the command `publication_agent_result` with the answer the test chose.
class PublicationTool : public ToolsWorld {
protected:
    // Filled by the constructor, so that answer_window can look the command up by its name.
    ipc::Registry registry;
    // While this is empty the window stays silent. A value stays in force for later calls until
    // the test sets another.
    std::optional<Json> answer;
    std::vector<Json> requests;
    int window = 0;

    // The listener captures this fixture, so its handle is kept and given back in the destructor.
    PublicationTool() {
        cloud::register_commands(registry);
        window = server.app->listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            if (event != "publish://agent-update") return;
            // Going through text turns the ordered payload into a plain Json. Recording comes
            // before the check for an answer, so an unanswered request is still seen and its id
            // can be used later.
            requests.push_back(Json::parse(payload.dump()));
            if (!answer) return;
            Json args = *answer;
            // The tests' answers carry no id of their own. The id copied from the request ties the
            // answer to the call that waits for it.
            args["requestId"] = payload["requestId"];
            answer_window(args);
        });
    }
    // The listener goes before the members it writes to are destroyed. The base class, which holds
    // the server, is still alive here.
    ~PublicationTool() override { server.app->unlisten(window); }

    // Runs the command's handler directly with an answer callback that ignores its result. A
    // failed assertion returns from this helper only, which is enough to keep the missing entry
    // from being dereferenced.
    void answer_window(const Json& args) {
        const ipc::Registry::Entry* entry = registry.find("publication_agent_result");
        ASSERT_NE(entry, nullptr);
        ipc::Invocation invocation{"publication_agent_result", args, [](ipc::Answer) {}, {}};
        ipc::run_handler(*server.app, entry->handler, invocation);
    }
};

// A missing url falls back to the one stored with the publication, a missing updatedAt becomes
// null, and a missing error text becomes "unknown error".
TEST_F(PublicationTool, TheWindowsFourAnswerShapesReachTheAgent) {
    // The publication sits in the storage project, with a source path that starts with the home
    // project's id. The call below passes only "weekly-report".
    const Json published = world.cloud.add_publication(storage_id, "app", home_id + "/weekly-report");
    const struct {
        Json window;
        std::string result;
    } cases[] = {
        {{{"ok", true}, {"url", "https://pages.example/new"}, {"updatedAt", "2026-01-02T03:04:05Z"}},
         R"(ok {"status":"updated","url":"https://pages.example/new","updatedAt":"2026-01-02T03:04:05Z"})"},
        {{{"ok", true}},
         "ok {\"status\":\"updated\",\"url\":" + published["url"].dump() + ",\"updatedAt\":null}"},
        {{{"ok", false}, {"error", "render failed"}}, "-32602 updating the page failed: render failed"},
        {{{"ok", false}}, "-32602 updating the page failed: unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.dump());
        answer = c.window;
        EXPECT_EQ(call("publication_update", {{"kind", "app"}, {"ref", "weekly-report"}}), c.result);
    }
    // Four cases, one request for each. This has to be an assertion because the next lines index
    // into the list.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["projectId"], storage_id);
    EXPECT_EQ(requests[0]["ownerProjectId"], home_id);
    EXPECT_EQ(requests[0]["sourcePath"], home_id + "/weekly-report");
    EXPECT_EQ(requests[0]["itemRef"], "weekly-report");
}

TEST_F(PublicationTool, ProjectsAreNamedByFolderNameOrIdAndTheKindDecidesWhatIsNeeded) {
    world.cloud.add_publication(storage_id, "html", "site/index.html");
    answer = Json{{"ok", true}};
    for (const std::string& project : {std::string("shared"), " " + storage_id + " "}) {
        EXPECT_TRUE(
            call("publication_update", {{"kind", "html"}, {"project", project}, {"ref", "site/index.html"}})
                .starts_with("ok "))
            << project;
        // For html both ids are the storage project, whereas the app case above names the home
        // project as owner.
        EXPECT_EQ(requests.back()["projectId"], storage_id);
        EXPECT_EQ(requests.back()["ownerProjectId"], storage_id);
    }
    // The two "page" rows fix the order of the checks: without a project the missing project is
    // reported, and only with one is the unknown kind refused.
    const struct {
        Json arguments;
        std::optional<mcp_native::SessionCtx> ctx;
        std::string answer;
    } refusals[] = {
        {{{"kind", "doc"}, {"ref", "a.md"}},
         project_session(),
         "-32602 a doc publication needs `project` (the project's folder name or id)"},
        {{{"kind", "page"}, {"ref", "a.md"}},
         project_session(),
         "-32602 a page publication needs `project` (the project's folder name or id)"},
        {{{"kind", "page"}, {"project", "shared"}, {"ref", "a.md"}},
         project_session(),
         "-32602 kind must be \"app\", \"html\", \"doc\" or \"collection\""},
        {{{"kind", "doc"}, {"project", "elsewhere"}, {"ref", "a.md"}},
         project_session(),
         "-32602 no project with id or folder name \"elsewhere\" in this workspace"},
        {{{"kind", "app"}, {"ref", "weekly-report"}},
         session(std::nullopt),
         "-32602 no homeProjectId given, and this is not a project session"},
        {{{"kind", "doc"}, {"project", "shared"}, {"ref", "never.md"}},
         project_session(),
         "-32602 this content has no active publication, and publishing is the user's decision: ask them to "
         "open it "
         "in Tavlin and use Share > Publish to web first"},
    };
    // Taken after the two successful calls above, so requests those calls made do not count
    // against the refusals.
    const std::size_t before = requests.size();
    for (const auto& c : refusals)
        EXPECT_EQ(call("publication_update", c.arguments, c.ctx), c.answer) << c.arguments.dump();
    EXPECT_EQ(requests.size(), before) << "nothing unpublished reaches the window";
}

TEST_F(PublicationTool, AWindowThatNeverAnswersTimesOutAndItsLateAnswerFindsNoWaiter) {
    world.cloud.add_publication(storage_id, "doc", "notes/plan.md");
    {
        // The fake clock holds for this block only, so the wait times out on its time and the
        // later calls run without it.
        ScopedClock clock(std::make_shared<FakeClock>());
        EXPECT_EQ(
            call("publication_update", {{"kind", "doc"}, {"project", "shared"}, {"ref", "notes/plan.md"}}),
            "-32602 timed out composing the page — the Tavlin app window must be open on this machine");
    }
    ASSERT_EQ(requests.size(), 1u);
    // Carries the id of the request that has already timed out, sent by hand since the listener
    // had no answer to give.
    answer_window({{"requestId", requests[0]["requestId"]}, {"ok", true}, {"url", "https://late.example"}});
    // This answer has no url, so the reply falls back to the stored one. Had the late answer been
    // kept for the next call, its url would show up here.
    answer = Json{{"ok", true}};
    const Json fresh =
        result("publication_update", {{"kind", "doc"}, {"project", "shared"}, {"ref", "notes/plan.md"}});
    EXPECT_NE(fresh["url"], "https://late.example");
}

}  // namespace
}  // namespace pelko::test
