/*
 * Runs the task commands end to end inside the process: a command name and JSON arguments go in
 * through call(), and the requests they cause are read back from a fake cloud's log. The fixture
 * first signs in and ties one home project to a storage project marked as a team Space, since the
 * project commands resolve that pair before they send anything. The tests then compare method,
 * target and body of what was sent with the answer that came back. Because the log grows across
 * calls, a test empties it before it counts requests. The storage lookup is set through a free
 * function and not through the fixture, so SetUp installs it again for each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_world.hpp"
#include "channels/storage.hpp"
#include "core/state.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_command.hpp"
#include "templates/tasks.hpp"
#include "workspace/workspace.hpp"

namespace pelko::tasks {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

// Compared in full with both a command's answer and the message of a thrown exception, so the dash
// has to match byte for byte.
constexpr const char* LOCAL = "Tasks are available in Team spaces \u2014 this project is local";

// A signed-in world whose storage project mirrors a Space, with a home project in it, the task
// commands registered and the fake cloud's task interface.
class TaskCommands : public test::AgentWorld {
protected:
    test::CloudWorld world;
    App app;
    ipc::Registry registry;
    std::string home;

    // The base SetUp has to run first: the statements after it use the pool, workspace_id and
    // storage_id it provides.
    void SetUp() override {
        AgentWorld::SetUp();
        world.sign_in(test::fresh_token("commands", "org_cmd"), "org_cmd");
        world.cloud.serve_tasks();
        // Arguments naming a home project are checked against the signed-in organisation's.
        const std::string organization = scalar(
            R"(insert into organizations (workos_org_id, name) values ('org_cmd', 'Org') returning id)");
        exec("update workspaces set organization_id = $1 where id = $2",
             {db::param(organization), db::param(workspace_id)});
        // A space_kind that is not null is what makes the storage project count as a Space;
        // AHomeProjectStoredLocallyHasNoTasks sets it to null to get the refusal.
        exec("update projects set space_kind = 'team' where id = $1", {db::param(storage_id)});
        home = home_project("Road Map");
        // The uid holds a hyphen on purpose of the listing check, where it must arrive as %2D.
        exec("update home_projects set project_uid = 'org-general' where id = $1", {db::param(home)});
        // Resolving a home project goes through this lookup to find its storage project's id, so
        // without it the project commands could not name a Space.
        workspace::set_home_storage_lookup([](const db::Pool& given, const std::string& home_project_id) {
            return channels::wiki_project_for_home_project(given, home_project_id).id;
        });
        // call() hands over only the app, the registry and the arguments, so the pool reaches the
        // commands through this managed state.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_task_commands(registry);
    }

    // A command that fails does not throw here: the answer has ok false and its value is the
    // message.
    ipc::Answer call(const std::string& command, const Json& args) {
        return test::run_command(app, registry, command, args);
    }
    // Returns a copy of the log as it stands, so a vector kept by a test does not change with
    // later calls.
    std::vector<test::RecordedRequest> sent() const { return world.cloud.http().requests(); }
};

// Every id reaches the cloud as one path segment or one query value.
TEST_F(TaskCommands, EveryIdTravelsAsOneEncodedSegmentOrValue) {
    struct Case {
        std::string command;
        // The name of the argument that carries the id; it differs between commands, for example
        // id for tasks_run_now but taskId for task_runs_list.
        std::string key;
        std::string method;
        // The target with "{}" for the encoded id.
        std::string target;
    };
    const std::vector<Case> commands = {
        {"tasks_update", "id", "PATCH", "/tasks/{}"},
        {"tasks_delete", "id", "DELETE", "/tasks/{}"},
        {"tasks_run_now", "id", "POST", "/tasks/{}/run"},
        {"task_runs_list", "taskId", "GET", "/tasks/{}/runs"},
        {"task_run_get", "runId", "GET", "/task-runs/{}"},
        {"task_webhook_reveal", "id", "GET", "/tasks/{}/webhook"},
        {"task_webhook_rotate", "id", "POST", "/tasks/{}/webhook/rotate"},
        {"composio_trigger_types", "toolkit", "GET", "/composio-trigger-types?toolkit={}"},
        {"composio_trigger_config", "slug", "GET", "/composio-trigger-config?slug={}"},
    };
    // Raw id and expected encoding. A slash, question mark, hash or space would change the shape
    // of the target and must be escaped, while - . _ ~ stay as they are. A percent sign is escaped
    // too, so "x.y_z~1%" ends in "1%25".
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
        {"org-general", "org-general"},
        {"x.y_z~1%", "x.y_z~1%25"},
    };
    for (const Case& each : commands) {
        for (const auto& [id, encoded] : ids) {
            SCOPED_TRACE(each.command + " " + id);
            world.cloud.http().clear_requests();
            Json args = {{each.key, id}};
            // tasks_update refuses a call without a body before anything is sent, which would
            // leave no request to look at.
            if (each.command == "tasks_update") args["body"] = Json::object();
            // The answer is not looked at: the test added no task, so only the request matters.
            call(each.command, args);
            const std::vector<test::RecordedRequest> requests = sent();
            // Stops here on a wrong count, because the next lines index the first request.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, each.method);
            std::string target = each.target;
            // Swaps the two characters of the placeholder for the encoded id: "/tasks/{}/run" with
            // "org-general" becomes "/tasks/org-general/run".
            target.replace(target.find("{}"), 2, encoded);
            EXPECT_EQ(requests[0].target, target);
        }
    }
    // The project uid of a listing keeps letters and digits only.
    world.cloud.http().clear_requests();
    ASSERT_TRUE(call("tasks_list", {{"homeProjectId", home}}).ok);
    ASSERT_EQ(sent().size(), 1u);
    // As an id above, the same text kept its hyphen. A project uid is escaped by a stricter rule,
    // so one encoder cannot stand in for the other.
    EXPECT_EQ(sent()[0].target, "/tasks?projectUid=org%2Dgeneral");
}

// The three project keys are derived from the home project and win over the caller's. A body that
// is no object is replaced by an object of just these keys; an object keeps its other members,
// nulls included.
TEST_F(TaskCommands, CreateSetsTheProjectKeysOverWhateverBodyCame) {
    // projectId is the storage project's id, not the home project's id that the call passes, while
    // the name is the home project's.
    const Json project = {
        {"projectUid", "org-general"}, {"projectId", storage_id}, {"projectName", "Road Map"}};
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, project},
        {Json::array({1, 2}), project},
        {"text", project},
        {42, project},
        {{{"name", "Digest"}, {"projectUid", "forged"}, {"schedule", nullptr}},
         {{"name", "Digest"},
          {"projectUid", "org-general"},
          {"schedule", nullptr},
          {"projectId", storage_id},
          {"projectName", "Road Map"}}},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body.dump());
        world.cloud.http().clear_requests();
        const ipc::Answer answer = call("tasks_create", {{"homeProjectId", home}, {"body", body}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        const std::vector<test::RecordedRequest> posts = world.cloud.http().requests("POST", "/tasks");
        ASSERT_EQ(posts.size(), 1u);
        // Objects compare by their members, so the order of keys in the sent text does not matter.
        EXPECT_EQ(Json::parse(posts[0].body), expected);
        EXPECT_EQ(answer.value["projectUid"], "org-general");
    }
    // The listing of the project finds what was created; the workspace's lists them all.
    EXPECT_EQ(call("tasks_list", {{"homeProjectId", home}}).value.size(), cases.size());
    ASSERT_TRUE(call("tasks_create_workspace", {{"body", {{"name", "Mine"}}}}).ok);
    // The workspace command adds no project keys. The log still holds the last case's POST, so the
    // newest entry is the one to read.
    EXPECT_EQ(Json::parse(world.cloud.http().requests("POST", "/tasks").back().body),
              Json({{"name", "Mine"}}));
    // Five project tasks and the one just made give six.
    EXPECT_EQ(call("tasks_list_workspace", Json::object()).value.size(), cases.size() + 1);
}

// Follows one task through its commands in order: update, run, runs, webhook, delete. Later steps
// rely on earlier ones, such as the run id taken from tasks_run_now.
TEST_F(TaskCommands, UpdateForwardsTheBodyWithItsNullsAndTheOthersAnswerTheCloudsReply) {
    const std::string id =
        world.cloud.add_task({{"name", "Old"}, {"prompt", "p"}, {"hitlMode", "auto_approve"}})["id"];
    // A null member means something other than a missing one: it has to travel as null so that the
    // schedule is cleared, which the reply confirms.
    const Json body = {{"name", "New"}, {"schedule", nullptr}, {"enabled", false}};
    const ipc::Answer changed = call("tasks_update", {{"id", id}, {"body", body}});
    ASSERT_TRUE(changed.ok) << changed.value.dump();
    EXPECT_EQ(Json::parse(world.cloud.http().requests("PATCH", "/tasks/" + id).back().body), body);
    EXPECT_EQ(changed.value["name"], "New");
    EXPECT_TRUE(changed.value["schedule"].is_null());

    const ipc::Answer fired = call("tasks_run_now", {{"id", id}});
    ASSERT_TRUE(fired.ok);
    EXPECT_EQ(fired.value["state"], "queued");
    EXPECT_EQ(call("task_runs_list", {{"taskId", id}}).value.size(), 1u);
    EXPECT_EQ(call("task_run_get", {{"runId", fired.value["id"]}}).value["taskId"], id);
    const Json hook = call("task_webhook_reveal", {{"id", id}}).value;
    const Json rotated = call("task_webhook_rotate", {{"id", id}}).value;
    EXPECT_NE(hook["secret"], rotated["secret"]);
    // Reading the webhook again shows that the rotated secret was stored and not merely returned
    // once.
    EXPECT_EQ(call("task_webhook_reveal", {{"id", id}}).value, rotated);
    world.cloud.set_trigger_types(Json::array({{{"slug", "GITHUB_PULL_REQUEST_EVENT"}}}));
    EXPECT_EQ(call("composio_trigger_types", {{"toolkit", "github"}}).value["types"][0]["slug"],
              "GITHUB_PULL_REQUEST_EVENT");
    EXPECT_EQ(call("tasks_delete", {{"id", id}}).value, Json::object());

    // A cloud failure answers its message; an argument that is missing or no UUID fails first.
    const ipc::Answer gone = call("tasks_delete", {{"id", id}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "not found");
    // Emptied once for both calls below, so the final check covers them together.
    world.cloud.http().clear_requests();
    EXPECT_FALSE(call("tasks_update", {{"id", id}}).ok);
    EXPECT_FALSE(call("tasks_list", {{"homeProjectId", "not-a-uuid"}}).ok);
    EXPECT_TRUE(sent().empty());
}

// Only a home project stored in a Space has tasks; the others are told so and nothing is sent.
TEST_F(TaskCommands, AHomeProjectStoredLocallyHasNoTasks) {
    // Three different kinds resolve alike: what counts is that a kind is set, not which one.
    for (const char* kind : {"general", "team", "personal"}) {
        exec("update projects set space_kind = $2 where id = $1",
             {db::param(storage_id), db::param(std::string(kind))});
        const workspace::SpaceProject space = workspace::resolve_space_project(pool, home);
        EXPECT_EQ(space.project_uid, "org-general") << kind;
        EXPECT_EQ(space.storage_project_id, storage_id) << kind;
        EXPECT_EQ(space.name, "Road Map") << kind;
    }
    // Null marks the storage project as local, although its row, uid and lookup are unchanged.
    exec("update projects set space_kind = null where id = $1", {db::param(storage_id)});
    world.cloud.http().clear_requests();
    for (const char* command : {"tasks_list", "tasks_create"}) {
        const ipc::Answer answer = call(command, {{"homeProjectId", home}, {"body", Json::object()}});
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, LOCAL) << command;
    }
    EXPECT_TRUE(sent().empty());

    // A storage project without a row is as local; the lookup's own failure is passed on.
    const std::string missing = scalar("select gen_random_uuid()");
    // The id is captured by value because the lookup is kept and called after this statement.
    workspace::set_home_storage_lookup([missing](const db::Pool&, const std::string&) { return missing; });
    EXPECT_THAT([&] { workspace::resolve_space_project(pool, home); },
                testing::ThrowsMessage<std::exception>(testing::StrEq(LOCAL)));
    workspace::set_home_storage_lookup([](const db::Pool&, const std::string&) -> std::string {
        throw Error("This project's channel has no storage space anchored yet. Try again in a moment.");
    });
    // The lookup's text arrives as the command's answer and is not replaced by the LOCAL message.
    EXPECT_EQ(call("tasks_list", {{"homeProjectId", home}}).value,
              "This project's channel has no storage space anchored yet. Try again in a moment.");
}

}  // namespace
}  // namespace pelko::tasks
