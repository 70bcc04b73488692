// Time and processor time of saves of distinct documents through the wiki's save operation, each
// committed and indexed with its links, in a project of 10,000 committed and indexed documents
// (the tree of the index benchmark: pages linking to one another by title, records of a
// collection). Beside it, on a copy of the same repository, the same bytes written to the same
// file, then `git add` and `git commit` of it, one document at a time, as a user of git saves.
// The two sides take turns, each round saving every chosen document once more; each side's
// figures are the medians of its rounds. Printed: the milliseconds per save of both sides, the processor-time
// ratio (this process, its children and the database server's processes) and, last, `ratio=` of the wall
// times. It exits non-zero when a save takes longer than its git add + commit.
//
// With PELKO_BENCH_TINY set the project has 50 documents and 10 are saved, so CI proves the
// benchmark works in seconds; PELKO_BENCH_DOCUMENTS=N asks for a project of N documents. Run it
// as an unprivileged user (PostgreSQL refuses root).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/cpu.hpp"
#include "../common/doc_tree.hpp"
#include "../common/ratio.hpp"
#include "core/app.hpp"
#include "formats/wiki.hpp"
#include "identity/identity.hpp"
#include "index/reindex.hpp"
#include "platform/secret_store.hpp"
#include "support/files.hpp"
#include "wiki/docs.hpp"

namespace pelko::bench {
namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 3;
// A save may take no longer than its anchor's add and commit.
constexpr double AIM = 1.0;

// The save asks for the signed-in account, which lives in the desktop's secret store; a benchmark
// has no desktop session, so it runs with a store that holds none (the local user signs).
class NoSecrets : public secret_store::SecretStore {
public:
    std::optional<std::string> load(std::string_view, std::string_view) override { return std::nullopt; }
    void save(std::string_view, std::string_view, std::string_view) override {}
    void remove(std::string_view, std::string_view) override {}
};

int save_count(int documents) {
    return std::min(std::getenv("PELKO_BENCH_TINY") != nullptr ? 10 : 1'000, documents);
}

// One document to save: its path and title, and its body before any round edited it.
struct Edit {
    std::string rel_path;
    std::string title;
    std::string body;
};

// Distinct documents spread over the whole tree, pages and records mixed as the tree mixes them.
std::vector<Edit> chosen_edits(const fs::path& root, int documents, int saves) {
    const int step = std::max(1, documents / saves);
    std::vector<Edit> edits;
    for (int save = 0; save < saves; ++save) {
        const int index = save * step + save % step;
        Edit edit{document_path(index), title_of(index), {}};
        std::optional<wiki::ReadDoc> doc = wiki::read_doc(test::read_file(root / edit.rel_path));
        if (!doc) throw Error("no document at " + edit.rel_path);
        edit.body = std::move(doc->body);
        edits.push_back(std::move(edit));
    }
    return edits;
}

// The body of a round's save: one paragraph reworded, the links kept, so each save changes the
// file and indexes its links again.
std::string edited_body(const Edit& edit, int round) {
    std::string body = edit.body;
    const std::string_view from = "paragraph one";
    const std::size_t at = body.find(from);
    if (at == std::string::npos) throw Error("no paragraph to edit in " + edit.rel_path);
    body.replace(at, from.size(), fmt::format("paragraph one, edited in round {}", round));
    return body;
}

std::int64_t count_of(db::Pool& pool, std::string_view sql, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    return connection->exec(sql, {db::param(project_id)}).int64(0, 0);
}

Cost ours_runs;
Cost anchor_runs;
int saved = 0;

void BM_WikiSave(benchmark::State& state) {
    for (auto _ : state) {
        try {
            const int documents = document_count();
            std::unique_ptr<TreeProject> project = make_tree_project("bench_wiki_save", documents);
            identity::get_or_create_identity(project->pool, "Bench", "bench@example.com");
            watcher::reindex_from_head(project->pool, project->workspace, project->project);
            const std::string& project_id = project->project.id;
            const std::int64_t resolved_links = count_of(
                project->pool, "select count(*) from links where project_id = $1 and dst_doc_id is not null",
                project_id);
            // The anchor's repository: the same tree and history, outside the workspace.
            const fs::path copy = test::temp_dir("bench_wiki_save_git") / "tree";
            fs::copy(project->root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

            const std::vector<Edit> edits = chosen_edits(project->root, documents, save_count(documents));
            saved = static_cast<int>(edits.size());
            const pid_t server = postmaster_pid(test::cluster().settings().data_dir);
            App app;
            for (int round = 0; round < ROUNDS; ++round) {
                std::vector<std::string> bodies;
                for (const Edit& edit : edits) bodies.push_back(edited_body(edit, round));
                const Cost ours = cost_of(
                    [&] {
                        for (std::size_t save = 0; save < edits.size(); ++save) {
                            wiki::write_doc(app, project->pool, project_id, edits[save].rel_path,
                                            edits[save].title, bodies[save], std::nullopt, std::nullopt);
                        }
                    },
                    {server});
                keep_fastest(ours_runs, ours);

                // The same bytes, file by file, as the anchor's saves.
                std::vector<std::string> texts;
                for (const Edit& edit : edits)
                    texts.push_back(test::read_file(project->root / edit.rel_path));
                const Cost anchor = cost_of([&] {
                    for (std::size_t save = 0; save < edits.size(); ++save) {
                        write_tree_file(copy / edits[save].rel_path, texts[save]);
                        git(copy, {"add", "--", edits[save].rel_path});
                        git(copy, {"commit", "-q", "-m", "pelko: update " + edits[save].rel_path});
                    }
                });
                keep_fastest(anchor_runs, anchor);
            }

            auto [status, commits] =
                test::run_git({"-C", project->root.string(), "rev-list", "--count", "HEAD"});
            if (status != 0 || std::stoll(commits) != 1 + static_cast<long long>(ROUNDS) * saved)
                throw Error("a save was not committed on its own");
            if (count_of(project->pool,
                         "select count(*) from links where project_id = $1 and dst_doc_id is not null",
                         project_id) != resolved_links)
                throw Error("the saved documents' links did not resolve as before");
            state.SetIterationTime(medians(ours_runs).wall);
        } catch (const std::exception& e) {
            ours_runs = {};
            state.SkipWithError(full_message(e).c_str());
            return;
        }
    }
    state.counters["saves"] = saved;
    state.counters["documents"] = document_count();
}

BENCHMARK(BM_WikiSave)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) {
    using namespace pelko::bench;
    pelko::secret_store::set_current(std::make_shared<NoSecrets>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Cost ours = medians(ours_runs);
    const Cost anchor = medians(anchor_runs);
    if (saved > 0) {
        std::printf(
            "write_doc %.2f ms a save (processor %.2f ms), git add + commit %.2f ms (processor %.2f ms)\n",
            1e3 * ours.wall / saved, 1e3 * ours.cpu / saved, 1e3 * anchor.wall / saved,
            1e3 * anchor.cpu / saved);
    }
    return print_ratios(ours, anchor, AIM);
}
