// The workspace tools as the router runs them, against the real database, real storage folders
// and the fake cloud service.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/fake_cloud.hpp"
#include "templates/template_tools.hpp"
#include "workspace_world.hpp"

namespace pelko::mcp_native {
namespace {

using json::Json;
using test::FakeResponse;

class WorkspaceTools : public test::WorkspaceWorld {
protected:
    test::CloudWorld world;
    // The signed-in account, one per test so its user row is its own.
    const std::string account =
        std::string("user_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();

    void SetUp() override {
        WorkspaceWorld::SetUp();
        world.sign_in(test::fresh_token("tools"), std::nullopt, account);
    }

    test::FakeHttp& cloud() { return world.cloud.http(); }

    SessionCtx session(const std::optional<std::string>& thread = std::nullopt) {
        return SessionCtx{thread, workspace_id};
    }

    // A cloud project channel in the cache.
    std::string cache_channel(const std::optional<std::string>& title,
                              const std::string& visibility = "public") {
        const std::string id = scalar("select gen_random_uuid()");
        pool.acquire()->exec("insert into channel_cache (id, title, visibility) values ($1, $2, $3)",
                             {db::param(id), title ? db::param(*title) : db::Param(), db::param(visibility)});
        return id;
    }

    std::vector<Json> bodies(const std::string& method, const std::string& path) {
        std::vector<Json> out;
        for (const auto& request : cloud().requests(method, path))
            out.push_back(request.body.empty() ? Json() : Json::parse(request.body));
        return out;
    }
};

// ---- The frame ----

TEST_F(WorkspaceTools, ArgumentsAreReadIntoTheRecordBeforeTheBodyRuns) {
    const std::string read_failure = "-32602: failed to deserialize parameters: ";
    struct Case {
        const char* tool;
        Json arguments;
        std::string outcome;
    };
    const Case cases[] = {
        {"tasks_delete", Json::object(), read_failure + "missing field `task_id`"},
        {"tasks_delete", {{"task_id", 5}}, read_failure + "invalid type: integer `5`, expected a string"},
        {"tasks_delete", {{"task_id", nullptr}}, read_failure + "invalid type: null, expected a string"},
        {"channels_post", {{"channel_id", "c"}}, read_failure + "missing field `content`"},
        {"myspace_pin",
         {{"kind", "doc"}, {"ref", "a"}, {"title", 5}},
         read_failure + "invalid type: integer `5`, expected a string"},
        {"channels_history",
         {{"channel_id", "c"}, {"limit", "5"}},
         read_failure + "invalid type: string \"5\", expected i64"},
        {"tasks_create",
         {{"name", "n"}, {"prompt", "p"}, {"trigger_mode", "manual"}, {"trigger_config", 1}},
         read_failure + "invalid type: integer `1`, expected a map"},
        // Read through: a null optional is absent, unknown members are ignored; the body runs.
        {"channels_history",
         {{"channel_id", "c"}, {"limit", nullptr}, {"since_seq", nullptr}},
         "-32602: invalid uuid for channelId: c"},
        {"tasks_delete", {{"task_id", "t1"}, {"extra", 1}}, "-32603: session has no thread"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(call(c.tool, session(), c.arguments)), c.outcome) << c.arguments;
    EXPECT_EQ(failure(call("channels_list", std::nullopt)), "-32603: missing session context");
}

TEST_F(WorkspaceTools, SessionScopeAndHomeProjectOfACall) {
    const std::string home_project = add_home_project("Road Map");
    const std::string project_thread = new_home_thread(home_project);
    const std::string plain_thread = new_home_thread(std::nullopt);
    const PelkoTools tools{server.app, pool};
    const auto scope = [&](const std::optional<SessionCtx>& ctx) {
        try {
            const SessionScope found = session_scope(tools, ToolCall{ctx, Json::object()});
            return found.kind + ":" + found.home_project_id.value_or("-");
        } catch (const ToolFailure& e) {
            return std::to_string(e.error().code) + ": " + e.error().message;
        }
    };
    EXPECT_EQ(scope(std::nullopt), "-32603: missing session context");
    EXPECT_EQ(scope(session()), "person:-");
    EXPECT_EQ(scope(session(plain_thread)), "person:-");
    EXPECT_EQ(scope(session(project_thread)), "project:" + home_project);
    EXPECT_EQ(scope(session("T-gone")).substr(0, 8), "-32603: ");

    const std::string explicit_id = "0190aaaa-0000-7000-8000-00000000000A";
    struct Case {
        std::optional<SessionCtx> ctx;
        std::string given;
        std::string outcome;
    };
    const Case cases[] = {
        {std::nullopt, "  " + explicit_id + "\t", "0190aaaa-0000-7000-8000-00000000000a"},
        {std::nullopt, " not-a-uuid ", "-32602: invalid uuid for homeProjectId:  not-a-uuid "},
        {std::nullopt, "   ", "-32603: missing session context"},
        {session(), "", "-32602: no homeProjectId given, and this is not a project session"},
        {session(plain_thread), " ",
         "-32602: no homeProjectId given, and this session has no Home project (only available in a project "
         "session)"},
        {session(project_thread), "", home_project},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            outcome = resolve_home_project(tools, ToolCall{c.ctx, Json::object()}, c.given);
        } catch (const ToolFailure& e) {
            outcome = std::to_string(e.error().code) + ": " + e.error().message;
        }
        EXPECT_EQ(outcome, c.outcome) << "[" << c.given << "]";
    }
    pool.acquire()->exec("delete from agent_threads where id = $1", {db::param(project_thread)});
    EXPECT_EQ(scope(session(project_thread)).substr(0, 8), "-32603: ");
}

TEST_F(WorkspaceTools, TaskScopeIsTheStorageProjectAndIdentityOfTheHomeProject) {
    const std::string home_project = add_home_project("Road Map");
    const std::string uid =
        scalar("select project_uid from home_projects where id = $1", {db::param(home_project)});
    const PelkoTools tools{server.app, pool};
    const auto scope = [&](const std::optional<SessionCtx>& ctx) {
        try {
            const TaskScope found = task_scope(tools, ToolCall{ctx, Json::object()});
            if (!found.project) return std::string("personal");
            return found.project->project_id + "|" + found.project->project_uid + "|" +
                   found.project->project_name;
        } catch (const ToolFailure& e) {
            return std::to_string(e.error().code) + ": " + e.error().message;
        }
    };
    const std::string thread = new_home_thread(home_project);
    EXPECT_EQ(scope(std::nullopt), "-32603: missing session context");
    EXPECT_EQ(scope(session()), "-32603: session has no thread");
    EXPECT_EQ(scope(session(new_home_thread(std::nullopt, "copelko"))), "personal");
    EXPECT_EQ(scope(session(thread)), storage_id + "|" + uid + "|Road Map");
    EXPECT_EQ(scope(session("T-gone")).substr(0, 8), "-32603: ");
}

// ---- channels_list, channels_history ----

TEST_F(WorkspaceTools, ChannelListFallsBackToTheCacheAndThenListsTheLocalChannels) {
    const std::string untitled = cache_channel(std::nullopt);
    const std::string titled = cache_channel("Launch");
    const std::string home_b = add_home_project("B Project", false);
    const std::string home_a = add_home_project("A Project", false);
    const auto local = [&](const std::string& home_project, const char* type, const db::Param& title) {
        return scalar("insert into channels (home_project_id, type, title) values ($1, $2, $3) returning id",
                      {db::param(home_project), db::param(type), title});
    };
    const std::string b_channel = local(home_b, "channel", db::param("General"));
    const std::string a_dm = local(home_a, "dm", db::Param());
    const std::string archived = local(home_a, "channel", db::param("Old"));
    pool.acquire()->exec("update channels set archived_at = now() where id = $1", {db::param(archived)});
    const std::string foreign =
        scalar(R"(insert into workspaces (name, root_path) values ('O', $1) returning id)",
               {db::param((home / "o").string())});
    local(add_home_project("Other", false, foreign), "channel", db::param("Not ours"));

    cloud().on("GET", "/channels", FakeResponse::json(503, "down"));
    const Json listed = ok(call("channels_list", session()));
    ASSERT_TRUE(listed.is_array());
    const std::set<std::string> known{untitled, titled, b_channel, a_dm, archived};
    std::vector<std::string> mine;
    for (const Json& summary : listed) {
        const std::string id = summary["id"];
        if (known.count(id) != 0) mine.push_back(id);
        std::string expected;
        if (id == untitled) expected = R"(","type":"channel","title":null,"projectName":"project"})";
        if (id == titled) expected = R"(","type":"channel","title":"Launch","projectName":"Launch"})";
        if (id == a_dm) expected = R"(","type":"dm","title":null,"projectName":"A Project"})";
        if (!expected.empty()) {
            EXPECT_EQ(summary, Json::parse(R"({"id":")" + id + expected));
        }
        EXPECT_NE(summary["title"], "Not ours");
    }
    // Most recently updated cloud channel first, then the local ones by Home project name.
    EXPECT_EQ(mine, (std::vector<std::string>{titled, untitled, a_dm, b_channel}));
    EXPECT_EQ(listed[listed.size() - 1],
              Json::parse(R"({"id":")" + b_channel +
                          R"(","type":"channel","title":"General","projectName":"B Project"})"));
    EXPECT_TRUE(front_events().empty());
}

