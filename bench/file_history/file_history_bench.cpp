// Time to list the commits that changed one file: the `file_history` command's path
// (`wiki::file_history`, which reads the rows recording each commit's paths) over a repository of
// 5,000 commits, against `git log --format=%H -- <path>` over the same repository in the same run.
// Each commit changes one of 50 files; the measured file is changed by one commit in ten.
//
// The commits are written by git's fast-import, outside the program, so the first call records all
// of them (walking every commit once); its time is printed as `record_outside`. The watcher records
// its own commits as it makes them, so the calls after it are what a user's history costs. The walk
// the rows replaced (`history::file_history`, still the answer for paths the rows do not take) is
// printed as `walk` beside them.
//
// With PELKO_BENCH_TINY set the repository has 100 commits. Each side runs a number of times and
// its fastest run counts; the last line is `ratio=…`: the fastest history over the fastest git.
// Run it as an unprivileged user (PostgreSQL refuses root).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "../common/ratio.hpp"
#include "core/db.hpp"
#include "platform/process.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "wiki/history.hpp"
#include "wiki/history_commands.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr const char* MEASURED = "docs/file-0.md";
constexpr int FILES = 50;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int commits() { return tiny() ? 100 : 5000; }
int runs() { return tiny() ? 3 : 20; }

struct Project {
    db::Pool pool;
    std::string id;
    fs::path root;
};

// The project and its repository, written in one pass of git's fast-import: commit i changes file
// (i % 10 == 0 ? 0 : 1 + i % (FILES - 1)) at time 1,000,000 + i.
const Project& project() {
    static const Project made_project = [] {
        Project out;
        out.pool = db::connect(test::fresh_database_url("bench_file_history"));
        const fs::path workspace_root = test::temp_dir("bench_file_history");
        std::string workspace_id;
        {
            db::Lease connection = out.pool.acquire();
            workspace_id =
                connection
                    ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                           {db::param(workspace_root.string())})
                    .text(0, 0);
        }
        const workspace::Workspace workspace = workspace::get_workspace(out.pool, workspace_id);
        const workspace::Project project =
            workspace::ensure_project(out.pool, workspace_id, "Bench", "bench");
        out.id = project.id;
        out.root = workspace::project_root(workspace, project);
        const fs::path made = out.root;
        fs::create_directories(made);
        process::Spec init;
        init.argv = {"/usr/bin/git", "init", "-q", "-b", "main", made.string()};
        if (!process::run(init).succeeded()) throw Error("git init failed");
        // The project may have made its repository already, on a branch of another name.
        process::Spec branch;
        branch.argv = {"/usr/bin/git", "-C", made.string(), "symbolic-ref", "HEAD", "refs/heads/main"};
        if (!process::run(branch).succeeded()) throw Error("git symbolic-ref failed");
        std::ostringstream stream;
        for (int i = 0; i < commits(); ++i) {
            const int file = i % 10 == 0 ? 0 : 1 + i % (FILES - 1);
            const std::string content = fmt::format("version {}\n", i);
            const std::string message = fmt::format("pelko: update docs/file-{}.md", file);
            stream << "commit refs/heads/main\n"
                   << "committer Bench <bench@example.com> " << 1'000'000 + i << " +0000\n"
                   << "data " << message.size() << "\n"
                   << message << "\n";
            stream << "M 100644 inline docs/file-" << file << ".md\n"
                   << "data " << content.size() << "\n"
                   << content << "\n";
        }
        process::Spec import;
        import.argv = {"/usr/bin/git", "-C", made.string(), "fast-import", "--quiet"};
        import.stdin_stream = process::Stream::Pipe;
        import.stdout_stream = process::Stream::Null;
        import.stderr_stream = process::Stream::Null;
        process::Child child = process::Child::spawn(import);
        const std::string text = stream.str();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t count =
                ::write(child.stdin_pipe().get(), text.data() + written, text.size() - written);
            if (count <= 0) break;
            written += static_cast<std::size_t>(count);
        }
        child.stdin_pipe().reset();
        if (!child.wait().succeeded() || written != text.size()) throw Error("git fast-import failed");
        return out;
    }();
    return made_project;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fastest_history = 0;
double fastest_git = 0;
double fastest_walk = 0;
double record_outside = 0;
std::size_t expected = 0;

void keep_fastest(double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
}

void BM_FileHistory(benchmark::State& state) {
    const Project* made = nullptr;
    try {
        made = &project();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    expected = static_cast<std::size_t>((commits() + 9) / 10);
    auto history = [&] { return wiki::file_history(made->pool, made->id, MEASURED).size(); };
    try {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t found = history();
        record_outside = seconds_since(start);
        if (found != expected) {
            state.SkipWithError(fmt::format("found {} of {}", found, expected).c_str());
            return;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t found = history();
        const double seconds = seconds_since(start);
        if (found != expected) {
            state.SkipWithError(fmt::format("found {} of {}", found, expected).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        keep_fastest(fastest_history, seconds);
    }
}

void BM_Walk(benchmark::State& state) {
    const Project* made = nullptr;
    try {
        made = &project();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    const auto wanted = static_cast<std::size_t>((commits() + 9) / 10);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t found = history::file_history(made->root, MEASURED).size();
        const double seconds = seconds_since(start);
        if (found != wanted) {
            state.SkipWithError(fmt::format("walk found {} of {}", found, wanted).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        keep_fastest(fastest_walk, seconds);
    }
}

void BM_GitLog(benchmark::State& state) {
    fs::path root;
    try {
        root = project().root;
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    process::Spec spec;
    spec.argv = {"/usr/bin/git", "-C", root.string(), "log", "--format=%H", "--", MEASURED};
    spec.stderr_stream = process::Stream::Null;
    const auto wanted = static_cast<std::size_t>((commits() + 9) / 10);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const process::Result result = process::run(spec);
        const double seconds = seconds_since(start);
        std::size_t lines = 0;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);) ++lines;
        if (!result.succeeded() || lines != wanted) {
            state.SkipWithError(
                fmt::format("git log exited {} with {} of {}", result.exit_code, lines, wanted).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        keep_fastest(fastest_git, seconds);
    }
}

BENCHMARK(BM_FileHistory)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLog)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("record_outside={:.3f}ms walk={:.3f}ms\n", pelko::record_outside * 1000,
               pelko::fastest_walk * 1000);
    fmt::print("file_history={:.3f}ms git_log={:.3f}ms\n", pelko::fastest_history * 1000,
               pelko::fastest_git * 1000);
    return pelko::bench::print_ratio(pelko::fastest_history, pelko::fastest_git, 3);
}
