/*
 * Tests the project agent's record: a cached database row per home project, and the cloud's copy
 * behind it when the project's storage is registered. The fixture sets up a database, a fake cloud
 * and one project of either kind; tests call the functions directly or through the command
 * registry, then check the row as one string and the requests the fake cloud received. For a
 * registered project a change goes to the cloud first and the row takes the decoded answer, so a
 * failed request or an unreadable answer leaves the row alone. A local-only project is served from
 * the database without a request.
 */
#include "project_agents/cloud_project_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "project_agents/commands.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"

namespace pelko::cloud_project_agents {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::CloudWorld;
using test::FakeResponse;

// Two home projects of one workspace: one stored in a registered Space, one in a plain
// managed project (local-only), each bound to its cached cloud channel.
class ProjectAgentRecord : public ::testing::Test {
protected:
    CloudWorld world;
    // The members from here to local_home are initialised in declaration order, and each
    // initialiser uses earlier ones: the pool runs the inserts, and the workspace id goes into the
    // projects, whose ids go into the homes. Reordering them would run SQL on a pool or with an id
    // that doesn't exist yet.
    db::Pool pool = db::connect(test::fresh_database_url("project_agents"));
    std::string workspace_id =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param(test::temp_dir("pa").string())});
    std::string space_id = scalar(
        "insert into projects (workspace_id, name, slug, space_kind) values ($1, 'Team', 'team', 'team') "
        "returning id",
        {db::param(workspace_id)});
    // Without a space_kind the column stays null, and that alone makes this project local-only;
    // the insert above differs by its 'team' value.
    std::string local_id =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Mine', 'mine') returning id",
               {db::param(workspace_id)});
    // The uid holds a slash, a non-ASCII letter and a space, so a query string built without
    // encoding would show up at once: the expected form is uid%2F%C3%A9%201.
    std::string registered_home = home("Road Map", "uid/é 1", space_id);
    std::string local_home = home("Notes", "uid-2", local_id);

    App app;
    ipc::Registry registry;

    ProjectAgentRecord() {
        world.sign_in(test::fresh_token("agents"));
        // The commands find their database through this state. It is built from the fixture's
        // pool, so rows written by a command are the ones row() and scalar() read.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_commands(registry);
    }

    // A command as the dispatcher runs it: its value, or its message when it failed.
    ipc::Answer call(const std::string& command, const Json& args) {
        return test::run_command(app, registry, command, args);
    }

    std::string avatar_route() const { return route() + "/avatar"; }

    // Gives the first column of the first row as text, which suits "returning id" as well as a
    // cast such as has_avatar::text. A null becomes "<null>", so it can't pass for an empty
    // string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // The home project row doesn't name its storage project. The link runs through the channel:
    // home_projects.channel_id leads to channel_cache, whose space_project_id is the storage. Both
    // rows are needed for cloud_key to find the project behind a home.
    std::string home(const std::string& name, const std::string& uid, const std::string& storage) {
        const std::string channel = scalar("select gen_random_uuid()");
        pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                             {db::param(channel), db::param(storage)});
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) "
            "returning id",
            {db::param(workspace_id), db::param(name), db::param(uid), db::param(channel)});
    }

    std::string route() const { return "/project-agents/" + space_id; }

    // The row as "name|avatar|driver|model|mode|space|project name", nulls as "-".
    std::string row(const std::string& home_id) {
        db::Result r = pool.acquire()->exec(
            "select name, has_avatar::text, default_driver, default_model, default_mode, space_project_id, "
            "project_name from project_agent_cache where home_project_id = $1",
            {db::param(home_id)});
        if (r.rows() == 0) return "<none>";
        std::string out;
        for (int c = 0; c < r.columns(); ++c) out += (c ? "|" : "") + r.get(0, c).value_or("-");
        return out;
    }
};

