#include <git2.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "identity/identity.hpp"
#include "index/indexer.hpp"
#include "index/watcher.hpp"
#include "sync/blob_heal.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/git.hpp"
#include "util/json.hpp"
#include "util/keyed_lock.hpp"
#include "util/log.hpp"

namespace pelko::sync {

namespace fs = std::filesystem;

namespace detail {

namespace {
thread_local std::shared_ptr<std::atomic<bool>> ABANDONED;
}

void check_not_abandoned() {
    if (ABANDONED && ABANDONED->load()) throw Error("sync cycle abandoned");
}

AbandonScope::AbandonScope(std::shared_ptr<std::atomic<bool>> flag) : previous_(std::move(ABANDONED)) {
    ABANDONED = std::move(flag);
}

AbandonScope::~AbandonScope() { ABANDONED = std::move(previous_); }

}  // namespace detail

namespace {

std::optional<std::string> pending_remote_head(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select pending_remote_head from projects where id = $1)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id)});
    if (rows.rows() == 0) throw Error("project not found: " + project_id, Error::Origin::Database);
    return rows.get(0, 0);
}

void clear_last_synced(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(update projects set last_synced_commit = null where id = $1)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id)});
}

void record_conflict(const db::Pool& pool, const std::string& project_id, const RawConflict& conflict) {
    static constexpr std::string_view SQL =
        R"(insert into sync_conflicts (project_id, rel_path, base_oid, ours_oid, theirs_oid) values ($1, $2, $3, $4, $5) on conflict (project_id, rel_path) do update set base_oid = excluded.base_oid, ours_oid = excluded.ours_oid, theirs_oid = excluded.theirs_oid)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::param(conflict.rel_path), conflict.base_oid,
                           db::param(conflict.ours_oid), db::param(conflict.theirs_oid)});
}

void set_pending_remote_head(const db::Pool& pool, const std::string& project_id, const std::string& head) {
    static constexpr std::string_view SQL = R"(update projects set pending_remote_head = $1 where id = $2)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(head), db::param(project_id)});
}

void clear_pending_remote_head(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(update projects set pending_remote_head = null where id = $1)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id)});
}

// The paths of the project this machine keeps local-only. Read while the remote's objects
// arrive, since the check needs no more of the plan than its paths.
std::set<std::string> local_only_paths(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path from files where project_id = $1 and local_only)";
    db::Result rows = db::Lease(pool.acquire())->exec(SQL, {db::param(project_id)});
    std::set<std::string> paths;
    for (int row = 0; row < rows.rows(); ++row) paths.insert(rows.text(row, 0));
    return paths;
}

// The first path of the plan, in plan order, that brings content where this machine keeps a
// local-only file.
std::optional<std::string> first_local_only(const std::set<std::string>& local,
                                            const std::vector<ChangedFile>& changed) {
    if (local.empty()) return std::nullopt;
    for (const ChangedFile& change : changed) {
        if (change.content && local.contains(change.rel_path)) return change.rel_path;
    }
    return std::nullopt;
}

// The pull lock of a project: held while a pull is applied or a left one is finished, from its
// record written until the branch moved, so that the start's finishing of a left pull never
// takes the record of one this process is applying. Its holder waits for the apply task, which
// takes the repository lock on a thread of its own: no thread takes the pull lock under a lock
// that task waits for while a pull of the project may be under way. A plain mutex, as the ranked
// order sees only one thread's locks and would refuse a sync run under the repository lock.
using PullLock = std::mutex;

KeyedLocks<std::string, PullLock>::Handle pull_lock(const std::string& project_id) {
    static auto* locks = new KeyedLocks<std::string, PullLock>();
    return locks->get(project_id);
}

using PullHold = std::unique_lock<PullLock>;

