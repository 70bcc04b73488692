/*
 * Follows a home project from its cloud channel to the Space where its files are kept, and checks
 * which requests, rows and messages come out at each stage. The resolution goes on from whatever
 * the local rows already hold: it ensures and binds a channel, reads its anchor and mirrors the
 * Space. Separate groups look at how a channel passes between home projects with clashing uids,
 * and at how the cached channel list follows the cloud's. A fake cloud supplies the answers and
 * records the requests, so the tests set it up before they call.
 */
#include "channels/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "spaces/spaces.hpp"
#include "storage_world.hpp"
#include "support/errors.hpp"

namespace pelko::channels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::new_id;

// Opens a parenthesis on purpose: the cause and a closing ")" follow. It covers failures up to and
// including the binding of the channel.
constexpr const char* NOT_READY =
    "This project's storage space is not ready. Tavlin could not finish setting it up. Try again in a "
    "moment. (";
// Complete as it stands, since a channel without an anchor is a state and has no underlying error
// to quote.
constexpr const char* NO_ANCHOR =
    "This project's channel has no storage space anchored yet. Try again in a moment.";
// Also left open for a cause. It belongs to the step after the anchor is known, when the Space
// can't be mirrored.
constexpr const char* NOT_SET_UP =
    "This project's storage space could not be set up on this machine. Check your connection and try "
    "again. (";
// For a listing that worked but did not contain the Space, so there is no cause to add.
constexpr const char* NOT_HERE =
    "This project's storage space is not available on this machine yet. Try again in a moment.";

// One message in the cloud's JSON form. Message and client ids are fresh on each call, so two
// messages with the same text stay separate rows.
Json message(const std::string& channel, std::int64_t seq, const std::string& content) {
    return {{"id", new_id()},
            {"channelId", channel},
            {"channelSeq", seq},
            {"authorId", "user_1"},
            {"content", content},
            {"clientMsgId", new_id()},
            {"createdAt", "2026-01-02T03:04:05.123Z"}};
}

class Resolution : public test::StorageWorld {
protected:
    // Requests of the three kinds a resolution may send, since the last clear.
    struct Counts {
        // The order of the three fields is the order of the numbers in the test table: {1, 1, 0}
        // means one ensure, one page of messages and no listing of Spaces.
        std::size_t ensures = 0, pages = 0, spaces = 0;
        bool operator==(const Counts&) const = default;
    };
    // Counts from the recorded requests, so a test clears them before the call it measures.
    // Requests on other routes are left out, and a page counts for whichever channel it was asked.
    Counts counts() {
        Counts counted;
        for (const test::RecordedRequest& request : cloud().http().requests()) {
            if (request.method == "POST" && request.path == "/channels/project") ++counted.ensures;
            if (request.method == "GET" && request.path.ends_with("/messages")) ++counted.pages;
            if (request.method == "GET" && request.path == "/spaces") ++counted.spaces;
        }
        return counted;
    }
    // The outermost message of a failed resolution, or "<no error>".
    std::string failure(const std::string& home_project) {
        return test::error_message([&] { wiki_project_for_home_project(pool, home_project); });
    }
};