TEST_F(ProjectAgentRecord, LocalOnlyPatchesSetWhatTheyCarryAndKeepTheRest) {
    EXPECT_FALSE(cached_config(pool, local_home));
    // Comparing the dumped text rather than the values also pins the order of the keys and that
    // unset defaults appear as null instead of being left out.
    EXPECT_EQ(config_or_default(pool, local_home).to_json().dump(),
              nlohmann::ordered_json({{"homeProjectId", local_home},
                                      {"name", ""},
                                      {"hasAvatar", false},
                                      {"defaultDriver", nullptr},
                                      {"defaultModel", nullptr},
                                      {"defaultMode", nullptr}})
                  .dump());
    EXPECT_EQ(row(local_home), "<none>") << "config_or_default never creates a row";

    // The patch fields stand in the order name, driver, model, mode. For a local-only project a
    // field without a value leaves its column alone, so the next patch, which has no name, still
    // shows Atlas.
    update_config(pool, local_home, ConfigPatch{"Atlas", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(row(local_home), "Atlas|false|-|-|-|-|Notes");
    update_config(pool, local_home, ConfigPatch{std::nullopt, "codex", "gpt-5", "plan"});
    EXPECT_EQ(row(local_home), "Atlas|false|codex|gpt-5|plan|-|Notes");
    const ProjectAgentConfig answered =
        update_config(pool, local_home, ConfigPatch{"", {}, {}, "autoAccept"});
    EXPECT_EQ(row(local_home), "|false|codex|gpt-5|autoAccept|-|Notes") << "the empty name is a value";
    EXPECT_EQ(answered.default_mode, "autoAccept");
    EXPECT_EQ(world.cloud.http().requests().size(), 0u) << "a local-only record never reaches the cloud";
}

TEST_F(ProjectAgentRecord, EmptyLocalPatchCreatesTheRowAndMovesItsTime) {
    update_config(pool, local_home, ConfigPatch{});
    EXPECT_EQ(row(local_home), "|false|-|-|-|-|Notes");
    // Moves the row's time back a day, so that the empty patch below has to set it anew for the
    // check on the last hour to hold. No where clause is needed, as this is the table's one row.
    pool.acquire()->exec("update project_agent_cache set updated_at = now() - interval '1 day'");
    update_config(pool, local_home, ConfigPatch{});
    EXPECT_EQ(scalar("select (updated_at > now() - interval '1 hour')::text from project_agent_cache"),
              "true");
}

// The patch carries a valid name beside the refused mode. The row must still be missing
// afterwards, so the refusal covers the whole patch and not just the mode, and for the registered
// project it comes before a request is sent.
TEST_F(ProjectAgentRecord, BypassIsRefusedBeforeAnythingIsReadOrWritten) {
    for (const std::string& home_id : {local_home, registered_home}) {
        EXPECT_EQ(test::error_message([&] {
                      update_config(pool, home_id, ConfigPatch{"X", {}, {}, "bypass"});
                  }),
                  "bypass cannot be a default mode");
        EXPECT_EQ(row(home_id), "<none>");
    }
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

TEST_F(ProjectAgentRecord, RegisteredPatchSendsAllFourKeysAndStoresTheCloudsAnswer) {
    // The answer differs from the patch on purpose of the checks below: it has another name, a
    // driver nobody sent, no mode although "ask" was sent, and an unknown key, which is ignored.
    world.cloud.http().on("PATCH", route(),
                          test::FakeResponse::json(200, R"json({"name":"Atlas (cloud)","hasAvatar":true,
                              "defaultDriver":"claudeCode","extra":1})json"));
    const ProjectAgentConfig config =
        update_config(pool, registered_home, ConfigPatch{std::nullopt, std::nullopt, std::nullopt, "ask"});
    const auto sent = world.cloud.http().requests("PATCH", route());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "projectUid=uid%2F%C3%A9%201");
    // Unset fields go out as null instead of being dropped, so the body has the same four keys
    // whatever the patch holds.
    EXPECT_EQ(sent[0].body, R"({"defaultDriver":null,"defaultMode":"ask","defaultModel":null,"name":null})");
    EXPECT_EQ(row(registered_home), "Atlas (cloud)|true|claudeCode|-|-|" + space_id + "|Road Map")
        << "the row is the cloud's answer, not the patch";
    EXPECT_EQ(config.name, "Atlas (cloud)");
}

TEST_F(ProjectAgentRecord, AnAnswerThatDoesNotDecodeLeavesTheRowAsItWas) {
    world.cloud.http().on("GET", route(),
                          test::FakeResponse::json(200, R"({"name":"First","hasAvatar":false})"));
    EXPECT_EQ(fetch_config(pool, registered_home).name, "First");
    // This answer has a name but no hasAvatar, so decoding throws before the row is written and
    // "First" stays.
    world.cloud.http().on("PATCH", route(), test::FakeResponse::json(200, R"({"name":"Second"})"));
    EXPECT_THROW(update_config(pool, registered_home, ConfigPatch{"Second", {}, {}, {}}), std::exception);
    world.cloud.http().on("GET", route(),
                          test::FakeResponse::json(503, R"({"message":"down for a moment"})"));
    // When the error body is JSON with a message, that message alone becomes the error text.
    EXPECT_EQ(test::error_message([&] { fetch_config(pool, registered_home); }), "down for a moment");
    EXPECT_EQ(row(registered_home), "First|false|-|-|-|" + space_id + "|Road Map");
}

TEST_F(ProjectAgentRecord, FetchOfALocalOnlyProjectMakesABlankRowWithoutTheCloud) {
    const ProjectAgentConfig config = fetch_config(pool, local_home);
    EXPECT_EQ(config.name, "");
    EXPECT_EQ(row(local_home), "|false|-|-|-|-|Notes");
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

// Registration depends on whether space_kind is null, not on its value. cloud_key answers for both
// kinds of project and reports the difference in its registered flag, while cloud_identity gives
// nothing for a local-only one.
TEST_F(ProjectAgentRecord, ASpaceKindOfAnyValueRegistersTheProjectAndNullLeavesItLocal) {
    struct Case {
        const char* kind;
        bool registered;
    };
    const Case cases[] = {{nullptr, false}, {"team", true}, {"personal", true}, {"general", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind ? c.kind : "null");
        // The counter gives each storage project its own slug, and the home's name and uid are
        // derived from it, so a key that mixed up two projects would not match.
        const std::string slug = "kind-" + std::to_string(n++);
        const std::string storage = scalar(
            "insert into projects (workspace_id, name, slug, space_kind) values ($1, $2, $2, $3) returning "
            "id",
            {db::param(workspace_id), db::param(slug),
             c.kind ? std::optional<std::string>(c.kind) : std::nullopt});
        const std::string home_id = home("Home " + slug, "uid-" + slug, storage);
        const CloudKey key = cloud_key(pool, home_id);
        EXPECT_EQ(key.registered, c.registered);
        EXPECT_EQ(key.space_project_id, storage);
        EXPECT_EQ(key.project_uid, "uid-" + slug);
        EXPECT_EQ(key.project_name, "Home " + slug);
        const auto identity = cloud_identity(pool, home_id);
        EXPECT_EQ(identity.has_value(), c.registered);
        if (identity) {
            EXPECT_EQ(*identity, std::make_pair(storage, "uid-" + slug));
        }
    }
    // rfind with position 0 can match at the start only, so this tests for the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(test::error_message([&] {
                  cloud_key(pool, scalar("select gen_random_uuid()"));
              }).rfind("home project not found: ", 0),
              0u);
}

