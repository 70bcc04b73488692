// Time of writing the metadata of 1,000 threads of five messages each into the mail cache as a
// fetch writes them when its reads answer faster than it writes: upsert_threads_meta once for each
// METADATA_IN_FLIGHT threads (the most whose reads can have answered at once), each group one
// transaction with a durable commit, into a fresh account of the embedded PostgreSQL. Beside it, the anchor:
// the same summary and message rows inserted with one unnest statement per table, in the same run, the two
// taking turns. The upserts should cost at most twice the anchor, in wall time and in processor
// time (this process's and the database server's); the exit status says when they do not (at full
// size).
//
// With PELKO_BENCH_TINY set there are 100 threads, so CI proves the benchmark works in seconds. Run
// it as an unprivileged user (PostgreSQL refuses root). The last lines are `cpu_ratio=…` and
// `ratio=…`: the median processor time and the median wall time of the upserts over the anchor's,
// of this same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "core/db.hpp"
#include "email/store.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

constexpr int MESSAGES = 5;
constexpr double AIM = 2.0;

int thread_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 100 : 1'000; }

// A thread as a metadata read gives it: five messages with the nine headers, two or three labels.
email::DriverThreadMeta listed_thread(int n) {
    email::DriverThreadMeta thread;
    thread.id = fmt::format("t{:06}", n);
    thread.history_id = std::to_string(90'000 + n);
    for (int m = 0; m < MESSAGES; ++m) {
        email::DriverMessageMeta message;
        message.id = fmt::format("m{:06}-{}", n, m);
        message.thread_id = thread.id;
        message.label_ids = {"INBOX", "CATEGORY_UPDATES"};
        if (m == MESSAGES - 1) message.label_ids.push_back("UNREAD");
        message.snippet = "The release plan, the open reviews and what the next step needs before Friday";
        message.headers = {
            {"from", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}}},
            {"to", {{{"name", nullptr}, {"email", "team@example.com"}}}},
            {"cc", nlohmann::ordered_json::array()},
            {"bcc", nlohmann::ordered_json::array()},
            {"subject", fmt::format("Re: planning {}", n)},
            {"date", "Tue, 14 May 2024 09:30:00 +0200"},
            {"messageId", fmt::format("{}@mail.example.com", message.id)},
            {"inReplyTo", ""},
            {"references", ""},
        };
        message.internal_at = zoned::Instant(std::chrono::seconds(1'715'000'000 + n * 60 + m));
        thread.messages.push_back(std::move(message));
    }
    return thread;
}

struct World {
    db::Pool pool;
    std::string organization_id;
    std::vector<email::DriverThreadMeta> threads;
    int accounts = 0;
};

World& world() {
    static World* made = [] {
        auto* w = new World;
        w->pool = db::connect(test::fresh_database_url("bench_mail_upsert"));
        w->organization_id =
            w->pool.acquire()
                ->exec("insert into organizations (workos_org_id, name) values ('org_b', 'B') returning id")
                .text(0, 0);
        for (int n = 0; n < thread_count(); ++n) w->threads.push_back(listed_thread(n));
        bench::count_test_server();
        return w;
    }();
    return *made;
}

// A fresh account for one run, made before its clock starts.
std::string fresh_account(World& w) {
    std::string account = fmt::format("run{}@example.com", ++w.accounts);
    w.pool.acquire()->exec(
        "insert into google_accounts (email, organization_id, gmail_enabled) values ($1, $2, true)",
        {db::param(account), db::param(w.organization_id)});
    return account;
}

template <class Body>
void time_runs(benchmark::State& state, bench::Cost& runs, Body&& body) {
    World& w = world();
    bench::time_each_run(
        state, runs, [&] { return fresh_account(w); }, [&](const std::string& account) { body(w, account); },
        [&](const std::string& account) {
            std::string rows =
                w.pool.acquire()
                    ->exec(
                        "select (select count(*) from email_threads where account_email = $1) || '/' || "
                        "(select count(*) from email_messages where account_email = $1)",
                        {db::param(account)})
                    .text(0, 0);
            if (rows != fmt::format("{}/{}", thread_count(), thread_count() * MESSAGES))
                throw Error("the run wrote " + rows + " rows");
        });
}

bench::Cost upsert_runs;
bench::Cost anchor_runs;

void BM_UpsertThreadMeta(benchmark::State& state) {
    try {
        time_runs(state, upsert_runs, [](World& w, const std::string& account) {
            const std::span<const email::DriverThreadMeta> threads(w.threads);
            for (std::size_t from = 0; from < threads.size(); from += email::METADATA_IN_FLIGHT) {
                email::upsert_threads_meta(
                    w.pool, account,
                    threads.subspan(from, std::min(email::METADATA_IN_FLIGHT, threads.size() - from)));
            }
        });
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["threads"] = thread_count();
}

void BM_UnnestInsertPerTable(benchmark::State& state) {
    try {
        time_runs(state, anchor_runs, [](World& w, const std::string& account) {
            std::vector<std::string> ids, subjects, snippets, froms, ats, counts, unread, labels, histories;
            std::vector<std::string> message_ids, thread_ids, message_labels, headers, message_snippets,
                times;
            for (const email::DriverThreadMeta& thread : w.threads) {
                const email::DriverMessageMeta& latest = thread.messages.back();
                ids.push_back(thread.id);
                subjects.push_back(latest.headers["subject"].get<std::string>());
                snippets.push_back(latest.snippet);
                froms.push_back(latest.headers["from"].dump());
                ats.push_back(zoned::format_utc(*latest.internal_at));
                counts.push_back(std::to_string(thread.messages.size()));
                unread.push_back("true");
                labels.push_back("{INBOX,CATEGORY_UPDATES,UNREAD}");
                histories.push_back(*thread.history_id);
                for (const email::DriverMessageMeta& message : thread.messages) {
                    message_ids.push_back(message.id);
                    thread_ids.push_back(message.thread_id);
                    message_labels.push_back(nlohmann::json(message.label_ids).dump());
                    headers.push_back(message.headers.dump());
                    message_snippets.push_back(message.snippet);
                    times.push_back(zoned::format_utc(*message.internal_at));
                }
            }
            db::Lease connection = w.pool.acquire();
            connection->exec(
                "insert into email_threads (account_email, id, subject, snippet, latest_from, latest_at, "
                "message_count, has_unread, label_ids, history_id) select $1, t.id, t.subject, t.snippet, "
                "t.latest_from::jsonb, t.latest_at::timestamptz, t.message_count::int, "
                "t.has_unread::boolean, "
                "t.label_ids::text[], t.history_id from unnest($2::text[], $3::text[], $4::text[], "
                "$5::text[], "
                "$6::text[], $7::text[], $8::text[], $9::text[], $10::text[]) as t(id, subject, snippet, "
                "latest_from, latest_at, message_count, has_unread, label_ids, history_id)",
                {db::param(account), db::text_array_param(ids), db::text_array_param(subjects),
                 db::text_array_param(snippets), db::text_array_param(froms), db::text_array_param(ats),
                 db::text_array_param(counts), db::text_array_param(unread), db::text_array_param(labels),
                 db::text_array_param(histories)});
            connection->exec(
                "insert into email_messages (account_email, id, thread_id, label_ids, headers, snippet, "
                "internal_at) select $1, t.id, t.thread_id, array(select "
                "jsonb_array_elements_text(t.labels::jsonb)), "
                "t.headers::jsonb, t.snippet, t.internal_at::timestamptz from unnest($2::text[], $3::text[], "
                "$4::text[], $5::text[], $6::text[], $7::text[]) as t(id, thread_id, labels, headers, "
                "snippet, "
                "internal_at)",
                {db::param(account), db::text_array_param(message_ids), db::text_array_param(thread_ids),
                 db::text_array_param(message_labels), db::text_array_param(headers),
                 db::text_array_param(message_snippets), db::text_array_param(times)});
        });
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_UpsertThreadMeta", pelko::BM_UpsertThreadMeta, "BM_UnnestInsertPerTable",
                                 pelko::BM_UnnestInsertPerTable, 5, 3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("upsert_threads_meta {:.2f} ms, one unnest insert per table {:.2f} ms (medians of each)\n",
               pelko::bench::medians(pelko::upsert_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::upsert_runs),
                                      pelko::bench::medians(pelko::anchor_runs),
                                      pelko::bench::aim_above_tiny(pelko::AIM));
}
