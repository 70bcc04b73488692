#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "index/watcher.hpp"
#include "support/pg.hpp"

namespace pelko::sync {
namespace {

using namespace std::chrono_literals;

// Every message waiting now, without waiting for more.
std::vector<SyncMsg> drain(SyncReceiver& receiver) {
    std::vector<SyncMsg> messages;
    while (std::optional<SyncMsg> message = receiver.recv_for(0ms)) messages.push_back(std::move(*message));
    return messages;
}

// Leaves the process without an installed sender whatever the test did.
class SyncChannel : public ::testing::Test {
protected:
    void SetUp() override { uninstall_sync_channel(); }
    void TearDown() override { uninstall_sync_channel(); }
};

TEST_F(SyncChannel, TouchesBeforeTheChannelIsInstalledAreNotRemembered) {
    EXPECT_NO_THROW(touch("p-early"));

    std::optional<SyncReceiver> receiver = install_sync_channel();

    ASSERT_TRUE(receiver);
    EXPECT_TRUE(drain(*receiver).empty());
}

TEST_F(SyncChannel, TouchSendsALocalChangeMarkInOrder) {
    std::optional<SyncReceiver> receiver = install_sync_channel();
    ASSERT_TRUE(receiver);

    touch("p1");
    touch("p2");
    touch("p1");

    EXPECT_EQ(drain(*receiver), (std::vector<SyncMsg>{Touch{"p1"}, Touch{"p2"}, Touch{"p1"}}));
    EXPECT_EQ(Touch::TRIGGER, "local-change");
}

TEST_F(SyncChannel, ImmediateSyncRequestsShareTheChannelWithTouchesAndAreDroppedBeforeIt) {
    sync_now("p-early", AGENT_TURN_END);
    std::optional<SyncReceiver> receiver = install_sync_channel();
    ASSERT_TRUE(receiver);

    touch("p1");
    sync_now("p1", AGENT_TURN_END);

    EXPECT_EQ(drain(*receiver), (std::vector<SyncMsg>{Touch{"p1"}, SyncNow{"p1", "agent-turn-end"}}));
}

TEST_F(SyncChannel, SecondInstallIsRefusedAndTheFirstReceiverKeepsTheMarks) {
    std::optional<SyncReceiver> first = install_sync_channel();
    ASSERT_TRUE(first);

    EXPECT_FALSE(install_sync_channel());
    touch("p1");

    EXPECT_EQ(drain(*first), (std::vector<SyncMsg>{Touch{"p1"}}));
}

TEST_F(SyncChannel, UninstalledChannelDropsMarksUntilANewOneIsInstalled) {
    std::optional<SyncReceiver> old = install_sync_channel();
    ASSERT_TRUE(old);
    uninstall_sync_channel();

    touch("p-dropped");
    std::optional<SyncReceiver> fresh = install_sync_channel();
    ASSERT_TRUE(fresh);
    touch("p-kept");

    EXPECT_TRUE(drain(*old).empty());
    EXPECT_EQ(drain(*fresh), (std::vector<SyncMsg>{Touch{"p-kept"}}));
}

TEST_F(SyncChannel, ReceiverWaitsForAMarkFromAnotherThread) {
    std::optional<SyncReceiver> receiver = install_sync_channel();
    ASSERT_TRUE(receiver);

    std::thread sender([] {
        std::this_thread::sleep_for(50ms);
        touch("p-late");
    });
    std::optional<SyncMsg> message = receiver->recv_for(30s);
    sender.join();

    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<Touch>(*message).project_id, "p-late");
}

TEST_F(SyncChannel, MarksFromManyThreadsAllArrive) {
    std::optional<SyncReceiver> receiver = install_sync_channel();
    ASSERT_TRUE(receiver);

    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < 200; ++i) touch("p" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (std::thread& sender : senders) sender.join();

    std::set<std::string> ids;
    for (const SyncMsg& message : drain(*receiver)) ids.insert(std::get<Touch>(message).project_id);
    EXPECT_EQ(ids.size(), 800u);
}

TEST(SyncCounts, LocalOnlyCountCountsOnlyTheProjectsLocalOnlyRows) {
    db::Pool pool = db::connect(test::fresh_database_url("sync_counts"));
    std::vector<std::string> projects;
    {
        db::Lease connection = pool.acquire();
        std::string workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('W', '/nowhere/w') returning id)")
                .text(0, 0);
        for (const char* slug : {"a", "b"}) {
            projects.push_back(
                connection
                    ->exec(
                        R"(insert into projects (workspace_id, name, slug) values ($1, $2, $2) returning id)",
                        {db::param(workspace_id), db::param(slug)})
                    .text(0, 0));
        }
    }
    EXPECT_EQ(local_only_count(pool, projects[0]), 0);

    watcher::upsert_local_only(pool, projects[0], ".env", "local:1:1", "secret");
    watcher::upsert_local_only(pool, projects[0], "channels/x.md", "local:1:1", "derived");
    watcher::upsert_file(pool, projects[0], "a.md", std::string(64, 'a'), std::string(40, '1'));
    watcher::upsert_local_only(pool, projects[1], ".env", "local:1:1", "secret");

    EXPECT_EQ(local_only_count(pool, projects[0]), 2);
    EXPECT_EQ(local_only_count(pool, projects[1]), 1);

    // A local row that is committed again no longer counts.
    watcher::upsert_file(pool, projects[0], ".env", std::string(64, 'b'), std::string(40, '2'));
    EXPECT_EQ(local_only_count(pool, projects[0]), 1);
}

}  // namespace
}  // namespace pelko::sync