TEST_F(ProjectAgentRecord, ACloudDefaultNeverGrantsBypass) {
    struct Case {
        const char* name;
        Json mode;
        std::string stored;
        bool warned;
    };
    // The stored column is "-" where the mode is dropped. Dropping it isn't an error: the fetch
    // succeeds and the name and the avatar flag are still taken. A null mode also ends as "-" but
    // gives no warning, since nothing was refused.
    const Case cases[] = {
        {"bypass is dropped", "bypass", "-", true},
        {"an unknown mode is dropped", "yolo", "-", true},
        {"ask is kept", "ask", "ask", false},
        {"plan is kept", "plan", "plan", false},
        {"autoAccept is kept", "autoAccept", "autoAccept", false},
        {"no pick stays none", nullptr, "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.cloud.http().on(
            "GET", route(),
            FakeResponse::json(
                200, Json({{"name", "Atlas"}, {"hasAvatar", false}, {"defaultMode", c.mode}}).dump()));
        testing::internal::CaptureStdout();
        const ProjectAgentConfig config = fetch_config(pool, registered_home);
        // Text still in the stdio buffer would miss the capture, so it is flushed before the
        // captured output is taken.
        std::fflush(stdout);
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(row(registered_home), "Atlas|false|-|-|" + c.stored + "|" + space_id + "|Road Map");
        EXPECT_EQ(config.default_mode.value_or("-"), c.stored);
        // dump() puts quotes round a string, and the substr takes them off: "bypass" with its
        // quotes has 8 characters, and 6 from position 1 leave the bare word. For the null mode
        // the cut gives "ul", which does no harm because no warning is expected there.
        EXPECT_EQ(
            logged.find("[pelko_lib::cloud_project_agents][WARN] project agent " + registered_home +
                        ": the cloud's default mode \"" + c.mode.dump().substr(1, c.mode.dump().size() - 2) +
                        "\" is not kept") != std::string::npos,
            c.warned)
            << logged;
    }
    // A row written before the modes were checked: no session and no screen reads its bypass.
    pool.acquire()->exec("update project_agent_cache set default_mode = 'bypass' where home_project_id = $1",
                         {db::param(registered_home)});
    EXPECT_EQ(cached_config(pool, registered_home)->default_mode, std::nullopt);
    EXPECT_EQ(config_or_default(pool, registered_home).default_mode, std::nullopt);
}

