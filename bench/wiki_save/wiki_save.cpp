// Time for 1,000 saves of distinct documents through the wiki's save operation, each committed
// and indexed, in a project of 10,000 committed and indexed documents. Beside it, on a copy of
// the same tree, `git add` and `git commit` of the same edits, one document each. The last line
// is the ratio of the two.
//
// With PELKO_BENCH_TINY set the project has 50 documents and 10 are saved, so CI proves the
// benchmark works in seconds; PELKO_BENCH_DOCUMENTS=N asks for N saves. Run it as an unprivileged
// user (PostgreSQL refuses root).

#include <algorithm>

#include "../common/burst.hpp"
#include "core/app.hpp"
#include "index/reindex.hpp"
#include "support/files.hpp"
#include "wiki/docs.hpp"

namespace pelko::bench {
namespace {

void BM_WikiSave(benchmark::State& state) {
    const int documents = tiny() ? 50 : 10'000;
    const int saves = std::min(size_of(1'000, 10), documents);
    figures() = {"write_doc saves", "git add + commit loop"};
    run_once(state, [&] {
        Project project = make_committed_project("bench_wiki_save", documents);
        watcher::reindex_from_head(project.pool, project.workspace, project.project);
        const fs::path copy = copy_tree(project.root);
        App app;

        // Distinct documents spread over the whole tree.
        std::vector<std::string> edited;
        for (int save = 0; save < saves; ++save) edited.push_back(document_path(save * (documents / saves)));

        const Clock::time_point start = Clock::now();
        for (std::size_t save = 0; save < edited.size(); ++save) {
            const int index = static_cast<int>(save) * (documents / saves);
            wiki::write_doc(
                app, project.pool, project.project.id, edited[save], fmt::format("Document {}", index),
                fmt::format("Edited paragraph of document {}.", index), std::nullopt, std::nullopt);
        }
        figures().ours = seconds_since(start);
        if (committed_rows(project) < documents) throw Error("a saved document lost its row");
        auto [status, commits] = test::run_git({"-C", project.root.string(), "rev-list", "--count", "HEAD"});
        if (status != 0 || std::stoi(commits) != saves + 1)
            throw Error("a save was not committed on its own");

        // The same edits, byte for byte, as the yardstick's working tree changes.
        for (const std::string& rel : edited) write_file(copy / rel, test::read_file(project.root / rel));
        const Clock::time_point anchor = Clock::now();
        for (const std::string& rel : edited) {
            git(copy, {"add", "--", rel});
            git(copy, {"commit", "-q", "-m", "pelko: update " + rel});
        }
        figures().anchor = seconds_since(anchor);
    });
}

BENCHMARK(BM_WikiSave)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) { return pelko::bench::bench_main(argc, argv); }
