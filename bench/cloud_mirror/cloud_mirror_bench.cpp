// Time of one rewrite of a cloud project channel's transcript: materialize_cloud_mirror over a
// channel of 5,000 cached messages (every tenth a reply, the last one a working reply), which
// reads them all from the cache, renders the text and replaces the file. Beside it, the anchor:
// the same cache read (cached_channel_messages) through the same pool and a plain write and
// rename of the same bytes, in the same run, the two taking turns. The rewrite should cost at
// most half again as much as the anchor.
//
// With PELKO_BENCH_TINY set the channel holds 50 messages, so CI proves the benchmark works in
// seconds. Run it as an unprivileged user (PostgreSQL refuses root). The last line is
// `ratio=…`: the median rewrite over the median anchor of this same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/fastest.hpp"
#include "../common/plain_write.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHANNEL = "5b1c7f0e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";

int message_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 5'000; }

// Messages of a working conversation: a few sentences each, every tenth a reply to the message
// before it, and the agent's reply still working at the end, without a position.
constexpr std::string_view FILL_SQL = R"(
    with made as (
        insert into channel_messages_cache
            (channel_id, id, channel_seq, author_type, author_id, content, state, client_msg_id, created_at)
        select $1, gen_random_uuid(), case when n = $2::int then null else n end,
               case when n % 2 = 0 then 'agent' else 'human' end,
               case when n % 2 = 0 then 'agent-1' else 'user_01HZX' end,
               'Message ' || n || E': we looked at the plan again and the second step still needs a review.\n'
                   || repeat('More detail on the change and what it touches. ', 3),
               case when n = $2::int then 'working' when n % 2 = 0 then 'done' else 'sent' end,
               gen_random_uuid(), '2026-01-02T03:04:05.000Z'
        from generate_series(1, $2::int) n
        returning id, channel_seq)
    update channel_messages_cache m set reply_to = previous.id
    from made current, made previous
    where m.id = current.id and current.channel_seq % 10 = 0 and previous.channel_seq = current.channel_seq - 1)";

struct Channel {
    db::Pool pool;
    fs::path root;
    fs::path transcript;
    std::string text;
};

std::unique_ptr<Channel> make_channel(int messages) {
    auto made = std::make_unique<Channel>();
    made->pool = db::connect(test::fresh_database_url("bench_cloud_mirror"));
    bench::count_test_server();
    made->root = test::temp_dir("bench_cloud_mirror") / "shared";
    cloud_channels::upsert_project_channel(made->pool, "org_bench",
                                           cloud_channels::decode_answer<cloud_channels::CloudChannel>(
                                               fmt::format(R"({{"id":"{}","seq":0,"unread":0}})", CHANNEL)));
    db::Lease connection = made->pool.acquire();
    connection->exec(FILL_SQL, {db::param(std::string(CHANNEL)), db::param(messages)});
    connection->exec("analyze channel_messages_cache");
    made->transcript = cloud_channels::cloud_mirror_path(made->root, CHANNEL);
    cloud_channels::materialize_cloud_mirror(made->pool, made->root, CHANNEL);
    made->text = atomic_file::read_contents(made->transcript);
    return made;
}

std::unique_ptr<Channel>& shared_channel() {
    static std::unique_ptr<Channel> channel = make_channel(message_count());
    return channel;
}

bench::Cost rewrite_runs;
bench::Cost anchor_runs;

// What the rewrite cannot do without: read the cached messages and put the bytes in place.
void read_and_write(const Channel& channel) {
    const auto messages = cloud_channels::cached_channel_messages(channel.pool, CHANNEL);
    if (static_cast<int>(messages.size()) != message_count()) throw Error("the anchor read the wrong rows");
    bench::plain_write_and_rename(channel.transcript, channel.text);
}

void BM_MaterializeCloudMirror(benchmark::State& state) {
    try {
        const Channel& channel = *shared_channel();
        bench::time_each_run(state, rewrite_runs, [&] {
            cloud_channels::materialize_cloud_mirror(channel.pool, channel.root, CHANNEL);
        });
        if (atomic_file::read_contents(channel.transcript) != channel.text)
            state.SkipWithError("the transcript changed between rewrites");
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["messages"] = message_count();
}

void BM_CachedMessagesAndWriteRenameSameBytes(benchmark::State& state) {
    try {
        const Channel& channel = *shared_channel();
        bench::time_each_run(state, anchor_runs, [&] { read_and_write(channel); });
        state.counters["bytes"] = static_cast<double>(channel.text.size());
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_MaterializeCloudMirror", pelko::BM_MaterializeCloudMirror,
                                 "BM_CachedMessagesAndWriteRenameSameBytes",
                                 pelko::BM_CachedMessagesAndWriteRenameSameBytes, 5, 4);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("rewrite {:.2f} ms, cache read and write-and-rename {:.2f} ms (medians of each)\n",
               pelko::bench::medians(pelko::rewrite_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::rewrite_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
