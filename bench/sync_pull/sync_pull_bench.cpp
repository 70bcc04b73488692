// Time to pull a commit of 10,000 new files into a project one commit behind its remote (a git
// host on loopback: git http-backend behind a local HTTP server, Basic credentials required),
// the index rows of every pulled file included. Beside it, `git pull` of the same state into a
// plain clone one commit behind, as the yardstick of what the transfer and checkout cost at all.
//
// With PELKO_BENCH_TINY set the commit has 50 files, so CI proves the benchmark works in seconds;
// PELKO_BENCH_FILES=N asks for N files instead, PELKO_BENCH_RUNS=N for N rounds, and each side's
// memory peak is printed above the ratios. Run it as an unprivileged user (PostgreSQL refuses
// root). The two sides take turns, one pull each, for nine rounds, so that neither the cold first
// pull nor a busy spell of the machine decides the figure. Each side's processor time counts every
// thread of this process (the git host's server among them) but the memory sampler's, which is the
// harness's, the processes it waited for (git, git http-backend) and the database server's
// processes. The last two lines are `cpu_ratio=…` and `ratio=…`: the median processor time and the
// median wall time of a pull over those of a git pull of this same process. Medians, not each
// side's luckiest run: the least of several runs says what a pull costs on an idle machine, and a
// user's machine runs it beside other work. The wall time and the processor time are each held to
// at most git pull's, and a full-size run above either exits non-zero; the processor time includes
// the database server's writing of the rows, and our building of them, where git writes none. The
// tiny run is held to nothing: at 50 files its figure is the two durable writes made before any
// checkout (the journal and the writing mark, which git does not make), so on a busy disk it says
// how the disk is doing, not how the pull is.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/cpu.hpp"
#include "../common/memory.hpp"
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
// The most wall and processor time the pull may take, as a multiple of git pull's of the same state.
constexpr double AIM = 1.0;
const std::string USER = "pelko";
const std::string TOKEN = "bench-token";

int file_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_FILES")) {
        const int files = std::atoi(asked);
        if (files > 0) return files;
    }
    return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 10'000;
}

std::string git(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Bench", "-c",
                               "user.email=bench@example.com", "-c", "commit.gpgsign=false"});
    auto [status, out] = test::run_git(args);
    if (status != 0) throw Error(fmt::format("git {} exited with {}", args.at(8), status));
    return out;
}

// A remote of two commits (one file, then the 10,000), our managed project and a plain clone,
// both put back at the first commit before every pull.
struct Fixture {
    db::Pool pool;
    workspace::Project project;
    fs::path root;
    fs::path clone;
    std::string first;
    std::string url;
    std::unique_ptr<test::FakeHttp> http;
    std::unique_ptr<test::GitHost> host;

    void rewind(const fs::path& folder) {
        git(folder, {"reset", "-q", "--hard", first});
        git(folder, {"clean", "-q", "-fdx"});
    }
};

std::unique_ptr<Fixture> make_fixture(int files) {
    auto made = std::make_unique<Fixture>();
    made->pool = db::connect(test::fresh_database_url("bench_sync_pull"));
    fs::path workspace_root = test::temp_dir("bench_sync_pull");
    std::string workspace_id;
    {
        db::Lease connection = made->pool.acquire();
        connection->exec(R"(insert into users (name, email) values ('Bench', 'bench@example.com'))");
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                       {db::param(workspace_root.string())})
                .text(0, 0);
    }
    workspace::Workspace workspace = workspace::get_workspace(made->pool, workspace_id);
    made->project = workspace::ensure_project(made->pool, workspace_id, "Bench", "bench");
    made->root = workspace::project_root(workspace, made->project);

    made->http = std::make_unique<test::FakeHttp>();
    made->host = std::make_unique<test::GitHost>(*made->http);
    fs::path bare = made->host->create_repo("remote");
    made->url = made->host->url("remote");

    fs::path author = test::temp_dir("bench_sync_pull_author") / "tree";
    git(fs::temp_directory_path(), {"init", "-q", "-b", "master", author.string()});
    // No collection of the author's loose objects in the background: the tree is removed below,
    // and a collection running meanwhile would take files from under the removal.
    git(author, {"config", "gc.auto", "0"});
    test::write_file(author / "README.md", "# Bench\n");
    git(author, {"add", "-A"});
    git(author, {"commit", "-q", "-m", "first"});
    made->first = git(author, {"rev-parse", "HEAD"}).substr(0, 40);
    for (int index = 0; index < files; ++index) {
        test::write_file(
            author / fmt::format("notes/f{}/doc-{}.md", index / FOLDER_SIZE, index),
            fmt::format("# Document {}\n\nThe quick brown fox jumps over the lazy dog, note {}.\n", index,
                        index));
    }
    git(author, {"add", "-A"});
    git(author, {"commit", "-q", "-m", "many"});
    git(author, {"push", "-q", bare.string(), "master"});
    // The author's tree and its loose objects are of no further use once the remote holds them: at
    // a million files they would hold as much of the disk again as the project and the clone do.
    // Whatever cannot be removed here goes with the rest of the scratch folder at the end.
    std::error_code left;
    fs::remove_all(author.parent_path(), left);

    git(made->root, {"fetch", "-q", bare.string(), "master"});
    made->rewind(made->root);
    made->clone = test::temp_dir("bench_sync_pull_clone") / "clone";
    git(fs::temp_directory_path(), {"clone", "-q", bare.string(), made->clone.string()});
    std::string with_credentials =
        "http://" + USER + ":" + TOKEN + "@" + made->url.substr(std::string("http://").size());
    git(made->clone, {"remote", "set-url", "origin", with_credentials});
    made->host->require_credentials(USER, TOKEN);
    return made;
}

