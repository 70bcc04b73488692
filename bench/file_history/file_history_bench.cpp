// The reads of a file's history against the git command that answers the same, over one repository
// of 5,000 commits written outside the program, each side's wall and processor time (the database
// server's included) in the same run:
//
// - `file_history`, the commits that changed one file (read from the rows recording each commit's
//   paths), against `git log --format=%H -- <path>`;
// - the first such read after every commit was made outside the program, which records them all
//   first (the rows are dropped and vacuumed before each run), and one later read, against two runs
//   of the same `git log`: a user who opens a file's history opens it again, and git pays its walk
//   each time where the recording is paid once;
// - the walk the rows replaced (`history::file_history`, still the answer for paths the rows do not
//   take), against the same `git log`;
// - `doc_last_editor`, the newest commit that changed the file, against
//   `git log -1 --format=%an -- <path>`;
// - `list_deleted_docs`, against `git log --diff-filter=D --name-only`.
//
// Each commit changes one of 50 files; the measured file is changed by one commit in ten. Every
// hundredth commit adds a document under trash/ that the tenth commit after it deletes.
//
// With PELKO_BENCH_TINY set the repository has 100 commits and each side runs a few times. The
// sides alternate; each side's figures are the medians of its runs (its wall and its processor
// time each). Every row
// prints `cpu_ratio=` and `ratio=`, and the run fails when a row is over 1.0; at the tiny size,
// where start-up and the first recording's fixed costs dwarf 100 commits, only the rows that read
// recorded rows are held to it. Run it as an unprivileged user (PostgreSQL refuses root).

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/cpu.hpp"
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
            if (i % 100 == 50) {
                const std::string doc =
                    fmt::format("---\nid: 01TRASH{}\ntitle: Trash {}\n---\n\nbody\n", i, i);
                stream << "M 100644 inline trash/note-" << i << ".md\n"
                       << "data " << doc.size() << "\n"
                       << doc << "\n";
            }
            if (i % 100 == 60) stream << "D trash/note-" << i - 10 << ".md\n";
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

std::size_t lines_of(const std::string& text) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
    return lines;
}

// One side of a row: its runs, and once they are done the medians of their wall and processor
// times, a call's share of each.
struct Side {
    bench::Cost runs;
    bench::Cost figure;
    void keep(const bench::Cost& cost) { bench::keep_fastest(runs, cost); }
    void settle(int calls) {
        figure = bench::medians(runs);
        figure.wall /= calls;
        figure.cpu /= calls;
    }
};

// Runs `ours` and `anchor` alternately, `before` (untimed) ahead of each run of ours; each run is
// `calls` calls, so that a read of a millisecond is not lost in the reading of the clocks. Both
// sides count the database server's processor time. Fails when a call's answer is wrong.
template <class Before, class Ours, class Anchor>
std::pair<Side, Side> alternate(int calls, Before&& before, Ours&& ours, Anchor&& anchor) {
    const pid_t server = bench::postmaster_pid(test::cluster().settings().data_dir);
    Side mine;
    Side theirs;
    for (int run = 0; run < runs(); ++run) {
        before();
        mine.keep(bench::cost_of(
            [&] {
                for (int call = 0; call < calls; ++call) ours();
            },
            {server}));
        theirs.keep(bench::cost_of(
            [&] {
                for (int call = 0; call < calls; ++call) anchor();
            },
            {server}));
    }
    mine.settle(calls);
    theirs.settle(calls);
    return {mine, theirs};
}

// Runs git in the repository and gives its output's line count; throws when it fails.
std::size_t git_lines(const fs::path& root, std::vector<std::string> args) {
    process::Spec spec;
    spec.argv = {"/usr/bin/git", "-C", root.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stderr_stream = process::Stream::Null;
    const process::Result result = process::run(spec);
    if (!result.succeeded()) throw Error(fmt::format("git {} exited {}", args[0], result.exit_code));
    return lines_of(result.out);
}

void expect(std::size_t found, std::size_t wanted, const char* what) {
    if (found != wanted) throw Error(fmt::format("{} found {} of {}", what, found, wanted));
}

int row(const char* name, const std::pair<Side, Side>& sides, bool held) {
    const auto& [mine, theirs] = sides;
    fmt::print("{}: {:.3f} ms ({:.3f} ms processor) against {:.3f} ms ({:.3f} ms processor)\n", name,
               mine.figure.wall * 1000, mine.figure.cpu * 1000, theirs.figure.wall * 1000,
               theirs.figure.cpu * 1000);
    std::fflush(stdout);
    const std::string note = fmt::format(" {}", name);
    return bench::print_ratios(mine.figure, theirs.figure, held ? 1.0 : 0, note.c_str());
}

int measure() {
    const Project& made = project();
    const std::size_t changes = static_cast<std::size_t>((commits() + 9) / 10);
    const std::size_t deletions = static_cast<std::size_t>((commits() - 60 + 99) / 100);
    const std::vector<std::string> log_file = {"log", "--format=%H", "--", MEASURED};
    auto git_log = [&] { expect(git_lines(made.root, log_file), changes, "git log"); };
    auto history = [&] {
        expect(wiki::file_history(made.pool, made.id, MEASURED).size(), changes, "history");
    };
    auto forget = [&] {
        db::Lease connection = made.pool.acquire();
        connection->exec("delete from history_marks where project_id = $1", {db::param(made.id)});
        // The forgotten rows stay as dead versions of the very keys the next recording inserts, and
        // each insert would visit its key's dead versions: a project's real first recording meets
        // none of them, so they are cleared before it, outside the measured time.
        connection->exec("vacuum history_commits, history_paths, history_deletions, history_marks");
    };
    auto nothing = [] {};
    int failed = 0;

    // First, while no commit is recorded yet: the read that records them, then one that reads the rows.
    failed |= row("first_read",
                  alternate(
                      1, forget,
                      [&] {
                          history();
                          history();
                      },
                      [&] {
                          git_log();
                          git_log();
                      }),
                  !tiny());
    // The server's autovacuum visits the tables after a recording of this size; the reads below are
    // measured in the state it leaves, not in the moment between the recording and its visit.
    made.pool.acquire()->exec("vacuum history_commits, history_paths, history_deletions, history_marks");
    failed |= row("file_history", alternate(tiny() ? 20 : 5, nothing, history, git_log), true);
    failed |=
        row("walk",
            alternate(
                1, nothing,
                [&] { expect(history::file_history(made.root, MEASURED).size(), changes, "walk"); }, git_log),
            !tiny());
    const std::vector<std::string> log_last = {"log", "-1", "--format=%an", "--", MEASURED};
    failed |= row("doc_last_editor",
                  alternate(
                      tiny() ? 20 : 10, nothing,
                      [&] {
                          const auto entry = wiki::doc_last_editor(made.pool, made.id, MEASURED);
                          expect(entry ? 1 : 0, 1, "doc_last_editor");
                      },
                      [&] { expect(git_lines(made.root, log_last), 1, "git log -1"); }),
                  true);
    const std::vector<std::string> log_deleted = {"log", "--diff-filter=D", "--name-only", "--format="};
    failed |= row("list_deleted_docs",
                  alternate(
                      tiny() ? 5 : 1, nothing,
                      [&] {
                          expect(wiki::list_deleted_docs(made.pool, made.id).size(), deletions,
                                 "list_deleted_docs");
                      },
                      [&] { expect(git_lines(made.root, log_deleted), deletions, "git log -D"); }),
                  true);
    return failed;
}

}  // namespace
}  // namespace pelko

int main() {
    try {
        return pelko::measure();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", pelko::full_message(e).c_str());
        return 1;
    }
}
