#include <git2.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/git.hpp"
#include "util/unicode.hpp"

namespace pelko::sync {

namespace fs = std::filesystem;

namespace {

// libgit2 checks a push against the remote's references before it sends anything and refuses
// one that would drop the remote's commits. Those texts name no rejection of their own, yet they
// mean exactly what a remote's refusal means: another machine pushed first, so the cycle must
// pull before it pushes again.
bool is_refused_before_sending(std::string_view message) {
    return message.find("contains commits that are not present locally") != std::string_view::npos ||
           message.find("cannot push non-fastforwardable reference") != std::string_view::npos;
}

// The commits that the project's pending rows were last written by. Every one of them is in the
// history the push sends: it was committed before its row was written, and the push reads HEAD
// only after this.
std::vector<std::string> read_pending_commits(db::Connection& connection, const std::string& project_id) {
    // A file without a commit (kept on this machine) has nothing the remote could confirm, and a
    // file whose last commit is already marked synced needs no second write: a push after one
    // change rewrites that one row, not every row of the project.
    static constexpr std::string_view SQL =
        R"(select distinct last_commit from files where project_id = $1 and last_commit is not null and synced_commit is distinct from last_commit)";
    db::Result rows = connection.exec(SQL, {db::param(project_id)});
    std::vector<std::string> commits;
    commits.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) commits.push_back(rows.text(row, 0));
    return commits;
}

std::optional<std::string> read_last_synced(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select last_synced_commit from projects where id = $1)";
    db::Result rows = connection.exec(SQL, {db::param(project_id)});
    if (rows.rows() == 0) return std::nullopt;
    return rows.get(0, 0);
}

// One statement for all rows, chosen by the commits read before the push rather than row by
// row: a project of many files would otherwise send and join an id per file on every cycle. A
// file that a commit made after the read touched names a commit outside them and stays pending.
// A row that another transaction holds (the watcher writing a newer commit of it) is passed over
// instead of waited for, so the marks never wait on a writer that may itself wait on them; a row
// passed over stays pending, and the next cycle marks it without contacting the remote. The rows
// locked are updated where they lie: a row changed since the statement began is not seen there
// and stays pending too.
void mark_files_synced(db::Connection& connection, const std::string& project_id,
                       const std::vector<std::string>& commits) {
    static constexpr std::string_view SQL =
        R"(update files set synced_commit = last_commit where ctid = any(array(select ctid from files where project_id = $1 and last_commit = any($2::text[]) and synced_commit is distinct from last_commit for update skip locked)))";
    if (commits.empty()) return;
    connection.exec(SQL, {db::param(project_id), db::text_array_param(commits)});
}

void mark_project_synced(db::Connection& connection, const std::string& project_id, const std::string& head) {
    static constexpr std::string_view SQL = R"(update projects set last_synced_commit = $1 where id = $2)";
    connection.exec(SQL, {db::param(head), db::param(project_id)});
}

void roll_back(db::Connection& connection) {
    try {
        connection.exec("ROLLBACK");
    } catch (const std::exception&) {
        // A connection that cannot roll back is broken, and the pool drops it.
    }
}

// How long the marks written beside a push may hold their rows: a watcher committing one of the
// pushed files meanwhile waits for them that long at most.
constexpr auto MARKS_HELD_AT_MOST = std::chrono::seconds(1);

// Writing the marks of a large push takes a fair part of the push's own time, so they are written
// while it runs, in a transaction that commits only once the remote has taken the push: nothing
// reads a file as synced before it is, and a kill before the commit loses only the marks (the
// next cycle pushes again and finds the remote up to date). True when the marks are written and
// the push is over, the transaction still open; false when nothing is held: no rows, a failed
// write, or a push that outlasted `until`, whose marks are written after it.
bool mark_beside_push(db::Connection& connection, const std::string& project_id,
                      const std::vector<std::string>& commits,
                      std::future<std::optional<std::string>>& pushing,
                      std::chrono::steady_clock::time_point until) {
    if (commits.empty()) return false;
    try {
        connection.exec("BEGIN");
        mark_files_synced(connection, project_id, commits);
    } catch (const std::exception&) {
        // Written once more after the push, where a failure that persists is reported.
        roll_back(connection);
        return false;
    }
    if (pushing.wait_until(until) == std::future_status::ready) return true;
    roll_back(connection);
    return false;
}

}  // namespace

std::pair<workspace::Workspace, workspace::Project> load_project(const db::Pool& pool,
                                                                 const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where id = $1)";
    db::Result rows = [&] {
        db::Lease connection = pool.acquire();
        return connection->exec(SQL, {db::param(project_id)});
    }();
    if (rows.rows() == 0) throw Error("project not found: " + project_id);
    workspace::Project project = workspace::project_from_row(rows, 0);
    workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
    return {std::move(workspace), std::move(project)};
}