TEST_F(WorkspaceTools, HistoryReadsDeliveredCachedMessagesInWindowsAndCutsLongOnes) {
    const std::string channel = cache_channel("History");
    const auto add = [&](int seq, const std::string& state, const std::string& content) {
        pool.acquire()->exec(
            "insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, "
            "content, state, "
            "client_msg_id, created_at) values (gen_random_uuid(), $1, $2, 'human', 'u1', $3, $4, "
            "gen_random_uuid(), "
            "'2026-01-01T00:00:00Z')",
            {db::param(channel), db::param(seq), db::param(content), db::param(state)});
    };
    for (int seq = 1; seq <= 250; ++seq) add(seq, seq % 2 ? "sent" : "done", "m" + std::to_string(seq));
    add(251, "working", "busy");
    add(252, "failed", "broke");
    std::string two_thousand;
    for (int i = 0; i < 2000; ++i) two_thousand += "é";
    add(253, "sent", two_thousand);
    add(254, "done", two_thousand + "ü");

    const auto seqs = [&](const Json& arguments) {
        Json args = arguments;
        args["channel_id"] = channel;
        const Json got = ok(call("channels_history", session(), args));
        std::vector<std::int64_t> out;
        for (const Json& message : got) out.push_back(message["channelSeq"]);
        return out;
    };
    const std::vector<std::int64_t> newest = seqs(Json::object());
    ASSERT_EQ(newest.size(), 100u);
    EXPECT_EQ(newest.front(), 153);
    EXPECT_EQ(newest.back(), 254);
    EXPECT_EQ(seqs({{"limit", 0}}), (std::vector<std::int64_t>{254}));
    EXPECT_EQ(seqs({{"limit", -5}}), (std::vector<std::int64_t>{254}));
    EXPECT_EQ(seqs({{"limit", 1000}}).size(), 252u);
    EXPECT_EQ(seqs({{"since_seq", 248}, {"limit", 3}}), (std::vector<std::int64_t>{249, 250, 253}));
    EXPECT_EQ(seqs({{"sinceSeq", 249}, {"limit", 2}}), (std::vector<std::int64_t>{250, 253}));
    EXPECT_TRUE(seqs({{"since_seq", 254}}).empty());

    const Json last = ok(call("channels_history", session(), {{"channel_id", channel}, {"since_seq", 252}}));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["content"], two_thousand);
    EXPECT_EQ(last[1]["content"], two_thousand + "\u2026");
    EXPECT_EQ(last[0].size(), 7u);
    EXPECT_EQ(last[0]["replyTo"], nullptr);
    EXPECT_EQ(last[0]["authorType"], "human");

    const std::string local = scalar("insert into channels (home_project_id) values ($1) returning id",
                                     {db::param(add_home_project("Local", false))});
    EXPECT_EQ(failure(call("channels_history", session(), {{"channel_id", " " + local}})),
              "-32602: channel not mirrored on this machine (check the id against channels_list)");
    EXPECT_EQ(failure(call("channels_history", session(), {{"channel_id", "nope "}})),
              "-32602: invalid uuid for channelId: nope ");
}

