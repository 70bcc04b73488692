#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/app.hpp"
#include "identity/identity.hpp"
#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/unique_fd.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {
namespace turn_mirror_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* CHANNEL = "3d6f0a3e-9b8c-4c1d-a2e5-7f4b8c9d0e1f";
constexpr const char* ORG = "org_M";
constexpr std::string_view HEADER =
    "# Channel transcript\n\n<!-- Derived from the cloud \u2014 do not edit. -->\n\n";

std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

class CloudMirror : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_mirror"));
    fs::path root = test::temp_dir("cloud_mirror") / "shared";

    CloudMirror() {
        fs::create_directories(root);
        upsert_project_channel(
            pool, ORG,
            decode_answer<CloudChannel>(std::string(R"({"id":")") + CHANNEL + R"(","seq":0,"unread":0})"));
    }

    void cache(int id, std::optional<std::int64_t> seq, const std::string& author_type,
               const std::string& state, std::optional<std::string> reply_to, const std::string& content,
               const std::string& channel = CHANNEL) {
        CloudMessage m;
        m.id = uuid_of(id);
        m.channel_id = channel;
        m.channel_seq = seq;
        m.author_id = author_type == "agent" ? "agent-1" : "user_1";
        m.author_type = author_type;
        m.state = state;
        m.reply_to = std::move(reply_to);
        m.content = content;
        // The same message cached again is an update of its row.
        m.client_msg_id = uuid_of(100000 + id);
        m.created_at = "2026-01-02T03:04:05.000Z";
        upsert_channel_message(pool, m);
    }

    fs::path transcript() const { return root / "channels" / CHANNEL / "transcript.md"; }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(transcript().parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(CloudMirror, EveryCachedMessageIsWrittenInOrderWithWorkingRepliesLast) {
    // Cached out of order: the working reply first, the numbered ones after it.
    cache(9, std::nullopt, "agent", "working", uuid_of(1), "Thinking about it...  \n");
    cache(1, 1, "human", "sent", std::nullopt, "Can you look at the plan?  \n\n");
    cache(3, 3, "system", "sent", std::nullopt, "");
    cache(2, 2, "agent", "done", uuid_of(1), "  Yes:\n\n- step one\n- step two\t\u3000\n");
    cache(4, 4, "human", "sent", uuid_of(1), " \n\t ");
    cache(5, 5, "human", "failed", std::nullopt, "<!-- msg not a marker -->");
    materialize_cloud_mirror(pool, root, CHANNEL);
    const std::string expected = std::string(HEADER) + "<!-- msg " + uuid_of(1) +
                                 " seq=1 author=human state=sent reply_to=- -->\n"
                                 "Can you look at the plan?\n\n"
                                 "<!-- msg " +
                                 uuid_of(2) + " seq=2 author=agent state=done reply_to=" + uuid_of(1) +
                                 " -->\n"
                                 "  Yes:\n\n- step one\n- step two\n\n"
                                 "<!-- msg " +
                                 uuid_of(3) +
                                 " seq=3 author=system state=sent reply_to=- -->\n\n\n"
                                 "<!-- msg " +
                                 uuid_of(4) + " seq=4 author=human state=sent reply_to=" + uuid_of(1) +
                                 " -->\n\n\n"
                                 "<!-- msg " +
                                 uuid_of(5) +
                                 " seq=5 author=human state=failed reply_to=- -->\n"
                                 "<!-- msg not a marker -->\n\n"
                                 "<!-- msg " +
                                 uuid_of(9) + " seq=- author=agent state=working reply_to=" + uuid_of(1) +
                                 " -->\n"
                                 "Thinking about it...\n\n";
    EXPECT_EQ(test::read_file(transcript()), expected);
    EXPECT_THAT(folder_entries(), testing::ElementsAre("transcript.md"));

    // The next rewrite replaces the file whole with what the cache holds then.
    cache(9, 6, "agent", "done", uuid_of(1), "Done.");
    materialize_cloud_mirror(pool, root, CHANNEL);
    EXPECT_THAT(test::read_file(transcript()),
                testing::EndsWith("<!-- msg " + uuid_of(9) + " seq=6 author=agent state=done reply_to=" +
                                  uuid_of(1) + " -->\nDone.\n\n"));
}

TEST_F(CloudMirror, AChannelWithoutMessagesIsTheHeaderAloneAndTheIdIsWrittenInLowerCase) {
    std::string upper = CHANNEL;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    materialize_cloud_mirror(pool, root, upper);
    EXPECT_EQ(test::read_file(transcript()), HEADER);
    EXPECT_EQ(fs::file_size(transcript()), 72u);
    EXPECT_EQ(test::error_message([&] { materialize_cloud_mirror(pool, root, "../../escape"); }),
              "not a channel id: ../../escape");
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
}

TEST_F(CloudMirror, EachFailingStepNamesItselfAndLeavesTheOldFile) {
    test::write_file(root / "channels", "a file where the folder goes");
    try {
        materialize_cloud_mirror(pool, root, CHANNEL);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "create cloud channel mirror dir");
        EXPECT_EQ(e.chain().size(), 2u);
    }
    fs::remove(root / "channels");

    cache(1, 1, "human", "sent", std::nullopt, "old");
    materialize_cloud_mirror(pool, root, CHANNEL);
    const std::string old_text = test::read_file(transcript());
    cache(2, 2, "human", "sent", std::nullopt, "new");
    fs::permissions(transcript().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        materialize_cloud_mirror(pool, root, CHANNEL);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "write cloud channel mirror");
        EXPECT_EQ(e.full(), "write cloud channel mirror: Permission denied");
    }
    fs::permissions(transcript().parent_path(), fs::perms::owner_all);
    EXPECT_EQ(test::read_file(transcript()), old_text);

    // A folder in the file's place: the rename is the step that fails.
    fs::remove(transcript());
    fs::create_directories(transcript() / "inside");
    try {
        materialize_cloud_mirror(pool, root, CHANNEL);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "commit cloud channel mirror");
    }
    EXPECT_TRUE(fs::is_directory(transcript() / "inside"));
    EXPECT_THAT(folder_entries(), testing::ElementsAre("transcript.md"));
}