TEST_F(ProjectAgentRecord, AnEmptyRegisteredPatchSendsFourNullsAndAnAnswerWithoutTheAvatarFlagFails) {
    world.cloud.http().on(
        "PATCH", route(),
        FakeResponse::json(200, R"({"name":"Cloud","hasAvatar":true,"defaultModel":"m1"})"));
    // An empty patch to a registered project is still sent, and its answer fills the row, so the
    // call creates a row that holds the cloud's values.
    update_config(pool, registered_home, ConfigPatch{});
    const auto sent = world.cloud.http().requests("PATCH", route());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"defaultDriver":null,"defaultMode":null,"defaultModel":null,"name":null})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(row(registered_home), "Cloud|true|-|m1|-|" + space_id + "|Road Map");

    world.cloud.http().on("PATCH", route(), FakeResponse::json(200, R"({"name":"Other"})"));
    EXPECT_EQ(test::error_message([&] {
                  update_config(pool, registered_home, ConfigPatch{"Other", {}, {}, {}});
              }),
              "error decoding response body: missing field `hasAvatar`");
    // The object itself is complete and valid; the stray x after it fails the decoding. It is the
    // 32nd character: the object takes 30 and a space follows. Text after the value must therefore
    // not be skipped, and the row keeps its earlier values.
    world.cloud.http().on("PATCH", route(), FakeResponse::json(200, R"({"name":"A","hasAvatar":false} x)"));
    EXPECT_EQ(
        test::error_message([&] {
            update_config(pool, registered_home, ConfigPatch{"A", {}, {}, {}});
        }),
        "error decoding response body: parse error at line 1, column 32: syntax error while parsing value - "
        "invalid literal; last read: '\"hasAvatar\":false} x'; expected end of input");
    EXPECT_EQ(row(registered_home), "Cloud|true|-|m1|-|" + space_id + "|Road Map");
}