// ---- channels_post ----

TEST_F(WorkspaceTools, ACloudPostIsSentAsTheSessionsAgentAndCached) {
    const std::string channel = cache_channel("Cloud");
    const std::string home_project = add_home_project("Road Map");
    const std::string uid =
        scalar("select project_uid from home_projects where id = $1", {db::param(home_project)});
    const std::string project_thread = new_home_thread(home_project);
    pool.acquire()->exec("update agent_threads set chain_depth = 2 where id = $1",
                         {db::param(project_thread)});
    const std::string brell_thread = new_home_thread(std::nullopt, "copelko");
    pool.acquire()->exec("insert into users (name, email, workos_user_id) values ('Ann', $1, $2)",
                         {db::param(account + "@example.com"), db::param(account)});
    int answered = 0;
    cloud().on("POST", "/channels/" + channel + "/agent-message", [&](const test::RecordedRequest& request) {
        const Json body = Json::parse(request.body);
        ++answered;
        return FakeResponse::json(
            200, Json{{"id", "0190aaaa-0000-7000-8000-0000000000" + std::to_string(10 + answered)},
                      {"channelId", channel},
                      {"channelSeq", 40 + answered},
                      {"authorId", body["agentId"].is_null() ? Json("anon") : body["agentId"]},
                      {"content", body["content"]},
                      {"clientMsgId",
                       body["clientMsgId"].is_null()
                           ? Json("0190bbbb-0000-7000-8000-0000000000" + std::to_string(10 + answered))
                           : body["clientMsgId"]},
                      {"createdAt", "2026-01-02T00:00:00Z"}}
                     .dump());
    });
    const std::string key = "0190cccc-0000-7000-8000-00000000000F";
    struct Case {
        std::optional<std::string> thread;
        Json arguments;
        Json body;
    };
    const Case cases[] = {
        {std::nullopt,
         {{"content", "hi"}, {"idempotency_key", "   "}},
         {{"content", "hi"},
          {"replyTo", nullptr},
          {"agentId", nullptr},
          {"chainDepth", 0},
          {"clientMsgId", nullptr}}},
        {project_thread,
         {{"content", "from project"}, {"idempotencyKey", " " + key + " "}},
         {{"content", "from project"},
          {"replyTo", nullptr},
          {"agentId", "agent:" + uid},
          {"chainDepth", 2},
          {"clientMsgId", "0190cccc-0000-7000-8000-00000000000f"}}},
        {brell_thread,
         {{"content", "from brell"}, {"reply_to", "{0190AAAA-0000-7000-8000-000000000011}"}},
         {{"content", "from brell"},
          {"replyTo", "0190aaaa-0000-7000-8000-000000000011"},
          {"agentId", "brell:" + account},
          {"chainDepth", 0},
          {"clientMsgId", nullptr}}},
        {"T-gone",
         {{"content", "lost thread"}},
         {{"content", "lost thread"},
          {"replyTo", nullptr},
          {"agentId", nullptr},
          {"chainDepth", 0},
          {"clientMsgId", nullptr}}},
    };
    for (const Case& c : cases) {
        cloud().clear_requests();
        clear_front_events();
        Json args = c.arguments;
        args["channel_id"] = channel;
        const Json posted = ok(call("channels_post", session(c.thread), args));
        const auto sent = bodies("POST", "/channels/" + channel + "/agent-message");
        ASSERT_EQ(sent.size(), 1u) << c.arguments;
        EXPECT_EQ(sent[0], c.body);
        EXPECT_EQ(posted["authorType"], "human");
        EXPECT_EQ(posted["state"], "sent");
        EXPECT_EQ(posted.size(), 12u);
        EXPECT_EQ(scalar("select content from channel_messages_cache where id = $1",
                         {db::param(posted["id"].get<std::string>())}),
                  c.body["content"]);
        EXPECT_EQ(front_events(), (std::vector<std::string>{"channels://changed"}));
        // No turn is asked for and no note is posted here.
        EXPECT_EQ(cloud().requests().size(), 1u);
    }

    // The personal agent of an account without a user row posts as the oldest user, who here has
    // no identity-provider id.
    const std::string oldest =
        scalar("insert into users (name, email, created_at) values ('Old', $1, '1999-01-01') returning id",
               {db::param(account + "-old@example.com")});
    world.sign_in(test::fresh_token("other"), std::nullopt, account + "_unknown");
    cloud().clear_requests();
    ok(call("channels_post", session(brell_thread), {{"channel_id", channel}, {"content", "x"}}));
    pool.acquire()->exec("delete from users where id = $1", {db::param(oldest)});
    EXPECT_EQ(bodies("POST", "/channels/" + channel + "/agent-message").at(0)["agentId"], nullptr);
}