TEST_F(CloudMirror, TheFileOnlyEverAppearsByRenameSoReadersSeeItWhole) {
    for (int i = 1; i <= 2000; ++i)
        cache(i, i, "human", "sent", std::nullopt, "message " + std::to_string(i) + std::string(100, 'x'));
    materialize_cloud_mirror(pool, root, CHANNEL);
    const std::string whole = test::read_file(transcript());
    ASSERT_GT(whole.size(), 200'000u);

    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), transcript().parent_path().c_str(),
                                  IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE),
              0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            if (test::read_file(transcript()) != whole) ++torn;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) materialize_cloud_mirror(pool, root, CHANNEL);
        });
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_THAT(folder_entries(), testing::ElementsAre("transcript.md"));

    // Under its own name the file is never opened for writing: it only arrives by rename.
    int moved_in = 0;
    alignas(inotify_event) char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? event->name : "";
            if (name == "transcript.md") {
                EXPECT_EQ(event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE), 0u)
                    << std::hex << event->mask;
                if (event->mask & IN_MOVED_TO) ++moved_in;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    EXPECT_EQ(moved_in, 20);
}

TEST_F(CloudMirror, TheWatcherKeepsTheTranscriptLocalAndOutOfTheHistory) {
    identity::get_or_create_identity(pool, "Ada", "ada@example.com");
    const fs::path workspace_root = test::temp_dir("cloud_mirror_watch");
    const std::string workspace_id =
        pool.acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                   {db::param(workspace_root.string())})
            .text(0, 0);
    const workspace::Project storage = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    const fs::path storage_root = workspace_root / "shared";
    // The watcher's tasks are detached and may outlive the test, so their handle is never freed.
    App* watching = new App();
    watching->manage(std::make_shared<watcher::WatcherRegistry>());
    test::write_file(storage_root / "started.txt", "started");
    watcher::ensure_watcher(*watching, pool, workspace_id);
    const auto committed = [&](const std::string& rel_path) {
        return test::eventually(
            [&] {
                auto file = watcher::get_indexed_file(pool, storage.id, rel_path);
                return file && file->last_commit;
            },
            90s);
    };
    ASSERT_TRUE(committed("started.txt"));

    cache(1, 1, "human", "sent", std::nullopt, "Hello");
    materialize_cloud_mirror(pool, storage_root, CHANNEL);
    cache(2, std::nullopt, "agent", "working", uuid_of(1), "");
    materialize_cloud_mirror(pool, storage_root, CHANNEL);
    const std::string rel_path = std::string("channels/") + CHANNEL + "/transcript.md";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto file = watcher::get_indexed_file(pool, storage.id, rel_path);
            return file && file->local_only;
        },
        90s));
    EXPECT_EQ(pool.acquire()
                  ->exec("select local_only_reason from files where project_id = $1 and rel_path = $2",
                         {db::param(storage.id), db::param(rel_path)})
                  .get(0, 0)
                  .value_or("<null>"),
              "derived");
    // A file written after the rewrites is committed once the watcher has seen everything before it.
    test::write_file(storage_root / "later.md", "later");
    ASSERT_TRUE(committed("later.md"));
    auto [status, log] = test::run_git({"-C", storage_root.string(), "log", "--format=%s", "--", "channels"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, "");
    auto [tracked_status, tracked] = test::run_git({"-C", storage_root.string(), "ls-files", "channels"});
    EXPECT_EQ(tracked, "");
    watching->try_state<watcher::WatcherRegistry>()->remove(workspace_id);
}

}  // namespace turn_mirror_test
}  // namespace pelko::cloud_channels
