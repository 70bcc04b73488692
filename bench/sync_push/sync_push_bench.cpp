// Time to push a project of 10,000 files to a git host on loopback (git http-backend behind a
// local HTTP server, Basic credentials required), with the bookkeeping that marks every file as
// synced. Beside it, `git push` of the same history from the command line to a fresh bare
// repository on the same host, as the yardstick of what the transfer costs at all.
//
// With PELKO_BENCH_TINY set the project has 50 files, so CI proves the benchmark works in
// seconds; PELKO_BENCH_FILES=N asks for N files instead. Run it as an unprivileged user
// (PostgreSQL refuses root). The two sides take turns, one push each, for five rounds, so that
// neither the cold first push nor a busy spell of the machine decides the figure. Each side's
// processor time counts this process (the host's threads included), its children (git and the
// host's git http-backend) and the database server's processes. Printed last: `cpu_ratio=…` and
// `ratio=…`, the median push over the median git push of this same process, in processor and in
// wall time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/cpu.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "core/db.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/git_host.hpp"
#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr int FOLDER_SIZE = 100;
const std::string USER = "pelko";
const std::string TOKEN = "bench-token";

int file_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_FILES")) {
        const int files = std::atoi(asked);
        if (files > 0) return files;
    }
    return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 10'000;
}

void git(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Bench", "-c",
                               "user.email=bench@example.com", "-c", "commit.gpgsign=false"});
    auto [status, out] = test::run_git(args);
    if (status != 0) throw Error(fmt::format("git {} exited with {}", args.at(8), status));
}

// One managed project whose files are committed once and indexed as the watcher leaves them
// (every row with its last commit, none synced yet), and the git host it pushes to.
struct Fixture {
    db::Pool pool;
    workspace::Project project;
    fs::path root;
    std::unique_ptr<test::FakeHttp> http;
    std::unique_ptr<test::GitHost> host;
    int pushes = 0;

    // A bare repository of its own for every push, so each one sends the whole history.
    std::string fresh_remote(const std::string& kind) {
        std::string name = fmt::format("{}-{}", kind, ++pushes);
        host->create_repo(name);
        return host->url(name);
    }
};

std::unique_ptr<Fixture> make_fixture(int files) {
    auto made = std::make_unique<Fixture>();
    made->pool = db::connect(test::fresh_database_url("bench_sync_push"));
    fs::path workspace_root = test::temp_dir("bench_sync_push");
    std::string workspace_id;
    {
        db::Lease connection = made->pool.acquire();
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                       {db::param(workspace_root.string())})
                .text(0, 0);
    }
    workspace::Workspace workspace = workspace::get_workspace(made->pool, workspace_id);
    made->project = workspace::ensure_project(made->pool, workspace_id, "Bench", "bench");
    made->root = workspace::project_root(workspace, made->project);

    std::vector<std::string> paths;
    for (int index = 0; index < files; ++index) {
        std::string rel_path = fmt::format("notes/f{}/doc-{}.md", index / FOLDER_SIZE, index);
        test::write_file(
            made->root / rel_path,
            fmt::format("# Document {}\n\nThe quick brown fox jumps over the lazy dog, note {}.\n", index,
                        index));
        paths.push_back(rel_path);
    }
    // The automatic repack this commit starts runs to its end before the first round, instead of
    // in the background into the first rounds of both sides.
    git(made->root, {"add", "-A"});
    git(made->root, {"-c", "gc.autoDetach=false", "commit", "-q", "-m", "bench tree"});
    auto [status, head] = test::run_git({"-C", made->root.string(), "rev-parse", "HEAD"});
    if (status != 0) throw Error("no HEAD after the commit");
    head = head.substr(0, 40);
    {
        db::Lease connection = made->pool.acquire();
        connection->exec(
            R"(insert into files (project_id, rel_path, content_hash, last_commit) select $1::uuid, rel_path, md5(rel_path), $2 from unnest($3::text[]) as pushed (rel_path))",
            {db::param(made->project.id), db::param(head), db::text_array_param(paths)});
    }

    made->http = std::make_unique<test::FakeHttp>();
    made->host = std::make_unique<test::GitHost>(*made->http);
    made->host->require_credentials(USER, TOKEN);
    return made;
}

// Each side's runs so far (bench::keep_fastest), for the medians of the ratio lines.
bench::Cost push_runs;
bench::Cost git_runs;

// Made once for both sides; released before the process ends, while the database still runs.
std::unique_ptr<Fixture> FIXTURE;

std::unique_ptr<Fixture>& fixture() {
    if (!FIXTURE) FIXTURE = make_fixture(file_count());
    return FIXTURE;
}

// Runs one side: `prepare` (untimed) gives the URL of a fresh remote, `push` (timed) sends the
// whole history there.
template <class Prepare, class Push>
void timed_pushes(benchmark::State& state, bench::Cost& runs, Prepare prepare, Push push) {
    Fixture* world = nullptr;
    try {
        world = fixture().get();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        try {
            std::string url = prepare(*world);
            const bench::Cost cost = bench::cost_of(
                [&] { push(*world, url); }, {bench::postmaster_pid(test::cluster().settings().data_dir)});
            state.SetIterationTime(cost.wall);
            state.counters["cpu_ms"] = 1e3 * cost.cpu;
            keep_fastest(runs, cost);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["files"] = file_count();
}

void BM_PushProjectWithBookkeeping(benchmark::State& state) {
    timed_pushes(
        state, push_runs,
        [](Fixture& world) {
            // Every push of the series marks every file again, as the first one does.
            db::Lease connection = world.pool.acquire();
            connection->exec(R"(update projects set last_synced_commit = null where id = $1)",
                             {db::param(world.project.id)});
            connection->exec(R"(update files set synced_commit = null where project_id = $1)",
                             {db::param(world.project.id)});
            return world.fresh_remote("ours");
        },
        [](Fixture& world, const std::string& url) {
            sync::push_project_to(world.pool, world.project.id, url, USER, TOKEN);
        });
}

void BM_GitPushOfTheSameHistory(benchmark::State& state) {
    timed_pushes(
        state, git_runs, [](Fixture& world) { return world.fresh_remote("anchor"); },
        [](Fixture& world, const std::string& url) {
            std::string with_credentials =
                "http://" + USER + ":" + TOKEN + "@" + url.substr(std::string("http://").size());
            git(world.root, {"push", "-q", with_credentials, "master"});
        });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_PushProjectWithBookkeeping", pelko::BM_PushProjectWithBookkeeping,
                                 "BM_GitPushOfTheSameHistory", pelko::BM_GitPushOfTheSameHistory, 5, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pelko::FIXTURE.reset();
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::push_runs),
                                      pelko::bench::medians(pelko::git_runs));
}