TEST_F(WorkspaceTools, ACloudPostMentioningAProjectWithoutARunnerHereIsToldInTheChannel) {
    const std::string channel = cache_channel("Cloud");
    const std::string posted_id = "0190aaaa-0000-7000-8000-000000000041";
    cloud().on("POST", "/channels/" + channel + "/agent-message",
               FakeResponse::json(200, Json{{"id", posted_id},
                                            {"channelId", channel},
                                            {"channelSeq", 4},
                                            {"authorId", "anon"},
                                            {"content", "c"},
                                            {"clientMsgId", "0190aaaa-0000-7000-8000-000000000042"},
                                            {"createdAt", "t"}}
                                           .dump()));
    cloud().on("POST", "/channels/" + channel + "/system-note",
               FakeResponse::json(200, Json{{"id", "0190aaaa-0000-7000-8000-000000000043"},
                                            {"channelId", channel},
                                            {"channelSeq", 5},
                                            {"authorId", "system"},
                                            {"content", "note"},
                                            {"clientMsgId", "0190aaaa-0000-7000-8000-000000000044"},
                                            {"createdAt", "t"},
                                            {"authorType", "system"}}
                                           .dump()));
    clear_front_events();
    const Json args = {{"channel_id", channel}, {"content", "over to [@Nobody](agent:uid-nobody-here)"}};
    EXPECT_EQ(ok(call("channels_post", session(), args))["id"], posted_id);
    const Json note = {{"content", "@Nobody not triggered \u2014 no runner has this project"}};
    EXPECT_EQ(bodies("POST", "/channels/" + channel + "/system-note"), std::vector<Json>{note});
    EXPECT_EQ(front_events(), (std::vector<std::string>{"channels://changed", "channels://changed"}));
    EXPECT_EQ(cloud().count("POST", "/channels/" + channel + "/agent-turn"), 0u);
}