// Brings the plan's changes into the index rows (one transaction) while the working folder and
// the index take them on the blocking pool, then moves the branch, then brings in the real bytes
// of pulled pointer files; gives every changed path in plan order. The branch moves only once the
// rows are committed, so that a kill at any point leaves the old head (as a kill during the
// checkout always could) or the new head with its rows, never the new head without them. The rows
// and the checkout are each about half of a large pull, and neither needs the other. The plan's
// changes move to the task, which may outlive a cycle that gave up on it, instead of being copied.
// The pull is recorded first (write_pull_journal), before any row or file changes. `held` is the
// project's pull lock, let go before the downloads.
std::vector<std::string> apply_changes(const db::Pool& pool, const workspace::Project& project,
                                       const fs::path& root, PullPlan& plan,
                                       const std::set<std::string>& local_only, PullHold& held) {
    if (std::optional<std::string> taken = first_local_only(local_only, plan.changed)) {
        throw Error(
            "sync paused: a teammate added " + json::debug_quote(*taken) +
            " where you have a local file that's too large/secret to sync — remove or rename it to let "
            "sync continue");
    }

    write_pull_journal(root, plan.expected_head, plan.target, plan.changed, plan.target_at_remote);
    auto changed = std::make_shared<const std::vector<ChangedFile>>(std::move(plan.changed));
    plan.changed.clear();
    // The pointer files first, by their place among the changes: the task needs their paths, and
    // it starts before the rows' own list of the changes is built.
    std::vector<std::pair<std::string, blobs::BlobPointer>> pointers;
    std::vector<std::size_t> pointer_at;
    for (std::size_t at = 0; at < changed->size(); ++at) {
        const ChangedFile& change = (*changed)[at];
        if (!change.content || change.link) continue;
        if (std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(*change.content)) {
            pointers.emplace_back(change.rel_path, *pointer);
            pointer_at.push_back(at);
        }
    }
    std::vector<std::string> pointer_paths;
    pointer_paths.reserve(pointers.size());
    for (const auto& [path, pointer] : pointers) pointer_paths.push_back(path);
    auto rows_written = std::make_shared<std::promise<void>>();
    std::shared_future<void> rows = rows_written->get_future().share();
    std::future<void> applying = detail::start_blocking<void>(
        "apply task panicked", [root, project_id = project.id, expected = plan.expected_head,
                                target = plan.target, pointer_paths, changed, rows] {
            // The watcher sees every file written here before the branch holds it: a change it
            // handled meanwhile would commit the teammate's content as this machine's, write the
            // index under the one staged here and move the branch under the pull. It waits
            // instead, and finds the file unchanged once the branch has moved. The rows are
            // written without this lock, and never wait for anything its holders wait for.
            watcher::RepoLock lock = watcher::repo_lock(project_id);
            std::lock_guard guard(*lock);
            apply_pull(root, expected, target, pointer_paths, *changed, [rows] { rows.get(); });
        });

    std::vector<std::string> paths;
    try {
        std::vector<watcher::CommittedChange> changes;
        changes.reserve(changed->size());
        std::size_t next_pointer = 0;
        for (std::size_t at = 0; at < changed->size(); ++at) {
            const ChangedFile& change = (*changed)[at];
            watcher::CommittedChange& indexed = changes.emplace_back();
            indexed.rel_path = change.rel_path;
            if (!change.content) {
                indexed.kind = watcher::CommittedChange::Kind::Removed;
            } else if (next_pointer < pointer_at.size() && pointer_at[next_pointer] == at) {
                indexed.kind = watcher::CommittedChange::Kind::Pointer;
                indexed.sha256 = pointers[next_pointer++].second.sha256;
            } else {
                indexed.bytes = *change.content;
                indexed.link = change.link;
            }
        }
        // The rows of the remote's own head hold what the remote holds, so no push needs to confirm
        // them: they are written synced, where they would otherwise count as pending until the push
        // step of a cycle, which a pull finished at the next start after a kill has none of.
        watcher::index_committed(
            pool, project, root, changes, plan.target, nullptr,
            plan.target_at_remote ? watcher::FileRows::AtRemote::Yes : watcher::FileRows::AtRemote::No);
        // The paths given back are the rows' own, taken once the rows are written, so that a large
        // pull holds no further copy of every path while its rows and files are written.
        paths.reserve(changes.size());
        for (watcher::CommittedChange& indexed : changes) paths.push_back(std::move(indexed.rel_path));
        rows_written->set_value();
    } catch (...) {
        rows_written->set_exception(std::current_exception());
        // The task stops before the branch moves; its own failure says less than this one.
        applying.wait();
        throw;
    }
    detail::finish_blocking(applying, "apply task panicked");
    held.unlock();
    detail::check_not_abandoned();
    if (!pointers.empty()) materialize_pointers(project.id, root, pointers);
    return paths;
}