// Rows of the table run in order against one database. A home project that appears twice shows
// what the first call stored: the unbound one costs three requests, and none the second time.
TEST_F(Resolution, EachCallAdvancesTheHomeProjectAndAMirroredOneNeedsNoCloud) {
    const std::string shared = new_id();
    const std::string team = new_id();
    cloud().set_spaces(
        Json::array({space_record(shared, "General"), space_record(team, "Team Room", "team")}));

    const std::string unbound_channel = new_id();
    cloud().set_project_channel("uid-unbound", channel_record(unbound_channel, "uid-unbound", shared));
    // The page that a newly ensured channel is seeded from, with two messages and one reaction.
    Json page = {
        {"messages", Json::array({message(unbound_channel, 3, "one"), message(unbound_channel, 4, "two")})},
        {"reactions", Json::array()}};
    // The reaction has to name a message of the same page, so it is added once the page and its
    // random ids exist.
    page["reactions"].push_back(
        {{"messageId", page["messages"][0]["id"]}, {"participantId", "user_2"}, {"emoji", "+1"}});
    cloud().set_channel_page(unbound_channel, page);
    const std::string unbound = home("Unbound", "uid-unbound");

    const std::string bare_channel = new_id();
    // The cloud knows this channel but gives it no Space, so the channel can be bound while the
    // storage stays unresolved.
    cloud().set_project_channel("uid-bare", channel_record(bare_channel, "uid-bare", std::nullopt));
    const std::string bare = home("Bare", "uid-bare");

    // A cached anchor that is no UUID counts as none, and an answer without one keeps it.
    const std::string odd_channel = new_id();
    cache_channel(odd_channel, "not-a-uuid");
    cloud().set_project_channel("uid-odd", channel_record(odd_channel, "uid-odd", std::nullopt));
    // Already bound, yet the table expects an ensure: an unusable anchor sends the resolution back
    // to the cloud.
    const std::string odd = home("Odd", "uid-odd", odd_channel);

    const std::string anchored_channel = new_id();
    // With a usable anchor in the cache, the channel itself need not be asked for, and just the
    // listing of Spaces remains.
    cache_channel(anchored_channel, team);
    const std::string anchored = home("Anchored", "uid-anchored", anchored_channel);

    const fs::path shared_root = base / spaces::slug_for("General", shared);
    const fs::path team_root = base / spaces::slug_for("Team Room", team);
    const struct {
        const char* state;
        std::string home;
        std::string outcome;  // the project id, or the failure
        Counts requests;
    } cases[] = {
        {"unbound: ensured, seeded, bound and mirrored", unbound, shared, {1, 1, 1}},
        {"bound, the cloud names no Space", bare, NO_ANCHOR, {1, 1, 0}},
        {"bound, the cached anchor is no UUID", odd, NO_ANCHOR, {1, 1, 0}},
        {"anchored: mirrored without asking for the channel", anchored, team, {0, 0, 1}},
        {"mirrored", unbound, shared, {0, 0, 0}},
        {"mirrored after anchoring", anchored, team, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Makes the counts cover this row alone.
        cloud().http().clear_requests();
        // One loop serves both kinds of row. If a row that should fail succeeds, its id is
        // compared with the sentence and the test fails; if a row that should succeed throws, the
        // message is compared with the id.
        try {
            const WikiProject storage = wiki_project_for_home_project(pool, c.home);
            EXPECT_EQ(storage.id, c.outcome);
            EXPECT_EQ(storage.root, c.outcome == shared ? shared_root : team_root);
            EXPECT_EQ(storage.name, c.outcome == shared ? "General" : "Team Room");
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.outcome);
        }
        EXPECT_EQ(counts(), c.requests);
    }

    EXPECT_EQ(scalar("select channel_id from home_projects where id = $1", {db::param(unbound)}),
              unbound_channel);
    // The resolution of this one failed for want of an anchor, but the binding made on the way is
    // kept.
    EXPECT_EQ(scalar("select channel_id from home_projects where id = $1", {db::param(bare)}), bare_channel);
    EXPECT_EQ(scalar("select string_agg(content, ',' order by channel_seq) from channel_messages_cache where "
                     "channel_id = $1",
                     {db::param(unbound_channel)}),
              "one,two");
    // The reaction was stored with its message while seeding.
    EXPECT_EQ(scalar("select count(*) from message_reactions_cache"), "1");
    EXPECT_EQ(scalar("select last_seq || '/' || last_read_seq from channel_cache where id = $1",
                     {db::param(unbound_channel)}),
              "4/3");
    for (const fs::path& root : {shared_root, team_root})
        EXPECT_TRUE(fs::is_directory(root / ".git")) << root;
    // The kind comes from the listed record and is not the "general" that an ordinary Space gets.
    EXPECT_EQ(scalar("select space_kind from projects where id = $1", {db::param(team)}), "team");

    // With the service gone, the bound and mirrored home projects still resolve.
    cloud().http().stop();
    EXPECT_EQ(wiki_project_for_home_project(pool, unbound).id, shared);
    // Starts from a local channel instead of a home project. The channel's row names its home
    // project, and the storage is that project's Space.
    EXPECT_EQ(wiki_project(pool, scalar("insert into channels (home_project_id, type) values ($1, 'channel') "
                                        "returning id",
                                        {db::param(anchored)}))
                  .id,
              team);
}

