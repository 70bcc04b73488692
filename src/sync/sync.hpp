#pragma once

#include <git2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "index/watcher.hpp"
#include "sync/blobs.hpp"
#include "util/record.hpp"
#include "util/sse.hpp"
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

// A change pushed from elsewhere was announced; the scheduler syncs the project 2 s later unless
// it is due sooner already.
struct RemoteChanged {
    std::string project_id;
    std::string trigger;

    bool operator==(const RemoteChanged&) const = default;
};

// The trigger of the repository events stream's announcements.
inline constexpr std::string_view REPO_EVENT = "repo-event";

// The acknowledgement that a flush waits for.
struct FlushReply {
    std::mutex mutex;
    std::condition_variable done;
    bool acknowledged = false;

    void acknowledge();
};

// Every pending project becomes due now; the scheduler acknowledges on `reply` once it has run
// them.
struct Flush {
    std::shared_ptr<FlushReply> reply;

    bool operator==(const Flush&) const = default;
};

// Wakes the flush_all_blocking that sent `flush`; nothing when it has stopped waiting.
void acknowledge(const Flush& flush);

// One message into the scheduler.
using SyncMsg = std::variant<Touch, SyncNow, RemoteChanged, Flush>;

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
void request_sync_now(const std::string& project_id, std::string_view trigger);
// The agent runtime's name for request_sync_now.
inline void sync_now(const std::string& project_id, std::string_view trigger) {
    request_sync_now(project_id, trigger);
}

// Announces a change at the remote (a RemoteChanged message with REPO_EVENT). Does nothing while
// no sender is installed.
void remote_changed(const std::string& project_id);

// Makes every pending project due now and waits until the scheduler has run them or `timeout`
// has passed, whichever is first. Returns at once while no sender is installed.
void flush_all_blocking(std::chrono::milliseconds timeout);

// The number of the project's files not yet confirmed at the remote, and of its open conflict
// rows. Throw the database error.
std::int64_t pending_count(const db::Pool& pool, const std::string& project_id);
std::int64_t conflict_count(const db::Pool& pool, const std::string& project_id);

// The index counts the project's files rows kept on this machine only.
using watcher::local_only_count;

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

// The installation tokens of a GitHub remote. The GitHub connection lives in an area above
// sync, so it registers its two calls here at start-up; until then a GitHub remote has no
// token, and asking for one fails with "no GitHub connection".
struct GithubTokens {
    std::function<std::string()> installation_token;
    std::function<void()> invalidate_token;
};
void set_github_tokens(GithubTokens tokens);

// The token to present now: the cloud remote's is the active organisation's stored access
// token as stored ("auth: no session" without one, the store's error unchanged); a GitHub
// remote's is the installation token. Blocking.
std::string current_token(const ProjectRemote& remote);

// A token after a forced renewal: the cloud session through the session refresh ("auth: {}"
// with its failure), or a freshly minted installation token after the cached one is dropped.
// Blocking.
std::string refreshed_token(const ProjectRemote& remote);

// The tests on a sync error's outermost message, lower-cased. Authentication: "401",
// "unauthorized", "authentication", "auth:" or cloud::OTHER_ORG. Rejection: "rejected",
// "non-fast-forward" or "fetch first". Remote size limit: "gh001", "exceeds github's file size
// limit", "file size limit of 100" or "pack exceeds maximum allowed size".
bool is_auth_failure(const std::exception& error);
// An authentication failure that is the refusal of work for another organisation than the
// signed-in one (cloud::OTHER_ORG in the outermost message).
bool is_other_organization(const std::exception& error);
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

