#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "sync/sync.hpp"
#include "sync/world.hpp"

// The signed-in machine of SyncWorld with a local identity, and a teammate: a clone of the bare
// repository made with the git command line, which commits and pushes straight into it.
namespace pelko::test {

class PullWorld : public SyncWorld {
public:
    void SetUp() override {
        SyncWorld::SetUp();
        db::Lease(pool.acquire())
            ->exec(R"(insert into users (name, email) values ('Ann', 'ann@example.com'))");
        mate = temp_dir("mate") / "clone";
        run_git({"init", "-q", "-b", "master", mate.string()});
        mate_git({"config", "user.name", "Bob"});
        mate_git({"config", "user.email", "bob@example.com"});
        mate_git({"remote", "add", "origin", bare.string()});
    }

    std::pair<int, std::string> mate_git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-C", mate.string()});
        return run_git(args);
    }

    // The teammate takes what the remote holds now.
    void mate_sync() {
        if (mate_git({"fetch", "-q", "origin"}).first != 0) return;
        mate_git({"reset", "-q", "--hard", "origin/master"});
    }

    // The teammate writes (or, with no content, deletes) files, commits and pushes.
    void mate_commit(const std::vector<std::pair<std::string, std::optional<std::string>>>& files,
                     const std::string& message = "mate") {
        for (const auto& [path, content] : files) {
            if (content) {
                write_file(mate / path, *content);
            } else {
                std::filesystem::remove(mate / path);
            }
        }
        mate_git({"add", "-A"});
        ASSERT_EQ(mate_git({"commit", "-q", "-m", message}).first, 0);
        ASSERT_EQ(mate_git({"push", "-q", "origin", "HEAD:refs/heads/master"}).first, 0);
    }

    sync::PullOutcome pull() { return sync::pull_project_from(pool, project.id, url(), "pelko", token); }

    std::optional<std::string> pending_head() {
        return db::Lease(pool.acquire())
            ->exec(R"(select pending_remote_head from projects where id = $1)", {db::param(project.id)})
            .get(0, 0);
    }

    struct ConflictRow {
        std::string rel_path;
        std::optional<std::string> base, ours, theirs;
        bool operator==(const ConflictRow&) const = default;
    };
    std::vector<ConflictRow> conflict_rows() {
        db::Result rows =
            db::Lease(pool.acquire())
                ->exec(
                    R"(select rel_path, base_oid, ours_oid, theirs_oid from sync_conflicts where project_id = $1 order by rel_path)",
                    {db::param(project.id)});
        std::vector<ConflictRow> out;
        for (int r = 0; r < rows.rows(); ++r)
            out.push_back({rows.text(r, 0), rows.get(r, 1), rows.get(r, 2), rows.get(r, 3)});
        return out;
    }

    std::string blob_id(const std::string& rev_path) {
        return first_line(run_git({"-C", mate.string(), "rev-parse", rev_path}).second);
    }

    std::filesystem::path mate;
};

}  // namespace pelko::test