// The cases go from the earliest step to the latest: unknown home project, refused ensure,
// unreadable page, unlisted Space, failed listing. The session is ended last, because the cases
// before it need one.
TEST_F(Resolution, EveryFailingStepHasItsSentenceAndKeepsWhatWasStored) {
    const std::string space = new_id();
    cloud().set_spaces(Json::array({space_record(space, "General")}));

    const std::string refused = home("Refused", "uid-nobody");

    const std::string unseeded_channel = new_id();
    cloud().set_project_channel("uid-unseeded", channel_record(unseeded_channel, "uid-unseeded", space));
    // An answer without "messages", so the ensure succeeds and the seeding after it fails.
    cloud().set_channel_page(unseeded_channel, {{"reactions", Json::array()}});
    const std::string unseeded = home("Unseeded", "uid-unseeded");

    const std::string elsewhere_channel = new_id();
    // The anchor is a valid UUID that the list of Spaces does not hold.
    cache_channel(elsewhere_channel, new_id());
    const std::string elsewhere = home("Elsewhere", "uid-elsewhere", elsewhere_channel);

    EXPECT_THAT(failure(new_id()), testing::StartsWith("home project not found: "));
    // The cause carries the route, the status and the body as the cloud sent them, followed by the
    // ")" that closes the sentence.
    EXPECT_EQ(failure(refused),
              std::string(NOT_READY) +
                  R"(cloud /channels/project returned 404 Not Found: {"message":"no such project"}))");
    EXPECT_EQ(failure(unseeded),
              std::string(NOT_READY) + "error decoding response body: missing field `messages`)");
    // The channel was cached before its page failed; the home project was not bound to it.
    EXPECT_EQ(scalar("select count(*) from channel_cache where id = $1", {db::param(unseeded_channel)}), "1");
    // Binding comes after seeding, so a failed page leaves the home project unbound and the next
    // resolution begins with the ensure again.
    EXPECT_EQ(scalar("select channel_id from home_projects where id = $1", {db::param(unseeded)}), "<null>");
    // The Space is not among the user's: listing succeeded, nothing was mirrored.
    EXPECT_EQ(failure(elsewhere), NOT_HERE);

    // From here on the listing itself fails, which must read differently from a list that lacks
    // the Space.
    cloud().http().on("GET", "/spaces", test::FakeResponse::json(503, "down"));
    const std::string listed_channel = new_id();
    cache_channel(listed_channel, space);
    // Its channel is cached with an anchor, so the listing is the first thing that can go wrong.
    EXPECT_EQ(failure(home("Listed", "uid-listed", listed_channel)),
              std::string(NOT_SET_UP) + "cloud /spaces returned 503 Service Unavailable: down)");

    world.sign_out();
    // Unbound, so the missing session shows up in the ensure and gets that step's sentence.
    EXPECT_EQ(failure(home("Signed out", "uid-out")), std::string(NOT_READY) + "auth: no session)");
}

// The workspace's own project is created on first use and found again afterwards. Unlike the
// mirrored personal Space, it gets the name "Personal" back on the next call, even after a rename.
TEST_F(Resolution, TheWorkspacePersonalProjectIsMadeAndNamedAgain) {
    const WikiProject first = wiki_project_for_workspace(pool, workspace.id);
    EXPECT_EQ(first.name, "Personal");
    EXPECT_EQ(first.root, base / "personal");
    EXPECT_TRUE(fs::is_directory(first.root / ".git"));
    pool.acquire()->exec("update projects set name = 'Mine' where id = $1", {db::param(first.id)});
    const WikiProject again = wiki_project_for_workspace(pool, workspace.id);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.name, "Personal");
    // A channel id without a row has its own error and does not fall back to the workspace's
    // project.
    EXPECT_THAT(test::error_message([&] { wiki_project(pool, new_id()); }),
                testing::StartsWith("channel not found: "));
}

// What the records of the home projects hold after one ensure of the channel whose uid is
// "uid-c".
class Binding : public test::StorageWorld {
protected:
    const std::string channel = new_id();

    // The uid and the bound channel in one text, with "-" for no channel, so one comparison covers
    // both columns.
    std::string row(const std::string& home_project) {
        return scalar(
            "select project_uid || ' ' || coalesce(channel_id::text, '-') from home_projects where id = $1",
            {db::param(home_project)});
    }
    // What row gives for a home project that has taken the channel together with its uid.
    std::string bound() { return "uid-c " + channel; }
};