TEST_F(WorkspaceTools, ACloudPostIsResentOnceAfter401AndFailsWithoutEffects) {
    const std::string channel = cache_channel("Cloud");
    const std::string path = "/channels/" + channel + "/agent-message";
    const std::string message =
        R"({"id":"0190aaaa-0000-7000-8000-000000000021","channelId":")" + channel +
        R"(","channelSeq":3,"authorId":"a","content":"c","clientMsgId":"0190aaaa-0000-7000-8000-000000000022","createdAt":"t"})";
    world.set_refreshed_token(test::fresh_token("renewed"));
    cloud().script("POST", path, {FakeResponse::json(401, ""), FakeResponse::json(200, message)});
    EXPECT_EQ(ok(call("channels_post", session(), {{"channel_id", channel}, {"content", "c"}}))["channelSeq"],
              3);
    EXPECT_EQ(cloud().count("POST", path), 2u);

    clear_front_events();
    cloud().on("POST", path, FakeResponse::json(403, "no"));
    EXPECT_EQ(failure(call("channels_post", session(), {{"channel_id", channel}, {"content", "c"}})),
              "-32602: cloud " + path + " returned 403 Forbidden: no");
    EXPECT_TRUE(front_events().empty());

    // An answer naming a channel this machine does not cache cannot be stored: the post is made.
    const std::string elsewhere = "0190dddd-0000-7000-8000-000000000001";
    cloud().on(
        "POST", path,
        FakeResponse::json(
            200,
            R"({"id":"0190aaaa-0000-7000-8000-000000000031","channelId":")" + elsewhere +
                R"(","authorId":"a","content":"c","clientMsgId":"0190aaaa-0000-7000-8000-000000000032","createdAt":"t","state":"working"})"));
    const Json posted = ok(call("channels_post", session(), {{"channel_id", channel}, {"content", "c"}}));
    EXPECT_EQ(posted["channelId"], elsewhere);
    EXPECT_EQ(posted["channelSeq"], nullptr);
    EXPECT_EQ(posted["state"], "working");
    EXPECT_EQ(
        scalar(
            "select count(*) from channel_messages_cache where id = '0190aaaa-0000-7000-8000-000000000031'"),
        "0");
    EXPECT_EQ(front_events(), (std::vector<std::string>{"channels://changed"}));
}

TEST_F(WorkspaceTools, ALocalPostIsStoredAsTheProjectAgentWithoutWakingIt) {
    const std::string home_project = add_home_project("Road Map");
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home_project)});
    const std::string other =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home_project)});
    const auto seq = [&] { return scalar("select seq from channels where id = $1", {db::param(channel)}); };
    const std::string threads_before = scalar("select count(*) from agent_threads");

    const Json root = ok(
        call("channels_post", session(), {{"channel_id", channel}, {"content", "[@A](agent:agent) look"}}));
    EXPECT_EQ(root["authorType"], "agent");
    EXPECT_EQ(root["authorId"], "project-agent");
    EXPECT_EQ(root["state"], "sent");
    EXPECT_EQ(root["channelSeq"], 1);
    EXPECT_EQ(root.size(), 14u);

    const std::string key = "0190eeee-0000-7000-8000-000000000001";
    const Json reply = ok(call("channels_post", session(),
                               {{"channel_id", channel},
                                {"content", "in thread"},
                                {"reply_to", root["id"]},
                                {"idempotency_key", key}}));
    EXPECT_EQ(reply["clientMsgId"], key);
    EXPECT_EQ(reply["replyTo"], root["id"]);
    EXPECT_EQ(scalar("select reply_count || '/' || thread_last_seq from messages where id = $1",
                     {db::param(root["id"].get<std::string>())}),
              "1/2");
    // A retry with the same key answers the stored message.
    const Json again = ok(call("channels_post", session(),
                               {{"channel_id", channel},
                                {"content", "in thread"},
                                {"reply_to", root["id"]},
                                {"idempotencyKey", key}}));
    EXPECT_EQ(again["id"], reply["id"]);
    EXPECT_EQ(seq(), "2");

    const std::string transcript = test::read_file(storage_root / "channels" / channel / "transcript.md");
    EXPECT_NE(transcript.find("in thread"), std::string::npos) << transcript;
    EXPECT_EQ(scalar("select count(*) from agent_threads"), threads_before);
    EXPECT_EQ(scalar("select agent_thread_id is null from channels where id = $1", {db::param(channel)}),
              "t");

    clear_front_events();
    EXPECT_EQ(failure(call("channels_post", session(),
                           {{"channel_id", channel},
                            {"content", "x"},
                            {"reply_to", "0190ffff-0000-7000-8000-000000000001"}}))
                  .substr(0, 8),
              "-32603: ");
    const std::string elsewhere =
        ok(call("channels_post", session(), {{"channel_id", other}, {"content", "o"}}))["id"];
    clear_front_events();
    EXPECT_EQ(failure(call("channels_post", session(),
                           {{"channel_id", channel}, {"content", "x"}, {"reply_to", elsewhere}})),
              "-32602: reply_to is not a message of this channel");
    EXPECT_EQ(failure(call("channels_post", session(),
                           {{"channel_id", channel}, {"content", "x"}, {"reply_to", ""}})),
              "-32602: invalid uuid for replyTo: ");
    EXPECT_EQ(failure(call("channels_post", session(),
                           {{"channel_id", channel}, {"content", "x"}, {"idempotency_key", " k "}})),
              "-32602: invalid uuid for idempotencyKey: k");
    EXPECT_EQ(seq(), "2");
    EXPECT_TRUE(front_events().empty());

    const std::string foreign =
        scalar(R"(insert into workspaces (name, root_path) values ('O', $1) returning id)",
               {db::param((home / "o").string())});
    const std::string theirs = scalar("insert into channels (home_project_id) values ($1) returning id",
                                      {db::param(add_home_project("Theirs", false, foreign))});
    EXPECT_EQ(
        failure(call("channels_post", session(), {{"channel_id", " " + theirs + " "}, {"content", "x"}})),
        "-32602: channel not found in this workspace:  " + theirs + " ");
}