TEST_F(ProjectAgentRecord, TheConfigCommandAnswersTheCacheWhenTheCloudCannotBeReached) {
    // Without a row and without the cloud: the default config, and still no row.
    world.cloud.http().on("GET", route(), FakeResponse::json(503, "{}"));
    // The command tries the cloud first and falls back on the cached row, or on the defaults when
    // there is none. The failure doesn't reach the caller, so the answer is ok even with a 503.
    ipc::Answer answer = call("project_agent_config", {{"homeProjectId", registered_home}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(
        answer.value.dump(),
        R"({"homeProjectId":")" + registered_home +
            R"(","name":"","hasAvatar":false,"defaultDriver":null,"defaultModel":null,"defaultMode":null})");
    EXPECT_EQ(row(registered_home), "<none>");

    // A local-only project gets its blank row, with the same answer.
    answer = call("project_agent_config", {{"homeProjectId", local_home}});
    EXPECT_EQ(answer.value["name"], "");
    // Unlike the failed fetch above, asking for a local-only project does write a row.
    EXPECT_EQ(row(local_home), "|false|-|-|-|-|Notes");

    // Online the row is refreshed; offline again, the last row is answered unchanged.
    world.cloud.http().on("GET", route(),
                          FakeResponse::json(200, R"({"name":"Atlas","hasAvatar":true,"defaultDriver":"codex",
                              "defaultModel":"gpt-5","defaultMode":"plan"})"));
    const ipc::Answer online = call("project_agent_config", {{"homeProjectId", registered_home}});
    EXPECT_EQ(online.value["name"], "Atlas");
    world.cloud.http().on("GET", route(), FakeResponse::json(500, "{}"));
    const ipc::Answer offline = call("project_agent_config", {{"homeProjectId", registered_home}});
    ASSERT_TRUE(offline.ok);
    // The whole answers are compared, so the fallback has to return the driver, model, mode and
    // avatar flag of the last good fetch and not just its name.
    EXPECT_EQ(offline.value, online.value);

    // The update answers the row after the change, or the refusal's message.
    const ipc::Answer local =
        call("project_agent_config_update",
             {{"homeProjectId", local_home}, {"patch", {{"name", "Nora"}, {"extra", 1}}}});
    ASSERT_TRUE(local.ok) << local.value.dump();
    EXPECT_EQ(local.value["name"], "Nora");
    const ipc::Answer refused = call("project_agent_config_update",
                                     {{"homeProjectId", local_home}, {"patch", {{"defaultMode", "bypass"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "bypass cannot be a default mode");
    const ipc::Answer bad =
        call("project_agent_config_update", {{"homeProjectId", local_home}, {"patch", {{"name", 3}}}});
    EXPECT_FALSE(bad.ok);
}

// The two changing commands fail with the refusal, but reading the avatar succeeds with null, so a
// caller that shows a local-only project needs no error handling for its missing picture.
TEST_F(ProjectAgentRecord, AvatarsOfALocalOnlyProjectAreRefusedWithoutARequest) {
    const std::string refusal = "the agent avatar needs a cloud space \u2014 this project is local-only";
    const ipc::Answer upload =
        call("project_agent_avatar_upload",
             {{"homeProjectId", local_home}, {"data", {1, 2}}, {"contentType", "image/png"}});
    EXPECT_FALSE(upload.ok);
    EXPECT_EQ(upload.value, refusal);
    const ipc::Answer removal = call("project_agent_avatar_remove", {{"homeProjectId", local_home}});
    EXPECT_EQ(removal.value, refusal);
    const ipc::Answer shown = call("project_agent_avatar", {{"homeProjectId", local_home}});
    ASSERT_TRUE(shown.ok);
    EXPECT_EQ(shown.value, nullptr);
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

TEST_F(ProjectAgentRecord, AnAvatarUploadIsSentOnceMoreAfterA401AndItsSuccessSetsTheFlag) {
    // Each token names its expiry to the second: made once, so a comparison made a second later
    // still sees the token that was sent.
    const std::string renewed = test::fresh_token("renewed");
    world.set_refreshed_token(renewed);
    // This makes the row whose flag the cases set and read. The test sets no answer for the GET,
    // so the name Agent comes from the fake cloud's own default.
    fetch_config(pool, registered_home);
    ASSERT_EQ(row(registered_home), "Agent|false|-|-|-|" + space_id + "|Road Map");
    // sent is the number of POST requests expected, error the message when the upload fails, and
    // flag the has_avatar column as text afterwards.
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        std::size_t sent;
        std::optional<std::string> error;
        std::string flag;
    };
    // One retry is the limit, and a 401 is what brings it: a 413 is reported after a single
    // request. "401 twice" scripts one answer yet expects two requests, so the fake cloud repeats
    // the last scripted answer.
    const Case cases[] = {
        {"401 then 200", {FakeResponse::json(401, "stale"), FakeResponse::json(200, "")}, 2, {}, "true"},
        {"401 twice",
         {FakeResponse::json(401, "still stale")},
         2,
         "cloud agent avatar upload returned 401 Unauthorized: still stale",
         "false"},
        {"too large",
         {FakeResponse::json(413, "too big")},
         1,
         "cloud agent avatar upload returned 413 Payload Too Large: too big",
         "false"},
    };
    // The length is given because the data has a zero byte inside: built from the literal alone,
    // the string would end after 4 of its 6 bytes and the test would no longer cover binary data.
    const std::string bytes("\x89PNG\0\xff", 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the flag back after the case that set it, so a "true" comes from this case's upload
        // and a "false" isn't left from the one before.
        set_cached_avatar(pool, registered_home, false);
        // An expired stored token, so that the refresh after a 401 gives a new one.
        const std::string stale = test::expired_token("stale");
        world.sign_in(stale);
        world.cloud.http().script("POST", avatar_route(), c.answers);
        // The fake cloud keeps its requests across cases; without this the count and the indexes
        // below would include earlier uploads.
        world.cloud.http().clear_requests();
        const ipc::Answer answer = call("project_agent_avatar_upload",
                                        {{"homeProjectId", registered_home},
                                         {"data", std::vector<unsigned char>(bytes.begin(), bytes.end())},
                                         {"contentType", "image/png"}});
        EXPECT_EQ(answer.ok, !c.error);
        EXPECT_EQ(answer.value, c.error ? Json(*c.error) : Json(nullptr));
        const auto sent = world.cloud.http().requests("POST", avatar_route());
        ASSERT_EQ(sent.size(), c.sent);
        EXPECT_EQ(sent[0].query, "projectUid=uid%2F%C3%A9%201");
        EXPECT_EQ(sent[0].body, bytes);
        EXPECT_EQ(sent[0].header("content-type"), "image/png");
        // The stored token goes out first even though it has expired. The renewed one is used
        // after the cloud has answered 401, so the retry must not reuse the first request's
        // header.
        EXPECT_EQ(sent[0].bearer(), stale);
        if (c.sent == 2) {
            EXPECT_EQ(sent[1].bearer(), renewed);
        }
        EXPECT_EQ(scalar("select has_avatar::text from project_agent_cache"), c.flag);
    }
    // Signed out, the token operation's message is the answer and nothing is sent.
    world.sign_out();
    world.cloud.http().clear_requests();
    const ipc::Answer signed_out =
        call("project_agent_avatar_upload",
             {{"homeProjectId", registered_home}, {"data", {1}}, {"contentType", "image/png"}});
    EXPECT_EQ(signed_out.value, "auth: no session");
    EXPECT_EQ(world.cloud.http().requests("POST", avatar_route()).size(), 0u);
}

// The flag follows the cloud's success: a 404 on the DELETE is an error and leaves it set, and
// only the 200 clears it.
TEST_F(ProjectAgentRecord, ARemovedAvatarClearsTheFlagThatOfflineReadsThenShow) {
    world.cloud.http().on("GET", route(), FakeResponse::json(200, R"({"name":"Atlas","hasAvatar":true})"));
    fetch_config(pool, registered_home);
    world.cloud.http().script("DELETE", avatar_route(), {FakeResponse::json(404, "gone")});
    const ipc::Answer refused = call("project_agent_avatar_remove", {{"homeProjectId", registered_home}});
    EXPECT_EQ(refused.value, "cloud /project-agents/" + space_id +
                                 "/avatar?projectUid=uid%2F%C3%A9%201 returned 404 Not Found: gone");
    EXPECT_TRUE(cached_config(pool, registered_home)->has_avatar);

    world.cloud.http().script("DELETE", avatar_route(), {FakeResponse::json(200, "{}")});
    const ipc::Answer removed = call("project_agent_avatar_remove", {{"homeProjectId", registered_home}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value, nullptr);
    EXPECT_FALSE(cached_config(pool, registered_home)->has_avatar);
    // With the cloud down the config comes from the cached row, so the false here is the flag the
    // removal wrote. The last good GET had said true.
    world.cloud.http().on("GET", route(), FakeResponse::json(503, "{}"));
    EXPECT_EQ(call("project_agent_config", {{"homeProjectId", registered_home}}).value["hasAvatar"], false);
}

TEST_F(ProjectAgentRecord, AnAvatarIsADataUrlAndNoImageIsNull) {
    // The data URL takes its type from the response's content type, so the helper's value is
    // replaced here. The two bytes of "ab" give three base64 characters and one pad: YWI=.
    FakeResponse picture = FakeResponse::json(200, "ab");
    picture.content_type = "image/jpeg";
    world.cloud.http().script("GET", avatar_route(), {picture});
    EXPECT_EQ(call("project_agent_avatar", {{"homeProjectId", registered_home}}).value,
              "data:image/jpeg;base64,YWI=");
    // For reading, a 404 means that there is no picture and counts as success, while the same
    // status fails a removal.
    world.cloud.http().script("GET", avatar_route(), {FakeResponse::json(404, "none")});
    const ipc::Answer none = call("project_agent_avatar", {{"homeProjectId", registered_home}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value, nullptr);
    // A 500 is a real failure. Its message gives the path and the status but not the body "boom",
    // unlike the messages of upload and removal, which end with the body.
    world.cloud.http().script("GET", avatar_route(), {FakeResponse::json(500, "boom")});
    EXPECT_EQ(call("project_agent_avatar", {{"homeProjectId", registered_home}}).value,
              "cloud /project-agents/" + space_id +
                  "/avatar?projectUid=uid%2F%C3%A9%201 returned 500 Internal Server Error");

    // By cloud key alone: both values are encoded, and no home project is read.
    world.cloud.http().script("GET", "/project-agents/sp%2F1/avatar", {FakeResponse::json(404, "")});
    const ipc::Answer by_space =
        call("project_agent_avatar_by_space", {{"spaceProjectId", "sp/1"}, {"projectUid", "u 1?x"}});
    ASSERT_TRUE(by_space.ok) << by_space.value.dump();
    EXPECT_EQ(by_space.value, nullptr);
    const auto sent = world.cloud.http().requests("GET", "/project-agents/sp%2F1/avatar");
    ASSERT_EQ(sent.size(), 1u);
    // The space becomes %20 and the question mark %3F. In the path the slash of "sp/1" has to
    // become %2F too, or the id would split into two path segments.
    EXPECT_EQ(sent[0].query, "projectUid=u%201%3Fx");
}

TEST_F(ProjectAgentRecord, AnAgentIsSetUpByANameOrByInstructions) {
    struct Case {
        const char* name;
        std::optional<std::string> agent_name;  // none: no row
        std::optional<std::string> agents_md;   // none: no file
        bool set_up;
    };
    // Either a name or instructions is enough, and both count only when something other than white
    // space is in them. White space includes U+00A0 and U+3000, beyond ASCII. A file that is not
    // UTF-8 counts as no instructions and doesn't fail the command.
    const Case cases[] = {
        {"a name and an empty file", "Atlas", "", true},
        {"no name and instructions", "", "# Rules\nBe brief.", true},
        {"spaces for a name and no file", "   ", std::nullopt, false},
        {"no row and no file", std::nullopt, std::nullopt, false},
        {"only white space in the file", "", " \n\t\u00a0\n", false},
        {"a file that is not UTF-8", "", std::string("\xff\xfe rules"), false},
        {"a name of white space outside ASCII", "\u3000", std::nullopt, false},
    };
    const fs::path agents_md = agent::project_agents_md_path(pool, local_home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one project, so row and file are both cleared first. An empty agent_name
        // still creates a row with a blank name, which is a different case from no row; removing a
        // file that isn't there is no error.
        pool.acquire()->exec("delete from project_agent_cache");
        if (c.agent_name) update_config(pool, local_home, ConfigPatch{*c.agent_name, {}, {}, {}});
        fs::remove(agents_md);
        if (c.agents_md) test::write_file(agents_md, *c.agents_md);
        const ipc::Answer answer = call("project_agent_status", {{"homeProjectId", local_home}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, c.set_up);
    }
    // A project id that doesn't exist answers false, not an error, in contrast to cloud_key, which
    // throws for one.
    const ipc::Answer unknown =
        call("project_agent_status", {{"homeProjectId", scalar("select gen_random_uuid()")}});
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, false);
}

// Encoding works on bytes, with upper-case hexadecimal digits: é is two bytes in UTF-8 and becomes
// %C3%A9, the emoji is four. A space becomes %20 and a plus sign %2B, so neither can be taken for
// the other. The explicit length of 3 keeps the zero byte in the input.
TEST(ProjectAgentEncoding, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
    EXPECT_EQ(enc("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(enc("a b/é"), "a%20b%2F%C3%A9");
    EXPECT_EQ(enc("01HZY3K7Q5"), "01HZY3K7Q5");
    EXPECT_EQ(enc(""), "");
    EXPECT_EQ(enc("a+b=c&d?e#f%g"), "a%2Bb%3Dc%26d%3Fe%23f%25g");
    EXPECT_EQ(enc(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
    EXPECT_EQ(enc("\U0001F600"), "%F0%9F%98%80");
}

}  // namespace
}  // namespace pelko::cloud_project_agents