// Three uids meet here: the caller asks as "uid-h", the channel says "uid-c" and its present
// holder is "uid-other". As the holder doesn't match the channel, it loses the binding but keeps
// its uid, and the caller takes both channel and "uid-c".
TEST_F(Binding, AHolderOfAnotherIdentityIsReleasedAndTheChannelsUidAdopted) {
    cloud().set_project_channel("uid-h", channel_record(channel, "uid-c", std::nullopt));
    cache_channel(channel, std::nullopt);
    const std::string holder = home("Holder", "uid-other", channel);
    const std::string caller = home("Caller", "uid-h");

    testing::internal::CaptureStdout();
    const cloud_channels::ProjectChannel answer =
        cloud_channels::ensure_project_channel_for_home(pool, caller);
    // Pushes out text still waiting in the C output buffer before the capture is read.
    std::fflush(stdout);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.id, channel);
    EXPECT_EQ(answer.project_uid, "uid-c");
    EXPECT_EQ(row(caller), bound());
    EXPECT_EQ(row(holder), "uid-other -");
    EXPECT_NE(
        logged.find("home: released channel " + channel + " from project \"Holder\" (" + holder +
                    ") — its identity does not match the channel's (uid-c); it re-heals via its own uid"),
        std::string::npos)
        << logged;

    // The request was sent with the uid the caller had at that time; "uid-c" is known only from
    // the answer.
    const auto body = Json::parse(cloud().http().requests("POST", "/channels/project").at(0).body);
    EXPECT_EQ(body, Json({{"name", "Caller"}, {"projectUid", "uid-h"}, {"visibility", "public"}}));
}

// The holder's uid equals the channel's, so it is not released. Binding the caller then breaks the
// rule that a channel has one home project, and the resolution reports it.
TEST_F(Binding, AHolderOfTheChannelsOwnIdentityKeepsItAndTheResolutionFails) {
    cloud().set_project_channel("uid-h", channel_record(channel, "uid-c", std::nullopt));
    cache_channel(channel, std::nullopt);
    const std::string holder = home("Holder", "uid-c", channel);
    const std::string caller = home("Caller", "uid-h");

    const std::string message = test::error_message([&] { wiki_project_for_home_project(pool, caller); });
    EXPECT_TRUE(message.starts_with(NOT_READY)) << message;
    // The database's unique constraint is what stops the second binding, and its name reaches the
    // message as part of the cause.
    EXPECT_NE(message.find("home_projects_channel_uq"), std::string::npos) << message;
    EXPECT_EQ(row(holder), bound());
    // The uid is unchanged as well: a failed binding leaves no half-adopted identity.
    EXPECT_EQ(row(caller), "uid-h -");
}

TEST_F(Binding, ABlankChannelUidBindsWithoutReleaseOrAdoption) {
    // Spaces alone count as blank just like an empty uid.
    for (const char* blank : {"   ", ""}) {
        SCOPED_TRACE(std::string("uid \"") + blank + "\"");
        // A channel can be bound to one home project, so the two rounds need a channel each.
        const std::string id = new_id();
        // The blank goes into the uid as well, giving "uid-h   x" and "uid-hx", so the rounds
        // don't share a uid.
        const std::string caller = home(std::string("Caller") + blank, std::string("uid-h") + blank + "x");
        cloud().set_project_channel(std::string("uid-h") + blank + "x",
                                    channel_record(id, blank, std::nullopt));
        cloud_channels::ensure_project_channel_for_home(pool, caller);
        EXPECT_EQ(row(caller), std::string("uid-h") + blank + "x " + id);
    }
    // The uid is taken over only when no other home project has it.
    const std::string taken = home("Taken", "uid-c");
    const std::string caller = home("Late", "uid-late");
    cloud().set_project_channel("uid-late", channel_record(channel, "uid-c", std::nullopt));
    cloud_channels::ensure_project_channel_for_home(pool, caller);
    // The channel is bound all the same; just the adoption of "uid-c" is left out, as another home
    // project has it.
    EXPECT_EQ(row(caller), "uid-late " + channel);
    EXPECT_EQ(row(taken), "uid-c -");
}

