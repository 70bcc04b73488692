// Time for the program to commit (one commit each) and index 10,000 documents written at once
// into a watched project: real inotify, the production background pool, real git, from the first
// file written to the last files row with its commit. Beside it, `git add -A` and `git commit` of
// the same documents, already on disk, in a copy of the project that nothing watches: the
// tools' own way to bring such a burst into a repository. The two take turns; the last line is
// the ratio of the two.
//
// A second anchor is this design's floor: the same commits (one per document, each writing the
// document's blob, its folder's tree and the root tree, with the program's message), made by a
// bare libgit2 loop into a mempack and written as one pack by the commit path's pack writer,
// HEAD moved to the last. It is what one commit per change costs by itself, which `git add -A`,
// one commit in all, does not pay; its share grows with the project as the root tree does.
// `floor_ratio=` is printed before the ratio. The aims are judged in the exit status: at most 3x
// git up to 10,000 documents, and within 1.5x of the floor from 100,000.
//
// The memory peak of each side (memory.hpp) is printed above the ratios.
//
// With PELKO_BENCH_TINY set the burst is 50 documents, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for a burst of N, PELKO_BENCH_RUNS=N for N runs of each side. Run it
// as an unprivileged user (PostgreSQL refuses root).

#include <git2.h>
#include <git2/sys/commit.h>
#include <git2/sys/mempack.h>

#include <map>
#include <string>

#include "../common/burst.hpp"
#include "../common/memory.hpp"
#include "../common/watched.hpp"
#include "index/pack_file.hpp"
#include "util/atomic_file.hpp"
#include "util/git.hpp"

namespace pelko::bench {
namespace {

// The commits of the repository at `root`, as git counts them.
long commit_count(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "rev-list", "--count", "HEAD"});
    if (status != 0) throw Error("git rev-list exited with " + std::to_string(status));
    return std::stol(out);
}

using TreeBuilder = git::Handle<git_treebuilder, git_treebuilder_free>;

// A tree builder started from the tree `id` (none: an empty one).
TreeBuilder builder_of(git_repository& repo, const git_oid* id) {
    git::Tree tree;
    if (id != nullptr) {
        git_tree* raw = nullptr;
        git::check(git_tree_lookup(&raw, &repo, id));
        tree.reset(raw);
    }
    git_treebuilder* raw = nullptr;
    git::check(git_treebuilder_new(&raw, &repo, tree.get()));
    return TreeBuilder(raw);
}

// The floor: documents [from, from + count), already on disk in the repository at `root`,
// committed one a commit by libgit2 alone, each commit's new objects in a mempack until the end,
// then one pack and HEAD moved. A tree builder is kept for each folder and for the root, so each
// commit writes only the trees on its path. Gives the seconds it took.
double floor_loop(const fs::path& root, int from, int count) {
    const Clock::time_point start = Clock::now();
    git::Repository repo = git::open(root);
    git_odb* raw_odb = nullptr;
    git::check(git_repository_odb(&raw_odb, repo.get()));
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    git_odb_backend* mempack = nullptr;
    git::check(git_mempack_new(&mempack));
    git::check(git_odb_add_backend(odb.get(), mempack, 1000));

    git_oid parent;
    git::check(git_reference_name_to_id(&parent, repo.get(), "HEAD"));
    git_commit* raw_commit = nullptr;
    git::check(git_commit_lookup(&raw_commit, repo.get(), &parent));
    git::Commit head(raw_commit);
    TreeBuilder top = builder_of(*repo, git_commit_tree_id(head.get()));
    std::map<std::string, TreeBuilder> folders;
    git_signature* raw_signature = nullptr;
    git::check(git_signature_now(&raw_signature, "Bench", "bench@example.com"));
    git::Signature author(raw_signature);

    std::vector<git_oid> written;
    written.reserve(static_cast<std::size_t>(count) * 4);
    for (int index = from; index < from + count; ++index) {
        const std::string path = document_path(index);
        const std::size_t slash = path.find('/');
        const std::string folder = path.substr(0, slash);
        const std::string bytes = atomic_file::read_contents(root / path);
        git_oid blob;
        git::check(git_blob_create_from_buffer(&blob, repo.get(), bytes.data(), bytes.size()));
        TreeBuilder& builder = folders[folder];
        if (!builder) {
            const git_tree_entry* entry = git_treebuilder_get(top.get(), folder.c_str());
            builder = builder_of(*repo, entry != nullptr ? git_tree_entry_id(entry) : nullptr);
        }
        git::check(git_treebuilder_insert(nullptr, builder.get(), path.c_str() + slash + 1, &blob,
                                          GIT_FILEMODE_BLOB));
        git_oid folder_tree;
        git::check(git_treebuilder_write(&folder_tree, builder.get()));
        git::check(
            git_treebuilder_insert(nullptr, top.get(), folder.c_str(), &folder_tree, GIT_FILEMODE_TREE));
        git_oid root_tree;
        git::check(git_treebuilder_write(&root_tree, top.get()));
        const std::string message = "pelko: update " + path;
        const git_oid* parents[] = {&parent};
        git_oid commit;
        git::check(git_commit_create_from_ids(&commit, repo.get(), nullptr, author.get(), author.get(),
                                              nullptr, message.c_str(), &root_tree, 1, parents));
        written.insert(written.end(), {blob, folder_tree, root_tree, commit});
        parent = commit;
    }
    watcher::write_pack_file(*odb, written, root / ".git" / "objects" / "pack", mempack);
    git_reference* raw_branch = nullptr;
    git::check(git_repository_head(&raw_branch, repo.get()));
    git::Reference branch(raw_branch);
    git_reference* raw_moved = nullptr;
    git::check(
        git_reference_create(&raw_moved, repo.get(), git_reference_name(branch.get()), &parent, 1, "burst"));
    git::Reference moved(raw_moved);
    git_mempack_reset(mempack);
    return seconds_since(start);
}

