/*
 * Runs the file watcher over a storage folder while posts rewrite a channel's transcript, and
 * checks that the transcript is indexed as local only and stays out of git. An ordinary file is
 * committed first, which proves the watcher is at work before anything is posted. A second
 * ordinary file, written after the posts, marks the moment from which an empty git history means
 * something.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channel_world.hpp"
#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "support/git_cli.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {
namespace {

using Json = nlohmann::json;
using test::channels::ChannelWorld;

constexpr std::chrono::seconds DEADLINE{90};

class MirrorWatch : public ChannelWorld {};

TEST_F(MirrorWatch, TheWatcherKeepsTheTranscriptLocalAndOutOfTheHistory) {
    sign_in();
    workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    // The watcher's tasks are detached and may outlive the test, so their handle is never freed.
    App* watching = new App();
    watching->manage(std::make_shared<watcher::WatcherRegistry>());
    test::write_file(storage_root() / "started.txt", "started");
    watcher::ensure_watcher(*watching, pool, workspace_id);
    // Polls the index until the file has a commit; a missing row and a row without a commit both
    // count as not yet.
    const auto committed = [&](const std::string& rel_path) {
        return test::eventually(
            [&] {
                auto file = watcher::get_indexed_file(pool, storage_id, rel_path);
                return file && file->last_commit;
            },
            DEADLINE);
    };
    ASSERT_TRUE(committed("started.txt"));

    const Json root = post("First");
    post("Second", root["id"].get<std::string>());
    const std::string rel_path = "channels/" + channel_id + "/transcript.md";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto file = watcher::get_indexed_file(pool, storage_id, rel_path);
            return file && file->local_only;
        },
        DEADLINE));
    EXPECT_EQ(scalar("select local_only_reason from files where project_id = $1 and rel_path = $2",
                     {db::param(storage_id), db::param(rel_path)}),
              "derived");
    // A file written after the posts is committed once the watcher has seen everything before it.
    test::write_file(storage_root() / "later.md", "later");
    ASSERT_TRUE(committed("later.md"));
    // A git command that fails could also print nothing, so its status is checked beside the empty
    // log.
    auto [status, log] =
        test::run_git({"-C", storage_root().string(), "log", "--format=%s", "--", "channels"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, "");
    // The log covers commits, while this lists git's index, so a transcript that was staged but
    // not committed would show up here.
    auto [tracked_status, tracked] = test::run_git({"-C", storage_root().string(), "ls-files", "channels"});
    EXPECT_EQ(tracked, "");
    watching->try_state<watcher::WatcherRegistry>()->remove(workspace_id);
}

}  // namespace
}  // namespace pelko::channels
