/*
 * Checks which credentials a push or pull presents, when a refused one is renewed, and where it
 * may be sent. A fake cloud issues session and installation tokens, a fake git host accepts or
 * refuses them, and the counters on both sides show how many attempts and renewals a transfer
 * took. The pushes to the project's own host use the session token, while GitHub remotes use an
 * installation token that is cached per organisation. The last test redirects transfers to a
 * second server that must receive nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "identity/identity.hpp"
#include "integrations/github.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/git_host.hpp"
#include "sync/sync.hpp"
#include "sync/world.hpp"

namespace pelko {
namespace {

using test::FakeResponse;
using test::RecordedRequest;

// The cloud mints installation tokens "gh-1", "gh-2", … and counts the mints.
class Credentials : public test::SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        // The counter goes up before the token is built, so a token's number tells which mint it
        // came from. A cached answer repeats an old number, and a new number proves a new request.
        cloud.cloud.http().on("POST", "/github/token", [this](const RecordedRequest&) {
            return FakeResponse::json(200, R"({"token":"gh-)" + std::to_string(++mints) + R"("})");
        });
        commit("a.md", "alpha\n");
    }

    std::size_t token_mints() const { return cloud.cloud.http().count("POST", "/github/token"); }

    int mints = 0;
};

// One retry follows an authentication failure and none follows other failures. An expired token
// that is refused costs one refresh and, if that succeeds, a second attempt; a token that has not
// expired is tried again without a refresh. With no session the push stops before it reaches the
// host.
TEST_F(Credentials, EachTokenRoutineIsAskedOnlyAsOftenAsTheRetryNeeds) {
    const std::string refreshed = test::fresh_token("refreshed");
    struct Case {
        const char* name;
        std::function<void(Credentials&)> arrange;
        std::string error_prefix;  // empty: the push goes through
        std::size_t attempts;
        std::size_t refreshes;
    };
    const Case cases[] = {
        {"signed out", [](Credentials& w) { w.cloud.sign_out(); }, "auth: no session", 0, 0},
        {"refused, then refreshed",
         [&](Credentials& w) {
             // The stored token has run out; the git host takes only the renewed one.
             w.cloud.sign_in(test::expired_token("stale"));
             w.cloud.set_refreshed_token(refreshed);
             w.host->require_credentials("pelko", refreshed);
         },
         "", 2, 1},
        {"refused, refresh fails",
         [](Credentials& w) {
             w.cloud.sign_in(test::expired_token("stale"));
             w.cloud.refuse_refresh();
         },
         "auth: ", 1, 1},
        {"refused although fresh: the same token is tried again",
         [](Credentials& w) { w.host->require_credentials("pelko", "another"); }, "push failed: ", 2, 0},
        {"not an authentication failure",
         [](Credentials& w) { std::filesystem::remove_all(w.host->repo_path(w.project.id)); },
         "push failed: ", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new world, because the listings below are compared as a total and not
        // as a difference. The framework has already run SetUp() once, so that world is taken down
        // first, and its own TearDown() takes the last one.
        test::SyncWorld::TearDown();
        SetUp();
        c.arrange(*this);
        std::size_t grants = cloud.refresh_grants();

        std::string error =
            error_of([&] { sync::push_with_auth_retry(project.id, pool, url(), sync::ProjectRemote{}); });

        if (c.error_prefix.empty()) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(remote_git({"rev-parse", "refs/heads/master"}), git({"rev-parse", "HEAD"}));
        } else {
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test.
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        }
        EXPECT_EQ(host->anonymous_listings(), c.attempts);
        EXPECT_EQ(cloud.refresh_grants() - grants, c.refreshes);
    }
}

TEST_F(Credentials, GitHubRemoteDropsItsCachedTokenBeforeTheRetry) {
    test::ScopedEnv github("GITHUB_URL", (cloud.cloud.base_url() + "/gh").c_str());
    test::GitHost hub(cloud.cloud.http(), "/gh/");
    std::filesystem::path hub_bare = hub.create_repo("acme/notes.git");
    sync::ProjectRemote remote = sync::ProjectRemote::resolve("github", "acme/notes");
    // The cached token is no longer accepted; the next mint is.
    EXPECT_EQ(github::installation_token(), "gh-1");
    hub.require_credentials("x-access-token", "gh-2");

    sync::push_with_auth_retry(project.id, pool, remote.url(project.id), remote);

    EXPECT_EQ(token_mints(), 2u);
    EXPECT_EQ(hub.anonymous_listings(), 2u);
    std::vector<std::string> presented = hub.presented();
    ASSERT_FALSE(presented.empty());
    EXPECT_EQ(presented.front(), "x-access-token:gh-1");
    EXPECT_EQ(presented.back(), "x-access-token:gh-2");
    auto [status, head] = test::run_git({"--git-dir", hub_bare.string(), "rev-parse", "refs/heads/master"});
    EXPECT_EQ(test::SyncWorld::first_line(head), git({"rev-parse", "HEAD"}));
    EXPECT_EQ(github::installation_token(), "gh-2") << "the new token is kept";
    EXPECT_EQ(token_mints(), 2u);
}

// The session token stays the same while the organisation changes, so a new number here comes from
// the organisation. Going back to org_a finds gh-1 still cached.
TEST_F(Credentials, InstallationTokensAreKeptPerOrganisation) {
    cloud.sign_in(token, "org_a");
    EXPECT_EQ(github::installation_token(), "gh-1");
    EXPECT_EQ(github::installation_token(), "gh-1");
    cloud.sign_in(token, "org_b");
    EXPECT_EQ(github::installation_token(), "gh-2");
    cloud.sign_in(token, "org_a");
    EXPECT_EQ(github::installation_token(), "gh-1");

    {
        auto shared = std::make_shared<test::FakeClock>();
        test::ScopedClock scoped(shared);
        // Dropping the token inside the clock's scope makes the next one start its age on the fake
        // clock. It is still served at 2,999,900 ms and replaced at 3,000,000 ms, which is 50
        // minutes.
        github::invalidate_token("org_a");
        EXPECT_EQ(github::installation_token(), "gh-3");
        shared->advance(std::chrono::milliseconds(2'999'900));
        EXPECT_EQ(github::installation_token(), "gh-3");
        shared->advance(std::chrono::milliseconds(100));
        EXPECT_EQ(github::installation_token(), "gh-4");
    }
    // Forgetting one organisation's token leaves the other's.
    github::invalidate_token("org_a");
    cloud.sign_in(token, "org_b");
    EXPECT_EQ(github::installation_token(), "gh-2");
    // With this, neither organisation's token is left in the cache when the test ends.
    github::invalidate_token("org_b");
}

TEST_F(Credentials, NoTransferFollowsARedirectToAnotherOrigin) {
    // The same machine on another port, or under another name, is another origin; libgit2 itself
    // follows a redirect to another port even when told to follow none.
    test::FakeHttp elsewhere;
    test::GitHost other(elsewhere);
    // The second server has a repository under the same id, so a transfer that did follow the
    // redirect would find something there and leave a trace in its requests.
    other.create_repo(project.id);
    std::string other_name = elsewhere.base_url();
    other_name.replace(other_name.find("127.0.0.1"), 9, "localhost");
    const std::string other_port = elsewhere.base_url();
    // The pull needs an author for its merge before it reaches the remote.
    identity::get_or_create_identity(pool, author.name, author.email);

    const struct {
        const char* what;
        std::function<void()> transfer;
    } transfers[] = {
        {"pull", [&] { sync::pull_with_auth_retry(project.id, pool, url(), sync::ProjectRemote{}); }},
        {"push", [&] { sync::push_with_auth_retry(project.id, pool, url(), sync::ProjectRemote{}); }},
    };
    for (const std::string& target : {other_port, other_name}) {
        host->redirect_to(target);
        for (const auto& transfer : transfers) {
            SCOPED_TRACE(std::string(transfer.what) + " to " + target);
            const std::string error = error_of(transfer.transfer);
            EXPECT_NE(error, "(no error)");
            // The exact wording is checked for the other port alone; for the other host name it is
            // enough that the transfer fails.
            if (target == other_port) {
                EXPECT_NE(error.find("redirect refused: 127.0.0.1:" + std::to_string(elsewhere.port()) +
                                     " is not the remote's own host and port"),
                          std::string::npos)
                    << error;
            }
            // The request list is not cleared between rounds, so this covers the earlier transfers
            // too.
            EXPECT_TRUE(elsewhere.requests().empty());
        }
    }
    EXPECT_TRUE(other.presented().empty());
    EXPECT_EQ(cloud.refresh_grants(), 0u) << "a refused redirect is no authentication failure";
}

}  // namespace
}  // namespace pelko