// The channel's record names a Space, so the ensure tries to mirror it. A failure there goes to
// stderr and the call still returns the bound channel, whereas a resolution that meets the same
// 503 ends with an error.
TEST_F(Binding, AMirrorThatFailsInsideTheEnsureIsOnlyAWarning) {
    const std::string space = new_id();
    cloud().set_project_channel("uid-h", channel_record(channel, "uid-h", space));
    cloud().http().on("GET", "/spaces", test::FakeResponse::json(503, "down"));
    // The quotes in the name show that the warning escapes them.
    const std::string caller = home("Say \"Hi\"", "uid-h");

    testing::internal::CaptureStderr();
    const cloud_channels::ProjectChannel answer =
        cloud_channels::ensure_project_channel_for_home(pool, caller);
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.space_project_id, space);
    EXPECT_EQ(row(caller), "uid-h " + channel);
    // The whole of stderr is compared, so a second line of output would fail the test too.
    EXPECT_EQ(warned,
              "warning: materialize space for \"Say \\\"Hi\\\"\" failed: cloud /spaces returned 503 Service "
              "Unavailable: down\n");
}

using ChannelList = test::StorageWorld;

// The cloud's list decides what the cache holds, but not until it has been read in full: a bad
// status or an undecodable body must leave the cached channels as they were.
TEST_F(ChannelList, TheListRefreshesTheCacheDropsWhatItNoLongerHoldsAndAFailureLeavesItAlone) {
    const std::string first = new_id(), second = new_id();
    // Title and visibility are changed from the helper's record, so the checks below show that
    // they come from the list.
    nlohmann::json one = channel_record(first, "uid-1", std::nullopt);
    one["title"] = "One";
    one["visibility"] = "private";
    cloud().set_channel_list(
        nlohmann::json::array({one, channel_record(second, std::nullopt, std::nullopt)}));
    std::vector<cloud_channels::ProjectChannel> listed = cloud_channels::list_project_channels(pool, {});
    ASSERT_EQ(listed.size(), 2U);
    // Each store stamps its row, so the channel stored last comes first.
    EXPECT_EQ(listed[0].id, second);
    EXPECT_EQ(listed[1].id, first);
    EXPECT_EQ(listed[1].title, "One");
    EXPECT_EQ(listed[1].visibility, "private");
    EXPECT_EQ(listed[1].unread, 1);
    EXPECT_EQ(cloud().http().requests("GET", "/channels").at(0).query, "type=channel");

    // Gives the first channel a stored message, so that dropping the channel can be seen to remove
    // its messages too.
    cloud_channels::upsert_channel_message(
        pool, cloud_channels::CloudMessage::from_json(message(first, 5, "kept until the list drops it")));
    // The new list leaves out the first channel, which is how a channel disappears; there is no
    // separate notice of it.
    cloud().set_channel_list(nlohmann::json::array({channel_record(second, std::nullopt, std::nullopt)}));
    listed = cloud_channels::list_project_channels(pool, {});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, second);
    EXPECT_EQ(scalar("select count(*) from channel_messages_cache"), "0");

    // Three ways to fail: an error status, JSON that is no list, and a list whose entry has a
    // malformed id.
    const std::pair<test::FakeResponse, std::string> refusals[] = {
        {test::FakeResponse::json(500, "down"),
         "cloud /channels?type=channel returned 500 Internal Server Error: down"},
        {test::FakeResponse::json(200, R"({"not":"a list"})"),
         "error decoding response body: invalid type: map, expected a sequence"},
        {test::FakeResponse::json(200, R"([{"id":"x"}])"),
         "error decoding response body: invalid value: string \"x\", expected UUID"},
    };
    for (const auto& [refusal, expected] : refusals) {
        SCOPED_TRACE(expected);
        cloud().http().on("GET", "/channels", refusal);
        EXPECT_EQ(test::error_message([&] { cloud_channels::list_project_channels(pool, {}); }), expected);
        // Read from the cache without the cloud: the one channel left from before must survive
        // each refusal.
        EXPECT_EQ(cloud_channels::cached_project_channels(pool, {}).size(), 1U);
    }
    // An empty list is a valid answer, not a failure, so the last channel goes.
    cloud().http().on("GET", "/channels", test::FakeResponse::json(200, "[]"));
    EXPECT_TRUE(cloud_channels::list_project_channels(pool, {}).empty());
}

}  // namespace
}  // namespace pelko::channels
