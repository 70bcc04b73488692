#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/db.hpp"
#include "workspace/workspace.hpp"

// Project sync: the one channel into the sync scheduler, through which everything that wants
// a project synced sends its message, the per-project counts that sync reports, the project's
// remote with its credentials, and the push with the upload of large files' bytes before it.
namespace pelko::sync {

// A local change of the project was committed; the scheduler syncs it 30 s after the latest
// such mark, under the trigger "local-change".
struct Touch {
    static constexpr std::string_view TRIGGER = "local-change";
    std::string project_id;

    bool operator==(const Touch&) const = default;
};

// A request to sync the project at once, under `trigger` (a fixed text such as
// AGENT_TURN_END).
struct SyncNow {
    std::string project_id;
    std::string trigger;

    bool operator==(const SyncNow&) const = default;
};

// The trigger of the sync asked for when an agent turn in the project has ended.
inline constexpr std::string_view AGENT_TURN_END = "agent-turn-end";

// One message into the scheduler. The scheduler's other kinds join this variant.
using SyncMsg = std::variant<Touch, SyncNow>;

struct SyncQueue;

// The receiving end of the channel into the scheduler: unbounded, any number of senders, one
// receiver.
class SyncReceiver {
public:
    explicit SyncReceiver(std::shared_ptr<SyncQueue> queue);

    // The oldest message not yet received, waiting at most `timeout` for one; none when none
    // came in that time.
    std::optional<SyncMsg> recv_for(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<SyncQueue> queue_;
};

// Installs the process-wide sender SYNC_TX and gives its receiver. Until a sender is
// installed every send is dropped: changes made before the scheduler starts are not
// remembered. None when a sender is installed already; its receiver keeps the messages.
std::optional<SyncReceiver> install_sync_channel();

// Removes the installed sender, so later sends are dropped again; nothing happens without one.
void uninstall_sync_channel();

// Marks the project for a sync (a Touch message). Does nothing while no sender is installed.
// Never waits and never fails.
void touch(const std::string& project_id);

// Asks for a sync of the project now (a SyncNow message). Does nothing while no sender is
// installed. Never waits and never fails.
void sync_now(const std::string& project_id, std::string_view trigger);

// The number of the project's files rows kept on this machine only. Throws the database error.
std::int64_t local_only_count(const db::Pool& pool, const std::string& project_id);

// ---- the project's remote and its credentials ------------------------------------

// The built-in web host of GitHub remotes; the setting GITHUB_URL replaces it while the
// configuration gate is open, so tests reach a loopback git host.
inline constexpr const char* BUILTIN_GITHUB_URL = "https://github.com";

// The git remote a project syncs with: the cloud service's git endpoint of the project, or a
// GitHub repository "owner/name".
struct ProjectRemote {
    enum class Kind { Cloud, GitHub };
    Kind kind = Kind::Cloud;
    // "owner/name" exactly as stored; empty for the cloud remote.
    std::string repo;

    // The remote of a projects row's remote_kind and remote_repo. "pelko" is the cloud remote
    // (a stale repo is dropped); "github" needs a repo ("github remote without a repo") of two
    // parts of ASCII letters, digits, "-", "." and "_", neither "." nor ".." ("invalid github
    // repo: {}"); any other kind, compared exactly, is "unknown remote kind: {}".
    static ProjectRemote resolve(std::string_view kind, std::optional<std::string> repo);

    // The git URL: "{cloud base}/git/{project id}", or "{GitHub host}/{repo}.git".
    std::string url(const std::string& project_id) const;

    // The git user name that goes with the token: "pelko" or "x-access-token".
    std::string_view user_name() const;

