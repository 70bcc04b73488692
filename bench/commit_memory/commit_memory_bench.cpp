// Resident memory of the real program after it has committed and indexed 40,000 files, against
// the same program idle. `tavlin --headless` is started, signed in against the fakes and its
// personal wiki opened; once its memory has settled, its resident size is the anchor. Then the
// files are written into the wiki's project in batches of 1,000, each batch committed (one
// commit a file) and indexed before the next is written; after the last, the program pushes
// them to the (fake) cloud, is left to settle again, and its resident size is read once more. The last line
// is `ratio=…`: resident memory after the commits over resident memory idle. Above it, `peak_ratio=…`:
// the most the program held through the push over resident memory idle, as the kernel counts it (its
// high-water mark, cleared once the memory of the commits has settled and before the push begins);
// above 3 fails the run. The peak of the commits themselves is printed too, and not judged. A failed
// measurement prints no ratio and exits non-zero.
//
// With PELKO_BENCH_TINY set it writes 3 batches of 100 files; PELKO_BENCH_DOCUMENTS=N asks for N
// files. PostgreSQL refuses root, so as root the benchmark only says so.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/ratio.hpp"
#include "core/db.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

int file_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_DOCUMENTS")) {
        const int files = std::atoi(asked);
        if (files > 0) return files;
    }
    return tiny() ? 300 : 40'000;
}

int batch_size() { return tiny() ? 100 : 1'000; }

// The least wait before a resident size counts as settled; the tiny run only shows the benchmark
// still works, and waits no longer than the settling itself takes.
std::chrono::seconds settle_least(int seconds) { return std::chrono::seconds(tiny() ? 3 : seconds); }

// The most the push may hold at once, over the program's resident size idle.
constexpr double MOST_PEAK_RATIO = 3.0;

// What the kernel says of the process: its resident size (of which anonymous memory, the rest
// being pages of files such as the program's code), its peak and its thread count.
struct Status {
    std::int64_t rss_kb = 0;
    std::int64_t anon_kb = 0;
    std::int64_t peak_kb = 0;
    int threads = 0;
};

Status status_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    if (!in) throw Error(fmt::format("cannot read the status of process {}", pid));
    Status status;
    for (std::string line; std::getline(in, line);) {
        auto value = [&] { return std::atoll(line.c_str() + line.find(':') + 1); };
        if (line.starts_with("VmRSS:")) status.rss_kb = value();
        if (line.starts_with("RssAnon:")) status.anon_kb = value();
        if (line.starts_with("VmHWM:")) status.peak_kb = value();
        if (line.starts_with("Threads:")) status.threads = static_cast<int>(value());
    }
    if (status.rss_kb <= 0) throw Error(fmt::format("process {} gave no resident size", pid));
    return status;
}

// Starts the kernel's count of the process's peak resident size over from its present size.
void clear_peak(pid_t pid) {
    std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
    out << "5";
    out.flush();
    if (!out) throw Error(fmt::format("cannot clear the peak of process {}", pid));
}