// One push attempt with one credential pair, and its bookkeeping: every file row pending before
// the push gets synced_commit = its last_commit unless a commit made after that touched it (or
// another writer holds the row: it stays pending for the next cycle), and the project's
// last_synced_commit becomes the pushed head. The marks are written while the push runs and
// become visible only once the remote has taken it; nothing is kept after a failure or when
// there is no commit yet. The git work runs on the blocking pool ("push task panicked" when
// that task is lost). Blocking.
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
// commit of the file. A failure of a blob's requests costs that blob alone: it is marked (the
// marks of "blob upload" for the project, by path) and the rows after it go on; a marked blob is
// sent again by a later call once its pause is over, and its mark cleared then. Gives each
// failure of this call, "upload blob for {}" with its cause, in path order; a 401 that the
// refreshed token met too ends the call with it, since no row after it would be taken. Blocking.
std::vector<Error> upload_pending_blobs(const std::string& project_id, const db::Pool& pool);

// ---- the pull ---------------------------------------------------------------------

// One path that differs between two trees: its bytes on the new side, none for a deletion.
struct ChangedFile {
    std::string rel_path;
    std::optional<std::string> content;
    // The new side is a symbolic link whose target is `content`.
    bool link = false;

    bool operator==(const ChangedFile&) const = default;
};

// A path both sides changed: the blob ids of the common ancestor (none when both added it),
// of the local side and of the remote side.
struct RawConflict {
    std::string rel_path;
    std::optional<std::string> base_oid;
    std::string ours_oid;
    std::string theirs_oid;

    bool operator==(const RawConflict&) const = default;
};

// The git half's decision for a pull.
struct PullPlan {
    enum class Kind { UpToDate, NoRemoteBranch, Apply, Conflicts };
    Kind kind = Kind::UpToDate;
    // Apply: the local HEAD the plan was made from ("" for an adoption) and the commit the branch
    // moves to. Conflicts: the same for the remote's cleanly merged changes, committed on top of
    // the local head with every conflicting file kept local; `target` is "" when the merge
    // brings nothing but conflicts.
    std::string expected_head;
    std::string target;
    // Apply: whether `target` is the remote's own head (an adoption or a fast-forward) rather than
    // a merge made here, so that what the pull writes is at the remote already.
    bool target_at_remote = false;
    std::vector<ChangedFile> changed;
    // Conflicts only.
    std::string remote_head;
    std::vector<RawConflict> conflicts;
};

// What a pull gives the cycle: nothing pulled, the paths it changed, or the number of conflict
// rows the project waits on (with the paths the same pull brought in cleanly).
struct PullOutcome {
    enum class Kind { UpToDate, Pulled, Conflicts };
    Kind kind = Kind::UpToDate;
    std::vector<std::string> paths;
    std::int64_t conflicts = 0;
};

// The message that refuses a remote path the sync must not write (a repository folder, "..",
// a backslash, a link leading out of the project), in the path's debug form.
std::string unsafe_path_message(std::string_view path);

// The git half of a pull, on the calling thread: lists the remote's branch, fetches it over the
// same connection only when it differs from the local head, and decides. A merge without
// conflicts is committed ("pelko: sync", parents local then remote) without moving any reference.
// Every path the plan would write is checked first (unsafe_path_message). Throws "open the
// project repo", "resolve local HEAD" (contexts) or the git library's own message. `behind`,
// when given, runs once the listing shows the remote's branch differs from the local head,
// before the fetch.
PullPlan pull_compute(const std::filesystem::path& folder, const std::string& url, std::string_view user_name,
                      const std::string& token, const std::string& author_name,
                      const std::string& author_email, const std::function<void()>& behind = {});

// The paths that differ from `old_tree` to `new_tree`, in diff order, without rename detection.
std::vector<ChangedFile> changed_between(git_repository& repo, const git_tree* old_tree,
                                         const git_tree* new_tree);

