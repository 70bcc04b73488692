/*
 * Runs whole sync cycles of one project against a git remote on a test host, with a teammate's
 * clone as the second writer. Some tests call sync::sync_project directly and check its
 * SyncOutcome; others give it to a sync::Scheduler as the cycle hook and check the states and
 * lines that the remaining hooks collect. Whether a push happened is read from the remote itself,
 * by comparing its master with the local HEAD or with a value saved earlier. Two tests install a
 * pre-receive hook to act inside a running push, using files in a temporary folder as signals
 * between the hook's shell and the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "index/watch.hpp"
#include "sync/pull_world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using sync::SyncOutcome;
using namespace std::chrono_literals;

class Cycle : public test::PullWorld {};

TEST_F(Cycle, ATeammatePushingBetweenOurPullAndPushIsAnsweredInTheSameCycle) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    // The teammate's commit waits on a side branch; the remote's hook moves the branch to it while
    // our first push is being received, as if the teammate had pushed just before us.
    mate_commit({{"theirs.md", "t\n"}});
    std::string theirs = remote_git({"rev-parse", "master"});
    // The side reference keeps the teammate's commit reachable once master goes back to its
    // parent. With master rewound, the cycle's first pull finds nothing new, and the commit turns
    // up only during the push.
    remote_git({"update-ref", "refs/heads/side", theirs});
    remote_git({"update-ref", "refs/heads/master", remote_git({"rev-parse", "master^"})});
    fs::path marker = test::temp_dir("hook") / "moved";
    // The marker file limits the move to the first push, so the retry is let through. Git refuses
    // reference updates while a push's objects are in quarantine, hence the cleared variables. The
    // hook itself accepts the push; it fails because master no longer holds the value the push was
    // based on.
    host->set_hook(
        project.id, "pre-receive",
        "#!/bin/sh\ncat >/dev/null\nif [ ! -e " + marker.string() + " ]; then touch " + marker.string() +
            "; env -u GIT_QUARANTINE_PATH -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES "
            "git update-ref refs/heads/master " +
            theirs + "; fi\nexit 0\n");
    commit("ours.md", "o\n");

    SyncOutcome outcome = sync::sync_project(pool, project.id);

    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Synced);
    // Only the path that came from the teammate is listed, not ours.md, which this side pushed.
    EXPECT_EQ(outcome.paths, (std::vector<std::string>{"theirs.md"}));
    EXPECT_EQ(remote_git({"rev-parse", "master"}), git({"rev-parse", "HEAD"}));
    // The second parent is the teammate's commit: the retry merged it with the local commit first,
    // and did not overwrite it.
    EXPECT_EQ(remote_git({"rev-parse", "master^2"}), theirs);
}

// While the watcher's catch-up of the project runs, the history it has made so far is not a
// state to publish: the cycle postpones its push, and pushes what the catch-up made once it ended.
TEST_F(Cycle, NoPushRunsWhileTheProjectsCatchUpIsUnderWay) {
    identity::get_or_create_identity(pool, author.name, author.email);
    commit("docs/a.md", "a\n");
    commit("docs/b.md", "b\n");
    push();
    const std::string published = remote_git({"rev-parse", "master"});
    // A folder rename cut off before its commit.
    fs::rename(folder / "docs", folder / "notes");

    App app;
    // Declared outside the block so that it is joined after the lock is released. The catch-up
    // needs that lock to commit, so a join inside the block would never return.
    std::thread catch_up;
    {
        // The catch-up waits for the repository lock, which the test holds, before it commits.
        watcher::RepoLock lock = watcher::repo_lock(project.id);
        std::unique_lock held(*lock);
        catch_up = std::thread([&] { watcher::reconcile_workspace(app, pool, workspace); });
        ASSERT_TRUE(test::eventually([&] { return watcher::catch_up_running(project.id); },
                                     std::chrono::seconds(20)));
        // A catch-up that is already running can't be barred, and this refusal is what the cycle
        // below has to answer with a postponement.
        EXPECT_FALSE(watcher::bar_catch_up(project.id));
        SyncOutcome outcome = sync::sync_project(pool, project.id);
        EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Postponed);
        EXPECT_EQ(remote_git({"rev-parse", "master"}), published);
    }
    catch_up.join();
    EXPECT_FALSE(watcher::catch_up_running(project.id));

    // The same call that was postponed above now goes through, with nothing changed but the end of
    // the catch-up.
    EXPECT_EQ(sync::sync_project(pool, project.id).kind, SyncOutcome::Kind::Synced);
    EXPECT_EQ(remote_git({"rev-parse", "master"}), git({"rev-parse", "HEAD"}));
    EXPECT_EQ(remote_git({"log", "-1", "--format=%s", "master"}), "pelko: rename dir docs -> notes");
    // Exactly one commit lies on top of the published one: both moved files travel in a single
    // rename commit, with no half-finished step before it.
    EXPECT_EQ(remote_git({"rev-list", "--count", published + "..master"}), "1");
}

TEST_F(Cycle, AReferencedProjectIsSyncedWithoutTouchingTheRemote) {
    // The lease is a temporary, so it ends with this statement and isn't held while the cycle
    // takes connections of its own.
    db::Lease(pool.acquire())
        ->exec(R"(update projects set mode = 'referenced' where id = $1)", {db::param(project.id)});
    SyncOutcome outcome = sync::sync_project(pool, project.id);
    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Synced);
    // Nothing was pushed or pulled earlier in this test, so the host's whole count must be zero
    // and no earlier reading has to be subtracted.
    EXPECT_EQ(host->requests(), 0u);
}

TEST_F(Cycle, ConflictsOnTheFirstPullPushNothing) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "theirs\n"}});
    commit("a.md", "ours\n");
    // Read after the teammate's commit and before the cycle, so a push of any kind would make the
    // final comparison fail.
    std::string remote = remote_git({"rev-parse", "master"});

    SyncOutcome outcome = sync::sync_project(pool, project.id);

    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Conflicts);
    EXPECT_EQ(remote_git({"rev-parse", "master"}), remote);
}

// The loop as the exit path drives it: the database stops as soon as the close returns.
TEST_F(Cycle, ClosingTheLoopWaitsForTheRunningPushAndItsBookkeepingAndStartsNothingAfter) {
    commit("a.md", "a\n");
    // The remote holds the push until told, as one of a large project takes its time.
    fs::path gate = test::temp_dir("gate");
    // The two files signal in opposite directions: "held" tells the test that the push has reached
    // the remote, and "release" lets the hook end. The push can't complete before the test writes
    // the second one.
    host->set_hook(project.id, "pre-receive",
                   "#!/bin/sh\ncat >/dev/null\ntouch " + (gate / "held").string() + "\nwhile [ ! -e " +
                       (gate / "release").string() + " ]; do sleep 0.05; done\nexit 0\n");
    std::mutex mutex;
    std::vector<std::string> said;
    // States, warnings and infos all go into one list, so the final comparison checks their order
    // as well. The lock is needed because the pass runs on another thread than the test.
    auto note = [&](const std::string& line) {
        std::lock_guard guard(mutex);
        said.push_back(line);
    };
    sync::SchedulerHooks hooks;
    hooks.cycle = [this](const std::string& project_id) { return sync::sync_project(pool, project_id); };
    hooks.state = [&](const std::string&, std::string_view state, std::optional<std::string>) {
        note(std::string(state));
    };
    hooks.file_changed = [](const std::string&, const std::string&) {};
    hooks.warn = note;
    hooks.info = note;
    sync::Scheduler scheduler(hooks);
    // A pass returns only when its cycle has ended, and this one is held by the hook, so it needs
    // its own thread while the test calls close.
    std::thread loop([&] { scheduler.pass(sync::SyncNow{project.id, "ui"}); });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(gate / "held"); }, 20s));

    // A close that runs out of time reports false and may be called again; the second call below
    // goes on waiting for the same push.
    EXPECT_FALSE(scheduler.close(100ms)) << "the push is still held";
    // The delay makes the second close begin while the push is still held, so it has to wait and
    // can't simply find the work done.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        test::write_file(gate / "release", "");
    });
    EXPECT_TRUE(scheduler.close(20s));
    // Checked before the loop's thread is joined: the bookkeeping has to be finished when close
    // returns, not merely when the pass does.
    EXPECT_EQ(sync::pending_count(pool, project.id), 0)
        << "the push's bookkeeping came before the close's end";
    EXPECT_EQ(last_synced_commit(), git({"rev-parse", "HEAD"}));
    release.join();
    loop.join();

    // A forced sync after the close must start nothing. The new file stays pending, and the list
    // below gains no second "syncing".
    commit("b.md", "b\n");
    scheduler.pass(sync::SyncNow{project.id, "ui"});
    EXPECT_EQ(sync::pending_count(pool, project.id), 1);
    std::lock_guard guard(mutex);
    EXPECT_EQ(said,
              (std::vector<std::string>{"syncing", "sync: " + project.id + " synced at exit (trigger=ui)"}));
}

// A change of a project made while another organisation is signed in waits, queued, for its own
// organisation's session: nothing of it reaches the remote before, and the switch back pushes it
// with no further change or timer.
TEST_F(Cycle, AProjectRefusedForTheSignedInOrganisationIsPushedWhenItsOwnIsSignedInAgain) {
    // The workspace is assigned to org_a while the session opened below belongs to org_b. The
    // remote accepts only org_a's token.
    const std::string own = workspace::ensure_organization(pool, "org_a", "A").id;
    workspace::ensure_organization(pool, "org_b", "B");
    db::Lease(pool.acquire())
        ->exec(R"(update workspaces set organization_id = $1 where id = $2)",
               {db::param(own), db::param(workspace.id)});
    const std::string token_a = test::fresh_token("a", "org_a");
    host->require_credentials("pelko", token_a);
    cloud.sign_in(test::fresh_token("b", "org_b"), "org_b");
    commit("a.md", "a\n");

    std::vector<std::string> said;
    sync::SchedulerHooks hooks;
    hooks.cycle = [this](const std::string& project_id) { return sync::sync_project(pool, project_id); };
    hooks.state = [&](const std::string&, std::string_view state, std::optional<std::string>) {
        said.emplace_back(state);
    };
    hooks.file_changed = [](const std::string&, const std::string&) {};
    hooks.warn = [&](const std::string& line) { said.push_back("warn: " + line); };
    // Only lines about waiting are kept, since any other info line would upset the exact
    // comparisons of the list.
    hooks.info = [&](const std::string& line) {
        if (line.find("waits") != std::string::npos) said.push_back(line);
    };
    sync::Scheduler scheduler(hooks);
    // Counts just the requests whose target holds the project's id, so traffic of the session
    // itself doesn't disturb the check.
    const auto requests_for_project = [&] {
        std::size_t count = 0;
        for (const test::RecordedRequest& request : cloud.cloud.http().requests()) {
            if (request.target.find(project.id) != std::string::npos) ++count;
        }
        return count;
    };

    // Four passes: a forced sync, an empty one, a touch after a second commit, and another empty
    // one. Only the first leaves a trace in the list, so a waiting project isn't tried or reported
    // again in each pass. Both a.md and b.md remain pending, which gives the 2 below.
    scheduler.pass(sync::SyncNow{project.id, "ui"});
    scheduler.pass(std::nullopt);
    commit("b.md", "b\n");
    scheduler.pass(sync::Touch{project.id});
    scheduler.pass(std::nullopt);

    const std::string waits = "sync: " + project.id + " waits for its organization's session (trigger=ui)";
    EXPECT_EQ(said, (std::vector<std::string>{"syncing", waits, "auth"}));
    EXPECT_EQ(requests_for_project(), 0u) << "nothing of the project went out with the other's session";
    EXPECT_EQ(sync::pending_count(pool, project.id), 2);
    EXPECT_EQ(scheduler.pending().count(project.id), 1u) << "the later change is still queued";

    cloud.sign_in(token_a, "org_a");
    // The pass carries no message; the queued change and the new session alone must be enough to
    // start the cycle.
    scheduler.pass(std::nullopt);

    EXPECT_EQ(said, (std::vector<std::string>{"syncing", waits, "auth", "syncing", "synced"}));
    EXPECT_EQ(sync::pending_count(pool, project.id), 0);
    EXPECT_EQ(remote_git({"rev-parse", "master"}), git({"rev-parse", "HEAD"}));
    EXPECT_TRUE(scheduler.pending().empty());
}

// The id is a well-formed UUID without a project behind it, so the error comes from the lookup and
// not from the id's form.
TEST_F(Cycle, AMissingProjectFailsAtTheModeRead) {
    EXPECT_EQ(error_of([&] { sync::sync_project(pool, "5d1c7c3e-0000-4000-8000-000000000009"); }),
              "project not found: 5d1c7c3e-0000-4000-8000-000000000009");
}

}  // namespace
}  // namespace pelko