// The resident size once it holds still: at least `least` after the call, then until the size has
// moved less than 1 % over the last three seconds, sampled four times a second (at most two
// minutes). Work the program does after a burst (its pools winding down, idle repositories let go)
// is part of what it keeps.
Status settled(pid_t pid, std::chrono::seconds least) {
    const Clock::time_point start = Clock::now();
    std::vector<std::int64_t> samples;
    for (;;) {
        const Status now = status_of(pid);
        samples.push_back(now.rss_kb);
        if (Clock::now() - start >= least && samples.size() >= 12) {
            const auto [low, high] = std::minmax_element(samples.end() - 12, samples.end());
            if (*high - *low <= *high / 100) return now;
        }
        if (Clock::now() - start > std::chrono::minutes(2)) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::string file_path(int index) { return fmt::format("m{:03}/n{:03}.md", index / 100, index % 100); }

void write_files(const fs::path& root, int from, int count) {
    for (int index = from; index < from + count; ++index) {
        const fs::path path = root / file_path(index);
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << fmt::format(
            "---\nid: 01J0000000000000000M{:06}\ntitle: Note {}\n---\n\n"
            "The quick brown fox jumps over the lazy dog, paragraph one of note {}.\n",
            index, index, index);
        if (!out) throw Error("could not write " + path.string());
    }
}

// Files of the project with a commit; the count runs on the database server, so the program
// measured does no work for it.
std::int64_t committed(const db::Pool& pool, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    return connection
        ->exec(R"(select count(*) from files where project_id = $1 and last_commit is not null)",
               {db::param(project_id)})
        .int64(0, 0);
}

void wait_committed(const db::Pool& pool, const std::string& project_id, std::int64_t files,
                    test::Program& program) {
    const Clock::time_point until = Clock::now() + std::chrono::minutes(30);
    while (committed(pool, project_id) < files) {
        if (!program.running()) throw Error("the program ended: " + program.err());
        if (Clock::now() > until)
            throw Error(fmt::format("fewer than {} files committed in 30 minutes", files));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Committed files of the project not yet pushed to the cloud, counted as the sync badge counts them.
std::int64_t unsynced(const db::Pool& pool, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    return connection
        ->exec(
            R"(select count(*) from files where project_id = $1 and synced_commit is distinct from last_commit and not local_only)",
            {db::param(project_id)})
        .int64(0, 0);
}

// The program pushes what it committed once its project has been quiet for a while; the push of
// the whole burst is part of the work whose memory it keeps, so the measure waits for it.
void wait_synced(const db::Pool& pool, const std::string& project_id, test::Program& program) {
    const Clock::time_point until = Clock::now() + std::chrono::minutes(15);
    while (unsynced(pool, project_id) > 0) {
        if (!program.running()) throw Error("the program ended: " + program.err());
        if (Clock::now() > until) throw Error("the committed files were not pushed in 15 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

double idle_mb = 0;
double after_mb = 0;
double push_peak_mb = 0;
std::string failure;

json ipc(test::Program& program, const std::string& command, const json& args) {
    test::IpcAnswer answer = program.ipc(command, args);
    if (!answer.ok) throw Error(fmt::format("{}: {}", command, answer.value.dump()));
    return answer.value;
}

void BM_CommitMemory(benchmark::State& state) {
    for (auto _ : state) {
        try {
            test::FakeIdentity identity;
            test::FakeCloud cloud;
            identity.set_exchange_org("org_memory");
            cloud.set_orgs({"org_memory"});
            cloud.set_org_name("Memory");
            const std::string url = test::fresh_database_url("bench_commit_memory");
            test::Program program(test::shell_options(
                identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
            if (!program.wait_ready()) throw Error("the program did not start: " + program.err());
            test::IpcAnswer login = test::sign_in(program, identity);
            if (!login.ok) throw Error("login: " + login.value.dump());
            const json organizations = ipc(program, "list_organizations", json::object());
            if (organizations.size() != 1) throw Error("organizations: " + organizations.dump());
            const json context =
                ipc(program, "ensure_wiki_context", {{"organizationId", organizations[0]["id"]}});
            const std::string project = context["project_id"];
            const fs::path root = ipc(program, "project_root", {{"projectId", project}}).get<std::string>();
            db::Pool pool = db::connect(url);
            // The seeded documents of a new wiki are committed before the program counts as idle.
            const std::int64_t seeded = committed(pool, project);

            const Status idle = settled(program.pid(), settle_least(10));
            clear_peak(program.pid());
            const int files = file_count();
            const Clock::time_point start = Clock::now();
            for (int from = 0; from < files; from += batch_size()) {
                const int count = std::min(batch_size(), files - from);
                write_files(root, from, count);
                wait_committed(pool, project, seeded + from + count, program);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const Status busy = status_of(program.pid());
            // What the commits held is let go within seconds of the last; the push begins once
            // the project has been quiet for half a minute. The peak is counted afresh in between,
            // so what it says after the push is what the push held.
            const Status between = settled(program.pid(), std::chrono::seconds(5));
            // A push already over would leave nothing for the peak to count.
            if (unsynced(pool, project) == 0)
                throw Error("the push was over before its peak could be counted");
            clear_peak(program.pid());
            wait_synced(pool, project, program);
            const Status after = settled(program.pid(), settle_least(30));
            auto mb = [](std::int64_t kb) { return static_cast<double>(kb) / 1024; };
            idle_mb = mb(idle.rss_kb);
            after_mb = mb(after.rss_kb);
            push_peak_mb = mb(after.peak_kb);
            fmt::print(
                "{} files committed in {:.1f} s; resident (anonymous) idle {:.1f} ({:.1f}) MB, {} threads; "
                "at the last commit {:.1f} ({:.1f}) MB, {} threads; before the push {:.1f} ({:.1f}) MB; "
                "settled {:.1f} ({:.1f}) MB, {} threads; peak during the commits {:.1f} MB, through the push "
                "{:.1f} MB\n",
                files, seconds, mb(idle.rss_kb), mb(idle.anon_kb), idle.threads, mb(busy.rss_kb),
                mb(busy.anon_kb), busy.threads, mb(between.rss_kb), mb(between.anon_kb), mb(after.rss_kb),
                mb(after.anon_kb), after.threads, mb(busy.peak_kb), push_peak_mb);
            std::fflush(stdout);
            state.SetIterationTime(seconds);
            state.counters["idle_mb"] = idle_mb;
            state.counters["after_mb"] = after_mb;
            program.terminate();
        } catch (const std::exception& e) {
            failure = full_message(e);
            state.SkipWithError(failure.c_str());
            return;
        }
    }
}

BENCHMARK(BM_CommitMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    if (::geteuid() == 0) {
        std::puts(
            "bench_commit_memory: skipped, PostgreSQL does not run as root (run it as an unprivileged user)");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!pelko::failure.empty()) std::fprintf(stderr, "bench_commit_memory: %s\n", pelko::failure.c_str());
    const bool measured = pelko::failure.empty() && pelko::idle_mb > 0 && pelko::push_peak_mb > 0;
    const double peak_ratio = measured ? pelko::push_peak_mb / pelko::idle_mb : 0;
    if (measured) {
        std::printf("peak_ratio=%.2f (peak %.1f MB through the push / idle %.1f MB)\n", peak_ratio,
                    pelko::push_peak_mb, pelko::idle_mb);
    }
    const int status = pelko::bench::print_ratio(measured ? pelko::after_mb : 0, pelko::idle_mb);
    if (status != 0) return status;
    if (peak_ratio > pelko::MOST_PEAK_RATIO) {
        std::fprintf(stderr, "bench_commit_memory: the push held %.2fx idle at its peak, more than %.1fx\n",
                     peak_ratio, pelko::MOST_PEAK_RATIO);
        return 1;
    }
    return 0;
}