// Moves the branch from `expected_head` to `target` with a safe checkout, after putting back
// the pointer text of offloaded files among `pointer_paths` whose working copy holds their
// real bytes; an empty `expected_head` adopts the remote history into a repository without
// commits. `changed` is the plan's list of the changes from `expected_head` to `target`: when
// each is a plain one (a regular file whose working copy and index entry stand as the old head
// holds them, or a new file where nothing stands), their bytes are written straight from it.
// `before_move`, when given, runs before the index or the working folder is left changed (the
// files of a direct checkout are written first, and put back when it throws); what it throws
// leaves the branch, the index and the working folder as they were, but for the pointer swaps,
// which only give working files the pointer text HEAD already holds.
// Throws "local history moved during the pull; retrying next cycle", "unnamed HEAD", the pointer
// swap's "sync paused: …" or the git library's message.
void apply_pull(const std::filesystem::path& folder, const std::string& expected_head,
                const std::string& target, const std::vector<std::string>& pointer_paths,
                const std::vector<ChangedFile>& changed, const std::function<void()>& before_move = {});

// Records the pull about to be applied in the project's repository folder, synced before it
// returns: the head it begins at ("" for an adoption), the commit it moves the branch to, whether
// that commit is the remote's own head, and every path of `changed`. apply_pull removes the record
// once the branch has moved, or once it failed with the working folder as it stood before.
void write_pull_journal(const std::filesystem::path& folder, const std::string& expected_head,
                        const std::string& target, const std::vector<ChangedFile>& changed,
                        bool target_at_remote = false);

// Whether the project's repository folder holds the record of a pull.
bool pull_journal_left(const std::filesystem::path& folder);

// For the record of a pull that a kill (or a failure part-way) cut off: when the branch still
// holds the head the pull began at, and the pull had begun to write the working folder (every
// check that could refuse it passed), every path the pull was writing is put back as that head
// holds it, in the working folder (each file replaced whole) and in the index; the pull's plan is
// given, for the pull to be applied again. None, the record removed, when the branch already
// holds the pull's commit (the pull was over), holds another commit, or the record is no record;
// none as well without a record.
std::optional<PullPlan> undo_left_pull(const std::filesystem::path& folder);

// Before a checkout: every path whose HEAD content is a pointer and whose working file holds
// the bytes it names gets the pointer text back, its bytes parked in the blob cache. Throws
// "sync paused: {} changed locally while a teammate's version arrived — retrying after the
// local change is committed" when the working bytes are others.
void prepare_pointer_swaps(git_repository& repo, const std::filesystem::path& folder,
                           const std::vector<std::string>& paths);

// One pull of the project from `url` with one credential pair: the plan, the index rows, the
// checkout, the real bytes of pulled pointer files; conflicts become sync_conflicts rows and
// projects.pending_remote_head. A pull that an earlier run left cut off is finished first
// (finish_left_pull), then a pending merge whose rows are all resolved is finalised.
PullOutcome pull_project_from(const db::Pool& pool, const std::string& project_id, const std::string& url,
                              std::string_view user_name, const std::string& token);

// pull_project_from through with_auth_retry.
PullOutcome pull_with_auth_retry(const std::string& project_id, const db::Pool& pool, const std::string& url,
                                 const ProjectRemote& remote);

// Brings back the real bytes of pulled pointer files, at most three downloads at once; a
// failure is one line "blob materialize: {}: {}" on standard error. Never fails.
void materialize_pointers(const std::string& project_id, const std::filesystem::path& root,
                          const std::vector<std::pair<std::string, blobs::BlobPointer>>& pointers);

// Finishes the pull that a killed run left cut off in the project (its record in the repository
// folder, see write_pull_journal): the files it was writing are put back as the head it began at
// holds them, and the pull's own plan is applied again, rows, checkout and branch, so that no file
// it cut is ever taken for an edit. Nothing without a record; with one, a sync of the project is
// asked for, as the cycle the kill cut off never reached its push.
// Waits for a pull of the project that this process is applying. Blocking; the start runs it
// before the catch-up reads the files.
void finish_left_pull(const db::Pool& pool, const workspace::Workspace& workspace,
                      const workspace::Project& project);