// Each side's runs so far (bench::keep_fastest), for the medians of the ratio lines.
bench::Cost pull_runs;
bench::Cost git_runs;

std::unique_ptr<Fixture> FIXTURE;

std::unique_ptr<Fixture>& fixture() {
    if (!FIXTURE) FIXTURE = make_fixture(file_count());
    return FIXTURE;
}

// Each side's largest memory peak (memory.hpp), and the processor seconds its sampling took in
// the runs of both sides, left out of their processor times and printed beside them.
double pull_peak = 0;
double git_peak = 0;
double sampler_seconds = 0;

template <class Prepare, class Pull>
void timed_pulls(benchmark::State& state, bench::Cost& runs, double& peak, Prepare prepare, Pull pull) {
    Fixture* world = nullptr;
    try {
        world = fixture().get();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        try {
            prepare(*world);
            bench::PeakMemory memory;
            const bench::Cost run = bench::cost_beside(
                memory, [&] { pull(*world); }, {bench::postmaster_pid(test::cluster().settings().data_dir)},
                &sampler_seconds);
            peak = std::max(peak, memory.stop());
            state.SetIterationTime(run.wall);
            keep_fastest(runs, run);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["files"] = file_count();
}

void BM_PullProjectWithIndexRows(benchmark::State& state) {
    timed_pulls(
        state, pull_runs, pull_peak,
        [](Fixture& world) {
            world.rewind(world.root);
            // The rows the last round wrote go, dead rows included: a pull of new files meets no
            // row left at their paths, where a dead one costs each new row a look at the old one in
            // the unique index, and its vacuum would land in whichever side's run it fell in.
            db::Lease connection = world.pool.acquire();
            connection->exec(R"(delete from files where project_id = $1)", {db::param(world.project.id)});
            connection->exec("vacuum files");
        },
        [](Fixture& world) {
            sync::PullOutcome outcome =
                sync::pull_project_from(world.pool, world.project.id, world.url, USER, TOKEN);
            if (outcome.paths.size() != static_cast<std::size_t>(file_count())) {
                throw Error(fmt::format("pulled {} paths", outcome.paths.size()));
            }
        });
}

void BM_GitPullOfTheSameState(benchmark::State& state) {
    timed_pulls(
        state, git_runs, git_peak, [](Fixture& world) { world.rewind(world.clone); },
        [](Fixture& world) {
            git(world.clone, {"pull", "-q", "--ff-only", "origin", "master"});
        });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_PullProjectWithIndexRows", pelko::BM_PullProjectWithIndexRows,
                                 "BM_GitPullOfTheSameState", pelko::BM_GitPullOfTheSameState, 9, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pelko::FIXTURE.reset();
    const pelko::bench::Cost pull = pelko::bench::medians(pelko::pull_runs);
    const pelko::bench::Cost git = pelko::bench::medians(pelko::git_runs);
    std::printf(
        "pull %.3f s (%.3f s processor), git pull %.3f s (%.3f s processor), medians of %zu and %zu runs, "
        "%d files\n",
        pull.wall, pull.cpu, git.wall, git.cpu, pelko::pull_runs.wall_runs.size(),
        pelko::git_runs.wall_runs.size(), pelko::file_count());
    pelko::bench::print_memory_peaks("pull", pelko::pull_peak, "git pull", pelko::git_peak);
    std::printf("memory sampling took %.3f s processor in all runs, counted in neither side\n",
                pelko::sampler_seconds);
    return pelko::bench::print_ratios(pull, git, pelko::bench::aim_above_tiny(pelko::AIM),
                                      " (pull with index rows / git pull; at most 1.00)");
}