// finish_left_pull under the project's pull lock, which `held` holds.
void finish_left_pull_held(const db::Pool& pool, const workspace::Project& project, const fs::path& root,
                           PullHold& held) {
    if (!pull_journal_left(root)) return;
    std::optional<PullPlan> plan = detail::run_blocking<std::optional<PullPlan>>(
        "finish task panicked", [root, project_id = project.id] {
            watcher::RepoLock lock = watcher::repo_lock(project_id);
            std::lock_guard guard(*lock);
            return undo_left_pull(root);
        });
    if (plan) apply_changes(pool, project, root, *plan, local_only_paths(pool, project.id), held);
}

}  // namespace

void finish_left_pull(const db::Pool& pool, const workspace::Workspace& workspace,
                      const workspace::Project& project) {
    const fs::path root = workspace::project_root(workspace, project);
    if (!pull_journal_left(root)) return;
    {
        KeyedLocks<std::string, PullLock>::Handle lock = pull_lock(project.id);
        PullHold held(*lock);
        finish_left_pull_held(pool, project, root, held);
    }
    // The cycle the kill cut off never reached its push, which a merge made here still needs; the
    // start's look for projects waiting for a push may have come before these rows were written,
    // and would leave them pending until the project's next change.
    request_sync_now(project.id, STARTUP);
}

void materialize_pointers(const std::string& project_id, const fs::path& root,
                          const std::vector<std::pair<std::string, blobs::BlobPointer>>& pointers) {
    // Three workers take the pointers in turn, so no more than three downloads run at once.
    constexpr std::size_t PERMITS = 3;
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<void>> workers;
    std::size_t count = std::min(PERMITS, pointers.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        workers.push_back(done->get_future());
        runtime::spawn_blocking([&pointers, &project_id, &root, next, done] {
            for (std::size_t item = next->fetch_add(1); item < pointers.size(); item = next->fetch_add(1)) {
                const auto& [path, pointer] = pointers[item];
                try {
                    blobs::materialize(project_id, root, path, pointer);
                } catch (const std::exception& e) {
                    log::to_stderr("blob materialize: " + path + ": " + full_message(e));
                }
            }
            done->set_value();
        });
    }
    for (std::future<void>& worker : workers) worker.wait();
}

void finalize_merge(const db::Pool& pool, const std::string& project_id, const fs::path& root,
                    const watcher::Author& author) {
    std::optional<std::string> pending = pending_remote_head(pool, project_id);
    if (!pending) return;
    detail::run_blocking<void>("finalize task panicked", [root, theirs_hex = *pending, author] {
        git::Repository repo = git::open(root);
        git_reference* head_raw = nullptr;
        git::check(git_repository_head(&head_raw, repo.get()));
        git::Reference head(head_raw);
        git_object* ours_raw = nullptr;
        git::check(git_reference_peel(&ours_raw, head.get(), GIT_OBJECT_COMMIT));
        git::Commit ours(reinterpret_cast<git_commit*>(ours_raw));
        git_oid theirs_id;
        git::check(git_oid_fromstr(&theirs_id, theirs_hex.c_str()));
        git_commit* theirs_raw = nullptr;
        git::check(git_commit_lookup(&theirs_raw, repo.get(), &theirs_id));
        git::Commit theirs(theirs_raw);
        const git_oid* ours_id = git_commit_id(ours.get());
        if (git_oid_equal(ours_id, &theirs_id) ||
            git_graph_descendant_of(repo.get(), ours_id, &theirs_id) == 1) {
            return;
        }
        git_tree* tree_raw = nullptr;
        git::check(git_commit_tree(&tree_raw, ours.get()));
        git::Tree tree(tree_raw);
        git_signature* signature_raw = nullptr;
        git::check(git_signature_now(&signature_raw, author.name.c_str(), author.email.c_str()));
        git::Signature signature(signature_raw);
        const git_commit* parents[] = {ours.get(), theirs.get()};
        git_oid merge;
        git::check(git_commit_create(&merge, repo.get(), nullptr, signature.get(), signature.get(), nullptr,
                                     "pelko: sync (merge)", tree.get(), 2, parents));
        // Moves the branch only while it still points at the first parent: a commit the watcher
        // made meanwhile is never dropped.
        git_reference* moved = nullptr;
        git::check(git_reference_create_matching(&moved, repo.get(), git_reference_name(head.get()), &merge,
                                                 1, ours_id, "pelko: sync (merge)"));
        git_reference_free(moved);
    });
    clear_pending_remote_head(pool, project_id);
    touch(project_id);
}

