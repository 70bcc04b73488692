#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/watch.hpp"
#include "sync/blob_heal.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::sync {

namespace {

std::string read_mode(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select mode from projects where id = $1)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id)});
    if (rows.rows() != 1) throw Error(workspace::project_not_found(project_id), Error::Origin::Database);
    return rows.text(0, 0);
}

ProjectRemote read_remote(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select remote_kind, remote_repo from projects where id = $1)";
    db::Result rows = [&] {
        db::Lease connection = pool.acquire();
        return connection->exec(SQL, {db::param(project_id)});
    }();
    if (rows.rows() == 0) throw Error("project not found: " + project_id);
    return ProjectRemote::resolve(rows.text(0, 0), rows.get(0, 1));
}

// Pushes unless the project's catch-up is under way; false then. No catch-up of the project
// begins until the push is over.
bool push_unless_catching_up(const std::string& project_id, const db::Pool& pool, const std::string& url,
                             const ProjectRemote& remote) {
    std::optional<watcher::CatchUpBarrier> barrier = watcher::bar_catch_up(project_id);
    if (!barrier) return false;
    push_with_auth_retry(project_id, pool, url, remote);
    return true;
}

SyncOutcome postponed(std::vector<std::string> paths) {
    return SyncOutcome{SyncOutcome::Kind::Postponed, std::move(paths)};
}

// The first pull's outcome into the cycle's list; true when the cycle must stop on conflicts.
bool take(const PullOutcome& pulled, std::vector<std::string>& paths) {
    paths.insert(paths.end(), pulled.paths.begin(), pulled.paths.end());
    return pulled.kind == PullOutcome::Kind::Conflicts;
}

}  // namespace

SyncOutcome sync_project(const db::Pool& pool, const std::string& project_id) {
    // The cycle works on the project as its own organisation's work, with that organisation's
    // session alone: another organisation's session would carry this project's history to the
    // cloud as the other's (the scheduler keeps a refused project until the signed-in
    // organisation changes).
    const workspace::RowWork work(pool, project_id);
    if (work.apart()) throw Error(std::string(cloud::OTHER_ORG));
    if (read_mode(pool, project_id) != "managed") return SyncOutcome{SyncOutcome::Kind::Synced, {}};
    ProjectRemote remote = read_remote(pool, project_id);
    std::string url = remote.url(project_id);

    std::vector<std::string> paths;
    bool conflicts = take(pull_with_auth_retry(project_id, pool, url, remote), paths);
    detail::check_not_abandoned();
    // A download that failed earlier (the store refused it, the network dropped) left pointer
    // text or nothing where a file's bytes belong, and nothing else would fetch them again before
    // the next start; a cycle that reached the remote tries each of them once more.
    auto [workspace, project] = load_project(pool, project_id);
    blobs::reconcile_pointers(pool, workspace, project);
    if (conflicts) return SyncOutcome{SyncOutcome::Kind::Conflicts, std::move(paths)};
    detail::check_not_abandoned();
    if (remote.kind == ProjectRemote::Kind::Cloud) {
        // A blob whose upload failed is marked and sent again by a later cycle, and the blobs after
        // it are still sent; the push waits until every blob is in the store, since a teammate who
        // pulled a pointer before its bytes would have a file it cannot open.
        std::vector<Error> not_sent;
        try {
            not_sent = upload_pending_blobs(project_id, pool);
        } catch (const std::exception& e) {
            throw caused_by("blob upload pending — push postponed", e);
        }
        if (!not_sent.empty()) throw caused_by("blob upload pending — push postponed", not_sent.front());
    }
    detail::check_not_abandoned();
    try {
        if (!push_unless_catching_up(project_id, pool, url, remote)) return postponed(std::move(paths));
        return SyncOutcome{SyncOutcome::Kind::Synced, std::move(paths)};
    } catch (const std::exception& e) {
        if (!is_push_rejection(e)) throw;
    }
    // The remote moved on between our pull and push: take the new commits and push once more.
    detail::check_not_abandoned();
    if (take(pull_with_auth_retry(project_id, pool, url, remote), paths)) {
        return SyncOutcome{SyncOutcome::Kind::Conflicts, std::move(paths)};
    }
    detail::check_not_abandoned();
    if (!push_unless_catching_up(project_id, pool, url, remote)) return postponed(std::move(paths));
    return SyncOutcome{SyncOutcome::Kind::Synced, std::move(paths)};
}

}  // namespace pelko::sync
