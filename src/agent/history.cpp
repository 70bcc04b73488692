/*
 * Lists agent threads and their events and changes a thread's title or archived state, all
 * directly in the database. A null archived_at is what separates the active lists from the
 * archived ones, so archiving moves a thread between them and deletes nothing. The changes that
 * name one thread throw the thread-not-found error when its id matches no row.
 */
#include "agent/manager.hpp"
#include "core/record_row.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

// The SQL must have exactly one placeholder, $1, which takes the id.
std::vector<AgentThreadRow> threads_of(const db::Pool& pool, std::string_view sql, const std::string& id) {
    return record::read_rows<AgentThreadRow>(pool.acquire()->exec(sql, {db::param(id)}));
}

}  // namespace

// Leaves out threads bound to a channel, a cloud turn or a task run, the columns that the
// agent_turn functions fill in. The archived list below repeats these conditions, so change both
// together.
std::vector<AgentThreadRow> list_threads(const db::Pool& pool, const std::string& home_project_id) {
    return threads_of(
        pool,
        R"(select * from agent_threads where home_project_id = $1 and channel_id is null and cloud_turn_id is null and task_run_id is null and archived_at is null order by updated_at desc)",
        home_project_id);
}

std::vector<AgentThreadRow> list_archived_threads(const db::Pool& pool, const std::string& home_project_id) {
    return threads_of(
        pool,
        R"(select * from agent_threads where home_project_id = $1 and channel_id is null and cloud_turn_id is null and task_run_id is null and archived_at is not null order by updated_at desc)",
        home_project_id);
}

// Selects by scope and workspace, not by home project, and has no task_run_id condition, so a task
// run's thread in this scope is listed too.
std::vector<AgentThreadRow> list_copelko_threads(const db::Pool& pool, const std::string& workspace_id) {
    return threads_of(
        pool,
        R"(select * from agent_threads where scope = 'copelko' and workspace_id = $1 and archived_at is null order by updated_at desc)",
        workspace_id);
}

std::vector<AgentThreadRow> list_archived_copelko_threads(const db::Pool& pool,
                                                          const std::string& workspace_id) {
    return threads_of(
        pool,
        R"(select * from agent_threads where scope = 'copelko' and workspace_id = $1 and archived_at is not null order by updated_at desc)",
        workspace_id);
}

// Takes only idle or closed threads that have a home project: one last updated four days ago is
// archived, one from two days ago stays. updated_at is left alone, so the archived list still
// sorts by last activity.
void archive_stale_threads(const db::Pool& pool) {
    pool.acquire()->exec(
        R"(update agent_threads set archived_at = now() where archived_at is null and home_project_id is not null and status in ('idle', 'closed') and updated_at < now() - interval '3 days')");
}

std::vector<AgentEventRow> list_events(const db::Pool& pool, const std::string& thread_id) {
    return db::map_rows(pool.acquire()->exec(R"(select * from agent_events where thread_id = $1 order by id)",
                                             {db::param(thread_id)}),
                        AgentEventRow::from_row);
}

// The new updated_at moves the thread to the top of its list and restarts its three-day wait
// before archive_stale_threads takes it.
void rename_thread(const db::Pool& pool, const std::string& thread_id, const std::string& title) {
    db::Result renamed = pool.acquire()->exec(
        R"(update agent_threads set title = $2, updated_at = now() where id = $1 returning id)",
        {db::param(thread_id), db::param(title)});
    // The update returns one row per thread changed, so no rows means the id is unknown.
    if (renamed.rows() == 0) throw Error(workspace::thread_not_found(thread_id));
}

void archive_thread(const db::Pool& pool, const std::string& thread_id) {
    // A thread already archived keeps the time it was archived; only an id with no thread fails.
    db::Result found = pool.acquire()->exec(
        R"(with target as (select id from agent_threads where id = $1),
                archived as (update agent_threads set archived_at = now()
                             where id = $1 and archived_at is null)
           select id from target)",
        {db::param(thread_id)});
    // The final select reads `target`, not the update's outcome, so an already archived thread
    // still gives a row. The update runs although nothing refers to `archived`.
    if (found.rows() == 0) throw Error(workspace::thread_not_found(thread_id));
}

// Setting updated_at matters here: with its old value, a thread idle for over three days would be
// archived again by the next archive_stale_threads.
void unarchive_thread(const db::Pool& pool, const std::string& thread_id) {
    db::Result restored = pool.acquire()->exec(
        R"(update agent_threads set archived_at = null, updated_at = now() where id = $1 returning id)",
        {db::param(thread_id)});
    if (restored.rows() == 0) throw Error(workspace::thread_not_found(thread_id));
}

}  // namespace pelko::agent