    bool operator==(const ProjectRemote&) const = default;
};

// The token to present now: the cloud remote's is the active organisation's stored access
// token as stored ("auth: no session" without one, the store's error unchanged); a GitHub
// remote's is the installation token. Blocking.
std::string current_token(const ProjectRemote& remote);

// A token after a forced renewal: the cloud session through the session refresh ("auth: {}"
// with its failure), or a freshly minted installation token after the cached one is dropped.
// Blocking.
std::string refreshed_token(const ProjectRemote& remote);

// The tests on a sync error's outermost message, lower-cased. Authentication: "401",
// "unauthorized", "authentication" or "auth:". Rejection: "rejected", "non-fast-forward" or
// "fetch first". Remote size limit: "gh001", "exceeds github's file size limit", "file size
// limit of 100" or "pack exceeds maximum allowed size".
bool is_auth_failure(const std::exception& error);
bool is_push_rejection(const std::exception& error);
bool is_remote_limit(const std::exception& error);

// The sentence shown for a remote size limit: the per-push one when the remote spoke of the
// pack's size, else the one about a file.
std::string remote_limit_message(const std::exception& error);

// Runs `attempt(user name, token)` with the current token and, when it fails as an
// authentication failure, once more with a refreshed token. A failing token routine ends the
// run with its own error (a failed refresh drops the first attempt's error); there is never a
// third attempt. Blocking.
template <class Attempt>
auto with_auth_retry(const ProjectRemote& remote, Attempt&& attempt)
    -> decltype(attempt(std::string_view{}, std::string{})) {
    std::string token = current_token(remote);
    try {
        return attempt(remote.user_name(), token);
    } catch (const std::exception& error) {
        if (!is_auth_failure(error)) throw;
    }
    return attempt(remote.user_name(), refreshed_token(remote));
}

// ---- the push --------------------------------------------------------------------

// The project row and its workspace: "project not found: {}" without a row; the workspace's
// read errors pass through.
std::pair<workspace::Workspace, workspace::Project> load_project(const db::Pool& pool,
                                                                 const std::string& project_id);

// The one git push of a project folder, on the calling thread: none when the repository has
// no commit yet; HEAD's commit id without contacting the remote when it equals
// `last_synced_commit`; otherwise HEAD's branch pushed (unforced) to the same branch at `url`
// with the credential pair, and HEAD's commit id. The credential goes only to the URL's own
// scheme, host and port, over https or over plain http to loopback, and no redirect to
// another host is followed. Throws "open the project repo" (context), "push failed: {}{}"
// (the transfer's error) or "push rejected: {}{}" (a refused reference, or a push that the
// library refused because the remote holds commits this history lacks), where the second
// part is "; remote: {}" with the end of the remote's progress text when it sent any.
std::optional<std::string> push_once(const std::filesystem::path& folder, const std::string& url,
                                     std::string_view user_name, const std::string& password,
                                     const std::optional<std::string>& last_synced_commit);

// One push attempt with one credential pair, and its bookkeeping: every file row read before
// the push gets synced_commit = its last_commit unless a newer commit touched it meanwhile,
// and the project's last_synced_commit becomes the pushed head. Nothing is written after a
// failure or when there is no commit yet. The git work runs on the blocking pool ("push task
// panicked" when that task is lost). Blocking.
void push_project_to(const db::Pool& pool, const std::string& project_id, const std::string& url,
                     std::string_view user_name, const std::string& password);

// push_project_to through with_auth_retry. Blocking.
void push_with_auth_retry(const std::string& project_id, const db::Pool& pool, const std::string& url,
                          const ProjectRemote& remote);

// ---- the upload of pending blobs -------------------------------------------------

// Sends the bytes of every offloaded file of the project that the object store lacks, in path
// order, and marks each row once the store has them. A row whose working file is missing or
// holds other bytes is passed over only when HEAD no longer commits that pointer at that
// path; while HEAD still does, pushing would publish a pointer whose bytes nobody can fetch,
// so the upload fails under "upload blob for {}" and the push waits for the watcher's next
// commit of the file. Any other failure of a file is "upload blob for {}" with its cause; the
// rows after it are not tried. Blocking.
void upload_pending_blobs(const std::string& project_id, const db::Pool& pool);

}  // namespace pelko::sync