// ---- Scheduled tasks ----

TEST_F(WorkspaceTools, TaskCallsCarryTheScopeAndTheGivenMembersOnly) {
    const std::string home_project = add_home_project("Road Map");
    pool.acquire()->exec("update home_projects set project_uid = 'uid/1 ä' where id = $1",
                         {db::param(home_project)});
    const std::string project = new_home_thread(home_project);
    const std::string personal = new_home_thread(std::nullopt, "copelko");
    cloud().on("GET", "/tasks", FakeResponse::json(200, R"([{"id":"a/b?c"},{"id":"t1"}])"));
    cloud().on("GET", "/workspace-tasks", FakeResponse::json(200, R"([{"id":"mine"}])"));
    cloud().on("POST", "/tasks", FakeResponse::json(200, R"({"id":"new"})"));
    cloud().on("PATCH", "/tasks/*", FakeResponse::json(200, R"({"id":"changed"})"));
    cloud().on("DELETE", "/tasks/*", FakeResponse::json(200, R"({"deleted":true})"));
    cloud().on("POST", "/tasks/*", FakeResponse::json(200, R"({"run":1})"));

    EXPECT_EQ(ok(call("tasks_list", session(project))), Json::parse(R"([{"id":"a/b?c"},{"id":"t1"}])"));
    EXPECT_EQ(cloud().requests("GET", "/tasks").at(0).query, "projectUid=uid%2F1%20%C3%A4");
    EXPECT_EQ(ok(call("tasks_list", session(personal))), Json::parse(R"([{"id":"mine"}])"));
    EXPECT_TRUE(front_events().empty());

    const Json base = {{"name", "N"}, {"prompt", "P"}, {"trigger_mode", "sometimes"}};
    const Json nulls = {{"schedule", nullptr},           {"timezone", nullptr},    {"runAt", nullptr},
                        {"triggerToolkitSlug", nullptr}, {"triggerSlug", nullptr}, {"hitlMode", nullptr}};
    const auto expected = [&](Json budget, Json config, bool in_project) {
        Json body = nulls;
        body["name"] = "N";
        body["prompt"] = "P";
        body["triggerMode"] = "sometimes";
        body["maxRuns"] = budget;
        body["triggerConfig"] = config;
        if (in_project) {
            body["projectUid"] = "uid/1 ä";
            body["projectId"] = storage_id;
            body["projectName"] = "Road Map";
        }
        return body;
    };
    struct Case {
        std::string thread;
        Json extra;
        Json body;
    };
    const Case creates[] = {
        {project, {{"max_runs", 0}}, expected(nullptr, nullptr, true)},
        {project,
         {{"max_runs", -1}, {"trigger_config", Json::object()}},
         expected(nullptr, Json::object(), true)},
        {personal,
         {{"max_runs", 14}, {"trigger_config", {{"owner", "acme"}}}},
         expected(14, {{"owner", "acme"}}, false)},
    };
    for (const Case& c : creates) {
        cloud().clear_requests();
        clear_front_events();
        Json args = base;
        args.update(c.extra);
        EXPECT_EQ(ok(call("tasks_create", session(c.thread), args)), Json::parse(R"({"id":"new"})"));
        EXPECT_EQ(bodies("POST", "/tasks"), std::vector<Json>{c.body});
        EXPECT_EQ(front_events(), (std::vector<std::string>{"tasks://changed"}));
    }
    const std::string order = cloud().requests("POST", "/tasks").at(0).body;
    EXPECT_EQ(
        order.substr(0, order.find("\"maxRuns\"")),
        R"({"name":"N","prompt":"P","triggerMode":"sometimes","schedule":null,"timezone":null,"runAt":null,)");

    struct Change {
        Json arguments;
        std::string method;
        std::string target;
        std::optional<Json> body;
    };
    const Change changes[] = {
        {{{"task_id", "t1"}}, "PATCH", "/tasks/t1", Json::object()},
        {{{"task_id", "t1"}, {"max_runs", 0}, {"enabled", false}, {"name", nullptr}},
         "PATCH",
         "/tasks/t1",
         Json{{"maxRuns", nullptr}, {"enabled", false}}},
        {{{"task_id", "t1"}, {"run_at", "2026-08-14T09:00:00Z"}, {"enabled", nullptr}, {"max_runs", 3}},
         "PATCH",
         "/tasks/t1",
         Json{{"runAt", "2026-08-14T09:00:00Z"}, {"maxRuns", 3}}},
        {{{"task_id", "a/b?c"}, {"prompt", "again"}}, "PATCH", "/tasks/a%2Fb%3Fc", Json{{"prompt", "again"}}},
    };
    for (const Change& c : changes) {
        cloud().clear_requests();
        clear_front_events();
        ok(call("tasks_update", session(project), c.arguments));
        const std::vector<test::RecordedRequest> sent = cloud().requests();
        std::vector<std::string> seen;
        for (const auto& request : sent) seen.push_back(request.method + " " + request.target);
        EXPECT_EQ(seen, (std::vector<std::string>{"GET /tasks?projectUid=uid%2F1%20%C3%A4",
                                                  c.method + " " + c.target}));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(Json::parse(sent[1].body), *c.body);
        EXPECT_EQ(front_events(), (std::vector<std::string>{"tasks://changed"}));
    }
    cloud().clear_requests();
    EXPECT_EQ(ok(call("tasks_delete", session(project), {{"task_id", "a/b?c"}})),
              Json::parse(R"({"deleted":true})"));
    EXPECT_EQ(ok(call("tasks_run_now", session(personal), {{"task_id", "mine"}})),
              Json::parse(R"({"run":1})"));
    std::vector<std::string> seen;
    for (const auto& request : cloud().requests())
        seen.push_back(request.method + " " + request.target + " " + request.body);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"GET /tasks?projectUid=uid%2F1%20%C3%A4 ", "DELETE /tasks/a%2Fb%3Fc ",
                                        "GET /workspace-tasks ", "POST /tasks/mine/run "}));
}

