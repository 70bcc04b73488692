#pragma once

// The generated project tree of the index benchmark, which the search benchmark reads too: pages
// spread over folders, each linking to three others by title, and every tenth document a record
// of a "tasks" collection, committed once with the git command line.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko::bench {

// Documents per folder, and one record of the collection for every this many documents.
inline constexpr int FOLDER_SIZE = 100;
inline constexpr int RECORD_EVERY = 10;

// 10,000 documents; 50 with PELKO_BENCH_TINY set; PELKO_BENCH_DOCUMENTS=N asks for N.
inline int document_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_DOCUMENTS")) {
        const int documents = std::atoi(asked);
        if (documents > 0) return documents;
    }
    return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 10'000;
}

inline void write_tree_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Error("could not write " + path.string());
}

inline std::string title_of(int index) { return fmt::format("Document {}", index); }

// Where document `index` lies below the project folder.
inline std::string document_path(int index) {
    if (index % RECORD_EVERY == 0) return fmt::format("tasks/records/task-{}.md", index);
    return fmt::format("notes/f{}/doc-{}.md", index / FOLDER_SIZE, index);
}

inline void generate_tree(const std::filesystem::path& root, int documents) {
    write_tree_file(root / "tasks/_collection.yaml",
                    "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open, done]\n"
                    "  - name: estimate\n    type: number\n");
    write_tree_file(root / "tasks/_views/board.yaml", "name: Board\ntype: board\ngroup_by: status\n");
    for (int index = 0; index < documents; ++index) {
        const std::string links =
            fmt::format("See [[{}]], [[{}]] and [[{}]].", title_of((index + 1) % documents),
                        title_of((index * 7 + 3) % documents), title_of(index / 2));
        const std::string body = fmt::format(
            "{}\n\nThe quick brown fox jumps over the lazy dog, paragraph one of document {}.\n\n"
            "- a point\n- another point\n\n{}\n",
            links, index, "Closing words of the document, long enough to give the search vector some text.");
        if (index % RECORD_EVERY == 0) {
            write_tree_file(
                root / document_path(index),
                fmt::format("---\nid: DOC{}\ntitle: {}\nstatus: {}\nestimate: {}\n---\n\n{}", index,
                            title_of(index), index % 20 == 0 ? "open" : "done", index % 8, body));
        } else {
            write_tree_file(root / document_path(index),
                            fmt::format("---\nid: DOC{}\ntype: note\ntitle: {}\naliases: [d{}]\n"
                                        "created: 2024-01-01T00:00:00Z\nupdated: 2024-01-02T00:00:00Z\n"
                                        "tags: [bench, f{}]\n---\n\n{}",
                                        index, title_of(index), index, index / FOLDER_SIZE, body));
        }
    }
}

inline void git(const std::filesystem::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Bench", "-c",
                               "user.email=bench@example.com", "-c", "commit.gpgsign=false"});
    auto [status, out] = test::run_git(args);
    if (status != 0) throw Error(fmt::format("git {} exited with {}", args.at(8), status));
}

// The anchor's commit: `git add -A`, then `git commit`, as a user runs them.
inline void commit_tree(const std::filesystem::path& root) {
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "bench tree"});
}

// The commit of a project set up for a measurement, with git's automatic repack off in its
// repository: after a commit of thousands of new objects git starts packing them in the
// background, and that repack would run beside the measurement that follows.
inline void commit_setup_tree(const std::filesystem::path& root) {
    git(root, {"config", "gc.auto", "0"});
    commit_tree(root);
}

// One managed project holding the generated tree, committed once, in a database of its own.
struct TreeProject {
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    std::filesystem::path root;
};

// `edit` may change the generated tree before it is committed.
inline std::unique_ptr<TreeProject> make_tree_project(
    std::string_view name, int documents,
    const std::function<void(const std::filesystem::path&)>& edit = {}) {
    auto made = std::make_unique<TreeProject>();
    made->pool = db::connect(test::fresh_database_url(name));
    const std::filesystem::path workspace_root = test::temp_dir(name);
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
    if (edit) edit(made->root);
    commit_setup_tree(made->root);
    return made;
}

}  // namespace pelko::bench
