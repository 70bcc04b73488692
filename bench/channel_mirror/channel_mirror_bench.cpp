// Time of one rewrite of a channel's transcript: mirror::materialize over a channel of 5,000
// messages (every tenth a reply), which reads them all, finds the storage project's folder,
// renders the text and replaces the file. Beside it, the anchor: the same message query through
// the same pool and a plain write and rename of the same bytes, in the same run, the two taking
// turns. The rewrite should cost at most a fifth more than the anchor.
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
#include "channels/channels.hpp"
#include "channels/mirror.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

int message_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 5'000; }

// Messages of a working conversation: a few sentences each, every tenth a reply to the message
// before it, with the channel's counter where the writers would have left it.
constexpr std::string_view FILL_SQL = R"(
    with made as (
        insert into messages (id, channel_id, channel_seq, author_type, author_id, content, state, client_msg_id)
        select gen_random_uuid(), $1, n, case when n % 2 = 0 then 'agent' else 'human' end,
               case when n % 2 = 0 then 'project-agent' else 'user_01HZX' end,
               'Message ' || n || E': we looked at the plan again and the second step still needs a review.\n'
                   || repeat('More detail on the change and what it touches. ', 3),
               case when n % 2 = 0 then 'done' else 'sent' end, gen_random_uuid()
        from generate_series(1, $2::int) n
        returning id, channel_seq)
    update messages m set reply_to = previous.id
    from made current, made previous
    where m.id = current.id and current.channel_seq % 10 = 0 and previous.channel_seq = current.channel_seq - 1)";

constexpr std::string_view MESSAGES_SQL =
    R"(select * from messages where channel_id = $1 order by channel_seq)";

struct Channel {
    db::Pool pool;
    std::string id;
    fs::path transcript;
    std::string text;
};

std::unique_ptr<Channel> make_channel(int messages) {
    auto made = std::make_unique<Channel>();
    made->pool = db::connect(test::fresh_database_url("bench_channel_mirror"));
    bench::count_test_server();
    db::Lease connection = made->pool.acquire();
    const fs::path root = test::temp_dir("bench_mirror");
    const auto scalar = [&](std::string_view sql, const std::vector<db::Param>& params) {
        return connection->exec(sql, params).text(0, 0);
    };
    const std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
               {db::param(root.string())});
    const std::string storage = scalar(
        R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
        {db::param(workspace)});
    const std::string cloud_channel = scalar(
        R"(insert into channel_cache (id, space_project_id) values (gen_random_uuid(), $1) returning id)",
        {db::param(storage)});
    const std::string home = scalar(
        R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Bench', 'uid-bench', $2) returning id)",
        {db::param(workspace), db::param(cloud_channel)});
    made->id = scalar(R"(insert into channels (home_project_id, seq) values ($1, $2) returning id)",
                      {db::param(home), db::param(messages)});
    connection->exec(FILL_SQL, {db::param(made->id), db::param(messages)});
    connection->exec("analyze messages");
    made->transcript = channels::mirror::mirror_path(made->pool, made->id);
    fs::create_directories(made->transcript.parent_path());
    made->text = channels::mirror::render(
        channels::Message::from_rows(connection->exec(MESSAGES_SQL, {db::param(made->id)})));
    return made;
}

std::unique_ptr<Channel>& shared_channel() {
    static std::unique_ptr<Channel> channel = make_channel(message_count());
    return channel;
}

bench::Cost rewrite_runs;
bench::Cost anchor_runs;

// What the rewrite cannot do without: read the rows and put the bytes in place.
void query_and_write(const Channel& channel) {
    db::Result rows = channel.pool.acquire()->exec(MESSAGES_SQL, {db::param(channel.id)});
    if (rows.rows() != message_count()) throw Error("the anchor read the wrong rows");
    bench::plain_write_and_rename(channel.transcript, channel.text);
}

void BM_MaterializeTranscript(benchmark::State& state) {
    try {
        const Channel& channel = *shared_channel();
        bench::time_each_run(state, rewrite_runs,
                             [&] { channels::mirror::materialize(channel.pool, channel.id); });
        if (atomic_file::read_contents(channel.transcript) != channel.text)
            state.SkipWithError("the transcript is not the render of the channel");
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["messages"] = message_count();
}

void BM_QueryAndWriteRenameSameBytes(benchmark::State& state) {
    try {
        const Channel& channel = *shared_channel();
        bench::time_each_run(state, anchor_runs, [&] { query_and_write(channel); });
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
    pelko::bench::register_turns("BM_MaterializeTranscript", pelko::BM_MaterializeTranscript,
                                 "BM_QueryAndWriteRenameSameBytes", pelko::BM_QueryAndWriteRenameSameBytes, 5,
                                 4);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("rewrite {:.2f} ms, query and write-and-rename {:.2f} ms (medians of each)\n",
               pelko::bench::medians(pelko::rewrite_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::rewrite_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