PullOutcome pull_project_from(const db::Pool& pool, const std::string& project_id, const std::string& url,
                              std::string_view user_name, const std::string& token) {
    auto [workspace, project] = load_project(pool, project_id);
    fs::path root = workspace::project_root(workspace, project);

    KeyedLocks<std::string, PullLock>::Handle lock = pull_lock(project_id);
    // A pull a kill cut off goes before anything is read from the branch it was moving.
    {
        PullHold held(*lock);
        finish_left_pull_held(pool, project, root, held);
    }

    PullOutcome outcome;
    if (pending_remote_head(pool, project_id)) {
        std::int64_t open = conflict_count(pool, project_id);
        if (open > 0) {
            outcome.kind = PullOutcome::Kind::Conflicts;
            outcome.conflicts = open;
            return outcome;
        }
    }

    std::optional<identity::User> user = identity::current_user(pool);
    if (!user) throw Error("no identity for the merge author");
    watcher::Author author{user->name, user->email};

    // Every row resolved, but the merge was never recorded (its finalising failed or was cut
    // off): record it now, then pull what came since.
    if (pending_remote_head(pool, project_id)) finalize_merge(pool, project_id, root, author);

    detail::check_not_abandoned();
    // Set by the pull task once it knows the remote moved, before it fetches; read here only
    // after that task has ended.
    auto local_only = std::make_shared<std::future<std::set<std::string>>>();
    PullPlan plan = detail::run_blocking<PullPlan>(
        "pull task panicked",
        [root, url, user = std::string(user_name), token, author, local_only, pool, project_id] {
            return pull_compute(root, url, user, token, author.name, author.email, [&] {
                *local_only = detail::start_blocking<std::set<std::string>>(
                    "local-only task panicked",
                    [pool, project_id] { return local_only_paths(pool, project_id); });
            });
        });
    detail::check_not_abandoned();
    // Every plan that applies anything was fetched, so the read was started.
    auto local_only_of_plan = [&] {
        return detail::finish_blocking(*local_only, "local-only task panicked");
    };

    switch (plan.kind) {
        case PullPlan::Kind::UpToDate:
            return outcome;
        case PullPlan::Kind::NoRemoteBranch:
            clear_last_synced(pool, project_id);
            return outcome;
        case PullPlan::Kind::Apply: {
            outcome.kind = PullOutcome::Kind::Pulled;
            PullHold held(*lock);
            outcome.paths = apply_changes(pool, project, root, plan, local_only_of_plan(), held);
            return outcome;
        }
        case PullPlan::Kind::Conflicts:
            break;
    }

    // The remote's clean changes land first, conflicting files staying local, so the merge
    // commit recorded later (with HEAD's tree) keeps every teammate's change it did not conflict
    // with.
    if (!plan.target.empty()) {
        PullHold held(*lock);
        outcome.paths = apply_changes(pool, project, root, plan, local_only_of_plan(), held);
    }
    for (const RawConflict& conflict : plan.conflicts) record_conflict(pool, project_id, conflict);
    set_pending_remote_head(pool, project_id, plan.remote_head);
    if (!plan.conflicts.empty()) {
        outcome.kind = PullOutcome::Kind::Conflicts;
        outcome.conflicts = static_cast<std::int64_t>(plan.conflicts.size());
        return outcome;
    }
    finalize_merge(pool, project_id, root, author);
    outcome.kind = PullOutcome::Kind::Pulled;
    return outcome;
}

PullOutcome pull_with_auth_retry(const std::string& project_id, const db::Pool& pool, const std::string& url,
                                 const ProjectRemote& remote) {
    return with_auth_retry(remote, [&](std::string_view user_name, const std::string& token) {
        return pull_project_from(pool, project_id, url, user_name, token);
    });
}

}  // namespace pelko::sync
