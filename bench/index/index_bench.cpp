// Time to build the index of a project from its repository: a generated project of 10,000
// documents (front matter, wikilinks, a collection with records and a view) is committed, then
// indexed from HEAD into empty tables. Beside it, `git add -A` and `git commit` of the same tree
// on the same machine, as the yardstick of what reading and hashing the tree costs at all.
//
// With PELKO_BENCH_TINY set the project has 50 documents, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for N documents instead (a size between the two). Run it as an
// unprivileged user (PostgreSQL refuses root). One iteration by default; pass --benchmark_repetitions=N for a
// steadier figure. The last line is `ratio=…`: the fastest rebuild over the fastest git run of this
// same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/db.hpp"
#include "index/reindex.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Documents per folder, and one record of the collection for every this many documents.
constexpr int FOLDER_SIZE = 100;
constexpr int RECORD_EVERY = 10;

int document_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_DOCUMENTS")) {
        const int documents = std::atoi(asked);
        if (documents > 0) return documents;
    }
    return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 10'000;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Error("could not write " + path.string());
}

std::string title_of(int index) { return fmt::format("Document {}", index); }

// Writes the project tree: pages spread over folders, each linking to three others by title,
// and every tenth document a record of the "tasks" collection instead.
void generate_tree(const fs::path& root, int documents) {
    write_file(root / "tasks/_collection.yaml",
               "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open, done]\n"
               "  - name: estimate\n    type: number\n");
    write_file(root / "tasks/_views/board.yaml", "name: Board\ntype: board\ngroup_by: status\n");
    for (int index = 0; index < documents; ++index) {
        const std::string links =
            fmt::format("See [[{}]], [[{}]] and [[{}]].", title_of((index + 1) % documents),
                        title_of((index * 7 + 3) % documents), title_of(index / 2));
        const std::string body = fmt::format(
            "{}\n\nThe quick brown fox jumps over the lazy dog, paragraph one of document {}.\n\n"
            "- a point\n- another point\n\n{}\n",
            links, index, "Closing words of the document, long enough to give the search vector some text.");
        if (index % RECORD_EVERY == 0) {
            write_file(root / fmt::format("tasks/records/task-{}.md", index),
                       fmt::format("---\nid: DOC{}\ntitle: {}\nstatus: {}\nestimate: {}\n---\n\n{}", index,
                                   title_of(index), index % 20 == 0 ? "open" : "done", index % 8, body));
        } else {
            write_file(root / fmt::format("notes/f{}/doc-{}.md", index / FOLDER_SIZE, index),
                       fmt::format("---\nid: DOC{}\ntype: note\ntitle: {}\naliases: [d{}]\n"
                                   "created: 2024-01-01T00:00:00Z\nupdated: 2024-01-02T00:00:00Z\n"
                                   "tags: [bench, f{}]\n---\n\n{}",
                                   index, title_of(index), index, index / FOLDER_SIZE, body));
        }
    }
}

void git(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Bench", "-c",
                               "user.email=bench@example.com", "-c", "commit.gpgsign=false"});
    auto [status, out] = test::run_git(args);
    if (status != 0) throw Error(fmt::format("git {} exited with {}", args.at(8), status));
}

void commit_tree(const fs::path& root) {
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "bench tree"});
}

// One managed project holding the generated tree, committed once, in a database of its own.
struct IndexedProject {
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
};

std::unique_ptr<IndexedProject> make_project(int documents) {
    auto made = std::make_unique<IndexedProject>();
    made->pool = db::connect(test::fresh_database_url("bench_index"));
    fs::path workspace_root = test::temp_dir("bench_index");
    std::string workspace_id;
    {
        db::Lease connection = made->pool.acquire();
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                       {db::param(workspace_root.string())})
                .text(0, 0);
    }
    made->workspace = workspace::get_workspace(made->pool, workspace_id);
    made->project = workspace::ensure_project(made->pool, workspace_id, "Bench", "bench");
    made->root = workspace::project_root(made->workspace, made->project);
    generate_tree(made->root, documents);
    commit_tree(made->root);
    return made;
}

void empty_index(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view DELETE_LINKS_SQL = R"(delete from links where project_id = $1)";
    static constexpr std::string_view DELETE_COLLECTIONS_SQL =
        R"(delete from collections where project_id = $1)";
    // The pages rows go with their files rows.
    static constexpr std::string_view DELETE_FILES_SQL = R"(delete from files where project_id = $1)";
    db::Lease connection = pool.acquire();
    connection->exec(DELETE_LINKS_SQL, {db::param(project_id)});
    connection->exec(DELETE_COLLECTIONS_SQL, {db::param(project_id)});
    connection->exec(DELETE_FILES_SQL, {db::param(project_id)});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest run of each side so far, for the ratio line.
double fastest_rebuild = 0;
double fastest_git = 0;

void keep_fastest(double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
}

void BM_ReindexFromHeadIntoEmptyTables(benchmark::State& state) {
    const int documents = document_count();
    std::unique_ptr<IndexedProject> project;
    try {
        project = make_project(documents);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    std::size_t files = 0;
    for (auto _ : state) {
        try {
            empty_index(project->pool, project->project.id);
            auto start = std::chrono::steady_clock::now();
            files = watcher::reindex_from_head(project->pool, project->workspace, project->project);
            const double seconds = seconds_since(start);
            state.SetIterationTime(seconds);
            keep_fastest(fastest_rebuild, seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["documents"] = documents;
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GitAddAndCommitOfTheSameTree(benchmark::State& state) {
    const int documents = document_count();
    fs::path root;
    try {
        root = test::temp_dir("bench_git") / "tree";
        generate_tree(root, documents);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        try {
            // A new repository each time, so every iteration hashes and writes the whole tree.
            std::error_code ignored;
            fs::remove_all(root / ".git", ignored);
            git(root, {"init", "-q"});
            auto start = std::chrono::steady_clock::now();
            commit_tree(root);
            const double seconds = seconds_since(start);
            state.SetIterationTime(seconds);
            keep_fastest(fastest_git, seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["documents"] = documents;
}

BENCHMARK(BM_ReindexFromHeadIntoEmptyTables)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAndCommitOfTheSameTree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pelko::fastest_rebuild > 0 && pelko::fastest_git > 0) {
        fmt::print("ratio={:.2f}\n", pelko::fastest_rebuild / pelko::fastest_git);
    } else {
        fmt::print("ratio=unknown\n");
    }
    return 0;
}