// Ends a pending merge: the commit "pelko: sync (merge)" with HEAD's tree and the parents HEAD
// and the pending remote head (none when HEAD already contains it), pending_remote_head
// cleared, and a sync of the project queued. Nothing at all when no merge is pending.
void finalize_merge(const db::Pool& pool, const std::string& project_id, const std::filesystem::path& root,
                    const watcher::Author& author);

// ---- status and conflicts ------------------------------------------------------------

// The sync badge of a project: signed in or not, and the three counts.
struct SyncStatus {
    bool enabled = false;
    std::int64_t pending = 0;
    std::int64_t conflicts = 0;
    std::int64_t local_only = 0;
    // The blobs whose upload or download failed and waits to be asked again, told as
    // units::summary tells them ("1 blob not taken; blob media/a.bin: …"); left out when none.
    std::optional<std::string> blobs_not_sent;
    std::optional<std::string> blobs_not_fetched;

    static constexpr auto FIELDS = std::tuple{
        record::field("enabled", &SyncStatus::enabled),
        record::field("pending", &SyncStatus::pending),
        record::field("conflicts", &SyncStatus::conflicts),
        record::field("local_only", &SyncStatus::local_only),
        record::field("blobs_not_sent", &SyncStatus::blobs_not_sent).omit_empty(),
        record::field("blobs_not_fetched", &SyncStatus::blobs_not_fetched).omit_empty(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The three versions of a conflicting file as text, each none when that side is absent.
struct ConflictVersions {
    std::optional<std::string> base;
    std::optional<std::string> mine;
    std::optional<std::string> theirs;

    static constexpr auto FIELDS = std::tuple{
        record::field("base", &ConflictVersions::base),
        record::field("mine", &ConflictVersions::mine),
        record::field("theirs", &ConflictVersions::theirs),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// "enabled" is false only when the active organisation's store holds no session.
SyncStatus status(const db::Pool& pool, const std::string& project_id);
// The project's conflicting paths in the database's text order.
std::vector<std::string> list_conflicts(const db::Pool& pool, const std::string& project_id);
// The base and remote blobs (invalid UTF-8 replaced) and the working file (none unless valid
// UTF-8). Throws "no conflict for {}".
ConflictVersions conflict_versions(const db::Pool& pool, const std::string& project_id,
                                   const std::string& rel_path);
// Settles one file with "keep_mine", "take_theirs" or "merged" (the text `merged`), commits it
// and deletes its row; the last row's resolution finalises the merge.
void resolve_conflict(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& resolution, const std::optional<std::string>& merged);

// Registers sync_now, sync_status, list_conflicts, conflict_versions and resolve_conflict.
void register_commands(ipc::Registry& registry);

// ---- the repository events stream ----------------------------------------------------

// The stream's time constants; tests shorten them.
struct RepoEventsTiming {
    std::chrono::milliseconds token_wait{15'000};
    std::chrono::milliseconds backoff_start{2'000};
    std::chrono::milliseconds backoff_max{60'000};
    // The longest silence between two chunks of an open stream.
    std::chrono::milliseconds idle{90'000};
};

// The project id of one event's data: {"projectId": uuid} (other keys ignored, a duplicate
// refused) or [uuid]. Throws the reading error.
std::string parse_repo_event(std::string_view data);

// The frames of one connection: text cut at each blank line (CR removed), the trimmed "data:"
// lines joined, each read as a repository event. The first three unreadable frames are passed
// to `log`; the twentieth throws "repo events: too many unparseable frames".
// An announcement is a few dozen bytes; a stream that goes on this long without a frame end
// is broken or hostile, and holding more of it would only fill the memory.
inline constexpr std::size_t MAX_REPO_EVENT_FRAME_BYTES = 64 * 1024;

class RepoEventReader {
public:
    explicit RepoEventReader(std::function<void(const std::string&)> log);

    // The project ids announced by the frames that this chunk completes, in order. Throws
    // "repo events: a frame is longer than {} bytes" once an unfinished frame holds more than
    // MAX_REPO_EVENT_FRAME_BYTES.
    std::vector<std::string> feed(std::string_view chunk);

private:
    std::function<void(const std::string&)> log_;
    sse::FrameReader frames_;
    std::size_t bad_frames_ = 0;
};

// One connection to "{cloud}/git/events" with `token`: every announcement becomes a
// RemoteChanged message. Returns when the server ends the stream; throws "unauthorized",
// "repo events connect returned {}" or "repo events: not an event-stream (content-type {})"
// without reading any of the body, "repo events: idle timeout, connection is stale", the
// reader's error or the transport's.
void repo_events_once(const std::string& token, const RepoEventsTiming& timing = {});

// Connections one after another while `keep_going` holds: 15 s waits while no token can be
// had, a refresh after "unauthorized", back-off 2 s doubling to 60 s (longer when a refusal's
// Retry-After asks for it, up to 60 s), reset by a clean end.
void repo_events_loop(const RepoEventsTiming& timing, const std::function<bool()>& keep_going);

// repo_events_loop for the life of the process, on a thread of its own.
void start_repo_events(RepoEventsTiming timing = {});

// ---- the cycle and the scheduler ---------------------------------------------------

// What a finished cycle did: the push went through (or there was nothing to push), a pull
// stopped on conflicts, or the push waits for a catch-up of the project to end; `paths` are
// the paths its pulls changed on disk, in order.
struct SyncOutcome {
    enum class Kind { Synced, Conflicts, Postponed };
    Kind kind = Kind::Synced;
    std::vector<std::string> paths;
};

// One sync cycle of a managed project: pull, the upload of pending blob bytes (cloud remote
// only), push, and one more pull and push after a rejected push. A project that is not managed
// is Synced at once. While the watcher's catch-up of the project is under way its history is
// half made, so the cycle ends Postponed before the push, and no catch-up of it begins while a
// push runs. The cycle works as the project's organisation's work (workspace::RowWork): a project
// of another organisation than the signed-in one fails with cloud::OTHER_ORG before anything is
// read or sent. Blocking.
SyncOutcome sync_project(const db::Pool& pool, const std::string& project_id);

// The payload of "sync-state", keys in this order.
struct SyncStateEvent {
    std::string project_id;
    std::string state;
    std::int64_t pending = 0;
    std::int64_t conflicts = 0;
    std::int64_t local_only = 0;
    std::optional<std::string> detail;

    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &SyncStateEvent::project_id),
        record::field("state", &SyncStateEvent::state),
        record::field("pending", &SyncStateEvent::pending),
        record::field("conflicts", &SyncStateEvent::conflicts),
        record::field("local_only", &SyncStateEvent::local_only),
        record::field("detail", &SyncStateEvent::detail),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The state event of a project with its three counts; a count that cannot be read makes it
// "offline" with zero counts, whatever `state` was.
SyncStateEvent state_with_counts(const db::Pool& pool, const std::string& project_id, std::string_view state,
                                 std::optional<std::string> detail);

// Emits "sync-state" from state_with_counts to every window; a failed emission is dropped.
void emit_state_with_detail(App& app, const db::Pool& pool, const std::string& project_id,
                            std::string_view state, std::optional<std::string> detail);

// The scheduler's time constants; tests shorten them.
struct SchedulerTiming {
    std::chrono::milliseconds debounce{30'000};
    std::chrono::milliseconds remote_delay{2'000};
    std::chrono::milliseconds tick{1'000};
    std::chrono::milliseconds cycle_limit{120'000};
    std::chrono::milliseconds retry_base{60'000};
    // The wait of a cycle postponed for the project's catch-up.
    std::chrono::milliseconds postpone_delay{5'000};
    std::chrono::milliseconds retry_cap{600'000};
    std::chrono::milliseconds loop_window{60'000};
    std::size_t loop_cycles = 10;
};

// The wait after a failure when `failures` cycles failed before it: 60 s, 120 s, 240 s, 480 s,
// then 600 s.
std::chrono::milliseconds retry_delay(std::uint32_t failures, const SchedulerTiming& timing = {});

// What the scheduler does to the world: run a cycle, tell the front end, log.
struct SchedulerHooks {
    std::function<SyncOutcome(const std::string& project_id)> cycle;
    std::function<void(const std::string& project_id, std::string_view state,
                       std::optional<std::string> detail)>
        state;
    std::function<void(const std::string& project_id, const std::string& rel_path)> file_changed;
    std::function<void(const std::string& line)> warn;
    std::function<void(const std::string& line)> info;
};

// The loop's state and one pass of it; the clock is the program's (clock::current()).
class Scheduler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Entry {
        TimePoint due;
        std::string trigger;
        bool operator==(const Entry&) const = default;
    };

    explicit Scheduler(SchedulerHooks hooks, SchedulerTiming timing = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // One pass: applies `message` when one came, runs every cycle that is due, then answers a
    // held flush.
    void pass(std::optional<SyncMsg> message);

    const std::map<std::string, Entry>& pending() const { return pending_; }
    std::uint32_t failures(const std::string& project_id) const;

    // Ends the loop's work for the program's exit; callable from any thread. No cycle starts
    // any more, a running one is abandoned at its next step, and the call waits until the loop
    // and every cycle it started have let go of the database, at most `timeout`. False when the
    // time ran out first: a cycle still in its blocking step reports nothing when it ends.
    bool close(std::chrono::milliseconds timeout);

    struct Run;
    struct Exit;

private:
    void apply(SyncMsg message);
    void run_cycle(const std::string& project_id, const std::string& trigger);
    void note_start(const std::string& project_id, const std::string& trigger, TimePoint start);
    void release_for_new_session(TimePoint now);

    SchedulerHooks hooks_;
    SchedulerTiming timing_;
    std::map<std::string, Entry> pending_;
    std::map<std::string, std::uint32_t> failures_;
    std::map<std::string, std::vector<TimePoint>> recent_;
    std::map<std::string, std::map<std::string, std::uint32_t>> triggers_;
    std::map<std::string, TimePoint> last_warning_;
    std::optional<Flush> flush_;
    // Cycles given up on at the time limit whose blocking step still runs.
    std::map<std::string, std::shared_ptr<Run>> running_;
    // Projects whose cycle was refused for another organisation's session, with the
    // active-organisation generation read before that cycle: each is due again once a session
    // of a later generation is signed in, as its own organisation's may be.
    std::map<std::string, std::uint64_t> awaiting_session_;
    std::shared_ptr<Exit> exit_;
};

// The trigger summary of the looping warning: "trigger=count" for each, sorted, joined by
// single spaces.
std::string trigger_summary(const std::map<std::string, std::uint32_t>& tally);

// The trigger of the cycle that a project whose changes were not all pushed gets when the
// scheduler starts.
inline constexpr std::string_view STARTUP = "startup";
// The trigger of the cycle that a project refused for another organisation gets once the
// signed-in organisation changed.
inline constexpr std::string_view SESSION_CHANGED = "session";

// The managed projects with a file not yet confirmed at the remote, in id order. Throws the
// database error.
std::vector<std::string> projects_pending_push(const db::Pool& pool);

// Creates the channel and starts the loop on a thread of its own with the real cycle and the
// events of `app`; every project of projects_pending_push gets a cycle once `first_look_after` is
// ready (at once when it is not valid). What arrives on the channel meanwhile waits in it. A
// second call does nothing.
void start_scheduler(App& app, db::Pool pool, SchedulerTiming timing = {},
                     std::shared_future<void> first_look_after = {});

// Scheduler::close of the loop that start_scheduler started, for the exit path after the
// flush; true at once when none runs.
bool stop_scheduler(std::chrono::milliseconds timeout);

}  // namespace pelko::sync