// The tree of HEAD of the repository at `root`.
std::string head_tree(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "rev-parse", "HEAD^{tree}"});
    if (status != 0) throw Error("git rev-parse exited with " + std::to_string(status));
    return out;
}

// The largest memory peak of each side over the runs, printed beside the figures.
struct Peaks {
    double ours = 0;
    double anchor = 0;
};

Peaks& peaks() {
    static Peaks kept;
    return kept;
}

void BM_CommitBurst(benchmark::State& state) {
    // A project with one committed document, so both sides start from a repository with a HEAD.
    const int base = 1;
    const int burst = size_of(10'000, 50);
    figures() = {"commit burst", "git add -A + commit"};
    figures().floor_label = "libgit2 commit loop";
    run_medians(state, [&] {
        Project project = make_committed_project("bench_commit_burst", base);
        auto registry = start_watching(project, base);

        const fs::path copy = copy_tree(project.root);
        write_documents(copy, base, burst);
        const fs::path floor_copy = copy_tree(project.root);
        write_documents(floor_copy, base, burst);

        PeakMemory ours_memory;
        figures().set_ours(cost_of([&] {
            write_documents(project.root, base, burst);
            wait_for_each_row(project, base, burst, std::chrono::seconds(1800));
        }));
        peaks().ours = std::max(peaks().ours, ours_memory.stop());
        // Stopped before the count, and before the harness removes the folders and the
        // database server at exit.
        registry->remove(project.workspace.id);
        if (commit_count(project.root) != base + burst) throw Error("not one commit per document");

        PeakMemory anchor_memory;
        figures().set_anchor(cost_of([&] {
            git(copy, {"add", "-A"});
            git(copy, {"-c", "gc.auto=0", "commit", "-q", "-m", "burst"});
        }));
        peaks().anchor = std::max(peaks().anchor, anchor_memory.stop());

        figures().set_floor(cost_of([&] { floor_loop(floor_copy, base, burst); }));
        if (commit_count(floor_copy) != base + burst)
            throw Error("the floor made not one commit per document");
        if (head_tree(floor_copy) != head_tree(project.root)) throw Error("the floor committed another tree");
    });
}

BENCHMARK(BM_CommitBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

// As bench_main, with the floor's figure and ratio before the ratio against git, and the aim of
// the run's size judged in the exit status.
int main(int argc, char** argv) {
    using namespace pelko::bench;
    use_no_secrets();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Figures& kept = figures();
    print_memory_peaks("commit burst", peaks().ours, "git add -A + commit", peaks().anchor);
    std::printf("%s %.3f s (processor %.3f s)\n", kept.floor_label, kept.floor, kept.floor_cpu);
    if (!kept.failed && kept.floor > 0) {
        std::printf("floor_cpu_ratio=%.2f\nfloor_ratio=%.2f\n", kept.ours_cpu / kept.floor_cpu,
                    kept.ours / kept.floor);
    }
    const int documents = size_of(10'000, 50);
    // Against git up to 10,000 documents: both ratios at most 3x, and neither judged at the tiny size.
    const int status = print_figures(tiny() || documents > 10'000 ? 0 : 3.0);
    if (status != 0 || tiny()) return status;
    const bool missed =
        documents >= 100'000 && (kept.ours > 1.5 * kept.floor || kept.ours_cpu > 1.5 * kept.floor_cpu);
    if (missed) std::fprintf(stderr, "aim missed: 1.5x the floor\n");
    return missed ? 2 : 0;
}