TEST_F(WorkspaceTools, TaskChangesStayInsideTheSessionsScopeAndFailuresAnnounceNothing) {
    const std::string home_project = add_home_project("Road Map");
    const std::string project = new_home_thread(home_project);
    cloud().on("GET", "/tasks", FakeResponse::json(200, R"([{"id":"t1"}])"));
    cloud().on("POST", "/tasks",
               FakeResponse::json(422, R"({"message":"schedule is not a cron expression"})"));

    for (const char* tool : {"tasks_update", "tasks_delete", "tasks_run_now"}) {
        EXPECT_EQ(failure(call(tool, session(project), {{"task_id", "someone-elses"}})),
                  "-32602: no task someone-elses in this session's scope")
            << tool;
        EXPECT_EQ(failure(call(tool, session(), {{"task_id", "t1"}})), "-32603: session has no thread")
            << tool;
    }
    EXPECT_EQ(failure(call("tasks_create", session(project),
                           {{"name", "n"}, {"prompt", "p"}, {"trigger_mode", "schedule"}})),
              "-32602: schedule is not a cron expression");
    EXPECT_EQ(failure(call("tasks_create", session(),
                           {{"name", "n"}, {"prompt", "p"}, {"trigger_mode", "manual"}})),
              "-32603: session has no thread");
    EXPECT_EQ(cloud().count("POST", "/tasks"), 1u);
    for (const auto& request : cloud().requests())
        EXPECT_TRUE(request.method == "GET" || request.target == "/tasks") << request.target;
    EXPECT_TRUE(front_events().empty());
}

// ---- Desk pins ----