namespace {

struct LocalBranch {
    std::string name;
    git_oid commit;
};

// HEAD's branch and its commit; none while the repository has no commit.
std::optional<LocalBranch> local_branch(git_repository* repo) {
    git_reference* head_raw = nullptr;
    int found = git_repository_head(&head_raw, repo);
    if (found == GIT_EUNBORNBRANCH || found == GIT_ENOTFOUND) return std::nullopt;
    git::check(found);
    git::Reference head(head_raw);
    LocalBranch branch{git_reference_shorthand(head.get()), {}};
    if (!unicode::is_valid_utf8(branch.name)) branch.name = "master";
    git_object* peeled_raw = nullptr;
    git::check(git_reference_peel(&peeled_raw, head.get(), GIT_OBJECT_COMMIT));
    git::Object peeled(peeled_raw);
    branch.commit = *git_object_id(peeled.get());
    return branch;
}

// push_once, whose connection opens while the caller reads the file rows it will mark; HEAD is
// read again once `rows_read` is true, so a file committed before the push is pushed with it.
// Gives none when `rows_read` is false: nothing is pushed.
std::optional<std::string> push_after_rows(const fs::path& folder, const std::string& url,
                                           std::string_view user_name, const std::string& password,
                                           const std::optional<std::string>& last_synced_commit,
                                           std::shared_future<bool> rows_read) {
    git::Repository repo = with_context("open the project repo", [&] { return git::open(folder); });
    std::optional<LocalBranch> head = local_branch(repo.get());
    if (!head) return std::nullopt;

    detail::PushReport report{detail::CredentialGate(url, user_name, password), {}, {}};
    const detail::OriginOnly origin(url);
    git_push_options options;
    git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
    options.callbacks = detail::push_callbacks(report);
    // libgit2 follows an off-site redirect of the first request by default, and would present
    // the credentials there; the gate refuses them too, but no request should go there at all.
    options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    // The search for deltas between the pushed objects runs on every core, as git's own does.
    options.pb_parallelism = 0;

    // Declared after the report, which the connection's transport refers to until it is freed.
    git::Remote remote;
    int pushed = 0;
    // The library's message of the failed step, taken before any later call can replace it.
    std::string failure;
    // The connection is opened here so that a new branch or a fast-forward, nearly every push,
    // sends the pack written by push_fast_forward; libgit2's push takes over the open connection
    // for anything else.
    const auto connect = [&] {
        git_remote* remote_raw = nullptr;
        git::check(git_remote_create_anonymous(&remote_raw, repo.get(), url.c_str()));
        remote.reset(remote_raw);
        git_remote_connect_options connecting;
        git_remote_connect_options_init(&connecting, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
        connecting.callbacks = options.callbacks;
        connecting.follow_redirects = options.follow_redirects;
        pushed = git_remote_connect_ext(remote.get(), GIT_DIRECTION_PUSH, &connecting);
        if (pushed < 0) failure = git::last_error_message();
    };
    // A head already synced makes no request, unless it moves while the rows are read.
    if (last_synced_commit != git::to_hex(head->commit)) connect();
    if (!rows_read.get()) return std::nullopt;
    if (pushed == 0) head = local_branch(repo.get());
    if (!head) return std::nullopt;
    const std::string head_id = git::to_hex(head->commit);
    if (!remote) {
        if (last_synced_commit == head_id) return head_id;
        connect();
    }

    const std::string ref = "refs/heads/" + head->name;
    if (pushed == 0) pushed = detail::push_fast_forward(repo.get(), remote.get(), report, head->commit, ref);
    if (pushed == detail::NOT_A_FAST_FORWARD) {
        std::string refspec = ref + ":" + ref;
        char* specs[] = {refspec.data()};
        git_strarray refspecs{specs, 1};
        pushed = git_remote_push(remote.get(), &refspecs, &options);
    }
    std::string suffix = report.remote_text.suffix();
    if (pushed < 0) {
        std::string message = failure.empty() ? git::last_error_message() : failure;
        if (is_refused_before_sending(message)) throw Error("push rejected: " + message + suffix);
        throw Error("push failed: " + message + suffix);
    }
    if (report.rejection) throw Error("push rejected: " + *report.rejection + suffix);
    return head_id;
}

}  // namespace

std::optional<std::string> push_once(const fs::path& folder, const std::string& url,
                                     std::string_view user_name, const std::string& password,
                                     const std::optional<std::string>& last_synced_commit) {
    std::promise<bool> read;
    read.set_value(true);
    return push_after_rows(folder, url, user_name, password, last_synced_commit, read.get_future().share());
}

void push_project_to(const db::Pool& pool, const std::string& project_id, const std::string& url,
                     std::string_view user_name, const std::string& password) {
    auto [workspace, project] = load_project(pool, project_id);
    fs::path folder = workspace::project_root(workspace, project);

    db::Lease connection = pool.acquire();
    std::optional<std::string> last_synced = read_last_synced(*connection, project_id);

    // The rows are read while the push connects, before it reads the head it sends, so a file
    // committed while the push runs is not counted as pushed.
    std::promise<bool> rows_read;
    std::future<std::optional<std::string>> pushing = detail::start_blocking<std::optional<std::string>>(
        "push task panicked", [folder, url, user = std::string(user_name), password, last_synced,
                               read = rows_read.get_future().share()] {
            return push_after_rows(folder, url, user, password, last_synced, read);
        });
    std::vector<std::string> commits;
    try {
        commits = read_pending_commits(*connection, project_id);
    } catch (...) {
        rows_read.set_value(false);
        pushing.wait();
        throw;
    }
    rows_read.set_value(true);
    const bool marked = mark_beside_push(*connection, project_id, commits, pushing,
                                         std::chrono::steady_clock::now() + MARKS_HELD_AT_MOST);
    std::optional<std::string> head;
    try {
        head = detail::finish_blocking(pushing, "push task panicked");
    } catch (...) {
        if (marked) roll_back(*connection);
        throw;
    }
    if (!head) {
        if (marked) roll_back(*connection);
        return;
    }
    if (!marked) {
        mark_files_synced(*connection, project_id, commits);
        mark_project_synced(*connection, project_id, *head);
        return;
    }
    try {
        mark_project_synced(*connection, project_id, *head);
        connection->exec("COMMIT");
    } catch (...) {
        roll_back(*connection);
        throw;
    }
}

void push_with_auth_retry(const std::string& project_id, const db::Pool& pool, const std::string& url,
                          const ProjectRemote& remote) {
    with_auth_retry(remote, [&](std::string_view user_name, const std::string& token) {
        push_project_to(pool, project_id, url, user_name, token);
    });
}

}  // namespace pelko::sync
