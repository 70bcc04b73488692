/*
 * Project channel operations are run here against a real database and a scripted cloud, some
 * called directly and others as commands through the registry. Each test arranges rows and cloud
 * answers, runs an operation, then compares three things: the answer, the requests the cloud
 * recorded, and the rows left behind. Much of the weight is on partial failure, that is, which
 * writes stay when a later step fails. Log lines count as results too, so standard output or
 * standard error is captured around the calls that write them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels_storage/storage_world.hpp"
#include "cloud_channels/commands.hpp"
#include "cloud_channels/project_messages.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "support/errors.hpp"

namespace pelko::cloud_channels {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;
using test::new_id;

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa". The needle must not be empty.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A cloud message record as the service answers it.
Json message_record(const std::string& id, const std::string& channel, const std::string& client,
                    std::optional<std::int64_t> seq, const std::string& content) {
    Json record = {{"id", id},           {"channelId", channel},  {"authorId", "user_1"},
                   {"content", content}, {"clientMsgId", client}, {"createdAt", "2026-03-04T05:06:07.000Z"}};
    // Without a position the key is left out altogether instead of being null, which is how a
    // message that has no place in the channel yet is answered.
    if (seq) record["channelSeq"] = *seq;
    return record;
}

// A signed-in machine with one workspace, the fake cloud, and the project channel commands run
// as the dispatcher runs them.
class ProjectChannels : public test::StorageWorld {
protected:
    App app;
    ipc::Registry registry;

    ProjectChannels() {
        // Commands find their database through the managed state. Handing them the fixture's pool
        // means they and the direct calls work on the same rows.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_project_channel_commands(registry);
    }

    // The answer as the front end reads it, or "error: " and its message.
    std::string call(const std::string& name, const Json& args) {
        // The name must be a registered command, since the lookup is used unchecked. The reply is
        // written into a local variable and read right after run_handler, so the handler has to
        // answer before it returns.
        ipc::Answer answer;
        ipc::Invocation invocation{name, args, [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, registry.find(name)->handler, invocation);
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    // The binding and identity of a home project: "{uid} {channel or -}".
    std::string row(const std::string& home_project) {
        // In SQL, joining text with a null gives null, so without the coalesce an unbound project
        // would lose its uid from the result too.
        return scalar(
            "select project_uid || ' ' || coalesce(channel_id::text, '-') from home_projects where id = $1",
            {db::param(home_project)});
    }
    // The row's version: an update that matches it makes a new one.
    std::string version(const std::string& home_project) {
        // PostgreSQL's xmin is the id of the transaction that wrote this version of the row. It
        // changes even when an update stores the same values, so it reveals a needless write.
        return scalar("select xmin::text from home_projects where id = $1", {db::param(home_project)});
    }
    // Places a channel row directly, without asking the cloud, so a test can start from chosen
    // positions.
    void cache(const std::string& channel, std::int64_t last_seq, std::int64_t last_read_seq,
               std::int64_t mentions) {
        pool.acquire()->exec(
            "insert into channel_cache (id, last_seq, last_read_seq, mentions) values ($1, $2, $3, $4)",
            {db::param(channel), db::param(last_seq), db::param(last_read_seq), db::param(mentions)});
    }
    // Gives the read position and the mentions as one text: "6 4" means read up to 6 with 4
    // mentions.
    std::string read_state(const std::string& channel) {
        return scalar("select last_read_seq || ' ' || mentions from channel_cache where id = $1",
                      {db::param(channel)});
    }
};

// A holder whose uid differs from the channel's is released and the caller takes its place; one
// whose uid matches keeps the channel, and the caller's bind fails on the unique constraint. The
// caller also adopts the channel's uid unless another project already has it, as in "no adopt",
// where it is bound but stays "H". A blank uid counts as none, so it can neither be adopted nor
// prove a holder wrong.
TEST_F(ProjectChannels, TheEnsureBindsTheHomeProjectAndReconcilesIdentities) {
    struct Case {
        const char* name;
        // The channel's uid, and the home projects in place before the ensure: one that holds
        // the channel (with its uid) and one that only has a uid.
        std::optional<std::string> channel_uid;
        std::optional<std::string> holder_uid;
        std::optional<std::string> bystander_uid;
        // The caller then starts with the channel's own uid and the binding in place, so the
        // ensure has nothing left to change.
        bool caller_already_bound;
        // After it: the error (empty: success), the rows, the release warnings logged.
        std::string error;
        // Expected rows in the short letters, such as "C K" for bound under the channel's uid or
        // "H -" for unbound. Empty where the case has no such project.
        std::string caller, holder, bystander;
        std::size_t warnings;
    };
    // "H" is the caller's own uid, "C" the channel's, "O" another; "K" stands for the channel.
    const std::vector<Case> cases = {
        {"release", "C", "O", std::nullopt, false, "", "C K", "O -", "", 1},
        {"keep", "C", "C", std::nullopt, false, "home_projects_channel_uq", "H -", "C K", "", 0},
        {"adopt", "C", std::nullopt, std::nullopt, false, "", "C K", "", "", 0},
        {"no adopt", "C", std::nullopt, "C", false, "", "H K", "", "C -", 0},
        {"already bound", "C", std::nullopt, std::nullopt, true, "", "C K", "", "", 0},
        {"blank uid", " \t", std::nullopt, std::nullopt, false, "", "H K", "", "", 0},
        {"no uid", std::nullopt, std::nullopt, std::nullopt, false, "", "H K", "", "", 0},
        {"blank uid, held", " ", "O", std::nullopt, false, "home_projects_channel_uq", "H -", "O K", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so every uid gets a tag of its own; otherwise the "C" of
        // one case would be taken for that of the next.
        const std::string tag = new_id().substr(0, 8);
        const std::string channel = new_id();
        // Turns "C" into something like uid-C-1a2b3c4d, while the blank values are passed on
        // unchanged because their blankness is what is being tested.
        const auto uid = [&](const std::string& letter) {
            return letter == " " || letter == " \t" ? letter : "uid-" + letter + "-" + tag;
        };
        // The reverse of uid, so a row can be compared with the table: "uid-C-1a2b3c4d" followed
        // by the channel's id becomes "C K".
        const auto shown = [&](std::string text) {
            for (const std::string letter : {"H", "C", "O"}) {
                const std::size_t at = text.find(uid(letter));
                if (at != std::string::npos) text.replace(at, uid(letter).size(), letter);
            }
            const std::size_t at = text.find(channel);
            if (at != std::string::npos) text.replace(at, channel.size(), "K");
            return text;
        };
        std::optional<std::string> holder, bystander;
        if (c.holder_uid) holder = home("Holder", uid(*c.holder_uid), channel);
        if (c.bystander_uid) bystander = home("Bystander", uid(*c.bystander_uid));
        const std::string caller =
            c.caller_already_bound ? home("Caller", uid("C"), channel) : home("Caller", uid("H"));
        // Taken after the set-up and before the ensure, so a difference later can only come from
        // the ensure.
        const std::string before = version(caller);
        // The cloud finds a channel by the uid in the request, which is the caller's own uid at
        // that moment. The record it returns may carry a different one, and that is what starts
        // the reconciling.
        cloud().set_project_channel(
            c.caller_already_bound ? uid("C") : uid("H"),
            channel_record(channel, c.channel_uid ? std::optional(uid(*c.channel_uid)) : std::nullopt,
                           std::nullopt));

        testing::internal::CaptureStdout();
        // Gives the exception's message, or "<no error>" when nothing was thrown, so both outcomes
        // are checked in the same way.
        const std::string error = test::error_message([&] { ensure_project_channel_for_home(pool, caller); });
        std::fflush(stdout);
        const std::string logged = testing::internal::GetCapturedStdout();

        if (c.error.empty()) {
            EXPECT_EQ(error, "<no error>");
        } else {
            // Only the constraint's name is looked for, as the database puts its own words around
            // it.
            EXPECT_THAT(error, testing::HasSubstr(c.error));
        }
        EXPECT_EQ(shown(row(caller)), c.caller);
        if (holder) {
            EXPECT_EQ(shown(row(*holder)), c.holder);
        }
        if (bystander) {
            EXPECT_EQ(shown(row(*bystander)), c.bystander);
        }
        EXPECT_EQ(occurrences(logged, "home: released channel " + channel), c.warnings) << logged;
        // Reading the holder's id here relies on each case that expects a warning also having a
        // holder.
        if (c.warnings > 0) {
            EXPECT_THAT(logged, testing::HasSubstr("home: released channel " + channel +
                                                   " from project \"Holder\" (" + *holder +
                                                   ") — its identity does not match the channel's (" +
                                                   uid("C") + "); it re-heals via its own uid"));
        }
        if (c.caller_already_bound) {
            // Repeating the ensure on a project that is already bound must not write the row at
            // all, not even with equal values.
            EXPECT_EQ(version(caller), before);
        }
        // The channel stays cached and seeded whether or not the bind held.
        EXPECT_EQ(scalar("select count(*) from channel_cache where id = $1", {db::param(channel)}), "1");
    }
}

TEST_F(ProjectChannels, WhatTheEnsureAndTheBoundIdSendAndWhatAFailureLeaves) {
    // An unknown home project fails before anything reaches the cloud, through either operation.
    const std::string unknown = new_id();
    // Both operations look up the project first, so a wrong id costs no request and gives the same
    // message through either.
    EXPECT_EQ(test::error_message([&] { ensure_project_channel_for_home(pool, unknown); }),
              "home project not found: " + unknown);
    EXPECT_EQ(test::error_message([&] { channel_id_for_home(pool, unknown); }),
              "home project not found: " + unknown);
    EXPECT_EQ(call("project_channel_ensure", {{"homeProjectId", unknown}}),
              "error: home project not found: " + unknown);
    EXPECT_THAT(cloud().channel_targets(), testing::IsEmpty());

    // A bound home project's id is answered as stored, even one the cloud no longer knows.
    const std::string gone = new_id();
    // The cloud was never told of this channel, so the id can only have come from the project's
    // row.
    EXPECT_EQ(channel_id_for_home(pool, home("Bound", "uid-bound", gone)), gone);
    EXPECT_THAT(cloud().channel_targets(), testing::IsEmpty());

    // An unbound one is ensured: one ensure, one seed, and the binding.
    const std::string channel = new_id();
    cloud().set_project_channel("uid-fresh", channel_record(channel, "uid-fresh", std::nullopt));
    const std::string fresh = home("Fresh", "uid-fresh");
    EXPECT_EQ(channel_id_for_home(pool, fresh), channel);
    // The order is part of the result: first the channel is ensured, then its newest 50 messages
    // are fetched to fill the cache.
    EXPECT_EQ(
        cloud().channel_targets(),
        (std::vector<std::string>{"POST /channels/project",
                                  "GET /channels/" + channel + "/messages?anchor=newest&numBefore=50"}));
    EXPECT_EQ(row(fresh), "uid-fresh " + channel);

    // A seed that fails leaves the channel cached and the home project unbound.
    const std::string unseeded_channel = new_id();
    cloud().set_project_channel("uid-unseeded",
                                channel_record(unseeded_channel, "uid-unseeded", std::nullopt));
    // A page without "messages" cannot be decoded, so the seed fails after the channel itself was
    // ensured.
    cloud().set_channel_page(unseeded_channel, {{"reactions", Json::array()}});
    const std::string unseeded = home("Unseeded", "uid-unseeded");
    EXPECT_EQ(call("project_channel_ensure", {{"homeProjectId", unseeded}}),
              "error: error decoding response body: missing field `messages`");
    // The three checks show the order of the writes: the channel row comes before the seed and the
    // binding after it. The cached lookup goes through the binding, so it answers null even though
    // the channel row exists.
    EXPECT_EQ(scalar("select count(*) from channel_cache where id = $1", {db::param(unseeded_channel)}), "1");
    EXPECT_EQ(row(unseeded), "uid-unseeded -");
    EXPECT_EQ(call("project_channel_cached", {{"homeProjectId", unseeded}}), "null");

    // The command answers the cached row, which project_channel_cached then reads.
    const std::string ensured = call("project_channel_ensure", {{"homeProjectId", fresh}});
    // The cloud's record has head 4 and one unread message, which puts the read position at 4 - 1
    // = 3.
    EXPECT_EQ(ensured, R"({"id":")" + channel +
                           R"(","projectUid":"uid-fresh","spaceProjectId":null,"title":"Room","lastSeq":4,)"
                           R"("lastReadSeq":3,"unread":1,"mentions":0,"visibility":null})");
    EXPECT_EQ(call("project_channel_cached", {{"homeProjectId", fresh}}), ensured);
    EXPECT_EQ(call("project_channel_cached", {{"homeProjectId", unknown}}), "null");
    // Here the project is bound, but its channel has no cached row; that too is null and not an
    // error.
    EXPECT_EQ(call("project_channel_cached", {{"homeProjectId", home("Uncached", "uid-uncached", new_id())}}),
              "null");
}

// Mirroring the space is a side step of the ensure. Whether it is skipped, done or fails, the
// channel is still answered and the project still bound.
TEST_F(ProjectChannels, TheSpaceIsMirroredOnlyForAUuidWithoutALocalProjectAndAFailureOnlyWarns) {
    const std::string space = new_id();
    cloud().set_spaces(Json::array({space_record(space, "General")}));
    // A first sync may write its own lines; only the warning is this step's.
    struct Case {
        const char* name;
        std::optional<std::string> space;
        std::size_t space_requests;
        std::string warning;
    };
    // The order matters: "mirrored now" creates the local project that lets "mirrored before" go
    // without a request. The failing case comes last because it replaces the cloud's answer for
    // the spaces.
    const std::vector<Case> cases = {
        {"no space", std::nullopt, 0, ""},
        {"not a uuid", "space-1", 0, ""},
        {"mirrored now", space, 1, ""},
        {"mirrored before", space, 0, ""},
        {"mirror fails", new_id(), 1,
         "warning: materialize space for \"Say \\\"Hi\\\"\" failed: cloud /spaces "
         "returned 503 Service Unavailable: down\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.warning.empty()) cloud().http().on("GET", "/spaces", FakeResponse::json(503, "down"));
        const std::string uid = "uid-" + new_id();
        cloud().set_project_channel(uid, channel_record(new_id(), uid, c.space));
        // The quotes in the name show that the warning escapes them, so the name stays
        // recognisable inside its own quotes.
        const std::string caller = home(c.warning.empty() ? "Caller" : "Say \"Hi\"", uid);
        // The counts below must cover this ensure alone and not the cases before it.
        cloud().http().clear_requests();

        testing::internal::CaptureStderr();
        const ProjectChannel answer = ensure_project_channel_for_home(pool, caller);
        const std::string warned = testing::internal::GetCapturedStderr();
        // The record keeps the space id as the cloud gave it, even one that is no uuid or could
        // not be mirrored.
        EXPECT_EQ(answer.space_project_id, c.space);
        EXPECT_EQ(cloud().http().count("GET", "/spaces"), c.space_requests);
        if (c.warning.empty()) {
            EXPECT_THAT(warned, testing::Not(testing::HasSubstr("materialize space")));
        } else {
            EXPECT_THAT(warned, testing::HasSubstr(c.warning));
        }
        // The binding is there in every case, including the one whose mirroring failed.
        EXPECT_NE(row(caller).find(answer.id), std::string::npos);
    }
    // Two channels named the same space, and there is still just one project for it.
    EXPECT_EQ(scalar("select count(*) from projects where id = $1", {db::param(space)}), "1");
}

// The stream and the answer of the send can both deliver the same message. They must end in one
// row, with the answer's content "Hello" replacing the "echo" stored first.
TEST_F(ProjectChannels, ASendMeetsTheStreamsEchoOnOneRowAndRaisesTheReadMarkOverIt) {
    const std::string channel = new_id(), client = new_id(), id = new_id();
    // Head 5, read up to 2 and four mentions: the send must move the read position to 6 and leave
    // the mentions alone.
    cache(channel, 5, 2, 4);
    // The stream delivered the message before the send's answer came back.
    upsert_channel_message(pool, CloudMessage::from_json(message_record(id, channel, client, 6, "echo")));
    cloud().script_channels(
        "POST", "/channels/{id}/messages",
        {FakeResponse::json(200, message_record(id, channel, client, 6, "Hello").dump())});

    const std::string sent =
        call("project_channel_send", {{"channelId", channel}, {"content", "Hello"}, {"clientMsgId", client}});
    EXPECT_EQ(sent, R"({"id":")" + id + R"(","channelId":")" + channel +
                        R"(","channelSeq":6,"authorType":"human","authorId":"user_1","replyTo":null,)"
                        R"("content":"Hello","state":"sent","clientMsgId":")" +
                        client +
                        R"(","createdAt":"2026-03-04T05:06:07.000Z","editedAt":null,"metadata":null})");
    const std::vector<test::RecordedRequest> posts =
        cloud().http().requests("POST", "/channels/" + channel + "/messages");
    // Stops here if the count is wrong, because the next check takes the first element.
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].body, R"({"clientMsgId":")" + client + R"(","content":"Hello","replyTo":null})");
    // A list of exactly one element, equal to what the send answered, shows that no second row was
    // made for the echo.
    EXPECT_EQ(call("project_channel_messages", {{"channelId", channel}}), "[" + sent + "]");
    // The read mark moves over the user's own message; the mentions are the cloud's to clear.
    EXPECT_EQ(read_state(channel), "6 4");

    // A reply names its root; an answer without a position leaves the read mark where it was.
    const std::string root = id, reply_client = new_id();
    cloud().script_channels(
        "POST", "/channels/{id}/messages",
        {FakeResponse::json(200,
                            message_record(new_id(), channel, reply_client, std::nullopt, "On it").dump())});
    const std::string reply = call(
        "project_channel_send",
        {{"channelId", channel}, {"content", " On it "}, {"clientMsgId", reply_client}, {"replyTo", root}});
    // The answer had no position, so the message is stored with null and there is nothing to move
    // the read mark to.
    EXPECT_THAT(reply, testing::HasSubstr(R"("channelSeq":null)"));
    // The content is sent with its outer spaces, so it is not trimmed on the way to the cloud.
    EXPECT_EQ(Json::parse(cloud().http().requests("POST", "/channels/" + channel + "/messages").at(1).body),
              Json({{"clientMsgId", reply_client}, {"content", " On it "}, {"replyTo", root}}));
    EXPECT_EQ(read_state(channel), "6 4");

    // A refused send writes nothing.
    cloud().script_channels("POST", "/channels/{id}/messages", {FakeResponse::json(403, "no")});
    EXPECT_EQ(
        call("project_channel_send", {{"channelId", channel}, {"content", "x"}, {"clientMsgId", new_id()}}),
        "error: cloud /channels/" + channel + "/messages returned 403 Forbidden: no");
    // One row for the first message and one for the reply; the refused send added none.
    EXPECT_EQ(
        scalar("select count(*) from channel_messages_cache where channel_id = $1", {db::param(channel)}),
        "2");
}

TEST_F(ProjectChannels, AMarkReadOnlyMovesTheMarkForwardClearsMentionsAndARefusalKeepsThem) {
    const std::string channel = new_id();
    // Read up to 9 of 12, with three mentions.
    cache(channel, 12, 9, 3);
    cloud().script_channels("POST", "/channels/{id}/read", {FakeResponse::json(200, "{}")});
    EXPECT_EQ(call("project_channel_mark_read", {{"channelId", channel}, {"lastReadSeq", 5}}), "null");
    EXPECT_EQ(cloud().http().requests("POST", "/channels/" + channel + "/read").at(0).body,
              R"({"lastReadSeq":5})");
    // The cloud is told 5 as asked, but locally the mark stays at 9, the larger of the two. The
    // mentions are cleared all the same.
    EXPECT_EQ(read_state(channel), "9 0");
    EXPECT_EQ(call("project_channel_mark_read", {{"channelId", channel}, {"lastReadSeq", 11}}), "null");
    EXPECT_EQ(read_state(channel), "11 0");

    // Mentions are put back because zero would look the same whether or not a refusal cleared
    // them.
    pool.acquire()->exec("update channel_cache set mentions = 2 where id = $1", {db::param(channel)});
    // A 200 with an empty body counts as a refusal too, since it is not a readable answer. In both
    // cases the mark stays at 11 and the two mentions remain, so the local row changes only after
    // the cloud has accepted.
    for (const FakeResponse& refusal : {FakeResponse::json(500, "busy"), FakeResponse::json(200, "")}) {
        cloud().script_channels("POST", "/channels/{id}/read", {refusal});
        EXPECT_THAT(call("project_channel_mark_read", {{"channelId", channel}, {"lastReadSeq", 12}}),
                    testing::StartsWith("error: "));
        EXPECT_EQ(read_state(channel), "11 2");
    }
    // A channel without a cached row is read all the same.
    cloud().script_channels("POST", "/channels/{id}/read", {FakeResponse::json(200, "{}")});
    EXPECT_EQ(call("project_channel_mark_read", {{"channelId", new_id()}, {"lastReadSeq", 1}}), "null");
}

TEST_F(ProjectChannels, TheCachedMessagesComeInPositionOrderAndASeedWithoutMessagesKeepsReactions) {
    const std::string channel = new_id(), first = new_id(), working = new_id(), second = new_id();
    cache(channel, 0, 0, 0);
    // The messages are listed out of order on purpose, without a position, then 8, then 7. They
    // must be read back as 7, 8 and last the one without a position.
    const Json page = {
        {"messages", Json::array({message_record(working, channel, new_id(), std::nullopt, "…"),
                                  message_record(second, channel, new_id(), 8, "two"),
                                  message_record(first, channel, new_id(), 7, "one")})},
        {"reactions", Json::array({{{"messageId", first}, {"participantId", "u"}, {"emoji", "👍"}}})}};
    cloud().set_channel_page(channel, page);
    seed_recent_channel(pool, channel);
    std::vector<std::string> order;
    for (const Json& m : Json::parse(call("project_channel_messages", {{"channelId", channel}})))
        order.push_back(m["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{first, second, working}));
    // Counts the stored reactions of the first message; it is a function because the count is
    // taken again after each seed.
    const auto reactions = [&] { return cached_reactions(pool, {first}).size(); };
    EXPECT_EQ(reactions(), 1U);

    // An empty page says nothing about any message, so the stored reaction stays although the
    // page's own list of reactions is empty.
    cloud().set_channel_page(channel, {{"messages", Json::array()}, {"reactions", Json::array()}});
    seed_recent_channel(pool, channel);
    EXPECT_EQ(reactions(), 1U);
    // This page holds the first message but no reactions. Since the message itself is covered, its
    // stored reactions are replaced by none.
    cloud().set_channel_page(channel, {{"messages", Json::array({page["messages"][2]})}});
    seed_recent_channel(pool, channel);
    EXPECT_EQ(reactions(), 0U);

    // An uncached channel has no messages, and the cloud is not asked for them.
    cloud().http().clear_requests();
    EXPECT_EQ(call("project_channel_messages", {{"channelId", new_id()}}), "[]");
    EXPECT_THAT(cloud().channel_targets(), testing::IsEmpty());
}

// A transcript line needs no pool and leaves no row. It is posted from a thread that the test
// starts itself, with the time of speaking carried in the metadata.
TEST_F(ProjectChannels, TranscriptLinesArePostedFromAPlainThreadEachUnderANewIdAndNotCached) {
    const std::string channel = new_id(), root = new_id();
    cache(channel, 0, 0, 0);
    cloud().script_channels(
        "POST", "/channels/{id}/messages",
        {FakeResponse::json(200, message_record(new_id(), channel, new_id(), 3, "We ship Friday.").dump())});
    // Only the worker writes this list and it is read after the join, so it needs no lock.
    std::vector<std::string> errors;
    std::thread worker([&] {
        for (int i = 0; i < 2; ++i)
            errors.push_back(test::error_message(
                [&] { post_transcript_line("We ship Friday.", "2026-03-04T05:06:07Z", channel, root); }));
    });
    worker.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"<no error>", "<no error>"}));

    const std::vector<test::RecordedRequest> posts =
        cloud().http().requests("POST", "/channels/" + channel + "/messages");
    ASSERT_EQ(posts.size(), 2U);
    std::vector<std::string> ids;
    for (const test::RecordedRequest& post : posts) {
        Json body = Json::parse(post.body);
        const std::string id = body["clientMsgId"];
        // The form of a random uuid: version 4 at the start of the third group, and 8, 9, a or b
        // at the start of the fourth.
        EXPECT_THAT(
            id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        ids.push_back(id);
        // The id is the only part that differs between posts. With it taken out, the rest can be
        // compared as a whole, so an unexpected extra field would fail too.
        body.erase("clientMsgId");
        EXPECT_EQ(body, Json({{"content", "We ship Friday."},
                              {"replyTo", root},
                              {"metadata", {{"transcript", true}, {"spokeAt", "2026-03-04T05:06:07Z"}}}}));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(scalar("select count(*) from channel_messages_cache"), "0");
    // The cloud's answer gave position 3, yet neither a message row nor the read position was
    // touched.
    EXPECT_EQ(read_state(channel), "0 0");

    // Every failure reaches the worker, an answer that is not a message included.
    const std::vector<std::pair<FakeResponse, std::string>> failures = {
        {FakeResponse::json(502, "gateway"),
         "cloud /channels/" + channel + "/messages returned 502 Bad Gateway: gateway"},
        {FakeResponse::json(200, "{}"), "error decoding response body: missing field `id`"},
    };
    // Errors are caught inside the thread, because an exception that leaves a thread's function
    // ends the process. The join comes before the text is read.
    for (const auto& [answer, expected] : failures) {
        cloud().script_channels("POST", "/channels/{id}/messages", {answer});
        std::string error;
        std::thread([&] {
            error = test::error_message([&] { post_transcript_line("x", "t", channel, root); });
        }).join();
        EXPECT_EQ(error, expected);
    }
}

// Posting a note and caching it are separate steps. Once the cloud has taken the note, a failure
// to store it is only logged and the caller still gets the message.
TEST_F(ProjectChannels, ASystemNoteIsCachedAndOneThatCannotBeStillAnswersWithOneWarning) {
    const std::string channel = new_id(), id = new_id(), client = new_id();
    cache(channel, 2, 2, 0);
    // The position 9 lies beyond the cached head 2, so the later check can see the head being
    // raised. The author type is set because the helper's record has none.
    Json note = message_record(id, channel, client, 9, "Agent could not start: offline");
    note["authorType"] = "system";
    cloud().script_channels("POST", "/channels/{id}/system-note", {FakeResponse::json(200, note.dump())});
    const ChannelMessage cached = post_system_note(pool, channel, "Agent could not start: offline");
    EXPECT_EQ(cloud().http().requests("POST", "/channels/" + channel + "/system-note").at(0).body,
              R"({"content":"Agent could not start: offline"})");
    EXPECT_EQ(cached.author_type, "system");
    // What the function returned and what the list command reads from the cache must be the same
    // text.
    EXPECT_EQ(call("project_channel_messages", {{"channelId", channel}}),
              "[" + cached.to_json().dump() + "]");
    EXPECT_EQ(scalar("select last_seq from channel_cache where id = $1", {db::param(channel)}), "9");

    // The channel of the note is not cached: the note is answered and the miss is one warning.
    const std::string uncached = new_id(), lost = new_id();
    cloud().script_channels(
        "POST", "/channels/{id}/system-note",
        {FakeResponse::json(200, message_record(lost, uncached, new_id(), 1, "n").dump())});
    testing::internal::CaptureStdout();
    const ChannelMessage answered = post_system_note(pool, uncached, "n");
    std::fflush(stdout);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answered.id, lost);
    // The cloud's record has no state, so "sent" is filled in even though no row was written.
    EXPECT_EQ(answered.state, "sent");
    EXPECT_EQ(occurrences(logged, "channels: system note"), 1U) << logged;
    EXPECT_THAT(logged,
                testing::HasSubstr("channels: system note " + lost + " posted but not cached locally: "));

    // A refused note fails with the client's text and caches nothing.
    cloud().script_channels("POST", "/channels/{id}/system-note", {FakeResponse::json(404, "gone")});
    // The refusal comes from the cloud itself, before there is a note to return, so here the call
    // fails instead of warning.
    EXPECT_EQ(test::error_message([&] { post_system_note(pool, channel, "x"); }),
              "cloud /channels/" + channel + "/system-note returned 404 Not Found: gone");
    // Only the first note was stored; the one for the uncached channel and the refused one left
    // nothing.
    EXPECT_EQ(scalar("select count(*) from channel_messages_cache"), "1");
}

}  // namespace
}  // namespace pelko::cloud_channels