TEST_F(WorkspaceTools, PinToolsActOnTheSessionsWorkspaceAndAnnounceEveryChange) {
    const std::string road = add_home_project("Road Map");
    const std::filesystem::path app =
        storage_root / "road-map" / "apps" / "weekly-sales-report" / "app.openui";
    std::filesystem::create_directories(app.parent_path());
    std::ofstream(app) << "root = Stack()";
    const auto pin_rows = [&] {
        db::Result rows = pool.acquire()->exec(
            "select item_key || ' | ' || title from myspace_pins where workspace_id = $1 order by item_key",
            {db::param(workspace_id)});
        std::vector<std::string> out;
        for (int row = 0; row < rows.rows(); ++row) out.push_back(rows.text(row, 0));
        return out;
    };

    EXPECT_EQ(
        ok(call("myspace_pin", session(),
                {{"kind", "app"}, {"project", "road-map"}, {"ref", "weekly-sales-report"}, {"title", "  "}})),
        Json::parse(R"({"status":"pinned","kind":"app","ref":"weekly-sales-report"})"));
    ok(call("myspace_pin", session(), {{"kind", "doc"}, {"project", "p"}, {"ref", "notes/plan.md"}}));
    ok(call("myspace_pin", session(),
            {{"kind", "doc"}, {"project", project_id}, {"ref", "notes/plan.md"}, {"title", "Plan B"}}));
    ok(call("myspace_pin", session(), {{"kind", "collection"}, {"project", "p"}, {"ref", "boards/tasks"}}));
    EXPECT_EQ(pin_rows(),
              (std::vector<std::string>{"app:" + road + ":weekly-sales-report | Weekly Sales Report",
                                        "coll:" + project_id + ":boards/tasks | tasks",
                                        "doc:" + project_id + ":notes/plan.md | Plan B"}));
    EXPECT_EQ(front_events(), std::vector<std::string>(4, "myspace://changed"));

    clear_front_events();
    const std::string needs =
        " pin needs a project — Desk is a single fixed artifact, so only project items are pinnable";
    struct Case {
        Json arguments;
        std::string outcome;
    };
    const Case refusals[] = {
        {{{"kind", "App"}, {"project", "p"}, {"ref", "x"}},
         "-32602: invalid pin kind: \"App\" (doc | collection | app)"},
        {{{"kind", "doc"}, {"ref", "x"}}, "-32602: a doc" + needs},
        {{{"kind", "app"}, {"project", project_id}, {"ref", "x"}},
         "-32602: no project with id \"" + project_id + "\" in this workspace"},
        {{{"kind", "app"}, {"project", "road-map"}, {"ref", "missing"}},
         "-32602: no app with slug \"missing\" to pin"},
        {{{"kind", "doc"}, {"project", "nope"}, {"ref", "x"}},
         "-32602: no project with id or folder name \"nope\" in this workspace"},
    };
    for (const Case& c : refusals) EXPECT_EQ(failure(call("myspace_pin", session(), c.arguments)), c.outcome);
    EXPECT_EQ(failure(call("myspace_pin", std::nullopt, {{"kind", "doc"}, {"ref", "x"}})),
              "-32603: missing session context");
    EXPECT_TRUE(front_events().empty());

    pool.acquire()->exec(
        R"(insert into myspace_pins (workspace_id, item_key, kind, item_ref, title) values ($1, 'app:ws:legacy', 'app', 'legacy', 'Legacy'))",
        {db::param(workspace_id)});
    EXPECT_EQ(ok(call("myspace_unpin", session(), {{"kind", "app"}, {"ref", "legacy"}})),
              Json::parse(R"({"status":"unpinned","kind":"app","ref":"legacy"})"));
    ok(call("myspace_unpin", session(),
            {{"kind", "doc"}, {"project", "p"}, {"ref", "notes/plan.md"}, {"title", "ignored"}}));
    ok(call("myspace_unpin", session(), {{"kind", "doc"}, {"project", "p"}, {"ref", "never/pinned.md"}}));
    EXPECT_EQ(failure(call("myspace_unpin", session(), {{"kind", "doc"}, {"project", "nope"}, {"ref", "x"}})),
              "-32602: no project with id or folder name \"nope\" in this workspace");
    EXPECT_EQ(pin_rows(),
              (std::vector<std::string>{"app:" + road + ":weekly-sales-report | Weekly Sales Report",
                                        "coll:" + project_id + ":boards/tasks | tasks"}));
    EXPECT_EQ(front_events(), std::vector<std::string>(3, "myspace://changed"));
}

// ---- workspace_directory ----

TEST_F(WorkspaceTools, DirectoryListsThePeopleAndTheAgentsWhenTheyCanBeHad) {
    cloud().on(
        "GET", "/organizations/members",
        FakeResponse::json(
            200,
            R"([{"workos_user_id":"u1","name":"Ann","email":"ann@x","role":"admin","status":"active","invitation_id":"i","expires_at":"e","extra":1},
                                          {"role":"member"}])"));
    cloud().on(
        "GET", "/channels/agents",
        FakeResponse::json(
            200, R"([{"mentionId":"agent:p1","projectUid":"p1","name":"Scout","hasAvatar":true,"x":0}])"));
    EXPECT_EQ(
        std::get<ToolResult>(call("workspace_directory", session())).text,
        R"({"people":[{"userId":"u1","name":"Ann","email":"ann@x","role":"admin","status":"active"},)"
        R"({"userId":null,"name":null,"email":null,"role":"member","status":"active"}],)"
        R"("agents":[{"mentionId":"agent:p1","projectUid":"p1","name":"Scout","projectName":null,"spaceProjectId":null,"hasAvatar":true}]})");

    for (const FakeResponse& broken :
         {FakeResponse::json(500, "x"), FakeResponse::json(200, R"([{"mentionId":"a","projectUid":"p"}])")}) {
        cloud().on("GET", "/channels/agents", broken);
        EXPECT_EQ(ok(call("workspace_directory", session()))["agents"], Json::array());
    }

    cloud().on("GET", "/organizations/members", FakeResponse::json(403, "not a member"));
    EXPECT_EQ(failure(call("workspace_directory", session())),
              "-32602: cloud /organizations/members returned 403 Forbidden: not a member");
    cloud().on("GET", "/organizations/members",
               FakeResponse::json(200, R"([{"role":"member","status":null}])"));
    EXPECT_EQ(failure(call("workspace_directory", session())).substr(0, 45),
              "-32603: error decoding response body: invalid");
    EXPECT_EQ(failure(call("workspace_directory", std::nullopt)), "-32603: missing session context");
}

}  // namespace
}  // namespace pelko::mcp_native
