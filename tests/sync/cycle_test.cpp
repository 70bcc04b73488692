#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sync/pull_world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using sync::SyncOutcome;

class Cycle : public test::PullWorld {};

TEST_F(Cycle, ATeammatePushingBetweenOurPullAndPushIsAnsweredInTheSameCycle) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    // The teammate's commit waits on a side branch; the remote's hook moves the branch to it while
    // our first push is being received, as if the teammate had pushed just before us.
    mate_commit({{"theirs.md", "t\n"}});
    std::string theirs = remote_git({"rev-parse", "master"});
    remote_git({"update-ref", "refs/heads/side", theirs});
    remote_git({"update-ref", "refs/heads/master", remote_git({"rev-parse", "master^"})});
    fs::path marker = test::temp_dir("hook") / "moved";
    host->set_hook(
        project.id, "pre-receive",
        "#!/bin/sh\ncat >/dev/null\nif [ ! -e " + marker.string() + " ]; then touch " + marker.string() +
            "; env -u GIT_QUARANTINE_PATH -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES "
            "git update-ref refs/heads/master " +
            theirs + "; fi\nexit 0\n");
    commit("ours.md", "o\n");

    SyncOutcome outcome = sync::sync_project(pool, project.id);

    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Synced);
    EXPECT_EQ(outcome.paths, (std::vector<std::string>{"theirs.md"}));
    EXPECT_EQ(remote_git({"rev-parse", "master"}), git({"rev-parse", "HEAD"}));
    EXPECT_EQ(remote_git({"rev-parse", "master^2"}), theirs);
}

TEST_F(Cycle, AReferencedProjectIsSyncedWithoutTouchingTheRemote) {
    db::Lease(pool.acquire())
        ->exec(R"(update projects set mode = 'referenced' where id = $1)", {db::param(project.id)});
    SyncOutcome outcome = sync::sync_project(pool, project.id);
    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Synced);
    EXPECT_EQ(host->requests(), 0u);
}

TEST_F(Cycle, ConflictsOnTheFirstPullPushNothing) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "theirs\n"}});
    commit("a.md", "ours\n");
    std::string remote = remote_git({"rev-parse", "master"});

    SyncOutcome outcome = sync::sync_project(pool, project.id);

    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::Conflicts);
    EXPECT_EQ(remote_git({"rev-parse", "master"}), remote);
}

TEST_F(Cycle, AMissingProjectFailsAtTheModeRead) {
    EXPECT_EQ(error_of([&] { sync::sync_project(pool, "5d1c7c3e-0000-4000-8000-000000000009"); }),
              db::ROW_NOT_FOUND);
}

}  // namespace
}  // namespace pelko
